// Deliberations end to end against the fake claude and codex tools: creation with two
// streaming proposals, follow-up, critiques up to the round limit, cross-analysis, cancel,
// switch and rerun; every participant start is read-only (also after the idle time-out
// stopped a runner), a restart leaves no response running, another project's session is not
// found. Then the queue of one window, a send that fails, and coalesced saves. Then the
// automatic round brief, debate packets and their duplicates, the conclusion (a cancelled
// run's late completion changes nothing), and adoption into a new or a referenced document
// with the decision ledger's reports.
#include "backend/deliberation/deliberation_service.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/files/document_registry_service.h"
#include "backend/utils/error_kinds.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/deliberation/deliberation_exec_util.h"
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

// The codex answer of `text`, given only once the file `gate` exists: the test holds the
// run (and so its round) in progress until it creates the file.
oj gated_codex_steps(const std::string& text, const fs::path& gate) {
  oj scenario = codex_steps(text);
  scenario["steps"].insert(scenario["steps"].begin(), oj{{"await_file", gate.string()}});
  return scenario;
}

// The claude turns of brief and conclusion runs: one fenced JSON answer with prose around it.
oj json_answer_turns(const oj& object, int n = 12) {
  const std::string text = "总结如下：\n```json\n" + object.dump() + "\n```\n以上。";
  return claude_turns(text, n);
}

const oj kBriefAnswer = {
    {"consensus", oj::array({"先写测试"})},
    {"differences", oj::array({"迁移顺序"})},
    {"claims", oj::array({{{"claim_id", "c1"}, {"type", "risk"}, {"text", "迁移可能丢数据"}},
                          {{"text", "分两步发布"}, {"type", "decision"}}})},
    {"next_action_suggestions", oj::array({{{"action", "追问迁移"}, {"packet_type", "differences"}}})},
    {"recommendation", "分两步迁移"},
    {"next_steps", oj::array({"写迁移脚本"})}};

