// Verification and repair on Codex and Gemini projects, through the application as it ships
// (every router of the mount table, the process-wide objects as start-up wires them), the dev
// events socket, the engine's own parts and the fake agent tool as `codex` or `gemini`. Claude
// Code is installed too (the fake's `claude` is on PATH) but not logged in, as on the computer
// of a user who works with Codex or Gemini only: whatever starts it instead fails with "Not
// logged in · Please run /login". A new project is initialized by its agent; a wrong first
// attempt is mended by a fix session on the project's agent; a check that keeps failing the
// same way files one open issue; a resumed run whose remaining task waits on a failed one ends
// failed; a cancelled requirement ends its architect (on Claude Code too), as a stop of its
// project does; a damaged statistics file is set aside and the counting starts again.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/shipped_app.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* const kNotLoggedIn = "Not logged in · Please run /login";

class VerifiedRepairRoutes : public ::testing::Test {
 protected:
  VerifiedRepairRoutes() {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "C"}, {"name", "C"}, {"type", "codex"}, {"model", "gpt-5.2-codex"},
                                {"api_key", "sk-codex-test"}}}),
        "C");
  }
  void TearDown() override {
    for (const std::string& id : started_) call("POST", "/api/projects/" + id + "/stop");
    server_.stop();
  }

  ordered_json call(const std::string& method, const std::string& target, const ordered_json& body = nullptr) {
    return qvtest::dev_run_call(server_.port(), method, target, body);
  }
  // A project of one task, made by create-only and confirm-tasks; its id.
  std::string create_confirmed(const std::string& name) {
    ordered_json created =
        call("POST", "/api/projects/create-only", {{"name", name}, {"path", folder(name).string()}, {"description", "一个服务"}});
    EXPECT_TRUE(created.contains("project_id")) << created.dump();
    const std::string id = created.value("project_id", "");
    started_.push_back(id);
    const ordered_json task = {{"id", 1},         {"category", "backend"}, {"description", "总数接口"},
                               {"priority", "P2"}, {"depends_on", ordered_json::array()}, {"steps", {"实现"}},
                               {"passes", false}};
    ordered_json confirmed = call("POST", "/api/projects/" + id + "/confirm-tasks", {{"tasks", {task}}});
    EXPECT_NE(confirmed.value("success", ordered_json(true)), false) << confirmed.dump();
    return id;
  }
  fs::path folder(const std::string& name) const { return scratch_.dir() / name; }
  void write_meta(const std::string& name, const ordered_json& verification) const {
    qvtest::write_file(folder(name) / ".kelvory" / "project-meta.json", ordered_json{{"verification", verification}}.dump());
  }
  ordered_json stored_task(const std::string& name) const {
    ordered_json list = task_lists::load_list(folder(name), task_lists::TaskList::feature);
    const ordered_json* task = task_lists::find_task(list, 1);
    return task ? *task : ordered_json();
  }
  // Starts the project's run and answers the socket's events until it has ended.
  std::vector<ordered_json> run_to_end(const std::string& id) {
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    EXPECT_TRUE(ws.connected());
    EXPECT_TRUE(ws.receive_text().has_value());
    ordered_json started = call("POST", "/api/projects/" + id + "/start-execution");
    EXPECT_EQ(started["success"], true) << started.dump();
    std::optional<std::vector<ordered_json>> events = qvtest::dev_run_events_until_end(ws, id, 60s);
    EXPECT_TRUE(events) << "the run went silent";
    return events.value_or(std::vector<ordered_json>{});
  }
  // The open issues whose description holds `text` (of `category` when given).
  std::vector<ordered_json> open_issues_with(const std::string& name, const std::string& text,
                                             const std::string& category = "") const {
    std::vector<ordered_json> out;
    for (const auto& issue : list_issues(folder(name)))
      if (issue.value("description", "").find(text) != std::string::npos && issue.value("status", "") != "fixed" &&
          (category.empty() || issue.value("category", "") == category))
        out.push_back(issue);
    return out;
  }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  // No login for Claude Code, wherever the environment might have given one.
  qvtest::EnvGuard no_login_{qvtest::CLAUDE_LOGIN_VARIABLE, std::nullopt};
  qvtest::EnvGuard no_key_{"ANTHROPIC_API_KEY", std::nullopt};
  qvtest::EnvGuard no_token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  qvtest::ProjectFixture scratch_;
  qvtest::FakeAgent codex_{"codex"};
  std::vector<std::string> started_;
  qvtest::ShippedServer server_;
};

