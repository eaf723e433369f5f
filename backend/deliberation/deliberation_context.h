// backend/deliberation/deliberation_context.h: what a deliberation shows its participants
// besides the question: the state of the project's working copy (git status, diff and
// snapshots of the changed files) and the conversation of the chat window it was started
// from (the "main window").
//
//   std::string block = collect_project_context(project, "main", 60000, "fix login page");
//   SourceContextPayload ctx = resolve_source_context_payload(project, wm, {.snapshot = text});
//
// git runs as a child of its own process group with an argument list, in the project folder,
// with fsmonitor hooks, external diff drivers and text conversions off and paths unquoted;
// each command has a time-out (its group is killed then) and its output is bounded. Changed
// file names come from NUL-separated output, so no name is misread; symbolic links and paths
// leaving the project folder are never read.
//
// Threads: any thread but the event loop (git and file reads block).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

class WindowManager;

// ---- Project context ----

inline constexpr size_t kProjectContextMaxChars = 60000;
inline constexpr size_t kProjectContextMaxFiles = 20;
inline constexpr size_t kProjectContextFileChars = 8000;
inline constexpr uintmax_t kProjectContextMaxFileBytes = 120000;
// What one git command may write before it is stopped (each stream).
inline constexpr size_t kGitOutputLimitBytes = 1 << 20;

// Runs git with `args` in the project folder: the trimmed standard output, else the trimmed
// standard error, else ""; for a command that exits non-zero only git's first message line
// ("fatal: ...", "error: ...", "warning: ..."), else "[git <args> failed: exit status <n>]";
// "[git <args> failed: <error>]" when it cannot be started or times out. The program is `git` on the enriched PATH unless
// `set_deliberation_git_program` named another (tests).
std::string deliberation_run_git(const std::filesystem::path& project_dir, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
void set_deliberation_git_program(std::optional<std::string> program);
// The standard output of git with `args` (the same settings and bound), whatever the exit
// status; nothing when git cannot be started or times out.
std::optional<std::string> deliberation_git_stdout(const std::filesystem::path& project_dir,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout);

// The project-relative paths of the changed files: the names the diff against the base
// branch (or the working tree) names, else those of the status.
std::vector<std::string> deliberation_changed_files(const std::filesystem::path& project_dir,
                                                    const std::optional<std::string>& base_branch);

// The "# Project Context" block of a session (status, diff stat, diff cut to `max_chars`,
// snapshots of the changed files most relevant to `focus_hint` first).
std::string collect_project_context(const std::filesystem::path& project_dir,
                                    const std::optional<std::string>& base_branch = std::nullopt,
                                    size_t max_chars = kProjectContextMaxChars, std::string_view focus_hint = {});

// ---- Main-window context ----

inline constexpr size_t MAX_DELIBERATION_CONTEXT_CHARS = 12000;

struct SourceContextPayload {
  std::string text;
  // strategy, source, source_module, source_window_id, message_count, char_count,
  // original_char_count, truncated, preview
  nlohmann::ordered_json info;
};

struct SourceContextRequest {
  std::optional<std::string> snapshot;
  std::string source_module = "qa";
  std::string source_window_id;
  std::optional<std::string> strategy;
  size_t max_chars = MAX_DELIBERATION_CONTEXT_CHARS;
};

// "current", "visible_history" or "none"; anything else (or nothing) gives "current".
std::string normalize_context_strategy(const std::optional<std::string>& strategy);
// The bounded main-window text and its information record; never fails (a window whose
// history cannot be read gives no text).
SourceContextPayload resolve_source_context_payload(const std::filesystem::path& project_dir, WindowManager& windows,
                                                    const SourceContextRequest& request);
std::string resolve_source_context(const std::filesystem::path& project_dir, WindowManager& windows,
                                   const SourceContextRequest& request);
// The estimated number of messages of a context text, and its one-line preview.
int64_t estimate_context_message_count(std::string_view text);
std::string source_context_preview(std::string_view text);

}  // namespace quorvanel
