/*
 * Keeps one Markdown design document per enhanced-mode loop: it creates the file, appends sections
 * to it, rewrites its status line and maintains the JSON metadata block embedded in it. The public
 * operations that change a document hold one process-wide recursive lock, because they call each
 * other. Apart from creation, a change reads the whole text through read_doc, edits it in memory
 * and hands it back to write_doc, so nothing is cached between calls. An operation that touches
 * both prose and metadata writes the prose first, since the metadata helpers read the file again.
 * Functions that take a project folder resolve the path with checked_design_doc before they touch
 * the file.
 */
#include "backend/deliberation/enhanced_design_doc.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <vector>

#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Used both to write a block and to find it again. With a different value, blocks in existing
// documents would no longer be found and ensure_metadata would insert a second one.
constexpr std::string_view kMetadataFence = "```json:plan-metadata";

const NamedLogger design_doc_log{"deliberation.design_doc"};

// One writer at a time for every design document of the process.
std::recursive_mutex& design_doc_mutex() {
  // Recursive because locked operations nest: finalize_execution_doc calls
  // append_execution_history, ensure_metadata and write_metadata, which lock again on the same
  // thread. A plain mutex would deadlock there.
  static std::recursive_mutex mu;
  return mu;
}

// A letter or digit of any script (the C.UTF-8 locale's iswalnum; ASCII by hand). The locale
// object is made once and never freed; iswalnum_l reads it without touching any thread's locale.
bool design_doc_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // If the locale can't be made, every non-ASCII code point is answered false. CJK ideographs
  // still survive in design_doc_safe_name, which tests their range before calling this.
  return loc && iswalnum_l(static_cast<wint_t>(cp), loc);
}

std::string design_doc_now_text() { return format_local(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"); }

// A file system error counts as a missing file, because the error_code overload doesn't throw.
// Editors write back the converted text, so the conversion to valid UTF-8 becomes permanent with
// the next change.
std::optional<std::string> read_doc(const fs::path& doc) {
  std::error_code ec;
  if (!fs::is_regular_file(doc, ec)) return std::nullopt;
  auto text = read_text_file(doc);
  if (!text) return std::nullopt;
  return to_valid_utf8(*text);
}

void write_doc(const fs::path& doc, const std::string& text) {
  write_file_atomic(doc, text, {.keep_existing_mode = true});
}

// Rewrites the whole file rather than opening it for append, and doesn't create a missing one. It
// takes no lock itself; the caller must hold design_doc_mutex, or a change made between the read
// and the write is lost.
void append_doc(const fs::path& doc, const std::string& tail) {
  auto text = read_doc(doc);
  if (!text) return;
  write_doc(doc, *text + tail);
}

// Byte offsets into the text that was searched, with end one past the closing fence. They no
// longer fit once that text is edited.
struct MetadataSpan {
  size_t begin = 0, end = 0;  // the whole block, fences included
  std::string body;
};

// The first metadata block: the fence, white space up to a line break, the body up to the next
// line break followed by three backquotes.
std::optional<MetadataSpan> find_metadata(const std::string& text) {
  size_t at = 0;
  while ((at = text.find(kMetadataFence, at)) != std::string::npos) {
    size_t p = at + kMetadataFence.size();
    size_t last_newline = std::string::npos;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n' ||
                               text[p] == '\f' || text[p] == '\v')) {
      // Keeps the last line break of the white space, so blank lines before the body are skipped
      // while the indentation of its first line stays in the body.
      if (text[p] == '\n') last_newline = p;
      ++p;
    }
    if (last_newline != std::string::npos) {
      const size_t body_start = last_newline + 1;
      // The search starts on the line break before the body, so an empty body still finds its
      // closing fence. For the fence (21 bytes) followed by a line break, "{}", a line break and
      // three backquotes, body_start is 22, close is 24, end is 28 and the body is "{}".
      const size_t close = text.find("\n```", body_start > 0 ? body_start - 1 : 0);
      if (close != std::string::npos && close + 1 >= body_start) {
        MetadataSpan span;
        span.begin = at;
        span.end = close + 4;
        span.body = close >= body_start ? text.substr(body_start, close - body_start) : std::string();
        return span;
      }
    }
    // An opening fence with no line break after it, or with no closing fence, isn't a block; the
    // search goes on behind it.
    at += kMetadataFence.size();
  }
  return std::nullopt;
}

// dump escapes line breaks inside strings, so no value can form the closing fence early. It throws
// on a string that isn't valid UTF-8.
std::string metadata_block(const oj& metadata) {
  return std::string(kMetadataFence) + "\n" + metadata.dump(2) + "\n```";
}

