// The toolkit layer on its headless implementation: paths, window close and exit, tasks.
#include <gtest/gtest.h>
#include <signal.h>

#include "desktop/src/main/app_context.h"
#include "desktop/src/toolkit/headless_toolkit.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel::toolkit;
using namespace std::chrono;
namespace fs = std::filesystem;

// Makes an app on the headless toolkit. A non-null `ctl` receives the controller through which a
// test plays the outside world, and an empty `setup` is not installed. The build result is
// dereferenced directly, so this helper is for builds that succeed. A set-up hook that returns an
// error still fits, because that error shows up in the result of run().
App build(HeadlessOptions options = {}, std::shared_ptr<HeadlessController>* ctl = nullptr,
          SetupHook setup = {}) {
  auto [impl, controller] = make_headless_toolkit(std::move(options));
  if (ctl) *ctl = controller;
  AppBuilder builder(std::move(impl));
  if (setup) builder.setup(std::move(setup));
  auto app = builder.build(quorvanel::desktop::generate_context());
  return std::move(*app);
}

TEST(ToolkitPaths, LinuxLayout) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    std::optional<fs::path> user_db;
    std::optional<std::string> app_data;  // nullopt: "unknown path"
  };
  const Case cases[] = {
      {"XDG_DATA_HOME wins", "/h", "/x/share", "/db", "/x/share/com.kelvory.desktop"},
      {"relative XDG_DATA_HOME is ignored", "/h", "rel", "/db", "/h/.local/share/com.kelvory.desktop"},
      {"HOME", "/h", std::nullopt, "/db", "/h/.local/share/com.kelvory.desktop"},
      {"empty HOME falls to the user database", "", std::nullopt, "/db",
       "/db/.local/share/com.kelvory.desktop"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt clears the variable for the case. Both guards live until the end of the iteration,
    // so the environment is in place while the paths are asked for.
    qvtest::EnvGuard home("HOME", c.home), xdg("XDG_DATA_HOME", c.xdg);
    HeadlessOptions options;
    // Replaces the lookup of the home folder in the user database, so the result does not depend
    // on the account that runs the test. HOME comes first, and an empty HOME counts as missing.
    options.user_db_home = [db = c.user_db] { return db; };
    options.resource_dir = "/opt/res";
    App app = build(options);
    auto paths = app.handle().path();
    auto data = paths.app_data_dir();
    auto logs = paths.app_log_dir();
    // The log folder hangs off the data folder: /x/share/com.kelvory.desktop gives
    // /x/share/com.kelvory.desktop/logs. Without a data folder there is no log folder either, so
    // both calls have to fail together.
    if (c.app_data) {
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(*data, fs::path(*c.app_data));
      EXPECT_EQ(*logs, fs::path(*c.app_data) / "logs");
    } else {
      ASSERT_FALSE(data.ok());
      EXPECT_EQ(data.error(), "unknown path");
      EXPECT_FALSE(logs.ok());
    }
    EXPECT_EQ(*paths.resource_dir(), fs::path("/opt/res"));
  }
}

TEST(ToolkitPaths, TemporaryFolder) {
  {
    qvtest::EnvGuard t("TMPDIR", "/var/tmp/x");
    // The temporary app lives until the end of the full expression, which covers the whole chain
    // of calls on its handle.
    EXPECT_EQ(build().handle().path().temp_dir(), fs::path("/var/tmp/x"));
  }
  // The block above has ended the first guard before this one takes over the same variable.
  qvtest::EnvGuard t("TMPDIR", std::nullopt);
  EXPECT_EQ(build().handle().path().temp_dir(), fs::path("/tmp"));
}

TEST(ToolkitApp, ClosingTheLastWindowRunsItsHandlerThenEndsTheLoopOnce) {
  std::shared_ptr<HeadlessController> ctl;
  std::vector<std::string> events;
  std::mutex m;
  // Locks on each call, so the recorder does not depend on which thread delivers a callback.
  auto note = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  };
  App app = build({}, &ctl, [&](const AppHandle& h) -> quorvanel::Result<void> {
    WindowConfig cfg{"main", "T", {10, 10}, {5, 5}, WindowUrl::app("loading.html")};
    auto w = h.create_window(cfg);
    if (!w) return quorvanel::err(w.error());
    (*w)->on_window_event([&](const WindowEvent& e) {
      note(e.kind == WindowEventKind::CloseRequested ? "close" : "destroyed");
    });
    EXPECT_FALSE(h.create_window(cfg).ok());  // labels are unique
    return quorvanel::success();
  });
  // The close request has to come from outside the loop, since run() blocks this thread. The
  // driver waits for the window first, because a request sent before the set-up hook has made
  // "main" would find nothing to close.
  std::thread driver([&] {
    ctl->wait_until([&] { return ctl->window("main").has_value(); }, seconds(5));
    ctl->request_close("main");
  });
  int code = app.run([&](const AppHandle&, const RunEvent& e) {
    if (e.kind == RunEventKind::Exit) note("exit");
  });
  // After the join and the return of run() nothing else writes `events`, so it is read below
  // without the lock.
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"close", "destroyed", "exit"}));
  // The controller still keeps its record of the destroyed window, while the app no longer finds
  // one under that label.
  EXPECT_TRUE(ctl->window("main")->destroyed);
  EXPECT_EQ(app.handle().get_window("main"), nullptr);
}

