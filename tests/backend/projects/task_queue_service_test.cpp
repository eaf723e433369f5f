// The task box: dedupe and finished twins, the guards of finished tasks, steps and logs, the
// end operations, the clean-up limits with a clock of our own, listener queues that overflow,
// the thread-side entry points and the plan write-back.
#include "backend/projects/task_queue_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend/projects/task_definition_service.h"
#include "backend/utils/process_object.h"
#include "tests/support/manual_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives TaskQueueManager through the life of a task: creation, updates, steps, ends, clean-up,
// listener messages, calls from other threads and plan write-back. TaskBoxTest gives its tests one
// listener and a box whose clock reads now_, so time moves when a test adds to it. messages() and
// outline() empty that listener, so a test calls one of them to discard earlier messages before
// the step it wants to watch. The tests that need a small queue, a ManualLoop or write-back
// callbacks build a box of their own; with a loop, thread-side work waits until run() is called.
class TaskBoxTest : public ::testing::Test {
 protected:
  // The clock captures this and reads now_ at the time of the call, so a change made later in a
  // test is seen.
  TaskBoxTest() : box_(TaskQueueOptions{.clock = [this] { return now_; }}) { box_.add_listener(listener_); }

  // Expects a new task: if an active twin answers, the helper records a failure, so the dedupe
  // checks call box_ directly. Tasks made here can be cancelled.
  std::string create(const std::string& project, const std::string& type,
                     std::optional<std::string> key = std::nullopt) {
    NewTask t{.project_id = project, .project_name = project + " 名", .type = type};
    t.dedupe_key = std::move(key);
    t.cancelable = true;
    auto created = box_.create_or_get_task(t);
    EXPECT_TRUE(created.created);
    return created.id();
  }
  // An unknown id gives a null value, on which operator[] yields null, so a wrong id shows up as a
  // failed comparison and not as an exception.
  ordered_json task(const std::string& id) { return box_.get_task(id).value_or(ordered_json()); }
  std::vector<ordered_json> messages() {
    std::vector<ordered_json> out;
    while (auto m = listener_->take()) out.push_back(std::move(*m));
    return out;
  }
  // "type:id-or-status" of each message, for order checks.
  std::vector<std::string> outline() {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      std::string type = m["type"];
      out.push_back(type == "task_removed" ? type + ":" + m["task_id"].get<std::string>()
                                           : type + ":" + m["task"]["status"].get<std::string>());
    }
    return out;
  }

  // The order of these members matters. now_ is set before box_ receives a clock that reads it,
  // and listener_, though last, exists by the time the constructor body adds it.
  double now_ = qvtest::kNow;
  TaskQueueManager box_;
  std::shared_ptr<TaskListener> listener_ = std::make_shared<TaskListener>(10000);
};

TEST_F(TaskBoxTest, SnapshotHasEveryKeyInOrder) {
  std::string id = create("p1", "dev_execution");
  std::vector<std::string> keys;
  auto snap = task(id);
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "project_name", "type", "title", "status", "progress",
                                            "message", "detail", "cancelable", "created_at", "started_at",
                                            "completed_at", "target", "error", "requires_action", "primary_action",
                                            "action_resolved", "display", "steps", "actions", "metadata", "logs",
                                            "detail_panels"}));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(snap["status"], "pending");
  // dump() tells 0.0 from 0, which a comparison wouldn't, as the two compare equal.
  EXPECT_EQ(snap["progress"].dump(), "0.0");
  EXPECT_EQ(snap["title"], "dev_execution") << "no definition: the type is the title";
  EXPECT_EQ(snap["created_at"], qvtest::kNow);
  EXPECT_EQ(snap["action_resolved"], true);
  EXPECT_EQ(snap["started_at"], nullptr);
}

