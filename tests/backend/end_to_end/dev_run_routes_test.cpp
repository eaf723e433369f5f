// Development runs as a new user drives them, through the application as it ships (every
// router of the mount table, the process-wide objects as start-up wires them) and the dev
// events socket, with the engine's own parts and the fake agent tool as `claude`: an
// initializer that writes exactly what its prompt shows, a run whose only task always fails,
// a project confirmed without metadata (its architect writing its prompt's example, keys of
// its own, or nothing), a failed task holding its dependent back, a milestone whose
// acceptance fails, pause and resume during a verification command, a restart during a long
// one, and a build tool that reports on standard output. How a run ends on each agent tool as
// its users configure it (Claude Code, Codex, Gemini): a failed task is no success in the task
// box, a vendor's error leaves the task free to edit, a pause while the tool writes stays one.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/project_init.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/verification/command_checks.h"
#include "backend/orchestration/verification/contracts.h"
#include "backend/orchestration/verification/drift_checks.h"
#include "backend/orchestration/verification/project_file_checks.h"
#include "backend/runtime/docker_lookup.h"
#include "tests/support/local_http_server.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/shipped_app.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The fenced JSON block that follows `heading` in the shipped initializer prompt.
ordered_json initializer_prompt_example(const std::string& heading) {
  const std::string prompt = qvtest::read_file(qvtest::source_dir() / "resources" / "prompts" / "initializer.md");
  const size_t at = prompt.find(heading + ":\n\n```json\n");
  if (at == std::string::npos) return nullptr;
  const size_t from = prompt.find('\n', prompt.find("```json", at)) + 1;
  return ordered_json::parse(prompt.substr(from, prompt.find("```", from) - from));
}

ordered_json routes_task(int id, const std::string& description, ordered_json depends_on = ordered_json::array()) {
  return {{"id", id},          {"category", "backend"}, {"description", description},
          {"priority", "P1"},  {"depends_on", std::move(depends_on)}, {"steps", {"实现"}},
          {"passes", false}};
}

// The fenced JSON block of the example in an architect's system prompt; null when none.
ordered_json architect_prompt_example(const std::string& prompt) {
  const size_t block = prompt.find("```json\n", prompt.find("## 示例"));
  if (block == std::string::npos) return nullptr;
  const size_t from = block + 8;
  return ordered_json::parse(prompt.substr(from, prompt.find("```", from) - from), nullptr, false);
}

// The records of the fake agent's starts in `folder` that ran as the engine's architect (its
// system prompt has the automation section), oldest first.
std::vector<ordered_json> architect_starts(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, ordered_json>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    ordered_json record = ordered_json::parse(qvtest::read_file(entry.path()), nullptr, false);
    const ordered_json argv = record.is_object() ? record.value("argv", ordered_json::array()) : ordered_json::array();
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--system-prompt" && argv[i + 1].get<std::string>().find("## 自动化任务指令") != std::string::npos) {
        record["system_prompt"] = argv[i + 1];
        found.emplace_back(fs::last_write_time(entry.path(), ec), record);
        break;
      }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ordered_json> out;
  for (auto& [when, record] : found) out.push_back(std::move(record));
  return out;
}

// An agent tool as a project uses it: its provider instance, and the fake's answer of one
// session after `steps` (a coding session of Claude Code runs in its stream-JSON input mode,
// its fix sessions in print mode: the scenario holds both).
struct OutcomeAgent {
  const char* type;
  const char* model;
  ordered_json (*answer)(ordered_json steps, const std::string& text);
};

ordered_json claude_outcome_answer(ordered_json steps, const std::string& text) {
  ordered_json scenario = qvtest::dev_run_coding_turn(steps, text, "s1");
  scenario["steps"] = qvtest::dev_run_one_shot(steps, text)["steps"];
  return scenario;
}

const OutcomeAgent kOutcomeAgents[] = {{"claude", "claude-sonnet-4-6", claude_outcome_answer},
                                       {"codex", "gpt-5.2-codex", qvtest::dev_run_codex_one_shot},
                                       {"gemini", "gemini-2.5-pro", qvtest::dev_run_gemini_one_shot}};

// The project's agent: one provider instance of its type, selected.
void use_outcome_agent(const OutcomeAgent& agent) {
  nlohmann::json instance = {{"id", "T"}, {"name", "T"}, {"type", agent.type}, {"model", agent.model}};
  if (std::string(agent.type) != "claude") instance["api_key"] = "sk-test";
  qvtest::set_provider_instances(nlohmann::json::array({instance}), "T");
}

