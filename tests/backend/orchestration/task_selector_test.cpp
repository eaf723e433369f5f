/*
 * Checks how the next task is picked from a JSON task list, and the exact text that explains each
 * pick. The selectors work on pointers into the list, filter by status, by dependencies met
 * through a set of completed ids and by locked ids, then rank what is left. A pick comes back as a
 * pointer and a message, with a null pointer when nothing fits. Because the pointers refer to the
 * list's own records, the list must outlive them, and they must be collected again after an
 * element is removed.
 */
#include "backend/orchestration/task_selector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvanel::task_selector {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> ids_of(const Tasks& tasks) {
  std::vector<std::string> out;
  for (const auto* task : tasks) out.push_back((*task)["id"].dump());
  return out;
}

// A null pointer means no task was picked, and it has to be tested before the id is read.
std::string chosen(const std::pair<ordered_json*, std::string>& pick) {
  return pick.first ? (*pick.first)["id"].dump() : "none";
}

TEST(TaskSelector, AutomaticStatuses) {
  struct Case {
    ordered_json task;
    bool executable;
  };
  // A missing, empty or unknown status counts as runnable. For pending_retry the limit is 3: a
  // count of 2 or 2.9 still runs, 3 or the text "3" does not, and unreadable text such as "many"
  // does not block the task.
  const Case cases[] = {
      {ordered_json::object(), true},
      {{{"status", ""}}, true},
      {{{"status", "in_progress"}}, true},
      {{{"status", "odd_word"}}, true},
      {{{"status", "completed"}}, false},
      {{{"status", "awaiting_verification"}}, false},
      {{{"status", "pending_retry"}, {"retry_count", 2}}, true},
      {{{"status", "pending_retry"}, {"retry_count", 3}}, false},
      {{{"status", "pending_retry"}, {"retry_count", "3"}}, false},
      {{{"status", "pending_retry"}, {"retry_count", 2.9}}, true},
      {{{"status", "pending_retry"}, {"retry_count", "many"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_auto_executable_status(c.task), c.executable) << c.task.dump();
}

TEST(TaskSelector, RunOrderDependenciesAndTheNextTask) {
  // Ids 2, 10 and 3 share a priority to expose the tie-break, and task 6 has the most urgent
  // priority but waits for an id that is not in the list.
  ordered_json list = ordered_json::parse(R"([
    {"id": 2, "description": "b", "priority": 1},
    {"id": 10, "description": "j", "priority": 1},
    {"id": 3, "description": "c", "priority": 1},
    {"id": 6, "description": "waits", "priority": 0, "depends_on": ["5"]},
    {"id": 7, "description": "later", "priority": 5, "status": "in_progress"}
  ])");
  Tasks tasks = records_of(list);
  // Lower priority numbers come first and ties are ordered by id as text, so 10 precedes 2. Task 6
  // is left out because 5 is not completed.
  EXPECT_EQ(ids_of(get_executable_features(tasks, {})), (std::vector<std::string>{"10", "2", "3", "7"}));
  EXPECT_EQ(ids_of(get_executable_features(tasks, {5})).front(), "6") << "\"5\" is met by the number 5";
  auto pick = get_next_feature_for_agent(tasks, {}, {}, "agent_0");
  EXPECT_EQ(chosen(pick), "7") << "in_progress first";
  EXPECT_EQ(pick.second, "[Agent agent_0] 恢复执行 #7: later");
  EXPECT_EQ(pick.first, &list[4]) << "the list's own record";
  // The parallel variant does not put work in progress first: it takes 10 with priority 1 over the
  // started task 7 with priority 5.
  auto parallel = get_next_feature_for_parallel_agent(tasks, {}, {}, "agent_1", std::nullopt, {});
  EXPECT_EQ(chosen(parallel), "10");
  EXPECT_EQ(parallel.second, "[agent_1] 跨里程碑抢任务 #10: j");
  auto batch = get_next_batch(tasks, {});
  // A task in progress forms a batch by itself, even though three others are ready at a better
  // priority.
  EXPECT_EQ(ids_of(batch.first), (std::vector<std::string>{"7"}));
  // The change reaches tasks without another records_of call, because its pointers refer to these
  // same records and nothing has moved.
  list[4]["status"] = "pending";
  // The third argument holds locked ids. With 10 locked, the choice falls to 2, the next id in
  // text order.
  pick = get_next_feature_for_agent(tasks, {}, {10}, "agent_0");
  EXPECT_EQ(pick.second, "[Agent agent_0] 选择 #2: b (priority=1)");
  batch = get_next_batch(tasks, {});
  EXPECT_EQ(batch.second, "选择 3 个相同优先级任务并行执行（priority=1）:\n  - #10: j\n  - #2: b\n  - #3: c");
  EXPECT_EQ(get_next_feature_for_agent({}, {}, {}, "a").second, "没有可执行的任务");
  EXPECT_EQ(suggest_parallel_tasks(tasks, {}, 2).second, "选择 #10, #2（priority=1, priority=1，可并行执行）");
}

TEST(TaskSelector, MilestoneDomains) {
  ordered_json list = ordered_json::parse(R"([
    {"id": 1, "description": "auth", "priority": 1, "milestone_domain": "auth"},
    {"id": 2, "description": "free", "priority": 2},
    {"id": 3, "description": "shop", "priority": 3, "milestone_domain": "shop"}
  ])");
  Tasks tasks = records_of(list);
  // Falling back to other domains depends on whether the domain has runnable tasks, not on whether
  // they are free. The lock on 1 therefore yields no task, and the message counts 1 although three
  // tasks are runnable.
  auto pick = get_next_feature_for_agent(tasks, {}, {1}, "agent_0", "auth");
  EXPECT_EQ(chosen(pick), "none") << "the domain's one task is locked: nothing else is taken";
  EXPECT_EQ(pick.second, "所有可执行任务都已被其他 agent 锁定（共 1 个）");
  // No task belongs to billing, so the untagged task 2 wins over task 1 despite its weaker
  // priority.
  EXPECT_EQ(chosen(get_next_feature_for_agent(tasks, {}, {}, "agent_0", "billing")), "2") << "untagged preferred";
  // Erasing index 1 removes task 2 and shifts the records behind it, so the old pointers no longer
  // match and are collected again.
  list.erase(1);
  tasks = records_of(list);
  EXPECT_EQ(chosen(get_next_feature_for_agent(tasks, {}, {}, "agent_0", "billing")), "1") << "then all";
  // The agent's own domain comes before priority: task 3 is taken while task 1, with a better
  // priority, is free.
  auto own = get_next_feature_for_parallel_agent(tasks, {}, {}, "agent_2", "shop", {});
  EXPECT_EQ(own.second, "[agent_2] 本里程碑任务 #3: shop");
  // The last argument lists domains the agent must leave alone. It covers both remaining tasks,
  // and "x" has none of its own.
  auto none = get_next_feature_for_parallel_agent(tasks, {}, {}, "agent_2", "x", {"auth", "shop"});
  EXPECT_EQ(none.second, "[agent_2] 无可执行任务");
}

TEST(TaskSelector, DependencyCheck) {
  // T only leads into the loop between A and B and is reported all the same. Task 4 names itself
  // as a number and gets two messages, while task 5 names itself as text and gets only the loop
  // message. The diamond from d through l and r to c reaches c twice without being a loop.
  ordered_json list = ordered_json::parse(R"([
    {"id": "T", "depends_on": ["A"]},
    {"id": "A", "depends_on": ["B"]},
    {"id": "B", "depends_on": ["A"]},
    {"id": 4, "depends_on": [4]},
    {"id": 5, "depends_on": ["5"]},
    {"id": 6, "depends_on": [99]},
    {"id": "c"}, {"id": "l", "depends_on": ["c"]}, {"id": "r", "depends_on": ["c"]},
    {"id": "d", "depends_on": ["l", "r"]}
  ])");
  EXPECT_EQ(validate_dependencies(records_of(list)),
            (std::vector<std::string>{"Feature #T 存在循环依赖", "Feature #A 存在循环依赖", "Feature #B 存在循环依赖",
                                      "Feature #4 不能依赖自己", "Feature #4 存在循环依赖", "Feature #5 存在循环依赖",
                                      "Feature #6 依赖不存在的 feature #99"}));
}

TEST(TaskSelector, SummaryText) {
  ordered_json list = ordered_json::parse(R"([
    {"id": 1, "description": "a", "priority": 1},
    {"id": 2, "description": "b", "priority": 2, "depends_on": [1]}
  ])");
  // Task 1 is still listed although its id is in the completed set: here the set only satisfies
  // dependencies, which is what makes task 2 runnable.
  EXPECT_EQ(format_task_summary(records_of(list), {1}),
            "当前有 2 个可执行任务（依赖已满足）:\n\nPriority 1 (1 个任务):\n  - #1: a\n\nPriority 2 (1 个任务):\n  - #2: b [依赖: #1]");
  EXPECT_EQ(format_task_summary({}, {}), "当前没有可执行的任务（所有任务的依赖都未满足）");
}

}  // namespace
}  // namespace quorvanel::task_selector
