/*
 * Runs the git program as a child process with a fixed environment and returns its outcome as a
 * GitRun. A git that cannot be started is reported in `error` with `started` not set, rather than
 * thrown.
 */
#include "backend/orchestration/git/detail/git_command.h"

#include "backend/utils/child_process.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::git_ops::detail {

std::string GitRun::output() const {
  // Error text wins; standard output is used only when it is blank.
  std::string e = trim(err);
  return e.empty() ? trim(out) : e;
}

GitRun run_git(const std::filesystem::path& folder, const std::vector<std::string>& args, const GitRunOptions& options) {
  // With core.quotePath off, git prints non-ASCII path bytes as they are instead of octal escapes.
  std::vector<std::string> argv{"git", "-c", "core.quotePath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions child = subprocess_options({.cwd = folder, .timeout = options.timeout, .text = false});
  Environment env = child.env ? *child.env : current_environment();
  // Parsed output in one language; never a prompt for a password or an editor for a message.
  env["LC_ALL"] = "C";
  env["LANGUAGE"] = "C";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_EDITOR"] = "true";
  env["GIT_MERGE_AUTOEDIT"] = "no";
  env["GIT_ASKPASS"] = "";
  env["SSH_ASKPASS"] = "";
  // Applied last, so a caller's value replaces the fixed ones above.
  for (const auto& [name, value] : options.env) env[name] = value;
  child.env = std::move(env);
  child.kill_grace = std::chrono::seconds(2);
  if (options.max_capture_bytes) child.max_capture_bytes = options.max_capture_bytes;
  GitRun run;
  try {
    CommandResult r = run_command(argv, child);
    run.started = true;
    run.timed_out = r.timed_out;
    run.exit_code = r.exit_code;
    run.out_truncated = r.stdout_truncated;
    // Raw output keeps its exact bytes, for callers that split it first and convert the pieces.
    run.out = options.raw_output ? std::move(r.stdout_text) : to_valid_utf8(r.stdout_text);
    run.err = to_valid_utf8(r.stderr_text);
  } catch (const SpawnError& e) {
    run.error = e.what();
  }
  return run;
}

}  // namespace quorvanel::git_ops::detail
