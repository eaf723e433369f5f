// Installing runtime dependencies as task-box tasks, over HTTP, with an
// injected table of sh install plans and a provider whose capability check
// reports a dependency installed when its marker file exists: the plan tree
// (shared prerequisites once, cycles, plans whose check already passes, missing
// plans), batches of missing dependencies, one task per requested id, the
// re-check deciding success, and cancel through the task box ending the
// command's group; dependencies only the desktop installer knows run as its
// job (a fake npm on the tool path), mirrored into the task, ended by the
// provider's re-check, refused starts, and cancel before and after the job's id
// is known.
#include "backend/runtime_routes/runtime_dependency_install_routes.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/builds/install_routes.h"
#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/builds/runtime_installer_service.h"
#include "backend/http/app.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_install_plans.h"
#include "backend/runtime/runtime_task_cancel.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "tests/backend/builds/fake_npm.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/server_loop.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"

namespace quorvanel::runtime_dependency_install {
namespace {

namespace fs = std::filesystem;
namespace ri = runtime_install;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Installs append their id to $OUT/order and leave $OUT/<id>; checks look for
// that file.
ri::InstallPlan marker_plan(const std::string &id,
                            std::vector<std::string> deps = {},
                            std::string command = "") {
  // With no command given the plan gets the default one. For example marker_plan("left", {"base"})
  // runs `echo left >> "$OUT/order"; touch "$OUT/left"`, is labelled "Tool left" and has base as
  // its prerequisite.
  ri::InstallPlan p;
  p.dependency_id = id;
  p.label = "Tool " + id;
  if (command.empty())
    command = "echo " + id + " >> \"$OUT/order\"; touch \"$OUT/" + id + "\"";
  // The steps stand under the linux key alone, so these plans have nothing to run for another
  // platform.
  p.steps["linux"] = {ri::rows::step("装 " + id, command, std::nullopt)};
  // The plan's own check looks at the same path as MarkerProvider, so for these plans the
  // installer and the provider agree. liar_plan breaks that agreement on purpose.
  p.post_install_check = "test -f \"$OUT/" + id + "\"";
  p.dependencies = std::move(deps);
  return p;
}

// Its own check passes once it ran, but it leaves no marker: the provider keeps
// reporting it missing.
ri::InstallPlan liar_plan() {
  // The command is passed in, so the default that would touch $OUT/liar is not used. The run still
  // shows up in $OUT/order.
  ri::InstallPlan p = marker_plan(
      "liar", {}, "echo liar >> \"$OUT/order\"; touch \"$OUT/liar-ran\"");
  // Replaces the check set by marker_plan, which would look for $OUT/liar and fail. The install
  // then counts as done by the plan while the provider's re-check says no, which is the
  // disagreement the failure test needs.
  p.post_install_check = "test -f \"$OUT/liar-ran\"";
  return p;
}

// left and right share base, cycle-a and cycle-b need each other, and orphan names a prerequisite
// that has no plan. The slow command starts a background sleep, writes the sleep's pid and then
// the shell's own pid, and waits, so a cancel has two processes of one group to end.
ri::InstallPlanTable test_plans() {
  return {{"hardware",
           {marker_plan("base"), marker_plan("left", {"base"}),
            marker_plan("right", {"base"}), marker_plan("cycle-a", {"cycle-b"}),
            marker_plan("cycle-b", {"cycle-a"}),
            marker_plan("orphan", {"nowhere"}), liar_plan(),
            marker_plan("slow", {},
                        "sleep 60 & echo $! > \"$OUT/slow-child\"; echo $$ > "
                        "\"$OUT/slow-pid\"; wait")}}};
}

// Reports each watched id installed when $OUT/<id> exists.
class MarkerProvider : public RuntimeProvider {
public:
  // The ids are reported in the order given here. Each one is also the name of a file directly
  // below dir.
  MarkerProvider(fs::path dir, std::vector<std::string> ids)
      : dir_(std::move(dir)), ids_(std::move(ids)) {}
  std::string kind() const override { return "hardware"; }
  http::Task<std::vector<RuntimeTarget>>
  discover_targets(RuntimeOptions) override {
    co_return std::vector<RuntimeTarget>{};
  }
  http::Task<std::unique_ptr<RuntimeSession>>
  create_session(RuntimeTarget, RuntimeSpec, RuntimeEventCallback) override {
    // There is no co_await or co_return in this body, so it is an ordinary function and throws at
    // the call itself, not when a task is awaited.
    throw std::runtime_error("no sessions");
  }
  http::Task<RuntimeCapability> check_capability(RuntimeOptions) override {
    RuntimeCapability cap;
    cap.provider = "hardware";
    // Starts true and is only ever lowered below, so a provider that watches no ids reports itself
    // ready.
    cap.ready = true;
    for (const auto &id : ids_) {
      RuntimeDependency d;
      d.id = id;
      d.label = "Tool " + id;
      d.required = true;
      // This one id is left to the user. The batch request must leave it out of its targets
      // although it is required and missing.
      d.install_mode = id == "manual-one" ? "manual" : "auto";
      // Looks at the disk on every check, so one provider object answers "missing" before an
      // install and "installed" after it without being told.
      d.installed = fs::exists(dir_ / id);
      // The text of a missing dependency ends up in the task's message when the re-check fails, as
      // in "liar 仍未找到". The failure tests compare it in full.
      d.message = d.installed ? "" : id + " 仍未找到";
      cap.ready = cap.ready && d.installed;
      // Installed ids go into the list as well, with their installed flag set. A reader has to
      // look at that flag and must not take the list's length as the number of missing tools.
      cap.missing.push_back(d);
    }
    co_return cap;
  }

private:
  fs::path dir_;
  std::vector<std::string> ids_;
};

// Starts a server on an injected plan table, with OUT pointing at a fresh folder. The commands,
// the provider and the helpers order() and pid_in() meet in that folder, so a test sees what
// really ran by reading files.
class RuntimeDependencyInstallTest : public ::testing::Test {
protected:
  RuntimeDependencyInstallTest() : out_guard_("OUT", root_.path().string()) {
    // The table goes in before the server starts, so no request can meet another one.
    ri::set_install_plans_for_tests(test_plans());
    register_runtime_task_job_hooks();
    server_ = std::make_unique<qvtest::ShippedServer>([](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); });
  }
  ~RuntimeDependencyInstallTest() override {
    // The server goes first, so the injected table is taken away only when no request is being
    // served.
    server_.reset();
    ri::set_install_plans_for_tests(std::nullopt);
  }

