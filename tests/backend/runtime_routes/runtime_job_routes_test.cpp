// The execution plan, preparation, step and launch routes over HTTP, with an injected table of
// sh install plans, a fake `sudo` on the PATH (prints its prompt, reads a line, runs the rest)
// and fake runtime providers: a preparation answers its sudo prompt through the task box's
// stdin route and the password reaches no event, task log or status file; cancel through the
// task box ends the command's whole group and leaves "cancelled" in the file, which parses
// whenever a reader looks; input while no installer runs is refused; guided plans,
// prerequisite cycles and missing plans become guidance; the task's texts, progress, detail and
// panel follow the run; the plan and its write-back, step runs, their status and logs; the
// project path rule of every route; a launch waits for a device on an injected clock, and a
// start that comes up unhealthy is stopped.
#include "backend/runtime_routes/runtime_job_routes.h"

#include <atomic>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/launch_orchestrator.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_install_plans.h"
#include "backend/runtime/runtime_prepare.h"
#include "backend/runtime/runtime_task_cancel.h"
#include "backend/runtime/session_registry.h"
#include "backend/utils/fs_util.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"

namespace quorvanel::runtime_job_routes {
namespace {

namespace fs = std::filesystem;
namespace ri = runtime_install;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The space checks that the whole line is delivered as typed. The leak check searches for the
// first word only, so a part of the password would be found as well.
constexpr const char* kPassword = "pa55 word!";

// -S prints the -p prompt and reads a line (the password), -v only validates, -n never asks;
// anything else is the command, run as it is.
constexpr const char* kFakeSudo =
    "printf '%s ' \"$@\" >> \"$OUT/sudo-argv\"; echo >> \"$OUT/sudo-argv\"\n"
    "prompt='Password:'; read_pw=0; validate=0; nonint=0\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -S) read_pw=1;; -p) shift; prompt=\"$1\";; -v) validate=1;;\n"
    "  -n) nonint=1;; -*) ;; *) break;; esac; shift; done\n"
    "if [ $read_pw = 1 ]; then printf '%s' \"$prompt\" >&2; IFS= read -r pw\n"
    "  [ \"$pw\" = \"$FAKE_SUDO_PASSWORD\" ] || { echo \"Sorry, $pw is wrong\" >&2; exit 1; }\n"
    "  touch \"$OUT/validated\"; fi\n"
    "if [ $nonint = 1 ] && [ ! -f \"$OUT/validated\" ]; then echo 'sudo: a password is required' >&2; exit 1; fi\n"
    "[ $validate = 1 ] && exit 0\n"
    "exec \"$@\"\n";

// A check of "false" makes a plan that never counts as installed, and a `test -f` check turns true
// once the plan's command has touched its file. The id is copied and not moved, because the label
// is made from it too.
ri::InstallPlan sh_plan(std::string id, std::vector<ri::InstallStep> steps, std::string check,
                        std::vector<std::string> deps = {}, std::string mode = "auto") {
  ri::InstallPlan p;
  p.dependency_id = id;
  p.label = "Tool " + id;
  p.install_mode = std::move(mode);
  p.steps["linux"] = std::move(steps);
  p.post_install_check = std::move(check);
  p.dependencies = std::move(deps);
  return p;
}

ri::InstallPlanTable test_plans() {
  // The second step would touch $OUT/never if it ran, which is how a test can tell that a guided
  // plan was left alone. Its page becomes the fallback URL of the dependency.
  ri::InstallPlan guided = sh_plan(
      "tool-guided",
      {ri::rows::step("准备", "echo prepared", std::nullopt),
       ri::rows::interactive(ri::rows::with_page(ri::rows::step("打开安装器", "touch \"$OUT/never\"", std::nullopt),
                                                 "https://vendor.example/install"))},
      "false", {}, "guided");
  // Shown to the user as the dependency's message in place of a command's result.
  guided.notes = "需要在图形界面完成";
  // tool-sudo saves whatever reaches its stdin and prints the password, so that leftovers and
  // masking can both be checked. tool-slow leaves the pids of a shell and its background child.
  // top needs base, tool-fails exits with 3, and cycle-a and cycle-b need each other. Nothing is
  // listed for "no-plan", which a test reports as missing.
  return {{"hardware",
           {sh_plan("tool-sudo",
                    {ri::rows::sudo_step("以管理员身份安装",
                                         "sudo sh -c 'cat > \"$OUT/stdin-seen\"; echo \"installing with $FAKE_SUDO_PASSWORD\"; "
                                         "touch \"$OUT/tool\"'",
                                         std::nullopt)},
                    "test -f \"$OUT/tool\""),
            sh_plan("tool-slow",
                    {ri::rows::step("慢慢下载", "sleep 60 & echo $! > \"$OUT/slow-child\"; echo $$ > \"$OUT/slow-pid\"; "
                                                "echo downloading; wait",
                                    std::nullopt)},
                    "false"),
            guided,
            sh_plan("base", {ri::rows::step("装 base", "echo base >> \"$OUT/order\"; touch \"$OUT/base\"", std::nullopt)},
                    "test -f \"$OUT/base\""),
            sh_plan("top", {ri::rows::step("装 top", "echo top >> \"$OUT/order\"; touch \"$OUT/top\"", std::nullopt)},
                    "test -f \"$OUT/top\"", {"base"}),
            sh_plan("tool-fails", {ri::rows::step("坏掉的安装", "echo broken >&2; exit 3", std::nullopt)}, "false"),
            sh_plan("cycle-a", {ri::rows::step("a", "true", std::nullopt)}, "false", {"cycle-b"}),
            sh_plan("cycle-b", {ri::rows::step("b", "true", std::nullopt)}, "false", {"cycle-a"})}}};
}

// Builds an entry as a provider's capability check would report it. Pass false for required when
// the dependency should not matter to a launch.
RuntimeDependency missing_dep(const std::string& id, bool required = true) {
  RuntimeDependency d;
  d.id = id;
  d.label = id;
  d.required = required;
  d.install_mode = "auto";
  d.message = id + " 缺失";
  return d;
}

// Runs the shipped routes against one project with the provider kind hardware. Tests steer a run
// through hardware_, follow it through the task box, and compare with the status file and the
// files the commands leave in OUT.
class RuntimeJobRoutesTest : public ::testing::Test {
 protected:
  RuntimeJobRoutesTest()
      : path_guard_("PATH", (root_.path() / "bin").string() + ":" + std::string(std::getenv("PATH"))),
        out_guard_("OUT", root_.path().string()),
        password_guard_("FAKE_SUDO_PASSWORD", kPassword) {
    // Found before a real sudo because the folder comes first on the PATH, while the rest of the
    // PATH still supplies sh, touch and sleep. The script logs its arguments before it does
    // anything else, so sudo-argv exists as soon as it is called once. A right password leaves
    // $OUT/validated, and a later -n call goes through only if that file is there.
    qvtest::write_script(root_ / "bin/sudo", kFakeSudo);
    // Makes hardware a runtime of the project, so that preparations and plans ask this provider.
    qvtest::write_file(project_ / ".kelvory/project-meta.json", R"({"runtime_targets": [{"kind": "hardware"}]})");
    // The step and preparation routes act on registered projects only.
    qvtest::write_file(qvtest::home() / ".kelvory/projects.json",
                       oj{{"p1", {{"name", "p1"}, {"path", project_.string()}}}}.dump(2));
    ri::set_install_plans_for_tests(test_plans());
    // The test keeps a pointer to the provider it registers, so changes to its capability or
    // targets after this point reach the next request.
    hardware_ = std::make_shared<qvtest::FakeRuntimeProvider>("hardware");
    runtime_provider_registry().register_provider("hardware", hardware_, true);
    register_runtime_task_job_hooks();
    server_ = std::make_unique<qvtest::ShippedServer>([](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); });
  }
  // Stops serving while the folder, the environment and the provider that a request may use are
  // still there.
  ~RuntimeJobRoutesTest() override { server_.reset(); }

