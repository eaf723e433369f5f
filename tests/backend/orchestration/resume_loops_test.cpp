// The engine's loops driven by scripted coding sessions: the serial run's stop conditions, the
// bounded start-up milestone pass, the resume-coding run, and the issue-fix queue with its
// blocked tasks. The last case runs the fake agent tool in a dev run and an issue-fix run at
// once and cancels the issue-fix run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/task.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/dev_hooks.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/resume_loops.h"
#include "backend/orchestration/run_services.h"
#include "backend/orchestration/task_selector.h"
#include "backend/projects/task_queue_service.h"
#include "tests/backend/orchestration/engine_run_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using task_lists::TaskList;

// One scripted coding session: what it reports. `claim`: it claims its task done; `accept`:
// verification accepts the claim (the task then passes).
struct Step {
  // A session with 0 tokens and an attempted task plays a tool that could not start; with 0 tokens
  // and no attempted task it means nothing could be taken.
  int64_t tokens = 100;
  ordered_json attempted = nullptr;
  bool lock_conflict = false;
  bool claim = false;
  // Has an effect only together with claim, because the pipeline accepts nothing that the session
  // did not claim.
  bool accept = false;
  std::string summary;
};

// The sessions of one run, in order; past the end a session finds nothing to take.
struct Script {
  // Plain data, so it is filled before a run starts. The counters are atomic because sessions,
  // pipeline and the test body may touch them from different threads.
  std::vector<Step> steps;
  std::atomic<size_t> next{0};
  std::atomic<bool> accept_last{false};
  // Counts sessions past the end of steps too, so a test notices a run that goes on longer than
  // its script.
  std::atomic<int> sessions{0};
};

// The session and the pipeline share one Script through their captured pointers: the session
// leaves its step's verdict in accept_last, and the pipeline that follows reads it and marks the
// accepted tasks as passed in the stored list. The engine therefore sees progress in the file, as
// in a real run.
OrchestratorOptions scripted_options(const std::shared_ptr<Script>& script) {
  OrchestratorOptions options;
  options.coding_session = [script](const SessionContext&) {
    ++script->sessions;
    // Takes the current index and moves on in one atomic step. The index keeps growing past the
    // end, which the bounds check below turns into an empty session.
    size_t at = script->next++;
    SessionResult result;
    if (at >= script->steps.size()) {
      result.tokens_used = 0;
      result.summary = "没有可执行的任务";
      return result;
    }
    const Step& step = script->steps[at];
    result.tokens_used = step.tokens;
    result.attempted_feature_id = step.attempted;
    result.lock_conflict = step.lock_conflict;
    result.summary = step.summary;
    if (step.claim) result.features_completed = ordered_json::array({step.attempted});
    // Must be set before the session returns, since the pipeline for this result reads it next.
    script->accept_last = step.accept;
    return result;
  };
  // input is taken by value, so it lives in the coroutine's frame across the suspension. The
  // captured script lives in the function object, which has to outlast the coroutine.
  options.pipeline = [script](PipelineInput input) -> http::Task<PipelineOutcome> {
    ordered_json accepted = script->accept_last.load() ? input.session.features_completed : ordered_json::array();
    // Copies what it needs, since it is handed to run_blocking and does not run as part of this
    // coroutine's own body. The callback returns true only when there was something accepted to
    // write.
    auto mark = [input, accepted] {
      task_lists::modify_list(input.feature_list, [&](ordered_json& tasks) {
        for (const auto& id : accepted)
          if (ordered_json* task = task_lists::find_task(tasks, id)) (*task)["passes"] = true;
        return !accepted.empty();
      });
    };
    co_await http::run_blocking(mark);
    co_return PipelineOutcome{accepted};
  };
  options.stage_gate = std::make_shared<qvtest::GivenGate>(ordered_json{{"passed", true}});
  options.contract_registry = std::make_shared<qvtest::GivenContracts>(std::map<std::string, ordered_json>{});
  return options;
}

// Starts a run and waits until it has freed its slot.
void run_until_free(const std::string& project_id, const std::string& slot,
                    std::function<http::Task<void>()> start) {
  // start may return while the run is still going, so the slot is polled afterwards, up to 1500
  // times 20 ms, which is about 30 seconds. The captures are references; they hold because
  // block_on does not return before the body is done.
  auto body = [&]() -> http::Task<void> {
    co_await start();
    for (int i = 0; i < 1500 && cli_task_manager().has_running_task(project_id, slot); ++i)
      co_await http::sleep_for(20ms);
  };
  http::block_on(body());
  // A fatal assertion in a helper leaves only the helper. The calling test goes on, so its later
  // checks may fail as well when a run hangs.
  ASSERT_FALSE(cli_task_manager().has_running_task(project_id, slot)) << "the run did not end";
}

// The last match in the queue's order wins, so a project with several runs gets the entry listed
// last. Empty when the project has no dev entry.
std::optional<ordered_json> dev_entry_of(const std::string& project_id) {
  std::optional<ordered_json> newest;
  for (const auto& task : task_queue().get_all_tasks())
    if (task.value("project_id", "") == project_id && task.value("type", "") == "dev_execution") newest = task;
  return newest;
}

// pending_tasks({1, 2}) gives two tasks without a status field or dependencies, which are open
// simply because passes is false.
ordered_json pending_tasks(std::initializer_list<int> ids) {
  ordered_json tasks = ordered_json::array();
  for (int id : ids) tasks.push_back(ordered_json{{"id", id}, {"description", "任务 " + std::to_string(id)}, {"passes", false}});
  return tasks;
}

