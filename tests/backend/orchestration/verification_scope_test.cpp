// The execution-contract scope check against real git repositories.
#include "backend/orchestration/verification/scope_check.h"

#include <gtest/gtest.h>

#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Issues = std::vector<std::string>;
using namespace std::chrono_literals;

// extra is merged at the top level beside scope, where baseline_sha and pre_existing_dirty are
// expected. An empty list has to be passed as ordered_json::array(), because {} would give null.
ordered_json contract(ordered_json files, ordered_json modules, ordered_json extra = ordered_json::object()) {
  ordered_json c = {{"scope", {{"files", std::move(files)}, {"modules", std::move(modules)}}}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

class ScopeCheckTest : public ::testing::Test {
 protected:
  // The whole tree is committed first, so each later write is a change against base_. lib and lib2
  // share a prefix: the module lib must not take in lib2.
  void SetUp() override {
    p_.write("src/app.ts", "a");
    p_.write("lib/a/b.ts", "b");
    p_.write("lib2/x.ts", "c");
    p_.write("docs/readme.md", "d");
    base_ = p_.commit_all();
  }
  qvtest::ProjectFixture p_;
  std::string base_;
};

TEST_F(ScopeCheckTest, InAndOutOfScope) {
  p_.write("src/app.ts", "changed");
  p_.write("src/app.ts.bak", "new");          // a sibling, not inside src/app.ts
  p_.write("lib/a/b.ts", "changed");
  p_.write("lib2/x.ts", "changed");
  p_.write("docs/新文件.md", "untracked");   // not ASCII: compared as written
  // The rule hides debug.log, but .gitignore itself is a new file and counts, which makes four
  // with lib2, docs and the .bak file. The tracked change comes first in the issue, then the
  // untracked files in sorted order.
  p_.write(".gitignore", "*.log\n");
  p_.write("debug.log", "ignored");
  auto r = check_exec_contract_scope(p_.dir(), contract({"src/app.ts"}, {"lib/"}, {{"baseline_sha", base_}}));
  EXPECT_EQ(r.issues, (Issues{"修改了 scope 外的 4 个文件: lib2/x.ts, .gitignore, docs/新文件.md, src/app.ts.bak"}));
}

TEST_F(ScopeCheckTest, CountsSevenListsFiveAndLeavesOutPreExistingDirt) {
  for (int i = 0; i < 7; ++i) p_.write("out/f" + std::to_string(i), "x");
  // Eight paths are now dirty, but this one is listed in pre_existing_dirty and not counted. The
  // count stays exact while the names stop after five.
  p_.write("docs/readme.md", "dirty before");
  auto r = check_exec_contract_scope(p_.dir(), contract(ordered_json::array(), {"lib"},
                                                        {{"pre_existing_dirty", {"docs/readme.md"}}}));
  EXPECT_EQ(r.issues, (Issues{"修改了 scope 外的 7 个文件: out/f0, out/f1, out/f2, out/f3, out/f4"}));
}

TEST_F(ScopeCheckTest, RenamesShowBothPaths) {
  // The new path lies inside lib, so a rename reported by its new name alone would pass; the old
  // path has to show up as well.
  p_.git({"mv", "docs/readme.md", "lib/readme.md"});
  auto r = check_exec_contract_scope(p_.dir(), contract(ordered_json::array(), {"lib"}, {{"baseline_sha", base_}}));
  EXPECT_EQ(r.issues, (Issues{"修改了 scope 外的 1 个文件: docs/readme.md"}));
}

TEST_F(ScopeCheckTest, MissingScopeFilesAndEmptyScopes) {
  // A folder named in files, here src, counts as existing, so one of three is missing.
  auto r = check_exec_contract_scope(p_.dir(), contract({"src/app.ts", "src/gone.ts", "src"}, ordered_json::array()));
  EXPECT_EQ(r.issues, (Issues{"exec_contract scope 中 1/3 个文件不存在: src/gone.ts"}));
  auto empty = check_exec_contract_scope(p_.dir(), contract(ordered_json::array(), ordered_json::array()));
  EXPECT_TRUE(empty.passed);
  EXPECT_FALSE(empty.details);
  // A module folder that does not exist is no issue, unlike a missing entry in files.
  EXPECT_TRUE(check_exec_contract_scope(p_.dir(), contract(ordered_json::array(), {"nowhere/"})).passed);
}

TEST_F(ScopeCheckTest, GitTroubleIsAnIssueNeverAPass) {
  p_.write("lib2/x.ts", "changed");  // out of scope: a silent pass would hide it
  // Kept under .git, where git does not list it as an untracked file.
  p_.script(".git/slow-git", "sleep 30\n");
  struct Case {
    const char* label;
    ordered_json baseline;
    ScopeCheckOptions options;
    std::string issue_prefix;
  };
  // The number has seven digits but is not text, and is refused like a short hash.
  // deadbeefdeadbeef has a valid form, so it fails later, when the commit is looked up. The slow
  // tool sleeps for 30 seconds against a limit of 500 ms, and a bound of 4 bytes is less than a
  // commit hash needs.
  const Case cases[] = {
      {"argument injection", "--output=x", {}, "scope cannot be verified: baseline_sha is not 7 to 40 hex digits: --output=x"},
      {"too short", "abc", {}, "scope cannot be verified: baseline_sha is not 7 to 40 hex digits"},
      {"not a text", 1234567, {}, "scope cannot be verified: baseline_sha is not 7 to 40 hex digits"},
      {"unknown commit", "deadbeefdeadbeef", {}, "scope cannot be verified: baseline_sha deadbeefdeadbeef names no commit"},
      {"git missing", base_, {.git_program = "/nonexistent/git"}, "scope cannot be verified: git could not be started"},
      {"git too slow", base_, {.git_program = (p_.dir() / ".git/slow-git").string(), .git_limit = 500ms},
       "scope cannot be verified: git rev-parse timed out after 500 ms"},
      {"output over its bound", base_, {.max_git_output_bytes = 4}, "scope cannot be verified: git rev-parse wrote more than 4"},
  };
  for (const auto& c : cases) {
    auto r = check_exec_contract_scope(p_.dir(), contract(ordered_json::array(), {"lib"}, {{"baseline_sha", c.baseline}}),
                                       c.options);
    EXPECT_FALSE(r.passed) << c.label;
    EXPECT_EQ(r.severity, "blocking") << c.label;
    ASSERT_EQ(r.issues.size(), 1u) << c.label;
    EXPECT_EQ(r.issues[0].rfind(c.issue_prefix, 0), 0u) << c.label << ": " << r.issues[0];
  }
}

TEST(ScopeCheckOutsideGitTest, AProjectWithoutGitGetsAWarning) {
  qvtest::ProjectFixture p;
  p.write("src/app.ts", "a");
  auto warned = check_exec_contract_scope(p.dir(), contract({"src/app.ts"}, ordered_json::array()));
  EXPECT_FALSE(warned.passed);
  EXPECT_EQ(warned.severity, "warning");
  EXPECT_EQ(warned.issues, Issues{"scope cannot be verified: not a git repository"});
  // A missing file raises the severity to blocking, and the git message is kept as the second
  // issue.
  auto missing = check_exec_contract_scope(p.dir(), contract({"src/gone.ts"}, ordered_json::array()));
  EXPECT_EQ(missing.severity, "blocking");
  EXPECT_EQ(missing.issues, (Issues{"exec_contract scope 中 1/1 个文件不存在: src/gone.ts",
                                    "scope cannot be verified: not a git repository"}));
}

TEST(ScopeCheckUnbornTest, ARepositoryWithoutCommitsComparesWithTheEmptyTree) {
  qvtest::ProjectFixture p;
  p.git({"init", "-q"});
  p.write("lib/a.ts", "a");
  p.write("other.ts", "b");
  // Staged but never committed, this file is no longer untracked, so a listing of untracked files
  // would miss it; the comparison with the empty tree finds it.
  p.git({"add", "other.ts"});
  auto r = check_exec_contract_scope(p.dir(), contract(ordered_json::array(), {"lib"}));
  EXPECT_EQ(r.issues, (Issues{"修改了 scope 外的 1 个文件: other.ts"}));
}

}  // namespace
}  // namespace quorvanel
