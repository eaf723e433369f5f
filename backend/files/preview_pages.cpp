/*
 * Picks a preview kind for a file name and builds complete HTML pages for Markdown, source code
 * and office documents. Code is rendered here in full as an escaped table, whereas the Markdown
 * and office pages carry their input as JSON and leave the display to scripts. Everything that
 * varies enters a page through one of two encoders: HTML escaping for visible text, and JSON with
 * extra escapes for data inside script elements. The functions keep no state and work only on the
 * strings they are given; no file is opened.
 */
#include "backend/files/preview_pages.h"

#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/utils/html_escape.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

// One kind and its suffixes. The array has six places, and a shorter row leaves the rest as empty
// views, which the lookup has to skip.
struct PreviewSuffixes {
  std::string_view type;
  std::array<std::string_view, 6> suffixes;
};

// Checked in this order; a suffix found in none is code.
constexpr std::array<PreviewSuffixes, 6> kPreviewTypes{{
    {"markdown", {".md", ".markdown"}},
    {"html", {".html", ".htm"}},
    {"image", {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"}},
    {"pdf", {".pdf"}},
    {"office", {".docx", ".xlsx", ".xls"}},
    {"binary", {".zip", ".tar", ".gz", ".doc", ".ppt", ".pptx"}},
}};

struct CodeLabel {
  std::string_view suffix;
  std::string_view label;
};
// The declared size must equal the number of rows. A spare place would hold an empty suffix, and
// preview_code_label, which has no check for that, would match it for every name without a suffix
// and return an empty label.
constexpr std::array<CodeLabel, 19> kCodeLabels{{
    {".yaml", "YAML"}, {".yml", "YAML"},   {".json", "JSON"},     {".txt", "Text"},   {".toml", "TOML"},
    {".ini", "INI"},   {".cfg", "Config"}, {".conf", "Config"},   {".env", "Env"},    {".sh", "Shell"},
    {".bash", "Bash"}, {".py", "Python"},  {".js", "JavaScript"}, {".ts", "TypeScript"}, {".css", "CSS"},
    {".xml", "XML"},   {".sql", "SQL"},    {".dockerfile", "Dockerfile"}, {".log", "Log"},
}};

// The suffix as a path gives it (".env" alone has none), lower-cased.
std::string preview_suffix(std::string_view filename) {
  // Only the last suffix counts, so `a.tar.gz` gives `.gz` and is classed as binary. Lower-casing
  // makes `NOTES.MD` match the tables, whose entries are all lower case.
  return to_lower(std::filesystem::path(std::string(filename)).extension().string());
}

// Drops the directories and escapes the rest, so the result can go straight into the title and
// heading. It must not be escaped again.
std::string preview_title(std::string_view filename) {
  return html_escape(std::filesystem::path(std::string(filename)).filename().string());
}

// Shared by the Markdown and code pages; a change here affects both. The office page has its own
// light style.
constexpr std::string_view kDarkFrameStyle = R"(
body { margin: 0; background: #0d1117; color: #e6edf3; padding: 2rem;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", Helvetica, Arial, sans-serif;
  line-height: 1.6; }
.panel { max-width: 900px; margin: 0 auto; background: #161b22; padding: 3rem; border-radius: 8px;
  box-shadow: 0 8px 24px rgba(0, 0, 0, 0.4); }
h1, h2, h3, h4, h5, h6 { color: #f0f6fc; border-color: #30363d; }
h1, h2 { border-bottom: 1px solid #30363d; padding-bottom: 0.3em; }
a { color: #58a6ff; }
code, pre { background: #1f2937; border-radius: 6px; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
code { padding: 0.2em 0.4em; }
pre { padding: 1rem; overflow: auto; }
pre code { padding: 0; }
table { border-collapse: collapse; }
th, td { border: 1px solid #30363d; padding: 6px 13px; }
th { background: #1f2937; }
blockquote { color: #8b949e; border-left: 4px solid #30363d; margin: 0; padding: 0 1em; }
img { max-width: 100%; }
.mermaid { text-align: center; margin: 1rem 0; }
)";

// Ends after the head, so each caller must open and close the body itself. The style is inserted
// as it is and has to be fixed CSS, never text from a file or request.
std::string page_head(std::string_view filename, std::string_view style) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "<title>" + preview_title(filename) + "</title>\n<style>";
  out += style;
  out += "</style>\n</head>\n";
  return out;
}

// The name is inserted without escaping, so callers pass literals. There is no async or defer,
// which makes the browser run the scripts in the order they are written.
std::string script_tag(std::string_view file) {
  return "<script src=\"" + std::string(PREVIEW_STATIC_PREFIX) + std::string(file) + "\"></script>\n";
}

// JSON text in which every character outside ASCII and every "<", ">" and "&" is a \u escape.
std::string script_safe_json(const nlohmann::json& value) {
  // The third argument escapes everything outside ASCII. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default handler would throw, so a file in another encoding still
  // gets a page.
  const std::string json = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    // A closing script tag inside the data would end the surrounding element early. In JSON text
    // these three characters can occur only inside strings, so replacing them after the dump keeps
    // it valid, and parsing restores the original characters.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

std::string preview_file_type(std::string_view filename) {
  const std::string suffix = preview_suffix(filename);
  // Names such as `README` or `.env` have no suffix and are shown as code.
  if (suffix.empty()) return "code";
  for (const auto& [type, suffixes] : kPreviewTypes)
    for (std::string_view s : suffixes)
      if (!s.empty() && s == suffix) return std::string(type);
  return "code";
}

std::string preview_code_label(std::string_view filename) {
  // Because the suffix is taken from the path, `prod.env` is labelled `Env`, but a bare `.env`
  // gets the fallback `Text`, as does any unlisted suffix.
  const std::string suffix = preview_suffix(filename);
  for (const auto& [ext, label] : kCodeLabels)
    if (ext == suffix) return std::string(label);
  return "Text";
}

std::string preview_json_literal(std::string_view text) { return script_safe_json(nlohmann::json(std::string(text))); }

std::string render_markdown_page(std::string_view filename, std::string_view markdown) {
  std::string out = page_head(filename, kDarkFrameStyle);
  out += "<body>\n<div class=\"panel\"><div class=\"markdown-body\" id=\"content\"></div></div>\n";
  // The type application/json makes the browser keep the element as data and not run it. It stands
  // before the scripts, as does the content element, so both exist when those run.
  out += "<script type=\"application/json\" id=\"markdown-source\">" + preview_json_literal(markdown) + "</script>\n";
  out += script_tag("vendor/purify.min.js");
  out += script_tag("vendor/marked.min.js");
  out += script_tag("vendor/mermaid.min.js");
  // Must stay last: the libraries above have then already been loaded when the page script starts.
  out += script_tag("markdown-page.js");
  out += "</body>\n</html>\n";
  return out;
}

std::string render_code_page(std::string_view filename, std::string_view text) {
  static constexpr std::string_view kCodeStyle = R"(
.code-header { display: flex; align-items: center; gap: 12px; margin-bottom: 1rem; }
.code-header h1 { font-size: 1.25rem; margin: 0; border: none; padding: 0; word-break: break-all; }
.badge { background: #1f2937; color: #8b949e; border: 1px solid #30363d; border-radius: 12px; padding: 2px 10px; font-size: 12px; }
.code-table { width: 100%; border-collapse: collapse; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
  font-size: 13px; line-height: 1.5; }
.code-table td { border: none; padding: 0 12px; vertical-align: top; }
.code-table tr:hover { background: #262c36; }
.line-number { color: #484f58; text-align: right; user-select: none; -webkit-user-select: none;
  border-right: 1px solid #30363d !important; width: 1%; white-space: nowrap; }
.line-content { white-space: pre; }
.code-body { overflow-x: auto; }
)";
  // The code rules are appended after the shared ones, so they win where two selectors are equally
  // specific.
  std::string style(kDarkFrameStyle);
  style += kCodeStyle;
  std::string out = page_head(filename, style);
  out += "<body>\n<div class=\"panel\">\n<div class=\"code-header\"><h1>" + preview_title(filename) +
         "</h1><span class=\"badge\">" + preview_code_label(filename) + "</span></div>\n";
  out += "<div class=\"code-body\"><table class=\"code-table\"><tbody>\n";
  size_t number = 1;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    // Without a further line break the view runs to the end of the text. After a final one, start
    // equals the text's size, which substr accepts and answers with an empty view.
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Each line is escaped separately, after splitting, so the row structure comes only from this
    // loop. An empty line gets a space so that its cell is not empty.
    out += "<tr><td class=\"line-number\">" + std::to_string(number++) + "</td><td class=\"line-content\">" +
           (line.empty() ? std::string(" ") : html_escape(line)) + "</td></tr>\n";
    // Tested after the row is written, so the last piece is shown even without a line break:
    // `a\nb\n` gives three rows, the third blank, and an empty file gives one.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += "</tbody></table></div>\n</div>\n</body>\n</html>\n";
  return out;
}

std::string render_office_page(std::string_view filename, std::string_view ext, std::string_view raw_url) {
  static constexpr std::string_view kOfficeStyle = R"(
html, body { margin: 0; height: 100%; }
body { background: #f5f5f5; color: #1f2328; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC",
  "Microsoft YaHei", Helvetica, Arial, sans-serif; }
#root { min-height: 100%; }
.loading { display: flex; align-items: center; justify-content: center; height: 100vh; color: #666; }
.error { display: flex; flex-direction: column; align-items: center; justify-content: center; height: 100vh;
  color: #d1242f; gap: 12px; }
.error a { color: #0969da; }
.sheet-view { display: flex; flex-direction: column; height: 100vh; background: #fff; }
.sheet-tabs { display: flex; gap: 2px; padding: 4px 8px 0; background: #eaeef2; border-bottom: 1px solid #d0d7de; flex: none; }
.sheet-tab { border: 1px solid #d0d7de; border-bottom: none; background: #f6f8fa; padding: 4px 14px; cursor: pointer;
  font-size: 13px; border-radius: 4px 4px 0 0; }
.sheet-tab.active { background: #fff; font-weight: bold; }
.sheet-table { flex: 1; overflow: auto; }
.sheet-table table { border-collapse: collapse; font-size: 13px; }
.sheet-table td, .sheet-table th { border: 1px solid #d0d7de; padding: 2px 8px; white-space: nowrap; }
)";
  // Both addresses are the same raw_url under two keys. The values are encoded as JSON below, so
  // they must arrive without HTML escaping, or the escapes would become part of the address.
  nlohmann::json config = {{"ext", std::string(ext)}, {"raw_url", std::string(raw_url)},
                           {"download_url", std::string(raw_url)}};
  std::string out = page_head(filename, kOfficeStyle);
  // The loading text is part of the page itself, so it is visible before any script has run.
  out += "<body>\n<div id=\"root\"><div class=\"loading\">加载文档中...</div></div>\n";
  out += "<script type=\"application/json\" id=\"office-config\">" + script_safe_json(config) + "</script>\n";
  out += script_tag("vendor/purify.min.js");
  out += script_tag("office-page.js");
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace quorvanel
