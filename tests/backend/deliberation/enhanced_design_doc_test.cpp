// The enhanced design document on real files: safe names, the metadata block (found,
// replaced, inserted), a new document that never replaces one, finalising a round, reviews.
#include "backend/deliberation/enhanced_design_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/utils/error_kinds.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test writes real documents below a project folder, calls the backend functions directly and
// compares the bytes on disk with what read_metadata returns, so a mismatch between the writing
// and the parsing side shows up in either check.
class EnhancedDesignDoc : public ::testing::Test {
 protected:
  EnhancedDesignDoc() { fs::create_directories(project_); }
  // One level below the home folder, so a file placed in home lies outside the project, yet "../"
  // from here reaches it.
  fs::path project_ = qvtest::home() / "proj";
};

TEST_F(EnhancedDesignDoc, SafeNames) {
  // The cases fix the order of results: text with nothing but punctuation falls back to
  // "untitled", a run of blanks or tabs becomes one hyphen with none at the ends, and other
  // punctuation is dropped while é, hyphens and underscores stay. Seventy letters are cut to
  // fifty.
  const std::pair<std::string, std::string> cases[] = {
      {"?!。，…", "untitled"},
      {"  优化  登录\t流程 ", "优化-登录-流程"},
      {"Fix: the café's API (v2)", "Fix-the-cafés-API-v2"},
      {"snake_case-name", "snake_case-name"},
      {std::string(70, 'a'), std::string(50, 'a')},
  };
  for (const auto& [question, name] : cases) EXPECT_EQ(design_doc_safe_name(question), name) << question;
}

TEST_F(EnhancedDesignDoc, ANewDocumentItsMetadataAndNoOverwrite) {
  const fs::path first = create_design_doc(project_, "enhanced_0123456789ab", "提速 登录", 1'700'000'000.0, "## 方案\n缓存");
  // The returned path is a resolved one, so the expected path is resolved too; otherwise a symlink
  // above the home folder would make equal files compare unequal.
  EXPECT_EQ(first, fs::weakly_canonical(project_ / "plan/design-提速-登录.md"));
  const std::string text = qvtest::read_file(first);
  EXPECT_THAT(text, HasSubstr("# 提速 登录\n\n> 创建时间: "));
  EXPECT_THAT(text, HasSubstr("\n> 增强模式 Session: enhanced_0123456789ab\n> 状态: 进行中\n\n```json:plan-metadata\n{\n"));
  // The history heading must come last, because later rounds are added at the end of the file and
  // so land beneath it.
  EXPECT_TRUE(text.ends_with("\n```\n\n## 方案\n缓存\n\n---\n\n## 执行历史\n"));
  const auto meta = read_metadata(first);
  // An assertion that stops the test, since the lines below dereference the optional.
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["plan_id"], "enhanced_0123456789ab");
  EXPECT_EQ((*meta)["iteration"], 1);
  EXPECT_EQ((*meta)["status"], "进行中");

  // The same question again, and again: never the same file.
  const fs::path second = create_design_doc(project_, "enhanced_ffffffffffff", "提速 登录", 0, "x");
  const fs::path third = create_design_doc(project_, "enhanced_eeeeeeeeeeee", "提速 登录", 0, "y");
  EXPECT_EQ(second.filename(), "design-提速-登录-enhanced.md");
  EXPECT_NE(third, second);
  // The third name is compared only with the second; this unchanged text shows that neither later
  // call wrote into the first document.
  EXPECT_EQ(qvtest::read_file(first), text);

  // Texts with backslashes, quotes and line breaks survive a write and a read.
  oj changed = *meta;
  // The description ends in the same three backticks that close the metadata block, so a reader
  // that stopped at the first such run would cut the JSON short.
  changed["open_findings"] = oj::array({{{"description", "a \\ b \"c\"\nd ```"}}});
  write_metadata(first, changed);
  // Comparing the optional itself makes a failed read an ordinary mismatch instead of a
  // dereference of nothing.
  EXPECT_EQ(read_metadata(first), changed);
  // The first and the last fence are at the same position, so the write replaced the block and did
  // not add a second one.
  EXPECT_EQ(qvtest::read_file(first).find("```json:plan-metadata"), qvtest::read_file(first).rfind("```json:plan-metadata"));

  // A loop update appends and sets the iteration.
  update_design_doc(first, "新的结论", "再快一点", 2);
  EXPECT_THAT(qvtest::read_file(first), HasSubstr("\n---\n\n### Loop 2 博弈更新\n**用户追加需求**: 再快一点\n**时间**: "));
  EXPECT_EQ((*read_metadata(first))["iteration"], 2);

  // A broken block reads as none and is replaced by a default one.
  qvtest::write_file(project_ / "broken.md", "# B\n\n```json:plan-metadata\n{nope\n```\n\nrest\n");
  EXPECT_FALSE(read_metadata(project_ / "broken.md"));
  // With no usable block to read, the default takes its plan_id from the file name without the
  // extension.
  EXPECT_EQ((*ensure_metadata(project_ / "broken.md"))["plan_id"], "broken");
  // The heading and blank line take 5 characters and the fence opening 21, so these 26 show the
  // new block standing exactly where the broken one began.
  EXPECT_EQ(qvtest::read_file(project_ / "broken.md").substr(0, 26), "# B\n\n```json:plan-metadata");
}

