// Code audit reports (listing, reading with traversal refused, the context the prompt gives,
// generation through the fake agent tool) and the CLI status (skills folder, deployment flag,
// fake agent tools on PATH: present, answering oddly, missing).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "backend/system/audit_routes.h"
#include "backend/system/audit_service.h"
#include "backend/system/cli_routes.h"
#include "tests/backend/system/system_fixture.h"
#include "tests/support/fake_agent.h"
#include "tests/support/outside_links.h"
#include "tests/support/provider_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class AuditCliRoutesTest : public system_test::SystemRoutesTest {
 protected:
  AuditCliRoutesTest() {
  }
  fs::path audit_dir() const { return project_ / ".kelvory" / "audit"; }
  void report(const std::string& name, const std::string& text) {
    fs::create_directories(audit_dir());
    qvtest::write_file(audit_dir() / name, text);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((project_ / rel).parent_path());
    qvtest::write_file(project_ / rel, text);
  }
};

TEST_F(AuditCliRoutesTest, ReportsAreListedNewestFirstWithTheirSummaries) {
  EXPECT_EQ(call("GET", "/api/projects/nope/audit/reports").body, R"({"detail":"项目不存在"})");
  EXPECT_EQ(get_json("/api/projects/p1/audit/reports"), (ojson{{"reports", ojson::array()}}));

  report("1700000000.md", "# 审计\n\n12345678\n   这一行足够长，是摘要的第一行。\nmore\n");
  report("1800000000.md", "# only headings\n## and short\nshort\n");
  report("notes.md", std::string(150, 'n') + "\n");
  report("ignored.txt", "not a report at all\n");
  fs::last_write_time(audit_dir() / "notes.md", fs::file_time_type::clock::now());
  const ojson reports = get_json("/api/projects/p1/audit/reports")["reports"];
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["id"], "notes");
  EXPECT_EQ(reports[0]["summary"], std::string(100, 'n'));
  EXPECT_GT(reports[0]["created_at"].get<int64_t>(), 1700000000) << "a name that is no number: its modification time";
  EXPECT_EQ(reports[1], (ojson{{"id", "1800000000"}, {"created_at", 1800000000}, {"summary", "审计报告"},
                               {"path", (audit_dir() / "1800000000.md").string()}}));
  EXPECT_EQ(reports[2]["summary"], "这一行足够长，是摘要的第一行。");

  project_data::save_projects(ojson{{"p1", {{"name", "no path"}}}});
  EXPECT_EQ(get_json("/api/projects/p1/audit/reports"), (ojson{{"reports", ojson::array()}}));
}

TEST_F(AuditCliRoutesTest, AReportIsReadByOnePlainNameOnly) {
  report("1700000000.md", "# r\nthe body of the audit report\n");
  write(".kelvory/secret.md", "SECRET-OUTSIDE-AUDIT");
  fs::create_symlink(project_ / ".kelvory" / "secret.md", audit_dir() / "link.md");
  const ojson one = get_json("/api/projects/p1/audit/reports/1700000000");
  EXPECT_EQ(one["content"], "# r\nthe body of the audit report\n");
  EXPECT_EQ(one["summary"], "the body of the audit report");
  EXPECT_EQ(get_json("/api/projects/p1/audit/reports/1700000000.md")["id"], "1700000000");

  const struct {
    const char* id;
    int status;
  } refused[] = {{"..", 400}, {"%2e%2e", 400}, {"..%5Csecret", 400}, {"link", 400}, {"%2e%2e%2fsecret", 404},
                 {"1600000000", 404}};
  for (const auto& c : refused) {
    qvtest::HttpResponse r = call("GET", std::string("/api/projects/p1/audit/reports/") + c.id);
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.id;
  }
  EXPECT_EQ(call("GET", "/api/projects/nope/audit/reports/1700000000").status, 404);
  EXPECT_EQ(remote("GET", "/api/projects/p1/audit/reports", "").status, 401) << "the list wants a token from afar";
  EXPECT_EQ(remote("GET", "/api/projects/p1/audit/reports", "read").status, 200);
  EXPECT_EQ(remote("GET", "/api/projects/p1/audit/reports/1700000000", "").status, 401);
  EXPECT_EQ(remote("GET", "/api/projects/p1/audit/reports/1700000000", "read").status, 200);
}

TEST_F(AuditCliRoutesTest, TheAuditPromptDescribesTheProject) {
  write(".kelvory/project-meta.json", R"({"name": "商城"})");
  write(".kelvory/feature-list.json",
        R"([{"status": "done", "description": "登录"}, {"desc": "购物车"}, "odd"])");
  write("package.json", R"({"dependencies": {"vue": "3", "react": "18"}, "devDependencies": {"typescript": "5"}})");
  write("requirements.txt", "flask\n");
  write("src/a.ts", "1\n2\n3");
  write("src/b.py", "x\n\xff\xfe\n");
  write("node_modules/x/index.js", "skipped\n");
  write("build/gen.py", "skipped\n");
  write("src/A.TS", "wrong case\n");
  write("tests/test_a.py", "def test(): pass\n");
  write("README.md", "# r\n");
  write("Dockerfile", "FROM x\n");
  const AuditContext context = AuditService::gather_context(project_);
  const std::string expected =
      "请对当前项目进行深度代码审计，按照 code-auditor skill 定义的六大维度和报告结构执行。\n\n"
      "## 项目基本信息\n\n- **项目名称**: 商城\n- **技术栈**: react, vue, typescript, python\n"
      "- **文件总数**: 4\n- **代码总行数**: 7\n- **有测试**: 是\n- **有 Docker**: 是\n- **有 README**: 是\n\n"
      "## Feature 列表\n\n  - [done] 登录\n  - [unknown] 购物车\n  - [unknown] \n\n\n"
      "## 任务\n\n请使用 Read、Grep、Glob 工具主动读取项目中的关键文件，按 skill 中定义的工作流程（项目探索 → "
      "逐维度分析 → 生成报告）执行审计，输出完整的 Markdown 审计报告。";
  EXPECT_EQ(AuditService::build_user_message(context), expected)
      << "package.json counts as code too; src/a.ts, src/b.py, tests/test_a.py and package.json";

  qvtest::TempDir bare;
  const std::string empty = AuditService::build_user_message(AuditService::gather_context(bare.path()));
  EXPECT_NE(empty.find("- **项目名称**: 未命名项目\n- **技术栈**: 未检测到\n"), std::string::npos);
  EXPECT_NE(empty.find("## Feature 列表\n\n（无 feature 数据）\n\n## 任务"), std::string::npos);
}