struct StopCase {
  std::string name;
  ordered_json tasks;  // null: no feature list (the initializer runs)
  // Written to the project's config file when not empty; otherwise the case runs with the engine's
  // default limits.
  ordered_json limits = ordered_json::object();
  std::vector<Step> steps;
  // Calls of the scripted coding session. The initializer is not counted here, although it uses up
  // a session number.
  int sessions;
  std::string status;
  std::string pause_type;  // "" none
  std::string pause_message;
  // The number in the first session_start event. It is 2 when the initializer ran first, since
  // that took number 1.
  int first_session = 1;
  ordered_json retry_exhausted = nullptr;  // the fields expected in the event
};

// The end of a finished run: "所有任务已完成" only when every task passed with a check run and
// every milestone tried was accepted; otherwise the counts, the blocked and the unchecked
// tasks (never counted as passed), and the milestones whose acceptance failed. An end with
// unchecked tasks or a failed milestone needs the user's attention.
TEST(RunEndMessage, NamesWhatIsLeftUndone) {
  // done includes the unverified tasks, so the passed count in a message is done minus unverified:
  // progress(3, 0, 1) reads as 2 passed and 1 unchecked, and progress(1, 1, 1) as none passed,
  // which makes that run failed.
  auto progress = [](int64_t done, int64_t failed, int64_t unverified) {
    return ordered_json{{"feature_done", done}, {"feature_failed", failed}, {"feature_unverified", unverified}};
  };
  struct Case {
    const char* name;
    ordered_json progress;
    std::vector<std::string> milestones;
    int64_t blocked;
    RunStatus status;
    std::string message;
    bool needs_attention;
  };
  const std::vector<Case> cases = {
      {"all passed", progress(2, 0, 0), {}, 0, RunStatus::completed, "所有任务已完成", false},
      {"no field for the unchecked tasks", ordered_json{{"feature_done", 1}}, {}, 0, RunStatus::completed, "所有任务已完成",
       false},
      {"one failed", progress(1, 1, 0), {}, 0, RunStatus::completed, "所有任务已处理：1 个任务通过，1 个任务失败", true},
      {"one blocked", progress(2, 0, 0), {}, 1, RunStatus::completed, "所有任务已处理：2 个任务通过，0 个任务失败，1 个任务被阻塞",
       true},
      {"all failed", progress(0, 1, 0), {}, 0, RunStatus::failed, "开发执行失败：0 个任务通过，1 个任务失败", true},
      {"all failed, one blocked", progress(0, 1, 0), {}, 1, RunStatus::failed,
       "开发执行失败：0 个任务通过，1 个任务失败，1 个任务被阻塞", true},
      {"only unchecked tasks", progress(2, 0, 2), {}, 0, RunStatus::completed,
       "所有任务已处理：0 个任务通过，0 个任务失败，2 个任务未经验证", true},
      {"checked and unchecked tasks", progress(3, 0, 1), {}, 0, RunStatus::completed,
       "所有任务已处理：2 个任务通过，0 个任务失败，1 个任务未经验证", true},
      {"unchecked and failed, none passed", progress(1, 1, 1), {}, 0, RunStatus::failed,
       "开发执行失败：0 个任务通过，1 个任务失败，1 个任务未经验证", true},
      {"failed milestones", progress(2, 0, 0), {"首页", "待办"}, 0, RunStatus::completed,
       "所有任务已处理：2 个任务通过，0 个任务失败；里程碑 首页、待办 验收未通过", true},
      {"everything at once", progress(0, 2, 0), {"首页"}, 1, RunStatus::failed,
       "开发执行失败：0 个任务通过，2 个任务失败，1 个任务被阻塞；里程碑 首页 验收未通过", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the function directly, without an engine, so the wording and the three outcome fields
    // can be checked for mixes that are hard to bring about in a run.
    const FinishedRunEnd end = finished_run_end(c.progress, c.milestones, c.blocked);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.message, c.message);
    EXPECT_EQ(end.needs_attention, c.needs_attention);
  }
}

// A milestone that failed is named once, by its name (its domain without one), until it
// passes.
TEST(RunEndMessage, AFailedMilestoneIsKeptUntilItPasses) {
  ProjectState state("p", "/nowhere");
  state.note_milestone_failed("home", "首页");
  state.note_milestone_failed("home", "首页");
  state.note_milestone_failed("todos", "");
  // The names come back in the order in which the milestones first failed, and noting the same
  // domain twice adds no second entry.
  EXPECT_EQ(state.failed_milestones(), (std::vector<std::string>{"首页", "todos"}));
  state.add_passed_milestone_domain("home");
  EXPECT_EQ(state.failed_milestones(), std::vector<std::string>{"todos"});
  state.note_milestone_failed("home", "首页");
  EXPECT_EQ(state.failed_milestones(), std::vector<std::string>{"todos"}) << "a passed milestone is not named";
}

