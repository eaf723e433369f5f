// From decision to execution end to end: a finished adoption becomes a plan, the plan's task
// carries the deliberation to the development engine, the engine codes it with the fake agent
// and its post-coding pipeline accepts it; the ledger entry then holds the window document's
// start and the pipeline's execution-completed and verification-passed records, once each.
#include <gtest/gtest.h>

#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/deliberation/deliberation_feedback_hooks.h"
#include "backend/deliberation/deliberation_plan.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/projects/plan_service.h"
#include "backend/projects/plan_to_tasks_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/backend/deliberation/deliberation_exec_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(DeliberationPipeline, APlanTaskRunByTheEngineReportsToItsDecision) {
  qvtest::DevRunSetup setup;
  qvtest::DeliberationProject project(setup.project.dir());
  set_dev_deliberation_hooks(deliberation_dev_hooks());
  make_process_object<ChatDeliberationHooks>(deliberation_chat_hooks());

  qvtest::write_file(project.dir / "deliberation-docs/Login.md", "# 登录\n## 登录接口\n实现 login()\n");
  const std::string id = project.stored_session(
      {{"name", "Login"},
       {"adoption", {{"provider_id", "cl-1"}, {"adopted_at", 5.0},
                     {"files", oj::array({(project.dir / "deliberation-docs/Login.md").string()})}}},
       {"decision_ledger", oj::array({qvtest::ledger_entry("decision_1")})}});

  // The plan and its task, as generate-plan and a window-document execute of it make them.
  const oj plan = generate_plan_from_deliberation(project.dir, id);
  const std::string plan_id = plan["plan_id"], plan_file = plan["file_path"];
  ASSERT_TRUE(deliberation_service().attach_plan_to_decision(project.dir, id, plan));
  ASSERT_TRUE(approve_plan(project.dir, plan_id));
  const oj tasks = convert_plan_to_tasks(project.dir, plan_id, "feature");
  ASSERT_EQ(tasks.size(), 1u);
  const oj source = window_document_deliberation_source(oj::object(), "deliberation", id, plan_id, plan_file);
  EXPECT_EQ(source, (oj{{"source_session_id", id}, {"plan_id", plan_id}, {"doc_path", plan_file},
                        {"source_module", "deliberation"}}));
  const std::string task_id = task_lists::task_id_text(tasks[0]["id"]);
  EXPECT_EQ(attach_deliberation_source_to_plan_tasks(project.dir, source, "feature", "deliberation", {task_id}, plan_file),
            1u);
  const oj stored_task = task_lists::load_list(project.dir, task_lists::TaskList::feature)[0];
  EXPECT_EQ(stored_task["deliberation_source"], source);
  EXPECT_EQ(stored_task["exec_contract"]["origin_ref"]["deliberation_source"], source);
  EXPECT_TRUE(report_chat_deliberation_feedback(project.dir, source,
                                                {.status = "execution_started", .plan_id = plan_id,
                                                 .doc_path = plan_file, .received_from = "window_documents.plan"}));

  qvtest::FakeAgent agent;
  agent.set_scenario(qvtest::dev_run_coding_turn({qvtest::dev_run_write_step("src/login.py", "def login():\n    return 1\n")},
                                                 "登录接口完成", "sess-1"));
  make_process_object<Orchestrator>(OrchestratorOptions{});
  qvtest::ShippedServer server;
  StartOutcome started;
  ASSERT_TRUE(qvtest::dev_run_on_loop(
      [&]() -> http::Task<void> { started = co_await orchestrator().resume_coding("e2e", project.dir); }));
  ASSERT_TRUE(started.started) << started.error;

  auto records = [&] { return project.ledger(id)[0]["verification_feedback"]; };
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return records().size() >= 3; }, 120s)) << records().dump();
  std::this_thread::sleep_for(500ms);  // nothing further arrives
  const oj got = records();
  ASSERT_EQ(got.size(), 3u) << got.dump();
  std::map<std::string, std::string> by_status;
  for (const auto& r : got) by_status[r["status"]] = r["received_from"];
  EXPECT_EQ(by_status, (std::map<std::string, std::string>{{"execution_started", "window_documents.plan"},
                                                            {"execution_completed", "pipeline.stage_gate"},
                                                            {"verification_passed", "pipeline.stage_gate"}}));
  for (const auto& r : got) {
    EXPECT_EQ(r["plan_id"], plan_id);
    EXPECT_EQ(r["doc_path"], plan_file);
  }
  const oj entry = project.ledger(id)[0];
  EXPECT_EQ(entry["execution_status"], "completed");
  EXPECT_EQ(entry["verification_status"], "passed");
  EXPECT_TRUE(qvtest::dev_run_wait([] { return !cli_task_manager().has_running_task("e2e", "dev"); }, 30s));
}

}  // namespace
}  // namespace quorvanel
