#include "backend/agents/cli_pid_registry.h"

#include "backend/utils/fs_util.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backend/utils/atomic_json.h"
#include "backend/utils/child_process.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel::cli_pid_registry {
namespace {

const NamedLogger pid_registry_log{"cli_runner"};

std::string registry_read_all(int fd) {
  std::string text;
  char buf[4096];
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The longest `agent_processes.json` read (MAX_AGENT_ENTRIES entries take a fraction of it).
constexpr size_t kAgentRegistryMaxBytes = 1 << 20;

struct AgentEntry {
  int pid = 0;
  int pgid = 0;
  unsigned long long start_time = 0;
  std::string tool;
  AgentOwner owner;
};

nlohmann::json agent_entry_json(const AgentEntry& e) {
  return {{"pid", e.pid},         {"pgid", e.pgid},           {"start_time", e.start_time},
          {"tool", e.tool},       {"owner_pid", e.owner.pid}, {"owner_start_time", e.owner.start_time}};
}

std::optional<AgentEntry> agent_entry_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto number = [&j](const char* key) -> std::optional<unsigned long long> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<unsigned long long>();
  };
  auto pid = number("pid"), pgid = number("pgid"), start = number("start_time"), owner_pid = number("owner_pid"),
       owner_start = number("owner_start_time");
  if (!pid || !pgid || !start || !owner_pid || !owner_start) return std::nullopt;
  const auto in_range = [](unsigned long long v) { return v > 0 && v <= 0x3fffffff; };
  if (!in_range(*pid) || !in_range(*pgid) || !in_range(*owner_pid)) return std::nullopt;
  return AgentEntry{static_cast<int>(*pid), static_cast<int>(*pgid), *start, text_field(j, "tool"),
                    AgentOwner{static_cast<int>(*owner_pid), *owner_start}};
}

// The listed children, read with the registry's lock held. A file that could not be read as the
// list is set aside and the list starts empty; when setting it aside failed, it is not writable.
struct AgentList {
  std::vector<AgentEntry> entries;
  bool writable = true;
};

AgentList read_agent_list_locked() {
  AgentList list;
  const auto path = agent_registry_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return list;
  bool truncated = false;
  auto text = read_file_prefix(path, kAgentRegistryMaxBytes, &truncated);
  std::optional<nlohmann::json> doc;
  if (text && !truncated) doc = parse_json(*text);
  const nlohmann::json* processes = nullptr;
  if (doc && doc->is_object())
    if (auto it = doc->find("processes"); it != doc->end() && it->is_array()) processes = &*it;
  if (!processes) {
    pid_registry_log()->warn("agent_processes.json 无法读取，已移到一旁");
    try {
      set_damaged_file_aside(path);
    } catch (const std::exception& e) {
      pid_registry_log()->error("无法移开损坏的 agent_processes.json: {}", e.what());
      list.writable = false;
    }
    return list;
  }
  for (const auto& item : *processes)
    if (auto entry = agent_entry_of(item)) list.entries.push_back(std::move(*entry));
  return list;
}

void write_agent_list_locked(const std::vector<AgentEntry>& entries) {
  nlohmann::json processes = nlohmann::json::array();
  for (const auto& e : entries) processes.push_back(agent_entry_json(e));
  atomic_write_json(agent_registry_path(), nlohmann::json{{"processes", std::move(processes)}});
}

// Runs `change` on the list under the registry's lock and writes the list back when `change`
// says so. Failures are logged with `what`.
template <class Change>
void change_agent_list(const char* what, Change&& change) {
  try {
    ScopedFileLock lock(lock_path_for(agent_registry_path()), LOCK_TIMEOUT);
    AgentList list = read_agent_list_locked();
    if (!change(list.entries)) return;
    if (!list.writable) {
      pid_registry_log()->warn("{}失败: agent_processes.json 无法写入", what);
      return;
    }
    write_agent_list_locked(list.entries);
  } catch (const std::exception& e) {
    pid_registry_log()->warn("{}失败: {}", what, e.what());
  }
}

bool owner_runs(const AgentOwner& owner) {
  auto st = read_process_stat(owner.pid);
  return st && !st->ended() && st->start_time == owner.start_time;
}

}  // namespace

std::filesystem::path registry_path() { return data_dir() / "cli_pids.txt"; }

void register_pid(int pid) {
  register_agent(pid, "claude");
  try {
    auto lock = FileLock::acquire(registry_path(), LOCK_TIMEOUT);
    if (!lock) {
      pid_registry_log()->warn("注册 CLI PID 失败: 无法锁定 {}", registry_path().string());
      return;
    }
    if (::lseek(lock->fd(), 0, SEEK_END) < 0 || !write_all(lock->fd(), std::to_string(pid) + "\n"))
      pid_registry_log()->warn("注册 CLI PID 失败: {}", std::strerror(errno));
  } catch (const std::exception& e) {
    pid_registry_log()->warn("注册 CLI PID 失败: {}", e.what());
  }
}