TEST_F(TaskBoxTest, DefinitionsGiveTheDefaultsAndCallersOverrideThem) {
  // The box was built before this registry was installed, so the definitions are looked up when a
  // task is created, not when the box is.
  make_process_object<TaskDefinitionRegistry>(qvtest::source_dir() / "resources" / "task_definitions.json");
  NewTask t{.project_id = "p1", .project_name = "商城", .type = "runtime_install"};
  t.variables = {{"dependency_label", "Xcode"}, {"project_name", "覆盖"}};
  t.dedupe_key = "xcode";
  t.metadata = {{"dependency", "xcode"}, {"dedupe_key", "old"}};
  auto snap = box_.create_or_get_task(t).task;
  EXPECT_EQ(snap["title"], "安装 Xcode");
  EXPECT_EQ(snap["cancelable"], true);
  EXPECT_EQ(snap["display"]["group"], "运行时");
  EXPECT_EQ(snap["steps"].size(), 3u);
  // The dedupe_key field wins over the old one in metadata, and the rest of metadata is kept.
  EXPECT_EQ(snap["metadata"], ordered_json::parse(R"({"dependency": "xcode", "dedupe_key": "xcode"})"));
  // t is used again, so it needs a new key as well: with "xcode" the first task, still active,
  // would answer and the new title would be ignored.
  t.title = "自定义";
  t.dedupe_key = "other";
  t.cancelable = false;
  auto second = box_.create_or_get_task(t).task;
  EXPECT_EQ(second["title"], "自定义");
  EXPECT_EQ(second["cancelable"], false);
}

TEST_F(TaskBoxTest, DedupeReturnsTheRunningTwin) {
  std::string first = create("p1", "add_requirement");
  messages();
  auto again = box_.create_or_get_task({.project_id = "p1", .project_name = "x", .type = "add_requirement"});
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.id(), first);
  EXPECT_TRUE(messages().empty()) << "nothing is broadcast for an existing task";

  std::string a = create("p2", "issue_intake", "a");
  std::string b = create("p2", "issue_intake", "b");
  EXPECT_NE(a, b);
  NewTask keyed{.project_id = "p2", .project_name = "x", .type = "issue_intake"};
  keyed.dedupe_key = "a";
  EXPECT_EQ(box_.create_or_get_task(keyed).id(), a);
  keyed.dedupe_key = "b";
  EXPECT_EQ(box_.create_or_get_task(keyed).id(), b);
  keyed.dedupe_key.reset();
  EXPECT_EQ(box_.create_or_get_task(keyed).id(), a) << "without a key the first active task answers";
  EXPECT_EQ(box_.find_active_task_id("p2", "issue_intake"), a);
  EXPECT_FALSE(box_.find_active_task_id("p3", "issue_intake").has_value());
}

TEST_F(TaskBoxTest, FinishedTwinsAreRemovedBeforeTheNewTaskIsAnnounced) {
  std::string old = create("p1", "dev_requirements");
  box_.fail_task(old, "坏了");
  messages();
  std::string fresh = create("p1", "dev_requirements");
  // The removal has to come first; otherwise a listener would hold both twins for a moment.
  EXPECT_EQ(outline(), (std::vector<std::string>{"task_removed:" + old, "task_updated:pending"}));
  EXPECT_FALSE(box_.get_task(old).has_value());

  // With a key only the finished twin holding it goes.
  std::string keep = create("p1", "issue_intake", "doc-a");
  std::string gone = create("p1", "issue_intake", "doc-b");
  box_.complete_task(keep);
  box_.complete_task(gone);
  // keep is finished too, yet survives, because its key is doc-a.
  std::string again = create("p1", "issue_intake", "doc-b");
  EXPECT_TRUE(box_.get_task(keep).has_value());
  EXPECT_FALSE(box_.get_task(gone).has_value());
  // Without a key every finished task of that project and type goes.
  box_.complete_task(again);
  // The previous line ends again first, since an active task would answer a request without a key.
  // fresh stays, being of another type.
  create("p1", "issue_intake");
  EXPECT_FALSE(box_.get_task(keep).has_value());
  EXPECT_TRUE(box_.get_task(fresh).has_value());
}

