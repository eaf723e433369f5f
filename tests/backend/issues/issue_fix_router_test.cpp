// The fix router on real project folders: the execute-now task and its contract, re-routing
// (shared tasks keep their other issues, a running task is never taken away, a damaged list is
// never replaced), the previous and fallback statuses, affected files kept inside the project,
// and the plan steps.
#include "backend/issues/fixes/issue_fix_router.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using task_lists::TaskList;

class IssueFixRouterTest : public ::testing::Test {
 protected:
  std::string add(const std::string& title, const ojson& extra = ojson::object()) {
    NewIssue issue;
    issue.source = "manual";
    issue.title = title;
    issue.description = title + " 的描述";
    issue.status = "analyzed";
    std::string id = create_issue(p_.dir(), issue)["id"];
    if (!extra.empty()) update_issue(p_.dir(), id, extra);
    return id;
  }
  ojson tasks() { return task_lists::load_list(p_.dir(), TaskList::issue); }
  ojson issue(const std::string& id) { return *get_issue(p_.dir(), id); }

  qvtest::ProjectFixture p_;
};

TEST_F(IssueFixRouterTest, OneIssueBecomesOneExecuteNowTaskWithItsContract) {
  const std::string id = add("按钮无响应", {{"ai_analysis", {{"root_cause", "未绑定事件"},
                                                            {"affected_files", {"src/a.ts", "src/b.ts", "README.md"}}}}});
  ojson routed = route_issue_fix(p_.dir(), {id});
  EXPECT_EQ(routed["route"], "execute_now");
  EXPECT_EQ(routed["issue_ids"], ojson::array({id}));
  ASSERT_EQ(tasks().size(), 1u);
  const ojson task = tasks()[0];
  EXPECT_EQ(task, routed["execute_now"]["task"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : task.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "description", "priority", "passes", "status", "issue_id",
                                            "issue_ids", "source", "source_type", "exec_contract", "validation_plan"}));
  EXPECT_EQ(task["id"], id);
  EXPECT_EQ(task["issue_id"], id);
  EXPECT_EQ(task["description"], "[Issue 修复 · execute_now] 按钮无响应");
  EXPECT_EQ(task["source_type"], "issue_execute_now");
  EXPECT_EQ(task["validation_plan"], (ojson{{"required", true}, {"status", "missing"}, {"evidence", ojson::array()},
                                            {"task_ids", ojson::array()}}));
  const ojson& contract = task["exec_contract"];
  EXPECT_EQ(contract["contract_id"].get<std::string>().rfind("ec-" + id + "-", 0), 0u);
  EXPECT_EQ(contract["scope"]["files"], ojson::array({"src/a.ts", "src/b.ts", "README.md"}));
  EXPECT_EQ(contract["scope"]["modules"], ojson::array({"README.md", "src"}));
  EXPECT_EQ(contract["acceptance"], ojson::array({"修复 issue " + id + "（按钮无响应）并通过受影响模块的现有测试"}));
  EXPECT_EQ(contract["origin_ref"], (ojson{{"type", "issue"}, {"ids", {id}}}));
  EXPECT_EQ(issue(id)["status"], "executing");
  EXPECT_EQ(issue(id)["feature_id"], id);
  EXPECT_EQ(issue(id)["previous_status"], "analyzed");
}

TEST_F(IssueFixRouterTest, ReroutingKeepsOtherIssuesOfASharedTaskAndNeverTakesARunningOne) {
  const std::string a = add("A"), b = add("B"), c = add("C");
  task_lists::save_list(p_.dir(), TaskList::issue,
                        ojson::array({{{"id", a}, {"issue_id", a}, {"issue_ids", {a}}, {"status", "completed"}, {"passes", true}},
                                      {{"id", "shared"}, {"issue_id", ""}, {"issue_ids", {a, b}}, {"status", "pending"}},
                                      {{"id", "other"}, {"issue_id", c}, {"issue_ids", {c}}, {"status", "pending"}}}));
  route_issue_fix(p_.dir(), {a});
  ojson list = tasks();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], "shared");
  EXPECT_EQ(list[0]["issue_ids"], ojson::array({b}));
  EXPECT_EQ(list[1]["id"], "other");
  EXPECT_EQ(list[2]["id"], a);

  // Two issues: one task with a fresh id, "" as issue_id; the shared task is gone with its
  // last issue.
  ojson two = route_issue_fix(p_.dir(), {b, "issue_missing", c});
  const std::string batch = two["execute_now"]["task_id"];
  EXPECT_NE(batch, b);
  EXPECT_NE(batch, c);
  EXPECT_EQ(two["issue_ids"], ojson::array({b, c}));
  list = tasks();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[1]["id"], batch);
  EXPECT_EQ(list[1]["issue_id"], "");
  EXPECT_EQ(list[1]["issue_ids"], ojson::array({b, c}));
  EXPECT_EQ(list[1]["description"], "[Issue 修复 · execute_now] B；C");

  // The engine works on the batch task: routing one of its issues is refused, nothing moves.
  task_lists::modify_list(p_.dir(), TaskList::issue, [](ojson& t) {
    t[1]["status"] = "in_progress";
    return true;
  });
  update_issue(p_.dir(), b, {{"status", "failed"}});
  const std::string before = qvtest::read_file(task_lists::list_path(p_.dir(), TaskList::issue));
  EXPECT_THROW(route_issue_fix(p_.dir(), {b}), IssueTaskBusyError);
  EXPECT_THROW(remove_issue_tasks(p_.dir(), b), IssueTaskBusyError);
  EXPECT_EQ(qvtest::read_file(task_lists::list_path(p_.dir(), TaskList::issue)), before);
  EXPECT_EQ(issue(b)["status"], "failed");
}

