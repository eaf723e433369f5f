/*
 * Renders instructions, skills and MCP servers into the files of an agent tool, rewriting
 * settings, instructions and skill mirrors only when their content differs. ToolAdapter takes
 * names and options from its spec_ and passes them to the free functions. Skill work starts from
 * the sorted entry list of platform_adapter_walk, which is then hashed, copied or linked; a mirror
 * is current when its tree hash equals that of its source. Checking and replacing a mirror both
 * hold the target's mutex from SkillMirrorLocks, so callers must share one locks object for this
 * to exclude anything.
 */
#include "backend/workspace/ecosystem/platform_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/settings_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/file_digest_cache.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/hash.h"
#include "backend/workspace/skill_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

const NamedLogger platform_adapter_log{"platform_adapter"};

// Applies to source and mirror walks alike, so a .DS_Store that turns up in a mirror does not make
// it look outdated.
bool platform_adapter_ignored_name(const std::string& name) {
  return name == ".git" || name == ".DS_Store" || name == "__pycache__" || name == "node_modules";
}

struct PlatformAdapterTreeWalk {
  std::vector<SkillTreeEntry> entries;  // sorted by path, component by component
  // Set for links that end up skipped too, since _hash_tree needs to know that a link was there at
  // all.
  bool saw_link = false;
};

// The entry's own type (a link is not followed), from what the folder listing said where it
// can, so a walk costs no lookup per entry.
fs::file_status platform_adapter_own_status(const fs::directory_entry& entry) {
  // Errors of the three tests are ignored because a failed test answers false; the lookup at the
  // end then raises if the entry really can't be examined.
  std::error_code ec;
  // Must be asked first: is_directory and is_regular_file follow links and would report the
  // target's type.
  if (entry.is_symlink(ec)) return fs::file_status(fs::file_type::symlink);
  if (entry.is_directory(ec)) return fs::file_status(fs::file_type::directory);
  if (entry.is_regular_file(ec)) return fs::file_status(fs::file_type::regular);
  return entry.symlink_status();
}

// Lists what a copy of `root` would hold. A link to a regular file inside `root` is listed as a
// file, while links that are broken, lead outside or name a folder are left out with a note.
// `errors` may be null, which drops the notes. A folder that can't be opened raises from the
// iterator.
PlatformAdapterTreeWalk platform_adapter_walk(const fs::path& root, std::vector<std::string>* errors) {
  PlatformAdapterTreeWalk walk;
  std::optional<fs::path> resolved_root;  // resolved at the first link
  auto note = [&](const std::string& message) {
    if (errors) errors->push_back(message);
  };
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    const fs::file_status own = platform_adapter_own_status(*it);
    // Comes before the link test, so a link with an ignored name neither sets saw_link nor leaves
    // a note.
    if (platform_adapter_ignored_name(rel.filename().string())) {
      // Skipping the entry alone would not be enough: the iterator would still descend and list
      // the files inside, whose own names are not ignored.
      if (fs::is_directory(own)) it.disable_recursion_pending();
      continue;
    }
    const std::string shown = rel.generic_string();
    if (fs::is_symlink(own)) {
      walk.saw_link = true;
      std::error_code ec;
      const fs::path resolved = fs::canonical(it->path(), ec);
      if (ec) {
        note("已跳过失效的符号链接: " + shown);
        continue;
      }
      // `resolved` has no links left in it, so the root needs the same treatment; with a linked
      // root, inner targets would otherwise seem to lie outside.
      if (!resolved_root) resolved_root = fs::canonical(root);
      if (!path_is_within(*resolved_root, resolved)) {
        note("已跳过指向技能目录之外的符号链接: " + shown);
        continue;
      }
      const fs::file_status target = fs::status(resolved, ec);
      if (fs::is_regular_file(target)) {
        // `rel` keeps the link's place and `file` is the real target, so a copy puts an ordinary
        // file under the link's name.
        walk.entries.push_back({rel, resolved, false});
      } else if (fs::is_directory(target)) {
        note("已跳过指向文件夹的符号链接: " + shown);
      } else {
        note("已跳过非普通文件: " + shown);
      }
    } else if (fs::is_directory(own)) {
      walk.entries.push_back({rel, it->path(), true});
    } else if (fs::is_regular_file(own)) {
      walk.entries.push_back({rel, it->path(), false});
    } else {
      note("已跳过非普通文件: " + shown);
    }
  }
  // Folder listings come in no fixed order, and the tree hash depends on order. Sorting also puts
  // a folder before its contents ("a" before "a/b"), so copies make folders first.
  std::sort(walk.entries.begin(), walk.entries.end(),
            [](const SkillTreeEntry& a, const SkillTreeEntry& b) { return a.rel < b.rel; });
  return walk;
}