class DevRunRoutes : public ::testing::Test {
 protected:
  DevRunRoutes() {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}),
                                   "A");
  }
  void TearDown() override {
    // Nothing of a run outlives the test.
    for (const std::string& id : started_) call("POST", "/api/projects/" + id + "/stop");
    server_.stop();
  }

  // The answer of a 200 as JSON, else {http_status, body}.
  ordered_json call(const std::string& method, const std::string& target, const ordered_json& body = nullptr) {
    return qvtest::dev_run_call(server_.port(), method, target, body);
  }
  // create-only, then confirm-tasks with `tasks` (none: no list); the project id.
  std::string create_confirmed(const std::string& name, const ordered_json& tasks) {
    ordered_json created =
        call("POST", "/api/projects/create-only", {{"name", name}, {"path", folder(name).string()}, {"description", "一个服务"}});
    EXPECT_TRUE(created.contains("project_id")) << created.dump();
    const std::string id = created.value("project_id", "");
    started_.push_back(id);
    if (!tasks.is_null()) {
      ordered_json confirmed = call("POST", "/api/projects/" + id + "/confirm-tasks", {{"tasks", tasks}});
      EXPECT_NE(confirmed.value("success", ordered_json(true)), false) << confirmed.dump();
    }
    return id;
  }
  fs::path folder(const std::string& name) const { return scratch_.dir() / name; }
  void write_meta(const std::string& name, const ordered_json& verification) const {
    qvtest::write_file(folder(name) / ".kelvory" / "project-meta.json", ordered_json{{"verification", verification}}.dump());
  }
  // The project's newest dev_execution entry of the task box, as GET /api/tasks lists it.
  ordered_json dev_entry(const std::string& id) {
    ordered_json newest;
    for (const auto& task : call("GET", "/api/tasks").value("tasks", ordered_json::array()))
      if (task.value("project_id", "") == id && task.value("type", "") == "dev_execution") newest = task;
    return newest;
  }
  ordered_json stored_task(const std::string& name, int id) const {
    ordered_json list = task_lists::load_list(folder(name), task_lists::TaskList::feature);
    const ordered_json* task = task_lists::find_task(list, id);
    return task ? *task : ordered_json();
  }
  // The socket's events until the run has ended.
  std::vector<ordered_json> events_until_end(qvtest::WsClient& ws, const std::string& id) {
    std::optional<std::vector<ordered_json>> events = qvtest::dev_run_events_until_end(ws, id, 60s);
    EXPECT_TRUE(events) << "the run went silent";
    return events.value_or(std::vector<ordered_json>{});
  }
  // Starts the project's run and answers the socket's events until it has ended (none when
  // the start was refused).
  std::vector<ordered_json> run_to_end(const std::string& id) {
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    EXPECT_TRUE(ws.connected());
    EXPECT_TRUE(ws.receive_text().has_value());
    const ordered_json started = call("POST", "/api/projects/" + id + "/start-execution");
    EXPECT_EQ(started["success"], true) << started.dump();
    if (started["success"] != true) return {};
    return events_until_end(ws, id);
  }
  // Reads the socket until an event matches; the events read so far go to `into`.
  bool read_until(qvtest::WsClient& ws, std::vector<ordered_json>& into, const std::string& type,
                  const ordered_json& data = nullptr) {
    for (;;) {
      std::optional<std::string> text = ws.receive_text(60s);
      if (!text) return false;
      into.push_back(ordered_json::parse(*text));
      if (qvtest::dev_run_matches(into.back(), type, data)) return true;
    }
  }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::ProjectFixture scratch_;
  qvtest::FakeAgent agent_;
  std::vector<std::string> started_;
  qvtest::ShippedServer server_;
};

// An initializer that writes literally what its prompt's example shows: the output contracts
// and the after-initializer gate accept it, its milestones follow one another by domain, and
// the run reaches its first coding session.
TEST_F(DevRunRoutes, AnInitializerThatWritesItsPromptsExampleReachesTheFirstCodingSession) {
  const std::optional<ordered_json> steps = qvtest::dev_run_initializer_scaffold();
  ASSERT_TRUE(steps) << "the prompt shows the metadata and the feature list as JSON blocks";
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "请根据以下需求初始化一个全新的项目"}, {"scenario", qvtest::dev_run_one_shot(*steps, "脚手架已完成")}},
         {{"contains", "### Feature #1:"},
          {"scenario", {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}}),
                                    {{"hang", true}}}}}}}}}}});

  ordered_json created = call("POST", "/api/projects/create",
                              {{"name", "todo"}, {"path", folder("todo").string()}, {"description", "一个待办服务"}});
  ASSERT_TRUE(created.contains("project_id")) << created.dump();
  const std::string id = created["project_id"];
  started_.push_back(id);
  qvtest::WsClient ws(server_.port(), "/ws/" + id);
  ASSERT_TRUE(ws.connected());
  std::vector<ordered_json> sent;
  ASSERT_TRUE(read_until(ws, sent, "feature_locked", {{"feature_id", 1}})) << "no coding session started";
  EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"validation_start", {{"stage", "after_initializer"}}},
                                                {"validation_passed", {{"stage", "after_initializer"}}},
                                                {"init_complete", nullptr},
                                                {"session_start", nullptr},
                                                {"feature_locked", {{"feature_id", 1}}}}),
            std::nullopt);
  for (const auto& e : sent) EXPECT_NE(e["type"], "validation_failed") << e.dump();

  // The same files as each reader sees them.
  const fs::path dir = folder("todo");
  for (const auto& [file, result] : ContractRegistry().validate_after_skill(dir, "initializer"))
    EXPECT_TRUE(result.value("passed", false)) << file << ": " << result.dump();
  MetaValidation validation = validate_project_meta(dir);
  EXPECT_TRUE(validation.errors.empty()) << validation.to_json().dump();
  std::optional<ordered_json> first = get_active_milestone(dir, {});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["domain"], "scaffold");
  std::optional<ordered_json> second = get_active_milestone(dir, {"scaffold"});
  ASSERT_TRUE(second) << "a later milestone becomes active once the earlier domain passed";
  EXPECT_EQ((*second)["domain"], "todos");
}

