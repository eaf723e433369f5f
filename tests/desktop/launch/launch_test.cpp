// start_backend against the fake backend (and the real server when it is built).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "desktop/src/backend/backend_launch.h"
#include "desktop/src/main/app_state.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel::desktop;
using quorvanel::Result;
using namespace std::chrono;
namespace fs = std::filesystem;

// What the fake backend recorded at its start.
struct Record {
  std::string cwd;
  // Entries stay in recorded order with repeats kept, which the order check and the `PWD` count
  // depend on.
  std::vector<std::string> env;
  // Each entry is the descriptor number, a space and its target, such as `1 pipe:[77]`.
  std::vector<std::string> fds;
};

// A line starting with `=== ` opens a new record and lines before the first one are skipped, so
// the size of the result tells how many times the backend was started.
std::vector<Record> read_records(const fs::path& file) {
  std::vector<Record> out;
  std::istringstream in(qvtest::read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) out.emplace_back();
    else if (out.empty()) continue;
    else if (line.rfind("cwd ", 0) == 0) out.back().cwd = line.substr(4);
    else if (line.rfind("env ", 0) == 0) out.back().env.push_back(line.substr(4));
    else if (line.rfind("fd ", 0) == 0) out.back().fds.push_back(line.substr(3));
  }
  return out;
}

// The `=` is part of the prefix, so `KELVORY_PORT` cannot match a longer name that begins the same
// way. `<unset>` keeps a missing variable apart from one set to an empty value.
std::string env_value(const Record& r, const std::string& name) {
  for (const auto& e : r.env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "<unset>";
}

class LaunchTest : public ::testing::Test {
 protected:
  // The backend inherits this variable from the test process, so it must be set before `start()`.
  void SetUp() override { record_ = std::make_unique<qvtest::EnvGuard>("FAKE_BACKEND_RECORD", record_file().string()); }
  void TearDown() override { shutdown_backend(app_.handle()); }

  fs::path record_file() const { return world_.root() / "record.txt"; }
  Result<BackendStart> start(LaunchOptions options = {}) { return start_backend(app_.handle(), options); }
  // Four attempts of at most 500 ms with 100 ms pauses keep the probing of a silent backend to
  // roughly 2.4 seconds, which the time limits in `FailureModesOfTheBackend` rely on.
  static LaunchOptions quick_probe() {
    LaunchOptions o;
    o.probe.attempts = 4;
    o.probe.pause = milliseconds(100);
    o.probe.response_timeout = milliseconds(500);
    return o;
  }
  // True for a child that has already ended too, as long as it has not been taken out of the slot;
  // `stored_pid` is the stricter question.
  bool slot_filled() {
    bool filled = false;
    app_.handle().state<AppState>().backend_child.with([&](BackendSlot& s) { filled = s.child.has_value(); });
    return filled;
  }
  std::optional<pid_t> stored_pid() {
    std::optional<pid_t> pid;
    app_.handle().state<AppState>().backend_child.with([&](BackendSlot& s) {
      // Once the exit status is collected the system may give the pid to another process, so it is
      // no longer reported.
      if (s.child && !s.child->collected_status()) pid = s.child->pid();
    });
    return pid;
  }

  // Must stay declared before `app_`, whose initializer uses `world_.resources()`.
  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());
  std::unique_ptr<qvtest::EnvGuard> record_;
};

