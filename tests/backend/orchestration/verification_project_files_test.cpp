// The checks of a newly laid-out project's files, on real project folders.
#include "backend/orchestration/verification/project_file_checks.h"

#include <gtest/gtest.h>

#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Issues = std::vector<std::string>;

// Holds the four required keys with empty values, which is enough to pass: the check asks whether
// they are present, not what they contain.
const ordered_json kMeta = {{"tech_stack", ordered_json::object()}, {"structure", ordered_json::object()},
                            {"verification", ordered_json::object()}, {"milestones", ordered_json::array()}};

TEST(ProjectMetaFileCheckTest, Cases) {
  struct Case {
    const char* label;
    // nullopt means that no file is written, which is a different case from a file with empty or
    // wrong content.
    std::optional<std::string> text;
    const char* name;
    Issues issues;
  };
  // The name of the result depends on how far the check got: it speaks of existence when the file
  // is absent and of format once there is something to read. Missing keys are reported one by one
  // in a fixed order, and an array, which has no keys, lacks all four.
  const Case cases[] = {
      {"absent", std::nullopt, "project-meta.json 存在性", {"project-meta.json 不存在"}},
      {"complete", kMeta.dump(), "project-meta.json 格式", {}},
      {"two keys missing", R"({"tech_stack": {}, "milestones": []})", "project-meta.json 格式",
       {"缺少必要字段: structure", "缺少必要字段: verification"}},
      {"an array", "[]", "project-meta.json 格式",
       {"缺少必要字段: tech_stack", "缺少必要字段: structure", "缺少必要字段: verification", "缺少必要字段: milestones"}},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    if (c.text) p.write(".kelvory/project-meta.json", *c.text);
    auto r = check_project_meta_file(p.dir());
    EXPECT_EQ(r.name, c.name) << c.label;
    EXPECT_EQ(r.issues, c.issues) << c.label;
    EXPECT_EQ(r.passed, c.issues.empty()) << c.label;
  }
  // Kept out of the table because the issue ends with the parser's own message. rfind with
  // position 0 compares the fixed prefix alone.
  qvtest::ProjectFixture broken;
  broken.write(".kelvory/project-meta.json", "{not json");
  auto r = check_project_meta_file(broken.dir());
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].rfind("JSON 格式错误: ", 0), 0u) << r.issues[0];
}

TEST(FeatureListFileCheckTest, Cases) {
  // A complete feature that yields no issues. The variants below are copies with one thing
  // changed, apart from `no_id`, which loses two keys to show that one feature can give several
  // issues.
  const ordered_json good = {{"id", 1}, {"description", "d"}, {"steps", {"s"}}, {"category", "c"},
                             {"priority", "P0"}, {"depends_on", ordered_json::array()}, {"passes", false}};
  ordered_json bad_depends = good;
  bad_depends["depends_on"] = "1";
  ordered_json no_id = good;
  no_id.erase("id");
  no_id.erase("passes");
  ordered_json empty_steps = good;
  empty_steps["steps"] = ordered_json::array();
  struct Case {
    const char* label;
    std::optional<std::string> text;
    const char* name;
    Issues issues;
  };
  // Features are numbered from 0, so the faulty second entry is reported as "Feature 1". Its id is
  // one of the missing keys and is shown as "?". A depends_on of the wrong type is named by the
  // type that was found.
  const Case cases[] = {
      {"absent", std::nullopt, "feature-list.json 存在性", {"feature-list.json 不存在"}},
      {"an object", R"({"features": []})", "feature-list.json 格式", {"feature-list.json 必须是数组"}},
      {"good", ordered_json::array({good}).dump(), "feature-list.json 格式", {}},
      {"depends_on text", ordered_json::array({bad_depends}).dump(), "feature-list.json 格式",
       {"Feature 0: depends_on 必须是数组，当前是 文本"}},
      {"missing keys", ordered_json::array({good, no_id}).dump(), "feature-list.json 格式",
       {"Feature 1 (id=?): 缺少字段 'id'", "Feature 1 (id=?): 缺少字段 'passes'"}},
      {"empty steps", ordered_json::array({empty_steps}).dump(), "feature-list.json 格式", {"Feature 0: steps 不能为空"}},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    if (c.text) p.write(".kelvory/feature-list.json", *c.text);
    auto r = check_feature_list_file(p.dir());
    EXPECT_EQ(r.name, c.name) << c.label;
    EXPECT_EQ(r.issues, c.issues) << c.label;
  }
  // A list whose elements are not objects ends as one read failure instead of one issue per
  // missing key.
  qvtest::ProjectFixture not_objects;
  not_objects.write(".kelvory/feature-list.json", "[1]");
  auto r = check_feature_list_file(not_objects.dir());
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].rfind("读取失败: ", 0), 0u);
}