// The ordered JSON type keeps this key order in the file. The lists are explicit empty arrays,
// since empty braces would give null.
oj default_metadata(const std::string& plan_id, int64_t iteration) {
  return oj{{"plan_id", plan_id},          {"iteration", iteration},     {"status", "进行中"},
            {"progress", 0.0},             {"files_to_touch", oj::array()}, {"requires_code_changes", true},
            {"open_findings", oj::array()}, {"resolved_findings", oj::array()}};
}

std::string finding_text(const oj& finding, const char* key) {
  auto it = finding.find(key);
  if (it == finding.end() || it->is_null()) return "";
  return json_text(*it);
}

// Metadata keeps just these four fields; the line, the selection flag and the suggested fix go no
// further than the prose section.
oj finding_entry(const oj& finding) {
  return oj{{"severity", finding_text(finding, "severity")},
            {"category", finding_text(finding, "category")},
            {"description", finding_text(finding, "description")},
            {"file_path", finding_text(finding, "file_path")}};
}

// Only a JSON true selects a finding. A missing key, the number 1 or the string "true" leaves it
// unselected.
bool finding_selected(const oj& finding) {
  auto it = finding.find("selected_for_fix");
  return it != finding.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string design_doc_safe_name(std::string_view user_question) {
  // The cut to 50 comes before the trim, so leading blanks use up part of the 50 characters.
  const std::string head = trim(utf8_prefix(to_valid_utf8(user_question), 50));
  std::u32string out;
  bool in_space = false;
  for (char32_t cp : utf8_decode(head)) {
    const bool space = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' ||
                       cp == 0x3000 || cp == 0xA0;
    if (space) {
      if (!in_space) out.push_back(U'-');
      in_space = true;
      continue;
    }
    // A dropped character also ends the white-space run. "Fix  login: page?" gives
    // "Fix-login-page", but "a / b" gives "a--b".
    in_space = false;
    // Dots, slashes and backslashes are dropped here, which keeps the result a single path
    // component.
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || cp == U'_' || cp == U'-' || design_doc_alnum(cp)) out.push_back(cp);
  }
  std::string name(utf8_prefix(utf8_encode(out), 60));
  return name.empty() ? "untitled" : name;
}

std::optional<fs::path> checked_design_doc(const fs::path& project_dir, const std::string& doc_path) {
  if (doc_path.empty()) return std::nullopt;
  fs::path resolved;
  try {
    // Resolution comes before the existence test, so a path outside the project throws even when
    // nothing exists there. Exceptions other than UnsafePathError pass through unchanged.
    resolved = safe_resolve(project_dir, doc_path);
  } catch (const UnsafePathError&) {
    throw InvalidInputError("设计文档路径越界: " + doc_path);
  }
  std::error_code ec;
  if (!fs::exists(resolved, ec)) return std::nullopt;
  return resolved;
}

// The result may be any JSON value, an array for instance, so callers that need an object must
// test for it as ensure_metadata does.
std::optional<nlohmann::ordered_json> read_metadata(const fs::path& doc) {
  auto text = read_doc(doc);
  if (!text) return std::nullopt;
  auto span = find_metadata(*text);
  if (!span) return std::nullopt;
  auto parsed = parse_ordered_json(span->body);
  if (!parsed) {
    design_doc_log()->warn("设计文档 metadata JSON 解析失败: {}", doc.string());
    return std::nullopt;
  }
  return parsed;
}

void write_metadata(const fs::path& doc, const oj& metadata) {
  std::lock_guard lock(design_doc_mutex());
  auto text = read_doc(doc);
  if (!text) return;
  // Built before the file is written, so an exception from dump leaves the document as it was.
  const std::string block = metadata_block(metadata);
  std::string out;
  if (auto span = find_metadata(*text)) {
    out = text->substr(0, span->begin) + block + text->substr(span->end);
  } else if (size_t gap = text->find("\n\n"); gap != std::string::npos) {
    // The block goes behind the first empty line: "# T", an empty line and "Body" become the
    // title, the block and "Body", each set apart by an empty line.
    out = text->substr(0, gap + 2) + block + "\n\n" + text->substr(gap + 2);
  } else {
    // One more line break if the text already ends with one, else two, so that an empty line
    // precedes the block either way.
    out = *text + (text->ends_with("\n") ? "\n" : "\n\n") + block + "\n";
  }
  write_doc(doc, out);
}

std::optional<nlohmann::ordered_json> ensure_metadata(const fs::path& doc, const std::optional<std::string>& plan_id,
                                                      int64_t iteration) {
  std::lock_guard lock(design_doc_mutex());
  std::error_code ec;
  if (!fs::is_regular_file(doc, ec)) return std::nullopt;
  // A block that doesn't parse or isn't an object counts as absent. The default then replaces that
  // block in write_metadata, and its old content is gone.
  if (auto existing = read_metadata(doc); existing && existing->is_object()) return existing;
  oj metadata = default_metadata(plan_id.value_or(doc.stem().string()), iteration);
  write_metadata(doc, metadata);
  return metadata;
}

