// Context branches and checkpoints of a chat window: the limit of five, the native
// compatibility rule, the branch a context switch records, copies into other windows, and the
// public forms, which never carry a native session id, a capsule or a visible history.
#include "backend/chat/context_checkpoint.h"

#include <nlohmann/json.hpp>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives every test its own temporary project folder and window manager, so no state passes between
// tests. tmp_ is declared before wm_, which means the manager is destroyed first, while the folder
// its stores write to still exists. The helpers default to module "qa"; a test that works in
// another module has to pass it to each helper.
class ContextCheckpointTest : public ::testing::Test {
 protected:
  fs::path project() const { return tmp_.path() / "proj"; }
  std::string new_window(const std::string& module = "qa") {
    return wm_.store().create_window(project(), module, "窗口")["id"].get<std::string>();
  }
  // Stores one message through the conversation store. The "stats" key is added only when a value
  // is given, so a message without usage has no such key at all, rather than a null one.
  void say(const std::string& window, const std::string& role, const std::string& text, ojson stats = nullptr,
           const std::string& module = "qa") {
    ojson m{{"role", role}, {"content", text}};
    if (!stats.is_null()) m["stats"] = stats;
    wm_.conversations().save_conversation(project(), module, window, m);
  }
  // Reads the window list afresh on every call and returns a copy of the record, because the found
  // pointer refers into the local data. A record fetched before an operation therefore doesn't
  // show its effect. The window must exist, since the pointer is dereferenced unchecked.
  ojson record(const std::string& window, const std::string& module = "qa") {
    auto data = wm_.store()._load_windows_data(project(), module);
    return *WindowStore::_find_window(data, window);
  }
  ojson state(const std::string& window, const std::string& module = "qa") {
    return record(window, module)["context_state"];
  }
  // Follows current_branch_id into the branches, which are keyed by branch id. It works on a copy,
  // so the indexing here can't alter the stored state.
  ojson current_branch(const std::string& window, const std::string& module = "qa") {
    auto s = state(window, module);
    return s["branches"][s["current_branch_id"].get<std::string>()];
  }

  qvtest::TempDir tmp_;
  WindowManager wm_{WindowManagerOptions{.idle_timer_thread = false}};
};

// Each round stores a question and an answer, gives the window a new native session, and then
// starts fresh, which turns that session into a checkpoint. Seven sessions against a limit of five
// means the two oldest, sess-0 and sess-1, have to go.
TEST_F(ContextCheckpointTest, SevenFreshStartsKeepFiveCheckpoints) {
  auto w = new_window();
  std::vector<std::string> sessions;
  for (int i = 0; i < 7; ++i) {
    say(w, "user", "问题 " + std::to_string(i));
    say(w, "assistant", "回答 " + std::to_string(i));
    sessions.push_back("sess-" + std::to_string(i));
    wm_.sessions().save_runner_session(project(), "qa", w, sessions.back());
    auto prepared = wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "fresh_start");
    // The value returned to the caller is the internal form and still carries the native session
    // id, unlike the snapshot forms checked further down.
    ASSERT_EQ(prepared["savedCheckpoint"]["native_session_id"], sessions.back());
  }
  auto s = state(w);
  ASSERT_EQ(s["checkpoints"].size(), 5u);
  std::set<std::string> kept;
  for (const auto& cp : s["checkpoints"]) kept.insert(cp["native_session_id"].get<std::string>());
  EXPECT_EQ(kept, (std::set<std::string>{"sess-2", "sess-3", "sess-4", "sess-5", "sess-6"}));
  auto branch = current_branch(w);
  EXPECT_EQ(branch["mode"], "fresh_start");
  EXPECT_EQ(branch["reason"], "manual_fresh_start");
  // The branch must point at a checkpoint that survived the trimming; otherwise its origin id
  // would lead nowhere.
  EXPECT_TRUE(s["checkpoints"].contains(branch["origin_checkpoint_id"].get<std::string>()));
}