// The project's agent as its users configure it, and how its fake answers once.
struct AgentCase {
  const char* type;
  const char* model;
  ordered_json (*one_shot)(ordered_json steps, const std::string& answer);
};
const AgentCase kProjectAgents[] = {{"codex", "gpt-5.2-codex", qvtest::dev_run_codex_one_shot},
                                    {"gemini", "gemini-2.5-pro", qvtest::dev_run_gemini_one_shot}};

// The coding session leaves the build broken; the fix session that mends it runs on the
// project's agent (Codex, Gemini), and the task is accepted. The project's statistics file was
// damaged before the run: it is kept aside as it was, and the run's session is counted anew.
TEST_F(VerifiedRepairRoutes, AWrongFirstAttemptIsMendedByAFixSessionOnTheProjectsAgent) {
  for (const AgentCase& c : kProjectAgents) {
    SCOPED_TRACE(c.type);
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "T"}, {"name", "T"}, {"type", c.type}, {"model", c.model}, {"api_key", "sk-test"}}}),
        "T");
    qvtest::FakeAgent tool(c.type);
    const std::string name = std::string("mended-") + c.type;
    const std::string id = create_confirmed(name);
    write_meta(name, {{"build_command", {"sh", "-c", "test -e fixed || { echo 'missing fixed' >&2; exit 1; }"}}});
    const fs::path dev = folder(name) / ".kelvory" / "dev";
    const std::string damaged = R"({"total_sessions": 41, "total_tok)";
    qvtest::write_file(dev / "stats.json", damaged);
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", c.one_shot({}, "完成")}},
           {{"contains", "验证发现以下问题"},
            {"scenario", c.one_shot({qvtest::dev_run_write_step("fixed", "1")}, "已修复")}}}}});

    const std::vector<ordered_json> sent = run_to_end(id);
    EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"validation_fix_start", {{"feature_id", 1}, {"attempt", 1}}},
                                                  {"validation_fix_passed", {{"feature_id", 1}, {"attempt", 1}}},
                                                  {"validation_passed", {{"stage", "after_coder"}, {"feature_id", 1}}}}),
              std::nullopt);
    std::vector<ordered_json> failed;  // fix sessions that failed, and anything of Claude Code's refusal
    for (const auto& e : sent)
      if (e["type"] == "validation_fix_failed" || e.dump().find("Not logged in") != std::string::npos) failed.push_back(e);
    EXPECT_TRUE(failed.empty()) << failed.size() << " events, the first: " << (failed.empty() ? "" : failed[0].dump());
    EXPECT_EQ(stored_task(name)["status"], "completed");
    const ordered_json record = tool.record();
    EXPECT_EQ(record["name"], c.type) << "the last agent started was the project's";
    EXPECT_NE(record.dump().find("验证发现以下问题"), std::string::npos) << "the fix session";
    EXPECT_TRUE(open_issues_with(name, kNotLoggedIn).empty());

    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dev))
      if (entry.path().filename().string().starts_with("stats.json.broken-")) {
        ++aside;
        EXPECT_EQ(qvtest::read_file(entry.path()), damaged);
      }
    EXPECT_EQ(aside, 1u) << "the damaged statistics are kept aside";
    const ordered_json snapshot = call("GET", "/api/projects/" + id + "/dev/snapshot");
    EXPECT_EQ(snapshot["total_sessions"], 1) << snapshot.dump();
  }
}

