// backend/orchestration/git/git_ops.h: every git operation the backend performs on a project
// folder.
//
// Index, references, HEAD, configuration, commits and history go through libgit2; the working
// tree status, resets, checkouts, transfers, branches and merges run the `git` program as a
// short-lived child with an argument list, LC_ALL=C, no terminal prompt and a time-out that
// kills it (120 s at most). No function throws: each answers in its own failure form.
//
// Names from a request never reach git as options: branch names follow git's ref-name rules
// (is_valid_branch_name), pushes name both sides of the refspec (refs/heads/B:refs/heads/B), file
// paths go after "--". A platform token is never on a command line: it reaches the one child
// that needs it through that child's environment as an http.<origin>.extraHeader setting,
// and only for an https remote; any output of that child has it masked as "***".
//
// Threads: every function blocks (disk, child processes), so any thread but the event loop.
// None keeps state; two operations on one repository are left to git's own index lock.
#pragma once

#include "backend/utils/ref_name.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvanel::git_ops {

using GitResult = std::pair<bool, std::string>;

// The default ignore file, as written into a project without one.
const std::string& default_gitignore();
// Writes the default ignore file when the folder has no `.gitignore`; one that is a link out of
// the project (a dangling one too) is ProjectFolderOutsideError.
void ensure_gitignore(const std::filesystem::path& folder);

// The identity every commit of git_commit carries as author and committer: the environment's
// QUORVANEL_GIT_AUTHOR_NAME and QUORVANEL_GIT_AUTHOR_EMAIL, else "Quorvanel Agent" and
// "agent@quorvanel.local".
std::pair<std::string, std::string> commit_identity();

// git's rules for a branch name: backend/utils/ref_name.h.
using quorvanel::is_valid_branch_name;
// The url without its user-info ("https://u:t@host/x" -> "https://host/x"; scp-style
// "git@host:x" keeps its user, which is no secret).
std::string strip_url_userinfo(const std::string& url);
// The user name and token as they go to the platform: for gitee with a user name
// "user:token", otherwise "oauth2:token".
std::string token_credentials(const std::string& platform, const std::string& username, const std::string& token);

// ---- Repository facts ----
bool is_git_repo(const std::filesystem::path& folder);
// HEAD's branch (its symbolic target, also for a branch without commits yet); "HEAD" when
// detached; "unknown" when the repository cannot be read.
std::string get_current_branch(const std::filesystem::path& folder);
// [{name, url}] in configuration order; [] on failure.
nlohmann::json get_remotes(const std::filesystem::path& folder);
std::string get_remote_url(const std::filesystem::path& folder, const std::string& remote = "origin");
GitResult add_remote(const std::filesystem::path& folder, const std::string& name, const std::string& url);
GitResult set_remote_url(const std::filesystem::path& folder, const std::string& name, const std::string& url);
bool has_uncommitted_changes(const std::filesystem::path& folder);
// {hash, author, message}; {} on failure or without commits.
nlohmann::json get_last_commit(const std::filesystem::path& folder);
// HEAD's commit as 40 hex digits; nullopt when the folder is no repository, has no commit yet
// or cannot be read.
std::optional<std::string> head_commit_sha(const std::filesystem::path& folder);

// ---- Working tree and index ----
std::string git_init(const std::filesystem::path& folder);
std::string git_add_all(const std::filesystem::path& folder);
nlohmann::json git_add_file(const std::filesystem::path& folder, const std::string& path);
nlohmann::json git_unstage_file(const std::filesystem::path& folder, const std::string& path);
nlohmann::json git_unstage_all(const std::filesystem::path& folder);
nlohmann::json git_discard_file(const std::filesystem::path& folder, const std::string& path);
nlohmann::json git_discard_all(const std::filesystem::path& folder);
std::string git_commit(const std::filesystem::path& folder, const std::string& message, bool add_all = true);
// Commits `file` (a path inside the repository of `folder`, links resolved) as it is in the
// working tree, and nothing else: the new commit is HEAD's tree with that one entry replaced,
// whatever else the index or the working tree holds, and the index entry of the file is set
// to it (other staged changes stay staged). Answers "已提交: " + 8 hex digits; "未提交: " + the
// reason when the file lies outside the repository or is the same as in HEAD; "提交失败: " +
// the error otherwise (a folder that is no repository included).
std::string git_commit_path(const std::filesystem::path& folder, const std::filesystem::path& file,
                            const std::string& message);
// {staged: [{path, status}], unstaged: [{path, status}], untracked: [path]}, or the error form
// with `error`; paths matched by the project's ignore patterns are left out.
nlohmann::json git_diff_structured(const std::filesystem::path& folder);
nlohmann::json git_log_structured(const std::filesystem::path& folder, int count = 30);
// The output of `git diff <args>` (valid UTF-8; only its last `max_bytes` when longer, then
// `truncated`), or nullopt when git cannot give it (not started, failed, 30 s passed; logged).
struct GitDiffText {
  std::string text;
  bool truncated = false;
};
std::optional<GitDiffText> git_diff_text(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                         size_t max_bytes);

// ---- Remote transfer (120 s each) ----
// The time-out of pushes and pulls (120 s); tests shorten it.
void set_transfer_timeout_for_tests(std::chrono::milliseconds timeout);
GitResult git_push(const std::filesystem::path& folder, const std::string& remote = "origin",
                   const std::optional<std::string>& branch = std::nullopt, bool force = false);
GitResult git_push_with_token(const std::filesystem::path& folder, const std::string& remote,
                              const std::optional<std::string>& branch, const std::string& token,
                              const std::string& platform, const std::string& username = "", bool force = false);
GitResult git_pull_with_token(const std::filesystem::path& folder, const std::string& remote,
                              const std::optional<std::string>& branch, const std::string& token,
                              const std::string& platform, const std::string& username = "");
GitResult git_pull(const std::filesystem::path& folder, const std::string& remote = "origin",
                   const std::optional<std::string>& branch = std::nullopt);

// ---- Branches and conflicts ----
nlohmann::json list_branches(const std::filesystem::path& folder);
nlohmann::json create_branch(const std::filesystem::path& folder, const std::string& name, const std::string& base = "HEAD");
nlohmann::json switch_branch(const std::filesystem::path& folder, const std::string& name);
nlohmann::json delete_branch(const std::filesystem::path& folder, const std::string& name, bool force = false);
nlohmann::json merge_branch(const std::filesystem::path& folder, const std::string& name);
nlohmann::json get_conflict_files(const std::filesystem::path& folder);
nlohmann::json resolve_conflict_file(const std::filesystem::path& folder, const std::string& path, const std::string& resolution);
nlohmann::json abort_merge(const std::filesystem::path& folder);
// {ours, theirs, base}: the stages 2, 3 and 1 of the path, "" for a stage that failed.
nlohmann::json get_conflict_content(const std::filesystem::path& folder, const std::string& path);
nlohmann::json write_file_content(const std::filesystem::path& folder, const std::string& path, const std::string& content);

}  // namespace quorvanel::git_ops
