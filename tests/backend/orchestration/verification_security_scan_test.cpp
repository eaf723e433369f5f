// The security pattern scan over real source trees.
#include "backend/orchestration/verification/security_scan.h"

#include <gtest/gtest.h>

#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Issues = std::vector<std::string>;

const char* const kEvalMsg = "使用 eval 可能导致代码注入";

TEST(SecurityScanTest, PatternsAndExemptions) {
  struct Case {
    const char* label;
    std::string path;
    std::string text;
    Issues issues;
  };
  // Several exemptions depend on the rest of the text or on the path: an eval right after a quote
  // is passed over, re.compile in a file excuses its eval but not its innerHTML, and a placeholder
  // in another statement excuses the f-string query. Matches are counted per file and pattern, so
  // two of them in Chat.tsx give one issue with a count of 2.
  const Case cases[] = {
      {"eval in a test file", "backend/test_utils.js", "eval(x)\n", {}},
      {"eval in code", "backend/app/run.js", "eval(x)\n", {"backend/app/run.js: 使用 eval 可能导致代码注入 (1 处)"}},
      {"quoted eval", "backend/a.py", "x = '\"eval(1)'\ny = r'eval(2)'\n", {}},
      {"scanner with re.compile", "backend/security_gate.js",
       "re.compile('x'); eval(y); el.innerHTML = z;\n",
       {"backend/security_gate.js: 使用 innerHTML/dangerouslySetInnerHTML 可能导致 XSS (1 处)"}},
      {"mermaid view", "frontend/src/MermaidView.tsx", "<div dangerouslySetInnerHTML={x} />\n", {}},
      {"chat view", "frontend/src/Chat.tsx", "<div dangerouslySetInnerHTML={x} />\n<p dangerouslySetInnerHTML={y} />\n",
       {"frontend/src/Chat.tsx: 使用 innerHTML/dangerouslySetInnerHTML 可能导致 XSS (2 处)"}},
      {"sql with placeholders elsewhere", "backend/db.py",
       "q = f\"SELECT * FROM t WHERE id={i}\"\ncur.execute(\"SELECT ? \", (1,))\n", {}},
      {"sql by f-string", "backend/db.py", "q = f\"select name from t where id={i}\"\n",
       {"backend/db.py: 疑似 SQL 注入风险：使用 f-string 拼接 SQL 语句 (1 处)"}},
      {"credential", "backend/conf.ts", "const token = \"abcdefghijklmnop1234\";\n",
       {"backend/conf.ts: 疑似硬编码密钥 (1 处)"}},
      {"credential in tests folder", "backend/tests/conf.ts", "const token = \"abcdefghijklmnop1234\";\n", {}},
      {"skipped folders", "backend/node_modules/x/a.js", "eval(1)\n", {}},
      {"wrong extension", "backend/a.mjs", "eval(1)\n", {}},
      // A match lies within one line.
      {"sql across lines", "backend/db.py", "q = f\"SELECT *\nFROM t {x}\"\n", {}},
      // Not UTF-8: decoded with replacement and still scanned.
      {"latin-1 file", "backend/old.js", "// caf\xe9\neval(1)\n", {"backend/old.js: 使用 eval 可能导致代码注入 (1 处)"}},
      // Unicode \b: a Chinese character is a word character.
      {"word boundary", "backend/w.js", "中eval(1)\n", {}},
  };
  for (const auto& c : cases) {
    // The whole tree is scanned, so each case needs a project of its own.
    qvtest::ProjectFixture p;
    p.write(c.path, c.text);
    auto r = check_security_patterns(p.dir());
    EXPECT_EQ(r.name, "安全性检查");
    EXPECT_EQ(r.issues, c.issues) << c.label;
    EXPECT_EQ(r.passed, c.issues.empty()) << c.label;
  }
}

TEST(SecurityScanTest, OrderFoldersFromMetadataAndCounts) {
  qvtest::ProjectFixture p;
  // The frontend root web is scanned at web/src, while the backend root is taken as it stands.
  p.json(".kelvory/project-meta.json", {{"structure", {{"frontend_root", "web"}, {"backend_root", "server"}}}});
  p.write("frontend/src/a.js", "eval(1)\n");  // not a scan folder here
  p.write("web/src/a.js", "eval(1); el.innerHTML = 1\n");
  p.write("web/src/b.ts", "eval(1)\n");
  p.write("server/c.py", "eval(1)\n");
  // The eval pattern goes through .ts before .js, so b.ts precedes a.js, and innerHTML follows
  // once eval is done with the folder.
  auto r = check_security_patterns(p.dir());
  // Folder, then pattern, then extension (py, ts, tsx, js, jsx).
  EXPECT_EQ(r.issues, (Issues{"web/src/b.ts: 使用 eval 可能导致代码注入 (1 处)", "web/src/a.js: 使用 eval 可能导致代码注入 (1 处)",
                              "web/src/a.js: 使用 innerHTML/dangerouslySetInnerHTML 可能导致 XSS (1 处)",
                              "server/c.py: 使用 eval 可能导致代码注入 (1 处)"}));
  EXPECT_EQ((*r.details)["scanned_files"], 3);
  EXPECT_EQ((*r.details)["scan_folders"], ordered_json({"web/src", "server"}));

  qvtest::ProjectFixture escaping;
  // This root leads out of the project, and the scan goes back to both default folders.
  escaping.json(".kelvory/project-meta.json", {{"structure", {{"backend_root", "../.."}}}});
  auto fallback = check_security_patterns(escaping.dir());
  EXPECT_EQ((*fallback.details)["scan_folders"], ordered_json({"frontend/src", "backend"}));
}

