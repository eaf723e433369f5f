// backend/utils/child_process.h: child processes (fork, then exec of the program).
//
// Every child started here
//  - runs its program only once it is listed: the forked child waits at a gate (a pipe whose
//    other end only we hold) until the before_start hook has listed it where a watcher finds
//    it (and it is in the list kill_every_child_group ends); when this process dies first the
//    gate closes unopened and the child ends without running its program, so no instant
//    exists in which a killed backend leaves an unlisted child behind;
//  - gets only the descriptors 0, 1 and 2: ours are close-on-exec and the spawn closes every
//    descriptor from 3 up in the child, so no socket, lock or pipe of the backend leaks into it;
//  - runs in a session and process group of its own (unless `new_session` is false), so that
//    signal_group(), terminate_group() and kill_group() reach its whole tree, grandchildren
//    included;
//  - starts with the default disposition of every signal and an empty signal mask, whatever
//    the backend ignores or blocks;
//  - is looked up on the PATH of the environment it is given (not on the backend's own).
//
// Nothing in the process may reap children it did not start (waitpid(-1), SIGCHLD set to
// SIG_IGN): a ChildProcess reaps its own child.
//
// Both programs use this class: the backend for its tools, the desktop host for the backend
// (its output and error on one pipe of the host's, given with Stdio::kDescriptor, and the spawn
// on a lasting thread so the backend's parent-death signal stays tied to the host's life).
//
// Typical uses:
//   // A short command with a time-out, output captured:
//   auto r = run_command({"git", "status", "--porcelain"},
//                        {.cwd = repo, .timeout = std::chrono::seconds(10)});
//   if (r.timed_out || r.exit_code != 0) ...;   // r.stdout_text, r.stderr_text
//
//   // A long-running tool read line by line, fed through its standard input:
//   ChildProcess child({"claude", "--output-format", "stream-json"},
//                      {.env = env, .cwd = project, .stdin_mode = Stdio::kPipe, .text = true});
//   child.write_stdin(message + "\n");
//   std::string line;
//   while (child.read_line(ChildStream::kStdout, line) == ReadStatus::kLine) handle(line);
//   int code = child.wait();
//
// Threads: a ChildProcess from any thread as described above; starting a child, waiting and
// run_command block, so never on the event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvanel {

// A full environment for a child: name -> value.
using Environment = std::map<std::string, std::string>;

// A copy of this process's environment.
Environment current_environment();

// Where a standard stream of the child goes.
enum class Stdio {
  kPipe,        // a pipe to us (read with read_line / written with write_stdin)
  kNull,        // /dev/null
  kInherit,     // the backend's own descriptor
  kToStdout,    // stderr only: the same place as stdout (2>&1)
  kDescriptor,  // a descriptor of ours, given in stdin_fd / stdout_fd / stderr_fd
};