TEST_F(LaunchTest, ShippedRuntimeStartsWithTheHostEnvironmentInOrder) {
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::string("normal"));
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(r->port, 38000);
  EXPECT_LE(r->port, 38020);
  EXPECT_EQ(r->base_url, "http://127.0.0.1:" + std::to_string(r->port));
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(r->source, RuntimeSource::Bundled);
  ASSERT_TRUE(stored_pid().has_value());

  auto records = read_records(record_file());
  ASSERT_EQ(records.size(), 1u);
  const Record& rec = records[0];
  // `canonical` resolves links in the path, so it can be compared with the parent of the recorded
  // working directory.
  const fs::path cache = fs::canonical(world_.app_data() / "runtime-cache");
  // Guards the `begin() + 13` below, which would run past the end of a shorter list.
  ASSERT_GE(rec.env.size(), 13u);
  // Cutting `/backend-dist` off the working directory gives the runtime root. The next check shows
  // that it lies directly under the cache, not in the resources directory.
  const std::string root = rec.cwd.substr(0, rec.cwd.size() - std::string("/backend-dist").size());
  EXPECT_EQ(fs::path(root).parent_path(), cache);
  const std::vector<std::string> expected = {
      "KELVORY_DESKTOP_HOST=1",
      "PWD=" + rec.cwd,
      "KELVORY_PORT=" + std::to_string(r->port),
      "KELVORY_DESKTOP_BASE_URL=http://127.0.0.1:" + std::to_string(r->port),
      "KELVORY_ROOT=" + root,
      "KELVORY_RESOURCES_PATH=" + root,
      "DEPLOYMENT_MODE=cloud",
      "APP_VERSION=2.0.0",
      "SHELL_VERSION=2.0.0",
      "KELVORY_APP_DATA=" + world_.app_data().string(),
      "KELVORY_BACKEND_PORT_FILE=" + (world_.app_data() / "backend-selected-port.json").string(),
      "KELVORY_DESKTOP_LOG_DIR=" + world_.logs().string(),
      "KELVORY_DESKTOP_HOST_PID=" + std::to_string(::getpid()),
  };
  // Compares position by position, so adding, dropping or reordering a host variable means
  // changing both the list and the 13.
  EXPECT_EQ(std::vector<std::string>(rec.env.begin(), rec.env.begin() + 13), expected);
  // The rest of the host's environment follows, each name once.
  EXPECT_EQ(env_value(rec, "FAKE_BACKEND_RECORD"), record_file().string());
  // `PWD` is set by the host and may also be inherited; a single entry shows that the inherited
  // value was replaced and not appended.
  EXPECT_EQ(std::count_if(rec.env.begin(), rec.env.end(),
                          [](const std::string& e) { return e.rfind("PWD=", 0) == 0; }),
            1);
  // Only the standard descriptors reach the backend, output and error on one pipe.
  ASSERT_EQ(rec.fds.size(), 3u) << ::testing::PrintToString(rec.fds);
  EXPECT_EQ(rec.fds[1].substr(0, 7), "1 pipe:");
  // Dropping the number and the space leaves the targets: `1 pipe:[77]` and `2 pipe:[77]` both
  // give `pipe:[77]`, the same pipe.
  EXPECT_EQ(rec.fds[2].substr(2), rec.fds[1].substr(2));

  // The backend's output reaches the host log through the host's sink.
  ASSERT_TRUE(qvdesk::wait_for(
      [&] { return qvdesk::count_lines_with(world_.log_text(), "fake backend stderr line") == 1; },
      seconds(5)));
  // Copied after the wait, because the backend's output reaches the log in its own time.
  const std::string log = world_.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] resolved backend path: " +
                                              (world_.resources() / "backend-dist" / "server").string() +
                                              " (Bundled)"),
            1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] selected backend port: " + std::to_string(r->port)), 1);
  // The resolved path above is in the resources directory, while the spawned program is the one in
  // the cache, hence `rec.cwd`.
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] spawning backend: " + rec.cwd + "/server"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "fake backend stdout line (mode normal)"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] backend ready after "), 1);
}

TEST_F(LaunchTest, BusyDefaultPortGivesTheNextOneWithAWarning) {
  qvdesk::make_runtime(world_.resources());
  qvdesk::PortHolder hold({38000});
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  // Does not insist on 38001, which some other process on the machine may hold.
  EXPECT_NE(r->port, 38000);
  auto records = read_records(record_file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(env_value(records[0], "KELVORY_PORT"), std::to_string(r->port));
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(),
                                     "[WARN] default backend port 38000 is unavailable, using "
                                     "fallback port " + std::to_string(r->port)),
            1);
}

TEST_F(LaunchTest, AllPortsBusyEndsTheStartAndReleasesTheLock) {
  qvdesk::make_runtime(world_.resources());
  std::vector<int> all;
  // Both ends are included, 21 ports in all, matching the range in the error text.
  for (int p = 38000; p <= 38020; ++p) all.push_back(p);
  qvdesk::PortHolder hold(all);
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Quorvanel 后端启动失败：端口 38000-38020 均已被占用。请关闭其他 Quorvanel 实例或释放这些端口后重试。");
  // The backend writes this file when it starts, so its absence shows that none was spawned.
  EXPECT_FALSE(fs::exists(record_file()));
  // Opened without `O_CREAT`, so the failed start must have left the lock file in place. `flock`
  // locks belong to the open file description, so a lock still held elsewhere in this same process
  // would make the non-blocking attempt fail.
  int fd = ::open((world_.app_data() / "backend-startup.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(LaunchTest, PortFileNamingAnotherPortWins) {
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::string("other_port"));
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  auto records = read_records(record_file());
  ASSERT_EQ(records.size(), 1u);
  // The port the host chose and handed over, while `r->port` is the one the port file named.
  const std::string selected = env_value(records[0], "KELVORY_PORT");
  EXPECT_NE(std::to_string(r->port), selected);
  EXPECT_EQ(r->base_url, "http://127.0.0.1:" + std::to_string(r->port));
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(),
                                     "[WARN] backend bound fallback port " + std::to_string(r->port) +
                                         " instead of selected port " + selected),
            1);
}

