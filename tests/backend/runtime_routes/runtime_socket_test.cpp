// The runtime socket over a real WebSocket on 127.0.0.1, with the fake docker as the Compose
// client: build and start with its verification, a verification failure that stops the
// containers and files its issues (once), replay to a socket that reconnects while a build
// runs, import runs of a hand-written run plan (a native command that fails, one that keeps
// running as a registered session, refused and unsupported entries), single services started
// and stopped, a stop that passes its time-out, cancels and the refused inputs; and the pure
// parts: the runner event filter and the issue codes.
#include "backend/runtime_routes/runtime_service_flows.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/http/app.h"
#include "backend/runtime/docker_config_agent.h"
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/runtime_rest_routes.h"
#include "backend/runtime_routes/runtime_ws_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/runtime/fake_docker.h"
#include "tests/backend/runtime_routes/runtime_test_routes.h"
#include "tests/backend/runtime_routes/runtime_ws_messages.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/server_loop.h"
#include "tests/support/shipped_app.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The Compose file of the test project, with web as its only service and an image instead of a
// build section. The {port} mark has to stay in the text: SetUp replaces it through find(), and
// std::string::replace throws out_of_range when the mark is not found.
constexpr const char* kWebImage = "services:\n  web:\n    image: nginx\n    ports: [\"127.0.0.1:{port}:80\"]\n";

// Joins a real server to the fake docker. A test steers the fake through files in state_
// (images.list, ps.after_up, build.hold and others), talks to the server over sockets and HTTP,
// and reads back through calls() which docker commands were run.
class RuntimeSocketTest : public FakeDockerTest {
 protected:
  void SetUp() override {
    FakeDockerTest::SetUp();
    // The settings are registered before the server exists, so the first job already sees the
    // short times. The call to flow_options() reaches the override of a derived fixture because
    // SetUp runs after construction; from a base constructor it would not.
    make_process_object<RuntimeFlowSettings>(flow_options());
    // Beside the shipped routes, the test's own session stops on the server's loop.
    server_ = std::make_unique<qvtest::ShippedServer>(
        [](http::App& app) { app.include_router(qvtest::runtime_test_routes()); });
    std::string compose = kWebImage;
    // 6 is the length of "{port}". The published port is base_ + 2, put in as plain digits, so the
    // file is valid Compose text before any job reads it.
    compose.replace(compose.find("{port}"), 6, std::to_string(base_ + 2));
    dir_ = compose_project("shop", compose);
    write_registry({{"p1", {{"name", "shop"}, {"path", dir_.string()}}}});
    // With the image listed, the image check passes. The failing-verification test replaces this
    // list with an empty one and gets "镜像未拉取: nginx".
    qvtest::write_file(state_ / "images.list", "nginx:latest\n");
    running_ps("running");
  }
  // The order matters: the sessions are stopped by a request, which needs the server still up,
  // then the server goes, and the base fixture cleans up last. A native command left running by a
  // test would otherwise outlive its server.
  void TearDown() override {
    qvtest::http_request(server_->port(), "POST", "/test/flow-sessions/stop");
    server_.reset();
    FakeDockerTest::TearDown();
  }

  // Times short enough for a test. A native command that still runs after 600 ms becomes a
  // session, a docker stop is given up after 1.5 s, and the container check is tried once, so an
  // exited container is reported without repeats.
  virtual RuntimeFlowOptions flow_options() const {
    RuntimeFlowOptions options;
    options.native_wait = 600ms;
    options.stop_timeout = 1500ms;
    options.native_stop_grace = 300ms;
    options.runtime_checks.container_attempts = 1;
    return options;
  }
  // Sets what the fake reports for the container once it has been brought up. The state is pasted
  // into the JSON unescaped, so it must be a plain word such as running or exited.
  void running_ps(const std::string& state) {
    qvtest::write_file(state_ / "ps.after_up", R"({"Service":"web","Name":"shop-web-1","State":")" + state + "\"}\n");
  }
  // Uses EXPECT_TRUE because the ASSERT macros return void and do not compile in a function that
  // returns a value. A failed connection is therefore recorded and the test goes on.
  std::unique_ptr<qvtest::WsClient> connect(const std::string& project = "p1") {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/runtime/" + project);
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  static void send(qvtest::WsClient& ws, const ojson& frame) { ws.send_text(frame.dump()); }
  // Collects messages up to the first one of type last, so back() is the awaited message and
  // whatever arrived before it stays in order. A later call continues from there on the same
  // socket.
  static std::vector<ojson> until(qvtest::WsClient& ws, const std::string& last, std::chrono::milliseconds limit = 20s) {
    return qvtest::ws_messages_until(ws, last, limit);
  }
  static std::vector<std::string> types(const std::vector<ojson>& messages) { return qvtest::ws_message_types(messages); }
  // Keeps only the text of the runtime_log messages, in order of arrival, so that the log can be
  // compared without the start, verification and completion messages between its lines.
  static std::vector<std::string> lines(const std::vector<ojson>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m["type"] == "runtime_log") out.push_back(m["data"]["line"]);
    return out;
  }
  static bool has_line(const std::vector<ojson>& messages, const std::string& line) {
    auto all = lines(messages);
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  ojson task_status() {
    return ojson::parse(qvtest::http_get(server_->port(), "/api/runtime/task-status?project_id=p1").body);
  }
  void write_plan(const ojson& plan) {
    qvtest::write_file(dir_ / ".kelvory" / "runtime" / "import-run-plan.json", plan.dump(2));
  }
  // Waits (bounded) until the job of the slot has ended.
  void wait_idle() {
    // At most 200 polls of 20 ms, about 4 s, after which it returns without a failure. Tests call
    // it between actions because the last message of a job can arrive before its slot is free, and
    // an action sent in that gap would be dropped.
    for (int i = 0; i < 200 && cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE); ++i)
      std::this_thread::sleep_for(20ms);
  }

  // Held by pointer so that it can be built in SetUp, after the settings, and destroyed in
  // TearDown before the base fixture is torn down.
  std::unique_ptr<qvtest::ShippedServer> server_;
  fs::path dir_;
};