// A window manager whose stop of conclusion windows fails while `fail_summary_stop` is set:
// the old run then goes on after its cancel.
class StubbornSummaryWindows : public WindowManager {
 public:
  explicit StubbornSummaryWindows(WindowManagerOptions options,
                                  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false))
      : WindowManager(with_stubborn_stop(std::move(options), fail)), fail_summary_stop(std::move(fail)) {}
  const std::shared_ptr<std::atomic<bool>> fail_summary_stop;

 private:
  static WindowManagerOptions with_stubborn_stop(WindowManagerOptions options,
                                                 const std::shared_ptr<std::atomic<bool>>& fail) {
    options.before_deactivate = [fail](const RunnerKey& key) {
      const std::string_view window_id = key.window_id;
      if (*fail && window_id.size() > 8 && window_id.substr(window_id.size() - 8) == "_summary")
        throw std::runtime_error("the runner did not stop");
    };
    return options;
  }
};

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
  // Waits until `pick(session)` holds; the session then.
  oj wait_for(const std::string& id, const std::function<bool(const oj&)>& pick) {
    oj s;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
          s = session(id);
          return pick(s);
        },
        30s))
        << s.dump(1);
    return s;
  }
  // What each fake start recorded, by tool name.
  std::vector<oj> records(const std::string& tool) const { return qvtest::fake_start_records(records_dir.path(), tool); }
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
  // Each round's codex answer waits for a gate of its own: the round is in progress until the
  // test opens it.
  auto gate = [&](int n) { return codex.dir() / ("gate-" + std::to_string(n)); };
  codex.set_scenario(gated_codex_steps("我的方案：验证后迁移。", gate(0)));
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
  qvtest::write_file(gate(0), "");

  oj s = settled(id);
  for (const auto& r : s["rounds"][0]["responses"]) {
    EXPECT_EQ(r["state"], "completed");
    EXPECT_FALSE(r["output"].get<std::string>().empty());
    EXPECT_EQ(r["phase"], "proposal");
    EXPECT_THAT(r["input"].get<std::string>(), HasSubstr("## 用户问题\n如何拆分登录模块？"));
    EXPECT_THAT(r["input"].get<std::string>(), StartsWith("# Project Context"));
  }
  // The round's completion event is handed on after the state it reports.
  EXPECT_TRUE(qvtest::eventually([&] {
    std::lock_guard lock(events_mu);
    return std::any_of(events.begin(), events.end(),
                       [](const oj& e) { return e["type"] == "deliberation_round_complete"; });
  }));
  // The file holds the whole record with its computed keys; no window table.
  oj file = oj::parse(qvtest::read_file(project / ".kelvory/deliberation" / (id + ".json")));
  EXPECT_TRUE(file.contains("skill_prompt"));
  EXPECT_TRUE(file.contains("quality_stats"));
  EXPECT_TRUE(file.contains("context_coverage"));

  // Follow-up: round 1 to both, with what each said before.
  codex.set_scenario(gated_codex_steps("我的方案：验证后迁移。", gate(1)));
  s = svc->followup(project, id, "回滚怎么做？", on_event);
  EXPECT_EQ(s["state"], "consulting");
  qvtest::write_file(gate(1), "");
  s = settled(id);
  ASSERT_EQ(s["rounds"].size(), 2u);
  EXPECT_EQ(s["rounds"][1]["user_message"], "回滚怎么做？");
  EXPECT_THAT(s["rounds"][1]["responses"][0]["input"].get<std::string>(), HasSubstr("## 本窗口最近博弈"));
  EXPECT_THAT(s["rounds"][1]["responses"][0]["input"].get<std::string>(), HasSubstr("## 用户本次追问\n回滚怎么做？"));

  // Critiques until the session has 4 rounds; a fifth is refused.
  for (int i = 0; i < 2; ++i) {
    codex.set_scenario(gated_codex_steps("我的方案：验证后迁移。", gate(2 + i)));
    s = svc->critique(project, id, on_event);
    ASSERT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["state"], "critiquing");
    EXPECT_EQ(svc->critique(project, id)["error"], "session state is critiquing");
    qvtest::write_file(gate(2 + i), "");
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
  EXPECT_GE(wm->runners()._check_idle_timers(), 2);
  wm->runners()._wait_for_background_jobs();
  EXPECT_EQ(wm->runners().get_runner(id, kDeliberationModule, id + "_slot_a"), nullptr);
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

