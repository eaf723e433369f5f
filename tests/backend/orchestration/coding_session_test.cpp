// The coding session against the fake agent tool as `claude`, in real project folders with
// real task lists and feature lock files: selection and locking, what the agent writes into
// its own task, stops, test tasks with their fixes and saved run, the prompt and its cuts, the
// tool-call records, and the engine's serial loop with its default session.
#include "backend/orchestration/coding_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/gemini_runner.h"
#include "backend/agents/runner_history.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/task.h"
#include "backend/issues/test_reporter.h"
#include "backend/orchestration/dev_hooks.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

// One session of the agent: `steps`, then its final answer and the result line with usage,
// all in the tool's session `session`.
oj agent_turn(oj steps, const std::string& answer, const std::string& session = "sess-1") {
  // The answer is sent twice, as the assistant's text and as the `result` of the closing line.
  // `steps` is taken by value, so the two lines are added to a copy and a caller can use its own
  // array again.
  steps.push_back(out_step(qvtest::assistant_line({qvtest::text_block(answer)}, nullptr, session)));
  // The usage here is where the 120 tokens checked in the tests come from: 100 input and 20
  // output. A change of either number has to be carried into those checks.
  steps.push_back(out_step(qvtest::result_line(
      {{"result", answer}, {"session_id", session}, {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}},
       {"total_cost_usd", 0.01}})));
  return steps;
}

// A shell call of the agent and the tool's result for it.
oj shell_call(const std::string& id, const std::string& command, const std::string& output) {
  // Call and result are tied by the same `id`. The session is fixed to "sess-1", the default of
  // agent_turn, so a turn that uses this helper should keep that default, or its lines would name
  // two sessions.
  return oj::array({out_step(qvtest::assistant_line({qvtest::tool_use_block(id, "Bash", {{"command", command}})},
                                                    nullptr, "sess-1")),
                    out_step(qvtest::tool_result_line(id, output))});
}

// Joins the parts one level deep. shell_call returns an array of two steps, so pushing it whole
// would nest an array where the fake expects a step; copying step by step keeps the turn flat.
oj concat(std::initializer_list<oj> parts) {
  oj out = oj::array();
  for (const auto& part : parts)
    for (const auto& step : part) out.push_back(step);
  return out;
}

// The fake agent merges `fields` into the task and leaves its other fields alone. `id` is text
// even where the list stores a number: set_task("2", ...) also reaches the task stored with id 2.
oj set_task(const std::string& id, const oj& fields, const std::string& file = "feature-list.json") {
  return oj{{"json_set", {{"path", ".kelvory/" + file}, {"id", id}, {"set", fields}}}};
}

// The task `id` of the project's feature list as stored (null when it is not there).
oj task_of_list(const std::filesystem::path& project, const oj& id) {
  // The file is parsed anew on each call, so the caller sees the list as it is at that moment.
  // find_task gives a pointer into this local list, which is why a copy of the task is returned
  // and not the pointer.
  oj list = oj::parse(qvtest::read_file(project / ".kelvory" / "feature-list.json"));
  const oj* task = task_lists::find_task(list, id);
  return task ? *task : oj();
}

// Common ground of the session tests: a temporary project, the fake tool and the events heard.
// run() joins them to run_coder, and the tests then compare three things: the returned result, the
// list on disk and the events. Two tests call run() from several threads, so what its callbacks
// write is either atomic or guarded by `mu`.
class CodingSessionTest : public ::testing::Test {
 protected:
  using fs_path = std::filesystem::path;

  // Runs after the members are built, so the resource path and the fake agent are already in
  // place. The single claude instance is the default for the tests; those about fallbacks put
  // their own set of instances in its place.
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::use_only_instance(qvtest::provider_instance("inst-1", "claude", "Claude"));
  }
  // The engine's hooks are not part of the process state the test main resets.
  void TearDown() override { set_dev_memory_hooks({}); }

  fs_path list_file(const std::string& name = "feature-list.json") const { return project.path() / ".kelvory" / name; }
  // Replaces the whole file without taking a lock, so it belongs before a session starts or after
  // it has ended. Written while one runs, it would wipe out the status that session has stored.
  void write_list(const oj& tasks, const std::string& name = "feature-list.json") const {
    qvtest::write_file(list_file(name), tasks.dump(2));
  }
  oj read_list(const std::string& name = "feature-list.json") const { return oj::parse(qvtest::read_file(list_file(name))); }
  // Looks in a list the test has already read, so several checks can be made on one reading of the
  // file. A missing task comes back as null.
  oj task_of(const oj& list, const oj& id) const {
    const oj* task = task_lists::find_task(list, id);
    return task ? *task : oj();
  }

  // Fills in the callbacks and runs the session to its end on the calling thread. The event and
  // runner callbacks of `options` are overwritten; a `should_stop` set by the test is kept. An
  // exception of run_coder passes through to the test.
  oj run(CoderOptions options = {}) {
    options.on_event = [this](const oj& event) {
      // The flag is raised on the statistics event, when the answer is already in. The session
      // therefore sees the stop only after the agent has done its edits, which is the moment the
      // "then a stop" cases need.
      if (stop_after_session && event.value("type", "") == "agent_stats") stop_now = true;
      std::lock_guard lock(mu);
      events.push_back(event);
    };
    if (!options.should_stop) options.should_stop = [this] { return stop_now.load(); };
    // Called for each runner the session makes, so a switch to a fallback counts as a second one.
    // The tests of repeated tries would take long with normal pauses; the 1 ms unit keeps even six
    // tries short.
    options.on_runner_created = [this](std::shared_ptr<AgentRunner> runner) {
      ++runners_created;
      // The runner types have separate timing structures, so the concrete type must be found
      // first. Just the CLI runner has process timings to shorten here; for the other two the
      // retry pause is enough.
      if (auto* cli = dynamic_cast<CLIAgentRunner*>(runner.get())) {
        cli->timings.watchdog_interval = 100ms;
        cli->timings.drain_after_exit = 300ms;
        cli->timings.kill_wait = 2s;
        cli->timings.retry_delay_unit = 1ms;
      } else if (auto* codex = dynamic_cast<CodexAgentRunner*>(runner.get())) {
        codex->timings.retry_delay_unit = 1ms;
      } else if (auto* gemini = dynamic_cast<GeminiAgentRunner*>(runner.get())) {
        gemini->timings.retry_delay_unit = 1ms;
      }
    };
    return run_coder(project.path(), std::move(options));
  }
  // Gives the payloads alone, in order of arrival, as copies made under the lock. A stop callback
  // may call it while the session runs, but code that already holds `mu` must not: the mutex is
  // not recursive. Events of the type asked for must have a `data` field, since the const lookup
  // does not create one.
  std::vector<oj> events_of(const std::string& type) const {
    std::lock_guard lock(mu);
    std::vector<oj> out;
    for (const auto& event : events)
      if (event.value("type", "") == type) out.push_back(event["data"]);
    return out;
  }
  // Keeps the order of arrival and repeated types, so positions in the result can be compared to
  // show that one event came before another.
  std::vector<std::string> event_types() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.value("type", ""));
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu);
    events.clear();
  }
  // The user message of the fake's last persistent start.
  std::string last_prompt() const {
    // The input of the tool is a series of JSON lines. Parsing is told not to throw, so a line
    // that is no JSON becomes a discarded value, fails is_object() and is passed over. The first
    // message of type "user" is the prompt; without one the result is empty.
    const oj record = agent.record();
    for (const auto& line : record.value("stdin_lines", oj::array())) {
      oj msg = oj::parse(line.get<std::string>(), nullptr, false);
      if (msg.is_object() && msg.value("type", "") == "user") return msg["message"]["content"].get<std::string>();
    }
    return "";
  }

  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::TempDir project;
  qvtest::FakeAgent agent;
  // Guards `events` and nothing else. It is mutable because the const readers above lock it too.
  mutable std::mutex mu;
  std::vector<oj> events;
  // Counts over the whole test and is not set back between runs, so a test with a loop has to
  // compare the difference before and after a run.
  std::atomic<int> runners_created{0};
  // A stop is asked for once the agent's session has ended (its result is in).
  bool stop_after_session = false;
  // Stays set once raised. A test that runs several sessions must lower it before the next one, or
  // that session is stopped from the beginning.
  std::atomic<bool> stop_now{false};
};

