// backend/workspace/ecosystem/platform_adapter.h: the interface of the agent platform adapters, the
// records they answer, and the two rendering rules the adapters share (the marker rule of
// instruction files and the skill mirror).
//
// An adapter turns the neutral agent configuration of a project (instruction text, a
// prepared skills folder, the MCP server map) into the native files one agent command-line
// tool reads from the project folder. Adapters hold no state; every request makes fresh
// instances (see platform_registry.h).
//
// Threads: every function may be called from any thread. Only the skill mirror is
// serialised (one mutex per resolved target skills folder, per adapter module); instruction
// and MCP files are written without a lock, the last writer winning. Every write replaces the
// file atomically (temporary file, fsync, rename), keeping the mode of the file it replaces.
// Every file and folder an adapter writes must resolve (links followed) inside the project
// folder; a path that leads out of it raises UnsafePathError and nothing is written there.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvanel {

// One file an adapter dealt with.
struct RenderedFile {
  // Relative to the project folder, "/" separators ("CLAUDE.md", ".codex/config.toml",
  // ".claude/skills/review/SKILL.md").
  std::string path;
  // True when this call wrote the file; false when it already held the content to be written
  // or when a user's own file was kept.
  bool written = false;

  bool operator==(const RenderedFile&) const = default;
};

// One entry of a skill tree: a folder, or a regular file and the file to read for it (the
// file itself, or the target of a link that stays inside the tree). `rel` is relative to
// the tree.
struct SkillTreeEntry {
  std::filesystem::path rel;
  std::filesystem::path file;
  bool is_dir = false;
};

// What `detect` found of the tool's program.
struct PlatformStatus {
  std::string platform_id;
  bool cli_found = false;
  std::optional<std::string> cli_path;
  std::optional<std::string> cli_version;  // no adapter fills it
};

// The result of rendering one platform. The workspace sync fills it; `errors` holds the text
// of each failure of this platform (and the skill mirror's notes on entries it skipped).
struct SyncResult {
  std::string platform_id;
  std::optional<RenderedFile> instructions;
  std::vector<RenderedFile> skills;
  std::optional<RenderedFile> mcp;
  std::vector<std::string> errors;
};

// An agent file that exists but can't be used, so it is kept as it is and nothing is written
// (a settings file that is not a JSON object, generated text that would not parse). what()
// is the text for the platform's `errors`.
class AgentFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AgentPlatformAdapter {
 public:
  virtual ~AgentPlatformAdapter() = default;

  virtual std::string_view platform_id() const = 0;
  virtual std::string_view instructions_filename() const = 0;

  // Writes the instruction file under the marker rule; `force` overwrites a user's own file.
  virtual RenderedFile render_instructions(std::string_view content, const std::filesystem::path& project_dir,
                                           bool force) = 0;
  // Mirrors `source_dir` (one subfolder per skill) into the tool's skills folder. Entries the
  // mirror skips (symbolic links that lead out of the source or to folders, special files)
  // are named in `errors`.
  virtual std::vector<RenderedFile> render_skills(const std::filesystem::path& source_dir,
                                                  const std::filesystem::path& project_dir,
                                                  std::vector<std::string>& errors) = 0;
  // Whether render_skills of a source folder holding exactly `entries` (sorted as
  // skill_tree_entries gives them) would write nothing. The base answers false.
  virtual bool skills_up_to_date(const std::vector<SkillTreeEntry>& entries, const std::filesystem::path& project_dir);
  // Writes the tool's MCP configuration from `servers` (server name -> server object in the
  // neutral layout). `runtime_config` is the provider configuration the runner was given (or
  // null); no adapter uses it.
  virtual RenderedFile render_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                                  const nlohmann::json* runtime_config) = 0;
  // Looks the tool's program up on the backend's PATH.
  virtual PlatformStatus detect() const = 0;
  // The environment variables the tool needs from a provider instance (`api_key`,
  // `base_url`), each set only when its field is a non-empty text. The base answers none.
  virtual std::map<std::string, std::string> build_runner_env(const nlohmann::json& provider) const;
};

// ---- Shared rules, used by the adapters ----

// The first line of every generated instruction file.
inline constexpr std::string_view kInstructionsMarker = "<!-- auto-generated by quorvanel -->";

