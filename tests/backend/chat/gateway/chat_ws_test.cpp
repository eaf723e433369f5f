// The chat sockets on a real server with WebSocket clients on 127.0.0.1 and the fake agent
// tool: a turn from the user message to the stored answer, a reconnection while a turn runs,
// frame sizes, the peer check, the stops before a message is stored (resume choice, budget),
// mentions that lead out of the project, an image API turn that finds its slot taken, the
// send queue behind a running turn (edits, the limit, a paused queue, an item being sent),
// and the ends of turns: an error, retried attempts, the summary continuation of an
// overflowing session, a turn with nothing to show, new product documents and the issue-chat
// states.
#include "backend/chat/gateway/chat_ws.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/gateway/ws_turn_events.h"
#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/files/image_generation_service.h"
#include "backend/product/prototype_reference_service.h"
#include "backend/chat/conversation_store.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/process_object.h"
#include "backend/utils/json_io.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/chat/gateway/chat_ws_test_util.h"
#include "tests/support/app_server.h"
#include "tests/fixtures/fake_images_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using qvtest::out_step;
using ::testing::HasSubstr;

// One turn of the fake: a tool call and its result, a text, and the result line.
ojson tool_turn(const std::string& text, const std::string& session = "sess-1") {
  return ojson::array(
      {out_step(qvtest::assistant_line({qvtest::tool_use_block("tu_1", "Read", {{"file_path", "README.md"}})})),
       out_step(qvtest::tool_result_line("tu_1", "内容")),
       out_step(qvtest::assistant_line({qvtest::text_block(text)})),
       out_step(qvtest::result_line({{"result", text}, {"session_id", session}, {"total_cost_usd", 0.01}}))});
}

class ChatSocketTest : public qvtest::ChatServerTest {
 protected:
  void SetUp() override {
    start_chat_server(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C1"}, {"model", "claude-sonnet-4-5"}}}),
                      "cl-1");
    set_turns({tool_turn("答案一"), tool_turn("答案二")});
  }

  void set_turns(const std::vector<ojson>& turns) const { agent_.set_scenario({{"turns", turns}}); }
  // An interrupt-and-send whose interrupted turn the fake ends with `interrupted`: the new turn
  // is announced once, and no error is shown.
  void interrupt_and_send_once(const ojson& interrupted) {
    set_turns({interrupted, tool_turn("改做这个", "sess-i")});
    auto ws = connect();
    std::string window = open(*ws);
    send(*ws, {{"message", "做个长任务"}, {"window_id", window}});
    ASSERT_FALSE(until(*ws, "agent_text").back().is_null());
    send(*ws, {{"message", "换个方向"}, {"window_id", window}, {"send_behavior", "interrupt_and_send"}});
    std::vector<ojson> seen;
    int ends = 0;
    for (int i = 0; i < 200 && ends < 2; ++i) {
      ojson m = next(*ws);
      if (m.is_null()) break;
      seen.push_back(m);
      if (m["type"] == "agent_end") ++ends;
    }
    auto order = types(seen);
    ASSERT_EQ(ends, 2) << ::testing::PrintToString(order);
    EXPECT_EQ(first_of(seen, "error"), nullptr) << ::testing::PrintToString(order);
    int interleaved = 0;
    for (const auto& m : seen)
      if (m["type"] == "agent_start" && m["data"].value("interleaved", false)) ++interleaved;
    EXPECT_EQ(interleaved, 1) << ::testing::PrintToString(order);
    EXPECT_EQ(seen.back()["data"].value("reason", ""), "");
    EXPECT_EQ(window_manager().conversations().load_conversations(project(), "qa", window).back()["content"], "改做这个");
  }

  static ojson next(qvtest::WsClient& ws, std::chrono::milliseconds timeout = 10s) {
    return qvtest::chat_next(ws, timeout);
  }
  // Messages up to and including the first of `type`; the last one is null when it never came.
  static std::vector<ojson> until(qvtest::WsClient& ws, const std::string& type, std::chrono::milliseconds timeout = 15s) {
    return qvtest::chat_until(ws, {type}, timeout);
  }
  static std::vector<std::string> types(const std::vector<ojson>& messages) { return qvtest::chat_types(messages); }
  static const ojson* first_of(const std::vector<ojson>& messages, const std::string& type) {
    for (const auto& m : messages)
      if (!m.is_null() && m["type"] == type) return &m;
    return nullptr;
  }
  // The queue announcement with `reason`, the messages before it in `seen`; null when it never came.
  static ojson queue_announcement(qvtest::WsClient& ws, const std::string& reason, std::vector<ojson>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = ws.receive_text(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!text) break;
      ojson m = ojson::parse(*text);
      if (seen) seen->push_back(m);
      if (m["type"] == "message_queue_updated" && m["data"]["reason"] == reason) return m["data"];
    }
    return nullptr;
  }
  int64_t stored(const std::string& module, const std::string& window) {
    return window_manager().conversations().conversations_total(project(), module, window);
  }
  // The user messages the fake read from its standard input, joined.
  std::string fake_user_input() const {
    ojson rec = agent_.record();
    std::string out;
    std::istringstream lines(rec.is_object() ? rec.value("stdin", "") : "");
    for (std::string line; std::getline(lines, line);) {
      ojson msg = ojson::parse(line, nullptr, false);
      if (msg.is_object() && msg.value("type", "") == "user") out += conversation_content_text(msg["message"]["content"]);
    }
    return out;
  }
};

TEST(ChatTurnFinalize, Table) {
  struct Case {
    int pending, bridges;
    TurnFinalize want;
  };
  for (const Case& c : {Case{1, 0, {0, 0, false}}, Case{2, 1, {1, 0, true}}, Case{2, 0, {0, 0, false}},
                        Case{0, 3, {0, 0, false}}, Case{3, 2, {2, 1, true}}}) {
    TurnFinalize got = decide_turn_finalize(c.pending, c.bridges);
    EXPECT_EQ(got.pending_after, c.want.pending_after) << c.pending << "," << c.bridges;
    EXPECT_EQ(got.bridge_after, c.want.bridge_after) << c.pending << "," << c.bridges;
    EXPECT_EQ(got.send_agent_start, c.want.send_agent_start) << c.pending << "," << c.bridges;
  }
}

TEST(ChatSendQueue, PreviewAndBehaviour) {
  EXPECT_EQ(normalize_send_behavior(" Interrupt_And_Send "), "interrupt_and_send");
  EXPECT_EQ(normalize_send_behavior("later"), "queue_after_current");
  EXPECT_EQ(normalize_send_behavior(nullptr), "queue_after_current");
  EXPECT_EQ(build_queue_preview("  a \n\t b  "), "a b");
  EXPECT_EQ(build_queue_preview(ojson::array({{{"type", "text"}, {"text", "图 一"}}})), "图 一");
  std::string long_text(200, 'x');
  EXPECT_EQ(build_queue_preview(long_text), std::string(159, 'x') + "…");
  EXPECT_EQ(oversized_frame_text(10485761), "消息过大（10240 KB），最大允许 10 MB");
}