TEST_F(RuntimeSocketTest, BuildAndStartBuildsStartsVerifiesAndCompletes) {
  auto ws = connect();
  send(*ws, {{"action", "build_and_start"}});
  auto messages = until(*ws, "build_and_start_completed");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), ojson({{"type", "build_and_start_started"}, {"data", ojson::object()}}));
  const auto all = lines(messages);
  // Gives the index of a line, or all.size() when it is missing. The assertion that follows uses
  // this to prove that the build marker is there before its position is compared with others.
  auto at = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
  ASSERT_LT(at(">>> 开始构建镜像..."), static_cast<long>(all.size()));
  EXPECT_LT(at(">>> 开始构建镜像..."), at("step 0"));
  EXPECT_LT(at("step 2"), at(">>> 开始启动容器..."));
  EXPECT_LT(at(">>> 开始启动容器..."), at("Container web Started"));
  const auto kinds = types(messages);
  const auto verify = std::find(kinds.begin(), kinds.end(), "runtime_verification_start");
  ASSERT_NE(verify, kinds.end());
  // The result must come directly after the start of the verification, with no log line between
  // them.
  EXPECT_EQ(*(verify + 1), "runtime_verification_passed");
  // kinds was made from messages one to one, so an offset in kinds is also the index of the same
  // message; adding 1 moves from the start message to the result.
  const ojson& passed = messages[static_cast<size_t>(verify - kinds.begin()) + 1]["data"];
  EXPECT_EQ(passed["message"], "运行时验证通过");
  ASSERT_EQ(passed["checks"].size(), 4u);
  EXPECT_EQ(passed["checks"][0]["name"], "Docker 镜像检查");
  EXPECT_EQ(passed["checks"][2]["severity"], "warning");
  const ojson& done = messages.back()["data"];
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["start_result"]["message"], "容器启动完成");
  // Only a failed verification may stop containers; after a passed one they have to be left up.
  EXPECT_TRUE(calls(" stop").empty());

  // After the job: not running, the action still named.
  wait_idle();
  const ojson status = task_status();
  EXPECT_EQ(status["is_running"], false);
  EXPECT_EQ(status["action"], "build_and_start");
  EXPECT_EQ(status["services"], ojson::array());
}

TEST_F(RuntimeSocketTest, AFailedVerificationStopsTheContainersAndFilesItsIssuesOnce) {
  // Together with the emptied image list this yields three problems from one service: the image is
  // not pulled, its container has exited, and web therefore has no running container.
  running_ps("exited");
  qvtest::write_file(state_ / "images.list", "");
  auto ws = connect();
  // Both rounds meet the same three problems. The recorded stop calls add up to 1 and then 2,
  // while the filed issues must stay at 3 instead of growing to 6.
  for (int round = 0; round < 2; ++round) {
    send(*ws, {{"action", "start"}});
    auto messages = until(*ws, "runtime_verification_failed");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()["type"], "start_started");
    const ojson& failed = messages.back()["data"];
    EXPECT_EQ(failed["message"], "运行时验证失败，请修复以下问题后重新启动");
    EXPECT_EQ(failed["issues"], ojson::array({"[Docker 镜像检查] 服务 web 的镜像未拉取: nginx",
                                              "[Docker 容器状态] 容器 shop-web-1 状态异常: exited",
                                              "[Docker 容器状态] 服务 web 没有运行中的容器"}));
    EXPECT_EQ(failed["checks"].size(), 4u);
    // The containers were stopped before the message, and no completion follows.
    EXPECT_EQ(calls(" stop").size(), static_cast<size_t>(round + 1));
    wait_idle();
  }
  EXPECT_FALSE(ws->receive_text(400ms)) << "nothing after the failure";
  // One issue per problem, the second run's duplicates skipped.
  const ojson reports = load_issues(dir_)["reports"];
  ASSERT_EQ(reports.size(), 3u) << reports.dump();
  EXPECT_EQ(reports[0]["category"], "runtime_health");
  EXPECT_EQ(reports[0]["source"], "runtime");
  EXPECT_EQ(reports[0]["context"]["trigger"], "runtime_verification");
  EXPECT_EQ(reports[0]["context"]["issue_code"], "DOCKER_IMAGE_MISSING:web");
  EXPECT_EQ(reports[1]["context"]["issue_code"], "CONTAINER_NOT_RUNNING:shop-web-1");
  // The text about a service without a running container matches no code rule, so its code is
  // empty. It is still filed, and still only once over two rounds, so an empty code must not
  // switch off the duplicate check.
  EXPECT_EQ(reports[2]["context"]["issue_code"], "");
}