TEST_F(TaskBoxTest, FinishedTasksIgnoreUpdatesButTakeLogLines) {
  std::string id = create("p1", "dev_execution");
  EXPECT_TRUE(box_.update_task(id, {.status = "running", .progress = 0.25, .message = "编码中"}));
  auto started = task(id)["started_at"];
  EXPECT_EQ(started, qvtest::kNow);
  // Moves the clock so that a second stamp would differ from the first.
  now_ += 5;
  box_.update_task(id, {.status = "running"});
  EXPECT_EQ(task(id)["started_at"], started) << "stamped once";

  // The update is refused whole: the message beside the terminal status isn't applied either.
  EXPECT_FALSE(box_.update_task(id, {.status = "success", .message = "偷偷结束"}));
  EXPECT_EQ(task(id)["status"], "running") << "a terminal status goes through complete_task";
  EXPECT_EQ(task(id)["message"], "编码中");

  box_.fail_task(id, "失败原因");
  messages();
  EXPECT_FALSE(box_.update_task(id, {.message = "late"}));
  EXPECT_FALSE(box_.update_task_step(id, "s", "running"));
  EXPECT_TRUE(messages().empty());
  // A log line is the exception to the guard: it is stored and broadcast after the end, stamped
  // with the clock, here 1800000000 + 5.
  EXPECT_TRUE(box_.append_task_log(id, "info", "收尾"));
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(task(id)["logs"][0], ordered_json::parse(R"({"ts": 1800000005.0, "level": "info", "message": "收尾", "data": {}})"));
  EXPECT_FALSE(box_.append_task_log("unknown", "info", "x"));
  auto failed = task(id);
  EXPECT_EQ(failed["error"], "失败原因");
  // The reason goes to error alone; message and progress keep what was last reported.
  EXPECT_EQ(failed["message"], "编码中");
  EXPECT_EQ(failed["progress"], 0.25);
}

TEST_F(TaskBoxTest, LogKeepsTheNewest200Lines) {
  std::string id = create("p1", "dev_execution");
  for (int i = 0; i < 201; ++i) box_.append_task_log(id, "info", "line " + std::to_string(i), {{"n", i}});
  auto logs = task(id)["logs"];
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs[0]["message"], "line 1");
  EXPECT_EQ(logs[199]["data"]["n"], 200);
}

TEST_F(TaskBoxTest, StepsAreCreatedOnFirstReportAndStampTheTask) {
  std::string id = create("p1", "dev_requirements");
  // No step exists yet, so the report creates one with its id as label, and moves the pending task
  // to running.
  EXPECT_TRUE(box_.update_task_step(id, "analyze", "running", "分析中", 0.1));
  auto snap = task(id);
  EXPECT_EQ(snap["status"], "running");
  EXPECT_EQ(snap["started_at"], qvtest::kNow);
  EXPECT_EQ(snap["message"], "分析中");
  EXPECT_EQ(snap["progress"], 0.1);
  // The whole step is compared: before it ends it has no completed_at key, not even a null one.
  EXPECT_EQ(snap["steps"][0], ordered_json::parse(R"({"id": "analyze", "label": "analyze", "status": "running",
      "message": "分析中", "progress": 0.1, "started_at": 1800000000.0})"));
  now_ += 3;
  box_.update_task_step(id, "analyze", "running");
  EXPECT_EQ(task(id)["steps"][0]["started_at"], qvtest::kNow);
  // A missing message means no change, so the task still says 分析中; detail lands on the step.
  box_.update_task_step(id, "analyze", "success", std::nullopt, std::nullopt, ordered_json{{"files", 2}});
  snap = task(id);
  EXPECT_EQ(snap["steps"][0]["completed_at"], qvtest::kNow + 3);
  EXPECT_EQ(snap["steps"][0]["detail"]["files"], 2);
  EXPECT_EQ(snap["message"], "分析中");
  EXPECT_FALSE(box_.update_task_step("nope", "x", "running"));
}

