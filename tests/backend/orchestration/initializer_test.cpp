// The initializer on real temp folders with real git, the fake agent as `claude` writing the
// project's files as the real tool does, and the prompt read back from what the agent got.
#include "backend/orchestration/initializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/project_state.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The agent writes a feature list (one dependency on a missing feature: only a warning) and
// the project metadata, answers and reports its tokens.
ordered_json scaffolding_agent() {
  const ordered_json features = {
      {{"id", 1}, {"category", "backend"}, {"description", "API"}, {"priority", "P0"}, {"depends_on", ordered_json::array()},
       {"steps", {"建表"}}, {"passes", false}, {"milestone_domain", "core"}},
      {{"id", 2}, {"category", "test"}, {"skill_type", "test-engineer"}, {"description", "冒烟测试：core 可访问"},
       {"priority", 1}, {"depends_on", {1, 9}}, {"steps", {"访问"}}, {"passes", false}, {"milestone_domain", "core"}}};
  ordered_json steps = ordered_json::array();
  steps.push_back({{"write", {{"path", ".kelvory/feature-list.json"}, {"text", features.dump(2)}}}});
  steps.push_back({{"write", {{"path", ".kelvory/project-meta.json"}, {"text", R"({"milestones": []})"}}}});
  steps.push_back(qvtest::out_step(qvtest::assistant_line({qvtest::text_block("项目已初始化")})));
  steps.push_back(qvtest::out_step(qvtest::result_line({{"usage", {{"input_tokens", 300}, {"output_tokens", 40}}}})));
  return {{"steps", steps}};
}

class InitializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "init-claude"}, {"type", "claude"}, {"name", "Claude"}}}), "init-claude");
  }
  std::string prompt() const { return agent_.record()["stdin"].get<std::string>(); }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::FakeAgent agent_;
  qvtest::ProjectFixture p_;
};

TEST_F(InitializerTest, AnEmptyFolderBecomesARepositoryWithTheAgentsFeatureList) {
  agent_.set_scenario(scaffolding_agent());
  const fs::path dir = p_.dir() / "new" / "app";
  std::shared_ptr<AgentRunner> handed;
  InitializerOptions options;
  options.on_runner_created = [&](std::shared_ptr<AgentRunner> runner) { handed = std::move(runner); };
  std::vector<std::string> types;
  options.on_event = [&](const ordered_json& e) { types.push_back(e.value("type", "")); };
  ordered_json result = run_initializer(dir, "做一个待办应用", "create", options);

  EXPECT_EQ(result["success"], true);
  EXPECT_GT(result["tokens_used"].get<int64_t>(), 0);
  EXPECT_EQ(result["summary"], "项目已初始化");
  ASSERT_TRUE(handed) << "the runner reaches the caller before it starts";
  EXPECT_FALSE(types.empty()) << "the agent's events reach the caller";
  EXPECT_TRUE(fs::is_directory(dir / ".git"));
  EXPECT_TRUE(fs::exists(dir / ".gitignore"));
  EXPECT_EQ(task_lists::load_list(dir, task_lists::TaskList::feature).size(), 2u);
  EXPECT_TRUE(fs::exists(dir / ".claude" / "README.md")) << "the MCP set-up ran";
  EXPECT_NE(qvtest::read_file(dir / ".gitignore").find(".claude/cache/"), std::string::npos);

  const std::string text = prompt();
  EXPECT_NE(text.find("## 项目需求\n做一个待办应用\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## 上传的文件\n无\n"), std::string::npos);
  EXPECT_NE(text.find("## 当前状态"), std::string::npos);
  EXPECT_NE(text.find("\"feat: 初始化项目\""), std::string::npos);
  EXPECT_NE(text.find("**重要**"), std::string::npos);
  const std::string argv = agent_.record()["argv"].dump();
  EXPECT_NE(argv.find("--system-prompt"), std::string::npos);
  EXPECT_NE(argv.find(".kelvory/project-meta.json"), std::string::npos) << "the system prompt asks for the metadata";
  EXPECT_NE(argv.find("Read,Write,Bash,Glob,Grep"), std::string::npos) << argv;
}