// Follows one task along the whole path: chosen, locked, run, taken back from what the agent
// wrote, handed over and unlocked. Task 1 is completed already, so it cannot be chosen and also
// satisfies the dependency of task 2.
TEST_F(CodingSessionTest, ATaskIsLockedRunAndHandedToVerification) {
  // A git project with a commit: its HEAD is recorded at lock time.
  git_ops::git_init(project.path());
  qvtest::write_file(project.path() / "README.md", "demo\n");
  git_ops::git_commit(project.path(), "init");
  // Read before the session starts, as this is the commit the lock must record. The check for 40
  // characters makes sure a full hash is compared later and not an empty value.
  const std::optional<std::string> head = git_ops::head_commit_sha(project.path());
  ASSERT_TRUE(head && head->size() == 40u);

  // The object form of the list; task 2 depends on the completed task 1 and has a contract.
  write_list({{"features",
               {{{"id", 1}, {"description", "登录页"}, {"passes", true}, {"status", "completed"}},
                {{"id", "2"},
                 {"description", "用户注册"},
                 {"priority", 2},
                 {"depends_on", {1}},
                 {"steps", {"打开注册页", "提交表单"}},
                 {"exec_contract", {{"scope", {{"files", {"src/register.py"}}}}, {"acceptance", {"返回 201"}}}}}}}});
  // The agent looks at the list, runs the tests, writes "pending" into its own task and marks
  // another task while it is at it.
  agent.set_scenario(
      {{"turns",
        {agent_turn(concat({oj::array({{{"copy", {{"from", ".kelvory/feature-list.json"}, {"to", "snapshot.json"}}}},
                                       {{"write", {{"path", "src/register.py"}, {"text", "def register(): ...\n"}}}}}),
                            shell_call("t1", "pytest -q", "3 passed in 0.12s"),
                            oj::array({set_task("2", {{"status", "pending"}}), set_task("1", {{"reviewed", true}})})}),
                    "注册功能已完成")}}});
  // The test keeps its own shared pointer to the run state, so it can still ask after the session
  // whether the current task was cleared.
  auto state = std::make_shared<ProjectState>("p", project.path(), ProjectState::Counters{});

  CoderOptions options;
  options.project_state = state;
  oj result = run(std::move(options));

  // The last attempt's tool calls go with the result, for the memory extraction once the task
  // is accepted.
  const oj tool_calls =
      oj::array({{{"name", "Bash"}, {"input", {{"command", "pytest -q"}}}, {"command", "pytest -q"}, {"result", "3 passed in 0.12s"}}});
  // The cost is copied from the result itself, so any number passes this comparison, while a
  // result without the key fails it. That the cost is above zero is checked separately below.
  EXPECT_EQ(result, (oj{{"success", true},
                        {"tokens_used", 120},
                        {"cost_usd", result.value("cost_usd", -1.0)},
                        {"features_completed", {"2"}},
                        {"summary", "注册功能已完成"},
                        {"attempted_feature_id", "2"},
                        {"lock_conflict", false},
                        {"tool_calls", tool_calls}}));
  EXPECT_GT(result["cost_usd"].get<double>(), 0.0);
  EXPECT_EQ(runners_created.load(), 1);
  EXPECT_TRUE(state->current_feature_id().is_null()) << "cleared when the session ended";

  // At lock time: an array, the task in progress with the HEAD it started from.
  oj snapshot = oj::parse(qvtest::read_file(project.path() / "snapshot.json"));
  // The snapshot was copied by the first step of the agent's turn. It therefore shows the list
  // exactly as the lock left it, before the agent or the end of the session changed anything.
  ASSERT_TRUE(snapshot.is_array()) << "the object form is rewritten as a plain array";
  EXPECT_EQ(task_of(snapshot, "2")["status"], "in_progress");
  EXPECT_EQ(task_of(snapshot, "2")["lock_head_sha"], *head);

  // After the session: taken back from "pending" and handed to verification; the agent's
  // change to the other task is kept (each write re-reads the list).
  oj list = read_list();
  // The final state comes from two writers. The agent set "pending" here, then the session wrote
  // its own status over it, together with `passes` and the session id.
  oj task = task_of(list, "2");
  EXPECT_EQ(task["status"], "awaiting_verification");
  EXPECT_EQ(task["passes"], false);
  EXPECT_EQ(task["session_id"], "sess-1");
  // Found with the number 1, although the agent's step named it "1". That `reviewed` is still
  // there shows that the session did not write back a list it had read before the agent's edit.
  EXPECT_EQ(task_of(list, 1)["reviewed"], true);
  EXPECT_EQ(task_of(list, 1)["status"], "completed");
  EXPECT_FALSE(std::filesystem::exists(project.path() / ".kelvory" / "locks" / "feature_2.lock"));

  auto locked = events_of("feature_locked");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0], (oj{{"agent_id", "agent_0"}, {"feature_id", "2"}, {"description", "用户注册"}}));
  EXPECT_EQ(events_of("feature_unlocked"),
            (std::vector<oj>{{{"agent_id", "agent_0"}, {"feature_id", "2"}, {"status", "awaiting_verification"}, {"passes", false}}}));
  auto types = event_types();
  // The position of the first event of a type; a smaller number means it was heard earlier.
  auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  EXPECT_LT(at("feature_locked"), at("agent_start"));
  EXPECT_LT(at("tool_call"), at("feature_unlocked"));
  EXPECT_TRUE(events_of("memory_extraction").empty()) << "the task is not accepted yet: nothing to learn";

  // The prompt's sections, in their order.
  const std::string prompt = last_prompt();
  // These pieces are searched in sequence. Each is long enough to fix the layout around it, such
  // as the status shown beside the dependency (#1 is done) or the counts worked out from the list:
  // two tasks, one completed, one left.
  const std::vector<std::string> in_order = {
      "开始新的编码 session。", "## 项目状态", "## 重要文件路径", "- Feature 列表: `.kelvory/feature-list.json`",
      "`.kelvory/project-progress.json`", "## 项目结构（主要目录）\n```\n项目结构:", "📄 README.md",
      "## 当前进度\n- 任务总数: 2\n- 已完成: 1\n- 剩余: 1", "## 本次要实现的任务\n[Agent agent_0]",
      "### Feature #2: 用户注册\nPriority: 2\n依赖: #1 (已完成)\n验收步骤:\n  - 打开注册页\n  - 提交表单",
      "## 请开始工作：\n1.", "7. ", "**重要提示**：\n- 你是 agent_0，负责 Feature #2", "## TIP 文件读取成本提示",
      "## 验证与自动修复（必须遵守）", "## 执行合约（必须严格遵守）\n### 作用范围\n- 仅允许优先修改以下文件：\n  - src/register.py"};
  // The search for a piece starts behind the end of the one before it. A piece that occurs only
  // earlier in the prompt thus counts as missing, which is how the order is proved and not just
  // the presence.
  size_t from = 0;
  for (const auto& part : in_order) {
    size_t found = prompt.find(part, from);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n--- prompt ---\n" << prompt;
    from = found + part.size();
  }
  EXPECT_EQ(prompt.find("## 对话上下文"), std::string::npos) << "no chat block for a task from the list";
}