// The architect runs on the project's agent (Codex, Gemini) too: a file it writes with keys of
// its own is asked for once more, and the task accepted with no check run is counted as such
// in the run's end.
TEST_F(VerifiedRepairRoutes, AnArchitectOnTheProjectsAgentWritingKeysOfItsOwnIsAskedAgain) {
  const ordered_json own = {{"verification", {{"install", "npm install"}, {"build", "npm run build"}, {"test", "npm test"}}}};
  for (const AgentCase& c : kProjectAgents) {
    SCOPED_TRACE(c.type);
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "T"}, {"name", "T"}, {"type", c.type}, {"model", c.model}, {"api_key", "sk-test"}}}),
        "T");
    qvtest::FakeAgent tool(c.type);
    const fs::path records = scratch_.dir() / (std::string("records-") + c.type);
    fs::create_directories(records);
    qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (records / "start-%p.json").string()};
    const std::string name = std::string("own-keys-") + c.type;
    const std::string id = create_confirmed(name);
    std::error_code ec;
    fs::remove(folder(name) / ".kelvory" / "project-meta.json", ec);
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", c.one_shot({}, "完成")}},
           {{"contains", "project-meta.json"},
            {"scenario", c.one_shot({qvtest::dev_run_write_step(".kelvory/project-meta.json", own.dump())}, "已生成")}}}}});

    run_to_end(id);
    std::vector<std::pair<fs::file_time_type, std::string>> architects;  // what each architect start was given
    for (const auto& entry : fs::directory_iterator(records)) {
      if (entry.path().extension() != ".json") continue;
      const std::string text = qvtest::read_file(entry.path());
      if (text.find("## 自动化任务指令") != std::string::npos) architects.emplace_back(fs::last_write_time(entry.path()), text);
    }
    std::sort(architects.begin(), architects.end());
    ASSERT_EQ(architects.size(), 2u) << "asked once more, and no further";
    EXPECT_EQ(architects[0].second.find("不能用"), std::string::npos);
    EXPECT_NE(architects[1].second.find("现有的键：install、build、test"), std::string::npos);
    EXPECT_EQ(stored_task(name)["status"], "completed");
    EXPECT_EQ(stored_task(name)["verification_skipped"], true) << stored_task(name).dump();
    // The run's end, as its task box entry tells it.
    ordered_json entry;
    for (const auto& task : call("GET", "/api/tasks").value("tasks", ordered_json::array()))
      if (task.value("project_id", "") == id && task.value("type", "") == "dev_execution") entry = task;
    EXPECT_EQ(entry["status"], "needs_attention") << entry.dump();
    EXPECT_EQ(entry["message"], "所有任务已处理：0 个任务通过，0 个任务失败，1 个任务未经验证") << entry.dump();
  }
}

// A run on the project's agent (Codex, Gemini) whose only task it can try fails, leaving the
// task that depends on it blocked: /resume ends it failed with its counts, never paused, and
// so does a second /resume of the run that ended failed.
TEST_F(VerifiedRepairRoutes, AResumedRunWhoseRemainingTaskWaitsOnAFailedOneEndsFailed) {
  for (const AgentCase& c : kProjectAgents) {
    SCOPED_TRACE(c.type);
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "T"}, {"name", "T"}, {"type", c.type}, {"model", c.model}, {"api_key", "sk-test"}}}),
        "T");
    qvtest::FakeAgent tool(c.type);
    const std::string name = std::string("blocked-") + c.type;
    ordered_json created =
        call("POST", "/api/projects/create-only", {{"name", name}, {"path", folder(name).string()}, {"description", "一个服务"}});
    const std::string id = created.value("project_id", "");
    ASSERT_FALSE(id.empty()) << created.dump();
    started_.push_back(id);
    auto task = [](int n, const std::string& description, ordered_json depends_on) {
      return ordered_json{{"id", n},          {"category", "backend"}, {"description", description},
                          {"priority", "P1"},  {"depends_on", std::move(depends_on)}, {"steps", {"实现"}},
                          {"passes", false}};
    };
    ordered_json confirmed = call("POST", "/api/projects/" + id + "/confirm-tasks",
                                  {{"tasks", {task(1, "永远失败的构建", ordered_json::array()), task(2, "依赖它的任务", {1})}}});
    ASSERT_NE(confirmed.value("success", ordered_json(true)), false) << confirmed.dump();
    write_meta(name, {{"build_command", {"sh", "-c", "echo 'error: red' >&2; exit 2"}}});
    ProjectConfig(folder(name)).update(ordered_json{{"max_retries_per_feature", 10}});
    tool.set_scenario({{"by_prompt",
                        {{{"contains", "### Feature #1:"}, {"scenario", c.one_shot({}, "完成")}},
                         {{"contains", "验证发现以下问题"}, {"scenario", c.one_shot({}, "已尝试修复")}}}}});
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text().has_value());
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("resume " + std::to_string(round));
      const ordered_json answer = call("POST", "/api/projects/" + id + "/resume");
      ASSERT_EQ(answer["current_status"], "running") << answer.dump();
      std::optional<std::vector<ordered_json>> sent = qvtest::dev_run_events_until_end(ws, id, 60s);
      ASSERT_TRUE(sent && !sent->empty()) << "the run went silent";
      EXPECT_EQ(sent->back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
      ordered_json list = task_lists::load_list(folder(name), task_lists::TaskList::feature);
      EXPECT_EQ(task_lists::find_task(list, 1)->value("status", ""), "failed");
      EXPECT_NE(task_lists::find_task(list, 2)->value("status", ""), "failed") << "the dependent was never tried";
      ordered_json entry;
      for (const auto& t : call("GET", "/api/tasks").value("tasks", ordered_json::array()))
        if (t.value("project_id", "") == id && t.value("type", "") == "dev_execution") entry = t;
      EXPECT_EQ(entry["status"], "failed") << entry.dump();
      EXPECT_EQ(entry["message"], "开发执行失败：0 个任务通过，1 个任务失败，1 个任务被阻塞") << entry.dump();
    }
  }
}

