// The Docker daemon guard with a fake docker program whose `info` answers as a daemon that is
// down, comes up after a number of probes once started, or never does, and a fake start
// command; and the registry mirror merge on real files.
#include "backend/runtime/docker_guard.h"
#include "backend/runtime/docker_daemon_mirrors.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


size_t lines_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  auto text = qvtest::read_file(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A fake docker: every `info` is logged; it answers 0 while the file `up` exists, and once the
// fake start ran, after `probes_to_healthy` probes since.
class DockerGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { fake(1); }

  void fake(int probes_to_healthy) {
    qvtest::write_script(docker_, "d='" + dir_.path().string() + "'\n"
                          "[ \"$1\" = info ] || exit 2\n"
                          "echo probe >> \"$d/probes\"\n"
                          "[ -f \"$d/up\" ] && exit 0\n"
                          "[ -f \"$d/started\" ] || exit 1\n"
                          "echo probe >> \"$d/after_start\"\n"
                          "[ $(wc -l < \"$d/after_start\") -ge " +
                              std::to_string(probes_to_healthy) + " ] && exit 0\nexit 1\n");
    qvtest::write_script(start_, "echo start >> '" + (dir_.path() / "started").string() + "'\nexit 0\n");
  }
  DockerGuardOptions options(bool enabled = true) {
    return {.enabled = enabled,
            .start_command = {start_.string()},
            .probe_timeout = 5s,
            .start_timeout = 10s,
            .attempt_pause = 20ms};
  }
  EnsureDockerOptions ensure(bool auto_start = true, int startup_timeout = 60) {
    return {.docker_path = docker_.string(), .cache_ttl = 30, .auto_start = auto_start, .startup_timeout = startup_timeout};
  }
  size_t probes() const { return lines_of(dir_.path() / "probes"); }
  size_t starts() const { return lines_of(dir_.path() / "started"); }
  void daemon_up() const { qvtest::write_file(dir_.path() / "up", ""); }

  qvtest::TempDir dir_;
  fs::path docker_ = dir_.path() / "bin" / "docker";
  fs::path start_ = dir_.path() / "bin" / "start-docker";
  qvtest::EnvGuard host_{"DOCKER_HOST", std::nullopt};
  qvtest::EnvGuard context_{"DOCKER_CONTEXT", std::nullopt};
};

TEST_F(DockerGuardTest, ASuccessIsRememberedPerDockerEnvironment) {
  daemon_up();
  DockerGuard guard(options());
  auto opts = ensure();
  http::block_on(guard.ensure_docker_daemon(opts));
  http::block_on(guard.ensure_docker_daemon(opts));
  EXPECT_EQ(probes(), 1u);
  opts.force_check = true;
  http::block_on(guard.ensure_docker_daemon(opts));
  EXPECT_EQ(probes(), 2u);
  opts.force_check = false;
  {
    qvtest::EnvGuard remote("DOCKER_HOST", "tcp://10.0.0.5:2376");
    http::block_on(guard.ensure_docker_daemon(opts));
    EXPECT_EQ(probes(), 3u);
  }
  {
    qvtest::EnvGuard context("DOCKER_CONTEXT", "colima");
    guard.ensure_docker_daemon_sync(docker_.string(), 30);
    EXPECT_EQ(probes(), 4u);
  }
  guard.ensure_docker_daemon_sync(docker_.string(), 30);  // the first entry, still fresh
  EXPECT_EQ(probes(), 4u);
  guard.invalidate_cache(docker_.string());
  guard.ensure_docker_daemon_sync(docker_.string(), 30);
  EXPECT_EQ(probes(), 5u);
  guard.invalidate_cache();
  {
    qvtest::EnvGuard context("DOCKER_CONTEXT", "colima");
    guard.ensure_docker_daemon_sync(docker_.string(), 30);
  }
  EXPECT_EQ(probes(), 6u);
  EXPECT_EQ(docker_guard_cache_key("/usr/bin/docker").size(), 16u);
  EXPECT_NE(docker_guard_cache_key("/usr/bin/docker"), docker_guard_cache_key("/usr/local/bin/docker"));
}

