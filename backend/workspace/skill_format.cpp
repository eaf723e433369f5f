#include "backend/workspace/skill_format.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

constexpr std::string_view kSkillFormatBom = "\xEF\xBB\xBF";  // U+FEFF in UTF-8
constexpr size_t kSkillDescriptionMaxChars = 1024;

// One code point of UTF-8 text at `i`: its value and its length in bytes. Text that is not
// valid UTF-8 is read byte by byte (each byte its own value), which never matches the
// white space and line-boundary characters below.
struct SkillFormatCodePoint {
  uint32_t value;
  size_t length;
};

SkillFormatCodePoint skill_format_decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1Fu) << 6) | at(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2), 3};
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  return {0xFFFFFFFFu, 1};
}

// The characters that separate lines (Python's str.splitlines; CR LF counts as one).
bool skill_format_is_line_break(uint32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode white space (Python's str.isspace), so full-width blanks count as blanks too.
bool skill_format_is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> skill_format_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    auto cp = skill_format_decode(text, i);
    if (skill_format_is_line_break(cp.value)) {
      lines.push_back(text.substr(start, i - start));
      i += cp.length;
      if (cp.value == '\r' && i < text.size() && text[i] == '\n') ++i;
      start = i;
    } else {
      i += cp.length;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string skill_format_strip(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto cp = skill_format_decode(s, b);
    if (!skill_format_is_space(cp.value)) break;
    b += cp.length;
  }
  size_t e = b, i = b;
  while (i < s.size()) {
    auto cp = skill_format_decode(s, i);
    i += cp.length;
    if (!skill_format_is_space(cp.value)) e = i;
  }
  return std::string(s.substr(b, e - b));
}

// Every run of "*", "_" and "`" removed, then every run of white space made one blank.
std::string skill_format_clean_line(std::string_view line) {
  std::string out;
  bool in_space = false;
  for (size_t i = 0; i < line.size();) {
    auto cp = skill_format_decode(line, i);
    std::string_view piece = line.substr(i, cp.length);
    i += cp.length;
    if (cp.value == '*' || cp.value == '_' || cp.value == '`') continue;
    if (skill_format_is_space(cp.value)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    out += piece;
  }
  return skill_format_strip(out);
}

// The first `max_chars` code points of `s`.
std::string skill_format_prefix_chars(std::string_view s, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    i += skill_format_decode(s, i).length;
    ++n;
  }
  return std::string(s.substr(0, i));
}

std::string skill_format_json_string(std::string_view s) {
  return dump_compact(nlohmann::json(std::string(s)));
}

}  // namespace

bool has_yaml_frontmatter(std::string_view text) {
  size_t pos;
  if (text.substr(0, 4) == "---\n") {
    pos = 4;
  } else if (text.substr(0, 5) == "---\r\n") {
    pos = 5;
  } else {
    return false;
  }
  // Every line end after the opening fence closes at least one line; the closing fence is the
  // line that follows one of them.
  for (size_t nl = text.find('\n', pos); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    const size_t fence = nl + 1;
    if (text.substr(fence, 3) != "---") continue;
    const size_t after = fence + 3;
    if (after == text.size() || text[after] == '\n' ||
        (text[after] == '\r' && after + 1 < text.size() && text[after + 1] == '\n'))
      return true;
  }
  return false;
}

std::string _normalize_skill_name(std::string_view name) {
  std::string s = skill_format_strip(name);
  std::string out;
  bool pending_hyphen = false;
  for (char ch : s) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      out += c;
    } else {
      // "-" itself and every other character: runs become one hyphen, none at either end.
      pending_hyphen = true;
    }
  }
  return out.empty() ? "custom-skill" : out;
}

std::string _infer_description(std::string_view text, std::string_view normalized_name) {
  for (std::string_view raw : skill_format_split_lines(text)) {
    std::string line = skill_format_strip(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string cleaned = skill_format_clean_line(line);
    if (!cleaned.empty()) return skill_format_prefix_chars(cleaned, kSkillDescriptionMaxChars);
  }
  return "Use when working with the " + std::string(normalized_name) + " skill.";
}

std::string normalize_skill_markdown(std::string_view text, std::string_view skill_name) {
  if (has_yaml_frontmatter(text)) return std::string(text);
  std::string_view body = text;
  while (body.substr(0, kSkillFormatBom.size()) == kSkillFormatBom) body.remove_prefix(kSkillFormatBom.size());
  const std::string name = _normalize_skill_name(skill_name);
  const std::string description = _infer_description(body, name);
  std::string out = "---\nname: " + skill_format_json_string(name) + "\ndescription: " +
                    skill_format_json_string(description) + "\n---\n";
  out += body;
  return out;
}

bool ensure_skill_frontmatter(const std::filesystem::path& path, const std::optional<std::string>& skill_name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto text = read_text_file(path);
  if (!text) throw std::system_error(errno ? errno : EIO, std::generic_category(), "read " + path.string());
  require_utf8(*text, path);
  const std::string name = skill_name ? *skill_name : path.parent_path().filename().string();
  std::string normalized = normalize_skill_markdown(*text, name);
  if (normalized == *text) return false;
  write_file_atomic(path, normalized, {.mode = 0644, .keep_existing_mode = true});
  return true;
}

bool ensure_skill_dir_frontmatter(const std::filesystem::path& skill_dir, const std::optional<std::string>& skill_name) {
  // The default name, the folder holding SKILL.md, is this folder (also when given with a
  // trailing "/").
  return ensure_skill_frontmatter(skill_dir / "SKILL.md", skill_name);
}

}  // namespace quorvanel
