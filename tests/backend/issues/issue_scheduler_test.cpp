// The deferred-fix scheduler on a running server's loop with an injected clock and interval:
// which issues a scan finds due, the deferred task and requirement text, a requirement
// addition that links a feature (and is never started twice while it runs), the direct write
// while a development run holds "dev" or when the addition refuses, and a damaged task list
// that fails the issue and stays as it was.
#include "backend/issues/fixes/issue_scheduler.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/utils/process_object.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/project_fixture.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using task_lists::TaskList;
using namespace std::chrono_literals;

// The scan's "now": 2026-03-01T12:00:00Z.
const SystemTime kScanTime = std::chrono::system_clock::from_time_t(1772366400);

// Gives a test the pieces to install itself: the server here is a bare one, so use_hooks and
// use_scheduler have to run before a scan or a trigger. The clock stands still at kScanTime, which
// makes being due a matter of the stored time alone.
class IssueSchedulerTest : public ::testing::Test {
 protected:
  IssueSchedulerTest() {
    // The second project has no path, so each scan also has to get past a project without a
    // directory.
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p_.dir().string()}}}, {"empty", {{"name", "E"}}}});
    server_ = std::make_unique<qvtest::AppServer>(app_);
  }
  // Runs before the members are destroyed and lets a requirement run that still waits on release_
  // come to its end, even when a test fails halfway.
  ~IssueSchedulerTest() override { release_ = true; }

  // Without the requirement hook a due issue can only be written directly as a task. With it, the
  // scheduler may ask for a feature first.
  void use_hooks(bool with_requirement) {
    IssueEngineHooks hooks;
    hooks.emit = [this](const std::string&, const ojson& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    };
    if (with_requirement) {
      hooks.add_requirement = [this](std::string, std::string text) -> http::Task<ojson> {
        // Counted before the wait, so a test can see that a run has begun while it is still held.
        requirements_ += 1;
        {
          // The lock ends with this block. Held across the sleep below, it would stall anyone who
          // reads the events meanwhile.
          std::lock_guard lock(mu_);
          last_requirement_ = text;
        }
        while (!release_) co_await http::sleep_for(20ms);
        co_return requirement_answer_;
      };
    }
    make_process_object<IssueEngineHooks>(std::move(hooks));
  }
  // The default interval of 60 seconds is longer than these tests run, so a test that wants the
  // loop to scan passes a short one.
  void use_scheduler(std::chrono::milliseconds interval = 60s) {
    make_process_object<IssueScheduler>(IssueSchedulerOptions{.interval = interval, .now = [] { return kScanTime; }});
  }
  std::string add(const std::string& title, const ojson& fields) {
    NewIssue issue;
    issue.source = "manual";
    issue.title = title;
    issue.description = title + "描述";
    std::string id = create_issue(p_.dir(), issue)["id"];
    update_issue(p_.dir(), id, fields);
    return id;
  }
  // The three fields that together make an issue a candidate; only the time differs between the
  // tests.
  static ojson deferred(const std::string& at) {
    return {{"status", "queued_for_fix"}, {"fix_mode", "deferred"}, {"scheduled_at", at}};
  }
  std::string status(const std::string& id) { return (*get_issue(p_.dir(), id))["status"]; }
  // Returns the project and issue ids that the scan started. Their fixes may still be under way at
  // that point, so a caller waits for the status before checking the results.
  std::vector<std::pair<std::string, std::string>> scan() {
    std::vector<std::pair<std::string, std::string>> started;
    EXPECT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> { started = co_await issue_scheduler().check_all_projects(); }));
    return started;
  }
  // Awaits the whole fix, unlike a scan, so the outcome can be checked as soon as it returns.
  void trigger(const std::string& id) {
    EXPECT_TRUE(qvtest::run_on_server_loop(
        [&]() -> http::Task<void> { co_await issue_scheduler().trigger_deferred_fix("p1", p_.dir(), id); }));
  }
  std::vector<ojson> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  qvtest::ProjectFixture p_;
  http::App app_;
  std::unique_ptr<qvtest::AppServer> server_;
  std::mutex mu_;
  std::vector<ojson> events_;
  std::string last_requirement_;
  std::atomic<int> requirements_{0};
  // True by default, so a requirement is answered at once unless a test holds it back.
  std::atomic<bool> release_{true};
  // The feature id is a number here, while the issue stores it as text.
  ojson requirement_answer_ = {{"ok", true}, {"new_features", {{{"id", 7}, {"description", "x"}}}}};
};