TEST_F(LaunchTest, InvalidPortFileFallsBackToTheSelectedPort) {
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::string("bad_port_file"));
  // A value that is not an object, a port given as a string, and an object without a port: each
  // must lead to the same warning.
  for (const char* content : {"null", "\"38001\"", "{\"pid\": 1}"}) {
    SCOPED_TRACE(content);
    qvtest::EnvGuard c("FAKE_BACKEND_PORT_FILE_CONTENT", content);
    // Removes the previous turn's log so that the count of 1 holds for this turn alone.
    fs::remove(world_.logs() / "desktop-host.log");
    auto r = start();
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string log = world_.log_text();
    EXPECT_EQ(qvdesk::count_lines_with(log, "[WARN] failed to read backend port file " +
                                                (world_.app_data() / "backend-selected-port.json").string() +
                                                ", using selected port " + std::to_string(r->port) +
                                                ": invalid backend port file: "),
              1)
        << log;
    // A rollback stops the backend but lets the next turn start again. The default kind used in
    // `StopDuringTheStartLeavesNoBackendBehind` makes later starts fail.
    shutdown_backend(app_.handle(), ShutdownKind::Rollback);
  }
}

TEST_F(LaunchTest, UnwrittenPortFileMeansTheSelectedPortAfterAboutTwoSeconds) {
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::string("no_port_file"));
  auto t0 = steady_clock::now();
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  // The lower bound sits 100 ms under the two seconds to allow for timing differences.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(1900));
  EXPECT_EQ(env_value(read_records(record_file())[0], "KELVORY_PORT"), std::to_string(r->port));
}

TEST_F(LaunchTest, FailureModesOfTheBackend) {
  struct Case {
    const char* mode;
    // Matched as a part of the message, since the full text can contain the port, which varies.
    const char* error_part;
    // `hang` gets the most time because its attempts run into the response timeout. The 1500 ms
    // for `exit_at_once` is shorter than the two-second port file wait, so it shows that the start
    // notices the exit and does not wait on.
    milliseconds at_most;
  };
  const Case cases[] = {
      {"never_ready", "backend readiness probe timed out after 30 seconds", milliseconds(5000)},
      {"readyz_503", "backend readiness probe timed out after 30 seconds", milliseconds(5000)},
      {"hang", "backend readiness probe timed out after 30 seconds", milliseconds(8000)},
      {"close_no_answer", "backend probe failed for http://127.0.0.1:", milliseconds(3000)},
      {"exit_at_once", "backend process exited before it became ready (exit status: 3)",
       milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    qvdesk::make_runtime(world_.resources(), std::nullopt, std::string(c.mode));
    // Stale port file from an earlier run: removed before the backend starts.
    qvtest::write_file(world_.app_data() / "backend-selected-port.json", "{\"port\": 1}");
    auto t0 = steady_clock::now();
    auto r = start(quick_probe());
    auto took = duration_cast<milliseconds>(steady_clock::now() - t0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_LE(took, c.at_most);
    // The child of a failed start stays in AppState until a shutdown.
    EXPECT_TRUE(slot_filled());
    // Checked for this mode alone: its backend exits without writing a port file, so a file found
    // here would be the stale one.
    if (std::string(c.mode) == "exit_at_once") {
      EXPECT_FALSE(fs::exists(world_.app_data() / "backend-selected-port.json"));
    }
    // Empties the slot for the next mode while still allowing another start.
    shutdown_backend(app_.handle(), ShutdownKind::Rollback);
  }
}

TEST_F(LaunchTest, ActiveRuntimeThatIsNotExecutableEndsTheStartWithoutFallback) {
  const fs::path v = world_.app_data() / "runtimes" / "v1.0.0";
  qvdesk::make_runtime(v, std::string("1.0.0"));
  // `replace` clears every execute bit, so running the file fails with error 13.
  fs::permissions(v / "backend-dist" / "server", fs::perms(0644), fs::perm_options::replace);
  qvtest::write_file(world_.app_data() / "active-runtime.json",
                     R"({"version": "1.0.0", "path": "runtimes/v1.0.0", "activated_at": "x"})");
  // A usable shipped runtime is present on purpose: a fallback would succeed, so the error below
  // proves that none was tried.
  qvdesk::make_runtime(world_.resources());
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to start backend at " + (v / "backend-dist" / "server").string() +
                           ": Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(LaunchTest, ActiveRuntimeIsLaunchedWhereItLies) {
  const fs::path v = world_.app_data() / "runtimes" / "v1.0.0";
  // The version file ends in a newline, and the checks expect `1.0.0` without it.
  qvdesk::make_runtime(v, std::string("1.0.0\n"));
  qvtest::write_file(world_.app_data() / "active-runtime.json",
                     R"({"version": "1.0.0", "path": "runtimes/v1.0.0", "activated_at": "x"})");
  // This test makes no shipped runtime, so the active one has to carry the start.
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->source, RuntimeSource::Active);
  EXPECT_EQ(r->version, "1.0.0");
  auto rec = read_records(record_file()).at(0);
  EXPECT_EQ(rec.cwd, (v / "backend-dist").string());
  EXPECT_EQ(env_value(rec, "KELVORY_ROOT"), v.string());
  EXPECT_EQ(env_value(rec, "APP_VERSION"), "1.0.0");
  // Unlike the shipped runtime, an active one is not copied to the cache, which is why its working
  // directory is the original path.
  EXPECT_FALSE(fs::exists(world_.app_data() / "runtime-cache"));
}

TEST_F(LaunchTest, UpRuntimeThatCannotBePreparedFallsBackToTheShippedOne) {
  qvdesk::make_runtime(world_.resources() / "_up_", std::string("1.9.0"));
  // The link inside the runtime is what makes its preparation fail.
  fs::create_symlink("/etc/hostname", world_.resources() / "_up_" / "backend-dist" / "link");
  qvdesk::make_runtime(world_.resources());
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  // The two runtimes carry different versions, 1.9.0 and 2.0.0, so the version tells which one was
  // started.
  EXPECT_EQ(r->version, "2.0.0");
  const std::string log = world_.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(log, "[WARN] backend runtime preparation failed; falling back: "), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[WARN] trying fallback backend path: " +
                                              (world_.resources() / "backend-dist" / "server").string() +
                                              " (Bundled)"),
            1);
}

