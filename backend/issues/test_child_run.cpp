#include "backend/issues/test_child_run.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "backend/utils/fs_util.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

// The environment of one process as /proc shows it (bounded), or "" when it cannot be read.
std::string child_run_environ(int pid) {
  auto text = read_file_prefix("/proc/" + std::to_string(pid) + "/environ", 1024 * 1024);
  return text ? *text : std::string();
}

bool child_run_has_entry(const std::string& environ, const std::string& entry) {
  size_t at = 0;
  while ((at = environ.find(entry, at)) != std::string::npos) {
    const bool starts = at == 0 || environ[at - 1] == '\0';
    const size_t end = at + entry.size();
    if (starts && (end == environ.size() || environ[end] == '\0')) return true;
    at = end;
  }
  return false;
}

}  // namespace

std::vector<int> processes_with_env_entry(const std::string& entry) {
  std::vector<int> found;
  if (entry.empty()) return found;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    auto st = read_process_stat(pid);
    if (!st || st->ended()) continue;
    if (child_run_has_entry(child_run_environ(pid), entry)) found.push_back(pid);
  }
  return found;
}

size_t end_processes_with_env_entry(const std::string& entry, std::chrono::milliseconds grace) {
  std::vector<int> pids = processes_with_env_entry(entry);
  if (pids.empty()) return 0;
  for (int pid : pids) ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until && !processes_with_env_entry(entry).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int pid : processes_with_env_entry(entry)) ::kill(pid, SIGKILL);
  return pids.size();
}

fs::path make_run_report_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  std::string pattern = (base / "quorvanel-test-report-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace quorvanel
