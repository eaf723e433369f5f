// The reuse signals of a finished task on real project and global memory files: an accepted task
// credits the entries its prompt carried (and global memory) once, a final failure leaves one
// usage event with the cut issues, and an unreadable patterns.md is never written.
#include "backend/memory/memory_lifecycle.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/global_memory.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_service.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/utf8.h"
#include "tests/backend/memory/memory_test_util.h"
#include "tests/support/test_support.h"

namespace quorvanel::memory_lifecycle {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The metadata carries no success_count, so an entry made here reads as 0 successes until
// something credits it. The trailing blank line lets several entries be concatenated into one
// file.
std::string used_entry(const std::string& title, const std::string& last_used_feature) {
  return "## [工程约定] " + title + "\n<!-- source:user-explicit | created:" + memory_entry::today() +
         " | pinned:false | hit_count:1 | last_used_feature:" + last_used_feature + " -->\n" + title + " 的正文\n\n";
}

class ReuseSignalTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_project(); }
  // A new empty project folder (and no global memory yet), the automatic memory switch on.
  void fresh_project() {
    // Emplacing replaces the earlier project folder with a new one, so one test can run several
    // independent cases; SetUp alone would run just once per test.
    project_.emplace();
    // Global memory does not belong to the project folder, so entries of an earlier case would
    // survive a change of project. The directory must be cleared here because global_successes()
    // reads the entry at position 0. Removing a directory that does not exist is no error.
    fs::remove_all(global_memory::global_memory_dir());
    auto_memory(true);
  }
  fs::path dir() const { return project_->path(); }
  void auto_memory(bool on) { memory_test::set_auto_memory(dir(), on); }
  void write_patterns(const std::vector<std::string>& entries) { memory_test::write_patterns(dir(), entries); }
  // Counts come in file order, and an entry without the field counts as 0, so a vector such as {1,
  // 0, 1} shows which entries were credited.
  std::vector<int64_t> success_counts() const {
    std::vector<int64_t> out;
    for (const auto& e : memory_entry::split_entries(memory_service::load_patterns_md(dir())).entries)
      out.push_back(memory_entry::parse_entry_metadata(e).value("success_count", int64_t{0}));
    return out;
  }
  // A missing events file gives an empty vector, so "no events" and "no file" look the same to a
  // test. Each non-empty line must be a complete JSON value; a malformed one throws and fails the
  // test.
  std::vector<oj> events() const {
    std::vector<oj> out;
    const fs::path file = memory_files::usage_events_file(dir()).display();
    if (!fs::exists(file)) return out;
    for (const auto& line : split_lines(qvtest::read_file(file)))
      if (!line.empty()) out.push_back(oj::parse(line));
    return out;
  }
  // A last line without a newline is kept, and a final newline adds no empty line: "a\nb" gives a
  // and b, "a\n" gives just a. Empty lines in the middle are returned, which is why events() skips
  // them.
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  }
  // A global entry whose usage record names `task` as its last use in this project.
  void inject_global_for(const nlohmann::json& task) {
    // A fatal assertion in a helper returns from the helper alone, not from the calling test,
    // which then goes on.
    ASSERT_TRUE(global_memory::write_global_entry("## [偏好] 缩进用 4 空格\n代码缩进 4 空格")["success"]);
    // The prompt block must carry global memory even with the project switch off. Building it is
    // the step that records the task as the entry's last use, so it has to come before the credit
    // under test. The tests write patterns.md after this helper, which keeps this build away from
    // the project entries they compare.
    auto_memory(false);
    ASSERT_NE(memory_service::build_prompt_block(dir(), task).find("<global-memory>"), std::string::npos);
    auto_memory(true);
  }
  // Throws when there is no global entry, so inject_global_for() has to run first. An entry never
  // credited reads as 0.
  int64_t global_successes() const { return global_memory::list_global_entries().at(0).value("success_count", 0); }
  std::optional<qvtest::TempDir> project_;
};

TEST_F(ReuseSignalTest, AnAcceptedTaskCreditsItsEntriesAndGlobalMemoryOnce) {
  // The id is a number here while the entries name it as the text "12"; both must match, and the
  // event below reports it as text.
  const nlohmann::json task = {{"id", 12}, {"description", "缩进"}};
  inject_global_for(task);
  // The first and third entries name task 12 and the second names task 7, so the call returns 2
  // and the counts become {1, 0, 1}.
  write_patterns({used_entry("甲", "12"), used_entry("乙", "7"), used_entry("丙", "12")});

  EXPECT_EQ(record_reuse_success(dir(), task), 2);
  EXPECT_EQ(success_counts(), (std::vector<int64_t>{1, 0, 1}));
  const oj first = memory_entry::parse_entry_metadata(
      memory_entry::split_entries(memory_service::load_patterns_md(dir())).entries.at(0));
  EXPECT_EQ(first["last_success"], memory_entry::today());
  EXPECT_EQ(global_successes(), 1);
  std::vector<oj> successes;
  // Filtering by type keeps other kinds of usage event from disturbing the count.
  for (auto& e : events())
    if (e["type"] == "feature_success") successes.push_back(e);
  // Two credited entries still make a single event; their number is carried in updated_count.
  ASSERT_EQ(successes.size(), 1u);
  EXPECT_EQ(successes[0]["scope"], "project");
  EXPECT_EQ(successes[0]["feature_id"], "12");
  EXPECT_EQ(successes[0]["updated_count"], 2);
}

