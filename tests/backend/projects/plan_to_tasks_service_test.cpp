// Plan conversion: task ids of both queues, the task record with its contract and validation
// plan, the git baseline of a real repository, repeated conversion, refused plans and lists.
#include "backend/projects/plan_to_tasks_service.h"

#include <gtest/gtest.h>

#include "backend/projects/plan_service.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/child_process.h"
#include "backend/utils/error_kinds.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Converts plans into tasks inside a temporary project and checks the result in three places: the
// returned tasks, the raw list file, and the plan as stored afterwards. A plan has to be approved
// first; conversion then appends a task for each step that is neither completed nor converted,
// writes the task id back to the step and moves the plan to in_progress. Numbers identify tasks in
// the feature list, text ids built from issues those in the issue list. One test runs real git
// commands to compare the captured baseline.
class PlanConversion : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project() / ".kelvory"); }
  fs::path project() const { return tmp_.path() / "proj"; }
  fs::path list_file(const char* name) const { return project() / ".kelvory" / name; }
  ordered_json stored(const char* name) const { return ordered_json::parse(qvtest::read_file(list_file(name))); }

  // The source also serves as source_type. For plans of the source "issue", source_ref carries the
  // issue ids that the tasks are linked to.
  std::string approved_plan(const std::string& title, ordered_json steps, const std::string& source = "manual",
                            const std::string& source_ref = "") {
    auto plan = create_plan(project(), NewPlan{.title = title, .steps = std::move(steps), .source = source,
                                               .source_type = source, .source_ref = source_ref});
    std::string id = plan["plan_id"];
    approve_plan(project(), id);
    return id;
  }
  void git(const std::vector<std::string>& args) {
    // The identity is passed on the command line so that a commit works on a machine without a git
    // configuration.
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv, {.cwd = project(), .timeout = std::chrono::seconds(20)});
    // A failed ASSERT returns from this helper alone, which is why it has to be void; the calling
    // test goes on.
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  }

  qvtest::TempDir tmp_;
};

TEST_F(PlanConversion, FeatureTasksWithContractAndValidationPlan) {
  // One id is a number and the other text. Looking at numbers alone would give 6, but the "7"
  // counts too, so the new tasks start at 8.
  qvtest::write_file(list_file("feature-list.json"), R"([{"id": 5, "description": "old"}, {"id": "7"}])");
  std::string id = approved_plan("Login", ordered_json::parse(R"([
      {"title": "页面", "description": "登录页", "scope_files": ["web/login.tsx"], "scope_modules": ["web"],
       "acceptance_criteria": ["页面可提交", "错误提示"]},
      {"title": "T", "description": "D"},
      {"title": "done already", "status": "completed"},
      {"title": "tests", "acceptance_criteria": ["单元测试通过"]}])"));
  auto made = convert_plan_to_tasks(project(), id);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]["id"], 8) << "after the largest id, also when it is stored as text";
  EXPECT_EQ(made[1]["id"], 9);
  EXPECT_EQ(made[2]["id"], 10);

  auto contract = made[0]["exec_contract"];
  std::string contract_id = contract["contract_id"];
  // The rest of the id is not pinned, so the field is taken out before the contract is compared as
  // a whole.
  EXPECT_EQ(contract_id.rfind("ec-plan-8-", 0), 0u);
  contract.erase("contract_id");
  EXPECT_EQ(contract, ordered_json::parse(R"({"source": "plan", "plan_id": "plan-login", "plan_step_id": "s1",
      "scope": {"files": ["web/login.tsx"], "modules": ["web"]}, "acceptance": ["页面可提交", "错误提示"],
      "baseline_sha": "", "pre_existing_dirty": []})")) << "the folder is no git repository";
  auto first = made[0];
  first.erase("exec_contract");
  EXPECT_EQ(first, ordered_json::parse(R"({"id": 8, "description": "页面", "steps": ["登录页"], "category": "plan",
      "priority": 1, "depends_on": [], "passes": false, "source": "manual", "source_type": "manual",
      "plan_id": "plan-login", "plan_step_id": "s1", "queue": "feature",
      "validation_plan": {"required": true, "status": "missing", "evidence": [], "task_ids": []}})"));
  // The step states no criteria, so its title and description take their place.
  EXPECT_EQ(made[1]["exec_contract"]["acceptance"], ordered_json::parse(R"(["完成: T", "D"])"));
  EXPECT_EQ(made[1]["validation_plan"]["status"], "skipped");
  EXPECT_EQ(made[2]["validation_plan"]["status"], "skipped") << "单元测试通过 needs no business validation";
  // Step ids keep their position in the plan: the third step makes no task, and the third task
  // still points to s4.
  EXPECT_EQ(made[2]["plan_step_id"], "s4");

  auto list = stored("feature-list.json");
  // The two existing entries stay in front and the three new ones follow.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4], made[2]);
  auto plan = *get_plan(project(), id);
  EXPECT_EQ(plan["status"], "in_progress");
  EXPECT_EQ(plan["steps"][0]["task_id"], 8);
  EXPECT_TRUE(plan["steps"][2]["task_id"].is_null()) << "completed steps are never converted";
  EXPECT_EQ(plan["steps"][3]["task_id"], 10);
  EXPECT_EQ(plan["affected_files"], ordered_json::array({"web/login.tsx"}));

  // A second conversion makes nothing and leaves list and plan as they are.
  std::string before = qvtest::read_file(list_file("feature-list.json"));
  // The steps already carry task ids, so nothing is left to convert. A plan that is in_progress is
  // accepted here, unlike a draft or a completed one.
  EXPECT_TRUE(convert_plan_to_tasks(project(), id).empty());
  EXPECT_EQ(qvtest::read_file(list_file("feature-list.json")), before);
  EXPECT_EQ((*get_plan(project(), id))["status"], "in_progress");

  std::string other = approved_plan("Other", ordered_json::parse(R"([{"title": "a"}])"));
  // Without the file there is no largest id to continue from, which shows that ids come from the
  // list and not from a counter kept elsewhere.
  fs::remove(list_file("feature-list.json"));
  EXPECT_EQ(convert_plan_to_tasks(project(), other, std::string("feature"))[0]["id"], 1) << "an empty list starts at 1";
}