// A project created from a description is initialized by its agent (Codex, Gemini): the
// scaffold passes the after-initializer gate and the run reaches its first coding session.
TEST_F(VerifiedRepairRoutes, ANewProjectIsInitializedByItsAgent) {
  const std::optional<ordered_json> scaffold = qvtest::dev_run_initializer_scaffold();
  ASSERT_TRUE(scaffold) << "the prompt shows the metadata and the feature list as JSON blocks";
  for (const AgentCase& c : kProjectAgents) {
    SCOPED_TRACE(c.type);
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "T"}, {"name", "T"}, {"type", c.type}, {"model", "m"}, {"api_key", "sk-test"}}}), "T");
    qvtest::FakeAgent tool(c.type);
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "请根据以下需求初始化一个全新的项目"}, {"scenario", c.one_shot(*scaffold, "脚手架已完成")}},
           {{"contains", "### Feature #1:"}, {"scenario", {{"steps", {{{"hang", true}}}}}}}}}});
    const std::string name = std::string("new-") + c.type;
    ordered_json created = call("POST", "/api/projects/create",
                                {{"name", name}, {"path", folder(name).string()}, {"description", "一个待办服务"}});
    ASSERT_TRUE(created.contains("project_id")) << created.dump();
    const std::string id = created["project_id"];
    started_.push_back(id);
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    std::vector<ordered_json> sent;
    while (sent.empty() || !qvtest::dev_run_matches(sent.back(), "feature_locked", {{"feature_id", 1}})) {
      std::optional<std::string> text = ws.receive_text(60s);
      ASSERT_TRUE(text) << "no coding session started after " << sent.size() << " events"
                        << (sent.empty() ? "" : ", the last: " + sent.back().dump());
      sent.push_back(ordered_json::parse(*text));
      ASSERT_FALSE(qvtest::dev_run_matches(sent.back(), "status", "failed")) << "the run failed before coding";
    }
    EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"validation_passed", {{"stage", "after_initializer"}}},
                                                  {"init_complete", nullptr},
                                                  {"feature_locked", {{"feature_id", 1}}}}),
              std::nullopt);
    for (const auto& e : sent) EXPECT_EQ(e.dump().find("Not logged in"), std::string::npos) << e.dump();
    ASSERT_TRUE(qvtest::dev_run_wait([&] { return tool.record().dump().find("### Feature #1:") != std::string::npos; },
                                     30s));
    EXPECT_EQ(tool.record()["name"], c.type) << "the coding session runs on the project's agent too";
    call("POST", "/api/projects/" + id + "/stop");
  }
}