TEST_F(RuntimeSocketTest, AReconnectingSocketGetsTheReplayThenTheLiveMessages) {
  // While this file exists the fake build does not go on, which keeps the job running during the
  // change of sockets. It must be written before the action is sent, or the build could finish
  // first.
  qvtest::write_file(state_ / "build.hold", "");
  auto first = connect();
  send(*first, {{"action", "build_and_start"}});
  auto early = until(*first, "runtime_log");
  ASSERT_FALSE(early.empty());
  first->drop();

  auto second = connect();
  auto replay = until(*second, "runtime_log");
  // The held build has produced nothing yet, so the replay is just the start message and the first
  // log line. This also shows that dropping the first socket did not end the job.
  ASSERT_EQ(types(replay), (std::vector<std::string>{"build_and_start_started", "runtime_log"}));
  EXPECT_EQ(replay[1]["data"]["line"], ">>> 开始构建镜像...");
  // While the job runs any other action is dropped without an answer.
  send(*second, {{"action", "start"}});
  // The pause lets the server read the start action while the build is still held. If the hold
  // were removed at once, the job might be over by then and the action would be accepted as a new
  // job.
  std::this_thread::sleep_for(300ms);
  fs::remove(state_ / "build.hold");
  auto rest = until(*second, "build_and_start_completed");
  for (const auto& m : rest) {
    EXPECT_NE(m["type"], "start_started");
    EXPECT_NE(m["type"], "error") << m.dump();
  }
  EXPECT_TRUE(has_line(rest, "step 0"));
  EXPECT_TRUE(has_line(rest, ">>> 开始启动容器..."));
  // A socket that connects after the job got nothing until it asks.
  wait_idle();
  auto late = connect();
  EXPECT_FALSE(late->receive_text(300ms));
}

TEST_F(RuntimeSocketTest, ImportRunOfANativeCommandThatFailsSendsItsOutputThenTheExitStatus) {
  // The frame below names no entry, so default_entrypoint picks cli. The command covers four
  // things in one run: standard output, standard error, a byte that is not valid UTF-8 (octal 377
  // is 0xFF) followed by trailing spaces, and a non-zero exit.
  write_plan({{"default_entrypoint", "cli"},
              {"routes", ojson::array({{{"id", "cli"}, {"strategy", "native-command"}, {"label", "CLI"},
                                        {"command", "echo one; echo two >&2; printf 'bad \\377 byte  \\n'; exit 3"}}})}});
  auto ws = connect();
  send(*ws, {{"action", "import_run"}});
  auto messages = until(*ws, "error");
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], ojson({{"type", "start_started"}, {"data", {{"entrypoint_id", "cli"}}}}));
  // With no label missing and no root given, the header shows CLI and "cd .". Both output streams
  // arrive as log lines; the 0xFF byte becomes U+FFFD, written here as EF BF BD, because JSON text
  // must be valid UTF-8, and the two trailing spaces are cut.
  EXPECT_EQ(lines(messages), (std::vector<std::string>{">>> 按导入运行计划启动: CLI",
                                                       "$ cd . && echo one; echo two >&2; printf 'bad \\377 byte  \\n'; exit 3",
                                                       "one", "two", "bad \xEF\xBF\xBD byte"}));
  EXPECT_EQ(messages.back()["data"]["message"], "导入运行失败: 命令退出，状态码 3");
}

