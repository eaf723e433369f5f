#include "backend/utils/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fields of /proc/<pid>/stat after the command name: state is [0], session is [3].
std::vector<std::string> proc_stat(int pid) {
  std::string text = qvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

bool gone(int pid) {
  auto f = proc_stat(pid);
  return f.empty() || f[0] == "Z" || f[0] == "X";
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return gone(pid);
}

TEST(ChildProcess, StreamsLinesAsTheyComeAndKeepsStreamsApart) {
  // The child goes on only when we write to it: its first lines must reach us before that.
  ChildProcess child({"sh", "-c", "echo one; echo err1 >&2; read go; printf 'two\\r\\nlast'"},
                     {.stdin_mode = Stdio::kPipe, .text = true});
  std::string line;
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line), ReadStatus::kLine);
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 50ms), ReadStatus::kTimeout);
  ASSERT_EQ(child.read_line(ChildStream::kStderr, line), ReadStatus::kLine);
  EXPECT_EQ(line, "err1");
  ASSERT_TRUE(child.write_stdin("go\n"));
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line), ReadStatus::kLine);
  EXPECT_EQ(line, "two");  // "\r\n" read as a line end in text mode
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line), ReadStatus::kLine);
  EXPECT_EQ(line, "last");  // a last line without "\n"
  EXPECT_EQ(child.read_line(ChildStream::kStdout, line), ReadStatus::kEof);
  EXPECT_EQ(child.read_line(ChildStream::kStderr, line), ReadStatus::kEof);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(child.timed_out());
}

TEST(ChildProcess, StdinRoundTripAndWritesAfterExitFailQuietly) {
  ChildProcess child({"cat"}, {.stdin_mode = Stdio::kPipe});
  ASSERT_TRUE(child.write_stdin("hello\n"));
  std::string line;
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  EXPECT_EQ(line, "hello");
  child.close_stdin();
  EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kEof);
  EXPECT_EQ(child.wait(), 0);

  ChildProcess quitter({"sh", "-c", "exit 3"}, {.stdin_mode = Stdio::kPipe});
  EXPECT_EQ(quitter.wait(), 3);
  // The reader is gone: the write fails with EPIPE instead of killing us with SIGPIPE.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(quitter.write_stdin(big));
}

TEST(ChildProcess, ChildGetsOnlyStdioItsOwnSessionAndDefaultSignals) {
  // A descriptor of ours without close-on-exec: the spawn must still keep it from the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ChildProcess child({"cat"}, {.stdin_mode = Stdio::kPipe});
  // Once cat echoes a line it is past its start-up (the loader opens libraries briefly).
  std::string echoed;
  ASSERT_TRUE(child.write_stdin("ready\n"));
  ASSERT_EQ(child.read_line(ChildStream::kStdout, echoed, std::chrono::seconds(5)), ReadStatus::kLine);
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  auto stat = proc_stat(child.pid());
  ASSERT_GT(stat.size(), 3u);
  EXPECT_EQ(stat[3], std::to_string(child.pid())) << "the child leads a session of its own";
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  ::close(leaky);

  // A signal we ignore is back to its default in the child.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old);
  auto r = run_command({"sh", "-c", "kill -INT $$; echo survived"});
  ::sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(r.exit_code, -SIGINT);
  EXPECT_EQ(r.stdout_text, "");
}

