/*
 * Runs the generation of development tasks mostly over HTTP, against a server built in the test
 * with a scripted agent in place of the real one. A test scripts the agent, posts a start for
 * project p1, waits for the answer, then compares what the job left behind: the task and its
 * steps, the stored feature list and the job's slot in the CLI task manager. Refusals, cancelling
 * and probing are driven the same way, while single progress events and the hint text are checked
 * by calling their functions directly. The server is a local of the test body, so the provider,
 * the project and its documents already exist when it starts.
 */
#include "backend/project_services/dev_requirements_job.h"

#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/runtime/runtime_install_plans.h"
#include "tests/backend/project_services/product_test_util.h"
#include "tests/support/local_http_server.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;

class DevRequirementsJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::use_structured_call_bridge();
    qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
    // No automatic install plan: a triggered preparation only records what is missing.
    runtime_install::set_install_plans_for_tests({});
    qvtest::register_product_project(project);
    project.json(".kelvory/product/conversations.json",
                 {{"conversations", oj::array({{{"role", "user"}, {"content", "做一个待办应用"}},
                                               {{"role", "assistant"}, {"content", "好的"}}})}});
    project.write("docs/prd/PRD.md", "# 待办 PRD\n用户可以管理待办。\n");
  }

  // Returns "absent" when no step has the id and "" when the step has no status, so a failed
  // comparison tells the two apart. The task must have "steps": operator[] on a const json cannot
  // add a missing key.
  std::string step_status(const oj& task, const std::string& id) {
    for (const auto& step : task["steps"])
      if (step["id"] == id) return step.value("status", "");
    return "absent";
  }
  // The query is appended as it stands, so it must bring its own "?". The default body is JSON
  // null, which the profile test relies on being different from an empty object.
  oj generate(const qvtest::ProductRoutesServer& server, const std::string& query, const oj& body = nullptr) {
    return server.json("POST", "/api/products/p1/generate-dev-requirements" + query, body);
  }
  oj tasks_of_type(const qvtest::ProductRoutesServer& server, const std::string& type) {
    oj out = oj::array();
    // Kept in a local because the loop below refers into it; the returned copies stay valid after
    // it is gone.
    const oj all = server.json("GET", "/api/tasks");
    for (const auto& t : all["tasks"])
      if (t["type"] == type) out.push_back(t);
    return out;
  }

  // Fixture members outlive the test body's locals, so the agent and the project are still there
  // while the server shuts down.
  qvtest::FakeAgent agent;
  qvtest::ProjectFixture project;
};

TEST_F(DevRequirementsJobTest, AnOverwriteWritesTheListIsPolledOnceAndTriggersThePreparation) {
  qvtest::ProductRoutesServer server;
  agent.set_scenario(qvtest::conversion_scenario(3));
  const oj started = generate(server, "?strategy=overwrite");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  EXPECT_EQ(started["existing"], false);
  EXPECT_EQ(started["task"]["type"], "dev_requirements");

  // Waiting takes the finished answer, so everything needed from it is checked on this copy. The
  // task below is looked up by its id and can still be read afterwards.
  const oj done = server.wait_result("p1");
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["features_count"], 3);
  EXPECT_EQ(server.json("GET", "/api/products/p1/dev-requirements-result"), (oj{{"status", "idle"}}))
      << "the result is read once";

  EXPECT_EQ(task_lists::load_list(project.dir(), task_lists::TaskList::feature).size(), 3u);
  const oj task = server.task(started["task_id"]);
  EXPECT_EQ(task["status"], "success");
  EXPECT_EQ(task["message"], "开发任务已生成");
  for (const char* step : {"generate", "write_feature", "runtime_prepare"}) EXPECT_EQ(step_status(task, step), "success") << step;
  // The step's success only covers starting the preparation, which runs on by itself; its status
  // file may appear later, hence the polling.
  EXPECT_TRUE(qvtest::wait_until([&] { return fs::exists(project.dir() / ".kelvory/runtime/prepare-status.json"); }, 20s))
      << "the preparation was started";
  EXPECT_EQ(tasks_of_type(server, "runtime_prepare").size(), 1u) << "as its own task-box job";
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", DEV_REQUIREMENTS_SLOT));
}

