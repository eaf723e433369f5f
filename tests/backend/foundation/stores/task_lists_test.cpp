// The task list store: the forms a list file is read in, ids compared as text, a damaged
// file refused by every writer (never replaced by an empty list) until it is moved aside,
// parallel writers that lose nothing, and the task-record rules.
#include "backend/foundation/stores/task_lists.h"

#include <nlohmann/json.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "backend/utils/utf8.h"
#include "tests/support/fresh_home.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel::task_lists {
namespace {

using nlohmann::ordered_json;

// Reading is lenient: a missing file, broken JSON or the wrong shape gives an empty list, and
// array entries that are not objects are dropped. An object without a features list counts as one
// task if it has an id.
TEST(LoadFeatures, StoredForms) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    const char* expected;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "[]"},
      {"array keeps objects only", R"(["text", {"id": "a"}, 3, null])", R"([{"id": "a"}])"},
      {"object with features", R"({"features": [{"id": "a"}, {"id": "b"}], "version": 2})",
       R"([{"id": "a"}, {"id": "b"}])"},
      {"single task with id", R"({"id": "only", "status": "pending"})", R"([{"id": "only", "status": "pending"}])"},
      {"object with neither", R"({"name": "x"})", "[]"},
      {"features that are no list", R"({"features": {"id": "a"}})", "[]"},
      {"not JSON", "[{", "[]"},
      {"a number", "42", "[]"},
  };
  qvtest::TempDir tmp;
  auto path = tmp / "feature-list.json";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the previous case's file so that the missing-file case really has none; removing a
    // file that is not there is no error.
    std::filesystem::remove(path);
    if (tc.text) qvtest::write_file(path, *tc.text);
    EXPECT_EQ(load_features(path), ordered_json::parse(tc.expected));
  }
  qvtest::write_file(path, "[{\"id\": \"\xff\"}]");
  // The byte 0xff cannot occur in UTF-8. Such a file throws instead of reading as empty, unlike
  // the other unreadable forms above.
  EXPECT_THROW(load_features(path), Utf8DecodeError);
}

// Gives each test its own project folder and the path of its feature list.
class TaskListStore : public ::testing::Test {
 protected:
  std::filesystem::path project() const { return tmp_.path(); }
  std::filesystem::path file() const { return list_path(project(), TaskList::feature); }
  // Parses the file directly instead of through the store, so a lenient reader cannot hide what
  // was really written.
  ordered_json stored() const { return ordered_json::parse(qvtest::read_file(file())); }
  qvtest::TempDir tmp_;
};

TEST_F(TaskListStore, ListFilesAndQueues) {
  // The queue name cannot be had by cutting one fixed ending off the file name: feature-list.json
  // goes with feature, but chat-execute-task-list.json with chat.
  const std::pair<TaskList, std::pair<const char*, const char*>> lists[] = {
      {TaskList::feature, {"feature-list.json", "feature"}},
      {TaskList::issue, {"issue-task-list.json", "issue"}},
      {TaskList::bug, {"bug-task-list.json", ""}},
      {TaskList::chat, {"chat-execute-task-list.json", "chat"}},
  };
  for (const auto& [list, names] : lists) {
    SCOPED_TRACE(names.first);
    EXPECT_EQ(file_name(list), names.first);
    EXPECT_EQ(queue_name(list), names.second);
    EXPECT_EQ(list_path(project(), list), project() / ".kelvory" / names.first);
  }
}

TEST_F(TaskListStore, ObjectFormIsReadAsTheListAndWrittenBackAsTheArray) {
  qvtest::write_file(file(), R"({"features": [{"id": 1, "description": "登录", "status": "pending"}], "version": 2})");
  EXPECT_EQ(load_list(project(), TaskList::feature), ordered_json::parse(R"([{"id": 1, "description": "登录", "status": "pending"}])"));
  // The callback edits the tasks in place, and its return value decides whether the file is
  // written; modify_list passes that answer on.
  bool wrote = modify_list(project(), TaskList::feature, [](ordered_json& tasks) {
    tasks[0]["status"] = "in_progress";
    return true;
  });
  EXPECT_TRUE(wrote);
  // Compares the exact text: the wrapper object and its version are gone, the id is still a
  // number, Chinese text is not escaped, the indent is two spaces and no newline ends the file.
  EXPECT_EQ(qvtest::read_file(file()),
            "[\n  {\n    \"id\": 1,\n    \"description\": \"登录\",\n    \"status\": \"in_progress\"\n  }\n]");
}