TEST_F(IssueSchedulerTest, TheDeferredTaskAndTheRequirementText) {
  const ojson issue = {{"id", "issue_1"},
                       {"title", "崩溃"},
                       {"description", "打开即崩"},
                       {"fix_suggestion", nullptr},
                       {"ai_analysis", {{"root_cause", "空指针"}, {"fix_suggestion", "判空"}, {"affected_files", {"a.c", "b.c"}}}}};
  ojson task = build_deferred_issue_task(issue);
  // Comparing the dumps also pins the order of the keys. The issue's own suggestion is null and
  // leaves its step with an empty value, separate from the suggestion found by the analysis.
  EXPECT_EQ(task.dump(), ojson({{"id", "issue_1"},
                                {"category", "issuefix"},
                                {"description", "[Issue修复] 崩溃: 空指针"},
                                {"priority", 1},
                                {"passes", false},
                                {"status", "pending"},
                                {"source", "issue"},
                                {"issue_id", "issue_1"},
                                {"issue_ids", {"issue_1"}},
                                {"steps", {"问题描述: 打开即崩", "修复建议: ", "根因分析: 空指针", "修复方案: 判空", "涉及文件: a.c, b.c"}}})
                               .dump());
  // The requirement text drops lines without a value, where the task keeps them, and it does not
  // mention the affected files.
  EXPECT_EQ(deferred_requirement_text(issue), "[Issue修复] 崩溃\n问题描述: 打开即崩\n根因分析: 空指针\n修复方案: 判空");
  const ojson bare = {{"id", "issue_2"}, {"title", "T"}, {"description", "D"}, {"fix_suggestion", "重启"}};
  // Without an analysis the description stands in for the root cause. The task still has five
  // steps, the last one empty.
  EXPECT_EQ(build_deferred_issue_task(bare)["description"], "[Issue修复] T: D");
  EXPECT_EQ(build_deferred_issue_task(bare)["steps"][4], "涉及文件: ");
  EXPECT_EQ(deferred_requirement_text(bare), "[Issue修复] T\n问题描述: D\n修复建议: 重启");
}

