// The stage gate's four entry checks on small real projects.
#include "backend/orchestration/verification/stage_gate.h"

#include <gtest/gtest.h>

#include "tests/support/local_http_server.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Names = std::vector<std::string>;

// The names come out in the order the gate recorded its checks, so comparing against a list pins
// both which checks ran and their sequence.
Names names_of(const GateResult& g) {
  Names out;
  for (const auto& c : g.checks) out.push_back(c.name);
  return out;
}

// Both command limits are 30 seconds, so a command that hangs ends the test with a failure instead
// of stalling it. Everything else in the options keeps its default.
StageGate test_gate() {
  StageGateOptions options;
  options.commands = {.runnable = std::chrono::seconds(30), .verification = std::chrono::seconds(30),
                      .kill_grace = std::chrono::seconds(1)};
  return StageGate(options);
}

// A project as a good initializer leaves it.
void lay_out_project(const qvtest::ProjectFixture& p) {
  // The build command is a list and the test command a string, so both accepted forms are
  // exercised. There is deliberately no lint_command: AfterTheCoder relies on its absence to see a
  // check reported as not run.
  p.json(".kelvory/project-meta.json",
         {{"tech_stack", {{"frontend", {{"framework", "react"}}}, {"backend", {{"framework", "fastapi"}}}}},
          {"structure", {{"frontend_root", "frontend"}, {"backend_root", "backend"}}},
          {"verification", {{"build_command", {"true"}}, {"test_command", "exit 0"}}},
          {"milestones", {{{"domain", "Milestone 1"}, {"smoke_tests", {{{"url", "http://localhost:40001/"}}}}}}},
          {"runtime_services", {"frontend", "backend"}}});
  // The file is an array holding one task. Its milestone_domain repeats the milestone's domain in
  // project-meta.json word for word, so a change to either text must be made in both.
  p.json(".kelvory/feature-list.json",
         {{{"id", 1}, {"description", "项目脚手架"}, {"steps", {"init"}}, {"category", "DevOps"}, {"priority", "P0"},
           {"depends_on", ordered_json::array()}, {"passes", false}, {"milestone_domain", "Milestone 1"}}});
  // Ports 40001 and 40002 also stand in .env, and 40001 in the smoke test url above. The gate has
  // a check on port consistency that must pass here, so change them together.
  p.json(".kelvory/allocated-ports.json", {{"frontend", 40001}, {"backend", 40002}});
  // Compose fills the host side of each mapping from .env, so the frontend is published as
  // 40001:80 and the backend as 40002:8000.
  p.write("docker-compose.yml",
          "services:\n  frontend:\n    ports: ['${FRONTEND_PORT}:80']\n  backend:\n    ports: ['${BACKEND_PORT}:8000']\n");
  p.write(".env", "FRONTEND_PORT=40001\nBACKEND_PORT=40002\n");
  p.write(".gitignore", "node_modules/\n.env\n__pycache__/\n");
  p.write("package.json", "{}");
  p.write("backend/main.py", "print('ok')\n");
}

// Runs the gate once on a complete project and once on an empty directory, to show that missing
// files change the results of the checks but not their number.
TEST(StageGateTest, AfterTheInitializer) {
  qvtest::ProjectFixture p;
  lay_out_project(p);
  GateResult g = test_gate().verify_after_initializer(p.dir());
  EXPECT_TRUE(g.passed) << testing::PrintToString(g.all_issues());
  EXPECT_EQ(names_of(g), (Names{"project-meta.json 格式", "feature-list.json 格式", "端口一致性", "运行时服务漂移",
                                "Compose 端口语义", "Milestone 1 scope", "依赖文件存在性", "build 命令可执行性",
                                ".gitignore 检查", "敏感文件检查"}));

  // Nothing is written here, so each check has to cope with absent files by itself. The count
  // stays at ten because a failed early check does not end the run.
  qvtest::ProjectFixture empty;
  GateResult bare = test_gate().verify_after_initializer(empty.dir());
  EXPECT_FALSE(bare.passed);
  EXPECT_EQ(bare.checks.size(), 10u);
  // The first check changes its name with the outcome: it reports on existence when the file is
  // absent and on format when there is a file to read.
  EXPECT_EQ(bare.checks[0].name, "project-meta.json 存在性");
  // Index 7 is the build check, the same position as in the full list above. It fails with a
  // reason of its own because the command would have come from project-meta.json.
  EXPECT_EQ(bare.checks[7].issues, Names{"build 命令检查失败: project-meta.json 不存在"});
}

