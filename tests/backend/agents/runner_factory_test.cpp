#include "backend/agents/runner_factory.h"

#include <gtest/gtest.h>

#include "backend/agents/cli_runner.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/gemini_runner.h"
#include "backend/agents/text_segments.h"
#include "backend/utils/error_kinds.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

nlohmann::json factory_instance(const std::string& id, const std::string& type) {
  nlohmann::json instance = {{"id", id}, {"name", id}, {"model", "m"}};
  if (!type.empty()) instance["type"] = type;
  return instance;
}

class RunnerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::set_provider_instances(
        nlohmann::json::array({factory_instance("A", "claude"), factory_instance("B", "claude"),
                               factory_instance("C", "codex"), factory_instance("D", "claude"),
                               factory_instance("O", "openai"), factory_instance("G", "gemini"),
                               factory_instance("C2", "codex"), factory_instance("untyped", "")}),
        "A");
  }

  qvtest::TempDir project;
};

TEST_F(RunnerFactoryTest, FallbacksOfTheSameTypeOnlyWithoutTheInstanceItself) {
  struct Case {
    std::string name;
    std::optional<std::string> provider;
    std::vector<std::string> fallbacks, kept;
  } cases[] = {
      {"[A, B, C] for A", "A", {"A", "B", "C"}, {"B"}},
      {"order kept", "A", {"D", "C", "B"}, {"D", "B"}},
      {"unknown and untyped ids are Claude", "A", {"nope", "untyped", "O", "G"}, {"nope", "untyped"}},
      {"no instance: Claude", std::nullopt, {"B", "C", "A"}, {"B", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = get_runner(project.path(), c.provider, {}, {}, {}, "coder", c.fallbacks);
    ASSERT_NE(dynamic_cast<CLIAgentRunner*>(runner.get()), nullptr);
    EXPECT_EQ(runner->fallback_provider_ids(), c.kept);
    EXPECT_EQ(runner->provider_instance_id(), c.provider);
    EXPECT_EQ(runner->agent_type(), "coder");
  }
}

TEST_F(RunnerFactoryTest, TheWorkspaceIsPreparedForTheToolBeforeTheTypeIsChecked) {
  // No instance: Claude Code, its files rendered.
  auto runner = get_runner(project.path());
  EXPECT_EQ(runner->source(), "cli_runner");
  EXPECT_EQ(runner->agent_type(), "unknown");
  EXPECT_TRUE(fs::exists(project / ".claude" / "settings.json"));

  // Codex and OpenAI instances get the Codex runner, with the fallbacks of the same type.
  struct CodexCase {
    std::string id;
    std::vector<std::string> kept;
  } codex_cases[] = {{"C", {"C2"}}, {"O", {}}};
  for (const auto& c : codex_cases) {
    SCOPED_TRACE(c.id);
    qvtest::TempDir other;
    auto codex = get_runner(other.path(), c.id, {}, {}, {}, "reviewer", {"C2", "O", "C", "A", "nope"});
    ASSERT_NE(dynamic_cast<CodexAgentRunner*>(codex.get()), nullptr);
    EXPECT_EQ(codex->source(), "codex_runner");
    EXPECT_EQ(codex->provider_instance_id(), c.id);
    EXPECT_EQ(codex->agent_type(), "reviewer");
    EXPECT_EQ(codex->fallback_provider_ids(), c.kept) << "codex and openai are two types";
    EXPECT_TRUE(fs::exists(other / ".codex" / "config.toml"));
  }

  // The Gemini tool gets its runner, with only Gemini fallbacks, after its files are rendered.
  {
    qvtest::TempDir other;
    auto gemini = get_runner(other.path(), "G", {}, {}, {}, "coder", {"C", "G", "A"});
    ASSERT_NE(dynamic_cast<GeminiAgentRunner*>(gemini.get()), nullptr);
    EXPECT_EQ(gemini->source(), "gemini_runner");
    EXPECT_EQ(gemini->provider_instance_id(), "G");
    EXPECT_TRUE(gemini->fallback_provider_ids().empty());
    EXPECT_TRUE(fs::exists(other / ".gemini" / "settings.json"));
  }

  // A type the schemas rule out: refused, but the project was rendered for Claude Code first.
  qvtest::TempDir resources;
  qvtest::write_file(resources / "provider_schemas.json",
                     R"({"providers": {"claude": {"name": "Claude", "fields": []},
                                       "api_only": {"name": "API", "runtime_supported": false, "fields": []}}})");
  qvtest::EnvGuard root("KELVORY_RESOURCES_PATH", resources.path().string());
  qvtest::set_provider_instances(nlohmann::json::array({factory_instance("X", "api_only")}), "X");
  qvtest::TempDir refused;
  try {
    get_runner(refused.path(), "X");
    ADD_FAILURE() << "no error raised";
  } catch (const InvalidInputError& e) {
    EXPECT_EQ(std::string(e.what()), "api_only provider 暂不支持作为 Agent 运行时，请切换到 Claude、Codex 或 Gemini 配置");
  }
  EXPECT_TRUE(fs::exists(refused / ".claude" / "settings.json"));
}

