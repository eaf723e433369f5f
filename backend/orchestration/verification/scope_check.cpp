/*
 * Checks that the files changed in a git work tree stay within the files and modules a contract
 * declares as its scope. The check first looks for declared files that do not exist, then asks git
 * which paths differ from a base commit, and reports the paths that no scope entry covers and that
 * were not listed as dirty beforehand. Git failures travel as a private exception and end as an
 * issue in the result, so a scope that could not be compared is not mistaken for one that was
 * kept.
 */
#include "backend/orchestration/verification/scope_check.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "backend/utils/child_process.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const char* const kScopeCheckName = "exec_contract scope";

// Git trouble, as the reason of "scope cannot be verified".
struct ScopeGitError {
  std::string reason;
};

// A missing key, a value that is not an array, and elements that are not strings or are empty
// yield no entry instead of an error.
std::vector<std::string> scope_strings(const ordered_json& scope, const char* key) {
  std::vector<std::string> out;
  if (!scope.is_object()) return out;
  auto it = scope.find(key);
  if (it == scope.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// Climbs from the absolute path towards the root, since the project may be a subdirectory of the
// repository. Without the absolute form, a relative path would run out of parents too early.
bool inside_git_repository(const fs::path& project_dir) {
  std::error_code ec;
  fs::path dir = fs::absolute(project_dir, ec);
  if (ec) return false;
  for (;;) {
    // Existence is enough: in linked worktrees and submodules .git is a file, not a directory.
    if (fs::exists(dir / ".git", ec)) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
}

class ScopeGit {
 public:
  // The options are held by reference, so they must outlive this object; the directory is copied.
  ScopeGit(const fs::path& project_dir, const ScopeCheckOptions& options) : dir_(project_dir), options_(options) {}

  // Runs `git -c core.quotePath=false <args>`; throws ScopeGitError unless it exits with
  // `ok_status` or (when given) `other_ok_status`.
  CommandResult run(const std::vector<std::string>& args, const std::string& what,
                    std::optional<int> other_ok_status = std::nullopt) const {
    std::vector<std::string> argv = {options_.git_program, "-c", "core.quotePath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions child;
    child.cwd = dir_;
    child.timeout = options_.git_limit;
    child.kill_grace = std::chrono::seconds(2);
    child.text = false;
    child.max_capture_bytes = options_.max_git_output_bytes;
    CommandResult r;
    try {
      r = run_command(argv, project_command_options(subprocess_options(child)));
    } catch (const SpawnError& e) {
      throw ScopeGitError{"git could not be started: " + std::string(e.what())};
    }
    // A timeout or cut output is refused before the exit code is looked at, because a partial path
    // list would hide changes outside the scope.
    if (r.timed_out)
      throw ScopeGitError{"git " + what + " timed out after " + std::to_string(options_.git_limit.count()) + " ms"};
    if (r.stdout_truncated)
      throw ScopeGitError{"git " + what + " wrote more than " + std::to_string(options_.max_git_output_bytes) + " bytes"};
    if (r.exit_code != 0 && (!other_ok_status || r.exit_code != *other_ok_status)) {
      // Only the tail of stderr is kept, at most 300 bytes.
      std::string err = trim(std::string(utf8_suffix(to_valid_utf8(r.stderr_text), 300)));
      throw ScopeGitError{"git " + what + " exited with " + std::to_string(r.exit_code) + (err.empty() ? "" : ": " + err)};
    }
    return r;
  }

  // The commit to compare with: the verified baseline, HEAD, or the empty tree.
  std::string base(const ordered_json& baseline) const {
    // Null and "" both mean that no baseline was given. A number such as 1234567 is rejected below
    // even though its digits would match the pattern.
    if (!baseline.is_null() && !(baseline.is_string() && baseline.get<std::string>().empty())) {
      static const Pattern sha(R"(^[0-9a-fA-F]{7,40}$)");
      std::string text = baseline.is_string() ? baseline.get<std::string>() : baseline.dump();
      if (!baseline.is_string() || !sha.search(to_valid_utf8(text)))
        throw ScopeGitError{"baseline_sha is not 7 to 40 hex digits: " +
                            std::string(utf8_prefix(to_valid_utf8(text), 80))};
      // The ^{commit} suffix peels an annotated tag and refuses a blob or tree. Exit status 1 is
      // let through so that an unknown hash gets its own message.
      auto r = run({"rev-parse", "-q", "--verify", "--end-of-options", text + "^{commit}"}, "rev-parse", 1);
      if (r.exit_code != 0) throw ScopeGitError{"baseline_sha " + text + " names no commit of this repository"};
      return trim(r.stdout_text);
    }
    auto head = run({"rev-parse", "-q", "--verify", "--end-of-options", "HEAD^{commit}"}, "rev-parse", 1);
    if (head.exit_code == 0) return trim(head.stdout_text);
    // No commit yet: everything is new.
    auto tree = run({"hash-object", "-t", "tree", "/dev/null"}, "hash-object");
    return trim(tree.stdout_text);
  }

  // Splits at NUL, so spaces and newlines in file names survive. Empty pieces are dropped, and a
  // last piece without a terminator is still taken.
  static void split_z(const std::string& out, std::vector<std::string>& into) {
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\0', pos);
      if (end == std::string::npos) end = out.size();
      if (end > pos) into.push_back(out.substr(pos, end - pos));
      pos = end + 1;
    }
  }

  // The diff compares the work tree with the base, so later commits, staged and unstaged edits all
  // count; untracked files need the second command. Both give paths relative to the project
  // directory, the form the scope entries are compared in.
  std::vector<std::string> changed_paths(const ordered_json& baseline) const {
    const std::string rev = base(baseline);
    std::vector<std::string> out;
    // With --no-renames a moved file appears as its old and its new path, so moving a file out of
    // the scope is noticed.
    split_z(run({"diff", "--name-only", "-z", "--relative", "--no-renames", rev, "--"}, "diff").stdout_text, out);
    split_z(run({"ls-files", "-z", "--others", "--exclude-standard"}, "ls-files").stdout_text, out);
    return out;
  }

 private:
  fs::path dir_;
  const ScopeCheckOptions& options_;
};

// An entry covers itself and what lies below it. "src/a" covers "src/a/b.cpp" but not
// "src/ab.cpp", where the character after the prefix is "b", not "/".
bool path_in_scope(const std::string& path, const std::vector<std::string>& files, const std::vector<std::string>& modules) {
  for (const auto& f : files)
    if (path == f || (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/')) return true;
  // Taken by value so that trailing slashes can be cut: "src/core/" becomes "src/core". An entry
  // made only of slashes is skipped.
  for (std::string m : modules) {
    while (!m.empty() && m.back() == '/') m.pop_back();
    if (m.empty()) continue;
    if (path == m || (path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/')) return true;
  }
  return false;
}

std::string first_five(const std::vector<std::string>& items) {
  std::vector<std::string> head(items.begin(), items.begin() + std::min<size_t>(5, items.size()));
  return join_comma(head);
}

}  // namespace

// Without any usable scope entry there is nothing to compare, and the result has no issues.
// Missing files are collected first, so they are reported even when git cannot be used.
CheckResult check_exec_contract_scope(const fs::path& project_dir, const ordered_json& contract,
                                      const ScopeCheckOptions& options) {
  const ordered_json scope = contract.is_object() ? contract.value("scope", ordered_json::object()) : ordered_json();
  const auto files = scope_strings(scope, "files"), modules = scope_strings(scope, "modules");
  if (files.empty() && modules.empty()) return CheckResult::of(kScopeCheckName, {});

  std::vector<std::string> issues;
  std::vector<std::string> missing;
  std::error_code ec;
  for (const auto& f : files)
    if (!fs::exists(project_dir / f, ec)) missing.push_back(f);
  if (!missing.empty())
    issues.push_back("exec_contract scope 中 " + std::to_string(missing.size()) + "/" + std::to_string(files.size()) +
                     " 个文件不存在: " + first_five(missing));

  if (!inside_git_repository(project_dir)) {
    issues.push_back("scope cannot be verified: not a git repository");
    CheckResult r = CheckResult::of(kScopeCheckName, std::move(issues));
    // Lacking a repository alone is a warning; once declared files are missing too, the severity
    // set by CheckResult::of stays.
    if (missing.empty()) r.severity = "warning";
    return r;
  }

  std::vector<std::string> changed;
  try {
    changed = ScopeGit(project_dir, options).changed_paths(contract.is_object() ? contract.value("baseline_sha", ordered_json())
                                                                                : ordered_json());
  } catch (const ScopeGitError& e) {
    issues.push_back("scope cannot be verified: " + e.reason);
    return CheckResult::of(kScopeCheckName, std::move(issues));
  }
  // Entries must equal the path git prints exactly; a directory listed here does not excuse the
  // files in it.
  std::set<std::string> dirty;
  if (contract.is_object())
    if (auto it = contract.find("pre_existing_dirty"); it != contract.end() && it->is_array())
      for (const auto& p : *it)
        if (p.is_string()) dirty.insert(p.get<std::string>());
  std::vector<std::string> outside;
  std::set<std::string> seen;
  for (const auto& path : changed) {
    // A path can come from both commands, for example a file removed from the index but still on
    // disk; it is counted once.
    if (dirty.count(path) || !seen.insert(path).second) continue;
    if (!path_in_scope(path, files, modules)) outside.push_back(path);
  }
  if (!outside.empty())
    issues.push_back("修改了 scope 外的 " + std::to_string(outside.size()) + " 个文件: " + first_five(outside));
  return CheckResult::of(kScopeCheckName, std::move(issues));
}

}  // namespace quorvanel