TEST_F(EnhancedDesignDoc, FinalisingARoundOfAReferencedDocument) {
  qvtest::write_file(project_ / "docs/ref.md", "# 参考\n\n正文\n");
  // Two "diff --git" headers, which is where the changed-file count of 2 in the round's record
  // comes from.
  const std::string summary = "diff --git a/x b/x\n+1\ndiff --git a/y b/y\n-2\n";
  // Status and progress are left to their defaults, which the checks below show to be 已完成 and 1.0.
  // The document starts with neither a metadata block nor a status line, so both have to be
  // inserted.
  finalize_execution_doc(project_, "docs/ref.md", 1, 2, "fix", summary);
  const std::string text = qvtest::read_file(project_ / "docs/ref.md");
  EXPECT_THAT(text, HasSubstr("# 参考\n\n```json:plan-metadata\n"));
  EXPECT_THAT(text, HasSubstr("\n### Loop 1 (Round 2 - fix)\n**时间**: "));
  EXPECT_THAT(text, HasSubstr("\n**执行结果**: 成功\n**变更文件数**: 2\n\n> 状态: 已完成\n"));
  const oj meta = *read_metadata(project_ / "docs/ref.md");
  EXPECT_EQ(meta["plan_id"], "ref");
  EXPECT_EQ(meta["status"], "已完成");
  EXPECT_EQ(meta["progress"], 1.0);
  EXPECT_EQ(meta["last_execution_round"], 2);
  EXPECT_EQ(meta["last_execution_type"], "fix");
  EXPECT_EQ(meta["last_git_diff_summary"], summary);

  // A second round replaces the status line in place.
  finalize_execution_doc(project_, "docs/ref.md", 1, 3, "fix", "", "部分完成", 0.5);
  const std::string again = qvtest::read_file(project_ / "docs/ref.md");
  EXPECT_THAT(again, HasSubstr("> 状态: 部分完成"));
  EXPECT_THAT(again, Not(HasSubstr("> 状态: 已完成")));
  // The second round passed an empty summary, and an empty one leaves the stored summary of the
  // round before in place.
  EXPECT_EQ((*read_metadata(project_ / "docs/ref.md"))["last_git_diff_summary"], summary);

  // Outside the project: refused; a missing document: nothing.
  qvtest::write_file(qvtest::home() / "outside.md", "x");
  // The link's own path lies inside the project and only its target does not, so checking the text
  // of the path is not enough: it has to be resolved first.
  fs::create_symlink(qvtest::home() / "outside.md", project_ / "docs/link.md");
  for (const char* path : {"../outside.md", "docs/link.md"})
    EXPECT_THROW(finalize_execution_doc(project_, path, 1, 1, "initial"), InvalidInputError) << path;
  EXPECT_EQ(qvtest::read_file(qvtest::home() / "outside.md"), "x");
  finalize_execution_doc(project_, "docs/none.md", 1, 1, "initial");
  EXPECT_FALSE(fs::exists(project_ / "docs/none.md"));
}

TEST_F(EnhancedDesignDoc, Reviews) {
  // Only the first finding is selected for a fix, and only it has a file, a line and a suggestion;
  // the second shows how the output looks when those keys are absent.
  const oj findings = oj::array(
      {{{"severity", "high"}, {"category", "bug"}, {"description", "空指针"}, {"file_path", "a.c"}, {"line", 7},
        {"selected_for_fix", true}, {"suggested_fix", "判空"}},
       {{"severity", "low"}, {"category", "style"}, {"description", "命名"}}});
  qvtest::write_file(project_ / "d.md", "# D\n\n> 状态: 进行中\n\n正文\n");
  append_review_to_design_doc(project_, "d.md", "fix", findings);
  std::string text = qvtest::read_file(project_ / "d.md");
  // The location in brackets is left out for a finding without a file, and the numbered plan takes
  // in just the selected finding.
  EXPECT_THAT(text, HasSubstr("\n#### Review Findings\n- [HIGH] bug: 空指针 (a.c:7)\n- [LOW] style: 命名\n\n#### 决策\n"
                              "用户选择: fix\n\n#### Fix Plan\n1. 修复: 空指针\n   建议: 判空\n"));
  EXPECT_THAT(text, HasSubstr("> 状态: 进行中"));
  oj meta = *read_metadata(project_ / "d.md");
  // Selection decides the split: the selected finding becomes open, the other one counts as
  // resolved.
  ASSERT_EQ(meta["open_findings"].size(), 1u);
  // A stored finding keeps four keys; line, selected_for_fix and suggested_fix are dropped.
  EXPECT_EQ(meta["open_findings"][0],
            (oj{{"severity", "high"}, {"category", "bug"}, {"description", "空指针"}, {"file_path", "a.c"}}));
  ASSERT_EQ(meta["resolved_findings"].size(), 1u);
  EXPECT_EQ(meta["resolved_findings"][0]["description"], "命名");

  append_review_to_design_doc(project_, "d.md", "accept");
  text = qvtest::read_file(project_ / "d.md");
  // Matching the very end of the file proves that no fix plan follows an accepted review.
  EXPECT_TRUE(text.ends_with("\n#### Review Findings\n无问题发现\n\n#### 决策\n用户选择: accept\n"));
  EXPECT_THAT(text, HasSubstr("> 状态: 已完成"));
  meta = *read_metadata(project_ / "d.md");
  // Both lists are replaced by those of the new review, so accepting without findings empties them
  // and the earlier entries do not pile up.
  EXPECT_EQ(meta["open_findings"], oj::array());
  EXPECT_EQ(meta["resolved_findings"], oj::array());
}

}  // namespace
}  // namespace quorvanel