// Six issues surround the rule from both sides: only a queued, deferred issue whose time has a
// zone and is not after the scan's now may start.
TEST_F(IssueSchedulerTest, AScanTriggersOnlyDueDeferredQueuedIssues) {
  use_hooks(false);
  use_scheduler();
  const std::string bad = add("坏时间", deferred("2026-03-01T11:00:00"));
  const std::string due = add("到期", deferred("2026-03-01T11:59:00Z"));
  // 20:00 at +08:00 is 12:00 UTC, exactly the scan's now. Equal counts as due, while one second
  // later, as in the next issue, does not.
  const std::string equal = add("正好", deferred("2026-03-01T20:00:00+08:00"));
  const std::string future = add("未到", deferred("2026-03-01T12:00:01Z"));
  const std::string analyzed = add("已分析", {{"status", "analyzed"}, {"fix_mode", "deferred"}, {"scheduled_at", "2026-01-01T00:00:00Z"}});
  const std::string immediate = add("立即", {{"status", "queued_for_fix"}, {"fix_mode", "immediate"}, {"scheduled_at", "2026-01-01T00:00:00Z"}});
  // The list already holds a finished task for the due issue and one for an unrelated issue. The
  // first has to make way for the new task, the second has to stay.
  task_lists::save_list(p_.dir(), TaskList::issue,
                        ojson::array({{{"id", "old"}, {"issue_id", due}, {"issue_ids", {due}}, {"status", "completed"}},
                                      {{"id", "keep"}, {"issue_id", "issue_other"}, {"issue_ids", {"issue_other"}}}}));

  auto started = scan();
  // A set, because the order in which issues are started is not part of the rule.
  std::set<std::string> ids;
  for (const auto& [project, id] : started) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{due, equal}));
  ASSERT_TRUE(qvtest::wait_until([&] { return status(due) == "fixing" && status(equal) == "fixing"; }, 10s));
  for (const auto& id : {bad, future}) EXPECT_EQ(status(id), "queued_for_fix");
  EXPECT_EQ(status(analyzed), "analyzed");
  EXPECT_EQ(status(immediate), "queued_for_fix");
  EXPECT_EQ((*get_issue(p_.dir(), due))["feature_id"], due);

  ojson tasks = task_lists::load_list(p_.dir(), TaskList::issue);
  // Two old tasks, less the replaced one, plus two new ones. The new ones follow the kept task in
  // either order.
  ASSERT_EQ(tasks.size(), 3u) << tasks.dump();
  EXPECT_EQ(tasks[0]["id"], "keep");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(tasks[i]["id"] == due || tasks[i]["id"] == equal);
    EXPECT_EQ(tasks[i]["steps"].size(), 5u);
  }
  ASSERT_TRUE(qvtest::wait_until([&] { return events().size() == 2; }, 5s));
  EXPECT_EQ(events()[0]["type"], "issue_update");
  EXPECT_EQ(events()[0]["data"]["status"], "fixing");
  EXPECT_TRUE(events()[0]["data"].contains("feature_id"));
}

TEST_F(IssueSchedulerTest, ARequirementRunLinksAFeatureAndIsNeverStartedTwiceWhileItRuns) {
  use_hooks(true);
  use_scheduler(50ms);
  // Must be set before the loop starts, or the first requirement could finish before the test
  // looks.
  release_ = false;
  const std::string id = add("慢", deferred("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(qvtest::run_on_server_loop([]() -> http::Task<void> {
    issue_scheduler().start();
    co_return;
  }));
  ASSERT_TRUE(qvtest::wait_until([&] { return requirements_.load() == 1; }, 10s));
  std::this_thread::sleep_for(500ms);  // about ten intervals while the requirement run hangs
  EXPECT_EQ(requirements_.load(), 1);
  // The issue keeps its status while the requirement runs, so every scan in that time finds it due
  // again. That the count stays at one shows that the scheduler remembers what it has in flight.
  EXPECT_EQ(status(id), "queued_for_fix");
  release_ = true;
  ASSERT_TRUE(qvtest::wait_until([&] { return status(id) == "fixing"; }, 10s));
  // The number 7 from the answer, stored as text.
  EXPECT_EQ((*get_issue(p_.dir(), id))["feature_id"], "7");
  EXPECT_FALSE(fs::exists(task_lists::list_path(p_.dir(), TaskList::issue))) << "a linked feature writes no issue task";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_requirement_, "[Issue修复] 慢\n问题描述: 慢描述");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requirements_.load(), 1) << "a fixing issue is not due any more";
  issue_scheduler().stop();
  // stop() only asks for the end; running() turns false once the loop has noticed, so this is
  // waited for.
  EXPECT_TRUE(qvtest::wait_until([] { return !issue_scheduler().running(); }, 5s));
}

