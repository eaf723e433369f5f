#include "backend/foundation/settings/project_init.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include "backend/foundation/settings/config.h"
#include "backend/utils/process_object.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stands in for the agent runner: records what it was given and writes the file, writes
// nothing, or fails.
struct FakeArchitect {
  enum class Behaviour { write, nothing, fail } behaviour = Behaviour::write;
  int runs = 0;
  ArchitectRunOptions options;
  std::string system_prompt, message;

  ProjectMetaRunnerFactory factory() {
    return [this](const ArchitectRunOptions& o) -> std::unique_ptr<ProjectMetaRunner> {
      options = o;
      struct Runner : ProjectMetaRunner {
        FakeArchitect* owner;
        explicit Runner(FakeArchitect* f) : owner(f) {}
        void run(const std::string& system_prompt, const std::string& message) override {
          ++owner->runs;
          owner->system_prompt = system_prompt;
          owner->message = message;
          owner->options.on_event({{"type", "agent_text"}, {"data", {{"text", "正在设计架构"}}}});
          if (owner->behaviour == Behaviour::fail) throw std::runtime_error("agent crashed");
          if (owner->behaviour == Behaviour::write)
            write_file(owner->options.project_dir / ".kelvory" / "project-meta.json", "{}");
        }
      };
      return std::make_unique<Runner>(this);
    };
  }
};

class ProjectInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home_ / ".kelvory" / "config.yaml", "provider: custom\nselected_custom_id: glob\n");
    use_runner(fake_.factory());
  }
  // The architect's hooks: this runner factory and a recorder that keeps "<project>:<type>".
  void use_runner(ProjectMetaRunnerFactory factory) {
    make_process_object<ProjectInitHooks>(ProjectInitHooks{
        .runner_factory = std::move(factory),
        .usage_recorder = [this](const std::string& pid, const ojson& event) {
          recorded_.push_back(pid + ":" + event["type"].get<std::string>());
        }});
  }
  std::filesystem::path dir() const { return home_ / "app"; }

  const std::filesystem::path home_ = qvtest::home();
  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (home_ / "res").string()};
  FakeArchitect fake_;
  std::vector<std::string> recorded_;
};

TEST_F(ProjectInitTest, ExistingFileStartsNoAgent) {
  write_file(dir() / ".kelvory" / "project-meta.json", "not even json");
  EXPECT_TRUE(ensure_project_meta_exists(dir()));
  EXPECT_EQ(fake_.runs, 0);
}

TEST_F(ProjectInitTest, RunsTheArchitectWithContext) {
  write_file(home_ / ".kelvory" / "projects.json",
             ojson{{"p1", {{"path", dir().string() + "/"}}}, {"p2", {{"path", dir().string()}}}}.dump());
  write_file(dir() / ".kelvory" / "project-config.json", R"({"stage_providers": {"coding": "coder"}})");
  write_file(dir() / ".kelvory" / "product" / "generated" / "b.md", "second");
  write_file(dir() / ".kelvory" / "product" / "generated" / "a.md", std::string(2100, 'x') + "TAIL");
  ojson features = ojson::array();
  features.push_back({{"title", "登录"}, {"desc", "手机号登录"}});
  features.push_back({{"name", ""}, {"feature", "搜索"}});
  features.push_back("plain");
  for (int i = 0; i < 8; ++i) features.push_back({{"name", "f" + std::to_string(i)}});
  write_file(dir() / ".kelvory" / "feature-list.json", features.dump());
  write_file(home_ / "res" / ".claude" / "skills" / "dev" / "architect" / "SKILL.md",
             "# Architect\n使用 Write 工具创建 `.kelvory/project-meta.json`，包含：\n- 架构\n"
             "必须使用 Write 工具创建文件，路径为 `.kelvory/project-meta.json`\n");

  EXPECT_TRUE(ensure_project_meta_exists(dir(), "支持多语言"));
  EXPECT_EQ(fake_.runs, 1);
  EXPECT_EQ(fake_.options.provider_instance_id, "coder");
  EXPECT_EQ(fake_.options.project_id, "p2");  // the path compared exactly as text
  EXPECT_EQ(fake_.options.allowed_tools, (std::vector<std::string>{"Read", "Write", "Glob", "Grep"}));
  EXPECT_TRUE(fake_.options.skip_permissions);
  EXPECT_FALSE(fake_.options.should_stop());
  EXPECT_EQ(recorded_, std::vector<std::string>{"p2:agent_text"});

  auto abs_path = (dir() / ".kelvory" / "project-meta.json").string();
  EXPECT_THAT(fake_.system_prompt, StartsWith("# Architect\n输出 JSON 内容到 `.kelvory/project-meta.json`，包含："));
  EXPECT_THAT(fake_.system_prompt, HasSubstr("必须将文件保存到 `.kelvory/project-meta.json`"));
  EXPECT_THAT(fake_.system_prompt, HasSubstr("\n---\n\n## 自动化任务指令"));
  EXPECT_THAT(fake_.system_prompt, HasSubstr(abs_path));

  const auto& msg = fake_.message;
  EXPECT_THAT(msg, StartsWith("产品摘要：\n" + std::string(2000, 'x') + "\n\n已有功能需求（前 8 条）：\n"
                              "1. 登录: 手机号登录\n2. 搜索\n3. plain\n4. f0\n"));
  EXPECT_THAT(msg, HasSubstr("8. f4\n\n额外需求说明：\n支持多语言\n\n**重要指令：**"));
  EXPECT_THAT(msg, Not(HasSubstr("f5")));
  EXPECT_THAT(msg, HasSubstr("Web 应用默认 React + Node.js/FastAPI + PostgreSQL"));
  EXPECT_THAT(msg, HasSubstr(abs_path));
}

TEST_F(ProjectInitTest, FailuresReturnFalse) {
  struct Case {
    const char* name;
    FakeArchitect::Behaviour behaviour;
    bool with_factory;
  };
  std::vector<Case> cases = {
      {"the agent wrote nothing", FakeArchitect::Behaviour::nothing, true},
      {"the agent failed", FakeArchitect::Behaviour::fail, true},
      {"no runner installed", FakeArchitect::Behaviour::write, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.behaviour = c.behaviour;
    use_runner(c.with_factory ? fake_.factory() : ProjectMetaRunnerFactory{});
    EXPECT_FALSE(ensure_project_meta_exists(dir()));
    EXPECT_FALSE(std::filesystem::exists(dir() / ".kelvory" / "project-meta.json"));
  }
  // Unregistered folder: no project id and nothing recorded; the global selection runs it.
  fake_.behaviour = FakeArchitect::Behaviour::write;
  use_runner(fake_.factory());
  EXPECT_TRUE(ensure_project_meta_exists(dir()));
  EXPECT_FALSE(fake_.options.project_id);
  EXPECT_EQ(fake_.options.provider_instance_id, "glob");
  EXPECT_TRUE(recorded_.empty());
  EXPECT_THAT(fake_.system_prompt, StartsWith("你是架构设计师，负责生成项目的架构设计文档（project-meta.json）。"));
  EXPECT_THAT(fake_.message, StartsWith("**重要指令：**"));
}

}  // namespace
}  // namespace quorvanel