TEST(PortConsistencyCheckTest, Cases) {
  struct Case {
    const char* label;
    ordered_json ports;
    ordered_json meta;
    Issues issues;
  };
  const Case cases[] = {
      {"shared port", {{"frontend", 40001}, {"backend", 40001}}, nullptr,
       {"端口 40001 被多个服务使用: 'frontend' 和 'backend'"}},
      {"out of range", {{"frontend", 39999}}, nullptr, {"服务 'frontend' 的端口 39999 超出合法范围 (40000-48000)"}},
      {"text port not examined", {{"frontend", "39999"}}, nullptr, {}},
      {"declared without allocation", {{"database", 40003}}, {{"ports", {{"db", 5432}}}},
       {"project-meta.json 声明了服务 'db'，但 allocated-ports.json 中缺少对应端口分配"}},
      {"smoke urls",
       {{"frontend", 40001}},
       {{"milestones",
         {{{"smoke_tests",
            {{{"url", "http://localhost:40001/"}}, {{"url", "http://localhost:3000/x"}}, {{"url", "http://127.0.0.1:5/"}}}}}}}},
       {"smoke_test 使用了未分配端口 3000: http://localhost:3000/x"}},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    p.json(".kelvory/allocated-ports.json", c.ports);
    // A null `meta` leaves the project without project-meta.json, so those rows show that the
    // allocated ports are checked on their own.
    if (!c.meta.is_null()) p.json(".kelvory/project-meta.json", c.meta);
    auto r = check_port_consistency(p.dir());
    EXPECT_EQ(r.name, "端口一致性");
    EXPECT_EQ(r.issues, c.issues) << c.label;
  }
  // Without allocated ports there is nothing to compare, so the check counts as skipped with a
  // reason and still passes. A file that parses but has the wrong shape, as in the next case, is a
  // failure.
  qvtest::ProjectFixture none;
  auto skipped = check_port_consistency(none.dir());
  EXPECT_TRUE(skipped.passed);
  EXPECT_EQ(skipped.skipped(), "allocated-ports.json 不存在");
  qvtest::ProjectFixture broken;
  broken.write(".kelvory/allocated-ports.json", "[1, 2]");
  auto failed = check_port_consistency(broken.dir());
  ASSERT_EQ(failed.issues.size(), 1u);
  EXPECT_EQ(failed.issues[0].rfind("端口检查失败: ", 0), 0u);
}

TEST(Milestone1ScopeCheckTest, KeywordsAndFailures) {
  qvtest::ProjectFixture p;
  // The second entry, {"id", 2}, is a two-element array and not an object, and the check passes
  // over it without failing. Feature 4 belongs to another milestone and feature 5 holds no
  // keyword, so neither is reported.
  p.json(".kelvory/feature-list.json",
         {{{"id", 1}, {"description", "用户登录页面"}, {"milestone_domain", "Milestone 1"}},
          {"id", 2}, {{"id", "f3"}, {"description", "OAuth 集成"}, {"milestone_domain", "Milestone 1"}},
          {{"id", 4}, {"description", "Crud 接口"}, {"milestone_domain", "Milestone 2"}},
          {{"id", 5}, {"description", "Docker 脚手架"}, {"milestone_domain", "Milestone 1"}}});
  auto r = check_milestone1_scope(p.dir());
  // Keywords match inside words and without regard to case: "OAuth" is caught by "auth". The id is
  // printed without quotes whether it is a number or text.
  EXPECT_EQ(r.issues,
            (Issues{"Milestone 1 不应包含业务逻辑。Feature 1: '用户登录页面' 包含关键词 '登录'。Milestone 1 应仅包含：项目脚手架、依赖安装、健康检查、容器启动。",
                    "Milestone 1 不应包含业务逻辑。Feature f3: 'OAuth 集成' 包含关键词 'auth'。Milestone 1 应仅包含：项目脚手架、依赖安装、健康检查、容器启动。"}));
  // Unlike the port check, a missing file is an issue here and not a skip.
  qvtest::ProjectFixture none;
  EXPECT_EQ(check_milestone1_scope(none.dir()).issues, Issues{"Milestone 1 scope 检查失败: feature-list.json 不存在"});
}

