// The docker program lookup and the cached installed check, with fake docker programs on an
// injected PATH and injected candidate places.
#include "backend/runtime/docker_lookup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;


class DockerLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    set_docker_search({.path = bin_.string(), .candidates = std::vector<std::string>{}});
  }
  void TearDown() override { reset_docker_search(); }

  qvtest::TempDir root_;
  fs::path bin_ = root_.path() / "bin";
  qvtest::EnvGuard home_{"HOME", root_.path().string()};
};

TEST_F(DockerLookupTest, PathFirstThenTheFirstExecutableCandidate) {
  auto not_executable = root_.path() / "a" / "docker";
  auto executable = root_.path() / "b" / "docker";
  qvtest::write_script(not_executable, "exit 0\n", 0644);
  qvtest::write_script(executable, "exit 0\n");
  fs::create_directories(root_.path() / "c" / "docker");  // a folder of that name

  std::vector<std::string> candidates = {(root_.path() / "missing/docker").string(), not_executable.string(),
                                         (root_.path() / "c/docker").string(), executable.string()};
  auto search = [&](std::vector<std::string> places) {
    return _find_docker_executable(DockerSearch{.path = bin_.string(), .candidates = std::move(places)});
  };
  EXPECT_EQ(search(candidates), executable.string());
  EXPECT_EQ(search({"~/b/docker"}), executable.string());  // home expanded
  EXPECT_EQ(search({not_executable.string()}), std::nullopt);

  qvtest::write_script(bin_ / "docker", "exit 0\n");
  EXPECT_EQ(search(candidates), (bin_ / "docker").string());
  set_docker_search({.path = root_.path().string(), .candidates = candidates});
  EXPECT_EQ(_find_docker_executable(), executable.string());
}

TEST_F(DockerLookupTest, CheckReportsVersionFailureAndAbsence) {
  auto absent = check_docker_installed();
  EXPECT_EQ(absent["installed"], false);
  EXPECT_EQ(absent["error"], "Docker 未安装，未在系统中找到 docker 可执行文件");

  reset_docker_check_cache();
  qvtest::write_script(bin_ / "docker", "echo 'permission denied' >&2\nexit 3\n");
  auto failed = check_docker_installed();
  EXPECT_EQ(failed["installed"], false);
  EXPECT_EQ(failed["error"], "Docker 命令执行失败: permission denied");

  // A result, negative too, is reused until it is older than the time to live.
  qvtest::write_script(bin_ / "docker", "echo '  Docker version 27.1.1, build 6312585  '\n");
  EXPECT_EQ(check_docker_installed(), failed);

  reset_docker_check_cache();
  auto ok = check_docker_installed();
  EXPECT_EQ(ok["installed"], true);
  EXPECT_EQ(ok["version"], "Docker version 27.1.1, build 6312585");
  EXPECT_EQ(ok["docker_path"], (bin_ / "docker").string());
}

TEST_F(DockerLookupTest, AHangingVersionIsAFailureWithinItsTimeOut) {
  qvtest::write_script(bin_ / "docker", "sleep 60\n");
  auto hung = check_docker_installed();
  EXPECT_EQ(hung["installed"], false);
  EXPECT_NE(hung["error"].get<std::string>().find("timed out"), std::string::npos) << hung.dump();
}

}  // namespace
}  // namespace quorvanel
