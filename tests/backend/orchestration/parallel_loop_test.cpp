/*
 * Runs the parallel loop of the process-wide engine on temp projects, with the sessions, pipeline,
 * initializer and gate replaced through OrchestratorOptions. A test writes tasks and metadata,
 * makes the engine together with an event log, and lets run_parallel_to_end start the run and wait
 * until its slot is free. After that it compares the events, the stored pause reason and the
 * project state. The batch tests use plain functions as agents, while the control tests use child
 * processes so that pause, resume and stop have something real to act on.
 */
#include "backend/orchestration/parallel_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/task.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/orchestration/engine_run_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using qvtest::out_step;
namespace fs = std::filesystem;

// With passed set, the run finds nothing left to do and completes without a batch. A count of 0
// stores an empty list, which the table below then replaces with a list of its own.
void parallel_tasks(const fs::path& project, int count, bool passed = false) {
  ordered_json tasks = ordered_json::array();
  for (int id = 1; id <= count; ++id)
    tasks.push_back(ordered_json{{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id},
                                 {"passes", passed}});
  task_lists::save_list(project, task_lists::TaskList::feature, tasks);
  // The metadata a run makes sure of before it codes.
  qvtest::write_file(project / ".kelvory" / "project-meta.json", "{}");
}

// "agent_2" gives 2: the text after the underscore is read as a number. An id without a number
// there makes stoi throw, which would show up as a failed agent.
int agent_index(const SessionContext& ctx) { return std::stoi(ctx.agent_id.substr(ctx.agent_id.find('_') + 1)); }

// A pipeline that accepts every claimed task (passes true on the list), or none.
PipelineReplacement parallel_pipeline(bool accept, std::atomic<int>* calls = nullptr) {
  // The counter is held as a pointer, so it has to outlive the run that uses the pipeline.
  return [accept, calls](PipelineInput input) -> http::Task<PipelineOutcome> {
    if (calls) ++*calls;
    ordered_json claimed = input.session.features_completed;
    // A refusal returns an empty list and leaves the stored tasks alone. The claims thus stay
    // without a result, which is what the fuse counts as validation failures.
    if (!accept) co_return PipelineOutcome{ordered_json::array()};
    // The change goes through modify_list, so reading, marking and saving form one step against
    // other writers of the list.
    task_lists::modify_list(input.feature_list, [&](ordered_json& tasks) {
      for (auto& task : tasks)
        for (const auto& id : claimed)
          if (task_lists::same_task_id(task["id"], id)) {
            task["passes"] = true;
            task["status"] = "completed";
          }
      return true;
    });
    co_return PipelineOutcome{claimed};
  };
}

// The process-wide engine made of `options`, and the log of project "p"'s events.
std::unique_ptr<qvtest::DevEventLog> parallel_engine_with_log(OrchestratorOptions options) {
  // The engine has to be in place before the log is made, because the log is bound to whatever
  // orchestrator() returns at that moment.
  make_process_object<Orchestrator>(std::move(options));
  return std::make_unique<qvtest::DevEventLog>(orchestrator(), "p");
}

// Starts the parallel run of project "p" on the process-wide engine and waits (bounded) until
// its "dev" slot is free. `during` runs on the loop while the run goes on.
void run_parallel_to_end(const fs::path& dir, int max_parallel = 3, std::function<http::Task<void>()> during = {}) {
  auto scenario = [&]() -> http::Task<void> {
    StartOutcome started = co_await orchestrator().start_project_parallel("p", dir, "build it", "create", max_parallel);
    EXPECT_TRUE(started.started) << started.error;
    // The callback is awaited before the wait below, so it can pause, resume or stop the run while
    // it is live. An empty one is skipped, as calling an empty std::function throws.
    if (during) co_await during();
    // 3000 rounds of 20 ms bound the wait to about a minute, so a run that hangs fails the test
    // and does not block it for good.
    for (int i = 0; i < 3000 && cli_task_manager().has_running_task("p", "dev"); ++i) co_await http::sleep_for(20ms);
    EXPECT_FALSE(cli_task_manager().has_running_task("p", "dev")) << "the run did not end";
  };
  http::block_on(scenario());
}