TEST_F(RuntimeSocketTest, ImportRunOfALastingCommandIsASessionThatIsListedRefusedTwiceAndStopped) {
  fs::create_directories(dir_ / "app");
  // The command writes its shell's pid for the later check, prints up, and then loops without end.
  // When the test creates the file go, it prints later and removes the file, so the line appears
  // once. Paths are relative to app, the root of the entry.
  write_plan({{"entrypoints",
               ojson::array({{{"id", "srv"}, {"strategy", "native-command"}, {"root", "app"},
                              {"command", "echo $$ > pid; echo up; while :; do sleep 0.1; [ -f go ] && echo later && rm go; done"}}})}});
  auto ws = connect();
  send(*ws, {{"action", "import_run"}, {"entrypoint_id", "srv"}});
  // The command outlasts the 600 ms of native_wait, so the job completes while the process lives
  // on. What happens afterwards belongs to the registered session, no longer to the job.
  auto messages = until(*ws, "start_completed");
  EXPECT_TRUE(has_line(messages, "$ cd app && echo $$ > pid; echo up; while :; do sleep 0.1; [ -f go ] && echo later && rm go; done"));
  EXPECT_TRUE(has_line(messages, "up"));
  EXPECT_TRUE(has_line(messages, ">>> 进程仍在运行，已作为当前运行时会话保持"));
  EXPECT_EQ(messages.back()["data"]["message"], "导入命令已启动");

  // Output after the job still arrives.
  qvtest::write_file(dir_ / "app" / "go", "");
  auto later = until(*ws, "runtime_log");
  EXPECT_EQ(later.back()["data"]["line"], "later");

  auto listed = get_session_registry().list_by_project("p1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].provider_kind, NATIVE_COMMAND_SESSION_KIND);
  EXPECT_EQ(listed[0].target_id, "srv");
  EXPECT_EQ(listed[0].state, SessionState::kRunning);
  const int pid = std::stoi(qvtest::read_file(dir_ / "app" / "pid"));

  // A second import run is refused while the first lives.
  wait_idle();
  // The slot is free by now, so the action is accepted and not dropped; the refusal comes from the
  // session still being registered. The message names its id so that the user knows what to stop.
  send(*ws, {{"action", "import_run"}, {"entrypoint_id", "srv"}});
  auto refused = until(*ws, "error");
  EXPECT_EQ(refused.back()["data"]["message"],
            "导入运行失败: 已有导入命令在运行（会话 " + listed[0].id + "），请先停止该运行时会话");

  // Stopping the session ends the command's group.
  ASSERT_EQ(qvtest::http_request(server_->port(), "POST", "/test/sessions/" + listed[0].id + "/stop").status, 200);
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  EXPECT_EQ(listed[0].session->state(), SessionState::kStopped);
}

// The import job waits long for its command, so a cancel finds it running.
class RuntimeSocketLongWaitTest : public RuntimeSocketTest {
 protected:
  RuntimeFlowOptions flow_options() const override {
    RuntimeFlowOptions options = RuntimeSocketTest::flow_options();
    // Under the base value of 600 ms the command would already have become a session and the job
    // would be over, leaving the cancel with nothing to end.
    options.native_wait = 30s;
    return options;
  }
};

TEST_F(RuntimeSocketLongWaitTest, CancelDuringAnImportRunEndsItsCommandAndAnswersCancelled) {
  // exec replaces the shell by sleep under the same pid, so the pid in the file is that of the
  // process which must be gone after the cancel.
  write_plan({{"routes", ojson::array({{{"id", "slow"}, {"strategy", "native-command"},
                                        {"command", "echo $$ > pid; echo begun; exec sleep 1000"}}})}});
  auto ws = connect();
  send(*ws, {{"action", "import_run"}, {"route_id", "slow"}});
  auto begun = until(*ws, "runtime_log");
  // Each call stops at the next log line, so the batches are joined until begun is seen. The
  // command writes its pid before it prints begun, which means the file can be read after this
  // loop. An empty batch ends the loop instead of repeating it forever.
  while (!has_line(begun, "begun")) {
    auto more = until(*ws, "runtime_log");
    if (more.empty()) break;
    begun.insert(begun.end(), more.begin(), more.end());
  }
  const int pid = std::stoi(qvtest::read_file(dir_ / "pid"));
  send(*ws, {{"action", "cancel"}});
  auto cancelled = until(*ws, "cancelled");
  EXPECT_EQ(cancelled.back(), ojson({{"type", "cancelled"}, {"data", ojson::object()}}));
  // The killed command must not show up as a failed run: there is one message, the answer to the
  // cancel, and no error with an exit status before it.
  EXPECT_EQ(types(cancelled).size(), 1u) << "the cancelled job sends nothing itself";
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE));
}

TEST_F(RuntimeSocketTest, ImportRunRefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    std::optional<ojson> plan;
    ojson frame;
    bool started;  // start_started comes first
    std::string error;
  };
  // Each entry gets through the lookup and then fails for a single reason. The entry gone, for
  // example, has the command true, which would succeed, so only its missing folder can cause the
  // error.
  const ojson entries = ojson::array({{{"id", "dev"}, {"strategy", "runtime-session"}},
                                      {{"id", "k8s"}, {"strategy", "helm"}},
                                      {{"id", "nocmd"}, {"strategy", "native-command"}, {"command", "  "}},
                                      {{"id", "gone"}, {"strategy", "native-command"}, {"root", "nowhere"}, {"command", "true"}},
                                      {{"id", "compose"}, {"strategy", "docker-compose"}, {"compose_file", "other.yml"}}});
  // The order counts: the case without a plan has to come first, because the plan file written by
  // a later case stays in the project folder. The first two cases fail while looking for the
  // entry, before start_started; the others have found one and announce it first.
  const std::vector<Case> cases = {
      {"no plan", std::nullopt, {{"action", "import_run"}}, false, "导入运行失败: 导入运行计划不存在，请先确认导入运行配置"},
      {"unknown entry", ojson{{"routes", entries}}, {{"action", "import_run"}, {"route_id", "x"}}, false,
       "导入运行失败: 未找到可执行的导入运行入口"},
      {"device entry", ojson{{"routes", entries}}, {{"action", "import_run"}, {"route_id", "dev"}}, true,
       "导入运行失败: 该入口需要在下方设备目标区选择具体设备或模拟器后启动"},
      {"other strategy", ojson{{"routes", entries}}, {{"action", "import_run"}, {"route_id", "k8s"}}, true,
       "导入运行失败: 首版仅支持 Docker Compose 导入运行，当前入口为 helm"},
      {"blank command", ojson{{"routes", entries}}, {{"action", "import_run"}, {"route_id", "nocmd"}}, true,
       "导入运行失败: native-command 入口缺少 command"},
      {"missing folder", ojson{{"routes", entries}}, {{"action", "import_run"}, {"route_id", "gone"}}, true,
       "导入运行失败: 运行目录不存在: " + (dir_ / "nowhere").string()},
      {"missing compose file", ojson{{"routes", entries}}, {{"action", "import_run"}, {"route_id", "compose"}}, true,
       "导入运行失败: Docker Compose 文件不存在: other.yml"},
  };
  auto ws = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plan) write_plan(*c.plan);
    send(*ws, c.frame);
    auto messages = until(*ws, "error");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()["type"], c.started ? "start_started" : "error");
    EXPECT_EQ(messages.back()["data"]["message"], c.error);
    // The error can arrive while the job still holds its slot, and the frame of the next case
    // would then be dropped.
    wait_idle();
  }
}

