// Participant runs through the application's own routes, with the fake claude and codex
// tools failing and answering as the real ones do: a vendor error ends a participant's answer
// as failed (claude's error result, codex's failed turn), the round completes and the next
// critique debates only what the agents answered; the usage rows of the errors name their
// provider like the run's other rows, one row per failure; a cancelled adoption names no
// file; a codex participant's later rounds resume its thread.
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/app/app_shell.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/deliberation/deliberation_exec_util.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;
using qvtest::out_step;
using ::testing::HasSubstr;
using ::testing::Not;

oj claude_answer(const std::string& text) {
  return oj::array({out_step(qvtest::assistant_line({qvtest::text_block(text)}, nullptr, "sess-c")),
                    out_step(qvtest::result_line({{"result", text}, {"session_id", "sess-c"}}))});
}

// The claude of the round briefs: every brief run answers with a brief.
oj brief_by_prompt() {
  const oj brief = {{"consensus", oj::array({"先备份"})}, {"differences", oj::array()}, {"recommendation", "先备份"}};
  oj turns = oj::array();
  for (int i = 0; i < 4; ++i) turns.push_back(claude_answer("```json\n" + brief.dump() + "\n```"));
  return oj::array({{{"contains", "## 本轮模型回复"}, {"scenario", {{"turns", turns}}}}});
}

oj codex_answer(const std::string& text) {
  return oj{{"steps",
             {out_step({{"type", "thread.started"}, {"thread_id", "th-b"}}),
              out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}),
              out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}})}}};
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class DeliberationParticipantRuns : public ::testing::Test {
 protected:
  DeliberationParticipantRuns() {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "Claude A"}},
                                                          {{"id", "cx-1"}, {"type", "codex"}, {"name", "Codex B"}}}),
                                   "cl-1");
    app_ = app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
    server_.emplace(*app_);
  }
  ~DeliberationParticipantRuns() override {
    if (!session_id_.empty()) call("POST", base_ + "/" + session_id_ + "/cancel");
    server_.reset();
  }

  qvtest::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
    qvtest::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  std::string create(const std::string& question) {
    auto r = call("POST", base_ + "/create",
                  oj{{"session_type", "plan"}, {"question", question}, {"provider_ids", {"cl-1", "cx-1"}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    session_id_ = oj::parse(r.body).value("session_id", "");
    return session_id_;
  }
  oj session() { return oj::parse(call("GET", base_ + "/" + session_id_).body); }
  // The session once it is "ready" with round `n` done; the session then.
  oj round_done(size_t n) {
    oj s;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
          s = session();
          if (s["state"] != "ready" || s["rounds"].size() <= n || s["rounds"][n]["responses"].empty()) return false;
          for (const auto& r : s["rounds"][n]["responses"])
            if (r["state"] == "running") return false;
          return true;
        },
        30s))
        << s.dump(1);
    return s;
  }
  static const oj* response_of(const oj& round, const std::string& participant) {
    for (const auto& r : round["responses"])
      if (r["participant_id"] == participant) return &r;
    return nullptr;
  }
  // What each fake start recorded, by tool name.
  std::vector<oj> records(const std::string& tool) const { return qvtest::fake_start_records(records_dir_.path(), tool); }
  // The usage rows of the project: event type, provider, agent type.
  std::vector<std::array<std::string, 3>> usage_rows() const {
    std::vector<std::array<std::string, 3>> rows;
    auto conn = sqlite::Connection::open(usage_db::db_path());
    auto st = conn.prepare("SELECT event_type, provider, agent_type FROM usage_records WHERE project_id = 'p1' ORDER BY id");
    while (st.step()) rows.push_back({st.get_text(0), st.get_text(1), st.get_text(2)});
    return rows;
  }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::EnvGuard mode_{"DEPLOYMENT_MODE", std::nullopt};
  qvtest::FakeAgent claude_{"claude"};
  qvtest::FakeAgent codex_{"codex"};
  qvtest::EnvGuard claude_scenario_{"FAKE_CLAUDE_SCENARIO", (claude_.dir() / "scenario.json").string()};
  qvtest::EnvGuard codex_scenario_{"FAKE_CODEX_SCENARIO", (codex_.dir() / "scenario.json").string()};
  qvtest::TempDir records_dir_;
  qvtest::EnvGuard per_pid_records_{"FAKE_AGENT_RECORD", (records_dir_.path() / "rec-%p.json").string()};
  qvtest::TempDir files_;
  fs::path project_ = qvtest::home() / "proj";
  const std::string base_ = "/api/projects/p1/deliberation";
  std::string session_id_;
  std::unique_ptr<http::App> app_;
  std::optional<qvtest::AppServer> server_;
};

