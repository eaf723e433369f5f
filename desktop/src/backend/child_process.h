// desktop/src/backend/child_process.h: the backend child process handle.
//
// Threads: spawn() from any thread (see below); one thread at a time per handle (AppState keeps the
// backend's under its mutex).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/toolkit/result.h"

namespace quorvanel::desktop {

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  // "exit status: 1" or "signal: 15 (SIGTERM)".
  std::string text() const;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value", the whole environment
  int stdout_fd = -1;            // -1: the host's own
  int stderr_fd = -1;
};

// A spawned child. The child gets descriptors 0-2 only. Dropping the handle while a kill is
// still owed (the exit was never observed and no kill succeeded) sends SIGKILL; a handle that
// goes away unreaped leaves a reaper thread behind so no zombie stays.
class ChildProcess {
 public:
  // Any thread. The child is created by one process-wide thread that lives as long as the
  // program, never by the calling thread: the kernel sends a child's parent-death signal
  // (PR_SET_PDEATHSIG, which the backend asks for) when the thread that created it ends, and the
  // host's tasks are short-lived threads.
  static Result<ChildProcess> spawn(const SpawnRequest& request);

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id while its exit has not been collected.
  std::optional<pid_t> id() const;
  // Non-blocking: the exit status once the child has ended (the same status on later calls).
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL to the child; after success nothing is owed when the handle goes away.
  Result<void> kill();
  // Sends `signal` to the child's process id; the result is not reported.
  void signal(int signal);

 private:
  // The spawn itself, on the calling thread.
  static Result<ChildProcess> spawn_here(const SpawnRequest& request);
  void drop();
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool kill_owed_ = false;
  std::optional<ExitStatus> status_;
};

}  // namespace quorvanel::desktop
