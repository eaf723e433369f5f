// The context history: item ids, the list (groups, scopes, limits, recommendations, no native
// data in any item), resolving ids back, the history actions, and the project route.
#include "backend/chat/session_history_service.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/context_history_routes.h"
#include "backend/app/router_mounts.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/base64.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

class ContextHistoryTest : public ::testing::Test {
 protected:
  // One instance of each provider type, with cl-1 selected. Whether a checkpoint can be restored
  // natively depends on comparing its instance with the current one, so the tests need both.
  void SetUp() override {
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C"}},
                                                          {{"id", "cx-1"}, {"type", "codex"}, {"name", "X"}}}),
                                   "cl-1");
  }
  // Only forms the path. The route test creates the directory itself before it registers the
  // project.
  fs::path project() const { return tmp_.path() / "proj"; }
  WindowManager& wm() { return window_manager(); }
  std::string new_window(const std::string& module, const std::string& title) {
    return wm().store().create_window(project(), module, title)["id"].get<std::string>();
  }
  void say(const std::string& module, const std::string& window, const std::string& role, const std::string& text) {
    wm().conversations().save_conversation(project(), module, window, ojson{{"role", role}, {"content", text}});
  }
  // A checkpoint of a native session of `instance` in the window.
  std::string checkpoint(const std::string& module, const std::string& window, const std::string& session,
                         const std::string& instance) {
    // The session must be saved first: the branch call puts the window's native session into the
    // checkpoint, and starting fresh is what makes it save one. The returned id is the one that
    // history items refer to.
    wm().sessions().save_runner_session(project(), module, window, session, instance);
    return wm()
        .checkpoints()
        .prepare_context_branch_for_send(project(), module, window, instance, "fresh_start")["savedCheckpoint"]["id"]
        .get<std::string>();
  }
  // Returns the first match as a pointer into the list, so the list must outlive it and stay
  // unchanged; null means no such item. Each item visited must have window_id and source, because
  // operator[] on a const object requires the key to exist.
  static const ojson* item_of(const ojson& list, const std::string& window, const std::string& source) {
    for (const auto& item : list["items"])
      if (item["window_id"] == window && item["source"] == source) return &item;
    return nullptr;
  }

  qvtest::TempDir tmp_;
};

TEST(ContextHistoryIds, RoundTripWithoutPadding) {
  const ojson keys[] = {
      {{"source", "window_visible_history"}, {"module", "qa"}, {"window_id", "win_a"}},
      {{"source", "checkpoint"}, {"module", "product"}, {"window_id", "win_产品"}, {"checkpoint_id", "cp_0123456789"}},
      {{"source", "window_visible_history"}, {"module", "qa"}, {"window_id", "w?>"}},  // '+' and '/' in plain Base64
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.dump());
    auto id = encode_history_item_id(key);
    EXPECT_EQ(id.find_first_of("=+/"), std::string::npos) << id;
    auto back = decode_history_item_id(id);
    // Stops here on a failed decode, since the next line dereferences the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dump(), key.dump()) << "keys keep their order";
  }
  // Compact JSON with the characters as they are.
  auto id = encode_history_item_id(keys[1]);
  // Turns the id back into standard Base64 so that the plain decoder can read it: '-' becomes '+',
  // '_' becomes '/', and '=' is added until the length is a multiple of four. An id of 4n + 2
  // characters gets two.
  std::string standard = id;
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4) standard += '=';
  EXPECT_EQ(*base64_decode(standard),
            R"({"source":"checkpoint","module":"product","window_id":"win_产品","checkpoint_id":"cp_0123456789"})");
}

