/*
 * Keeps the Markdown memory files a user maintains for a project, the JSON settings that switch
 * them on, and the drafts generated from patterns.md that can be appended to them. Settings are
 * read as stored keys laid over built-in defaults, so callers see a complete record even when the
 * file is missing or damaged. Changes run under one project lock, from reading the settings to the
 * last write, and the generated entry file is rebuilt from the saved settings. A marked block in
 * CLAUDE.md points to that entry file, whose presence tells a reader that user memory is on.
 */
#include "backend/memory/user_memory_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

// A missing key counts as off, the same as a stored false.
bool user_memory_switch(const nlohmann::json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && json_truthy(*it);
}

}  // namespace

SystemPath memory_settings_path(const std::filesystem::path& project_dir) {
  return SystemPath::data(project_dir, "memory/settings.json");
}

// Unlike load_user_memory_settings, this never falls back to defaults: nullopt means there is no
// settings file, and an unreadable or malformed one throws, so a caller can tell "off" from
// "unknown".
std::optional<MemoryEntrySwitches> read_memory_entry_switches(const std::filesystem::path& project_dir) {
  const SystemPath path = memory_settings_path(project_dir);
  if (!system_files::exists(path)) return std::nullopt;
  int error = 0;
  auto text = system_files::read(path, &error);
  // The read may fail without setting an error number; EIO then stands in, so the message never
  // reports success.
  if (!text) throw std::runtime_error(path.display() + ": " + std::strerror(error ? error : EIO));
  auto settings = parse_json(*text);
  if (!settings) throw std::runtime_error(path.display() + ": 不是有效的 JSON");
  if (!settings->is_object()) throw std::runtime_error(path.display() + ": 不是 JSON 对象");
  return MemoryEntrySwitches{.claude_entry_installed = user_memory_switch(*settings, "claude_entry_installed"),
                             .user_memory_enabled = user_memory_switch(*settings, "user_memory_enabled")};
}

// The first and last lines are the markers install_claude_memory_entry searches for. If their text
// changes, a block already present in a CLAUDE.md is no longer recognised and a second one is
// appended.
std::vector<std::string> memory_entry_block_lines() {
  return {
      std::string(kMemoryEntryStart),
      "## User Maintained Memory",
      "",
      "If this file exists, read it before planning or implementation:",
      "",
      "- `" + std::string(kUserMemoryEntryFile) + "`",
      "",
      "If the file does not exist, user maintained memory is disabled.",
      std::string(kMemoryEntryEnd),
  };
}

