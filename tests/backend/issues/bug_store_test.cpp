// The bug store: ids from the day's highest sequence (a delete never lets one repeat), the
// list filters and order, a damaged file kept aside rather than overwritten, the requirement
// text, and the bug task list (ids, passed tasks kept).
#include "backend/issues/bugs/bug_store.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/foundation/stores/task_lists.h"
#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

SystemTime local_noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

ojson ids(std::initializer_list<const char*> list) {
  ojson out = ojson::array();
  for (const char* id : list) out.push_back({{"id", id}});
  return out;
}

TEST(BugIds, TheDaysHighestSequencePlusOne) {
  const SystemTime day = local_noon(2026, 12, 18);
  struct Case {
    const char* name;
    ojson reports;
    const char* expected;
  } cases[] = {
      {"first of the day", ojson::array(), "bug_20261218_001"},
      {"third of the day", ids({"bug_20261218_001", "bug_20261218_002"}), "bug_20261218_003"},
      {"other days do not count", ids({"bug_20261217_009", "bug_20261218_001"}), "bug_20261218_002"},
      {"a gap left by a delete", ids({"bug_20261218_001", "bug_20261218_003"}), "bug_20261218_004"},
      {"odd ids ignored", ids({"bug_20261218_x", "bug_20261218_", "issue_20261218_007"}), "bug_20261218_001"},
      {"past 999", ids({"bug_20261218_999"}), "bug_20261218_1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_bug_id(c.reports, day), c.expected);
  }
}

TEST(BugStore, IdsNeverRepeatAfterADelete) {
  qvtest::ProjectFixture p;
  const SystemTime day = local_noon(2026, 12, 18);
  for (int i = 0; i < 3; ++i) create_bug_report(p.dir(), NewBug{.title = "b" + std::to_string(i)}, day);
  ASSERT_TRUE(delete_bug_report(p.dir(), "bug_20261218_002"));
  EXPECT_FALSE(delete_bug_report(p.dir(), "bug_20261218_002"));
  const ojson fourth = create_bug_report(p.dir(), NewBug{.title = "b3"}, day);
  EXPECT_EQ(fourth["id"], "bug_20261218_004") << "the count (3) would give an id still in use";
  EXPECT_EQ(create_bug_report(p.dir(), NewBug{.title = "next day"}, local_noon(2026, 12, 19))["id"], "bug_20261219_001");

  std::vector<std::string> keys;
  for (const auto& [key, value] : fourth.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "title", "description", "screenshots", "status", "fix_mode",
                                            "scheduled_at", "ai_analysis", "feature_id", "issue_id", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(fourth["status"], "pending");
  EXPECT_EQ(fourth["source"], "dev");
}

TEST(BugStore, ListFiltersNewestFirstAndUpdates) {
  qvtest::ProjectFixture p;
  auto add = [&](const std::string& source, int day) {
    return create_bug_report(p.dir(), NewBug{.source = source, .title = source}, local_noon(2026, 12, day))["id"]
        .get<std::string>();
  };
  const std::string old_uat = add("uat", 10), dev = add("dev", 11), new_uat = add("uat", 12), other_uat = add("uat", 13);
  update_bug_report(p.dir(), old_uat, {{"status", "failed"}});
  update_bug_report(p.dir(), new_uat, {{"status", "failed"}});
  update_bug_report(p.dir(), dev, {{"status", "failed"}});
  ojson found = list_bug_reports(p.dir(), std::string("uat"), std::string("failed"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["id"], new_uat);
  EXPECT_EQ(found[1]["id"], old_uat);
  EXPECT_EQ(list_bug_reports(p.dir()).size(), 4u);
  EXPECT_EQ(list_bug_reports(p.dir())[0]["id"], other_uat);
  EXPECT_FALSE(update_bug_report(p.dir(), "bug_missing", {{"status", "x"}}));
  EXPECT_NE((*get_bug_report(p.dir(), dev))["updated_at"], (*get_bug_report(p.dir(), dev))["created_at"]);
}

TEST(BugStore, ADamagedFileReadsEmptyAndIsSetAsideBeforeTheNextWrite) {
  qvtest::ProjectFixture p;
  p.write(".kelvory/bug-reports.json", "{\"reports\": [trunc");
  EXPECT_EQ(list_bug_reports(p.dir()), ojson::array());
  EXPECT_EQ(qvtest::read_file(bug_reports_path(p.dir()).resolved()), "{\"reports\": [trunc") << "a read changes nothing";
  create_bug_report(p.dir(), NewBug{.title = "new"});
  EXPECT_EQ(list_bug_reports(p.dir()).size(), 1u);
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(p.dir() / ".kelvory"))
    if (entry.path().filename().string().rfind("bug-reports.json.broken-", 0) == 0)
      kept = qvtest::read_file(entry.path()) == "{\"reports\": [trunc";
  EXPECT_TRUE(kept) << "what failed to load is kept";
}

TEST(BugStore, RequirementTextAndBugTasks) {
  const ojson bug = {{"id", "bug_1"},
                     {"title", "崩溃"},
                     {"description", "打开即崩"},
                     {"ai_analysis", {{"root_cause", "空指针"}, {"fix_suggestion", "判空"}, {"affected_files", {"a.c", "b.c"}}}}};
  EXPECT_EQ(bug_requirement_text(bug), "[Bug修复] 崩溃\n问题描述: 打开即崩\n根因分析: 空指针\n修复方案: 判空\n涉及文件: a.c, b.c");
  EXPECT_EQ(bug_requirement_text({{"id", "b"}, {"title", "T"}, {"description", "D"}, {"ai_analysis", nullptr}}),
            "[Bug修复] T\n问题描述: D");

  qvtest::ProjectFixture p;
  task_lists::save_list(p.dir(), task_lists::TaskList::bug,
                        ojson::array({{{"id", 5}, {"bug_id", "bug_1"}, {"passes", true}},
                                      {{"id", 2}, {"bug_id", "bug_1"}, {"passes", false}},
                                      {{"id", 3}, {"bug_id", "bug_2"}}}));
  EXPECT_EQ(write_bug_task(p.dir(), bug), 6);
  ojson tasks = task_lists::load_list(p.dir(), task_lists::TaskList::bug);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2]["id"], 6);
  EXPECT_EQ(tasks[2]["category"], "bugfix");
  remove_bug_tasks(p.dir(), "bug_1");
  tasks = task_lists::load_list(p.dir(), task_lists::TaskList::bug);
  ASSERT_EQ(tasks.size(), 2u) << "the passed task stays";
  EXPECT_EQ(tasks[0]["id"], 5);
  EXPECT_EQ(tasks[1]["id"], 3);
}

}  // namespace
}  // namespace quorvanel
