// Deliberations end to end against the fake claude and codex tools: creation with two
// streaming proposals, follow-up, critiques up to the round limit, cross-analysis, cancel,
// switch and rerun; every participant start is read-only (also after the idle time-out
// stopped a runner), a restart leaves no response running, another project's session is not
// found. Then the queue of one window, a send that fails, and coalesced saves.
#include "backend/deliberation/deliberation_service.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/utils/error_kinds.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;
using qvtest::out_step;
using ::testing::HasSubstr;
using ::testing::StartsWith;

oj claude_turns(const std::string& text, int n = 12) {
  oj turns = oj::array();
  for (int i = 0; i < n; ++i)
    turns.push_back(oj::array({out_step(qvtest::assistant_line({qvtest::text_block(text)})),
                               out_step(qvtest::result_line({{"result", text}, {"session_id", "sess-c"}}))}));
  return oj{{"turns", turns}, {"partial_chunk_bytes", 8}};
}

oj codex_steps(const std::string& text) {
  return oj{{"steps",
             {out_step({{"type", "thread.started"}, {"thread_id", "th-x"}}),
              out_step({{"type", "item.completed"}, {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}),
              out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}})}}};
}

class DeliberationFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "Claude A"}},
                                                          {{"id", "cx-1"}, {"type", "codex"}, {"name", "Codex B"}},
                                                          {{"id", "cl-2"}, {"type", "claude"}, {"name", "Claude C"}}}),
                                   "cl-1");
    claude.set_scenario(claude_turns("方案：先加测试，再拆分模块。"));
    codex.set_scenario(codex_steps("我的方案：验证后迁移。"));
    fs::create_directories(project);
    wm = std::make_unique<WindowManager>(window_options());
    make_service();
  }
  void TearDown() override {
    svc.reset();
    wm.reset();
  }
  // Idle timers of one second that fire only when the test checks them.
  static WindowManagerOptions window_options() {
    return WindowManagerOptions{.idle_timer_thread = false, .idle_timeout = std::chrono::seconds(1)};
  }
  void make_service() {
    svc.reset();
    svc = std::make_unique<DeliberationService>(DeliberationServiceOptions{.windows = wm.get()});
  }
  oj session(const std::string& id) { return svc->get_session(project, id); }
  // Waits until the session is "ready" with no running response; the session then.
  oj settled(const std::string& id) {
    oj s;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
          s = session(id);
          if (s["state"] != "ready") return false;
          for (const auto& round : s["rounds"])
            for (const auto& r : round["responses"])
              if (r["state"] == "running") return false;
          return true;
        },
        30s))
        << s.dump(1);
    return s;
  }
  // What each fake start recorded, by tool name.
  std::vector<oj> records(const std::string& tool) const {
    std::vector<oj> out;
    for (const auto& e : fs::directory_iterator(records_dir.path())) {
      auto rec = oj::parse(qvtest::read_file(e.path()), nullptr, false);
      if (rec.is_object() && rec["name"] == tool) out.push_back(rec);
    }
    return out;
  }
  static std::string arg_after(const oj& rec, const std::string& flag) {
    const oj& argv = rec["argv"];
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1];
    return {};
  }
  // Every start of either tool was read-only: Claude Code with only the reading tools and
  // the constraint in its system prompt (a participant's, or a brief's or conclusion's),
  // Codex in its read-only sandbox.
  void expect_every_start_read_only(size_t min_claude, size_t min_codex) {
    auto claude_starts = records("claude");
    auto codex_starts = records("codex");
    EXPECT_GE(claude_starts.size(), min_claude);
    EXPECT_GE(codex_starts.size(), min_codex);
    for (const auto& rec : claude_starts) {
      EXPECT_EQ(arg_after(rec, "--tools"), "Read,Grep,Glob") << rec["argv"].dump();
      EXPECT_EQ(arg_after(rec, "--allowedTools"), "Read,Grep,Glob");
      EXPECT_THAT(arg_after(rec, "--system-prompt"),
                  ::testing::AnyOf(HasSubstr("禁止修改文件"), HasSubstr("不读取或修改文件")))
          << rec["argv"].dump();
      EXPECT_THAT(rec["argv"].dump(), ::testing::Not(HasSubstr("dangerously-skip-permissions")));
    }
    for (const auto& rec : codex_starts) {
      const std::string argv = rec["argv"].dump();
      const bool read_only = arg_after(rec, "--sandbox") == "read-only" ||
                             argv.find(R"(sandbox_mode=\"read-only\")") != std::string::npos;
      EXPECT_TRUE(read_only) << argv;
      EXPECT_THAT(argv, ::testing::Not(HasSubstr("dangerously-bypass")));
    }
  }

  // The skills of the session types, as delivered.
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::FakeAgent claude{"claude"};
  qvtest::FakeAgent codex{"codex"};
  qvtest::EnvGuard claude_scenario{"FAKE_CLAUDE_SCENARIO", (claude.dir() / "scenario.json").string()};
  qvtest::EnvGuard codex_scenario{"FAKE_CODEX_SCENARIO", (codex.dir() / "scenario.json").string()};
  qvtest::TempDir records_dir;
  qvtest::EnvGuard per_pid_records{"FAKE_AGENT_RECORD", (records_dir.path() / "rec-%p.json").string()};
  fs::path project = qvtest::home() / "proj";
  std::unique_ptr<WindowManager> wm;
  std::unique_ptr<DeliberationService> svc;
};

