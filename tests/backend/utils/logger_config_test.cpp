#include "backend/utils/logger_config.h"


#include <gtest/gtest.h>

#include "backend/utils/pcre_pattern.h"
#include "backend/utils/trace_context.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

TEST(LoggerConfig, LevelMapping) {
  struct Case {
    const char* text;
    spdlog::level::level_enum level;
  } cases[] = {{"debug", spdlog::level::debug},  {"INFO", spdlog::level::info},
               {"warn", spdlog::level::warn},    {"Warning", spdlog::level::warn},
               {"error", spdlog::level::err},    {"critical", spdlog::level::critical},
               {"verbose", spdlog::level::info}, {"", spdlog::level::info}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(logger_config::parse_level(c.text), c.level);
  }
}

TEST(LoggerConfig, LineLayoutCarriesTheContext) {
  trace_context::set_current({});
  Pattern outside(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] shell \[-/-/-/-/-/-/-/-\]: hello)");
  EXPECT_TRUE(outside.full_match(logger_config::format_line("shell", spdlog::level::info, "hello")));
  auto tokens = trace_context::apply_context({.project_id = "p1", .trace_id = "req-1",
                                              .task_type = "http_request",
                                              .runner_mode = "request", .source = "backend"});
  auto line = logger_config::format_line("api", spdlog::level::warn, "x");
  EXPECT_NE(line.find("[WARNING] api [p1/-/-/req-1/-/http_request/request/backend]: x"),
            std::string::npos);
  trace_context::reset_context(tokens);
}

// Whatever a message or a context field carries, the entry stays one line: control characters
// are written as escapes, a tab and text beyond ASCII as they are.
TEST(LoggerConfig, ControlCharactersNeverStartALine) {
  trace_context::set_current({});
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"tab\tand 中文", "tab\tand 中文"},
  };
  for (const auto& c : cases) {
    const std::string line = logger_config::format_line("api", spdlog::level::info, c.message);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("]: " + c.shown)) << line;
  }
  auto tokens = trace_context::apply_context({.project_id = "p1\n2026-01-01 forged"});
  EXPECT_NE(logger_config::format_line("api", spdlog::level::info, "x").find("[p1\\n2026-01-01 forged/"),
            std::string::npos);
  trace_context::reset_context(tokens);
}

TEST(LoggerConfig, ResolveFallsBackWhenFolderCannotBeCreated) {
  const auto& home = qvtest::home();
  qvtest::write_file(home / "blocker", "file, not a folder");
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", (home / "blocker" / "logs").string());
  EXPECT_EQ(logger_config::resolve_log_file(), home / ".kelvory" / "logs" / "app.log");
  qvtest::EnvGuard dir2("KELVORY_DESKTOP_LOG_DIR", "  " + (home / "host-logs").string() + " ");
  EXPECT_EQ(logger_config::resolve_log_file(), home / "host-logs" / "app.log");
}

TEST(LoggerConfig, RotatesAtTheLimitKeepingThreeCopies) {
  qvtest::TempDir tmp;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", tmp.path().string());
  qvtest::EnvGuard level("LOG_LEVEL", "INFO");
  logger_config::setup_logging({.max_bytes = 400, .backups = 3, .console = false});
  auto log = get_logger("rotation");
  for (int i = 0; i < 60; ++i) log->info("line {} {}", i, std::string(40, 'x'));
  log->debug("below the level");
  logger_config::reset_logging_for_tests();
  for (auto name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(tmp / name));
    EXPECT_LT(std::filesystem::file_size(tmp / name), 400u);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "app.log.4"));
  auto last = qvtest::read_file(tmp / "app.log");
  EXPECT_NE(last.find("line 59"), std::string::npos);
  EXPECT_EQ(last.find("below the level"), std::string::npos);
}

}  // namespace
}  // namespace quorvanel