// A build that always fails, reporting on standard output only: every fix session is told
// what the tool printed, the task fails at its third verdict, and the run ends failed with its
// counts, never "completed". The same with only the single-provider setting: the fix sessions
// run on it.
TEST_F(DevRunRoutes, ARunWhoseOnlyTaskFailsEndsFailedAndItsFixSessionsSeeTheToolsReport) {
  for (const bool single_provider : {false, true}) {
    SCOPED_TRACE(single_provider ? "single-provider setting" : "provider instance");
    const std::string name = single_provider ? "single" : "instance";
    if (single_provider) {
      qvtest::set_provider_instances(nlohmann::json::array(), "");
      config().modify([](ConfigSettings& s) {
        s.provider = "anthropic";
        s.provider_config = nlohmann::json{{"anthropic", {{"api_key", "sk-test-single"}}}};
      });
    }
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "永远失败的构建")}));
    write_meta(name, {{"build_command", {"sh", "-c", "echo 'src/main.ts(1,1): error TS2304: always red'; exit 2"}}});
    ProjectConfig(folder(name)).update(ordered_json{{"max_retries_per_feature", 10}});
    agent_.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}},
           {{"contains", "stdout: src/main.ts(1,1): error TS2304: always red"},
            {"scenario", qvtest::dev_run_one_shot({qvtest::dev_run_write_step("fix-saw-stdout", "1")}, "已尝试修复")}},
           {{"contains", "验证发现以下问题"}, {"scenario", qvtest::dev_run_one_shot({}, "已尝试修复")}}}}});
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text().has_value());
    ordered_json started = call("POST", "/api/projects/" + id + "/start-execution");
    ASSERT_EQ(started["success"], true) << started.dump();
    const std::vector<ordered_json> sent = events_until_end(ws, id);

    EXPECT_EQ(stored_task(name, 1)["status"], "failed");
    EXPECT_EQ(stored_task(name, 1)["retry_count"], 3);
    size_t fix_starts = 0, fix_failures = 0;
    for (const auto& e : sent) {
      fix_starts += e["type"] == "validation_fix_start";
      fix_failures += e["type"] == "validation_fix_failed";
    }
    EXPECT_EQ(fix_starts, 9u) << "three fix sessions for each of the three verdicts";
    EXPECT_EQ(fix_failures, 0u) << "every fix session ran";
    EXPECT_TRUE(fs::exists(folder(name) / "fix-saw-stdout")) << "the fix prompt holds the tool's standard output";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
    ordered_json snapshot = call("GET", "/api/projects/" + id + "/dev/snapshot");
    EXPECT_EQ(snapshot["status"], "failed") << snapshot.dump();
    ordered_json entry = dev_entry(id);
    EXPECT_EQ(entry["status"], "failed") << entry.dump();
    EXPECT_EQ(entry["message"], "开发执行失败：0 个任务通过，1 个任务失败");
  }
}

// A project made by create-only and confirm-tasks has no metadata: the architect writes it
// before the first coding session, and no fix session or issue is spent on it; an architect
// that writes nothing ends the run at once with the reason, before any coding.
TEST_F(DevRunRoutes, AConfirmedProjectWithoutMetadataGetsItFromTheArchitectBeforeCoding) {
  struct Case {
    const char* name;
    bool architect_writes;
  } cases[] = {{"architect writes the file", true}, {"architect writes nothing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.architect_writes ? "written" : "missing";
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "健康检查")}));
    std::error_code ec;
    fs::remove(folder(name) / ".kelvory" / "project-meta.json", ec);
    ordered_json architect_steps = ordered_json::array();
    if (c.architect_writes)
      architect_steps.push_back(qvtest::dev_run_write_step(
          ".kelvory/project-meta.json", ordered_json{{"verification", {{"build_command", {"true"}}}}}.dump()));
    // The coding session's prompt names its task; the architect's names the file to write.
    agent_.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}},
           {{"contains", "project-meta.json"}, {"scenario", qvtest::dev_run_one_shot(architect_steps, "已生成")}}}}});
    const std::vector<ordered_json> sent = run_to_end(id);
    size_t fix_starts = 0, locked = 0;
    for (const auto& e : sent) {
      fix_starts += e["type"] == "validation_fix_start";
      locked += e["type"] == "feature_locked";
    }
    EXPECT_EQ(fix_starts, 0u) << "no fix session for the metadata";
    EXPECT_EQ(list_issues(folder(name)).size(), 0u) << "no issue for the metadata";
    ordered_json entry = dev_entry(id);
    if (c.architect_writes) {
      EXPECT_GE(locked, 1u) << "the run went on to code";
      EXPECT_EQ(stored_task(name, 1)["status"], "completed");
      EXPECT_EQ(entry["status"], "success") << entry.dump();
    } else {
      EXPECT_EQ(locked, 0u) << "no coding session without metadata";
      EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
      EXPECT_EQ(entry["status"], "failed") << entry.dump();
      EXPECT_EQ(entry["message"], RUN_META_MISSING_MESSAGE);
      EXPECT_NE(stored_task(name, 1).value("status", ""), "failed") << "the task spent no verdict";
    }
  }
}