// A session rule of the table: what agent `i` answers in batch `session`.
using AgentRule = std::function<SessionResult(const SessionContext& ctx, int index, int64_t session)>;

// No tokens, no attempted task and no claim: a batch in which every agent answers like this ends
// the run.
SessionResult parallel_idle(const SessionContext&, int, int64_t) { return SessionResult{}; }
// Tokens and an attempted task, but no claim. Such an agent did work, so the loop goes on to the
// next batch and stops at a cap, not after the first batch as with idle agents.
SessionResult parallel_tokens_only(const SessionContext&, int, int64_t) {
  SessionResult r;
  r.tokens_used = 10;
  r.attempted_feature_id = 1;
  return r;
}
// Agent i of batch s claims task (s - 1) * 3 + i + 1.
SessionResult parallel_claims(const SessionContext&, int index, int64_t session) {
  SessionResult r;
  r.tokens_used = 10;
  r.cost_usd = 0.5;
  // Agent 1 of batch 2 gets (2 - 1) * 3 + 1 + 1 = 5. The factor 3 matches the default max_parallel
  // of run_parallel_to_end; with another number of agents the ids would overlap or leave gaps.
  r.attempted_feature_id = (session - 1) * 3 + index + 1;
  r.features_completed = ordered_json::array({r.attempted_feature_id});
  return r;
}

// One row stands for one whole run: first what the project and its agents are given, then what the
// events and the stored pause reason must show. The number of batches is the number of session_end
// events.
struct BatchCase {
  const char* name;
  int tasks;
  bool tasks_passed;
  AgentRule rule;
  bool accept;
  ordered_json project_config;
  // Expected.
  std::string final_status;
  size_t batches;
  std::string pause_event;  // the last event before the final status ("" none)
  std::string message;      // that event's message
  std::string pause_reason_type;  // "" none
  ordered_json task_list = nullptr;  // given in place of `tasks` made tasks
};

