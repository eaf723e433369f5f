#include "backend/orchestration/conversion/product_to_dev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/agents/structured_cli_call.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/orchestration/engine_run_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/local_http_server.h"
#include "tests/support/project_fixture.h"
#include "tests/support/provider_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;
using task_lists::TaskList;

oj milestone(const std::string& domain, int64_t count) {
  return {{"id", 1},
          {"name", domain + " 模块"},
          {"domain", domain},
          {"description", "d"},
          {"feature_count", count},
          {"required_features", oj::array({"核心功能"})},
          {"smoke_tests", oj::array({{{"type", "api"}, {"name", "health"}, {"description", "GET /api/health"}}})}};
}

oj project_meta(const oj& milestones) {
  return {{"architecture", "frontend-backend-separated"},
          {"tech_stack", {{"frontend", {{"framework", "React"}}}, {"backend", {{"framework", "FastAPI"}}}}},
          {"structure", {{"frontend_root", "frontend"}, {"backend_root", "backend"}}},
          {"verification", oj::object()},
          {"milestones", milestones}};
}

oj summary_object() {
  return {{"target_users", "团队"},
          {"core_features", oj::array({"待办"})},
          {"tech_requirements", {{"frontend", oj::array()}, {"backend", oj::array()}, {"database", oj::array()}}},
          {"generated_requirement", "做一个待办应用"}};
}

oj task(int64_t id, const std::string& domain, oj depends = oj::array()) {
  return {{"id", id},
          {"category", "backend"},
          {"description", "任务 " + std::to_string(id)},
          {"steps", oj::array({"写代码"})},
          {"depends_on", depends},
          {"milestone_domain", domain}};
}

oj tasks_of(const std::string& domain, std::vector<int64_t> ids) {
  oj out = oj::array();
  for (int64_t id : ids) out.push_back(task(id, domain));
  return out;
}

// One scenario of the fake claude chosen by the prompt it is given.
oj by_prompt(const std::string& contains, const oj& scenario) { return {{"contains", contains}, {"scenario", scenario}}; }
// A structured answer of the fake claude.
oj answers(const oj& value) {
  oj scenario = oj::object();
  scenario["structured_output"] = value;
  return scenario;
}
oj features(const oj& tasks) {
  oj value = oj::object();
  value["features"] = tasks;
  return value;
}
oj meta_and_summary(const oj& meta) {
  oj value = oj::object();
  value["project_meta"] = meta;
  value["summary"] = summary_object();
  return value;
}
oj scenario_by_prompt(std::vector<oj> entries) {
  oj scenario = oj::object();
  scenario["by_prompt"] = oj(std::move(entries));
  return scenario;
}

const std::string kStepA = "只有两个键：project_meta 和 summary";
std::string step_b(const std::string& domain) { return "现在要为里程碑功能域 \"" + domain + "\""; }
const std::string kAppend = "负责把新需求拆成任务";

oj analysis_scenario() {
  const std::string advice = "建议：React + FastAPI，两个里程碑 users 与 todos";
  const oj text_block = {{"type", "text"}, {"text", advice}};
  const oj assistant = {{"type", "assistant"}, {"message", {{"content", oj::array({text_block})}}}};
  const oj result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", advice}};
  return {{"steps", oj::array({qvtest::out_step(assistant), qvtest::out_step(result)})}};
}

class ProductToDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::use_structured_call_bridge();
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project.dir().string()}}}});
    // The product stage: a chat and two documents.
    project.json(".kelvory/product/conversations.json",
                 {{"conversations", oj::array({{{"role", "user"}, {"content", "做一个待办应用"}},
                                               {{"role", "assistant"}, {"content", "好的"}},
                                               {{"role", "user"}, {"content", "要有用户登录"}}})}});
    project.write("docs/PRD.md", "# 待办 PRD\n用户可以登录并管理待办。\n");
    project.write("docs/technical-architecture.md", "# 架构\n前后端分离。\n");
  }

  ConversionOptions options(const std::string& strategy) {
    ConversionOptions o;
    o.strategy = strategy;
    o.on_event = [this](const oj& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    o.tuning.fallback_waits = std::vector<std::chrono::milliseconds>{};
    o.tuning.api_retry_delays = {1ms, 1ms};
    o.tuning.api_wait = [](std::chrono::milliseconds) {};
    return o;
  }

  std::vector<oj> events_of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<oj> out;
    for (const auto& e : events)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }

  oj list() const { return task_lists::load_list(project.dir(), TaskList::feature); }
  fs::path meta_path() const { return project.dir() / ".kelvory" / "project-meta.json"; }

  std::string failure_of(http::Task<oj> task) {
    try {
      oj result = http::block_on(std::move(task));
      return "no failure: " + result.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  qvtest::FakeAgent agent;
  qvtest::ProjectFixture project;
  std::mutex mu;
  std::vector<oj> events;
};

TEST_F(ProductToDevTest, AConversationWithTwoDocumentsBecomesAFeatureListAndProjectMeta) {
  qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
  const oj meta = project_meta(oj::array({milestone("users", 3), milestone("todos", 4)}));
  oj smoke = {{"id", 5}, {"category", "test"}, {"description", "冒烟测试"}};
  // The model repeats ids across domains: they are made unique.
  agent.set_scenario(scenario_by_prompt(
      {// The analysis is offered both documents; Step A must carry its advice.
       by_prompt("docs/technical-architecture.md", analysis_scenario()),
       by_prompt(step_b("users"), answers(features(tasks_of("users", {1, 2, 3})))),
       by_prompt(step_b("todos"),
                 answers(features(oj::array({task(3, "todos"), task(4, "todos", oj::array({3})), smoke})))),
       by_prompt("建议：React + FastAPI", answers(meta_and_summary(meta)))}));
  oj result = http::block_on(generate_dev_requirements_v4(project.dir(), "p1", options("overwrite")));
  ASSERT_TRUE(result.value("success", false)) << result.dump();
  EXPECT_EQ(result["features_count"], 6);

  const oj tasks = list();
  ASSERT_EQ(tasks.size(), 6u);
  std::vector<int64_t> ids = task_ids(tasks);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 6u) << tasks.dump();
  // The second domain's 3 collides and is renumbered; its depends_on on 3 follows it.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 6, 4, 5}));
  EXPECT_EQ(tasks[4]["depends_on"], oj::array({6}));
  for (const auto& t : tasks) {
    EXPECT_EQ(t["passes"], false);
    EXPECT_EQ(t["source"], "product_management");
    EXPECT_TRUE(t.contains("verification_status"));
  }
  EXPECT_EQ(tasks[5]["milestone_domain"], "todos");
  EXPECT_EQ(tasks[5]["steps"], oj::array({"实现: 冒烟测试"}));

  ASSERT_TRUE(fs::exists(meta_path()));
  EXPECT_EQ(oj::parse(qvtest::read_file(meta_path())), meta) << "written as returned, key order kept";
  oj summary = oj::parse(qvtest::read_file(project.dir() / ".kelvory" / "product" / "summary.json"));
  EXPECT_EQ(summary["source_conversations"], 3);
  EXPECT_EQ(summary["source_documents"], 2) << "the two documents, not the files being replaced";
  EXPECT_TRUE(fs::exists(project.dir() / ".kelvory" / "allocated-ports.json"));

  auto progress = events_of("gen_progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2]["data"]["domain_name"], "todos");
  EXPECT_EQ(progress[2]["data"]["features_count"], 6);
  // The analysis runner's own statistics are forwarded; the conversion's come last.
  ASSERT_FALSE(events_of("agent_stats").empty());
  EXPECT_EQ(events_of("agent_stats").back()["data"]["agent_type"], "product_gen");
  EXPECT_FALSE(events_of("tool_call").empty()) << "the structured calls' events are forwarded";
  const std::string log = qvtest::read_file(project.dir() / ".kelvory" / "agent.log");
  EXPECT_NE(log.find("ProductToDev"), std::string::npos);
  
}

TEST_F(ProductToDevTest, AutoProbesAndUnregisteredMergeIsRefused) {
  oj probe = http::block_on(generate_dev_requirements_v4(project.dir(), "p1", options("auto")));
  EXPECT_EQ(probe, (oj{{"success", false}, {"needs_confirmation", true}}));
  task_lists::save_list(project.dir(), TaskList::feature, tasks_of("a", {1, 2}));
  probe = http::block_on(generate_dev_requirements_v3(project.dir(), "p1", options("auto")));
  EXPECT_EQ(probe, (oj{{"success", false}, {"needs_strategy", true}, {"existing_count", 2}}));

  project_data::save_projects(oj::object());
  oj merge = http::block_on(generate_dev_requirements_v4(project.dir(), "", options("merge")));
  EXPECT_EQ(merge, (oj{{"success", false}, {"error", "项目未注册"}}));
}

// "overwrite" leaves the project as it was when the conversion fails or cannot start.
TEST_F(ProductToDevTest, AFailedOverwriteLeavesTheOldFiles) {
  const oj old_tasks = tasks_of("old", {1, 2, 3});
  const oj old_meta = project_meta(oj::array({milestone("old", 3)}));
  const oj old_status = {{"passed_domains", oj::array({"old"})}};
  auto plant = [&] {
    task_lists::save_list(project.dir(), TaskList::feature, old_tasks);
    project.json(".kelvory/project-meta.json", old_meta);
    project.json(".kelvory/milestone-status.json", old_status);
  };
  auto expect_old = [&] {
    EXPECT_EQ(list(), old_tasks);
    EXPECT_EQ(oj::parse(qvtest::read_file(meta_path())), old_meta);
    EXPECT_EQ(oj::parse(qvtest::read_file(project.dir() / ".kelvory" / "milestone-status.json")), old_status);
    for (const char* name : {"feature-list.json.backup", "project-meta.json.backup", "milestone-status.json.backup",
                             "product/summary.json", "product/summary.json.backup"})
      EXPECT_FALSE(fs::exists(project.dir() / ".kelvory" / name)) << name;
  };
  qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");

  {
    SCOPED_TRACE("Step B fails midway: the first domain's tasks were written, then the meta is checked again");
    plant();
    // Two domains; the second answers tasks of a domain that no milestone names.
    const oj meta = project_meta(oj::array({milestone("users", 2), milestone("todos", 2)}));
    agent.set_scenario(
        {{"by_prompt",
          oj::array({by_prompt(kStepA, {{"structured_output", {{"project_meta", meta}, {"summary", summary_object()}}}}),
                     by_prompt(step_b("users"), {{"structured_output", {{"features", tasks_of("users", {1, 2})}}}}),
                     by_prompt(step_b("todos"), {{"structured_output", {{"features", tasks_of("nowhere", {3})}}}})})}});
    ConversionOptions o = options("overwrite");
    o.tuning.skip_analysis = true;
    EXPECT_EQ(failure_of(generate_dev_requirements_v4(project.dir(), "p1", o)),
              "[v4] 修复后仍有 1 个 feature 未关联里程碑，请重新生成");
    expect_old();
  }
  {
    SCOPED_TRACE("the meta repeats a domain");
    plant();
    const oj meta = project_meta(oj::array({milestone("users", 2), milestone("users", 2)}));
    agent.set_scenario(scenario_by_prompt({by_prompt(kStepA, answers(meta_and_summary(meta)))}));
    ConversionOptions o = options("overwrite");
    o.tuning.skip_analysis = true;
    EXPECT_NE(failure_of(generate_dev_requirements_v4(project.dir(), "p1", o)).find("project-meta.json 校验失败（1 个问题）"),
              std::string::npos);
    expect_old();
  }
  {
    SCOPED_TRACE("no Claude Code program: refused before anything moves");
    plant();
    qvtest::EnvGuard no_cli("CLAUDE_CLI_PATH", (project.dir() / "missing-claude").string());
    qvtest::EnvGuard no_path("PATH", project.dir().string());
    ConversionOptions o = options("overwrite");
    o.tuning.skip_analysis = true;
    EXPECT_NE(failure_of(generate_dev_requirements_v4(project.dir(), "p1", o)), "");
    expect_old();
  }
  {
    SCOPED_TRACE("tool loop without a provider: answered, nothing moved");
    plant();
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project.dir().string()}}}});
    qvtest::use_provider("claude", "", "");
    oj r = http::block_on(generate_dev_requirements_v3(project.dir(), "p1", options("overwrite")));
    EXPECT_EQ(r, (oj{{"success", false}, {"error", "该 provider 实例未配置 API Key"}}));
    expect_old();
  }
  {
    SCOPED_TRACE("no product input at all");
    plant();
    fs::remove_all(project.dir() / "docs");
    fs::remove(project.dir() / ".kelvory" / "product" / "conversations.json");
    EXPECT_EQ(failure_of(generate_dev_requirements_v4(project.dir(), "p1", options("overwrite"))),
              "没有对话历史和文档，无法生成开发需求");
    expect_old();
  }
}