TEST_F(RuntimeSocketTest, ServicesStartAndStopAndAStopPastItsTimeOutKillsItsGroup) {
  auto ws = connect();
  send(*ws, {{"action", "start_service"}, {"services", {"web"}}, {"build", true}});
  auto started = until(*ws, "start_service_completed");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), ojson({{"type", "start_service_started"}, {"data", {{"services", {"web"}}, {"build", true}}}}));
  EXPECT_EQ(started.back()["data"], ojson({{"services", {"web"}}, {"message", "已启动: web"}}));
  // The service name follows a bare --, which ends the options, so a name that starts with a dash
  // cannot be read as a flag. The build flag of the frame turns into --build.
  EXPECT_EQ(calls(" up -d --build -- web").size(), 1u);
  wait_idle();
  // The services of the last job stay readable after it has ended, just as its action does.
  EXPECT_EQ(task_status()["services"], ojson::array({"web"}));

  send(*ws, {{"action", "stop_service"}, {"services", {"web"}}});
  auto stopped = until(*ws, "service_stopped");
  EXPECT_EQ(stopped.back()["data"], ojson({{"services", {"web"}}, {"message", "已停止: web"}}));

  send(*ws, {{"action", "start_service"}, {"services", {"api"}}});
  auto unknown = until(*ws, "error");
  // api is not in the Compose file, so the answer names the services that are: here only web.
  EXPECT_EQ(unknown.back()["data"]["message"], "启动服务失败: 服务不存在: api（可用: web）");
  wait_idle();

  // A stop that hangs is ended at its time-out, its whole group with it.
  qvtest::write_file(state_ / "stop.hold", "");
  send(*ws, {{"action", "stop_service"}, {"services", {"web"}}});
  auto hung = until(*ws, "error");
  EXPECT_EQ(hung.back()["data"]["message"], "停止失败: 停止超时");
  ASSERT_TRUE(fs::exists(state_ / "stop.child"));
  // The hanging stop records its own pid and that of a child. Checking both shows that the signal
  // reached the group; killing the parent alone would leave the child running.
  EXPECT_TRUE(qvtest::process_gone_within(std::stoi(qvtest::read_file(state_ / "stop.pid")), 5s));
  EXPECT_TRUE(qvtest::process_gone_within(std::stoi(qvtest::read_file(state_ / "stop.child")), 5s));
}