// The last step of an exit without clean-up: every live child's whole group goes (what the
// children started too), but for a child meant to outlive us.
TEST(ChildProcess, KillEveryChildGroupSparesOnlyWhatOutlivesUs) {
  ChildProcess worker({"sh", "-c", "sleep 30 & echo $!; wait"}, {});
  std::string line;
  ASSERT_EQ(worker.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  const int grandchild = std::stoi(line);
  ChildProcess watcher({"sleep", "30"}, {.outlives_us = true});

  kill_every_child_group();
  EXPECT_EQ(worker.wait(), -SIGKILL);
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "grandchild " << grandchild << " survived";
  EXPECT_FALSE(gone(watcher.pid()));
  watcher.kill_group();
}

TEST(ChildProcess, TimeoutTerminatesTheWholeGroup) {
  // The shell starts a grandchild and waits for it; the time-out must reach both.
  auto start = Clock::now();
  ChildProcess child({"sh", "-c", "sleep 30 & echo $!; wait"}, {.timeout = 300ms, .kill_grace = 20s});
  std::string line;
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  int grandchild = std::stoi(line);
  EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 10s), ReadStatus::kEof);
  int code = child.wait();
  EXPECT_TRUE(child.timed_out());
  EXPECT_EQ(code, -SIGTERM);
  EXPECT_LT(Clock::now() - start, 15s) << "SIGTERM ends it without waiting for the grace";
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "grandchild " << grandchild << " survived";
}

TEST(ChildProcess, GroupThatIgnoresSigtermIsKilledAfterTheGrace) {
  auto start = Clock::now();
  auto r = run_command({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait; wait"},
                       {.timeout = 300ms, .kill_grace = 300ms});
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_GE(elapsed, 550ms);
  EXPECT_LT(elapsed, 20s) << "killed after the grace, not when the sleep ended";
  ASSERT_FALSE(r.stdout_text.empty());
  EXPECT_TRUE(gone_within(std::stoi(r.stdout_text), 2s));
}

TEST(ChildProcess, TimeoutHoldsAfterTheChildClosedItsPipes) {
  auto start = Clock::now();
  auto r = run_command({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, {.timeout = 300ms, .kill_grace = 1s});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGTERM);
  EXPECT_LT(Clock::now() - start, 20s) << "ended at the time-out, not when the sleep ended";
}

// The cancel check ends the group as the time-out does, also once the child closed its pipes,
// and one that ignores SIGTERM after the cancel grace; a check that stays false changes nothing.
TEST(ChildProcess, TheCancelCheckEndsTheGroup) {
  struct Case {
    const char* name;
    const char* script;
    int exit_code;
  } cases[] = {
      {"pipes open", "sleep 30 & echo $!; wait", -SIGTERM},
      {"pipes closed", "exec >/dev/null 2>&1; sleep 30", -SIGTERM},
      {"SIGTERM ignored", "trap '' TERM; sleep 30 & echo $!; wait; wait", -SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto r = run_command({"sh", "-c", c.script},
                         {.cancel_requested = [start] { return Clock::now() - start > 300ms; }, .cancel_grace = 300ms});
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_LT(Clock::now() - start, 10s) << "ended at the cancel, not when the sleep ended";
    if (!r.stdout_text.empty()) EXPECT_TRUE(gone_within(std::stoi(r.stdout_text), 2s)) << "the group went too";
  }
  auto r = run_command({"sh", "-c", "echo done"}, {.cancel_requested = [] { return false; }});
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "done\n");
}

TEST(ChildProcess, DestructorKillsARunningChild) {
  int pid = 0;
  {
    ChildProcess child({"sleep", "30"});
    pid = child.pid();
  }
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, EndReadsReleasesAReaderWhileAnotherProcessHoldsThePipe) {
  // The shell leaves a background sleeper holding stdout open and exits: without end_reads a
  // reader would wait as long as the sleeper lives.
  ChildProcess child({"sh", "-c", "echo first; sleep 30 & echo $!"}, {.text = true});
  std::string line;
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  int sleeper = std::stoi(line);
  EXPECT_EQ(child.wait(), 0);
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    child.end_reads();
  });
  auto start = Clock::now();
  EXPECT_EQ(child.read_line(ChildStream::kStdout, line), ReadStatus::kEof);
  EXPECT_LT(Clock::now() - start, 5s);
  ender.join();
  EXPECT_EQ(child.read_line(ChildStream::kStderr, line, 1s), ReadStatus::kEof);
  EXPECT_TRUE(child.signal_group(SIGKILL)) << "the sleeper is still in the group";
  EXPECT_TRUE(gone_within(sleeper, 2s));
}