  // Call this before an install, because the provider answers for these ids alone. Prerequisites
  // need not be listed: base is never watched and still runs when left needs it.
  void watch(std::vector<std::string> ids) {
    runtime_provider_registry().register_provider(
        "hardware", std::make_shared<MarkerProvider>(root_.path(), ids), true);
  }
  // Returns the raw response, for the requests that are meant to be refused.
  qvtest::HttpResponse install(const oj &body) {
    return qvtest::http_request(
        server_->port(), "POST", "/api/runtime/providers/hardware/install",
        {{"content-type", "application/json"}}, body.dump());
  }
  oj install_ok(const oj &body) {
    auto r = install(body);
    // EXPECT does not end the helper, so on an error status the body is still parsed. A body that
    // is not JSON then throws out of the test, with the failure above already on record.
    EXPECT_EQ(r.status, 200) << r.body;
    return oj::parse(r.body);
  }
  oj task(const std::string &id) {
    return oj::parse(
        qvtest::http_get(server_->port(), "/api/tasks/" + id).body)["task"];
  }
  // Polls for at most 600 times 50 ms, about 30 seconds. On a timeout it records a failure and
  // returns the last snapshot, so the caller's own expectations still run and show what was wrong.
  oj wait_end(const std::string &id) {
    oj t;
    for (int i = 0; i < 600; ++i) {
      t = task(id);
      if (is_terminal_task_status(t.value("status", "")))
        return t;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task never ended: " << t.dump();
    return t;
  }
  std::string order() {
    // A missing file reads as the empty string, which means that no command has run yet.
    return read_text_file(root_.path() / "order").value_or("");
  }
  int pid_in(const char *name) {
    auto text = read_text_file(root_.path() / name);
    // Gives 0 while the file is missing, empty or holds no number. The shell creates the file
    // before it writes to it, so callers poll until the value is above 0.
    return text && !text->empty() ? std::atoi(text->c_str()) : 0;
  }

  // The order of declaration matters: out_guard_ is built from root_'s path, and members are
  // destroyed in reverse, so the server goes before the variable and the folder its commands use.
  qvtest::TempDir root_;
  qvtest::EnvGuard out_guard_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(RuntimeDependencyInstallTest, PlanTreeOutcomes) {
  server_.reset(); // the tree runs on a loop of its own here
  std::map<std::string, ri::InstallPlan> plans;
  const ri::InstallPlanTable table = test_plans();
  // Keyed by dependency id, since the tree looks up prerequisites by the names in a plan's
  // dependencies.
  for (const auto &p : table.at("hardware"))
    plans.emplace(p.dependency_id, p);
  auto installer = std::make_shared<ri::RuntimeInstaller>();
  // Carries what one request has finished from one tree to the next. Clearing it below stands for
  // a new request.
  std::set<std::string> done;
  int after = 0;
  AfterInstall count_after = [&after]() -> http::Task<void> {
    ++after;
    co_return;
  };
  // Each call gets its own visiting list, so a cycle is found within one tree, while done is
  // shared between calls. Leaving out the test passes an empty function, and the plan's check
  // decides alone.
  auto tree = [&](const std::string &id, InstalledTest test = {}) {
    std::vector<std::string> visiting;
    return http::block_on(install_runtime_plan_tree(
        id, plans, installer, visiting, done, count_after, test));
  };

  ri::InstallResult left = tree("left");
  EXPECT_TRUE(left.success) << left.message;
  // The shared prerequisite is done in this request: the second tree does not
  // run it again.
  ri::InstallResult right = tree("right");
  EXPECT_TRUE(right.success) << right.message;
  EXPECT_EQ(order(), "base\nleft\nright\n");
  // Counts base, left and right once each. The second visit to base, under right, installs nothing
  // and so does not call the hook.
  EXPECT_EQ(after, 3);
  // base is in done, so the answer is "已就绪" (ready in this request) and not "已安装" (found installed
  // by its check).
  EXPECT_EQ(tree("base").message, "Tool base 已就绪");

  // A fresh request: the check of an installed plan passes, nothing runs.
  done.clear();
  // done is empty, but the marker files are still on disk, so the checks pass. The message is the
  // one for a plan found installed.
  EXPECT_EQ(tree("left").message, "Tool left 已安装");
  // The installed test answers first; a throwing one counts as "no".
  done.clear();
  InstalledTest yes = [](std::string) -> http::Task<bool> { co_return true; };
  // liar has not run in this test, so $OUT/liar-ran does not exist and its own check would fail.
  // Only the injected test can have caused this skip.
  EXPECT_EQ(tree("liar", yes).message, "Tool liar 已安装，已跳过");
  done.clear();
  InstalledTest broken = [](std::string) -> http::Task<bool> {
    throw std::runtime_error("probe crashed");
    // Never reached, but the keyword makes the lambda a coroutine. Without it the exception would
    // leave the call itself and not come out of the awaited task.
    co_return false;
  };
  // After the throw the plan's own check is asked. It passes because $OUT/base exists from the
  // first tree, so base is found installed and not run again.
  EXPECT_EQ(tree("base", broken).message, "Tool base 已安装");
  EXPECT_EQ(order(), "base\nleft\nright\n");

  // Holds the id to install, the full message and the fallback mode expected for it.
  struct Failing {
    std::string id;
    std::string message;
    std::optional<std::string> mode;
  };
  // For cycle-a the tree goes to cycle-b and from there back to cycle-a, which is still being
  // visited. That innermost failure is wrapped once for cycle-b's prerequisite and once for
  // cycle-a's, so two prefixes stand before the path. The outer plan passes on the mode of the
  // inner failure: guided for a cycle, manual for a missing plan.
  for (const Failing &c : std::vector<Failing>{
           {"cycle-a",
            "前置依赖 cycle-b 未完成: 前置依赖 cycle-a 未完成: 依赖存在循环: "
            "cycle-a -> cycle-b -> cycle-a",
            "guided"},
           {"orphan", "前置依赖 nowhere 未完成: 缺少依赖安装计划: nowhere",
            "manual"},
           {"nowhere", "缺少依赖安装计划: nowhere", "manual"}}) {
    ri::InstallResult r = tree(c.id);
    EXPECT_FALSE(r.success) << c.id;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.fallback_mode, c.mode) << c.id;
  }
  // Unchanged, so a failed prerequisite kept the plans above it from running. orphan has a working
  // command of its own, and it left no line here.
  EXPECT_EQ(order(), "base\nleft\nright\n");
}

TEST_F(RuntimeDependencyInstallTest, BatchInstallsWhatIsMissingAndRechecks) {
  // left and right can be installed by the batch, and both need base, which is not watched.
  // manual-one has no plan at all and must not be tried.
  watch({"left", "right", "manual-one"});
  oj answer =
      install_ok({{"dependency_id", "__missing__"}, {"project_id", "p1"}});
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "硬件运行时缺失依赖 安装已启动");
  EXPECT_TRUE(answer["fallback_url"].is_null());
  const std::string id = answer["task"]["id"];
  EXPECT_EQ(answer["task"]["project_id"], "p1");
  EXPECT_EQ(answer["task"]["project_name"], "运行时环境");
  // Converted to plain json because ordered_json compares objects with the order of their keys,
  // and here only the content counts.
  EXPECT_EQ(nlohmann::json(answer["task"]["target"]),
            (nlohmann::json{{"route", "/project/p1"},
                            {"tab", "runtime"},
                            {"focus", "hardware"}}));
  // The targets keep the provider's order and leave out manual-one. base is not among them either:
  // it comes in as a prerequisite when the trees run.
  EXPECT_EQ(answer["task"]["metadata"]["target_dep_ids"],
            (oj{"left", "right"}));

