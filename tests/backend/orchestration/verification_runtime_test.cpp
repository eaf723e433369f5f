// Readiness probes and docker checks with fake tools on an injected PATH, and the smoke,
// end-to-end and checkpoint checks against a loopback HTTP server.
#include "backend/orchestration/verification/runtime_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/issues/test_reporter.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/runtime/session_registry.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Names = std::vector<std::string>;
using std::chrono::milliseconds;

// A folder of fake tools put first on PATH; each tool logs its arguments to <name>.log.
class FakeTools {
 public:
  // tools_ is declared before path_, so its folder exists when this initializer reads it. The fake
  // folder goes in front of the inherited PATH and does not replace it, because the scripts still
  // need real commands such as cat and sleep. PATH must be set, since a null from getenv cannot be
  // appended.
  FakeTools() : path_("PATH", (tools_.dir() / "bin").string() + ":" + std::getenv("PATH")) {
    reset_enriched_env_cache_for_tests();
  }
  // This body runs before path_ is destroyed. Emptying the cache here keeps the fake PATH from
  // reaching the next test.
  ~FakeTools() { reset_enriched_env_cache_for_tests(); }
  // Calling this again with the same name replaces the body but appends to the same log, so
  // calls() spans both versions. The log line is written before the body runs, which records a
  // call even if the tool then fails or is killed. Arguments are joined by blanks, so their
  // boundaries are lost.
  void tool(const std::string& name, const std::string& body) const {
    tools_.script("bin/" + name, "echo \"$@\" >> " + (tools_.dir() / (name + ".log")).string() + "\n" + body);
  }
  std::string calls(const std::string& name) const {
    std::error_code ec;
    const auto file = tools_.dir() / (name + ".log");
    return std::filesystem::exists(file, ec) ? qvtest::read_file(file) : "";
  }
  std::string docker() const { return (tools_.dir() / "bin/docker").string(); }

 private:
  qvtest::ProjectFixture tools_;
  qvtest::EnvGuard path_;
};

// A session that does nothing: start and status return default values, and logs returns the lines
// given at construction whatever is asked for.
class StillSession : public RuntimeSession {
 public:
  explicit StillSession(std::vector<std::string> serial) : serial_(std::move(serial)) {}
  http::Task<HealthResult> start() override { co_return HealthResult{}; }
  http::Task<void> stop() override { co_return; }
  http::Task<SessionStatus> status() override { co_return SessionStatus{}; }
  http::Task<std::vector<std::string>> logs(std::optional<std::string>, int) override { co_return serial_; }

 private:
  std::vector<std::string> serial_;
};

// Registers a session and then marks it running, the state in which readiness counts it. It is not
// unregistered here, so probe results for the same target must be checked before this call.
std::string register_running(const std::string& target, std::vector<std::string> serial = {}) {
  auto entry = get_session_registry().register_session(std::make_shared<StillSession>(std::move(serial)), "x", target, "p");
  get_session_registry().update_state(entry.id, SessionState::kRunning);
  return entry.id;
}

ordered_json target(const std::string& kind, const std::string& id) { return {{"kind", kind}, {"id", id}}; }