TEST(ChildProcess, EndReadsStillHandsOutWhatAnEndedChildLeftInThePipes) {
  // The child writes both streams and exits while nothing reads them; a sleeper keeps the
  // pipes open. Ending the reads after the exit must not lose the last lines.
  ChildProcess child({"sh", "-c", "sleep 30 & echo out-line; echo err-line >&2; echo tail"}, {.text = true});
  EXPECT_EQ(child.wait(), 0);
  child.end_reads();
  std::string line;
  ASSERT_EQ(child.read_line(ChildStream::kStderr, line, 5s), ReadStatus::kLine);
  EXPECT_EQ(line, "err-line");
  EXPECT_EQ(child.read_line(ChildStream::kStderr, line, 5s), ReadStatus::kEof);
  std::vector<std::string> out;
  while (child.read_line(ChildStream::kStdout, line, 5s) == ReadStatus::kLine) out.push_back(line);
  EXPECT_EQ(out, (std::vector<std::string>{"out-line", "tail"}));
  EXPECT_TRUE(child.signal_group(SIGKILL)) << "the sleeper is still in the group";
}

TEST(ChildProcess, LinesLongerThanTheLimitAreCutAndTheirRestDropped) {
  // Many short lines in one chunk, a line of 5000 bytes, then a short line again; the same
  // with the long line arriving in pieces.
  for (const char* script : {"printf 'a\\nbb\\n'; head -c 5000 /dev/zero | tr '\\0' x; printf '\\nccc\\n'",
                             "printf 'a\\nbb\\n'; for i in 1 2 3 4 5; do head -c 1000 /dev/zero | tr '\\0' x; "
                             "sleep 0.05; done; printf '\\nccc\\n'"}) {
    SCOPED_TRACE(script);
    ChildProcess child({"sh", "-c", script}, {.max_line_bytes = 100});
    std::string line;
    ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
    EXPECT_EQ(line, "a");
    ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
    EXPECT_EQ(line, "bb");
    ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kTooLong);
    EXPECT_EQ(line, std::string(100, 'x'));
    ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
    EXPECT_EQ(line, "ccc");
    EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kEof);
    EXPECT_EQ(child.wait(), 0);
  }
  // Many lines through one reader: every one arrives, in order.
  ChildProcess counter({"seq", "1", "200000"});
  std::string line;
  int expected = 1;
  while (counter.read_line(ChildStream::kStdout, line, 10s) == ReadStatus::kLine) {
    ASSERT_EQ(line, std::to_string(expected));
    ++expected;
  }
  EXPECT_EQ(expected, 200001);
}

