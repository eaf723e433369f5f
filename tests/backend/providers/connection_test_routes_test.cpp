// The connection test of a stored instance through its route, against loopback fakes of the
// three vendor APIs: the probe of each type (address, headers, body), the failure texts
// (status, vendor detail, time-out, refused connection), the Codex gateway's second probe,
// the agent tool checks with their details and upgrade hint, and that no planted key shows
// up in any answer or log line.
#include "tests/backend/providers/providers_fixture.h"

#include "backend/providers/provider_service.h"
#include "backend/utils/logger_config.h"
#include "tests/support/fake_agent.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using qvtest::Reply;
using qvtest::SeenRequest;
using namespace std::chrono_literals;

constexpr const char* kClaudeKey = "tok-PLANTED-claude-7f3a91";
constexpr const char* kOpenAiKey = "sk-PLANTED-openai-52c8e0";
constexpr const char* kGeminiKey = "AIza-PLANTED-gemini-0d44";

const char* key_of(const std::string& type) {
  if (type == "claude") return kClaudeKey;
  return type == "gemini" ? kGeminiKey : kOpenAiKey;
}

oj stored_config(const std::string& type, const std::string& base) {
  oj config = {{"base_url", base}, {"model", type == "gemini" ? "gemini-x" : "m-1"}};
  config[type == "claude" ? "auth_token" : "api_key"] = key_of(type);
  return config;
}

// No agent tool of any kind can be found (none is installed here; the Claude Code lookup
// gets a path that does not exist).
struct NoAgentTools {
  qvtest::EnvGuard claude{"CLAUDE_CLI_PATH", "/nonexistent/claude"};
};

class ConnectionTestRoutes : public qvtest::ProviderRoutesFixture {
 protected:
  ConnectionTestRoutes() { provider_service::set_connection_test_timeout(2s); }
  ~ConnectionTestRoutes() override { provider_service::set_connection_test_timeout(30s); }

  oj test(const std::string& id) { return send("POST", "/api/provider-instances/" + id + "/test"); }
  std::string all_logs() const {
    std::string out;
    for (const auto* capture : {&service_log_, &vendor_log_})
      for (const auto& line : capture->lines()) out += line.text + "\n";
    return out;
  }

  qvtest::LogCapture service_log_{"provider_service"};
  qvtest::LogCapture vendor_log_{"vendor_api"};
};