TEST_F(DeliberationFlow, TwoProvidersDebateReadOnlyRoundAfterRound) {
  std::vector<oj> events;
  std::mutex events_mu;
  auto on_event = [&](const oj& e) {
    std::lock_guard lock(events_mu);
    events.push_back(e);
  };
  oj created = svc->create_session(
      project, {.session_type = "plan", .question = "如何拆分登录模块？\n- @设计文档 (docs/design.md)\n- @设计文档 (docs/design.md)",
                .provider_ids = {"cl-1", "cx-1"}},
      on_event);
  const std::string id = created["session_id"];
  EXPECT_TRUE(DeliberationService::valid_session_id(id)) << id;
  EXPECT_EQ(created["state"], "consulting");
  EXPECT_FALSE(created.contains("skill_prompt"));
  EXPECT_FALSE(created.contains("source_context_snapshot"));
  EXPECT_EQ(created["referenced_docs"], oj::array({"docs/design.md"}));
  EXPECT_THAT(created["name"].get<std::string>(), StartsWith("Plan 博弈 · "));
  ASSERT_EQ(created["rounds"][0]["responses"].size(), 2u);
  EXPECT_EQ(created["participants"][0]["id"], "slot_a");
  EXPECT_EQ(created["participants"][1]["provider_type"], "codex");

  oj s = settled(id);
  for (const auto& r : s["rounds"][0]["responses"]) {
    EXPECT_EQ(r["state"], "completed");
    EXPECT_FALSE(r["output"].get<std::string>().empty());
    EXPECT_EQ(r["phase"], "proposal");
    EXPECT_THAT(r["input"].get<std::string>(), HasSubstr("## 用户问题\n如何拆分登录模块？"));
    EXPECT_THAT(r["input"].get<std::string>(), StartsWith("# Project Context"));
  }
  {
    std::lock_guard lock(events_mu);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const oj& e) { return e["type"] == "deliberation_round_complete"; }));
  }
  // The file holds the whole record with its computed keys; no window table.
  oj file = oj::parse(qvtest::read_file(project / ".kelvory/deliberation" / (id + ".json")));
  EXPECT_TRUE(file.contains("skill_prompt"));
  EXPECT_TRUE(file.contains("quality_stats"));
  EXPECT_TRUE(file.contains("context_coverage"));

  // Follow-up: round 1 to both, with what each said before.
  s = svc->followup(project, id, "回滚怎么做？", on_event);
  EXPECT_EQ(s["state"], "consulting");
  s = settled(id);
  ASSERT_EQ(s["rounds"].size(), 2u);
  EXPECT_EQ(s["rounds"][1]["user_message"], "回滚怎么做？");
  EXPECT_THAT(s["rounds"][1]["responses"][0]["input"].get<std::string>(), HasSubstr("## 本窗口最近博弈"));
  EXPECT_THAT(s["rounds"][1]["responses"][0]["input"].get<std::string>(), HasSubstr("## 用户本次追问\n回滚怎么做？"));

  // Critiques until the session has 4 rounds; a fifth is refused.
  for (int i = 0; i < 2; ++i) {
    s = svc->critique(project, id, on_event);
    ASSERT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["state"], "critiquing");
    EXPECT_EQ(svc->critique(project, id)["error"], "session state is critiquing");
    s = settled(id);
  }
  ASSERT_EQ(s["rounds"].size(), 4u);
  const oj critique = s["rounds"][2]["responses"][0];
  EXPECT_EQ(critique["phase"], "critique");
  EXPECT_EQ(critique["target_provider_id"], "cx-1");
  EXPECT_THAT(critique["input"].get<std::string>(), HasSubstr("请审查 Codex B 的上一轮方案"));
  EXPECT_EQ(svc->critique(project, id)["error"], "maximum critique rounds reached");

  // Cross-analysis: the claude answer to the codex window.
  s = svc->cross_analyze(project, id, "cl-1", "cx-1", on_event);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  s = settled(id);
  const oj cross = s["rounds"][4]["responses"][0];
  EXPECT_EQ(cross["participant_id"], "slot_b");
  EXPECT_EQ(cross["target_provider_id"], "cl-1");
  EXPECT_THAT(cross["input"].get<std::string>(), HasSubstr("## Claude A 的回复"));
  EXPECT_EQ(svc->cross_analyze(project, id, "nobody", "cx-1")["error"], "source provider has no completed output");

  // The idle time-out stops both runners; the next follow-up starts new ones, read-only too.
  const size_t claude_before = records("claude").size();
  std::this_thread::sleep_for(1100ms);
  EXPECT_GE(wm->_check_idle_timers(), 2);
  wm->_wait_for_background_jobs();
  EXPECT_EQ(wm->get_runner(id, kDeliberationModule, id + "_slot_a"), nullptr);
  s = svc->followup(project, id, "最后确认一下验证步骤", on_event, std::nullopt, "slot_a");
  s = settled(id);
  EXPECT_GT(records("claude").size(), claude_before);

  // Cancel while codex hangs in its turn: the response is cancelled and stays so.
  codex.set_scenario(oj{{"steps", {out_step({{"type", "thread.started"}, {"thread_id", "th-h"}}), {{"hang", true}}}}});
  s = svc->followup(project, id, "再想想", on_event, std::nullopt, "slot_b");
  const std::string hanging = s["rounds"].back()["responses"][0]["response_id"];
  oj answer = svc->cancel(project, id);
  EXPECT_EQ(answer, (oj{{"session_id", id}, {"state", "ready"}}));
  std::this_thread::sleep_for(200ms);
  s = session(id);
  EXPECT_EQ(s["rounds"].back()["responses"][0]["response_id"], hanging);
  EXPECT_EQ(s["rounds"].back()["responses"][0]["state"], "cancelled");
  EXPECT_EQ(s["rounds"].back()["responses"][0]["error"], "cancelled");
  EXPECT_EQ(s["state"], "ready");

  // Switch the codex slot to another claude instance and run its last input again.
  codex.set_scenario(codex_steps("恢复了"));
  EXPECT_EQ(svc->switch_provider(project, id, "slot_z", "cl-2")["error"], "participant slot_z not found");
  EXPECT_EQ(svc->switch_provider(project, id, "slot_b", "nope")["error"], "provider instance nope not found");
  s = svc->switch_and_rerun(project, id, "slot_b", "cl-2", on_event);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["participants"][1]["provider_instance_id"], "cl-2");
  EXPECT_EQ(s["provider_ids"], oj::array({"cl-1", "cl-2"}));
  const oj rerun = s["rounds"].back()["responses"].back();
  EXPECT_EQ(rerun["provider_id"], "cl-2");
  EXPECT_EQ(rerun["participant_id"], "slot_b");
  s = settled(id);
  EXPECT_EQ(s["rounds"].back()["responses"].back()["state"], "completed");

  expect_every_start_read_only(3, 3);

  // Another project's id, a malformed id: not found.
  const fs::path other = qvtest::home() / "other";
  fs::create_directories(other);
  EXPECT_EQ(svc->get_session(other, id)["error"], "session not found");
  EXPECT_EQ(svc->get_session(project, "../x")["error"], "session not found");
  EXPECT_EQ(svc->rename_session(other, id, "x")["error"], "session not found");

  oj renamed = svc->rename_session(project, id, "  Sprint plan  ");
  EXPECT_EQ(renamed, (oj{{"session_id", id}, {"name", "Sprint plan"}}));
  oj listed = svc->list_sessions(project);
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["name"], "Sprint plan");
  EXPECT_EQ(svc->list_sessions(project, 20, "consulting")["sessions"].size(), 0u);
}