// A model that is no Claude model: the tool loop converts through the Messages API. Its vendor
// reports no cost: the cost is priced from the tokens, and when the pricing fails it is
// unknown (null), never 0.
TEST_F(DevRequirementsJobTest, AnotherModelConvertsThroughTheToolLoop) {
  // Both rounds use the same project. The overwrite replaces the first round's list, so the second
  // also ends with 2 features and not 4.
  for (const bool pricing_fails : {false, true}) {
    SCOPED_TRACE(pricing_fails ? "pricing fails" : "priced");
    // Builds one scripted model answer that calls a single tool. Each such answer reports 100
    // input and 50 output tokens, which the totals below are computed from.
    auto tool_use = [](const std::string& name, const oj& input) {
      const oj block = {{"type", "tool_use"}, {"id", "toolu_" + name}, {"name", name}, {"input", input}};
      return qvtest::Reply{200, oj({{"content", oj::array({block})}, {"stop_reason", "tool_use"},
                                    {"usage", {{"input_tokens", 100}, {"output_tokens", 50}}}}).dump()};
    };
    const oj meta = {{"architecture", "frontend-backend-separated"},
                     {"tech_stack", {{"backend", {{"framework", "FastAPI"}}}}},
                     {"structure", {{"backend_root", "backend"}}},
                     {"verification", oj::object()},
                     {"milestones", oj::array({qvtest::conversion_milestone("todos", 2)})}};
    const oj summary = {{"target_users", "团队"},
                        {"core_features", oj::array({"待办"})},
                        {"tech_requirements", {{"frontend", oj::array()}, {"backend", oj::array()}, {"database", oj::array()}}},
                        {"generated_requirement", "做一个待办应用"}};
    // Served in this order, one per request: three tool calls, then a plain text answer with
    // end_turn that closes the loop. Declared before the server whose handler refers to it, so it
    // outlives that server.
    const std::vector<qvtest::Reply> replies = {
        tool_use("write_project_meta", meta), tool_use("write_summary", summary),
        tool_use("append_features", {{"features", {qvtest::conversion_task(1, "todos"), qvtest::conversion_task(2, "todos")}}}),
        {200, oj({{"content", oj::array({{{"type", "text"}, {"text", "done"}}})}, {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}).dump()}};
    // The handler may run on a thread of the local server, so the position in the script is only
    // advanced under the lock.
    std::mutex mu;
    size_t next = 0;
    qvtest::LocalHttpServer vendor{[&](const qvtest::SeenRequest&) {
      std::lock_guard lock(mu);
      const size_t at = next++;
      // A request beyond the script gets a 500 instead of an index past the end.
      return at < replies.size() ? replies[at] : qvtest::Reply{500, R"({"error":{"message":"script ended"}})"};
    }};
    // Replaces the provider from SetUp. It has to come after the local server is up, since its URL
    // is needed here.
    qvtest::use_provider("claude", vendor.url(""), "sk-tool-loop-key-1234", "glm-4.6");
    agent.set_scenario(qvtest::conversion_scenario(2));  // the architecture analysis still runs the agent
    // Prices whose lookup fails, in place of those the start-up wired.
    qvtest::ProductRoutesServer server([pricing_fails](http::App&) {
      // The lambda names its return type because a body that only throws would be deduced as void.
      if (pricing_fails)
        make_process_object<ModelPricingService>(PricingSettings{
            .price_list_url = []() -> std::string { throw std::runtime_error("价格设置无法读取"); }});
    });
    const oj started = generate(server, "?strategy=overwrite");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    const oj done = server.wait_result("p1");
    EXPECT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["features_count"], 2);
    EXPECT_EQ(vendor.request_count(), 4u) << "the conversion went to the Messages API";
    EXPECT_EQ(oj::parse(vendor.requests()[0].body)["model"], "glm-4.6");
    EXPECT_EQ(task_lists::load_list(project.dir(), task_lists::TaskList::feature).size(), 2u);
    // Three tool answers of 100 + 50 tokens and the last one of 10 + 5 give 465.
    EXPECT_EQ(done["tokens_used"], 3 * 150 + 15);
    if (pricing_fails) {
      EXPECT_TRUE(done["cost_usd"].is_null()) << done.dump();
    } else {
      // An assertion that stops the test, because get<double>() on a null would throw.
      ASSERT_TRUE(done["cost_usd"].is_number()) << done.dump();
      // Input is 3 * 100 + 10 = 310 and output 3 * 50 + 5 = 155. Comparing doubles exactly works
      // here because the JSON library writes a double so that it reads back unchanged.
      EXPECT_EQ(done["cost_usd"].get<double>(), calculate_cost("glm-4.6", 310, 155));
    }
  }
}