TEST_F(PlanConversion, IssueQueueIds) {
  const std::string issue = "issue_20260523_154544_813";
  NewIssue record;
  record.source = "user";
  record.title = "登录失败";
  std::string real_issue = create_issue(project(), record)["id"];
  std::string a = approved_plan("Fix A", ordered_json::parse(R"([{"step_id": "s1", "title": "fix"}])"), "issue", real_issue);
  auto made = convert_plan_to_tasks(project(), a);
  ASSERT_EQ(made.size(), 1u);
  // The id joins the issue and the step id with an underscore. No queue is named, so the plan's
  // source chooses the issue list.
  EXPECT_EQ(made[0]["id"], real_issue + "_s1");
  EXPECT_EQ(made[0]["issue_ids"], ordered_json::array({real_issue}));
  EXPECT_EQ(made[0]["queue"], "issue");
  // The step has no acceptance criteria, yet validation is required in this queue.
  EXPECT_EQ(made[0]["validation_plan"]["required"], true);
  EXPECT_EQ(made[0]["source_type"], "issue");
  // Conversion also changes the linked issue, and the plan records which issues it belongs to.
  EXPECT_EQ((*get_issue(project(), real_issue))["status"], "executing");
  EXPECT_EQ((*get_plan(project(), a))["issue_ids"], ordered_json::array({real_issue}));

  std::string b = approved_plan("Fix B", ordered_json::parse(R"([{"step_id": "s1", "title": "fix"}])"), "issue", issue);
  std::string c = approved_plan("Fix C", ordered_json::parse(R"([{"step_id": "s1", "title": "fix"}])"), "issue", issue);
  EXPECT_EQ(convert_plan_to_tasks(project(), b)[0]["id"], issue + "_s1");
  // Plans B and C share issue and step id, so both would get the same task id; the second gets _1
  // appended.
  EXPECT_EQ(convert_plan_to_tasks(project(), c)[0]["id"], issue + "_s1_1");

  // A conversation plan sent to the issue queue gets a new issue-style id and no issues.
  std::string talk = approved_plan("Talk", ordered_json::parse(R"([{"title": "x"}, {"title": "y"}])"), "conversation", "win_1");
  // The name is accepted with spaces and capitals and means the issue queue, as "product" below
  // means the feature list.
  made = convert_plan_to_tasks(project(), talk, std::string(" Engineering "));
  ASSERT_EQ(made.size(), 2u);
  for (const auto& task : made) {
    EXPECT_EQ(task["id"].get<std::string>().rfind("issue_", 0), 0u);
    EXPECT_FALSE(task.contains("issue_ids"));
  }
  // Both ids are made within one call, so a time alone might not tell them apart.
  EXPECT_NE(made[0]["id"], made[1]["id"]);
  EXPECT_FALSE(fs::exists(list_file("feature-list.json")));

  // An issue plan sent to the feature list keeps its issues on the task but leaves them alone.
  std::string to_feature = approved_plan("Fix D", ordered_json::parse(R"([{"title": "f"}])"), "issue", issue + ", ");
  update_issue(project(), real_issue, {{"status", "pending"}});
  made = convert_plan_to_tasks(project(), to_feature, std::string("product"));
  EXPECT_EQ(made[0]["queue"], "feature");
  // The reference ends with a comma and a space; the empty part after it must not become an issue
  // id.
  EXPECT_EQ(made[0]["issue_ids"], ordered_json::array({issue}));
  EXPECT_EQ(stored("feature-list.json").size(), 1u);
  // One task each from plans A, B and C and two from the conversation plan. The last plan went to
  // the feature list and adds none.
  EXPECT_EQ(stored("issue-task-list.json").size(), 5u);
}

