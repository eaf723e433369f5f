// backend/issues/shell.h: one command of the user's project with a time-out, its output as
// one text.
//
//   std::string out = shell::run_command(project, std::vector<std::string>{"npm", "test"}, 120);
//
// A text command runs through /bin/sh; in safe mode (the default) a text holding any of
// ; & | $ ` < > or a line break is refused. An argument list runs directly. The child runs in
// a process group of its own in the project folder with the enriched environment (plus the
// configured proxy variables); at the time-out the whole group is killed. Each output stream
// keeps at most SHELL_MAX_STREAM_BYTES (the rest is counted and left out) and lines are cut
// at 64 KiB. Never throws: failures come back as text.
//
// Threads: run_command any thread but the event loop; run_command_async on the event loop (it
// runs run_command on the worker pool).
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel::shell {

inline constexpr size_t SHELL_MAX_STREAM_BYTES = 1024 * 1024;

using Command = std::variant<std::string, std::vector<std::string>>;

// The output, then "\n[stderr]\n" and the error output when there is any, then
// "\n[exit code: n]" when the status is not 0; trimmed; "(no output)" when empty.
// "命令超时（Ns）: command" after a time-out, "执行失败: reason" for every other failure.
std::string run_command(const std::filesystem::path& project_dir, const Command& command, int timeout_seconds = 60,
                        bool safe_mode = true);

// The same, with output that is not valid UTF-8 refused ("执行失败: ...").
http::Task<std::string> run_command_async(std::filesystem::path project_dir, Command command,
                                          int timeout_seconds = 60, bool safe_mode = true);

}  // namespace quorvanel::shell