// SKILL.md below a skill folder: its first path component names the skill.
std::optional<std::string> platform_adapter_skill_md_owner(const fs::path& rel) {
  if (rel.filename() != "SKILL.md") return std::nullopt;
  auto first = rel.begin();
  // A SKILL.md directly in the root has no folder to name it. "demo/SKILL.md" and
  // "demo/sub/SKILL.md" both answer "demo".
  if (first == rel.end() || std::next(first) == rel.end()) return std::nullopt;
  return first->string();
}

// Hashes the JSON list of [path, digest] pairs, so a rename changes the result as much as an edit
// does. Folders are left out: an empty folder added or removed goes unnoticed.
std::string platform_adapter_hash_entries(const std::vector<SkillTreeEntry>& entries, bool normalize) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    std::string digest;
    auto owner = normalize ? platform_adapter_skill_md_owner(e.rel) : std::nullopt;
    if (owner) {
      // The owner is part of the label because the normalized text depends on it, and the label
      // sets this digest apart from the plain one of the same file.
      digest = file_digest_cache().digest(e.file, "normalized SKILL.md of " + *owner, [&] {
        auto text = read_text_file(e.file);
        if (!text) throw std::system_error(errno ? errno : EIO, std::generic_category(), "read " + e.file.string());
        require_utf8(*text, e.file);
        return sha256_hex(normalize_skill_markdown(*text, *owner));
      });
    } else {
      digest = file_digest_cache().sha256_file(e.file);
    }
    pairs.push_back(nlohmann::json::array({e.rel.generic_string(), digest}));
  }
  return sha256_hex(dump_line_ascii(pairs));
}

// A plain copy into a folder of our own that nobody else reads while it is written (the
// merged skills of one render): written in place, with the source's mode and times.
void platform_adapter_copy_plain(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::system_error(errno, std::generic_category(), "open " + from.string());
  struct stat st{};
  int out = -1;
  // Builds the error before closing anything, since close may overwrite errno.
  auto fail = [&](const std::string& what) {
    std::system_error err(errno, std::generic_category(), what);
    ::close(in);
    if (out >= 0) ::close(out);
    return err;
  };
  if (::fstat(in, &st) != 0) throw fail("stat " + from.string());
  // O_EXCL raises on an existing file instead of overwriting it. The mode stays at 0600 until the
  // content is complete.
  out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) throw fail("create " + to.string());
  switch (copy_fd_contents(in, out)) {
    case FdCopy::read_failed: throw fail("read " + from.string());
    case FdCopy::write_failed: throw fail("write " + to.string());
    case FdCopy::done: break;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Done after the content, as writing would move the modification time again; fchmod also sets
  // the bits without the umask taking any away.
  if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0) throw fail("set mode and times of " + to.string());
  ::close(in);
  // Checked because some file systems report a failed write only at close.
  if (::close(out) != 0) throw std::system_error(errno, std::generic_category(), "close " + to.string());
}