TEST_F(TaskBoxTest, EndsAndTheirGuards) {
  // complete_task with a required action copies the target into the primary action.
  std::string imported = create("p1", "runtime_import_analysis");
  ordered_json target = {{"route", "/project/p1"}, {"tab", "runtime"}};
  // requires_action turns action_resolved to false until the action is resolved; progress is set
  // to 1.0 without being passed.
  EXPECT_TRUE(box_.complete_task(imported, {.status = "needs_attention", .target = target, .message = "待确认",
                                            .requires_action = true}));
  auto snap = task(imported);
  EXPECT_EQ(snap["primary_action"], target);
  EXPECT_EQ(snap["action_resolved"], false);
  EXPECT_EQ(snap["progress"], 1.0);
  EXPECT_EQ(snap["completed_at"], qvtest::kNow);
  EXPECT_FALSE(box_.complete_task(imported)) << "the first end wins";

  // A cancelled task stays cancelled; a task that is not cancelable is not cancelled.
  std::string cancelled = create("p1", "add_requirement");
  EXPECT_TRUE(box_.cancel_task(cancelled));
  EXPECT_EQ(task(cancelled)["message"], "已取消");
  EXPECT_FALSE(box_.complete_task(cancelled));
  EXPECT_FALSE(box_.fail_task(cancelled, "late"));
  EXPECT_EQ(task(cancelled)["status"], "cancelled");
  EXPECT_FALSE(box_.cancel_task(cancelled));
  // Made without create(), which would set cancelable. Left unset, this task refuses cancel_task
  // and keeps running.
  auto fixed = box_.create_or_get_task({.project_id = "p1", .project_name = "x", .type = "dev_execution"});
  box_.update_task(fixed.id(), {.status = "running"});
  EXPECT_FALSE(box_.cancel_task(fixed.id()));
  EXPECT_EQ(task(fixed.id())["status"], "running");
  EXPECT_FALSE(box_.complete_task(fixed.id(), {.status = "running"})) << "complete_task only ends";
  EXPECT_FALSE(box_.complete_task("unknown"));
  EXPECT_FALSE(box_.cancel_task("unknown"));

  // Required actions.
  EXPECT_FALSE(box_.resolve_task_action(cancelled));
  EXPECT_TRUE(box_.resolve_task_action(imported));
  EXPECT_EQ(task(imported)["action_resolved"], true);
  // The return value says that the task has a required action, not that this call changed it; the
  // cancelled task, which never had one, gives false.
  EXPECT_TRUE(box_.resolve_task_action(imported)) << "also when it was already taken";
  std::string a = create("p2", "runtime_import_analysis", "a");
  std::string b = create("p2", "runtime_import_analysis", "b");
  box_.complete_task(a, {.requires_action = true});
  box_.complete_task(b, {.requires_action = true});
  EXPECT_EQ(box_.resolve_project_task_action("p2", "runtime_import_analysis"), 2);
  // Unlike the single call, this counts the actions newly resolved, so a second pass gives 0.
  EXPECT_EQ(box_.resolve_project_task_action("p2", "runtime_import_analysis"), 0);
}

TEST_F(TaskBoxTest, ResetAndReactivate) {
  // The keys 1 and 2 matter: without them the creation of newer would remove older as a finished
  // twin, and there would be no choice to test.
  std::string older = create("p1", "dev_execution", "1");
  std::string newer;
  box_.complete_task(older, {.status = "needs_attention", .resumable = true});
  // Ten seconds apart, so that the later task can be told from the earlier one; reactivation takes
  // the later.
  now_ += 10;
  newer = create("p1", "dev_execution", "2");
  box_.complete_task(newer, {.status = "needs_attention", .resumable = true});
  EXPECT_EQ(box_.reactivate_task("p1", "dev_execution"), newer);
  auto snap = task(newer);
  EXPECT_EQ(snap["status"], "running");
  EXPECT_EQ(snap["message"], "执行中");
  EXPECT_EQ(snap["completed_at"], nullptr);
  EXPECT_EQ(snap["progress"], 1.0) << "progress stays";
  EXPECT_FALSE(box_.reactivate_task("p9", "dev_execution").has_value());
  // Only an end given as resumable is taken up again, and only once.
  std::string finished = create("p4", "dev_execution", "3");
  box_.complete_task(finished, {.status = "needs_attention", .message = "所有任务已处理"});
  EXPECT_FALSE(box_.reactivate_task("p4", "dev_execution").has_value());
  EXPECT_EQ(task(finished)["status"], "needs_attention");
  EXPECT_EQ(task(finished)["message"], "所有任务已处理");
  std::string resumed_twice = create("p5", "dev_execution", "4");
  box_.complete_task(resumed_twice, {.status = "needs_attention", .resumable = true});
  EXPECT_EQ(box_.reactivate_task("p5", "dev_execution"), resumed_twice);
  // The second end carries no resumable, and that decides: the mark from the first end doesn't
  // carry over.
  box_.complete_task(resumed_twice, {.status = "needs_attention"});
  EXPECT_FALSE(box_.reactivate_task("p5", "dev_execution").has_value());

  std::string failed = create("p3", "dev_requirements");
  box_.fail_task(failed, "原因");
  EXPECT_FALSE(box_.reset_project_tasks("p3", "dev_requirements").has_value()) << "failed is not in the default set";
  // With "failed" named, the reset goes ahead, clears error and sets progress back to 0.0, where
  // reactivation keeps it.
  EXPECT_EQ(box_.reset_project_tasks("p3", "dev_requirements", {"failed"}, "重新执行"), failed);
  snap = task(failed);
  EXPECT_EQ(snap["status"], "running");
  EXPECT_EQ(snap["error"], nullptr);
  EXPECT_EQ(snap["message"], "重新执行");
  EXPECT_EQ(snap["progress"].dump(), "0.0");
}

