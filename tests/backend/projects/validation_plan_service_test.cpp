// Validation plans: normalisation, validation tasks queued after acceptance, results written
// back onto their subjects, and the revalidation marks of passed milestone domains.
#include "backend/projects/validation_plan_service.h"

#include <gtest/gtest.h>

#include "tests/support/fresh_home.h"
#include "tests/support/outside_links.h"
#include "backend/utils/project_system_files.h"
#include "tests/support/test_support.h"

#include <functional>

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(ValidationPlan, Normalisation) {
  // Each row gives a raw plan and the fallback for "required", which counts only when the plan
  // does not say. A status that is unknown, or "missing" on a plan that needs nothing, becomes
  // "missing" or "skipped" depending on "required". In the last row 3 and "3" are one id because
  // ids compare as text, while 3.0 stays; empty and null ids are dropped. Evidence with the same
  // members in another order counts as a duplicate, and the unknown key "note" survives.
  const struct {
    const char* name;
    ordered_json plan;
    bool required_default;
    const char* expected;
  } cases[] = {
      {"not an object", "x", false, R"({"required": false, "status": "skipped", "evidence": [], "task_ids": []})"},
      {"not an object, required", nullptr, true, R"({"required": true, "status": "missing", "evidence": [], "task_ids": []})"},
      {"unknown status, required", {{"required", true}, {"status", "bogus"}}, false,
       R"({"required": true, "status": "missing", "evidence": [], "task_ids": []})"},
      {"unknown status, not required", {{"required", false}, {"status", "bogus"}}, true,
       R"({"required": false, "status": "skipped", "evidence": [], "task_ids": []})"},
      {"missing when not required", {{"required", false}, {"status", "missing"}}, false,
       R"({"required": false, "status": "skipped", "evidence": [], "task_ids": []})"},
      {"required from the default", {{"status", " queued "}}, true,
       R"({"required": true, "status": "queued", "evidence": [], "task_ids": []})"},
      {"evidence and ids once each",
       ordered_json::parse(R"({"required": true, "status": "passed", "note": "kept",
           "evidence": [{"type": "validation_task", "task_id": 3}, "junk", {"task_id": 3, "type": "validation_task"}, {"task_id": 4}],
           "task_ids": [3, "3", 3.0, "", null, "a", "a"]})"),
       false,
       R"({"required": true, "status": "passed", "evidence": [{"type": "validation_task", "task_id": 3}, {"task_id": 4}],
           "task_ids": [3, 3.0, "a"], "note": "kept"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_validation_plan(c.plan, c.required_default), ordered_json::parse(c.expected));
  }
  // Ids may be numbers in one file and text in another, so both forms must match.
  EXPECT_TRUE(ids_equal(3, "3"));
  EXPECT_FALSE(ids_equal(3, 3.0)) << "3.0 is the text 3.0";
  EXPECT_EQ(default_validation_plan(true, ordered_json("manual_required"))["status"], "manual_required");
  // Surrounding blanks are trimmed before the status is looked up; a value that is no text counts
  // as "missing".
  EXPECT_EQ(normalize_status("passed "), "passed");
  EXPECT_EQ(normalize_status(7), "missing");
  // The first entry spells out std::pair to fix the element type for the other braces. The bug
  // list has no queue of its own and falls under "feature".
  for (auto [file, queue] : {std::pair{"issue-task-list.json", "issue"}, {"chat-execute-task-list.json", "chat"},
                             {"feature-list.json", "feature"}, {"bug-task-list.json", "feature"}})
    EXPECT_EQ(queue_from_file(fs::path("/p/.kelvory") / file), queue);
}

