/*
 * Builds the system prompt of the product agent in a temporary project and searches its text. The
 * tests cover when the history part appears, which messages it holds and how they are cut, and
 * that folders are given as absolute paths. The history is read from conversations.json in the
 * project, so a test sets it up by writing that file before the prompt is built.
 */
#include "backend/product/product_agent_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "backend/utils/utf8.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::write_file;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on behind each hit, so overlapping hits count once. The part must not be
  // empty, or the position would never advance.
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

class ProductPrompt : public ::testing::Test {
 protected:
  qvtest::TempDir root;
  fs::path project = root / "project";
  void SetUp() override { fs::create_directories(project); }
};

TEST_F(ProductPrompt, WithoutHistoryThePromptHasNoHistoryPart) {
  const std::string prompt = ProductAgentRunner(project)._build_product_system_prompt();
  EXPECT_EQ(prompt.find("对话历史"), std::string::npos);
  EXPECT_NE(prompt.find("## 可用的技能\n[]\n"), std::string::npos);
  // Building it laid out the product folders.
  EXPECT_TRUE(fs::exists(project / ".kelvory/product/conversations.json"));
  EXPECT_TRUE(fs::is_directory(project / "docs/attachments"));
}

// Twelve messages: the last ten, each cut to its first 200 characters (code points, so a
// Chinese text is never cut inside a character), labelled by role.
TEST_F(ProductPrompt, HistoryShowsTheLastTenMessagesEachCut) {
  ordered_json messages = ordered_json::array();
  for (int i = 1; i <= 12; ++i) messages.push_back({{"role", "user"}, {"content", "消息" + std::to_string(i)}});
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "长";
  // Indexes start at 0, so these lines change messages 5, 11 and 12, all of which are among the
  // ten that are kept, 3 to 12.
  messages[4]["content"] = long_text;
  messages[10]["role"] = "assistant";
  messages[11]["role"] = "system";
  write_file(project / ".kelvory/product/conversations.json", ordered_json{{"conversations", messages}}.dump());

  const std::string prompt = ProductAgentRunner(project)._build_product_system_prompt();
  // The line break in the searched text matters: without it, 消息1 would also be found in 消息10, 消息11
  // and 消息12.
  EXPECT_EQ(prompt.find("消息1\n"), std::string::npos);
  EXPECT_EQ(prompt.find("消息2\n"), std::string::npos);
  EXPECT_NE(prompt.find("- 用户: 消息3\n"), std::string::npos);
  EXPECT_NE(prompt.find("- 用户: " + std::string(utf8_prefix(long_text, 200)) + "\n"), std::string::npos);
  // The message has 250 characters. Finding 200 of them but not 201 pins the cut exactly.
  EXPECT_EQ(prompt.find(std::string(utf8_prefix(long_text, 201))), std::string::npos);
  EXPECT_NE(prompt.find("- 助手: 消息11\n"), std::string::npos);
  EXPECT_NE(prompt.find("- 助手: 消息12\n"), std::string::npos);
  // Messages 3 to 10 are the user's and 11 and 12 count as the assistant's, the system role
  // included: 8 + 2 = 10.
  EXPECT_EQ(occurrences(prompt, "\n- 用户: ") + occurrences(prompt, "\n- 助手: "), 10u);
  EXPECT_TRUE(is_valid_utf8(prompt));
}

TEST_F(ProductPrompt, TheProjectFolderIsOneAbsolutePathEverywhere) {
  const fs::path cwd = fs::current_path();
  fs::current_path(root.path());
  const std::string prompt = ProductAgentRunner(fs::path("project/"))._build_product_system_prompt();
  // The old folder is restored before the checks, so a failing one cannot leave later tests in a
  // temporary folder.
  fs::current_path(cwd);
  const std::string p = (root.path() / "project").string();
  EXPECT_NE(prompt.find("当前项目目录: " + p + "\n"), std::string::npos);
  for (const char* folder : {"prd", "architecture", "development-plan", "analysis", "prototypes", "attachments", "general"})
    EXPECT_NE(prompt.find("`" + p + "/docs/" + folder + "/` |"), std::string::npos) << folder;
  EXPECT_NE(prompt.find("`" + p + "/docs/prototypes/index.html`"), std::string::npos);
  EXPECT_NE(prompt.find("`" + p + "/docs/attachments/用户数据.csv`"), std::string::npos);
  // The runner was given "project/" with its slash, which would show up doubled if the path were
  // joined as plain text.
  EXPECT_EQ(occurrences(prompt, "project//"), 0u);
  EXPECT_EQ(occurrences(prompt, "`project/docs"), 0u);
}

}  // namespace
}  // namespace quorvanel
