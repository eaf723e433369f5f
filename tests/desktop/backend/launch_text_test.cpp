// The texts of the backend launch: security-software detection, the failure message and the
// port file reader.
#include <gtest/gtest.h>

#include "desktop/src/backend/backend_launch.h"

namespace {

using namespace quorvanel::desktop;

TEST(LaunchTexts, SecuritySoftwarePhrases) {
  const std::pair<const char*, bool> cases[] = {
      {"failed to start backend at /x: Operation did not complete (OS Error 225)", true},
      {"The file contains a VIRUS or potentially unwanted software", true},
      {"Potentially Unwanted Software detected", true},
      {"无法运行：文件包含病毒或潜在的垃圾软件", true},
      {"操作失败：潜在的垃圾软件", true},
      {"failed to start backend at /x: Permission denied (os error 13)", false},
      {"os error 22", false},
  };
  for (const auto& [text, blocked] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_antivirus_block(text), blocked);
  }
}

TEST(LaunchTexts, FailureMessageAddsPathAndHelpOnlyWhenBlocked) {
  EXPECT_EQ(spawn_failure_message("plain failure", std::filesystem::path("/a/server")),
            "plain failure");
  const std::string msg = spawn_failure_message("x (os error 225)", std::filesystem::path("/a/server"));
  EXPECT_EQ(msg.rfind("x (os error 225)\n后端路径 / Backend path: /a/server\n\nWindows 安全中心", 0), 0u)
      << msg;
  const std::string no_path = spawn_failure_message("x (os error 225)", std::nullopt);
  EXPECT_EQ(no_path.rfind("x (os error 225)\n\nWindows", 0), 0u);
  EXPECT_NE(no_path.find("删除安装目录下的 _up_ 更新目录后重启 Quorvanel。"), std::string::npos);
}

TEST(LaunchTexts, PortFileReader) {
  struct Case {
    const char* text;
    int port;  // -1: invalid
  };
  const Case cases[] = {
      {R"({"host": "127.0.0.1", "port": 38004, "base_url": "http://127.0.0.1:38004", "pid": 9})", 38004},
      {"{\"port\": 38001}\n  \t", 38001},
      {R"({"port": 65535, "extra": [1, {"port": 3}]})", 65535},
      {"null", -1},
      {R"("38001")", -1},
      {"{}", -1},
      {R"({"port": "38001"})", -1},
      {R"({"port": 70000})", -1},
      {R"({"port": -1})", -1},
      {R"({"port": 38001.5})", -1},
      {R"({"port": 38001, "port": 38002})", -1},
      {R"({"port": 38001} x)", -1},
      {R"({"port": 38001)", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_backend_port_file(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.port);
    }
  }
}

}  // namespace