// Without the runtime preparation the step says so; the generation itself still succeeds.
TEST_F(DevRequirementsJobTest, WithoutThePreparationItsStepIsAWarningNotASuccess) {
  qvtest::ProductRoutesServer server([](http::App&) {
    // Starts from the usual hooks and clears just one, so the rest of the job is wired as in the
    // other tests.
    ProjectServiceHooks hooks = project_service_hooks_from_chat();
    hooks.prepare_runtime = nullptr;
    make_process_object<ProjectServiceHooks>(std::move(hooks));
  });
  agent.set_scenario(qvtest::conversion_scenario(2));
  const oj started = generate(server, "?strategy=overwrite");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  EXPECT_EQ(server.wait_result("p1")["success"], true);
  const oj task = server.task(started["task_id"]);
  EXPECT_EQ(task["status"], "success");
  EXPECT_EQ(step_status(task, "runtime_prepare"), "warning");
  EXPECT_TRUE(tasks_of_type(server, "runtime_prepare").empty());
}

// Covers two refusals that leave different traces: a live development run is noticed before a task
// is created, a taken generation slot only afterwards.
TEST_F(DevRequirementsJobTest, AJobIsRefusedWhileADevelopmentRunHoldsTheProject) {
  qvtest::ProductRoutesServer server;
  // Holding the slot is enough to count as a live run; no agent is started for it.
  CliJob dev = cli_task_manager().create_runner("p1", "dev");
  ASSERT_TRUE(dev);
  for (const char* strategy : {"overwrite", "merge"}) {
    EXPECT_EQ(generate(server, std::string("?strategy=") + strategy), (oj{{"ok", false}, {"error", DEV_RUN_LIVE_MESSAGE}}))
        << strategy;
  }
  EXPECT_TRUE(tasks_of_type(server, "dev_requirements").empty());
  EXPECT_EQ(generate(server, "?strategy=auto"), (oj{{"success", false}, {"needs_confirmation", true}}))
      << "a probe changes nothing and is answered";
  // Frees the "dev" slot, otherwise the next start would be refused for the development run and
  // never reach the generation slot.
  cli_task_manager().cleanup_task(dev);

  // The slot taken by another holder: the new task fails, the holder's state stays.
  CliJob holder = cli_task_manager().create_runner("p1", DEV_REQUIREMENTS_SLOT);
  ASSERT_TRUE(holder);
  EXPECT_EQ(generate(server, "?strategy=overwrite"), (oj{{"ok", false}, {"error", "已有生成任务正在运行"}}));
  // Exactly one task, since the earlier refusals created none.
  const oj refused = tasks_of_type(server, "dev_requirements");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], "failed");
  EXPECT_EQ(refused[0]["error"], "已有生成任务正在运行");
  cli_task_manager().cleanup_task(holder);
}