TEST(ChatSendQueue, ReorderFindAndProviderMatch) {
  auto queue_of = [](std::initializer_list<const char*> ids) {
    ojson items = ojson::array();
    for (const char* id : ids) items.push_back({{"id", id}, {"status", "queued"}});
    return items;
  };
  auto ids_of = [](const ojson& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["id"]);
    return out;
  };
  struct Case {
    ojson items;
    std::vector<std::string> order, want;
  };
  for (const Case& c : {Case{queue_of({"a", "b", "c"}), {"c", "a"}, {"c", "a", "b"}},
                        Case{queue_of({"a", "b", "c"}), {"x"}, {"a", "b", "c"}},
                        Case{queue_of({"a", "b"}), {"a", "a"}, {"a", "b"}},
                        Case{queue_of({"a", "b", "c"}), {"b", "x", "c", "b"}, {"b", "c", "a"}},
                        Case{queue_of({"a", "b"}), {}, {"a", "b"}},
                        Case{ojson::array(), {"a"}, {}}}) {
    EXPECT_EQ(ids_of(reorder_queue(c.items, c.order)), c.want) << ::testing::PrintToString(c.order);
  }

  ojson items = queue_of({"a", "b", "c"});
  auto [index, item] = find_queue_item(items, "b");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(item["id"], "b");
  auto [missing, none] = find_queue_item(items, "x");
  EXPECT_EQ(missing, -1);
  EXPECT_TRUE(none.is_null());
  EXPECT_EQ(find_queue_item(ojson::array(), "a").first, -1);

  qvtest::TempDir dir;
  std::shared_ptr<AgentRunner> runner = std::make_shared<CLIAgentRunner>(dir.path());
  EXPECT_FALSE(runner_matches_provider(nullptr, "cl-1"));
  EXPECT_FALSE(runner_matches_provider(runner, "cl-1")) << "the runner has no provider instance";
  EXPECT_FALSE(runner_matches_provider(runner, ""));
  runner->set_provider_instance_id(std::string());
  EXPECT_FALSE(runner_matches_provider(runner, ""));
  runner->set_provider_instance_id("cl-1");
  EXPECT_TRUE(runner_matches_provider(runner, "cl-1"));
  EXPECT_FALSE(runner_matches_provider(runner, "cl-2"));
  EXPECT_FALSE(runner_matches_provider(runner, ""));
  // No child runs: matching, but not busy.
  EXPECT_FALSE(runner_is_busy_for_provider(runner, "cl-1"));
  EXPECT_FALSE(should_queue_running_turn(runner, "cl-1"));
  EXPECT_FALSE(should_queue_running_turn(runner, ""));
}

TEST_F(ChatSocketTest, TurnStreamsEventsAndStoresTheAnswer) {
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "第一个问题"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  auto order = types(seen);
  auto pos = [&](const std::string& t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
  EXPECT_LT(pos("user_message"), pos("agent_start"));
  EXPECT_LT(pos("agent_start"), pos("tool_call"));
  EXPECT_LT(pos("tool_call"), pos("tool_result"));
  EXPECT_LT(pos("tool_result"), pos("agent_text"));
  EXPECT_LT(pos("agent_text"), pos("assistant_message"));
  EXPECT_EQ(std::count(order.begin(), order.end(), "agent_start"), 1);
  for (const auto& m : seen) {
    if (m["type"] == "window_list") continue;
    if (m["data"].is_object()) {
      EXPECT_EQ(m["data"].value("window_id", ""), window) << m.dump();
    }
  }
  EXPECT_FALSE(first_of(seen, "agent_end")->at("data").contains("reason"));
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->at("data")["content"], "答案一");
  EXPECT_EQ(answer->at("data")["role"], "assistant");
  EXPECT_TRUE(answer->at("data")["toolCalls"].is_array());
  ojson stored_messages = window_manager().conversations().load_conversations(project(), "qa", window);
  ASSERT_EQ(stored_messages.size(), 2u);
  EXPECT_EQ(stored_messages[0]["content"], "第一个问题");
  EXPECT_EQ(stored_messages[1]["content"], "答案一");
  EXPECT_EQ(stored_messages[1]["id"], answer->at("data")["id"]);
  // The next message goes to the same live runner.
  send(*ws, {{"message", "第二个问题"}, {"window_id", window}});
  auto second = until(*ws, "agent_end");
  ASSERT_NE(first_of(second, "assistant_message"), nullptr) << ::testing::PrintToString(types(second));
  EXPECT_EQ(first_of(second, "assistant_message")->at("data")["content"], "答案二");
  EXPECT_EQ(stored("qa", window), 4);
}

TEST_F(ChatSocketTest, ReconnectingMidTurnShowsTheRunningTurnAndGetsItsEnd) {
  ojson slow = ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("前半段")})),
                             ojson{{"sleep_ms", 1500}},
                             out_step(qvtest::result_line({{"result", "前半段"}, {"session_id", "sess-r"}}))});
  set_turns({slow});
  auto first = connect();
  std::string window = open(*first);
  send(*first, {{"message", "慢一点"}, {"window_id", window}});
  auto streamed = until(*first, "agent_text");
  ASSERT_FALSE(streamed.back().is_null()) << ::testing::PrintToString(types(streamed));
  // A second socket of the same module, while the first stays open.
  auto second = connect();
  ojson list = next(*second);
  EXPECT_EQ(list["type"], "window_list");
  ojson view = next(*second);
  ASSERT_EQ(view["type"], "window_switched");
  EXPECT_EQ(view["data"]["window_id"], window);
  EXPECT_EQ(view["data"]["status"], "processing");
  EXPECT_EQ(view["data"]["total"], 1);
  ojson start = next(*second);
  ASSERT_EQ(start["type"], "agent_start");
  EXPECT_EQ(start["data"]["reconnected"], true);
  EXPECT_THAT(start["data"]["accumulated_text"].get<std::string>(), HasSubstr("前半段"));
  // The runner now reports to the second socket, which ends the turn.
  auto rest = until(*second, "agent_end");
  ASSERT_NE(first_of(rest, "assistant_message"), nullptr) << ::testing::PrintToString(types(rest));
  EXPECT_EQ(stored("qa", window), 2);
  // The first socket still answers.
  send(*first, {{"action", "ping"}});
  EXPECT_NE(first_of(until(*first, "pong"), "pong"), nullptr);
}

TEST_F(ChatSocketTest, AMessageWaitsBehindTheRunningTurnThenGoes) {
  ojson slow = ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("先答这个")})),
                             ojson{{"sleep_ms", 800}},
                             out_step(qvtest::result_line({{"result", "先答这个"}, {"session_id", "sess-q"}}))});
  set_turns({slow, tool_turn("再答那个", "sess-q")});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "第一条"}, {"window_id", window}});
  ASSERT_FALSE(until(*ws, "agent_text").back().is_null());
  send(*ws, {{"message", "第二条"}, {"window_id", window}});
  auto queued = until(*ws, "message_queue_updated");
  ASSERT_FALSE(queued.back().is_null()) << ::testing::PrintToString(types(queued));
  EXPECT_EQ(queued.back()["data"]["reason"], "queued");
  EXPECT_EQ(queued.back()["data"]["items"][0]["message"], "第二条");
  EXPECT_EQ(first_of(queued, "user_message"), nullptr);
  EXPECT_EQ(stored("qa", window), 1);
  auto rest = until(*ws, "message_queue_dispatching");
  ASSERT_NE(first_of(rest, "agent_end"), nullptr) << ::testing::PrintToString(types(rest));
  auto second = until(*ws, "agent_end");
  auto order = types(second);
  EXPECT_NE(std::find(order.begin(), order.end(), "user_message"), order.end()) << ::testing::PrintToString(order);
  const ojson* answer = first_of(second, "assistant_message");
  ASSERT_NE(answer, nullptr) << ::testing::PrintToString(order);
  EXPECT_EQ(answer->at("data")["content"], "再答那个");
  EXPECT_EQ(stored("qa", window), 4);
}