TEST_F(InitializerTest, TheRepositoryAndIgnoreFileAreSetUpOnlyWhereMissing) {
  agent_.set_scenario({{"steps", {qvtest::out_step(qvtest::result_line({}))}}});
  struct Case {
    const char* name;
    bool repo;
    std::optional<std::string> ignore;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"repository and ignore file kept", true, "dist/\n", "dist/\n"},
      {"repository without ignore file gets the default", true, std::nullopt, INITIALIZER_DEFAULT_GITIGNORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ProjectFixture folder;
    if (c.repo) {
      ASSERT_EQ(std::system(("git init -q " + folder.dir().string()).c_str()), 0);
    }
    if (c.ignore) folder.write(".gitignore", *c.ignore);
    const std::string head_before = qvtest::read_file(folder.dir() / ".git" / "HEAD");
    ordered_json result = run_initializer(folder.dir(), "导入", "import");
    EXPECT_EQ(result["success"], true) << "no feature list is the caller's concern";
    const std::string ignore = qvtest::read_file(folder.dir() / ".gitignore");
    EXPECT_EQ(ignore.substr(0, c.expected.size()), c.expected) << ignore;
    EXPECT_EQ(qvtest::read_file(folder.dir() / ".git" / "HEAD"), head_before);
  }
  const std::string text = prompt();
  EXPECT_NE(text.find("## 修改需求\n导入\n"), std::string::npos) << text;
  EXPECT_NE(text.find("5. 不要修改现有代码。"), std::string::npos);
  EXPECT_EQ(text.find("## 当前状态"), std::string::npos);
}

TEST_F(InitializerTest, UploadedFilesReachThePromptByTheirKind) {
  p_.write("up/notes.md", "# 需求\n登录页");
  p_.write("up/logo.PNG", "\x89PNG");
  p_.write("up/spec.pdf", "%PDF");
  p_.write("up/data.bin", "\x01\x02");
  const ordered_json uploads = {
      {{"filename", "notes.md"}, {"path", (p_.dir() / "up/notes.md").string()}, {"size", 20}},
      {{"filename", "logo.PNG"}, {"path", (p_.dir() / "up/logo.PNG").string()}, {"size", 4}},
      {{"filename", "spec.pdf"}, {"path", (p_.dir() / "up/spec.pdf").string()}, {"size", 4}},
      {{"filename", "data.bin"}, {"path", (p_.dir() / "up/data.bin").string()}, {"size", 2}},
      {{"filename", "gone.txt"}, {"path", (p_.dir() / "up/gone.txt").string()}, {"size", "oops"}},
      "not a record"};
  const std::string block = initializer_uploads_block(uploads);
  for (const std::string part :
       {"用户上传了 5 个文件：\n\n", "### 文件: notes.md\n```md\n# 需求\n登录页\n```",
        "### 文件: logo.PNG\n[图片文件，已编码为 base64，将在消息中包含]",
        "### 文件: spec.pdf\n[PDF 文件，大小: 4 bytes]\n提示：请用户提供 PDF 的文本摘要或关键内容",
        "### 文件: data.bin\n[二进制文件，大小: 2 bytes]", "### 文件: gone.txt\n[无法读取文件内容: "})
    EXPECT_NE(block.find(part), std::string::npos) << part << "\n---\n" << block;
  EXPECT_EQ(initializer_uploads_block(nullptr), "无");
  EXPECT_EQ(initializer_uploads_block(ordered_json::array()), "无");

  agent_.set_scenario({{"steps", {qvtest::out_step(qvtest::result_line({}))}}});
  InitializerOptions options;
  options.uploaded_files = uploads;
  run_initializer(p_.dir(), "按附件做", "create", options);
  EXPECT_NE(prompt().find("## 上传的文件\n" + block), std::string::npos);
}

TEST_F(InitializerTest, AFailingAgentReachesTheCaller) {
  agent_.set_scenario({{"steps", {{{"err", "fatal: model unavailable"}}}}, {"exit_code", 1}});
  EXPECT_THROW(run_initializer(p_.dir(), "x"), CLIAPIError);
  EXPECT_TRUE(fs::is_directory(p_.dir() / ".git")) << "the folder was set up before the agent ran";
}

TEST_F(InitializerTest, AStopEndsTheAgentAndIsNoSuccess) {
  agent_.set_scenario({{"steps", {{{"hang", true}}}}});
  std::atomic<bool> stop{false};
  InitializerOptions options;
  options.should_stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    for (int i = 0; i < 500 && agent_.record().is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
  });
  ordered_json result = run_initializer(p_.dir(), "x", "create", options);
  stopper.join();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stopped"], true);
  EXPECT_TRUE(qvtest::process_gone_within(agent_.record()["pid"].get<int>(), std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(p_.dir() / ".claude" / "README.md")) << "nothing after the agent ran";
}

}  // namespace
}  // namespace quorvanel
