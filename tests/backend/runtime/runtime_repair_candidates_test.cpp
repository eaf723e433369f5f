// Runtime repair candidates as issues: the description and code of a bare and a full
// candidate, one open issue per failure routed again when the failure repeats, and a new
// issue once the first is closed.
#include "backend/runtime/runtime_repair_candidates.h"

#include <gtest/gtest.h>

#include "backend/foundation/stores/issue_data.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

// Twelve evidence lines and nine suspected files both exceed the eight that the description
// prints, so this one candidate shows the cut in the description as well as the uncut list in the
// issue context.
RuntimeRepairCandidate full_candidate() {
  RuntimeRepairCandidate c;
  c.project_id = "p1";
  c.runtime_kind = "android";
  c.operation = "build";
  c.command = {"./gradlew", "assembleDebug"};
  c.cwd = "/work/app/android";
  c.exit_code = 1;
  c.source_root = "/work/app";
  c.error_category = "compile_error";
  for (int i = 1; i <= 12; ++i) c.evidence.push_back("e" + std::to_string(i));
  for (int i = 1; i <= 9; ++i) c.suspected_files.push_back("f" + std::to_string(i) + ".kt");
  c.raw_log_ref = "runtime:p1:op-1";
  c.suggested_prompt = "修复 android build 的源码编译错误。请基于 evidence 和命令上下文定位源码或构建脚本问题。";
  return c;
}

TEST(RuntimeRepair, DescriptionsAndCodes) {
  RuntimeRepairCandidate bare;
  bare.runtime_kind = "embedded-board";
  bare.operation = "build";
  bare.error_category = "dependency_conflict";
  // Without a log reference the last field is empty but its colon stays, so the code still has the
  // same number of separators.
  EXPECT_EQ(runtime_repair_issue_code(bare), "RUNTIME_REPAIR:embedded-board:build:dependency_conflict:");
  EXPECT_EQ(runtime_repair_description(bare),
            "运行时 embedded-board build 失败，已判断为需要开发修复的问题。\n\n错误类型: dependency_conflict\n"
            "源码目录: 未知\n复现命令: 未知\n疑似文件: 未提取到明确文件\n日志引用: 无\n\n关键证据:\n- 无");
  bare.cwd = "/w";
  EXPECT_NE(runtime_repair_description(bare).find("源码目录: /w\n"), std::string::npos) << "the working folder stands in";

  const RuntimeRepairCandidate full = full_candidate();
  EXPECT_EQ(runtime_repair_issue_code(full), "RUNTIME_REPAIR:android:build:compile_error:runtime:p1:op-1");
  const std::string d = runtime_repair_description(full);
  // Both folders are set here and source_root wins over cwd: /work/app is printed, not
  // /work/app/android. The command parts are joined with single spaces.
  EXPECT_NE(d.find("源码目录: /work/app\n复现命令: ./gradlew assembleDebug\n"), std::string::npos) << d;
  EXPECT_NE(d.find("疑似文件: f1.kt, f2.kt, f3.kt, f4.kt, f5.kt, f6.kt, f7.kt, f8.kt\n"), std::string::npos) << d;
  EXPECT_NE(d.find("- e8"), std::string::npos);
  EXPECT_EQ(d.find("- e9"), std::string::npos) << "eight evidence lines";
  // The text must end right after the eighth line, which also rules out e10 to e12 and a trailing
  // newline.
  EXPECT_EQ(d.substr(d.size() - 4), "- e8");
}

TEST(RuntimeRepair, OneOpenIssuePerFailureRoutedEachTime) {
  qvtest::TempDir project;
  const RuntimeRepairCandidate c = full_candidate();
  auto first = enqueue_runtime_repair_candidate(project.path(), c);
  const std::string id = first["issue"]["id"];
  EXPECT_EQ(first["issue"]["source"], "runtime_repair");
  EXPECT_EQ(first["issue"]["category"], "runtime");
  EXPECT_EQ(first["issue"]["severity"], "error");
  EXPECT_EQ(first["issue"]["fix_suggestion"], c.suggested_prompt);
  EXPECT_EQ(first["issue"]["context"]["trigger"], "runtime_failure_analysis");
  EXPECT_EQ(first["issue"]["context"]["evidence"].size(), 12u) << "the context keeps every line";
  EXPECT_EQ(first["route"]["route"], "execute_now");
  EXPECT_EQ(runtime_repair_log_line(first),
            "[repair] 已进入开发修复: Issue " + id + "，任务 " + first["route"]["execute_now"]["task_id"].get<std::string>());

  auto again = enqueue_runtime_repair_candidate(project.path(), c);
  EXPECT_EQ(again["issue"]["id"], id);
  EXPECT_EQ(list_issues(project.path()).size(), 1u);
  // Creating directly yields an empty result for a duplicate, while the enqueue call above hands
  // back the open issue and routes it again.
  EXPECT_FALSE(create_issue_from_runtime_repair_candidate(project.path(), c)) << "a duplicate of the open issue";

  // A fixed issue no longer counts as open, so the same candidate gets a fresh id and the list
  // grows from one to two.
  update_issue(project.path(), id, {{"status", "fixed"}});
  auto later = enqueue_runtime_repair_candidate(project.path(), c);
  EXPECT_NE(later["issue"]["id"], id);
  EXPECT_EQ(list_issues(project.path()).size(), 2u);

  // An issue without an id and a route that starts no task leave the line ending at the word
  // Issue, with no trailing space.
  EXPECT_EQ(runtime_repair_log_line({{"issue", nlohmann::ordered_json::object()}, {"route", {{"route", "plan"}}}}),
            "[repair] 已进入开发修复: Issue");
}

}  // namespace
}  // namespace quorvanel