// The architect of a confirmed project is told the verification keys the checks run, with an
// example: an architect that writes just that example is asked nothing more, and the file
// passes the metadata validation and the gate's format checks, and its build and test
// commands are found and run by the checks (lint, which it leaves out, is skipped).
TEST_F(DevRunRoutes, TheArchitectsExampleNamesCommandsTheChecksRun) {
  const std::string id = create_confirmed("example", ordered_json::array({routes_task(1, "健康检查")}));
  const fs::path dir = folder("example");
  std::error_code ec;
  fs::remove(dir / ".kelvory" / "project-meta.json", ec);
  const ordered_json example = architect_prompt_example(build_architect_system_prompt(dir));
  ASSERT_TRUE(example.is_object()) << "the architect's prompt shows its example as a JSON block";
  const fs::path records = scratch_.dir() / "records-example";
  fs::create_directories(records);
  qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (records / "start-%p.json").string()};
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "### Feature #1:"},
          {"scenario", {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}}),
                                    {{"hang", true}}}}}}}},
         {{"contains", "project-meta.json"},
          {"scenario", qvtest::dev_run_one_shot({qvtest::dev_run_write_step(".kelvory/project-meta.json", example.dump(2))},
                                                "已生成")}}}}});
  qvtest::WsClient ws(server_.port(), "/ws/" + id);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
  std::vector<ordered_json> sent;
  ASSERT_TRUE(read_until(ws, sent, "feature_locked", {{"feature_id", 1}})) << "no coding session started";

  // What the architect was given.
  const std::vector<ordered_json> architects = architect_starts(records);
  ASSERT_EQ(architects.size(), 1u) << "one architect run: its file names commands the checks run";
  const std::string prompt = architects[0]["system_prompt"];
  for (const char* key : {"`build_command`", "`lint_command`", "`test_command`", "`workdir`"})
    EXPECT_NE(prompt.find(key), std::string::npos) << key;
  EXPECT_EQ(architect_prompt_example(prompt), example);

  // The file it wrote, as each reader sees it.
  MetaValidation validation = validate_project_meta(dir);
  EXPECT_TRUE(validation.errors.empty() && validation.warnings.empty()) << validation.to_json().dump();
  for (const CheckResult& check : {check_project_meta_file(dir), check_runtime_service_drift(dir)})
    EXPECT_TRUE(check.passed && !check.skipped()) << check.to_json().dump();
  const CommandCheckLimits limits{.verification = 30s};
  for (const auto& [key, name] : {std::pair{"build_command", "build"}, std::pair{"test_command", "test"}}) {
    const CheckResult check = run_verification_command(dir, key, name, limits);
    EXPECT_FALSE(check.skipped()) << key << " is found";
    for (const auto& issue : check.issues) EXPECT_EQ(issue.find("检查失败"), std::string::npos) << issue;
  }
  EXPECT_EQ(run_verification_command(dir, "lint_command", "lint", limits).skipped(), "未配置 lint_command");
}

// An architect that writes verification keys of its own is asked once more, told which keys
// it wrote; still wrong, the run goes on, its tasks are accepted with no check run and marked
// so, and the run's end counts them apart from the passed ones and needs the user's attention.
TEST_F(DevRunRoutes, AnArchitectWritingKeysOfItsOwnIsAskedAgainAndTheEndCountsTheUncheckedTasks) {
  const std::string id =
      create_confirmed("own-keys", ordered_json::array({routes_task(1, "健康检查"), routes_task(2, "待办列表")}));
  const fs::path dir = folder("own-keys");
  std::error_code ec;
  fs::remove(dir / ".kelvory" / "project-meta.json", ec);
  const ordered_json own = {{"verification", {{"install", "npm install"}, {"build", "npm run build"}, {"test", "npm test"}}}};
  const fs::path records = scratch_.dir() / "records-own-keys";
  fs::create_directories(records);
  qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (records / "start-%p.json").string()};
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}},
         {{"contains", "### Feature #2:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s2")}},
         {{"contains", "project-meta.json"},
          {"scenario", qvtest::dev_run_one_shot({qvtest::dev_run_write_step(".kelvory/project-meta.json", own.dump())},
                                                "已生成")}}}}});
  qvtest::WsClient ws(server_.port(), "/ws/" + id);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
  const std::vector<ordered_json> sent = events_until_end(ws, id);

  const std::vector<ordered_json> architects = architect_starts(records);
  ASSERT_EQ(architects.size(), 2u) << "asked once more, and no further";
  EXPECT_EQ(architects[0].dump().find("不能用"), std::string::npos);
  EXPECT_NE(architects[1].dump().find("现有的键：install、build、test"), std::string::npos) << architects[1].dump();
  for (int task : {1, 2}) {
    EXPECT_EQ(stored_task("own-keys", task)["status"], "completed");
    EXPECT_EQ(stored_task("own-keys", task)["verification_skipped"], true) << stored_task("own-keys", task).dump();
  }
  // Accepted unchecked is not passed: the end says so and asks for the user's attention.
  ordered_json entry = dev_entry(id);
  EXPECT_EQ(entry["status"], "needs_attention") << entry.dump();
  EXPECT_EQ(entry["message"], "所有任务已处理：0 个任务通过，0 个任务失败，2 个任务未经验证");
}

// A run whose only task it can try fails, leaving the task that depends on it blocked, ends
// failed with its counts, never as a pause without a reason: whether start-execution or
// /resume started it, and again when /resume is asked of the run that ended so.
TEST_F(DevRunRoutes, AFailedTaskHoldingItsDependentBackEndsTheRunFailed) {
  for (const std::string start : {"start-execution", "resume"}) {
    SCOPED_TRACE(start);
    const std::string name = "blocked-" + start;
    const std::string id = create_confirmed(
        name, ordered_json::array({routes_task(1, "永远失败的构建"), routes_task(2, "依赖它的任务", {1})}));
    write_meta(name, {{"build_command", {"sh", "-c", "echo 'error: red' >&2; exit 2"}}});
    ProjectConfig(folder(name)).update(ordered_json{{"max_retries_per_feature", 10}});
    agent_.set_scenario({{"by_prompt",
                          {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}},
                           {{"contains", "验证发现以下问题"}, {"scenario", qvtest::dev_run_one_shot({}, "已尝试修复")}}}}});
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text().has_value());
    for (const std::string& call_made : {start, std::string("resume")}) {
      SCOPED_TRACE("then " + call_made);
      const ordered_json answer = call("POST", "/api/projects/" + id + "/" + call_made);
      if (call_made == "start-execution") ASSERT_EQ(answer["success"], true) << answer.dump();
      else ASSERT_EQ(answer["current_status"], "running") << answer.dump();
      const std::vector<ordered_json> sent = events_until_end(ws, id);

      EXPECT_EQ(stored_task(name, 1)["status"], "failed");
      EXPECT_NE(stored_task(name, 2).value("status", ""), "failed") << "the dependent was never tried";
      for (const auto& e : sent) EXPECT_FALSE(qvtest::dev_run_matches(e, "feature_locked", {{"feature_id", 2}}));
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
      EXPECT_EQ(call("GET", "/api/projects/" + id + "/dev/snapshot")["status"], "failed");
      ordered_json entry = dev_entry(id);
      EXPECT_EQ(entry["status"], "failed") << entry.dump();
      EXPECT_EQ(entry["message"], "开发执行失败：0 个任务通过，1 个任务失败，1 个任务被阻塞");
    }
  }
}

