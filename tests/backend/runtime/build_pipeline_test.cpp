// The pipeline registry and what every pipeline shares, through a small pipeline that runs
// shell commands: the streaming and collecting runners, the log file and its bounded tail,
// time-outs and start failures, cancellation of the whole process group, the cancel event,
// and callbacks and steps that throw.
#include "backend/runtime/build_pipeline.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "backend/runtime/kinds/docker/docker_build_pipeline.h"
#include "backend/runtime/kinds/fpga/fpga_pipelines.h"
#include "tests/backend/runtime/build_fakes.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs config.commands (shell command lines) one after the other with config.mode
// ("streaming" or "collecting") and config.timeout; config.throw makes the step throw.
class ScriptPipeline : public BuildPipeline {
 public:
  std::string kind() const override { return "test-script"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<ScriptPipeline>(); }

 protected:
  BuildResult run_build(const BuildSpec& spec) override {
    if (spec.config.value("throw", false)) throw std::runtime_error("step broke");
    log().open(*spec.output_dir / "script.log");
    for (const auto& cmd : spec.config["commands"]) {
      if (cancel_requested()) return finish(BuildStatus::cancelled, "构建已取消");
      const std::string line = cmd.get<std::string>();
      CommandOutcome out = run({.argv = {"/bin/sh", "-c", line},
                                .display = line + " (cwd=" + spec.source_path.string() + ")",
                                .cwd = spec.source_path,
                                .env = current_environment(),
                                .timeout = std::chrono::seconds(spec.config.value("timeout", 60)),
                                .mode = spec.config.value("mode", "streaming") == "collecting" ? OutputMode::collecting
                                                                                                : OutputMode::streaming,
                                .stage = "step"});
      if (!out.ok) return finish(BuildStatus::failed, "命令失败");
    }
    return finish(BuildStatus::success, std::nullopt);
  }
};

struct ScriptBuild {
  qvtest::TempDir dir;
  BuildSpec spec(nlohmann::json config) const {
    return {.source_path = dir.path(), .output_dir = dir.path(), .config = std::move(config)};
  }
  std::string log_text() const { return qvtest::read_file(dir.path() / "script.log"); }
};

bool process_gone(int pid) {
  auto stat = read_process_stat(pid);
  return !stat || stat->ended();
}

TEST(PipelineRegistry, RegistrationFactoriesAndLazyBuiltIns) {
  reset_pipelines();
  register_pipeline("x", [] { return std::make_unique<ScriptPipeline>(); });
  register_pipeline("x", [] { return std::make_unique<DockerBuildPipeline>(); });
  EXPECT_EQ(get_pipeline("x")->kind(), "test-script");  // the first registration wins
  register_pipeline("x", [] { return std::make_unique<DockerBuildPipeline>(); }, true);
  EXPECT_EQ(get_pipeline("x")->kind(), "docker-compose");
  register_pipeline("y", FpgaVivadoBuildPipeline());  // an instance registers its class
  auto a = get_pipeline("y"), b = get_pipeline("y");
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->kind(), "fpga-vivado");
  EXPECT_EQ(a->status(), BuildStatus::idle);
  EXPECT_EQ(b->status(), BuildStatus::idle);

  try {
    get_pipeline("no-such-kind");
    ADD_FAILURE() << "no error";
  } catch (const PipelineNotRegisteredError& e) {
    EXPECT_STREQ(e.what(), "No build pipeline registered for 'no-such-kind'");
    EXPECT_EQ(e.kind(), "no-such-kind");
  }
  EXPECT_EQ(list_pipelines(), (std::vector<std::string>{"x", "y", "embedded-gcc", "embedded-espidf", "android-gradle", "ios-xcode", "docker-compose",
                                                        "fpga-yosys", "fpga-vivado"}));
}