TEST_F(DeliberationParticipantRuns, AVendorErrorEndsTheAnswerAndOnlyWhatTheAgentsAnsweredIsDebated) {
  // Claude's request is refused (its error result, the process lives on); codex writes part
  // of its plan and then fails on a vendor 500 after its own retries.
  claude_.set_scenario({{"by_prompt", brief_by_prompt()},
                        {"turns", {oj::array({{{"api_error", {{"status", 400}, {"message", "messages.0: bad block"}}}}}),
                                   claude_answer("批评：Codex B 的方案可行，但要先备份。")}}});
  codex_.set_scenario({{"steps",
                        {out_step({{"type", "thread.started"}, {"thread_id", "th-b"}}),
                         out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "部分方案：先拆库。"}}}}),
                         {{"api_error", {{"status", 500}, {"message", "upstream exploded"}}}}}}});
  create("如何拆分数据库？");

  // Both answers end failed with their errors; the round is done and the session ready.
  oj s = round_done(0);
  const oj* claude = response_of(s["rounds"][0], "slot_a");
  const oj* codex = response_of(s["rounds"][0], "slot_b");
  ASSERT_TRUE(claude && codex) << s.dump(1);
  const std::string codex_error = codex->value("error", "");
  struct Failed {
    const oj* response;
    std::string answer;  // what the agent wrote before its error
  } failed[] = {{claude, ""}, {codex, "部分方案：先拆库。"}};
  EXPECT_THAT(claude->at("error").get<std::string>(), HasSubstr("bad block")) << "the vendor's message";
  for (const auto& f : failed) {
    const oj& r = *f.response;
    SCOPED_TRACE(r["participant_id"].get<std::string>());
    EXPECT_EQ(r["state"], "failed");
    const std::string error = r["error"];
    EXPECT_FALSE(error.empty());
    const std::string output = r["output"];
    EXPECT_EQ(count_of(output, "[error] "), 1u) << "the error is shown once: " << output;
    EXPECT_EQ(output, f.answer + "\n\n[error] " + error + "\n");
  }
  EXPECT_EQ(s["rounds"][0]["brief"]["status"], "idle") << "a round without an answer has no brief";

  // The critique starts; only codex's partial plan is debated, without its error.
  auto r = call("POST", base_ + "/" + session_id_ + "/critique");
  ASSERT_EQ(r.status, 200) << r.body;
  s = round_done(1);
  ASSERT_EQ(s["rounds"][1]["responses"].size(), 1u) << "claude answered nothing to critique: " << s.dump(1);
  const oj& critique = s["rounds"][1]["responses"][0];
  EXPECT_EQ(critique["participant_id"], "slot_a");
  EXPECT_EQ(critique["target_provider_id"], "cx-1");
  EXPECT_THAT(critique["input"].get<std::string>(), HasSubstr("## 对方方案\n部分方案：先拆库。"));
  EXPECT_THAT(critique["input"].get<std::string>(), Not(HasSubstr("[error]")));
  EXPECT_THAT(critique["input"].get<std::string>(), Not(HasSubstr(codex_error)));
  EXPECT_EQ(critique["state"], "completed");
  // A round with an answer gets its brief.
  EXPECT_TRUE(qvtest::eventually([&] { return session()["rounds"][1]["brief"]["status"] == "completed"; }, 30s));

  // One failure, one error row (codex's run reports its failure with the detail, and the
  // turn's end after it counts no second time); the rows name their provider and agent type
  // like the runs' other rows.
  const auto rows = usage_rows();
  std::map<std::string, int> errors_of;
  for (const auto& [type, provider, agent_type] : rows) {
    if (type != "error") continue;
    ++errors_of[provider];
    EXPECT_EQ(agent_type, "deliberation_interactive") << provider;
  }
  EXPECT_EQ(errors_of, (std::map<std::string, int>{{"claude", 1}, {"codex", 1}}));
  for (const auto& [type, provider, agent_type] : rows)
    if (type == "agent_stats" && provider == "codex") EXPECT_EQ(agent_type, "deliberation_interactive");
}