TEST(StageGateTest, AfterTheCoder) {
  qvtest::ProjectFixture p;
  lay_out_project(p);
  // The commit is taken before the later files are written, so its id can serve as the baseline
  // against which they count as changes.
  const std::string base = p.commit_all();
  // An empty exec_contract names no scope, which leaves seven checks. The scope check joins as the
  // eighth once the contract is filled in below.
  ordered_json feature = {{"id", 2}, {"category", "DevOps"}, {"exec_contract", ordered_json::object()}};
  GateResult g = test_gate().verify_after_coder(p.dir(), feature);
  EXPECT_TRUE(g.passed) << testing::PrintToString(g.all_issues());
  EXPECT_EQ(names_of(g), (Names{"build 验证", "lint 验证", "test 验证", "运行时服务漂移", "Compose 端口语义", "安全性检查",
                                "docker-compose 一致性"}));
  // No lint command: shown as not run.
  EXPECT_EQ(g.not_run(), Names{"lint 验证: 未配置 lint_command"});

  // Each new file trips a different check: run.py lies inside the backend module but calls eval,
  // while other.txt is harmless text outside the scope. Neither is committed, so the gate has to
  // see working tree changes.
  p.write("backend/run.py", "eval(input())\n");
  p.write("other.txt", "x");
  feature["exec_contract"] = {{"scope", {{"modules", {"backend"}}}}, {"baseline_sha", base}};
  GateResult failed = test_gate().verify_after_coder(p.dir(), feature);
  EXPECT_FALSE(failed.passed);
  EXPECT_EQ(failed.checks.size(), 8u);
  // Every issue carries the name of its check in brackets, and the issues follow the order of the
  // checks. run.py is missing from the scope issue because backend is an allowed module.
  EXPECT_EQ(failed.all_issues(), (Names{"[安全性检查] backend/run.py: 使用 eval 可能导致代码注入 (1 处)",
                                        "[exec_contract scope] 修改了 scope 外的 1 个文件: other.txt"}));
  // The count covers the files scanned, not the files at fault: it is 2 although only run.py has
  // an issue.
  EXPECT_EQ(failed.failed_diagnostics()[0]["details"]["scanned_files"], 2);
}