TEST_F(DevRequirementsJobTest, ASecondStartGetsTheRunningJobAndACancelEndsIt) {
  qvtest::ProductRoutesServer server;
  // The agent hangs, so the job stays in its analysis until it is cancelled and the checks in
  // between see a steady state.
  agent.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  const oj started = generate(server, "?strategy=overwrite");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const oj again = generate(server, "?strategy=overwrite");
  EXPECT_EQ(again["existing"], true);
  EXPECT_EQ(again["task_id"], started["task_id"]);

  // Reading the answer of a running job does not use it up: the final result is still delivered
  // after the cancel.
  const oj running = server.json("GET", "/api/products/p1/dev-requirements-result");
  EXPECT_EQ(running["status"], "running");
  EXPECT_TRUE(running["progress"].is_object());
  EXPECT_EQ(running["phase"], "analyzing");
  // The cancel must wait for the agent's record, as it supplies the process id whose end is
  // checked below.
  ASSERT_TRUE(qvtest::wait_until([&] { return agent.record().is_object(); }, 20s)) << "the analysis agent started";
  const int agent_pid = agent.record().value("pid", 0);
  ASSERT_GT(agent_pid, 0);

  EXPECT_EQ(server.json("POST", "/api/products/p1/cancel-dev-requirements"),
            (oj{{"success", true}, {"message", "已取消"}}));
  // Checked without polling: the task is already cancelled when the cancel request has been
  // answered.
  EXPECT_EQ(server.task(started["task_id"])["status"], "cancelled") << server.task(started["task_id"]).dump();
  EXPECT_TRUE(qvtest::process_gone_within(agent_pid, 10s)) << "the cancel reached the agent's process";
  // A cancelled job still leaves a finished result to collect, marked as unsuccessful.
  const oj done = server.wait_result("p1");
  EXPECT_EQ(done, (oj{{"status", "done"}, {"success", false}, {"error", "已取消"}}));
  EXPECT_EQ(server.json("POST", "/api/products/p1/cancel-dev-requirements"),
            (oj{{"success", false}, {"message", "没有正在运行的任务"}}))
      << "nothing runs any more";
  EXPECT_FALSE(fs::exists(project.dir() / ".kelvory" / "feature-list.json"));
}

TEST_F(DevRequirementsJobTest, AutoOnlyProbesAndStillKeepsTheConfirmedProfile) {
  qvtest::ProductRoutesServer server;
  const fs::path profile_file = project.dir() / ".kelvory" / "product" / "runtime-profile.json";
  // Without a strategy the request is answered like "auto": with no features stored it asks for a
  // confirmation.
  EXPECT_EQ(generate(server, ""), (oj{{"success", false}, {"needs_confirmation", true}}));
  EXPECT_FALSE(fs::exists(profile_file)) << "no body, no profile";

  // With 12 features stored, the same probe asks for a strategy instead and reports the 12 as
  // existing_count.
  oj tasks = oj::array();
  for (int i = 1; i <= 12; ++i) tasks.push_back(qvtest::conversion_task(i, "todos"));
  task_lists::save_list(project.dir(), task_lists::TaskList::feature, tasks);
  EXPECT_EQ(generate(server, "?strategy=auto", oj::object()),
            (oj{{"success", false}, {"needs_strategy", true}, {"existing_count", 12}}));
  ASSERT_TRUE(fs::exists(profile_file));
  const oj stored = oj::parse(qvtest::read_file(profile_file));
  // ordered_json compares objects as sequences, so the order of the keys has to match too.
  // "hardware" is null where the other fields are empty arrays, objects or strings.
  EXPECT_EQ(stored, (oj{{"platforms", oj::array()}, {"languages", oj::object()}, {"runtimes", oj::array()},
                        {"capabilities", oj::array()}, {"hardware", nullptr}, {"chips", oj::array()},
                        {"chip_detail", ""}, {"devices", oj::array()}, {"device_detail", ""}}))
      << "an empty body is a record of empty values";

  generate(server, "?strategy=auto", {{"platforms", {"web", "硬件"}}, {"chipDetail", "x"}});
  const oj second = oj::parse(qvtest::read_file(profile_file));
  EXPECT_EQ(second["platforms"], oj::array({"web", "硬件"}));
  EXPECT_FALSE(second.contains("chipDetail")) << "unknown fields are dropped";
  // Searches the raw text, because parsing would turn an escaped form into the same string and
  // hide the difference.
  EXPECT_NE(qvtest::read_file(profile_file).find("硬件"), std::string::npos) << "non-ASCII text kept as it is";

  EXPECT_TRUE(tasks_of_type(server, "dev_requirements").empty());
  EXPECT_EQ(server.json("GET", "/api/products/p1/dev-requirements-result"), (oj{{"status", "idle"}}));
  EXPECT_EQ(generate(server, "?strategy=auto").value("success", true), false);
  EXPECT_EQ(server.json("POST", "/api/products/nope/generate-dev-requirements?strategy=overwrite"),
            (oj{{"success", false}, {"error", "项目不存在"}}));
}

