// The Docker configuration agent with the fake agent tool as `claude` and the fake docker as a
// compose v2 client: generation, the validation chain, the AI repair rounds, and what the
// Compose runtime makes of a configuration that failed its validation.
#include "backend/runtime/docker_config_agent.h"

#include <gtest/gtest.h>

#include "backend/foundation/settings/project_config.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/runtime/fake_docker.h"
#include "tests/support/fake_agent.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

constexpr const char* kGoodCompose = "services:\n  web:\n    build: .\n    ports: [\"127.0.0.1:${WEB_HOST_PORT}:80\"]\n";
constexpr const char* kProdCompose = "services:\n  web:\n    build: .\n    restart: always\n";

// The tool's reply line carrying `text`.
ojson reply(const std::string& text) {
  return ojson{{"type", "assistant"},
               {"message", ojson{{"role", "assistant"}, {"content", ojson::array({ojson{{"type", "text"}, {"text", text}}})}}}};
}
ojson write_step(const std::string& path, const std::string& text) { return ojson{{"write", {{"path", path}, {"text", text}}}}; }
ojson run_of(std::vector<ojson> steps) { return ojson{{"steps", ojson(std::move(steps))}}; }

class DockerConfigAgentTest : public FakeDockerTest {
 protected:
  void SetUp() override {
    FakeDockerTest::SetUp();
    qvtest::write_file(state_ / "compose_v2", "");
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(json::array({{{"id", "p1"}, {"type", "claude"}, {"name", "Claude"}}}), "p1");
    set_docker_generate_hooks(docker_config_agent_hooks(fast_));
  }
  void TearDown() override {
    set_docker_generate_hooks({});
    FakeDockerTest::TearDown();
  }
  // A project whose only runtime service is the frontend.
  fs::path web_project(const std::string& name) {
    auto dir = project(name);
    write_file(dir / ".kelvory" / "project-meta.json", R"({"runtime_services": ["frontend"]})");
    return dir;
  }
  // The generation run: both compose files written, then the success line.
  static ojson generation(const std::string& compose = kGoodCompose) {
    return run_of({write_step("docker-compose.yml", compose), write_step("docker-compose.prod.yml", kProdCompose),
                   qvtest::out_step(reply("写好了。\n{\"success\": true, \"services\": [\"web\"]}"))});
  }
  std::vector<std::string> texts(const std::vector<json>& events) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.value("type", "") == "agent_text" && e["data"].contains("text")) out.push_back(e["data"]["text"]);
    return out;
  }

  DockerAgentTiming fast_{.retry_base = std::chrono::milliseconds(10), .health_rounds = 3,
                          .health_pause = std::chrono::milliseconds(10)};
  qvtest::FakeAgent agent_;
};

