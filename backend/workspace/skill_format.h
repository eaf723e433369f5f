// backend/workspace/skill_format.h: the front matter block that skill files (SKILL.md) need for
// the Codex tool, checked and added where it is missing.
//
// A front matter block starts at the very first character with a line that is exactly
// "---", holds at least one line, and ends with a line that is exactly "---" followed by a
// line end (LF or CR LF) or the end of the text. Anything before the opening fence (a blank
// line, a byte-order mark) means there is none. The added block is
//   ---\nname: "<normalised name>"\ndescription: "<inferred description>"\n---\n
// with both values written as JSON strings (non-ASCII kept), followed by the file's own text
// without the byte-order marks at its start.
//
// Pure functions, callable from any thread; the file functions touch only the given file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// True when `text` starts with a front matter block.
bool has_yaml_frontmatter(std::string_view text);

// `text` unchanged when it has a front matter block, else the added block followed by the
// text without its leading byte-order marks. `skill_name` is usually the skill's folder name.
std::string normalize_skill_markdown(std::string_view text, std::string_view skill_name);

// Normalises the SKILL.md file at `path` (name: `skill_name`, default the name of the folder
// holding the file) and rewrites it atomically, keeping its mode, when the text changed.
// Answers whether it wrote. False, touching nothing, when `path` is not an existing regular
// file. Throws Utf8DecodeError for a file that is not UTF-8 and std::system_error when it
// can't be read or written.
bool ensure_skill_frontmatter(const std::filesystem::path& path,
                              const std::optional<std::string>& skill_name = std::nullopt);

// ensure_skill_frontmatter on `skill_dir`/SKILL.md (name default: the folder's name).
bool ensure_skill_dir_frontmatter(const std::filesystem::path& skill_dir,
                                  const std::optional<std::string>& skill_name = std::nullopt);

// Lower-case a-z, digits and single hyphens, no hyphen at either end: white space trimmed,
// lower-cased, every run of other characters made one "-"; "custom-skill" when nothing is
// left. "  My Skill_v2.0 " -> "my-skill-v2-0".
std::string _normalize_skill_name(std::string_view name);

// The first line of `text` that is neither blank nor a heading ("#..."), with every run of
// "*", "_" and "`" removed, white space runs made one blank and trimmed, cut to 1024
// characters; "Use when working with the <name> skill." when no line gives any text.
std::string _infer_description(std::string_view text, std::string_view normalized_name);

}  // namespace quorvanel