struct ChildOptions {
  // The child's whole environment; nullopt: a copy of ours.
  std::optional<Environment> env;
  // The child's whole environment as "NAME=value" entries, in this order (it replaces `env`),
  // for a child that is promised an order.
  std::optional<std::vector<std::string>> env_entries;
  // Working folder; nullopt: ours. A folder that does not exist makes the start fail.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // With Stdio::kDescriptor: the descriptor the child gets as that stream. The child has its
  // own copy once the constructor returns; the caller still owns (and closes) this one.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A session and process group of its own (setsid).
  bool new_session = true;
  // Create the child on one process-wide thread that lives as long as the program instead of
  // on the calling thread. The kernel sends a child's parent-death signal (PR_SET_PDEATHSIG,
  // which the backend asks for when the host starts it) when the thread that created it ends,
  // not when the process does; a caller on a short-lived thread needs this.
  bool spawn_on_lasting_thread = false;
  // A child that is meant to outlive this process (a watcher whose signal is our end): left
  // alone by kill_every_child_group.
  bool outlives_us = false;
  // Called with the child's pid once it exists and before it runs its program (it runs it only
  // after this returned): list it here where a watcher finds it. When it throws, the child
  // ends without running its program and the exception leaves the constructor.
  std::function<void(int pid)> before_start;
  // Called with that pid when the program could not be run after all (the constructor then
  // throws SpawnError): take it off that list again.
  std::function<void(int pid)> start_failed;
  // Every process descended from the child is ended with it, also one whose parent exited
  // first and one in a session or group of its own (a helper a shell backgrounded, a
  // double-forked daemon). The child is then a reaper (marked PR_SET_CHILD_SUBREAPER, so the
  // kernel makes it the parent of every orphan below it) that runs the program in a group of
  // its own as its only child: pid() is the reaper's, the exit code is the program's (the
  // reaper ends as it did), the signals sent to the child or its group reach the program's
  // group, and SIGKILL (kill_group, the destructor, the time-out's last step) kills every
  // process of the run at once. Once the program has ended the reaper ends what is left
  // (SIGTERM, SIGKILL after descendants_grace), and does so at once when this process dies.
  // A process that ran before the child started (a daemon it only talks to) is none of these.
  // end_every_descendant_run ends such children for a stop of the whole process. The project's
  // own commands get it through project_command_options (subprocess_utils.h).
  bool end_descendants = false;
  std::chrono::milliseconds descendants_grace{1000};
  // When set, the child's process group is terminated (SIGTERM, then SIGKILL after
  // kill_grace) once the child has run this long; timed_out() then answers true.
  std::optional<std::chrono::milliseconds> timeout;
  // Time between SIGTERM and SIGKILL when the group is terminated.
  std::chrono::milliseconds kill_grace{5000};
  // Text mode: output lines (and run_command's captured output) are made valid UTF-8
  // (bad bytes become U+FFFD) and "\r\n" reads as "\n". nullopt and false: raw bytes.
  std::optional<bool> text;
  // run_command only: written to the child's standard input, which is then closed
  // (without it, run_command gives the child /dev/null as input).
  std::optional<std::string> input;
  // run_command only: keep at most the last this many bytes of each captured stream (0: all
  // of it). The rest is still read, so a child writing without end never stalls on a full
  // pipe, and dropped; CommandResult says which streams were cut.
  size_t max_capture_bytes = 0;
  // run_command only: asked about every 100 ms while the child runs; once it answers true the
  // group is ended as at the time-out (SIGTERM, then SIGKILL after cancel_grace) and the
  // result says `cancelled`.
  std::function<bool()> cancel_requested;
  std::chrono::milliseconds cancel_grace{2000};
  // read_line only: the longest line handed out whole, in bytes (0: no limit). A longer line
  // is cut there (ReadStatus::kTooLong) and the rest of it, up to its "\n", is dropped, so
  // a child that never ends a line cannot make us buffer without bound.
  size_t max_line_bytes = 0;
};

// The child could not be started at all (program not found, not executable, bad
// interpreter line, missing working folder, ...). code() holds the operating-system error.
class SpawnError : public std::system_error {
 public:
  SpawnError(int err, const std::string& what) : std::system_error(err, std::generic_category(), what) {}
};

struct CommandResult {
  // Exit status, or minus the signal number (see ChildProcess).
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
  // The `timeout` option expired: the group was terminated (SIGTERM, then SIGKILL after
  // kill_grace) and what it had written until then is in the texts.
  bool timed_out = false;
  // The cancel_requested option answered true: the group was ended as at the time-out.
  bool cancelled = false;
  // The stream wrote more than max_capture_bytes: its text holds only its last bytes.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  // The wait status; -1 when it is unknown (the child was reaped elsewhere).
  int raw = -1;
  // Exited with status 0.
  bool success() const;
  // The exit status, or minus the signal number (-1 when unknown), as ChildProcess reports it.
  int code() const;
  // "exit status: 1" or "signal: 15 (SIGTERM)" (" (core dumped)" after it when one was written).
  std::string text() const;
};

enum class ChildStream { kStdout, kStderr };
// kTooLong: a line longer than the max_line_bytes option; `line` holds its first bytes.
enum class ReadStatus { kLine, kEof, kTimeout, kTooLong };

class CommandRun;

