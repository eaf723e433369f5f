#include "backend/utils/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "backend/utils/utf8.h"

extern char** environ;

namespace quorvanel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 65536;
// What a stream still reads from its pipe once end_reads() was called.
constexpr size_t kDrainAfterEnd = 1 << 20;
// After the final SIGKILL, how long run_command still waits for the child to end.
constexpr milliseconds kDrainAfterKill{2000};

int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor of ours below 3 would be overwritten by the child's own 0-2 set-up.
int above_stdio(int fd) {
  if (fd >= 3 || fd < 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, "pipe2");
  fds[0] = above_stdio(fds[0]);
  fds[1] = above_stdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    close_fd(fds[0]);
    close_fd(fds[1]);
    throw SpawnError(err, "pipe2");
  }
}

// write() that never raises SIGPIPE in this process: the signal is blocked in this thread
// for the call and a SIGPIPE it caused is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

std::string text_output(std::string raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return to_valid_utf8(out);
}

std::string lookup_program(const std::string& name, const ChildOptions& options) {
  if (name.empty()) throw SpawnError(ENOENT, "cannot start an empty program name");
  if (name.find('/') != std::string::npos) return name;
  std::string path_value = "/bin:/usr/bin";
  if (options.env_entries) {
    for (const auto& entry : *options.env_entries)
      if (entry.rfind("PATH=", 0) == 0) path_value = entry.substr(5);
  } else if (options.env) {
    if (auto it = options.env->find("PATH"); it != options.env->end()) path_value = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_value = p;
  }
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  throw SpawnError(ENOENT, "cannot start " + name + ": not found on PATH");
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// The fields of a /proc/<pid>/stat text: "pid (comm) state ppid pgrp session ... starttime"
// (starttime is field 22, after the 15 skipped ones); comm may hold blanks and parentheses.
std::optional<ProcessStat> parse_process_stat(const char* text) {
  ProcessStat st;
  const char* close = std::strrchr(text, ')');
  if (!close || std::sscanf(text, "%d", &st.pid) != 1) return std::nullopt;
  if (std::sscanf(close + 1, " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &st.state, &st.ppid, &st.pgid, &st.sid, &st.start_time) != 5)
    return std::nullopt;
  return st;
}

// The stat of the process named by a /proc entry; nullopt when it is gone or unreadable.
std::optional<ProcessStat> stat_of_proc_entry(const char* name) {
  char path[300], buf[1024];
  std::snprintf(path, sizeof path, "/proc/%s/stat", name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  return parse_process_stat(buf);
}

// True when a process that is not a zombie is in process group `pgid` (zombies still count
// as members for kill(-pgid, 0), and an init that reaps slowly keeps them around).
bool live_member_in_group(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return ::kill(-pgid, 0) == 0 || errno == EPERM;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto st = stat_of_proc_entry(e->d_name);
    if (st && st->pgid == pgid && !st->ended()) found = true;
  }
  ::closedir(dir);
  return found;
}


// What the forked child does before it runs its program. Between fork and exec only
// async-signal-safe calls are made (the other threads of the backend may hold any lock at the
// fork): system calls on descriptors and numbers made ready before the fork, nothing that
// allocates.
namespace spawned_child {

struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio_src[3] = {-1, -1, -1};  // dup2'ed onto 0, 1, 2; -1: left as it is
  bool stderr_to_stdout = false;
  const char* cwd = nullptr;
  bool new_session = true;
  int gate_fd = -1;    // read end: one byte once the parent has listed the child
  int report_fd = -1;  // write end: an errno when the program cannot be run
  bool reaper = false;
  long descendants_grace_ms = 1000;
};

[[noreturn]] void fail(int report_fd, int err) {
  ssize_t n;
  do n = ::write(report_fd, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::_exit(127);
}

void reset_signal_dispositions() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < _NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
}

void close_range_or_loop(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  const unsigned until = last < 65536 ? last : 65535;
  for (unsigned fd = first; fd <= until; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up but `a` and `b` (-1: none).
void close_from_3_except(int a, int b) {
  int keep[2] = {a < b ? a : b, a < b ? b : a};
  unsigned next = 3;
  for (int k : keep) {
    if (k < static_cast<int>(next)) continue;
    close_range_or_loop(next, static_cast<unsigned>(k) - 1);
    next = static_cast<unsigned>(k) + 1;
  }
  close_range_or_loop(next, ~0U);
}

// Blocks until the parent opens the gate; false when it closed it without (it died, or it
// refused the start).
bool wait_at_gate(int fd) {
  char b = 0;
  ssize_t n;
  do n = ::read(fd, &b, 1);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

void exec_program(const Plan& plan) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
}

// Writes the decimal `value` after `out` (which has room); returns the end.
char* put_number(char* out, long value) {
  char digits[24];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The parent pid in /proc/<pid>/stat, or -1.
long parent_of(long pid) {
  char path[48] = "/proc/";
  char* end = put_number(path + 6, pid);
  std::memcpy(end, "/stat", 6);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* close_paren = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i)
    if (buf[i] == ')') {
      close_paren = buf + i;
      break;
    }
  // ") S 1234 ..."
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') return -1;
  long ppid = 0;
  const char* p = close_paren + 4;
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9') ppid = ppid * 10 + (*p++ - '0');
  return ppid;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Sends `sig` to every child of this process (found through /proc). Each whose number is in
// `skip` (with `skipped` entries) is left out; those signalled are added to it while it has room.
void signal_children(int sig, long* skip, int& skipped, int room) {
  const long self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += e->d_reclen;
      long pid = 0;
      const char* c = e->d_name;
      if (*c < '0' || *c > '9') continue;
      while (*c >= '0' && *c <= '9') pid = pid * 10 + (*c++ - '0');
      if (*c != '\0' || parent_of(pid) != self) continue;
      bool seen = false;
      for (int i = 0; i < skipped && !seen; ++i) seen = skip[i] == pid;
      if (seen) continue;
      ::kill(static_cast<pid_t>(pid), sig);
      if (skipped < room) skip[skipped++] = pid;
    }
  }
  ::close(dir);
}

long monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Ends as the tool ended: its exit status, or its signal (without a core file).
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::kill(::getpid(), sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

// The reaper between the backend and the tool. Marked as the child subreaper, it becomes the
// parent of every process below it whose parent exits (a helper a shell backgrounded, a
// double-forked daemon, one in a session of its own), so that all of them stay its
// descendants. It forwards the signals it gets to the tool's group; once the tool has ended it
// ends every descendant left (SIGTERM, SIGKILL after the grace), reaps them all and ends as
// the tool did. When its parent closes the gate (a kill, or its parent's death) it kills them
// all at once.
[[noreturn]] void run_reaper(const Plan& plan) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&watched, sig);
  const int sfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) fail(plan.report_fd, errno);
  const pid_t tool = ::fork();
  if (tool < 0) fail(plan.report_fd, errno);
  if (tool == 0) {
    ::setpgid(0, 0);
    ::close(sfd);
    ::close(plan.gate_fd);
    exec_program(plan);
    fail(plan.report_fd, errno);
  }
  ::setpgid(tool, tool);
  ::close(plan.report_fd);

  int gate = plan.gate_fd;
  int tool_status = -1;
  bool tool_done = false, hurry = false;
  long kill_at = -1, give_up_at = -1;
  long termed[256];
  int termed_count = 0;
  for (;;) {
    bool any_child = true;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == tool) {
          tool_status = st;
          tool_done = true;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) any_child = false;
      break;
    }
    if (tool_done && !any_child) end_as(tool_status);
    const long now = monotonic_ms();
    if (tool_done || hurry) {
      if (kill_at < 0) kill_at = now + (hurry ? 0 : plan.descendants_grace_ms);
      if (hurry && kill_at > now) kill_at = now;
      if (now >= kill_at) {
        if (give_up_at < 0) give_up_at = now + 10000;
        int none = 0;
        signal_children(SIGKILL, nullptr, none, 0);
      } else {
        signal_children(SIGTERM, termed, termed_count, 256);
      }
      // Bounded: what cannot be killed (a process stuck in the kernel) is given up on.
      if (give_up_at >= 0 && now >= give_up_at) end_as(tool_done ? tool_status : (SIGKILL & 0x7f));
    }
    pollfd p[2] = {{gate, POLLIN, 0}, {sfd, POLLIN, 0}};
    ::poll(p, 2, tool_done || hurry ? 20 : -1);
    if (gate >= 0 && p[0].revents) {
      char b;
      ssize_t n = ::read(gate, &b, 1);
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        ::close(gate);
        gate = -1;
        hurry = true;
        if (!tool_done && ::kill(-tool, SIGKILL) != 0) ::kill(tool, SIGKILL);
      }
    }
    if (p[1].revents) {
      signalfd_siginfo info[8];
      ssize_t n = ::read(sfd, info, sizeof info);
      for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
        const int sig = static_cast<int>(info[i].ssi_signo);
        // To the tool's group; to the tool alone when it has left the group it was given.
        if (sig != SIGCHLD && !tool_done && ::kill(-tool, sig) != 0) ::kill(tool, sig);
      }
    }
  }
}