// Five sessions fill the limit exactly, so nothing has been trimmed when the loop ends. The rest
// of the test makes the oldest checkpoint the origin of the current branch and then forces a trim,
// where age alone would pick precisely that one.
TEST_F(ContextCheckpointTest, TrimmingKeepsTheCheckpointTheCurrentBranchCameFrom) {
  auto w = new_window();
  std::string oldest;
  for (int i = 0; i < 5; ++i) {
    say(w, "user", "q");
    wm_.sessions().save_runner_session(project(), "qa", w, "sess-" + std::to_string(i));
    auto saved = wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "fresh_start")["savedCheckpoint"];
    // Only the first id is kept, because sess-0 is the checkpoint that plain age order would
    // remove first.
    if (i == 0) oldest = saved["id"].get<std::string>();
  }
  // Restore the oldest natively; the session then saved on that branch makes a sixth
  // checkpoint, and the one that goes is the oldest but the origin.
  wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "native_resume", "restore_checkpoint_native", oldest);
  auto restored = current_branch(w);
  ASSERT_EQ(restored["origin_checkpoint_id"], oldest);
  EXPECT_EQ(restored["reason"], "checkpoint_native_restore");
  EXPECT_EQ(restored["native_session_id"], "sess-0");
  // A new session on the restored branch is needed to go over the limit: the next prepare call
  // saves it as a checkpoint while the branch still has the oldest as its origin.
  wm_.sessions().save_runner_session(project(), "qa", w, "sess-5");
  wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "compact_resume");
  auto s = state(w);
  EXPECT_EQ(s["checkpoints"].size(), 5u);
  EXPECT_TRUE(s["checkpoints"].contains(oldest)) << s["checkpoints"].dump();
  std::set<std::string> kept;
  for (const auto& cp : s["checkpoints"]) kept.insert(cp["native_session_id"].get<std::string>());
  // The limit holds and the origin stays, so sess-1, the oldest checkpoint that isn't the origin,
  // pays for sess-5.
  EXPECT_EQ(kept, (std::set<std::string>{"sess-0", "sess-2", "sess-3", "sess-4", "sess-5"}));
}

