// backend/utils/subprocess_utils.h: the settings every child process of the backend gets.
//
// A desktop program may have a very short PATH and may outlive a deleted working folder;
// these functions give every child an existing working folder, an environment whose PATH
// holds the usual user tool folders (see user_tool_path.h) and UTF-8 text:
//
//   auto r = run_command({"node", "--version"},
//                        subprocess_options({.cwd = project, .timeout = std::chrono::seconds(5)}));
//
// Threads: any thread but the event loop (the first enriched_env() looks tools up with child
// processes); the kept environment is guarded by a lock.
#pragma once

#include <filesystem>
#include <optional>

#include "backend/utils/child_process.h"

namespace quorvanel {

// Options of a blocking child start, completed:
//  - cwd: none given -> the safe working folder (ours, else HOME, else the home folder, else
//    the temporary folder, else "/"); given -> "~" expanded and resolved when it is an
//    existing folder, else left as given (the start then fails the ordinary way);
//  - text: true unless the caller set it;
//  - env: enriched_env of the caller's env (or of ours), with PWD = the resolved folder.
// Every other option is passed through.
ChildOptions subprocess_options(ChildOptions options = {});

// The same for a child that a caller drives asynchronously (its own reader threads): a given
// folder that does not exist is left out (the child starts in our working folder, no PWD);
// no text default.
ChildOptions async_subprocess_env(ChildOptions options = {});

// The options of a command that is the project's own rather than the system's: the project's
// build, lint and test commands, its browser tests, what the testing helpers run for it (its
// test command, with_server's servers and command, the coverage and acceptance tools) and git
// over its folder for the scope check. Every process such a command starts ends with it
// (end_descendants), one in a session of its own included: at its end, at a cancel or a stop,
// at a stop signal of the backend (end_every_descendant_run) and when the backend dies; pid()
// is then the reaper's. Not for the system's own tools (builds, install plans, runtime
// services, device tools, git's own operations): the daemons they start on the user's behalf
// (the adb server, the Gradle daemon, gpg-agent, git's credential and fsmonitor daemons) must
// outlive the call and the backend. Every other option is passed through.
ChildOptions project_command_options(ChildOptions options);

// The environment for a child. Without `base`: the enriched process environment, computed on
// the first call and kept; each call returns a fresh copy the caller may change. With `base`:
// computed from it on each call. A failed computation gives a plain copy of the base.
Environment enriched_env(const std::optional<Environment>& base = std::nullopt);

// The first of: `given` ("~" expanded; none: our working folder when it still exists), HOME,
// the user's home folder, the temporary folder, that is an existing folder; else "/".
std::filesystem::path safe_working_dir(const std::optional<std::filesystem::path>& given = std::nullopt);

// Forgets the kept environment (tests that change PATH or HOME).
void reset_enriched_env_cache_for_tests();

}  // namespace quorvanel
