#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/settings_io.h"
#include "backend/utils/utf8.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

using qvtest::file_mode;

class CliSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file = qvtest::home() / ".claude" / "settings.json";
  Config c;
};

TEST_F(CliSettingsTest, ReadsCommentsTrailingCommasAndKeepsUrls) {
  qvtest::write_file(file, R"json({
  // the tool's own settings
  "env": {
    "ANTHROPIC_BASE_URL": "https://gw.example//v1", // proxy gateway
    "ANTHROPIC_MODEL": "claude-opus-4-1",
    "NOTE": "a \"quoted // not a comment\" text",
  },
  "permissions": {"allow": ["Bash(ls:*)",],},
})json");
  auto s = c.read_cli_settings();
  EXPECT_EQ(s["env"]["ANTHROPIC_BASE_URL"], "https://gw.example//v1");
  EXPECT_EQ(s["env"]["NOTE"], "a \"quoted // not a comment\" text");
  EXPECT_EQ(s["permissions"]["allow"], ordered_json::array({"Bash(ls:*)"}));
  EXPECT_EQ(c.get_current_model(), "claude-opus-4-1");
}

TEST_F(CliSettingsTest, MissingOrBrokenFileReadsEmpty) {
  EXPECT_EQ(c.read_cli_settings(), ordered_json::object());
  EXPECT_EQ(c.get_current_model(), "claude-sonnet-4-5-20250929");
  EXPECT_EQ(c.get_current_api_key(), "");
  qvtest::write_file(file, "{\"env\": {\"A\": ");
  EXPECT_EQ(c.read_cli_settings(), ordered_json::object());
  qvtest::write_file(file, "[1, 2]");
  EXPECT_EQ(c.read_cli_settings(), ordered_json::object());
  qvtest::write_file(file, "{\"env\": {\"A\": \"\xff\"}}");
  EXPECT_THROW(c.read_cli_settings(), Utf8DecodeError);
}

TEST_F(CliSettingsTest, UpdateModelRules) {
  qvtest::write_file(file, R"({"theme": "dark", "env": {"ANTHROPIC_AUTH_TOKEN": "tok-1", "ANTHROPIC_BASE_URL": "https://a", "OTHER": "x"}})");
  c.update_cli_model("m1", "", std::nullopt);
  auto s = c.read_cli_settings();
  EXPECT_EQ(s["env"]["ANTHROPIC_MODEL"], "m1");
  EXPECT_EQ(s["env"]["ANTHROPIC_AUTH_TOKEN"], "tok-1");  // empty key keeps the token
  EXPECT_EQ(s["env"]["ANTHROPIC_BASE_URL"], "https://a");  // absent base URL keeps it
  EXPECT_EQ(s["env"]["OTHER"], "x");
  EXPECT_EQ(s.begin().key(), "theme");  // the tool's key order is kept

  c.update_cli_model("m2", "tok-2", "");
  s = c.read_cli_settings();
  EXPECT_EQ(s["env"]["ANTHROPIC_AUTH_TOKEN"], "tok-2");
  EXPECT_EQ(s["env"]["ANTHROPIC_BASE_URL"], "");  // empty base URL is stored empty
  EXPECT_EQ(c.get_current_api_key(), "tok-2");
  EXPECT_EQ(file_mode(file), 0600u);
}

TEST_F(CliSettingsTest, UpdateCreatesTheFileOwnerOnly) {
  c.update_cli_model("m", "secret-token", "https://x");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(qvtest::read_file(file),
            "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"m\",\n    \"ANTHROPIC_AUTH_TOKEN\": "
            "\"secret-token\",\n    \"ANTHROPIC_BASE_URL\": \"https://x\"\n  }\n}");
}

TEST_F(CliSettingsTest, UpdateNeverReplacesAFileItCouldNotRead) {
  const std::string broken = "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"keep\"  \"X\": 1}}";
  qvtest::write_file(file, broken);
  EXPECT_THROW(c.update_cli_model("m"), ConfigError);
  EXPECT_EQ(qvtest::read_file(file), broken);
}

TEST(SettingsIo, ReadNeverThrowsAndTellsFailuresApart) {
  qvtest::TempDir tmp;
  auto p = tmp / "s.json";
  EXPECT_EQ(settings_io::read_settings(p), ordered_json::object());
  EXPECT_EQ(settings_io::try_read_settings(p), ordered_json::object());
  qvtest::write_file(p, "{ // comment\n}");
  EXPECT_EQ(settings_io::read_settings(p), ordered_json::object());
  EXPECT_FALSE(settings_io::try_read_settings(p).has_value());
  qvtest::write_file(p, "{\"b\": 1, \"a\": \"中\"}");
  EXPECT_EQ(settings_io::read_settings(p).dump(), "{\"b\":1,\"a\":\"中\"}");
}

TEST(SettingsIo, WriteCreatesFoldersOwnerOnlyAndFollowsLinks) {
  qvtest::TempDir tmp;
  auto p = tmp / "a" / "b" / "settings.json";
  settings_io::write_settings(p, {{"k", "值"}});
  EXPECT_EQ(qvtest::read_file(p), "{\n  \"k\": \"值\"\n}");
  EXPECT_EQ(file_mode(p), 0600u);

  auto real = tmp / "dotfiles" / "settings.json";
  qvtest::write_file(real, "{}");
  auto link = tmp / "link.json";
  std::filesystem::create_symlink(real, link);
  settings_io::write_settings(link, {{"x", 1}});
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(qvtest::read_file(real), "{\n  \"x\": 1\n}");
}

TEST(SettingsIo, StripsOnlyOutsideStrings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"{\"u\": \"http://x\"} // c", "{\"u\": \"http://x\"} "},
      {"[1, 2, ]", "[1, 2 ]"},
      {"{\"a\": \",}\", }", "{\"a\": \",}\" }"},
      {"{\"a\": \"\\\"//\"}", "{\"a\": \"\\\"//\"}"},
      {"// whole line\n{}", "\n{}"},
      {"[1, // c\n]", "[1 \n]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(settings_io::strip_comments_and_trailing_commas(tc.in), tc.out);
  }
}

}  // namespace
}  // namespace quorvanel