TEST_F(ChatSocketTest, QueueEdits) {
  ojson slow = ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("慢")})),
                             ojson{{"sleep_ms", 1500}},
                             out_step(qvtest::result_line({{"result", "慢"}, {"session_id", "sess-e"}}))});
  set_turns({slow, tool_turn("乙的回答", "sess-e")});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "先"}, {"window_id", window}});
  ASSERT_FALSE(until(*ws, "agent_text").back().is_null());
  auto items = [&](const std::string& reason) {
    auto seen = until(*ws, "message_queue_updated");
    EXPECT_FALSE(seen.back().is_null()) << reason;
    if (seen.back().is_null()) return ojson::array();
    EXPECT_EQ(seen.back()["data"]["reason"], reason);
    return seen.back()["data"]["items"];
  };
  for (const char* text : {"甲", "乙", "丙"}) {
    send(*ws, {{"message", text}, {"window_id", window}});
    items("queued");
  }
  // An empty reorder only announces the queue: its ids.
  send(*ws, {{"action", "queue_item_reorder"}, {"window_id", window}, {"item_ids", ojson::array()}});
  ojson queue = items("reordered");
  ASSERT_EQ(queue.size(), 3u);
  std::string a = queue[0]["id"], b = queue[1]["id"], c = queue[2]["id"];
  send(*ws, {{"action", "queue_item_reorder"}, {"window_id", window}, {"item_ids", {c, "q_unknown", c}}});
  queue = items("reordered");
  EXPECT_EQ(queue[0]["id"], c);
  EXPECT_EQ(queue[1]["id"], a);
  send(*ws, {{"action", "queue_item_update"}, {"window_id", window}, {"item_id", c}, {"message", "丙改"}});
  queue = items("updated");
  EXPECT_EQ(queue[0]["message"], "丙改");
  EXPECT_EQ(queue[0]["preview"], "丙改");
  send(*ws, {{"action", "queue_item_delete"}, {"window_id", window}, {"queue_item_id", c}});
  EXPECT_EQ(items("deleted").size(), 2u);
  send(*ws, {{"action", "queue_item_promote"}, {"window_id", window}, {"item_id", b}});
  queue = items("promoted");
  EXPECT_EQ(queue[0]["id"], b);
  send(*ws, {{"action", "cancel_queued_message"}, {"window_id", window}, {"item_id", a}});
  EXPECT_EQ(items("user_cancelled").size(), 1u);
  // At the end of the turn the remaining item is sent.
  auto rest = until(*ws, "message_queue_dispatching");
  ASSERT_FALSE(rest.back().is_null()) << ::testing::PrintToString(types(rest));
  EXPECT_EQ(rest.back()["data"]["item"]["id"], b);
  auto second = until(*ws, "agent_end");
  ASSERT_NE(first_of(second, "assistant_message"), nullptr) << ::testing::PrintToString(types(second));
  ojson stored_messages = window_manager().conversations().load_conversations(project(), "qa", window);
  ASSERT_EQ(stored_messages.size(), 4u);
  EXPECT_EQ(stored_messages[2]["content"], "乙");
}

TEST_F(ChatSocketTest, AFullQueueRefusesAndAPausedQueueStaysPausedUntilEdited) {
  // A turn with no text ends with "empty_output": the queue behind it pauses.
  ojson empty = ojson::array(
      {out_step(qvtest::assistant_line({qvtest::tool_use_block("tu_1", "Read", {{"file_path", "README.md"}})})),
       out_step(qvtest::tool_result_line("tu_1", "内容")), ojson{{"sleep_ms", 2500}},
       out_step(qvtest::result_line({{"result", ""}, {"session_id", "sess-p"}}))});
  set_turns({empty, tool_turn("答案二", "sess-p"), tool_turn("答案三", "sess-p"), tool_turn("答案四", "sess-p")});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "先"}, {"window_id", window}});
  ASSERT_FALSE(until(*ws, "tool_call").back().is_null());
  for (int i = 1; i <= MAX_CHAT_QUEUE_ITEMS + 1; ++i)
    send(*ws, {{"message", "排队 " + std::to_string(i)}, {"window_id", window}});
  ojson last;
  for (int i = 1; i <= MAX_CHAT_QUEUE_ITEMS; ++i) {
    last = queue_announcement(*ws, "queued");
    ASSERT_FALSE(last.is_null()) << i;
  }
  ASSERT_EQ(last["items"].size(), 20u);
  EXPECT_EQ(last["limit"], 20);
  ojson refused = next(*ws);
  ASSERT_EQ(refused["type"], "message_queue_error") << refused.dump();
  EXPECT_EQ(refused["data"], (ojson{{"window_id", window}, {"message", "当前窗口最多排队 20 条消息，请先整理队列。"}}));

  ojson paused = queue_announcement(*ws, "paused");
  ASSERT_FALSE(paused.is_null());
  ASSERT_EQ(paused["items"].size(), 20u) << "the refused message is stored nowhere";
  EXPECT_EQ(paused["items"][19]["message"], "排队 20");
  for (const auto& item : paused["items"]) {
    EXPECT_EQ(item["status"], "paused");
    EXPECT_EQ(item["state"], "paused");
    EXPECT_EQ(item["reason"], "empty_output");
  }
  EXPECT_EQ(stored("qa", window), 2);

  // The next turn end leaves a paused queue alone.
  send(*ws, {{"message", "直接问"}, {"window_id", window}});
  std::vector<ojson> turn;
  ojson blocked = queue_announcement(*ws, "blocked", &turn);
  ASSERT_FALSE(blocked.is_null()) << ::testing::PrintToString(types(turn));
  EXPECT_EQ(first_of(turn, "message_queue_dispatching"), nullptr);
  EXPECT_EQ(blocked["items"].size(), 20u);
  EXPECT_EQ(blocked["items"][0]["status"], "paused");

  // Editing the first item makes it wait again; the others stay paused.
  std::string first = blocked["items"][0]["id"];
  send(*ws, {{"action", "queue_item_update"}, {"window_id", window}, {"item_id", first}, {"message", "改过的第一条"}});
  ojson updated = queue_announcement(*ws, "updated");
  ASSERT_FALSE(updated.is_null());
  EXPECT_EQ(updated["items"][0]["status"], "queued");
  EXPECT_EQ(updated["items"][0]["reason"], "");
  EXPECT_EQ(updated["items"][1]["status"], "paused");

  // Now a turn end sends it, and the paused rest blocks the queue again.
  send(*ws, {{"message", "再问"}, {"window_id", window}});
  auto dispatched = until(*ws, "message_queue_dispatching", 20s);
  ASSERT_FALSE(dispatched.back().is_null()) << ::testing::PrintToString(types(dispatched));
  EXPECT_EQ(dispatched.back()["data"]["item"]["id"], first);
  ojson sent = queue_announcement(*ws, "sent");
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["items"].size(), 19u);
  ojson again = queue_announcement(*ws, "blocked");
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["items"].size(), 19u);
  ojson conversation = window_manager().conversations().load_conversations(project(), "qa", window);
  ASSERT_EQ(conversation.size(), 8u);
  EXPECT_EQ(conversation[6]["content"], "改过的第一条");
}