namespace quorvanel {
namespace {

TEST_F(DeliberationFlow, ARoundBriefThenPacketsToTheOthersThenTheConclusion) {
  // Briefs and conclusions run on the selected claude instance; both slots are codex, each
  // answering 20000 characters: a round of 40000 characters.
  claude.set_scenario(json_answer_turns(kBriefAnswer));
  codex.set_scenario(codex_steps(std::string(20000, 'y') + " 验证：pytest"));
  std::vector<oj> events;
  std::mutex events_mu;
  auto on_event = [&](const oj& e) {
    std::lock_guard lock(events_mu);
    events.push_back(e);
  };
  auto seen = [&](const std::string& type) {
    std::lock_guard lock(events_mu);
    return std::count_if(events.begin(), events.end(), [&](const oj& e) { return e["type"] == type; });
  };
  oj s = svc->create_session(project, {.session_type = "plan", .question = "数据怎么迁移？", .provider_ids = {"cx-1", "cx-1"}},
                             on_event);
  const std::string id = s["session_id"];
  // The finished round starts its brief by itself.
  s = wait_for(id, [](const oj& x) { return x["rounds"][0]["brief"]["status"] == "completed"; });
  const oj brief = s["rounds"][0]["brief"];
  EXPECT_EQ(brief["provider_id"], "cl-1");
  EXPECT_EQ(brief["provider_name"], "Claude A");
  EXPECT_EQ(brief["window_id"], id + "_round_0_brief");
  EXPECT_EQ(brief["consensus"], oj::array({"先写测试"}));
  ASSERT_EQ(brief["claims"].size(), 2u);
  EXPECT_EQ(brief["claims"][1]["claim_id"], "claim_round_1");
  EXPECT_EQ(brief["next_action_suggestions"][0]["packet_type"], "differences");
  EXPECT_TRUE(qvtest::eventually([&] { return seen("deliberation_round_brief_complete") == 1; }, 10s));
  // The route's start forces a new brief; the automatic one leaves a completed brief alone.
  EXPECT_EQ(svc->generate_round_brief(project, id, 7)["error"], "round not found");
  EXPECT_EQ(svc->generate_round_brief(project, id, 0, {}, false)["rounds"][0]["brief"]["status"], "completed");
  EXPECT_EQ(svc->cancel_round_brief(project, id, 0)["rounds"][0]["brief"]["status"], "completed");

  // A packet of slot_a's answer goes to the other slot only; the same selection again is a
  // duplicate and is sent all the same.
  const std::string a0 = s["rounds"][0]["responses"][0]["response_id"];
  const BriefPacketArgs packet{.round_nums = std::vector<int64_t>{0},
                               .response_ids = std::vector<std::string>{a0},
                               .send_mode = "others",
                               .intent = "challenge"};
  EXPECT_EQ(svc->send_brief_packet(project, id, {.send_mode = "selected"})["error"], "no target participants");
  EXPECT_EQ(svc->send_brief_packet(project, id, {.round_nums = std::vector<int64_t>{9}})["error"],
            "no completed responses selected");
  s = svc->send_brief_packet(project, id, packet, on_event);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  ASSERT_EQ(s["rounds"].size(), 2u);
  const oj& sent = s["rounds"][1]["responses"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["participant_id"], "slot_b");
  EXPECT_EQ(sent[0]["phase"], "followup");
  EXPECT_THAT(s["rounds"][1]["user_message"].get<std::string>(), HasSubstr("## 选中可交叉观点"));
  EXPECT_THAT(sent[0]["input"].get<std::string>(), HasSubstr("请重点反驳或挑战选中观点"));
  EXPECT_EQ(sent[0]["context_audit"]["brief_round_nums"], oj::array({0}));
  EXPECT_EQ(sent[0]["context_audit"]["duplicate"], false);
  s = settled(id);
  s = svc->send_brief_packet(project, id, packet, on_event);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  ASSERT_EQ(s["cross_history"].size(), 2u);
  EXPECT_EQ(s["cross_history"][0]["duplicate"], false);
  EXPECT_EQ(s["cross_history"][1]["duplicate"], true);
  EXPECT_EQ(s["cross_history"][1]["target_participant_ids"], oj::array({"slot_b"}));
  EXPECT_EQ(s["rounds"][2]["responses"][0]["context_audit"]["duplicate"], true);
  s = settled(id);
  s = wait_for(id, [](const oj& x) { return x["cross_history"][1]["responded"] == true; });
  EXPECT_EQ(s["quality_stats"]["cross_packets"], (oj{{"sent", 2}, {"duplicates", 1}, {"responded", 2}}));

  // The conclusion of the whole debate: one at a time.
  claude.set_scenario(oj{{"turns", oj::array({oj::array({{{"hang", true}}})})}});
  s = svc->generate_summary(project, id);
  EXPECT_EQ(s["conclusion"]["status"], "running");
  EXPECT_EQ(svc->generate_summary(project, id)["error"], "summary already running");
  EXPECT_EQ(svc->cancel_summary(project, id)["conclusion"]["status"], "cancelled");
  claude.set_scenario(json_answer_turns(kBriefAnswer));
  s = svc->generate_summary(project, id, on_event);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  s = wait_for(id, [](const oj& x) { return x["conclusion"]["status"] == "completed"; });
  EXPECT_EQ(s["conclusion"]["recommendation"], "分两步迁移");
  EXPECT_EQ(s["conclusion"]["next_steps"], oj::array({"写迁移脚本"}));
  EXPECT_EQ(s["conclusion"]["window_id"], id + "_summary");
  EXPECT_TRUE(s["context_coverage"]["conclusion_available"]);
  EXPECT_TRUE(qvtest::eventually([&] { return seen("deliberation_summary_complete") == 1; }, 10s));
  expect_every_start_read_only(2, 2);
}

TEST_F(DeliberationFlow, WithoutASelectedProviderTheFirstParticipantWritesTheBriefs) {
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "cx-1"}, {"type", "codex"}, {"name", "Codex B"}},
                                                        {{"id", "cl-2"}, {"type", "claude"}, {"name", "Claude C"}}}),
                                 "");
  oj s = svc->create_session(project, {.session_type = "plan", .question = "怎么做？", .provider_ids = {"cx-1"}});
  const std::string id = s["session_id"];
  s = wait_for(id, [](const oj& x) { return x["rounds"][0]["brief"]["status"] == "completed"; });
  EXPECT_EQ(s["rounds"][0]["brief"]["provider_id"], "cx-1");
  // A plain answer: completed, its text kept, nothing parsed.
  EXPECT_EQ(s["rounds"][0]["brief"]["raw_text"], "我的方案：验证后迁移。");
  EXPECT_EQ(s["rounds"][0]["brief"]["claims"], oj::array());
  EXPECT_TRUE(records("claude").empty());
}