// Each type's probe: its address, its key header and no key anywhere else (Gemini's too: the
// key never goes into the address).
TEST_F(ConnectionTestRoutes, EachTypeProbesItsVendorWithTheKeyInItsHeader) {
  qvtest::LocalHttpServer vendor([](const SeenRequest&) { return Reply{200, R"({"ok": true})"}; });
  qvtest::FakeAgent claude_tool;
  struct Case {
    std::string type;
    std::string base;
    std::string target;
    std::string header;
    std::string header_value;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"claude", vendor.url("/"), "/v1/messages", "x-api-key", kClaudeKey,
       {{"model", "m-1"}, {"max_tokens", 1}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}}},
      {"openai", vendor.url("/"), "/v1/chat/completions", "Authorization", std::string("Bearer ") + kOpenAiKey,
       {{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"max_tokens", 1}}},
      {"openai", vendor.url("/gw/v1/"), "/gw/v1/chat/completions", "Authorization",
       std::string("Bearer ") + kOpenAiKey, nullptr},
      {"gemini", vendor.url(""), "/v1beta/models/gemini-x:generateContent", "x-goog-api-key", kGeminiKey,
       {{"contents", {{{"parts", {{{"text", "Hi"}}}}}}}, {"generationConfig", {{"maxOutputTokens", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.base);
    const size_t seen = vendor.request_count();
    const std::string id = create(c.type, stored_config(c.type, c.base));
    const oj r = test(id);
    EXPECT_EQ(r["api_ok"], true) << r.dump();
    EXPECT_EQ(r["model"], c.type == "gemini" ? "gemini-x" : "m-1");
    EXPECT_EQ(r["provider_type"], c.type);
    // An OpenAI instance with an address of its own is checked as a Codex gateway as well.
    ASSERT_EQ(vendor.request_count(), seen + (c.type == "openai" ? 2 : 1));
    const SeenRequest req = vendor.requests()[seen];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.header(c.header), c.header_value);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    if (c.type == "claude") EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    if (!c.body.is_null()) EXPECT_EQ(nlohmann::json::parse(req.body), c.body);
    EXPECT_EQ(req.target.find(key_of(c.type)), std::string::npos);
    EXPECT_EQ(req.target.find("key="), std::string::npos);
    EXPECT_EQ(req.body.find(key_of(c.type)), std::string::npos);
  }
}

TEST_F(ConnectionTestRoutes, FailedProbesAnswerTheirTexts) {
  NoAgentTools no_tools;
  const std::string long_page(400, 'x');
  qvtest::LocalHttpServer vendor([&](const SeenRequest& req) {
    if (req.target.starts_with("/s401")) return Reply{401, R"({"error": {"message": "无效的令牌"}})"};
    if (req.target.starts_with("/empty")) return Reply{400, R"({"error": {"message": ""}, "code": 7})"};
    if (req.target.starts_with("/page")) return Reply{502, long_page};
    if (req.target.starts_with("/created")) return Reply{201, "{}"};
    if (req.target.starts_with("/hang")) return Reply{.hang = true};
    return Reply{200, "{}"};
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::free_port());
  struct Case {
    std::string type;
    std::string base;
    std::string error;
  };
  const Case cases[] = {
      {"claude", vendor.url("/s401"), "Anthropic API 检查失败: HTTP 401: 无效的令牌"},
      {"claude", vendor.url("/empty"), R"(Anthropic API 检查失败: HTTP 400: {"code":7,"error":{"message":""}})"},
      {"claude", vendor.url("/page"), "Anthropic API 检查失败: HTTP 502: " + std::string(300, 'x')},
      {"claude", vendor.url("/created"), "Anthropic API 检查失败: HTTP 201: {}"},
      {"claude", vendor.url("/hang"), "Anthropic API 连接超时（30秒）"},
      {"codex", vendor.url("/s401"), "Codex 检查失败: HTTP 401: 无效的令牌"},
      {"openai", vendor.url("/hang"), "OpenAI API 连接超时（30秒）"},
      {"gemini", vendor.url("/s401"), "Gemini API 检查失败: HTTP 401: 无效的令牌"},
      {"gemini", vendor.url("/hang"), "Gemini API 连接超时（30秒）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.base);
    const oj r = test(create(c.type, stored_config(c.type, c.base)));
    EXPECT_EQ(r, (oj{{"ok", false}, {"api_ok", false}, {"runtime_ok", false}, {"runtime_supported", true},
                     {"error", c.error}, {"model", c.type == "gemini" ? "gemini-x" : "m-1"}, {"provider_type", c.type}}));
  }
  // A refused connection names the endpoint kind and the transport's own reason.
  for (const auto& [type, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "无法连接到 Anthropic API 端点: "},
           {"codex", "无法连接到 API 端点: "},
           {"gemini", "无法连接到 Gemini API 端点: "}}) {
    const oj r = test(create(type, stored_config(type, closed)));
    const std::string error = r["error"];
    EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << error;
  }
}

TEST_F(ConnectionTestRoutes, ACodexGatewayMustAlsoServeTheResponsesApi) {
  NoAgentTools no_tools;
  bool responses_ok = false;
  qvtest::LocalHttpServer vendor([&](const SeenRequest& req) {
    if (req.target.ends_with("/responses")) return responses_ok ? Reply{200, "{}"} : Reply{404, R"({"error": {"message": "no"}})"};
    return Reply{200, "{}"};
  });
  const std::string id = create("codex", stored_config("codex", vendor.url("/gw")));
  oj r = test(id);
  EXPECT_EQ(r["error"],
            "Codex 自定义端点兼容性检查失败：该端点通过了普通 OpenAI Chat Completions 检查，但不兼容 Codex CLI 运行时所需的 "
            "Responses API。Codex Responses API 检查失败: HTTP 404: no");
  ASSERT_EQ(vendor.request_count(), 2u);
  EXPECT_EQ(vendor.requests()[0].target, "/gw/v1/chat/completions");
  EXPECT_EQ(vendor.requests()[1].target, "/gw/v1/responses");
  EXPECT_EQ(nlohmann::json::parse(vendor.requests()[1].body),
            (nlohmann::json{{"model", "m-1"}, {"input", "Hi"}, {"max_output_tokens", 1}}));
  EXPECT_EQ(vendor.requests()[1].header("Authorization"), std::string("Bearer ") + kOpenAiKey);

  responses_ok = true;
  r = test(id);
  EXPECT_EQ(r["api_ok"], true);
  EXPECT_EQ(r["runtime_ok"], false);
  EXPECT_EQ(r["error"], "Codex CLI 未安装。请运行: npm install -g @openai/codex");
  EXPECT_EQ(r["runtime_error"], r["error"]);
}

TEST_F(ConnectionTestRoutes, KeysComeFromTheTypesOwnFieldAndNoKeyMeansNoRequest) {
  qvtest::LocalHttpServer vendor([](const SeenRequest&) { return Reply{200, "{}"}; });
  NoAgentTools no_tools;
  // An OpenAI instance with only an auth_token has no key of its own.
  const std::string openai = create("openai", {{"api_key", "placeholder"}, {"base_url", vendor.url("/")}});
  config().modify([&](ConfigSettings& s) {
    for (auto& inst : s.custom_providers)
      if (inst["id"] == openai) {
        inst.erase("api_key");
        inst["auth_token"] = kOpenAiKey;
      }
  });
  EXPECT_EQ(test(openai), (oj{{"ok", false}, {"api_ok", false}, {"runtime_ok", false}, {"runtime_supported", true},
                              {"error", "未设置 API Key"}}));
  EXPECT_EQ(vendor.request_count(), 0u);
  // A Claude instance is tested with its auth_token.
  (void)test(create("claude", stored_config("claude", vendor.url("/"))));
  ASSERT_EQ(vendor.request_count(), 1u);
  EXPECT_EQ(vendor.requests()[0].header("x-api-key"), kClaudeKey);
  EXPECT_EQ(test("nope0000"), (oj{{"ok", false}, {"error", "实例不存在"}}));
}

TEST_F(ConnectionTestRoutes, ToolChecksAddTheFoundToolsDetails) {
  qvtest::LocalHttpServer vendor([](const SeenRequest&) { return Reply{200, "{}"}; });
  {
    qvtest::FakeAgent gemini("gemini");
    const oj r = test(create("gemini", stored_config("gemini", vendor.url(""))));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["runtime_ok"], true);
    EXPECT_EQ(r["gemini_path"], gemini.program().string());
    EXPECT_EQ(r["cli_version"], "0.12.0");
    EXPECT_FALSE(r.contains("error"));
  }
  {
    qvtest::FakeAgent codex("codex");
    const oj r = test(create("codex", stored_config("codex", vendor.url("/v1"))));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["codex_path"], codex.program().string());
  }
  {
    // An old Claude Code tool gets the upgrade hint.
    qvtest::TempDir bin;
    qvtest::write_script(bin / "claude", "echo '2.1.42 (Claude Code)'\n");
    qvtest::EnvGuard path("CLAUDE_CLI_PATH", (bin / "claude").string());
    const oj r = test(create("claude", stored_config("claude", vendor.url("/"))));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["claude_path"], (bin / "claude").string());
    EXPECT_EQ(r["cli_version"], "2.1.42");
    EXPECT_EQ(r["cli_upgrade_hint"], "当前 CLI 版本 2.1.42，建议升级到 2.1.59+ 以启用 Auto Memory 功能。运行: claude update");
  }
  {
    NoAgentTools no_tools;
    const oj r = test(create("claude", stored_config("claude", vendor.url("/"))));
    EXPECT_EQ(r["error"], "Claude CLI 未安装。请运行: npm install -g @anthropic-ai/claude-code");
    EXPECT_FALSE(r.contains("claude_path"));
    const oj g = test(create("gemini", stored_config("gemini", vendor.url(""))));
    EXPECT_EQ(g["error"], "Gemini CLI 未安装。请运行: npm install -g @google/gemini-cli");
  }
  const oj other = test(create("chatonly", {{"api_key", kOpenAiKey}, {"base_url", vendor.url("/")}}));
  EXPECT_EQ(other["runtime_supported"], false);
  EXPECT_EQ(other["error"], "chatonly 暂不支持作为 Agent 运行时");
}