// Three triggers share one task list: two are written to it directly, for different reasons, and
// the third meets it damaged. The loop is never started here.
TEST_F(IssueSchedulerTest, ADirectWriteWhileDevRunsOrTheAdditionRefusesAndADamagedListFails) {
  use_hooks(true);
  use_scheduler();
  // The "dev" slot is held: no requirement run.
  auto held = std::make_shared<std::atomic<bool>>(true);
  // The job shares ownership of the flag, so the flag outlives this test's scope if the job does.
  ASSERT_TRUE(qvtest::run_on_server_loop([held]() -> http::Task<void> {
    cli_task_manager().run_background_task("p1", "dev", [held](CliJob job) { return issues_test::hold_cli_slot(job, held); });
    co_return;
  }));
  const std::string while_dev = add("开发中", deferred("2026-03-01T00:00:00Z"));
  trigger(while_dev);
  EXPECT_EQ(status(while_dev), "fixing");
  // The hook was available but not asked: a held "dev" slot leads straight to the direct write.
  EXPECT_EQ(requirements_.load(), 0);
  EXPECT_EQ(task_lists::load_list(p_.dir(), TaskList::issue)[0]["id"], while_dev);
  *held = false;
  // The slot has to be free before the next trigger, or that one would also skip the requirement
  // and prove nothing about a refusal.
  ASSERT_TRUE(qvtest::wait_until([] { return !cli_task_manager().has_running_task("p1", "dev"); }, 10s));

  requirement_answer_ = {{"error", "项目正在运行中，请暂停后再添加新需求"}};
  const std::string refused = add("被拒", deferred("2026-03-01T00:00:00Z"));
  trigger(refused);
  // This time the hook was asked and answered with an error. The fix is not lost: the issue gets
  // its own task and its own id as feature_id.
  EXPECT_EQ(requirements_.load(), 1);
  EXPECT_EQ(status(refused), "fixing");
  EXPECT_EQ((*get_issue(p_.dir(), refused))["feature_id"], refused);
  EXPECT_EQ(task_lists::load_list(p_.dir(), TaskList::issue).size(), 2u);

  // Cut-off JSON, written past the store so that nothing checks it.
  p_.write(".kelvory/issue-task-list.json", "[{\"id\": 1,");
  const std::string damaged = add("坏列表", deferred("2026-03-01T00:00:00Z"));
  const size_t events_before = events().size();
  trigger(damaged);
  // The issue ends as "failed" and not as "queued_for_fix", so later scans do not find it due
  // again.
  EXPECT_EQ(status(damaged), "failed");
  EXPECT_EQ(qvtest::read_file(p_.dir() / ".kelvory/issue-task-list.json"), "[{\"id\": 1,");
  EXPECT_EQ(events().size(), events_before) << "no event for a failed trigger";
}

// A scheduler replaced (or destroyed) while its loop sleeps: the loop ends at its next wake
// without scanning or touching the scheduler that is gone, and the new one runs on its own.
TEST_F(IssueSchedulerTest, ALoopOutlivingItsSchedulerEndsAtItsNextWake) {
  // The requirement hook is what would reveal a scan by the old loop, through its counter.
  use_hooks(true);
  qvtest::LogCapture log("issue_scheduler");
  use_scheduler(30ms);
  ASSERT_TRUE(qvtest::run_on_server_loop([]() -> http::Task<void> {
    issue_scheduler().start();
    co_return;
  }));
  use_scheduler(60s);  // the first scheduler is destroyed here, its loop asleep
  // The loop reports its end in the log. Exactly one such line means that the first loop has ended
  // and that no other has.
  ASSERT_TRUE(qvtest::wait_until(
      [&] {
        auto info = log.at(spdlog::level::info);
        return std::count(info.begin(), info.end(), "Issue 调度器已停止") == 1;
      },
      10s));
  // Added only after the old loop has ended. More than six of its 30 ms intervals fit into the
  // pause below, so a loop still alive would have picked this issue up.
  add("到期", deferred("2026-03-01T00:00:00Z"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requirements_.load(), 0) << "the old loop scanned after its scheduler was gone";
  // Replacing a scheduler does not start the new one, even though the old one was running.
  EXPECT_FALSE(issue_scheduler().running());
}

}  // namespace
}  // namespace quorvanel