TEST_F(DeliberationFlow, ACancelledConclusionStaysCancelledWhenItsRunAnswersLate) {
  auto stubborn = std::make_unique<StubbornSummaryWindows>(window_options());
  StubbornSummaryWindows* windows = stubborn.get();
  svc.reset();
  wm = std::move(stubborn);
  make_service();
  oj s = svc->create_session(project, {.session_type = "plan", .question = "怎么做？", .provider_ids = {"cx-1"}});
  const std::string id = s["session_id"];
  wait_for(id, [](const oj& x) { return x["rounds"][0]["brief"]["status"] == "completed"; });
  EXPECT_EQ(svc->cancel_summary(project, id)["conclusion"]["status"], "idle");

  // The first conclusion run answers after a while; the second never does.
  const oj late = oj{{"consensus", oj::array({"OLD"})}, {"recommendation", "OLD"}};
  const std::string late_text = "```json\n" + late.dump() + "\n```";
  oj first_turn = oj::array({oj{{"sleep_ms", 1500}},
                             out_step(qvtest::assistant_line({qvtest::text_block(late_text)})),
                             out_step(qvtest::result_line({{"result", late_text}, {"session_id", "sess-old"}}))});
  claude.set_scenario(oj{{"sequence", oj::array({oj{{"turns", oj::array({first_turn})}},
                                                 oj{{"turns", oj::array({oj::array({{{"hang", true}}})})}}})}});
  *windows->fail_summary_stop = true;
  ASSERT_EQ(svc->generate_summary(project, id)["conclusion"]["status"], "running");
  s = svc->cancel_summary(project, id);
  EXPECT_EQ(s["conclusion"]["status"], "cancelled");
  EXPECT_EQ(s["conclusion"]["error"], "cancelled");
  // The old run's answer arrives and is dropped.
  std::this_thread::sleep_for(2500ms);
  s = session(id);
  EXPECT_EQ(s["conclusion"]["status"], "cancelled") << s["conclusion"].dump();
  EXPECT_THAT(s["conclusion"]["raw_text"].get<std::string>(), ::testing::Not(HasSubstr("OLD")));
  // A new run is left to itself.
  *windows->fail_summary_stop = false;
  ASSERT_EQ(svc->generate_summary(project, id)["conclusion"]["status"], "running");
  std::this_thread::sleep_for(500ms);
  s = session(id);
  EXPECT_EQ(s["conclusion"]["status"], "running");
  EXPECT_EQ(s["conclusion"]["raw_text"], "");
  EXPECT_EQ(svc->cancel(project, id)["state"], "ready");
}