TEST_F(ChatSocketTest, InterruptAndRunOfADispatchingItemOnlyAnnouncesIt) {
  ojson slow = ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("慢")})),
                             ojson{{"sleep_ms", 1500}},
                             out_step(qvtest::result_line({{"result", "慢"}, {"session_id", "sess-d"}}))});
  set_turns({slow, tool_turn("不该有", "sess-d")});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "先"}, {"window_id", window}});
  ASSERT_FALSE(until(*ws, "agent_text").back().is_null());
  // An image command without a prompt is answered with an error and never stored, so its item
  // stays "dispatching" after the turn end sent it.
  send(*ws, {{"message", "/image"}, {"window_id", window}});
  ojson queued = queue_announcement(*ws, "queued");
  ASSERT_FALSE(queued.is_null());
  std::string id = queued["items"][0]["id"];
  auto dispatched = until(*ws, "error", 20s);
  ASSERT_NE(first_of(dispatched, "message_queue_dispatching"), nullptr) << ::testing::PrintToString(types(dispatched));
  EXPECT_EQ(dispatched.back()["data"], "请输入图片生成提示词，例如 /image 海报设计草图");

  send(*ws, {{"action", "queue_item_interrupt_and_run"}, {"window_id", window}, {"item_id", id}});
  ojson announced = next(*ws);
  ASSERT_EQ(announced["type"], "message_queue_updated") << announced.dump();
  EXPECT_EQ(announced["data"]["reason"], "dispatching");
  ASSERT_EQ(announced["data"]["items"].size(), 1u);
  EXPECT_EQ(announced["data"]["items"][0]["status"], "dispatching");
  // Nothing was sent again: the next answer is the pong.
  send(*ws, {{"action", "ping"}});
  EXPECT_EQ(next(*ws)["type"], "pong");
  EXPECT_EQ(stored("qa", window), 2);
}

TEST_F(ChatSocketTest, InterruptAndSendAnnouncesTheNewTurnOnce) {
  interrupt_and_send_once(ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("长任务")})),
                          ojson{{"await", "interrupt"}},
                          out_step(qvtest::result_line({{"result", "长任务"}, {"session_id", "sess-i"}}))}));
}

// The real tool ends the interrupted turn with its error result of a cut turn (subtype
// "error_during_execution"): that is no error of the user's.
TEST_F(ChatSocketTest, InterruptAndSendOnTheToolsOwnAnswerShowsNoError) {
  interrupt_and_send_once(ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("长任务")})),
                          ojson{{"hang", true}}}));
}

TEST_F(ChatSocketTest, AClosedSocketsTurnStillStoresItsAnswer) {
  ojson slow = ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("写到一半")})),
                             ojson{{"sleep_ms", 600}},
                             out_step(qvtest::result_line({{"result", "写到一半"}, {"session_id", "sess-c"}}))});
  set_turns({slow});
  std::string window;
  {
    auto ws = connect();
    window = open(*ws);
    send(*ws, {{"message", "关掉也要存"}, {"window_id", window}});
    auto streamed = until(*ws, "agent_text");
    ASSERT_FALSE(streamed.back().is_null()) << ::testing::PrintToString(types(streamed));
    ws->close();
  }
  EXPECT_TRUE(qvtest::eventually([&] { return stored("qa", window) == 2; }, 10s));
  EXPECT_EQ(window_manager().conversations().load_conversations(project(), "qa", window)[1]["content"], "写到一半");
  auto again = connect();
  EXPECT_EQ(open(*again), window);
}

TEST_F(ChatSocketTest, WindowActions) {
  auto ws = connect("/ws/product/p1");
  std::string first = open(*ws);
  // The only window is never deleted, alone or in bulk; unknown ids alone change nothing.
  send(*ws, {{"action", "delete_window"}, {"window_id", first}});
  EXPECT_EQ(next(*ws), (ojson{{"type", "error"}, {"data", "至少保留一个对话窗口"}}));
  send(*ws, {{"action", "bulk_delete_windows"}, {"window_ids", {first, first, ""}}});
  EXPECT_EQ(next(*ws)["data"], "至少保留一个对话窗口");
  send(*ws, {{"action", "bulk_delete_windows"}, {"window_ids", {"win_nope"}}});
  // A product window starts with the welcome message.
  send(*ws, {{"action", "create_window"}, {"title", "第二个"}});
  ojson created = next(*ws);
  ASSERT_EQ(created["type"], "window_created") << created.dump();
  std::string second = created["data"]["window"]["id"];
  ojson view = next(*ws);
  EXPECT_EQ(view["type"], "window_switched");
  EXPECT_EQ(view["data"]["total"], 1);
  EXPECT_THAT(view["data"]["conversations"][0]["content"].get<std::string>(), HasSubstr("你对这个产品有什么想法"));
  EXPECT_FALSE(view["data"].contains("status"));
  send(*ws, {{"action", "rename_window"}, {"window_id", second}, {"title", "改名"}});
  EXPECT_EQ(next(*ws)["data"], (ojson{{"window_id", second}, {"title", "改名"}}));
  // Paging: offset 20 and limit 20 of 45 messages give messages 6 to 25.
  for (int i = 2; i <= 45; ++i)
    window_manager().conversations().save_conversation(project(), "product", second,
                                                       {{"role", "user"}, {"content", "m" + std::to_string(i)}});
  send(*ws, {{"action", "load_more"}, {"window_id", second}, {"offset", 20}, {"limit", 20}});
  ojson page = next(*ws);
  ASSERT_EQ(page["type"], "conversations_loaded");
  EXPECT_EQ(page["data"]["total"], 45);
  ASSERT_EQ(page["data"]["conversations"].size(), 20u);
  EXPECT_EQ(page["data"]["conversations"][0]["content"], "m6");
  EXPECT_EQ(page["data"]["conversations"][19]["content"], "m25");
  // Deleting messages, then the whole conversation.
  std::string doomed = window_manager().conversations().load_conversations(project(), "product", second)[1]["id"];
  send(*ws, {{"action", "delete_conversation_messages"}, {"window_id", second}, {"message_ids", {doomed, doomed}}});
  ojson deleted = next(*ws);
  ASSERT_EQ(deleted["type"], "conversation_messages_deleted");
  EXPECT_EQ(deleted["data"]["deleted"], 1);
  EXPECT_EQ(deleted["data"]["total"], 44);
  EXPECT_EQ(next(*ws)["type"], "window_list");
  send(*ws, {{"action", "clear_conversations"}, {"window_id", second}});
  EXPECT_EQ(next(*ws)["type"], "conversations_cleared");
  EXPECT_EQ(stored("product", second), 0);
  // Deleting the active window shows the next one.
  send(*ws, {{"action", "delete_window"}, {"window_id", second}});
  EXPECT_EQ(next(*ws)["data"], (ojson{{"window_id", second}}));
  ojson list = next(*ws);
  ASSERT_EQ(list["type"], "window_list");
  EXPECT_EQ(list["data"]["windows"].size(), 1u);
  ojson shown = next(*ws);
  EXPECT_EQ(shown["type"], "window_switched");
  EXPECT_EQ(shown["data"]["window_id"], first);
  EXPECT_EQ(shown["data"]["status"], "connected");
  send(*ws, {{"action", "list_windows"}});
  EXPECT_EQ(next(*ws)["data"]["active_window_id"], first);
}

TEST_F(ChatSocketTest, FramesUpToTheLimitAreHandledLargerOnesRefused) {
  auto ws = connect();
  open(*ws);
  auto frame_of = [](size_t bytes) {
    std::string head = R"({"action":"ping","pad":")";
    std::string tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  ws->send_text(frame_of(MAX_WS_MESSAGE_BYTES));
  EXPECT_EQ(next(*ws)["type"], "pong");
  ws->send_text(frame_of(MAX_WS_MESSAGE_BYTES + 1));
  ojson refused = next(*ws);
  EXPECT_EQ(refused["type"], "error");
  EXPECT_EQ(refused["data"]["message"], "消息过大（10240 KB），最大允许 10 MB");
  ws->send_binary("{\"action\":\"ping\"}");
  EXPECT_EQ(next(*ws)["type"], "pong") << "a binary frame is read as UTF-8";
  ws->send_binary("\xff\xfe");
  EXPECT_EQ(next(*ws)["type"], "error");
  ws->send_text(R"({"action":)");
  EXPECT_EQ(next(*ws)["type"], "error") << "a JSON syntax error";
  ws->send_text(R"([1,2])");
  EXPECT_EQ(next(*ws)["data"]["message"], "WebSocket 消息必须是 JSON 对象");
  // Neither a known action nor a message: no answer; the next frame is still handled.
  ws->send_text(R"({"action":"no_such_action"})");
  ws->send_text(R"({"action":"ping"})");
  EXPECT_EQ(next(*ws)["type"], "pong");
  // Above the socket's own limit the socket is closed.
  ws->send_text(std::string(17u << 20, 'b'));
  EXPECT_FALSE(ws->receive_text(5s).has_value());
  EXPECT_EQ(ws->close_code(), 1009);
}