TEST_F(RuntimeSocketTest, AStopOrACancelDuringAHangingBuildEndsTheBuildWithinSeconds) {
  struct Case {
    const char* name;
    bool rest_stop;  // else the socket's cancel
  };
  for (const Case& c : {Case{"stop route", true}, Case{"socket cancel", false}}) {
    SCOPED_TRACE(c.name);
    // The file of the previous round has to go, or the wait below would end at once and read the
    // pid of a build that is already dead. In the first round there is nothing to remove, which
    // fs::remove accepts.
    fs::remove(state_ / "build.pid");
    qvtest::write_file(state_ / "build.hold", "");
    auto ws = connect();
    send(*ws, {{"action", "build_and_start"}});
    // Up to 250 polls of 20 ms, about 5 s, for the fake build to start. Interrupting any sooner
    // would test a job whose build process does not exist yet.
    for (int i = 0; i < 250 && !fs::exists(state_ / "build.pid"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(state_ / "build.pid"));
    // A file exists from the moment it is opened, before its content is written. The short pause
    // lets the pid arrive; std::stoi throws on an empty string.
    std::this_thread::sleep_for(50ms);
    const int pid = std::stoi(qvtest::read_file(state_ / "build.pid"));
    const auto began = std::chrono::steady_clock::now();
    // The two ways end differently. The stop route interrupts the build, and the job itself then
    // reports an error; the socket's cancel ends the job, which stays silent, and the cancel is
    // answered with cancelled.
    if (c.rest_stop) {
      auto stop = qvtest::http_request(server_->port(), "POST", "/api/runtime/stop?project_id=p1");
      EXPECT_EQ(stop.status, 200) << stop.body;
      EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
      auto ended = until(*ws, "error");
      ASSERT_FALSE(ended.empty());
      EXPECT_EQ(ended.back()["data"]["message"], "构建并启动失败: 镜像构建已中断");
    } else {
      send(*ws, {{"action", "cancel"}});
      auto cancelled = until(*ws, "cancelled");
      ASSERT_FALSE(cancelled.empty());
      EXPECT_EQ(cancelled.back()["type"], "cancelled");
    }
    EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // An interrupted build must also keep the second half of the job from running. The record
    // covers both rounds, so it has to be empty each time.
    EXPECT_TRUE(calls(" up -d").empty()) << "nothing started after the interrupted build";
    wait_idle();
  }
}

TEST_F(RuntimeSocketTest, DispatchAnswersRefusedInputsAndCancels) {
  // The operation is entered straight into the shared registry, without a real build behind it,
  // and set to running so that there is something to cancel.
  RuntimeOperation running = runtime_operations().create("p1", "session_build_artifact", "board-1");
  runtime_operations().update(running.id, "running");
  struct Case {
    const char* name;
    std::string project;
    ojson frame;
    std::optional<ojson> answer;  // nullopt: no answer at all
  };
  // Two answers are easy to break. An empty service list is refused before the project is looked
  // up, so the unknown project nope gets 未指定服务 and not 项目不存在. A second cancel_operation is
  // accepted like the first, and its fields repeat the frame: target_id is null although the
  // operation was created with board-1.
  const std::vector<Case> cases = {
      {"unknown action", "p1", {{"action", "dance"}}, std::nullopt},
      {"start_service without services, unknown project", "nope", {{"action", "start_service"}, {"services", ojson::array()}},
       ojson{{"type", "error"}, {"data", {{"message", "未指定服务"}}}}},
      {"stop_service without services", "p1", {{"action", "stop_service"}}, ojson{{"type", "error"}, {"data", {{"message", "未指定服务"}}}}},
      {"job for an unknown project", "nope", {{"action", "build_and_start"}}, ojson{{"type", "error"}, {"data", {{"message", "项目不存在"}}}}},
      {"cancel with nothing running", "p1", {{"action", "cancel"}}, ojson{{"type", "cancelled"}, {"data", ojson::object()}}},
      {"cancel_operation of an unknown id", "p1", {{"action", "cancel_operation"}, {"operation_id", "x"}},
       ojson{{"type", "error"}, {"data", {{"message", "operation 不存在或不可取消"}}}}},
      {"cancel_operation of a running operation", "p1",
       {{"action", "cancel_operation"}, {"operation_id", running.id}, {"provider_kind", "embedded-board"}},
       ojson{{"type", "operation_cancel_requested"},
             {"data", {{"operation_id", running.id}, {"provider_kind", "embedded-board"}, {"target_id", nullptr}, {"build_kind", nullptr}}}}},
      {"cancel_operation again", "p1", {{"action", "cancel_operation"}, {"operation_id", running.id}},
       ojson{{"type", "operation_cancel_requested"},
             {"data", {{"operation_id", running.id}, {"provider_kind", nullptr}, {"target_id", nullptr}, {"build_kind", nullptr}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket for each case keeps a late message of one case from being taken for the answer
    // of the next. The handshake succeeds for an unknown project too; the refusal comes as a
    // message.
    auto ws = connect(c.project);
    send(*ws, c.frame);
    // An expected answer may take up to 5 s, but silence can only be shown by waiting, so that
    // wait is kept to 400 ms.
    auto text = ws->receive_text(c.answer ? 5s : 400ms);
    if (!c.answer) {
      EXPECT_FALSE(text);
      continue;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(ojson::parse(*text), *c.answer);
  }
  EXPECT_EQ(runtime_operations().get(running.id)->status, "cancel_requested");

  // A frame that is not a JSON object ends the connection with an error.
  auto ws = connect();
  ws->send_text("[1, 2]");
  auto text = ws->receive_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(ojson::parse(*text)["type"], "error");
}

// The verification is given less time than the image check takes.
class RuntimeSocketShortVerificationTest : public RuntimeSocketTest {
 protected:
  RuntimeFlowOptions flow_options() const override {
    RuntimeFlowOptions options = RuntimeSocketTest::flow_options();
    // Together with images.slow, which holds up the image check, this makes the limit run out
    // before the verification has any result.
    options.verification_limit = 300ms;
    return options;
  }
};

TEST_F(RuntimeSocketShortVerificationTest, AVerificationPastItsLimitFailsClosedAndLeavesTheContainersRunning) {
  qvtest::write_file(state_ / "images.slow", "");
  auto ws = connect();
  send(*ws, {{"action", "start"}});
  auto messages = until(*ws, "runtime_verification_failed");
  ASSERT_FALSE(messages.empty());
  // The whole data object is compared, so a checks field would fail the test: an unfinished
  // verification has none to show. The issue text is fixed wording and says 120 seconds even with
  // the 300 ms set here.
  EXPECT_EQ(messages.back()["data"], ojson({{"message", "运行时验证超时，服务可能仍在启动中，请稍后重试"},
                                            {"issues", ojson::array({"运行时验证超过 120 秒未完成"})}}));
  // The wait is much longer than the limit, so a slow check that finishes late would still be
  // caught if it sent a completion.
  EXPECT_FALSE(ws->receive_text(2500ms)) << "no completion after the time-out";
  EXPECT_TRUE(calls(" stop").empty()) << "the containers are left as they are";
  const ojson reports = load_issues(dir_)["reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["context"]["issue_code"], "RUNTIME_VERIFICATION_TIMEOUT");
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE));
}

// The configuration agent is the fake agent tool; the fake docker is a compose v2 client.
class RuntimeSocketAgentTest : public RuntimeSocketTest {
 protected:
  // Prices, provider and agent hooks are set before the base SetUp starts the server. The files
  // come after it, because dir_ gets its value there and the base writes its own state files
  // first.
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "p1"}, {"type", "claude"}, {"name", "Claude"}}}), "p1");
    set_docker_generate_hooks(docker_config_agent_hooks(
        DockerAgentTiming{.retry_base = 10ms, .health_rounds = 3, .health_pause = 10ms}));
    RuntimeSocketTest::SetUp();
    qvtest::write_file(state_ / "compose_v2", "");
    qvtest::write_file(state_ / "ps.out", R"({"Service":"web","Name":"shop-web-1","State":"running"})" "\n");
    qvtest::write_file(dir_ / ".kelvory" / "project-meta.json", R"({"runtime_services": ["frontend"]})");
  }
  void TearDown() override {
    // The agent's session thread finishes its clean-up (a cancelled run ends after its process)
    // before the server and the process objects it reports to go.
    qvtest::wait_until([] { return http::own_threads_in_use() == 0; }, 30s);
    RuntimeSocketTest::TearDown();
    // An empty set of hooks replaces the ones from SetUp, so a later test in the same process does
    // not start this agent. It is done after the server is gone, when no job can still use them.
    set_docker_generate_hooks({});
  }
  // One assistant message in the stream format of the agent tool, with a single text block. The
  // result JSON is read out of such a text, so a test may put prose before it.
  static ojson reply(const std::string& text) {
    return ojson{{"type", "assistant"},
                 {"message", {{"role", "assistant"}, {"content", ojson::array({{{"type", "text"}, {"text", text}}})}}}};
  }

  qvtest::FakeAgent agent_;
};