TEST_F(DeliberationFlow, AdoptionWritesTheDocumentAndTheLedgerFollowsItsReports) {
  codex.set_scenario(codex_steps("方案 A：先写测试。"));
  oj s = svc->create_session(project, {.session_type = "plan", .question = "怎么做？", .provider_ids = {"cx-1", "cx-1"}});
  const std::string id = s["session_id"];
  settled(id);
  svc->rename_session(project, id, "Sprint plan");
  const fs::path docs = fs::weakly_canonical(project) / "deliberation-docs";
  EXPECT_EQ(svc->adopt(project, id, {.provider_id = "nobody"})["error"], "selected provider output not found");
  EXPECT_EQ(svc->record_verification_feedback(project, id, {{"status", "execution_started"}})["error"],
            "decision ledger is empty");

  // The adoption run writes the document and a second file of its name, then waits for the
  // gate before it answers: until the test opens it, the adoption is in progress.
  const fs::path gate = codex.dir() / "adoption-gate";
  codex.set_scenario(oj{{"steps",
                         {{{"write", {{"path", (docs / "Sprint-plan.md").string()}, {"text", "# 方案\n内容"}}}},
                          {{"write", {{"path", (docs / "Sprint-plan-api.md").string()}, {"text", "# API"}}}},
                          {{"await_file", gate.string()}},
                          out_step({{"type", "thread.started"}, {"thread_id", "th-a"}}),
                          out_step({{"type", "item.completed"},
                                    {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", "已写入文档。"}}}}),
                          out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})}}});
  s = svc->adopt(project, id, {.provider_id = "cx-1", .participant_id = "slot_a", .project_id = "p1"});
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["state"], "adopting");
  EXPECT_EQ(s["adoption"]["adoption_file"], (docs / "Sprint-plan.md").string());
  EXPECT_EQ(s["adoption"]["target_in_place"], false);
  ASSERT_EQ(s["decision_ledger"].size(), 1u);
  EXPECT_EQ(s["adoption"]["decision_entry_id"], s["decision_ledger"][0]["entry_id"]);
  EXPECT_EQ(s["rounds"].back()["responses"][0]["phase"], "adoption");
  EXPECT_EQ(svc->adopt(project, id, {.provider_id = "cx-1"})["error"], "adoption already in progress");
  EXPECT_EQ(session(id)["state"], "adopting");
  qvtest::write_file(gate, "");
  s = wait_for(id, [](const oj& x) { return x["state"] == "completed"; });
  EXPECT_EQ(s["adoption"]["files"],
            oj::array({(docs / "Sprint-plan.md").string(), (docs / "Sprint-plan-api.md").string()}));
  EXPECT_TRUE(s["adoption"]["adopted_at"].is_number());
  EXPECT_EQ(s["rounds"].back()["responses"][0]["state"], "completed");
  const oj listed = document_registry_service().list_documents(project, "p1");
  std::vector<std::string> paths;
  for (const auto& d : listed["documents"]) paths.push_back(d.value("path", ""));
  EXPECT_THAT(paths, ::testing::Contains("deliberation-docs/Sprint-plan.md")) << listed.dump();

  // The ledger: the entry named by the path, an unknown entry refused.
  const std::string entry = s["decision_ledger"][0]["entry_id"];
  oj fed = svc->record_decision_feedback(project, id, entry, {{"status", "execution_completed"}, {"decision_entry_id", "x"}});
  ASSERT_FALSE(fed.contains("error")) << fed.dump();
  EXPECT_EQ(fed["entry"]["execution_status"], "completed");
  EXPECT_EQ(fed["entry"]["verification_status"], "pending");
  EXPECT_EQ(svc->record_decision_feedback(project, id, "decision_1", {{"status", "verification_passed"}})["error"],
            "decision entry not found");
  fed = svc->record_verification_feedback(project, id, {{"status", "verification_passed"}});
  EXPECT_EQ(fed["entry"]["verification_status"], "passed");
  EXPECT_EQ(fed["quality_stats"]["providers"][0]["verification_passed"], 1);
  EXPECT_TRUE(svc->attach_plan_to_decision(project, id, {{"plan_id", "plan-x"}, {"file_path", ".kelvory/plans/plan-x.md"}}));
  EXPECT_EQ(svc->decision_ledger(project, id)["decision_ledger"][0]["plan_id"], "plan-x");

  // Adopted again with an answer that writes nothing: the document of the answer, under the
  // next free name.
  const std::string plan_text = "计划如下：\n# 最终方案\n" + std::string(240, 'p');
  codex.set_scenario(codex_steps(plan_text));
  s = svc->adopt(project, id, {.provider_id = "cx-1", .participant_id = "slot_b"});
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["decision_ledger"].size(), 2u);
  s = wait_for(id, [](const oj& x) { return x["state"] == "completed"; });
  EXPECT_EQ(s["adoption"]["files"], oj::array({(docs / "Sprint-plan-1.md").string()}));
  EXPECT_EQ(qvtest::read_file(docs / "Sprint-plan-1.md"), "# 最终方案\n" + std::string(240, 'p'));
}