TEST(ValidationPlan, IssueTaskGetsOneLiveValidationTask) {
  // The second entry only occupies the id ending in _validation_1, so the new task must take
  // number 2. It has no validation_for and therefore does not count as a validation task for the
  // first. The empty issue id is there to be dropped.
  ordered_json tasks = ordered_json::parse(R"([
      {"id": "issue_9_s1", "description": "修复登录", "issue_ids": ["issue_9", ""], "issue_id": "issue_9", "passes": true},
      {"id": "issue_9_s1_validation_1", "description": "taken id"}])");
  auto made = enqueue_validation_task_for_completed(tasks, tasks[0], "issue");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["id"], "issue_9_s1_validation_2");
  EXPECT_EQ(tasks.size(), 3u);
  // The returned task is a copy of the one appended to the list.
  EXPECT_EQ(tasks[2], *made);
  auto expected = ordered_json::parse(R"({"id": "issue_9_s1_validation_2", "category": "test", "skill_type": "test-engineer",
      "description": "业务验证：修复登录", "validation_subject": "修复登录",
      "steps": ["根据 validation_for 指向的原任务，验证业务结果是否符合用户目标。",
                "优先使用项目已有测试、API smoke 或最小回归脚本；如涉及页面，请补充可执行的页面验证。",
                "执行验证并生成标准测试报告。"],
      "priority": 1, "depends_on": ["issue_9_s1"], "validation_for": ["issue_9_s1"], "source": "issue_validation",
      "source_type": "validation_plan", "passes": false, "status": "pending", "created_at": "",
      "queue": "issue", "issue_ids": ["issue_9"], "issue_id": "issue_9"})");
  // The creation time changes with each run, so it is copied from the result and the rest can be
  // compared as a whole.
  expected["created_at"] = (*made)["created_at"];
  EXPECT_EQ(*made, expected);
  // The subject had no plan at all; tasks from the issue queue need validation by default, and the
  // plan written here records the id of the new task.
  EXPECT_EQ(tasks[0]["validation_plan"], ordered_json::parse(R"({"required": true, "status": "queued", "evidence": [],
      "task_ids": ["issue_9_s1_validation_2"]})"));

  // Accepted again: the live validation task is enough.
  tasks[0]["validation_plan"]["status"] = "missing";
  // The pending task number 2 already points at this subject, so nothing is added. The call still
  // repairs the status, which the test had set to "missing", back to "queued".
  EXPECT_FALSE(enqueue_validation_task_for_completed(tasks, tasks[0], "issue").has_value());
  EXPECT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["validation_plan"]["status"], "queued");
  // A validation task is never validated itself.
  EXPECT_FALSE(enqueue_validation_task_for_completed(tasks, tasks[2], "issue").has_value());
  EXPECT_EQ(tasks.size(), 3u);
}

TEST(ValidationPlan, FeatureAndChatTasks) {
  // Feature tasks have numeric ids, and the next one is the highest plus one. The text "12" counts
  // as a number, so 5, "12", 7 and 8 lead to 13. Feature 7 asks for validation in its own plan,
  // feature 8 has no plan.
  ordered_json features = ordered_json::parse(R"([{"id": 5}, {"id": "12"}, {"id": 7, "title": "导出报表",
      "milestone_domain": "report", "validation_plan": {"required": true}}, {"id": 8}])");
  auto made = enqueue_validation_task_for_completed(features, features[2], "feature");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["id"], 13);
  EXPECT_EQ((*made)["milestone_domain"], "report");
  // Without a description the title names the subject; the chat task below has neither, so its id
  // is used.
  EXPECT_EQ((*made)["description"], "业务验证：导出报表");
  EXPECT_FALSE(enqueue_validation_task_for_completed(features, features[3], "feature").has_value())
      << "feature tasks need no validation by default";
  // Even when nothing is queued, a normalised plan is written onto the task.
  EXPECT_EQ(features[3]["validation_plan"]["status"], "skipped");

  // Chat tasks are validated by default, like issue tasks, and number their validation tasks with
  // a suffix on the original id.
  ordered_json chat = ordered_json::parse(R"([{"id": "c1", "origin_module": "qa", "origin_window_id": "win_1"}])");
  made = enqueue_validation_task_for_completed(chat, chat[0], "chat");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["id"], "c1_validation_1");
  EXPECT_EQ((*made)["validation_subject"], "c1");
  EXPECT_EQ((*made)["origin_module"], "qa");
  EXPECT_EQ((*made)["origin_window_id"], "win_1");
  // An origin field the subject lacks is still present, as empty text.
  EXPECT_EQ((*made)["origin_message_id"], "");
  EXPECT_EQ((*made)["source"], "chat_validation");

  ordered_json nameless = ordered_json::parse(R"([{"id": null}])");
  // With a null id and no text at all, a fixed word stands in for the subject. The builder is
  // called directly, so nothing is queued.
  EXPECT_EQ(build_validation_task(nameless[0], nameless, "feature")["validation_subject"], "任务");
}

