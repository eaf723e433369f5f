// desktop/src/backend/child_process.cpp: posix_spawn with an explicit environment, working
// folder and standard streams; every other descriptor of the host is closed in the child.
#include "desktop/src/backend/child_process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/src/toolkit/platform.h"

namespace quorvanel::desktop {

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(raw);
}

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& req) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};
  if (req.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, req.stdout_fd, 1);
  if (req.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, req.stderr_fd, 2);
  // No lock, log or window-system descriptor of the host reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!req.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, req.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  // The child starts with default signal dispositions and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  std::string program = req.program.string();
  argv.push_back(program.data());
  std::vector<std::string> args = req.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = req.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return err(platform::sys_error_text(rc));
  ChildProcess child;
  child.pid_ = pid;
  child.kill_owed_ = true;
  return child;
}

ChildProcess::~ChildProcess() { drop(); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), kill_owed_(o.kill_owed_), status_(o.status_) {
  o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    kill_owed_ = o.kill_owed_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

void ChildProcess::drop() {
  if (pid_ < 0) return;
  if (!reaped_) {
    if (kill_owed_) ::kill(pid_, SIGKILL);
    pid_t pid = pid_;
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = -1;
}

std::optional<pid_t> ChildProcess::id() const {
  if (pid_ < 0 || reaped_) return std::nullopt;
  return pid_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  if (pid_ < 0) return err("no child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(platform::sys_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  kill_owed_ = false;
  status_ = ExitStatus{status};
  return std::optional<ExitStatus>(status_);
}

Result<void> ChildProcess::kill() {
  if (reaped_) return success();  // already ended; nothing to kill
  if (pid_ < 0) return err("no child process");
  if (::kill(pid_, SIGKILL) != 0) return err(platform::sys_error_text(errno));
  kill_owed_ = false;
  return success();
}

void ChildProcess::signal(int sig) {
  if (pid_ >= 0 && !reaped_) ::kill(pid_, sig);
}

}  // namespace quorvanel::desktop