// A frame nested up to the limit is handled; a deeper one is refused with the parser's reason
// (not its content) and the socket goes on.
TEST_F(ChatSocketTest, FramesNestedUpToTheLimitAreHandledDeeperOnesRefused) {
  auto ws = connect();
  open(*ws);
  for (size_t depth : qvtest::kDepthCases) {
    ws->send_text(R"({"action":"ping","pad":)" + qvtest::nested_json(depth - 1) + "}");
    ojson answer = next(*ws);
    if (depth <= kMaxJsonDepth) {
      EXPECT_EQ(answer["type"], "pong") << depth;
      continue;
    }
    EXPECT_EQ(answer["type"], "error") << depth;
    const std::string message = answer["data"]["message"];
    EXPECT_NE(message.find("JSON nests deeper than 512 levels"), std::string::npos) << message;
    EXPECT_LT(message.size(), 200u);
    ws->send_text(R"({"action":"ping"})");
    EXPECT_EQ(next(*ws)["type"], "pong") << "after " << depth;
  }
}

TEST_F(ChatSocketTest, PeerAndProjectChecks) {
  qvtest::WsClient remote(port(), "/ws/product/p1", {{"Host", "chat.example"}});
  EXPECT_FALSE(remote.connected());
  EXPECT_EQ(remote.handshake_status(), 403);
  auto unknown = connect("/ws/testing-chat/nope");
  ojson answer = next(*unknown);
  EXPECT_EQ(answer, (ojson{{"type", "error"}, {"data", "项目不存在"}}));
  for (const char* path : {"/ws/product/p1", "/ws/issue-chat/p1", "/ws/testing-chat/p1", "/ws/uat-chat/p1"}) {
    auto ws = connect(path);
    EXPECT_FALSE(open(*ws).empty()) << path;
  }
}

TEST_F(ChatSocketTest, InterruptedContextAsksHowToResumeBeforeStoring) {
  auto ws = connect();
  std::string window = open(*ws);
  window_manager().sessions().mark_context_resume_pending(project(), "qa", window);
  send(*ws, {{"message", "接着来"}, {"window_id", window}});
  auto seen = until(*ws, "context_resume_choice_required");
  const ojson* choice = first_of(seen, "context_resume_choice_required");
  ASSERT_NE(choice, nullptr) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(choice->at("data")["window_id"], window);
  EXPECT_EQ(choice->at("data")["reason"], "interrupted");
  EXPECT_EQ(choice->at("data")["recommendedAction"], "compact_from_checkpoint");
  EXPECT_EQ(first_of(seen, "user_message"), nullptr);
  EXPECT_EQ(stored("qa", window), 0);
  // The same message with a choice goes through and clears the mark.
  send(*ws, {{"message", "接着来"}, {"window_id", window}, {"resume_context_mode", "fresh_start"}});
  auto sent = until(*ws, "agent_end");
  EXPECT_NE(first_of(sent, "user_message"), nullptr) << ::testing::PrintToString(types(sent));
  EXPECT_FALSE(window_manager().sessions().get_context_resume_state(project(), "qa", window).value("pending", true));
}

TEST_F(ChatSocketTest, LargeHiddenContextAsksForBudgetConfirmationBeforeStoring) {
  auto ws = connect();
  std::string window = open(*ws);
  // A saved native session whose last turn cost more than the threshold.
  window_manager().conversations().save_conversation(project(), "qa", window,
                                                     {{"role", "user"}, {"content", "大问题"}});
  window_manager().conversations().save_conversation(project(), "qa", window,
                                     {{"role", "assistant"}, {"content", "大回答"}, {"stats", {{"costUsd", 42.5}}}});
  window_manager().sessions().save_runner_session(project(), "qa", window, "sess-big", "cl-1");
  send(*ws, {{"message", "继续分析"}, {"window_id", window}});
  auto seen = until(*ws, "budget_confirmation_required");
  const ojson* ask = first_of(seen, "budget_confirmation_required");
  ASSERT_NE(ask, nullptr) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(ask->at("data")["window_id"], window);
  EXPECT_EQ(ask->at("data").value("hiddenContextRisk", false), true) << ask->dump().substr(0, 2000);
  EXPECT_EQ(ask->at("data").value("canCompactResume", false), true);
  EXPECT_EQ(stored("qa", window), 2) << "nothing stored before the confirmation";
  send(*ws, {{"message", "继续分析"}, {"window_id", window}, {"budget_confirmed", true}});
  auto sent = until(*ws, "user_message");
  EXPECT_NE(first_of(sent, "user_message"), nullptr) << ::testing::PrintToString(types(sent));
  EXPECT_EQ(first_of(sent, "budget_confirmation_required"), nullptr);
  until(*ws, "agent_end");
}

TEST_F(ChatSocketTest, MentionsOutsideTheProjectReadNothing) {
  qvtest::write_file(tmp_.path() / "secret.txt", "机密内容");
  qvtest::write_file(project() / "docs" / "note.md", "项目笔记");
  fs::create_symlink(tmp_.path() / "secret.txt", project() / "docs" / "link.txt");
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "看看这些"},
             {"window_id", window},
             {"mentions", ojson::array({{{"path", "../secret.txt"}, {"title", "上级"}},
                                        {{"path", "docs/link.txt"}, {"title", "链接"}},
                                        {{"path", "docs/note.md"}, {"title", "笔记"}}})}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  std::string input = fake_user_input();
  EXPECT_THAT(input, HasSubstr("项目笔记"));
  EXPECT_THAT(input, HasSubstr("[文件不存在: ../secret.txt]"));
  EXPECT_THAT(input, HasSubstr("[文件不存在: docs/link.txt]"));
  EXPECT_EQ(input.find("机密内容"), std::string::npos);
  ojson user = window_manager().conversations().load_conversations(project(), "qa", window)[0];
  EXPECT_EQ(user["content"], "看看这些");
  EXPECT_EQ(user["mentions"].size(), 3u);
}