// A fake Messages API: each request answers the next scripted reply; `seen` keeps the bodies.
struct ScriptedVendor {
  std::vector<qvtest::Reply> replies;
  std::function<void(size_t)> before;  // called with the request's index before it is answered
  std::mutex mu;
  size_t next = 0;
  qvtest::LocalHttpServer server{[this](const qvtest::SeenRequest&) {
    std::lock_guard lock(mu);
    const size_t at = next++;
    if (before) before(at);
    return at < replies.size() ? replies[at] : qvtest::Reply{500, R"({"error":{"message":"script ended"}})"};
  }};
};

qvtest::Reply tool_use(const std::vector<std::pair<std::string, oj>>& calls, int64_t in = 100, int64_t out = 50) {
  oj content = oj::array();
  int n = 0;
  for (const auto& [name, input] : calls)
    content.push_back({{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n++)}, {"name", name}, {"input", input}});
  return {200, oj({{"content", content}, {"stop_reason", "tool_use"},
                   {"usage", {{"input_tokens", in}, {"output_tokens", out}}}}).dump()};
}
qvtest::Reply stop_with(const std::string& reason) {
  return {200, oj({{"content", oj::array({{{"type", "text"}, {"text", "done"}}})}, {"stop_reason", reason},
                   {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}).dump()};
}

TEST_F(ProductToDevTest, TheToolLoopWritesMetaSummaryAndBatches) {
  ScriptedVendor vendor;
  const oj meta = project_meta(oj::array({milestone("users", 8), milestone("todos", 13)}));
  auto batch = [](int64_t from, int64_t count, const std::string& domain) {
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < count; ++i) ids.push_back(from + i);
    return oj{{"features", tasks_of(domain, ids)}};
  };
  std::vector<size_t> sizes_seen;
  vendor.replies = {{429, R"({"error":{"message":"rate limited"}})"},
                    tool_use({{"write_project_meta", meta}}),
                    tool_use({{"write_summary", summary_object()}}),
                    tool_use({{"append_features", batch(1, 8, "users")}}),
                    tool_use({{"append_features", batch(9, 6, "todos")}, {"append_features", oj{{"features", oj::array()}}}}),
                    tool_use({{"append_features", batch(15, 7, "todos")}}),
                    stop_with("end_turn")};
  vendor.before = [&](size_t at) {
    if (at >= 4 && at <= 6) sizes_seen.push_back(list().size());
  };
  qvtest::use_provider("claude", vendor.server.url(""), "sk-tool-loop-key-1234", "glm-4.6");
  const oj old_tasks = tasks_of("old", {1, 2});
  task_lists::save_list(project.dir(), TaskList::feature, old_tasks);
  ConversionOptions o = options("overwrite");
  o.tuning.skip_analysis = true;
  oj result = http::block_on(generate_dev_requirements_v3(project.dir(), "p1", o));
  ASSERT_TRUE(result.value("success", false)) << result.dump();
  EXPECT_EQ(result["features_count"], 21);
  EXPECT_EQ(task_lists::load_features(project.dir() / ".kelvory" / "feature-list.json.backup"), old_tasks)
      << "the replaced list stays as its backup";
  EXPECT_EQ(sizes_seen, (std::vector<size_t>{8, 14, 21}));
  EXPECT_EQ(list().size(), 21u);
  EXPECT_EQ(nlohmann::json::parse(qvtest::read_file(meta_path())), nlohmann::json::parse(meta.dump()));

  // The conversation as the Messages API sees it: tools, then tool results in call order.
  ASSERT_EQ(vendor.server.request_count(), 7u);
  const auto requests = vendor.server.requests();
  EXPECT_EQ(requests[1].header("x-api-key"), "sk-tool-loop-key-1234");
  oj sixth = oj::parse(requests[5].body);
  EXPECT_EQ(sixth["model"], "glm-4.6");
  EXPECT_EQ(sixth["max_tokens"], 8096);
  EXPECT_EQ(sixth["tools"].size(), 3u);
  const oj last = sixth["messages"].back();
  ASSERT_EQ(last["content"].size(), 2u);
  EXPECT_EQ(last["content"][0]["content"], "已追加 6 个 feature，当前共 14 个");
  EXPECT_EQ(last["content"][1]["content"], "features 为空，跳过");
  auto progress = events_of("gen_progress");
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_FALSE(progress.back()["data"].contains("tools_called"));
}