TEST_F(LaunchTest, SecondHostWaitsAtTheStartupLock) {
  qvdesk::make_runtime(world_.resources());
  fs::create_directories(world_.app_data());
  // `O_CREAT` is needed because no start has made the file yet. This descriptor is a separate open
  // of the file, so its lock holds back `start()` even though both run in one process.
  int held = ::open((world_.app_data() / "backend-startup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Filled by the thread and read only after `join`, so it needs no lock.
  std::optional<Result<BackendStart>> result;
  std::thread starter([&] { result.emplace(start()); });
  std::this_thread::sleep_for(milliseconds(800));
  // After 800 ms with the lock held the start must not have reached the spawn. The lock is let go
  // before the join, which would otherwise wait for a thread that cannot go on.
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "spawning backend"), 0);
  ::close(held);
  starter.join();
  ASSERT_TRUE(result->ok()) << result->error();
}

TEST_F(LaunchTest, StopDuringTheStartLeavesNoBackendBehind) {
  // The port file never comes, so the start sits in its port file wait when the stop arrives.
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::string("no_port_file"));
  std::optional<Result<BackendStart>> result;
  std::thread starter([&] { result.emplace(start()); });
  // The record file appears once the backend process runs, so the stop cannot arrive before there
  // is something to stop.
  ASSERT_TRUE(qvdesk::wait_for([&] { return fs::exists(record_file()); }, seconds(5)));
  // Gives the start time to enter the port file wait, which lasts about two seconds and so is
  // still going on when the stop comes.
  std::this_thread::sleep_for(milliseconds(200));
  shutdown_backend(app_.handle());  // the exit or window-close path: nothing stored yet
  starter.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "backend start cancelled: the host is shutting down");
  EXPECT_FALSE(slot_filled());
  // Skips the first eight characters of the record's header line, so that `stoi` begins at the
  // pid.
  const std::string pid_line = qvtest::read_file(record_file()).substr(8);
  const pid_t pid = std::stoi(pid_line);
  EXPECT_TRUE(qvdesk::wait_for([&] { return !qvdesk::pid_alive(pid); }, seconds(2)));
  // And no later start spawns anything.
  auto again = start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "backend start cancelled: the host is shutting down");
  // Still the one record from the first start: the refused start launched no process.
  EXPECT_EQ(read_records(record_file()).size(), 1u);
}

#ifdef QV_REAL_SERVER
TEST_F(LaunchTest, RealServerStartsAndAnswers) {
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::nullopt, QV_REAL_SERVER);
  if (fs::is_directory(QV_RESOURCES_DIR))
    fs::copy(QV_RESOURCES_DIR, world_.resources() / "backend-dist", fs::copy_options::recursive);
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << world_.log_text();
  auto text = qvtest::read_file(world_.app_data() / "backend-selected-port.json");
  // The quoted key, colon and single space must match the server's own formatting of the file
  // exactly.
  EXPECT_NE(text.find("\"port\": " + std::to_string(r->port)), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(world_.app_data() / "backend-process.lock"));
}
#endif

}  // namespace
