// The git work done by the `git` program: resets, checkouts, transfers, branches, merges and
// conflicts; and the checks of names and urls that reach it.
#include <atomic>

#include "backend/orchestration/git/detail/git_command.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/utils/base64.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/mask_values.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::git_ops {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using detail::GitRun;
using detail::run_git;

const NamedLogger git_cmd_log{"git_ops"};

constexpr auto kGitQuick = std::chrono::seconds(10);
constexpr auto kGitReset = std::chrono::seconds(30);
// In milliseconds, read by transfer_timeout for each push or pull. It is atomic because
// set_transfer_timeout_for_tests may write it while another thread starts a transfer.
std::atomic<long long> g_transfer_timeout_ms{120000};

std::chrono::milliseconds transfer_timeout() { return std::chrono::milliseconds(g_transfer_timeout_ms.load()); }

const char* const kBadBranch = "分支名无效";
constexpr auto kGitDiff = std::chrono::seconds(30);

// Builds the common failure answer from the first text that applies: the start error, the time-out
// text, then git's trimmed stderr. When that text is empty, a given fallback wins over stdout;
// without a fallback the trimmed stdout is reported, since git prints some refusals there.
json git_cmd_failure(const GitRun& run, const std::string& fallback = "") {
  std::string error;
  if (!run.started) error = run.error;
  else if (run.timed_out) error = "git 命令超时";
  else error = trim(run.err);
  if (error.empty()) error = fallback.empty() ? trim(run.out) : fallback;
  return {{"ok", false}, {"error", error}};
}

// For commands whose output does not matter on success: exit, start and time-out are folded into
// one ok flag, and callers such as create_branch add their own keys to the answer.
json git_cmd_simple(const fs::path& folder, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    const std::string& fallback = "") {
  GitRun run = run_git(folder, args, {.timeout = timeout});
  if (run.ok()) return {{"ok", true}};
  return git_cmd_failure(run, fallback);
}

// "https://host[:port]/" of an https url, without user-info; "" for any other url.
std::string https_origin(const std::string& url) {
  // The scheme test is case-sensitive and strict, so http, ssh and scp-style urls give "" and
  // transfer_credentials then sends no header.
  if (!url.starts_with("https://")) return "";
  std::string rest = url.substr(8);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // The last '@' separates user-info from host, so an '@' inside a password does not end up in the
  // host name.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "";
  return "https://" + authority + "/";
}

// What one transfer needs for its token: `env` goes to the child process, `secrets` lists the
// texts to mask in whatever comes back from it.
struct TransferCredentials {
  std::map<std::string, std::string> env;
  std::vector<std::string> secrets;
};

// The token as a header of requests to the remote's own origin only, set in the child's
// environment; nothing for a remote that is not https.
TransferCredentials transfer_credentials(const std::string& url, const std::string& token, const std::string& platform,
                                         const std::string& username) {
  TransferCredentials c;
  // The token is listed before the early return, so it is masked even when no header is sent.
  c.secrets = {token};
  const std::string origin = https_origin(url);
  if (origin.empty() || token.empty()) return c;
  const std::string basic = base64_encode(token_credentials(platform, username, token));
  // The base64 form has to be masked as well: it can be decoded back to the token, and masking the
  // plain token would not match it.
  c.secrets.push_back(basic);
  // git reads GIT_CONFIG_COUNT numbered KEY_n/VALUE_n pairs from the environment as extra
  // configuration, so this one setting lives as long as the child and is not written to the
  // repository's config. The count must match the number of pairs.
  c.env = {{"GIT_CONFIG_COUNT", "1"},
           {"GIT_CONFIG_KEY_0", "http." + origin + ".extraHeader"},
           {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + basic}};
  return c;
}

// A leading '-' would be read by git as an option, because the remote is passed as a plain
// argument.
bool remote_name_ok(const std::string& remote) { return !remote.empty() && remote[0] != '-'; }