TEST(ValidationPlan, ResultsAreWrittenBackOntoTheSubject) {
  ordered_json tasks = ordered_json::parse(R"([{"id": 3, "description": "登录", "passes": true}])");
  auto first = *enqueue_validation_task_for_completed(tasks, tasks[0], "issue");
  // tasks[1] is the validation task the call above appended.
  tasks[1]["status"] = "failed";
  auto updated = update_validation_plan_from_validation_task(tasks, tasks[1], false, "run-1");
  // The result lists the ids of the subjects that were updated, in their own type: the number 3,
  // not the text. The braces build a vector with that one element, not one of length three.
  EXPECT_EQ(updated, std::vector<ordered_json>{3});
  auto plan = tasks[0]["validation_plan"];
  EXPECT_EQ(plan["status"], "failed");
  ASSERT_EQ(plan["evidence"].size(), 1u);
  EXPECT_EQ(plan["evidence"][0]["type"], "test_run");
  EXPECT_EQ(plan["evidence"][0]["run_id"], "run-1");
  EXPECT_EQ(plan["evidence"][0]["status"], "failed");
  // The numeric id 3 is turned into text to form the id of the validation task.
  EXPECT_EQ(plan["evidence"][0]["task_id"], "3_validation_1");

  // A second round: the failed task no longer counts as live, a new one is queued and passes.
  tasks[0]["validation_plan"]["status"] = "missing";
  auto second = *enqueue_validation_task_for_completed(tasks, tasks[0], "issue");
  // The number still moves on to 2, because the failed task stays in the list and keeps its id.
  EXPECT_EQ(second["id"], "3_validation_2");
  tasks[2]["passes"] = true;
  tasks[2]["status"] = "completed";
  update_validation_plan_from_validation_task(tasks, tasks[2], true);
  // The status is worked out from all validation tasks that point at the subject, so one success
  // does not outweigh the earlier failure.
  EXPECT_EQ(tasks[0]["validation_plan"]["status"], "failed") << "the first validation task did not pass";
  tasks[1]["passes"] = true;
  tasks[1]["status"] = "completed";
  update_validation_plan_from_validation_task(tasks, tasks[2], true);
  plan = tasks[0]["validation_plan"];
  EXPECT_EQ(plan["status"], "passed");
  // Three calls leave two entries: the failure of run-1, then the success of the second task,
  // which the third call reports again without adding to it. Correcting the first task by hand
  // adds no evidence.
  EXPECT_EQ(plan["evidence"].size(), 2u) << "the same result is recorded once";
  EXPECT_EQ(plan["task_ids"], ordered_json::parse(R"(["3_validation_1", "3_validation_2"])"));

  // An open validation task keeps the plan queued.
  tasks.push_back({{"id", "x"}, {"validation_for", {3}}, {"status", "pending"}});
  // Task x is still pending, and its own state decides: the plan goes from "passed" back to
  // "queued" although the call reports success.
  update_validation_plan_from_validation_task(tasks, tasks[3], true);
  EXPECT_EQ(tasks[0]["validation_plan"]["status"], "queued");
  ordered_json orphan = {{"id", "y"}, {"validation_for", {99}}};
  // No task has the id 99, so no subject is updated and the list is empty.
  EXPECT_TRUE(update_validation_plan_from_validation_task(tasks, orphan, true).empty());
}

TEST(ValidationPlan, FeaturesOfAPassedDomainAreRevalidated) {
  qvtest::TempDir tmp;
  const fs::path project = tmp.path();
  // The domain "auth" is listed as passed and "report" is not; this alone makes the two features
  // below behave differently.
  qvtest::write_file(project / ".kelvory" / "milestone-status.json", R"({"passed_domains": ["auth"]})");
  ordered_json tasks = ordered_json::parse(R"([{"id": 1, "description": "登录页", "milestone_domain": "auth"},
      {"id": 2, "description": "报表", "milestone_domain": "report"}])");
  // Feature 1 has no plan and would normally be skipped. Because its domain has already passed,
  // validation becomes required, and the new task gets id 3, one above the highest.
  auto made = enqueue_validation_task_for_completed(tasks, tasks[0], "feature", project);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["id"], 3);
  EXPECT_EQ(tasks[0]["validation_plan"]["required"], true);
  auto marks = load_milestone_revalidation(project);
  EXPECT_EQ(marks["auth"]["status"], "dirty");
  // The mark holds the feature that made the domain dirty and, separately, the task meant to
  // validate it.
  EXPECT_EQ(marks["auth"]["dirty_feature_ids"], ordered_json::array({1}));
  EXPECT_EQ(marks["auth"]["validation_task_ids"], ordered_json::array({3}));
  EXPECT_FALSE(enqueue_validation_task_for_completed(tasks, tasks[1], "feature", project).has_value())
      << "a domain not passed yet asks for nothing";
  EXPECT_FALSE(load_milestone_revalidation(project).contains("report"));

  // Only "passes" is set; that is enough for the task to count as passed, although it was queued
  // as pending.
  tasks[2]["passes"] = true;
  update_validation_plan_from_validation_task(tasks, tasks[2], true, "", project);
  marks = load_milestone_revalidation(project);
  // Feature 1 was the only dirty one, so removing it turns the domain clean. The ids of the
  // validation tasks are kept.
  EXPECT_EQ(marks["auth"]["status"], "clean");
  EXPECT_EQ(marks["auth"]["dirty_feature_ids"], ordered_json::array());
  EXPECT_EQ(marks["auth"]["validation_task_ids"], ordered_json::array({3}));
}