// A milestone whose acceptance fails (its page keeps answering 500, the repair changes
// nothing) leaves the next milestone's tasks to run, and the run's end names it.
TEST_F(DevRunRoutes, AMilestoneWhoseAcceptanceFailedIsNamedInTheRunsEnd) {
  qvtest::LocalHttpServer front([](const qvtest::SeenRequest& r) {
    return r.target.rfind("/broken", 0) == 0 ? qvtest::Reply{.status = 500, .body = "no"} : qvtest::Reply{.body = "ok"};
  });
  // The project's services are the loopback server; docker is never asked.
  set_docker_search({.path = (scratch_.dir() / "no-docker").string(), .candidates = std::vector<std::string>{}});
  struct DockerBack {
    ~DockerBack() { reset_docker_search(); }
  } docker_back;
  ordered_json first = routes_task(1, "首页"), second = routes_task(2, "待办列表");
  first["milestone_domain"] = "home";
  second["milestone_domain"] = "todos";
  const std::string id = create_confirmed("milestone", ordered_json::array({first, second}));
  const fs::path dir = folder("milestone");
  auto milestone = [](int n, const std::string& domain, const std::string& name, const std::string& path) {
    return ordered_json{{"id", n},
                        {"name", name},
                        {"domain", domain},
                        {"description", name},
                        {"feature_count", 1},
                        {"deadline_feature_index", n},
                        {"required_features", {n}},
                        {"depends_on", ordered_json::array()},
                        {"smoke_tests", {{{"type", "frontend"}, {"path", path}}}}};
  };
  const std::string port = std::to_string(front.port());
  qvtest::write_file(dir / ".kelvory" / "project-meta.json",
                     ordered_json{{"verification", {{"build_command", {"true"}}}},
                                  {"runtime_services", {"frontend"}},
                                  {"milestones", {milestone(1, "home", "首页", "/broken"), milestone(2, "todos", "待办", "/")}}}
                         .dump());
  qvtest::write_file(dir / ".kelvory" / "allocated-ports.json", ordered_json{{"frontend", front.port()}}.dump());
  qvtest::write_file(dir / "docker-compose.yml", "services:\n  frontend:\n    ports: ['${FRONTEND_PORT}:80']\n");
  qvtest::write_file(dir / ".env", "FRONTEND_PORT=" + port + "\n");
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "里程碑 home 验证前检查失败"}, {"scenario", qvtest::dev_run_one_shot({}, "已尝试修复")}},
         {{"contains", "### Feature #"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s")}}}}});
  qvtest::WsClient ws(server_.port(), "/ws/" + id);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
  const std::vector<ordered_json> sent = events_until_end(ws, id);

  EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"feature_locked", {{"feature_id", 1}}},
                                                {"validation_fix_start", {{"stage", "before_milestone"}}},
                                                {"milestone_blocked", nullptr},
                                                {"feature_locked", {{"feature_id", 2}}}}),
            std::nullopt);
  EXPECT_EQ(stored_task("milestone", 1)["status"], "completed");
  EXPECT_EQ(stored_task("milestone", 2)["status"], "completed");
  EXPECT_TRUE(get_passed_domains(dir).empty());
  ordered_json entry = dev_entry(id);
  EXPECT_EQ(entry["status"], "needs_attention") << entry.dump();
  EXPECT_EQ(entry["message"], "所有任务已处理：2 个任务通过，0 个任务失败；里程碑 首页 验收未通过");
}

// A stop while the architect still works on the metadata ends its agent and the shell command
// the agent started (in a session of its own, as the real tool runs it): the run ends stopped,
// before any coding, and nothing of the architect is left running.
TEST_F(DevRunRoutes, AStopWhileTheArchitectWorksEndsItsAgent) {
  const std::string id = create_confirmed("architect-stopped", ordered_json::array({routes_task(1, "健康检查")}));
  std::error_code ec;
  fs::remove(folder("architect-stopped") / ".kelvory" / "project-meta.json", ec);
  const fs::path tool_pid = agent_.dir() / "architect-tool.pid";
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}},
         {{"contains", "project-meta.json"},
          {"scenario", qvtest::dev_run_one_shot({{{"shell_tool", {{"pid_file", tool_pid.string()}}}}, {{"hang", true}}},
                                                "已生成")}}}}});
  ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
  const int tool = qvtest::wait_for_pid_file(tool_pid, 30s);
  ASSERT_GT(tool, 0) << "the architect's agent started its command";

  EXPECT_EQ(call("POST", "/api/projects/" + id + "/stop")["current_status"], "stopped");
  EXPECT_TRUE(qvtest::process_gone_within(tool, 10s)) << "the architect's command outlived the stop";
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return !cli_task_manager().has_running_task(id, "dev"); }, 30s));
  EXPECT_EQ(orchestrator().get_project_status(id), "stopped");
  EXPECT_EQ(agent_.record().dump().find("### Feature #1:"), std::string::npos) << "no coding session began";
}