TEST_F(TaskBoxTest, CleanUpKeeps200FinishedTasksAndNoneOlderThanADay) {
  std::vector<std::string> ids;
  // A project per task, so that no task goes as a finished twin; the one-second steps give them a
  // clear age order.
  for (int i = 0; i < 201; ++i) {
    now_ += 1;
    ids.push_back(create("p" + std::to_string(i), "dev_execution"));
    box_.complete_task(ids.back());
  }
  EXPECT_EQ(box_.get_all_tasks().size(), 200u);
  EXPECT_FALSE(box_.get_task(ids[0]).has_value()) << "the oldest finished task went";
  for (const auto& m : messages()) EXPECT_NE(m["type"], "task_removed") << "clean-up removals are not announced";

  // A finished task with an open required action stays, however old.
  std::string open = create("keep", "runtime_import_analysis");
  box_.complete_task(open, {.requires_action = true});
  std::string active = create("busy", "dev_execution");
  // 86400 seconds make a day, so this is one second past it.
  now_ += 86401;
  std::string last = create("last", "dev_execution");
  // This end triggers the clean-up. The finished tasks of the loop are now over age; open is held
  // by its action, active was never finished and last is new, which leaves three.
  box_.complete_task(last);
  auto left = box_.get_all_tasks();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0]["id"], open);
  EXPECT_EQ(left[1]["id"], active);
  EXPECT_EQ(left[2]["id"], last);
  // Failures and cancels run no clean-up.
  now_ += 86401;
  // last is now over a day old as well, so a clean-up at this point would bring the count down to
  // 2.
  box_.fail_task(active, "x");
  EXPECT_EQ(box_.get_all_tasks().size(), 3u);
}

TEST_F(TaskBoxTest, StaleRuntimeTasksAfterARestart) {
  EXPECT_EQ(box_.mark_stale_runtime_tasks_after_restart(), 0);
  std::string build = create("p1", "runtime_build", "op-1");
  std::string install = create("p1", "runtime_install", "node");
  std::string done = create("p1", "runtime_prepare");
  std::string dev = create("p1", "dev_execution");
  box_.complete_task(done);
  messages();
  // Two of the four qualify: done has ended already and dev isn't a runtime task.
  EXPECT_EQ(box_.mark_stale_runtime_tasks_after_restart(), 2);
  for (const auto& id : {build, install}) {
    auto snap = task(id);
    EXPECT_EQ(snap["status"], "needs_attention");
    EXPECT_EQ(snap["cancelable"], false);
    EXPECT_EQ(snap["message"], "后端进程已重启，原运行时任务状态已失效，请重新执行");
    EXPECT_EQ(snap["completed_at"], qvtest::kNow);
  }
  EXPECT_EQ(task(done)["status"], "success");
  EXPECT_EQ(task(dev)["status"], "pending");
  EXPECT_EQ(messages().size(), 2u);
}