TEST(ChildProcess, GivenDescriptorsAndAnOrderedEnvironmentReachTheChild) {
  qvtest::TempDir tmp;
  const auto out_path = tmp / "out.txt";
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 3);
  // The environment in the given order (env prints it as it stands), the program looked up on
  // its PATH.
  ChildProcess env_child({"env"}, {.env_entries = std::vector<std::string>{"ZED=1", "ALPHA=2", "PATH=/usr/bin:/bin"},
                                   .stdout_mode = Stdio::kDescriptor,
                                   .stdout_fd = fd});
  EXPECT_EQ(env_child.wait(), 0);
  // Output and errors on one descriptor of ours, as the host gives its backend one pipe.
  ChildProcess both({"sh", "-c", "echo out; echo err >&2"}, {.stdout_mode = Stdio::kDescriptor,
                                                            .stderr_mode = Stdio::kDescriptor,
                                                            .stdout_fd = fd,
                                                            .stderr_fd = fd});
  EXPECT_EQ(both.wait(), 0);
  // Ours stays open.
  ASSERT_EQ(::write(fd, "ours\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(qvtest::read_file(out_path), "ZED=1\nALPHA=2\nPATH=/usr/bin:/bin\nout\nerr\nours\n");

  EXPECT_THROW(ChildProcess({"true"}, {.stdout_mode = Stdio::kDescriptor}), std::invalid_argument);
}

// The child asks for SIGTERM when its parent ends (as the backend does under the host). The
// kernel counts the thread that created it as the parent: started from a thread that ends, it
// is stopped, unless it was created on the lasting spawn thread.
TEST(ChildProcess, ALastingSpawnThreadKeepsTheParentDeathSignalFromFiring) {
  for (bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "lasting spawn thread" : "calling thread");
    std::optional<ChildProcess> child;
    std::thread([&] {
      child.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "sleep", "30"},
                    ChildOptions{.stdout_mode = Stdio::kNull,
                                 .stderr_mode = Stdio::kNull,
                                 .spawn_on_lasting_thread = lasting});
      // The thread ends only once the request is in place (setpriv has made way for sleep).
      auto end = Clock::now() + 5s;
      while (Clock::now() < end) {
        if (qvtest::read_file("/proc/" + std::to_string(child->pid()) + "/comm") == "sleep\n") break;
        std::this_thread::sleep_for(5ms);
      }
    }).join();
    auto status = child->wait_for(500ms);
    if (lasting) {
      EXPECT_FALSE(status.has_value()) << "stopped with " << *status;
      EXPECT_EQ(child->terminate_group(), -SIGTERM);
    } else {
      EXPECT_EQ(status, std::optional<int>(-SIGTERM));
    }
  }
}

