// desktop/src/backend/child_process.cpp: posix_spawn with an explicit environment, working
// folder and standard streams; every other descriptor of the host is closed in the child.
#include "desktop/src/backend/child_process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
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

namespace {

// The thread every child is created on. Started on first use and never ended or destroyed (the
// program ends with it), so no child's parent-death signal fires before the program ends. Each
// caller waits for its own job, so the queue holds at most one job per calling thread.
class ChildSpawnThread {
 public:
  static ChildSpawnThread& instance() {
    static ChildSpawnThread* thread = new ChildSpawnThread();
    return *thread;
  }

  // Runs `fn` on the spawn thread and waits for it; an exception of `fn` is thrown here.
  void run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
    std::exception_ptr error;
  };

  ChildSpawnThread() { std::thread([this] { serve(); }).detach(); }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        (*job->fn)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      job->error = error;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& req) {
  std::optional<Result<ChildProcess>> out;
  ChildSpawnThread::instance().run([&] { out.emplace(spawn_here(req)); });
  return std::move(*out);
}

Result<ChildProcess> ChildProcess::spawn_here(const SpawnRequest& req) {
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