TEST_F(IssueFixRouterTest, RefusalsAndADamagedListThatIsNeverReplaced) {
  EXPECT_THROW(
      {
        try {
          route_issue_fix(p_.dir(), {});
        } catch (const InvalidInputError& e) {
          EXPECT_STREQ(e.what(), "issue_ids is empty");
          throw;
        }
      },
      InvalidInputError);
  try {
    route_issue_fix(p_.dir(), {"issue_nope"});
    ADD_FAILURE() << "routed an unknown issue";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "no valid issues resolved from issue_ids");
  }
  const std::string id = add("A");
  p_.write(".kelvory/issue-task-list.json", "[{\"id\": \"x\", broken");
  EXPECT_THROW(route_issue_fix(p_.dir(), {id}), task_lists::TaskListDamagedError);
  EXPECT_EQ(qvtest::read_file(p_.dir() / ".kelvory/issue-task-list.json"), "[{\"id\": \"x\", broken");
  EXPECT_EQ(issue(id)["status"], "analyzed");
  remove_issue_tasks(p_.dir(), id);  // logged, not raised
  EXPECT_EQ(load_issue_tasks(p_.dir()), ojson::array());

  // Eleven issues still make one task; a task of no routed issue stays as it was.
  p_.write(".kelvory/issue-task-list.json", R"([{"id": "other", "issue_ids": ["issue_x"]}])");
  std::vector<std::string> many;
  for (int i = 0; i < 11; ++i) many.push_back(add("I" + std::to_string(i)));
  route_issue_fix(p_.dir(), many);
  ASSERT_EQ(tasks().size(), 2u);
  EXPECT_EQ(tasks()[0], (ojson{{"id", "other"}, {"issue_ids", {"issue_x"}}}));
  EXPECT_EQ(tasks()[1]["issue_ids"].size(), 11u);
}

TEST_F(IssueFixRouterTest, PreviousAndFallbackStatuses) {
  struct Case {
    const char* name;
    ojson fields;
    ojson previous_after_routing;
    const char* fallback;
  };
  const std::vector<Case> cases = {
      {"analyzed, nothing else", {{"status", "analyzed"}}, "analyzed", "pending"},
      {"executing with plan_ready before", {{"status", "executing"}, {"previous_status", "plan_ready"}}, "plan_ready", "plan_ready"},
      {"queued without a durable previous", {{"status", "queued_for_fix"}, {"previous_status", "fixing"}}, nullptr, "pending"},
      {"a plan wins", {{"status", "failed"}, {"plan_id", "plan-x"}, {"previous_status", "wontfix"}}, "wontfix", "plan_ready"},
      {"executing before, nothing else", {{"status", "pending"}, {"previous_status", "executing"}}, "pending", "pending"},
      {"a suggestion", {{"status", "queued_for_fix"}, {"previous_status", nullptr}, {"fix_suggestion", "加锁"}}, nullptr, "analyzed"},
  };
  for (const auto& c : cases) {
    const std::string id = add(c.name);
    update_issue(p_.dir(), id, c.fields);
    EXPECT_EQ(fallback_issue_status(issue(id)), c.fallback) << c.name;
    route_issue_fix(p_.dir(), {id});
    EXPECT_EQ(issue(id)["previous_status"], c.previous_after_routing) << c.name;
  }
}

TEST_F(IssueFixRouterTest, AffectedFilesStayInsideTheProjectAndShapeThePlanSteps) {
  const std::string root = p_.dir().string();
  const ojson issue_record = {
      {"id", "issue_1"},
      {"title", "登录失败"},
      {"description", "提交后报错"},
      {"fix_suggestion", nullptr},
      {"ai_analysis",
       {{"root_cause", "空指针"},
        {"fix_suggestion", "判空"},
        {"affected_files", {"./src/a.ts", root + "/src/b.ts", "/etc/passwd", "../outside.txt", "src/../src/a.ts",
                            "src\\c.ts", "", 7, root + "/../x"}}}}};
  EXPECT_EQ(issue_affected_files(issue_record, p_.dir()), (std::vector<std::string>{"src/a.ts", "src/b.ts", "src/c.ts"}));
  const ojson own = {{"id", "issue_2"}, {"title", "T"}, {"description", ""}, {"affected_files", {"docs/x.md"}},
                     {"ai_analysis", {{"affected_files", {"ignored.md"}}}}};
  EXPECT_EQ(issue_affected_files(own, p_.dir()), (std::vector<std::string>{"docs/x.md"}));

  ojson steps = build_issue_plan_steps(ojson::array({issue_record, {{"id", "issue_3"}, {"title", "无文件"}, {"description", "d"}}}),
                                       p_.dir());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["step_id"], "s1");
  EXPECT_EQ(steps[0]["title"], "修复 issue issue_1：登录失败");
  EXPECT_EQ(steps[0]["description"], "提交后报错\n根因：空指针\n修复建议：判空\n涉及文件：src/a.ts, src/b.ts, src/c.ts");
  EXPECT_EQ(steps[0]["scope_files"], ojson::array({"src/a.ts", "src/b.ts", "src/c.ts"}));
  EXPECT_EQ(steps[0]["acceptance_criteria"], ojson::array({"Issue issue_1 修复验证通过"}));
  EXPECT_EQ(steps[1]["step_id"], "s2");
  EXPECT_EQ(steps[1]["description"], "d");
  EXPECT_FALSE(steps[1].contains("scope_files"));
  ojson contract = build_issue_exec_contract("t", ojson::array({steps[1]}), p_.dir());
  EXPECT_EQ(contract["scope"], (ojson{{"files", ojson::array()}, {"modules", ojson::array()}}));
}

}  // namespace
}  // namespace quorvanel