TEST_F(DockerGuardTest, ADaemonThatIsDownFailsWithoutAStartWhenNoneIsAllowed) {
  DockerGuard guard(options());
  auto opts = ensure(false);
  try {
    http::block_on(guard.ensure_docker_daemon(opts));
    FAIL() << "no failure";
  } catch (const DockerDaemonNotAvailableError& e) {
    EXPECT_STREQ(e.what(), "Docker daemon 未运行");
    EXPECT_EQ(e.docker_path(), docker_.string());
  }
  EXPECT_EQ(starts(), 0u);
  // Failures are not remembered: each check probes again.
  EXPECT_THROW(guard.ensure_docker_daemon_sync(docker_.string()), DockerDaemonNotAvailableError);
  EXPECT_THROW(guard.ensure_docker_daemon_sync(docker_.string()), DockerDaemonNotAvailableError);
  EXPECT_EQ(probes(), 3u);
  try {
    guard.ensure_docker_daemon_sync((dir_.path() / "no-docker").string());
    FAIL() << "no failure";
  } catch (const DockerDaemonNotAvailableError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Docker daemon 未运行: ", 0), 0u) << e.what();
  }
}

TEST_F(DockerGuardTest, ThreeConcurrentCallersStartTheDaemonOnceAndWaitForItsProbes) {
  fake(3);
  DockerGuard guard(options());
  std::vector<std::string> progress;
  int done = 0;
  auto caller = [&]() -> http::Task<void> {
    auto opts = ensure();
    opts.on_progress = [&](const std::string& m, double, double t) { progress.push_back(m + "|" + std::to_string(int(t))); };
    co_await guard.ensure_docker_daemon(opts);
    ++done;
  };
  auto all = [&]() -> http::Task<void> {
    for (int i = 0; i < 3; ++i) http::spawn(caller());
    while (done < 3) co_await http::sleep_for(10ms);
  };
  http::block_on(all());
  EXPECT_EQ(starts(), 1u);
  // The daemon answers at the third probe after the start, whoever made it; the others probe
  // at most twice each (before and after the lock), or find the starter's success remembered.
  EXPECT_GE(lines_of(dir_.path() / "after_start"), 3u);
  EXPECT_LE(lines_of(dir_.path() / "after_start"), 7u);
  // Only the caller that started it waited: the start notice and one line per attempt.
  ASSERT_GE(progress.size(), 2u);
  ASSERT_LE(progress.size(), 4u);
  EXPECT_EQ(progress[0], "正在启动 Docker...|60");
  EXPECT_EQ(progress[1].rfind("启动 Docker 中 0s / 60s|60", 0), 0u) << progress[1];
}

TEST_F(DockerGuardTest, ADaemonThatNeverComesUpTimesOutAfterItsAttempts) {
  fake(1000);
  DockerGuard guard(options());
  auto opts = ensure(true, 10);
  int progress_calls = 0;
  opts.on_progress = [&](const std::string&, double, double timeout) {
    ++progress_calls;
    EXPECT_EQ(timeout, 10);
    throw std::runtime_error("a broken progress sink is ignored");
  };
  try {
    http::block_on(guard.ensure_docker_daemon(opts));
    FAIL() << "no failure";
  } catch (const DockerDaemonNotAvailableError& e) {
    EXPECT_STREQ(e.what(), "Docker 启动超时（10s），请手动打开 Docker Desktop 后重试");
  }
  EXPECT_EQ(progress_calls, 11);  // the start notice and one per attempt
  EXPECT_EQ(lines_of(dir_.path() / "after_start"), 10u);
}

TEST_F(DockerGuardTest, AFailingStartCommandNamesTheManualStep) {
  qvtest::write_script(start_, "echo 'sudo: a password is required' >&2\nexit 1\n");
  DockerGuard guard(options());
  auto opts = ensure();
  try {
    http::block_on(guard.ensure_docker_daemon(opts));
    FAIL() << "no failure";
  } catch (const DockerDaemonNotAvailableError& e) {
    EXPECT_STREQ(e.what(), "Docker daemon 未运行，自动启动失败（需要 sudo 权限）。请手动运行：sudo systemctl start docker");
  }
  DockerGuardOptions missing = options();
  missing.start_command = {(dir_.path() / "no-sudo").string()};
  DockerGuard without_start(missing);
  try {
    http::block_on(without_start.ensure_docker_daemon(opts));
    FAIL() << "no failure";
  } catch (const DockerDaemonNotAvailableError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Docker daemon 未运行，自动启动失败: ", 0), 0u) << e.what();
  }
}