// Every case gets a fresh project and engine and runs to its end. The test then compares the
// places where the outcome shows: the status, the stored pause reason, the events and the entry in
// the task queue. A new stop condition needs a row in the table, plus a message check below if its
// wording matters.
TEST(SerialStopConditions, EachEndsTheRunAsItShould) {
  const ordered_json one = ordered_json::array({{{"id", 1}, {"description", "任务 1"}, {"passes", false}}});
  // The limits interact. Sessions with zero tokens pause after 3 in a row by default, but after 2
  // when the per-task cap is 2. Three lock conflicts under a per-task cap of 2 run on to the total
  // of 3, so conflicts do not use up a task's retries. The alternating failures end at 4 rounds
  // without progress, and their fifth step is never reached.
  const std::vector<StopCase> cases = {
      {"all passed", ordered_json::array({{{"id", 1}, {"passes", true}}}), {}, {}, 0, "completed"},
      {"empty list", ordered_json::array(), {}, {}, 1, "completed"},
      // Every task failed or blocked, none passed: a failure, never reported as success.
      {"only inactive tasks", ordered_json::array({{{"id", 1}, {"status", "failed"}}, {{"id", 2}, {"status", "blocked"}}}),
       {}, {}, 1, "failed"},
      {"one passed, one failed", ordered_json::array({{{"id", 1}, {"status", "failed"}}, {{"id", 2}, {"passes", true}}}),
       {}, {}, 0, "completed"},
      {"cap 0", one, {{"max_sessions", 0}}, {}, 0, "paused", "no_progress_limit",
       "连续 0 轮无任务完成，项目已暂停（安全上限 0）", 1, {{"retries", 0}}},
      {"no executable task", one, {}, {Step{.tokens = 0, .summary = "任务依赖未满足"}}, 1, "paused",
       "no_executable_task", "任务依赖未满足", 1, {{"retries", 0}, {"message", "任务依赖未满足"}}},
      // What is left waits, directly or over another task, on a failed one: the run is over.
      {"only tasks behind a failed one",
       ordered_json::array({{{"id", 1}, {"status", "failed"}},
                            {{"id", 2}, {"depends_on", {1}}, {"passes", false}},
                            {{"id", 3}, {"depends_on", {2}}, {"passes", false}}}),
       {}, {}, 1, "failed"},
      {"a task behind a failed one, another passed",
       ordered_json::array({{{"id", 1}, {"status", "failed"}},
                            {{"id", 2}, {"depends_on", {1}}, {"passes", false}},
                            {{"id", 3}, {"passes", true}}}),
       {}, {}, 1, "completed"},
      {"zero tokens, per-task cap 10", one, {},
       {Step{.tokens = 0, .attempted = 1}, Step{.tokens = 0, .attempted = 1}, Step{.tokens = 0, .attempted = 1}}, 3,
       "paused", "retry_exhausted", "Feature #1 连续 3 次执行异常（CLI 未能启动，tokens=0），项目已暂停", 1,
       {{"feature_id", 1}, {"retries", 3}, {"max_retries", 3}}},
      {"zero tokens, per-task cap 2", one, {{"max_retries_per_feature", 2}},
       {Step{.tokens = 0, .attempted = 1}, Step{.tokens = 0, .attempted = 1}}, 2, "paused", "retry_exhausted",
       "Feature #1 连续 2 次执行异常（CLI 未能启动，tokens=0），项目已暂停", 1, {{"retries", 2}, {"max_retries", 2}}},
      {"alternating failures", pending_tasks({1, 2}), {{"max_sessions", 4}, {"max_retries_per_feature", 2}},
       {Step{.attempted = 1}, Step{.attempted = 2}, Step{.attempted = 1}, Step{.attempted = 2}, Step{.attempted = 1}}, 4,
       "paused", "no_progress_limit", "连续 4 轮无任务完成，项目已暂停（安全上限 4）"},
      {"lock conflicts", one, {{"max_sessions", 3}, {"max_retries_per_feature", 2}},
       {Step{.attempted = 1, .lock_conflict = true}, Step{.attempted = 1, .lock_conflict = true},
        Step{.attempted = 1, .lock_conflict = true}},
       3, "paused", "no_progress_limit", "连续 3 轮无任务完成，项目已暂停（安全上限 3）"},
      {"rejected claim", one, {{"max_sessions", 1}}, {Step{.attempted = 1, .claim = true, .accept = false}}, 1, "paused",
       "no_progress_limit", "连续 1 轮无任务完成，项目已暂停（安全上限 1）"},
      {"after the initializer", nullptr, {}, {Step{.attempted = 1, .claim = true, .accept = true}}, 1, "completed", "",
       "", 2},
  };
  // The run slots and the task queue are shared by the whole process, so each case needs its own
  // project id; otherwise dev_entry_of could pick up the entry of an earlier case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ProjectFixture project;
    project.json(".kelvory/project-meta.json", ordered_json::object());  // made sure of before coding
    const std::string id = "stop-" + std::to_string(n++);
    // With null tasks no file is written at all. That differs from the empty list case, which
    // stores a list with no entries.
    if (!c.tasks.is_null()) task_lists::save_list(project.dir(), TaskList::feature, c.tasks);
    if (!c.limits.empty()) project.json(".kelvory/project-config.json", c.limits);
    auto script = std::make_shared<Script>();
    script->steps = c.steps;
    OrchestratorOptions options = scripted_options(script);
    // Writes the task that the scripted session of the last case then claims. It stores the list
    // itself, because the engine goes on from the file and not from the returned object.
    options.initializer = [](const SessionContext& ctx, const std::string&, const std::string&) {
      task_lists::save_list(ctx.project_dir, TaskList::feature, ordered_json::array({{{"id", 1}, {"passes", false}}}));
      return ordered_json{{"success", true}, {"tokens_used", 5}};
    };
    Orchestrator engine(std::move(options));
    // Attached before the start, so that the first events of the run are caught as well.
    qvtest::DevEventLog log(engine, id);
    run_until_free(id, "dev", [&]() -> http::Task<void> {
      StartOutcome outcome = co_await engine.start_project(id, project.dir(), "build it");
      EXPECT_TRUE(outcome.started) << outcome.error;
    });
    EXPECT_EQ(script->sessions.load(), c.sessions);
    EXPECT_EQ(engine.get_project_status(id), c.status);
    ordered_json reason = dev_data::load_pause_reason(project.dir());
    // A run that completed or failed must leave no pause reason behind; a paused one must store
    // both the machine-readable type and the text shown to the user.
    if (c.pause_type.empty()) {
      EXPECT_TRUE(reason.is_null()) << reason.dump();
    } else {
      ASSERT_TRUE(reason.is_object());
      EXPECT_EQ(reason["detail"]["type"], c.pause_type);
      EXPECT_EQ(reason["reason"], c.pause_message);
    }
    auto exhausted = log.of_type("retry_exhausted");
    if (c.retry_exhausted.is_null()) {
      // Both sides are booleans: the event must be absent when the run did not pause, and present
      // when it did. A case that pauses without naming fields, such as the alternating failures,
      // is thus still checked for the event.
      EXPECT_EQ(exhausted.empty(), c.pause_type.empty() || c.pause_type == "milestone_blocked");
    } else {
      ASSERT_EQ(exhausted.size(), 1u);
      // Compares just the fields the case names; the event may carry more.
      for (const auto& [key, value] : c.retry_exhausted.items()) EXPECT_EQ(exhausted[0]["data"][key], value) << key;
    }
    auto starts = log.of_type("session_start");
    // A run that completes with 0 scripted sessions still announces session 1, because the end is
    // found after the announcement. The case with cap 0 pauses with no session and is left out of
    // this check.
    if (c.sessions > 0 || c.status == "completed") {
      ASSERT_FALSE(starts.empty());
      EXPECT_EQ(starts[0]["data"]["session"], c.first_session);
    }
    if (c.name == "rejected claim") {
      // The session claimed task 1 and the pipeline refused it, so the event must show an empty
      // array, not the claim.
      for (const auto& end : log.of_type("session_end"))
        EXPECT_EQ(end["data"]["features_completed"], ordered_json::array()) << "only accepted tasks are reported";
    }
    ASSERT_FALSE(log.events().empty());
    // Nothing may follow the status event, because a listener takes it as the end of the run.
    EXPECT_EQ(log.events().back(), (ordered_json{{"type", "status"}, {"data", c.status}})) << "the final status event";
    std::optional<ordered_json> entry = dev_entry_of(id);
    ASSERT_TRUE(entry.has_value());
    // Only an end where every task passed its checks is a success.
    const bool failed_tasks = c.name == "one passed, one failed" || c.name == "a task behind a failed one, another passed";
    // Both runs with a failed task end as completed, yet their entry asks for attention, as that
    // of a paused run does. The entry's status is therefore finer than the project's.
    EXPECT_EQ((*entry)["status"], c.status == "completed" && !failed_tasks ? "success"
                                  : c.status == "failed"                  ? "failed"
                                                                          : "needs_attention");
    // The entry's last message is the run's outcome, with the counts when tasks failed.
    if (c.name == "only inactive tasks") EXPECT_EQ((*entry)["message"], "开发执行失败：0 个任务通过，1 个任务失败");
    if (c.name == "one passed, one failed") EXPECT_EQ((*entry)["message"], "所有任务已处理：1 个任务通过，1 个任务失败");
    if (c.name == "all passed") EXPECT_EQ((*entry)["message"], "所有任务已完成");
    // Tasks 2 and 3 are stored as pending and wait on task 1, directly and through each other;
    // they are counted as the 2 blocked ones. In the case with only inactive tasks, the task
    // stored as blocked does not show up in the counts.
    if (c.name == "only tasks behind a failed one")
      EXPECT_EQ((*entry)["message"], "开发执行失败：0 个任务通过，1 个任务失败，2 个任务被阻塞");
    if (c.name == "a task behind a failed one, another passed")
      EXPECT_EQ((*entry)["message"], "所有任务已处理：1 个任务通过，1 个任务失败，1 个任务被阻塞");
  }
}