// The agent can write what it likes into its own record, but it cannot accept its own work:
// whether it leaves "failed", "completed" or a number as status, the finished session ends in
// awaiting_verification with `passes` false. A stop gives other results, and so does a record that
// is gone.
TEST_F(CodingSessionTest, WhatTheAgentWritesIntoItsTaskIsTakenBack) {
  struct Case {
    const char* name;
    oj steps;
    oj status;  // null: the record is gone
    bool handed_over;
    bool stopped = false;
  };
  // Written afresh for each case, so that edits of one case do not reach the next. Task 1 has
  // passed already, which leaves task 2 as the one to be chosen.
  const oj both = oj::array({{{"id", 1}, {"description", "a"}, {"passes", true}}, {{"id", 2}, {"description", "b"}}});
  // Compare the two stop cases. After a stop, "pending" is put back to in_progress, since the task
  // was not finished, while "completed" stays as the agent wrote it. In neither case is the task
  // handed over.
  std::vector<Case> cases = {
      {"pending", {set_task("2", {{"status", "pending"}})}, "awaiting_verification", true},
      {"passes true and completed", {set_task("2", {{"passes", true}, {"status", "completed"}})}, "awaiting_verification",
       true},
      {"passes as text", {set_task("2", {{"passes", "true"}, {"status", "done"}})}, "awaiting_verification", true},
      {"status not text", {set_task("2", {{"status", 3}})}, "awaiting_verification", true},
      {"failed", {set_task("2", {{"status", "failed"}})}, "awaiting_verification", true},
      {"pending, then a stop", {set_task("2", {{"status", "pending"}})}, "in_progress", false, true},
      {"completed, then a stop", {set_task("2", {{"status", "completed"}})}, "completed", false, true},
      {"task removed", {{{"write", {{"path", ".kelvory/feature-list.json"}, {"text", "[{\"id\": 1, \"passes\": true}]"}}}}},
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_list(both);
    clear_events();
    // Both flags are set before the session starts. The second still holds the stop of the case
    // before, and without the reset the agent of this case would not be run to its answer.
    stop_after_session = c.stopped;
    stop_now = false;
    agent.set_scenario({{"turns", {agent_turn(c.steps, "done")}}});
    oj result = run();
    oj task = task_of(read_list(), 2);
    // A task the agent deleted is not put back by the session. The unlock event is still sent,
    // with null as its status.
    if (c.status.is_null()) {
      EXPECT_TRUE(task.is_null());
    } else {
      EXPECT_EQ(task["status"], c.status);
      if (c.handed_over) {
        EXPECT_EQ(task["passes"], false);
      } else {
        // Asks through task_passes because the record may have no `passes` field at all when
        // nothing was handed over. After a handover the field is there and a plain false.
        EXPECT_FALSE(task_lists::task_passes(task));
      }
      EXPECT_FALSE(task.contains("lock_head_sha")) << "no repository, no commit to record";
    }
    EXPECT_EQ(result["features_completed"], c.handed_over ? oj::array({2}) : oj::array());
    EXPECT_EQ(events_of("feature_unlocked"),
              (std::vector<oj>{{{"agent_id", "agent_0"}, {"feature_id", 2}, {"status", c.status}, {"passes", false}}}));
    EXPECT_TRUE(events_of("memory_extraction_skipped").empty()) << "memory is asked after acceptance";
    // The key marks a handover and not the use of tools: the agents of these cases make no tool
    // call, yet the key is there whenever the task was handed over.
    EXPECT_EQ(result.contains("tool_calls"), c.handed_over);
  }
}

// Covers the ways a session can end before any agent starts. Common to them is that the list stays
// byte for byte the same, no lock event is sent and no runner is made.
TEST_F(CodingSessionTest, NoSessionRunsWithoutATaskItMayLock) {
  // Each task is out of reach for a reason of its own: the first is done, the second is locked by
  // agent_1 below, and the id of the third has a slash and so cannot name a lock file.
  const oj tasks = oj::array({{{"id", 1}, {"description", "done"}, {"passes", true}},
                              {{"id", 2}, {"description", "held"}, {"priority", 1}},
                              {{"id", "x/y"}, {"description", "bad id"}, {"priority", 2}}});
  write_list(tasks);
  // The same ids in the issue list. A lock goes by the id and not by the list, so the one on task
  // 2 blocks the issue task 2 as well.
  write_list(tasks, "issue-task-list.json");
  const std::string before = qvtest::read_file(list_file());
  FeatureLock other(project.path());
  // Kept in a variable up to the end of the test, where the last check wants this lock still to
  // stand.
  FeatureLock::Held held = other.acquire(2, "agent_1");
  ASSERT_TRUE(held);

  struct Case {
    const char* name;
    std::string file;
    oj forced;
    oj expected;
  };
  // The result of a session that never came to run an agent. It has no `cost_usd` key, unlike the
  // result of a session that locked its task and was then stopped, which reports a cost of 0.0.
  auto shape = [](bool success, const std::string& summary, const oj& attempted, bool conflict) {
    return oj{{"success", success}, {"tokens_used", 0}, {"features_completed", oj::array()}, {"summary", summary},
              {"attempted_feature_id", attempted}, {"lock_conflict", conflict}};
  };
  // Only an absent list counts as a failure; having nothing to do is a success. A conflict is
  // reported when the task asked for by id is locked. Without a forced id, the locked task 2 is
  // passed over and the choice falls on "x/y", so the last case has no conflict. A forced "2"
  // comes back as the stored number 2.
  std::vector<Case> cases = {
      {"missing file", "missing.json", nullptr, shape(false, "missing.json 不存在", nullptr, false)},
      {"a path, not a file name", "../feature-list.json", nullptr, shape(false, "../feature-list.json 不存在", nullptr, false)},
      {"forced id not in the list", "feature-list.json", 9, shape(true, "指定任务 #9 不存在或已完成", nullptr, false)},
      {"forced id already done", "feature-list.json", "1", shape(true, "指定任务 #1 不存在或已完成", nullptr, false)},
      {"forced task locked by another agent", "feature-list.json", "2",
       shape(true, "[agent_0] Feature #2 已被其他 agent 锁定", 2, true)},
      {"issue task locked by another agent", "issue-task-list.json", 2,
       shape(true, "[agent_0] Issue 修复任务 #2 已被其他 agent 锁定", 2, true)},
      {"selected id names no lock file", "feature-list.json", nullptr,
       shape(true, "[agent_0] Feature #x/y 的 id 无法用作锁名，未执行", "x/y", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoderOptions options;
    options.feature_file_name = c.file;
    options.forced_feature_id = c.forced;
    EXPECT_EQ(run(std::move(options)), c.expected);
  }
  // A null record means the fake tool was not started even once.
  EXPECT_TRUE(agent.record().is_null()) << "no agent started";
  EXPECT_EQ(runners_created.load(), 0);
  EXPECT_EQ(qvtest::read_file(list_file()), before) << "nothing written";
  EXPECT_TRUE(events_of("feature_locked").empty());
  EXPECT_TRUE(other.is_locked(2)) << "the other agent's lock stands";
}

TEST_F(CodingSessionTest, TwoAgentsAtOnceKeepEachOthersWrites) {
  // Two sessions of one project on one list, overlapping: each writes only its own task, on
  // the list as it is at that moment.
  write_list(oj::array({{{"id", 1}, {"description", "first"}}, {{"id", 2}, {"description", "second"}}}));
  // One scenario serves both sessions, which are told apart by the task heading in their prompts.
  // The sleeps overlap them: the second ends about half a second before the first, so the first
  // does its final write on a list already changed. Writing back a list read at its start would
  // undo the status of task 2.
  agent.set_scenario(
      {{"by_prompt",
        {{{"contains", "Feature #1:"},
          {"scenario", {{"turns", {agent_turn(oj::array({{{"sleep_ms", 600}}}), "one", "s-1")}}}}},
         {{"contains", "Feature #2:"},
          {"scenario", {{"turns", {agent_turn(oj::array({{{"sleep_ms", 100}}}), "two", "s-2")}}}}}}}});
  // Each thread writes one of these, and they are read after both joins, so no lock is needed.
  oj first, second;
  std::thread a([&] {
    CoderOptions options;
    options.forced_feature_id = 1;
    first = run(std::move(options));
  });
  std::thread b([&] {
    CoderOptions options;
    options.agent_id = "agent_1";
    options.forced_feature_id = 2;
    second = run(std::move(options));
  });
  a.join();
  b.join();
  EXPECT_EQ(first["features_completed"], oj::array({1}));
  EXPECT_EQ(second["features_completed"], oj::array({2}));
  oj list = read_list();
  for (const auto& [id, session] : {std::pair{1, "s-1"}, std::pair{2, "s-2"}}) {
    EXPECT_EQ(task_of(list, id)["status"], "awaiting_verification") << id;
    EXPECT_EQ(task_of(list, id)["session_id"], session) << id;
  }
}

TEST_F(CodingSessionTest, AgentsStartingTogetherTakeDifferentTasks) {
  // Three agents read the list at the same moment and all would choose task 1: the ones that
  // lose its lock take the next free task instead of ending without one.
  write_list(oj::array({{{"id", 1}, {"description", "a"}, {"priority", 1}},
                        {{"id", 2}, {"description", "b"}, {"priority", 2}},
                        {{"id", 3}, {"description", "c"}, {"priority", 3}}}));
  // The pause keeps each lock held while the others are still choosing. With an instant answer,
  // one agent could finish before the next one looks, and no lock would be contested.
  agent.set_scenario({{"turns", {agent_turn(oj::array({{{"sleep_ms", 300}}}), "done")}}});
  // One lock manager is shared by the three sessions, in place of the one each would otherwise get
  // by itself.
  auto locks = std::make_shared<FeatureLock>(project.path());
  std::vector<oj> results(3);
  // Holds the threads until all three have arrived, so that they read the list as close together
  // as possible.
  std::latch start(3);
  std::vector<std::thread> agents;
  // `i` is captured by value because the loop goes on changing it. `results` has its full size
  // from the start, so each thread writes its own element and the vector never moves.
  for (int i = 0; i < 3; ++i)
    agents.emplace_back([&, i] {
      CoderOptions options;
      options.agent_id = "agent_" + std::to_string(i);
      options.lock_manager = locks;
      options.mode = "parallel";
      start.arrive_and_wait();
      results[static_cast<size_t>(i)] = run(std::move(options));
    });
  for (auto& a : agents) a.join();
  std::set<std::string> taken;
  for (const auto& result : results) {
    // Losing a lock is no conflict here: the agent was free to choose and went on to another task.
    // The three ids are then collected in a set, where a task taken twice would show up as a
    // missing entry.
    EXPECT_EQ(result["lock_conflict"], false) << result.dump();
    ASSERT_EQ(result["features_completed"].size(), 1u) << result.dump();
    taken.insert(result["features_completed"][0].dump());
  }
  EXPECT_EQ(taken, (std::set<std::string>{"1", "2", "3"}));
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(task_of(read_list(), id)["status"], "awaiting_verification") << id;
}

TEST_F(CodingSessionTest, AStopLeavesTheTaskInProgressAndAFailedRunFreesIt) {
  write_list(oj::array({{{"id", 1}, {"description", "a"}, {"status", "pending"}}}));
  // An answer that must not be used: the stop is asked from the start, and the null record further
  // down shows that the tool was not run.
  agent.set_scenario({{"turns", {agent_turn(oj::array(), "never")}}});
  CoderOptions options;
  options.should_stop = [] { return true; };
  oj result = run(std::move(options));
  // The task was locked, so it is named as attempted and the cost is present as 0.0. Nothing was
  // handed over, hence no `tool_calls` key. A stop is still a success and not an error.
  EXPECT_EQ(result, (oj{{"success", true},
                        {"tokens_used", 0},
                        {"cost_usd", 0.0},
                        {"features_completed", oj::array()},
                        {"summary", ""},
                        {"attempted_feature_id", 1},
                        {"lock_conflict", false}}));
  EXPECT_EQ(task_of(read_list(), 1)["status"], "in_progress");
  EXPECT_TRUE(agent.record().is_null());
  EXPECT_EQ(events_of("feature_unlocked"),
            (std::vector<oj>{{{"agent_id", "agent_0"}, {"feature_id", 1}, {"status", "in_progress"}, {"passes", false}}}));

  // A task the user asked a chat window to run now goes to verification even when stopped.
  write_list(oj::array({{{"id", 1}, {"description", "a"}, {"source_type", "chat_execute_now"}}}));
  CoderOptions chat;
  chat.should_stop = [] { return true; };
  // Forced by text while the list stores a number; the result gives the id back as stored, 1.
  chat.forced_feature_id = "1";
  EXPECT_EQ(run(std::move(chat))["features_completed"], oj::array({1}));
  EXPECT_EQ(task_of(read_list(), 1)["status"], "awaiting_verification");

  // The agent's model call fails for good: the error reaches the caller, the lock goes, the
  // run state forgets the task, and the task is free to be changed and taken again: pending,
  // or pending_retry with its retry count when verification had sent it back. The same error
  // after a stop was asked leaves it in progress, as the stop does.
  const oj failing_turn = oj::array({{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}});
  // The three ways a task can be left after a failed run. `stop_asked` decides whether a stop
  // comes together with the error, and `status_after` is what the list must then hold.
  struct FailedCase {
    const char* name;
    oj task;
    bool stop_asked;
    oj status_after;
  } failed_cases[] = {
      {"pending", {{"id", 1}, {"description", "a"}}, false, "pending"},
      {"sent back by verification", {{"id", 1}, {"description", "a"}, {"status", "pending_retry"}, {"retry_count", 2}},
       false, "pending_retry"},
      {"a stop asked meanwhile", {{"id", 1}, {"description", "a"}}, true, "in_progress"},
  };
  for (const FailedCase& c : failed_cases) {
    SCOPED_TRACE(c.name);
    write_list(oj::array({c.task}));
    // `turns` is a list of turns and a turn is itself a list of steps, hence the array around an
    // array.
    agent.set_scenario({{"turns", oj::array({failing_turn})}});
    auto state = std::make_shared<ProjectState>("p", project.path(), ProjectState::Counters{});
    CoderOptions failing;
    failing.project_state = state;
    {
      // Needed for the stop callback as well as for order: it searches the events for an error,
      // and one left from the case before would stop the third case before its agent had started.
      std::lock_guard lock(mu);
      events.clear();
    }
    // The stop comes as the tool reports its failure.
    failing.should_stop = [this, asked = c.stop_asked] {
      // The session calls this between events, when on_event has given the lock back.
      std::lock_guard lock(mu);
      return asked && std::any_of(events.begin(), events.end(), [](const oj& e) { return e.value("type", "") == "error"; });
    };
    EXPECT_THROW(run(std::move(failing)), CLIAPIError);
    const oj task = task_of(read_list(), 1);
    EXPECT_EQ(task["status"], c.status_after) << task.dump();
    EXPECT_EQ(task.value("passes", false), false);
    // Read with 0 as default on both sides, so a task that never had a count compares 0 with 0,
    // and the one sent back must still have its 2.
    EXPECT_EQ(task.value("retry_count", 0), c.task.value("retry_count", 0)) << "the retry count is kept";
    EXPECT_FALSE(FeatureLock(project.path()).is_locked(1));
    EXPECT_TRUE(state->current_feature_id().is_null());
  }
}

// What each agent tool does in a coding session: the scenario of a session that answers
// `answer`, and the variable that tells the tool which provider instance it works for.
struct SessionTool {
  // The kind of agent tool, used both to set up the fake and as the type of the provider
  // instances.
  std::string type;
  // Claude is recognised by its base URL, the other two by their key. The test picks the matching
  // value of each instance when it builds the scenario and when it counts the starts.
  std::string provider_variable;
  std::function<oj(const std::string& answer)> answering;
};

// The answers differ in form, as each tool has its own output lines, but report the same usage of
// 100 and 20 tokens. That lets one test body check all three tools with the same numbers.
std::vector<SessionTool> session_tools() {
  return {
      {"claude", "ANTHROPIC_BASE_URL",
       [](const std::string& answer) { return oj{{"turns", {agent_turn(oj::array(), answer)}}}; }},
      {"codex", "OPENAI_API_KEY",
       [](const std::string& answer) {
         return oj{{"steps",
                    {out_step({{"type", "thread.started"}, {"thread_id", "thread-2"}}),
                     out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", answer}}}}),
                     out_step({{"type", "turn.completed"},
                               {"usage", {{"input_tokens", 100}, {"cached_input_tokens", 0}, {"output_tokens", 20}}}})}}};
       }},
      {"gemini", "GEMINI_API_KEY",
       [](const std::string& answer) {
         return oj{{"steps",
                    {out_step({{"type", "init"}, {"session_id", "g-sess-2"}, {"model", "gemini-2.5-pro"}}),
                     out_step({{"type", "message"}, {"role", "assistant"}, {"content", answer}}),
                     out_step({{"type", "result"},
                               {"status", "success"},
                               {"stats", {{"input_tokens", 100}, {"output_tokens", 20}}}})}}};
       }},
  };
}

// Repeats the same story for each tool: the first instance fails until its tries are used up, an
// instance of another type is passed over, and the next of the same type finishes the task. The
// result must look like that of an ordinary session.
TEST_F(CodingSessionTest, ASessionThatCannotRunOnItsProviderStartsAgainOnTheFallback) {
  for (const SessionTool& tool : session_tools()) {
    SCOPED_TRACE(tool.type);
    qvtest::FakeAgent fake(tool.type);
    // Gives every start of the tool its own record file, so the starts can be counted afterwards;
    // with a single file, later ones would cover the earlier.
    qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (fake.dir() / "start_%p.json").string()};
    // The primary's vendor API is overloaded (the tool reports it as it does, without tries of
    // its own); the fallback of the same type answers; the one of another type is left out.
    auto instance = [&](const std::string& id, const std::string& type) {
      // URL and key are both derived from the id, so whichever variable a tool receives tells
      // which instance it was started for. For "codex-a1" the key is "key-codex-a1".
      return oj{{"id", id}, {"type", type}, {"name", id}, {"model", "m"},
                {"base_url", "https://" + id + ".example"}, {"api_key", "key-" + id}};
    };
    // Ids of each tool's own (the breakers of the instances live as long as the process).
    const std::string a1 = tool.type + "-a1", a2 = tool.type + "-a2", x1 = tool.type + "-x1";
    const std::string other = tool.type == "claude" ? "gemini" : "claude";
    qvtest::set_provider_instances(
        nlohmann::json::parse(oj::array({instance(a1, tool.type), instance(x1, other), instance(a2, tool.type)}).dump()),
        a1);
    const std::string primary_value = tool.type == "claude" ? "https://" + a1 + ".example" : "key-" + a1;
    const std::string fallback_value = tool.type == "claude" ? "https://" + a2 + ".example" : "key-" + a2;
    const oj overloaded = oj::array({{{"api_error", {{"status", 503}, {"message", "Service Unavailable"}, {"retries", 0}}}}});
    const oj failing = tool.type == "claude" ? oj{{"turns", oj::array({overloaded})}} : oj{{"steps", overloaded}};
    fake.set_scenario({{"by_env", {{tool.provider_variable, {{primary_value, failing},
                                                             {fallback_value, tool.answering("done on a2")}}}}}});
    // The task brings a saved session id. It is a value that can be searched for in the arguments
    // of the fallback's start, where it must not appear.
    write_list(oj::array({{{"id", 1}, {"description", "a"}, {"session_id", "saved-on-a1"}}}));
    clear_events();

    CoderOptions options;
    options.provider_instance_id = a1;
    // The instance of the other type stands first on purpose. It has to be skipped without a start
    // and without being counted, so that a2 is the first real fallback.
    options.fallback_provider_ids = {x1, a2};
    const int runners_before = runners_created;
    oj result = run(std::move(options));
    EXPECT_EQ(result["summary"], "done on a2");
    EXPECT_EQ(result["features_completed"], oj::array({1}));
    EXPECT_EQ(result["tokens_used"], 120);
    EXPECT_EQ(task_of(read_list(), 1)["status"], "awaiting_verification");
    // A runner is made per provider and not per try: the six tries on the primary share one
    // runner, and the fallback has the second.
    EXPECT_EQ(runners_created - runners_before, 2);

    // The requests: the runner's six tries on the primary, then one start on the fallback, a
    // new session (the saved one is the primary's).
    std::map<std::string, int> starts;
    std::map<std::string, int64_t> requests;
    bool fallback_resumed = false;
    for (const auto& entry : std::filesystem::directory_iterator(fake.dir())) {
      if (entry.path().filename().string().rfind("start_", 0) != 0) continue;
      const oj record = oj::parse(qvtest::read_file(entry.path()));
      const std::string value = record["env"].value(tool.provider_variable, "");
      ++starts[value];
      // Added up over the starts of one instance. The scenario allows no retries inside the tool,
      // so six starts make six requests; tries of the tool's own would push this number above the
      // number of starts.
      requests[value] += record.value("vendor_requests", int64_t{0});
      if (value == fallback_value)
        for (const auto& arg : record["argv"]) fallback_resumed = fallback_resumed || arg == "saved-on-a1";
    }
    EXPECT_EQ(starts[primary_value], 6);
    EXPECT_EQ(requests[primary_value], 6);
    EXPECT_EQ(starts[fallback_value], 1);
    EXPECT_EQ(starts.size(), 2u) << "no start for the instance of another type";
    EXPECT_FALSE(fallback_resumed);

    // The task log names the instance that took the task on, before its session's answer.
    const std::vector<oj> fallbacks = events_of("provider_fallback");
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0]["provider_instance_id"], a2);
    EXPECT_EQ(fallbacks[0]["failed_provider_instance_id"], a1);
    EXPECT_EQ(fallbacks[0]["feature_id"], 1);
    // Index 1 of 2 providers: the two are the primary and a2. The skipped instance is in neither
    // number.
    EXPECT_EQ(fallbacks[0]["fallback_index"], 1);
    EXPECT_EQ(fallbacks[0]["total_providers"], 2);
    EXPECT_EQ(fallbacks[0]["reason"], "upstream_error");
    EXPECT_NE(fallbacks[0]["message"].get<std::string>().find("fallback provider " + a2), std::string::npos);
    const std::vector<std::string> types = event_types();
    // The search for the statistics starts at the switch, so only an answer that came after it
    // counts.
    const auto switched = std::find(types.begin(), types.end(), "provider_fallback");
    EXPECT_NE(std::find(switched, types.end(), "agent_stats"), types.end());
  }
}