// A test command that fails the same way at every run but prints its run times (pytest's with
// a unit, node's TAP and spec reporters' without one) or a JSON report with its time stamps
// (jest's `--json`, epoch milliseconds): its issue is filed once over the three verdicts and
// their fix attempts; a test command whose failure alternates between two tests files two.
TEST_F(VerifiedRepairRoutes, AFailureThatDiffersOnlyInItsRunTimeFilesOneOpenIssue) {
  struct Case {
    const char* name;
    std::string report;  // the shell text of what the test tool prints at run $n
    const char* failure;  // what the check's issues hold
    const char* blanked;  // a run time of the report as the issue holds it
    size_t issues;
  };
  const auto pytest = [](const std::string& failing) {
    return "echo \"FAILED tests/test_api.py::" + failing + " - assert 0 == 3\"; echo \"1 failed, 0 passed in $n.86${n}s\"";
  };
  // jest's `--json` report of one failed test, `failing` its name (a shell word).
  const auto jest_json = [](const std::string& failing) {
    return "printf '{\"numFailedTests\":1,\"numPassedTests\":0,\"numTotalTests\":1,\"startTime\":17669%s0000,"
           "\"success\":false,\"testResults\":[{\"assertionResults\":[{\"ancestorTitles\":[],\"duration\":%s,"
           "\"failureMessages\":[\"Error: expect(received).toBe(expected) %s 0 !== 3\"],\"fullName\":\"%s\","
           "\"status\":\"failed\",\"title\":\"%s\"}],\"endTime\":17669%s0950,\"message\":\"\","
           "\"name\":\"/p/test/api.test.js\",\"startTime\":17669%s0012,\"status\":\"failed\",\"summary\":\"\"}],"
           "\"wasInterrupted\":false}\\n' $n $n " + failing + " " + failing + " " + failing + " $n $n";
  };
  const Case cases[] = {
      {"same", pytest("test_total"), "FAILED tests/test_api.py::", "passed in <duration>", 1},
      {"jest-json", jest_json("total"), "\"fullName\":\"total\"", "\"endTime\":<time>", 1},
      {"jest-json-alternating", jest_json("total_$((n % 2))"), "\"fullName\":\"total_", "\"endTime\":<time>", 2},
      {"alternating", pytest("test_$((n % 2))"), "FAILED tests/test_api.py::", "passed in <duration>", 2},
      {"node-tap",
       "printf 'TAP version 13\\n# Subtest: total\\nnot ok 1 - total\\n  ---\\n  duration_ms: 6.8%s\\n"
       "  location: '\\''/p/test/api.test.js:3:1'\\''\\n  failureType: '\\''testCodeFailure'\\''\\n"
       "  error: '\\''0 !== 3'\\''\\n  ...\\n1..1\\n# tests 1\\n# pass 0\\n# fail 1\\n# duration_ms 8%s.98\\n' $n $n",
       "not ok 1 - total", "# duration_ms <duration>", 1},
      {"node-spec",
       "printf '\\342\\234\\226 total (6.8%sms)\\n  AssertionError [ERR_ASSERTION]: 0 !== 3\\n"
       "\\342\\204\\271 tests 1\\n\\342\\204\\271 fail 1\\n\\342\\204\\271 duration_ms 8%s.98\\n' $n $n",
       "AssertionError [ERR_ASSERTION]: 0 !== 3", "ℹ duration_ms <duration>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create_confirmed(c.name);
    write_meta(c.name, {{"build_command", {"true"}},
                        {"test_command",
                         {"sh", "-c",
                          "n=$(cat runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > runs; " + c.report + "; exit 1"}}});
    codex_.set_scenario({{"by_prompt",
                          {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_codex_one_shot({}, "完成")}},
                           {{"contains", "验证发现以下问题"}, {"scenario", qvtest::dev_run_codex_one_shot({}, "已尝试修复")}}}}});
    const std::vector<ordered_json> sent = run_to_end(id);
    size_t fix_starts = 0;
    for (const auto& e : sent) fix_starts += e["type"] == "validation_fix_start";
    EXPECT_EQ(fix_starts, 9u) << "three fix sessions for each of the three verdicts";
    EXPECT_EQ(stored_task(c.name)["status"], "failed");
    EXPECT_GE(std::stoi(qvtest::read_file(folder(c.name) / "runs")), 12) << "the test ran at every check";
    // The check's own issues (the task's final failure is filed apart, as a build issue).
    const std::vector<ordered_json> issues = open_issues_with(c.name, c.failure, "validation");
    EXPECT_EQ(issues.size(), c.issues);
    for (const auto& issue : issues)
      EXPECT_NE(issue["description"].get<std::string>().find(c.blanked), std::string::npos) << issue["description"];
  }
}

