// Project control through the routes, without a run: rename, relink, move (in place, already
// moved, refused cases, across volumes with its progress messages), delete (protected
// folders refused, files removed) and the milestone gate.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/http/task.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/project_services/project_control_service.h"
#include "backend/utils/paths.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/test_support.h"
#include "tests/support/provider_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The messages of a move stream's body.
std::vector<ordered_json> sse_messages(const std::string& body) {
  std::vector<ordered_json> messages;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    size_t end = body.find("\n\n", at);
    messages.push_back(ordered_json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return messages;
}

TEST(ProjectControl, RenameAndRelinkChangeOnlyTheRegistryAndRefuseWhatDoesNotFit) {
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir project;
  qvtest::TempDir elsewhere;
  qvtest::write_file(elsewhere.path() / "file.txt", "x");
  qvtest::register_project("p0000001", {{"name", "old"}, {"path", project.path().string()}});
  const std::string base = "/api/projects/p0000001";
  EXPECT_EQ(server.json("POST", base + "/rename", {{"name", "  新名字 "}}), (ordered_json{{"ok", true}, {"name", "新名字"}}));
  EXPECT_EQ(qvtest::registry()["p0000001"]["name"], "新名字");
  EXPECT_EQ(server.json("POST", base + "/rename", {{"name", "  "}}), (ordered_json{{"error", "项目名称不能为空"}}));
  EXPECT_EQ(server.json("POST", "/api/projects/nope0000/rename", {{"name", "x"}}), (ordered_json{{"error", "项目不存在"}}));

  const std::string file = (elsewhere.path() / "file.txt").string();
  EXPECT_EQ(server.json("POST", base + "/relink", {{"new_path", file}}),
            (ordered_json{{"error", "路径不存在或不是目录: " + file}}));
  EXPECT_EQ(server.json("POST", base + "/relink", {{"new_path", elsewhere.path().string()}}),
            (ordered_json{{"ok", true}, {"path", elsewhere.path().string()}}));
  EXPECT_EQ(qvtest::registry()["p0000001"]["path"], elsewhere.path().string());
}

TEST(ProjectControl, MoveRenamesOrCopiesTheFolderAndIsRefusedWhileLiveOrIntoItself) {
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir root;
  const fs::path old_folder = root.path() / "app";
  fs::create_directories(old_folder / "empty");
  for (int i = 0; i < 45; ++i) qvtest::write_file(old_folder / "src" / ("f" + std::to_string(i) + ".txt"), "content");
  fs::create_directories(root.path() / "target");
  qvtest::register_project("p0000001", {{"name", "app"}, {"path", old_folder.string()}});
  const std::string route = "/api/projects/p0000001/move";
  auto move = [&](const fs::path& target) {
    auto r = server.call("POST", route, {{"target_dir", target.string()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.header("Content-Type").find("text/event-stream"), std::string::npos);
    return sse_messages(r.body);
  };
  auto error = [](const std::string& text) { return std::vector<ordered_json>{{{"status", "error"}, {"error", text}}}; };

  EXPECT_EQ(move(root.path() / "missing"), error("目标路径不存在: " + (root.path() / "missing").string()));
  EXPECT_EQ(move(old_folder / "src"), error("目标路径位于项目目录内: " + (old_folder / "src").string()));
  fs::create_directories(root.path() / "taken" / "app");
  EXPECT_EQ(move(root.path() / "taken"), error("目标位置已存在同名目录: " + (root.path() / "taken" / "app").string()));
  // A live (or paused) run refuses the move.
  auto state = orchestrator().ensure_project("p0000001", old_folder);
  for (RunStatus live : {RunStatus::running, RunStatus::paused}) {
    state->set_status(live);
    EXPECT_EQ(move(root.path() / "target"), error(project_control_service::MOVE_WHILE_RUNNING_MESSAGE));
  }
  state->set_status(RunStatus::stopped);

  // Same volume: a rename.
  const fs::path renamed = root.path() / "target" / "app";
  EXPECT_EQ(move(root.path() / "target"), (std::vector<ordered_json>{{{"status", "done"}, {"path", renamed.string()}}}));
  EXPECT_TRUE(fs::exists(renamed / "src" / "f0.txt"));
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(qvtest::registry()["p0000001"]["path"], renamed.string());

  // The user moved it by hand already: only the registry follows.
  fs::create_directories(root.path() / "byhand");
  fs::rename(renamed, root.path() / "byhand" / "app");
  EXPECT_EQ(move(root.path() / "byhand"),
            (std::vector<ordered_json>{{{"status", "done"}, {"path", (root.path() / "byhand" / "app").string()}}}));

  // Across volumes: a copy with progress after files 20, 40 and 45, empty folders kept.
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) {
    const fs::path shm = fs::path("/dev/shm") / ("qv-move-" + std::to_string(::getpid()));
    fs::create_directories(shm);
    std::vector<ordered_json> sent = move(shm);
    ASSERT_EQ(sent.size(), 5u) << ordered_json(sent).dump();
    EXPECT_EQ(sent[0]["status"], "started");
    EXPECT_EQ(sent[0]["total_files"], 45);
    EXPECT_EQ(sent[0]["total_bytes"], 45 * 7);
    EXPECT_EQ(sent[1]["copied_files"], 20);
    EXPECT_EQ(sent[2]["copied_files"], 40);
    EXPECT_EQ(sent[3]["copied_files"], 45);
    EXPECT_EQ(sent[3]["copied_bytes"], 45 * 7);
    EXPECT_EQ(sent[4], (ordered_json{{"status", "done"}, {"path", (shm / "app").string()}}));
    EXPECT_TRUE(fs::is_directory(shm / "app" / "empty"));
    EXPECT_FALSE(fs::exists(root.path() / "byhand" / "app"));
    EXPECT_EQ(qvtest::registry()["p0000001"]["path"], (shm / "app").string());
    fs::remove_all(shm, ec);
  }
  EXPECT_EQ(server.call("POST", "/api/projects/nope0000/move", {{"target_dir", "/tmp"}}).body.find("项目不存在") !=
                std::string::npos,
            true);
}

// Sets or clears the immutable flag of a file (even root cannot remove such a file).
bool move_test_set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(ProjectControl, AMoveAcrossVolumesWhoseOldFolderStaysEndsDoneWithAWarning) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no second volume";
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir root;
  const fs::path old_folder = root.path() / "app";
  qvtest::write_file(old_folder / "main.py", "print(1)\n");
  qvtest::write_file(old_folder / "locked" / "keep.txt", "stays");
  if (!move_test_set_immutable(old_folder / "locked" / "keep.txt", true)) GTEST_SKIP() << "the file system keeps no immutable flag";
  qvtest::register_project("p0000001", {{"name", "app"}, {"path", old_folder.string()}});
  const fs::path shm = fs::path("/dev/shm") / ("qv-move-left-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  auto r = server.call("POST", "/api/projects/p0000001/move", {{"target_dir", shm.string()}});
  move_test_set_immutable(old_folder / "locked" / "keep.txt", false);
  std::vector<ordered_json> sent = sse_messages(r.body);
  ASSERT_FALSE(sent.empty());
  const ordered_json& last = sent.back();
  EXPECT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(last["path"], (shm / "app").string());
  EXPECT_THAT(last.value("warning", ""), ::testing::HasSubstr(old_folder.string()));
  EXPECT_EQ(qvtest::registry()["p0000001"]["path"], (shm / "app").string()) << "the registry stays on the copy";
  EXPECT_EQ(qvtest::read_file(shm / "app" / "locked" / "keep.txt"), "stays");
  EXPECT_TRUE(fs::exists(old_folder / "locked" / "keep.txt"));
  fs::remove_all(shm, ec);
}

TEST(ProjectControl, DeleteRefusesProtectedFoldersAndRemovesTheProjectWithItsFiles) {
  qvtest::ProjectRoutesServer server;
  for (const fs::path& kept : {fs::path("/"), home_dir(), data_dir(), config().projects_dir()}) {
    qvtest::register_project("p0000009", {{"name", "x"}, {"path", kept.string()}});
    ordered_json answer = server.json("POST", "/api/projects/p0000009/delete?delete_files=true");
    EXPECT_TRUE(answer.contains("error")) << kept << " " << answer.dump();
    EXPECT_TRUE(qvtest::registry().contains("p0000009")) << "a refused delete changes nothing";
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_EQ(server.json("POST", "/api/projects/nope0000/delete"), (ordered_json{{"error", "项目不存在"}}));

  qvtest::TempDir root;
  const fs::path folder = root.path() / "app";
  qvtest::write_file(folder / "main.py", "print(1)\n");
  qvtest::register_project("p0000001", {{"name", "app"}, {"path", folder.string()}});
  orchestrator().ensure_project("p0000001", folder);
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/delete"), (ordered_json{{"ok", true}, {"deleted_files", false}}));
  EXPECT_TRUE(fs::exists(folder / "main.py")) << "without the flag the files stay";
  EXPECT_FALSE(orchestrator().find_project("p0000001"));
  qvtest::register_project("p0000001", {{"name", "app"}, {"path", folder.string()}});
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/delete?delete_files=true"),
            (ordered_json{{"ok", true}, {"deleted_files", true}}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(qvtest::registry().contains("p0000001"));
}

// An inline chat execution of the project that runs until its slot is cancelled.
http::Task<void> inline_chat_job(CliJob job) {
  while (!job.should_stop()) co_await http::sleep_for(std::chrono::milliseconds(10));
}

TEST(ProjectControl, StopAndPauseWithoutARunAnswerIdleAndStopEndsARunningInlineChat) {
  qvtest::ProjectRoutesServer server;
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/pause"), (ordered_json{{"ok", true}, {"current_status", "idle"}}));
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/stop"), (ordered_json{{"ok", true}, {"current_status", "idle"}}));
  std::promise<bool> started;
  http::post_to_loop([&] { started.set_value(cli_task_manager().run_background_task("p0000001", "chat-inline", inline_chat_job)); });
  ASSERT_TRUE(started.get_future().get());
  ASSERT_TRUE(cli_task_manager().has_running_task("p0000001", "chat-inline"));
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/stop"), (ordered_json{{"ok", true}, {"current_status", "idle"}}));
  EXPECT_FALSE(cli_task_manager().has_running_task("p0000001", "chat-inline")) << "the inline execution was cancelled";
  // A paused run: pause answers its status; stop force-stops it.
  qvtest::TempDir project;
  auto state = orchestrator().ensure_project("p0000001", project.path());
  state->set_status(RunStatus::paused);
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/pause"), (ordered_json{{"ok", true}, {"current_status", "paused"}}));
  EXPECT_EQ(server.json("POST", "/api/projects/p0000001/stop"), (ordered_json{{"ok", true}, {"current_status", "stopped"}}));
  EXPECT_EQ(orchestrator().get_project_status("p0000001"), "stopped");
}

// A paused run whose agent process is gone resumes through a fresh start; when that start is
// refused (here the "dev" slot is still held), the resume says so instead of "running".
TEST(ProjectControl, ARefusedStartIsReportedByResumeAndByStartExecution) {
  qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir project;
  qvtest::register_project("p0000002", {{"name", "app"}, {"path", project.path().string()}, {"description", "x"}});
  auto state = orchestrator().ensure_project("p0000002", project.path());
  state->set_status(RunStatus::paused);
  std::promise<bool> held;
  http::post_to_loop([&] { held.set_value(cli_task_manager().run_background_task("p0000002", "dev", inline_chat_job)); });
  ASSERT_TRUE(held.get_future().get());
  EXPECT_EQ(server.json("POST", "/api/projects/p0000002/resume"),
            (ordered_json{{"ok", false}, {"error", DEV_SLOT_BUSY_MESSAGE}}));
  EXPECT_EQ(orchestrator().get_project_status("p0000002"), "paused") << "the refused start left the run as it was";
  // Starting the execution meets the same refusal and says so.
  EXPECT_EQ(server.json("POST", "/api/projects/p0000002/start-execution"),
            (ordered_json{{"success", false}, {"error", DEV_SLOT_BUSY_MESSAGE}}));
  std::promise<void> cancelled;
  http::post_to_loop([&] {
    http::spawn([](std::promise<void>& done) -> http::Task<void> {
      co_await cli_task_manager().cancel_task("p0000002", "dev");
      done.set_value();
    }(cancelled));
  });
  cancelled.get_future().get();
}

TEST(ProjectControl, TheMilestoneGatePassesAutoModeAndHoldsForReview) {
  qvtest::TempDir project;
  const fs::path dir = project.path();
  fs::create_directories(dir / ".kelvory");
  qvtest::write_file(dir / ".kelvory" / "project-meta.json",
                     ordered_json{{"milestones", {{{"id", "m1"}, {"name", "登录"}, {"domain", "auth"}}}}}.dump());
  task_lists::save_list(dir, task_lists::TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"milestone_domain", "auth"}, {"passes", true}}}));
  ProjectConfig(dir).set_execution_mode("milestone_review");
  EXPECT_EQ(project_control_service::milestone_gate(dir),
            (ordered_json{{"milestone_pending", true}, {"triggered_milestone", {{"domain", "auth"}, {"name", "登录"}}}}));
  EXPECT_TRUE(get_passed_domains(dir).empty());
  ProjectConfig(dir).set_execution_mode("auto");
  EXPECT_EQ(project_control_service::milestone_gate(dir), std::nullopt);
  EXPECT_EQ(get_passed_domains(dir), (std::set<std::string>{"auth"}));
}

}  // namespace
}  // namespace quorvanel