TEST_F(RunnerFactoryTest, ProviderTypesAndToolWording) {
  struct Case {
    std::optional<std::string> id;
    std::string type;
    bool codex;
  } cases[] = {
      {std::nullopt, "claude", false}, {"", "claude", false},      {"nope", "claude", false},
      {"untyped", "claude", false},    {"A", "claude", false},     {"C", "codex", true},
      {"O", "openai", true},           {"G", "gemini", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("none"));
    EXPECT_EQ(resolve_provider_type(c.id), c.type);
    EXPECT_EQ(_resolve_provider_type(c.id), c.type);
    EXPECT_EQ(is_codex_provider(c.id), c.codex);
  }

  const ToolInstructions shell = get_tool_instructions("G");
  EXPECT_EQ(shell.read_file, "直接读取文件内容（提供绝对路径）");
  EXPECT_EQ(shell.search_file, "搜索文件内容定位关键代码后再读取特定部分");
  EXPECT_EQ(shell.edit_file, "对于大文件的局部修改，直接编辑对应部分；新建文件直接创建");
  EXPECT_EQ(shell.run_command, "需要执行命令（安装依赖、运行脚本等）直接运行 shell 命令");
  EXPECT_EQ(shell.git_commit, "直接执行 git add / git commit 提交");
  EXPECT_EQ(shell.search_read_tip, "搜索定位后读取特定部分");
  for (const char* id : {"C", "O"}) EXPECT_EQ(get_tool_instructions(id).read_file, shell.read_file) << id;

  const ToolInstructions named = get_tool_instructions();
  EXPECT_EQ(named.read_file, "使用 Read 工具读取文件（提供绝对路径）");
  EXPECT_EQ(named.search_file, "大文件可用 Grep 工具定位后再用 Read 的 offset/limit 读取特定部分");
  EXPECT_EQ(named.edit_file, "对于大文件的局部修改，使用 Edit 工具；新建文件使用 Write 工具");
  EXPECT_EQ(named.run_command, "需要执行命令（安装依赖、运行脚本等）使用 Bash 工具");
  EXPECT_EQ(named.git_commit, "使用 Bash 工具执行 git add / git commit 提交");
  EXPECT_EQ(named.search_read_tip, "使用 Grep + Read(offset/limit) 定位读取");
  for (const char* id : {"A", "nope"}) EXPECT_EQ(get_tool_instructions(id).read_file, named.read_file) << id;
}

TEST(TextSegments, JoiningAndThePrefixToEmit) {
  struct Case {
    std::string existing, segment, joined, prefix;
  } cases[] = {
      {"我会先读代码。", "然后给出方案。", "我会先读代码。\n\n然后给出方案。", "\n\n然后给出方案。"},
      {"我会先读代码。\n", "然后给出方案。", "我会先读代码。\n然后给出方案。", "然后给出方案。"},
      {"a ", "b", "a b", "b"},
      {"a\t", "b", "a\tb", "b"},
      {"a", " b", "a b", " b"},
      {"a", "\nb", "a\nb", "\nb"},
      {"", "b", "b", "b"},
      {"a", "", "a", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing + "|" + c.segment);
    EXPECT_EQ(join_assistant_message_segment(c.existing, c.segment), c.joined);
    EXPECT_EQ(prefix_assistant_message_segment(c.existing, c.segment), c.prefix);
  }
}

TEST(AgentRunnerBase, PromptsDirIsTheResourceFolderPrompts) {
  qvtest::TempDir resources;
  fs::create_directories(resources / "prompts");
  qvtest::EnvGuard root("KELVORY_RESOURCES_PATH", resources.path().string());
  EXPECT_EQ(PROMPTS_DIR(), resources / "prompts");
}

}  // namespace
}  // namespace quorvanel