// Two ways for a provider failure to end a session by exception: no instance is left to try, or a
// stop was asked before the next could start. A refused key is not tried again, so each instance
// used costs exactly one start.
TEST_F(CodingSessionTest, AStoppedOrLastProviderFailureEndsTheSession) {
  qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (agent.dir() / "start_%p.json").string()};
  qvtest::set_provider_instances(
      nlohmann::json::parse(oj::array({{{"id", "a1"}, {"type", "claude"}, {"name", "a1"}, {"base_url", "https://a1.example"}},
                                       {{"id", "a2"}, {"type", "claude"}, {"name", "a2"}, {"base_url", "https://a2.example"}}})
                                .dump()),
      "a1");
  const oj bad_key = oj::array({{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}});
  agent.set_scenario({{"turns", oj::array({bad_key})}});
  write_list(oj::array({{{"id", 1}, {"description", "a"}}}));

  // Every instance fails: the last one's error ends the session.
  CoderOptions both;
  both.provider_instance_id = "a1";
  both.fallback_provider_ids = {"a2"};
  // Caught by hand, since the kind of error is checked too and not only its type.
  try {
    run(std::move(both));
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "invalid_key");
  }
  // One start for a1 and one for a2. The records stay in the folder, which is why the second part
  // of the test expects 3 and not 1.
  EXPECT_EQ(qvtest::entries_named(agent.dir(), "start_"), 2u);
  EXPECT_EQ(events_of("provider_fallback").size(), 1u);

  // A stop asked while the primary failed: no fallback starts.
  clear_events();
  write_list(oj::array({{{"id", 1}, {"description", "a"}}}));
  CoderOptions stopped;
  stopped.provider_instance_id = "a1";
  stopped.fallback_provider_ids = {"a2"};
  // Becomes true once the error event of the primary has been heard. The failure has then
  // happened, but the session has not yet moved on to a2.
  stopped.should_stop = [this] { return !events_of("error").empty(); };
  EXPECT_THROW(run(std::move(stopped)), CLIAPIError);
  EXPECT_EQ(qvtest::entries_named(agent.dir(), "start_"), 3u);
  EXPECT_TRUE(events_of("provider_fallback").empty());
}