// The forked child: its streams, session and folder, then the wait for the gate, then its
// program (or the reaper that runs it).
[[noreturn]] void run(const Plan& plan) {
  reset_signal_dispositions();
  if (plan.new_session) ::setsid();
  for (int target = 0; target < 3; ++target)
    if (plan.stdio_src[target] >= 0 && ::dup2(plan.stdio_src[target], target) < 0) fail(plan.report_fd, errno);
  if (plan.stderr_to_stdout && ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail(plan.report_fd, errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(plan.report_fd, errno);
  close_from_3_except(plan.gate_fd, plan.report_fd);
  // Ready: in its own session, so what lists it sees its own group.
  const int ready = 0;
  ssize_t sent;
  do sent = ::write(plan.report_fd, &ready, sizeof ready);
  while (sent < 0 && errno == EINTR);
  if (!wait_at_gate(plan.gate_fd)) ::_exit(127);
  if (plan.reaper) run_reaper(plan);
  exec_program(plan);
  fail(plan.report_fd, errno);
}

}  // namespace spawned_child
}  // namespace

std::vector<int> members_of_ended_leader(int pgid, unsigned long long since) {
  std::vector<int> members;
  if (pgid <= 0) return members;
  if (auto leader = read_process_stat(pgid); leader && !leader->ended()) return members;
  DIR* dir = ::opendir("/proc");
  if (!dir) return members;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto st = stat_of_proc_entry(e->d_name);
    if (st && st->pgid == pgid && !st->ended() && st->start_time >= since) members.push_back(st->pid);
  }
  ::closedir(dir);
  return members;
}

