#include "backend/agents/agent_tree_end.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "backend/agents/cli_pid_registry.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

using TreeClock = std::chrono::steady_clock;

const NamedLogger tree_end_log{"cli_runner"};

// Every process /proc shows now, at most `limit` of them.
std::vector<ProcessStat> all_process_stats(size_t limit = 65536) {
  std::vector<ProcessStat> stats;
  DIR* dir = ::opendir("/proc");
  if (!dir) return stats;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (stats.size() >= limit) break;
    if (auto st = read_process_stat(std::atoi(e->d_name))) stats.push_back(*st);
  }
  ::closedir(dir);
  return stats;
}

std::vector<ProcessStat> descendants_in(const std::vector<ProcessStat>& stats, const std::vector<int>& roots,
                                        size_t limit) {
  std::unordered_multimap<int, const ProcessStat*> children;
  for (const auto& st : stats) children.emplace(st.ppid, &st);
  std::vector<ProcessStat> found;
  std::set<int> seen(roots.begin(), roots.end());
  std::vector<int> next(roots.begin(), roots.end());
  while (!next.empty() && found.size() < limit) {
    const int parent = next.back();
    next.pop_back();
    auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to && found.size() < limit; ++it) {
      const ProcessStat& st = *it->second;
      if (!seen.insert(st.pid).second) continue;
      next.push_back(st.pid);
      if (!st.ended()) found.push_back(st);
    }
  }
  return found;
}

// One tree being ended.
struct TreeEnd {
  std::shared_ptr<ChildProcess> child;
  int pid = 0;
  std::string tool;
  std::chrono::milliseconds grace{0};
  bool started = false;
  TreeClock::time_point kill_at{};
  bool killed = false;
  TreeClock::time_point give_up_at{};
  // The groups of the tree besides the child's own, and the processes known to be in it (pid
  // and start time: a pid that ended may be handed out again to a process of no concern).
  std::set<int> groups;
  std::map<int, unsigned long long> known;
  // The processes listed in the registry for those groups.
  std::vector<int> listed;
};