TEST(StageGateTest, BeforeAMilestone) {
  qvtest::ProjectFixture p;
  // The docker target matters to the later cases: the serial entry is let through to the smoke
  // tests only because this target stands beside it.
  p.json(".kelvory/project-meta.json", {{"runtime_targets", {{{"kind", "docker"}, {"id", "d"}}}}});
  StageGate gate = test_gate();

  // Nothing to run is said, as a warning.
  GateResult none = gate.verify_before_milestone(p.dir(), {{"domain", "M2"}, {"smoke_tests", ordered_json::array()}});
  EXPECT_TRUE(none.passed);
  // This has to be an ASSERT, since the next line indexes the first check and would read past the
  // end of an empty list.
  ASSERT_EQ(none.checks.size(), 1u);
  EXPECT_EQ(none.checks[0].severity, "warning");
  // A warning leaves passed true yet still adds its text to the issues, so callers that look only
  // at passed would miss it.
  EXPECT_FALSE(none.all_issues().empty());

  // Only e2e, or a serial entry beside a docker target: straight to the smoke and e2e checks.
  // Without a browser-test configuration the e2e entry fails; a serial entry with nothing to
  // read is skipped without an issue.
  GateResult e2e_only = gate.verify_before_milestone(p.dir(), {{"smoke_tests", {{"e2e", {"flow"}}}}});
  EXPECT_FALSE(e2e_only.passed);
  // Here smoke_tests is an object with an e2e key instead of an array. The smoke check passes with
  // nothing of its own to run, and the failure comes from the e2e check alone.
  EXPECT_EQ(names_of(e2e_only), (Names{"Smoke tests", "E2E tests"}));
  EXPECT_TRUE(e2e_only.checks[0].passed);
  EXPECT_FALSE(e2e_only.checks[1].passed);
  GateResult serial = gate.verify_before_milestone(p.dir(), {{"smoke_tests", {{{"type", "serial"}, {"pattern", "ok"}}}}});
  EXPECT_TRUE(serial.passed) << testing::PrintToString(serial.all_issues());
  EXPECT_EQ(names_of(serial), (Names{"Smoke tests", "E2E tests"}));
  EXPECT_EQ(serial.checks[0].issues, Names{});
  // The reason for skipping is kept apart from the issues, which is how a check can pass and still
  // tell that it did not run.
  EXPECT_EQ(serial.checks[1].skipped(), "未配置 e2e 测试");

  // An HTTP entry needs a running service, and this project has none. The gate stops at the
  // readiness check, so the smoke and e2e checks are absent from the result.
  GateResult web = gate.verify_before_milestone(p.dir(), {{"smoke_tests", {"GET /health"}}});
  EXPECT_FALSE(web.passed);
  EXPECT_EQ(names_of(web), Names{"运行时服务就绪检查"});

  // With no docker target in the list, a serial entry now depends on the device itself, so
  // readiness is checked first. Only the esp board is named in the issues; the android entry adds
  // none.
  qvtest::ProjectFixture board;
  board.json(".kelvory/project-meta.json", {{"runtime_targets", {{{"kind", "embedded-board"}, {"id", "esp"}}, {{"kind", "android"}}}}});
  GateResult device = gate.verify_before_milestone(board.dir(), {{"smoke_tests", {{{"type", "serial"}}}}});
  EXPECT_EQ(names_of(device), Names{"运行时目标就绪检查"});
  EXPECT_EQ(device.checks[0].issues, Names{"运行时目标 esp (kind=embedded-board) 未就绪"});
}

// With no runtime at all, the container check fails the gate while the smoke and URL checks only
// warn. Passing false as the second argument lets the same directory pass.
TEST(StageGateTest, AfterTheRuntimeSomethingMustRun) {
  qvtest::ProjectFixture p;
  GateResult g = test_gate().verify_after_runtime(p.dir());
  EXPECT_FALSE(g.passed) << "no compose and nothing answering";
  EXPECT_EQ(names_of(g), (Names{"Docker 镜像检查", "Docker 容器状态", "Runtime Smoke tests", "Checkpoint URLs"}));
  EXPECT_FALSE(g.checks[1].passed);
  EXPECT_EQ(g.checks[2].severity, "warning");
  EXPECT_EQ(g.checks[3].severity, "warning");
  EXPECT_TRUE(test_gate().verify_after_runtime(p.dir(), false).passed) << "the caller says no runtime is needed";
  // No docker path is set in the options, and the gate still reports a non-empty one.
  EXPECT_FALSE(test_gate().docker_path().empty());
}