TEST_F(DeliberationParticipantRuns, ACodexParticipantResumesItsThreadRoundAfterRound) {
  claude_.set_scenario({{"by_prompt", brief_by_prompt()},
                        {"turns", {claude_answer("Claude 方案：先备份。"), claude_answer("批评：同意 Codex B。")}}});
  codex_.set_scenario(codex_answer("Codex 方案：先拆库。"));
  create("如何拆分数据库？");
  round_done(0);

  codex_.set_scenario(codex_answer("批评：Claude A 漏了回滚。"));
  auto r = call("POST", base_ + "/" + session_id_ + "/critique");
  ASSERT_EQ(r.status, 200) << r.body;
  oj s = round_done(1);
  const oj* codex = response_of(s["rounds"][1], "slot_b");
  ASSERT_TRUE(codex) << s.dump(1);
  EXPECT_EQ(codex->at("state"), "completed");
  EXPECT_EQ(codex->at("output"), "批评：Claude A 漏了回滚。");

  // The second codex run goes on in the thread of the first, which the window keeps.
  auto starts = records("codex");
  ASSERT_EQ(starts.size(), 2u);
  auto resumes = [](const oj& rec) { return rec["argv"].dump().find(R"("resume",)") != std::string::npos; };
  if (resumes(starts[0])) std::swap(starts[0], starts[1]);
  EXPECT_FALSE(resumes(starts[0])) << starts[0]["argv"].dump();
  ASSERT_TRUE(resumes(starts[1])) << starts[1]["argv"].dump();
  EXPECT_THAT(starts[1]["argv"].dump(), HasSubstr(R"("th-b")"));
  EXPECT_THAT(starts[1]["stdin"].get<std::string>(), HasSubstr("请审查 Claude A 的上一轮方案"));
  EXPECT_THAT(starts[1]["stdin"].get<std::string>(), Not(HasSubstr("## 对话历史"))) << "the thread holds the history";
  const oj windows = oj::parse(qvtest::read_file(project_ / ".kelvory" / "deliberation" / "windows.json"));
  oj window;
  for (const auto& w : windows["windows"])
    if (w["id"] == session_id_ + "_slot_b") window = w;
  ASSERT_TRUE(window.is_object()) << windows.dump(1);
  EXPECT_EQ(window["provider_sessions"]["cx-1"]["session_id"], "th-b") << window.dump(1);
  // Claude's participant keeps its one session: a single start for its two rounds.
  size_t participant_starts = 0;
  for (const auto& rec : records("claude"))
    if (rec["argv"].dump().find("Plan-Only Deliberation") != std::string::npos) ++participant_starts;
  EXPECT_EQ(participant_starts, 1u);
}

// An adoption cancelled while its codex run is still working names no file: the plan
// document it was to write was never written.
TEST_F(DeliberationParticipantRuns, ACancelledAdoptionNamesNoFile) {
  claude_.set_scenario({{"by_prompt", brief_by_prompt()}, {"turns", {claude_answer("Claude 方案：先备份。")}}});
  codex_.set_scenario(codex_answer("Codex 方案：先拆库。"));
  create("如何拆分数据库？");
  round_done(0);
  const size_t starts_before = records("codex").size();
  oj held = codex_answer("# 采纳方案\n先拆库。");
  held["steps"].insert(held["steps"].begin(), oj{{"await_file", (codex_.dir() / "never-opened").string()}});
  codex_.set_scenario(held);
  auto r = call("POST", base_ + "/" + session_id_ + "/adopt", oj{{"provider_id", "cx-1"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(oj::parse(r.body)["state"], "adopting");
  EXPECT_FALSE(oj::parse(r.body)["adoption"]["adoption_file"].get<std::string>().empty()) << "the target while it runs";
  ASSERT_TRUE(qvtest::eventually([&] { return records("codex").size() > starts_before; }, 30s));
  r = call("POST", base_ + "/" + session_id_ + "/cancel");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body)["state"], "ready");
  const oj adoption = session()["adoption"];
  EXPECT_EQ(adoption["adoption_file"], "") << adoption.dump(1);
  EXPECT_EQ(adoption["files"], oj::array());
  EXPECT_FALSE(adoption.contains("adopted_at"));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(project_ / "deliberation-docs", ec) || fs::is_empty(project_ / "deliberation-docs", ec));
}

}  // namespace
}  // namespace quorvanel