namespace {

// One piped output stream of a child. Lines are handed out from `start` on; the consumed
// front of `buf` is dropped only now and then, so a chunk holding many lines is not moved
// once per line.
struct OutStream {
  std::mutex mu;
  int fd = -1;
  std::string buf;
  size_t start = 0;         // first byte not yet handed out
  size_t scanned = 0;       // bytes from `start` up to here hold no "\n"
  bool discarding = false;  // dropping the rest of a line that was too long
  bool eof = false;
  size_t read_after_end = 0;  // bytes read from the pipe after end_reads()

  void consume_to(size_t next) {
    start = scanned = next;
    if (start >= buf.size()) {
      buf.clear();
      start = scanned = 0;
    } else if (start >= kReadChunk && start * 2 >= buf.size()) {
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
  }
};

// The thread that creates the children started with spawn_on_lasting_thread. Started on first
// use and never ended or destroyed (the program ends with it), so no such child's parent-death
// signal fires before the program ends. Each caller waits for its own job, so the queue holds at
// most one job per calling thread.
class LastingSpawnThread {
 public:
  static LastingSpawnThread& instance() {
    static LastingSpawnThread* thread = new LastingSpawnThread();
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

  LastingSpawnThread() { std::thread([this] { serve(); }).detach(); }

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

bool ExitStatus::success() const { return raw >= 0 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

int ExitStatus::code() const { return raw >= 0 ? exit_code_of(raw) : -1; }

std::string ExitStatus::text() const {
  if (raw >= 0 && WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (raw >= 0 && WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(raw);
}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// What kill_every_child_group and end_every_descendant_run ask of a child that is still listed
// (its Impl).
struct LiveChildProcess {
  virtual void kill_at_exit() noexcept = 0;
  // Started with end_descendants.
  virtual bool runs_reaper() const noexcept = 0;
  virtual void signal_run(int sig) noexcept = 0;
  // Names the child among those listed (an address may be taken again by a later child).
  uint64_t serial = 0;

 protected:
  ~LiveChildProcess() = default;
};

namespace {

// The children of this process that have not been destroyed, for kill_every_child_group.
// Made once and never destroyed, so that it serves to the very end of the process.
struct LiveChildren {
  std::mutex mu;
  std::vector<LiveChildProcess*> children;  // guarded by mu
  uint64_t last_serial = 0;                 // guarded by mu
};

// Set by end_every_descendant_run: run_command ends a child started with end_descendants as at
// a cancel.
std::atomic<bool> descendant_runs_ended{false};
LiveChildren& live_children() {
  static LiveChildren* live = new LiveChildren();
  return *live;
}

}  // namespace

namespace {

// The descriptors a start makes, each closed by the destructor unless it was handed on: the pipe
// ends, copies (above 2, close-on-exec) of the descriptors given for kDescriptor (a given
// descriptor below 3 could be overwritten by the set-up of another stream before it is
// duplicated), /dev/null for the streams that get it (opened here: the child makes no call that
// could fail for want of memory), the gate and the report pipe.
struct SpawnDescriptors {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int given[3] = {-1, -1, -1};
  int null_fd[3] = {-1, -1, -1};
  int gate[2] = {-1, -1}, report[2] = {-1, -1};

  SpawnDescriptors(const Stdio (&modes)[3], const int (&given_fds)[3]) {
    try {
      if (modes[0] == Stdio::kPipe) make_pipe(in);
      if (modes[1] == Stdio::kPipe) make_pipe(out);
      if (modes[2] == Stdio::kPipe) make_pipe(err);
      for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::kDescriptor) {
          given[i] = ::fcntl(given_fds[i], F_DUPFD_CLOEXEC, 3);
          if (given[i] < 0) throw SpawnError(errno, "cannot use the descriptor given for the child");
        } else if (modes[i] == Stdio::kNull) {
          null_fd[i] = above_stdio(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
          if (null_fd[i] < 0) throw SpawnError(errno, "/dev/null");
        }
      }
      make_pipe(gate);
      make_pipe(report);
    } catch (...) {
      close_every();
      throw;
    }
  }
  ~SpawnDescriptors() { close_every(); }
  SpawnDescriptors(const SpawnDescriptors&) = delete;
  SpawnDescriptors& operator=(const SpawnDescriptors&) = delete;

  // What the child got its own copies of at the fork: our copies go.
  void close_child_ends() {
    for (int* fd : {&in[0], &out[1], &err[1], &given[0], &given[1], &given[2], &null_fd[0], &null_fd[1], &null_fd[2],
                    &gate[0], &report[1]})
      close_fd(*fd);
  }

 private:
  void close_every() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &given[0], &given[1], &given[2], &null_fd[0],
                    &null_fd[1], &null_fd[2], &gate[0], &gate[1], &report[0], &report[1]})
      close_fd(*fd);
  }
};

}  // namespace

struct ChildProcess::Impl final : LiveChildProcess {
  pid_t pid = -1;
  int pidfd = -1;
  bool own_group = true;
  // The child is the reaper of a run (end_descendants); lifeline_fd is the gate it watches:
  // closing it makes the reaper kill every process of the run at once.
  bool reaper = false;
  std::atomic<int> lifeline_fd{-1};
  bool text = false;
  milliseconds grace{5000};