TEST_F(TaskListStore, ModifyWithoutAChangeLeavesTheFileAlone) {
  const std::string text = R"({"features": [{"id": 1}]})";
  qvtest::write_file(file(), text);
  // Returning false must not even rewrite the object form as an array, so the old text has to come
  // back unchanged.
  EXPECT_FALSE(modify_list(file(), [](ordered_json&) { return false; }));
  EXPECT_EQ(qvtest::read_file(file()), text);
  // A missing list starts empty; a blank file counts as empty too.
  auto chat = list_path(project(), TaskList::chat);
  modify_list(chat, [](ordered_json& tasks) {
    EXPECT_EQ(tasks, ordered_json::array());
    tasks.push_back({{"id", 1}});
    return true;
  });
  EXPECT_EQ(ordered_json::parse(qvtest::read_file(chat)), ordered_json::parse(R"([{"id": 1}])"));
  // Blank text is not valid JSON, yet it counts as an empty list and not as damage, so writers may
  // go on.
  qvtest::write_file(chat, "  \n");
  EXPECT_EQ(read_list_for_update(chat), ordered_json::array());
}

TEST_F(TaskListStore, DamagedFilesAreRefusedByEveryWriterUntilMovedAside) {
  // A reader takes most of these as an empty list. A writer doing the same would replace the
  // stored tasks with almost nothing, so each form has to be refused.
  const char* damaged[] = {
      "[{\"id\": 1, \"description\": \"登录\"}, {\"id\": 2, \"descr",  // cut off by a crash
      "{\"name\": \"not a list\"}",
      "{\"features\": {\"id\": 1}}",
      "42",
      "[{\"id\": \"\xff\"}]",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    qvtest::write_file(file(), text);
    // Stays false because the refusal comes before the callback runs. The callback would return
    // true, so a store that did call it would also be asked to write.
    bool called = false;
    EXPECT_THROW(modify_list(file(), [&](ordered_json&) { return called = true; }), TaskListDamagedError);
    EXPECT_FALSE(called);
    // save_list replaces the whole list and needs nothing from the old one, but it still checks
    // the existing file first.
    EXPECT_THROW(save_list(file(), ordered_json::array()), TaskListDamagedError);
    EXPECT_EQ(qvtest::read_file(file()), text) << "the stored bytes stay";
  }
  // The refusal names the file and says nothing was written.
  qvtest::write_file(file(), damaged[0]);
  try {
    save_list(file(), ordered_json::array());
    ADD_FAILURE() << "no refusal";
  } catch (const TaskListDamagedError& e) {
    EXPECT_NE(std::string(e.what()).find("feature-list.json"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("已拒绝写入"), std::string::npos);
  }
  // Readers see no tasks in it, as before.
  EXPECT_EQ(load_features(file()), ordered_json::array());

  // Moving aside keeps the bytes under a new name and returns that path. The old name is then
  // free, so the next save starts as if no list had existed.
  auto aside = set_damaged_list_aside(file());
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(qvtest::read_file(*aside), damaged[0]);
  EXPECT_NE(aside->filename().string().find("feature-list.json.broken-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file()));
  save_list(file(), ordered_json::parse(R"([{"id": 1}])"));
  EXPECT_EQ(stored(), ordered_json::parse(R"([{"id": 1}])"));
  EXPECT_FALSE(set_damaged_list_aside(file()).has_value()) << "a readable list is not moved";
}

TEST_F(TaskListStore, AFailedChangeWritesNothing) {
  save_list(file(), ordered_json::parse(R"([{"id": 1}])"));
  // The task is added before the throw, so the change exists only in memory. The exception reaches
  // the caller and the stored list keeps its one task.
  EXPECT_THROW(modify_list(file(), [](ordered_json& tasks) -> bool {
                 tasks.push_back({{"id", 2}});
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(stored(), ordered_json::parse(R"([{"id": 1}])"));
  // Only an array can be saved; an object is refused before the file is touched.
  EXPECT_THROW(save_list(file(), ordered_json::object()), std::invalid_argument);
  EXPECT_EQ(stored(), ordered_json::parse(R"([{"id": 1}])"));
}

// Reading, changing and writing must happen as one step under the lock. Otherwise both threads
// could read the same list, and the later write would drop the other's task.
TEST_F(TaskListStore, TwoThreadsAddingTasksLoseNone) {
  constexpr int kPerThread = 60;
  auto add = [&](int offset) {
    for (int i = 0; i < kPerThread; ++i)
      modify_list(file(), [&](ordered_json& tasks) {
        tasks.push_back({{"id", offset + i}});
        return true;
      });
  };
  // The offsets keep the ids apart, 0 to 59 and 1000 to 1059, so a missing id shows which thread
  // lost a task.
  std::thread a(add, 0), b(add, 1000);
  a.join();
  b.join();
  ordered_json tasks = stored();
  EXPECT_EQ(tasks.size(), 2u * kPerThread);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_NE(find_task(tasks, i), nullptr) << i;
    EXPECT_NE(find_task(tasks, 1000 + i), nullptr) << 1000 + i;
  }
  // Only the list and its lock file: no temporary file is left behind.
  EXPECT_EQ(qvtest::entries_in(file().parent_path()), 2u);
}

TEST(TaskRecords, IdsCompareAsText) {
  ordered_json tasks = ordered_json::parse(R"([{"id": 7, "description": "a"}, {"id": "issue_1", "description": "b"}])");
  // The number 7 and the text 7 are the same id, but 07 is not, since the texts differ even though
  // the values agree. A null id does not count as 0.
  EXPECT_TRUE(same_task_id(7, "7"));
  EXPECT_FALSE(same_task_id(7, "07"));
  EXPECT_FALSE(same_task_id(nullptr, 0));
  // find_task returns a null pointer when no task has the id, so this has to hold before the
  // result is dereferenced below.
  ASSERT_NE(find_task(tasks, "7"), nullptr);
  EXPECT_EQ((*find_task(tasks, "7"))["description"], "a");
  EXPECT_EQ((*find_task(tasks, "issue_1"))["description"], "b");
  EXPECT_EQ(find_task(tasks, 8), nullptr);
  EXPECT_EQ(task_id_text(7), "7");
  EXPECT_EQ(task_id_text(nullptr), "");
}

TEST(TaskRecords, NumericIdsCountTheirTextFormsToo) {
  // Text may have spaces around the digits, and 3.0 counts as 3. Fractions, negative numbers,
  // booleans and text with other characters give no number.
  const struct {
    ordered_json id;
    std::optional<long long> number;
  } cases[] = {
      {5, 5}, {"7", 7}, {" 12 ", 12}, {3.0, 3}, {3.5, std::nullopt}, {"07x", std::nullopt},
      {"-2", std::nullopt}, {"issue_1", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    EXPECT_EQ(whole_number_id(c.id), c.number);
  }
  // The next id is one above the highest whole number, with ids stored as text included: 5 and "7"
  // give 8. Skipping the text form would give 6, and 7 would then be handed out again before long.
  EXPECT_EQ(next_numeric_id(ordered_json::parse(R"([{"id": 5}, {"id": "7"}, {"id": "x"}, {"title": "no id"}])")), 8);
  // Ids that are not numbers do not count, so numbering starts at 1.
  EXPECT_EQ(next_numeric_id(ordered_json::parse(R"([{"id": "a"}])")), 1);
  EXPECT_EQ(next_numeric_id(ordered_json::array()), 1);
}

TEST(TaskRecords, StatusRules) {
  struct Case {
    const char* task;
    const char* status;
    bool milestone_final;
    bool in_progress_totals;
  };
  // A missing or null status reads as pending. The two rules are not opposites: completed is final
  // and counts toward progress, while blocked is neither; failed, wontfix and cancelled are final
  // but do not count.
  const Case cases[] = {
      {R"({"id": 1})", "pending", false, true},
      {R"({"id": 1, "status": null})", "pending", false, true},
      {R"({"id": 1, "status": "completed", "passes": true})", "completed", true, true},
      {R"({"id": 1, "status": "awaiting_verification", "passes": "true"})", "awaiting_verification", false, true},
      {R"({"id": 1, "status": "failed"})", "failed", true, false},
      {R"({"id": 1, "status": "wontfix"})", "wontfix", true, false},
      {R"({"id": 1, "status": "cancelled"})", "cancelled", true, false},
      {R"({"id": 1, "status": "blocked"})", "blocked", false, false},
      {R"({"id": 1, "status": "pending_retry"})", "pending_retry", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto task = ordered_json::parse(c.task);
    EXPECT_EQ(task_status(task), c.status);
    EXPECT_EQ(is_milestone_final(task), c.milestone_final);
    EXPECT_EQ(counts_toward_progress(task), c.in_progress_totals);
  }
  // Statuses are matched whole: pending_retry belongs to the session although plain pending does
  // not.
  for (auto s : {"failed", "completed", "in_progress", "pending_retry", "awaiting_verification"})
    EXPECT_TRUE(is_session_owned_status(s)) << s;
  for (auto s : {"pending", "blocked", "wontfix", "cancelled", "done"}) EXPECT_FALSE(is_session_owned_status(s)) << s;
}

TEST(TaskRecords, TitlesAndIssueLinks) {
  // The order is title, name, description, then the first step. A title of spaces alone counts as
  // unset, so the name is used here.
  EXPECT_EQ(task_display_title(ordered_json::parse(R"({"title": " ", "name": "名称", "description": "d"})")), "名称");
  EXPECT_EQ(task_display_title(ordered_json::parse(R"({"description": "描述"})")), "描述");
  EXPECT_EQ(task_display_title(ordered_json::parse(R"({"steps": ["第一步", "第二步"]})")), "第一步");
  EXPECT_EQ(task_display_title(ordered_json::parse(R"({"steps": []})")), "");
  auto task = ordered_json::parse(R"({"issue_id": "", "issue_ids": ["issue_a", "issue_b"]})");
  // A task can be tied to an issue through issue_id or through any entry of issue_ids; here the
  // match is the second entry.
  EXPECT_TRUE(task_belongs_to_issue(task, "issue_b"));
  EXPECT_FALSE(task_belongs_to_issue(task, "issue_c"));
  EXPECT_FALSE(task_belongs_to_issue(task, ""));
  EXPECT_TRUE(task_belongs_to_issue(ordered_json::parse(R"({"issue_id": "issue_x"})"), "issue_x"));
}

// A project's list, its data folder or its lock a link out of the project: no list is written
// or read there.
TEST(TaskListLinks, NothingIsWrittenOrReadThroughALinkOut) {
  const struct {
    const char* name;
    const char* place;
    std::function<std::string(const std::filesystem::path&)> call;
    // Cases that give no text of their own use this default. The load case supplies a valid list,
    // so following the link would return a visible task and not an empty result.
    std::string outside_text = qvtest::kOutsideText;
  } cases[] = {
      {"modify", ".kelvory/chat-execute-task-list.json",
       [](const std::filesystem::path& p) {
         // The comma expression runs the call, drops its result and returns an empty string, so
         // that writers fit the same signature as the load case.
         return (void)modify_list(p, TaskList::chat,
                                  [](ordered_json& tasks) {
                                    tasks.push_back({{"id", 1}});
                                    return true;
                                  }),
                std::string();
       }},
      {"save", ".kelvory/feature-list.json",
       [](const std::filesystem::path& p) {
         return (void)save_list(p, TaskList::feature, ordered_json::array()), std::string();
       }},
      {"load", ".kelvory/feature-list.json",
       [](const std::filesystem::path& p) { return load_list(p, TaskList::feature).dump(); },
       R"([{"id": 1, "title": "outside secret"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(
        c.place, {.call = c.call, .outside_text = c.outside_text, .deepest = qvtest::kEveryDepth});
  }
  qvtest::TempDir project;
  std::filesystem::create_directories(project / ".kelvory");
  // The target does not exist, so a plain existence check would report no lock here; the link
  // itself has to be examined.
  std::filesystem::create_symlink("/nonexistent/dangling", project / ".kelvory" / "feature-list.json.lock");
  EXPECT_THROW(save_list(project.path(), TaskList::feature, ordered_json::array()), ProjectFolderOutsideError);
  // The refusal must come before the list is written, so no list file may appear.
  EXPECT_FALSE(std::filesystem::exists(project / ".kelvory" / "feature-list.json"));
}

}  // namespace
}  // namespace quorvanel::task_lists