// An absent argument leaves its list as it is, while an empty array clears it. The lock spans the
// read and the write, so no other change falls between them.
void update_metadata_findings(const fs::path& doc, const std::optional<oj>& open_findings,
                              const std::optional<oj>& resolved_findings) {
  std::lock_guard lock(design_doc_mutex());
  auto metadata = ensure_metadata(doc);
  if (!metadata) return;
  if (open_findings) (*metadata)["open_findings"] = *open_findings;
  if (resolved_findings) (*metadata)["resolved_findings"] = *resolved_findings;
  write_metadata(doc, *metadata);
}

fs::path create_design_doc(const fs::path& project_dir, const std::string& session_id, const std::string& user_question,
                           double created_at, const std::string& adoption_content) {
  std::lock_guard lock(design_doc_mutex());
  const fs::path folder = safe_make_dirs(project_dir, "plan");
  const std::string safe = design_doc_safe_name(user_question);
  const auto created = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(created_at)));
  // The metadata block stands ahead of adoption_content because find_metadata takes the first one;
  // a fence quoted in the adopted text is therefore not mistaken for it.
  const std::string text = "# " + std::string(utf8_prefix(user_question, 100)) + "\n\n> 创建时间: " +
                           format_local(created, "%Y-%m-%d %H:%M:%S") + "\n> 增强模式 Session: " + session_id +
                           "\n> 状态: 进行中\n\n" + metadata_block(default_metadata(session_id, 1)) + "\n\n" +
                           adoption_content + "\n\n---\n\n## 执行历史\n";
  const std::string suffix = std::string(utf8_prefix(session_id, 8));
  // For the name "login" and session "abcdef1234", attempts 0, 1 and 2 give design-login.md,
  // design-login-abcdef12.md and design-login-abcdef12-2.md.
  fs::path written = write_new_file(
      folder,
      [&](size_t attempt) {
        if (attempt == 0) return "design-" + safe + ".md";
        if (attempt == 1) return "design-" + safe + "-" + suffix + ".md";
        return "design-" + safe + "-" + suffix + "-" + std::to_string(attempt) + ".md";
      },
      text);
  design_doc_log()->info("设计文档已创建: {}", written.string());
  return written;
}

void update_design_doc(const fs::path& doc, const std::string& new_content, const std::string& user_question,
                       int64_t loop_number) {
  std::lock_guard lock(design_doc_mutex());
  std::error_code ec;
  if (!fs::is_regular_file(doc, ec)) return;
  append_doc(doc, "\n---\n\n### Loop " + std::to_string(loop_number) + " 博弈更新\n**用户追加需求**: " + user_question +
                      "\n**时间**: " + design_doc_now_text() + "\n\n" + new_content + "\n");
  // loop_number matters in this call only when a default block has to be made; an existing block
  // gets its iteration from the assignment below.
  auto metadata = ensure_metadata(doc, std::nullopt, loop_number);
  if (!metadata) return;
  (*metadata)["iteration"] = loop_number;
  write_metadata(doc, *metadata);
  design_doc_log()->info("设计文档已更新 (loop {}): {}", loop_number, doc.string());
}

void append_execution_history(const fs::path& project_dir, const std::string& doc_path, int64_t loop_number,
                              int64_t round_num, const std::string& round_type, const std::string& git_diff_summary) {
  std::lock_guard lock(design_doc_mutex());
  auto doc = checked_design_doc(project_dir, doc_path);
  if (!doc) return;
  size_t changed = 0;
  size_t pos = 0;
  // Counts lines that begin with "diff --git", one per file in a git diff; an added line starts
  // with "+" and isn't counted. An empty summary runs the loop once and gives 0. At the end of the
  // text pos becomes size + 1, which stops the loop.
  while (pos <= git_diff_summary.size()) {
    size_t end = git_diff_summary.find('\n', pos);
    if (end == std::string::npos) end = git_diff_summary.size();
    if (std::string_view(git_diff_summary).substr(pos, end - pos).starts_with("diff --git")) ++changed;
    pos = end + 1;
  }
  append_doc(*doc, "\n### Loop " + std::to_string(loop_number) + " (Round " + std::to_string(round_num) + " - " +
                       round_type + ")\n**时间**: " + design_doc_now_text() + "\n**执行结果**: 成功\n**变更文件数**: " +
                       std::to_string(changed) + "\n");
}