// Shared path of the four push and pull functions. A null `token` means no header is added and git
// relies on its own configured credentials; `force` has an effect on pushes alone. The checks run
// in order, remote then branch name, before any child does a transfer.
GitResult transfer(const fs::path& folder, bool push, const std::string& remote, const std::optional<std::string>& branch,
                   const std::string* token, const std::string& platform, const std::string& username, bool force) {
  const char* fail = push ? "推送失败: " : "拉取失败: ";
  // A refused remote name and a remote without a url both leave `url` empty and so get the same
  // "does not exist" answer.
  const std::string url = remote_name_ok(remote) ? get_remote_url(folder, remote) : "";
  if (url.empty()) return {false, "远程仓库 " + remote + " 不存在"};
  // A missing or empty branch means the current one. With a detached HEAD get_current_branch
  // answers "HEAD", which the next check refuses, so the caller must then name a branch.
  const std::string name = branch && !branch->empty() ? *branch : get_current_branch(folder);
  if (!is_valid_branch_name(name) || name == "HEAD") return {false, kBadBranch};
  TransferCredentials creds;
  if (token) creds = transfer_credentials(url, *token, platform, username);
  git_cmd_log()->info("{} {} {}/{} (平台 {}, 强制 {})", push ? "推送" : "拉取", folder.string(), remote, name,
                      token ? platform : "-", force);
  std::vector<std::string> args;
  if (push) {
    args = {"push"};
    if (force) args.push_back("--force");
    args.push_back(remote);
    // Full ref names on both sides keep a tag of the same name from being taken instead. For
    // "main" this is "refs/heads/main:refs/heads/main", so the local branch updates the remote
    // branch of the same name.
    args.push_back("refs/heads/" + name + ":refs/heads/" + name);
  } else {
    // With no destination in the refspec, git merges the fetched branch into whatever branch is
    // checked out, even when `name` is a different one. --no-edit keeps the merge from opening an
    // editor for its message.
    args = {"pull", "--no-edit", remote, "refs/heads/" + name};
  }
  GitRun run = run_git(folder, args, {.timeout = transfer_timeout(), .env = creds.env});
  if (run.timed_out) return {false, push ? "推送超时" : "拉取超时"};
  if (!run.started) return {false, fail + mask_values(run.error, creds.secrets)};
  if (run.exit_code != 0) {
    // Masked before both the log line and the answer use it, because git's messages can repeat
    // parts of the request.
    std::string out = mask_values(run.output(), creds.secrets);
    git_cmd_log()->warn("{} {}/{}: {}", fail, remote, name, out);
    return {false, fail + out};
  }
  if (push) return {true, "成功推送到 " + remote + "/" + name};
  return {true, "成功从 " + remote + "/" + name + " 拉取"};
}

}  // namespace

void set_transfer_timeout_for_tests(std::chrono::milliseconds timeout) { g_transfer_timeout_ms = timeout.count(); }

std::string strip_url_userinfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host_start = scheme + 3;
  const size_t path = url.find_first_of("/?#", host_start);
  const std::string authority = url.substr(host_start, path == std::string::npos ? std::string::npos : path - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, host_start) + authority.substr(at + 1) + (path == std::string::npos ? "" : url.substr(path));
}

// The result is the user:password pair that transfer_credentials encodes for Basic authentication;
// a gitee token without a user name also takes the "oauth2" form.
std::string token_credentials(const std::string& platform, const std::string& username, const std::string& token) {
  if (platform == "gitee" && !username.empty()) return username + ":" + token;
  return "oauth2:" + token;
}

// Moves the index back to HEAD and leaves the working tree files as they are.
json git_unstage_all(const fs::path& folder) {
  GitRun run = run_git(folder, {"reset", "HEAD"}, {.timeout = kGitReset});
  if (run.ok()) return {{"ok", true}};
  // The fixed text is passed only when stdout is empty too; otherwise the empty fallback lets
  // git_cmd_failure report stdout if stderr says nothing.
  return git_cmd_failure(run, trim(run.out).empty() ? "git reset HEAD failed" : "");
}

// Restores the file from the index, not from HEAD, so changes already staged for it survive.
json git_discard_file(const fs::path& folder, const std::string& path) {
  fs::path resolved;
  try {
    // The resolved path serves the checks only; git receives the path as given, relative to the
    // folder.
    resolved = safe_resolve(folder, path);
  } catch (const std::exception&) {
    return {{"ok", false}, {"error", "非法路径"}};
  }
  // One file only: a folder (the project's own, "." included) would discard everything in it,
  // the route for that is git-discard-all.
  std::error_code ec;
  // With the error_code overload a missing file counts as no directory instead of throwing, so a
  // tracked file deleted from disk can still be brought back.
  if (path.empty() || fs::is_directory(resolved, ec)) return {{"ok", false}, {"error", "只能撤销单个文件"}};
  // Taken literally: no wildcard or other pathspec magic widens it.
  return git_cmd_simple(folder, {"checkout", "--", ":(literal)" + path}, kGitReset, "撤销失败");
}

// Restores tracked files from the index: staged changes stay and untracked files are not removed.
json git_discard_all(const fs::path& folder) { return git_cmd_simple(folder, {"checkout", "--", "."}, kGitReset, "撤销失败"); }

