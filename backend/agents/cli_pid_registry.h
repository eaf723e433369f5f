// backend/agents/cli_pid_registry.h: `cli_pids.txt` in the data folder, the list of the
// Claude Code children that run now (one decimal PID per line, each ending with "\n"), and
// `agent_processes.json` beside it, the agent children of all three tools that run now.
//
// Every change of `cli_pids.txt` holds an exclusive advisory lock (flock) on the file itself
// for its whole read-modify-write, which excludes the other threads of this process (each
// change opens the file anew) and other processes alike. Failures are logged, never raised.
//
// `agent_processes.json` lets a later process end what a backend that died (SIGKILL, a crash)
// left running: {"processes": [{"pid", "pgid", "start_time", "tool", "owner_pid",
// "owner_start_time"}, ...]}, each agent child (its group leader) with its start time
// (/proc/<pid>/stat) and the backend that started it. It is rewritten whole (atomic_json)
// under its lock file (`agent_processes.json.lock`); a file that does not read as such a list
// is set aside, never written over. Its readers: the start-up of the next backend and the
// backend's watcher process (backend/app/agent_reaper.h), through end_leftover_agents.
//
// Threads: any thread but the event loop (file I/O and the lock wait).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::cli_pid_registry {

// How long a change waits for the lock before it gives up (and logs it).
inline constexpr std::chrono::milliseconds LOCK_TIMEOUT{10000};

// ~/.kelvory/cli_pids.txt (read afresh, so a test's HOME is honoured).
std::filesystem::path registry_path();

// Appends the PID, creating the data folder and the file when missing; the child is listed in
// `agent_processes.json` too (as a "claude" child).
void register_pid(int pid);
// Drops the PID (and blank lines); nothing when the file is missing. Drops it from
// `agent_processes.json` too.
void unregister_pid(int pid);

// ~/.kelvory/agent_processes.json.
std::filesystem::path agent_registry_path();
// At most this many children are listed; a start beyond it is logged and not listed.
inline constexpr size_t MAX_AGENT_ENTRIES = 1024;
// How long end_leftover_agents gives a group between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds LEFTOVER_GRACE{2000};

// Lists a running agent child of `tool` ("claude", "codex", "gemini"), started by this process
// (call it from the start's before_start hook, child_process.h, so that it is listed before it
// runs its program). Nothing when the child is gone already.
void register_agent(int pid, std::string_view tool);
// Drops the child (once it and its group have ended); nothing when it is not listed.
void unregister_agent(int pid);

// A backend process: its pid and start time.
struct AgentOwner {
  int pid = 0;
  unsigned long long start_time = 0;
  bool operator==(const AgentOwner&) const = default;
};
// This process.
AgentOwner this_process();

struct LeftoverAgent {
  int pid = 0;
  int pgid = 0;
  std::string tool;
};

// Ends the children listed for `owner`, or (without one) those of every backend that no longer
// runs: a listed child that still runs with the listed start time has its process group ended
// (SIGTERM, `grace`, SIGKILL); one that is gone, or whose pid now names another process (a
// different start time), is not touched. Their entries are dropped either way; those of a
// backend that still runs stay. Returns the children whose groups were ended.
std::vector<LeftoverAgent> end_leftover_agents(std::chrono::milliseconds grace = LEFTOVER_GRACE,
                                               std::optional<AgentOwner> owner = std::nullopt);

}  // namespace quorvanel::cli_pid_registry