// Each event's effect on the task and its steps, and on the job's running answer.
TEST_F(DevRequirementsJobTest, ProgressAndPhaseEventsMoveTheTaskAndItsSteps) {
  qvtest::ProductRoutesServer server;
  struct Case {
    const char* name;
    oj event;
    double progress;
    std::string message;
    std::string step;
  };
  // Percent 40 becomes progress 0.4 and runs "generate", while 20 still belongs to "analyze". An
  // event without a percent leaves progress at 0. Phases are matched regardless of case, yet the
  // message keeps the original spelling. The order matters for the check after the loop.
  const std::vector<Case> cases = {
      {"percent 40", {{"type", "gen_progress"}, {"data", {{"percent", 40}, {"message", "生成中"}}}}, 0.4, "生成中", "generate"},
      {"percent 20", {{"type", "gen_progress"}, {"data", {{"percent", 20}}}}, 0.2, "", "analyze"},
      {"no percent", {{"type", "gen_progress"}, {"data", {{"turn", 2}, {"features_count", 5}}}}, 0, "", "analyze"},
      {"write in capitals", {{"type", "phase_change"}, {"data", {{"phase", "Write_Features"}}}}, 0, "阶段: Write_Features", "write_feature"},
      {"写", {{"type", "phase_change"}, {"data", {{"phase", "写入任务"}}}}, 0, "阶段: 写入任务", "write_feature"},
      {"generating", {{"type", "phase_change"}, {"data", {{"phase", "generating"}}}}, 0, "阶段: generating", "generate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string task_id;
    // The task is created on the server's own loop; the co_return makes the lambda a coroutine,
    // and the id is copied out for use on the test's thread.
    ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      TaskCreation t = task_queue().create_or_get_task({.project_id = "p1", .project_name = "待办", .type = "dev_requirements"});
      task_id = t.id();
      co_return;
    }));
    dev_requirements_event_handler("p1", task_id)(c.event);
    oj task;
    // The handler is called from the test's thread and its effect may show later, so the task is
    // polled until the expected step runs.
    ASSERT_TRUE(qvtest::wait_until([&] {
      task = server.task(task_id);
      return step_status(task, c.step) == "running";
    }, 10s)) << task.dump();
    EXPECT_DOUBLE_EQ(task["progress"].get<double>(), c.progress);
    EXPECT_EQ(task["message"], c.message);
    if (c.event["type"] == "gen_progress") {
      // The detail is the event's data without percent and message: the third case keeps turn and
      // features_count, the second leaves an empty object.
      oj detail = c.event["data"];
      detail.erase("percent");
      detail.erase("message");
      EXPECT_EQ(task["detail"], detail);
    }
    // Ends the task so that the next round gets a fresh one; the third case expects progress 0
    // right after the second reached 0.2.
    ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      task_queue().cancel_task(task_id);
      co_return;
    }));
  }
  // A slot that runs answers the last progress and phase.
  CliJob job = cli_task_manager().create_runner("p1", DEV_REQUIREMENTS_SLOT);
  // The phase comes from the last case, the progress from the third: phase events that followed
  // did not replace it.
  const oj running = get_dev_requirements_result("p1");
  EXPECT_EQ(running["phase"], "generating");
  EXPECT_EQ(running["progress"], (oj{{"turn", 2}, {"features_count", 5}}));
  cli_task_manager().cleanup_task(job);
}

TEST(DevRequirementsHint, TheRuntimeSectionFollowsTheHintWithTheProfile) {
  const std::string hint = hint_with_runtime_profile("只做后端接口", {{"platforms", {"api"}}, {"chip_detail", "芯片"}});
  // rfind with position 0 matches only at the start, so this is a prefix check: the user's hint
  // comes first, then the section heading.
  EXPECT_EQ(hint.rfind("只做后端接口\n\n## 产品阶段运行时确认\n", 0), 0u) << hint;
  EXPECT_NE(hint.find("verification_matrix"), std::string::npos);
  // The profile is embedded as JSON indented by two spaces, with its keys in the given order and
  // Chinese text unescaped.
  EXPECT_NE(hint.find("{\n  \"platforms\": [\n    \"api\"\n  ],\n  \"chip_detail\": \"芯片\"\n}"), std::string::npos) << hint;
}

}  // namespace
}  // namespace quorvanel