TEST(DependencyFilesCheckTest, RootOnly) {
  qvtest::ProjectFixture p;
  // A manifest in a subfolder does not count. It stays in place for the second call, so go.mod at
  // the root is what turns the result.
  p.write("web/package.json", "{}");
  EXPECT_FALSE(check_dependency_files(p.dir()).passed);
  p.write("go.mod", "module x\n");
  EXPECT_TRUE(check_dependency_files(p.dir()).passed);
}

TEST(GitignoreCheckTest, Cases) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    Issues issues;
  };
  // Letter case, leading or trailing slashes and the globs shown do not stop an entry from
  // covering its name. A comment line covers nothing. In the last row __pycache__ is listed
  // plainly, so two issues remain instead of three.
  const Case cases[] = {
      {"absent", std::nullopt, {".gitignore 不存在，可能导致敏感文件被提交"}},
      {"upper case", "NODE_MODULES\n.ENV\n__PYCACHE__\n", {}},
      {"globs and slashes", "/node_modules/\n.env*\n**/__pycache__/\n", {}},
      // Entries match per line: .env.local does not cover .env (a substring search would).
      {"longer names do not cover", "node_modules_old\n.env.local\n# __pycache__\n",
       {"node_modules 未被忽略", ".env 文件未被忽略，可能泄露密钥", "__pycache__ 未被忽略"}},
      {"negations cover nothing", "!node_modules\n!.env\n__pycache__\n",
       {"node_modules 未被忽略", ".env 文件未被忽略，可能泄露密钥"}},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    if (c.text) p.write(".gitignore", *c.text);
    auto r = check_gitignore(p.dir());
    EXPECT_EQ(r.name, ".gitignore 检查");
    EXPECT_EQ(r.issues, c.issues) << c.label;
  }
}

TEST(SensitiveFilesCheckTest, Cases) {
  qvtest::ProjectFixture p;
  p.write(".env", "API_KEY=abcdefghijklmnopqrstuvwx\nOTHER_API_KEY=abcdefghijklmnopqrstuvwx\n");
  // Placeholder values such as changeme123 and your_secret_here are not taken for real secrets, so
  // this file adds no issue.
  p.write(".env.example", "PASSWORD=changeme123\nSECRET=your_secret_here\n");
  p.write(".env.local", "password=\"S3cretValue!\"\n");
  p.write(".envrc/inner", "API_KEY=abcdefghijklmnopqrstuvwx\n");     // a folder: passed over
  p.write(".env.bin", std::string("API_KEY=abcdefghijklmnopqrstuvwx\xff\n"));  // not UTF-8: passed over
  p.write("sub/.env", "API_KEY=abcdefghijklmnopqrstuvwx\n");         // not at the root
  auto r = check_sensitive_files(p.dir());
  // The order in which a folder lists its files is not fixed, so the issues are sorted before
  // comparing. ".env.local" comes first because '.' sorts before the ':' that follows ".env".
  std::sort(r.issues.begin(), r.issues.end());
  EXPECT_EQ(r.issues, (Issues{".env.local: 疑似真实密码（非占位符） (发现 1 处)", ".env: 疑似真实 API 密钥 (发现 2 处)"}));
}

}  // namespace
}  // namespace quorvanel