TEST_F(RuntimeSocketAgentTest, AGeneratedConfigurationWithoutCodeIssuesCompletesAndFilesNothing) {
  const std::string compose = qvtest::read_file(dir_ / "docker-compose.yml");
  // The agent writes the project's own Compose text back for both files, which keeps the port and
  // the service web valid. Its reply carries the result object behind ordinary words, so the
  // reader has to find the JSON inside the text.
  agent_.set_scenario({{"steps", ojson::array({{{"write", {{"path", "docker-compose.yml"}, {"text", compose}}}},
                                               {{"write", {{"path", "docker-compose.prod.yml"}, {"text", compose}}}},
                                               qvtest::out_step(reply("好了 {\"success\": true, \"services\": [\"web\"]}"))})}});
  auto ws = connect();
  send(*ws, {{"action", "generate_config"}, {"generation_mode", "overwrite"}});
  auto messages = until(*ws, "generate_config_completed", 60s);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], ojson({{"type", "generate_config_started"}, {"data", {{"compose_mode", "dev"}, {"generation_mode", "overwrite"}}}}));
  EXPECT_EQ(messages[1]["data"]["line"], ">>> 已接收生成配置任务（开发配置，overwrite模式）");
  EXPECT_TRUE(has_line(messages, "[runtime-docker] Agent 已启动"));
  const ojson& done = messages.back()["data"];
  EXPECT_EQ(done["services"], ojson::array({"web"}));
  EXPECT_EQ(done["validation_status"], "validated");
  EXPECT_EQ(done["running"], true);
  EXPECT_EQ(done["message"], "配置已生成并通过验证");
  // Null stands for no code issues found, and the empty report list below confirms that nothing
  // was filed. With 0 repair attempts, the first result of the agent was the one accepted.
  EXPECT_EQ(done["code_issues"], nullptr);
  EXPECT_EQ(done["repair_attempts"], 0);
  wait_idle();
  EXPECT_EQ(load_issues(dir_)["reports"], ojson::array());
  EXPECT_EQ(task_status()["action"], "generate_config");
}

