// The CLI task slots in the application: their stop-signal and shutdown steps kill the agent
// children of every slot, the task box's cancel of a development-requirements job cancels
// the project's conversion slot, and that of a development run stops the run.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/agents/cli_runner.h"
#include "backend/http/task.h"
#include "backend/app/service_wiring.h"
#include "backend/app/startup_sequence.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/utils/child_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;

// The fake agent tool hanging in a one-shot run of a runner bound to the slot of `job`; the
// run's thread is joined when the agent goes.
struct HangingSlotAgent {
  HangingSlotAgent(const std::filesystem::path& project, const CliJob& job)
      : runner(std::make_shared<CLIAgentRunner>(project, RunnerEventCallback{}, [job] { return job.should_stop(); })) {
    runner->timings.kill_wait = 2s;
    run = std::thread([r = runner] {
      try {
        r->_run_once("", "task");
      } catch (...) {
      }
    });
    for (int i = 0; i < 1000 && !runner->is_process_alive(); ++i) std::this_thread::sleep_for(10ms);
    if (runner->is_process_alive()) group = *runner->process_pid();
    cli_task_manager().bind_runner(job, runner);
  }
  ~HangingSlotAgent() { join(); }
  void join() {
    if (run.joinable()) run.join();
  }

  std::shared_ptr<CLIAgentRunner> runner;
  std::thread run;
  int group = -1;  // the agent's process group; -1 when it never started
};

TEST(CliTaskWiring, StopSignalAndShutdownStepsKillTheSlotsChildren) {
  startup_sequence::register_builtin_steps();
  const auto shutdown = startup_sequence::shutdown_step_names();
  const auto slots_step = std::find(shutdown.begin(), shutdown.end(), "cli_tasks");
  ASSERT_NE(slots_step, shutdown.end());
  EXPECT_LT(slots_step - shutdown.begin(), std::find(shutdown.begin(), shutdown.end(), "trace_writer") - shutdown.begin());

  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {{{"hang", true}}}}});
  qvtest::TempDir project;
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "stop signal" : "shutdown");
    CliJob job = cli_task_manager().create_runner("p1", by_signal ? "dev" : "testing");
    ASSERT_TRUE(job);
    HangingSlotAgent agent_run(project.path(), job);
    ASSERT_GT(agent_run.group, 0);
    if (by_signal) {
      startup_sequence::run_stop_signal_steps(SIGTERM);
      allow_descendant_runs_again_for_tests();  // the later tests run project commands
    }
    else http::block_on(startup_sequence::run_shutdown_steps());
    agent_run.join();
    EXPECT_TRUE(qvtest::process_gone_within(agent_run.group, 5s));
    EXPECT_TRUE(qvtest::live_group_members(agent_run.group).empty());
    EXPECT_TRUE(job.should_stop());
  }
}

TEST(CliTaskWiring, CancellingADevelopmentRequirementsJobCancelsTheConversionSlot) {
  register_cli_task_job_hooks();
  TaskCancelHook hook = task_job_hooks().cancel_hook("dev_requirements");
  ASSERT_TRUE(hook);
  ASSERT_TRUE(cli_task_manager().create_runner("p1", "product_gen"));
  bool reached = false;
  nlohmann::ordered_json task = {{"id", "t1"}, {"type", "dev_requirements"}, {"project_id", "p1"}};
  http::block_on([](TaskCancelHook& h, nlohmann::ordered_json& t, bool& out) -> http::Task<void> {
    out = co_await h(t);
  }(hook, task, reached));
  EXPECT_TRUE(reached);
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", "product_gen"));
  EXPECT_EQ(cli_task_manager().snapshot_task("p1", "product_gen")["state"], "cancelled");
}

TEST(CliTaskWiring, CancellingADevelopmentRunStopsItAndItsAgent) {
  register_cli_task_job_hooks();
  TaskCancelHook hook = task_job_hooks().cancel_hook("dev_execution");
  ASSERT_TRUE(hook);
  auto cancel = [&](const std::string& project_id) {
    bool reached = false;
    nlohmann::ordered_json task = {{"id", "t1"}, {"type", "dev_execution"}, {"project_id", project_id}};
    http::block_on([](TaskCancelHook& h, nlohmann::ordered_json t, bool& out) -> http::Task<void> {
      out = co_await h(std::move(t));
    }(hook, task, reached));
    return reached;
  };
  EXPECT_FALSE(cancel("")) << "no project";
  EXPECT_FALSE(cancel("p1")) << "no run of the project";

  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {{{"hang", true}}}}});
  qvtest::TempDir project;
  auto state = orchestrator().register_project(std::make_shared<ProjectState>("p1", project.path()));
  state->set_status(RunStatus::running);
  std::vector<std::string> types;
  auto listening = orchestrator().listener_context("p1", [&](const nlohmann::ordered_json& e) {
    types.push_back(e["type"].get<std::string>());
  });
  CliJob job = cli_task_manager().create_runner("p1", "dev");
  ASSERT_TRUE(job);
  HangingSlotAgent agent_run(project.path(), job);
  ASSERT_GT(agent_run.group, 0);

  EXPECT_TRUE(cancel("p1"));
  agent_run.join();
  EXPECT_TRUE(qvtest::process_gone_within(agent_run.group, 5s));
  EXPECT_TRUE(qvtest::live_group_members(agent_run.group).empty());
  EXPECT_EQ(state->run_status(), RunStatus::stopped);
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", "dev"));
  EXPECT_EQ(types, (std::vector<std::string>{"execution_cancelled", "status"}));
}

}  // namespace
}  // namespace quorvanel
