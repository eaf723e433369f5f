// backend/orchestration/verification/scope_check.h: the check that a coded feature changed
// only what its execution contract allows ("exec_contract scope").
//
// The changed paths come from git in the project folder: `diff --name-only` against the
// contract's `baseline_sha` (else HEAD; the empty tree in a repository without commits), with
// renames split into their two paths, then the untracked files that are not ignored; the paths
// of `pre_existing_dirty` are left out. git runs with `-c core.quotePath=false` and `-z`, so
// names that are not ASCII compare as written, and within `git_limit` per command.
//
// Verification fails closed: in a git repository, any git trouble (git missing, a time-out, an
// exit status other than 0, output over its bound, a `baseline_sha` that is not 7 to 40 hex
// digits or names no commit) is the blocking issue "scope cannot be verified: <reason>". A
// project that is not a git repository gets the same text as a warning (severity "warning"),
// so an imported folder is not failed for good; its missing scope files are still blocking.
//
// Threads: any thread but the event loop (it waits for git).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "backend/orchestration/verification/check_result.h"

namespace quorvanel {

struct ScopeCheckOptions {
  std::string git_program = "git";
  std::chrono::milliseconds git_limit{std::chrono::seconds(10)};
  // The most output one git command may write before the check gives up on it.
  size_t max_git_output_bytes = size_t{64} << 20;
};

CheckResult check_exec_contract_scope(const std::filesystem::path& project_dir, const nlohmann::ordered_json& contract,
                                      const ScopeCheckOptions& options = {});

}  // namespace quorvanel