TEST_F(ChatSocketTest, ImageCommandsAndABusyProductSlot) {
  auto qa = connect();
  std::string qa_window = open(*qa);
  send(*qa, {{"message", "/image"}, {"window_id", qa_window}});
  EXPECT_EQ(next(*qa)["data"], "请输入图片生成提示词，例如 /image 海报设计草图");
  send(*qa, {{"message", "/IMAGE 海报"}, {"window_id", qa_window}});
  EXPECT_EQ(next(*qa)["data"], "图片生成功能当前仅在产品管理中开放");
  EXPECT_EQ(stored("qa", qa_window), 0);

  CliJob held = cli_task_manager().create_runner("p1", "product");
  ASSERT_TRUE(held);
  auto product = connect("/ws/product/p1");
  std::string window = open(*product);
  send(*product, {{"message", "/image 海报设计"}, {"window_id", window}, {"image_generation_mode", " API "}});
  ojson refused = next(*product);
  EXPECT_EQ(refused["type"], "error");
  EXPECT_THAT(refused["data"]["message"].get<std::string>(), HasSubstr("product 任务已在运行"));
  EXPECT_EQ(stored("product", window), 0);
  EXPECT_TRUE(cli_task_manager().has_running_task("p1", "product")) << "the running job keeps its slot";
  cli_task_manager().cleanup_task(held);

  // With the slot free, the image API turn runs in it and frees it at the end.
  qvtest::FakeImagesServer images;
  image_generation_service::update_config(
      {{"enabled", true}, {"api_key", "sk-image-test-0123456789"}, {"base_url", images.base_url()}});
  send(*product, {{"message", "/image 海报设计"}, {"window_id", window}, {"image_generation_mode", "api"}});
  auto seen = until(*product, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "image_api_complete");
  const ojson* start = first_of(seen, "agent_start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->at("data")["image_generation_mode"], "image_api");
  const ojson* file = first_of(seen, "file_generated");
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(types(seen));
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  EXPECT_THAT(answer->at("data")["content"].get<std::string>(), HasSubstr("图片 API 已完成文生图"));
  EXPECT_EQ(answer->at("data")["generated_files"].size(), 1u);
  EXPECT_EQ(stored("product", window), 2);
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", "product"));
  EXPECT_EQ(cli_task_manager().snapshot_task("p1", "product")["state"], "completed");
}

TEST(ChatTurnEvents, ReadsTheTypeAndTextOfAnError) {
  struct Case {
    const char* name;
    ojson data;
    std::string type, text;
    bool will_retry;
  };
  const std::string overflow = "prompt is too long: context window exceeded";
  for (const Case& c : {
           Case{"error_type and message", {{"error_type", "rate_limit"}, {"message", "慢点"}, {"type", "x"}}, "rate_limit", "慢点", false},
           Case{"type, then detail", {{"type", "api_error"}, {"detail", "细节"}}, "api_error", "细节", false},
           Case{"value of a wrapped text", {{"value", "出错了"}}, "", "出错了", false},
           Case{"an untyped overflow", {{"message", overflow}}, "context_overflow", overflow, false},
           Case{"a typed overflow text keeps its type", {{"error_type", "api_error"}, {"message", overflow}}, "api_error", overflow, false},
           Case{"marked for a retry", {{"error_type", "upstream_error"}, {"message", "满了"}, {"will_retry", true}}, "upstream_error", "满了", true},
           Case{"a mark that is no boolean", {{"message", "m"}, {"will_retry", "yes"}}, "", "m", false},
       }) {
    RunnerEvent event;
    event.type = "error";
    event.data = c.data;
    RunnerErrorInfo info = read_runner_error(event);
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.text, c.text) << c.name;
    EXPECT_EQ(info.will_retry, c.will_retry) << c.name;
  }
}

size_t chat_count_of(const std::vector<ojson>& messages, const std::string& type) {
  return std::count_if(messages.begin(), messages.end(), [&](const ojson& m) { return m["type"] == type; });
}

TEST_F(ChatSocketTest, AnErrorAndThenTheTurnsEndGiveOneAgentEnd) {
  set_turns({ojson::array({out_step({{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "upstream broke"}}}}),
                           out_step(qvtest::assistant_line({qvtest::text_block("迟到的回答")})),
                           out_step(qvtest::result_line({{"result", "迟到的回答"}, {"session_id", "sess-err"}}))}),
             tool_turn("下一轮", "sess-err")});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "会出错"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "error");
  const ojson* error = first_of(seen, "error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->at("data")["window_id"], window);
  // The turn's late end stores and shows its answer but sends no second agent_end.
  auto late = until(*ws, "assistant_message");
  ASSERT_FALSE(late.back().is_null()) << ::testing::PrintToString(types(late));
  EXPECT_EQ(late.back()["data"]["content"], "迟到的回答");
  send(*ws, {{"action", "ping"}});
  auto rest = until(*ws, "pong");
  late.insert(late.end(), rest.begin(), rest.end());
  EXPECT_EQ(chat_count_of(late, "agent_end"), 0u) << ::testing::PrintToString(types(late));
  EXPECT_EQ(stored("qa", window), 3) << "the question, the turn's error and the late answer";
  // The window is at rest: the next message starts a turn of its own and ends it normally.
  send(*ws, {{"message", "再问一次"}, {"window_id", window}});
  auto next_turn = until(*ws, "agent_end");
  ASSERT_FALSE(next_turn.back().is_null()) << ::testing::PrintToString(types(next_turn));
  EXPECT_FALSE(next_turn.back()["data"].contains("reason")) << next_turn.back().dump();
  ASSERT_NE(first_of(next_turn, "assistant_message"), nullptr);
  EXPECT_EQ(first_of(next_turn, "assistant_message")->at("data")["content"], "下一轮");
}

TEST_F(ChatSocketTest, ACodexRunThatFailsTwiceAndThenAnswersShowsTwoRetriesAndEndsNormally) {
  qvtest::FakeAgent codex("codex");
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "o1"}, {"type", "openai"}, {"name", "O"}, {"api_key", "sk-test-0123456789"}}}), "o1");
  // Runners whose retry waits last milliseconds.
  make_process_object<WindowManager>(WindowManagerOptions{
      .runner_factory = [](const fs::path& dir, const std::optional<std::string>& instance, RunnerEventCallback on_event,
                           StopCallback should_stop, std::shared_ptr<RunState> state, const std::string& agent_type) {
        std::unique_ptr<AgentRunner> runner = get_runner(dir, instance, std::move(on_event), std::move(should_stop), state, agent_type);
        if (auto* c = dynamic_cast<CodexAgentRunner*>(runner.get())) c->timings.retry_delay_unit = 5ms;
        return runner;
      }});
  const ojson failure{{"steps", {out_step({{"type", "error"}, {"message", "status 429 Too Many Requests"}})}}, {"exit_code", 1}};
  codex.set_scenario({{"sequence",
                       {failure, failure,
                        {{"steps", {out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}),
                                    out_step({{"type", "item.completed"}, {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", "第三次成了"}}}}),
                                    out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}})}}}}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "试试"}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = until(*ws, "agent_end", 30s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_FALSE(seen.back()["data"].contains("reason")) << seen.back().dump();
  EXPECT_EQ(chat_count_of(seen, "api_retry"), 2u) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(chat_count_of(seen, "error"), 0u) << ::testing::PrintToString(types(seen));
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->at("data")["content"], "第三次成了");
  EXPECT_EQ(codex.sequence_starts(), 3);
  send(*ws, {{"action", "ping"}});
  EXPECT_EQ(chat_count_of(until(*ws, "pong"), "agent_end"), 0u);
}

TEST_F(ChatSocketTest, ACodexTurnThatFailsForGoodShowsOneErrorAndOneEnd) {
  qvtest::FakeAgent codex("codex");
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "o1"}, {"type", "openai"}, {"name", "O"}, {"api_key", "sk-test-0123456789"}}}), "o1");
  codex.set_scenario({{"steps", {out_step({{"type", "error"}, {"message", "401 Unauthorized: invalid api key"}})}}, {"exit_code", 1}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "试试"}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = until(*ws, "agent_end", 30s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "error");
  // The turn's own closing error comes right after the run's (the same thread); neither a
  // second error nor a second end follows.
  std::this_thread::sleep_for(500ms);
  send(*ws, {{"action", "ping"}});
  auto after = until(*ws, "pong");
  seen.insert(seen.end(), after.begin(), after.end());
  EXPECT_EQ(chat_count_of(seen, "error"), 1u) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(chat_count_of(seen, "agent_end"), 1u) << ::testing::PrintToString(types(seen));
}