// The marker rule: writes kInstructionsMarker + "\n\n" + content to `filename` in the
// project folder, unless the file exists, `force` is false and its text contains none of
// `generated_markers` (then it is the user's and is kept, written false), or it already
// holds exactly that text (written false). Throws Utf8DecodeError for an existing file that
// is not UTF-8, std::system_error for read and write failures.
RenderedFile render_instructions_file(std::string_view content, const std::filesystem::path& project_dir,
                                      std::string_view filename, bool force,
                                      const std::vector<std::string_view>& generated_markers);

// The process-wide lock table of one adapter module: one mutex per resolved target folder,
// made on first use and kept for the life of the process.
class SkillMirrorLocks {
 public:
  std::mutex& for_target(const std::filesystem::path& resolved_target);

 private:
  std::mutex guard_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

struct SkillMirrorOptions {
  // The tool folder in the project (".claude"); the target is its folder "skills".
  std::string tool_folder;
  // Tries of each folder removal (5, or 1 for a single try).
  int removal_tries = 5;
  // Hash SKILL.md files of a skill folder in their normalised form and add the front matter
  // to every such copy (skill_format.h).
  bool normalize_skill_markdown = false;
};

// The skill mirror into `project_dir`/<tool_folder>/skills:
//  - no source folder: the target is removed, nothing answered;
//  - the source and target tree hashes equal: nothing is written, nothing answered;
//  - otherwise the target is removed and the source copied into it (permission bits and
//    modification times kept), one RenderedFile per copied file.
// Entries named ".git", ".DS_Store", "__pycache__" or "node_modules" (at any depth) are
// skipped. A symbolic link in the source is followed only when it leads to a regular file
// inside the source tree (the file is copied as a plain file); every other link, and any
// entry that is neither a folder nor a regular file, is skipped and named in `errors`, so no
// file from outside the source ever lands in the project. Throws for a removal that failed
// `removal_tries` times and for read, write and UTF-8 failures.
std::vector<RenderedFile> mirror_skill_tree(SkillMirrorLocks& locks, const std::filesystem::path& source_dir,
                                            const std::filesystem::path& project_dir,
                                            const SkillMirrorOptions& options, std::vector<std::string>& errors);

// Copies the tree `source_dir` into `target_dir` (created with its parents), by the same
// entry rules as the mirror (ignored names skipped, links followed only to regular files
// inside the source, the rest skipped and named in `errors`). Each file is written
// atomically with the source's permission bits and modification time. Answers the relative
// paths ("/" separators) of the copied files in walk order. Copying into an existing folder
// merges: same-named files are replaced, the others stay.
std::vector<std::string> copy_skill_tree(const std::filesystem::path& source_dir,
                                         const std::filesystem::path& target_dir,
                                         std::vector<std::string>& errors);

// The entries of `source_dir` that copy_skill_tree and the mirror take (same rules), sorted
// by path, component by component; entries left out are named in `errors`.
std::vector<SkillTreeEntry> skill_tree_entries(const std::filesystem::path& source_dir,
                                               std::vector<std::string>& errors);

// Whether the mirror of a source folder holding exactly `entries` (sorted as
// skill_tree_entries gives them) would find the target equal and write nothing.
bool skill_mirror_up_to_date(SkillMirrorLocks& locks, const std::vector<SkillTreeEntry>& entries,
                             const std::filesystem::path& project_dir, const SkillMirrorOptions& options);

// Builds a throw-away folder (one nothing else reads or writes) holding `entries`: folders
// made, each file a hard link to its source where the file system allows, else a plain copy
// with the source's mode and times. `target` holds nothing of the same names beforehand.
void materialize_skill_tree(const std::vector<SkillTreeEntry>& entries, const std::filesystem::path& target);

// The tree hash: "" for a folder that does not exist; else the SHA-256 (hex) of the JSON list
// of [relative path, SHA-256 of the bytes] pairs of every regular file not skipped (file
// digests kept by file_digest_cache while a file is unchanged), in
// sorted path order, written as Python's json.dumps writes it. With
// `normalize_skill_markdown`, a SKILL.md below a folder is hashed as the UTF-8 of its
// normalised text (skill name: the first path component). Entries the mirror would skip
// are named in `errors` when it is given. A symbolic link anywhere in the tree makes the
// hash of a target differ from every source hash (`links_differ`), so a mirror replaces it.
std::string _hash_tree(const std::filesystem::path& dir, bool normalize_skill_markdown,
                       std::vector<std::string>* errors = nullptr, bool links_differ = false);

// Removes a folder tree in up to `tries` tries, waiting 0.08 s x n after the n-th failed
// try; a try that finds the folder gone counts as done. Throws the last error.
void _remove_tree_with_retry(const std::filesystem::path& dir, int tries);

// The MCP file of the Claude Code and Gemini tools: `project_dir`/<tool_folder>/settings.json,
// whose key "mcpServers" alone this system owns. When the file's "mcpServers" equals
// `servers` (key order not counting) nothing is written; otherwise "mcpServers" is replaced
// whole, every other key keeping its value and place (a new key goes last), and the file is
// written as 2-space JSON with a final line feed (owner-only as write_mcp_file says: the map
// may carry secret values). A file that exists but can't be read or is not a JSON object is never
// replaced: the failure is logged at debug level ("读取 <label> settings.json 失败: ...")
// and AgentFileError is raised.
RenderedFile render_settings_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                                 std::string_view tool_folder, std::string_view label);