TEST(PipelineRegistry, StartUpLeavesTheSimulatorPipelineToTheLazyRegistration) {
  reset_pipelines();
  register_startup_pipelines();
  EXPECT_EQ(get_pipeline("ios-xcode")->kind(), "ios-xcode");
  EXPECT_EQ(list_pipelines(),
            (std::vector<std::string>{"embedded-gcc", "embedded-espidf", "android-gradle", "docker-compose", "fpga-yosys",
                                      "fpga-vivado", "ios-xcode"}));
  reset_pipelines();
  EXPECT_EQ(list_pipelines(),
            (std::vector<std::string>{"embedded-gcc", "embedded-espidf", "android-gradle", "ios-xcode", "docker-compose",
                                      "fpga-yosys", "fpga-vivado"}));
}

TEST(PipelineRunners, StreamingLinesGoToTheLogAndTheEventsAsTheyCome) {
  ScriptBuild b;
  qvtest::BuildEventLog events;
  ScriptPipeline p;
  const std::string cmd = "printf 'one  \\n\\n\\ttwo\\n'; echo 'oops ' >&2";
  BuildResult r = p.build(b.spec({{"commands", {cmd}}}), events.callback());
  ASSERT_EQ(r.status, BuildStatus::success);
  EXPECT_EQ(p.status(), BuildStatus::success);
  ASSERT_TRUE(r.log_path);
  const std::string first = "$ " + cmd + " (cwd=" + b.dir.path().string() + ")";
  // stdout and stderr are read at once; their order between the streams is the tools'.
  const std::string log = b.log_text();
  EXPECT_EQ(log.rfind(first + "\n", 0), 0u) << log;
  EXPECT_NE(log.find("\none"), std::string::npos);
  EXPECT_NE(log.find("\n\ttwo"), std::string::npos);
  EXPECT_NE(log.find("\n[stderr] oops"), std::string::npos);
  EXPECT_EQ(log.find("\n\n"), std::string::npos);  // empty lines dropped
  EXPECT_EQ(log.find("\none "), std::string::npos);  // trailing blanks removed
  ASSERT_EQ(events.count("build_log"), 4u);
  EXPECT_EQ(events.events[0].message, first);
  EXPECT_EQ(events.events[0].metadata["stream"], "command");
  for (const auto& e : events.events) {
    EXPECT_EQ(e.metadata["command"], cmd + " (cwd=" + b.dir.path().string() + ")");
    EXPECT_FALSE(e.progress_pct);
    if (e.message == "oops") EXPECT_EQ(e.metadata["stream"], "stderr");
    if (e.message == "one") EXPECT_EQ(e.metadata["stream"], "stdout");
  }
}

TEST(PipelineRunners, CollectingKeepsEmptyLinesPutsStderrLastAndSendsNoLines) {
  ScriptBuild b;
  qvtest::BuildEventLog events;
  ScriptPipeline p;
  BuildResult r = p.build(b.spec({{"mode", "collecting"}, {"commands", {"echo e1 >&2; echo a; echo; echo b"}}}),
                          events.callback());
  ASSERT_EQ(r.status, BuildStatus::success);
  EXPECT_EQ(b.log_text(), "$ echo e1 >&2; echo a; echo; echo b (cwd=" + b.dir.path().string() + ")\na\n\nb\n[stderr] e1");
  EXPECT_EQ(events.count("build_log"), 0u);
}

TEST(PipelineRunners, TimeOutsAndStartFailuresEndTheStepWithTheirLine) {
  ScriptBuild b;
  ScriptPipeline p;
  p.set_kill_grace(200ms);
  BuildResult r = p.build(b.spec({{"timeout", 1}, {"commands", {"echo started; exec sleep 30"}}}));
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "命令失败");
  EXPECT_NE(b.log_text().find("\nERROR: 命令超时 (1s)"), std::string::npos) << b.log_text();
  EXPECT_GT(r.duration_seconds, 0.5);

  // A working folder that does not exist: the child never starts.
  BuildSpec spec = b.spec({{"commands", {"true"}}});
  spec.source_path = b.dir.path() / "missing";
  ScriptPipeline q;
  r = q.build(spec);
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_NE(b.log_text().find("\nERROR: "), std::string::npos) << b.log_text();
}