// Nothing to credit in the project: patterns.md keeps its bytes and no success event is written;
// global memory is credited whatever the project switch says, but never for a task without an id.
TEST_F(ReuseSignalTest, NothingToCreditLeavesTheProjectAsItWas) {
  // global_credit is the success count expected on the one global entry. It stays 1 in the first
  // three cases although the project result is 0, which shows that the two credits are decided
  // separately.
  struct Case {
    const char* name;
    nlohmann::json task;
    bool switch_on;
    bool patterns;
    int64_t global_credit;
  } cases[] = {
      {"no entry used by the task", {{"id", 5}}, true, true, 1},
      {"switch off", {{"id", 12}}, false, true, 1},
      {"no patterns.md", {{"id", 12}}, true, false, 1},
      {"task without an id", {{"description", "缩进"}}, true, true, 0},
      {"null id", {{"id", nullptr}}, true, true, 0},
  };
  for (const auto& c : cases) {
    fresh_project();
    // The global record names the task itself, or task 12 for a task without an id.
    inject_global_for(c.task.contains("id") && !c.task["id"].is_null() ? c.task : nlohmann::json{{"id", 12}});
    // Set only now, because inject_global_for() leaves the switch on when it returns.
    auto_memory(c.switch_on);
    if (c.patterns) write_patterns({used_entry("甲", "12")});
    const std::string before = c.patterns ? qvtest::read_file(memory_files::patterns_file(dir()).display()) : "";

    // The return value counts project entries alone: with the switch off it is 0 even though the
    // global entry gains a success.
    EXPECT_EQ(record_reuse_success(dir(), c.task), 0) << c.name;
    EXPECT_EQ(global_successes(), c.global_credit) << c.name;
    if (c.patterns) {
      EXPECT_EQ(qvtest::read_file(memory_files::patterns_file(dir()).display()), before) << c.name;
    } else {
      // Looking for entries to credit must not create the file.
      EXPECT_FALSE(fs::exists(memory_files::patterns_file(dir()).display())) << c.name;
    }
    for (auto& e : events()) EXPECT_NE(e["type"], "feature_success") << c.name;
  }
}

TEST_F(ReuseSignalTest, AnUnreadablePatternsFileIsNeverWrittenBack) {
  // The bytes ff and fe never occur in valid UTF-8. The entry names task 12, so it would be a
  // candidate for credit if the file could be read.
  const std::string broken = "# Project Patterns\n\n## [工程约定] 甲\n<!-- last_used_feature:12 -->\n\xff\xfe\n";
  qvtest::write_file(memory_files::patterns_file(dir()).display(), broken);
  EXPECT_THROW(record_reuse_success(dir(), {{"id", 12}}), memory_files::MemoryFileUnreadable);
  EXPECT_EQ(qvtest::read_file(memory_files::patterns_file(dir()).display()), broken);
  // The exception has to come before any event is appended, or the log would report a credit that
  // never reached the file.
  EXPECT_TRUE(events().empty());
}

TEST_F(ReuseSignalTest, AFinalFailureAppendsOneEventWithTheCutIssues) {
  write_patterns({used_entry("甲", "12")});
  const std::string before = qvtest::read_file(memory_files::patterns_file(dir()).display());
  std::string long_issue;
  // Each character takes three bytes in UTF-8, so the issue is 400 characters but 1200 bytes. This
  // separates a cut counted in characters from one counted in bytes.
  for (int i = 0; i < 400; ++i) long_issue += "错";
  const std::vector<std::string> issues = {long_issue, "b", "c", "d", "e", "f", "g"};
  auto_memory(false);  // not consulted

  // Three calls leave two events: a numeric id with a retry count, a text id without one, and a
  // task with no id, which is not logged.
  record_reuse_failure(dir(), {{"id", 12}}, issues, 3);
  record_reuse_failure(dir(), {{"id", "t-9"}}, {});
  record_reuse_failure(dir(), {{"description", "no id"}}, issues, 1);

  const std::vector<oj> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["type"], "feature_failed");
  EXPECT_EQ(got[0]["scope"], "project");
  EXPECT_EQ(got[0]["feature_id"], "12");
  EXPECT_EQ(got[0]["retry_count"], 3);
  ASSERT_EQ(got[0]["issues"].size(), kMaxFailureIssues);
  EXPECT_EQ(utf8_length(got[0]["issues"][0].get<std::string>()), kMaxFailureIssueChars);
  // Issues are kept from the front in their given order, so the fifth one is still "e" after the
  // list of seven is cut.
  EXPECT_EQ(got[0]["issues"][4], "e");
  EXPECT_TRUE(got[0]["ts"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(got[1]["feature_id"], "t-9");
  // A retry count that was not passed is written as null rather than 0, and an empty issue list
  // stays an empty array.
  EXPECT_TRUE(got[1]["retry_count"].is_null());
  EXPECT_EQ(got[1]["issues"], oj::array());
  EXPECT_EQ(qvtest::read_file(memory_files::patterns_file(dir()).display()), before) << "no entry changes";
}

}  // namespace
}  // namespace quorvanel::memory_lifecycle