// A pause while a task's verification command runs (its agent has ended), then one resume:
// the paused run goes on where it is, no second run starts, and the task is accepted.
TEST_F(DevRunRoutes, APauseDuringVerificationThenOneResumeGoesOn) {
  const std::string id = create_confirmed("paused", ordered_json::array({routes_task(1, "慢构建")}));
  write_meta("paused", {{"build_command", {"sh", "-c", "touch building; while [ ! -e release ]; do sleep 0.05; done"}}});
  agent_.set_scenario({{"by_prompt", {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}}}}});
  qvtest::WsClient ws(server_.port(), "/ws/" + id);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return fs::exists(folder("paused") / "building"); }, 30s));

  EXPECT_EQ(call("POST", "/api/projects/" + id + "/pause"), (ordered_json{{"ok", true}, {"current_status", "paused"}}));
  ordered_json resumed = call("POST", "/api/projects/" + id + "/resume");
  EXPECT_EQ(resumed.value("ok", false), true) << resumed.dump();
  EXPECT_EQ(resumed.value("current_status", ""), "running") << resumed.dump();
  EXPECT_EQ(orchestrator().get_project_status(id), "running");
  qvtest::write_file(folder("paused") / "release", "");
  const std::vector<ordered_json> sent = events_until_end(ws, id);
  EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"status", "paused"},
                                                {"status", "running"},
                                                {"validation_passed", {{"stage", "after_coder"}, {"feature_id", 1}}},
                                                {"status", "completed"}}),
            std::nullopt);
  EXPECT_EQ(stored_task("paused", 1)["status"], "completed");
  EXPECT_EQ(dev_entry(id)["status"], "success");
}

// A restart, and a stop then resume, while the old run is inside a 20 s verification command:
// the stop ends the command within the slot's cancel wait, the new run has the task box entry
// to itself and takes it to its end, and the old run's cut-short verification is no verdict.
TEST_F(DevRunRoutes, ARestartOrStopDuringALongVerificationLeavesTheNewRunItsTaskBoxEntry) {
  for (const char* how : {"restart", "stop then resume"}) {
    SCOPED_TRACE(how);
    const std::string name = std::string(how) == "restart" ? "restarted" : "stopped";
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "慢测试")}));
    // The first build runs 20 s; every later one passes at once.
    write_meta(name, {{"build_command", {"sh", "-c", "if [ -e first-done ]; then exit 0; fi; touch first-done; sleep 20"}}});
    agent_.set_scenario({{"by_prompt", {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}}}}});
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
    ASSERT_TRUE(qvtest::dev_run_wait([&] { return fs::exists(folder(name) / "first-done"); }, 30s));

    const auto asked = std::chrono::steady_clock::now();
    if (std::string(how) == "restart") {
      EXPECT_EQ(call("POST", "/api/projects/" + id + "/restart")["current_status"], "running");
    } else {
      EXPECT_EQ(call("POST", "/api/projects/" + id + "/stop")["current_status"], "stopped");
      EXPECT_EQ(call("POST", "/api/projects/" + id + "/resume")["current_status"], "running");
    }
    // Within the slot's 5 s cancel wait: the stop ended the command instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << "the old run held the new one back";
    ASSERT_TRUE(qvtest::dev_run_wait(
        [&] {
          std::optional<std::string> status = orchestrator().get_project_status(id);
          return status && *status != "running" && *status != "initializing" &&
                 !cli_task_manager().has_running_task(id, "dev");
        },
        60s));
    EXPECT_EQ(orchestrator().get_project_status(id), "completed");
    EXPECT_EQ(stored_task(name, 1)["status"], "completed");
    EXPECT_EQ(stored_task(name, 1).value("retry_count", 0), 0) << "the cut-short verification gave no verdict";
    ordered_json entry = dev_entry(id);
    EXPECT_EQ(entry["status"], "success") << "the entry followed the new run to its end: " << entry.dump();
    EXPECT_EQ(entry["message"], "所有任务已完成");
  }
}

// A vendor error that ends the run: the task-box entry's last message is that outcome, never
// the "执行中" it had while the run went on.
TEST_F(DevRunRoutes, AVendorErrorEndsTheRunWithItsOutcomeInTheTaskBox) {
  const std::string id = create_confirmed("vendor", ordered_json::array({routes_task(1, "任务")}));
  write_meta("vendor", {{"build_command", {"true"}}});
  agent_.set_scenario({{"turns", {{{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}}}}});
  const std::vector<ordered_json> sent = run_to_end(id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
  ordered_json entry = dev_entry(id);
  EXPECT_EQ(entry["status"], "failed") << entry.dump();
  ordered_json api_error;
  for (const auto& e : sent)
    if (e["type"] == "api_error") api_error = e["data"];
  ASSERT_TRUE(api_error.is_object()) << "the run ended on the vendor's error";
  EXPECT_EQ(entry["message"], "开发执行失败: " + api_error["message"].get<std::string>());
}

// A pause or a stop while a fix session runs is no verdict: the task keeps its retry count
// and its last errors and is picked again later; no issue is recorded from it.
TEST_F(DevRunRoutes, APauseOrStopDuringAFixSessionSpendsNoVerdict) {
  for (const char* how : {"pause", "stop"}) {
    SCOPED_TRACE(how);
    const std::string name = std::string("cut-") + how;
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "红色构建")}));
    write_meta(name, {{"build_command", {"sh", "-c", "echo 'error: red'; exit 1"}}});
    agent_.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn({}, "完成", "s1")}},
           {{"contains", "验证发现以下问题"},
            {"scenario", {{"steps", {qvtest::dev_run_write_step("fixing", "1"), {{"hang", true}}}}}}}}}});
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
    ASSERT_TRUE(qvtest::dev_run_wait([&] { return fs::exists(folder(name) / "fixing"); }, 30s)) << "no fix session";
    EXPECT_EQ(call("POST", "/api/projects/" + id + "/" + how)["ok"], true);
    ASSERT_TRUE(qvtest::dev_run_wait([&] { return !cli_task_manager().has_running_task(id, "dev"); }, 30s));
    EXPECT_EQ(orchestrator().get_project_status(id), std::string(how) == "pause" ? "paused" : "stopped");
    const ordered_json task = stored_task(name, 1);
    EXPECT_EQ(task.value("retry_count", 0), 0) << task.dump();
    EXPECT_FALSE(task.contains("last_validation_errors")) << task.dump();
    EXPECT_EQ(task["status"], "pending_retry") << "picked again by the next run";
    EXPECT_EQ(list_issues(folder(name)).size(), 0u) << "nothing recorded from the " << how;
  }
}

