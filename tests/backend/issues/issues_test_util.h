// tests/backend/issues/issues_test_util.h: helpers the issues suites share.
#pragma once

#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/http/task.h"
#include "tests/support/test_support.h"

namespace quorvanel::issues_test {

// Executable shell scripts come from the shared test support.
using qvtest::write_script;

// Whether a process of that pid still runs (a zombie counts as gone).
inline bool process_alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = qvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits up to `limit` for the process to end.
inline bool process_ends(int pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A job that holds its CLI task slot until `held` turns false (a run of the project).
inline http::Task<void> hold_cli_slot(CliJob job, std::shared_ptr<std::atomic<bool>> held) {
  while (held->load()) co_await http::sleep_for(std::chrono::milliseconds(20));
  cli_task_manager().cleanup_task(job);
}

}  // namespace quorvanel::issues_test