// A test task whose agent shows no test run is tried again: session, fix, session, fix, session.
// That makes three sessions and two fixes, with no fix after the last session. The outcome is
// saved as one run, and the task still goes to verification.
TEST_F(CodingSessionTest, ATestTaskGetsThreeSessionsWithFixesAndASavedRun) {
  qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (agent.dir() / "start_%p.json").string()};
  // The sessions run persistently (turns), the fixes one-shot (steps). The agent never runs a
  // recognised test command and its answers hold no test output.
  const oj fix_steps = oj::array({out_step(qvtest::assistant_line({qvtest::text_block("fixed")}, nullptr, "fix-1")),
                                  out_step(qvtest::result_line({{"result", "fixed"}, {"session_id", "fix-1"},
                                                                {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}))});
  // One scenario with two forms: a persistent start plays `turns`, a one-shot start plays `steps`.
  // This is how the same fake gives sessions and fixes different answers.
  agent.set_scenario({{"turns", {agent_turn(oj::array(), "看起来都正常")}}, {"steps", fix_steps}});
  write_list(oj::array({{{"id", 3}, {"description", "首页冒烟"}, {"category", "test"}}}));
  oj result = run();

  // The records of the fake's starts since the last call (they are removed).
  auto take_starts = [&] {
    // Reading also removes the records, so the counts further down cover just the session run
    // since the previous call.
    std::vector<oj> starts;
    for (const auto& entry : std::filesystem::directory_iterator(agent.dir()))
      if (entry.path().filename().string().rfind("start_", 0) == 0) {
        starts.push_back(oj::parse(qvtest::read_file(entry.path())));
        std::filesystem::remove(entry.path());
      }
    return starts;
  };
  size_t sessions = 0, fixes = 0;
  for (const auto& start : take_starts()) {
    bool persistent = false;
    // The option is passed to persistent starts alone and so separates the sessions from the
    // fixes. A fix gets its whole prompt as plain text on its input, which is why `stdin` can be
    // searched directly.
    for (const auto& arg : start["argv"]) persistent = persistent || arg == "--input-format";
    if (persistent) {
      ++sessions;
    } else {
      ++fixes;
      EXPECT_NE(start["stdin"].get<std::string>().find("冒烟测试"), std::string::npos);
      EXPECT_NE(start["stdin"].get<std::string>().find("首页冒烟"), std::string::npos);
    }
  }
  EXPECT_EQ(sessions, 3u);
  EXPECT_EQ(fixes, 2u);
  // One session's 120 tokens plus 15 for each of the two fixes, 150 in all. The three sessions are
  // not added up, which would give 360 before the fixes.
  EXPECT_EQ(result["tokens_used"], 120 + 2 * 15) << "the fixes' tokens are counted";
  EXPECT_EQ(result["features_completed"], oj::array({3}));
  EXPECT_EQ(task_of(read_list(), 3)["status"], "awaiting_verification");

  oj runs = _load_test_runs(project.path())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  const oj& saved = runs[0];
  // rfind with position 0 tests for a prefix; the rest of the id is left open.
  EXPECT_EQ(saved["id"].get<std::string>().rfind("agent_test_feature_3_", 0), 0u);
  EXPECT_EQ(saved["source"], "agent");
  EXPECT_EQ(saved["feature_id"], 3);
  EXPECT_EQ(saved["attempt_count"], 3);
  EXPECT_EQ(saved["framework"], "agent-test");
  ASSERT_EQ(saved["tests"].size(), 1u);
  EXPECT_EQ(saved["tests"][0]["name"], "首页冒烟");
  // No test command was seen and the task was not passed, so the run is recorded as failed, with
  // the task's own description standing in as the name of the single test.
  EXPECT_EQ(saved["tests"][0]["status"], "failed");

  // The same task from the issue list is no test task: one session, no run saved.
  std::filesystem::remove(test_runs_file(project.path()).resolved());
  // The same task with the same category, now in the other list: the list decides whether the
  // extra sessions and the saved run apply.
  write_list(oj::array({{{"id", 3}, {"description", "首页冒烟"}, {"category", "test"}}}), "issue-task-list.json");
  CoderOptions issue;
  issue.feature_file_name = "issue-task-list.json";
  run(std::move(issue));
  EXPECT_EQ(take_starts().size(), 1u);
  EXPECT_TRUE(_load_test_runs(project.path())["runs"].empty());

  // A validation task of the issue list gets one session too, and its run is saved: the
  // acceptance of the validation judges it by that run alone.
  write_list(oj::array({{{"id", "3_validation_1"}, {"description", "业务验证：首页冒烟"}, {"category", "test"},
                         {"validation_for", {"3"}}, {"source", "issue_validation"}}}),
             "issue-task-list.json");
  CoderOptions validation;
  validation.feature_file_name = "issue-task-list.json";
  run(std::move(validation));
  EXPECT_EQ(take_starts().size(), 1u);
  runs = _load_test_runs(project.path())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["feature_id"], "3_validation_1");
  EXPECT_EQ(runs[0]["attempt_count"], 1);
  EXPECT_EQ(runs[0]["tests"][0]["status"], "failed") << "no test ran and the task was not passed";
}