  std::mutex stdin_mu;
  int stdin_fd = -1;
  OutStream out, err;

  bool listed = false;  // in live_children()
  void kill_at_exit() noexcept override { signal_group(SIGKILL); }
  bool runs_reaper() const noexcept override { return reaper; }
  void signal_run(int sig) noexcept override { signal_group(sig); }

  std::mutex reap_mu;
  bool reaped = false;
  int exit_code = -1;
  int wait_status = -1;  // -1: unknown (reaped elsewhere)
  std::atomic<bool> timed_out{false};

  int cancel_fd = -1;
  std::thread watchdog;
  // Readable once end_reads() was called (an eventfd that is never drained).
  int end_reads_fd = -1;
  size_t max_line = 0;

  ~Impl() {
    if (listed) {
      LiveChildren& live = live_children();
      std::lock_guard lock(live.mu);
      std::erase(live.children, this);
    }
    if (pid > 0 && !poll().has_value()) signal_group(SIGKILL);
    if (watchdog.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(cancel_fd, &one, sizeof one);
      watchdog.join();
    }
    if (pid > 0) wait();
    close_fd(cancel_fd);
    close_fd(end_reads_fd);
    close_fd(stdin_fd);
    close_fd(out.fd);
    close_fd(err.fd);
    close_fd(pidfd);
    cut_lifeline();
  }

  bool cut_lifeline() noexcept {
    const int fd = lifeline_fd.exchange(-1);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  std::optional<int> poll() {
    std::lock_guard lock(reap_mu);
    if (reaped) return exit_code;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      wait_status = status;
      exit_code = exit_code_of(status);
      return exit_code;
    }
    if (r < 0) {  // not ours to reap any more (someone reaped it): report it as ended
      reaped = true;
      return exit_code;
    }
    return std::nullopt;
  }

  // Waits until the child has exited (pidfd readable) or the deadline passed.
  std::optional<int> wait_until(std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (auto code = poll()) return code;
      int ms = deadline ? poll_ms(*deadline) : -1;
      if (deadline && ms == 0) return std::nullopt;
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, pidfd >= 0 ? ms : (ms < 0 || ms > 20 ? 20 : ms));
      if (r < 0 && errno != EINTR) {
        ::usleep(10000);
      }
    }
  }

  int wait() { return *wait_until(std::nullopt); }

  bool send_signal(int sig) {
    {
      std::lock_guard lock(reap_mu);
      if (reaped) return false;
    }
    // SIGKILL would end the reaper before the processes it is to end.
    if (reaper && sig == SIGKILL) {
      cut_lifeline();
      return true;
    }
    if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    return ::kill(pid, sig) == 0;
  }

  bool signal_group(int sig) {
    if (!own_group || reaper) return send_signal(sig);
    {
      // Once the leader is reaped its number may be handed out again: signal the group only
      // while members of it still run.
      std::lock_guard lock(reap_mu);
      if (reaped && !live_member_in_group(pid)) return false;
    }
    return ::kill(-pid, sig) == 0;
  }

  bool group_alive() {
    poll();  // reap a finished leader so that it no longer counts as a member
    if (!own_group) {
      std::lock_guard lock(reap_mu);
      return !reaped;
    }
    return live_member_in_group(pid);
  }