// One running (or finished) child. Thread-safe: one thread may read stdout while another
// reads stderr, writes stdin, waits or signals. Exit codes are the exit status when the
// child exited, or minus the signal number when a signal ended it (-9 for SIGKILL).
class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up on the child's PATH) with the arguments.
  // Throws SpawnError when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // A child still running is killed with its group (SIGKILL) and reaped: a child never
  // outlives the object that owns it.
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;

  // Writes all of `data` to the child's standard input (blocking). False when stdin is not a
  // pipe, was closed, or the child no longer reads it (never raises SIGPIPE).
  bool write_stdin(std::string_view data);
  // Closes our end of the child's standard input (the child reads end of file).
  void close_stdin();

  // Reads the next line of a piped stream, without its "\n". kEof once the stream has
  // ended (a last line without "\n" is still returned as a line first); kTimeout when no
  // whole line came within `timeout` (nullopt: wait as long as it takes); partial input
  // stays buffered for the next call.
  ReadStatus read_line(ChildStream stream, std::string& line,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Ends the reading of both output streams from any thread: a read_line waiting now or
  // later hands out the whole lines already buffered, then kEof, even while the child (or a
  // process that inherited its pipes) keeps them open.
  void end_reads();

  // The exit code when the child has ended (reaping it), else nullopt. Never blocks.
  std::optional<int> poll();
  // poll() with the whole wait status.
  std::optional<ExitStatus> exit_status();
  // The wait status once poll(), exit_status() or a wait collected it; never looks again.
  std::optional<ExitStatus> collected_status() const;
  // Waits up to `timeout` for the child to end.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Waits for the child to end.
  int wait();
  bool running() { return !poll().has_value(); }
  // True when the `timeout` option expired and the group was terminated for it.
  bool timed_out() const;

  // Sends `sig` to the child alone (a no-op once it has been reaped). False on failure.
  bool send_signal(int sig);
  // Sends `sig` to the child's whole process group. False when the group is gone.
  bool signal_group(int sig);
  // SIGTERM to the group; when the group has not ended within `grace` (default: the
  // kill_grace option), SIGKILL to it. Waits for the child and returns its exit code.
  int terminate_group(std::optional<std::chrono::milliseconds> grace = std::nullopt);
  // SIGKILL to the group at once; waits for the child and returns its exit code.
  int kill_group();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class CommandRun;
};

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';
  // Clock ticks after boot at which the process started; exec does not change it, so a pid
  // with its start time names one process (a pid handed out again has a later one).
  unsigned long long start_time = 0;
  // Ended and not reaped yet (or being reaped): it runs no more.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// What /proc/<pid>/stat says of `pid`; nullopt when there is no such process.
std::optional<ProcessStat> read_process_stat(int pid);

// The live members of process group `pgid` that started at `since` or later, when no process
// of pid `pgid` runs any more: what is left of the group of a leader that has ended (its tool
// shell, say). While a group has members its id is not handed out again, so they are the
// ended leader's own. Empty when a process of pid `pgid` runs.
std::vector<int> members_of_ended_leader(int pgid, unsigned long long since);

// Ends whole process groups: SIGTERM to each, then SIGKILL to those that still have a live
// member after `grace`, and waits up to `grace` again for them. Returns the groups that kept a
// live member to the end (normally none). Only for groups the caller has proved its own.
std::vector<int> end_process_groups(const std::vector<int>& pgids, std::chrono::milliseconds grace);

// SIGKILL to the process group of every child this process started and has not destroyed yet
// (to the child alone when it shares our group), but for those started with outlives_us: the
// last step of an exit that skips the owners' clean-up, so that no child outlives the process.
// Any thread.
void kill_every_child_group() noexcept;

// Ends every child started with end_descendants that runs now, for a stop of the whole process
// (the host's SIGTERM): SIGTERM to each at once, and every process of those runs still there
// after `grace` is killed (on a thread of its own: this never blocks). A run_command of such a
// child, now or later, ends it as at a cancel (`cancelled`). Any thread.
void end_every_descendant_run(std::chrono::milliseconds grace) noexcept;
// Lets run_command run such children to their end again (tests that sent a stop signal).
void allow_descendant_runs_again_for_tests();

// Runs a command to its end and captures its output (streams set to kPipe are captured;
// with stderr_mode kToStdout both land in stdout_text). The program's own exit ends the run:
// what its pipes still hold is read then, for at most about a second and at most as much as
// each pipe holds (a process it left behind may keep them open and write on), and a process it
// left running is not waited for. Throws
// SpawnError when the command cannot be started; every other outcome is in the result.
CommandResult run_command(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace quorvanel