// Answers the copied files only, as paths relative to `target` with forward slashes; folders are
// created but not listed.
std::vector<std::string> platform_adapter_copy_entries(const std::vector<SkillTreeEntry>& entries,
                                                       const fs::path& target, bool normalize) {
  std::vector<std::string> copied;
  fs::create_directories(target);
  for (const auto& e : entries) {
    const fs::path dest = target / e.rel;
    if (e.is_dir) {
      fs::create_directories(dest);
      continue;
    }
    struct stat st{};
    if (::stat(e.file.c_str(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), "stat " + e.file.string());
    copy_file_atomic(e.file, dest, {.mode = static_cast<unsigned>(st.st_mode & 07777)});
    // Set by path after the atomic copy, when `dest` is the finished file.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0)
      throw std::system_error(errno, std::generic_category(), "set times of " + dest.string());
    if (normalize) {
      // Changes the copy and never the source. This is why platform_adapter_hash_entries can
      // normalize as well: raw digests of source and mirror would differ whenever this step alters
      // the text.
      if (auto owner = platform_adapter_skill_md_owner(e.rel)) ensure_skill_frontmatter(dest, *owner);
    }
    copied.push_back(e.rel.generic_string());
  }
  return copied;
}

// Looks at the path itself and not through a link, so a dangling link counts as present and gets
// removed before a mirror is built. A failed lookup counts as absent.
bool platform_adapter_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::map<std::string, std::string> AgentPlatformAdapter::build_runner_env(const nlohmann::json&) const { return {}; }

// The default answers "not current", so an adapter that does not override it never claims a
// finished mirror.
bool AgentPlatformAdapter::skills_up_to_date(const std::vector<SkillTreeEntry>&, const fs::path&) { return false; }

RenderedFile render_instructions_file(std::string_view content, const fs::path& project_dir, std::string_view filename,
                                      bool force, const std::vector<std::string_view>& generated_markers) {
  const std::string name(filename);
  const fs::path file = safe_join_relative(project_dir, name, name);
  std::string full = std::string(kInstructionsMarker) + "\n\n" + std::string(content);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = read_text_file(file);
    if (!text) throw std::system_error(errno ? errno : EIO, std::generic_category(), "read " + file.string());
    // This and the read above come before `force` is looked at: a file that can't be read or is
    // not UTF-8 raises even when forced.
    require_utf8(*text, file);
    if (!force) {
      bool generated = std::any_of(generated_markers.begin(), generated_markers.end(),
                                   [&](std::string_view m) { return text->find(m) != std::string::npos; });
      // A file with none of the markers is taken as written by hand and kept; false tells the
      // caller that nothing was written.
      if (!generated) return {name, false};
    }
    if (*text == full) return {name, false};
  }
  write_file_atomic(file, full, {.mode = 0644, .keep_existing_mode = true});
  return {name, true};
}

// `guard_` covers only the lookup; the caller locks the answered mutex itself. Each mutex sits
// behind a pointer, so the reference stays good while other targets are added to the map.
std::mutex& SkillMirrorLocks::for_target(const fs::path& resolved_target) {
  std::lock_guard<std::mutex> lock(guard_);
  auto& slot = locks_[resolved_target.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string _hash_tree(const fs::path& dir, bool normalize_skill_markdown, std::vector<std::string>* errors,
                       bool links_differ) {
  std::error_code ec;
  // The empty text sets a missing folder apart from an empty one, which hashes as an empty list.
  if (!fs::is_directory(dir, ec)) return "";
  PlatformAdapterTreeWalk walk = platform_adapter_walk(dir, errors);
  // Not a hex digest, so it equals no hash of a source tree.
  if (links_differ && walk.saw_link) return "links";
  return platform_adapter_hash_entries(walk.entries, normalize_skill_markdown);
}

// Waits longer after each failure: with tries = 3 the pauses are 80, 160 and 240 ms, the last one
// just before the final error is raised. With tries = 1 there is no pause.
void _remove_tree_with_retry(const fs::path& dir, int tries) {
  std::error_code last;
  for (int n = 1; n <= tries; ++n) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return;
    // Something else removed part of the tree meanwhile, which is taken as the wanted result and
    // not retried.
    if (ec == std::errc::no_such_file_or_directory) {
      platform_adapter_log()->debug("删除目录时文件未找到（已被删除）: {}", ec.message());
      return;
    }
    last = ec;
    if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(80 * n));
  }
  throw fs::filesystem_error("remove folder", dir, last);
}

// Copies without normalizing, so each SKILL.md arrives unchanged. Notes on skipped links and
// special files are added to `errors`; failed reads or writes raise.
std::vector<std::string> copy_skill_tree(const fs::path& source_dir, const fs::path& target_dir,
                                         std::vector<std::string>& errors) {
  PlatformAdapterTreeWalk walk = platform_adapter_walk(source_dir, &errors);
  return platform_adapter_copy_entries(walk.entries, target_dir, false);
}