TEST(ConnectionTestHint, OnlyVersionsBelowTheMinimumGetTheHint) {
  for (const char* version : {"2.1.42", "1.9", "2.1.x", "beta"})
    EXPECT_TRUE(provider_service::cli_upgrade_hint(version).has_value()) << version;
  for (const char* version : {"2.1.59", "2.2.0", "10.0.0"})
    EXPECT_FALSE(provider_service::cli_upgrade_hint(version).has_value()) << version;
}

// Unsaved settings are tested the same way, without the instance's fields in the answer.
TEST_F(ConnectionTestRoutes, UnsavedSettingsAreTestedWithoutInstanceFields) {
  qvtest::LocalHttpServer vendor([](const SeenRequest&) { return Reply{401, R"({"error": {"message": "bad"}})"}; });
  const oj r = provider_service::test_config_connection("m", kOpenAiKey, vendor.url("/"), "openai");
  EXPECT_EQ(r, (oj{{"ok", false}, {"api_ok", false}, {"runtime_ok", false}, {"runtime_supported", true},
                   {"error", "Codex 检查失败: HTTP 401: bad"}}));
  EXPECT_EQ(vendor.requests().at(0).header("Authorization"), std::string("Bearer ") + kOpenAiKey);
}

// Vendors that echo the key back (in error texts, in long pages) and the log lines of every
// test: the planted keys appear in no answer and no log line.
TEST_F(ConnectionTestRoutes, PlantedKeysAppearInNoAnswerAndNoLog) {
  NoAgentTools no_tools;
  qvtest::LocalHttpServer vendor([](const SeenRequest& req) {
    std::string key = req.header("x-api-key");
    if (key.empty()) key = req.header("x-goog-api-key");
    if (key.empty()) key = req.header("Authorization");
    if (req.target.starts_with("/page")) return Reply{500, "<html>key " + key + "</html>"};
    if (req.target.starts_with("/whole")) return Reply{403, oj{{"error", {{"message", ""}}}, {"key", key}}.dump()};
    return Reply{401, oj{{"error", {{"message", "invalid key " + key}}}}.dump()};
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::free_port());
  for (const std::string type : {"claude", "codex", "openai", "gemini"}) {
    for (const std::string base : {vendor.url("/msg"), vendor.url("/page"), vendor.url("/whole"), closed}) {
      const oj r = test(create(type, stored_config(type, base)));
      EXPECT_EQ(r["ok"], false) << r.dump();
    }
  }
  (void)provider_service::test_config_connection("m", kGeminiKey, vendor.url("/msg"), "gemini");
  (void)send("GET", "/api/provider-instances");
  const std::string logs = all_logs();
  EXPECT_NE(logs.find("测试 provider 实例连接"), std::string::npos) << "the tests were logged";
  for (const char* key : {kClaudeKey, kOpenAiKey, kGeminiKey}) {
    EXPECT_EQ(answers_.find(key), std::string::npos) << key << " in an answer:\n" << answers_;
    EXPECT_EQ(logs.find(key), std::string::npos) << key << " in a log line:\n" << logs;
    EXPECT_EQ(answers_.find(std::string(key).substr(4)), std::string::npos) << "not even its unmasked part";
  }
}

}  // namespace
}  // namespace quorvanel