TEST(TaskListenerQueue, FullQueuesFavourMessagesThatEndTasks) {
  TaskQueueManager box;
  int dropped_calls = 0;
  // Room for three messages, so that one update too many shows the policy; roomy sees the same
  // traffic and serves as the control.
  auto small = std::make_shared<TaskListener>(3, TaskListener::Callbacks{.on_dropped = [&] { ++dropped_calls; }});
  auto roomy = std::make_shared<TaskListener>(100);
  box.add_listener(small);
  box.add_listener(roomy);
  auto make = [&](const std::string& project) {
    NewTask t{.project_id = project, .project_name = project, .type = "dev_execution"};
    t.cancelable = true;
    return box.create_or_get_task(t).id();
  };
  std::string a = make("a"), b = make("b"), c = make("c");  // three pending messages fill it
  // Losing a message like this doesn't drop the listener, which goes on to receive the ends below.
  box.update_task(a, {.progress = 0.5});
  EXPECT_EQ(small->size(), 3u) << "a progress message is dropped";
  // An end finds the queue full, so the messages that don't end a task are thrown out to make
  // room: three pending go, one end enters.
  box.complete_task(a);  // drained: the pending ones go, the end goes in
  EXPECT_EQ(small->size(), 1u);
  box.cancel_task(b);
  box.fail_task(c, "x");
  EXPECT_EQ(small->size(), 3u);
  std::string d = make("d");
  box.complete_task(d);  // three ends queued: no room even after the drain
  EXPECT_TRUE(small->dropped());
  EXPECT_EQ(dropped_calls, 1);
  make("e");
  EXPECT_EQ(small->size(), 3u) << "a dropped listener receives nothing more";
  std::vector<std::string> kept;
  while (auto m = small->take()) kept.push_back((*m)["task"]["status"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"success", "cancelled", "failed"}));
  // Five creations, one update and four ends make ten.
  EXPECT_EQ(roomy->size(), 10u) << "other listeners are unaffected";
  box.remove_listener(small);  // unknown now: nothing happens
}