// Whether an MCP file for `servers` holds environment values (a server with a non-empty
// `env`, where the project's secret values land). Such a file is written owner-only (0600),
// whatever mode an older file had; an unchanged one is narrowed to 0600 in place.
bool mcp_servers_carry_env(const nlohmann::ordered_json& servers);

// Writes an adapter's MCP file atomically: owner-only when `secret`, else 0600 for a new file
// and the old mode for an existing one.
void write_mcp_file(const std::filesystem::path& file, std::string_view text, bool secret);

// An existing MCP file that is left as it is but holds secret values: its group and other
// permission bits are cleared.
void narrow_mcp_file_mode(const std::filesystem::path& file);

// The text field `key` of a provider instance; "" when missing, empty or not a text.
std::string provider_text_field(const nlohmann::json& provider, const char* key);

// `program` on the backend's PATH, as a PlatformStatus of `platform_id`.
PlatformStatus detect_program(std::string_view platform_id, const std::string& program);

// ---- The adapter of one agent tool, by what sets the tool apart ----

// What sets one agent tool's files apart from another's.
struct ToolAdapterSpec {
  std::string_view platform_id;
  std::string_view instructions_filename;
  // The marker lines of the instruction file that count as generated (the marker rule).
  std::vector<std::string_view> generated_markers;
  // The skill mirror (its tool folder also holds the tool's settings.json).
  SkillMirrorOptions skills;
  // The tool's program on the PATH.
  std::string_view program;
  // The tool's word in the log of its settings.json ("Claude").
  std::string_view settings_label;
  // Pairs of (provider field, environment variable) of build_runner_env.
  std::vector<std::pair<const char*, const char*>> runner_env;
};

// An adapter made of its spec: the marker rule, the skill mirror under the module's
// `locks`, the "mcpServers" of <tool folder>/settings.json (render_settings_mcp; a tool
// with another MCP file overrides render_mcp), the program on the PATH and the environment
// from the provider's text fields.
class ToolAdapter : public AgentPlatformAdapter {
 public:
  ToolAdapter(ToolAdapterSpec spec, SkillMirrorLocks& locks) : spec_(std::move(spec)), locks_(locks) {}

  std::string_view platform_id() const override { return spec_.platform_id; }
  std::string_view instructions_filename() const override { return spec_.instructions_filename; }
  RenderedFile render_instructions(std::string_view content, const std::filesystem::path& project_dir,
                                   bool force) override;
  std::vector<RenderedFile> render_skills(const std::filesystem::path& source_dir,
                                          const std::filesystem::path& project_dir,
                                          std::vector<std::string>& errors) override;
  bool skills_up_to_date(const std::vector<SkillTreeEntry>& entries,
                         const std::filesystem::path& project_dir) override;
  RenderedFile render_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                          const nlohmann::json* runtime_config) override;
  PlatformStatus detect() const override;
  std::map<std::string, std::string> build_runner_env(const nlohmann::json& provider) const override;

 private:
  const ToolAdapterSpec spec_;
  SkillMirrorLocks& locks_;
};

}  // namespace quorvanel
