/*
 * Builds small projects on disk and compares the instruction text made from them, either whole
 * against checked-in files or by the section a case changes. With a usable
 * .kelvory/project-meta.json the text comes from the metadata; without one, or with data that
 * cannot be used, manifests and configuration files are scanned instead. The later tests write
 * CLAUDE.md itself, where metadata output and scan output follow different overwrite rules, and
 * check the hook that runs when the product summary is loaded.
 */
#include "backend/workspace/ecosystem/claude_md_generator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/tool_adapters.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/utils/process_object.h"
#include "tests/backend/workspace/ecosystem/ecosystem_test_util.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

const fs::path kExpected = qvtest::fixtures_dir() / "ecosystem" / "expected";

// Gives each test an empty project folder and an empty resources folder. Declaration order
// matters: resources_env reads resources and project reads root, so each must come after what it
// uses. Destruction runs backwards, so the environment guard goes before the folder it names.
class InstructionContent : public ::testing::Test {
 protected:
  qvtest::TempDir resources;
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir root;
  fs::path project = root / "project";

  void SetUp() override { fs::create_directories(project); }

  void write_json(const std::string& rel, const ordered_json& value) { write_file(project / rel, value.dump(2)); }

  // A file with a modification time `age_s` seconds in the past.
  void write_aged(const std::string& rel, int age_s) {
    write_file(project / rel, "x");
    // The time is set explicitly because files written in quick succession can end up with
    // modification times too close to order by.
    fs::last_write_time(project / rel, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  // The project of the metadata-based text: metadata, summary, the product feature list,
  // ports, DESIGN.md, the memory entry and a few source files.
  void make_metadata_project() {
    write_json(".kelvory/project-meta.json",
               {{"architecture", "前后端分离"},
                {"tech_stack",
                 {{"frontend", {{"framework", "React"}, {"build_tool", "Vite"}}},
                  {"backend", {{"framework", "FastAPI"}, {"language", "Python"}}},
                  {"database", {{"type", "PostgreSQL"}}}}},
                {"runtime_services", {{"frontend", ordered_json::object()}, {"backend", ordered_json::object()},
                                      {"database", ordered_json::object()}}},
                {"structure", {{"frontend_root", "web"}, {"backend_root", "server"}}},
                {"verification",
                 {{"frontend", {{"workdir", "web"}, {"dev_command", "npm run dev"}, {"build_command", "npm run build"},
                                {"test_command", "npm test"}, {"lint_command", "npm run lint"}}},
                  {"backend", {{"workdir", "server"}, {"test_command", "pytest"}, {"command", "ruff check ."}}}}}});
    // 250 characters take 750 bytes in UTF-8, so a cut counted in bytes would fall elsewhere than
    // one counted in characters.
    std::string requirement;
    for (int i = 0; i < 125; ++i) requirement += "需求";  // 250 characters
    write_json(".kelvory/product/summary.json",
               {{"generated_requirement", requirement}, {"target_users", "独立开发者"}, {"core_features", {"a"}}});
    // These four differ in what can name them: a name, a title, an id alone, and a description
    // with neither name nor id.
    ordered_json tasks = ordered_json::array({{{"id", "F-001"}, {"name", "登录"}},
                                              {{"id", "F-002"}, {"title", "注册页"}},
                                              {{"id", "F-003"}},
                                              {{"description", "no name at all"}}});
    // Adds 21 entries to the four above, 25 in all.
    for (int i = 5; i <= 25; ++i) tasks.push_back({{"id", "F-" + std::to_string(i)}, {"name", "功能 " + std::to_string(i)}});
    write_json(".kelvory/product/feature-list.json", tasks);
    // The development task list: never shown.
    write_json(".kelvory/feature-list.json", ordered_json::array({{{"name", "开发任务"}}}));
    write_json(".kelvory/allocated-ports.json", {{"frontend", 3100}});
    write_file(project / "DESIGN.md", "# Design\n");
    write_json(".kelvory/memory/settings.json", {{"version", 1}, {"user_memory_enabled", true}});
    write_aged("server/routes/a.py", 30);
    // The test files and the one under node_modules get the youngest age, one second, so they
    // would sort ahead of the real sources if they were counted.
    write_aged("server/routes/a.test.ts", 1);
    write_aged("server/models/b.ts", 20);
    write_aged("server/node_modules/dep/index.js", 1);
    write_aged("web/src/pages/Home.tsx", 10);
    write_aged("web/src/pages/Home.test.tsx", 1);
    write_aged("web/src/x.jsx", 40);
  }
};

TEST_F(InstructionContent, ProjectWithMetadataGivesTheExpectedText) {
  make_metadata_project();
  const std::string text = build_instructions_content(project);
  EXPECT_EQ(text, read_file(kExpected / "instructions-meta.md"));
  // The builder adds no generated mark of its own; kInstructionsMarker comes in front only when
  // generate_claude_md writes the file.
  EXPECT_EQ(text.find("auto-generated"), std::string::npos);
  EXPECT_EQ(text.find("开发任务"), std::string::npos);
  // Loading the summary laid out the product folders.
  EXPECT_EQ(ordered_json::parse(read_file(project / ".kelvory/product/conversations.json")),
            (ordered_json{{"conversations", ordered_json::array()}}));
  EXPECT_TRUE(fs::is_directory(project / "docs" / "attachments"));
}

TEST_F(InstructionContent, ProjectWithoutMetadataIsScanned) {
  write_json("frontend/package.json",
             {{"dependencies", {{"react", "^18"}}},
              {"devDependencies", {{"@vitejs/plugin-react", "^4"}, {"typescript", "^5"}}},
              {"scripts", {{"dev", "vite"}, {"build", "vite build"}, {"lint:fix", "eslint --fix ."}}}});
  write_file(project / "pyproject.toml", "[project]\ndependencies = [\"fastapi\"]\n[tool.pytest]\n");
  fs::create_directories(project / "backend");
  write_file(project / "docker-compose.yml", "services:\n  db:\n    image: postgres:16\n");
  // The compose file says Postgres and this one MySQL, to show which wins. The scheme is in
  // capitals and is still recognised.
  write_file(project / ".env", "DATABASE_URL=MYSQL://x\n");

  EXPECT_EQ(build_instructions_content(project), read_file(kExpected / "instructions-scan.md"));
  // The scan reads nothing into the product store.
  EXPECT_FALSE(fs::exists(project / ".kelvory"));
  // The later file wins for the database.
  EXPECT_EQ(claude_md_generator::_scan_project_tech_stack(project)["database"]["type"], "MySQL");
}

TEST_F(InstructionContent, EmptyProjectGivesTheOverviewAndTheRules) {
  EXPECT_EQ(build_instructions_content(project), "# 项目概述\n\n" + read_file(kExpected / "behaviour-rules.md"));
}

// Scan cases, each compared by the section it changes.
TEST_F(InstructionContent, ScannedTechStackSection) {
  // TypeScript alone is enough to open the section, but without a framework or build tool there is
  // nothing to put on a line. Go has no separate framework, so its name appears twice. A manifest
  // in a subfolder such as client also adds the structure section, which one at the top does not.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::string section;  // the text between "# 项目概述\n\n" and the rules
  } cases[] = {
      {"typescript alone opens the section with no line", {{"package.json", R"({"devDependencies": {"typescript": "5"}})"}},
       "## 技术栈\n\n\n"},
      {"vue and webpack", {{"client/package.json", R"({"dependencies": {"vue": "3", "webpack": "5"}})"}},
       "## 技术栈\n\n- 前端: Vue + Webpack\n\n## 项目结构\n\n- 前端目录: client\n\n"},
      {"go", {{"go.mod", "module x\n"}}, "## 技术栈\n\n- 后端: Go + Go\n\n"},
      {"spring boot", {{"pom.xml", "<artifactId>spring-boot-starter</artifactId>"}},
       "## 技术栈\n\n- 后端: Spring Boot + Java\n\n"},
      {"django from requirements", {{"requirements.txt", "django==5\n"}}, "## 技术栈\n\n- 后端: Django + Python\n\n"},
      {"a damaged package.json adds nothing", {{"package.json", "{broken"}}, ""},
  };
  const std::string rules = read_file(kExpected / "behaviour-rules.md");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the manifests of one case out of the next scan.
    qvtest::TempDir dir;
    for (const auto& [rel, text] : c.files) write_file(dir / rel, text);
    // The whole text is compared, so a case also fails when a section appears that it does not
    // list.
    EXPECT_EQ(build_instructions_content(dir.path()), "# 项目概述\n\n" + c.section + rules);
  }
}