TEST_F(DockerGuardTest, AGuardSwitchedOffRunsNoProbe) {
  {
    qvtest::EnvGuard off("ENABLE_DOCKER_GUARD", "false");
    EXPECT_FALSE(docker_guard_options_from_env().enabled);
  }
  for (const char* on : {"TRUE", "true"}) {
    qvtest::EnvGuard value("ENABLE_DOCKER_GUARD", on);
    EXPECT_TRUE(docker_guard_options_from_env().enabled);
  }
  EXPECT_TRUE(docker_guard_options_from_env().enabled);  // unset
  DockerGuard guard(options(false));
  auto opts = ensure();
  opts.force_check = true;
  http::block_on(guard.ensure_docker_daemon(opts));
  guard.ensure_docker_daemon_sync(docker_.string(), 0);
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(starts(), 0u);
}

// ---- registry mirrors ----

class DockerMirrorsTest : public ::testing::Test {
 protected:
  qvtest::TempDir dir_;
  fs::path config_ = dir_.path() / "docker" / "daemon.json";
  const std::vector<std::string> defaults_ = default_docker_registry_mirrors();
};

TEST_F(DockerMirrorsTest, UserMirrorsComeFirstAndOtherSettingsStay) {
  qvtest::write_file(config_, R"({"log-driver": "json-file", "registry-mirrors": [" https://my.mirror ", "", ")" +
                                  defaults_[1] + R"("], "features": {"buildkit": true}})");
  ::chmod(config_.c_str(), 0640);
  const std::string before = qvtest::read_file(config_);
  auto result = merge_docker_registry_mirrors(config_);
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.path, config_);
  EXPECT_EQ(result.mirrors, (std::vector<std::string>{"https://my.mirror", defaults_[1], defaults_[0]}));
  EXPECT_EQ(qvtest::read_file(config_),
            "{\n  \"log-driver\": \"json-file\",\n  \"registry-mirrors\": [\n    \"https://my.mirror\",\n    \"" +
                defaults_[1] + "\",\n    \"" + defaults_[0] + "\"\n  ],\n  \"features\": {\n    \"buildkit\": true\n  }\n}\n");
  EXPECT_EQ(qvtest::file_mode(config_), 0640u);
  EXPECT_EQ(qvtest::read_file(config_.string() + ".bak"), before);
  EXPECT_EQ(qvtest::entries_in(config_.parent_path()), 2u);  // no temporary file left

  // A second run finds everything there and writes nothing.
  struct stat first {};
  ::stat(config_.c_str(), &first);
  auto again = merge_docker_registry_mirrors(config_);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.mirrors, result.mirrors);
  struct stat second {};
  ::stat(config_.c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);
}

TEST_F(DockerMirrorsTest, AMissingFileIsCreatedAndInvalidJsonIsLeftAlone) {
  auto created = merge_docker_registry_mirrors(config_);
  EXPECT_TRUE(created.changed);
  EXPECT_EQ(created.mirrors, defaults_);
  EXPECT_EQ(nlohmann::json::parse(qvtest::read_file(config_))["registry-mirrors"], defaults_);
  EXPECT_FALSE(fs::exists(config_.string() + ".bak"));

  const fs::path bad = dir_.path() / "bad" / "daemon.json";
  qvtest::write_file(bad, "{\"registry-mirrors\": [");
  try {
    (void)merge_docker_registry_mirrors(bad);
    FAIL() << "no failure";
  } catch (const DockerDaemonConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Docker daemon 配置不是合法 JSON: " + bad.string());
  }
  EXPECT_EQ(qvtest::read_file(bad), "{\"registry-mirrors\": [");
  EXPECT_EQ(qvtest::entries_in(bad.parent_path()), 1u);

  qvtest::write_file(config_, "[1, 2]");  // not an object: replaced by one
  EXPECT_EQ(merge_docker_registry_mirrors(config_).mirrors, defaults_);
  EXPECT_TRUE(nlohmann::json::parse(qvtest::read_file(config_)).is_object());
}

TEST(DockerMirrors, TheConfigurationFileOfThisSystem) {
  EXPECT_EQ(docker_daemon_config_candidates(), std::vector<fs::path>{"/etc/docker/daemon.json"});
  EXPECT_EQ(default_docker_registry_mirrors().size(), 2u);
  for (const auto& mirror : default_docker_registry_mirrors()) EXPECT_EQ(mirror.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace quorvanel