TEST_F(ContextHistoryTest, BadIdsResolveToNothing) {
  auto w = new_window("qa", "诊断");
  say("qa", w, "user", "hi");
  auto cp = checkpoint("qa", w, "sess-1", "cl-1");
  // Encodes arbitrary bytes in the same unpadded, URL-friendly form as real ids. Such a case
  // passes the Base64 step and is refused for its content, not for its spelling.
  auto id_of_text = [](const std::string& raw) {
    auto text = base64_encode(raw);
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  // The cases go from broken text to well-formed keys that match nothing. Where a window id is
  // given it is the real one, so the defect in the name is what causes the refusal. The lone
  // character carries 6 bits, too few for a byte.
  struct Case {
    const char* name;
    std::string id;
  } cases[] = {
      {"empty", ""},
      {"not Base64", "!!!"},
      {"a lone character", "e"},
      {"not JSON", id_of_text("not json")},
      {"not UTF-8", id_of_text("\xff\xfe{}")},
      {"not an object", id_of_text(R"(["checkpoint","qa"])")},
      {"unsupported module", encode_history_item_id({{"source", "window_visible_history"}, {"module", "deliberation"},
                                                     {"window_id", w}})},
      {"no window id", encode_history_item_id({{"source", "window_visible_history"}, {"module", "qa"}})},
      {"unknown source", encode_history_item_id({{"source", "elsewhere"}, {"module", "qa"}, {"window_id", w}})},
      {"trimmed checkpoint", encode_history_item_id({{"source", "checkpoint"}, {"module", "qa"}, {"window_id", w},
                                                     {"checkpoint_id", "cp_gone"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(resolve_history_item(project(), c.id));
  }
  // The same kind of key with an existing checkpoint id does resolve, which shows that the
  // refusals above come from the bad ids and not from the setup.
  auto good = resolve_history_item(
      project(), encode_history_item_id({{"source", "checkpoint"}, {"module", "qa"}, {"window_id", w}, {"checkpoint_id", cp}}));
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["checkpoint"]["native_session_id"], "sess-1");
  auto window = resolve_history_item(
      project(), encode_history_item_id({{"source", "window_visible_history"}, {"module", "qa"}, {"window_id", w}}));
  ASSERT_TRUE(window);
  // A window item has no checkpoint, but the key is still there with null, so callers can read it
  // without testing for its presence.
  EXPECT_EQ(*window, (ojson{{"source", "window_visible_history"}, {"module", "qa"}, {"window_id", w}, {"checkpoint", nullptr}}));
}

TEST_F(ContextHistoryTest, ListsCheckpointsAndOtherWindows) {
  // Three windows are built: the current one with a Claude checkpoint, one in another module with
  // a Codex checkpoint, and one without messages. The order of creation matters, because the
  // recommendations at the end depend on which checkpoint is newest.
  auto current = new_window("qa", "当前窗口");
  say("qa", current, "user", "当前窗口的问题");
  say("qa", current, "assistant", "当前窗口的回答");
  auto own_cp = checkpoint("qa", current, "sess-own-secret", "cl-1");

  auto other = new_window("product", "产品讨论");
  say("product", other, "user", "产品问题");
  // The run of spaces and the line break in this reply are deliberate: the preview checked below
  // must show them as single spaces.
  wm().conversations().save_conversation(project(), "product", other,
                         ojson{{"role", "assistant"},
                               {"content", "产品   回答\n第二行"},
                               {"toolCalls", ojson::array({{{"name", "Read"}}})},
                               {"generated_files", ojson::array({{{"path", "docs/prd.md"}}})}});
  auto codex_cp = checkpoint("product", other, "sess-codex-secret", "cx-1");

  auto empty = new_window("uat_chat", "空窗口");
  auto empty_cp = checkpoint("uat_chat", empty, "sess-empty-secret", "cl-1");

  // The limit of 20 is well above the three checkpoints and the one window item expected, so a
  // missing item is never due to the cut.
  auto list = list_context_history(project(), "qa", current, "cl-1", 20);
  // Searching the whole serialized list finds a leaked session id or internal prompt text in any
  // field, however deeply nested.
  auto text = list.dump();
  for (const char* secret : {"sess-own-secret", "sess-codex-secret", "sess-empty-secret", "native_session_id",
                             "[Compact Resume Context]", "[Visible Conversation History]", "capsule"})
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;

  EXPECT_FALSE(item_of(list, current, "quorvanel_window")) << "the current window gives no window item";
  EXPECT_FALSE(item_of(list, empty, "quorvanel_window")) << "a window without messages gives none";
  const ojson* own = item_of(list, current, "quorvanel_checkpoint");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["group"], "current_window");
  EXPECT_EQ((*own)["scope"], "current_window");
  // The checkpoint was made by cl-1 and the list is asked for cl-1, so the native session can be
  // resumed directly and that action comes first.
  EXPECT_EQ((*own)["can_native_restore"], true);
  EXPECT_EQ((*own)["actions"], ojson::array({"restore_native", "compact_resume", "visible_history_resume"}));
  EXPECT_EQ((*own)["primary_action"], "restore_native");
  EXPECT_EQ((*own)["compatibility_label"], "可完整恢复");
  EXPECT_EQ((*own)["source_label"], "当前窗口 · Claude");
  // The listed id must lead back to the very checkpoint it was made from; value() throws if it
  // resolves to nothing.
  EXPECT_EQ(resolve_history_item(project(), (*own)["id"].get<std::string>()).value()["checkpoint"]["id"], own_cp);

  const ojson* codex = item_of(list, other, "quorvanel_checkpoint");
  ASSERT_TRUE(codex);
  EXPECT_EQ((*codex)["group"], "complete_history");
  EXPECT_EQ((*codex)["scope"], "other_window");
  EXPECT_EQ((*codex)["provider_label"], "Codex");
  // Made by cx-1 while cl-1 is current: native restore is offered only together with a provider
  // switch, and the compact resume becomes the primary action.
  EXPECT_EQ((*codex)["can_native_restore"], false);
  EXPECT_EQ((*codex)["actions"],
            ojson::array({"compact_resume", "visible_history_resume", "switch_provider_restore_native"}));
  EXPECT_EQ((*codex)["primary_action"], "compact_resume");
  (void)codex_cp;

  const ojson* window = item_of(list, other, "quorvanel_window");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["title"], "产品讨论");
  EXPECT_EQ((*window)["module_label"], "产品管理");
  EXPECT_EQ((*window)["provider_label"], "Quorvanel");
  EXPECT_EQ((*window)["message_count"], 2);
  EXPECT_EQ((*window)["actions"], ojson::array({"visible_history_resume", "compact_resume"}));
  // The preview joins the first question, the latest reply, the generated files and the tool names
  // with " / ".
  EXPECT_EQ((*window)["preview_summary"], "起点：产品问题 / 最近结论：产品 回答 第二行 / 文件：docs/prd.md / 工具：Read");
  EXPECT_EQ((*window)["preview_tools"], ojson::array({"Read"}));

  const ojson* empty_item = item_of(list, empty, "quorvanel_checkpoint");
  ASSERT_TRUE(empty_item) << "its checkpoints are still listed";
  (void)empty_cp;

  // Recommendations: the first (newest) native one, then the first compact one.
  int recommended = 0;
  for (const auto& item : list["items"]) recommended += item["is_recommended"].get<bool>() ? 1 : 0;
  // Two items qualify. The empty window's checkpoint is the newest that can be restored natively;
  // the current window's one can be too, but is older and gets no mark. The Codex checkpoint is
  // the compact choice.
  EXPECT_EQ(recommended, 2);
  EXPECT_EQ((*empty_item)["is_recommended"], true);
  EXPECT_EQ((*own)["is_recommended"], false);
  EXPECT_EQ((*codex)["is_recommended"], true);
}

TEST_F(ContextHistoryTest, Limits) {
  // Seven windows with one message each give seven window items and no checkpoints, so the total
  // is known for each limit below.
  for (int i = 0; i < 7; ++i) {
    auto w = new_window("testing_chat", "w" + std::to_string(i));
    say("testing_chat", w, "user", "m");
  }
  // `used` is the limit after adjustment. 0 and -3 become 5, 3 and 7 stay, and 50 is cut to 20.
  // has_more is true while the total of 7 exceeds the limit used: 3 leaves four items out, 7
  // leaves none.
  struct Case {
    int64_t limit;
    int64_t used;
    size_t items;
    bool has_more;
  } cases[] = {{0, 5, 5, true}, {-3, 5, 5, true}, {3, 3, 3, true}, {7, 7, 7, false}, {50, 20, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // An unknown module name is no error here: the windows of testing_chat are still listed, and
    // the total counts all of them before the cut.
    auto list = list_context_history(project(), "bogus_module", "", "", c.limit);
    EXPECT_EQ(list["limit"], c.used);
    EXPECT_EQ(list["total"], 7);
    EXPECT_EQ(list["items"].size(), c.items);
    EXPECT_EQ(list["has_more"], c.has_more);
  }
}

// The names with and without "history" map to the same pair, and so do the variants that switch
// provider. An action outside the three families gives a default pair instead of an exception.
TEST(ContextHistoryActions, BothNamingsAreAccepted) {
  using Pair = std::pair<std::string, std::string>;
  const Pair native{"native_resume", "restore_checkpoint_native"};
  const Pair compact{"compact_resume", "compact_from_checkpoint"};
  const Pair visible{"visible_history_resume", "visible_history_from_checkpoint"};
  const std::pair<const char*, Pair> cases[] = {
      {"restore_history_native", native},
      {"switch_provider_restore_history_native", native},
      {"restore_native", native},
      {"switch_provider_restore_native", native},
      {"compact_from_history", compact},
      {"compact_resume", compact},
      {"visible_history_from_history", visible},
      {"visible_history_resume", visible},
      {"continue_current", Pair{}},
      {"", Pair{}},
  };
  for (const auto& [action, want] : cases) EXPECT_EQ(action_for_history_context_action(action), want) << action;
}

TEST_F(ContextHistoryTest, ProjectRoute) {
  fs::create_directories(project());
  // The route finds the project's directory through this record, so it must be saved before the
  // first request, with the same path the windows were written under.
  project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project().string()}}}});
  auto w = new_window("qa", "诊断");
  say("qa", w, "user", "问题");
  checkpoint("qa", w, "sess-route-secret", "cl-1");
  auto other = new_window("qa", "另一个");
  say("qa", other, "user", "别的问题");

  // The hook lets a request header set the peer address, so one test process can also play another
  // computer.
  qvtest::ShippedServer server([](http::App& a) { qvtest::take_peer_from_header(a, "x-history-peer"); });
  auto get = [&](const std::string& target, qvtest::HeaderList headers = {}) {
    return qvtest::http_request(server.port(), "GET", target, headers, "");
  };

  auto r = get("/api/projects/p1/context-history?module=qa&window_id=" + w + "&limit=10");
  // Must stop on any other status, as the body is parsed next and an error reply need not have the
  // fields read below.
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = ojson::parse(r.body);
  EXPECT_EQ(body["limit"], 10);
  // The two are the checkpoint of the current window and the visible history of the other one. The
  // current window's own messages give no item.
  EXPECT_EQ(body["total"], 2);
  EXPECT_THAT(r.body, Not(HasSubstr("sess-route-secret")));
  // Without an instance the module's stage provider (the selected one) is current: restorable.
  for (const auto& item : body["items"])
    if (item["source"] == "quorvanel_checkpoint") {
      EXPECT_EQ(item["can_native_restore"], true);
    }

  r = get("/api/projects/p1/context-history?module=qa&provider_instance_id=cx-1");
  for (const auto& item : ojson::parse(r.body)["items"])
    if (item["source"] == "quorvanel_checkpoint") {
      EXPECT_EQ(item["can_native_restore"], false);
    }

  // The read guard: another computer without a token is refused.
  EXPECT_EQ(get("/api/projects/p1/context-history", {{"x-history-peer", "10.0.0.5"}}).status, 401);
  // An unknown project is answered with status 200 and an error text in an otherwise complete,
  // empty list. The requested limit of 7 is returned unchanged, so a client can read the same
  // fields in both cases.
  r = get("/api/projects/nope/context-history?limit=7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ojson::parse(r.body), (ojson{{"error", "项目不存在"}, {"items", ojson::array()}, {"total", 0}, {"limit", 7},
                                         {"has_more", false}}));
  // Text that is not a number is refused, with the parameter named in the error, whereas numbers
  // out of range such as -3 are quietly adjusted by the service.
  r = get("/api/projects/p1/context-history?limit=many");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(ojson::parse(r.body)["detail"][0]["loc"], ojson::array({"query", "limit"}));
}

}  // namespace
}  // namespace quorvanel