  qvtest::HttpResponse post(const std::string& target, const oj& body = oj::object()) {
    return qvtest::http_request(server_->port(), "POST", target, {{"content-type", "application/json"}}, body.dump());
  }
  oj get_json(const std::string& target) { return oj::parse(qvtest::http_get(server_->port(), target).body); }

  // Returns the whole answer: whether a run was scheduled, its task, and the status file as it was
  // read for the answer.
  oj prepare() {
    auto r = post("/api/runtime/prepare", {{"project_id", "p1"}, {"project_path", project_.string()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return oj::parse(r.body);
  }
  std::string start_prepare() { return prepare()["task"]["id"]; }
  static oj step_of(const oj& task, const std::string& id) {
    for (const auto& s : task["steps"])
      if (s["id"] == id) return s;
    return nullptr;
  }
  oj task(const std::string& id) { return get_json("/api/tasks/" + id)["task"]; }
  // Polls for at most 30 seconds (600 times 50 ms). The last argument completes the failure text,
  // as in "task never asked for the password". After a timeout the last snapshot is returned, so
  // the caller's expectations still run.
  oj wait_task(const std::string& id, const std::function<bool(const oj&)>& done, const char* what) {
    oj t;
    for (int i = 0; i < 600; ++i) {
      t = task(id);
      if (done(t)) return t;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task never " << what << ": " << t.dump();
    return t;
  }
  oj wait_end(const std::string& id) {
    return wait_task(id, [](const oj& t) { return is_terminal_task_status(t.value("status", "")); }, "ended");
  }
  // Level and text must match exactly and in the same line, so a prompt logged under another level
  // is not taken for the one wanted.
  static bool has_log(const oj& t, const std::string& level, const std::string& text) {
    for (const auto& l : t["logs"])
      if (l["level"] == level && l["message"] == text) return true;
    return false;
  }
  // The raw text and not the parsed status, so that a search for the password covers every byte of
  // the file.
  std::string status_text() { return read_text_file(ri::prepare_status_path(project_).resolved()).value_or(""); }

  // Later members are built from earlier ones: project_ and the guards take their paths from
  // root_. Members are destroyed in reverse, so the folder is the last to go.
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "project";
  qvtest::EnvGuard path_guard_, out_guard_, password_guard_;
  std::shared_ptr<qvtest::FakeRuntimeProvider> hardware_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(RuntimeJobRoutesTest, SudoPasswordThroughTheTaskBoxReachesNoOutput) {
  hardware_->capability.missing = {missing_dep("tool-sudo")};
  // A reader that keeps reading the status file while it is rewritten.
  std::atomic<bool> stop{false};
  // Counts whole reads and those that did not parse as an object. Atomic because the reader thread
  // writes them while this thread goes on.
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      // No file yet is not an error and not counted, as the run creates it only after the reader
      // has started.
      if (auto text = read_text_file(ri::prepare_status_path(project_).resolved())) {
        ++reads;
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object.
        // A throw here would leave the thread function and end the whole test program.
        if (!oj::parse(*text, nullptr, false).is_object()) ++torn;
      }
    }
  });
  const std::string id = start_prepare();
  // The prompt appears as a warning in the task's log. Waiting for it makes sure that sudo is
  // really reading before the answer is sent.
  oj asked = wait_task(id, [](const oj& t) { return has_log(t, "warning", "[sudo] password:"); }, "asked for the password");
  EXPECT_EQ(asked["status"], "running");
  auto answer = post("/api/tasks/" + id + "/stdin", {{"input", kPassword}});
  EXPECT_EQ(oj::parse(answer.body)["ok"], true) << answer.body;
  oj done = wait_end(id);
  // Stopped only after the task has ended, so the reader has covered the writes made during the
  // run.
  stop = true;
  reader.join();
  EXPECT_EQ(done["status"], "success") << done.dump();
  // Without at least one read the count of torn reads below would be zero for no reason.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  oj status = get_json("/api/runtime/prepare-status?project_id=p1&project_path=" + project_.string());
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["providers"][0]["dependencies"][0]["status"], "installed");
  EXPECT_EQ(status["current_dependency"], nullptr);
  // The command's own echo of the password is masked; the password is nowhere.
  EXPECT_NE(status_text().find("installing with ******"), std::string::npos) << status_text();
  // Looks at the places where the password could have landed: the status file, the task as the
  // client sees it, and the command line given to sudo.
  for (const std::string& text : {status_text(), task(id).dump(), read_text_file(root_ / "sudo-argv").value_or("")})
    EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
  // The password line was used up by sudo, and the command behind it met an empty stdin. The "?"
  // tells a file that was never written from an empty one.
  EXPECT_EQ(read_text_file(root_ / "stdin-seen").value_or("?"), "");
}

TEST_F(RuntimeJobRoutesTest, CancelEndsTheCommandGroupAndTheFileSaysCancelled) {
  hardware_->capability.missing = {missing_dep("tool-slow")};
  const std::string id = start_prepare();
  // The script's `echo $! > file` creates the file before it writes the number: wait for both
  // numbers, not for the files.
  auto pid_in = [this](const char* name) {
    std::string text = read_text_file(root_ / name).value_or("");
    // std::stoi throws on text that does not start with a number, so such text counts as 0, not
    // there yet. The cast is needed because isdigit is undefined for negative char values.
    return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? 0 : std::stoi(text);
  };
  int shell = 0, child = 0;
  for (int i = 0; i < 400 && (shell == 0 || child == 0); ++i) {
    shell = pid_in("slow-pid");
    child = pid_in("slow-child");
    if (shell == 0 || child == 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  // A second start while it runs answers the running task.
  oj again = prepare();
  // The answer carries scheduled as false and the id of the first task, so a client that asks
  // twice ends up following the same run.
  EXPECT_EQ(again["scheduled"], false);
  EXPECT_EQ(again["task"]["id"], id);
  EXPECT_EQ(again["status"]["status"], "running");

  auto cancel = post("/api/tasks/" + id + "/cancel");
  EXPECT_EQ(oj::parse(cancel.body)["ok"], true) << cancel.body;
  oj status;
  // Reads the file directly and waits up to 10 seconds, since the run writes its last status only
  // after the cancel has been answered.
  for (int i = 0; i < 400; ++i) {
    status = ri::load_prepare_status(project_);
    if (status["status"] == "cancelled") break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status["status"], "cancelled");
  EXPECT_EQ(wait_end(id)["status"], "cancelled");
  // The background sleep has to go as well as the shell that started it. Its 60 seconds are far
  // longer than the 2 seconds allowed here, so it cannot pass by ending on its own.
  for (int pid : {shell, child}) {
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      auto stat = read_process_stat(pid);
      gone = !stat || stat->ended();
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << pid;
  }
  // The handlers go with the job.
  bool handler_left = true;
  for (int i = 0; i < 200 && handler_left; ++i) {
    // cancel_runtime_task returns true as long as a handler is registered under the id, so asking
    // again is also the test for its removal. It runs on the queue's loop, and the result comes
    // back through a future.
    auto probe = task_queue().run_threadsafe([&id](TaskQueueManager&) { return runtime_task_cancel_registry().cancel_runtime_task(id); });
    handler_left = probe && probe->wait_for(5s) == std::future_status::ready && probe->get();
    if (handler_left) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(handler_left);
}

TEST_F(RuntimeJobRoutesTest, GuidanceCyclesAndMissingPlans) {
  // Three dependencies are reported, and cycle-b comes in as the prerequisite of cycle-a, which
  // makes the four entries expected below.
  hardware_->capability.missing = {missing_dep("tool-guided"), missing_dep("cycle-a"), missing_dep("no-plan")};
  const std::string id = start_prepare();
  oj done = wait_end(id);
  EXPECT_EQ(done["status"], "needs_attention");
  oj status = ri::load_prepare_status(project_);
  EXPECT_EQ(status["status"], "needs-user-action");
  std::map<std::string, oj> items;
  for (const auto& d : status["providers"][0]["dependencies"]) items[d["id"]] = d;
  // ASSERT, because indexing the map with an id that is absent would add a null entry and hide the
  // real cause.
  ASSERT_EQ(items.size(), 4u) << status.dump(2);
  // Preparation never runs a guided plan: it hands over with the plan's notes and page.
  EXPECT_EQ(items["tool-guided"]["status"], "guided");
  EXPECT_EQ(items["tool-guided"]["message"], "需要在图形界面完成");
  EXPECT_EQ(items["tool-guided"]["fallback_url"], "https://vendor.example/install");
  EXPECT_FALSE(fs::exists(root_ / "never"));
  // The cycle is noticed at cycle-b, whose prerequisite cycle-a is already being worked on, so
  // cycle-b's entry gets the path. cycle-a then fails as the plan that needed cycle-b.
  EXPECT_EQ(items["cycle-b"]["status"], "missing-plan");
  EXPECT_NE(items["cycle-b"]["message"].get<std::string>().find("安装依赖存在循环: cycle-a -> cycle-b -> cycle-a"),
            std::string::npos)
      << items["cycle-b"];
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // wrapped message after it open.
  EXPECT_EQ(items["cycle-a"]["message"].get<std::string>().rfind("前置依赖 Tool cycle-b 未完成: ", 0), 0u);
  EXPECT_EQ(items["no-plan"]["status"], "missing-plan");
  EXPECT_EQ(items["no-plan"]["message"], "缺少自动安装计划");
  // The reported order first, then the prerequisites reached on the way.
  std::vector<std::string> order;
  for (const auto& d : status["providers"][0]["dependencies"]) order.push_back(d["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"tool-guided", "cycle-a", "no-plan", "cycle-b"}));

  // A damaged file reads as idle.
  qvtest::write_file(ri::prepare_status_path(project_).resolved(), "{\"status\": \"runn");
  // The file just written breaks off inside a string. The loader gives the same value as for a
  // project that was never prepared and does not throw.
  EXPECT_EQ(ri::load_prepare_status(project_), (oj{{"status", "idle"}, {"providers", oj::array()}}));
  auto unknown = post("/api/runtime/prepare", {{"project_id", "unknown-project"}});
  // The id is not in projects.json. Preparing runs commands, so an unknown project is refused and
  // not treated as empty.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(oj::parse(unknown.body)["detail"], "项目未登记，只能在已登记的项目中执行");
}

TEST_F(RuntimeJobRoutesTest, PrerequisitesAreInstalledFirstAndOnce) {
  // top is reported before base on purpose: installing in the reported order would run top without
  // its prerequisite.
  hardware_->capability.missing = {missing_dep("top"), missing_dep("base")};
  const std::string id = start_prepare();
  EXPECT_EQ(wait_end(id)["status"], "success");
  // base appears once although it is wanted twice, by the provider's report and by top. A second
  // run would have added another line.
  EXPECT_EQ(read_text_file(root_ / "order").value_or(""), "base\ntop\n");
  oj status = ri::load_prepare_status(project_);
  EXPECT_EQ(status["status"], "ready");
  // base was reached both ways but has one entry, and the entries keep the provider's order, with
  // top first.
  ASSERT_EQ(status["providers"][0]["dependencies"].size(), 2u);
  for (const auto& d : status["providers"][0]["dependencies"]) EXPECT_EQ(d["status"], "installed") << d;
  EXPECT_EQ(status["providers"][0]["dependencies"][0]["id"], "top");
}

TEST_F(RuntimeJobRoutesTest, AnErrorFailsTheTask) {
  // The status file cannot be written: a folder stands in its place.
  fs::create_directories(ri::prepare_status_path(project_).resolved());
  oj done = wait_end(start_prepare());
  // "failed" stands for an error of the run itself. A dependency that could not be installed ends
  // as needs_attention, as the final-status test shows.
  EXPECT_EQ(done["status"], "failed");
  EXPECT_FALSE(done["error"].get<std::string>().empty());
}

TEST_F(RuntimeJobRoutesTest, TheTaskFollowsTheRunToItsEnd) {
  hardware_->capability.missing = {missing_dep("base")};
  oj first = prepare();
  EXPECT_EQ(first["scheduled"], true);
  // Read before the run wrote anything: a never-prepared project.
  EXPECT_EQ(first["status"], (oj{{"status", "idle"}, {"providers", oj::array()}}));
  EXPECT_EQ(first["task"]["type"], "runtime_prepare");
  EXPECT_EQ(first["task"]["project_name"], "p1");
  const oj target = {{"route", "/project/p1"}, {"tab", "runtime"}, {"focus", "runtime-prepare"}};
  // Both sides are ordered_json, so the order of the keys is compared too.
  EXPECT_EQ(first["task"]["target"], target);

  oj done = wait_end(first["task"]["id"]);
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["message"], "运行时依赖准备完成：ready");
  EXPECT_EQ(done["target"], target);
  std::vector<std::string> keys;
  // Collected in the order in which the object holds them. The comparison then also fails on an
  // extra or a moved key, which looking up single keys would miss.
  for (const auto& [key, value] : done["detail"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "runtime_status", "providers", "install_logs"}));
  EXPECT_EQ(done["detail"]["platform"], "linux");
  EXPECT_EQ(done["detail"]["runtime_status"], "ready");
  EXPECT_EQ(done["detail"]["providers"][0]["kind"], "hardware");
  for (const auto& [id, status, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"detect", "success", "依赖检测完成"},
           {"install", "success", "依赖安装流程完成"},
           {"verify", "success", "运行时依赖准备完成：ready"}}) {
    EXPECT_EQ(step_of(done, id)["status"], status) << id;
    EXPECT_EQ(step_of(done, id)["message"], message) << id;
  }
  // The panel as the last report left it: the final status, no kind or dependency current.
  EXPECT_EQ(done["detail_panels"], oj::array({{{"type", "key_value"},
                                               {"title", "运行时准备"},
                                               {"items", {{{"label", "平台"}, {"value", "linux"}},
                                                          {{"label", "状态"}, {"value", "ready"}}}}}}));
  // A finished preparation leaves room for the next one.
  oj next = prepare();
  EXPECT_EQ(next["scheduled"], true);
  EXPECT_NE(next["task"]["id"], first["task"]["id"]);
  // This status was read before the second run wrote its own, so it is the result of the first.
  EXPECT_EQ(next["status"]["status"], "ready");
  // Waited for so that the run does not go on while the fixture takes down its server and folder.
  wait_end(next["task"]["id"]);
}

TEST_F(RuntimeJobRoutesTest, FinalStatusesDecideHowTheTaskEnds) {
  // Nothing missing and no steps gives ready, the one status here that makes the task a success. A
  // step that no target can run gives pending-env, and a failing install gives needs-user-action.
  // Both leave something for the user to do.
  const struct {
    std::vector<std::string> missing;
    bool step_without_target;
    const char* status;
    const char* task_status;
  } cases[] = {
      {{}, false, "ready", "success"},
      {{}, true, "pending-env", "needs_attention"},
      {{"tool-fails"}, false, "needs-user-action", "needs_attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Rewritten for every case, so the step of the second case does not turn up in the third.
    qvtest::write_file(project_ / ".kelvory/feature-list.json",
                       c.step_without_target
                           ? R"([{"id": 1, "verification_matrix": {"hardware": [{"id": "boot", "type": "smoke"}]}}])"
                           : "[]");
    hardware_->capability.missing.clear();
    for (const auto& id : c.missing) hardware_->capability.missing.push_back(missing_dep(id));
    oj done = wait_end(start_prepare());
    EXPECT_EQ(done["status"], c.task_status);
    EXPECT_EQ(done["message"], std::string("运行时依赖准备完成：") + c.status);
    EXPECT_EQ(ri::load_prepare_status(project_)["status"], c.status);
  }
}

TEST_F(RuntimeJobRoutesTest, ProgressAndMessageOfAReport) {
  // The share is current_index divided by total_providers, kept between 0.05 and 0.95: 0 of 1 is
  // raised to 0.05, 1 of 4 stays 0.25, 4 of 4 is lowered to 0.95. A report whose status is not
  // running gets 0.95 whatever its index. The message names a dependency only together with a
  // kind, so "jdk" without current_kind leaves the general text.
  const struct {
    oj report;
    double progress;
    const char* message;
  } cases[] = {
      {{{"status", "running"}, {"current_index", 0}, {"total_providers", 1}}, 0.05, "正在检测并安装可自动安装的依赖"},
      {{{"status", "running"}, {"current_index", 1}, {"total_providers", 4}, {"current_kind", "android"}},
       0.25, "正在准备 android"},
      {{{"status", "running"}, {"current_index", 4}, {"total_providers", 4}, {"current_kind", "android"},
        {"current_dependency", "jdk"}},
       0.95, "正在准备 android / jdk"},
      // Without the position: the providers finished so far, of at least one.
      {{{"status", "running"}, {"providers", oj::array({oj::object()})}, {"current_dependency", "jdk"}}, 0.95,
       "正在检测并安装可自动安装的依赖"},
      {{{"status", "running"}, {"providers", oj::array()}}, 0.05, "正在检测并安装可自动安装的依赖"},
      {{{"status", "missing-deps"}, {"current_index", 0}, {"total_providers", 3}}, 0.95,
       "正在检测并安装可自动安装的依赖"},
  };
  for (const auto& c : cases) {
    // Called directly, since a real run passes through these reports too quickly to be caught over
    // HTTP.
    EXPECT_DOUBLE_EQ(prepare_progress(c.report), c.progress) << c.report;
    EXPECT_EQ(prepare_message(c.report), c.message) << c.report;
  }
}

TEST_F(RuntimeJobRoutesTest, InputWhileNoInstallerRunsIsRefused) {
  // The plan waits for the capability check, so no installer is in the slot yet.
  hardware_->hang = true;
  const std::string id = start_prepare();
  // The task must be running first, so that the refusal below is about the missing installer and
  // not about a task that has not begun.
  wait_task(id, [](const oj& t) { return t["status"] == "running"; }, "ran");
  auto input = post("/api/tasks/" + id + "/stdin", {{"input", "y"}});
  // The refusal is in the body's ok field, which is how a client tells that its input was not
  // taken.
  EXPECT_EQ(oj::parse(input.body)["ok"], false) << input.body;
  EXPECT_EQ(oj::parse(post("/api/tasks/" + id + "/cancel").body)["ok"], true);
  // The task shows cancelled at once, while the run behind it is still held in the check. The file
  // follows later, which is why it gets up to 20 more seconds (400 times 50 ms).
  EXPECT_EQ(wait_end(id)["status"], "cancelled");
  // The run ends at its next look at the cancel event, once the check's limit has passed.
  for (int i = 0; i < 400 && ri::load_prepare_status(project_)["status"] != "cancelled"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ri::load_prepare_status(project_)["status"], "cancelled");
}

// ---- the plan and the steps ----

TEST_F(RuntimeJobRoutesTest, ThePlanItsWriteBackAndTheSteps) {
  // A target of the right kind is present from the start, so only dependencies can keep the steps
  // from running.
  hardware_->targets = {qvtest::fake_target("board-1", "hardware", "physical")};
  qvtest::write_file(project_ / ".kelvory/feature-list.json",
                     oj::array({{{"id", 1}, {"verification_matrix", {{"hardware", {{{"id", "boot"}, {"type", "smoke"}}}}}}},
                                {{"id", 2}, {"verification_matrix", {{"hardware", {{{"id", "led"}, {"type", "smoke"}}}}}}}})
                         .dump(2));
  // The feature is asked for as the string "2" while the list holds the number 2, and the plan
  // must still match them.
  const oj body = {{"project_id", "p1"}, {"project_path", project_.string()}, {"feature_id", "2"}};
  auto plan = post("/api/runtime/execution-plan", body);
  ASSERT_EQ(plan.status, 200) << plan.body;
  oj p = oj::parse(plan.body);
  EXPECT_EQ(p["project_path"], project_.string());
  EXPECT_EQ(p["feature_id"], "2");
  ASSERT_EQ(p["providers"].size(), 1u);
  EXPECT_EQ(p["providers"][0]["kind"], "hardware");
  ASSERT_EQ(p["providers"][0]["features"].size(), 1u);  // only the feature asked for
  EXPECT_EQ(p["providers"][0]["features"][0]["steps"][0]["id"], "led");

  // A missing dependency keeps the step pending; the write-back records it.
  hardware_->capability.missing = {missing_dep("base")};
  // Sent without a feature_id, so it covers both features, and updated is 2.
  auto applied = post("/api/runtime/execution-plan/apply", {{"project_id", "p1"}, {"project_path", project_.string()}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  oj a = oj::parse(applied.body);
  EXPECT_EQ(a["updated"], 2);
  EXPECT_EQ(a["plan"]["status"], "verification-pending");
  oj features = oj::parse(read_text_file(project_ / ".kelvory/feature-list.json").value_or("[]"));
  for (const auto& f : features) {
    // Writing back a plan must not make a step look verified. It records one pending result per
    // feature and nothing as passed.
    EXPECT_NE(f["verification_status"], "passed") << f;
    EXPECT_EQ(f["verification_results"].size(), 1u) << f;
  }

  // Nothing ran yet.
  EXPECT_EQ(get_json("/api/runtime/steps/status?project_id=p1&project_path=" + project_.string()),
            (oj{{"status", "idle"}, {"runs", oj::array()}}));
  // The dependency counts as present again, so the same steps that were pending can now run.
  hardware_->capability.missing.clear();
  auto run = post("/api/runtime/steps/run", {{"project_id", "p1"}, {"project_path", project_.string()}});
  ASSERT_EQ(run.status, 200) << run.body;
  oj r = oj::parse(run.body);
  EXPECT_EQ(r["status"], "passed") << r.dump(2);
  EXPECT_EQ(r["run"]["results"].size(), 2u);
  // Uses the body with feature_id 2, so of the two features only the second is run again.
  auto rerun = post("/api/runtime/steps/rerun-pending", body);
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  // One session is made for each step run: two in the full run and one in the rerun.
  EXPECT_EQ(hardware_->sessions_for.size(), 3u);  // two steps, then the one feature again

  const std::string query = "?project_id=p1&project_path=" + project_.string();
  oj status = get_json("/api/runtime/steps/status" + query);
  EXPECT_EQ(status["runs"].size(), 2u);
  oj logs = get_json("/api/runtime/steps/logs" + query)["logs"];
  // More than one line is needed, or tail=1 below would return the whole log and prove nothing.
  ASSERT_GT(logs.size(), 1u);
  EXPECT_EQ(get_json("/api/runtime/steps/logs" + query + "&tail=1")["logs"].size(), 1u);
  EXPECT_EQ(get_json("/api/runtime/steps/logs" + query + "&tail=2000")["logs"], logs);
  // The allowed range is 1 to 2000. 0 and 2001 lie just outside it, and "x" is not a number.
  for (const char* tail : {"0", "2001", "x"})
    EXPECT_EQ(qvtest::http_get(server_->port(), "/api/runtime/steps/logs" + query + "&tail=" + tail).status, 422)
        << tail;
}

TEST_F(RuntimeJobRoutesTest, TheProjectPathRule) {
  // A registered project works in its folder; a given path only counts inside it.
  fs::create_directories(project_ / "sub/.kelvory");
  // Replaces the list written by the constructor, so reg is now the only registered id, and its
  // name differs from its id.
  qvtest::write_file(qvtest::home() / ".kelvory/projects.json",
                     oj{{"reg", {{"name", "Board"}, {"path", project_.string()}}}}.dump(2));
  // Only the subfolder has a status file. If the answer is ready, the given path was used and not
  // the project's own folder.
  qvtest::write_file(project_ / "sub/.kelvory/runtime/prepare-status.json", R"({"status": "ready", "providers": []})");
  const std::string outside = (root_.path() / "elsewhere").string();
  // As text this path begins with the project folder, but it resolves to a place beside it. A
  // plain comparison of prefixes would let it through.
  const std::string escape = (project_ / ".." / "elsewhere").string();
  // A registered id limits the path to its folder (403 outside it). An id nobody registered may
  // read with a path of its own, and without one there is nothing to resolve (400). Leaving out
  // project_id is a malformed request (422). A null detail means that only the status is compared.
  const struct {
    std::string target;
    int status;
    oj detail;
  } reads[] = {
      {"/api/runtime/prepare-status?project_id=reg", 200, nullptr},
      {"/api/runtime/prepare-status?project_id=reg&project_path=" + (project_ / "sub").string(), 200, nullptr},
      {"/api/runtime/prepare-status?project_id=reg&project_path=" + outside, 403, "project_path 必须位于项目目录内"},
      {"/api/runtime/steps/status?project_id=reg&project_path=" + escape, 403, "project_path 必须位于项目目录内"},
      {"/api/runtime/steps/logs?project_id=ghost", 400, "project_path 未提供且无法从 project_id 解析"},
      {"/api/runtime/steps/logs?project_id=ghost&project_path=" + outside, 200, nullptr},
      {"/api/runtime/prepare-status", 422, nullptr},
  };
  for (const auto& c : reads) {
    auto r = qvtest::http_get(server_->port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.detail.is_null()) EXPECT_EQ(oj::parse(r.body)["detail"], c.detail) << c.target;
  }
  EXPECT_EQ(get_json("/api/runtime/prepare-status?project_id=reg&project_path=" + (project_ / "sub").string())["status"],
            "ready");
  // The rule holds for routes that start work as well as for those that read. provider_kind is
  // there for launch, and the same body goes to all four.
  for (const char* route : {"/api/runtime/execution-plan", "/api/runtime/steps/run", "/api/runtime/prepare",
                            "/api/runtime/launch"}) {
    auto r = post(route, {{"project_id", "reg"}, {"provider_kind", "hardware"}, {"project_path", outside}});
    EXPECT_EQ(r.status, 403) << route << " " << r.body;
  }
  EXPECT_EQ(post("/api/runtime/execution-plan", oj::object()).status, 422);
  // The registered name names the preparation's project.
  oj started = oj::parse(post("/api/runtime/prepare", {{"project_id", "reg"}}).body);
  EXPECT_EQ(started["task"]["project_name"], "Board");
  // The preparation was really started, so it has to end before the project folder is removed.
  wait_end(started["task"]["id"]);
}

TEST_F(RuntimeJobRoutesTest, ARemoteReaderMayReadButStartsNothing) {
  // Gives a preparation something to install, so that one started by mistake would leave traces.
  hardware_->capability.missing = {missing_dep("base")};
  const std::string token = qvtest::issue_bridge_token("reader", "read");
  // The x-test-peer header makes the server take the request as coming from another machine, where
  // the token's scope decides. A plain request from the test counts as local.
  const qvtest::HeaderList reader = {{"content-type", "application/json"},
                                     {"x-test-peer", "192.0.2.7"},
                                     {"Authorization", "Bearer " + token}};
  const oj body = {{"project_id", "p1"}, {"project_path", project_.string()}, {"provider_kind", "hardware"}};
  for (const char* route : {"/api/runtime/execution-plan", "/api/runtime/execution-plan/apply", "/api/runtime/prepare",
                            "/api/runtime/steps/run", "/api/runtime/steps/rerun-pending", "/api/runtime/launch"}) {
    EXPECT_EQ(qvtest::http_request(server_->port(), "POST", route, reader, body.dump()).status, 403) << route;
  }
  const std::string query = "?project_id=p1&project_path=" + project_.string();
  for (const char* route : {"/api/runtime/prepare-status", "/api/runtime/steps/status", "/api/runtime/steps/logs"}) {
    EXPECT_EQ(qvtest::http_request(server_->port(), "GET", route + query, reader, "").status, 200) << route;
  }
  // A 403 alone would not show that nothing was begun. These three look for a task, a status file
  // and a session, each of which a started run would leave.
  EXPECT_EQ(task_queue().find_active_task_id("p1", "runtime_prepare"), std::nullopt);
  EXPECT_FALSE(fs::exists(ri::prepare_status_path(project_).resolved()));
  EXPECT_TRUE(hardware_->sessions_for.empty());
}

// ---- launch ----

class LaunchRouteTest : public RuntimeJobRoutesTest {
 protected:
  LaunchRouteTest() {
    // Replaces the waiting of a launch: the delay is added up and the coroutine returns at once.
    // The launch goes through its whole schedule without any real time passing.
    set_launch_wait_for_tests([this](std::chrono::milliseconds delay) -> http::Task<void> {
      waited_ += delay;
      co_return;
    });
  }
  // Takes the body by value, because it adds the project's path and id before sending.
  qvtest::HttpResponse launch(oj body) {
    body["project_path"] = project_.string();
    body["project_id"] = "p1";
    return post("/api/runtime/launch", body);
  }
  // The sum of the delays that launches have asked for, read by the tests after the answer has
  // arrived.
  std::chrono::milliseconds waited_{0};
};

TEST_F(LaunchRouteTest, FindsADeviceAfterTwelveSecondsOnTheInjectedClock) {
  hardware_->targets = {};
  // The fake switches to this list after change_after looks, which stands for a board plugged in
  // while the launch is waiting.
  hardware_->later_targets = {qvtest::fake_target("serial:/dev/ttyUSB0", "hardware", "physical")};
  hardware_->change_after = 3;  // the first look and two waits find nothing
  const auto begin = std::chrono::steady_clock::now();
  auto r = launch({{"provider_kind", "hardware"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The delays asked for come to 15 seconds, so an answer within 10 real seconds shows that they
  // went through the injected clock.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(waited_, 15000ms);
  oj body = oj::parse(r.body);
  EXPECT_EQ(body["target_id"], "serial:/dev/ttyUSB0");
  EXPECT_EQ(body["message"], "启动成功");
  // The server runs in this process, so the session the route registered can be looked up
  // directly.
  auto entry = get_session_registry().get(body["session_id"]);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, SessionState::kRunning);
  EXPECT_EQ(entry->project_id, "p1");
}

TEST_F(LaunchRouteTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(qvtest::FakeRuntimeProvider&)> setup;
    oj body;
    // Compared as a whole. target_id is null until a target has been chosen, so it also shows how
    // far the launch got.
    oj detail;
    // How many times the provider was asked to stop a session. Only a start that came up and then
    // proved unhealthy has something to stop.
    int stops;
  };
  // The cases fail at successive stages. A named target that is not connected is treated like no
  // device at all, with the same message and phase. The unhealthy start is the only one that
  // reports a target_id, since the others end before a target is chosen.
  const std::vector<Case> cases = {
      {"unknown kind", [](auto&) {}, {{"provider_kind", "no-such"}},
       {{"message", "未知的运行时类型: no-such"}, {"phase", "error"}, {"target_id", nullptr}}, 0},
      {"no device after six waits", [](auto& p) { p.targets = {}; }, {{"provider_kind", "hardware"}},
       {{"message", "未检测到可用设备，请连接设备后重试"}, {"phase", "device_detect"}, {"target_id", nullptr}}, 0},
      {"disconnected target named", [](auto& p) { p.targets = {qvtest::fake_target("t1", "hardware", "physical", false)}; },
       {{"provider_kind", "hardware"}, {"target_id", "t1"}},
       {{"message", "未检测到可用设备，请连接设备后重试"}, {"phase", "device_detect"}, {"target_id", nullptr}}, 0},
      {"unhealthy start",
       [](auto& p) {
         // A connected target takes the launch past the device search, so the failure comes from
         // the health check.
         p.targets = {qvtest::fake_target("t1", "hardware", "physical")};
         p.healthy = false;
       },
       {{"provider_kind", "hardware"}},
       {{"message", "启动失败: app exited"}, {"phase", "error"}, {"target_id", "t1"}}, 1},
      // No one can type a password into a launch: the sudo step is guidance and never runs.
      {"sudo dependency",
       [](auto& p) {
         // The target is there, so the dependency is the only thing left that can stop this
         // launch.
         p.targets = {qvtest::fake_target("t1", "hardware", "physical")};
         // tool-sudo is required and blocks the launch. tool-guided is optional and stands beside
         // it without changing the message.
         p.capability.missing = {missing_dep("tool-sudo"), missing_dep("tool-guided", false)};
       },
       {{"provider_kind", "hardware"}},
       {{"message", "依赖安装未完成，无法启动"}, {"phase", "install_deps"}, {"target_id", nullptr}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for every case, so its count of stops starts at zero and no target or flag is
    // carried over. It is registered in place of the one from the fixture.
    auto provider = std::make_shared<qvtest::FakeRuntimeProvider>("hardware");
    c.setup(*provider);
    runtime_provider_registry().register_provider("hardware", provider, true);
    // Set back for each case, so the value checked after the loop belongs to the last one.
    waited_ = 0ms;
    auto r = launch(c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(oj::parse(r.body)["detail"], c.detail);
    EXPECT_EQ(provider->stops, c.stops);
    // Holds for the unhealthy start too: its session was stopped and also taken out of the
    // registry.
    EXPECT_TRUE(get_session_registry().entries().empty());
  }
  EXPECT_EQ(waited_, 0ms);  // the last cases never waited
  // The fake sudo writes this file before anything else, so its absence shows that sudo was not
  // called at all, not even to check a password.
  EXPECT_FALSE(fs::exists(root_ / "sudo-argv"));
  // These two skip the launch helper, which would fill in a path and an id. An unknown project
  // without a path cannot be resolved (400), and a body without project_id is malformed (422).
  EXPECT_EQ(post("/api/runtime/launch", {{"project_id", "nowhere"}, {"provider_kind", "hardware"}}).status, 400);
  EXPECT_EQ(post("/api/runtime/launch", {{"provider_kind", "hardware"}}).status, 422);
}

}  // namespace
}  // namespace quorvanel::runtime_job_routes
