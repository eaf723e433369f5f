// The acceptance store on real files: statistics and rounding, step marking and batches,
// report ids and statuses, the summary and the next pending report, damaged files that are
// never written over, and the write guard of a stopped job.
#include "backend/issues/uat/uat_data.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace uat_data;

// A plan of one module and sub-module whose steps have the given statuses ("" for none).
ojson plan_with(const std::vector<std::string>& statuses) {
  // Ids count from 1: two statuses give STEP_T_1 and STEP_T_2, the ids the tests below use.
  ojson steps = ojson::array();
  for (size_t i = 0; i < statuses.size(); ++i) {
    ojson step = {{"id", "STEP_T_" + std::to_string(i + 1)}, {"order", i + 1}, {"action", "a"}, {"expected", "e"}};
    // An empty status leaves the key out altogether, which lets the tests check how a step without
    // one is counted.
    if (!statuses[i].empty()) step["status"] = statuses[i];
    steps.push_back(step);
  }
  return ojson{{"modules", {{{"id", "MOD_A"}, {"name", "A"}, {"sub_modules", {{{"id", "SUB_A"}, {"steps", steps}}}}}}}};
}

class UatDataTest : public ::testing::Test {
 protected:
  // Returns the plan as read back from disk, with whatever saving added to it, and not the one
  // passed in.
  ojson saved_plan(const std::vector<std::string>& statuses) {
    ojson plan = plan_with(statuses);
    save_acceptance_plan(dir_.path(), plan);
    return *load_acceptance_plan(dir_.path());
  }
  // Reads the file anew at each call, so a test sees what was stored last. The plan is held in a
  // local because the loop refers into it. An unknown id gives a null value.
  ojson step(const std::string& id) {
    const ojson plan = *load_acceptance_plan(dir_.path());
    for (const auto& s : plan["modules"][0]["sub_modules"][0]["steps"])
      if (s["id"] == id) return s;
    return nullptr;
  }
  // Fields in `extra` win over the ones set here. The result is the id the store gave the report.
  std::string report(const std::string& step_id, ojson extra = ojson::object()) {
    ojson r = {{"step_id", step_id}};
    r.update(extra);
    return save_error_report(dir_.path(), r);
  }
  qvtest::TempDir dir_;
};

// 1/8 is 0.125 and 3/8 is 0.375, both exact in binary and so true ties: they go to the even digit,
// 0.12 and 0.38. Plain half-up would give 0.13 for the first.
TEST_F(UatDataTest, StatisticsCountStepsAndRoundHalfToEven) {
  struct Case {
    std::vector<std::string> statuses;
    double rate;
    int passed, failed, pending;
  };
  // No steps gives a rate of 0.0 and no division by zero. A missing status and an unknown one both
  // count as pending, so passed, failed and pending add up to the total in each row. Failed steps
  // are part of the total but not of the rate.
  const std::vector<Case> cases = {
      {{}, 0.0, 0, 0, 0},
      {{"", "pending"}, 0.0, 0, 0, 2},
      {{"passed", "pending"}, 0.5, 1, 0, 1},
      {{"passed", "", "", "", "", "", "", ""}, 0.12, 1, 0, 7},
      {{"passed", "passed", "passed", "failed", "", "", "", ""}, 0.38, 3, 1, 4},
      {{"passed", "odd"}, 0.5, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses.size());
    ojson stats = calculate_statistics(plan_with(c.statuses));
    EXPECT_EQ(stats["total_modules"], 1);
    EXPECT_EQ(stats["total_sub_modules"], 1);
    EXPECT_EQ(stats["total_steps"], c.statuses.size());
    EXPECT_EQ(stats["passed_steps"], c.passed);
    EXPECT_EQ(stats["failed_steps"], c.failed);
    EXPECT_EQ(stats["pending_steps"], c.pending);
    EXPECT_DOUBLE_EQ(stats["completion_rate"].get<double>(), c.rate);
  }
  // A plan without a "modules" key counts as empty and does not throw.
  EXPECT_EQ(calculate_statistics(ojson::object())["total_modules"], 0);
}