TEST(ParallelLoopBatches, EndByTheirRules) {
  // Six tasks and three agents make two batches. Nine tasks let the three rejected batches claim
  // new ids each time: 1 to 3, 4 to 6 and 7 to 9. The two rows with a cap differ in max_sessions:
  // without it the run stops after 10 batches and stores no reason, with the value 2 it stops
  // after 2 and stores one.
  const std::vector<BatchCase> cases = {
      {"idle agents end the run without a pause reason", 2, false, parallel_idle, true, nullptr, "paused", 1, "", "", ""},
      {"every task done: completed before a batch", 2, true, parallel_idle, true, nullptr, "completed", 0, "", "", ""},
      {"accepted claims complete the run", 6, false, parallel_claims, true, nullptr, "completed", 2, "", "", ""},
      {"tokens without claims reach the batch cap", 2, false, parallel_tokens_only, true, nullptr, "paused", 10,
       "retry_exhausted", "并行模式连续 10 轮无任务完成，项目已暂停", ""},
      {"the no-progress cap", 2, false, parallel_tokens_only, true, ordered_json{{"max_sessions", 2}}, "paused", 2,
       "retry_exhausted", "并行模式连续 2 轮无任务完成，项目已暂停（安全上限 2）", "no_progress_limit"},
      {"three rejected batches with claims trip the fuse", 9, false, parallel_claims, false, nullptr, "paused", 3,
       "global_fuse_triggered", "", ""},
      // What is left waits on a failed task: the run is over, failed as none passed.
      {"idle agents with what is left behind a failed task", 0, false, parallel_idle, true, nullptr, "failed", 1, "", "",
       "",
       ordered_json::array({{{"id", 1}, {"description", "task 1"}, {"priority", 1}, {"status", "failed"}, {"passes", false}},
                            {{"id", 2}, {"description", "task 2"}, {"priority", 2}, {"depends_on", {1}}, {"passes", false}}})},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir project;
    parallel_tasks(project.path(), c.tasks, c.tasks_passed);
    if (!c.task_list.is_null()) task_lists::save_list(project.path(), task_lists::TaskList::feature, c.task_list);
    if (!c.project_config.is_null()) ProjectConfig(project.path()).update(c.project_config);
    OrchestratorOptions options;
    AgentRule rule = c.rule;
    // The session number in the state is the batch number, shared by all agents of the batch. The
    // rule is captured by value, because the process-wide engine may keep this callback after the
    // loop round has ended.
    options.coding_session = [rule](const SessionContext& ctx) {
      return rule(ctx, agent_index(ctx), ctx.state->current_session());
    };
    options.pipeline = parallel_pipeline(c.accept);
    auto events = parallel_engine_with_log(std::move(options));
    run_parallel_to_end(project.path());

    std::vector<ordered_json> all = events->events();
    ASSERT_FALSE(all.empty());
    // The final status must be the very last event, so nothing may be reported after the run has
    // ended.
    EXPECT_EQ(all.back(), (ordered_json{{"type", "status"}, {"data", c.final_status}}));
    EXPECT_EQ(events->of_type("session_end").size(), c.batches);
    for (const auto& end : events->of_type("session_end")) EXPECT_EQ(end["data"]["parallel"], true);
    ASSERT_FALSE(events->of_type("parallel_mode").empty());
    EXPECT_EQ(events->of_type("parallel_mode")[0]["data"]["message"], "启动 3 个并行 agents");
    if (c.pause_event.empty()) {
      EXPECT_TRUE(events->of_type("retry_exhausted").empty());
      EXPECT_TRUE(events->of_type("global_fuse_triggered").empty());
    } else {
      std::vector<ordered_json> causes = events->of_type(c.pause_event);
      ASSERT_EQ(causes.size(), 1u);
      if (!c.message.empty()) {
        EXPECT_EQ(causes[0]["data"]["message"], c.message);
      }
      auto at = std::find(all.begin(), all.end(), causes[0]);
      // Both iterators point into the same copy of the log, so comparing them compares the order
      // of the events. The cause of the pause must come after the last batch has been closed.
      EXPECT_GT(at, std::find(all.begin(), all.end(), events->of_type("session_end").back())) << "after the last batch";
      // The fuse ends the run at once: its pause status is the last event.
      if (c.pause_event == "global_fuse_triggered") {
        // A distance of 2 from the end leaves room for the fuse event and the status after it, and
        // for nothing in between.
        EXPECT_EQ(all.end() - at, 2);
        EXPECT_EQ(causes[0]["data"], (ordered_json{{"reason", "validation_failures_exceeded"}, {"failure_count", 3}}));
      }
    }
    // Loading gives null when no reason was stored. The fuse row expects null as well, so a pause
    // event does not by itself mean that a reason is on disk.
    ordered_json reason = dev_data::load_pause_reason(project.path());
    if (c.pause_reason_type.empty()) {
      EXPECT_TRUE(reason.is_null()) << reason.dump();
    } else {
      ASSERT_TRUE(reason.is_object());
      EXPECT_EQ(reason["detail"]["type"], c.pause_reason_type);
    }
  }
}