  oj done = wait_end(id);
  // Success although manual-one is still missing and the provider is therefore not ready: the
  // re-check judges the requested targets, left and right.
  EXPECT_EQ(done["status"], "success") << done.dump();
  EXPECT_EQ(done["message"], "硬件运行时缺失依赖 安装完成，运行时复检通过");
  // One base line for two trees, because both ran within the same request.
  EXPECT_EQ(order(), "base\nleft\nright\n");
  // The provider lists each id it watches, installed or not, so the two new installs are still
  // counted here.
  EXPECT_EQ(done["detail"]["capability"]["missing"].size(), 3u);
  EXPECT_FALSE(done["detail"]["install_logs"].empty());
  EXPECT_EQ(done["detail_panels"][0]["items"][1],
            (oj{{"label", "状态"}, {"value", "已完成"}}));
  EXPECT_EQ(done["detail_panels"][0]["items"][2],
            (oj{{"label", "运行时"}, {"value", "hardware"}}));

  // Everything automatic is installed now: no task.
  oj nothing = install_ok({{"dependency_id", "__all_missing__"}});
  // The request used the second spelling of the batch id. left and right have their markers by now
  // and manual-one is not automatic, so there is nothing to start. That is answered as a success
  // with a null task.
  EXPECT_EQ(nothing["success"], true);
  EXPECT_EQ(nothing["message"], "没有需要自动安装的缺失依赖");
  EXPECT_TRUE(nothing["task"].is_null());
}

TEST_F(RuntimeDependencyInstallTest, FailuresEndTheTaskNeedingAttention) {
  watch({"liar", "cycle-a"});
  struct Case {
    std::string dep;
    std::string message;
  };
  // The two fail at different stages. liar's command runs and passes its own check, then the
  // provider finds no $OUT/liar. cycle-a fails while the tree is walked, before a command starts,
  // so the task carries the tree's message and not the re-check's.
  for (const Case &c : std::vector<Case>{
           {"liar", "安装命令已执行，但运行时复检未通过：liar 仍未找到"},
           {"cycle-a", "前置依赖 cycle-b 未完成: 前置依赖 cycle-a 未完成: "
                       "依赖存在循环: cycle-a -> cycle-b -> cycle-a"}}) {
    oj answer = install_ok({{"dependency_id", c.dep}});
    // Without a project_id the task is filed under "runtime-" plus the provider kind and has no
    // page to lead to.
    EXPECT_EQ(answer["task"]["project_id"], "runtime-hardware");
    EXPECT_TRUE(answer["task"]["target"].is_null());
    oj done = wait_end(answer["task"]["id"]);
    EXPECT_EQ(done["status"], "needs_attention") << c.dep;
    EXPECT_EQ(done["message"], c.message);
  }
  auto unknown = install({{"dependency_id", "nowhere"}});
  // An id without a plan is refused at the request itself. Contrast orphan in the tree test, whose
  // missing plan is found only while its prerequisites are walked.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(oj::parse(unknown.body)["detail"],
            "未找到依赖 'nowhere' 的安装计划");
  // The body has no dependency_id, so it is turned down as malformed before any plan is looked up.
  EXPECT_EQ(install(oj::object()).status, 422);
}

