#include "backend/workspace/skills_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/child_process.h"
#include "backend/utils/project_system_files.h"
#include "backend/workspace/skills_sync.h"
#include "tests/support/outside_links.h"
#include "tests/backend/workspace/ecosystem/ecosystem_test_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class SkillsDeployer : public ::testing::Test {
 protected:
  qvtest::TempDir resources;
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir root;
  fs::path project = root / "project";

  void SetUp() override {
    write_file(resources / "platform-skills/alpha/SKILL.md", "---\nname: \"alpha\"\ndescription: \"a\"\n---\nalpha\n");
    write_file(resources / "platform-skills/beta/SKILL.md", "---\nname: \"beta\"\ndescription: \"b\"\n---\nbeta\n");
    write_file(resources / "platform-skills/beta/ref/notes.md", "notes");
    write_file(resources / "platform-skills/templates/README.md", "no SKILL.md here");
    write_file(resources / "platform-skills/version.txt", "1.0.0");
    fs::create_directories(project);
  }

  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", project.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv, {.timeout = std::chrono::seconds(10)});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text;
  }

  void make_repo() {
    git({"init", "-q"});
    git({"config", "user.email", "dev@example.test"});
    git({"config", "user.name", "Dev"});
    write_file(project / "app.txt", "v1");
    git({"add", "app.txt"});
    git({"commit", "-q", "-m", "initial"});
  }

  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
};