// One agent in each batch works and two fail in different ways. The batch must keep the good
// result, report both failures under the right agent, and go on.
TEST(ParallelLoopBatches, SumAgentsAndTagTheirEvents) {
  qvtest::TempDir project;
  parallel_tasks(project.path(), 6);
  OrchestratorOptions options;
  // agent_1 raises, agent_2 meets a model error; agent_0 claims a task and talks.
  options.coding_session = [](const SessionContext& ctx) -> SessionResult {
    int index = agent_index(ctx);
    // A throw from one agent must not end the batch. This one becomes agent_error, while the
    // CLIAPIError below becomes api_error with its type.
    if (index == 1) throw std::runtime_error("boom");
    if (index == 2) throw CLIAPIError("rate_limit", "too many requests", "429", 2);
    ctx.on_event(ordered_json{{"type", "agent_text"}, {"data", {{"text", "hi"}}}});
    SessionResult r;  // batch s: task s
    r.tokens_used = 10;
    // Batch s claims task s, so the six tasks need six batches, and each kind of event is expected
    // six times.
    r.attempted_feature_id = ctx.state->current_session();
    r.features_completed = ordered_json::array({r.attempted_feature_id});
    return r;
  };
  std::atomic<int> pipeline_calls{0};
  options.pipeline = parallel_pipeline(true, &pipeline_calls);
  auto events = parallel_engine_with_log(std::move(options));
  run_parallel_to_end(project.path());

  // Each batch gets one task done (by agent_0), so six batches complete the run.
  EXPECT_EQ(events->events().back(), (ordered_json{{"type", "status"}, {"data", "completed"}}));
  // The pipeline gets the combined result of a batch, not one call for each agent.
  EXPECT_EQ(pipeline_calls.load(), 6) << "one pipeline call per batch";
  ASSERT_EQ(events->of_type("session_end").size(), 6u);
  ordered_json first_end = events->of_type("session_end")[0]["data"];
  EXPECT_EQ(first_end["tokens_used"], 10) << "failed agents count 0 tokens";
  EXPECT_EQ(first_end["features_completed"], ordered_json::array({1}));
  EXPECT_EQ(events->of_type("agent_error").size(), 6u);
  // Here the agent's id is part of the data. On agent_text, which the agent sent itself, it stands
  // beside the type, as the loop below expects.
  EXPECT_EQ(events->of_type("agent_error")[0]["data"], (ordered_json{{"agent_id", "agent_1"}, {"error", "boom"}}));
  ASSERT_EQ(events->of_type("api_error").size(), 6u);
  ordered_json api = events->of_type("api_error")[0]["data"];
  EXPECT_EQ(api["agent_id"], "agent_2");
  EXPECT_EQ(api["error_type"], "rate_limit");
  EXPECT_EQ(api["is_model_error"], true);
  for (const auto& text : events->of_type("agent_text")) EXPECT_EQ(text["agent_id"], "agent_0") << text.dump();
  EXPECT_EQ(events->of_type("agent_text").size(), 6u);
}

// The project starts without a task list or metadata, so the run has to call the initializer
// before its first batch.
TEST(ParallelLoopBatches, TheInitializerRunsFirstWithTheHarnessOrigin) {
  qvtest::TempDir project;
  OrchestratorOptions options;
  // The gate passes and the contract registry is empty, so the check after the initializer has
  // nothing to hold the run back.
  options.stage_gate = std::make_shared<qvtest::GivenGate>(ordered_json{{"passed", true}});
  options.contract_registry = std::make_shared<qvtest::GivenContracts>(std::map<std::string, ordered_json>{});
  options.initializer = [](const SessionContext& ctx, const std::string&, const std::string&) {
    // The one task is written as already passed, so the run completes right after the initializer
    // and no coding session is needed.
    parallel_tasks(ctx.project_dir, 1, true);  // with the metadata, as an initializer writes it
    return ordered_json{{"success", true}, {"tokens_used", 7}};
  };
  auto events = parallel_engine_with_log(std::move(options));
  run_parallel_to_end(project.path());
  ASSERT_EQ(events->of_type("validation_start").size(), 1u);
  // In this event the origin is inside the data, next to the stage.
  EXPECT_EQ(events->of_type("validation_start")[0]["data"], (ordered_json{{"stage", "after_initializer"}, {"origin", "harness"}}));
  ASSERT_EQ(events->of_type("init_complete").size(), 1u);
  ASSERT_EQ(events->of_type("session_start").size(), 1u);
  EXPECT_EQ(events->of_type("session_start")[0]["data"], (ordered_json{{"session", 2}, {"parallel", true}}))
      << "the initializer counts as session 1";
  EXPECT_EQ(events->events().back(), (ordered_json{{"type", "status"}, {"data", "completed"}}));
}