TEST_F(PlanConversion, RefusalsChangeNothing) {
  std::string draft = create_plan(project(), NewPlan{.title = "Draft", .steps = ordered_json::parse(R"([{"title": "a"}])")})["plan_id"];
  std::string ok = approved_plan("Fine", ordered_json::parse(R"([{"title": "a"}])"));
  std::string done = approved_plan("Done", ordered_json::parse(R"([{"title": "a"}])"));
  // An approved plan can't move straight to completed, so it passes through in_progress first.
  update_plan(project(), done, PlanChanges{.status = "in_progress"});
  update_plan(project(), done, PlanChanges{.status = "completed"});
  const struct {
    std::string plan_id;
    // With no value the queue is chosen from the plan's source.
    std::optional<std::string> queue;
    std::string error;
  } cases[] = {
      {"plan-nope", std::nullopt, "Plan not found: plan-nope"},
      {draft, std::nullopt, "Plan must be approved before conversion, current: draft"},
      {done, std::nullopt, "Plan must be approved before conversion, current: completed"},
      {ok, "backlog", "Unknown target_queue: backlog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      convert_plan_to_tasks(project(), c.plan_id, c.queue);
      ADD_FAILURE() << "no error";
    } catch (const InvalidInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(list_file("feature-list.json")));
  // The unknown queue has to be refused before the plan is touched, or it would be in_progress
  // without any tasks.
  EXPECT_EQ((*get_plan(project(), ok))["status"], "approved");

  // A list that does not parse is refused and kept as it is.
  qvtest::write_file(list_file("feature-list.json"), "[{\"id\": 1,");
  // Reading a damaged list as empty would let the next save overwrite the tasks in it, so
  // conversion stops with an error.
  EXPECT_THROW(convert_plan_to_tasks(project(), ok), task_lists::TaskListDamagedError);
  EXPECT_EQ(qvtest::read_file(list_file("feature-list.json")), "[{\"id\": 1,");
  auto plan = *get_plan(project(), ok);
  EXPECT_EQ(plan["status"], "approved");
  // The list has to be accepted before the plan changes; otherwise the step would point to a task
  // that was never stored.
  EXPECT_TRUE(plan["steps"][0]["task_id"].is_null());
}

TEST_F(PlanConversion, BaselineOfAGitRepositoryWithChineseNames) {
  git({"init", "-q"});
  qvtest::write_file(project() / "说明.md", "v1\n");
  qvtest::write_file(project() / "keep.txt", "same\n");
  // The store writes its own files below .kelvory while the test runs. Ignoring that folder keeps
  // them out of the list of changed files.
  qvtest::write_file(project() / ".gitignore", "*.log\n.kelvory/\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "init"});
  qvtest::write_file(project() / "说明.md", "v2\n");
  // A space and Chinese characters in one name: git's usual status output puts such names in
  // quotes or escapes them, but the baseline must hold the plain name.
  qvtest::write_file(project() / "新 文件.txt", "new\n");
  qvtest::write_file(project() / "debug.log", "ignored\n");

  auto head = run_command({"git", "rev-parse", "HEAD"}, {.cwd = project()});
  auto baseline = capture_contract_baseline(project());
  // rev-parse ends its output with a newline, which the baseline leaves off.
  EXPECT_EQ(baseline.baseline_sha + "\n", head.stdout_text);
  // Holds the changed tracked file and the new untracked one; the unchanged keep.txt and the
  // ignored log are absent.
  EXPECT_EQ(baseline.pre_existing_dirty, (std::vector<std::string>{"说明.md", "新 文件.txt"}));

  std::string id = approved_plan("Git", ordered_json::parse(R"([{"title": "a"}])"));
  auto contract = convert_plan_to_tasks(project(), id)[0]["exec_contract"];
  EXPECT_EQ(contract["baseline_sha"], baseline.baseline_sha);
  EXPECT_EQ(contract["pre_existing_dirty"], ordered_json::parse(R"(["说明.md", "新 文件.txt"])"));

  // A folder that doesn't exist gives the same empty baseline as one without a repository, not an
  // error.
  auto missing = capture_contract_baseline(tmp_.path() / "no-such-folder");
  EXPECT_EQ(missing.baseline_sha, "");
  EXPECT_TRUE(missing.pre_existing_dirty.empty());
}

}  // namespace
}  // namespace quorvanel
