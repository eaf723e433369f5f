// backend/runtime/kinds/sim_support.h: what the FPGA simulation, QEMU and FPGA board
// runtimes share: the reading of a child's two output streams
// line by line, the ending of a child's process group with a grace, the stop and the status
// of a session around its child, the version line of a tool, the splitting of a text into
// words by POSIX shell rules, and the pruning of old work folders in the temporary folder.
//
// Threads: the blocking functions on any thread but the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/runtime/mobile_tools.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

// Lines longer than this are cut when read from a child.
inline constexpr size_t kSimLineBytes = 64 * 1024;

// Reads the child's piped standard output on the calling thread and its standard error on a
// thread of its own, handing each line (without its "\n"; a line over kSimLineBytes is cut)
// to `on_line`, until both streams have ended. `on_line` is called from both threads.
void read_child_lines(ChildProcess& child, const std::function<void(ChildStream, std::string)>& on_line);

// SIGTERM to the child's group, then SIGKILL when it has not ended within `grace`; waits for
// the child. True when the kill was needed.
bool end_child_group(ChildProcess& child, std::chrono::milliseconds grace);

// A session's stop: the state "stopping", then `end` on the worker pool, then "stopped". When
// `end` throws, the state becomes "error", `on_failure` gets the reason and the stop throws it
// again as a std::runtime_error.
http::Task<void> stop_sim_session(std::function<void(SessionState)> set_state, std::function<void()> end,
                                  std::function<void(const std::string&)> on_failure);

// A session's status: its state and health, and the seconds since `started_at` (0 before).
SessionStatus sim_session_status(SessionState state, HealthResult health, std::optional<double> started_at);

// The first line of `program {flag}` (standard output, else standard error; empty when both
// are empty), "unknown" when it runs past 5 s or cannot start.
std::string tool_version_line(const MobileHost& host, const std::string& program, const std::string& flag = "--version");

// The words of `text` split as a POSIX shell splits them (blanks, single and double quotes,
// backslashes; no expansions). nullopt with `error` set for an unclosed quote or a trailing
// backslash.
std::optional<std::vector<std::string>> split_shell_words(const std::string& text, std::string& error);

// Removes the entries of `dir` whose names start with `prefix`, newest `keep` kept (by
// modification time), never one named in `in_use`. Errors are ignored.
void prune_old_entries(const std::filesystem::path& dir, const std::string& prefix, size_t keep,
                       const std::set<std::filesystem::path>& in_use = {});

}  // namespace quorvanel