TEST(ParallelLoopMilestones, AgentsBeyondTheAvailableMilestonesGetNone) {
  // The pure assignment, over the counts that matter.
  const std::vector<ordered_json> three = {{{"domain", "auth"}}, {{"domain", "pay"}}, {{"domain", "ui"}}};
  // The second entry has no domain and is skipped, so with three agents agent_0 alone gets one.
  // With three milestones and two agents the last milestone stays unassigned.
  const std::vector<ordered_json> no_domain = {{{"domain", "auth"}}, {{"name", "x"}}};
  EXPECT_TRUE(assign_milestone_agents({}, 3).empty());
  EXPECT_EQ(assign_milestone_agents(three, 2), (std::map<std::string, std::string>{{"agent_0", "auth"}, {"agent_1", "pay"}}));
  EXPECT_EQ(assign_milestone_agents(no_domain, 3), (std::map<std::string, std::string>{{"agent_0", "auth"}}));

  // A run: two available milestones (a third waits on one of them), three agents.
  qvtest::TempDir project;
  parallel_tasks(project.path(), 2);
  // This replaces the empty metadata that parallel_tasks has written, so it has to come after that
  // call. The milestone report depends on auth, which is not done, so two are available and
  // agent_2 goes without.
  qvtest::write_file(project.path() / ".kelvory" / "project-meta.json",
                     ordered_json{{"milestones",
                                   {{{"domain", "auth"}},
                                    {{"domain", "pay"}},
                                    {{"domain", "report"}, {"depends_on", {"auth"}}}}}}
                         .dump());
  std::mutex mu;
  std::map<std::string, std::optional<std::string>> seen;
  std::set<std::string> modes;
  OrchestratorOptions options;
  options.coding_session = [&](const SessionContext& ctx) {
    // The agents of a batch run at the same time, so the shared map and set are filled under a
    // lock.
    std::lock_guard lock(mu);
    seen[ctx.agent_id] = ctx.my_milestone_domain;
    modes.insert(ctx.mode);
    EXPECT_TRUE(ctx.lock_manager) << "the run's one lock manager";
    // An empty result makes every agent idle, so the run ends after one batch and the map holds a
    // single assignment for each agent.
    return SessionResult{};
  };
  options.pipeline = parallel_pipeline(true);
  auto events = parallel_engine_with_log(std::move(options));
  run_parallel_to_end(project.path());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::map<std::string, std::optional<std::string>>{
                      {"agent_0", "auth"}, {"agent_1", "pay"}, {"agent_2", std::nullopt}}));
  EXPECT_EQ(modes, std::set<std::string>{"parallel"});
  // The assignment can still be read from the state after the run. Agents without a milestone have
  // no entry there, while their session sees an empty optional.
  EXPECT_EQ(orchestrator().find_project("p")->milestone_agent_map(),
            (std::map<std::string, std::string>{{"agent_0", "auth"}, {"agent_1", "pay"}}));
}

// A coding session that runs the fake agent in its stream-JSON mode on the agent's own task
// (agent i: task i + 1), its runner added to the "dev" slot; the task claimed when it ends.
SessionResult parallel_fake_agent_session(const SessionContext& ctx) {
  const ordered_json id = agent_index(ctx) + 1;
  auto runner = qvtest::session_coder_runner(ctx);
  // Blocks until the agent's conversation is over. A pause and a resume happen inside this call,
  // so the session does not return in between.
  runner->run_persistent("", "work on task " + id.dump());
  SessionResult result;
  result.attempted_feature_id = id;
  result.tokens_used = runner->tokens_used();
  // A stopped session claims nothing. Otherwise the pipeline, which accepts every claim in these
  // tests, would mark a task as passed though its agent was ended halfway.
  if (!ctx.should_stop()) result.features_completed = ordered_json::array({id});
  return result;
}

// Waits on the loop until `done` or about 20 s.
http::Task<bool> parallel_wait_for(std::function<bool()> done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await http::sleep_for(20ms);
  // The condition is asked once more after the loop, so one that came true during the last sleep
  // still counts.
  co_return done();
}

size_t parallel_agents_with(const qvtest::DevEventLog& events, const std::string& type, const std::string& text_field = "",
                            const std::string& text = "") {
  // Counts different agents, not events, so an agent that sends the same text twice counts once.
  // Without a text_field every event of the type is taken.
  std::set<std::string> agents;
  for (const auto& e : events.of_type(type))
    if (text_field.empty() || e["data"].value(text_field, "") == text) agents.insert(e.value("agent_id", ""));
  return agents.size();
}

