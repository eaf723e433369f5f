// The file log: line layout, level filter, behaviour when the file moves or cannot be written.
#include <gtest/gtest.h>


#include "backend/utils/pcre_pattern.h"
#include "desktop/src/main/file_log.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel;
using desktop::format_log_line;
namespace fs = std::filesystem;

TEST(FileLog, LineLayout) {
  qvtest::EnvGuard tz("TZ", "UTC");
  ::tzset();
  // 2025-03-01 09:04:05.123 UTC
  auto when = std::chrono::system_clock::from_time_t(1740819845) + std::chrono::milliseconds(123);
  EXPECT_EQ(format_log_line(hostlog::Level::Info, "setup started", when),
            "[2025-03-01 09:04:05.123] [INFO] setup started\n");
  EXPECT_EQ(format_log_line(hostlog::Level::Warn, "two\nlines", when),
            "[2025-03-01 09:04:05.123] [WARN] two\nlines\n");
  EXPECT_EQ(format_log_line(hostlog::Level::Error, "", when + std::chrono::milliseconds(877)),
            "[2025-03-01 09:04:06.000] [ERROR] \n");
}

TEST(FileLog, InfoAndMoreSevereOnlyAndRawTextUnchanged) {
  qvdesk::HostWorld world;
  hostlog::info("dropped before the log is installed");
  auto app = qvdesk::make_test_app(world.resources());  // installs the log
  hostlog::error("e {}", 1);
  hostlog::warn("w");
  hostlog::info("i");
  hostlog::debug("no backend child process to shut down");
  hostlog::log(hostlog::Level::Trace, "t");
  hostlog::log_raw("backend line without layout\n");
  const std::string log = world.log_text();
  const Pattern layout(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(ERROR|WARN|INFO)\] .*$)");
  std::istringstream in(log);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(in, line)) {
    if (line == "backend line without layout") {
      seen.push_back("raw");
      continue;
    }
    EXPECT_TRUE(layout.full_match(line)) << line;
    seen.push_back(line.substr(line.find("] [") + 2));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"[ERROR] e 1", "[WARN] w", "[INFO] i", "raw"}));
}

TEST(FileLog, AFileMovedAsideIsCreatedAfreshByTheNextLine) {
  qvdesk::HostWorld world;
  auto app = qvdesk::make_test_app(world.resources());
  hostlog::info("first");
  fs::rename(world.logs() / "desktop-host.log", world.logs() / "desktop-host.1.log");
  hostlog::info("second");
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "second"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "first"), 0);
  EXPECT_EQ(qvdesk::count_lines_with(qvtest::read_file(world.logs() / "desktop-host.1.log"), "first"),
            1);
}

TEST(FileLog, UnwritableLogLosesLinesQuietly) {
  qvdesk::HostWorld world;
  fs::create_directories(world.app_data());
  qvtest::write_file(world.logs(), "a file where the log folder should be");
  auto app = qvdesk::make_test_app(world.resources());
  hostlog::info("lost");
  EXPECT_EQ(qvtest::read_file(world.logs()), "a file where the log folder should be");
  // Once the folder can be made the next line is written again.
  fs::remove(world.logs());
  fs::create_directories(world.logs());
  hostlog::info("back");
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "back"), 1);
}

TEST(FileLog, FirstPathWins) {
  qvdesk::HostWorld world;
  auto app = qvdesk::make_test_app(world.resources());
  qvtest::EnvGuard xdg("XDG_DATA_HOME", (world.root() / "other").string());
  desktop::install_file_log(app.handle());
  EXPECT_EQ(desktop::log_file_path(), world.logs() / "desktop-host.log");
}

}  // namespace
