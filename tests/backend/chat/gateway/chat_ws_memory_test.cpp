// Memory end to end: explicit instructions sent over the assistant socket are captured or held
// for confirmation, and the memory routes on the same server confirm, pin, delete and set up
// the user memory whose CLAUDE.md block the next workspace render keeps.
#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/app/service_wiring.h"
#include "backend/memory/extraction_backends.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/pending_memory.h"
#include "backend/memory/turn_extraction.h"
#include "backend/utils/process_object.h"
#include "backend/memory/memory_routes.h"
#include "backend/workspace/ecosystem/claude_md_generator.h"
#include "tests/backend/chat/gateway/chat_ws_test_util.h"
#include "tests/support/http_client.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One plain answer of the fake claude tool.
ojson memory_answer_turn(const std::string& text) {
  return ojson::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block(text)})),
                       qvtest::out_step(qvtest::result_line(
                           {{"result", text}, {"session_id", "sess-m"}, {"total_cost_usd", 0.01}}))});
}

// The newest record of a start of `tool` that served the chat, from the per-process records in
// `dir`: the memory extraction after a turn starts the fake tool too (in print mode), and would
// write over a record the chat's tool shares with it.
ojson chat_tool_record(const std::filesystem::path& dir, const std::string& tool) {
  ojson newest;
  std::filesystem::file_time_type newest_time{};
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("record-") || !name.ends_with(".json")) continue;
    ojson record = ojson::parse(qvtest::read_file(e.path()), nullptr, false);
    if (!record.is_object() || record.value("name", "") != tool) continue;
    // The extraction's start carries its own instructions (in its prompt or on its input).
    const std::string& instructions = memory_extraction::turn_memory_system_prompt();
    if (record.dump().find(instructions.substr(0, instructions.find('\n'))) != std::string::npos) continue;
    const auto written = std::filesystem::last_write_time(e.path());
    if (newest.is_null() || written >= newest_time) {
      newest = std::move(record);
      newest_time = written;
    }
  }
  return newest;
}

class ChatMemoryTest : public qvtest::ChatServerTest {
 protected:
  void SetUp() override {
    record_each_start_.emplace("FAKE_AGENT_RECORD", (agent_.dir() / "record-%p.json").string());
    start_chat_server(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C1"}, {"model", "claude-sonnet-4-5"}}}),
                      "cl-1");
    agent_.set_scenario({{"turns", {memory_answer_turn("好的一"), memory_answer_turn("好的二"), memory_answer_turn("好的三")}}});
  }
  qvtest::HttpResponse call(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    qvtest::HttpConnection c(port());
    return c.request(method, "/api/projects/p1" + path, {{"Content-Type", "application/json"}},
                     body.is_null() ? std::string() : body.dump());
  }
  // The memory message the message `text` brought, after its turn ended.
  ojson say(qvtest::WsClient& ws, const std::string& window, const std::string& text) {
    send(ws, {{"message", text}, {"window_id", window}});
    auto seen = qvtest::chat_until(ws, {"agent_end"}, 20s);
    EXPECT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
    for (const auto& m : seen)
      if (!m.is_null() && (m["type"] == "memory_captured" || m["type"] == "memory_pending_confirmation")) return m;
    return nullptr;
  }
  // What the chat's claude was given.
  ojson chat_record() const { return chat_tool_record(agent_.dir(), "claude"); }
  std::optional<qvtest::EnvGuard> record_each_start_;
};