// A send that fails before the agent starts (its session folder is open to others, so its
// settings with the key are written nowhere): the turn ends with an error frame of the shape
// every turn error has, the message, its type and the window.
TEST_F(ChatSocketTest, ASendRefusedForItsSessionFolderEndsWithAnErrorFrameOfTheCommonShape) {
  qvtest::set_provider_instances(
      nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C1"}, {"api_key", "sk-ant-test-0123456789"}}}),
      "cl-1");
  qvtest::TempDir tmp;
  qvtest::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  const fs::path folder = cli_session_dir();
  ASSERT_EQ(folder.parent_path(), tmp.path());
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "你好"}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "error");
  const ojson* error = first_of(seen, "error");
  ASSERT_NE(error, nullptr) << ::testing::PrintToString(types(seen));
  const ojson& data = error->at("data");
  ASSERT_TRUE(data.is_object()) << error->dump();
  EXPECT_EQ(data["window_id"], window);
  EXPECT_EQ(data["error_type"], "send_failed");
  EXPECT_THAT(data["message"].get<std::string>(), HasSubstr("消息发送失败：")) << data;
  EXPECT_THAT(data["message"].get<std::string>(), HasSubstr(folder.string())) << data;
  EXPECT_TRUE(fs::is_empty(folder)) << "nothing written into the refused folder";
}

// A Claude turn that fails with a context overflow twice in a row.
ojson overflow_turn() {
  const ojson line{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "prompt is too long: context window exceeded"}}}};
  return ojson::array({out_step(line), out_step(line)});
}

TEST_F(ChatSocketTest, AnOverflowingSessionContinuesOnASummaryOnce) {
  agent_.set_scenario({{"sequence", {{{"turns", {overflow_turn()}}}, {{"turns", {tool_turn("摘要后的回答", "sess-new")}}}}}});
  auto ws = connect();
  std::string window = open(*ws);
  window_manager().conversations().save_conversation(project(), "qa", window,
                                                     {{"role", "user"}, {"content", "早先的问题"}});
  window_manager().conversations().save_conversation(project(), "qa", window,
                                                     {{"role", "assistant"}, {"content", "早先的回答"}});
  send(*ws, {{"message", "接着聊"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end", 30s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_FALSE(seen.back()["data"].contains("reason")) << seen.back().dump();
  EXPECT_EQ(chat_count_of(seen, "agent_end"), 1u);
  EXPECT_EQ(chat_count_of(seen, "error"), 0u) << "both overflow errors were taken over";
  const ojson* notice = first_of(seen, "system_message");
  ASSERT_NE(notice, nullptr) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(notice->at("data")["status"], "摘要继续");
  EXPECT_EQ(notice->at("data")["subtype"], "status");
  EXPECT_EQ(notice->at("data")["reason"], "context_overflow");
  EXPECT_EQ(notice->at("data")["message"], "旧 CLI 会话上下文超过模型窗口，已自动切换为摘要继续。");
  std::vector<ojson> injections;
  for (const auto& m : seen)
    if (m["type"] == "context_injection") injections.push_back(m["data"]);
  ASSERT_EQ(injections.size(), 2u) << "the turn's own and the restart's";
  EXPECT_FALSE(injections[0].contains("recovered_from_context_overflow"));
  EXPECT_EQ(injections[1]["recovered_from_context_overflow"], true);
  EXPECT_EQ(injections[1]["downgraded_from"], "normal");
  EXPECT_EQ(injections[1]["mode"], "compact_resume");
  EXPECT_EQ(injections[1]["window_id"], window);
  EXPECT_EQ(injections[1]["module"], "qa");
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->at("data")["content"], "摘要后的回答");
  EXPECT_EQ(agent_.sequence_starts(), 2) << "one restart";
  // The restarted runner got the turn's message again.
  EXPECT_THAT(fake_user_input(), HasSubstr("接着聊"));
  ojson conversation = window_manager().conversations().load_conversations(project(), "qa", window);
  EXPECT_EQ(conversation.back()["content"], "摘要后的回答");
}

TEST_F(ChatSocketTest, ASummaryContinuationThatCannotStartEndsTheTurnAsAnOverflow) {
  // The window's second runner (the restart's) cannot be made.
  auto made = std::make_shared<std::atomic<int>>(0);
  make_process_object<WindowManager>(WindowManagerOptions{
      .runner_factory = [made](const fs::path& dir, const std::optional<std::string>& instance, RunnerEventCallback on_event,
                               StopCallback should_stop, std::shared_ptr<RunState> state, const std::string& agent_type) {
        if (++*made > 1) throw std::runtime_error("没有可用的 runner");
        return get_runner(dir, instance, std::move(on_event), std::move(should_stop), state, agent_type);
      }});
  set_turns({overflow_turn()});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "继续"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end", 20s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"], (ojson{{"window_id", window}, {"reason", "context_overflow"}}));
  EXPECT_NE(first_of(seen, "system_message"), nullptr);
  const ojson* error = first_of(seen, "error");
  ASSERT_NE(error, nullptr) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(error->at("data")["message"], "旧会话上下文已超出模型窗口，自动摘要继续也失败：没有可用的 runner");
  EXPECT_EQ(error->at("data")["error_type"], "context_overflow");
  EXPECT_EQ(error->at("data")["recoverable"], true);
  EXPECT_EQ(chat_count_of(seen, "error"), 1u) << "the overflow errors themselves are not shown";
  send(*ws, {{"action", "ping"}});
  EXPECT_EQ(chat_count_of(until(*ws, "pong"), "agent_end"), 0u);
}

TEST_F(ChatSocketTest, AnOverflowInATurnAlreadyOnASummaryEndsWithAnError) {
  set_turns({overflow_turn()});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "再来"}, {"window_id", window}, {"resume_context_mode", "compact_resume"}});
  auto seen = until(*ws, "agent_end", 20s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "error");
  const ojson* error = first_of(seen, "error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->at("data")["error_type"], "context_overflow");
  EXPECT_EQ(first_of(seen, "system_message"), nullptr) << "no summary continuation";
}

TEST_F(ChatSocketTest, ATurnWithOnlyToolCallsStoresItAndShowsThatNothingCame) {
  set_turns({ojson::array({out_step(qvtest::assistant_line({qvtest::tool_use_block("tu_1", "Read", {{"file_path", "a.md"}})})),
                           out_step(qvtest::tool_result_line("tu_1", "内容")),
                           out_step(qvtest::result_line({{"result", ""}, {"session_id", "sess-t"}}))})});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "只读文件"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "empty_output");
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(answer->at("data")["content"], "（本轮没有可展示输出）");
  EXPECT_EQ(answer->at("data")["toolCalls"].size(), 1u);
  EXPECT_EQ(first_of(seen, "error"), nullptr);
  ojson conversation = window_manager().conversations().load_conversations(project(), "qa", window);
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(conversation[1]["content"], "");
  EXPECT_EQ(conversation[1]["toolCalls"].size(), 1u);
}

