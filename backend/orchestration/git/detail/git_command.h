// backend/orchestration/git/detail/git_command.h: one run of the `git` program for git_ops.
//
// Threads: any thread but the event loop (it waits for the child).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvanel::git_ops::detail {

struct GitRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;    // standard output, valid UTF-8 unless raw was asked
  std::string err;    // standard error, valid UTF-8
  std::string error;  // why the program could not start
  bool out_truncated = false;  // standard output passed max_capture_bytes: `out` is its end
  bool ok() const { return started && !timed_out && exit_code == 0; }
  // The trimmed error output, else the trimmed standard output.
  std::string output() const;
};

struct GitRunOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Variables added to the child's environment (credentials of one transfer).
  std::map<std::string, std::string> env;
  // Standard output as the bytes git wrote (for -z output that is decoded per path).
  bool raw_output = false;
  // Bytes of each output stream kept (its last ones); 0: the child runner's default.
  size_t max_capture_bytes = 0;
};

// `git -c core.quotePath=false <args>` in `folder`, with the enriched environment, LC_ALL=C,
// GIT_TERMINAL_PROMPT=0 and no editor, killed with its group when the time-out passes.
GitRun run_git(const std::filesystem::path& folder, const std::vector<std::string>& args, const GitRunOptions& options = {});

}  // namespace quorvanel::git_ops::detail