// The statistics are stored inside the plan and must be worked out again with each step mark, or
// the progress read from the file would lag behind the steps.
TEST_F(UatDataTest, SavedPlanCarriesStatisticsAndStepMarksRenewThem) {
  ojson plan = saved_plan({"", ""});
  EXPECT_EQ(plan["statistics"]["pending_steps"], 2);
  EXPECT_EQ(plan["statistics"]["completion_rate"], 0.0);
  EXPECT_TRUE(plan.contains("updated_at"));
  EXPECT_EQ(get_progress_stats(dir_.path()), plan["statistics"]);

  update_step_status(dir_.path(), "STEP_T_1", true, "ok");
  EXPECT_EQ(step("STEP_T_1")["status"], "passed");
  EXPECT_EQ(step("STEP_T_1")["notes"], "ok");
  EXPECT_TRUE(step("STEP_T_1")["tested_at"].is_string());
  // One of two steps has passed: 1/2.
  EXPECT_EQ(get_progress_stats(dir_.path())["completion_rate"], 0.5);

  update_step_status(dir_.path(), "STEP_T_2", false);
  // Three ids are given but one step changes: the repeated id counts once and the unknown one is
  // passed over without an error. Reset also clears the time and the notes.
  EXPECT_EQ(batch_update_steps(dir_.path(), {"STEP_T_2", "STEP_T_2", "NOPE"}, "reset"), 1);
  EXPECT_EQ(step("STEP_T_2")["status"], "pending");
  EXPECT_TRUE(step("STEP_T_2")["tested_at"].is_null());
  EXPECT_EQ(step("STEP_T_2")["notes"], "");
  EXPECT_EQ(batch_update_steps(dir_.path(), {"STEP_T_1"}, "fail"), 1);
  EXPECT_EQ(step("STEP_T_1")["notes"], "ok");  // pass and fail keep the notes

  // Nothing matched: the plan is still rewritten.
  const std::string before = (*load_acceptance_plan(dir_.path()))["updated_at"];
  // The pause lets the clock move on, so that a second write gets a different updated_at text.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(batch_update_steps(dir_.path(), {"NOPE"}, "pass"), 0);
  EXPECT_NE((*load_acceptance_plan(dir_.path()))["updated_at"], before);
}

TEST_F(UatDataTest, StepOperationsRefuseMissingPlanAndStep) {
  // Asking for progress without a plan is no error: it gives zeros, and only the step fields, not
  // the module counts.
  EXPECT_EQ(get_progress_stats(dir_.path()),
            (ojson{{"total_steps", 0}, {"passed_steps", 0}, {"failed_steps", 0}, {"pending_steps", 0}, {"completion_rate", 0.0}}));
  try {
    update_step_status(dir_.path(), "STEP_T_1", true);
    FAIL();
  } catch (const UatNotFoundError& e) {
    EXPECT_STREQ(e.what(), "验收计划不存在");
  }
  // A batch passes over unknown ids, but a missing plan stops it as it stops a single mark.
  EXPECT_THROW(batch_update_steps(dir_.path(), {"STEP_T_1"}, "pass"), UatNotFoundError);
  saved_plan({""});
  try {
    update_step_status(dir_.path(), "STEP_X", true);
    FAIL();
  } catch (const UatNotFoundError& e) {
    EXPECT_STREQ(e.what(), "步骤 STEP_X 不存在");
  }
  // The step exists, so it is the unknown action alone that is refused, with an exception type of
  // its own.
  EXPECT_THROW(batch_update_steps(dir_.path(), {"STEP_T_1"}, "skip"), std::invalid_argument);
  // The result tells whether there was a plan to delete; a second call is harmless.
  EXPECT_TRUE(delete_acceptance_plan(dir_.path()));
  EXPECT_FALSE(delete_acceptance_plan(dir_.path()));
  EXPECT_FALSE(load_acceptance_plan(dir_.path()));
}

// Follows two reports through their statuses. The store fills in an id, a creation time and the
// status "pending", but a status passed by the caller is kept.
TEST_F(UatDataTest, ReportsGetIdsStatusesAndTimes) {
  EXPECT_TRUE(load_error_reports(dir_.path()).empty());
  EXPECT_EQ(report("S1"), "ERR_001");
  EXPECT_EQ(report("S2", {{"status", "fixed"}}), "ERR_002");
  ojson reports = load_error_reports(dir_.path());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["status"], "pending");
  EXPECT_EQ(reports[1]["status"], "fixed");
  EXPECT_TRUE(reports[0]["created_at"].is_string());
  EXPECT_EQ(load_error_reports(dir_.path(), std::string("fixed")).size(), 1u);

  // fixed_at marks the end of a fix attempt, good or bad: "fixing" does not set it, "failed" does.
  update_error_status(dir_.path(), "ERR_001", "fixing");
  EXPECT_FALSE(find_error_report(dir_.path(), "ERR_001")->contains("fixed_at"));
  update_error_status(dir_.path(), "ERR_001", "failed", {.ai_analysis = ojson("修复失败: x")});
  ojson failed = *find_error_report(dir_.path(), "ERR_001");
  EXPECT_TRUE(failed["fixed_at"].is_string());
  EXPECT_EQ(failed["ai_analysis"], "修复失败: x");

  // Storing an analysis sets the status by itself, even on a report that was already "fixed".
  update_error_analysis(dir_.path(), "ERR_002", ojson{{"root_cause", "r"}});
  ojson analyzed = *find_error_report(dir_.path(), "ERR_002");
  EXPECT_EQ(analyzed["status"], "analyzed");
  EXPECT_EQ(analyzed["ai_analysis"]["root_cause"], "r");
  EXPECT_TRUE(analyzed["analyzed_at"].is_string());

  try {
    update_error_status(dir_.path(), "ERR_404", "fixed");
    FAIL();
  } catch (const UatStoreError& e) {
    EXPECT_STREQ(e.what(), "错误 ERR_404 不存在");
  }
  // A directory with no error file gives another message than a file that lacks the id.
  qvtest::TempDir empty;
  try {
    update_error_status(empty.path(), "ERR_001", "fixed");
    FAIL();
  } catch (const UatStoreError& e) {
    EXPECT_STREQ(e.what(), "错误报告文件不存在");
  }
}