class AgentTreeEnder {
 public:
  AgentTreeEnder() = default;
  ~AgentTreeEnder() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& end : pending_) end.kill_at = TreeClock::now();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  AgentTreeEnder(const AgentTreeEnder&) = delete;
  AgentTreeEnder& operator=(const AgentTreeEnder&) = delete;

  void add(TreeEnd end) {
    {
      std::lock_guard lock(mu_);
      // One end per child: a second call while it runs changes nothing.
      if (!active_.insert(end.child.get()).second) return;
      pending_.push_back(std::move(end));
      ++in_flight_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

  bool wait_for(const ChildProcess* child, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return active_.count(child) == 0; });
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return in_flight_ == 0; });
  }

 private:
  void run() {
    std::list<TreeEnd> ends;
    std::unique_lock lock(mu_);
    for (;;) {
      ends.splice(ends.end(), pending_);
      if (ends.empty()) {
        if (stopping_) return;
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        continue;
      }
      const bool stopping = stopping_;
      lock.unlock();
      std::vector<const ChildProcess*> finished;
      step(ends, stopping, finished);
      lock.lock();
      for (const ChildProcess* child : finished) active_.erase(child);
      in_flight_ -= finished.size();
      if (!finished.empty()) idle_.notify_all();
      if (!ends.empty() && pending_.empty() && !stopping_)
        wake_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  // One look at every tree: new ones are signalled, ended ones dropped, late ones killed.
  void step(std::list<TreeEnd>& ends, bool stopping, std::vector<const ChildProcess*>& finished) {
    const auto stats = all_process_stats();
    const auto now = TreeClock::now();
    for (auto it = ends.begin(); it != ends.end();) {
      TreeEnd& end = *it;
      if (stopping && !end.killed) end.kill_at = now;
      // Its children are looked for only while it is not reaped: a reaped child's pid may be
      // handed out again.
      look_for_descendants(end, stats, !end.child->collected_status());
      forget_emptied_groups(end, stats);
      if (!end.started) begin(end, now);
      const bool child_runs = !end.child->poll();
      bool tree_lives = child_runs;
      for (const auto& st : stats) {
        if (st.ended()) continue;
        if (st.pgid == end.pid || end.groups.count(st.pgid) || is_known(end, st)) {
          // The child itself is not reaped yet when poll() just collected it.
          if (st.pid == end.pid && !child_runs) continue;
          tree_lives = true;
          break;
        }
      }
      if (!tree_lives) {
        finished.push_back(end.child.get());
        finish(end);
        it = ends.erase(it);
        continue;
      }
      if (!end.killed && now >= end.kill_at) {
        kill_tree(end, stats);
        end.killed = true;
        end.give_up_at = now + AGENT_TREE_KILL_WAIT;
      } else if (end.killed && now >= end.give_up_at) {
        tree_end_log()->warn("{} 进程树 (pid={}) 在 SIGKILL 后仍未结束", end.tool, end.pid);
        finished.push_back(end.child.get());
        finish(end);
        it = ends.erase(it);
        continue;
      } else if (end.killed) {
        kill_tree(end, stats);
      }
      ++it;
    }
  }

  static void look_for_descendants(TreeEnd& end, const std::vector<ProcessStat>& stats, bool child_unreaped) {
    std::vector<int> roots;
    if (child_unreaped) roots.push_back(end.pid);
    for (const auto& st : stats)
      if (!st.ended() && is_known(end, st)) roots.push_back(st.pid);
    std::vector<ProcessStat> found = descendants_in(stats, roots, 4096);
    // A member of the child's group whose parent went (adopted elsewhere) is still the child's.
    for (const auto& st : stats)
      if (!st.ended() && st.pgid == end.pid && st.pid != end.pid) found.push_back(st);
    for (const auto& st : found) {
      if (end.known.size() >= 4096) break;
      if (!end.known.emplace(st.pid, st.start_time).second) continue;
      if (st.pgid == end.pid || end.groups.count(st.pgid)) continue;
      // A group the tree made: the tool's commands that left its group.
      end.groups.insert(st.pgid);
      cli_pid_registry::register_agent(st.pid, end.tool);
      end.listed.push_back(st.pid);
      if (end.started) {
        ::kill(-st.pgid, end.killed ? SIGKILL : SIGTERM);
      }
    }
  }

  static bool is_known(const TreeEnd& end, const ProcessStat& st) {
    auto it = end.known.find(st.pid);
    return it != end.known.end() && it->second == st.start_time;
  }

  // A group number stays taken while any process is in the group; once the group emptied the
  // number may be handed out again, so it is no longer the tree's.
  static void forget_emptied_groups(TreeEnd& end, const std::vector<ProcessStat>& stats) {
    std::set<int> alive;
    for (const auto& st : stats)
      if (!st.ended() && end.groups.count(st.pgid)) alive.insert(st.pgid);
    end.groups = std::move(alive);
  }

  static void begin(TreeEnd& end, TreeClock::time_point now) {
    end.started = true;
    end.kill_at = std::min(end.kill_at, now + end.grace);
    const int sig = now >= end.kill_at ? SIGKILL : SIGTERM;
    if (!end.child->signal_group(sig) && errno == EPERM) end.child->send_signal(sig);
    for (int group : end.groups) ::kill(-group, sig);
    if (sig == SIGKILL) {
      end.killed = true;
      end.give_up_at = now + AGENT_TREE_KILL_WAIT;
    }
  }

  static void kill_tree(TreeEnd& end, const std::vector<ProcessStat>& stats) {
    if (!end.child->signal_group(SIGKILL) && errno == EPERM) end.child->send_signal(SIGKILL);
    for (int group : end.groups) ::kill(-group, SIGKILL);
    for (const auto& st : stats)
      if (!st.ended() && is_known(end, st)) ::kill(st.pid, SIGKILL);
  }

  static void finish(TreeEnd& end) {
    for (int pid : end.listed) cli_pid_registry::unregister_agent(pid);
    end.child.reset();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::list<TreeEnd> pending_;
  std::set<const ChildProcess*> active_;
  size_t in_flight_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

AgentTreeEnder& agent_tree_ender() { return process_object<AgentTreeEnder>(); }

}  // namespace

void end_agent_tree(const std::shared_ptr<ChildProcess>& child, std::string_view tool,
                    std::chrono::milliseconds grace) {
  if (!child) return;
  TreeEnd end;
  end.child = child;
  end.pid = child->pid();
  end.tool = std::string(tool);
  end.grace = std::clamp(grace, std::chrono::milliseconds(0), AGENT_TREE_GRACE);
  end.kill_at = TreeClock::time_point::max();
  agent_tree_ender().add(std::move(end));
}

bool end_agent_tree_and_wait(ChildProcess& child, std::string_view tool, std::chrono::milliseconds grace,
                             std::chrono::milliseconds limit) {
  // Not owned here: the caller keeps the child until the wait below is over.
  end_agent_tree(std::shared_ptr<ChildProcess>(std::shared_ptr<ChildProcess>(), &child), tool, grace);
  return agent_tree_ender().wait_for(&child, limit);
}

bool wait_agent_tree_ends(std::chrono::milliseconds limit) {
  return agent_tree_ender().wait_idle(limit);
}

std::vector<ProcessStat> live_descendants(const std::vector<int>& roots, size_t limit) {
  return descendants_in(all_process_stats(), roots, limit);
}

}  // namespace quorvanel