  int terminate(milliseconds grace_period) {
    signal_group(SIGTERM);
    auto deadline = Clock::now() + grace_period;
    bool gone = false;
    while (!(gone = !group_alive()) && Clock::now() < deadline) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, std::min(20, std::max(1, poll_ms(deadline))));
      // A leader that already ended leaves pidfd readable: sleep instead of spinning.
      if (p.revents) ::usleep(20000);
    }
    if (!gone && group_alive()) signal_group(SIGKILL);
    return wait();
  }

  ReadStatus read_line(OutStream& s, std::string& line, std::optional<milliseconds> timeout) {
    std::lock_guard lock(s.mu);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    for (;;) {
      size_t nl = s.buf.find('\n', s.scanned);
      if (nl != std::string::npos) {
        size_t begin = s.start;
        if (s.discarding) {  // the end of a line that was handed out cut
          s.discarding = false;
          s.consume_to(nl + 1);
          continue;
        }
        bool too_long = max_line > 0 && nl - begin > max_line;
        line.assign(s.buf, begin, too_long ? max_line : nl - begin);
        s.consume_to(nl + 1);
        finish_line(line);
        return too_long ? ReadStatus::kTooLong : ReadStatus::kLine;
      }
      s.scanned = s.buf.size();
      if (s.discarding) {
        s.buf.clear();
        s.start = s.scanned = 0;
      } else if (max_line > 0 && s.buf.size() - s.start > max_line) {
        line.assign(s.buf, s.start, max_line);
        s.buf.clear();
        s.start = s.scanned = 0;
        s.discarding = true;
        finish_line(line);
        return ReadStatus::kTooLong;
      }
      if (s.eof || s.fd < 0) {
        if (s.start >= s.buf.size()) {
          s.buf.clear();
          s.start = s.scanned = 0;
          s.discarding = false;
          return ReadStatus::kEof;
        }
        line.assign(s.buf, s.start);
        s.buf.clear();
        s.start = s.scanned = 0;
        finish_line(line);
        return ReadStatus::kLine;
      }
      int ms = deadline ? poll_ms(*deadline) : -1;
      pollfd p[2] = {{s.fd, POLLIN, 0}, {end_reads_fd, POLLIN, 0}};
      int r = ::poll(p, end_reads_fd >= 0 ? 2 : 1, ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        s.eof = true;
        continue;
      }
      if (r == 0) return ReadStatus::kTimeout;
      // After end_reads(), what the pipe holds now is still read (an exited child's last
      // lines are in it), up to kDrainAfterEnd bytes; then the stream ends, even while
      // another process keeps it open.
      const bool ended = p[1].revents != 0;
      if (ended && (!(p[0].revents & (POLLIN | POLLHUP)) || s.read_after_end >= kDrainAfterEnd)) {
        s.eof = true;
        continue;
      }
      char chunk[kReadChunk];
      ssize_t n = ::read(s.fd, chunk, sizeof chunk);
      if (ended && n > 0) s.read_after_end += static_cast<size_t>(n);
      if (n > 0) s.buf.append(chunk, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) s.eof = true;
    }
  }

  void finish_line(std::string& line) {
    if (!text) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = to_valid_utf8(line);
  }

  // Takes the child `pid` over with our ends of its pipes, and lists it for
  // kill_every_child_group (unless it is to outlive us).
  void adopt(pid_t child, const ChildOptions& options, SpawnDescriptors& fds) {
    pid = child;
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    own_group = options.new_session;
    reaper = options.end_descendants;
    text = options.text.value_or(false);
    grace = options.kill_grace;
    stdin_fd = std::exchange(fds.in[1], -1);
    out.fd = std::exchange(fds.out[0], -1);
    err.fd = std::exchange(fds.err[0], -1);
    max_line = options.max_line_bytes;
    if (out.fd >= 0 || err.fd >= 0) end_reads_fd = ::eventfd(0, EFD_CLOEXEC);
    if (options.outlives_us) return;
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mu);
    serial = ++live.last_serial;
    live.children.push_back(this);
    listed = true;
  }

  // The child waits at the gate until before_start has listed it; one whose gate closes
  // unopened (this process died, or the listing failed) ends without running its program.
  // The reaper keeps the gate as its tie to us: closing it ends the run's processes.
  void open_gate(int gate_fd, const ChildOptions& options) {
    try {
      if (options.before_start) options.before_start(pid);
    } catch (...) {
      ::close(gate_fd);
      throw;
    }
    const char go = 1;
    [[maybe_unused]] ssize_t sent = write_no_sigpipe(gate_fd, &go, 1);
    if (reaper) lifeline_fd = gate_fd;
    else ::close(gate_fd);
  }

  void start_watchdog(milliseconds timeout) {
    cancel_fd = ::eventfd(0, EFD_CLOEXEC);
    if (cancel_fd < 0) throw SpawnError(errno, "eventfd");
    watchdog = std::thread([this, timeout] {
      auto deadline = Clock::now() + timeout;
      for (;;) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int r = ::poll(p, 2, poll_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) return;  // the child ended, or the owner is going away
        if (Clock::now() < deadline) continue;
        timed_out = true;
        terminate(grace);
        return;
      }
    });
  }
};

namespace {

// The program's argv and environment as the arrays execve takes (they point into this object).
struct ExecArrays {
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> env;
  char** envp = environ;

  ExecArrays(const std::vector<std::string>& args, const ChildOptions& options) {
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (options.env_entries) {
      env_strings = *options.env_entries;
    } else if (options.env) {
      for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
    }
    if (options.env_entries || options.env) {
      for (auto& s : env_strings) env.push_back(s.data());
      env.push_back(nullptr);
      envp = env.data();
    }
  }
};

void check_start_options(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw SpawnError(EINVAL, "cannot start a child without a program");
  if (options.stdin_mode == Stdio::kToStdout || options.stdout_mode == Stdio::kToStdout)
    throw std::invalid_argument("kToStdout is valid for stderr only");
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const int given_fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i)
    if (modes[i] == Stdio::kDescriptor && given_fds[i] < 0) throw std::invalid_argument("kDescriptor needs a descriptor");
}

