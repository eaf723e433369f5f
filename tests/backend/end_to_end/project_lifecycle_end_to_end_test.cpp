// A project's life through the project routes and the dev events socket, with the engine's own
// parts and the fake agent tool as `claude`: created from a requirement, started, paused and
// resumed in place until its task is accepted; restarted on a new task, refused a move while
// it runs, stopped; renamed and moved while idle; deleted while its agent runs (the agent gone
// by pid, its folder and registry entry gone); an existing folder imported.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_control_routes.h"
#include "backend/project_services/project_control_service.h"
#include "backend/project_services/project_creation_routes.h"
#include "backend/project_services/project_query_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/build_paths.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Every answer comes back as JSON, so a check can compare it whole or print it with dump(). A 200
// reply that is not JSON makes parse throw, which fails the test at that call.
ordered_json lifecycle_call(int port, const std::string& method, const std::string& target,
                            const ordered_json& body = nullptr) {
  // A null body goes out as empty text; dumping it would send the word null as the content.
  qvtest::HttpResponse r =
      qvtest::http_request(port, method, target, {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump());
  // An error status becomes an object of its own, without the keys of a normal reply. A later
  // look-up such as ["error"] then yields null and its comparison fails, so the refusals checked
  // below have to arrive with status 200.
  if (r.status != 200) return {{"http_status", r.status}, {"body", r.body}};
  if (r.header("Content-Type").find("text/event-stream") != std::string::npos) {
    // The move stream: its last message.
    size_t at = r.body.rfind("data: ");
    // The 6 is the length of "data: ", and the text runs up to the blank line that closes the
    // message. For the body data: {"a":1} with at = 0, the blank line is found at 13, so 13 - 0 -
    // 6 = 7 characters are parsed. Without a closing blank line the count is huge and substr stops
    // at the end of the body.
    return ordered_json::parse(r.body.substr(at + 6, r.body.find("\n\n", at) - at - 6));
  }
  return ordered_json::parse(r.body);
}

// The numbered steps share one server, one project id and one agent record, and each starts from
// the state the step before it left. That is why the checks a later step depends on are ASSERTs:
// going on after them would only produce misleading failures.
TEST(ProjectLifecycle, CreateStartPauseResumeStopRenameMoveDeleteAndImportThroughTheRoutes) {
  qvtest::use_offline_prices();
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}),
                                 "A");
  qvtest::ProjectFixture scratch;
  // The 1.5 s sleep ahead of the file write keeps this turn open long enough for the pause to land
  // in the middle of it. Only the turn is taken from the built scenario, so that it can be joined
  // with the second one below.
  ordered_json first = qvtest::dev_run_coding_turn(
      {{{"sleep_ms", 1500}}, qvtest::dev_run_write_step("src/todo.py", "def add():\n    return True\n")}, "第一轮完成",
      "sess-1")["turns"][0];
  ordered_json second = qvtest::dev_run_coding_turn({}, "待办接口完成", "sess-1")["turns"][0];
  // This agent names its session and then hangs, so its process stays until the engine ends it.
  // The stop and the delete both need such an agent.
  ordered_json hang = {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s2"}}),
                                   {{"hang", true}}}}}};
  qvtest::FakeAgent agent;
  // The task heading in the prompt picks the behaviour: task 1 gets the two finishing turns, task
  // 2 the hanging one, however often it is started.
  agent.set_scenario({{"by_prompt",
                       {{{"contains", "### Feature #1:"}, {"scenario", {{"turns", {first, second}}}}},
                        {{"contains", "### Feature #2:"}, {"scenario", hang}}}}});
  make_process_object<Orchestrator>(OrchestratorOptions{});
  qvtest::ShippedServer server;
  const int port = server.port();

  // 1. Created from a requirement; the product stage's task list and build check in place.
  const fs::path folder = scratch.dir() / "todo";
  ordered_json created = lifecycle_call(port, "POST", "/api/projects/create-only",
                                        {{"name", "todo"}, {"path", folder.string()}, {"description", "一个待办应用"}});
  ASSERT_TRUE(created.contains("project_id")) << created.dump();
  const std::string id = created["project_id"];
  const std::string base = "/api/projects/" + id;
  qvtest::write_file(folder / ".kelvory" / "project-meta.json",
                     ordered_json{{"verification", {{"build_command", "sh build.sh"}}}}.dump());
  // The build check runs this script, and exit 0 lets it pass.
  qvtest::write_file(folder / "build.sh", "exit 0\n");
  task_lists::save_list(folder, task_lists::TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"description", "添加待办"}, {"priority", "P1"}, {"passes", false}}}));

  // The socket is open before the run starts, because the event sequence checked later begins with
  // the first "running" status.
  qvtest::WsClient ws(port, "/ws/" + id);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());

  // 2. Start, pause mid-task, resume in place: the task is accepted.
  ordered_json started = lifecycle_call(port, "POST", base + "/start-execution");
  EXPECT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(started["task"]["type"], "dev_execution");
  // The record stays null until an agent has started. Pausing before that would not be a pause in
  // the middle of a task.
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return !agent.record().is_null(); }, 30s)) << "the agent did not start";
  const int first_pid = agent.record()["pid"].get<int>();
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/pause"), (ordered_json{{"ok", true}, {"current_status", "paused"}}));
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/move", {{"target_dir", scratch.dir().string()}})["error"],
            project_control_service::MOVE_WHILE_RUNNING_MESSAGE)
      << "a paused run keeps its folder";
  // The 2 s must stay above the turn's 1.5 s sleep, so that the resume meets an agent whose turn
  // is over.
  std::this_thread::sleep_for(2s);  // the agent ends its turn and waits
  ordered_json resumed = lifecycle_call(port, "POST", base + "/resume");
  EXPECT_EQ(resumed["current_status"], "running") << resumed.dump();
  std::optional<std::vector<ordered_json>> sent = qvtest::dev_run_events_until_end(ws, id);
  ASSERT_TRUE(sent) << "the run went silent";
  // nullopt means that no listed step is missing. The session_end still carries session 1 after
  // the pause, which shows that the resume went on in place.
  EXPECT_EQ(qvtest::dev_run_missing_step(*sent, {{"status", "running"},
                                                 {"feature_locked", {{"feature_id", 1}}},
                                                 {"status", "paused"},
                                                 {"status", "running"},
                                                 {"session_end", {{"session", 1}, {"features_completed", {1}}}},
                                                 {"status", "completed"}}),
            std::nullopt);
  ordered_json snapshot = lifecycle_call(port, "GET", base + "/dev/snapshot");
  EXPECT_EQ(snapshot["status"], "completed");
  EXPECT_EQ(snapshot["is_running"], false);
  EXPECT_FALSE(snapshot["recent_logs"].empty());
  EXPECT_TRUE(qvtest::process_gone_within(first_pid, 10s));

  // 3. A new task whose agent hangs: restart runs it; a move is refused; stop ends the agent.
  task_lists::modify_list(folder, task_lists::TaskList::feature, [](ordered_json& tasks) {
    // Task 2 gives the restart open work, and its number leads to the hanging scenario.
    tasks.push_back({{"id", 2}, {"description", "导出待办"}, {"priority", "P1"}, {"passes", false}});
    return true;
  });
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/restart"), (ordered_json{{"ok", true}, {"current_status", "running"}}));
  // The first agent's record is still there, so waiting for any record would succeed at once. Only
  // a different pid shows that the new agent runs.
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return agent.record()["pid"].get<int>() != first_pid; }, 30s));
  const int hung_pid = agent.record()["pid"].get<int>();
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/move", {{"target_dir", scratch.dir().string()}})["error"],
            project_control_service::MOVE_WHILE_RUNNING_MESSAGE);
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/stop"), (ordered_json{{"ok", true}, {"current_status", "stopped"}}));
  EXPECT_TRUE(qvtest::process_gone_within(hung_pid, 10s)) << "no agent survives the stop";
  // The group is checked as well as the pid, since a child process can outlive the leader of its
  // group.
  EXPECT_TRUE(qvtest::live_group_members(hung_pid).empty());

  // 4. Idle: rename and move.
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/rename", {{"name", "待办"}}), (ordered_json{{"ok", true}, {"name", "待办"}}));
  fs::create_directories(scratch.dir() / "moved");
  const fs::path moved = scratch.dir() / "moved" / "todo";
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/move", {{"target_dir", (scratch.dir() / "moved").string()}}),
            (ordered_json{{"status", "done"}, {"path", moved.string()}}));
  // The agent wrote this file in step 2, so finding it here shows that the contents moved along.
  EXPECT_TRUE(fs::exists(moved / "src" / "todo.py"));
  EXPECT_EQ(project_data::get_project(id)->value("path", ""), moved.string());

  // 5. Delete while its agent runs: the agent is gone by pid, then the folder and the entry.
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/restart")["current_status"], "running");
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return agent.record()["pid"].get<int>() != hung_pid; }, 30s));
  const int deleted_pid = agent.record()["pid"].get<int>();
  EXPECT_EQ(lifecycle_call(port, "POST", base + "/delete?delete_files=true"),
            (ordered_json{{"ok", true}, {"deleted_files", true}}));
  EXPECT_TRUE(qvtest::process_gone_within(deleted_pid, 10s)) << "the agent does not outlive its folder";
  EXPECT_TRUE(qvtest::live_group_members(deleted_pid).empty());
  // The deletion has to follow the registered path to the new place, not the folder the project
  // was created in.
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(project_data::get_project(id).has_value());
  EXPECT_FALSE(orchestrator().find_project(id));
  EXPECT_FALSE(cli_task_manager().has_running_task(id, "dev"));

  // 6. Import an existing folder: registered, idle, with its runtime analysis entry.
  const fs::path existing = scratch.dir() / "legacy";
  qvtest::write_file(existing / "app.py", "print('hi')\n");
  ordered_json imported = lifecycle_call(port, "POST", "/api/projects/import-only", {{"path", existing.string()}});
  ASSERT_TRUE(imported.contains("project_id")) << imported.dump();
  EXPECT_EQ(imported["task"]["type"], "runtime_import_analysis");
  std::optional<ordered_json> record = project_data::get_project(imported["project_id"].get<std::string>());
  ASSERT_TRUE(record);
  // The request gave only a path, so the name comes from the folder's last part.
  EXPECT_EQ((*record)["name"], "legacy");
  EXPECT_EQ((*record)["mode"], "import");
  // The test put only app.py in the folder; the import itself added this directory.
  EXPECT_TRUE(fs::is_directory(existing / ".kelvory"));
  ordered_json listed = lifecycle_call(port, "GET", "/api/projects");
  // A count of one also shows that the deleted project has left the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "idle");
}

}  // namespace
}  // namespace quorvanel