void unregister_pid(int pid) {
  unregister_agent(pid);
  try {
    std::error_code ec;
    if (!std::filesystem::exists(registry_path(), ec)) return;
    auto lock = FileLock::acquire(registry_path(), LOCK_TIMEOUT);
    if (!lock) {
      pid_registry_log()->warn("注销 CLI PID 失败: 无法锁定 {}", registry_path().string());
      return;
    }
    const std::string wanted = std::to_string(pid);
    std::vector<std::string> kept;
    std::istringstream lines(registry_read_all(lock->fd()));
    for (std::string line; std::getline(lines, line);) {
      std::string entry = trim(line);
      if (!entry.empty() && entry != wanted) kept.push_back(entry);
    }
    std::string out;
    for (const auto& entry : kept) out += entry + "\n";
    if (::ftruncate(lock->fd(), 0) != 0 || ::lseek(lock->fd(), 0, SEEK_SET) < 0 || !write_all(lock->fd(), out))
      pid_registry_log()->warn("注销 CLI PID 失败: {}", std::strerror(errno));
  } catch (const std::exception& e) {
    pid_registry_log()->warn("注销 CLI PID 失败: {}", e.what());
  }
}

std::filesystem::path agent_registry_path() { return data_dir() / "agent_processes.json"; }

AgentOwner this_process() {
  static const AgentOwner self = [] {
    auto st = read_process_stat(static_cast<int>(::getpid()));
    return AgentOwner{static_cast<int>(::getpid()), st ? st->start_time : 0};
  }();
  return self;
}

void register_agent(int pid, std::string_view tool) {
  auto st = read_process_stat(pid);
  if (!st) return;  // gone (and reaped) already: nothing to end later
  AgentEntry entry{pid, st->pgid, st->start_time, std::string(tool), this_process()};
  change_agent_list("登记 agent 进程", [&](std::vector<AgentEntry>& entries) {
    std::erase_if(entries, [&](const AgentEntry& e) { return e.pid == pid; });
    if (entries.size() >= MAX_AGENT_ENTRIES) {
      pid_registry_log()->warn("agent_processes.json 已有 {} 项，不再登记 pid={}", entries.size(), pid);
      return false;
    }
    entries.push_back(entry);
    return true;
  });
}

void unregister_agent(int pid) {
  std::error_code ec;
  if (!std::filesystem::exists(agent_registry_path(), ec)) return;
  const AgentOwner self = this_process();
  change_agent_list("注销 agent 进程", [&](std::vector<AgentEntry>& entries) {
    return std::erase_if(entries, [&](const AgentEntry& e) { return e.pid == pid && e.owner == self; }) > 0;
  });
}

std::vector<LeftoverAgent> end_leftover_agents(std::chrono::milliseconds grace, std::optional<AgentOwner> owner) {
  std::error_code ec;
  if (!std::filesystem::exists(agent_registry_path(), ec)) return {};
  // The entries to settle, taken under the lock; the groups are ended without it, so that the
  // children this process starts meanwhile are not held up.
  std::vector<AgentEntry> settled;
  change_agent_list("读取 agent 进程", [&](std::vector<AgentEntry>& entries) {
    for (const auto& e : entries) {
      const bool wanted = owner ? e.owner == *owner : !(e.owner == this_process()) && !owner_runs(e.owner);
      if (wanted) settled.push_back(e);
    }
    return false;
  });
  if (settled.empty()) return {};

  std::vector<LeftoverAgent> ended;
  std::vector<int> groups;
  for (const auto& e : settled) {
    auto st = read_process_stat(e.pid);
    if (!st || st->ended() || st->start_time != e.start_time) {
      // The leader has ended (an agent tool ends when its input closes) while its tool shell
      // may work on in its group.
      if (e.pgid == e.pid && !members_of_ended_leader(e.pgid, e.start_time).empty()) {
        groups.push_back(e.pgid);
        ended.push_back(LeftoverAgent{e.pid, e.pgid, e.tool});
      }
      continue;
    }
    // The leader left its group: only the leader itself is known to be ours.
    const int target = st->pgid == e.pgid ? e.pgid : 0;
    if (target > 0) groups.push_back(target);
    else ::kill(e.pid, SIGKILL);
    ended.push_back(LeftoverAgent{e.pid, e.pgid, e.tool});
  }
  for (int pgid : end_process_groups(groups, grace))
    pid_registry_log()->warn("进程组 {} 在 SIGKILL 后仍未结束", pgid);

  change_agent_list("清理 agent 进程登记", [&](std::vector<AgentEntry>& entries) {
    return std::erase_if(entries, [&](const AgentEntry& e) {
             return std::any_of(settled.begin(), settled.end(), [&](const AgentEntry& s) {
               return s.pid == e.pid && s.start_time == e.start_time && s.owner == e.owner;
             });
           }) > 0;
  });
  return ended;
}

}  // namespace quorvanel::cli_pid_registry