TEST_F(DockerConfigAgentTest, GenerateValidateOneAiRepairValidated) {
  auto dir = web_project("shop");
  write_file(state_ / "ps.out", "{\"Service\":\"web\",\"State\":\"running\"}\nWARN not json\n");
  // The generated file is broken; the repair run fixes it.
  agent_.set_scenario({{"sequence", ojson::array({generation("services:\n  web: BROKEN\n"),
                                                  run_of({write_step("docker-compose.yml", kGoodCompose),
                                                          qvtest::out_step(reply("修好了 {\"success\": true}"))})})}});
  std::vector<json> events;
  std::shared_ptr<AgentRunner> held;
  RuntimeManager m(dir);
  json result = http::block_on(m.generate_config(
      "dev", "create", [&](const json& e) { events.push_back(e); }, {}, [&](std::shared_ptr<AgentRunner> r) { held = r; }));
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  EXPECT_EQ(result["validation_status"], "validated");
  EXPECT_EQ(result["repair_attempts"], 1);
  EXPECT_EQ(result["running"], true);
  EXPECT_EQ(result["services"], json::array({"web"}));
  EXPECT_EQ(result["message"], "配置已生成并通过验证");
  EXPECT_EQ(result["failure_category"], nullptr);
  EXPECT_NE(held, nullptr);
  EXPECT_EQ(agent_.sequence_starts(), 2);

  // The repair run had the validation's message and only the tools Read and Edit.
  const ojson record = agent_.record();
  EXPECT_NE(record.dump().find("## 错误信息\\ndocker-compose.yml 语法错误: yaml: line 2: did not find expected key"),
            std::string::npos);
  const std::string argv = record["argv"].dump();
  EXPECT_NE(argv.find("Read,Edit"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("Write"), std::string::npos) << argv;

  const auto lines = texts(events);
  for (const char* expected : {">>> 校验 docker-compose.yml 语法...", ">>> 启动 AI 修复 Docker 配置...", ">>> 尝试修复（第 1/3 次）...",
                               ">>> 检查 Docker daemon...", ">>> 构建镜像...", ">>> 启动容器...", ">>> 健康检查..."})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  // Two syntax checks of the development file (and one of the production file), one build
  // and one start; nothing taken down.
  EXPECT_EQ(calls("docker-compose.yml config --quiet").size(), 2u);
  EXPECT_EQ(calls("docker-compose.prod.yml config --quiet").size(), 1u);
  EXPECT_EQ(calls(" build").size(), 1u);
  EXPECT_EQ(calls(" up -d").size(), 1u);
  EXPECT_EQ(calls(" ps --format json").size(), 1u);
  EXPECT_EQ(calls(" logs --tail=100").size(), 1u);
  EXPECT_TRUE(calls(" down").empty());
}

TEST_F(DockerConfigAgentTest, AFailedValidationFailsEveryCallerAndLeavesNoContainersUp) {
  struct Case {
    const char* name;
    std::string compose;
    std::map<std::string, std::string> state;  // fake docker state files
    std::string status;
    std::string message_start;
    size_t ups;  // each failed start or health round is followed by a down
  };
  const std::vector<Case> cases = {
      {"build", kGoodCompose, {{"build.rc", "1"}}, "build_failed", "镜像构建失败: ", 0},
      {"up", kGoodCompose, {{"up.rc", "1"}}, "runtime_failed", "容器启动失败: ", 1},
      {"exited", kGoodCompose, {{"ps.out", "{\"Service\":\"web\",\"State\":\"exited\"}\n"}}, "runtime_failed",
       "容器退出: ['web']", 1},
      {"never ready", kGoodCompose, {{"ps.out", "{\"Service\":\"web\",\"State\":\"created\"}\n"}}, "runtime_failed",
       "健康检查超时（3s）", 1},
      {"privileged", "services:\n  web:\n    image: nginx\n    privileged: true\n", {}, "config_invalid",
       "Compose 配置被拒绝: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = web_project(std::string("p-") + c.name);
    fs::remove_all(state_);
    fs::create_directories(state_);
    write_file(state_ / "compose_v2", "");
    for (const auto& [file, text] : c.state) write_file(state_ / file, text);
    const ojson repair_fails = run_of({qvtest::out_step(reply("{\"success\": false, \"error\": \"看不出原因\"}"))});
    agent_.set_scenario({{"sequence", ojson::array({generation(c.compose), repair_fails, generation(c.compose), repair_fails})}});

    RuntimeManager m(dir);
    json generated = http::block_on(m.generate_config("dev", "create"));
    EXPECT_FALSE(generated["success"].get<bool>()) << generated.dump();
    EXPECT_EQ(generated["validation_status"], c.status);
    EXPECT_EQ(generated["failure_category"], "配置可修");
    EXPECT_EQ(generated["repair_attempts"], 1);
    const std::string message = generated["message"];
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    EXPECT_NE(message.find("（AI 修复失败：看不出原因）"), std::string::npos) << message;
    EXPECT_EQ(generated["error"], "Docker 配置验证未通过: " + message);

    // The start that regenerates stops at the failed validation: no start of its own.
    json started = http::block_on(m.start_services(true));
    EXPECT_FALSE(started["success"].get<bool>());
    EXPECT_EQ(started["error"].get<std::string>().rfind("Docker 配置生成失败: Docker 配置验证未通过: " + c.message_start, 0), 0u)
        << started.dump();
    EXPECT_EQ(calls(" up -d").size(), 2 * c.ups);
    EXPECT_EQ(calls(" down --remove-orphans").size(), 2 * c.ups);
    if (c.ups) {
      // Each down follows its failed up.
      auto all = calls();
      auto up = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.find(" up -d") != std::string::npos; });
      ASSERT_NE(up, all.end());
      EXPECT_TRUE(std::any_of(up, all.end(), [](const std::string& l) { return l.find(" down ") != std::string::npos; }));
    }
  }
}