// The milestone check of the start-up pass: the hook marks nothing passed (a blocked
// milestone), so the pass checks it once and pauses the run with its reason.
TEST(StartupMilestonePass, ABlockedMilestoneIsCheckedOnceAndPausesTheRun) {
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json",
               {{"milestones", {{{"id", "m1"}, {"name", "登录"}, {"domain", "auth"}, {"depends_on", ordered_json::array()}}}}});
  // The one task of the auth domain has passed, so its milestone is due for a check. Task 2 is
  // still open, which means the run would go on to a session if the milestone did not stop it.
  task_lists::save_list(project.dir(), TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"milestone_domain", "auth"}, {"passes", true}},
                                             {{"id", 2}, {"passes", false}}}));
  std::atomic<int> checks{0};
  // The hooks are global to the process. They are kept here and put back after each run, because
  // the test's hooks hold references to its local variables and later tests must not call them.
  DevMilestoneHooks saved = dev_milestone_hooks();
  DevMilestoneHooks hooks;
  hooks.validate_milestone = [&](std::string, std::filesystem::path, ordered_json) -> http::Task<void> {
    ++checks;
    co_return;
  };
  set_dev_milestone_hooks(hooks);
  auto script = std::make_shared<Script>();
  Orchestrator engine(scripted_options(script));
  run_until_free("ms-blocked", "dev", [&]() -> http::Task<void> {
    co_await engine.start_project("ms-blocked", project.dir(), "build it");
  });
  // Safe to swap only now that the slot is free and the run can no longer call the hook.
  set_dev_milestone_hooks(saved);
  EXPECT_EQ(checks.load(), 1);
  // The pass comes before the first session, so a blocked milestone stops the run without spending
  // one.
  EXPECT_EQ(script->sessions.load(), 0);
  EXPECT_EQ(engine.get_project_status("ms-blocked"), "paused");
  ordered_json reason = dev_data::load_pause_reason(project.dir());
  ASSERT_TRUE(reason.is_object());
  EXPECT_EQ(reason["detail"]["type"], "milestone_blocked");
  EXPECT_EQ(reason["detail"]["milestone_domain"], "auth");
  EXPECT_EQ(engine.find_project("ms-blocked")->passed_milestone_domains().count("auth"), 0u);

  // A check that passes the milestone lets the run go on to its sessions.
  hooks.validate_milestone = [&](std::string id, std::filesystem::path, ordered_json m) -> http::Task<void> {
    ++checks;
    // Looks the project up anew, since a resume replaces the run state and a pointer taken before
    // it would mark the old one.
    engine.find_project(id)->add_passed_milestone_domain(m["domain"].get<std::string>());
    co_return;
  };
  set_dev_milestone_hooks(hooks);
  // The first run took no session, so the script's index is still 0 and this step is the next one
  // handed out.
  script->steps = {Step{.attempted = 2, .claim = true, .accept = true}};
  run_until_free("ms-blocked", "dev", [&]() -> http::Task<void> {
    co_await engine.resume_coding("ms-blocked", project.dir());
  });
  set_dev_milestone_hooks(saved);
  // One check from the paused run and one from the resume: a milestone that was blocked is checked
  // again on the next run.
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(script->sessions.load(), 1);
  EXPECT_EQ(engine.get_project_status("ms-blocked"), "completed");
}