TEST_F(RuntimeSocketAgentTest, RegenerateNormalisesItsModesAndACancelKillsTheAgent) {
  agent_.set_scenario({{"steps", ojson::array({{{"hang", true}}})}});
  auto ws = connect();
  // Both modes are off the expected form: PROD is brought to lower case and accepted as prod,
  // while weird is unknown and falls back to create. The started message shows the corrected
  // values, not the ones sent.
  send(*ws, {{"action", "regenerate_config"}, {"compose_mode", "PROD"}, {"generation_mode", "weird"}});
  auto started = until(*ws, "runtime_log");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0]["data"], ojson({{"compose_mode", "prod"}, {"generation_mode", "create"}}));
  EXPECT_EQ(started.back()["data"]["line"], ">>> 已接收生成配置任务（生产配置，create模式）");
  int pid = -1;
  // The fake agent writes its record once it runs, so until then there may be no object or no pid.
  // The loop polls up to 500 times at 20 ms, about 10 s, and leaves pid at -1 if the agent never
  // starts, which the assertion below catches.
  for (int i = 0; i < 500 && pid < 0; ++i) {
    ojson record = agent_.record();
    if (record.is_object() && record.contains("pid")) pid = record["pid"].get<int>();
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(pid, 0);
  send(*ws, {{"action", "cancel"}});
  auto cancelled = until(*ws, "cancelled");
  EXPECT_FALSE(cancelled.empty());
  EXPECT_TRUE(qvtest::process_gone_within(pid, 10s));
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE));
}

// ---- the pure parts ----

TEST(RuntimeEventFilterTest, RunnerEventsBecomeLogLinesOrErrors) {
  // Longer than the log allows: the expected summary is 217 characters plus three dots, 220 in
  // all.
  const std::string long_summary(300, 'x');
  struct Case {
    ojson event;
    std::optional<ojson> message;
  };
  auto line = [](std::string text) { return ojson{{"type", "runtime_log"}, {"data", {{"line", std::move(text)}}}}; };
  // Missing fields have defaults: a bare api_retry reads as 0s and 0/5, and a tool call without a
  // name as unknown. The line break in a command becomes a space, so the entry stays on one line,
  // and file_path wins over path when both are given. A tool_result yields nullopt, so nothing is
  // sent for it.
  const std::vector<Case> cases = {
      {{{"type", "agent_text"}, {"data", {{"text", "hello"}}}}, line("hello")},
      {{{"type", "session_start"}}, line("[runtime-docker] Agent 已启动")},
      {{{"type", "api_retry"}}, line("⚠️  API 错误，0s 后重试 (0/5)...")},
      {{{"type", "api_retry"}, {"data", {{"message", "限流"}, {"retry_in", 2.5}, {"attempt", 1}, {"max_retries", 3}}}},
       line("⚠️  限流，2.5s 后重试 (1/3)...")},
      {{{"type", "tool_call"}, {"data", {{"name", "Bash"}, {"input", {{"command", "ls\n-la"}}}}}}, line("[工具调用] Bash · 命令: ls -la")},
      {{{"type", "tool_call"}, {"data", {{"raw_name", "Edit"}, {"input", {{"path", "a.txt"}, {"file_path", "b.txt"}}}}}},
       line("[工具调用] Edit · 文件: b.txt")},
      {{{"type", "tool_call"}, {"data", {{"display_name", "Grep"}, {"input", {{"pattern", "foo"}}}}}}, line("[工具调用] Grep · pattern: foo")},
      {{{"type", "tool_call"}, {"data", {{"input_summary", long_summary}}}}, line("[工具调用] unknown · " + std::string(217, 'x') + "...")},
      {{{"type", "tool_call"}, {"data", ojson::object()}}, line("[工具调用] unknown")},
      {{{"type", "error"}, {"data", {{"message", "boom"}}}}, ojson{{"type", "error"}, {"data", {{"message", "boom"}}}}},
      {{{"type", "error"}}, ojson{{"type", "error"}, {"data", {{"message", ""}}}}},
      {{{"type", "tool_result"}, {"data", {{"output", "x"}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_event_filter(c.event), c.message) << c.event.dump();
}

TEST(RuntimeIssueCodeTest, EveryRuleAndItsFallbacks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Docker 镜像检查] 服务 web 的镜像未构建: shop-web", "DOCKER_IMAGE_MISSING:web"},
      {"镜像未拉取", "DOCKER_IMAGE_MISSING"},
      {"[Docker 容器状态] 容器 shop-db-1 状态异常: exited", "CONTAINER_NOT_RUNNING:shop-db-1"},
      {"Smoke test 失败 (GET http://localhost:3000/api/items): 服务不可达", "SMOKE_UNREACHABLE:GET /api/items"},
      {"Smoke test 失败 (GET http://localhost:3000/): 服务不可达", "SMOKE_UNREACHABLE"},
      {"Checkpoint URL 不可达: frontend (http://localhost:3000/)", "CHECKPOINT_UNREACHABLE:frontend"},
      {"checkpoint 不可达: (backend)", "CHECKPOINT_UNREACHABLE:backend"},
      {"checkpoint url broken", "CHECKPOINT_UNREACHABLE"},
      {"运行时验证超过 120 秒未完成，服务可能仍在启动中", "RUNTIME_VERIFICATION_TIMEOUT"},
      {"health Timeout", "RUNTIME_VERIFICATION_TIMEOUT"},
      {"something else", ""},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(_runtime_issue_code(text), code) << text;
}

}  // namespace
}  // namespace quorvanel