void finalize_execution_doc(const fs::path& project_dir, const std::string& doc_path, int64_t loop_number,
                            int64_t round_num, const std::string& round_type, const std::string& git_diff_summary,
                            const std::string& status, double progress) {
  std::lock_guard lock(design_doc_mutex());
  auto doc = checked_design_doc(project_dir, doc_path);
  if (!doc) return;
  append_execution_history(project_dir, doc_path, loop_number, round_num, round_type, git_diff_summary);
  // Must be read after the history entry is appended. Text read earlier would lack the entry, and
  // the write below would erase it.
  auto text = read_doc(*doc);
  if (!text) return;
  // Only the first status line is changed, up to its line break or the end of the text.
  if (size_t at = text->find("> 状态:"); at != std::string::npos) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    text->replace(at, end - at, "> 状态: " + status);
  } else {
    // With no status line, trailing white space is cut so that exactly one empty line precedes the
    // new one; a blank document is cut to nothing.
    size_t keep = text->find_last_not_of(" \t\r\n\f\v");
    text->resize(keep == std::string::npos ? 0 : keep + 1);
    *text += "\n\n> 状态: " + status + "\n";
  }
  // Has to precede ensure_metadata, which reads the file again and may write it.
  write_doc(*doc, *text);
  auto metadata = ensure_metadata(*doc);
  if (!metadata) return;
  (*metadata)["status"] = status;
  (*metadata)["progress"] = progress;
  (*metadata)["last_execution_round"] = round_num;
  (*metadata)["last_execution_type"] = round_type;
  (*metadata)["last_execution_at"] = epoch_seconds();
  // An empty summary leaves the one from an earlier round in place.
  if (!git_diff_summary.empty()) (*metadata)["last_git_diff_summary"] = std::string(utf8_prefix(git_diff_summary, 2000));
  write_metadata(*doc, *metadata);
}

void append_review_to_design_doc(const fs::path& project_dir, const std::string& doc_path, const std::string& action,
                                 const oj& findings_in) {
  std::lock_guard lock(design_doc_mutex());
  auto doc = checked_design_doc(project_dir, doc_path);
  if (!doc) return;
  // Anything but an array counts as no findings, and entries that aren't objects are dropped, so
  // the code below handles objects only.
  std::vector<oj> findings;
  if (findings_in.is_array())
    for (const auto& f : findings_in)
      if (f.is_object()) findings.push_back(f);

  std::string section = "\n#### Review Findings\n";
  for (const auto& f : findings) {
    std::string line = "- [" + to_upper(finding_text(f, "severity")) + "] " + finding_text(f, "category") + ": " +
                       finding_text(f, "description");
    // A finding without a file gets no location; one with a file but no line shows 0, as in
    // "(src/a.cpp:0)".
    if (std::string file = finding_text(f, "file_path"); !file.empty()) {
      std::string at = finding_text(f, "line");
      line += " (" + file + ":" + (at.empty() ? std::string("0") : at) + ")";
    }
    section += line + "\n";
  }
  if (findings.empty()) section += "无问题发现\n";
  section += "\n#### 决策\n用户选择: " + action + "\n";
  if (action == "fix" && !findings.empty()) {
    section += "\n#### Fix Plan\n";
    size_t n = 0;
    for (const auto& f : findings) {
      // Skipped findings don't advance n, so the plan is numbered 1, 2, 3 without gaps.
      if (!finding_selected(f)) continue;
      section += std::to_string(++n) + ". 修复: " + finding_text(f, "description") + "\n";
      if (std::string fix = finding_text(f, "suggested_fix"); !fix.empty()) section += "   建议: " + fix + "\n";
    }
  }
  auto text = read_doc(*doc);
  if (!text) return;
  // Runs before the section is added, so review text can't be matched. A status other than 进行中
  // stays as it is.
  if (action == "accept")
    if (size_t at = text->find("> 状态: 进行中"); at != std::string::npos)
      text->replace(at, std::string_view("> 状态: 进行中").size(), "> 状态: 已完成");
  write_doc(*doc, *text + section);

  // Accepting an empty review clears both lists; any other action with no findings leaves the
  // metadata untouched.
  if (findings.empty()) {
    if (action == "accept") update_metadata_findings(*doc, oj::array(), oj::array());
    return;
  }
  oj open = oj::array(), resolved = oj::array();
  for (const auto& f : findings) {
    // "fix" puts selected findings in open and the rest in resolved, "accept" resolves all, and
    // any other action leaves all open. The new lists replace the stored ones rather than being
    // merged with them.
    const bool to_open = action == "fix" ? finding_selected(f) : action != "accept";
    (to_open ? open : resolved).push_back(finding_entry(f));
  }
  update_metadata_findings(*doc, open, resolved);
}

}  // namespace quorvanel