TEST(ResumeCoding, ContinuesAPausedProjectWithTheLighterVerification) {
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json", ordered_json::object());
  task_lists::save_list(project.dir(), TaskList::feature, pending_tasks({1, 2, 3}));
  dev_data::save_pause_reason(project.dir(), "已暂停", {{"type", "no_progress_limit"}});
  auto script = std::make_shared<Script>();
  // Two accepted tasks and then a tool that does not start. Unlike the serial run, which tolerates
  // a few of those, the resumed run is expected to stop at the first.
  script->steps = {Step{.attempted = 1, .claim = true, .accept = true}, Step{.attempted = 2, .claim = true, .accept = true},
                   Step{.tokens = 0, .attempted = 3}};
  std::vector<PipelineInput> seen;
  OrchestratorOptions options = scripted_options(script);
  auto accept = options.pipeline;
  // Wraps the scripted pipeline to record what the engine asks of it, then hands the input on, so
  // tasks are still marked as passed. seen is read only after the run has freed its slot.
  options.pipeline = [&seen, accept](PipelineInput input) -> http::Task<PipelineOutcome> {
    seen.push_back(input);
    co_return co_await accept(input);
  };
  Orchestrator engine(std::move(options));
  // A paused state from an earlier run. The pointer is kept so that the test can tell afterwards
  // whether the resume reused the object.
  auto paused = engine.register_project(std::make_shared<ProjectState>("resume-1", project.dir()));
  paused->set_status(RunStatus::paused);
  qvtest::DevEventLog log(engine, "resume-1");
  auto ready = std::make_shared<RunReadySignal>();
  run_until_free("resume-1", "dev", [&]() -> http::Task<void> {
    StartOutcome outcome = co_await engine.resume_coding("resume-1", project.dir(), ready);
    EXPECT_TRUE(outcome.started);
  });
  EXPECT_TRUE(ready->started());
  EXPECT_NE(engine.find_project("resume-1"), paused) << "a fresh run state";
  // The zero-token session ends the run at once: paused, without a pause reason or retry_exhausted.
  EXPECT_EQ(script->sessions.load(), 3);
  EXPECT_EQ(engine.get_project_status("resume-1"), "paused");
  // The reason saved at the top is gone although the run ended paused again, so a stale text is
  // not shown for the new pause.
  EXPECT_TRUE(dev_data::load_pause_reason(project.dir()).is_null());
  EXPECT_TRUE(log.of_type("retry_exhausted").empty());
  // Three inputs for three sessions: the pipeline is called for the session with zero tokens too.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& input : seen) {
    EXPECT_FALSE(input.enable_ai_eval);
    EXPECT_FALSE(input.enable_cross_review);
    EXPECT_TRUE(input.enable_milestone_check);
  }
  auto starts = log.of_type("session_start");
  ASSERT_EQ(starts.size(), 3u);
  // The numbering starts over with each run and does not carry on from the paused one.
  EXPECT_EQ(starts[0]["data"]["session"], 1);
  std::optional<ordered_json> entry = dev_entry_of("resume-1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)["status"], "needs_attention");

  // With the rest done, the next resume completes without a session.
  task_lists::modify_list(project.dir(), TaskList::feature, [](ordered_json& tasks) {
    // Position 2 holds task 3, the one still open after the run above.
    tasks[2]["passes"] = true;
    return true;
  });
  run_until_free("resume-1", "dev", [&]() -> http::Task<void> { co_await engine.resume_coding("resume-1", project.dir()); });
  // The counter runs on across both runs, so an unchanged 3 means that the second resume took no
  // session.
  EXPECT_EQ(script->sessions.load(), 3);
  EXPECT_EQ(engine.get_project_status("resume-1"), "completed");
}

