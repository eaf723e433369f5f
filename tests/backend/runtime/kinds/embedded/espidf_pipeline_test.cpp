// The ESP-IDF pipeline with a fake framework (export.sh, idf.py): the installation found or
// given, the captured environment, set-target only when the configured chip differs, the
// image and the flashing arguments, and a compile error filed as one repair issue without a
// retry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/issue_data.h"
#include "backend/runtime/kinds/embedded/espidf_pipeline.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/paths.h"
#include "tests/backend/runtime/build_fakes.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// Puts the contents of the fake installation straight into `to`. fs::copy makes only the last
// directory of its target, so the parents must exist first: the copy under home lies three levels
// deep.
void copy_idf(const fs::path& to) {
  fs::create_directories(to);
  fs::copy(qvtest::fixtures_dir() / "fake_build_tools" / "esp-idf", to, fs::copy_options::recursive);
}

// Each test gets a new project and its own copy of the installation. Within one test the state
// carries over: sdkconfig and idf.calls stay in the project directory, and events_ goes on growing
// from build to build.
class EspIdfBuildTest : public ::testing::Test {
 protected:
  EspIdfBuildTest()
      : tools_({}), resources_("KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()) {
    // idf() needs idf_, which is built before this body runs. Working on a copy lets a test drop
    // export.fail into the installation without touching the fixtures.
    copy_idf(idf());
    tools_.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\ninclude($ENV{IDF_PATH}/tools/cmake/project.cmake)\nproject(blink)\n");
    tools_.write("main/main.c", "void app_main(void) {}\n");
    spec_.source_path = tools_.project();
    // A test that replaces the whole config loses this path too: it must give idf_path again or
    // rely on discovery.
    spec_.config = {{"idf_path", idf().string()}};
  }
  fs::path idf() const { return idf_.path() / "esp-idf"; }
  // Gives the idf.py calls, one per line, or an empty string when the file is not there, so that
  // "nothing ran" can be compared like any other result.
  std::string calls() const {
    std::error_code ec;
    return fs::exists(tools_.project() / "idf.calls", ec) ? qvtest::read_file(tools_.project() / "idf.calls") : "";
  }
  BuildResult build() { return EspIdfBuildPipeline().build(spec_, events_.callback()); }

  qvtest::FakeBuildTools tools_;
  qvtest::TempDir idf_;
  qvtest::EnvGuard resources_;
  BuildSpec spec_;
  qvtest::BuildEventLog events_;
};

// The builds share one project directory, and the order matters: the sdkconfig left by the first
// build decides what the later ones do.
TEST_F(EspIdfBuildTest, BuildsWithTheCapturedEnvironmentAndSetsTheTargetOnlyWhenItDiffers) {
  spec_.config["chip"] = "esp32s3";
  BuildResult r = build();
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("") << qvtest::read_file(r.log_path.value_or(""));
  EXPECT_EQ(r.artifact_path, (tools_.project() / "build/blink.bin").string());
  EXPECT_EQ(r.metadata, nlohmann::json({{"chip", "esp32s3"},
                                        {"build_dir", (tools_.project() / "build").string()},
                                        {"flash_args_path", (tools_.project() / "build/flash_args").string()}}));
  EXPECT_EQ(r.log_path, (tools_.project() / "build/espidf.build.log").string());
  // A new project has no sdkconfig, so no configured chip equals esp32s3 and set-target has to run
  // before the build.
  EXPECT_EQ(calls(), "set-target esp32s3\nbuild\n");
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"env 5", "set-target 15", "compile 30", "done 100"}));
  EXPECT_EQ(_read_idf_target(tools_.project()), "esp32s3");

  // sdkconfig names the chip now: no set-target; a fullclean when asked.
  spec_.config["clean_build"] = true;
  ASSERT_EQ(build().status, BuildStatus::success);
  // The file is not emptied between builds. The first two lines belong to the build above; only
  // "fullclean" and "build" are new.
  EXPECT_EQ(calls(), "set-target esp32s3\nbuild\nfullclean\nbuild\n");

  // Without a chip the target of sdkconfig, without either "esp32"; no flash_args, no key.
  spec_.config = {{"idf_path", idf().string()}, {"build_cmd", "idf.py build && rm build/flash_args"}};
  r = build();
  EXPECT_EQ(r.metadata["chip"], "esp32s3");
  EXPECT_FALSE(r.metadata.contains("flash_args_path"));
  fs::remove(tools_.project() / "sdkconfig");
  EXPECT_EQ(build().metadata["chip"], "esp32");
}