TEST_F(DeliberationFlow, ARestartLeavesNoResponseRunning) {
  codex.set_scenario(oj{{"steps", {out_step({{"type", "thread.started"}, {"thread_id", "th-h"}}), {{"hang", true}}}}});
  oj s = svc->create_session(project, {.session_type = "review", .question = "看看这次改动", .provider_ids = {"cl-1", "cx-1"}});
  const std::string id = s["session_id"];
  EXPECT_THAT(s["name"].get<std::string>(), StartsWith("交叉 Review · "));
  // The claude answer completes; codex hangs.
  ASSERT_TRUE(qvtest::eventually([&] { return session(id)["rounds"][0]["responses"][0]["state"] == "completed"; }, 30s));
  EXPECT_EQ(session(id)["rounds"][0]["responses"][1]["state"], "running");
  EXPECT_EQ(svc->evict_idle_sessions(true), 0u) << "a session with a running response stays cached";
  // The backend stops: the service goes (its pending saves written), then the runners.
  svc.reset();
  wm.reset();
  wm = std::make_unique<WindowManager>(window_options());
  make_service();
  s = session(id);
  EXPECT_EQ(s["rounds"][0]["responses"][0]["state"], "completed");
  EXPECT_EQ(s["rounds"][0]["responses"][1]["state"], "failed");
  EXPECT_THAT(s["rounds"][0]["responses"][1]["error"].get<std::string>(), HasSubstr("backend stopped"));
  EXPECT_EQ(s["state"], "ready");
  // The repair is on disk.
  oj file = oj::parse(qvtest::read_file(project / ".kelvory/deliberation" / (id + ".json")));
  EXPECT_EQ(file["rounds"][0]["responses"][1]["state"], "failed");
}