TEST_F(DockerConfigAgentTest, OutcomeOfTheAnswerWithTheProductionFileChecks) {
  struct Case {
    const char* name;
    std::string answer;
    std::map<std::string, std::string> files;
    json expected;  // success, and the error or services
  };
  const std::string claimed = "完成 {\"success\": true, \"services\": [\"web\", \"db\"]}";
  const std::vector<Case> cases = {
      {"claimed, no production file", claimed, {{"docker-compose.yml", kGoodCompose}},
       {{"success", false}, {"error", "docker-compose.prod.yml 未生成"}}},
      {"claimed, broken production file", claimed,
       {{"docker-compose.yml", kGoodCompose}, {"docker-compose.prod.yml", "BROKEN"}},
       {{"success", false}, {"error", "docker-compose.prod.yml 语法校验失败"}}},
      {"claimed, both files", claimed, {{"docker-compose.yml", kGoodCompose}, {"docker-compose.prod.yml", kProdCompose}},
       {{"success", true}, {"services", {"web", "db"}}}},
      {"own error kept", "{\"success\": false, \"error\": \"写不了\"}", {}, {{"success", false}, {"error", "写不了"}}},
      {"no JSON, both files", "done", {{"docker-compose.yml", kGoodCompose}, {"docker-compose.prod.yml", kProdCompose}},
       {{"success", true}, {"services", json::array()}}},
      {"no JSON, development file only", "done", {{"docker-compose.yml", kGoodCompose}},
       {{"success", false}, {"error", "docker-compose.prod.yml 未生成"}}},
      {"no JSON, broken production file", "done",
       {{"docker-compose.yml", kGoodCompose}, {"docker-compose.prod.yml", "BROKEN"}},
       {{"success", false}, {"error", "docker-compose.prod.yml 语法校验失败"}}},
      {"no JSON, nothing", "{\"success\": tru}", {}, {{"success", false}, {"error", "未找到结果 JSON 且 docker-compose.yml 不存在"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = project("o" + std::to_string(n++));
    for (const auto& [file, text] : c.files) write_file(dir / file, text);
    json outcome = RuntimeDockerAgent(dir, "o")._extract_outcome(c.answer);
    EXPECT_EQ(outcome["success"], c.expected["success"]) << outcome.dump();
    for (const char* key : {"error", "services"}) {
      if (c.expected.contains(key)) {
        EXPECT_EQ(outcome[key], c.expected[key]) << outcome.dump();
      }
    }
  }

  // The last brace-delimited object holding a `success` key; nested braces do not count.
  EXPECT_EQ(RuntimeDockerAgent::_last_success_json("{\"success\": true} 然后 {\"success\": false} 和 {\"note\": \"success\"}"),
            json({{"success", false}}));
  EXPECT_EQ(RuntimeDockerAgent::_last_success_json("{\"a\": {\"b\": 1}, \"success\": true}"), std::nullopt);
  EXPECT_EQ(RuntimeDockerAgent::_last_success_json("no object"), std::nullopt);
}

TEST_F(DockerConfigAgentTest, UnsuccessfulAttemptsAndExhaustedProviders) {
  auto dir = web_project("retry");
  // The answer claims success but never writes the production file: three attempts.
  agent_.set_scenario(run_of({write_step("docker-compose.yml", kGoodCompose),
                              qvtest::out_step(reply("{\"success\": true, \"services\": [\"web\", \"db\"]}"))}));
  RuntimeDockerAgent agent(dir, "retry", fast_);
  DockerGenerateRequest request{.project_path = dir, .project_id = "retry", .allocated_ports = {{"web", base_ + 1}}};
  json result = http::block_on(agent.generate(request));
  EXPECT_EQ(result, json({{"success", false}, {"error", "已重试 3 次，仍未成功"}}));
  EXPECT_TRUE(calls(" build").empty());

  // Every provider of the runtime stage rejects its key: the runner's last error, after the
  // attempts, is the generation's error.
  qvtest::set_provider_instances(json::array({{{"id", "p1"}, {"type", "claude"}, {"name", "A"}},
                                              {{"id", "p2"}, {"type", "claude"}, {"name", "B"}},
                                              {{"id", "p3"}, {"type", "claude"}, {"name", "C"}}}),
                                 "p1");
  ProjectConfig(dir).set_fallback_providers(std::vector<std::string>{"p2", "p3"});
  agent_.set_scenario(run_of({{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}}));
  json rejected = http::block_on(agent.generate(request));
  EXPECT_EQ(rejected, json({{"success", false}, {"error", "模型 API Key 无效或已过期，请检查模型配置"}}));

  struct Case {
    int fallbacks;
    std::string message;
  };
  for (const Case& c : {Case{0, RuntimeDockerAgent::_runtime_provider_error_message()},
                        Case{2, "AI 模型不可用：当前运行时模型及 2 个备用模型均调用失败或已熔断。请在项目设置中检查 runtime "
                                "阶段模型和备用模型，或切换平台默认模型后重试。"}})
    EXPECT_EQ(RuntimeDockerAgent::_runtime_provider_error_message(c.fallbacks), c.message);
  EXPECT_EQ(RuntimeDockerAgent::_runtime_provider_error_message(0),
            "AI 模型不可用：当前运行时模型调用失败或已熔断，且未配置可用备用模型。请在项目设置中配置 runtime 阶段模型/备用模型，"
            "或切换平台默认模型后重试。");
  for (const auto& [text, exhausted] : std::vector<std::pair<std::string, bool>>{
           {"所有 provider 重试耗尽（含熔断跳过）", true}, {"x provider 重试耗尽", true}, {"含熔断跳过", true}, {"超时", false}})
    EXPECT_EQ(RuntimeDockerAgent::_is_provider_exhausted_error(text), exhausted) << text;
}

TEST_F(DockerConfigAgentTest, TheGenerationPromptListsAssetsPortsAndAsksForLoopbackBindings) {
  auto dir = project("assets");
  write_file(dir / "api" / "Dockerfile", "FROM golang:1.22\n");
  write_file(dir / "node_modules" / "x" / "Dockerfile", "FROM x\n");
  write_file(dir / ".git" / "compose.yml", "services: {}\n");
  RuntimeDockerAgent agent(dir, "assets");
  DockerAssets assets = agent._find_existing_docker_assets();
  EXPECT_EQ(assets.dockerfiles, std::vector<std::string>{"api/Dockerfile"});
  EXPECT_TRUE(assets.compose_files.empty());

  const std::string message = agent._build_user_message({{"web", 21001}, {"db", 21002}}, "dev", "repair");
  for (const char* part : {"Compose 文件：\n- 未发现\nDockerfile：\n- api/Dockerfile\n", "## 生成模式\nrepair：",
                           "- web: 21001\n- db: 21002\n", "未找到 project-meta.json，请通过读取项目文件自行判断",
                           "\"127.0.0.1:{宿主机端口}:{容器端口}\"", "{\"success\": true, \"services\": [\"service1\", \"service2\"]}"})
    EXPECT_NE(message.find(part), std::string::npos) << part;
  write_file(dir / ".kelvory" / "project-meta.json", "{\"tech_stack\": {\"database\": \"postgres\"}}");
  const std::string prod = agent._build_user_message({}, "prod", "create");
  EXPECT_NE(prod.find("```json\n{\"tech_stack\": {\"database\": \"postgres\"}}\n```"), std::string::npos);
  EXPECT_NE(prod.find("只新增或修复 docker-compose.prod.yml"), std::string::npos);
  // The skill file is missing here: the one-sentence prompt.
  EXPECT_EQ(agent._system_prompt().rfind("你是一位本地运行时 Docker 工程师", 0), 0u);
}

TEST_F(DockerConfigAgentTest, SubcommandsAndTheirTimeLimits) {
  struct Case {
    std::vector<std::string> args;
    std::string sub;
    int seconds;
  };
  const std::vector<Case> cases = {
      {{"compose", "-f", "x.yml", "config", "--quiet"}, "config", 30},
      {{"--context", "c", "compose", "--project-directory", "/p", "-p", "n", "build"}, "build", 1800},
      {{"compose", "--profile", "dev", "--env-file", ".env", "up", "-d"}, "up", 300},
      {{"compose", "--file", "a", "--verbose", "logs", "--tail=100"}, "logs", 60},
      {{"compose", "ps"}, "ps", 30}, {{"compose", "pull"}, "pull", 1800}, {{"compose", "down"}, "down", 120},
      {{"compose", "stop"}, "stop", 120}, {{"compose", "restart"}, "restart", 300}, {{"info"}, "", 300},
      {{"compose", "-f"}, "", 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeDockerAgent::_compose_subcommand(c.args), c.sub);
    EXPECT_EQ(RuntimeDockerAgent::_command_timeout(c.args).count(), c.seconds);
  }
  for (const auto& [category, mapped] : std::vector<std::pair<std::string, std::string>>{
           {"network.docker_registry", "网络镜像源"}, {"harness.missing_module", "项目代码"},
           {"toolchain.node_version", "配置可修"}, {"unknown", "配置可修"}})
    EXPECT_EQ(RuntimeDockerAgent::_map_failure_category(category), mapped);
}

}  // namespace
}  // namespace quorvanel