// ---- the issue-fix queue ----

ordered_json new_issue(const std::filesystem::path& dir, const std::string& title, const std::string& status) {
  NewIssue issue;
  issue.source = "user";
  issue.title = title;
  issue.description = title;
  issue.status = status;
  ordered_json record = create_issue(dir, issue);
  std::this_thread::sleep_for(5ms);  // distinct creation times: the newest is listed first
  return record;
}

// Returns an empty string for an issue that is not stored, so a comparison fails with a readable
// message instead of reading through an empty optional.
std::string issue_status(const std::filesystem::path& dir, const ordered_json& issue) {
  std::optional<ordered_json> record = get_issue(dir, issue["id"].get<std::string>());
  return record ? record->value("status", "") : "";
}

// A session of the issue-fix run: takes what the selector offers on its list (blocked tasks
// are skipped), records the statuses it saw, and claims the task.
OrchestratorOptions issue_session_options(const std::shared_ptr<Script>& script,
                                          std::shared_ptr<std::vector<ordered_json>> lists_seen) {
  // Keeps the pipeline and gates of scripted_options and replaces the session alone. The script's
  // steps are not used here; what a session does depends on the list it finds.
  OrchestratorOptions options = scripted_options(script);
  options.coding_session = [script, lists_seen](const SessionContext& ctx) {
    ++script->sessions;
    // Every claim is accepted, so a task taken by such a session has passed by the time the next
    // iteration looks at the list.
    script->accept_last = true;
    SessionResult result;
    std::filesystem::path file = ctx.project_dir / ".kelvory" / ctx.feature_file_name;
    ordered_json tasks = task_lists::load_features(file);
    // The copy is taken before a task is chosen, which lets the test see the list as the run
    // prepared it, with the blocking in place.
    lists_seen->push_back(tasks);
    auto [task, why] = task_selector::get_next_feature_for_agent(task_selector::records_of(tasks), {}, {}, "agent_0");
    result.summary = why;
    if (!task) {
      result.tokens_used = 0;
      return result;
    }
    result.tokens_used = 50;
    result.attempted_feature_id = (*task)["id"];
    result.features_completed = ordered_json::array({(*task)["id"]});
    return result;
  };
  return options;
}

TEST(ResumeBugFix, FixesTheIssueWithOthersBlockedThenStartsTheNextQueuedIssue) {
  qvtest::ProjectFixture project;
  const auto dir = project.dir();
  // The order of these three calls matters: one queued issue is older than the target and one
  // newer, so the issue that starts next reveals the order of the queue.
  ordered_json queued_old = new_issue(dir, "旧的排队问题", "queued_for_fix");
  ordered_json target = new_issue(dir, "登录失败", "executing");
  ordered_json queued_new = new_issue(dir, "新的排队问题", "queued_for_fix");
  const std::string tid = target["id"];
  // One task for each way the blocking can go: other is open and belongs to a different issue, t1
  // and t2 belong to the target, was-blocked was blocked beforehand, and gave-up has failed. The
  // checks below use these positions, 0 to 4.
  task_lists::save_list(
      dir, TaskList::issue,
      ordered_json::array({{{"id", "other"}, {"issue_id", "x"}, {"passes", false}, {"status", "pending"}},
                           {{"id", "t1"}, {"issue_id", tid}, {"issue_ids", {tid}}, {"passes", false}},
                           {{"id", "t2"}, {"issue_id", tid}, {"passes", false}},
                           {{"id", "was-blocked"}, {"passes", false}, {"status", "blocked"}},
                           {{"id", "gave-up"}, {"passes", false}, {"status", "failed"}}}));
  auto script = std::make_shared<Script>();
  auto lists_seen = std::make_shared<std::vector<ordered_json>>();
  Orchestrator engine(issue_session_options(script, lists_seen));
  qvtest::DevEventLog log(engine, "fix-1");
  // Returns once the slot is seen free. The chained run for the next queued issue may start right
  // after that or already be going, hence the second wait further down.
  run_until_free("fix-1", "issue-fix", [&]() -> http::Task<void> { co_await engine.resume_bug_fix("fix-1", dir); });

  // The first run: one session on t1 with the other unfinished task blocked; the next
  // iteration finds the target's first task passed and completes.
  ASSERT_FALSE(lists_seen->empty());
  const ordered_json& during = lists_seen->front();
  EXPECT_EQ(during[0]["status"], "blocked");
  EXPECT_EQ(during[3]["status"], "blocked");
  EXPECT_EQ(during[4]["status"], "failed") << "a failed task is not revived through blocking";
  auto fix_starts = log.of_type("issue_fix_start");
  // At least one and not exactly one, since the chained run may already have sent its own start
  // event.
  ASSERT_GE(fix_starts.size(), 1u);
  EXPECT_EQ(fix_starts[0]["data"]["issue_id"], tid);
  EXPECT_EQ(fix_starts[0]["origin"], "harness");

  // The newer queued issue was promoted and fixed by the chained run; wait for the chain's end.
  auto body = [&]() -> http::Task<void> {
    // Waits up to 500 times 20 ms, about 10 seconds, for the event that marks the end of the
    // chain. The stored list must not be read before that, as the chained run still changes it.
    for (int i = 0; i < 500 && log.of_type("feature_resume").empty(); ++i) co_await http::sleep_for(20ms);
  };
  http::block_on(body());
  ASSERT_EQ(log.of_type("feature_resume").size(), 1u);
  fix_starts = log.of_type("issue_fix_start");
  ASSERT_GE(fix_starts.size(), 2u);
  EXPECT_EQ(fix_starts[1]["data"]["issue_id"], queued_new["id"]) << "the newest queued issue goes first";

  ordered_json stored = task_lists::load_list(dir, TaskList::issue);
  // A missing task gives the text missing, so a lost entry shows up as a failed comparison and not
  // as a null pointer read.
  auto status_of = [&](const std::string& task_id) {
    const ordered_json* task = task_lists::find_task(stored, task_id);
    return task ? task_lists::task_status(*task) : std::string("missing");
  };
  EXPECT_EQ(status_of("other"), "pending") << "unblocked at the end";
  // Unblocking has to tell the run's own blocks from earlier ones. If it went by the status alone,
  // this task would be opened along with other.
  EXPECT_EQ(status_of("was-blocked"), "blocked") << "blocked before the run: stays blocked";
  EXPECT_EQ(status_of("gave-up"), "failed");
  EXPECT_TRUE(task_lists::task_passes(*task_lists::find_task(stored, "t1")));
  EXPECT_NE(task_lists::find_task(stored, queued_new["id"]), nullptr) << "the promoted issue got its task";
  EXPECT_EQ(issue_status(dir, queued_new), "executing");
  EXPECT_EQ(engine.get_project_status("fix-1"), "completed");
}

