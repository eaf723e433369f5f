/*
 * Checks the engine and the per-project state on temp projects, from the progress figures through
 * the control calls to a whole run. The state tests store a task list and read the figures back
 * through get_progress. The control and run tests listen to the events of project "p" and compare
 * them with the state. In the run test fake_agent_session takes the place of the coding session,
 * so the slot, the refused second start and the force stop act on a real child process. The
 * listener has to be registered before the start, or the first events would be missed.
 */
#include "backend/orchestration/orchestrator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/task.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/task_selector.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/process_object.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Writes open tasks 1 to count with the priority equal to the id, so the selector's first choice
// is known: the run test expects task 1.
void write_tasks(const std::filesystem::path& project, int count) {
  ordered_json tasks = ordered_json::array();
  for (int id = 1; id <= count; ++id)
    tasks.push_back(ordered_json{{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id},
                                 {"passes", false}});
  task_lists::save_list(project, task_lists::TaskList::feature, tasks);
  // The metadata a run makes sure of before it codes.
  qvtest::write_file(project / ".kelvory" / "project-meta.json", "{}");
}

TEST(ProjectStateTest, ProgressCountsActiveTasksAndTheFailureWindow) {
  qvtest::TempDir project;
  ProjectState state("p", project.path());
  // No task list has been stored yet, so this covers the percentage of a total of zero, which must
  // be 0.
  EXPECT_EQ(state.get_progress()["percent"], 0);
  EXPECT_EQ(state.get_progress()["total"], 0);
  task_lists::save_list(project.path(), task_lists::TaskList::feature,
                        ordered_json::parse(R"([{"id":1,"passes":true},{"id":2,"status":"failed"},{"id":3}])"));
  ordered_json progress = state.get_progress();
  // The failed task is left out of the total and counted apart. Tasks 1 and 3 make 2, one of them
  // is done, so the percentage is 50.
  EXPECT_EQ(progress["feature_total"], 2);
  EXPECT_EQ(progress["feature_done"], 1);
  EXPECT_EQ(progress["feature_failed"], 1);
  EXPECT_EQ(progress["percent"], 50.0);
  // The argument is a time in seconds. The failures at 1000, 1100 and 1300 share one window, its
  // edge of 300 s included, so the third returns true. 1301 is 301 s after the start, so it opens
  // a new window with a count of 1.
  EXPECT_FALSE(state.record_validation_failure(1000));
  EXPECT_FALSE(state.record_validation_failure(1100));
  EXPECT_TRUE(state.record_validation_failure(1300));
  EXPECT_FALSE(state.record_validation_failure(1301)) << "more than 300 s after the window start: a new window";
  EXPECT_EQ(state.validation_failure_count(), 1);
}