TEST_F(InstructionContent, MetadataEdgeCases) {
  const std::string rules_start = "## 开发规范";
  const struct {
    const char* name;
    ordered_json meta;
    std::string ports;  // allocated-ports.json, "" for none
    std::string present;
    std::string absent;
  } cases[] = {
      {"backend language alone gives no backend line", {{"tech_stack", {{"backend", {{"language", "Go"}}}}}}, "",
       "## 技术栈\n\n\n", "- 后端"},
      {"only unknown port keys add no port section", {{"architecture", "x"}}, R"({"cache": 6379})", "- 架构: x",
       "## 端口来源"},
      {"a frontend without build command has no build rule",
       {{"verification", {{"frontend", {{"test_command", "t"}}}}}}, "", "### 前端\n\n- 安装依赖: npm install\n- 测试: t\n",
       "确保 build 通过"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    write_file(dir / ".kelvory/project-meta.json", c.meta.dump());
    if (!c.ports.empty()) write_file(dir / ".kelvory/allocated-ports.json", c.ports);
    const std::string text = build_instructions_content(dir.path());
    EXPECT_NE(text.find(c.present), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    // The rules must still follow, which tells a section left out on purpose from a text that was
    // cut short.
    EXPECT_NE(text.find(rules_start), std::string::npos);
  }
}

TEST_F(InstructionContent, MetadataOfAnUnexpectedTypeFallsBackToTheScan) {
  // The frontend is a string where an object is expected. The metadata is then given up as a
  // whole, and scanning this otherwise empty project leaves just the heading and the rules.
  write_file(project / ".kelvory/project-meta.json", R"({"tech_stack": {"frontend": "React"}})");
  EXPECT_EQ(build_instructions_content(project), "# 项目概述\n\n" + read_file(kExpected / "behaviour-rules.md"));
  write_file(project / ".kelvory/project-meta.json", R"({"architecture": "x"})");
  // The metadata is valid this time, but a damaged summary is enough to fall back to the scan, so
  // the architecture line is lost too.
  write_file(project / ".kelvory/product/summary.json", "{not json");
  EXPECT_EQ(build_instructions_content(project), "# 项目概述\n\n" + read_file(kExpected / "behaviour-rules.md"));
}

TEST_F(InstructionContent, MemoryEntryFollowsTheMemorySettings) {
  const std::string block = "<!-- QUORVANEL_MEMORY_ENTRY_START -->";
  // Either flag set to true shows the entry: the second case has claude_entry_installed alone, the
  // third has user_memory_enabled with the other flag false. A missing file, broken JSON and JSON
  // that is not an object all count as off.
  const struct {
    const char* settings;  // nullptr: no file
    bool shown;
  } cases[] = {{nullptr, false},
               {R"({"claude_entry_installed": true})", true},
               {R"({"user_memory_enabled": true, "claude_entry_installed": false})", true},
               {R"({"user_memory_enabled": false})", false},
               {"{broken", false},
               {"[true]", false}};
  write_file(project / ".kelvory/project-meta.json", R"({"architecture": "x"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "none");
    // Clears the file of the previous case. In the first round there is nothing to remove, which
    // fs::remove reports by returning false, not by throwing.
    fs::remove(project / ".kelvory/memory/settings.json");
    if (c.settings) write_file(project / ".kelvory/memory/settings.json", c.settings);
    const std::string text = build_instructions_content(project);
    EXPECT_EQ(text.find(block) != std::string::npos, c.shown);
    // The block comes as ten pieces when it is shown and as an empty list otherwise.
    EXPECT_EQ(claude_md_generator::_build_user_memory_entry_block_if_installed(project).size(), c.shown ? 10u : 0u);
  }
}

TEST_F(InstructionContent, KeyFilesKeepTheFifteenNewest) {
  // These 300 files are at least 1000 seconds old, while the fifteen below are 0 to 14 seconds
  // old, so the newer ones must take every place although they are written last.
  for (int i = 0; i < 300; ++i) write_aged("backend/services/s" + std::to_string(i) + ".py", 1000 + i);
  for (int i = 0; i < 15; ++i) write_aged("backend/api/new" + std::to_string(i) + ".ts", i);
  // Empty metadata names no backend root, so the files are found through the folder name backend
  // itself.
  auto files = claude_md_generator::_scan_key_files(project, ordered_json::object());
  ASSERT_EQ(files.implemented.size(), 15u);
  // Newest first: new0 has age 0 and new14 has age 14. Steps of a whole second keep this order
  // even though the clock is read again for each file.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(files.implemented[i], "backend/api/new" + std::to_string(i) + ".ts");
  // The folder patterns do not depend on the limit of fifteen: services is listed although none of
  // its files made the cut.
  EXPECT_EQ(files.backend, (std::vector<std::string>{"backend/api/*.ts / *.js / *.py", "backend/services/*.ts / *.js / *.py"}));
}

// CLAUDE.md written directly: from metadata under the marker rule, or from a scan as the
// user's own file.
TEST_F(InstructionContent, GenerateClaudeMd) {
  EXPECT_FALSE(generate_claude_md(project));  // no metadata
  write_file(project / ".kelvory/project-meta.json", R"({"architecture": "x"})");
  ASSERT_TRUE(generate_claude_md(project));
  const std::string written = read_file(project / "CLAUDE.md");
  EXPECT_TRUE(written.starts_with(std::string(kInstructionsMarker) + "\n\n# 项目概述\n\n## 技术栈\n\n- 架构: x\n"));
  // The result tells whether the file was written, so a second run with the same content returns
  // false.
  EXPECT_FALSE(generate_claude_md(project));  // unchanged

  // Without the marker the file belongs to the user and is left alone; force is what overrides
  // that, and it brings back the same marked text as before.
  write_file(project / "CLAUDE.md", "# mine\n");
  EXPECT_FALSE(generate_claude_md(project));
  EXPECT_EQ(read_file(project / "CLAUDE.md"), "# mine\n");
  EXPECT_TRUE(generate_claude_md(project, /*force=*/true));
  EXPECT_EQ(read_file(project / "CLAUDE.md"), written);
}

TEST_F(InstructionContent, GenerateClaudeMdFromScan) {
  // The description skips the heading, the badge and blank lines, trims what is left and joins the
  // first two lines with a space. The third line is dropped.
  write_file(project / "README.md", "# Title\n\n![badge](x.svg)\n  第一行说明  \n\n第二行\n第三行\n");
  // No typescript dependency, so the language is JavaScript. The scripts list lint before build,
  // yet the text below has build first: the order of the commands is fixed. The rule about running
  // tests stays although there is no test script.
  write_file(project / "package.json", R"({"dependencies": {"react": "1"}, "scripts": {"lint": "eslint .", "build": "b"}})");
  write_file(project / ".env", "REDIS_URL=redis://x\n");
  ASSERT_TRUE(generate_claude_md_from_scan(project));
  const std::string text = read_file(project / "CLAUDE.md");
  EXPECT_TRUE(text.starts_with("# 项目概述\n\n第一行说明 第二行\n\n## 技术栈\n\n- 前端: React + JavaScript\n- 数据库: Redis\n\n"))
      << text;
  EXPECT_NE(text.find("## 构建与验证命令\n\n### 前端\n\n- 安装依赖: npm install\n- 构建: b\n- Lint: eslint .\n\n"
                      "## 开发规范\n\n- 修改代码后先运行 lint 命令验证\n- 前端修改后确保 build 通过\n"
                      "- 每个功能完成后运行测试命令确认不引入回归\n\n## 行为规范"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(" *\n* Claude Code 会在后续会话中自动更新此文件 *"));
  // The footer carries the time of generation, so only its fixed parts are compared; the 20 is the
  // start of the year.
  EXPECT_NE(text.find("\n---\n* 此文件由系统自动扫描生成于 20"), std::string::npos);
  EXPECT_EQ(text.find("auto-generated"), std::string::npos);

  // It never overwrites, and later renders leave the file to the user.
  EXPECT_FALSE(generate_claude_md_from_scan(project, "other"));
  EXPECT_FALSE(ClaudeAdapter().render_instructions("new text", project, false).written);
  EXPECT_EQ(read_file(project / "CLAUDE.md"), text);

  // A description replaces the README; without any readme the project is named as imported.
  qvtest::TempDir other;
  // The folder holds no manifest, so the rules follow the description directly, with no tech stack
  // section between them.
  ASSERT_TRUE(generate_claude_md_from_scan(other.path(), "一个描述"));
  EXPECT_TRUE(read_file(other / "CLAUDE.md").starts_with("# 项目概述\n\n一个描述\n\n## 开发规范\n"));
  qvtest::TempDir bare;
  ASSERT_TRUE(maybe_generate_claude_md(bare.path(), "import_project"));
  EXPECT_TRUE(read_file(bare / "CLAUDE.md").starts_with("# 项目概述\n\n已有项目，已导入到系统管理。\n\n## 开发规范\n"));
  // A folder that does not exist gives false, not an exception.
  EXPECT_FALSE(generate_claude_md_from_scan(root / "missing"));
}

// Loading the summary of a project with metadata renders its skills through the product
// store's hook, before the caller renders anything.
TEST_F(InstructionContent, LoadingTheSummaryRendersTheSkillsThroughTheHook) {
  std::vector<fs::path> rendered;
  make_process_object<ProductDataHooks>(
      ProductDataHooks{.render_skills = [&](const fs::path& dir) { rendered.push_back(dir); }});
  write_file(project / ".kelvory/project-meta.json", R"({"architecture": "x"})");
  build_instructions_content(project);
  EXPECT_EQ(rendered, std::vector<fs::path>{project});
  // This folder was never created and so has no metadata. The summary is not loaded, the hook does
  // not run, and the count stays at one.
  build_instructions_content(root / "no-meta");
  EXPECT_EQ(rendered.size(), 1u);
}

}  // namespace
}  // namespace quorvanel