// A project whose services are one loopback HTTP server, with a fake docker that lists its
// two containers running and their images present.
TEST(StageGateTest, AMilestoneAndTheRuntimeOfAServedProject) {
  // One handler plays both services. Every path answers 200 except /missing, which gives the 404
  // needed further down.
  qvtest::LocalHttpServer server([](const qvtest::SeenRequest& r) {
    return qvtest::Reply{.status = r.target == "/missing" ? 404 : 200, .body = "ok"};
  });
  qvtest::ProjectFixture p;
  lay_out_project(p);
  // The port is known only once the server is up, so this replaces the fixed 40001 and 40002 from
  // lay_out_project.
  p.json(".kelvory/allocated-ports.json", {{"frontend", server.port()}, {"backend", server.port()}});
  p.json(".kelvory/project-meta.json",
         {{"tech_stack", {{"backend", {{"framework", "express"}}}}},
          {"milestones", {{{"name", "M1"}, {"smoke_tests", {"GET /api/health", {{"type", "frontend"}, {"path", "/"}}}}}}}});
  // One JSON object per line, the form in which docker compose ps prints its containers.
  p.write("ps.out", R"({"Name": "a-frontend-1", "Service": "frontend", "State": "running"})" "\n"
                    R"({"Name": "a-backend-1", "Service": "backend", "State": "running"})" "\n");
  // The script looks only at its first argument, so any compose subcommand prints the same
  // listing. A subcommand it does not know matches no branch and exits 0 with no output.
  p.script("tools/docker", "case \"$1\" in info) exit 0;; compose) cat " + (p.dir() / "ps.out").string() +
                               ";; images) echo nginx:latest;; esac");
  StageGateOptions options;
  options.runtime.docker = (p.dir() / "tools/docker").string();
  StageGate gate(options);
  EXPECT_EQ(gate.docker_path(), options.runtime.docker);

  const ordered_json milestone = {{"name", "M1"}, {"smoke_tests", {"GET /api/health", {{"type", "frontend"}, {"path", "/"}}}}};
  GateResult m = gate.verify_before_milestone(p.dir(), milestone);
  EXPECT_TRUE(m.passed) << testing::PrintToString(m.all_issues());
  EXPECT_EQ(names_of(m), (Names{"Smoke tests", "E2E tests"}));
  EXPECT_TRUE(m.checks[0].details->contains("report_path"));
  GateResult missing = gate.verify_before_milestone(p.dir(), {{"name", "M1"}, {"smoke_tests", {"GET /missing"}}});
  EXPECT_TRUE(missing.passed) << "a 404 shows the service runs: " << testing::PrintToString(missing.all_issues());

  GateResult r = gate.verify_after_runtime(p.dir());
  EXPECT_TRUE(r.passed) << testing::PrintToString(r.all_issues());
  // Stricter than passed, because warnings would leave passed true while still showing up here.
  EXPECT_TRUE(r.all_issues().empty()) << testing::PrintToString(r.all_issues());
  const std::string base = "http://localhost:" + std::to_string(server.port());
  EXPECT_EQ((*r.checks[3].details)["accessible_urls"],
            ordered_json({{"frontend", base + "/"}, {"backend", base + "/api/health"}, {"api_docs", base + "/api-docs"}}));
  // The saved file holds only the frontend and backend addresses; api_docs appears in the check's
  // details but is not written out.
  EXPECT_EQ(ordered_json::parse(qvtest::read_file(p.dir() / ".kelvory/accessible-urls.json")),
            ordered_json({{"frontend", base + "/"}, {"backend", base + "/api/health"}}));
}

TEST(StageGateTest, TheLoopThreadOnlyAwaits) {
  qvtest::ProjectFixture p;
  lay_out_project(p);
  StageGate gate = test_gate();
  GateResult g = http::block_on(gate.verify_after_initializer_async(p.dir()));
  EXPECT_TRUE(g.passed) << testing::PrintToString(g.all_issues());
  // The lambda has a name so that it outlives the task: a coroutine reaches its captures through
  // the lambda object, which must exist until block_on returns.
  auto blocking_on_loop = [&]() -> http::Task<void> {
    // The blocking form refuses to run on the loop thread, where waiting would hold up the loop
    // itself. EXPECT_THROW fits here, as the ASSERT macros use a plain return, which a coroutine
    // may not contain.
    EXPECT_THROW(gate.verify_after_coder(p.dir(), ordered_json::object()), std::logic_error);
    co_return;
  };
  http::block_on(blocking_on_loop());
}

}  // namespace
}  // namespace quorvanel