// Three agents are paused in the middle of a turn and resumed, and all of it has to happen within
// one batch and on the processes that were already running.
TEST(ParallelLoopControl, PauseAndResumeInPlaceReachEveryAgent) {
  qvtest::TempDir project;
  parallel_tasks(project.path(), 3);
  qvtest::FakeAgent agent;
  // The first turn speaks, waits for the interrupt and then closes with a result. The second turn
  // is played when the agent is resumed, so "part two" proves that the same conversation went on.
  agent.set_scenario({{"turns",
                       {{out_step(qvtest::assistant_line({qvtest::text_block("part one")})), {{"await", "interrupt"}},
                         out_step(qvtest::result_line({{"result", "interrupted"}}))},
                        {out_step(qvtest::assistant_line({qvtest::text_block("part two")})),
                         out_step(qvtest::result_line(
                             {{"result", "done"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}))}}},
                      {"partial_messages", false}});
  OrchestratorOptions options;
  options.coding_session = parallel_fake_agent_session;
  options.pipeline = parallel_pipeline(true);
  auto events = parallel_engine_with_log(std::move(options));
  bool resumed = false;
  run_parallel_to_end(project.path(), 3, [&]() -> http::Task<void> {
    // The pause waits until all three have spoken. An earlier one could reach an agent whose first
    // turn has not begun.
    bool working = co_await parallel_wait_for([&] { return parallel_agents_with(*events, "agent_text", "text", "part one") == 3; });
    EXPECT_TRUE(working) << "three agents at work";
    EXPECT_EQ(cli_task_manager().get_task_info("p", "dev").live_runners().size(), 3u);
    orchestrator().pause_project("p");
    // Every agent's interrupted turn ends; each waits on its child.
    bool waiting = co_await parallel_wait_for([&] { return parallel_agents_with(*events, "agent_stats") == 3; });
    EXPECT_TRUE(waiting);
    EXPECT_EQ(orchestrator().get_project_status("p"), "paused");
    resumed = orchestrator().resume_in_place("p");
  });
  EXPECT_TRUE(resumed);
  EXPECT_EQ(parallel_agents_with(*events, "agent_text", "text", "part two"), 3u) << "every agent went on";
  EXPECT_EQ(events->events().back(), (ordered_json{{"type", "status"}, {"data", "completed"}}));
  // Three processes for three agents over the whole run: a resume that started new children would
  // raise this number.
  EXPECT_EQ(events->of_type("process_spawned").size(), 3u) << "each resumed on its own child";
  // A single session_end shows that the pause did not close the batch. Its three completed tasks
  // come from the second turns.
  ASSERT_EQ(events->of_type("session_end").size(), 1u);
  EXPECT_EQ(events->of_type("session_end")[0]["data"]["features_completed"].size(), 3u);
  EXPECT_TRUE(cli_task_manager().get_task_info("p", "dev").live_runners().empty()) << "each agent left the slot";
}

// The agents hang in their first turn, so the run can end through the force stop alone, and no
// process may be left.
TEST(ParallelLoopControl, AForceStopLeavesNoAgentProcess) {
  qvtest::TempDir project;
  parallel_tasks(project.path(), 3);
  qvtest::FakeAgent agent;
  agent.set_scenario({{"turns", {{out_step(qvtest::assistant_line({qvtest::text_block("working")})), {{"hang", true}}}}},
                      {"partial_messages", false}});
  OrchestratorOptions options;
  options.coding_session = parallel_fake_agent_session;
  options.pipeline = parallel_pipeline(true);
  auto events = parallel_engine_with_log(std::move(options));
  std::set<int> pids;
  run_parallel_to_end(project.path(), 3, [&]() -> http::Task<void> {
    std::shared_ptr<ProjectState> state = orchestrator().find_project("p");
    // Waits until the state knows three pids, so the stop meets all agents and not just the first
    // ones to start.
    bool working = co_await parallel_wait_for([&] { return state->cli_pids().size() == 3; });
    EXPECT_TRUE(working) << "three agent processes";
    // The pids are copied before the stop, because the state may drop them when the processes end.
    pids = state->cli_pids();
    co_await orchestrator().force_stop("p");
  });
  // With fewer pids the loop below would check fewer processes and could pass without having shown
  // much.
  ASSERT_EQ(pids.size(), 3u);
  for (int pid : pids) EXPECT_TRUE(qvtest::process_gone_within(pid, 10s)) << "agent " << pid << " survived the stop";
  std::vector<ordered_json> all = events->events();
  // The stopped status has to remain the last one: the loop's own end must not report paused or
  // completed after it.
  EXPECT_EQ(all.back(), (ordered_json{{"type", "status"}, {"data", "stopped"}}));
  EXPECT_EQ(orchestrator().find_project("p")->run_status(), RunStatus::stopped);
}

}  // namespace
}  // namespace quorvanel