TEST_F(ChatMemoryTest, InstructionsOverTheSocketAndTheRoutes) {
  auto ws = connect();
  const std::string window = open(*ws);

  ojson captured = say(*ws, window, "以后都用 pnpm 安装依赖");
  ASSERT_FALSE(captured.is_null());
  EXPECT_EQ(captured["type"], "memory_captured");
  EXPECT_EQ(captured["data"]["window_id"], window);
  EXPECT_EQ(captured["data"]["signal_type"], "tool_choice");
  EXPECT_EQ(captured["data"]["risk_level"], "low");
  ojson entries = ojson::parse(call("GET", "/memory/entries").body)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["fingerprint"].get<std::string>().size(), 16u);
  EXPECT_EQ(entries[0]["title"], "[工程约定] 以后都用 pnpm 安装依赖");

  ojson pending = say(*ws, window, "以后都用 react");
  ASSERT_FALSE(pending.is_null());
  EXPECT_EQ(pending["type"], "memory_pending_confirmation");
  EXPECT_EQ(pending["data"]["risk_level"], "high");
  EXPECT_EQ(ojson::parse(call("GET", "/memory/entries").body)["entries"].size(), 1u);
  ASSERT_EQ(call("POST", "/memory/pending/confirm", {{"entry_id", 0}}).status, 200);
  entries = ojson::parse(call("GET", "/memory/entries").body)["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["title"], "[工程约定] 以后都用 react");
  EXPECT_EQ(ojson::parse(call("GET", "/memory/pending").body)["entries"].size(), 0u);
  EXPECT_TRUE(say(*ws, window, "今天先看看代码").is_null());

  // A fifth pin is refused; a stale fingerprint deletes nothing.
  for (int i = 0; i < 3; ++i) call("POST", "/memory/entries/add", {{"content", "约定 " + std::to_string(i)}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("POST", "/memory/entries/pin", {{"entry_id", i}}).status, 200);
  EXPECT_EQ(call("POST", "/memory/entries/pin", {{"entry_id", 4}}).status, 400);
  const std::string before = qvtest::read_file(memory_files::patterns_file(project()).display());
  EXPECT_EQ(call("POST", "/memory/entries/delete", {{"entry_id", 0}, {"fingerprint", entries[0]["fingerprint"]}}).status,
            400)
      << "pinning changed the fingerprint";
  EXPECT_EQ(qvtest::read_file(memory_files::patterns_file(project()).display()), before);

  // User memory: its files and the CLAUDE.md block, kept by the next workspace render.
  ASSERT_EQ(call("POST", "/memory/user/init", {{"enabled", true}}).status, 200);
  EXPECT_TRUE(std::filesystem::exists(project() / ".kelvory/memory/user/team-rules.md"));
  EXPECT_TRUE(std::filesystem::exists(project() / ".kelvory/memory/enabled.md"));
  const std::string marker = "<!-- QUORVANEL_MEMORY_ENTRY_START -->";
  EXPECT_NE(qvtest::read_file(project() / "CLAUDE.md").find(marker), std::string::npos);
  generate_claude_md(project(), true);
  const std::string rendered = qvtest::read_file(project() / "CLAUDE.md");
  const size_t at = rendered.find(marker);
  ASSERT_NE(at, std::string::npos) << rendered;
  EXPECT_EQ(rendered.find(marker, at + 1), std::string::npos) << "one block";
  EXPECT_NE(rendered.find("- `.kelvory/memory/enabled.md`"), std::string::npos);
}

// Automatic pattern memory: a message about vitest carries the matching entry in front of what
// the agent reads, announces it, and records the hit; a global entry joins on the next turn.
TEST_F(ChatMemoryTest, RelatedEntriesReachTheAgent) {
  ASSERT_EQ(call("PATCH", "/memory/settings", {{"auto_pattern_memory_enabled", true}}).status, 200);
  ASSERT_EQ(call("POST", "/memory/entries/add", {{"content", "## 组件测试\n组件测试用 vitest 跑，配置在 vite.config.ts"}}).status,
            200);
  ASSERT_EQ(call("POST", "/memory/entries/add", {{"content", "## 部署\ndocker compose 起服务"}}).status, 200);
  auto ws = connect();
  const std::string window = open(*ws);

  send(*ws, {{"message", "vitest 跑不起来"}, {"window_id", window}});
  auto seen = qvtest::chat_until(*ws, {"agent_end"}, 20s);
  auto injections = qvtest::chat_all_of(seen, "memory_injection");
  ASSERT_EQ(injections.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_EQ(injections[0]["data"]["source"], "chat");
  EXPECT_EQ(injections[0]["data"]["window_id"], window);
  EXPECT_EQ(injections[0]["data"]["entries"], ojson::parse(R"([{"scope": "project", "title": "[工程约定] 组件测试"}])"));
  const std::string received = chat_record().dump();
  const size_t block = received.find("<chat-memory>");
  ASSERT_NE(block, std::string::npos) << received;
  EXPECT_NE(received.find("vite.config.ts"), std::string::npos);
  EXPECT_EQ(received.find("docker compose"), std::string::npos);
  ojson entries = ojson::parse(call("GET", "/memory/entries").body)["entries"];
  EXPECT_EQ(entries[0]["hit_count"], 1);
  EXPECT_EQ(entries[0]["last_used_feature"], "chat:" + injections[0]["data"]["module"].get<std::string>() + ":" + window);
  EXPECT_EQ(entries[1]["hit_count"], 0);

  qvtest::HttpConnection c(port());
  auto wrote = c.request("POST", "/api/projects/global/memory/write", {{"Content-Type", "application/json"}},
                         ojson{{"content", "## [偏好] vitest 环境\n测试环境用 jsdom"}}.dump());
  ASSERT_EQ(wrote.status, 200) << wrote.body;
  send(*ws, {{"message", "vitest 还是报错"}, {"window_id", window}});
  seen = qvtest::chat_until(*ws, {"agent_end"}, 20s);
  injections = qvtest::chat_all_of(seen, "memory_injection");
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0]["data"]["count"], 2);
  EXPECT_EQ(injections[0]["data"]["entries"][1]["scope"], "global");
  EXPECT_NE(chat_record().dump().find("<global-memory>"), std::string::npos);
}