// Checks how a run is built from recorded tool calls without any agent. The last call that counts
// as a test command gives the name, framework and output. If its output cannot be split into
// tests, the run has one entry whose status follows the `passed` argument.
TEST(AgentTestRun, TheLastTestCommandDecidesFrameworkOutputAndTests) {
  // Two texts of 600 characters, one of them with 3 bytes per character in UTF-8. Together they
  // show that the cut counts characters: 500 of them are 500 bytes here but 1500 bytes in the
  // Chinese text.
  const std::string long_output(600, 'x');
  const std::string long_chinese = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "错";
    return s;
  }();
  // Builds a shell record in the form ToolCallRecorder leaves it, with the command lifted out of
  // the input and the result beside it.
  auto shell = [](const std::string& command, const std::string& result) {
    return oj{{"name", "Bash"}, {"input", {{"command", command}}}, {"command", command}, {"result", result}};
  };
  struct Case {
    const char* name;
    oj task;
    oj calls;
    std::string summary;
    bool passed;
    std::string framework;
    oj first_test;  // the fields of the first test to compare
  };
  const oj smoke{{"id", 4}, {"description", "冒烟"}, {"category", "test"}};
  const oj e2e{{"id", "5"}, {"description", "端到端"}, {"category", "e2e"}};
  // In the second case pytest reported a failure, but smoke.sh ran later and decides; the `ls` and
  // the Read call between them are no tests. In the pytest case the first test is passed although
  // the run is not, since the statuses come from the output. For the e2e task the command printed
  // nothing, so the summary serves as the error text.
  std::vector<Case> cases = {
      {"nothing ran, no answer", smoke, oj::array(), "", false, "agent-test",
       {{"name", "冒烟"}, {"status", "failed"}, {"file", "feature-4"}, {"error", "测试执行失败"}}},
      {"the last test command wins over others", smoke,
       oj::array({shell("pytest -q", "1 failed"), {{"name", "Read"}, {"input", {{"file_path", "a"}}}}, shell("ls", "a b"),
                  shell("bash scripts/smoke.sh", "")}),
       "summary text", true, "agent-test", {{"name", "bash scripts/smoke.sh"}, {"status", "passed"}, {"file", "feature-4"}}},
      {"pytest output is parsed", smoke,
       oj::array({shell("python -m pytest -v", "tests/test_a.py::test_one PASSED\ntests/test_a.py::test_two FAILED\n"
                                               "1 failed, 1 passed in 0.50s\n")}),
       "", false, "pytest", {{"name", "tests/test_a.py::test_one"}, {"status", "passed"}}},
      {"e2e task: any command naming e2e, playwright framework", e2e, oj::array({shell("npm run e2e", "")}),
       "all e2e green", false, "playwright", {{"name", "npm run e2e"}, {"status", "failed"}, {"error", "all e2e green"}}},
      {"the error is cut to 500 characters", smoke, oj::array({shell("npm test", long_chinese)}), "", false, "npm-test",
       {{"error", long_chinese.substr(0, 500 * 3)}}},
      {"ascii error cut too", smoke, oj::array({shell("vitest run", long_output)}), "", false, "vitest",
       {{"error", long_output.substr(0, 500)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oj run = build_agent_test_run(c.task, c.calls, c.summary, c.passed, 2);
    EXPECT_EQ(run["framework"], c.framework);
    EXPECT_EQ(run["source"], "agent");
    EXPECT_EQ(run["feature_id"], c.task["id"]);
    EXPECT_EQ(run["attempt_count"], 2);
    EXPECT_EQ(run["target"], c.task["category"]);
    ASSERT_FALSE(run["tests"].empty());
    // Compares just the fields named in the case; whatever else the entry holds is left open.
    for (const auto& [key, value] : c.first_test.items()) EXPECT_EQ(run["tests"][0][key], value) << key;
  }
}

// For characters of several bytes, which the count constructor of std::string cannot repeat.
std::string repeat(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// First the two functions that turn a tool's input and output into text, then the recorder:
// matching results to shell calls, passing events on, clearing, and its limits.
TEST(ToolCallRecords, ShellCallsGetTheirCommandAndTheNextResult) {
  // One value goes through both functions, since they prefer different keys. The expected texts
  // therefore differ wherever a value holds keys of only one kind.
  struct TextCase {
    const char* name;
    oj value;
    std::string command;  // shell_command_text
    std::string result;   // tool_result_text
  };
  // With `script` and `text` present, the command is taken from the first and the result from the
  // second. In the block case, "a" comes from a text block, the image without text is written as
  // JSON, "b" is used as it is and the empty entry is dropped, which gives three lines.
  std::vector<TextCase> cases = {
      {"command key", {{"command", "ls -la"}}, "ls -la", R"({"command": "ls -la"})"},
      {"empty command, then cmd", {{"command", ""}, {"cmd", "pwd"}}, "pwd", R"({"command": "", "cmd": "pwd"})"},
      {"script and text keys", {{"script", "make"}, {"text", "t"}}, "make", "t"},
      {"none of the keys: JSON, non-ASCII kept", {{"路径", "a"}}, R"({"路径": "a"})", R"({"路径": "a"})"},
      {"plain text", "echo hi", "echo hi", "echo hi"},
      {"nothing", nullptr, "", ""},
      {"a number", 42, "42", "42"},
      {"result key", {{"result", {{"stdout", "out"}}}}, R"({"result": {"stdout": "out"}})", "out"},
      {"content blocks", {{"content", oj::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, "b", ""})}},
       R"({"content": [{"type": "text", "text": "a"}, {"type": "image"}, "b", ""]})", "a\n{\"type\": \"image\"}\nb"},
      {"output fields", {{"stdout", "o"}, {"stderr", "e"}, {"text", ""}, {"message", "m"}},
       R"({"stdout": "o", "stderr": "e", "text": "", "message": "m"})", "o\ne\nm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_command_text(c.value), c.command);
    EXPECT_EQ(tool_result_text(c.value), c.result);
  }

  std::vector<oj> passed;
  ToolCallRecorder recorder([&](const oj& event) { passed.push_back(event); });
  auto event = [](const std::string& type, const oj& data) {
    RunnerEvent e;
    e.type = type;
    e.data = data;
    return e;
  };
  // The results carry no id, so they are handed out by waiting order: the first goes to Bash, the
  // second to bash, and the third finds no waiting call and is dropped. Read never waits, which is
  // why its record has no result.
  const std::vector<RunnerEvent> stream = {
      event("tool_call", {{"name", "Bash"}, {"input", {{"command", "pytest"}}}}),
      event("tool_call", {{"name", "Read"}, {"input", {{"file_path", "a.py"}}}}),
      event("tool_call", {{"name", "bash"}, {"input", {{"cmd", "ls"}}}}),
      event("tool_result", {{"result", "the Read result"}}),  // fills the oldest waiting shell call
      event("tool_result", {{"result", "a.py"}}),
      event("tool_result", {{"result", "nobody waits"}}),
      event("agent_text", {{"text", "done"}}),
  };
  for (const auto& e : stream) recorder.handle(e);
  EXPECT_EQ(recorder.records(),
            (oj::array({{{"name", "Bash"}, {"input", {{"command", "pytest"}}}, {"command", "pytest"}, {"result", "the Read result"}},
                        {{"name", "Read"}, {"input", {{"file_path", "a.py"}}}},
                        {{"name", "bash"}, {"input", {{"cmd", "ls"}}}, {"command", "ls"}, {"result", "a.py"}}})));
  ASSERT_EQ(passed.size(), stream.size()) << "every event is passed on";
  EXPECT_EQ(passed[6], stream[6].to_json());
  recorder.clear();
  EXPECT_TRUE(recorder.records().empty());

  // Bounded: the newest records, long inputs and results cut (the result keeps its tail,
  // where a test tool prints its summary).
  ToolCallRecorder bounded;
  // The numbers behind the checks below: Bash, Write, the limit's worth of Reads and a last Bash
  // are three records too many. The first three go, namely Bash, Write and the Read of "0", so the
  // oldest one kept is the Read of "1".
  bounded.handle(event("tool_call", {{"name", "Bash"}, {"input", {{"command", "pytest"}}}}));
  bounded.handle(event("tool_call", {{"name", "Write"}, {"input", {{"content", std::string(10000, 'c')}}}}));
  for (size_t i = 0; i < CODER_MAX_TOOL_CALL_RECORDS; ++i)
    bounded.handle(event("tool_call", {{"name", "Read"}, {"input", {{"file_path", std::to_string(i)}}}}));
  bounded.handle(event("tool_call", {{"name", "Bash"}, {"input", {{"command", "npm test"}}}}));
  // A megabyte with the summary at its very end. Had the dropped pytest call still been waiting,
  // it would have taken this result and the npm call would have stayed without one.
  bounded.handle(event("tool_result", {{"result", std::string(1 << 20, 'x') + "\n3 passed"}}));
  oj kept = bounded.records();
  ASSERT_EQ(kept.size(), CODER_MAX_TOOL_CALL_RECORDS);
  EXPECT_EQ(kept[0]["input"]["file_path"], "1");
  const std::string result = kept.back()["result"];
  EXPECT_EQ(kept.back()["command"], "npm test") << "the dropped shell call no longer takes the result";
  // Leaves up to 100 bytes beyond the limit for whatever the cut adds to the text. The last 9
  // bytes, a line break and "3 passed", must come through unchanged.
  EXPECT_LE(result.size(), CODER_TOOL_RESULT_MAX_BYTES + 100);
  EXPECT_EQ(result.substr(result.size() - 9), "\n3 passed");
  ToolCallRecorder writes;
  // Inputs are cut the other way round: the beginning is kept and "..." added. The limit counts
  // characters, so the Chinese text keeps as many of them as an ASCII text would.
  writes.handle(event("tool_call", {{"name", "Write"}, {"input", {{"content", repeat("写", 5000)}}}}));
  EXPECT_EQ(writes.records()[0]["input"]["content"], repeat("写", CODER_TOOL_INPUT_TEXT_MAX_CHARS) + "...");
}

// Both parts of the prompt can grow without bound, a large project or a long chat, and both are
// limited by characters. The test looks at texts just below and above each limit, with characters
// of several bytes.
TEST(CoderPromptParts, TheListingAndTheChatBlockAreCutByCharacters) {
  // The listing: hidden and generated folders left out, ten children per folder, cut at 2000
  // characters (not bytes).
  qvtest::TempDir small;
  // The folder `a` has eleven files, one more than is shown, so "92" must be absent below.
  // `.kelvory` is listed in spite of its dot, while `.env` and `src/.hidden` are not.
  for (const char* file : {".env", "b.txt", "node_modules/x", ".kelvory/feature-list.json", "src/.hidden", "src/main.py",
                           "dist/out.js", "a/1", "a/2", "a/3", "a/4", "a/5", "a/6", "a/7", "a/8", "a/9", "a/91", "a/92"})
    qvtest::write_file(small.path() / file, "x");
  EXPECT_EQ(get_project_structure(small.path()),
            "项目结构:\n📁 .kelvory/\n  📄 feature-list.json\n📁 a/\n  📄 1\n  📄 2\n  📄 3\n  📄 4\n  📄 5\n  📄 6\n  📄 7\n"
            "  📄 8\n  📄 9\n  📄 91\n📄 b.txt\n📁 src/\n  📄 main.py");
  // A folder that cannot be read gives a line of text for the prompt and no exception.
  EXPECT_EQ(get_project_structure(small.path() / "missing").rfind("（无法获取项目结构: ", 0), 0u);

  struct ListingCase {
    const char* name;
    size_t names;       // files of 40 Chinese characters each
    bool cut;
  };
  // A line of the listing has 42 characters: the icon, a blank, three digits, 36 Chinese
  // characters and the line break. Thirty files make about 1260 characters and sixty about 2520,
  // so only the second passes the limit of 2000.
  for (const ListingCase& c : {ListingCase{"1300 characters, 3900 bytes", 30, false}, ListingCase{"over 2000", 60, true}}) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir project;
    for (size_t i = 0; i < c.names; ++i)
      qvtest::write_file(project.path() / (std::to_string(100 + i) + repeat("文", 36)), "x");
    CoderPromptInput input;
    input.project_dir = project.path();
    input.task = {{"id", 1}, {"description", "d"}};
    const std::string prompt = build_coder_user_message(input);
    const std::string listing = get_project_structure(project.path());
    // The listing is the first fenced block of the prompt. The 4 added skip the fence and its line
    // break, so that `shown` starts with the listing itself.
    const size_t begin = prompt.find("```\n") + 4;
    const size_t end = prompt.find("\n```", begin);
    const std::string shown = prompt.substr(begin, end - begin);
    if (c.cut) {
      EXPECT_EQ(shown, std::string(utf8_prefix(listing, 2000)) + "\n... (更多文件省略)");
    } else {
      // Makes sure the case proves something: the listing is over 2000 bytes, so a limit in bytes
      // would have shortened it.
      EXPECT_GT(listing.size(), 2000u);
      EXPECT_EQ(shown, listing);
    }
  }

  // The chat block: the window's last messages, each cut at 2000 characters, within 8000.
  oj window_messages;
  std::vector<std::string> asked;
  // Puts a loader in place of the chat history that returns the last `limit` messages and notes
  // what it was asked for. It holds references to the locals above, which have to outlive its use.
  make_process_object<RunnerHistoryHooks>(RunnerHistoryHooks{
      .load_conversations = [&](const std::filesystem::path&, const std::string& module, const std::string& window,
                                int64_t limit) {
        asked.push_back(module + "/" + window + "/" + std::to_string(limit));
        oj page = oj::array();
        size_t from = window_messages.size() > static_cast<size_t>(limit) ? window_messages.size() - limit : 0;
        for (size_t i = from; i < window_messages.size(); ++i) page.push_back(window_messages[i]);
        return page;
      }});
  const oj chat_task{{"id", 1}, {"source_type", "chat_execute_now"}, {"origin_module", "qa"}, {"origin_window_id", "win_1"}};
  auto with_origin = [&](const char* key, const char* value) {
    oj task = chat_task;
    task[key] = value;
    return task;
  };
  auto message = [](const std::string& role, const oj& content) { return oj{{"role", role}, {"content", content}}; };
  const std::string head = "## 对话上下文（用户在聊天窗口中的完整讨论）";
  const std::string earlier = "\n...(更早的对话已省略)";
  // One message more than is shown. The block asks for 21 and prints 20: the extra one, m0, only
  // tells that there was something earlier, which adds the closing note.
  oj twenty_one = oj::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back(message("user", "m" + std::to_string(i)));
  std::string last_twenty;
  for (int i = 1; i < 21; ++i) last_twenty += "\n**用户**: m" + std::to_string(i) + "\n";
  // Each of these is cut to 2000 characters, and with its label, the cut mark and the line break
  // comes to 2016. Three need 6048 and fit into 8000, a fourth would bring 8064, so three are
  // expected and then the note about earlier ones.
  oj long_ones = oj::array();
  for (int i = 0; i < 5; ++i) long_ones.push_back(message("assistant", repeat("长", 2100)));
  const std::string cut_line = "**AI**: " + repeat("长", 2000) + "...(截断)\n";

  struct ChatCase {
    const char* name;
    oj task;
    oj messages;
    std::string expected;
  };
  // An origin that is not a plain name gives no block at all, so a task cannot lead the reader to
  // another folder. Messages without content, such as the tool's and the last user's, leave no
  // empty entry behind.
  std::vector<ChatCase> cases = {
      {"not from a chat window", {{"id", 1}}, oj::array({message("user", "x")}), ""},
      {"window id is a path", with_origin("origin_window_id", "../win"), oj::array({message("user", "x")}), ""},
      {"module is a path", with_origin("origin_module", "qa/../x"), oj::array({message("user", "x")}), ""},
      {"roles, blocks and empty messages",
       chat_task,
       oj::array({message("user", "做个登录页"), message("assistant", oj::array({{{"type", "text"}, {"text", "好的"}}})),
                  message("tool", ""), oj{{"role", "user"}}}),
       head + "\n**用户**: 做个登录页\n\n**AI**: 好的\n"},
      {"2000 characters stay whole", chat_task, oj::array({message("user", repeat("字", 2000))}),
       head + "\n**用户**: " + repeat("字", 2000) + "\n"},
      {"more than 20 messages", chat_task, twenty_one, head + last_twenty + earlier},
      {"long messages within 8000", chat_task, long_ones, head + "\n" + cut_line + "\n" + cut_line + "\n" + cut_line + earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_messages = c.messages;
    asked.clear();
    std::string block = build_chat_context_block(std::filesystem::temp_directory_path(), c.task);
    EXPECT_EQ(block, c.expected);
    // The limit covers the whole block, with its heading and the closing note, and not only the
    // messages.
    EXPECT_LE(utf8_length(block), CODER_CHAT_BLOCK_MAX_CHARS);
    if (c.expected.empty()) {
      EXPECT_TRUE(asked.empty()) << "a window that names no file is not read";
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{"qa/win_1/21"});
    }
  }
}

TEST(CoderPromptParts, VerificationCommandsAndListLabels) {
  qvtest::TempDir project;
  // The task is the same for both lists; the file name alone decides which labels the prompt uses.
  auto prompt_for = [&](const std::string& file_name) {
    CoderPromptInput input;
    input.project_dir = project.path();
    input.task = {{"id", 5}, {"description", "修复登录"}};
    input.feature_file_name = file_name;
    return build_coder_user_message(input);
  };
  auto contains = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };

  // The flat settings first; an empty build or lint command comes from the metadata's
  // verification, distinct commands sorted, a word list written as one shell line.
  ProjectConfig(project.path()).update({{"validation", {{"test_command", "pytest -q"}, {"lint_command", ""}}}});
  // The same lint command stands at two places and must appear once. The folder "web app" and the
  // word "src dir" have blanks, so they must come out quoted in the shell line.
  qvtest::write_file(project.path() / ".kelvory" / "project-meta.json",
                     oj{{"verification",
                         {{"frontend", {{"build_command", "npm run build"}, {"workdir", "web app"}}},
                          {"backend", {{"build_command", {"python", "-m", "compileall", "src dir"}}, {"lint_command", "ruff ."}}},
                          {"build_command", "make"},
                          {"lint_command", "ruff ."}}}}
                         .dump());
  std::string prompt = prompt_for("feature-list.json");
  EXPECT_TRUE(contains(prompt, "- **构建验证**：`cd 'web app' && npm run build && make && python -m compileall 'src dir'`"))
      << prompt;
  EXPECT_TRUE(contains(prompt, "- **Lint 检查**：`ruff .`"));
  EXPECT_TRUE(contains(prompt, "- **测试**：`pytest -q`"));
  EXPECT_TRUE(contains(prompt, "- Feature 列表: `.kelvory/feature-list.json`"));
  // The task has no priority of its own and is shown with 1.
  EXPECT_TRUE(contains(prompt, "### Feature #5: 修复登录\nPriority: 1"));

  // The new validation settings have a build command but no test command. The first now wins over
  // the three from the metadata, as one line joined from its words; the second shows as a missing
  // line for tests.
  ProjectConfig(project.path()).update({{"validation", {{"build_command", {"cargo", "build"}}}}});
  prompt = prompt_for("issue-task-list.json");
  EXPECT_TRUE(contains(prompt, "- **构建验证**：`cargo build`")) << "the settings' command wins";
  EXPECT_FALSE(contains(prompt, "- **测试**：")) << "no test command, no line";
  EXPECT_TRUE(contains(prompt, "- Issue 任务列表: `.kelvory/issue-task-list.json`"));
  EXPECT_TRUE(contains(prompt, "### Issue 修复任务 #5: 修复登录"));
  EXPECT_TRUE(contains(prompt, "负责 Issue 修复任务 #5"));
}