// A requirement added to a project without metadata starts the architect (on the project's
// agent; Codex and Gemini work silently); cancelling the request in the task box ends it, and
// so does stopping the project, which the addition leaves idle meanwhile: the architect's
// process is gone, the stop answers "stopped" and the entry is cancelled.
TEST_F(VerifiedRepairRoutes, ACancelledRequirementEndsItsArchitect) {
  for (const char* type : {"claude", "codex", "gemini"})
    for (const bool by_project_stop : {false, true}) {
      SCOPED_TRACE(std::string(type) + (by_project_stop ? ", project stop" : ", task cancel"));
      nlohmann::json instance = {{"id", "T"}, {"name", "T"}, {"type", type}, {"model", "m"}};
      if (std::string(type) != "claude") instance["api_key"] = "sk-test";
      qvtest::set_provider_instances(nlohmann::json::array({instance}), "T");
      qvtest::FakeAgent tool(type);
      const std::string name = std::string("cancelled-") + type + (by_project_stop ? "-stop" : "-cancel");
      const std::string id = create_confirmed(name);
      std::error_code ec;
      fs::remove(folder(name) / ".kelvory" / "project-meta.json", ec);
      tool.set_scenario({{"by_prompt", {{{"contains", "project-meta.json"}, {"scenario", {{"steps", {{{"hang", true}}}}}}}}}});

      const std::string form =
          "--b0\r\nContent-Disposition: form-data; name=\"requirement\"\r\n\r\n加一个导出接口\r\n--b0--\r\n";
      qvtest::HttpResponse posted =
          qvtest::http_request(server_.port(), "POST", "/api/projects/" + id + "/add-requirement-task",
                               {{"Content-Type", "multipart/form-data; boundary=b0"}}, form);
      ASSERT_EQ(posted.status, 200) << posted.body;
      const ordered_json answer = ordered_json::parse(posted.body);
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      const std::string task_id = answer["task_id"];
      int architect = -1;
      ASSERT_TRUE(qvtest::dev_run_wait(
          [&] {
            const ordered_json record = tool.record();
            if (!record.is_object() || record.dump().find("project-meta.json") == std::string::npos) return false;
            architect = record.value("pid", -1);
            return architect > 0;
          },
          30s))
          << "the architect never started";
      EXPECT_FALSE(qvtest::process_gone_within(architect, 300ms)) << "the architect works";

      if (by_project_stop) {
        const ordered_json stopped = call("POST", "/api/projects/" + id + "/stop");
        EXPECT_EQ(stopped.value("current_status", ""), "stopped") << stopped.dump();
      } else {
        const ordered_json cancelled = call("POST", "/api/tasks/" + task_id + "/cancel");
        EXPECT_FALSE(cancelled.contains("http_status")) << cancelled.dump();
      }
      EXPECT_TRUE(qvtest::process_gone_within(architect, 10s)) << "the architect outlived the stop";
      EXPECT_TRUE(qvtest::dev_run_wait(
          [&] {
            for (const auto& task : call("GET", "/api/tasks").value("tasks", ordered_json::array()))
              if (task.value("id", "") == task_id) return task.value("status", "") == "cancelled";
            return false;
          },
          10s));
      EXPECT_FALSE(fs::exists(folder(name) / ".kelvory" / "project-meta.json"));
    }
}

}  // namespace
}  // namespace quorvanel
