// backend/issues/testing.h: the agent tools' helpers that run a project's tests or probe its
// development server.
//
// Threads: any thread but the event loop (child processes, an HTTP request).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

// The given command through the shell (the user's own test command, 120 s); else `npm test`
// for a package.json (`-- --run` added when its test script runs vitest), else
// `python3 -m pytest -x` (or `python` where only that is there) for pytest.ini or
// pyproject.toml; else "未检测到测试框架，请指定测试命令".
std::string run_tests(const std::filesystem::path& project_dir, const std::optional<std::string>& test_command = std::nullopt);

// The HTTP status code of the address (default: the project's allocated frontend, else backend
// port on localhost) as text, probed in-process with a 10 s limit; "000" and the reason when no
// answer came. Only http and https addresses are probed.
std::string check_server(const std::filesystem::path& project_dir, const std::optional<std::string>& url = std::nullopt);

}  // namespace quorvanel