std::vector<SkillTreeEntry> skill_tree_entries(const fs::path& source_dir, std::vector<std::string>& errors) {
  return platform_adapter_walk(source_dir, &errors).entries;
}

bool skill_mirror_up_to_date(SkillMirrorLocks& locks, const std::vector<SkillTreeEntry>& entries,
                             const fs::path& project_dir, const SkillMirrorOptions& options) {
  const std::string target_rel = options.tool_folder + "/skills";
  const fs::path target = safe_join_relative(project_dir, target_rel, target_rel);
  // Without the lock the hash could be taken while mirror_skill_tree has removed the old mirror
  // and is still filling the new one.
  std::lock_guard<std::mutex> lock(locks.for_target(target));
  if (!platform_adapter_exists(target)) return false;
  return _hash_tree(target, options.normalize_skill_markdown, nullptr, true) ==
         platform_adapter_hash_entries(entries, options.normalize_skill_markdown);
}

// Accepts entries from different source folders, as each carries its own `file`. A failed link,
// even one caused by an existing `dest`, falls through to the plain copy, whose O_EXCL raises on a
// second file of the same name.
void materialize_skill_tree(const std::vector<SkillTreeEntry>& entries, const fs::path& target) {
  fs::create_directories(target);
  fs::path made;  // the last folder made, to spare a lookup per file
  for (const auto& e : entries) {
    const fs::path dest = target / e.rel;
    if (e.is_dir) {
      fs::create_directories(dest);
      continue;
    }
    // The list need not contain the folder of each file, so parents are made here. Neighbouring
    // files of a sorted list mostly share one, which makes remembering the last sufficient.
    if (dest.parent_path() != made) {
      fs::create_directories(dest.parent_path());
      made = dest.parent_path();
    }
    // A hard link where the file system allows one (it keeps bytes, mode and times and costs
    // no copy), else a plain copy. Nothing ever writes into this folder, so no source changes.
    if (::link(e.file.c_str(), dest.c_str()) != 0) platform_adapter_copy_plain(e.file, dest);
  }
}

std::vector<RenderedFile> mirror_skill_tree(SkillMirrorLocks& locks, const fs::path& source_dir,
                                            const fs::path& project_dir, const SkillMirrorOptions& options,
                                            std::vector<std::string>& errors) {
  const std::string target_rel = options.tool_folder + "/skills";
  const fs::path target = safe_join_relative(project_dir, target_rel, target_rel);
  std::lock_guard<std::mutex> lock(locks.for_target(target));

  std::error_code ec;
  // No source folder means no skills: the mirror is removed so that the tool stops seeing old
  // ones. The empty answer lists written files, not removals.
  if (!fs::is_directory(source_dir, ec)) {
    if (platform_adapter_exists(target)) _remove_tree_with_retry(target, options.removal_tries);
    return {};
  }
  PlatformAdapterTreeWalk walk = platform_adapter_walk(source_dir, &errors);
  const std::string source_hash = platform_adapter_hash_entries(walk.entries, options.normalize_skill_markdown);
  if (platform_adapter_exists(target)) {
    // Links count as a difference here because a mirror is built from real files only; one
    // containing a link is rebuilt.
    if (_hash_tree(target, options.normalize_skill_markdown, nullptr, true) == source_hash) return {};
    // The whole mirror goes, not just changed files, since copying over it would leave behind
    // skills deleted from the source.
    _remove_tree_with_retry(target, options.removal_tries);
  }
  std::vector<RenderedFile> rendered;
  for (auto& rel : platform_adapter_copy_entries(walk.entries, target, options.normalize_skill_markdown))
    rendered.push_back({target_rel + "/" + rel, true});
  return rendered;
}