TEST_F(RuntimeDependencyInstallTest, CancelStopsTheCommandGroup) {
  watch({"slow"});
  oj answer = install_ok({{"dependency_id", "slow"}, {"project_id", "p1"}});
  const std::string id = answer["task"]["id"];
  int shell = 0, child = 0;
  // Waits up to 10 seconds (400 times 25 ms) for both numbers. Cancelling earlier could end the
  // shell before its child exists, and the test would show nothing about the group.
  for (int i = 0; i < 400 && (shell == 0 || child == 0); ++i) {
    shell = pid_in("slow-pid");
    child = pid_in("slow-child");
    if (shell == 0 || child == 0)
      std::this_thread::sleep_for(25ms);
  }
  // ASSERT and not EXPECT, since a 0 would make the later look at the process meaningless.
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  // The same dependency of the same project again: the running task, nothing
  // started.
  oj again = install_ok({{"dependency_id", "slow"}, {"project_id", "p1"}});
  EXPECT_EQ(again["message"], "Tool slow 安装任务已在运行");
  EXPECT_EQ(again["task"]["id"], id);

  auto cancel = qvtest::http_request(
      server_->port(), "POST", "/api/tasks/" + id + "/cancel",
      {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  oj done = wait_end(id);
  EXPECT_EQ(done["status"], "cancelled");
  // The shell alone is not enough: the sleep was put in the background and would live on for a
  // minute if only its parent were ended. Each pid gets up to 4 seconds to disappear or be
  // reported as ended.
  for (int pid : {shell, child}) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      auto stat = read_process_stat(pid);
      gone = !stat || stat->ended();
      if (!gone)
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << pid;
  }
}

// ---- installer jobs ----

class InstallerJobTest : public RuntimeDependencyInstallTest {
protected:
  InstallerJobTest() {
    // The base constructor has already run, so the folder and the server exist. The fake tools are
    // written before the tool path is pointed at them.
    qvtest::write_npm_tools(bin_);
    runtime_diagnostics_service::set_tool_path_for_tests(bin_.string());
    // Makes the task look at its job ten times a second, so that the polling helpers below see
    // changes quickly.
    install_routes::set_follow_interval_for_tests(100ms);
    runtime_installer_service::register_installer_job_handlers();
    watch({"claude_cli"});
  }
  // Runs before the base destructor, so the server is still up while a job left by a failed test
  // finishes.
  ~InstallerJobTest() override {
    std::error_code ec;
    // A job held by this file can only go on once it is gone. The error code keeps a missing file
    // from throwing inside a destructor.
    fs::remove(bin_ / "npm.hold", ec);
    for (int i = 0; i < 200 && job_running(); ++i)
      std::this_thread::sleep_for(50ms);
    install_routes::set_follow_interval_for_tests(std::nullopt);
    runtime_diagnostics_service::set_tool_path_for_tests(std::nullopt);
  }
  // Looks only at the jobs a test has noted through job_of. A job the service does not know yields
  // an empty object, hence an empty status, and counts as not running.
  bool job_running() {
    for (const auto &id : jobs_)
      if (runtime_installer_service::get_job(id)
              .value_or(oj::object())
              .value("status", "") == "running")
        return true;
    return false;
  }
  // Takes the provider kind as part of the path, so a test can name a kind that is not registered.
  qvtest::HttpResponse install_as(const std::string &kind, const oj &body) {
    return qvtest::http_request(
        server_->port(), "POST", "/api/runtime/providers/" + kind + "/install",
        {{"content-type", "application/json"}}, body.dump());
  }
  // Waits up to 15 seconds (600 times 25 ms) for any state, not just the end. The condition may do
  // work of its own: callers use job_of in it, which records the job while polling.
  oj wait_task(const std::string &id,
               const std::function<bool(const oj &)> &done) {
    oj t;
    for (int i = 0; i < 600; ++i) {
      t = task(id);
      if (done(t))
        return t;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "task never got there: " << t.dump();
    return t;
  }
  // Besides returning the id it notes it for job_running, and so for the clean-up in the
  // destructor. Polling can note the same id several times, which costs only repeated lookups. An
  // empty result means the task has no job yet.
  std::string job_of(const oj &t) {
    std::string id = t["detail"].value("job_id", "");
    if (!id.empty())
      jobs_.push_back(id);
    return id;
  }
  static oj step_of(const oj &task, const std::string &id) {
    for (const auto &s : task["steps"])
      if (s["id"] == id)
        return s;
    // Indexing the returned null gives null again, so for a step that is not there the caller's
    // comparison fails without an exception.
    return nullptr;
  }
  // Gives the process up to 4 seconds and reports the result without failing the test, so the
  // caller can add the pid to its message.
  bool process_gone(int pid) {
    for (int i = 0; i < 200; ++i) {
      auto stat = read_process_stat(pid);
      if (!stat || stat->ended())
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Built from root_, a member of the base class, which is complete before this initializer runs.
  fs::path bin_ = root_.path() / "bin";
  std::vector<std::string> jobs_;
};

TEST_F(InstallerJobTest, TheJobEndsByTheProvidersRecheck) {
  const struct {
    const char *name;
    const char *kind;
    // Decides whether the marker file exists before the request. The fake npm does not create it,
    // so this fixes what the provider says at the re-check whatever the install did.
    bool reported_installed;
    const char *status;
    const char *message;
  } cases[] = {
      {"installed", "hardware", true, "success",
       "Claude Code CLI 安装完成，运行时复检通过"},
      {"still missing", "hardware", false, "needs_attention",
       "安装命令已执行，但运行时复检未通过：claude_cli 仍未找到"},
      {"no provider to ask", "custom-kind", true, "needs_attention",
       "安装命令已执行，但运行时复检未通过：运行时 custom-kind "
       "未注册，无法复检"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the marker of the case before, which would otherwise turn "still missing" into a
    // success.
    fs::remove(root_.path() / "claude_cli", ec);
    if (c.reported_installed)
      qvtest::write_file(root_.path() / "claude_cli", "");
    auto r = install_as(c.kind, {{"dependency_id", "claude_cli"}});
    ASSERT_EQ(r.status, 200) << r.body;
    oj answer = oj::parse(r.body);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "安装任务已启动");
    EXPECT_EQ(answer["task"]["type"], "runtime_install");
    EXPECT_EQ(answer["task"]["project_id"], std::string("runtime-") + c.kind);
    EXPECT_EQ(answer["task"]["message"], "正在准备 Claude Code CLI 安装");
    // The answer goes out before the task has learned its job's id, so a client has to read the
    // task again to find the job.
    EXPECT_FALSE(answer["task"]["detail"].contains("job_id"));

    oj done = wait_end(answer["task"]["id"]);
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["message"], c.message);
    const std::string job = job_of(done);
    ASSERT_FALSE(job.empty()) << done.dump();
    EXPECT_EQ(done["detail"]["dep_id"], "claude_cli");
    EXPECT_EQ(done["detail"]["runtime"], c.kind);
    // The job completes in all three cases. Whether the task succeeds is decided afterwards by the
    // provider, so the two statuses may differ.
    EXPECT_EQ(done["detail"]["install_job"]["status"], "completed");
    EXPECT_EQ(done["detail"]["install_job"]["job_id"], job);
    EXPECT_FALSE(done["detail"]["install_logs"].empty());
    // The re-check's result is stored only where a provider could be asked. custom-kind has none,
    // and its task ends without that key.
    EXPECT_EQ(done["detail"].contains("capability"),
              std::string(c.kind) == "hardware");
    EXPECT_EQ(done["detail_panels"][0]["items"],
              (oj{{{"label", "依赖"}, {"value", "Claude Code CLI"}},
                  {{"label", "状态"}, {"value", "安装中"}},
                  {{"label", "运行时"}, {"value", c.kind}},
                  {{"label", "Job"}, {"value", job}}}));
    EXPECT_EQ(step_of(done, "prepare")["message"], "安装计划已启动");
    EXPECT_EQ(step_of(done, "install")["status"], "success");
    EXPECT_EQ(step_of(done, "install")["message"], "安装命令执行完成");
    EXPECT_EQ(step_of(done, "verify")["status"],
              std::string(c.status) == "success" ? "success" : "running");
    // The job's lines reached the task's log.
    bool mirrored = false;
    for (const auto &line : done["logs"])
      mirrored = mirrored || line["message"] == "added 3 packages in 2s";
    EXPECT_TRUE(mirrored) << done["logs"].dump();
  }
}

TEST_F(InstallerJobTest, RefusedStarts) {
  // A Node.js too old for the plan: the prerequisite is missing.
  qvtest::write_tool(bin_ / "node", "echo v20.1.0\n");
  oj answer =
      oj::parse(install_as("hardware", {{"dependency_id", "claude_cli"}}).body);
  oj done = wait_end(answer["task"]["id"]);
  EXPECT_EQ(done["status"], "needs_attention");
  EXPECT_EQ(done["message"], "前置依赖未就绪: [node]");
  EXPECT_FALSE(fs::exists(bin_ / "claude")) << "no install ran";

  // One job per dependency at a time: a second task of another project meets
  // the running job.
  qvtest::write_tool(bin_ / "node", "echo v22.11.0\n");
  // With the marker in place the re-check will pass, so the first task can end in success once its
  // job is let go.
  qvtest::write_file(root_.path() / "claude_cli", "");
  // Keeps the fake npm from finishing, which holds the first job open for as long as the two
  // further requests need it.
  qvtest::write_file(bin_ / "npm.hold", "");
  oj first = oj::parse(install_as("hardware", {{"dependency_id", "claude_cli"},
                                               {"project_id", "p1"}})
                           .body);
  // The job id in the task shows that the job has started. Asking for p2 any earlier could let the
  // second task win the start.
  oj running = wait_task(first["task"]["id"],
                         [this](const oj &t) { return !job_of(t).empty(); });
  EXPECT_EQ(running["status"], "running");
  oj again = oj::parse(install_as("hardware", {{"dependency_id", "claude_cli"},
                                               {"project_id", "p1"}})
                           .body);
  // Same project and same dependency: the request is answered with the running task, and no second
  // one is made.
  EXPECT_EQ(again["message"], "Claude Code CLI 安装任务已在运行");
  EXPECT_EQ(again["task"]["id"], first["task"]["id"]);
  oj other = oj::parse(install_as("hardware", {{"dependency_id", "claude_cli"},
                                               {"project_id", "p2"}})
                           .body);
  // Another project gets a task of its own, and only the start of the job is refused. The refusal
  // ends that task, which therefore never has a job_id.
  oj refused = wait_end(other["task"]["id"]);
  EXPECT_EQ(refused["status"], "needs_attention");
  EXPECT_EQ(refused["message"], "Claude Code CLI 正在安装中");
  EXPECT_FALSE(refused["detail"].contains("job_id"));
  fs::remove(bin_ / "npm.hold");
  // The refused second task did not disturb the job it ran into.
  EXPECT_EQ(wait_end(first["task"]["id"])["status"], "success");
}

TEST_F(InstallerJobTest, CancelReachesTheJob) {
  qvtest::write_file(bin_ / "npm.hold", "");
  // Once the job's id is in the task: the task box cancels the job by it.
  oj answer = oj::parse(install_as("hardware", {{"dependency_id", "claude_cli"},
                                                {"project_id", "p1"}})
                            .body);
  const std::string id = answer["task"]["id"];
  // Both conditions are needed: the id lets the cancel go through the job, and the child file
  // shows that npm has started a process of its own.
  oj running = wait_task(id, [this](const oj &t) {
    return !job_of(t).empty() && fs::exists(bin_ / "npm.child");
  });
  const std::string job = job_of(running);
  // The fake writes its child's pid, then its own.
  for (int i = 0; i < 200 && (pid_in("bin/npm.child") == 0 || pid_in("bin/npm.pid") == 0); ++i)
    std::this_thread::sleep_for(20ms);
  // Read only after the loop saw both numbers, as the files may exist before they are filled.
  const int npm = pid_in("bin/npm.pid"), child = pid_in("bin/npm.child");
  auto cancel = qvtest::http_request(
      server_->port(), "POST", "/api/tasks/" + id + "/cancel",
      {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(oj::parse(cancel.body)["ok"], true) << cancel.body;
  EXPECT_EQ(wait_end(id)["status"], "cancelled");
  // The task can be marked cancelled before the job has wound down, so the job's own status is
  // polled for up to 5 more seconds.
  for (int i = 0; i < 200 && job_running(); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(runtime_installer_service::get_job(job).value_or(oj())["status"],
            "cancelled");
  for (int pid : {npm, child}) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  // The follower saw the end and let its handler go.
  EXPECT_TRUE(qvtest::wait_until(
      [&] {
        // Asks on the queue's own loop whether a cancel handler is still registered under the task
        // id. The call returns true as long as there is one, so the wait ends at the first false.
        auto probe = task_queue().run_threadsafe([&id](TaskQueueManager &) {
          return runtime_task_cancel_registry().cancel_runtime_task(id);
        });
        return probe && probe->wait_for(5s) == std::future_status::ready &&
               !probe->get();
      },
      10s));

  // Before the job's id is known: the handler under the task id stops it.
  fs::remove(bin_ / "npm.pid");
  // The old npm.pid was just deleted, so a pid found later can only come from this second install.
  // npm.hold is still there, so an install that did start would not end by itself.
  answer = oj::parse(install_as("hardware", {{"dependency_id", "claude_cli"},
                                             {"project_id", "p2"}})
                         .body);
  const std::string early = answer["task"]["id"];
  cancel = qvtest::http_request(server_->port(), "POST",
                                "/api/tasks/" + early + "/cancel",
                                {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(oj::parse(cancel.body)["ok"], true) << cancel.body;
  EXPECT_EQ(wait_end(early)["status"], "cancelled");
  // Whether the job had started or not, nothing of it keeps running.
  std::this_thread::sleep_for(300ms);
  // The cancel may have come before npm was started, and then there is no file and nothing to
  // check.
  if (const int pid = pid_in("bin/npm.pid"); pid > 0) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  for (int i = 0; i < 200 && job_running(); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(job_running());
}

} // namespace
} // namespace quorvanel::runtime_dependency_install