GitResult git_push(const fs::path& folder, const std::string& remote, const std::optional<std::string>& branch, bool force) {
  return transfer(folder, true, remote, branch, nullptr, "", "", force);
}

GitResult git_push_with_token(const fs::path& folder, const std::string& remote, const std::optional<std::string>& branch,
                              const std::string& token, const std::string& platform, const std::string& username, bool force) {
  return transfer(folder, true, remote, branch, &token, platform, username, force);
}

GitResult git_pull_with_token(const fs::path& folder, const std::string& remote, const std::optional<std::string>& branch,
                              const std::string& token, const std::string& platform, const std::string& username) {
  return transfer(folder, false, remote, branch, &token, platform, username, false);
}

GitResult git_pull(const fs::path& folder, const std::string& remote, const std::optional<std::string>& branch) {
  return transfer(folder, false, remote, branch, nullptr, "", "", false);
}

json list_branches(const fs::path& folder) {
  // One line per local branch: name, upstream, tracking text. Ref names hold no blanks, so blanks
  // can separate the fields, while the tracking text, such as "[ahead 1, behind 2]", may contain
  // some and comes last.
  GitRun run = run_git(folder, {"branch", "--format=%(refname:short) %(upstream:short) %(upstream:track)"}, {.timeout = kGitQuick});
  if (!run.ok()) return git_cmd_failure(run);
  const std::string current = get_current_branch(folder);
  json branches = json::array();
  size_t at = 0;
  while (at < run.out.size()) {
    size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    std::string line = trim(run.out.substr(at, end - at));
    // Set before the empty-line check, so that `continue` still moves on to the next line.
    at = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> parts;
    size_t pos = 0;
    // Takes at most two words and leaves `pos` at the rest. "main origin/main [ahead 1]" gives
    // parts "main" and "origin/main" and the track "[ahead 1]"; "main" alone gives one part and
    // leaves upstream and track empty. The line is not blank here, so parts[0] exists.
    while (parts.size() < 2 && pos < line.size()) {
      size_t blank = line.find_first_of(" \t", pos);
      if (blank == std::string::npos) blank = line.size();
      parts.push_back(line.substr(pos, blank - pos));
      pos = line.find_first_not_of(" \t", blank);
      if (pos == std::string::npos) pos = line.size();
    }
    std::string track = pos < line.size() ? trim(line.substr(pos)) : "";
    // A branch without upstream but with a tracking text cannot occur: the second word is
    // the upstream when it is not bracketed.
    std::string upstream = parts.size() > 1 ? parts[1] : "";
    if (upstream.starts_with("[")) {
      track = trim(upstream + " " + track);
      upstream.clear();
    }
    branches.push_back({{"name", parts[0]}, {"upstream", upstream}, {"track", track}, {"current", parts[0] == current}});
  }
  return {{"ok", true}, {"branches", std::move(branches)}, {"current", current}};
}

json create_branch(const fs::path& folder, const std::string& name, const std::string& base) {
  // `base` may be "HEAD", a commit or another revision, so it is not held to the branch-name
  // rules; it must just not be empty or look like an option.
  if (!is_valid_branch_name(name) || base.empty() || base[0] == '-') return {{"ok", false}, {"error", kBadBranch}};
  // Creates the branch and checks it out in one step, so a success also changes the current
  // branch.
  json r = git_cmd_simple(folder, {"switch", "-c", name, base}, kGitQuick);
  if (r["ok"] == true) r["branch"] = name;
  return r;
}

json switch_branch(const fs::path& folder, const std::string& name) {
  if (!is_valid_branch_name(name)) return {{"ok", false}, {"error", kBadBranch}};
  json r = git_cmd_simple(folder, {"switch", name}, kGitQuick);
  if (r["ok"] == true) r["branch"] = name;
  return r;
}

json delete_branch(const fs::path& folder, const std::string& name, bool force) {
  if (!is_valid_branch_name(name)) return {{"ok", false}, {"error", kBadBranch}};
  // -d refuses a branch whose commits are not merged yet; -D deletes it regardless.
  return git_cmd_simple(folder, {"branch", force ? "-D" : "-d", "--", name}, kGitQuick);
}

