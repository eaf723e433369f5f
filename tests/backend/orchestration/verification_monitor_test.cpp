// The container health monitor against a fake docker that prints the states a test chooses,
// with a short interval.
#include "backend/orchestration/verification/container_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Events as they arrive, and a wait for them (generous bounds: never a timing assertion).
class EventLog {
 public:
  std::function<void(const ordered_json&)> callback() {
    return [this](const ordered_json& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<ordered_json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ordered_json> events_;
};

// A fake docker: `info` fails while the file "down" exists; `compose ps` prints "ps.out" and
// counts its calls in "calls".
class MonitorFixture {
 public:
  MonitorFixture() {
    qvtest::write_script(bin() / "docker",
                         "d=$(dirname \"$0\")\n"
                         "case \"$1\" in\n"
                         "  info) [ -f \"$d/down\" ] && exit 1; exit 0;;\n"
                         "  compose) echo x >> \"$d/calls\"; cat \"$d/ps.out\" 2>/dev/null; exit 0;;\n"
                         "esac\nexit 2\n");
    project.write("docker-compose.yml", "services:\n  web: {}\n  db: {}\n");
  }
  std::filesystem::path bin() const { return tools.dir() / "bin"; }
  // Replaced whole (rename), so the fake never reads a half-written list.
  void states(const std::string& ps) const {
    qvtest::write_file(bin() / "ps.out.next", ps);
    std::filesystem::rename(bin() / "ps.out.next", bin() / "ps.out");
  }
  size_t calls() const {
    std::error_code ec;
    if (!std::filesystem::exists(bin() / "calls", ec)) return 0;
    return qvtest::read_file(bin() / "calls").size() / 2;
  }
  // Waits until the fake answered `n` more readings.
  bool wait_calls(size_t n) const {
    const size_t target = calls() + n;
    for (int i = 0; i < 2000 && calls() < target; ++i) std::this_thread::sleep_for(10ms);
    return calls() >= target;
  }
  ContainerMonitorOptions options() const {
    return {.docker = (bin() / "docker").string(),
            .interval = 20ms,
            .command_timeout = 10000ms,
            .post = [](std::function<void()> job) { job(); }};
  }

  qvtest::ProjectFixture tools;
  qvtest::ProjectFixture project;
};

const std::string kWebRunning = R"({"Service":"web","Name":"p-web-1","State":"running"})";
const std::string kDbExited = R"({"Service":"db","Name":"p-db-1","State":"exited"})";
const std::string kDbRunning = R"({"Service":"db","Name":"p-db-1","State":"Running"})";

TEST(ContainerMonitorTest, ReportsChangesOnly) {
  MonitorFixture f;
  f.states(kWebRunning + "\n" + kDbExited + "\n");
  ContainerHealthMonitor monitor(f.options());
  EventLog log;
  ASSERT_TRUE(monitor.start_monitoring("p1", f.project.dir(), log.callback()));
  ASSERT_TRUE(log.wait_for_count(1));
  auto first = log.events()[0];
  EXPECT_EQ(first["type"], "runtime_health");
  EXPECT_EQ(first["data"]["project_id"], "p1");
  EXPECT_FALSE(first["data"]["healthy"].get<bool>());
  EXPECT_EQ(first["data"]["containers"], (ordered_json{{"db", "exited"}, {"web", "running"}}));
  EXPECT_EQ(first["data"]["changed_from"], ordered_json::object());

  // The same states in another order: no event.
  f.states(kDbExited + "\nnot json\n" + kWebRunning + "\n");
  ASSERT_TRUE(f.wait_calls(3));
  EXPECT_EQ(log.events().size(), 1u);

  f.states(kWebRunning + "\n" + kDbRunning + "\n");
  ASSERT_TRUE(log.wait_for_count(2));
  auto second = log.events()[1];
  EXPECT_TRUE(second["data"]["healthy"].get<bool>());
  EXPECT_EQ(second["data"]["changed_from"], first["data"]["containers"]);

  // Nothing listed any more: an empty reading is a change, and not healthy.
  f.states("");
  ASSERT_TRUE(log.wait_for_count(3));
  auto third = log.events()[2];
  EXPECT_FALSE(third["data"]["healthy"].get<bool>());
  EXPECT_EQ(third["data"]["containers"], ordered_json::object());
  monitor.stop_monitoring("p1");
  EXPECT_FALSE(monitor.watching("p1"));
}

TEST(ContainerMonitorTest, StartsStopsAndEndsWithoutCompose) {
  MonitorFixture f;
  qvtest::write_file(f.bin() / "down", "");
  ContainerHealthMonitor monitor(f.options());
  EventLog first, second;
  monitor.start_monitoring("p1", f.project.dir(), first.callback());
  monitor.start_monitoring("p1", f.project.dir(), second.callback());
  monitor.stop_monitoring("nobody");
  // Down from the start: empty readings, no event.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(first.events().empty());
  std::filesystem::remove(f.bin() / "down");
  f.states(kWebRunning + "\n");
  ASSERT_TRUE(first.wait_for_count(1));
  EXPECT_TRUE(second.events().empty());  // the first callback stays in force

  std::filesystem::remove(f.project.dir() / "docker-compose.yml");
  for (int i = 0; i < 2000 && monitor.watching("p1"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(monitor.watching("p1"));
  EXPECT_EQ(first.events().size(), 1u);

  // A new start compares with nothing again.
  f.project.write("docker-compose.yml", "services:\n  web: {}\n");
  monitor.start_monitoring("p1", f.project.dir(), second.callback());
  ASSERT_TRUE(second.wait_for_count(1));
  EXPECT_EQ(second.events()[0]["data"]["changed_from"], ordered_json::object());
  monitor.stop_all();
  EXPECT_FALSE(monitor.watching("p1"));
}

// Many start and stop cycles keep only the watches still winding down, not one thread each.
TEST(ContainerMonitorTest, StartAndStopCyclesDoNotPileUpThreads) {
  MonitorFixture f;
  f.states(kWebRunning + "\n");
  ContainerHealthMonitor monitor(f.options());
  EventLog log;
  for (int i = 0; i < 200; ++i) {
    monitor.start_monitoring("p1", f.project.dir(), log.callback());
    monitor.stop_monitoring("p1");
  }
  // Once the stopped threads have ended, the next retirement joins them all.
  size_t left = 200;
  for (int i = 0; i < 100 && left > 1; ++i) {
    std::this_thread::sleep_for(50ms);
    monitor.start_monitoring("p1", f.project.dir(), log.callback());
    monitor.stop_monitoring("p1");
    left = monitor.retired_count_for_tests();
  }
  EXPECT_LE(left, 1u);
}

TEST(ContainerMonitorTest, ParsingAndHealth) {
  auto r = parse_compose_states(R"([{"Service":"a","State":"running"},{"Name":"b"}])" "\n" R"({"State":"x"})" "\n");
  EXPECT_EQ(r, (ContainerReading{{"a", "running"}, {"b", "unknown"}}));
  EXPECT_FALSE(reading_healthy({}));
  EXPECT_TRUE(reading_healthy({{"a", "RUNNING"}}));
  EXPECT_FALSE(reading_healthy({{"a", "running"}, {"b", "restarting"}}));
}

}  // namespace
}  // namespace quorvanel