TEST_F(DeliberationFlow, MessagesToOneWindowWaitForTheRunningOne) {
  // Three participants: each critique window gets two messages, one after the other.
  oj s = svc->create_session(project, {.session_type = "plan", .question = "怎么做？", .provider_ids = {"cl-1", "cx-1", "cl-2"}});
  const std::string id = s["session_id"];
  settled(id);
  s = svc->critique(project, id);
  ASSERT_EQ(s["rounds"][1]["responses"].size(), 6u);
  s = settled(id);
  for (const auto& r : s["rounds"][1]["responses"]) {
    EXPECT_EQ(r["state"], "completed") << r.dump();
    EXPECT_FALSE(r["output"].get<std::string>().empty());
  }
}

TEST_F(DeliberationFlow, ASendThatFailsMarksItsResponseFailed) {
  qvtest::EnvGuard missing{"CLAUDE_CLI_PATH", (qvtest::home() / "no-such-claude").string()};
  qvtest::EnvGuard no_path{"PATH", "/nonexistent"};
  oj s = svc->create_session(project, {.session_type = "plan", .question = "怎么做？", .provider_ids = {"cl-1"}});
  const std::string id = s["session_id"];
  s = session(id);
  EXPECT_EQ(s["rounds"][0]["responses"][0]["state"], "failed") << s.dump(1);
  EXPECT_FALSE(s["rounds"][0]["responses"][0]["error"].get<std::string>().empty());
  EXPECT_EQ(s["state"], "ready");
}

TEST_F(DeliberationFlow, StreamedTextIsSavedCoalescedNotPerEvent) {
  // One answer of 4000 characters streamed in 8-byte pieces: hundreds of text events.
  const std::string text(4000, 'x');
  claude.set_scenario(claude_turns(text, 2));
  oj s = svc->create_session(project, {.session_type = "plan", .question = "写长一点", .provider_ids = {"cl-1"}});
  const std::string id = s["session_id"];
  s = settled(id);
  EXPECT_EQ(s["rounds"][0]["responses"][0]["output"], text);
  svc->flush();
  EXPECT_LT(svc->saves_written(id), 60u);
  oj file = oj::parse(qvtest::read_file(project / ".kelvory/deliberation" / (id + ".json")));
  EXPECT_EQ(file["rounds"][0]["responses"][0]["output"], text);
}