// Runs the native restore rule over a table. A checkpoint without a native session is unavailable
// whatever the instance. With a session, equal non-empty instance ids allow a restore; two empty
// ones allow it only if the checkpoint names a provider type. Everything else falls back to
// neutral context.
TEST(CheckpointCompatibility, Matrix) {
  const ojson a{{"id", "cp_1"}, {"native_session_id", "s"}, {"provider_type", "codex"}, {"provider_instance_id", "A"}};
  const ojson legacy{{"id", "cp_2"}, {"native_session_id", "s"}, {"provider_type", "claude"},
                     {"provider_instance_id", ""}};
  // Both instance ids are empty here, as in the legacy case, but the provider type is empty too.
  // It shows that two equal empty ids are not enough to count as the same CLI.
  const ojson untyped{{"id", "cp_3"}, {"native_session_id", "s"}, {"provider_type", ""}, {"provider_instance_id", ""}};
  const ojson visible{{"id", "cp_4"}, {"native_session_id", ""}, {"provider_type", ""}, {"provider_instance_id", ""}};
  struct Case {
    const char* name;
    ojson checkpoint;
    std::string instance;
    bool can;
    const char* kind;
    const char* reason;
  } cases[] = {
      {"same instance", a, "A", true, "native_restore", "同一 CLI/provider 实例，可原生恢复。"},
      {"other instance", a, "B", false, "neutral_context_only", "跨 CLI 或 provider 实例，只支持摘要/可见历史继续。"},
      {"no current instance", a, "", false, "neutral_context_only", "跨 CLI 或 provider 实例，只支持摘要/可见历史继续。"},
      {"legacy, no instances", legacy, "", true, "native_restore", "同一 legacy CLI，可原生恢复。"},
      {"legacy, an instance now", legacy, "A", false, "neutral_context_only",
       "跨 CLI 或 provider 实例，只支持摘要/可见历史继续。"},
      {"no type, no instances", untyped, "", false, "neutral_context_only",
       "跨 CLI 或 provider 实例，只支持摘要/可见历史继续。"},
      {"no native session", visible, "", false, "unavailable", "原生 session 不可用，可用摘要或可见历史继续。"},
      {"no checkpoint", nullptr, "A", false, "unavailable", "原生 session 不可用，可用摘要或可见历史继续。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole result object is compared, so an extra key fails the case just as a wrong value
    // does.
    EXPECT_EQ(checkpoint_native_compatibility(c.checkpoint, c.instance),
              (ojson{{"can_native_restore", c.can}, {"compatibility", c.kind}, {"compatibility_reason", c.reason}}));
  }
}

// Follows one compact resume from the stored messages to the checkpoint, the branch and finally
// the public snapshot. The third message stands for the one being sent: it is already stored when
// the branch is prepared, yet must stay out of the context built for it.
TEST_F(ContextCheckpointTest, CompactResumeSavesTheSessionAndRecordsItsBranch) {
  auto w = new_window();
  say(w, "user", "第一个问题");
  say(w, "assistant", "很贵的回答", ojson{{"costUsd", 46.21}, {"inputTokens", 900}, {"outputTokens", 40}});
  wm_.sessions().save_runner_session(project(), "qa", w, "sess-secret-1");
  say(w, "user", "正在发送的消息");

  // The empty string after the action is the checkpoint id: no existing checkpoint is chosen.
  // Index 2 means the first two messages, and the two texts after it are the anchor label and the
  // detail that end up on the branch.
  auto prepared = wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "compact_resume", "continue_current", "",
                                                      2, "第 2 条", "从第二条消息继续");
  auto s = state(w);
  ASSERT_EQ(s["checkpoints"].size(), 1u);
  const auto cp_id = prepared["savedCheckpoint"]["id"].get<std::string>();
  // Fetching a checkpoint by id returns the full form, with native session and capsule, which is
  // why these fields can be checked here but not through the snapshot.
  auto full = wm_.checkpoints().get_context_checkpoint(project(), "qa", w, cp_id);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["native_session_id"], "sess-secret-1");
  EXPECT_EQ((*full)["last_cost_usd"], 46.21);
  EXPECT_EQ((*full)["message_index"], 2);
  // With message_index 2 the capsule ends after the answer. If it took in the third message, the
  // model would get that text twice, once as history and once as the new prompt.
  EXPECT_THAT((*full)["capsule"].get<std::string>(), Not(HasSubstr("正在发送的消息")));

  auto branch = current_branch(w);
  EXPECT_EQ(branch["mode"], "compact_resume");
  EXPECT_EQ(branch["reason"], "checkpoint_compact_resume");
  // The anchor changes both the reason and its label: "第 2 条" is set into the label, and the
  // reason becomes checkpoint_compact_resume instead of manual_compact_resume.
  EXPECT_EQ(branch["reason_label"], "从 第 2 条 摘要继续");
  EXPECT_EQ(branch["reason_detail"], "从第二条消息继续");
  EXPECT_EQ(branch["anchor_label"], "第 2 条");
  EXPECT_EQ(branch["origin_checkpoint_id"], cp_id);
  EXPECT_EQ(branch["message_index"], 2);

  // Without an anchor the plain reason label and detail.
  auto w2 = new_window();
  // This window has neither messages nor a session, and a branch is recorded for it all the same.
  wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w2, "", "compact_resume");
  auto plain = current_branch(w2);
  EXPECT_EQ(plain["reason"], "manual_compact_resume");
  EXPECT_EQ(plain["reason_label"], "摘要继续");
  EXPECT_FALSE(plain.contains("anchor_label"));

  // The public forms: no native session, capsule or visible history; no instance on the branch.
  auto snapshot = wm_.checkpoints().get_context_state_snapshot(project(), "qa", w);
  auto text = snapshot.dump();
  // Searching the dumped text finds a leaked key or value at any depth, including in fields added
  // later, which a check of single keys would miss.
  for (const char* secret : {"sess-secret-1", "native_session_id", "capsule", "visible_history_context",
                             "[Compact Resume Context]", "[Visible Conversation History]"})
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  EXPECT_FALSE(snapshot["currentBranch"].contains("provider_instance_id"));
  ASSERT_EQ(snapshot["availableCheckpoints"].size(), 1u);
  auto pub = snapshot["availableCheckpoints"][0];
  EXPECT_EQ(pub["last_cost_usd"], 46.21);
  // Token counts the message never had appear as null instead of being left out, so a reader of
  // the public form finds all five keys.
  EXPECT_EQ(pub["stats"], (ojson{{"costUsd", 46.21},
                                 {"inputTokens", 900},
                                 {"outputTokens", 40},
                                 {"cacheReadTokens", nullptr},
                                 {"cacheCreationTokens", nullptr}}));
  EXPECT_EQ(pub["compatibility"], "native_restore");  // legacy: no instances, type claude
  EXPECT_EQ(snapshot["current_branch_id"], snapshot["currentBranch"]["id"]);
}