// The copy under home stays for the whole test. Each later lookup that answers idf() therefore
// shows that its source goes before the search of ~/esp.
TEST_F(EspIdfBuildTest, TheInstallationIsFoundOrRefused) {
  // Given without export.sh: refused, though ~/esp holds one.
  copy_idf(home_dir() / "esp" / "v5.2" / "esp-idf");
  spec_.config = {{"idf_path", (idf_.path() / "nothing").string()}};
  BuildResult r = build();
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "未找到 ESP-IDF 安装，请设置 IDF_PATH 或安装到 ~/esp/");
  // A refusal carries no log path, so a caller must test log_path before reading the log.
  EXPECT_FALSE(r.log_path);

  EXPECT_EQ(_find_idf_path(), home_dir() / "esp" / "v5.2" / "esp-idf");
  {
    // The guard lives only in this block. If the variable were still set below, it could answer
    // the lookup meant for the registry record.
    qvtest::EnvGuard own("IDF_PATH", idf().string());
    EXPECT_EQ(_find_idf_path(), idf());
  }
  get_toolchain_registry().upsert("embedded-esp-idf", {{"status", "broken"}, {"env", {{"IDF_PATH", idf().string()}}}});
  EXPECT_EQ(_find_idf_path(), idf()) << "the record's status is not looked at";
  EXPECT_TRUE(EspIdfBuildPipeline().check_capability().first);

  // Discovery finds it: the build runs with the environment export.sh made.
  spec_.config = nlohmann::json::object();
  // With no idf_path in the config, the path has to come from the registry record. The echo writes
  // both variables into the build log, which shows that the captured environment reaches the
  // command itself.
  spec_.config["build_cmd"] = "echo \"idf=$IDF_PATH hint=$IDF_TARGET_HINT\" && idf.py build";
  r = build();
  ASSERT_EQ(r.status, BuildStatus::success);
  EXPECT_NE(qvtest::read_file(*r.log_path).find("idf=" + idf().string() + " hint=from export.sh"), std::string::npos);

  // export.sh failing: no environment.
  qvtest::write_file(idf() / "export.fail", "");
  std::string warning;
  EXPECT_FALSE(_resolve_idf_env(idf(), &warning));
  EXPECT_EQ(warning, "ESP-IDF export.sh 执行失败");
  EXPECT_EQ(build().message, "未找到 ESP-IDF 安装，请设置 IDF_PATH 或安装到 ~/esp/");
}

// The event set as a step is reported: that step's command never starts.
TEST_F(EspIdfBuildTest, ACancelEventStopsAtTheNextCancellationPoint) {
  // Only the set-target case names a chip. The other two have neither a chip nor an sdkconfig, so
  // their stages go from env straight to compile.
  const struct {
    const char* stage;  // the progress report at which the event is set
    std::vector<std::string> stages;
  } cases[] = {
      {"env", {"env 5", "env -"}},
      {"set-target", {"env 5", "set-target 15", "set-target -"}},
      {"compile", {"env 5", "compile 30", "compile -"}},
  };
  for (const auto& c : cases) {
    // The calls file outlives a build, so a line left by an earlier case would spoil the check for
    // no calls.
    fs::remove(tools_.project() / "idf.calls");
    fs::remove(tools_.project() / "sdkconfig");
    // The event of the case before has been set and would cancel this build too early, so each
    // case gets its own.
    spec_.cancel_event = std::make_shared<ThreadEvent>();
    spec_.config = {{"idf_path", idf().string()}};
    if (std::string(c.stage) == "set-target") spec_.config["chip"] = "esp32c3";
    // A local log, as events_ would mix the stages of all the cases.
    qvtest::BuildEventLog events;
    EspIdfBuildPipeline p;
    BuildResult r = p.build(spec_, [&](const BuildEvent& e) {
      events.events.push_back(e);
      // The cancellation is reported under the same stage name but without a percentage. Asking
      // for progress_pct picks the report made before the step starts.
      if (e.kind == "build_progress" && e.stage == c.stage && e.progress_pct) spec_.cancel_event->set();
    });
    EXPECT_EQ(r.status, BuildStatus::cancelled) << c.stage;
    EXPECT_EQ(r.message, "构建已取消") << c.stage;
    EXPECT_EQ(calls(), "") << c.stage;
    EXPECT_EQ(events.stages(), c.stages) << c.stage;
  }
}