TEST(ToolkitApp, ExitFromTheSetUpHookEndsTheLoopWithItsCode) {
  std::shared_ptr<HeadlessController> ctl;
  App app = build({}, &ctl, [](const AppHandle& h) {
    // The exit is asked for while set-up is still under way. The code has to survive until run()
    // returns it, and the Exit event must still arrive exactly once.
    h.exit(7);
    return quorvanel::success();
  });
  int exits = 0;
  EXPECT_EQ(app.run([&](const AppHandle&, const RunEvent& e) {
    exits += e.kind == RunEventKind::Exit;
  }),
            7);
  EXPECT_EQ(exits, 1);
}

TEST(ToolkitApp, TasksSeeTheStopAndAreWaitedFor) {
  std::shared_ptr<HeadlessController> ctl;
  std::atomic<bool> task_done{false};
  std::atomic<int> sleeps{0};
  App app = build({}, &ctl, [&](const AppHandle& h) {
    // The handle is captured by copy because the task outlives the hook whose reference parameter
    // it came from. A false result of sleep_for() is how the task learns of the stop.
    h.spawn([&, h] {
      while (h.sleep_for(milliseconds(20))) ++sleeps;
      task_done = true;
    });
    return quorvanel::success();
  });
  std::thread driver([&] {
    // More than two completed sleeps show that the task is running and that sleep_for() returns
    // true before the stop.
    qvdesk::wait_for([&] { return sleeps.load() > 2; }, seconds(5));
    ctl->request_exit(0);
  });
  EXPECT_EQ(app.run({}), 0);
  driver.join();
  EXPECT_TRUE(task_done.load());
  EXPECT_TRUE(app.handle().stopping());
}

TEST(ToolkitApp, WatchedSignalsRunTheirHandlerOnTheLoopThread) {
  // Built by hand because build() has no parameter for a signal handler.
  auto [impl, ctl] = make_headless_toolkit();
  AppBuilder builder(std::move(impl));
  std::vector<int> seen;
  std::thread::id loop_thread, handler_thread;
  builder.setup([&](const AppHandle&) {
    loop_thread = std::this_thread::get_id();
    return quorvanel::success();
  });
  // Only SIGTERM ends the loop. SIGHUP is merely recorded, so the loop is still there for the
  // SIGTERM that follows.
  builder.on_signals({SIGTERM, SIGHUP}, [&](const AppHandle& h, int signo) {
    handler_thread = std::this_thread::get_id();
    seen.push_back(signo);
    if (signo == SIGTERM) h.exit(0);
  });
  App app = std::move(*builder.build(quorvanel::desktop::generate_context()));
  // `ctl` is a structured binding, which a plain capture could not take before C++20, hence the
  // init capture that copies the pointer.
  std::thread driver([&, ctl = ctl] {
    ctl->wait_until([&] { return ctl->loop_started(); }, seconds(5));
    ctl->deliver_signal(SIGINT);  // not watched: nothing happens
    ctl->deliver_signal(SIGHUP);
    ctl->deliver_signal(SIGTERM);
  });
  int exits = 0;
  EXPECT_EQ(app.run([&](const AppHandle&, const RunEvent& e) { exits += e.kind == RunEventKind::Exit; }), 0);
  driver.join();
  EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGTERM}));
  EXPECT_EQ(handler_thread, loop_thread);
  EXPECT_EQ(exits, 1);
}

TEST(ToolkitApp, FailedSetUpEndsWithStatusOne) {
  App app = build({}, nullptr, [](const AppHandle&) { return quorvanel::err("broken"); });
  EXPECT_EQ(app.run({}), 1);
}

}  // namespace