TEST_F(ProductToDevTest, TheToolLoopDispatchesByTheInstancesType) {
  {
    SCOPED_TRACE("openai: Chat Completions with function tools, never the Messages API");
    ScriptedVendor vendor;
    oj call = {{"id", "call_1"}, {"type", "function"},
               {"function", {{"name", "append_features"}, {"arguments", oj{{"features", tasks_of("a", {1})}}.dump()}}}};
    vendor.replies = {{200, oj({{"choices", oj::array({{{"message", {{"role", "assistant"}, {"content", nullptr},
                                                                       {"tool_calls", oj::array({call})}}},
                                                        {"finish_reason", "tool_calls"}}})},
                                {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}).dump()},
                      {200, oj({{"choices", oj::array({{{"message", {{"content", "ok"}}}, {"finish_reason", "stop"}}})}}).dump()}};
    qvtest::use_provider("openai", vendor.server.url("/v1"), "sk-openai-key-5678", "gpt-test");
    task_lists::save_list(project.dir(), TaskList::feature, tasks_of("a", {1}));
    AppendOptions a;
    a.tuning.api_wait = [](std::chrono::milliseconds) {};
    oj r = http::block_on(append_dev_requirements_v3(project.dir(), oj{{"project_id", "p1"}}, "加一个导出", oj::array(), a));
    ASSERT_TRUE(r.value("success", false)) << r.dump();
    EXPECT_EQ(r["tokens_used"], 10);
    EXPECT_EQ(task_ids(list()), (std::vector<int64_t>{1, 2})) << "the colliding id was renumbered";
    const auto requests = vendor.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& req : requests) {
      EXPECT_EQ(req.target, "/v1/chat/completions");
      EXPECT_EQ(req.header("authorization"), "Bearer sk-openai-key-5678");
      EXPECT_EQ(req.header("x-api-key"), "");
    }
    oj second = oj::parse(requests[1].body);
    EXPECT_EQ(second["tools"][0]["function"]["name"], "append_features");
    EXPECT_EQ(second["messages"].back()["role"], "tool");
    EXPECT_EQ(second["messages"].back()["tool_call_id"], "call_1");
  }
  {
    SCOPED_TRACE("gemini: refused, nothing sent");
    qvtest::LocalHttpServer server;
    qvtest::use_provider("gemini", server.url(""), "gm-key-0000000000", "gemini-x");
    oj r = http::block_on(append_dev_requirements_v3(project.dir(), oj::object(), "x", oj::array(), AppendOptions{}));
    EXPECT_EQ(r["success"], false);
    EXPECT_NE(r.value("error", "").find("不支持工具调用"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST_F(ProductToDevTest, AppendFailuresNeverAnswerSuccess) {
  {
    SCOPED_TRACE("the list cannot be written");
    ScriptedVendor vendor;
    vendor.replies = {tool_use({{"append_features", oj{{"features", tasks_of("a", {7})}}}}), stop_with("end_turn")};
    qvtest::use_provider("claude", vendor.server.url(""), "sk-append-key-0001", "glm");
    project.write(".kelvory/feature-list.json", "[{\"id\": 1,");  // damaged: never overwritten
    AppendOptions a;
    oj r = http::block_on(append_dev_requirements_v3(project.dir(), oj::object(), "x", oj::array(), a));
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(qvtest::read_file(project.dir() / ".kelvory" / "feature-list.json"), "[{\"id\": 1,");
    const oj tool_result = oj::parse(vendor.server.requests()[1].body)["messages"].back()["content"][0];
    EXPECT_EQ(tool_result["content"].get<std::string>().rfind("工具执行失败: ", 0), 0u);
  }
  {
    SCOPED_TRACE("max_tokens ends the loop; a tool input that is no object is an error result");
    ScriptedVendor vendor;
    vendor.replies = {tool_use({{"append_features", oj("not an object")}}), stop_with("max_tokens")};
    qvtest::use_provider("claude", vendor.server.url(""), "sk-append-key-0001", "glm");
    fs::remove(project.dir() / ".kelvory" / "feature-list.json");
    task_lists::save_list(project.dir(), TaskList::feature, tasks_of("a", {1}));
    oj r = http::block_on(append_dev_requirements_v3(project.dir(), oj::object(), "x", oj::array(), AppendOptions{}));
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["new_features"], oj::array());
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(vendor.server.request_count(), 2u);
  }
}

TEST_F(ProductToDevTest, AStoppedToolLoopAppendKeepsWhatItWroteAndRaises) {
  ScriptedVendor vendor;
  std::atomic<bool> stop{false};
  vendor.replies = {tool_use({{"append_features", features(tasks_of("a", {2, 3}))}}),
                    tool_use({{"append_features", features(tasks_of("a", {4}))}}), stop_with("end_turn")};
  vendor.before = [&](size_t at) {
    if (at == 1) stop = true;  // seen before the third round
  };
  qvtest::use_provider("claude", vendor.server.url(""), "sk-append-key-0001", "glm");
  task_lists::save_list(project.dir(), TaskList::feature, tasks_of("a", {1}));
  AppendOptions a;
  a.should_stop = [&] { return stop.load(); };
  EXPECT_EQ(failure_of(append_dev_requirements_v3(project.dir(), oj::object(), "x", oj::array(), a)), "已取消");
  EXPECT_EQ(task_ids(list()), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(vendor.server.request_count(), 2u);
}

// The engine's add_requirement: a merge through it, and a project under development that gains
// tasks its next run picks up.
TEST_F(ProductToDevTest, ARequirementBecomesPendingTasksTheNextRunPicksUp) {
  qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
  project.json(".kelvory/project-meta.json", project_meta(oj::array({milestone("todos", 3)})));
  oj done = tasks_of("todos", {1, 2, 3});
  for (auto& t : done) t["passes"] = true;
  task_lists::save_list(project.dir(), TaskList::feature, done);

  // The model answers ids that collide with the list; its depends_on points into its batch.
  agent.set_scenario(scenario_by_prompt(
      {by_prompt(kAppend, answers(features(oj::array({task(3, "todos"), task(4, "todos", oj::array({3}))}))))}));

  std::vector<oj> picked;
  std::mutex picked_mu;
  OrchestratorOptions engine_options;
  engine_options.coding_session = [&](const SessionContext& ctx) {
    SessionResult result;
    for (const auto& t : task_lists::load_list(ctx.project_dir, TaskList::feature))
      if (t.value("passes", false) == false) {
        std::lock_guard lock(picked_mu);
        picked.push_back(t["id"]);
        result.attempted_feature_id = t["id"];
        result.features_completed = oj::array({t["id"]});
        break;
      }
    return result;
  };
  engine_options.pipeline = [](PipelineInput input) -> http::Task<PipelineOutcome> {
    oj accepted = input.session.features_completed;
    auto mark = [input, accepted] {
      task_lists::modify_list(input.feature_list, [&](oj& tasks) {
        for (const auto& id : accepted)
          if (oj* t = task_lists::find_task(tasks, id)) (*t)["passes"] = true;
        return !accepted.empty();
      });
    };
    co_await http::run_blocking(mark);
    co_return PipelineOutcome{accepted};
  };
  engine_options.stage_gate = std::make_shared<qvtest::GivenGate>(oj{{"passed", true}});
  engine_options.contract_registry = std::make_shared<qvtest::GivenContracts>(std::map<std::string, oj>{});
  make_process_object<Orchestrator>(std::move(engine_options));
  Orchestrator& engine = orchestrator();
  qvtest::DevEventLog log(engine, "p1");
  auto state = engine.ensure_project("p1", project.dir());
  state->set_status(RunStatus::completed);

  // Through the converter's merge: the requirement is the product chat.
  ConversionOptions merge = options("merge");
  merge.tuning.fallback_waits = std::vector<std::chrono::milliseconds>{};
  oj merged = http::block_on(generate_dev_requirements_v4(project.dir(), "p1", merge));
  ASSERT_TRUE(merged.value("success", false)) << merged.dump();
  EXPECT_EQ(merged["features_count"], 2);
  const oj tasks = list();
  ASSERT_EQ(tasks.size(), 5u);
  EXPECT_EQ(task_ids(tasks), (std::vector<int64_t>{1, 2, 3, 5, 4}));
  EXPECT_EQ(tasks[4]["depends_on"], oj::array({5})) << "the batch's reference follows its renumbered task";
  EXPECT_EQ(tasks[3]["passes"], false);
  EXPECT_EQ(engine.get_project_status("p1"), "idle") << "a completed project shows unfinished work again";
  ASSERT_EQ(log.of_type("requirement_added").size(), 1u);
  EXPECT_EQ(log.of_type("requirement_added")[0]["data"]["new_features"].size(), 2u);
  const std::string stdin_text = agent.record()["stdin"];
  EXPECT_NE(stdin_text.find("要有用户登录"), std::string::npos) << "the merge hands over the product chat";

  // The next run takes the new tasks.
  auto run = [&]() -> http::Task<void> {
    StartOutcome outcome = co_await engine.start_project("p1", project.dir(), "继续");
    EXPECT_TRUE(outcome.started) << outcome.error;
    for (int i = 0; i < 1500 && cli_task_manager().has_running_task("p1", "dev"); ++i) co_await http::sleep_for(20ms);
  };
  http::block_on(run());
  EXPECT_EQ(picked, (std::vector<oj>{5, 4}));
  EXPECT_EQ(engine.get_project_status("p1"), "completed");
}

TEST_F(ProductToDevTest, AStopOfTheProjectEndsTheAnalysisAsCancelled) {
  qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
  project.json(".kelvory/project-meta.json", project_meta(oj::array({milestone("todos", 3)})));
  task_lists::save_list(project.dir(), TaskList::feature, tasks_of("todos", {1}));
  agent.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  Orchestrator& engine = orchestrator();
  auto state = engine.ensure_project("p1", project.dir());
  std::atomic<bool> stop{false};
  AddRequirementOptions add;
  add.should_stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    int pid = -1;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
      std::this_thread::sleep_for(20ms);
      pid = agent.record().is_null() ? -1 : agent.record().value("pid", -1);
    }
    state->set_status(RunStatus::stopped);
  });
  oj r = http::block_on(engine.add_requirement("p1", project.dir(), "加导出", oj::array(), add));
  stopper.join();
  EXPECT_EQ(r, (oj{{"success", false}, {"error", "需求分析已取消"}}));
  EXPECT_EQ(engine.get_project_status("p1"), "idle");
  EXPECT_EQ(list().size(), 1u);
  EXPECT_TRUE(qvtest::process_gone_within(agent.record().value("pid", -1), 3s));
}

// A project still "stopped" from an earlier stop takes a new requirement; a stop during the
// addition cancels it as before.
TEST_F(ProductToDevTest, OnlyAStopDuringTheAdditionCancelsIt) {
  project.json(".kelvory/project-meta.json", project_meta(oj::array({milestone("todos", 3)})));
  Orchestrator& engine = orchestrator();
  auto state = engine.ensure_project("p1", project.dir());
  struct Case {
    const char* name;
    RunStatus before;
    bool stop_during;
    oj answer_error;  // null: success
  };
  // A paused project stopped during the addition has no run left to resume: idle as any other.
  for (const Case& c : std::vector<Case>{{"stopped before", RunStatus::stopped, false, nullptr},
                                         {"stopped during", RunStatus::stopped, true, "需求分析已取消"},
                                         {"paused, stopped during", RunStatus::paused, true, "需求分析已取消"}}) {
    SCOPED_TRACE(c.name);
    task_lists::save_list(project.dir(), TaskList::feature, tasks_of("todos", {1}));
    state->set_status(c.before);
    ScriptedVendor vendor;
    vendor.replies = {tool_use({{"append_features", features(tasks_of("todos", {2}))}}), stop_with("end_turn")};
    vendor.before = [&](size_t at) {
      if (at == 1 && c.stop_during) state->set_status(RunStatus::stopped);
    };
    qvtest::use_provider("claude", vendor.server.url(""), "sk-append-key-0001", "glm");
    oj r = http::block_on(engine.add_requirement("p1", project.dir(), "加导出", oj::array(), AddRequirementOptions{}));
    if (c.answer_error.is_null()) {
      EXPECT_EQ(r.value("success", false), true) << r.dump();
      EXPECT_EQ(r["new_features"].size(), 1u) << r.dump();
    } else {
      EXPECT_EQ(r, (oj{{"success", false}, {"error", c.answer_error}}));
      EXPECT_EQ(engine.get_project_status("p1"), "idle");
    }
    EXPECT_EQ(list().size(), 2u) << "what the converter appended before a stop stays";
  }
}

TEST(ConversionInputsTest, BatchIdsAreMadeUniqueAndDomainsRepairedInOrder) {
  struct Case {
    const char* name;
    std::vector<int64_t> taken;
    oj batch;
    int64_t next_id;
    std::vector<int64_t> ids;
    oj depends_of_last;
  };
  const std::vector<Case> cases = {
      {"no collision keeps the model's ids", {1, 2}, oj::array({task(3, "a"), task(4, "a", {3})}), 3, {3, 4}, {3}},
      {"colliding ids follow in depends_on", {1, 2}, oj::array({task(2, "a"), task(3, "a", {2})}), 3, {4, 3}, {4}},
      {"repeat inside the batch", {}, oj::array({task(1, "a"), task(1, "a", {1})}), 1, {1, 2}, {1}},
      {"missing and text ids", {5}, oj::array({{{"description", "x"}}, {{"id", "6"}}, "not a task"}), 1, {6, 7}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oj batch = c.batch;
    std::vector<int64_t> taken = c.taken;
    dedupe_batch_ids(batch, taken, c.next_id);
    EXPECT_EQ(task_ids(batch), c.ids);
    if (!c.depends_of_last.is_null()) {
      EXPECT_EQ(batch.back()["depends_on"], c.depends_of_last);
    }
  }

  oj tasks = oj::array({{{"id", 1}}, {{"id", 2}, {"milestone_domain", "kept"}}, {{"id", 3}}, {{"id", 4}}, {{"id", 5}}});
  const oj milestones = oj::array({{{"domain", "a"}, {"feature_count", 2}}, {{"domain", "skip"}, {"feature_count", 0}},
                                   {{"domain", "b"}, {"feature_count", 1}}});
  auto warnings = _assign_milestone_domains(tasks, milestones);
  std::vector<std::string> domains;
  for (const auto& t : tasks) domains.push_back(t["milestone_domain"]);
  EXPECT_EQ(domains, (std::vector<std::string>{"a", "kept", "b", "unassigned", "unassigned"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("有 2 个 features 未分配到里程碑"), std::string::npos);
}

TEST(ConversionInputsTest, TheAnalysisMessageWithoutDocumentsCarriesTheChatAndEndsWithTheHint) {
  qvtest::ProjectFixture project;
  ConversionInputs in;
  for (int i = 0; i < 25; ++i)
    in.messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(600, 'a' + (i % 26))}});
  const std::string text = _build_phase1_user_message(project.dir(), in, "只做登录");
  EXPECT_EQ(text.find(std::string(501, 'a')), std::string::npos) << "cut to 500 characters";
  EXPECT_NE(text.find("[assistant]: " + std::string(500, 'f')), std::string::npos) << "message 6 is among the last 20";
  EXPECT_EQ(text.find(std::string(500, 'e')), std::string::npos) << "message 5 is not";
  EXPECT_NE(text.rfind("只做登录"), std::string::npos);
  EXPECT_GT(text.rfind("只做登录"), text.rfind("请给出详细的架构方案"));

  project.write("a.txt", "line1\nline2\n\xff\xfe tail");
  project.write("img.PNG", "x");
  EXPECT_EQ(_read_file_summary(project.dir(), "a.txt"), "line1\nline2\n tail");
  EXPECT_EQ(_read_file_summary(project.dir(), "img.PNG"), "（图片文件）");
  EXPECT_EQ(_read_file_summary(project.dir(), "missing.md"), "（文件不存在）");
  EXPECT_EQ(_read_file_summary(project.dir(), ""), "（路径未知）");
}

}  // namespace
}  // namespace quorvanel