TEST_F(DeliberationFlow, ABlankQuestionOpensNoRunUntilTheFirstFollowUp) {
  oj s = svc->create_session(project, {.session_type = "rescue", .question = "  ", .provider_ids = {"cl-1", "cl-1"}});
  const std::string id = s["session_id"];
  EXPECT_EQ(s["state"], "ready");
  EXPECT_TRUE(s["rounds"][0]["responses"].empty());
  EXPECT_EQ(s["participants"][1]["id"], "slot_b");
  EXPECT_EQ(s["participants"][1]["provider_instance_id"], "cl-1");
  EXPECT_TRUE(records("claude").empty());
  // Idle and with nothing running, the session may leave the cache; it is read again.
  EXPECT_EQ(svc->evict_idle_sessions(true), 1u);
  EXPECT_EQ(svc->cached_sessions(), 0u);
  s = svc->followup(project, id, "构建一直失败", {}, "cl-1");
  ASSERT_EQ(s["rounds"][1]["responses"].size(), 2u);
  EXPECT_THAT(s["rounds"][1]["responses"][0]["input"].get<std::string>(), StartsWith("# Project Context"));
  EXPECT_THAT(s["rounds"][1]["responses"][0]["input"].get<std::string>(), HasSubstr("## 用户问题\n构建一直失败"));
  settled(id);
  expect_every_start_read_only(2, 0);
  // A follow-up for a slot nobody has opens an empty round; the session is ready again.
  s = svc->followup(project, id, "给谁？", {}, std::nullopt, "slot_q");
  EXPECT_TRUE(s["rounds"].back()["responses"].empty());
  EXPECT_EQ(session(id)["state"], "ready");
}

TEST_F(DeliberationFlow, CreationRefusals) {
  EXPECT_THROW(svc->create_session(project, {.session_type = "general", .question = "q"}), InvalidInputError);
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "img"}, {"type", "image"}, {"name", "I"}}}), "");
  try {
    svc->create_session(project, {.session_type = "plan", .question = "q", .provider_ids = {"img"}});
    ADD_FAILURE();
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "unsupported deliberation providers: img");
  }
  try {
    svc->create_session(project, {.session_type = "plan", .question = "q"});
    ADD_FAILURE();
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "no providers configured");
  }
}

TEST_F(DeliberationFlow, ProvidersAndTheDefaultPair) {
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"type", "codex"}, {"name", "A"}},
                                                        {{"id", "B"}, {"name", "", }, {"model", "opus"}},
                                                        {{"id", "C"}, {"type", "codex"}},
                                                        {{"id", "D"}, {"type", "image"}}}),
                                 "B");
  oj p = svc->list_providers();
  ASSERT_EQ(p["providers"].size(), 3u);
  EXPECT_EQ(p["providers"][1]["type"], "claude");
  EXPECT_EQ(p["providers"][1]["name"], "opus");
  EXPECT_EQ(p["providers"][1]["capabilities"]["hard_read_only_tools"], true);
  EXPECT_EQ(p["providers"][0]["capabilities"]["hard_read_only_tools"], false);
  EXPECT_EQ(p["providers"][2]["name"], "C");
  EXPECT_EQ(p["default_provider_ids"], oj::array({"B", "A"}));
  EXPECT_EQ(svc->provider_display_name(""), "default");
  EXPECT_EQ(svc->provider_display_name("zzz"), "zzz");
}

TEST(DeliberationIds, OnlyTheSessionFormIsASessionId) {
  for (const char* ok : {"delib_0123456789ab", "delib_ffffffffffff"}) EXPECT_TRUE(DeliberationService::valid_session_id(ok));
  for (const char* bad : {"", "../x", "delib_0123456789AB", "delib_0123456789a", "delib_0123456789abc",
                          "delib_01234567/9ab", "xdeli_0123456789ab"})
    EXPECT_FALSE(DeliberationService::valid_session_id(bad)) << bad;
}

}  // namespace
}  // namespace quorvanel