TEST(ResumeBugFix, WithoutATargetIssueTheRunCompletesAndAFailureRestoresTheTasks) {
  qvtest::ProjectFixture project;
  const auto dir = project.dir();
  auto script = std::make_shared<Script>();
  auto lists_seen = std::make_shared<std::vector<ordered_json>>();
  Orchestrator engine(issue_session_options(script, lists_seen));
  // The project has no issues yet, so there is no target, and the run must end as completed
  // without a session.
  run_until_free("fix-2", "issue-fix", [&]() -> http::Task<void> { co_await engine.resume_bug_fix("fix-2", dir); });
  EXPECT_EQ(script->sessions.load(), 0);
  EXPECT_EQ(engine.get_project_status("fix-2"), "completed");

  // A session that throws ends the run failed: the executing issue fails and the blocked task
  // is set back.
  ordered_json target = new_issue(dir, "崩溃", "executing");
  task_lists::save_list(dir, TaskList::issue,
                        ordered_json::array({{{"id", "other"}, {"passes", false}},
                                             {{"id", "t"}, {"issue_id", target["id"]}, {"passes", false}}}));
  OrchestratorOptions options = issue_session_options(script, lists_seen);
  // Records the list first and throws afterwards; otherwise nothing would show that the other task
  // was blocked while the session ran.
  options.coding_session = [lists_seen](const SessionContext& ctx) -> SessionResult {
    lists_seen->push_back(task_lists::load_features(ctx.project_dir / ".kelvory" / ctx.feature_file_name));
    throw std::runtime_error("磁盘已满");
  };
  // A second engine on the same project id. The first one's run has freed the slot, so the two do
  // not get in each other's way.
  Orchestrator failing(std::move(options));
  qvtest::DevEventLog log(failing, "fix-2");
  run_until_free("fix-2", "issue-fix", [&]() -> http::Task<void> { co_await failing.resume_bug_fix("fix-2", dir); });
  EXPECT_EQ(failing.get_project_status("fix-2"), "failed");
  ASSERT_FALSE(lists_seen->empty());
  EXPECT_EQ(lists_seen->back()[0]["status"], "blocked");
  // The task was stored without a status field, so this checks through task_status, which reads an
  // open task as pending, that the block did not survive the exception.
  EXPECT_EQ(task_lists::task_status(task_lists::load_list(dir, TaskList::issue)[0]), "pending");
  EXPECT_EQ(issue_status(dir, target), "failed");
  ASSERT_EQ(log.of_type("error").size(), 1u);
  // The text of the exception reaches the user unchanged as the data of a single error event.
  EXPECT_EQ(log.of_type("error")[0]["data"], "磁盘已满");
}

// A session that runs the fake agent tool on the first task its list offers and lets the
// runner register in its run's slot.
SessionResult agent_on_list(const SessionContext& ctx) {
  ordered_json tasks = task_lists::load_features(ctx.project_dir / ".kelvory" / ctx.feature_file_name);
  auto [task, why] = task_selector::get_next_feature_for_agent(task_selector::records_of(tasks), {}, {}, "agent_0");
  SessionResult result;
  result.summary = why;
  if (!task) return result;
  result.attempted_feature_id = (*task)["id"];
  // The event callback holds its own copy of ctx, so it does not depend on the caller's object
  // staying alive as long as the runner does.
  auto runner = std::make_shared<CLIAgentRunner>(
      ctx.project_dir, [ctx](const RunnerEvent& e) { ctx.on_event(ordered_json{{"type", e.type}, {"data", e.data}}); },
      ctx.should_stop, ctx.state);
  // Must come before the call below, which blocks for as long as the agent hangs. Only a runner
  // that is already registered can be reached by a cancel or a force stop in the meantime.
  ctx.set_runner(runner);
  runner->_run_once("", "work on " + task_lists::task_id_text((*task)["id"]));
  result.tokens_used = runner->tokens_used();
  return result;
}