// Every agent reads the block: codex and gemini start a process for each message, in a new
// window and in one that resumes the tool's thread (or session) on the next message.
TEST_F(ChatMemoryTest, CodexAndGeminiPromptsCarryTheBlockInNewAndResumedWindows) {
  ASSERT_EQ(call("PATCH", "/memory/settings", {{"auto_pattern_memory_enabled", true}}).status, 200);
  ASSERT_EQ(call("POST", "/memory/entries/add", {{"content", "## 组件测试\n组件测试用 vitest 跑，配置在 vite.config.ts"}}).status,
            200);
  struct Case {
    std::string tool, type;
    ojson answer;  // the lines of one answer
  } cases[] = {
      {"codex", "openai",
       ojson::array({qvtest::out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}),
                     qvtest::out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "好的"}}}}),
                     qvtest::out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}})})},
      {"gemini", "gemini",
       ojson::array({qvtest::out_step({{"type", "init"}, {"session_id", "g-1"}, {"model", "gemini-2.5-pro"}}),
                     qvtest::out_step({{"type", "message"}, {"role", "assistant"}, {"content", "好的"}, {"delta", true}}),
                     qvtest::out_step({{"type", "result"}, {"status", "success"},
                                       {"stats", {{"input_tokens", 10}, {"output_tokens", 2}}}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    qvtest::FakeAgent tool(c.tool);
    qvtest::EnvGuard each_start("FAKE_AGENT_RECORD", (tool.dir() / "record-%p.json").string());
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "x1"}, {"type", c.type}, {"name", "X"}, {"api_key", "sk-test-0123456789"}}}), "x1");
    tool.set_scenario({{"steps", c.answer}});
    auto ws = connect();
    const std::string window = open(*ws);
    for (const std::string message : {"vitest 跑不起来", "vitest 还是报错"}) {
      SCOPED_TRACE(message);
      send(*ws, {{"message", message}, {"window_id", window}, {"budget_confirmed", true}});
      auto seen = qvtest::chat_until(*ws, {"agent_end"}, 20s);
      ASSERT_EQ(qvtest::chat_all_of(seen, "memory_injection").size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
      const ojson record = chat_tool_record(tool.dir(), c.tool);
      // What the tool was given as its prompt: codex's standard input, gemini's --prompt.
      const std::string prompt = record.value("gemini_prompt", record.value("stdin", ""));
      EXPECT_NE(prompt.find("<chat-memory>"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find("vite.config.ts"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find(message), std::string::npos) << prompt;
    }
    const auto argv = chat_tool_record(tool.dir(), c.tool)["argv"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(argv.begin(), argv.end(), c.tool == "codex" ? "resume" : "--resume"), argv.end())
        << "the second message resumed the tool's own session";
  }
}

// What a turn taught: a question with an engineering cue and no explicit instruction goes to
// the model (the fake claude, started once in text mode); a plain entry is captured, one about
// docker waits for confirmation. Both are announced to the window after the turn ended.
TEST_F(ChatMemoryTest, WhatATurnTaughtIsCapturedOrHeld) {
  ASSERT_EQ(call("PATCH", "/memory/settings", {{"auto_pattern_memory_enabled", true}}).status, 200);
  make_process_object<memory_extraction::MemoryExtractionHooks>(memory_extraction_hooks());
  auto turns = ojson::array({memory_answer_turn("因为缺少依赖"), memory_answer_turn("需要先拉镜像")});
  agent_.set_scenario({{"turns", turns},
                       {"steps", ojson::array({qvtest::out_step("## [已验证的坑] 构建前先安装依赖\n构建前先运行 pnpm install。")})}});
  auto ws = connect();
  const std::string window = open(*ws);
  struct Case {
    const char* message;
    const char* type;
    const char* risk;
  } cases[] = {{"docker 构建失败的原因是什么", "memory_captured", "low"},
               {"docker 镜像拉取失败怎么办", "memory_pending_confirmation", "high"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    send(*ws, {{"message", c.message}, {"window_id", window}});
    auto seen = qvtest::chat_until(*ws, {"memory_captured", "memory_pending_confirmation"}, 30s);
    ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
    EXPECT_FALSE(qvtest::chat_all_of(seen, "agent_end").empty()) << "after the turn";
    EXPECT_EQ(seen.back()["type"], c.type);
    EXPECT_EQ(seen.back()["data"]["window_id"], window);
    EXPECT_EQ(seen.back()["data"]["signal_type"], "turn_extraction");
    EXPECT_EQ(seen.back()["data"]["risk_level"], c.risk);
    EXPECT_NE(seen.back()["data"]["entry"].get<std::string>().find("source:turn-extraction"), std::string::npos);
    // The next extraction answers with a high-risk entry.
    agent_.set_scenario({{"turns", turns},
                         {"steps", ojson::array({qvtest::out_step("## [已验证的坑] docker 构建先拉基础镜像\n离线时会失败。")})}});
  }
  ojson entries = ojson::parse(call("GET", "/memory/entries").body)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["title"], "[已验证的坑] 构建前先安装依赖");
  EXPECT_EQ(pending_memory::list_pending(project()).size(), 1u);
}

}  // namespace
}  // namespace quorvanel