// The engine with a pipeline that accepts each claimed task (so a run goes on to the next);
// `claimed` gets the ids each session claimed.
Orchestrator& make_accepting_engine(std::vector<oj>* claimed = nullptr) {
  // Stands in for verification: without it the claimed tasks would stay in awaiting_verification
  // and the run would not get past them. `claimed` is kept as a bare pointer, so the caller's
  // vector has to live until the run has ended.
  OrchestratorOptions options;
  options.pipeline = [claimed](PipelineInput input) -> http::Task<PipelineOutcome> {
    if (claimed) claimed->push_back(input.session.features_completed);
    for (const auto& id : input.session.features_completed)
      task_lists::modify_list(input.feature_list, [&](oj& list) {
        // The result is used without a test for null, so a claimed id must still be in the list at
        // this point.
        oj* task = task_lists::find_task(list, id);
        (*task)["status"] = "completed";
        (*task)["passes"] = true;
        return true;
      });
    co_return PipelineOutcome{input.session.features_completed};
  };
  // The engine becomes the process-wide one, and the reference returned is to that instance, not
  // to one the caller owns.
  make_process_object<Orchestrator>(std::move(options));
  return orchestrator();
}

// Starts the project "p" and waits until its run has ended (at most a minute).
void run_to_the_end(Orchestrator& engine, const std::filesystem::path& project) {
  // A coroutine that captures by reference. That holds because block_on below waits for its end
  // before this function, and with it the captured arguments, goes away.
  auto scenario = [&]() -> http::Task<void> {
    StartOutcome started = co_await engine.start_project("p", project, "build it");
    EXPECT_TRUE(started.started) << started.error;
    // 3000 rounds of 20 ms are the minute. If it runs out, the loop just ends; the status check
    // that the callers make afterwards then fails the test.
    for (int i = 0; i < 3000; ++i) {
      auto status = engine.get_project_status("p");
      if (status && (*status == "completed" || *status == "failed" || *status == "paused")) break;
      co_await http::sleep_for(20ms);
    }
  };
  http::block_on(scenario());
}