// A checkpoint belongs to a native session and a branch to a send. Two sends without a new session
// in between therefore share one checkpoint but record two branches, and the later one is current.
TEST_F(ContextCheckpointTest, PreparingTwiceForOneSessionAddsOneCheckpointAndTwoBranches) {
  auto w = new_window();
  say(w, "user", "q");
  wm_.sessions().save_runner_session(project(), "qa", w, "sess-1");
  // Counted beforehand so that the check below measures growth and doesn't depend on how many
  // branches a new window starts with.
  auto before = state(w)["branches"].size();
  wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "visible_history_resume");
  wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", w, "", "compact_resume");
  auto s = state(w);
  EXPECT_EQ(s["checkpoints"].size(), 1u);
  EXPECT_EQ(s["branches"].size(), before + 2);
  EXPECT_EQ(current_branch(w)["mode"], "compact_resume");
}

// A runtime reset drops the session from the record but first keeps it as a checkpoint. The branch
// it starts has the reason runtime_fresh_start, which sets it apart from the manual fresh start of
// the first test.
TEST_F(ContextCheckpointTest, RuntimeResetKeepsTheCheckpointAndStartsFresh) {
  auto w = new_window();
  say(w, "user", "一");
  say(w, "assistant", "二");
  wm_.sessions().save_runner_session(project(), "qa", w, "sess-r");
  wm_.sessions().reset_window_runtime_context(project(), "p1", "qa", w);

  auto r = record(w);
  // Both places that can hold a session must be gone; if one stayed, a later send could still pick
  // up the old session.
  EXPECT_FALSE(r.contains("session_id"));
  EXPECT_FALSE(r.contains("provider_sessions"));
  EXPECT_EQ(r["force_history_context"], true);
  EXPECT_EQ(r["history_context_message_count"], 2);
  auto s = r["context_state"];
  ASSERT_EQ(s["checkpoints"].size(), 1u);
  // Checkpoints are an object keyed by id, so the single entry is reached through an iterator, not
  // an index.
  auto cp = s["checkpoints"].begin().value();
  EXPECT_EQ(cp["message_index"], 2);
  EXPECT_EQ(cp["label"], "前 1 轮完整上下文");
  ASSERT_EQ(s["branches"].size(), 1u);
  auto branch = current_branch(w);
  EXPECT_EQ(branch["mode"], "fresh_start");
  EXPECT_EQ(branch["reason"], "runtime_fresh_start");
  EXPECT_EQ(branch["origin_checkpoint_id"], cp["id"]);
}