// What the forked child is to do; points into `program`, `cwd`, `fds` and `arrays`.
spawned_child::Plan child_plan(const std::string& program, const std::string& cwd, const ChildOptions& options,
                               const Stdio (&modes)[3], const SpawnDescriptors& fds, const ExecArrays& arrays) {
  spawned_child::Plan plan;
  plan.program = program.c_str();
  const int pipe_end[3] = {fds.in[0], fds.out[1], fds.err[1]};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kPipe: plan.stdio_src[i] = pipe_end[i]; break;
      case Stdio::kNull: plan.stdio_src[i] = fds.null_fd[i]; break;
      case Stdio::kDescriptor: plan.stdio_src[i] = fds.given[i]; break;
      case Stdio::kToStdout: plan.stderr_to_stdout = true; break;
      case Stdio::kInherit: break;
    }
  }
  if (options.cwd) plan.cwd = cwd.c_str();
  plan.new_session = options.new_session;
  plan.gate_fd = fds.gate[0];
  plan.report_fd = fds.report[1];
  plan.reaper = options.end_descendants;
  plan.descendants_grace_ms = static_cast<long>(options.descendants_grace.count());
  plan.argv = arrays.argv.data();
  plan.envp = arrays.envp;
  return plan;
}

// Forks the child (which then follows `plan`), on the lasting spawn thread when asked to; the
// pid, or -1 with `error` set. Every signal stays blocked in the child until it runs its program
// (its handlers are ours until it has set them back to the default).
pid_t fork_child(const spawned_child::Plan& plan, bool on_lasting_thread, int& error) {
  pid_t pid = -1;
  auto spawn = [&] {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) spawned_child::run(plan);
    error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  if (on_lasting_thread) LastingSpawnThread::instance().run(spawn);
  else spawn();
  return pid;
}

// Reads an errno the child reports: true when a whole one came, false once the pipe closed (the
// exec closes it) without one.
bool read_child_report(int fd, int& value) {
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof value;
}

[[noreturn]] void throw_start_failed(const std::string& program, int error) {
  throw SpawnError(error, "cannot start " + program + ": " + std::strerror(error));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  check_start_options(argv, options);
  const std::string program = lookup_program(argv[0], options);
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const int given_fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  SpawnDescriptors fds(modes, given_fds);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const ExecArrays arrays(argv, options);
  int fork_err = 0;
  const pid_t pid = fork_child(child_plan(program, cwd, options, modes, fds, arrays), options.spawn_on_lasting_thread,
                               fork_err);
  fds.close_child_ends();
  if (pid < 0) throw_start_failed(program, fork_err);
  // From here the child is Impl's: a start that fails below leaves it to ~Impl, which ends and
  // reaps it.
  impl_->adopt(pid, options, fds);
  // An errno from the child: it could not set itself up (its folder), or later not run its
  // program; 0 once it is set up (in its session) and waits at the gate; nothing when the exec
  // closed the pipe.
  int child_err = 0;
  if (!read_child_report(fds.report[0], child_err) || child_err != 0) {
    close_fd(fds.report[0]);
    close_fd(fds.gate[1]);
    impl_->wait();
    throw_start_failed(program, child_err == 0 ? ECHILD : child_err);
  }
  impl_->open_gate(std::exchange(fds.gate[1], -1), options);
  // Closed by the exec (close-on-exec): anything before that is the reason it failed.
  if (read_child_report(fds.report[0], child_err)) {
    impl_->wait();
    if (options.start_failed) options.start_failed(pid);
    throw_start_failed(program, child_err);
  }
  if (options.timeout) impl_->start_watchdog(*options.timeout);
}

ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

int ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::write_stdin(std::string_view data) {
  std::lock_guard lock(impl_->stdin_mu);
  int fd = impl_->stdin_fd;
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write_no_sigpipe(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(impl_->stdin_mu);
  close_fd(impl_->stdin_fd);
}

ReadStatus ChildProcess::read_line(ChildStream stream, std::string& line,
                                   std::optional<milliseconds> timeout) {
  return impl_->read_line(stream == ChildStream::kStdout ? impl_->out : impl_->err, line, timeout);
}

void ChildProcess::end_reads() {
  if (impl_->end_reads_fd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->end_reads_fd, &one, sizeof one);
}

std::optional<int> ChildProcess::poll() { return impl_->poll(); }

std::optional<ExitStatus> ChildProcess::exit_status() {
  if (!impl_->poll()) return std::nullopt;
  return collected_status();
}

std::optional<ExitStatus> ChildProcess::collected_status() const {
  std::lock_guard lock(impl_->reap_mu);
  if (!impl_->reaped) return std::nullopt;
  return ExitStatus{impl_->wait_status};
}

std::optional<int> ChildProcess::wait_for(milliseconds timeout) {
  return impl_->wait_until(Clock::now() + timeout);
}

int ChildProcess::wait() { return impl_->wait(); }

bool ChildProcess::timed_out() const { return impl_->timed_out; }

bool ChildProcess::send_signal(int sig) { return impl_->send_signal(sig); }

bool ChildProcess::signal_group(int sig) { return impl_->signal_group(sig); }

int ChildProcess::terminate_group(std::optional<milliseconds> grace) {
  return impl_->terminate(grace.value_or(impl_->grace));
}

int ChildProcess::kill_group() {
  impl_->signal_group(SIGKILL);
  return impl_->wait();
}

std::optional<ProcessStat> read_process_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  return stat_of_proc_entry(std::to_string(pid).c_str());
}