TEST(TaskBoxThreads, ThreadSideCallsGoThroughTheLoop) {
  TaskQueueManager box;
  NewTask t{.project_id = "p", .project_name = "p", .type = "runtime_install"};
  std::string id = box.create_or_get_task(t).id();
  // Before the loop is bound the calls are dropped.
  EXPECT_FALSE(box.update_task_threadsafe(id, {{"message", "early"}}));
  // Without a loop run_threadsafe gives no future at all, so a caller has to test the optional
  // before waiting.
  EXPECT_FALSE(box.run_threadsafe([&](TaskQueueManager& q) { return q.cancel_task(id); }).has_value());

  qvtest::ManualLoop loop;
  box.set_loop(loop.poster());
  EXPECT_TRUE(box.has_loop());
  // Turned down at once, before anything is queued, which is why run() counts two jobs later and
  // not three.
  EXPECT_FALSE(box.update_task_threadsafe(id, {{"status", "success"}})) << "ends go through complete and fail";
  std::thread worker([&] {
    // title and metadata aren't fields this call may change; they are left out without making it
    // return false.
    EXPECT_TRUE(box.update_task_threadsafe(
        id, {{"status", "running"}, {"progress", 0.5}, {"message", "安装中"}, {"detail", {{"job_id", "j1"}}},
             {"title", "ignored"}, {"metadata", {{"x", 1}}}}));
  });
  worker.join();
  EXPECT_EQ(box.get_task(id).value()["status"], "pending") << "queued, not run inline";
  auto future = box.run_threadsafe([&](TaskQueueManager& q) { return q.append_task_log(id, "info", "from a thread"); });
  ASSERT_TRUE(future.has_value());
  // The job runs when the loop does. Calling get() before run() on this thread would block for
  // good.
  EXPECT_EQ(future->wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(loop.run(), 2u);
  EXPECT_TRUE(future->get());
  auto snap = box.get_task(id).value();
  EXPECT_EQ(snap["status"], "running");
  EXPECT_EQ(snap["progress"], 0.5);
  EXPECT_EQ(snap["message"], "安装中");
  EXPECT_EQ(snap["detail"]["job_id"], "j1");
  EXPECT_EQ(snap["title"], "runtime_install");
  EXPECT_EQ(snap["metadata"], nullptr);
  EXPECT_EQ(snap["logs"][0]["message"], "from a thread");
}

TEST(TaskBoxWriteback, PlanLinksAreWrittenBackOnThePool) {
  qvtest::ManualLoop loop;
  // The pool jobs share requests, feedback and calls, so both callbacks take the lock. These
  // locals are declared before box, whose callbacks refer to them, and so outlive it.
  std::mutex mu;
  std::vector<PlanWritebackRequest> requests;
  std::vector<DeliberationFeedbackRequest> feedback;
  std::promise<void> two_done;
  int calls = 0;
  const auto test_thread = std::this_thread::get_id();
  TaskQueueOptions options;
  options.plan_writeback = [&](const PlanWritebackRequest& r, const PlanSyncFailedCallback& failed) {
    EXPECT_NE(std::this_thread::get_id(), test_thread);
    std::lock_guard lock(mu);
    requests.push_back(r);
    // The failure is reported through the callback, not the return value, and without a
    // project_id.
    if (r.status == "failed") failed({{"plan_id", r.plan_id}, {"plan_step_id", r.plan_step_id}, {"task_id", r.task_id},
                                      {"reason", "plan_not_found"}});
    return std::string("L3");
  };
  options.deliberation_feedback = [&](const DeliberationFeedbackRequest& r) {
    std::lock_guard lock(mu);
    feedback.push_back(r);
    // Exactly the second report sets the promise; setting it twice would throw.
    if (++calls == 2) two_done.set_value();
    return true;
  };
  TaskQueueManager box(options);
  box.set_loop(loop.poster());
  auto listener = std::make_shared<TaskListener>(100);
  box.add_listener(listener);
  auto make = [&](const std::string& project, ordered_json target) {
    NewTask t{.project_id = project, .project_name = project, .type = "dev_execution", .target = std::move(target)};
    t.title = "步骤任务";
    t.cancelable = true;
    return box.create_or_get_task(t).id();
  };
  ordered_json linked = {{"plan_id", "plan-a"}, {"plan_step_id", "s1"}, {"project_dir", "/tmp/p"},
                         {"deliberation_source", {{"doc_path", "d.md"}}}};
  std::string ok = make("p1", linked);
  std::string bad = make("p2", linked);
  // This target has no plan ids, so ending the task adds no request: two are expected for three
  // ended tasks.
  std::string plain = make("p3", ordered_json{{"route", "/x"}});
  box.complete_task(ok);
  box.fail_task(bad, "编译失败");
  box.complete_task(plain);
  ASSERT_EQ(two_done.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // the failed task's job ends after its report
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(requests.size(), 2u);
    // Pool jobs may finish in either order. Descending status puts success before failed; the
    // ascending sort below puts execution_completed before execution_failed.
    std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.status > b.status; });
    EXPECT_EQ(requests[0].status, "success");
    EXPECT_EQ(requests[0].project_dir, "/tmp/p");
    EXPECT_EQ(requests[0].plan_step_id, "s1");
    EXPECT_EQ(requests[0].title, "步骤任务");
    EXPECT_EQ(requests[0].task_id, ok);
    std::sort(feedback.begin(), feedback.end(), [](auto& a, auto& b) { return a.status < b.status; });
    EXPECT_EQ(feedback[0].status, "execution_completed");
    EXPECT_EQ(feedback[1].status, "execution_failed");
    EXPECT_EQ(feedback[1].failure_summary, "编译失败");
    EXPECT_EQ(feedback[1].received_from, "task_queue.writeback");
    EXPECT_EQ(feedback[1].source["doc_path"], "d.md");
  }
  // Clears the creation and end messages so that the next take() can only be the plan failure.
  while (listener->take()) {
  }
  EXPECT_EQ(loop.run(), 1u) << "the failed sync is announced on the loop";
  auto message = listener->take();
  ASSERT_TRUE(message.has_value());
  // project_id p2 was not in the callback's report: the box adds it from the task.
  EXPECT_EQ(*message, ordered_json::parse(R"({"type": "plan_sync_failed", "data": {"plan_id": "plan-a",
      "plan_step_id": "s1", "task_id": ")" + bad + R"(", "reason": "plan_not_found", "project_id": "p2"}})"));
}

}  // namespace
}  // namespace quorvanel