// Covers the two ways context reaches another window: importing a checkpoint with its native
// session, and building one from the visible messages alone. In both, a second call for the same
// source returns the first copy.
TEST_F(ContextCheckpointTest, CopiesIntoOtherWindows) {
  auto source = new_window("qa");
  say(source, "user", "源窗口的问题");
  say(source, "assistant", "源窗口的回答");
  wm_.sessions().save_runner_session(project(), "qa", source, "sess-src", "inst-A");
  auto saved = wm_.checkpoints().prepare_context_branch_for_send(project(), "qa", source, "inst-A", "fresh_start")["savedCheckpoint"];
  ASSERT_TRUE(saved.is_object());

  auto target = new_window("product");
  auto copy = wm_.checkpoints().import_context_checkpoint_for_window(project(), "product", target, saved, "qa", source, "inst-A");
  ASSERT_TRUE(copy);
  EXPECT_NE((*copy)["id"], saved["id"]);
  EXPECT_EQ((*copy)["native_session_id"], "sess-src");
  // The key joins the source module, window and checkpoint id, so the origin of the copy can be
  // recognised although the copy has an id of its own.
  EXPECT_EQ((*copy)["history_source_key"], "checkpoint:qa:" + source + ":" + saved["id"].get<std::string>());
  // The copy keeps the provider instance too, so a restore stays possible in the other window as
  // long as that instance is the current one.
  EXPECT_TRUE(checkpoint_native_compatibility(*copy, "inst-A")["can_native_restore"].get<bool>());
  auto again = wm_.checkpoints().import_context_checkpoint_for_window(project(), "product", target, saved, "qa", source, "inst-A");
  EXPECT_EQ((*again)["id"], (*copy)["id"]) << "a checkpoint is copied once";
  // Index 0 is the imported copy because it is still the target's one checkpoint; the
  // visible-history one is added afterwards.
  auto pub = wm_.checkpoints().get_context_state_snapshot(project(), "product", target, "inst-A")["availableCheckpoints"][0];
  for (const char* key : {"native_session_id", "capsule", "visible_history_context"}) EXPECT_FALSE(pub.contains(key));
  EXPECT_EQ(pub["can_native_restore"], true);

  auto visible = wm_.checkpoints().create_visible_history_checkpoint_for_window(project(), "product", target, "qa", source);
  ASSERT_TRUE(visible);
  EXPECT_EQ((*visible)["native_session_id"], "");
  EXPECT_EQ((*visible)["label"], "可见历史上下文");
  EXPECT_THAT((*visible)["capsule"].get<std::string>(), StartsWith("[context]: [Compact Resume Context]"));
  EXPECT_THAT((*visible)["visible_history_context"].get<std::string>(), HasSubstr("源窗口的回答"));
  // The visible-history checkpoint is a picture of the first call. A message added to the source
  // later neither creates a second checkpoint nor appears in the existing one.
  say(source, "user", "后来的消息");
  auto same = wm_.checkpoints().create_visible_history_checkpoint_for_window(project(), "product", target, "qa", source);
  EXPECT_EQ((*same)["id"], (*visible)["id"]);
  EXPECT_THAT((*same)["visible_history_context"].get<std::string>(), Not(HasSubstr("后来的消息")));

  // Unknown windows: nothing, and nothing written.
  EXPECT_FALSE(wm_.checkpoints().import_context_checkpoint_for_window(project(), "product", "win_nope", saved, "qa", source));
  // The module uat_chat has no folder yet, so the check below would notice if merely looking up
  // the window created one.
  EXPECT_FALSE(wm_.checkpoints().create_visible_history_checkpoint_for_window(project(), "uat_chat", "win_nope", "qa", source));
  EXPECT_FALSE(fs::exists(project() / ".kelvory" / "uat_chat"));
  EXPECT_EQ(wm_.checkpoints().get_context_state_snapshot(project(), "qa", "win_nope"),
            (ojson{{"currentBranch", nullptr}, {"availableCheckpoints", ojson::array()}}));
}

// The label depends on how many messages the checkpoint covers. Zero gives the general label, and
// a lone question is counted as a message. Three messages, two of them questions, still make one
// round: the unanswered question adds none.
TEST_F(ContextCheckpointTest, CheckpointLabels) {
  auto w = new_window();
  say(w, "user", "a");
  say(w, "assistant", "b");
  say(w, "user", "c");
  auto& cps = wm_.checkpoints();
  EXPECT_EQ(cps.checkpoint_label(project(), "qa", w, 0), "旧完整上下文");
  EXPECT_EQ(cps.checkpoint_label(project(), "qa", w, 1), "前 1 条消息完整上下文");
  EXPECT_EQ(cps.checkpoint_label(project(), "qa", w, 3), "前 1 轮完整上下文");
}

}  // namespace
}  // namespace quorvanel