// A pause while Claude Code runs a tool, or streams its text: the tool ends the cut turn with
// its error result of an interrupted turn (no vendor error; no API time either when it cut
// the first request while that streamed), and the run stays paused with its task in hand; the
// resume goes on in the same session and the task is done.
TEST_F(DevRunRoutes, APauseDuringAToolOrATextStreamStaysPausedAndItsResumeGoesOn) {
  const ordered_json init = qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}});
  auto stream_event = [](const ordered_json& event) {
    return qvtest::out_step({{"type", "stream_event"}, {"event", event}, {"session_id", "s1"}});
  };
  struct Case {
    const char* name;
    const char* project;
    ordered_json cut_turn;  // what the tool does until the interrupt
    const char* seen;       // a text of the socket's events once it does it
  } cases[] = {
      {"during a tool", "tool-paused",
       {init,
        qvtest::out_step(qvtest::assistant_line(
            {qvtest::tool_use_block("tu-1", "Bash", {{"command", "sleep 600"}})}, nullptr, "s1")),
        {{"hang", true}}},
       "sleep 600"},
      {"during a text stream", "stream-paused",
       {init, stream_event({{"type", "message_start"}, {"message", {{"id", "m-1"}, {"role", "assistant"}}}}),
        stream_event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
        stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "写到一半"}}}}),
        {{"hang", true}}},
       "写到一半"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.project;
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "健康检查")}));
    write_meta(name, {{"build_command", {"true"}}});
    ordered_json finish = qvtest::dev_run_coding_turn({}, "完成", "s1")["turns"][0];
    agent_.set_scenario(
        {{"by_prompt", {{{"contains", "### Feature #1:"}, {"scenario", {{"turns", {c.cut_turn, finish}}}}}}}});
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text().has_value());
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
    std::vector<ordered_json> sent;
    for (bool seen = false; !seen;) {
      std::optional<std::string> text = ws.receive_text(60s);
      ASSERT_TRUE(text) << "the coding session never got there: " << ordered_json(sent).dump();
      sent.push_back(ordered_json::parse(*text));
      seen = sent.back().dump().find(c.seen) != std::string::npos;
    }

    EXPECT_EQ(call("POST", "/api/projects/" + id + "/pause"), (ordered_json{{"ok", true}, {"current_status", "paused"}}));
    // The interrupt's result is accounted, and the run waits on its tool.
    ASSERT_TRUE(read_until(ws, sent, "agent_stats"));
    for (const auto& e : sent) EXPECT_NE(e, (ordered_json{{"type", "status"}, {"data", "failed"}})) << "the pause failed the run";
    EXPECT_EQ(orchestrator().get_project_status(id), "paused");
    EXPECT_TRUE(cli_task_manager().has_running_task(id, "dev")) << "the paused run holds its slot";
    EXPECT_EQ(stored_task(name, 1)["status"], "in_progress");

    ordered_json resumed = call("POST", "/api/projects/" + id + "/resume");
    EXPECT_EQ(resumed.value("current_status", ""), "running") << resumed.dump();
    const std::vector<ordered_json> rest = events_until_end(ws, id);
    sent.insert(sent.end(), rest.begin(), rest.end());
    EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"status", "paused"}, {"status", "running"}, {"status", "completed"}}),
              std::nullopt);
    EXPECT_EQ(stored_task(name, 1)["status"], "completed");
    EXPECT_EQ(dev_entry(id)["status"], "success") << dev_entry(id).dump();
    // The same tool went on: the interrupt, then the resume's message.
    const ordered_json lines = agent_.record().value("stdin_lines", ordered_json::array());
    EXPECT_NE(lines.dump().find("interrupt"), std::string::npos) << lines.dump();
  }
}

// One task passes its checks, the other fails at its third verdict, on each agent tool: the
// run is completed, but its task-box entry needs the user's attention and names the counts,
// never success.
TEST_F(DevRunRoutes, ARunWithAFailedTaskNeedsAttentionWithItsCounts) {
  for (const OutcomeAgent& agent : kOutcomeAgents) {
    SCOPED_TRACE(agent.type);
    use_outcome_agent(agent);
    qvtest::FakeAgent tool(agent.type);
    const std::string name = std::string("one-failed-") + agent.type;
    const std::string id =
        create_confirmed(name, ordered_json::array({routes_task(1, "健康检查"), routes_task(2, "导出接口")}));
    // The build breaks once the second task's session has left its mark.
    write_meta(name, {{"build_command", {"sh", "-c", "if [ -e broken ]; then echo 'error: red' >&2; exit 2; fi"}}});
    ProjectConfig(folder(name)).update(ordered_json{{"max_retries_per_feature", 10}});
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", agent.answer({}, "完成")}},
           {{"contains", "### Feature #2:"}, {"scenario", agent.answer({qvtest::dev_run_write_step("broken", "1")}, "完成")}},
           {{"contains", "验证发现以下问题"}, {"scenario", agent.answer({}, "已尝试修复")}}}}});
    const std::vector<ordered_json> sent = run_to_end(id);

    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "completed"}}));
    EXPECT_EQ(stored_task(name, 1)["status"], "completed");
    EXPECT_EQ(stored_task(name, 2)["status"], "failed");
    EXPECT_EQ(call("GET", "/api/projects/" + id + "/dev/snapshot")["status"], "completed");
    const ordered_json entry = dev_entry(id);
    EXPECT_EQ(entry["status"], "needs_attention") << entry.dump();
    EXPECT_EQ(entry["message"], "所有任务已处理：1 个任务通过，1 个任务失败") << entry.dump();
  }
}