void kill_every_child_group() noexcept {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  for (LiveChildProcess* child : live.children) child->kill_at_exit();
}

void allow_descendant_runs_again_for_tests() { descendant_runs_ended = false; }

void end_every_descendant_run(milliseconds grace) noexcept {
  descendant_runs_ended = true;
  LiveChildren& live = live_children();
  std::vector<uint64_t> runs;
  {
    std::lock_guard lock(live.mu);
    for (LiveChildProcess* child : live.children) {
      if (!child->runs_reaper()) continue;
      child->signal_run(SIGTERM);
      runs.push_back(child->serial);
    }
  }
  if (runs.empty()) return;
  // A child is destroyed only once it is off the list, so what is still listed may be used.
  try {
    std::thread([runs = std::move(runs), grace] {
      std::this_thread::sleep_for(grace);
      LiveChildren& live = live_children();
      std::lock_guard lock(live.mu);
      for (LiveChildProcess* child : live.children)
        if (std::find(runs.begin(), runs.end(), child->serial) != runs.end()) child->kill_at_exit();
    }).detach();
  } catch (...) {
    std::lock_guard lock(live.mu);
    for (LiveChildProcess* child : live.children)
      if (child->runs_reaper()) child->kill_at_exit();
  }
}

std::vector<int> end_process_groups(const std::vector<int>& pgids, milliseconds grace) {
  std::vector<int> left;
  for (int pgid : pgids)
    if (pgid > 0 && ::kill(-pgid, SIGTERM) == 0) left.push_back(pgid);
  auto still_alive = [&left] {
    std::erase_if(left, [](int pgid) { return !live_member_in_group(pgid); });
    return !left.empty();
  };
  for (int round = 0; round < 2; ++round) {
    const auto deadline = Clock::now() + grace;
    while (still_alive() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    if (round == 0)
      for (int pgid : left) ::kill(-pgid, SIGKILL);
  }
  return left;
}

// One run_command: the child, its input written, its output read until the program has exited
// (and for a short bounded time after, at most as much as each pipe holds, for what its pipes
// still hold: a process it left behind may keep them open and write without end), its time-out
// and its cancel.
class CommandRun {
 public:
  CommandRun(const std::vector<std::string>& argv, const ChildOptions& options)
      : options_(options), child_(argv, child_options(options)), im_(*child_.impl_) {
    for (int fd : {im_.stdin_fd, im_.out.fd, im_.err.fd})
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (options.input) input_ = *options.input;
    if (im_.stdin_fd >= 0 && input_.empty()) close_fd(im_.stdin_fd);
    if (options.timeout) deadline_ = Clock::now() + *options.timeout;
  }

  CommandResult finish() {
    pump();
    close_fd(im_.stdin_fd);
    close_fd(im_.out.fd);
    close_fd(im_.err.fd);
    if (ending()) end_what_is_left();
    result_.exit_code = im_.wait();
    finish_texts();
    return std::move(result_);
  }

 private:
  using Impl = ChildProcess::Impl;
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // How often the cancel check is asked while the group is not ending.
  static constexpr milliseconds kCancelPoll{100};
  // After the program's exit: how long its pipes are read at most, and how long a pipe that
  // gives nothing more is waited on.
  static constexpr milliseconds kDrainAfterExit{1000};
  static constexpr milliseconds kQuietAfterExit{100};

  static ChildOptions child_options(const ChildOptions& options) {
    ChildOptions o = options;
    o.timeout.reset();  // enforced here, while the pipes are read
    o.stdin_mode = options.input ? Stdio::kPipe
                                 : (options.stdin_mode == Stdio::kPipe ? Stdio::kNull : options.stdin_mode);
    return o;
  }

  bool ending() const { return result_.timed_out || result_.cancelled; }

  bool cancel_asked() const {
    if (options_.cancel_requested && options_.cancel_requested()) return true;
    return im_.reaper && descendant_runs_ended.load();
  }

  // Until the program has exited and its pipes are read (closed, quiet, or read for
  // kDrainAfterExit), or a SIGKILL did not end it within kDrainAfterKill.
  void pump() {
    for (;;) {
      const auto now = Clock::now();
      if (!exited_at_ && im_.poll()) {
        exited_at_ = now;
        close_fd(im_.stdin_fd);
        for (OutStream* s : {&im_.out, &im_.err}) left_after_exit(*s) = pipe_capacity(s->fd);
      }
      const bool pipes_open = im_.out.fd >= 0 || im_.err.fd >= 0;
      if (exited_at_ && (!pipes_open || now >= *exited_at_ + kDrainAfterExit)) return;
      if (!exited_at_) {
        if (now >= give_up_at_) return;
        if (enforce_limits(now)) continue;
      }
      std::vector<pollfd> fds;
      if (im_.stdin_fd >= 0) fds.push_back({im_.stdin_fd, POLLOUT, 0});
      if (im_.out.fd >= 0) fds.push_back({im_.out.fd, POLLIN, 0});
      if (im_.err.fd >= 0) fds.push_back({im_.err.fd, POLLIN, 0});
      if (!exited_at_ && im_.pidfd >= 0) fds.push_back({im_.pidfd, POLLIN, 0});
      const int r = ::poll(fds.data(), fds.size(), poll_timeout(now));
      if (r < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      if (r == 0 && exited_at_) return;  // nothing more is buffered
      for (const auto& p : fds) {
        if (!p.revents || p.fd == im_.pidfd) continue;  // the exit is seen at the next round
        if (p.fd == im_.stdin_fd) write_input();
        else read_from(p.fd == im_.out.fd ? im_.out : im_.err);
      }
    }
  }

  int poll_timeout(Clock::time_point now) const {
    Clock::time_point next = kNever;
    if (exited_at_) {
      next = std::min(*exited_at_ + kDrainAfterExit, now + kQuietAfterExit);
    } else {
      if (!ending()) next = deadline_;
      next = std::min({next, kill_at_, give_up_at_});
      if (!ending() && (options_.cancel_requested || im_.reaper)) next = std::min(next, now + kCancelPoll);
      if (im_.pidfd < 0) next = std::min(next, now + milliseconds(20));
    }
    return next == kNever ? -1 : std::max(1, poll_ms(next));
  }

  // The cancel and the time-out (SIGTERM to the group), then the SIGKILL after their grace;
  // true when the group was just told to end.
  bool enforce_limits(Clock::time_point now) {
    if (!ending()) {
      const bool cancelled = cancel_asked();
      if (cancelled || now >= deadline_) {
        (cancelled ? result_.cancelled : result_.timed_out) = true;
        im_.signal_group(SIGTERM);
        kill_at_ = now + (cancelled ? options_.cancel_grace : options_.kill_grace);
        close_fd(im_.stdin_fd);
        return true;
      }
    }
    if (now >= kill_at_) {
      im_.signal_group(SIGKILL);
      kill_at_ = kNever;
      give_up_at_ = now + kDrainAfterKill;
    }
    return false;
  }

  void write_input() {
    ssize_t n = write_no_sigpipe(im_.stdin_fd, input_.data() + written_, input_.size() - written_);
    if (n > 0) written_ += static_cast<size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ >= input_.size()) close_fd(im_.stdin_fd);
  }

  // What a pipe can hold: all that it can still hold of the program's output once the program
  // has exited. More than that was written after the exit, by a process it left behind.
  static size_t pipe_capacity(int fd) {
    const int size = fd >= 0 ? ::fcntl(fd, F_GETPIPE_SZ) : -1;
    return size > 0 ? static_cast<size_t>(size) : kDrainAfterEnd;
  }
  size_t& left_after_exit(const OutStream& s) { return &s == &im_.out ? out_left_after_exit_ : err_left_after_exit_; }

  void read_from(OutStream& s) {
    const bool is_out = &s == &im_.out;
    std::string& dest = is_out ? result_.stdout_text : result_.stderr_text;
    char chunk[kReadChunk];
    size_t room = sizeof chunk;
    if (exited_at_) room = std::min(room, left_after_exit(s));
    ssize_t n = room > 0 ? ::read(s.fd, chunk, room) : 0;
    if (n > 0 && exited_at_) left_after_exit(s) -= static_cast<size_t>(n);
    if (n > 0) {
      dest.append(chunk, static_cast<size_t>(n));
      // Keep the tail; cut only once the text is twice the limit, so each byte moves a bounded
      // number of times.
      const size_t cap = options_.max_capture_bytes;
      if (cap && dest.size() > 2 * cap) {
        dest.erase(0, dest.size() - cap);
        (is_out ? result_.stdout_truncated : result_.stderr_truncated) = true;
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(s.fd);
    }
  }

  // A group told to end gets the rest of its grace after SIGTERM, then what is left is killed.
  void end_what_is_left() {
    while (kill_at_ != kNever && Clock::now() < kill_at_ && im_.group_alive())
      std::this_thread::sleep_for(milliseconds(20));
    if (im_.group_alive()) im_.signal_group(SIGKILL);
  }

  void finish_texts() {
    for (auto [text, cut] : {std::pair{&result_.stdout_text, &result_.stdout_truncated},
                             std::pair{&result_.stderr_text, &result_.stderr_truncated}}) {
      if (options_.max_capture_bytes && text->size() > options_.max_capture_bytes) {
        text->erase(0, text->size() - options_.max_capture_bytes);
        *cut = true;
      }
    }
    if (options_.text.value_or(false)) {
      result_.stdout_text = text_output(std::move(result_.stdout_text));
      result_.stderr_text = text_output(std::move(result_.stderr_text));
    }
  }

  const ChildOptions& options_;
  ChildProcess child_;
  Impl& im_;
  CommandResult result_;
  std::string_view input_;
  size_t written_ = 0;
  Clock::time_point deadline_ = kNever, kill_at_ = kNever, give_up_at_ = kNever;
  std::optional<Clock::time_point> exited_at_;
  // Once the program has exited: how much more each pipe is read at most.
  size_t out_left_after_exit_ = 0, err_left_after_exit_ = 0;
};

CommandResult run_command(const std::vector<std::string>& argv, const ChildOptions& options) {
  return CommandRun(argv, options).finish();
}

}  // namespace quorvanel