TEST(SecurityScanTest, ProjectLocationDoesNotCount) {
  // The project itself lies under folders named build and tests: its files are neither
  // skipped nor test files.
  qvtest::ProjectFixture outer;
  // Folder rules have to be applied to the path relative to the project root; with the full path,
  // tests would excuse the token and build would skip the file.
  const auto project = outer.dir() / "build" / "tests" / "p";
  std::filesystem::create_directories(project / "backend");
  // eval stands on the first line but is reported second, because the issues follow the order of
  // the patterns.
  qvtest::write_file(project / "backend" / "conf.js", "eval(1)\nconst token = 'abcdefghijklmnopqrst';\n");
  auto r = check_security_patterns(project);
  EXPECT_EQ(r.issues, (Issues{"backend/conf.js: 疑似硬编码密钥 (1 处)", "backend/conf.js: 使用 eval 可能导致代码注入 (1 处)"}));
}

TEST(SecurityScanTest, WhatIsNotScannedIsAnIssue) {
  qvtest::ProjectFixture p;
  // 25001 bytes against a limit of 20000: the whole file is left out, with an issue.
  p.write("backend/big.js", std::string(25000, 'x') + "\n");
  // The first line is over 4000 bytes and is left out; the eval on the next line is still found.
  p.write("backend/long.js", std::string(5000, 'y') + "\neval(1)\n");
  // Each SELECT without a FROM makes the matcher try the rest of the line again.
  std::string slow = "f'";
  // 300 repeats of nine characters give a line of 2703 with the opening and the brace, which is
  // under max_line_bytes, so the match limit is what stops this file.
  for (int i = 0; i < 300; ++i) slow += "SELECT a ";
  p.write("backend/slow.py", slow + "{\n");
  SecurityScanLimits limits{.max_file_bytes = 20000, .max_line_bytes = 4000, .match = {.match_limit = 1000, .depth_limit = 1000}};
  auto r = check_security_patterns(p.dir(), limits);
  std::sort(r.issues.begin(), r.issues.end());
  ASSERT_EQ(r.issues.size(), 4u) << testing::PrintToString(r.issues);
  EXPECT_EQ(r.issues[0], "backend/big.js: 文件超过 20000 字节，未扫描");
  EXPECT_EQ(r.issues[1], "backend/long.js: 1 行超过 4000 字节，这些行未扫描");
  EXPECT_EQ(r.issues[2], "backend/long.js: 使用 eval 可能导致代码注入 (1 处)");
  EXPECT_EQ(r.issues[3], "backend/slow.py: 疑似 SQL 注入风险：使用 f-string 拼接 SQL 语句 的匹配超出匹配限制，未能完成扫描");
  EXPECT_FALSE(r.passed);
}

TEST(SecurityScanTest, NoSourceFilesDidNotRun) {
  qvtest::ProjectFixture p;
  auto r = check_security_patterns(p.dir());
  EXPECT_TRUE(r.passed);
  // passed is true here although nothing was read, so a caller has to look at status() to tell
  // this from a scan without findings.
  EXPECT_EQ(r.status(), "not_run");
  EXPECT_EQ((*r.details)["scanned_files"], 0);
}

TEST(SecurityScanTest, TestFileRule) {
  // Folder names match without regard to case but as a whole, so testing does not count. The
  // prefix test_ must begin the file name, which leaves out contest_a.py. The .spec form counts
  // for .tsx and not for .js.
  const std::pair<const char*, bool> cases[] = {
      {"a/Tests/x.js", true},   {"a/__tests__/x.js", true}, {"test_a.py", true},    {"a_test.py", true},
      {"a.spec.tsx", true},     {"a.test.ts", true},        {"testing/a.js", false}, {"a.spec.js", false},
      {"contest_a.py", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_test_file_path(path), want) << path;
}

}  // namespace
}  // namespace quorvanel