// The vendor fails the coding session's requests (500, after the tool's own retries) on each
// agent tool: the run ends failed and its task is no longer in progress, so the user can edit
// it at once.
TEST_F(DevRunRoutes, ARunThatAVendorErrorFailedLeavesItsTaskFreeToEdit) {
  for (const OutcomeAgent& agent : kOutcomeAgents) {
    SCOPED_TRACE(agent.type);
    use_outcome_agent(agent);
    qvtest::FakeAgent tool(agent.type);
    const std::string name = std::string("vendor-500-") + agent.type;
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "健康检查")}));
    write_meta(name, {{"build_command", {"true"}}});
    const ordered_json failing = {{"api_error", {{"status", 500}, {"message", "Internal server error"}, {"retries", 1}}}};
    tool.set_scenario({{"by_prompt",
                        {{{"contains", "### Feature #1:"}, {"scenario", {{"steps", {failing}}, {"turns", {{failing}}}}}}}}});
    const std::vector<ordered_json> sent = run_to_end(id);

    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
    EXPECT_EQ(dev_entry(id)["status"], "failed") << dev_entry(id).dump();
    EXPECT_NE(tool.record().dump().find("### Feature #1:"), std::string::npos) << "the coding session ran";
    EXPECT_EQ(stored_task(name, 1)["status"], "pending");
    qvtest::HttpResponse edited =
        qvtest::http_request(server_.port(), "POST", "/api/projects/" + id + "/feature/1/update-description",
                             {{"Content-Type", "application/x-www-form-urlencoded"}}, "description=health+check+v2");
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(ordered_json::parse(edited.body).value("ok", false), true) << edited.body;
    EXPECT_EQ(stored_task(name, 1)["description"], "health check v2");
  }
}

// A pause while Codex or Gemini writes its answer ends the tool (neither can be interrupted
// and continued): the run ends paused with its task in hand, and the resume takes the task up
// again in a new session and completes it. (Claude Code's pause keeps its session: above.)
TEST_F(DevRunRoutes, APauseWhileCodexOrGeminiWritesStaysPausedAndItsResumeCompletes) {
  struct StreamCase {
    const OutcomeAgent& agent;
    ordered_json cut_steps;  // the tool's lines until the pause
  } cases[] = {
      {kOutcomeAgents[1],
       {qvtest::out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}), qvtest::out_step({{"type", "turn.started"}}),
        qvtest::out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "写到一半"}}}}),
        {{"hang", true}}}},
      {kOutcomeAgents[2],
       {qvtest::out_step({{"type", "init"}, {"session_id", "g-1"}, {"model", "gemini-2.5-pro"}}),
        qvtest::out_step({{"type", "message"}, {"role", "assistant"}, {"content", "写到一半"}, {"delta", true}}),
        {{"hang", true}}}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.agent.type);
    use_outcome_agent(c.agent);
    qvtest::FakeAgent tool(c.agent.type);
    const std::string name = std::string("paused-") + c.agent.type;
    const std::string id = create_confirmed(name, ordered_json::array({routes_task(1, "健康检查")}));
    write_meta(name, {{"build_command", {"true"}}});
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"},
            {"scenario", {{"sequence", {{{"steps", c.cut_steps}}, c.agent.answer({}, "完成")}}}}}}}});
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text().has_value());
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
    std::vector<ordered_json> sent;
    while (sent.empty() || sent.back().dump().find("写到一半") == std::string::npos) {
      std::optional<std::string> text = ws.receive_text(60s);
      ASSERT_TRUE(text) << "the coding session never wrote: " << ordered_json(sent).dump();
      sent.push_back(ordered_json::parse(*text));
    }

    EXPECT_EQ(call("POST", "/api/projects/" + id + "/pause"), (ordered_json{{"ok", true}, {"current_status", "paused"}}));
    ASSERT_TRUE(qvtest::dev_run_wait([&] { return !cli_task_manager().has_running_task(id, "dev"); }, 30s));
    EXPECT_EQ(orchestrator().get_project_status(id), "paused");
    EXPECT_EQ(stored_task(name, 1)["status"], "in_progress") << "the paused run keeps its task for the resume";
    EXPECT_EQ(dev_entry(id)["status"], "needs_attention") << dev_entry(id).dump();

    ordered_json resumed = call("POST", "/api/projects/" + id + "/resume");
    EXPECT_EQ(resumed.value("current_status", ""), "running") << resumed.dump();
    const std::vector<ordered_json> rest = events_until_end(ws, id);
    sent.insert(sent.end(), rest.begin(), rest.end());
    EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"status", "paused"}, {"status", "running"}, {"status", "completed"}}),
              std::nullopt);
    for (const auto& e : sent) EXPECT_NE(e, (ordered_json{{"type", "status"}, {"data", "failed"}})) << "the pause failed the run";
    EXPECT_EQ(stored_task(name, 1)["status"], "completed");
    EXPECT_EQ(dev_entry(id)["status"], "success") << dev_entry(id).dump();
  }
}

}  // namespace
}  // namespace quorvanel