TEST_F(ChatSocketTest, AProductTurnReportsTheDocumentsItWroteUnlessItsSnapshotWasLost) {
  qvtest::write_file(project() / "docs" / "old.md", "旧文档");
  ojson writing = ojson::array({ojson{{"write", {{"path", "docs/spec.md"}, {"text", "# 规格"}}}},
                                out_step(qvtest::assistant_line({qvtest::text_block("写好了")})),
                                out_step(qvtest::result_line({{"result", "写好了"}, {"session_id", "sess-d"}}))});
  ojson slow_writing = ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("慢慢写")})),
                                     ojson{{"sleep_ms", 1500}},
                                     ojson{{"write", {{"path", "docs/later.md"}, {"text", "# 后来"}}}},
                                     out_step(qvtest::result_line({{"result", "慢慢写"}, {"session_id", "sess-d"}}))});
  set_turns({writing, slow_writing});
  auto ws = connect("/ws/product/p1");
  std::string window = open(*ws);
  send(*ws, {{"message", "写个规格"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  ASSERT_EQ(chat_count_of(seen, "file_generated"), 1u) << ::testing::PrintToString(types(seen));
  const ojson& file = first_of(seen, "file_generated")->at("data");
  EXPECT_EQ(file["path"], "docs/spec.md");
  EXPECT_EQ(file["name"], "spec.md");
  EXPECT_EQ(file["window_id"], window);
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->at("data")["generated_files"].size(), 1u);
  EXPECT_EQ(answer->at("data")["generated_files"][0]["path"], "docs/spec.md");
  ojson stored_answer = window_manager().conversations().load_conversations(project(), "product", window).back();
  ASSERT_EQ(stored_answer["generated_files"].size(), 1u);
  EXPECT_EQ(stored_answer["generated_files"][0]["path"], "docs/spec.md");
  EXPECT_FALSE(stored_answer["generated_files"][0].contains("window_id"));

  // The next turn ends on a socket that joined while it ran: that socket took no snapshot.
  send(*ws, {{"message", "再写一个"}, {"window_id", window}});
  ASSERT_FALSE(until(*ws, "agent_text").back().is_null());
  auto second = connect("/ws/product/p1");
  EXPECT_EQ(next(*second)["type"], "window_list");
  EXPECT_EQ(next(*second)["data"]["status"], "processing");
  auto rest = until(*second, "agent_end");
  ASSERT_FALSE(rest.back().is_null()) << ::testing::PrintToString(types(rest));
  EXPECT_EQ(chat_count_of(rest, "file_generated"), 0u) << ::testing::PrintToString(types(rest));
  const ojson* later = first_of(rest, "assistant_message");
  ASSERT_NE(later, nullptr);
  EXPECT_FALSE(later->at("data").contains("generated_files"));
  EXPECT_TRUE(fs::exists(project() / "docs" / "later.md"));
}

TEST_F(ChatSocketTest, AProductTurnThatChangesThePrototypeExportsItsReference) {
  make_process_object<PrototypeReferenceOptions>(PrototypeReferenceOptions{.screenshot_timeout = 1500ms, .kill_grace = 500ms});
  set_turns({ojson::array({ojson{{"write", {{"path", "docs/prototypes/index.html"},
                                            {"text", "<html><head><title>首页</title></head><body><h1>首页</h1></body></html>"}}}},
                           out_step(qvtest::assistant_line({qvtest::text_block("原型好了")})),
                           out_step(qvtest::result_line({{"result", "原型好了"}, {"session_id", "sess-p"}}))})});
  auto ws = connect("/ws/product/p1");
  std::string window = open(*ws);
  send(*ws, {{"message", "画个原型"}, {"window_id", window}});
  auto seen = until(*ws, "agent_end", 30s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(first_of(seen, "error"), nullptr) << first_of(seen, "error")->dump();
  std::vector<std::string> paths;
  for (const auto& m : seen)
    if (m["type"] == "file_generated") paths.push_back(m["data"]["path"]);
  ASSERT_GE(paths.size(), 2u) << ::testing::PrintToString(paths);
  EXPECT_EQ(paths[0], "docs/prototypes/index.html");
  EXPECT_THAT(paths[1], HasSubstr(".kelvory/product/prototype-reference/"));
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->at("data")["generated_files"].size(), paths.size());
}

TEST_F(ChatSocketTest, AnIssueChatTurnFinishesThePlanningOfTheIssuesBoundToItsWindow) {
  auto ws = connect("/ws/issue-chat/p1");
  std::string window = open(*ws);
  auto issue = [&](const std::string& title, const std::string& bound_to) {
    ojson record = create_issue(project(), NewIssue{.source = "user", .title = title, .description = "d"});
    std::string id = record["id"];
    update_issue(project(), id, {{"status", "planning"}, {"active_chat_window_id", bound_to},
                                 {"active_chat_action", "plan"}, {"previous_status", "pending"}});
    return id;
  };
  std::string mine = issue("本窗口的问题", window);
  std::string other = issue("别的窗口的问题", "win_other000001");
  // The development listeners of the project see the change too.
  auto developments = std::make_shared<qvtest::EventLog>();
  auto listening = orchestrator().listener_context("p1", [developments](const ojson& event) {
    RunnerEvent e;
    e.type = event.value("type", "");
    e.data = event.value("data", ojson::object());
    developments->add(e);
  });
  send(*ws, {{"message", "给个方案"}, {"window_id", window}, {"related_issue_ids", {mine, other}}});
  auto seen = until(*ws, "agent_end");
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(types(seen));
  ASSERT_EQ(chat_count_of(seen, "issue_update"), 1u) << ::testing::PrintToString(types(seen));
  EXPECT_EQ(first_of(seen, "issue_update")->at("data"), (ojson{{"issue_id", mine},
                                                                {"status", "plan_ready"},
                                                                {"title", "本窗口的问题"},
                                                                {"window_id", window},
                                                                {"source", "issue_chat"}}));
  const ojson* answer = first_of(seen, "assistant_message");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->at("data")["related_issue_ids"], (ojson{mine, other}));
  ojson done = *get_issue(project(), mine);
  EXPECT_EQ(done["status"], "plan_ready");
  EXPECT_TRUE(done["active_chat_window_id"].is_null());
  EXPECT_TRUE(done["active_chat_action"].is_null());
  EXPECT_TRUE(done["previous_status"].is_null());
  auto handed_on = developments->of_type("issue_update");
  ASSERT_EQ(handed_on.size(), 1u);
  EXPECT_EQ(handed_on[0].data["issue_id"], mine);
  EXPECT_EQ(handed_on[0].data["source"], "issue_chat");
  ojson untouched = *get_issue(project(), other);
  EXPECT_EQ(untouched["status"], "planning");
  EXPECT_EQ(untouched["active_chat_window_id"], "win_other000001");
}

TEST(ChatIssueCompletion, MovesOnlyTheStatesATurnFinishes) {
  qvtest::TempDir dir;
  struct Case {
    std::string status, action;
    bool include_execution;
    std::string want;  // empty: untouched
  };
  for (const Case& c : {Case{"analyzing", "analyze", false, "analyzed"}, Case{"planning", "plan", false, "plan_ready"},
                        Case{"executing", "execute", false, ""}, Case{"executing", "execute", true, "awaiting_verification"},
                        Case{"executing", "plan", true, ""}, Case{"pending", "", false, ""}}) {
    SCOPED_TRACE(c.status + "/" + c.action + (c.include_execution ? " with execution" : ""));
    ojson record = create_issue(dir.path(), NewIssue{.source = "user", .title = "t", .description = "d"});
    std::string id = record["id"];
    update_issue(dir.path(), id, {{"status", c.status}, {"active_chat_window_id", "win_a"}, {"active_chat_action", c.action}});
    ojson updates = _complete_issue_chat_operations(dir.path(), "win_a", {id}, c.include_execution);
    ojson after = *get_issue(dir.path(), id);
    if (c.want.empty()) {
      EXPECT_TRUE(updates.empty());
      EXPECT_EQ(after["status"], c.status);
      EXPECT_EQ(after["active_chat_window_id"], "win_a");
    } else {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0]["status"], c.want);
      EXPECT_EQ(after["status"], c.want);
      EXPECT_TRUE(after["active_chat_window_id"].is_null());
    }
  }
  EXPECT_TRUE(_complete_issue_chat_operations(dir.path(), "win_a", {}, true).empty()) << "nothing without related ids";
}

}  // namespace
}  // namespace quorvanel