TEST_F(DeliberationFlow, ACancelEndsAnAdoptionRunningInAWindowNoParticipantHolds) {
  oj s = svc->create_session(project, {.session_type = "plan", .question = "怎么做？", .provider_ids = {"cx-1"}});
  const std::string id = s["session_id"];
  settled(id);
  // A cross-analysis target's answer: its provider is no participant of the session.
  const fs::path file = project / ".kelvory/deliberation" / (id + ".json");
  ASSERT_TRUE(qvtest::eventually([&] {
    svc->flush();
    return svc->evict_idle_sessions(true) == 1u;
  }));
  oj stored = oj::parse(qvtest::read_file(file));
  stored["rounds"][0]["responses"].push_back({{"provider_id", "cl-2"}, {"provider_name", "Claude C"},
                                              {"target_provider_id", "cx-1"}, {"state", "completed"},
                                              {"response_id", "cross-cl2"}, {"output", "交叉分析：先补测试。"}});
  qvtest::write_file(file, stored.dump());
  ASSERT_EQ(session(id)["rounds"][0]["responses"].size(), 2u);

  // The adoption of that answer runs in the provider's own window and waits at a gate.
  const fs::path gate = claude.dir() / "never-opened";
  claude.set_scenario(oj{{"turns", oj::array({oj::array({oj{{"await_file", gate.string()}},
                                                         out_step(qvtest::result_line({{"result", "x"}, {"session_id", "sess-a"}}))})})}});
  s = svc->adopt(project, id, {.provider_id = "cl-2"});
  ASSERT_FALSE(s.contains("error")) << s.dump();
  ASSERT_EQ(s["state"], "adopting");
  // The adoption's start is the one that may write: the round's brief, which runs on claude
  // too and whose runner stays for its window, starts read-only.
  int pid = -1;
  ASSERT_TRUE(qvtest::eventually(
      [&] {
        for (const oj& start : records("claude"))
          if (arg_after(start, "--tools").find("Write") != std::string::npos) pid = start["pid"].get<int>();
        return pid > 0;
      },
      30s));
  EXPECT_EQ(svc->cancel(project, id)["state"], "ready");
  EXPECT_TRUE(qvtest::process_gone_within(pid, 10s)) << "the adoption's agent still runs after the cancel";
  // The cancelled adoption wrote nothing, and names nothing.
  const oj adoption = session(id)["adoption"];
  EXPECT_EQ(adoption["adoption_file"], "") << adoption;
  EXPECT_EQ(adoption["files"], oj::array());
  EXPECT_FALSE(adoption.contains("adopted_at"));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(project / "deliberation-docs", ec) || fs::is_empty(project / "deliberation-docs", ec));
}