TEST_F(AuditCliRoutesTest, GenerationStoresTheAgentsAnswerAsAReport) {
  qvtest::FakeAgent agent;
  qvtest::use_provider("claude", "", "sk-test-key");
  auto answer_line = [](const std::string& text) {
    return qvtest::out_step(ojson{{"type", "assistant"},
                                  {"message", {{"role", "assistant"},
                                               {"content", ojson::array({{{"type", "text"}, {"text", text}}})}}}});
  };
  agent.set_scenario({{"steps", ojson::array({answer_line("# 审计报告\n\n整体质量良好，发现两处问题。\n")})}});
  const ojson made = AuditService().generate("p1", project_);
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["summary"], "整体质量良好，发现两处问题。");
  EXPECT_EQ(qvtest::read_file(made["path"].get<std::string>()), "# 审计报告\n\n整体质量良好，发现两处问题。\n");
  EXPECT_EQ(fs::path(made["path"].get<std::string>()).filename(), made["report_id"].get<std::string>() + ".md");
  const std::string argv = agent.record()["argv"].dump();
  EXPECT_NE(argv.find("Read"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("Bash"), std::string::npos) << argv;
  EXPECT_EQ(get_json("/api/projects/p1/audit/reports")["reports"][0]["id"], made["report_id"]);

  agent.set_scenario({{"steps", ojson::array({answer_line("   ")})}});
  EXPECT_EQ(AuditService().generate("p1", project_),
            (ojson{{"ok", false}, {"error", "审计报告生成失败：CLI 未返回结果"}}));
}

TEST_F(AuditCliRoutesTest, CliStatusNamesTheSkillsAndTheAgentTools) {
  qvtest::TempDir bin;
  qvtest::write_script(bin / "claude", "echo '2.1.60 (Claude Code)'\n");
  qvtest::write_script(bin / "codex", "echo 'boom' >&2\nexit 3\n");
  qvtest::EnvGuard cli_path("CLAUDE_CLI_PATH", std::nullopt);
  qvtest::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");

  EXPECT_EQ(get_json("/api/projects/nope/cli-status"), (ojson{{"error", "项目不存在"}}));
  const ojson bare = get_json("/api/projects/p1/cli-status");
  EXPECT_EQ(bare["working_dir"], project_.string());
  EXPECT_EQ(bare["skills_dir"], (project_ / ".claude" / "skills").string()) << "named though missing";
  EXPECT_EQ(bare["skills"], ojson::array());
  EXPECT_EQ(bare["skills_deployed"], false);
  EXPECT_EQ(bare["clis"]["claude"], (ojson{{"installed", true}, {"path", (bin / "claude").string()}, {"version", "2.1.60"}}));
  EXPECT_EQ(bare["clis"]["codex"], (ojson{{"installed", true}, {"path", (bin / "codex").string()}, {"version", nullptr}}))
      << "a tool that fails its --version is there, without a version";
  EXPECT_EQ(bare["clis"]["gemini"], (ojson{{"installed", false}, {"path", nullptr}, {"version", nullptr}}));

  write(".claude/skills/alpha/SKILL.md", "---\nname: alpha\n---\n");
  write(".claude/skills/beta/README.md", "no skill file");
  write(".claude/skills/gamma.md", "a plain file");
  project_data::save_projects(ojson{{"p1", {{"path", project_.string()}, {"skills_deployed", true}}}});
  const ojson status = get_json("/api/projects/p1/cli-status");
  EXPECT_EQ(status["skills"], ojson::array({"alpha"}));
  EXPECT_EQ(status["skills_deployed"], true);
  EXPECT_EQ(remote("GET", "/api/projects/p1/cli-status", "").status, 401) << "a token from afar";
  EXPECT_EQ(remote("GET", "/api/projects/p1/cli-status", "read").status, 200);
}

// A project whose data folder, audit folder or report is, at any depth, a link to a folder
// outside: the reports and the audit's context answer nothing of what lies there.
TEST(AuditServiceLinks, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  const auto report = [](const fs::path& p) { qvtest::write_file(p / ".kelvory/audit/1700000000.md", "# r\nbody\n"); };
  const struct {
    const char* place;
    std::function<std::string(const fs::path&)> call;
    bool must_refuse = true;  // false: a report that is a link is left out of the list
  } cases[] = {
      {".kelvory/audit/1700000000.md", [](const fs::path& p) { return AuditService::list_reports(p).dump(); }, false},
      {".kelvory/audit/1700000000.md",
       [](const fs::path& p) { return AuditService::read_report(p, "1700000000").dump(); }},
      {".kelvory/project-meta.json",
       [](const fs::path& p) { return AuditService::gather_context(p).project_meta.value_or(nullptr).dump(); }},
  };
  for (const auto& c : cases)
    qvtest::expect_outside_links_untouched(c.place, {.prepare = report, .call = c.call, .must_refuse = c.must_refuse});
}

}  // namespace
}  // namespace quorvanel