// Both runs belong to one project but occupy different slots, dev and issue-fix. Each starts its
// own process of the fake agent, and the process ids show which of them a cancel really ends.
TEST(ResumeBugFix, CancellingTheIssueFixRunLeavesTheDevRunsAgentAlive) {
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json", ordered_json::object());
  const auto dir = project.dir();
  task_lists::save_list(dir, TaskList::feature, pending_tasks({1}));
  ordered_json target = new_issue(dir, "按钮无响应", "executing");
  ordered_json queued = new_issue(dir, "排队中", "queued_for_fix");
  task_lists::save_list(dir, TaskList::issue,
                        ordered_json::array({{{"id", "t"}, {"issue_id", target["id"]}, {"passes", false}},
                                             {{"id", "other"}, {"passes", false}}}));
  qvtest::FakeAgent agent;
  // The agent prints its init line and then hangs, so neither run can end by itself; what ends it
  // must be the cancel or the force stop.
  agent.set_scenario({{"steps", {{{"out", R"({"type":"system","subtype":"init","session_id":"s1"})"}}, {{"hang", true}}}}});
  OrchestratorOptions options;
  options.coding_session = agent_on_list;
  options.pipeline = [](PipelineInput) -> http::Task<PipelineOutcome> {
    co_return PipelineOutcome{ordered_json::array()};
  };
  Orchestrator engine(std::move(options));
  qvtest::DevEventLog log(engine, "both");
  // Stays -1 when no agent shows up in time. The coroutine then returns early, and the fatal
  // checks after block_on report it.
  int dev_pid = -1;
  int fix_pid = -1;
  auto scenario = [&]() -> http::Task<void> {
    StartOutcome started = co_await engine.start_project("both", dir, "build it");
    EXPECT_TRUE(started.started);
    for (int i = 0; i < 500 && agent.record().is_null(); ++i) co_await http::sleep_for(20ms);
    if (agent.record().is_null()) co_return;
    dev_pid = agent.record()["pid"].get<int>();
    // Taken before the issue-fix run starts, so the later check reads the dev run's own state,
    // whatever the engine returns for this id by then.
    std::shared_ptr<ProjectState> dev_state = engine.find_project("both");
    // Spawned and not awaited, because the two runs have to overlap and this coroutine must be
    // free to cancel one of them.
    http::spawn(engine.resume_bug_fix("both", dir));
    for (int i = 0; i < 500; ++i) {
      ordered_json record = agent.record();
      // The record still shows the dev agent until the second process has written its own, so a
      // different process id is the sign that the issue-fix agent is up.
      if (!record.is_null() && record["pid"].get<int>() != dev_pid) {
        fix_pid = record["pid"].get<int>();
        break;
      }
      co_await http::sleep_for(20ms);
    }
    if (fix_pid < 0) co_return;
    co_await cli_task_manager().cancel_task("both", "issue-fix");
    for (int i = 0; i < 500 && cli_task_manager().has_running_task("both", "issue-fix"); ++i)
      co_await http::sleep_for(20ms);
    // A fixed pause, since the thing to rule out is an event that must not happen: the queue
    // moving on to the next issue after a cancel.
    co_await http::sleep_for(300ms);  // the queue step after the run's end
    EXPECT_EQ(dev_state->run_status(), RunStatus::running) << "the dev run's state is not the issue-fix run's";
    // False means that the process was still there after the full 200 ms, so the cancel did not
    // reach across to the other slot.
    EXPECT_FALSE(qvtest::process_gone_within(dev_pid, 200ms)) << "the dev run's agent lives on";
    co_await engine.force_stop("both");
    for (int i = 0; i < 500 && cli_task_manager().has_running_task("both", "dev"); ++i) co_await http::sleep_for(20ms);
  };
  http::block_on(scenario());
  ASSERT_GT(dev_pid, 0);
  ASSERT_GT(fix_pid, 0);
  // Checked outside the coroutine and with a wide limit, because a process may take a moment to
  // disappear after its run has given up the slot.
  EXPECT_TRUE(qvtest::process_gone_within(fix_pid, 10s));
  EXPECT_TRUE(qvtest::process_gone_within(dev_pid, 10s)) << "the force stop ends the dev agent";
  auto cancelled = log.of_type("execution_cancelled");
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled[0]["data"]["source"], "issue");
  EXPECT_EQ(cancelled[0]["data"]["message"], ISSUE_FIX_CANCELLED_MESSAGE);
  EXPECT_EQ(issue_status(dir, target), "cancelled");
  EXPECT_EQ(issue_status(dir, queued), "queued_for_fix") << "a stopped queue starts no next issue";
  // Position 1 is the task called other. A cancelled run has to lift its blocks just as a finished
  // or failed one does.
  EXPECT_EQ(task_lists::task_status(task_lists::load_list(dir, TaskList::issue)[1]), "pending");
}

}  // namespace
}  // namespace quorvanel