TEST_F(DeliberationFlow, AFinalisedAdoptionIsRepairedOnRead) {
  oj s = svc->create_session(project, {.session_type = "plan", .question = " ", .provider_ids = {"cx-1"}});
  const std::string id = s["session_id"];
  const fs::path file = project / ".kelvory/deliberation" / (id + ".json");
  // Stored with its adoption finalised but its response still running, in either state.
  for (const char* state : {"adopting", "consulting"}) {
    svc->flush();
    ASSERT_EQ(svc->evict_idle_sessions(true), 1u);
    oj stored = oj::parse(qvtest::read_file(file));
    stored["state"] = state;
    stored["rounds"] = oj::array({stored["rounds"][0],
                                  {{"round_num", 1},
                                   {"responses", oj::array({{{"provider_id", "cx-1"}, {"phase", "adoption"},
                                                             {"state", "running"}, {"response_id", "ad0"}}})}}});
    stored["adoption"] = oj{{"provider_id", "cx-1"}, {"round_num", 1}, {"adopted_at", 5.0}, {"files", oj::array()}};
    qvtest::write_file(file, stored.dump());
    s = session(id);
    EXPECT_EQ(s["rounds"][1]["responses"][0]["state"], "completed") << state;
    EXPECT_EQ(s["rounds"][1]["responses"][0]["completed_at"], 5.0) << state;
    // A session that went on after its adoption is not made "completed" (with nothing
    // running it is ready).
    EXPECT_EQ(s["state"], std::string(state) == "adopting" ? "completed" : "ready");
  }
}

TEST_F(DeliberationFlow, AnUnchangedReferencedDocumentGetsThePlanAppendedOrIsReported) {
  fs::create_directories(project / "docs");
  std::ofstream(project / "docs/plan.md") << "# 旧计划\n";
  codex.set_scenario(codex_steps("看过了。"));
  oj s = svc->create_session(project, {.session_type = "plan", .question = "改计划",
                                       .provider_ids = {"cx-1"}, .referenced_docs = {"docs/plan.md"}});
  const std::string id = s["session_id"];
  settled(id);
  const fs::path doc = fs::weakly_canonical(project / "docs/plan.md");
  // The run answers with a plan but leaves the document alone: the plan is appended.
  const std::string plan = "# 新计划\n" + std::string(220, 'n');
  codex.set_scenario(codex_steps(plan));
  s = svc->adopt(project, id, {.provider_id = "cx-1"});
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["adoption"]["target_in_place"], true);
  EXPECT_THAT(s["rounds"].back()["responses"][0]["input"].get<std::string>(), HasSubstr("必须直接修改原文档"));
  s = wait_for(id, [](const oj& x) { return x["state"] == "completed"; });
  EXPECT_EQ(s["adoption"]["files"], oj::array({doc.string()}));
  EXPECT_EQ(qvtest::read_file(doc), "# 旧计划\n\n\n---\n\n## 采纳方案更新\n\n" + plan + "\n");
  // Neither changed nor a plan in the answer: nothing counts as written.
  codex.set_scenario(codex_steps("没什么可改的。"));
  s = svc->adopt(project, id, {.provider_id = "cx-1"});
  s = wait_for(id, [](const oj& x) { return x["state"] == "completed"; });
  EXPECT_EQ(s["adoption"]["files"], oj::array());
  EXPECT_EQ(s["adoption"]["adoption_file"], "");
  EXPECT_EQ(s["adoption"]["target_unchanged"], true);
}

}  // namespace
}  // namespace quorvanel