namespace user_memory_service {
namespace {

namespace fs = std::filesystem;

const NamedLogger user_memory_log{"user_memory"};

// The user files and drafts as the settings and answers name them (relative to the project).
constexpr std::string_view kUserPrefix = ".kelvory/memory/user/";
constexpr std::string_view kDraftPrefix = ".kelvory/memory/drafts/";
// Shared by writing, listing and applying drafts; a file without this ending is neither listed nor
// accepted.
constexpr std::string_view kDraftSuffix = ".ai-draft.md";
constexpr std::chrono::milliseconds kUserMemoryLockTimeout{10000};

// The first template line is a placeholder sentence and the others are section headings. max_lines
// is only reported, as over_limit in the listing; writing a longer file is not refused.
struct UserFileDefault {
  std::string_view key, file, title;
  int max_lines;
  std::vector<std::string_view> template_lines;
};
// The order here is the order in which records missing from the settings are added. The vector is
// static and constant, so pointers from user_file_default stay valid for the life of the program.
const std::vector<UserFileDefault>& user_file_defaults() {
  static const std::vector<UserFileDefault> defaults = {
      {"project_context", "project-context.md", "Project Context", 300,
       {"No confirmed user-maintained project context yet.", "## Product Intent", "## Current Scope",
        "## User-Confirmed Priorities"}},
      {"team_rules", "team-rules.md", "Team Rules", 300,
       {"No confirmed user-maintained team rules yet.", "## Required", "## Forbidden", "## Preferences"}},
      {"known_gotchas", "known-gotchas.md", "Known Gotchas", 500,
       {"No confirmed user-maintained gotchas yet.", "## Gotchas", "## Workarounds"}},
      {"architecture_decisions", "architecture-decisions.md", "Architecture Decisions", 500,
       {"No confirmed user-maintained architecture decisions yet.", "## Active Decisions",
        "## Superseded Decisions"}},
      {"workflow_preferences", "workflow-preferences.md", "Workflow Preferences", 300,
       {"No confirmed user-maintained workflow preferences yet.", "## Planning", "## Implementation",
        "## Verification"}},
  };
  return defaults;
}

const UserFileDefault* user_file_default(std::string_view key) {
  for (const auto& d : user_file_defaults())
    if (d.key == key) return &d;
  return nullptr;
}

Json default_user_file_record(const UserFileDefault& d) {
  return {{"key", d.key},
          {"path", std::string(kUserPrefix) + std::string(d.file)},
          {"enabled", true},
          {"title", d.title},
          {"max_lines", d.max_lines}};
}

// User memory starts switched off while every file record starts enabled, so turning on the one
// main switch brings in all the files. updated_at is the current time, so settings without a
// stored value show the time of the load.
Json default_settings() {
  Json files = Json::array();
  for (const auto& d : user_file_defaults()) files.push_back(default_user_file_record(d));
  return {{"version", 1},
          {"user_memory_enabled", false},
          {"auto_pattern_memory_enabled", false},
          {"global_memory_enabled", true},
          {"drafts_auto_generate_enabled", true},
          {"claude_entry_installed", false},
          {"entry_file", kUserMemoryEntryFile},
          {"user_files", files},
          {"updated_at", utc_iso_micros_offset()}};
}

// The file's keys over the defaults, user_files rebuilt from the known keys.
Json overlay_settings(const Json& file) {
  // The overlay is shallow: a stored top-level value replaces the default whole, and keys unknown
  // to this code are kept, so they survive the next save.
  Json settings = default_settings();
  for (const auto& [k, v] : file.items()) settings[k] = v;
  Json files = Json::array();
  std::vector<std::string> seen;
  if (file.contains("user_files") && file["user_files"].is_array()) {
    // Keeps the stored order and drops records with an unknown or non-string key. For a repeated
    // key the first record wins.
    for (const auto& item : file["user_files"]) {
      if (!item.is_object() || !item.contains("key") || !item["key"].is_string()) continue;
      const std::string key = item["key"].get<std::string>();
      const UserFileDefault* d = user_file_default(key);
      if (!d || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      Json record = default_user_file_record(*d);
      // Stored fields override the defaults, path included, which is why the path goes through
      // checked_memory_path at each use instead of being relied on here.
      for (const auto& [k, v] : item.items()) record[k] = v;
      files.push_back(std::move(record));
      seen.push_back(key);
    }
  }
  // Known files the settings don't mention are added with their defaults. After this each known
  // key occurs exactly once, which initialize_user_memory needs when it looks up a template by
  // key.
  for (const auto& d : user_file_defaults())
    if (std::find(seen.begin(), seen.end(), d.key) == seen.end()) files.push_back(default_user_file_record(d));
  settings["user_files"] = std::move(files);
  // Set last, so a stored entry_file can't replace the fixed one.
  settings["entry_file"] = kUserMemoryEntryFile;
  return settings;
}

// The settings file's object; nullopt when missing; `damaged` when it exists but is no object.
std::optional<Json> read_settings_object(const fs::path& project_dir, std::string* damaged) {
  const SystemPath path = memory_settings_path(project_dir);
  if (!system_files::exists(path)) return std::nullopt;
  int error = 0;
  auto text = system_files::read(path, &error);
  if (!text) {
    *damaged = std::strerror(error ? error : EIO);
    return std::nullopt;
  }
  auto parsed = parse_ordered_json(*text);
  if (!parsed) {
    *damaged = "不是有效的 JSON";
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    *damaged = "不是 JSON 对象";
    return std::nullopt;
  }
  return parsed;
}

// Holds the project's user-memory lock.
struct UserMemoryLock {
  explicit UserMemoryLock(const fs::path& project_dir)
      : lock(system_files::lock(memory_settings_path(project_dir), kUserMemoryLockTimeout)) {}
  std::unique_ptr<ScopedFileLock> lock;
};

// For a change (under the lock): the settings; a damaged file is set aside first (logged), so
// the write that follows never replaces it unseen.
Json load_settings_for_change(const fs::path& project_dir) {
  std::string damaged;
  auto file = read_settings_object(project_dir, &damaged);
  if (!damaged.empty()) {
    const SystemPath aside = system_files::set_damaged_aside(memory_settings_path(project_dir));
    user_memory_log()->warn("memory settings.json 无法读取（{}），已另存为 {}", damaged, aside.display());
  }
  // A missing file and a damaged one both end as an empty overlay, that is, plain defaults.
  return overlay_settings(file ? *file : Json::object());
}

std::string rstrip_text(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n\f\v");
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}
std::string lstrip_text(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r\n\f\v");
  return begin == std::string_view::npos ? std::string() : std::string(s.substr(begin));
}

// A user file or draft path after its checks: the text must start with `prefix`, be relative
// with plain names, and its last component must not be a symbolic link. Every component is
// resolved by the file layer at each use (a link out of the project is the stores' 409).
SystemPath checked_memory_path(const fs::path& project_dir, std::string_view raw, std::string_view prefix) {
  std::string path = raw.empty() ? std::string() : trim(raw);
  // Done before the checks so that a backslash form such as ..\x is split into components and its
  // dots are seen.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.rfind(prefix, 0) != 0) throw InvalidInputError("路径必须位于 " + std::string(prefix));
  // The prefix alone proves little: .kelvory/memory/user/../../x starts correctly and still climbs
  // out, so each component is examined.
  const fs::path rel(path);
  bool dotdot = false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") dotdot = true;
  if (rel.is_absolute() || dotdot || path.find('\0') != std::string::npos || path.ends_with('/') ||
      path.find("//") != std::string::npos)
    throw InvalidInputError("不允许访问项目外路径");
  // Removes the first component, because SystemPath::data takes paths below the data folder:
  // .kelvory/memory/user/team-rules.md becomes memory/user/team-rules.md.
  const SystemPath file = SystemPath::data(project_dir, std::string_view(path).substr(path.find('/') + 1));
  std::error_code ec;
  // A file that doesn't exist yet is no link and passes, so the same check serves files about to
  // be created.
  if (fs::is_symlink(fs::symlink_status(file.resolved(), ec))) throw InvalidInputError("不允许访问项目外路径");
  return file;
}

// Keeps absence and failure apart: a missing file is NotFoundError with the caller's text, while
// one that exists but can't be read is a runtime_error with the system's reason.
std::string read_user_text(const SystemPath& file, std::string_view missing_text) {
  if (!system_files::exists(file)) throw NotFoundError(std::string(missing_text));
  int error = 0;
  auto text = system_files::read(file, &error);
  if (!text) throw std::runtime_error(file.display() + ": " + std::strerror(error ? error : EIO));
  return *text;
}

// A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2, and empty text
// gives 0.
size_t text_line_count(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

// Returns a reference into `settings`, so the settings must outlive it. The throw on an unknown
// key also serves callers as validation.
const Json& user_file_record(const Json& settings, std::string_view key) {
  for (const auto& record : settings["user_files"])
    if (record.value("key", "") == key) return record;
  throw InvalidInputError("未知的用户 memory 文件: " + std::string(key));
}

std::string block_text() {
  std::string out;
  for (const auto& line : memory_entry_block_lines()) out += line + "\n";
  return out;
}

// Lists enabled files by path without checking that they exist. With none enabled the file still
// gets a sentence saying so, because an absent file would mean that user memory is off.
std::string entry_file_text(const Json& settings) {
  std::vector<std::string> lines = {"# Enabled User Memory", "",
                                    "This file is generated by Quorvanel from `.kelvory/memory/settings.json`.",
                                    "Only files listed below are enabled user-maintained memory.", ""};
  std::vector<std::string> listed;
  for (const auto& record : settings["user_files"])
    if (json_truthy(record.value("enabled", Json(false)))) listed.push_back(record.value("path", ""));
  if (listed.empty()) {
    lines.push_back("No user-maintained memory files are currently enabled.");
  } else {
    lines.push_back("Read these files before planning or implementation:");
    lines.push_back("");
    for (const auto& p : listed) lines.push_back("- `" + p + "`");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

// ---- Pattern items and drafts ----

struct PatternItem {
  std::string id, type, title, content, why;
};

// An unrecognised or absent label falls to engineering_convention. An entry marked [用户偏好] is
// therefore labelled 工程约定 in its draft and aimed at team_rules.
std::string pattern_type_of(std::string_view label) {
  if (label == "架构决策") return "architecture_pattern";
  if (label == "已验证的坑") return "gotcha";
  if (label == "里程碑总结") return "milestone_note";
  return "engineering_convention";
}
// Not an exact inverse of pattern_type_of: the last line is reached by types passed in to
// maybe_create_drafts_for_items that are none of the four.
std::string pattern_type_label(std::string_view type) {
  if (type == "architecture_pattern") return "架构决策";
  if (type == "engineering_convention") return "工程约定";
  if (type == "gotcha") return "已验证的坑";
  if (type == "milestone_note") return "里程碑总结";
  return "项目记忆";
}
// Returns a key of user_file_defaults, not a file name. Milestone notes and unknown types share
// project_context.
std::string draft_target_of(std::string_view type) {
  if (type == "architecture_pattern") return "architecture_decisions";
  if (type == "engineering_convention") return "team_rules";
  if (type == "gotcha") return "known_gotchas";
  return "project_context";
}

// Splits patterns.md into entries and each entry into label, title, content and reason. Items are
// rebuilt on each call; no id is read from the file.
std::vector<PatternItem> pattern_items(const fs::path& project_dir) {
  std::string text = memory_files::read_for_display(memory_files::patterns_file(project_dir), "",
                                                    "读取 patterns.md 失败: ");
  std::vector<PatternItem> items;
  for (const std::string& entry : memory_entry::split_entries(text).entries) {
    std::string piece = trim(entry);
    size_t nl = piece.find('\n');
    // Skips the three characters of "## ", so this relies on split_entries yielding entries that
    // begin with them. For "## [x] y" plus a newline, nl is 8 and the five characters "[x] y" are
    // taken.
    std::string heading = trim(std::string_view(piece).substr(3, nl == std::string::npos ? std::string::npos : nl - 3));
    PatternItem item;
    std::string label;
    // A leading [label] is split from the title. With nothing after the bracket the whole heading,
    // brackets included, becomes the title, so the title isn't left empty.
    if (heading.size() > 1 && heading[0] == '[' && heading.find(']') != std::string::npos) {
      size_t close = heading.find(']');
      label = trim(heading.substr(1, close - 1));
      item.title = trim(heading.substr(close + 1));
      if (item.title.empty()) item.title = heading;
    } else {
      item.title = heading;
    }
    item.type = pattern_type_of(label);
    std::vector<std::string> content, why;
    size_t pos = nl == std::string::npos ? piece.size() : nl + 1;
    while (pos < piece.size()) {
      // `pos` moves on before the line is judged, so the `continue` below can't repeat a line.
      size_t e = piece.find('\n', pos);
      std::string line = piece.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      pos = e == std::string::npos ? piece.size() : e + 1;
      std::string t = trim(line);
      // Must come before the general quote test, since this metadata line also starts with > and
      // would otherwise end up in the reason.
      if (t.rfind("> source:", 0) == 0) continue;
      if (!t.empty() && t[0] == '>') why.push_back(trim(t.substr(1)));
      else content.push_back(line);
    }
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (size_t k = 0; k < v.size(); ++k) out += (k ? "\n" : "") + v[k];
      return out;
    };
    item.content = trim(join(content));
    item.why = join(why);
    // The id follows from the title alone, so renaming an entry changes its id, and entries with
    // the same title share one.
    item.id = memory_slug(item.title);
    items.push_back(std::move(item));
  }
  return items;
}

// The target key and slug form the file name: a gotcha titled "Port 8080 busy" gives
// known_gotchas-port_8080_busy.ai-draft.md. The same target and id lead to the same path, so
// generating again doesn't add a second file.
Json write_draft(const fs::path& project_dir, const PatternItem& item) {
  const std::string target = draft_target_of(item.type);
  // The id is slugged again because an item handed in by a caller may carry any text; slashes and
  // dots become underscores, and the name stays a single component.
  const std::string name = target + "-" + memory_slug(item.id) + std::string(kDraftSuffix);
  const std::string rel = std::string(kDraftPrefix) + name;
  const SystemPath file = checked_memory_path(project_dir, rel, kDraftPrefix);
  // A line break in the title would end the Markdown heading early, so whitespace is collapsed
  // first.
  std::string heading = trim(collapse_whitespace(item.title));
  if (heading.empty()) heading = "Untitled Memory Draft";
  const std::vector<std::string> lines = {
      "# " + heading, "",
      "> AI draft generated from `patterns.md`. Review and edit before applying to User Memory.", "",
      "- Type: " + pattern_type_label(item.type), "- Target: `" + target + "`", "- Confidence: high", "",
      "## Candidate Memory", "", trim(item.content), "", "## Why", "", trim(item.why)};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  system_files::write(file, text + "\n");
  return {{"name", name}, {"path", rel}, {"target_key", target}, {"source_pattern_id", item.id}};
}

// Takes the settings from the caller, so write_user_memory_file can answer from the same settings
// it used for the write. The record is a copy; content is added to the answer and never reaches
// the settings file.
Json read_file_record(const fs::path& project_dir, const Json& settings, std::string_view key) {
  Json record = user_file_record(settings, key);
  const SystemPath file = checked_memory_path(project_dir, record.value("path", ""), kUserPrefix);
  record["content"] = read_user_text(file, "用户 memory 文件不存在");
  return record;
}

}  // namespace

// Lower-cases the text, keeps letters and digits of many scripts, and turns each run of other
// characters into one underscore, trimmed at both ends. "Use C++ / Rust!" gives use_c_rust,
// 端口：8080 gives 端口_8080, and text with nothing to keep, such as "!!!", gives memory.
std::string memory_slug(std::string_view text) {
  std::u32string out;
  bool last_underscore = false;
  for (char32_t c : utf8_decode(utf8_lower(text))) {
    // The range test must come first: isalnum is undefined for values that don't fit an unsigned
    // char.
    const bool ascii_alnum = c < 0x80 && std::isalnum(static_cast<int>(c));
    const bool cjk = c >= 0x4E00 && c <= 0x9FFF;
    // Letters and digits of other scripts: everything past Latin-1's symbols except the
    // punctuation and symbol blocks.
    const bool other_letter = c >= 0xC0 && c != 0xD7 && c != 0xF7 && !(c >= 0x2000 && c <= 0x2BFF) &&
                              !(c >= 0x3000 && c <= 0x303F) && !(c >= 0xFE30 && c <= 0xFE4F) &&
                              !(c >= 0xFF00 && c <= 0xFF0F) && !(c >= 0xFF1A && c <= 0xFF20) &&
                              !(c >= 0xFF3B && c <= 0xFF40) && !(c >= 0xFF5B && c <= 0xFF65) && c != 0xFFFD;
    if (ascii_alnum || cjk || other_letter) {
      out += c;
      last_underscore = false;
    } else if (!last_underscore) {
      out += U'_';
      last_underscore = true;
    }
  }
  while (!out.empty() && out.front() == U'_') out.erase(out.begin());
  while (!out.empty() && out.back() == U'_') out.pop_back();
  return out.empty() ? std::string("memory") : utf8_encode(out);
}

// Read-only counterpart of load_settings_for_change: a damaged file is logged and left in place,
// and the defaults are returned. It takes no lock.
Json load_user_memory_settings(const fs::path& project_dir) {
  std::string damaged;
  auto file = read_settings_object(project_dir, &damaged);
  if (!damaged.empty()) user_memory_log()->warn("读取 memory settings.json 失败，使用默认值: {}", damaged);
  return overlay_settings(file ? *file : Json::object());
}

// A failure counts as off, so the automatic feature doesn't start on settings that couldn't be
// read.
bool is_auto_memory_enabled(const fs::path& project_dir) {
  try {
    return json_truthy(load_user_memory_settings(project_dir).value("auto_pattern_memory_enabled", Json(false)));
  } catch (const std::exception& e) {
    user_memory_log()->debug("the memory switch of {} was not read: {}", project_dir.string(), e.what());
    return false;
  }
}

// Writes the whole object as given, merging nothing. A caller that changes settings must hold the
// lock from its read until this call, or another thread's change in between is overwritten.
Json save_user_memory_settings(const fs::path& project_dir, Json settings) {
  UserMemoryLock lock(project_dir);
  settings["updated_at"] = utc_iso_micros_offset();
  // dump throws on text that isn't valid UTF-8; it runs before the write starts, so the existing
  // file is untouched then.
  system_files::write(memory_settings_path(project_dir), settings.dump(2));
  return settings;
}

Json update_user_memory_settings(const fs::path& project_dir, const Json& patch) {
  UserMemoryLock lock(project_dir);
  Json settings = load_settings_for_change(project_dir);
  // Only these four switches can be patched; other top-level keys apart from user_files are
  // ignored. An absent or null value leaves the switch as it is, so false must be sent explicitly.
  for (const char* key : {"user_memory_enabled", "auto_pattern_memory_enabled", "global_memory_enabled",
                          "drafts_auto_generate_enabled"}) {
    if (patch.contains(key) && !patch[key].is_null()) settings[key] = json_truthy(patch[key]);
  }
  if (patch.contains("user_files") && patch["user_files"].is_array()) {
    for (const auto& toggle : patch["user_files"]) {
      if (!toggle.is_object()) continue;
      user_file_record(settings, toggle.value("key", ""));  // refuses an unknown key before any change
    }
    // Second pass, after all keys were accepted. Only enabled is taken from a toggle, so a patch
    // can't change a path or title; if a key is repeated, the last toggle wins.
    for (const auto& toggle : patch["user_files"]) {
      if (!toggle.is_object() || !toggle.contains("enabled") || toggle["enabled"].is_null()) continue;
      for (auto& record : settings["user_files"])
        if (record.value("key", "") == toggle.value("key", "")) record["enabled"] = json_truthy(toggle["enabled"]);
    }
  }
  // Saved before the entry file is rebuilt, because that file is derived from the settings. If the
  // rebuild throws, the new settings are already stored.
  settings = save_user_memory_settings(project_dir, std::move(settings));
  sync_user_memory_entry_file(project_dir, settings);
  return load_user_memory_settings(project_dir);
}

// Can be repeated: existing user files are kept, and an absent `enabled` leaves the stored switch
// alone.
Json initialize_user_memory(const fs::path& project_dir, std::optional<bool> enabled, bool install_claude_entry) {
  UserMemoryLock lock(project_dir);
  Json settings = load_settings_for_change(project_dir);
  if (enabled) settings["user_memory_enabled"] = *enabled;
  for (const auto& record : settings["user_files"]) {
    const SystemPath file = checked_memory_path(project_dir, record.value("path", ""), kUserPrefix);
    if (system_files::exists(file)) continue;
    // Not null, because overlay_settings lets through only records with known keys.
    const UserFileDefault* d = user_file_default(record.value("key", ""));
    std::string text = "# " + std::string(d->title);
    // A blank line goes before each template line, so every one is a separate Markdown paragraph
    // or heading.
    for (std::string_view line : d->template_lines) text += "\n\n" + std::string(line);
    system_files::write(file, rstrip_text(text) + "\n");
  }
  // The settings are passed along so that the switch set above isn't lost; the returned object
  // also carries claude_entry_installed and replaces the local one.
  if (install_claude_entry) settings = install_claude_memory_entry(project_dir, settings);
  settings = save_user_memory_settings(project_dir, std::move(settings));
  sync_user_memory_entry_file(project_dir, settings);
  return load_user_memory_settings(project_dir);
}

// Puts the marked block into CLAUDE.md, replacing an existing block in place or appending one, and
// keeps the text around it. Running it again yields identical text, so neither a backup nor a
// write follows.
Json install_claude_memory_entry(const fs::path& project_dir, std::optional<Json> given) {
  UserMemoryLock lock(project_dir);
  Json settings = given ? *given : load_settings_for_change(project_dir);
  // Through the file layer: a CLAUDE.md that is a link out of the project is refused (409),
  // its target's text never copied into the project; a link inside keeps leading to the file.
  const SystemPath claude = SystemPath::project_file(project_dir, "CLAUDE.md");
  const bool existed = system_files::exists(claude);
  // Starting text for a missing file; it is also what new_text is compared with, so a new file
  // always differs and is written.
  std::string old_text = "# CLAUDE.md\n\n";
  if (existed) {
    int error = 0;
    auto text = system_files::read(claude, &error);
    if (!text) throw std::runtime_error("CLAUDE.md: " + std::string(std::strerror(error ? error : EIO)));
    old_text = *text;
  }
  const size_t start = old_text.find(kMemoryEntryStart);
  const size_t end = old_text.find(kMemoryEntryEnd);
  std::string new_text;
  if (start != std::string::npos && end != std::string::npos && end > start) {
    // Whitespace beside the block is normalised to exactly one blank line before it and none after
    // it. Without the stripping, blank lines would pile up with each run.
    new_text = rstrip_text(old_text.substr(0, start)) + "\n\n" + block_text() +
               lstrip_text(std::string_view(old_text).substr(end + kMemoryEntryEnd.size()));
  } else if (start != std::string::npos || end != std::string::npos) {
    // One marker, or the end marker before the start: never repaired automatically.
    throw InvalidInputError("CLAUDE.md 中的 memory entry marker 不完整，请先手动修复");
  } else {
    new_text = rstrip_text(old_text) + "\n\n" + block_text();
  }
  if (new_text != old_text) {
    if (existed) {
      // The old text is saved before CLAUDE.md is replaced, so a failed backup stops the change.
      // If the name with stamp S is taken, later attempts add a number: CLAUDE.md.S.bak, then
      // CLAUDE.md.S-1.bak.
      const SystemPath backups = memory_files::memory_dir(project_dir).child("backups");
      const std::string stamp = format_local(std::chrono::system_clock::now(), "%Y%m%d%H%M%S");
      system_files::write_new(backups, [&](size_t attempt) {
        return "CLAUDE.md." + stamp + (attempt ? "-" + std::to_string(attempt) : std::string()) + ".bak";
      }, old_text);
    }
    system_files::write(claude, new_text, {.follow_links = true});
  }
  // Reached only once CLAUDE.md holds the block, so a failure above never records the entry as
  // installed. It is set even when nothing had to be written.
  settings["claude_entry_installed"] = true;
  return save_user_memory_settings(project_dir, std::move(settings));
}

// Brings enabled.md in line with the settings. Callers that have just saved pass their settings
// in; otherwise they are loaded here.
Json sync_user_memory_entry_file(const fs::path& project_dir, std::optional<Json> given) {
  UserMemoryLock lock(project_dir);
  const Json settings = given ? *given : load_user_memory_settings(project_dir);
  const SystemPath entry = memory_files::memory_dir(project_dir).child("enabled.md");
  if (!json_truthy(settings.value("user_memory_enabled", Json(false)))) {
    // Removal is the off signal: the block in CLAUDE.md tells readers that a missing file means
    // user memory is disabled.
    system_files::remove(entry);
    return {{"enabled", false}, {"entry_file", kUserMemoryEntryFile}, {"included_files", Json::array()}};
  }
  Json included = Json::array();
  // Uses the same test as entry_file_text; the two must stay alike, or the answer would name other
  // files than the entry file does.
  for (const auto& record : settings["user_files"])
    if (json_truthy(record.value("enabled", Json(false)))) included.push_back(record.value("path", ""));
  system_files::write(entry, entry_file_text(settings));
  return {{"enabled", true}, {"entry_file", kUserMemoryEntryFile}, {"included_files", included}};
}

// Adds the state on disk to copies of the records, without writing anything. An unreadable file
// doesn't stop the listing: its text counts as empty, so line_count is 0 while size_bytes may not
// be.
Json list_user_memory_files(const fs::path& project_dir) {
  const Json settings = load_user_memory_settings(project_dir);
  const bool on = json_truthy(settings.value("user_memory_enabled", Json(false)));
  Json out = Json::array();
  for (Json record : settings["user_files"]) {
    const SystemPath file = checked_memory_path(project_dir, record.value("path", ""), kUserPrefix);
    const bool exists = system_files::is_regular_file(file);
    std::string text;
    if (exists) text = system_files::read(file).value_or("");
    const size_t lines = text_line_count(text);
    const int64_t max_lines = record.value("max_lines", int64_t{0});
    record["exists"] = exists;
    record["size_bytes"] = exists ? static_cast<int64_t>(system_files::file_size(file).value_or(0)) : 0;
    record["line_count"] = lines;
    // A limit of 0 means no limit. With 300, a file of 300 lines is within it and one of 301 is
    // over.
    record["over_limit"] = max_lines != 0 && static_cast<int64_t>(lines) > max_lines;
    // Needs both the main switch and the file's own one, the same condition under which the entry
    // file lists it.
    record["referenced"] = on && json_truthy(record.value("enabled", Json(false)));
    out.push_back(std::move(record));
  }
  return out;
}

Json read_user_memory_file(const fs::path& project_dir, std::string_view key) {
  return read_file_record(project_dir, load_user_memory_settings(project_dir), key);
}

// Stores the content exactly as given and answers with what is then read back from disk. The
// settings file isn't changed, so the plain load is enough here.
Json write_user_memory_file(const fs::path& project_dir, std::string_view key, std::string_view content) {
  UserMemoryLock lock(project_dir);
  const Json settings = load_user_memory_settings(project_dir);
  const Json& record = user_file_record(settings, key);
  const SystemPath file = checked_memory_path(project_dir, record.value("path", ""), kUserPrefix);
  system_files::write(file, content);
  return read_file_record(project_dir, settings, key);
}

// Finds the entry by recomputing ids from the current patterns.md; the first match is used. An id
// obtained before a title was edited no longer matches and ends in NotFoundError.
Json create_draft_from_pattern(const fs::path& project_dir, std::string_view pattern_id) {
  UserMemoryLock lock(project_dir);
  for (const auto& item : pattern_items(project_dir))
    if (item.id == pattern_id) return write_draft(project_dir, item);
  throw NotFoundError("未找到 pattern: " + std::string(pattern_id));
}

Json create_drafts_from_patterns(const fs::path& project_dir) {
  UserMemoryLock lock(project_dir);
  Json out = Json::array();
  for (const auto& item : pattern_items(project_dir)) out.push_back(create_draft_from_pattern(project_dir, item.id));
  return out;
}

// Automatic variant for items supplied by the caller. Only those with confidence "high" become
// drafts, which agrees with the fixed "Confidence: high" line write_draft puts in the text.
Json maybe_create_drafts_for_items(const fs::path& project_dir, const Json& items) {
  Json out = Json::array();
  // Tested before locking, so a project that has no memory settings gets no drafts.
  if (!system_files::exists(memory_settings_path(project_dir)) || !items.is_array()) return out;
  UserMemoryLock lock(project_dir);
  const Json settings = load_user_memory_settings(project_dir);
  if (!json_truthy(settings.value("drafts_auto_generate_enabled", Json(true)))) return out;
  for (const auto& given : items) {
    if (!given.is_object() || given.value("confidence", "") != "high") continue;
    // One try for each item: a field of the wrong type or a failed write is logged and costs only
    // that draft.
    try {
      PatternItem item{given.value("id", ""), given.value("type", ""), given.value("title", ""),
                       given.value("content", ""), given.value("why", "")};
      if (item.id.empty()) item.id = memory_slug(item.title);
      out.push_back(write_draft(project_dir, item));
    } catch (const std::exception& e) {
      user_memory_log()->warn("生成 user memory draft 失败: {}", e.what());
    }
  }
  return out;
}

// Finds drafts by their ending in the folder, not from a stored list, so one placed there by hand
// shows up too. A name made up of the ending alone is left out.
Json list_user_memory_drafts(const fs::path& project_dir) {
  Json out = Json::array();
  const SystemPath folder = memory_files::memory_dir(project_dir).child("drafts");
  std::vector<std::string> names;
  for (const auto& entry : system_files::list(folder)) {
    if (entry.name.size() > kDraftSuffix.size() && entry.name.ends_with(kDraftSuffix) &&
        entry.type == fs::file_type::regular)
      names.push_back(entry.name);
  }
  for (const auto& name : names) {
    // A draft that vanishes or can't be read after the folder was listed appears with empty
    // content instead of failing the list.
    const std::string text = system_files::read(folder.child(name)).value_or("");
    out.push_back({{"name", name},
                   {"path", std::string(kDraftPrefix) + name},
                   {"size_bytes", text.size()},
                   {"line_count", text_line_count(text)},
                   {"content", text}});
  }
  return out;
}

// Appends the whole draft, heading included, to the end of the chosen user file. The target comes
// from the caller and need not be the one in the draft's name; the target file must already exist.
Json apply_user_memory_draft(const fs::path& project_dir, std::string_view draft_name, std::string_view target_key) {
  // Accepts a bare file name only; either kind of slash would let the name reach into another
  // folder.
  if (draft_name.find('/') != std::string_view::npos || draft_name.find('\\') != std::string_view::npos ||
      !draft_name.ends_with(kDraftSuffix))
    throw InvalidInputError("非法 draft 文件名");
  UserMemoryLock lock(project_dir);
  const SystemPath draft = checked_memory_path(project_dir, std::string(kDraftPrefix) + std::string(draft_name), kDraftPrefix);
  const std::string draft_text = read_user_text(draft, "draft 不存在");
  const Json settings = load_user_memory_settings(project_dir);
  const Json& record = user_file_record(settings, target_key);
  const SystemPath target = checked_memory_path(project_dir, record.value("path", ""), kUserPrefix);
  const std::string target_text = read_user_text(target, "用户 memory 文件不存在");
  system_files::write(target, rstrip_text(target_text) + "\n\n" + trim(draft_text) + "\n");
  // Removed only after the target is written, so a failed write leaves the draft in place and its
  // text isn't lost.
  system_files::remove(draft);
  return read_file_record(project_dir, settings, target_key);
}

}  // namespace user_memory_service
}  // namespace quorvanel