TEST_F(SkillsDeployer, DeploymentLandsSkillsConfigAndNotes) {
  const ordered_json result = deploy_skills_to_project(project, "演示项目");
  EXPECT_EQ(result, (ordered_json{{"success", true},
                                  {"project_path", project.string()},
                                  {"skills_deployed", {"alpha", "beta"}},
                                  {"config_created", true}}));
  EXPECT_EQ(names_in(project / ".claude/skills"), (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(read_file(project / ".claude/skills/beta/ref/notes.md"), "notes");
  EXPECT_EQ(read_file(project / ".kelvory/config.json"),
            "{\n  \"project_name\": \"演示项目\",\n  \"project_type\": \"web\",\n  \"tech_stack\": {},\n"
            "  \"created_at\": null,\n  \"skills\": [\n    \"alpha\",\n    \"beta\"\n  ]\n}");
  EXPECT_EQ(read_file(project / ".product-manager/README.md"),
            "# 演示项目 - 产品管理工作空间\n\n这个目录用于存放产品相关的文档、需求、设计等。\n\n## 目录结构\n\n"
            "- requirements/ - 需求文档\n- designs/ - 设计文档\n- meetings/ - 会议记录\n");
  // The skills-only render ran: the project's neutral skills were taken over from .claude/skills.
  EXPECT_TRUE(fs::exists(project / ".kelvory/agent/skills/alpha/SKILL.md"));
  EXPECT_FALSE(fs::exists(project / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(project / ".claude/settings.json"));
}

TEST_F(SkillsDeployer, ProjectContextFile) {
  const SystemPath skills = SystemPath::folder(project, ".claude", "skills");
  customize_skills_for_project(skills, "P", "mobile", {{"frontend", "React"}});
  EXPECT_EQ(read_file(project / ".claude/skills/project-context.md"),
            "# 项目上下文\n\n## 项目信息\n\n- 项目名称: P\n- 项目类型: mobile\n"
            "- 技术栈: {\n  \"frontend\": \"React\"\n}\n\n## 目录结构\n\n- `.kelvory/` - 任务管理和配置\n"
            "- `.product-manager/` - 产品管理工作空间\n- `src/` - 源代码目录\n\n## 注意事项\n\n"
            "所有 skills 在执行时都应该参考这个项目上下文。\n");
  customize_skills_for_project(skills, "P", "web", ordered_json::object());
  EXPECT_NE(read_file(project / ".claude/skills/project-context.md").find("- 技术栈: {}\n"), std::string::npos);
}

// The commit names its paths: a staged unrelated file stays staged and out of the commit,
// and the rendered settings file with a secret is never staged.
TEST_F(SkillsDeployer, InitializationCommitsOnlyTheSkillFolders) {
  make_repo();
  write_file(project / "app.txt", "v2 staged by the user");
  git({"add", "app.txt"});
  write_file(project / ".claude/settings.json", R"({"mcpServers": {"x": {"env": {"TOKEN": "s3cret"}}}})");

  const ordered_json result = initialize_project_skills(project);
  EXPECT_EQ(result, (ordered_json{{"success", true}, {"skills_copied", {"alpha", "beta"}}, {"skipped", false}}));
  // The folder without SKILL.md was copied (the render took it into the project's neutral
  // store, then mirrored only the skills), but it is not listed.
  EXPECT_TRUE(fs::exists(project / ".kelvory/agent/skills/templates/README.md"));
  EXPECT_FALSE(fs::exists(project / ".claude/skills/templates"));

  EXPECT_EQ(git({"log", "-1", "--format=%s"}), std::string(kSkillsCommitMessage) + "\n");
  const std::string committed = git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_NE(committed.find(".claude/skills/alpha/SKILL.md"), std::string::npos);
  EXPECT_EQ(committed.find("app.txt"), std::string::npos);
  EXPECT_EQ(committed.find("settings.json"), std::string::npos);
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "app.txt\n");
  EXPECT_NE(git({"status", "--porcelain"}).find("?? .claude/settings.json"), std::string::npos);

  // A second run finds .claude/skills filled: nothing is touched, nothing committed.
  const std::string head = git({"rev-parse", "HEAD"});
  EXPECT_EQ(initialize_project_skills(project),
            (ordered_json{{"success", true}, {"skills_copied", ordered_json::array()}, {"skipped", true}}));
  EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
}

TEST_F(SkillsDeployer, SourcesAndTheirAbsence) {
  // Outside a repository git only fails; the initialisation succeeds.
  EXPECT_EQ(initialize_project_skills(project)["success"], true);

  // Without platform-skills the resource root's .claude/skills is the source.
  fs::remove_all(resources / "platform-skills");
  write_file(resources / ".claude/skills/fallback/SKILL.md", "fallback");
  qvtest::TempDir other;
  EXPECT_EQ(deploy_skills_to_project(other.path(), "x")["skills_deployed"], ordered_json::array({"fallback"}));

  // Without either: no success, nothing made.
  fs::remove_all(resources / ".claude");
  qvtest::TempDir empty;
  EXPECT_EQ(initialize_project_skills(empty.path()),
            (ordered_json{{"success", false}, {"skills_copied", ordered_json::array()}, {"skipped", false}}));
  EXPECT_FALSE(fs::exists(empty / ".claude"));
}

TEST_F(SkillsDeployer, NewProjectStructure) {
  const fs::path fresh = root / "new" / "app";
  const ordered_json result = create_project_structure(fresh, "App", "api");
  EXPECT_EQ(result["skills_deployed"], ordered_json::array({"alpha", "beta"}));
  EXPECT_TRUE(fs::is_directory(fresh / "src"));
  EXPECT_EQ(read_file(fresh / "README.md"),
            "# App\n\n项目类型: api\n\n## 开发指南\n\n这个项目使用 Quorvanel 管理。\n\n### 可用的 CLI Skills\n\n"
            "- alpha\n- beta\n");
}

// A project whose skills folder, a skill in it, its notes or the product folder is, at any
// depth, a link to a folder outside: deployment, the first copy and the sync refuse it and
// nothing outside changes.
TEST_F(SkillsDeployer, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  using Call = std::function<std::string(const fs::path&)>;
  const Call deploy = [](const fs::path& p) { return deploy_skills_to_project(p, "P").dump(); };
  const struct {
    const char* place;
    Call call;
    bool must_refuse = true;  // false: a skills folder that holds anything is left alone
  } cases[] = {
      {".claude/skills/alpha/SKILL.md", deploy},
      {".claude/skills/beta/ref/notes.md", deploy},
      {".claude/skills/project-context.md", deploy},
      {".product-manager/README.md", deploy},
      {".claude/skills/beta/ref/notes.md", [](const fs::path& p) { return initialize_project_skills(p).dump(); }, false},
      {".claude/skills/version.txt",
       [](const fs::path& p) { return std::to_string(skills_sync::sync_skills_to_project(p)); }},
  };
  for (const auto& c : cases)
    qvtest::expect_outside_links_untouched(c.place, {.call = c.call, .must_refuse = c.must_refuse});
}

}  // namespace
}  // namespace quorvanel