// Merges into the current branch and has three outcomes: merged, stopped by conflicts (`conflict`
// true, with `message` in place of `error`), or failed. After a conflict the repository stays in
// the merging state until the files are resolved and committed or abort_merge is called.
json merge_branch(const fs::path& folder, const std::string& name) {
  if (!is_valid_branch_name(name)) return {{"ok", false}, {"error", kBadBranch}};
  GitRun run = run_git(folder, {"merge", "--no-edit", name}, {.timeout = kGitReset});
  if (run.ok()) return {{"ok", true}, {"message", trim(run.out)}};
  // git exits non-zero for conflicts as for other failures, so its text tells them apart; this
  // depends on the child running with untranslated messages.
  if (run.started && !run.timed_out && (run.out.find("CONFLICT") != std::string::npos || run.err.find("CONFLICT") != std::string::npos))
    return {{"ok", false}, {"conflict", true}, {"message", trim(run.out)}};
  return git_cmd_failure(run);
}

json get_conflict_files(const fs::path& folder) {
  // -z ends each path with a NUL and turns off git's quoting, so names with blanks, newlines or
  // non-ASCII letters arrive unchanged; the raw output is kept for the same reason.
  GitRun run = run_git(folder, {"diff", "--name-only", "--diff-filter=U", "-z"}, {.timeout = kGitQuick, .raw_output = true});
  if (!run.started || run.timed_out) return git_cmd_failure(run);
  json files = json::array();
  size_t at = 0;
  while (at < run.out.size()) {
    size_t end = run.out.find('\0', at);
    if (end == std::string::npos) end = run.out.size();
    std::string path = run.out.substr(at, end - at);
    at = end + 1;
    // JSON strings must be valid UTF-8 while file names may be any bytes, so a name that is not
    // valid is altered here and may no longer match the file on disk.
    if (!path.empty()) files.push_back(to_valid_utf8(path));
  }
  return {{"ok", true}, {"files", std::move(files)}};
}

json resolve_conflict_file(const fs::path& folder, const std::string& path, const std::string& resolution) {
  // "ours" and "theirs" first write that side's version over the working file. Any other value
  // skips this and stages the file as it stands, for example after write_file_content has stored a
  // hand-merged text.
  if (resolution == "ours" || resolution == "theirs") run_git(folder, {"checkout", "--" + resolution, "--", path}, {.timeout = kGitQuick});
  // Staging replaces the conflict stages with one normal entry, which is what takes the path off
  // the list of get_conflict_files.
  return git_cmd_simple(folder, {"add", "--", path}, kGitQuick);
}

json abort_merge(const fs::path& folder) { return git_cmd_simple(folder, {"merge", "--abort"}, kGitQuick); }

json get_conflict_content(const fs::path& folder, const std::string& path) {
  json out = json::object();
  const std::pair<const char*, const char*> stages[] = {{"ours", "2"}, {"theirs", "3"}, {"base", "1"}};
  for (const auto& [key, stage] : stages) {
    // ":2:path" names the index entry of that path at stage 2. A side can lack a stage, for
    // example no base when both branches added the file, and its text is then "".
    GitRun run = run_git(folder, {"show", std::string(":") + stage + ":" + path}, {.timeout = kGitQuick});
    out[key] = run.ok() ? run.out : "";
  }
  return out;
}

json write_file_content(const fs::path& folder, const std::string& path, const std::string& content) {
  fs::path target;
  try {
    target = safe_resolve(folder, path);
  } catch (const std::exception&) {
    return {{"ok", false}, {"error", "非法路径"}};
  }
  try {
    std::error_code ec;
    // A path such as "." resolves to the project folder itself, which is inside the project but
    // cannot be a file to write.
    if (target == fs::weakly_canonical(folder, ec)) return {{"ok", false}, {"error", "非法路径"}};
    // Missing parent folders are created first, so a new file in a new subfolder can be written; a
    // failure here throws and becomes the error answer below.
    fs::create_directories(target.parent_path());
    write_file_atomic(target, content);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    git_cmd_log()->error("写入文件失败 {} {}: {}", folder.string(), path, e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

std::optional<GitDiffText> git_diff_text(const fs::path& folder, const std::vector<std::string>& args,
                                         size_t max_bytes) {
  std::vector<std::string> argv{"diff"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The size limit is applied while the output is captured, and out_truncated reports whether it
  // was reached.
  GitRun run = run_git(folder, argv, {.timeout = kGitDiff, .max_capture_bytes = max_bytes});
  if (!run.ok()) {
    git_cmd_log()->warn("git diff in {} failed: {}", folder.string(),
                        run.started ? trim(run.err).substr(0, 300) : run.error);
    return std::nullopt;
  }
  return GitDiffText{std::move(run.out), run.out_truncated};
}

}  // namespace quorvanel::git_ops