// The session is not called directly here: the engine chooses its own, with no options from the
// test. What is checked is the joint work of loop, session and pipeline, three tasks one after the
// other, each in a new session.
TEST(CodingSessionEngine, TheSerialLoopRunsTheDefaultSessionOverAThreeTaskProject) {
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::use_offline_prices();
  qvtest::TempDir project;
  oj tasks = oj::array();
  // The priority equals the id, which fixes the order in which the tasks are taken and makes the
  // lists of claimed and locked ids comparable.
  for (int id = 1; id <= 3; ++id)
    tasks.push_back({{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id}, {"passes", false}});
  task_lists::save_list(project.path(), task_lists::TaskList::feature, tasks);
  qvtest::write_file(project.path() / ".kelvory" / "project-meta.json", "{}");

  // One scenario file for the project: each session is told by the task in its prompt.
  qvtest::FakeAgent agent;
  oj by_prompt = oj::array();
  for (int id = 1; id <= 3; ++id) {
    const std::string n = std::to_string(id);
    // Each session finds its scenario by the heading of its task and writes a file and a session
    // id with that number. A mix-up of the sessions would show in the files and in the stored ids.
    by_prompt.push_back(
        {{"contains", "### Feature #" + n + ":"},
         {"scenario",
          {{"turns",
            {agent_turn(oj::array({{{"write", {{"path", "src/task" + n + ".py"}, {"text", "# task " + n + "\n"}}}},
                                   set_task(n, {{"passes", true}})}),
                        "task " + n + " done", "sess-" + n)}}}}});
  }
  agent.set_scenario({{"by_prompt", by_prompt}});

  // A pipeline that accepts each claimed task, so the run goes on to the next.
  std::vector<oj> claimed;
  Orchestrator& engine = make_accepting_engine(&claimed);
  // Guards `heard`, which the listener may fill from a thread of the engine while the test waits.
  std::mutex mu;
  std::vector<oj> heard;
  auto registration = engine.listener_context("p", [&](const oj& e) {
    std::lock_guard lock(mu);
    heard.push_back(e);
  });
  run_to_the_end(engine, project.path());
  EXPECT_EQ(engine.get_project_status("p"), "completed");
  EXPECT_EQ(claimed, (std::vector<oj>{oj::array({1}), oj::array({2}), oj::array({3})}));
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(qvtest::read_file(project.path() / ("src/task" + std::to_string(id) + ".py")),
              "# task " + std::to_string(id) + "\n");
    oj task = task_of_list(project.path(), id);
    EXPECT_EQ(task["status"], "completed");
    EXPECT_EQ(task["session_id"], "sess-" + std::to_string(id));
  }
  std::vector<oj> locked;
  {
    std::lock_guard lock(mu);
    for (const auto& e : heard)
      if (e.value("type", "") == "feature_locked") locked.push_back(e["data"]["feature_id"]);
  }
  EXPECT_EQ(locked, (std::vector<oj>{1, 2, 3}));
}

// The same switch as in the session tests, but arranged through the project's settings. It shows
// that the engine hands stage provider and fallbacks on to the session and that the switch reaches
// the log file of the project.
TEST(CodingSessionEngine, TheProjectsFallbackTakesOverASessionAndTheTaskLogNamesIt) {
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::use_offline_prices();
  qvtest::TempDir project;
  task_lists::save_list(project.path(), task_lists::TaskList::feature,
                        oj::array({{{"id", 1}, {"description", "task 1"}, {"passes", false}}}));
  qvtest::write_file(project.path() / ".kelvory" / "project-meta.json", "{}");
  qvtest::set_provider_instances(
      nlohmann::json::parse(oj::array({{{"id", "e1"}, {"type", "claude"}, {"name", "e1"}, {"base_url", "https://e1.example"}},
                                       {{"id", "e2"}, {"type", "claude"}, {"name", "e2"}, {"base_url", "https://e2.example"}}})
                                .dump()),
      "e1");
  // e1 is the instance for coding and e2 the fallback. The test passes neither of them to the
  // session itself.
  ProjectConfig config(project.path());
  config.set_stage_providers(oj{{"coding", "e1"}});
  config.set_fallback_providers(std::vector<std::string>{"e2"});
  config.set_fallback_strategy("sequential");

  // The key of e1 is refused (no retry); e2 does the task.
  qvtest::FakeAgent agent;
  const oj bad_key = oj::array({{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}});
  agent.set_scenario(
      {{"by_env",
        {{"ANTHROPIC_BASE_URL",
          {{"https://e1.example", {{"turns", oj::array({bad_key})}}},
           {"https://e2.example",
            {{"turns", {agent_turn(oj::array({set_task("1", {{"passes", true}})}), "task 1 done on e2", "sess-e2")}}}}}}}}});
  Orchestrator& engine = make_accepting_engine();
  run_to_the_end(engine, project.path());
  EXPECT_EQ(engine.get_project_status("p"), "completed");
  EXPECT_EQ(task_of_list(project.path(), 1)["session_id"], "sess-e2");

  // agent.log (written behind the events): the switch to e2, then e2's answer.
  const std::filesystem::path log_file = project.path() / ".kelvory" / "agent.log";
  std::vector<oj> lines;
  // The log may lag behind the end of the run, so it is read again up to 200 times, 20 ms apart,
  // about four seconds, until the line that ends the session is there.
  for (int i = 0; i < 200; ++i) {
    // The file is read from its beginning in each round, so the lines of the round before must go,
    // or they would be counted twice.
    lines.clear();
    std::error_code ec;
    if (std::filesystem::exists(log_file, ec))
      for (const std::string& line : split_on(qvtest::read_file(log_file), '\n'))
        if (!line.empty()) lines.push_back(oj::parse(line));
    if (std::any_of(lines.begin(), lines.end(), [](const oj& l) { return l.value("type", "") == "session_end"; })) break;
    std::this_thread::sleep_for(20ms);
  }
  // Index of the first line of a type at or after `from`, or the number of lines when there is
  // none. Comparing with that number is the test for "found", and it has to come before the index
  // is used.
  auto at = [&](const std::string& type, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].value("type", "") == type) return i;
    return lines.size();
  };
  const size_t switched = at("provider_fallback");
  ASSERT_LT(switched, lines.size());
  EXPECT_EQ(lines[switched]["data"]["provider_instance_id"], "e2");
  EXPECT_EQ(lines[switched]["data"]["failed_provider_instance_id"], "e1");
  EXPECT_EQ(lines[switched]["data"]["reason"], "invalid_key");
  EXPECT_LT(at("agent_stats", switched), lines.size()) << "the session on e2 answered after the switch";
}

}  // namespace
}  // namespace quorvanel