// The unfinished tasks whose dependencies lead to a failed one, over any chain and any cycle.
TEST(ProjectStateTest, TasksWaitingOnAFailedOneAreCountedOverChainsAndCycles) {
  // In the first row task 2 names the failed task 1 and task 3 names task 2, so two wait, while
  // task 4 depends on nothing. The two cycles that reach a failed task differ in which member
  // names it, so a walk that settles a task as not waiting while its cycle is still open gets one
  // of them wrong.
  const struct {
    const char* what;
    std::string tasks;
    int waiting;
  } cases[] = {
      {"direct and over another task", R"([{"id":1,"status":"failed"},{"id":2,"depends_on":[1]},{"id":3,"depends_on":[2]},{"id":4}])", 2},
      {"a cycle whose later task names the failed one",
       R"([{"id":1,"depends_on":[2]},{"id":2,"depends_on":[1,9]},{"id":9,"status":"failed"}])", 2},
      {"a cycle whose first task names the failed one",
       R"([{"id":1,"depends_on":[2,9]},{"id":2,"depends_on":[1]},{"id":9,"status":"failed"}])", 2},
      {"a cycle that reaches nothing failed", R"([{"id":1,"depends_on":[2]},{"id":2,"depends_on":[1]},{"id":9,"status":"failed"}])", 0},
      {"a passed dependent does not wait", R"([{"id":1,"status":"failed"},{"id":2,"depends_on":[1],"passes":true}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir project;
    ProjectState state("p", project.path());
    task_lists::save_list(project.path(), task_lists::TaskList::feature, ordered_json::parse(c.tasks));
    EXPECT_EQ(state.get_progress()["feature_waiting_on_failed"], c.waiting);
  }
  // A chain far longer than any stack would hold in frames of its own.
  ordered_json chain = ordered_json::array({ordered_json{{"id", 0}, {"status", "failed"}}});
  // Each task depends on the one before it, so all 50000 lead back to task 0. Walking the chain
  // anew for each task would take about 1.25 billion steps, so this row also shows whether results
  // are reused.
  for (int id = 1; id <= 50000; ++id) chain.push_back(ordered_json{{"id", id}, {"depends_on", {id - 1}}});
  qvtest::TempDir project;
  ProjectState state("p", project.path());
  task_lists::save_list(project.path(), task_lists::TaskList::feature, chain);
  EXPECT_EQ(state.get_progress()["feature_waiting_on_failed"], 50000);
}

TEST(OrchestratorControl, OperationsWithoutARunningStateChangeNothing) {
  qvtest::TempDir project;
  Orchestrator engine;
  std::vector<ordered_json> events;
  auto registration = engine.listener_context("p", [&](const ordered_json& e) { events.push_back(e); });
  // Project "p" is not registered yet, so these calls meet an unknown name and must neither throw
  // nor create a state.
  engine.pause_project("p");
  EXPECT_FALSE(engine.resume_in_place("p"));
  EXPECT_FALSE(engine.get_project_state("p").has_value());
  EXPECT_TRUE(engine.get_recent_logs("p").empty());
  auto state = engine.register_project(std::make_shared<ProjectState>("p", project.path()));
  // The project is known from here on, but none of these statuses is running, so a pause has to
  // leave each one as it is.
  for (RunStatus status : {RunStatus::idle, RunStatus::paused, RunStatus::stopped, RunStatus::completed, RunStatus::failed}) {
    state->set_status(status);
    engine.pause_project("p");
    EXPECT_EQ(state->run_status(), status);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(engine.resume_in_place("p")) << "paused without a live agent";
  // Failed is the last status the loop has set, so the refused resume has changed nothing.
  EXPECT_EQ(state->run_status(), RunStatus::failed);
  ordered_json shown = *engine.get_project_state("p");
  EXPECT_EQ(shown["status"], "failed");
  EXPECT_TRUE(shown.contains("quality_total"));
}

// 50 writers of one task list, each through modify_list: no update is lost.
TEST(OrchestratorTaskList, ConcurrentWritersLoseNoUpdate) {
  qvtest::TempDir project;
  write_tasks(project.path(), 1);
  std::vector<std::thread> writers;
  for (int i = 0; i < 50; ++i)
    writers.emplace_back([&] {
      task_lists::modify_list(project.path(), task_lists::TaskList::feature, [](ordered_json& tasks) {
        // The first writer starts from 0, as write_tasks sets no retry_count. Reading and writing
        // happen inside one callback; with separate loads and saves two threads could both read 7
        // and both write 8.
        tasks[0]["retry_count"] = tasks[0].value("retry_count", 0) + 1;
        return true;
      });
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(task_lists::load_list(project.path(), task_lists::TaskList::feature)[0]["retry_count"], 50);
}

// A coding session that runs the fake agent tool on the first executable task, as the real
// session will: it selects, marks the task, lets the runner register in the slot and runs.
SessionResult fake_agent_session(const SessionContext& ctx) {
  ordered_json tasks = task_lists::load_list(ctx.project_dir, task_lists::TaskList::feature);
  auto [task, why] = task_selector::get_next_feature_for_agent(task_selector::records_of(tasks), {}, {}, "agent_0");
  SessionResult result;
  // The reason is kept even when no task is found, so such a session returns with a summary but
  // without an attempted task.
  result.summary = why;
  if (!task) return result;
  result.attempted_feature_id = (*task)["id"];
  ctx.on_event(ordered_json{{"type", "feature_locked"}, {"data", {{"feature_id", (*task)["id"]}}}});
  // The callback holds its own copy of ctx, because the slot shares the runner and may keep it
  // longer than this function runs.
  auto runner = std::make_shared<CLIAgentRunner>(
      ctx.project_dir, [ctx](const RunnerEvent& e) { ctx.on_event(ordered_json{{"type", e.type}, {"data", e.data}}); },
      ctx.should_stop, ctx.state);
  // _run_once blocks until the agent ends, so the runner has to be in the slot before it.
  // Otherwise a force stop would find nothing to end.
  ctx.set_runner(runner);
  runner->_run_once("", "work on " + (*task)["description"].get<std::string>());
  result.tokens_used = runner->tokens_used();
  result.features_completed = ordered_json::array({(*task)["id"]});
  return result;
}

// One run is started and kept alive by an agent that hangs. A second start for the same project
// has to be refused without touching the first, and then the force stop has to end both the run
// and the process.
TEST(OrchestratorRun, ARefusedStartKeepsTheLiveRunAndAForceStopLeavesNoAgent) {
  qvtest::TempDir project;
  write_tasks(project.path(), 5);
  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {{{"out", R"({"type":"system","subtype":"init","session_id":"s1"})"}}, {{"hang", true}}}}});
  OrchestratorOptions options;
  options.coding_session = fake_agent_session;
  // The session is part of the options, so it must be set before the process-wide engine is made
  // from them. orchestrator() then returns that engine.
  make_process_object<Orchestrator>(std::move(options));
  Orchestrator& engine = orchestrator();
  std::vector<std::string> types;
  std::mutex types_mu;
  auto registration = engine.listener_context("p", [&](const ordered_json& e) {
    std::lock_guard lock(types_mu);
    types.push_back(e["type"].get<std::string>());
  });
  int agent_pid = -1;
  // The steps run as a coroutine under block_on. They use EXPECT and not ASSERT, because the plain
  // return inside ASSERT is not allowed in a coroutine; where the test cannot go on, it leaves by
  // co_return.
  auto scenario = [&]() -> http::Task<void> {
    auto ready = std::make_shared<RunReadySignal>();
    StartOutcome first = co_await engine.start_project("p", project.path(), "build it", "create", ready);
    EXPECT_TRUE(first.started);
    EXPECT_TRUE(co_await ready->wait(2s));
    EXPECT_TRUE(ready->started());
    std::shared_ptr<ProjectState> live = engine.find_project("p");
    // Waits up to about 10 s (500 times 20 ms) for the agent's record, which proves that the
    // process exists and gives its pid.
    for (int i = 0; i < 500 && agent.record().is_null(); ++i) co_await http::sleep_for(20ms);
    if (agent.record().is_null()) {
      std::string seen_types;
      {
        std::lock_guard lock(types_mu);
        for (const auto& t : types) seen_types += t + " ";
      }
      ADD_FAILURE() << "the fake agent did not start; events: " << seen_types;
      // The run is stopped before leaving early, so that it does not outlive the test.
      co_await engine.force_stop("p");
      co_return;
    }
    agent_pid = agent.record()["pid"].get<int>();
    auto second_ready = std::make_shared<RunReadySignal>();
    StartOutcome second = co_await engine.start_project("p", project.path(), "again", "create", second_ready);
    EXPECT_FALSE(second.started);
    EXPECT_EQ(second.error, DEV_SLOT_BUSY_MESSAGE);
    EXPECT_FALSE(second_ready->started());
    EXPECT_EQ(engine.find_project("p"), live) << "the refused start registered nothing";
    EXPECT_EQ(live->run_status(), RunStatus::running);
    EXPECT_EQ(live->current_feature_id(), 1);
    co_await engine.force_stop("p");
    EXPECT_EQ(live->run_status(), RunStatus::stopped);
  };
  http::block_on(scenario());
  // The pid is still -1 if the scenario gave up early, and checking such a number for a live
  // process would prove nothing.
  ASSERT_GT(agent_pid, 0);
  EXPECT_TRUE(qvtest::process_gone_within(agent_pid, 10s)) << "no agent process survives the stop";
  std::vector<std::string> seen;
  {
    std::lock_guard lock(types_mu);
    seen = types;
  }
  // Gives the position of the first event of a type, or seen.size() if there is none. The ASSERT
  // shows that force_stop came, and the comparisons after it then show that the other types came
  // too, and in this order.
  auto at = [&](const std::string& type) { return std::find(seen.begin(), seen.end(), type) - seen.begin(); };
  ASSERT_LT(at("force_stop"), static_cast<long>(seen.size()));
  EXPECT_LT(at("status"), at("session_start"));
  EXPECT_LT(at("session_start"), at("feature_locked"));
  EXPECT_LT(at("feature_locked"), at("force_stop"));
  EXPECT_EQ(seen.back(), "status");
  // The log is flushed before it is read, so that lines still waiting to be written are there.
  engine.flush_agent_log();
  EXPECT_FALSE(engine.get_recent_logs("p").empty());
  EXPECT_FALSE(std::filesystem::exists(project.path() / ".kelvory" / "locks" / "feature_1.lock"));
}

}  // namespace
}  // namespace quorvanel