// The two views use different orders: the next pending report goes by created_at, the summary
// lists follow the file.
TEST_F(UatDataTest, SummaryAndNextPendingByCreationTime) {
  // The five reports become ERR_001 to ERR_005. The summary counts queued_for_fix as fixed (1) and
  // both pending reports plus the analyzed one as pending (3). The one in "fixing" is in neither
  // list, so the two counts add up to 4 of 5.
  for (const char* status : {"pending", "fixing", "queued_for_fix", "analyzed", "pending"}) report("S", {{"status", status}});
  // The later report gets the earlier time: the oldest by created_at comes first.
  const fs::path file = errors_file(dir_.path()).resolved();
  ojson doc = ojson::parse(qvtest::read_file(file));
  doc["reports"][0]["created_at"] = "2026-01-02T10:00:00";
  doc["reports"][4]["created_at"] = "2026-01-01T10:00:00";
  qvtest::write_file(file, doc.dump());
  // By file order ERR_001 would be next; by time it is ERR_005, which is a day older.
  EXPECT_EQ((*get_next_pending_error(dir_.path()))["id"], "ERR_005");

  ojson summary = get_error_summary(dir_.path());
  EXPECT_EQ(summary["total_errors"], 5);
  EXPECT_EQ(summary["fixed_count"], 1);
  EXPECT_EQ(summary["pending_count"], 3);
  EXPECT_EQ(summary["fixed_errors"][0]["id"], "ERR_003");
  EXPECT_EQ(summary["pending_errors"][0]["id"], "ERR_001");  // file order
  for (const auto& list : {summary["fixed_errors"], summary["pending_errors"]})
    for (const auto& r : list) EXPECT_NE(r["status"], "fixing");
}

TEST_F(UatDataTest, DamagedErrorFileIsNeverWrittenOver) {
  // Makes the directory first, so the damaged text can be put in place without the store writing
  // an error file.
  init_uat_dir(dir_.path());
  // A JSON text cut off in the middle, as an interrupted write could leave it.
  const std::string damaged = "{\"reports\": [{\"id\": \"ERR_001\"";
  qvtest::write_file(errors_file(dir_.path()).resolved(), damaged);
  // Reading treats the damaged file as having no reports, but writing must not: a save built on
  // that empty list would wipe out what can still be rescued from the text. Saving and status
  // changes therefore throw, and adding a screenshot returns false.
  EXPECT_TRUE(load_error_reports(dir_.path()).empty());
  EXPECT_THROW(save_error_report(dir_.path(), ojson{{"step_id", "S"}}), UatStoreError);
  EXPECT_THROW(update_error_status(dir_.path(), "ERR_001", "fixed"), UatStoreError);
  EXPECT_FALSE(add_error_screenshot(dir_.path(), "ERR_001", "screenshots/ERR_001_1.png"));
  EXPECT_EQ(qvtest::read_file(errors_file(dir_.path()).resolved()), damaged);
}

// The guard is asked by the write itself. Returning false means the job no longer owns its work,
// and the write throws before anything changes on disk.
TEST_F(UatDataTest, GuardOfAStoppedJobWritesNothing) {
  report("S");
  ojson plan = plan_with({""});
  const UatWriteGuard stopped = [] { return false; };
  EXPECT_THROW(save_acceptance_plan(dir_.path(), plan, stopped), UatJobStoppedError);
  EXPECT_FALSE(load_acceptance_plan(dir_.path()));
  // The empty braces are the optional extra fields, left at their defaults to reach the guard
  // after them.
  EXPECT_THROW(update_error_status(dir_.path(), "ERR_001", "fixed", {}, stopped), UatJobStoppedError);
  EXPECT_THROW(update_error_analysis(dir_.path(), "ERR_001", ojson::object(), stopped), UatJobStoppedError);
  EXPECT_EQ((*find_error_report(dir_.path(), "ERR_001"))["status"], "pending");

  // The stopper's put-back only changes a report still in the status the job gave it.
  update_error_status(dir_.path(), "ERR_001", "fixing");
  // The first call finds "fixing" and changes it. The second finds "pending" and so must refuse,
  // or it would overwrite a status that someone else has set.
  EXPECT_TRUE(update_error_status_if(dir_.path(), "ERR_001", "fixing", "pending"));
  EXPECT_FALSE(update_error_status_if(dir_.path(), "ERR_001", "fixing", "failed"));
  EXPECT_EQ((*find_error_report(dir_.path(), "ERR_001"))["status"], "pending");
}

// Saving loads the list, picks the next id and writes the list back. These steps must be one unit
// across threads: otherwise two reports could get the same id, or one write could drop the report
// of another.
TEST_F(UatDataTest, ParallelReportsAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { report("S"); });
  for (auto& t : threads) t.join();
  ojson reports = load_error_reports(dir_.path());
  ASSERT_EQ(reports.size(), 8u);
  // Eight entries alone would not show a repeated id; the set does.
  std::set<std::string> ids;
  for (const auto& r : reports) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 8u);
}

}  // namespace
}  // namespace quorvanel