// The project name in CMakeLists.txt is tried first, then the images in build/. A project without
// a build directory gives no image rather than an error.
TEST(EspIdfImage, TheProjectImageElseTheFirstApplicationImage) {
  qvtest::TempDir p;
  EXPECT_FALSE(_locate_idf_image(p.path()));
  fs::create_directories(p / "build");
  for (const char* name : {"bootloader.bin", "partition-table.bin", "blink.bin"}) qvtest::write_file(p / ("build/" + std::string(name)), "x");
  qvtest::write_file(p / "CMakeLists.txt", "project(blink)\n");
  EXPECT_EQ(_locate_idf_image(p.path()), p / "build/blink.bin");
  // The spaces inside the brackets keep the name from matching, so this result comes from the
  // search through build/.
  qvtest::write_file(p / "CMakeLists.txt", "project( blink )\n");
  EXPECT_EQ(_locate_idf_image(p.path()), p / "build/blink.bin") << "no name match: the first application image";
  // Only the bootloader and the partition table are left, and neither may be taken for the
  // application.
  fs::remove(p / "build/blink.bin");
  EXPECT_FALSE(_locate_idf_image(p.path()));

  // The key must match as a whole: CONFIG_IDF_TARGET_ESP32S2 on the first line of the second text
  // is passed over. Spaces around the equals sign are allowed, and a commented key counts as no
  // target.
  const std::pair<const char*, std::optional<std::string>> targets[] = {
      {"CONFIG_IDF_TARGET=\"esp32c3\"\nCONFIG_IDF_TARGET_ESP32C3=y\n", "esp32c3"},
      {"CONFIG_IDF_TARGET_ESP32S2=y\nCONFIG_IDF_TARGET = \"esp32s2\"\n", "esp32s2"},
      {"# CONFIG_IDF_TARGET is not set\n", std::nullopt},
  };
  for (const auto& [text, target] : targets) {
    qvtest::write_file(p / "sdkconfig", text);
    EXPECT_EQ(_read_idf_target(p.path()), target) << text;
  }
}

// The mode file makes the fake idf.py fail as a compiler would. The project and operation ids
// given here come back at the end of the issue code, as "p1:esp-op".
TEST_F(EspIdfBuildTest, ACompileErrorFilesOneRepairIssueAndIsNotRetried) {
  qvtest::write_file(tools_.project() / "idf.mode", "compile");
  spec_.config["project_id"] = "p1";
  spec_.config["operation_id"] = "esp-op";
  BuildResult r = build();
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "构建失败，查看日志了解详情");
  // A single line: a retry would have added a second "build".
  EXPECT_EQ(calls(), "build\n");
  auto issues = list_issues(tools_.project(), std::string("runtime_repair"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["context"]["issue_code"], "RUNTIME_REPAIR:embedded-board:build:compile_error:runtime:p1:esp-op");
  const std::string log = qvtest::read_file(*r.log_path);
  EXPECT_NE(log.find("[analysis] "), std::string::npos);
  EXPECT_NE(log.find("[analysis] 证据: "), std::string::npos);
  EXPECT_NE(log.find("[repair] 已进入开发修复: Issue " + issues[0]["id"].get<std::string>()), std::string::npos) << log;
  size_t repair_events = 0;
  // Each match adds 1. value() gives "" for events without a stream but throws if the metadata is
  // not an object, so every event must carry one.
  for (const auto& e : events_.events) repair_events += e.metadata.value("stream", "") == "repair";
  EXPECT_EQ(repair_events, 1u);
}

}  // namespace
}  // namespace quorvanel