TEST(ChildProcess, ExitStatusIsCollectedOnceAndDescribed) {
  ChildProcess child({"sh", "-c", "exit 3"});
  EXPECT_FALSE(child.collected_status());  // nothing looked yet
  EXPECT_EQ(child.wait(), 3);
  ASSERT_TRUE(child.collected_status());
  EXPECT_EQ(child.exit_status()->text(), "exit status: 3");
  EXPECT_EQ(child.collected_status()->code(), 3);
  EXPECT_FALSE(child.collected_status()->success());

  const struct {
    int raw;
    const char* text;
    int code;
    bool success;
  } cases[] = {
      {0, "exit status: 0", 0, true},
      {3 << 8, "exit status: 3", 3, false},
      {SIGTERM, "signal: 15 (SIGTERM)", -SIGTERM, false},
      {SIGKILL, "signal: 9 (SIGKILL)", -SIGKILL, false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", -SIGSEGV, false},
      {-1, "unknown wait status -1", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExitStatus status{c.raw};
    EXPECT_EQ(status.text(), c.text);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.success(), c.success);
  }
}

TEST(ChildProcess, ProgramIsLookedUpOnTheChildsPath) {
  qvtest::TempDir tmp;
  auto tool = tmp / "only-here-tool";
  qvtest::write_file(tool, "#!/bin/sh\necho found \"$1\" \"$PWD\"\n");
  ::chmod(tool.c_str(), 0755);
  Environment env = {{"PATH", tmp.path().string() + ":/usr/bin:/bin"}, {"PWD", tmp.path().string()}};
  auto r = run_command({"only-here-tool", "arg one"}, {.env = env, .cwd = tmp.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "found arg one " + tmp.path().string() + "\n");
  EXPECT_THROW(run_command({"only-here-tool"}), SpawnError);  // not on our own PATH
}

TEST(ChildProcess, StartFailuresRaiseSpawnError) {
  qvtest::TempDir tmp;
  auto bad_interp = tmp / "bad";
  qvtest::write_file(bad_interp, "#!/nonexistent/interpreter\n");
  ::chmod(bad_interp.c_str(), 0755);
  auto not_exec = tmp / "plain";
  qvtest::write_file(not_exec, "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    int err;
  } cases[] = {
      {{"no-such-program-anywhere"}, {}, ENOENT},
      {{bad_interp.string()}, {}, ENOENT},
      {{not_exec.string()}, {}, EACCES},
      {{"true"}, tmp / "missing-folder", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    try {
      ChildProcess child(c.argv, {.cwd = c.cwd});
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code().value(), c.err) << e.what();
    }
  }
}

// The child runs its program only once before_start has listed it: the hook sees it in a
// session of its own, not yet running the program; a hook that throws, a parent that dies in
// the hook, and a program that cannot run after the listing never leave it running.
TEST(ChildProcess, TheChildRunsItsProgramOnlyOnceListed) {
  qvtest::TempDir tmp;
  const auto ran = tmp / "ran";
  const std::vector<std::string> argv = {"/bin/sh", "-c", "touch '" + ran.string() + "'"};

  int listed_pid = 0;
  bool ran_before_listing = true;
  std::vector<std::string> stat_at_listing;
  {
    ChildProcess child(argv, {.before_start = [&](int pid) {
                          listed_pid = pid;
                          std::this_thread::sleep_for(100ms);  // time a running program would use
                          ran_before_listing = std::filesystem::exists(ran);
                          stat_at_listing = proc_stat(pid);
                        }});
    EXPECT_EQ(child.pid(), listed_pid);
    EXPECT_EQ(child.wait(), 0);
  }
  EXPECT_FALSE(ran_before_listing);
  ASSERT_GE(stat_at_listing.size(), 4u);
  EXPECT_EQ(stat_at_listing[3], std::to_string(listed_pid));  // its own session (and group)
  EXPECT_TRUE(std::filesystem::exists(ran));
  std::filesystem::remove(ran);

  int refused = 0;
  EXPECT_THROW(ChildProcess(argv, {.before_start = [&](int pid) {
                 refused = pid;
                 throw std::runtime_error("no room in the list");
               }}),
               std::runtime_error);
  EXPECT_TRUE(gone_within(refused, 5s));

  // A program that cannot run: listed, then taken off the list again.
  std::vector<int> events;
  EXPECT_THROW(ChildProcess({(tmp / "missing").string()}, {.before_start = [&](int pid) { events.push_back(pid); },
                                                           .start_failed = [&](int pid) { events.push_back(-pid); }}),
               SpawnError);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], -events[0]);

  // A parent killed between the spawn and the listing: the child ends without running.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    try {
      ChildProcess child(argv, {.before_start = [&](int pid) {
                                  [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
                                  ::kill(::getpid(), SIGKILL);
                                }});
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(report[1]);
  int orphan = 0;
  ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(gone_within(orphan, 10s));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// The pid a shell writes into `file`, once it is there.
int pid_written_to(const std::filesystem::path& file) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    std::string text = std::filesystem::exists(file) ? qvtest::read_file(file) : "";
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// With end_descendants every process below the child ends with it, however it left the
// child's tree; the program's exit is the child's, and a daemon that ran before is untouched.
TEST(ChildProcess, EndDescendantsEndsEveryProcessBelowTheChild) {
  qvtest::TempDir tmp;
  ChildProcess earlier({"/bin/sh", "-c", "exec sleep 300"}, {.stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  // Helpers as tests start them: backgrounded by a shell that exits, a double-forked daemon in
  // a session of its own, one started by a short-lived helper with an environment of its own,
  // and one that ignores SIGTERM.
  const std::string helpers =
      "sh -c 'sleep 300 & echo $! > backgrounded'; "
      "sh -c '(setsid sh -c \"sleep 300 & echo \\$! > daemon\" &)'; "
      "sh -c 'env -i /bin/sh -c \"sleep 300 & echo \\$! > own_env\" &'; "
      "sh -c 'trap \"\" TERM; sleep 300 & echo $! > stubborn; wait' & ";
  const char* names[] = {"backgrounded", "daemon", "own_env", "stubborn"};
  struct Case {
    const char* what;
    std::string tail;  // after the helpers have started
    bool cancel;
    int code;
  } cases[] = {
      {"normal end", "exit 3", false, 3},
      {"cancel", "sleep 300", true, -SIGKILL},
      {"terminated", "sleep 300", false, -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* n : names) std::filesystem::remove(tmp / n);
    const std::string wait_all = "while [ ! -s backgrounded ] || [ ! -s daemon ] || [ ! -s own_env ] || [ ! -s stubborn ]; do sleep 0.02; done; ";
    ChildProcess child({"/bin/sh", "-c", helpers + wait_all + c.tail},
                       {.cwd = tmp.path(), .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull,
                        .end_descendants = true, .descendants_grace = 300ms});
    std::vector<int> pids;
    for (const char* n : names) pids.push_back(pid_written_to(tmp / (std::string(n))));
    for (int pid : pids) {
      ASSERT_GT(pid, 0);
      EXPECT_FALSE(gone(pid));
    }
    int code = 0;
    if (c.cancel) code = child.kill_group();
    else if (c.code == -SIGTERM) code = child.terminate_group(5s);
    else code = child.wait();
    EXPECT_EQ(code, c.code);
    for (int pid : pids) EXPECT_TRUE(gone_within(pid, 5s)) << pid;
  }
  EXPECT_TRUE(earlier.running());
}

TEST(RunCommand, CapturesOutputsExitCodeAndInput) {
  auto r = run_command({"sh", "-c", "cat; echo to-err >&2; exit 7"}, {.input = std::string("fed in\n")});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.stdout_text, "fed in\n");
  EXPECT_EQ(r.stderr_text, "to-err\n");
  EXPECT_FALSE(r.timed_out);

  // Large output on both streams at once must not dead-lock on a full pipe.
  auto big = run_command({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(big.stdout_text.size(), 300000u);
  EXPECT_EQ(big.stderr_text.size(), 300000u);

  // With a capture limit each stream keeps its last bytes, however much the child writes.
  auto tail = run_command({"sh", "-c", "head -c 5000000 /dev/zero; echo end; head -c 300000 /dev/zero >&2"},
                          {.max_capture_bytes = 1000});
  EXPECT_EQ(tail.stdout_text.size(), 1000u);
  EXPECT_EQ(tail.stdout_text.substr(996), "end\n");
  EXPECT_EQ(tail.stderr_text.size(), 1000u);

  auto merged = run_command({"sh", "-c", "echo a; echo b >&2"}, {.stderr_mode = Stdio::kToStdout});
  EXPECT_EQ(merged.stdout_text, "a\nb\n");

  auto text = run_command({"printf", "ok\\377\\r\\n"}, {.text = true});
  EXPECT_EQ(text.stdout_text, "ok\xEF\xBF\xBD\n");
  auto raw = run_command({"printf", "ok\\377\\r\\n"});
  EXPECT_EQ(raw.stdout_text, "ok\xFF\r\n");
}

TEST(RunCommand, KeepsOnlyTheTailOfOutputOverItsBound) {
  // 5 MB on standard output and a marked end on standard error: both read to the end, only
  // the last bytes kept.
  auto r = run_command({"sh", "-c", "head -c 5000000 /dev/zero; printf END; head -c 100000 /dev/zero >&2; printf TAIL >&2"},
                       {.max_capture_bytes = 1000});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_EQ(r.stdout_text.substr(997), "END");
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text.substr(996), "TAIL");
  EXPECT_TRUE(r.stderr_truncated);
  auto small = run_command({"echo", "hi"}, {.max_capture_bytes = 1000});
  EXPECT_EQ(small.stdout_text, "hi\n");
  EXPECT_FALSE(small.stdout_truncated);
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

// The program's own exit ends run_command, whatever it left holding its pipes: a helper in a
// session of its own and a background child that keep both streams open and ignore SIGTERM.
// What the program wrote is all there; under end_descendants the helpers end with the run, and
// without it they are left running (a daemon a system tool starts is meant to outlive it).
TEST(RunCommand, TheProgramsExitEndsTheRunWhateverHoldsItsPipes) {
  const std::string script =
      "trap '' TERM; setsid sh -c 'echo $$ > session.pid; exec sleep 300' & "
      "sleep 300 & echo $! > background.pid; "
      "while [ ! -s session.pid ]; do sleep 0.02; done; head -c 100000 /dev/zero | tr '\\0' o; echo; echo err >&2; exit 4";
  for (bool end_descendants : {false, true}) {
    SCOPED_TRACE(end_descendants ? "end_descendants" : "plain");
    qvtest::TempDir tmp;
    const auto start = Clock::now();
    auto r = run_command({"/bin/sh", "-c", script},
                         {.cwd = tmp.path(), .end_descendants = end_descendants, .timeout = 60s});
    EXPECT_LT(Clock::now() - start, 15s) << "held by what the program left behind";
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_text, std::string(100000, 'o') + "\n");
    EXPECT_EQ(r.stderr_text, "err\n");
    const int pids[] = {std::stoi(qvtest::read_file(tmp / "session.pid")),
                        std::stoi(qvtest::read_file(tmp / "background.pid"))};
    for (int pid : pids) {
      if (end_descendants) {
        EXPECT_TRUE(gone_within(pid, 5s)) << pid;
      } else {
        EXPECT_FALSE(gone(pid)) << pid;
        ::kill(pid, SIGKILL);
      }
    }
  }
}

// A stop of the whole process ends every run under a reaper that runs then, one that ignores
// SIGTERM after the grace, and a run_command of such a child started later at once (as
// cancelled); children without a reaper are none of its business.
TEST(ChildProcess, EndEveryDescendantRunEndsTheRunsUnderAReaper) {
  qvtest::TempDir tmp;
  ChildProcess plain({"/bin/sh", "-c", "exec sleep 300"}, {.stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; setsid sh -c 'echo $$ > session.pid; exec sleep 300' & wait"},
                        {.cwd = tmp.path(), .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull,
                         .end_descendants = true});
  const int session = pid_written_to(tmp / "session.pid");
  ASSERT_GT(session, 0);
  const auto start = Clock::now();
  end_every_descendant_run(300ms);
  ASSERT_TRUE(stubborn.wait_for(10s).has_value()) << "the run outlived the stop";
  EXPECT_TRUE(gone_within(session, 5s));
  auto later = run_command({"/bin/sh", "-c", "sleep 300"}, {.end_descendants = true});
  EXPECT_TRUE(later.cancelled);
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_TRUE(plain.running());
  allow_descendant_runs_again_for_tests();
  EXPECT_EQ(run_command({"/bin/sh", "-c", "echo again"}, {.end_descendants = true}).stdout_text, "again\n");
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

// A process the program left behind that writes without end once the program has exited is read
// no further than what a pipe holds, even when the caller keeps all of the output: the run ends
// soon, with the program's own output whole.
TEST(RunCommand, WhatIsWrittenAfterTheExitIsBounded) {
  qvtest::TempDir tmp;
  const std::string script =
      "p=$$; (echo $$ > writer.pid; exec 2>/dev/null; while kill -0 $p; do :; done; exec yes) & "
      "while [ ! -s writer.pid ]; do sleep 0.02; done; head -c 100000 /dev/zero | tr '\\0' o; exit 0";
  const auto start = Clock::now();
  auto r = run_command({"/bin/sh", "-c", script}, {.cwd = tmp.path(), .stderr_mode = Stdio::kNull, .timeout = 60s});
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.substr(0, 100000), std::string(100000, 'o'));
  EXPECT_LE(r.stdout_text.size(), 100000u + 1024 * 1024) << "read on after the exit";
  EXPECT_FALSE(r.stdout_truncated);
  const int writer = std::stoi(qvtest::read_file(tmp / "writer.pid"));
  if (!gone_within(writer, 5s)) ::kill(writer, SIGKILL);
}

}  // namespace
}  // namespace quorvanel