// Each fake prints one fixed listing, so a case is decided by how the id is matched against that
// output. The probe cases run before the first register_running, because a running session would
// answer in place of the probe.
TEST(RuntimeReadinessTest, TargetsBySessionThenByProbe) {
  FakeTools tools;
  tools.tool("adb", "printf 'List of devices attached\\nemulator-5554\\toffline\\nR58M\\tdevice\\n'");
  // This reports a process for every pattern, so the false result for vm 1 must come from refusing
  // the id and not from the search.
  tools.tool("pgrep", "echo 4242");
  // The listing goes to stderr, so the probe has to read that stream too. The id xc7a35t:0 does
  // not occur in it as a whole; its two parts, xc7a35t and 0, do.
  tools.tool("openFPGALoader", "echo 'index 0: xc7a35t' >&2");
  tools.tool("pyocd", "echo '0 | ST-Link | 0001'");
  tools.tool("xcrun", "echo '{\"devices\": {\"r\": [{\"udid\": \"SIM-1\"}]}}'");
  tools.tool("hdc", "echo 'HDC-7'");
  qvtest::ProjectFixture p;
  qvtest::LogCapture log("stage_gate_runtime");
  struct Case {
    ordered_json target;
    bool ready;
  };
  const Case cases[] = {
      {target("docker", "any"), true},
      {target("fpga-sim", "any"), true},
      {target("android", "emulator-5554"), false},
      {target("android", "R58M"), true},
      {target("embedded-qemu", "vm 1"), false},
      {target("embedded-qemu", "vm-1"), true},
      {target("fpga-board", "xc7a35t:0"), true},
      {target("fpga-board", "xc7k325t"), false},
      {target("embedded-board", "probe-0001"), true},
      {target("embedded-board", "0002"), false},
      {target("ios", "SIM-1"), true},
      {target("harmony", "HDC-7"), true},
      {target("harmony", "HDC-8"), false},
      {target("hardware", "uart0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_target_ready(p.dir(), c.target), c.ready) << c.target;
  EXPECT_EQ(tools.calls("pgrep"), "-f qemu.*vm-1\n") << "an id with a blank runs nothing";
  EXPECT_EQ(log.at(spdlog::level::warn), Names{"未知 target kind: hardware, 默认视为未就绪"});

  // A running session makes any kind ready without a probe.
  register_running("uart0");
  const std::string adb_before = tools.calls("adb");
  EXPECT_TRUE(runtime_target_ready(p.dir(), target("hardware", "uart0")));
  register_running("emulator-5554");
  EXPECT_TRUE(runtime_target_ready(p.dir(), target("android", "emulator-5554")));
  EXPECT_EQ(tools.calls("adb"), adb_before);
}

// No fake pyocd is installed, which sends the board probe to JLinkExe. The inherited PATH is still
// searched, so this needs a machine without a pyocd of its own.
TEST(RuntimeReadinessTest, JLinkWhenNoPyocdAndAProbePastItsLimit) {
  FakeTools tools;
  // The fake drains stdin before it answers, so the caller has to end the input or the probe would
  // hang until its limit.
  tools.tool("JLinkExe", "cat > /dev/null; echo 'J-Link[0]: probe-0001'");
  qvtest::ProjectFixture p;
  EXPECT_TRUE(runtime_target_ready(p.dir(), target("embedded-board", "probe-0001")));
  EXPECT_EQ(tools.calls("JLinkExe"), "-AutoConnect 0 -NoGui 1\n");
  // The tool sleeps for 30 seconds and the bound below is 25, so the test can pass only if the
  // probe stops waiting before the tool ends.
  tools.tool("adb", "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime_target_ready(p.dir(), target("android", "R58M")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "killed at its limit";
}

// A compose project with a built service, web, and a pulled one, db, next to a fake docker that
// answers from files. The wait callback captures this, so the object must stay where it was
// constructed.
struct DockerProject {
  FakeTools tools;
  qvtest::ProjectFixture p;
  std::vector<milliseconds> waits;
  RuntimeCheckOptions options;
  explicit DockerProject(const std::string& ps_lines, const std::string& images = "", int info_exit = 0) {
    p.write("docker-compose.yml", "services:\n  web:\n    build: .\n  db:\n    image: postgres:16\n");
    p.write("ps.out", ps_lines);
    p.write("images.out", images);
    tools.tool("docker", "case \"$1\" in info) exit " + std::to_string(info_exit) + ";; compose) cat " +
                             (p.dir() / "ps.out").string() + ";; images) cat " + (p.dir() / "images.out").string() +
                             ";; esac");
    options.docker = tools.docker();
    // Recording the wait instead of sleeping lets the retries finish at once and be counted.
    options.wait = [this](milliseconds d) { waits.push_back(d); };
  }
};

// One JSON object per line. The second state is written with a capital letter, so the checks must
// compare states without regard to case.
const std::string kBothRunning =
    R"({"Name": "app-web-1", "Service": "web", "State": "running"})" "\n"
    R"({"Name": "app-db-1", "Service": "db", "State": "Running"})" "\n";

// A project that is not fully running is waited for five times, starting with five seconds, before
// its issues are reported; a healthy one is not waited for at all.
TEST(DockerChecksTest, ContainersAndServiceReadiness) {
  struct Case {
    const char* label;
    std::string ps;
    Names issues;
    size_t waits;
    bool running;
  };
  // In the exited case the line that is not JSON is passed over without an issue. The same
  // container yields two issues: its own state is wrong, and web is then left with no running
  // container. In the last case web has no container to report, so just the service is named.
  const Case cases[] = {
      {"both running", kBothRunning, {}, 0, true},
      {"none listed", "", {"docker compose ps 未列出任何容器"}, 5, false},
      {"one exited",
       R"({"Name": "app-web-1", "Service": "web", "State": "exited"})" "\nnot json\n"
       R"({"Name": "app-db-1", "Service": "db", "State": "running"})",
       {"容器 app-web-1 状态异常: exited", "服务 web 没有运行中的容器"}, 5, false},
      {"a service without a container", R"({"Name": "app-db-1", "Service": "db", "State": "running"})",
       {"服务 web 没有运行中的容器"}, 5, false},
  };
  for (const auto& c : cases) {
    DockerProject d(c.ps);
    CheckResult r = check_docker_containers(d.p.dir(), true, d.options);
    EXPECT_EQ(r.issues, c.issues) << c.label;
    EXPECT_EQ(d.waits.size(), c.waits) << c.label;
    if (!d.waits.empty()) EXPECT_EQ(d.waits[0], std::chrono::seconds(5));
    EXPECT_EQ(compose_containers_running(d.p.dir(), d.options), c.running) << c.label;
    EXPECT_EQ(runtime_services_ready(d.p.dir(), d.options), c.running) << c.label << ": no allocated ports";
  }
}

TEST(DockerChecksTest, ADaemonThatIsDownIsAPreflightFailure) {
  // The listing says both containers run, so a check that went past the failed docker info would
  // pass instead of giving the preflight issue.
  DockerProject d(kBothRunning, "", 1);
  for (const CheckResult& r : {check_docker_containers(d.p.dir(), false, d.options), check_docker_images(d.p.dir(), false, d.options)}) {
    ASSERT_EQ(r.issues.size(), 1u) << r.name;
    EXPECT_TRUE(r.issues[0].starts_with("Docker daemon 未运行: ")) << r.issues[0];
    EXPECT_EQ(*r.details, ordered_json({{"type", "preflight"}}));
  }
  EXPECT_EQ(d.tools.calls("docker"), "info\ninfo\n") << "no compose or images command, no start";
  EXPECT_FALSE(compose_containers_running(d.p.dir(), d.options));
}

// A built service without an image name is looked up as folder, separator, service: folder MyApp
// and service web give MyApp-web or MyApp_web, with case kept. Tags are not compared, so
// postgres:15 satisfies a request for postgres:16.
TEST(DockerChecksTest, Images) {
  struct Case {
    const char* label;
    std::string folder;
    std::string compose;
    std::string images;
    Names issues;
  };
  const Case cases[] = {
      {"built with the folder's case", "MyApp", "services:\n  web:\n    build: .\n", "MyApp-web:latest\n", {}},
      {"underscore form", "MyApp", "services:\n  web:\n    build: .\n", "MyApp_web:latest\n", {}},
      {"other case is not built", "MyApp", "services:\n  web:\n    build: .\n", "myapp-web:latest\n",
       {"服务 web 的镜像未构建: MyApp-web"}},
      {"build with an image name", "MyApp", "services:\n  web:\n    build: .\n    image: shop/web\n", "shop/web:1\n", {}},
      {"another tag counts as pulled", "MyApp", "services:\n  db:\n    image: postgres:16\n", "postgres:15\n", {}},
      {"not pulled", "MyApp", "services:\n  db:\n    image: redis:7\n", "postgres:15\n", {"服务 db 的镜像未拉取: redis:7"}},
  };
  for (const auto& c : cases) {
    DockerProject d("", c.images);
    // The default image name comes from the folder name, so the check runs on a subfolder with a
    // fixed name and its own compose file.
    const auto dir = d.p.dir() / c.folder;
    std::filesystem::create_directories(dir);
    qvtest::write_file(dir / "docker-compose.yml", c.compose);
    EXPECT_EQ(check_docker_images(dir, true, d.options).issues, c.issues) << c.label;
  }
  qvtest::ProjectFixture bare;
  EXPECT_EQ(check_docker_images(bare.dir(), true).skipped(), "未使用 docker-compose");
}

TEST(DockerChecksTest, WithoutComposeSomethingMustAnswer) {
  qvtest::ProjectFixture p;
  // With true, a project that has neither a compose file nor an answering port fails; with false
  // the same project is skipped.
  CheckResult idle = check_docker_containers(p.dir(), true);
  EXPECT_FALSE(idle.passed);
  EXPECT_EQ(check_docker_containers(p.dir(), false).skipped(), "未使用 docker-compose");
  qvtest::LocalHttpServer dev_server;
  p.json(".kelvory/allocated-ports.json", {{"frontend", dev_server.port()}});
  EXPECT_TRUE(runtime_services_ready(p.dir()));
  EXPECT_EQ(check_docker_containers(p.dir(), true).skipped(), "未使用 docker-compose");
}

// A project whose backend and frontend are one loopback server answering `status` on every path.
struct ServedProject {
  // Read again for each request, so a test changes the answer of the running server by assigning
  // to it. The handler reaches it through this, so it is declared before server and the struct
  // must not be copied or moved.
  int status = 200;
  qvtest::LocalHttpServer server{[this](const qvtest::SeenRequest&) { return qvtest::Reply{.status = status}; }};
  qvtest::ProjectFixture p;
  ServedProject() { p.json(".kelvory/allocated-ports.json", {{"frontend", server.port()}, {"backend", server.port()}}); }
  std::string base() const { return "http://localhost:" + std::to_string(server.port()); }
};

TEST(SmokeChecksTest, WebStatuses) {
  ServedProject s;
  struct Case {
    int status;
    Names issues;
  };
  // Only no answer and errors of the server fail: any other status shows the service runs.
  const Case cases[] = {
      {200, {}},
      {401, {}},
      {403, {}},
      {404, {}},
      {405, {}},
      {499, {}},
      {500, {"API smoke test 失败: GET " + s.base() + "/api/health (HTTP 500)"}},
      {502, {"API smoke test 失败: GET " + s.base() + "/api/health (HTTP 502)"}},
  };
  for (const auto& c : cases) {
    s.status = c.status;
    // A plain string is the short form of an API entry: method, blank, path. GET /api/health is
    // sent to the backend port, and the issue shows the resulting full address.
    CheckResult r = check_smoke_tests(s.p.dir(), {{"domain", "M1"}, {"smoke_tests", {"GET /api/health"}}});
    EXPECT_EQ(r.issues, c.issues) << c.status;
    ASSERT_TRUE(r.details) << c.status;
    EXPECT_TRUE(std::filesystem::exists((*r.details)["report_path"].get<std::string>()));
  }
  const auto seen = s.server.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/health");

  for (int status : {404, 403}) {
    s.status = status;
    CheckResult front = check_smoke_tests(s.p.dir(), {{"smoke_tests", {{{"type", "frontend"}, {"path", "/about"}}}}});
    EXPECT_TRUE(front.passed) << status << testing::PrintToString(front.issues);
  }
  s.status = 503;
  CheckResult front = check_smoke_tests(s.p.dir(), {{"smoke_tests", {{{"type", "frontend"}, {"path", "/about"}}}}});
  EXPECT_EQ(front.issues, Names{"Frontend smoke test 失败: " + s.base() + "/about (HTTP 503)"});
  // Runs are kept newest first, so index 0 is the 503 run and not the first one of the table. The
  // stored error has its own wording, different from the issue text.
  EXPECT_EQ(_load_test_runs(s.p.dir())["runs"][0]["tests"][0]["error"], "服务端错误: HTTP 503");

  const ordered_json runs = _load_test_runs(s.p.dir())["runs"];
  ASSERT_GE(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["id"].get<std::string>().starts_with("milestone_smoke_")) << runs[0]["id"];
  EXPECT_EQ(runs[0]["framework"], "smoke");
  EXPECT_EQ(runs[0]["source"], "milestone");
}

TEST(SmokeChecksTest, UnreachableAndMissingPorts) {
  // The server is closed at the end of the inner block and its port number kept, which gives an
  // address where nothing listens.
  int closed_port;
  {
    qvtest::LocalHttpServer gone;
    closed_port = gone.port();
  }
  qvtest::ProjectFixture p;
  p.json(".kelvory/allocated-ports.json", {{"backend", closed_port}});
  CheckResult r = check_smoke_tests(
      p.dir(), {{"domain", "用户中心"}, {"smoke_tests", {{{"type", "api"}, {"endpoint", "POST /api/login"}},
                                                      {{"type", "frontend"}, {"path", "http://localhost:1/"}}}}});
  EXPECT_EQ(r.issues, (Names{"API smoke test 失败: POST http://localhost:" + std::to_string(closed_port) +
                                 "/api/login (服务不可达)",
                             "Frontend smoke test 跳过（无 frontend 端口）: http://localhost:1/"}));
  const ordered_json run = _load_test_runs(p.dir())["runs"][0];
  EXPECT_TRUE(run["id"].get<std::string>().starts_with("milestone_smoke_unknown_")) << run["id"];
  EXPECT_EQ(run["tests"][1]["status"], "skipped");
  EXPECT_EQ(run["milestone"], "用户中心");
}

TEST(SmokeChecksTest, DeviceEntries) {
  FakeTools tools;
  // The fake compares the whole command with its second argument, so getprop ro.x must arrive
  // unsplit after shell; other commands exit with 3. The answer has blanks around it, and an
  // expected value of 1 still matches.
  tools.tool("adb", "[ \"$2\" = 'getprop ro.x' ] && echo ' 1 ' || exit 3");
  qvtest::ProjectFixture p;
  // The text is compared in lower case but expected is taken as written: the file reads as
  // simulation pass, so PASS in capitals is not found.
  p.write("sim/result.txt", "  Simulation PASS \n");
  p.write("not-a-port", "x");
  struct Case {
    const char* label;
    ordered_json entry;
    const char* status;
    size_t issues;
  };
  // The path /dev/../etc/passwd starts with /dev/ but leads out of it, so the prefix alone must
  // not decide. /dev/zero never ends: the pattern asks for sixteen zero bytes in a row, and the
  // one second timeout bounds the reading.
  const Case cases[] = {
      // Entries without their own settings are skipped without an issue.
      {"serial without pattern", {{"type", "serial"}}, "skipped", 0},
      {"serial with nothing to read", {{"type", "serial"}, {"pattern", "ok"}}, "skipped", 0},
      {"serial port outside /dev", {{"type", "serial"}, {"pattern", "ok"}, {"serial_port", (p.dir() / "not-a-port").string()}},
       "failed", 1},
      {"serial port that is a file under /dev", {{"type", "serial"}, {"pattern", "ok"}, {"serial_port", "/dev/../etc/passwd"}},
       "failed", 1},
      {"serial from a character device", {{"type", "serial"}, {"pattern", "\\x00{16}"}, {"serial_port", "/dev/zero"}, {"timeout", 1}},
       "passed", 0},
      {"sim result, expected lower case", {{"type", "sim_result"}, {"result_file", "sim/result.txt"}}, "passed", 0},
      {"sim result, expected in capitals", {{"type", "sim_result"}, {"result_file", "sim/result.txt"}, {"expected", "PASS"}},
       "failed", 1},
      {"sim result missing", {{"type", "sim_result"}, {"result_file", "sim/none.txt"}}, "failed", 1},
      {"sim result outside the project", {{"type", "sim_result"}, {"result_file", "../result.txt"}}, "failed", 1},
      {"sim result without a file", {{"type", "sim_result"}}, "skipped", 0},
      {"adb shell", {{"type", "adb_shell"}, {"command", "getprop ro.x"}}, "passed", 0},
      {"adb shell expected", {{"type", "adb_shell"}, {"command", "getprop ro.x"}, {"expected", "1"}}, "passed", 0},
      {"adb shell failing", {{"type", "adb_shell"}, {"command", "false"}}, "failed", 1},
      {"adb shell without a command", {{"type", "adb_shell"}}, "skipped", 0},
  };
  for (const auto& c : cases) {
    CheckResult r = check_smoke_tests(p.dir(), {{"name", "D"}, {"smoke_tests", {c.entry}}});
    EXPECT_EQ(r.issues.size(), c.issues) << c.label << ": " << testing::PrintToString(r.issues);
    const ordered_json run = _load_test_runs(p.dir())["runs"][0];
    EXPECT_EQ(run["tests"][0]["status"], c.status) << c.label << run["tests"][0].dump();
  }
  EXPECT_NE(tools.calls("adb").find("shell getprop ro.x"), std::string::npos);
}

TEST(SmokeChecksTest, SerialOutputOfARunningSession) {
  const std::string id = register_running("board-1", {"boot", "ready: ok"});
  qvtest::ProjectFixture p;
  // session_id takes precedence over serial_port: the port given here does not exist, so passing
  // shows that the session's lines were read. The pattern matches the second line, ready: ok.
  const ordered_json milestone = {{"smoke_tests", {{{"type", "serial"}, {"pattern", "ready: \\w+"}, {"session_id", id},
                                                    {"serial_port", "/nonexistent"}}}}};
  CheckResult r;
  // The session's logs are read on the event loop this thread drives.
  auto flow = [&]() -> http::Task<void> {
    // The check blocks until it has its answer, so it runs off the loop thread; on the loop it
    // would wait for logs that the same thread has to deliver. Capturing by reference holds
    // because block_on returns after the flow is done.
    auto job = [&] { return check_smoke_tests(p.dir(), milestone); };
    r = co_await http::run_blocking(job);
  };
  http::block_on(flow());
  EXPECT_TRUE(r.passed) << testing::PrintToString(r.issues);
}

struct E2eProject {
  FakeTools tools;
  qvtest::ProjectFixture p;
  E2eProject() {
    p.write("playwright.config.ts", "export default {}");
    p.write("e2e/home.spec.ts", "test()");
  }
};

TEST(E2eChecksTest, Runs) {
  E2eProject e;
  e.tools.tool("npx", R"(echo '{"suites": [{"title": "home", "specs": [{"title": "loads", "file": "e2e/home.spec.ts", "tests": [{"results": [{"status": "passed", "duration": 1200}]}]}]}], "stats": {"expected": 1}}')");
  // The first entry has no test_file. It raises an issue and takes a place in the run, but does
  // not keep the second one from being run.
  const ordered_json milestone = {
      {"name", "M1"},
      {"smoke_tests", {{{"type", "e2e"}, {"description", "no file"}}, {{"type", "e2e"}, {"test_file", "e2e/home.spec.ts"}}}}};
  CheckResult r = check_e2e_tests(e.p.dir(), milestone);
  EXPECT_EQ(r.issues, Names{"E2E 测试配置缺少 test_file: no file"});
  const ordered_json run = _load_test_runs(e.p.dir())["runs"][0];
  EXPECT_EQ(run["framework"], "playwright");
  ASSERT_EQ(run["tests"].size(), 2u);
  EXPECT_EQ(run["tests"][1]["status"], "passed");
  EXPECT_EQ(e.tools.calls("npx"), "--no playwright test e2e/home.spec.ts --reporter=json\n") << "nothing is downloaded";

  e.tools.tool("npx", "echo 'browser missing' >&2; exit 1");
  CheckResult failed = check_e2e_tests(e.p.dir(), {{"smoke_tests", {{{"type", "e2e"}, {"test_file", "e2e/home.spec.ts"}, {"description", "home"}}}}});
  EXPECT_EQ(failed.issues, Names{"E2E 测试失败: home"});
  const ordered_json item = _load_test_runs(e.p.dir())["runs"][0]["tests"][0];
  EXPECT_EQ(item["error"], "browser missing");

  CheckResult outside = check_e2e_tests(e.p.dir(), {{"smoke_tests", {{{"type", "e2e"}, {"test_file", "../../etc/passwd"}}}}});
  EXPECT_EQ(outside.issues, Names{"E2E 测试文件不存在: ../../etc/passwd"});
}

TEST(E2eChecksTest, WithoutConfigOrPastTheLimit) {
  E2eProject e;
  std::filesystem::remove(e.p.dir() / "playwright.config.ts");
  CheckResult none = check_e2e_tests(e.p.dir(), {{"smoke_tests", {{{"type", "e2e"}, {"test_file", "e2e/home.spec.ts"}}}}});
  ASSERT_EQ(none.issues.size(), 1u);
  EXPECT_NE(none.issues[0].find("[test_file=e2e/home.spec.ts, description=?]"), std::string::npos) << none.issues[0];
  EXPECT_TRUE(none.details);
  EXPECT_EQ(e.tools.calls("npx"), "");

  // The .js form of the config counts as well, so this run gets as far as the tool, which would
  // sleep for 60 seconds against a limit of one.
  e.p.write("playwright.config.js", "");
  e.tools.tool("npx", "sleep 60");
  RuntimeCheckOptions options;
  options.e2e_timeout = std::chrono::seconds(1);
  CheckResult slow = check_e2e_tests(e.p.dir(), {{"name", "M"}, {"smoke_tests", {{{"type", "e2e"}, {"test_file", "e2e/home.spec.ts"}}}}}, options);
  EXPECT_EQ(slow.issues, Names{"E2E 测试执行超时（超过 1 秒）"});
  EXPECT_EQ(check_e2e_tests(e.p.dir(), {{"smoke_tests", {"GET /"}}}).skipped(), "未配置 e2e 测试");
}

TEST(CheckpointChecksTest, UrlsAndTheAccessibleFile) {
  ServedProject s;
  int closed_port;
  {
    qvtest::LocalHttpServer gone;
    closed_port = gone.port();
  }
  s.p.json(".kelvory/allocated-ports.json", {{"frontend", s.server.port()}, {"backend", closed_port}});
  // The framework name is found inside a longer text, which adds the two documentation addresses
  // to the expected map.
  s.p.json(".kelvory/project-meta.json", {{"tech_stack", {{"backend", "FastAPI + SQLAlchemy"}}}});
  const auto urls = get_checkpoint_urls(s.p.dir());
  const std::string back = "http://localhost:" + std::to_string(closed_port);
  EXPECT_EQ(urls, (std::map<std::string, std::string>{{"frontend", s.base() + "/"},
                                                       {"backend", back + "/api/health"},
                                                       {"api_docs", back + "/docs"},
                                                       {"api_redoc", back + "/redoc"}}));
  s.status = 404;
  // Three addresses share the closed port, but only backend raises an issue; the unreachable
  // documentation pages are left out without one. The frontend counts as reachable although it
  // answers 404.
  CheckResult r = check_checkpoint_urls(s.p.dir());
  EXPECT_EQ(r.issues, Names{"Checkpoint URL 不可达: backend (" + back + "/api/health)"});
  EXPECT_EQ((*r.details)["accessible_urls"], ordered_json({{"frontend", s.base() + "/"}}));
  EXPECT_EQ(read_json_file(kelvory_file(s.p.dir(), "accessible-urls.json")).value, ordered_json({{"frontend", s.base() + "/"}}));

  EXPECT_TRUE(check_health_endpoints(s.p.dir()).issues.size() == 1u);
  EXPECT_TRUE(check_frontend_accessible(s.p.dir()).passed) << "404 answers";
  qvtest::ProjectFixture bare;
  EXPECT_EQ(check_health_endpoints(bare.dir()).skipped(), "allocated-ports.json 不存在");
  EXPECT_EQ(check_checkpoint_urls(bare.dir()).skipped(), "无 checkpoint URLs");
}

TEST(CheckpointChecksTest, RuntimeSmokeWarnings) {
  ServedProject s;
  s.status = 404;
  // Entries of both milestones are taken together. The e2e one is left out, and the entry of type
  // other is probed at its url, which leaves the two requests counted below.
  s.p.json(".kelvory/project-meta.json",
           {{"milestones", {{{"smoke_tests", {"GET /api/items", {{"type", "e2e"}, {"test_file", "x"}}}}},
                            {{"smoke_tests", {{{"type", "other"}, {"url", s.base() + "/metrics"}}}}}}}});
  CheckResult r = check_runtime_smoke_tests(s.p.dir());
  EXPECT_TRUE(r.issues.empty()) << "any answer counts as reachable: " << testing::PrintToString(r.issues);
  EXPECT_EQ(s.server.request_count(), 2u);
  s.status = 502;
  EXPECT_TRUE(check_runtime_smoke_tests(s.p.dir()).issues.empty()) << "errors of the server included";
  int closed_port;
  {
    qvtest::LocalHttpServer gone;
    closed_port = gone.port();
  }
  // The absolute metrics address still reaches the live server, so one issue is expected, for the
  // path that is built from the backend port.
  s.p.json(".kelvory/allocated-ports.json", {{"backend", closed_port}});
  EXPECT_EQ(check_runtime_smoke_tests(s.p.dir()).issues,
            Names{"Smoke test 失败 (GET http://localhost:" + std::to_string(closed_port) + "/api/items): 服务不可达"});
}

TEST(CheckpointChecksTest, OnlyHttpAddressesAreProbed) {
  // Each text must be refused as an argument, not fail as a connection. The first one starts with
  // a dash and would read as an option if handed to a command line.
  for (const char* url : {"-o/tmp/x http://localhost/", "file:///etc/passwd", "ftp://localhost/", "gopher://x"})
    EXPECT_THROW(probe_http_status(url, "", std::chrono::seconds(1)), std::invalid_argument) << url;
  EXPECT_THROW(probe_http_status("http://localhost:1/", "GET\r\nX-Injected:", std::chrono::seconds(1)), std::invalid_argument);
}

}  // namespace
}  // namespace quorvanel
