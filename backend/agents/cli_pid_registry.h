// backend/agents/cli_pid_registry.h: `cli_pids.txt` in the data folder, the list of the
// Claude Code children that run now (one decimal PID per line, each ending with "\n").
//
// Every change holds an exclusive advisory lock (flock) on the file itself for its whole
// read-modify-write, which excludes the other threads of this process (each change opens the
// file anew) and other processes alike. Failures are logged, never raised.
//
// Threads: any thread but the event loop (file I/O and the lock wait).
#pragma once

#include <chrono>
#include <filesystem>

namespace quorvanel::cli_pid_registry {

// How long a change waits for the lock before it gives up (and logs it).
inline constexpr std::chrono::milliseconds LOCK_TIMEOUT{10000};

// ~/.kelvory/cli_pids.txt (read afresh, so a test's HOME is honoured).
std::filesystem::path registry_path();

// Appends the PID, creating the data folder and the file when missing.
void register_pid(int pid);
// Drops the PID (and blank lines); nothing when the file is missing.
void unregister_pid(int pid);

}  // namespace quorvanel::cli_pid_registry