TEST(PipelineRunners, TheLogFileHasEveryLineWhileMemoryKeepsABoundedTailOfCappedLines) {
  BuildLog log;
  qvtest::TempDir dir;
  log.open(dir.path() / "big.log");
  for (int i = 0; i < 5000; ++i) log.add("line " + std::to_string(i));
  log.add(std::string(100'000, 'x'));
  ASSERT_EQ(log.finish(), (dir.path() / "big.log").string());
  const std::string text = qvtest::read_file(dir.path() / "big.log");
  EXPECT_EQ(text.rfind("line 0\nline 1\n", 0), 0u);
  EXPECT_NE(text.find("line 4999\n"), std::string::npos);
  EXPECT_EQ(text.size() - text.rfind('\n') - 1, BUILD_LINE_MAX_BYTES);
  auto tail = log.tail();
  EXPECT_EQ(tail.size(), BUILD_LOG_TAIL_LINES);
  EXPECT_EQ(tail.back().size(), BUILD_LINE_MAX_BYTES);
  EXPECT_EQ(log.line_count(), 5001u);

  // A log whose folder is missing: no path, the lines still counted.
  BuildLog lost;
  lost.open(dir.path() / "no" / "such.log");
  lost.add("x");
  EXPECT_FALSE(lost.finish());
}

TEST(PipelineCancel, CancelEndsTheWholeGroupAndStaysFinal) {
  ScriptBuild b;
  ScriptPipeline p;
  p.set_kill_grace(500ms);
  const fs::path pid_file = b.dir.path() / "grandchild.pid";
  // The shell ignores SIGTERM, so only the kill after the grace ends it; its helper child
  // leaves with the group.
  BuildSpec spec = b.spec({{"commands", {"trap '' TERM; sleep 1000 & echo $! > grandchild.pid; while :; do sleep 0.1; done",
                                         "echo never"}}});
  std::optional<BuildResult> result;
  std::thread runner([&] { result = p.build(spec); });
  for (int i = 0; i < 200 && !(fs::exists(pid_file) && p.current_pid()); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.current_pid());
  const int shell = *p.current_pid();
  EXPECT_EQ(p.status(), BuildStatus::building);
  p.cancel();
  p.cancel();  // any number of times
  runner.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, BuildStatus::cancelled);
  EXPECT_EQ(p.status(), BuildStatus::cancelled);
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(process_gone(std::stoi(qvtest::read_file(pid_file))));
  EXPECT_EQ(b.log_text().find("never"), std::string::npos);  // no later step ran

  // Idle and finished instances keep their status.
  ScriptPipeline idle;
  idle.cancel();
  EXPECT_EQ(idle.status(), BuildStatus::idle);
  ScriptPipeline done;
  ASSERT_EQ(done.build(b.spec({{"commands", {"true"}}})).status, BuildStatus::success);
  done.cancel();
  EXPECT_EQ(done.status(), BuildStatus::success);
}

TEST(PipelineCancel, TheCancelEventStopsTheBuildBeforeAnyChild) {
  ScriptBuild b;
  ScriptPipeline p;
  BuildSpec spec = b.spec({{"commands", {"touch ran"}}});
  spec.cancel_event = std::make_shared<ThreadEvent>(true);
  BuildResult r = p.build(spec);
  EXPECT_EQ(r.status, BuildStatus::cancelled);
  EXPECT_EQ(r.message, "构建已取消");
  EXPECT_FALSE(fs::exists(b.dir.path() / "ran"));
}

TEST(PipelineFailures, ThrowingCallbacksAndStepsNeverEscapeTheBuild) {
  ScriptBuild b;
  ScriptPipeline p;
  int calls = 0;
  BuildResult r = p.build(b.spec({{"commands", {"echo a; echo b >&2"}}}), [&](const BuildEvent&) {
    ++calls;
    throw std::runtime_error("callback broke");
  });
  EXPECT_EQ(r.status, BuildStatus::success);
  EXPECT_EQ(calls, 3);

  r = p.build(b.spec({{"throw", true}}));
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "step broke");
  EXPECT_EQ(p.status(), BuildStatus::failed);
}

}  // namespace
}  // namespace quorvanel