TEST(ValidationPlan, RevalidationMarks) {
  qvtest::TempDir tmp;
  const fs::path project = tmp.path();
  const fs::path file = milestone_revalidation_path(project).display();
  // The starting entry mixes a number and a text id and has a key the marks do not use, to show
  // that a rewrite loses neither.
  qvtest::write_file(file, R"({"auth": {"status": "dirty", "dirty_feature_ids": [1, "2"], "owner": "me"}})");
  mark_milestone_dirty(project, "auth", 1, ordered_json("v1"));
  // Marking the same feature again changes nothing: [1, "2"] becomes ["2", 1] on the first call
  // and stays so on the second, and "v1" is stored once.
  mark_milestone_dirty(project, "auth", 1, ordered_json("v1"));
  auto entry = load_milestone_revalidation(project)["auth"];
  EXPECT_EQ(entry["dirty_feature_ids"], ordered_json::parse(R"(["2", 1])")) << "moved to the end";
  EXPECT_EQ(entry["validation_task_ids"], ordered_json::array({"v1"}));
  EXPECT_EQ(entry["owner"], "me");
  // The number 2 clears the stored text "2", since ids are compared as text. Feature 1 is left, so
  // the domain stays dirty.
  clear_milestone_dirty_feature(project, "auth", 2);
  entry = load_milestone_revalidation(project)["auth"];
  EXPECT_EQ(entry["status"], "dirty");
  EXPECT_EQ(entry["dirty_feature_ids"], ordered_json::array({1}));
  // An empty domain, a null feature id and a domain without a mark must each leave the file
  // without a new entry.
  mark_milestone_dirty(project, "", 1);
  mark_milestone_dirty(project, "auth", nullptr);
  clear_milestone_dirty_feature(project, "nowhere", 1);
  EXPECT_EQ(load_milestone_revalidation(project).size(), 1u);

  // A file that holds no object is kept aside, never overwritten.
  qvtest::write_file(file, "[1, 2");
  // Broken text reads as no marks instead of raising an error, so callers go on with an empty
  // object.
  EXPECT_EQ(load_milestone_revalidation(project), ordered_json::object());
  // The new mark starts from an empty object, so "ui" is stored even though the old content could
  // not be read.
  mark_milestone_dirty(project, "ui", 4);
  EXPECT_EQ(load_milestone_revalidation(project)["ui"]["dirty_feature_ids"], ordered_json::array({4}));
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("milestone-revalidation.json.broken-", 0) == 0) ++kept;
  // Reading and marking both met the broken file, yet only one copy may be left beside it.
  EXPECT_EQ(kept, 1u);
  // A revalidation mark does not make a domain passed. This project has no milestone-status.json,
  // so the answer is false, as it is for an empty name.
  EXPECT_FALSE(is_milestone_domain_passed(project, "auth"));
  EXPECT_FALSE(is_milestone_domain_passed(project, ""));
}

// A project whose data folder or revalidation file is a link to a folder outside: the marks are
// neither read from nor written to what lies there.
TEST(ValidationPlan, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  const struct {
    const char* name;
    // Each call gets the project folder and returns what it read as text. Marking reads nothing
    // back, so the comma expression returns an empty string after it.
    std::function<std::string(const fs::path&)> call;
  } cases[] = {
      {"read", [](const fs::path& p) { return load_milestone_revalidation(p).dump(); }},
      {"mark", [](const fs::path& p) { return mark_milestone_dirty(p, "auth", 1), std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(".kelvory/milestone-revalidation.json", {.call = c.call});
  }
}

}  // namespace
}  // namespace quorvanel