RenderedFile render_settings_mcp(const nlohmann::ordered_json& servers, const fs::path& project_dir,
                                 std::string_view tool_folder, std::string_view label) {
  const std::string folder(tool_folder);
  const std::string rel = folder + "/settings.json";
  fs::create_directories(safe_join_relative(project_dir, folder, folder));
  const fs::path file = safe_join_relative(project_dir, rel, rel);
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto read = settings_io::try_read_settings(file);
    if (!read) {
      platform_adapter_log()->debug("读取 {} settings.json 失败: {}", label, "文件无法读取或不是 JSON 对象");
      // Starting from empty settings would wipe the user's other keys, so the file is left alone
      // and the render fails.
      throw AgentFileError(rel + " 无法读取或不是有效的 JSON 对象，已保留原文件，未写入 MCP 配置");
    }
    settings = std::move(*read);
    auto current = settings.find("mcpServers");
    if (current != settings.end() && json_equal_unordered(*current, servers)) {
      // The content is right but the file may be readable by others, so the mode is still
      // corrected when a server carries env values.
      if (mcp_servers_carry_env(servers)) narrow_mcp_file_mode(file);
      return {rel, false};
    }
  }
  // Replaces this one key; the other settings are written back as they were read.
  settings["mcpServers"] = servers;
  write_mcp_file(file, dump_pretty_newline(settings), mcp_servers_carry_env(servers));
  return {rel, true};
}

// Decides whether an MCP file is handled as secret: one server with a non-empty env is enough,
// whatever its variables are.
bool mcp_servers_carry_env(const nlohmann::ordered_json& servers) {
  if (!servers.is_object()) return false;
  for (const auto& server : servers) {
    if (!server.is_object()) continue;
    auto env = server.find("env");
    if (env != server.end() && json_truthy(*env)) return true;
  }
  return false;
}

// A secret file gets 0600 even if the old one was wider. Otherwise an existing file keeps its
// mode, and 0600 applies only to a new one.
void write_mcp_file(const fs::path& file, std::string_view text, bool secret) {
  write_file_atomic(file, text, {.mode = 0600, .keep_existing_mode = !secret});
}

// Takes away group and other bits and leaves the owner's: 0644 becomes 0600 and 0755 becomes 0700.
// A file that can't be examined is passed over, while a failed chmod raises.
void narrow_mcp_file_mode(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(file.c_str(), st.st_mode & 07700) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
}

// A provider that is not an object, a missing key and a value that is not a text all give "", so
// callers need a single test for empty.
std::string provider_text_field(const nlohmann::json& provider, const char* key) {
  if (!provider.is_object()) return "";
  auto it = provider.find(key);
  return it != provider.end() && it->is_string() ? it->get<std::string>() : "";
}

PlatformStatus detect_program(std::string_view platform_id, const std::string& program) {
  PlatformStatus status;
  status.platform_id = std::string(platform_id);
  if (auto path = find_program_on_path(program)) {
    status.cli_found = true;
    status.cli_path = *path;
  }
  return status;
}

// ---- ToolAdapter ----

RenderedFile ToolAdapter::render_instructions(std::string_view content, const fs::path& project_dir, bool force) {
  return render_instructions_file(content, project_dir, spec_.instructions_filename, force, spec_.generated_markers);
}

std::vector<RenderedFile> ToolAdapter::render_skills(const fs::path& source_dir, const fs::path& project_dir,
                                                     std::vector<std::string>& errors) {
  return mirror_skill_tree(locks_, source_dir, project_dir, spec_.skills, errors);
}

// Uses the same locks_ and spec_.skills as render_skills; with other options it would check
// another folder or compare differently normalized hashes.
bool ToolAdapter::skills_up_to_date(const std::vector<SkillTreeEntry>& entries, const fs::path& project_dir) {
  return skill_mirror_up_to_date(locks_, entries, project_dir, spec_.skills);
}

RenderedFile ToolAdapter::render_mcp(const nlohmann::ordered_json& servers, const fs::path& project_dir,
                                     const nlohmann::json* /*runtime_config*/) {
  return render_settings_mcp(servers, project_dir, spec_.skills.tool_folder, spec_.settings_label);
}

PlatformStatus ToolAdapter::detect() const { return detect_program(spec_.platform_id, std::string(spec_.program)); }

// Empty fields are left out, so a variable is absent rather than set to a blank value. If two
// fields name the same variable, the later non-empty one wins.
std::map<std::string, std::string> ToolAdapter::build_runner_env(const nlohmann::json& provider) const {
  std::map<std::string, std::string> env;
  for (const auto& [field, variable] : spec_.runner_env)
    if (auto value = provider_text_field(provider, field); !value.empty()) env[variable] = value;
  return env;
}

}  // namespace quorvanel
