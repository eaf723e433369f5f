/*
 * Exercises the per-project development store through its free functions, checking session
 * statistics, the pause reason and the refusal to follow links that leave the project. Tests write
 * through the store, read back through it, and look at the raw files where the stored form
 * matters. State lives on disk between calls, so an increment builds on what the previous call
 * saved. The tests use temporary project folders, so counts from one do not reach another.
 */
#include "backend/orchestration/dev_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "backend/utils/atomic_json.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/time_format.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

class DevDataTest : public ::testing::Test {
 protected:
  std::filesystem::path stats_file() const { return project.path() / ".kelvory" / "dev" / "stats.json"; }
  qvtest::TempDir project;
};

TEST_F(DevDataTest, SessionsOfOneDayShareAnEntryAndOnlyThirtyDaysStay) {
  dev_data::increment_session(project.path(), 100);
  // A session with zero tokens still counts as a session: the totals go from 1 and 100 to 2 and
  // 100.
  ordered_json stats = dev_data::increment_session(project.path(), 0);
  EXPECT_EQ(stats["total_sessions"], 2);
  EXPECT_EQ(stats["total_tokens"], 100);
  ASSERT_EQ(stats["history"].size(), 1u);
  EXPECT_EQ(stats["history"][0]["sessions"], 2);
  EXPECT_EQ(stats["history"][0]["tokens"], 100);
  EXPECT_TRUE(stats["last_updated"].is_string());

  ordered_json old = dev_data::load_dev_stats(project.path());
  // Only the history is replaced; the totals of 2 sessions and 100 tokens stay in the object and
  // are saved with it.
  old["history"] = ordered_json::array();
  for (int day = 1; day <= 30; ++day)
    old["history"].push_back(ordered_json{{"date", "2000-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day)},
                                          {"sessions", 1},
                                          {"tokens", 1}});
  dev_data::save_dev_stats(project.path(), old);
  // Today matches none of the thirty stored dates, so a 31st entry is appended and the front one,
  // 2000-01-01, is cut. The totals are not recomputed from the history: they become 3 and 105.
  stats = dev_data::increment_session(project.path(), 5);
  ASSERT_EQ(stats["history"].size(), 30u);
  EXPECT_EQ(stats["history"][0]["date"], "2000-01-02") << "the oldest day dropped";
  EXPECT_EQ(stats["history"][29]["sessions"], 1);
  EXPECT_EQ(dev_data::get_current_stats(project.path()), (ordered_json{{"total_sessions", 3}, {"total_tokens", 105}}));
}

// The files of the dev folder whose name begins with `prefix`.
std::vector<std::filesystem::path> dev_files_named(const std::filesystem::path& dev, const std::string& prefix) {
  // Directory order is unspecified, so a caller may index the result only after checking that it
  // holds a single path.
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dev))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

// A damaged statistics file reads as zeros; the next write sets it aside, as it was, and starts
// the counts again, so later sessions are counted.
TEST_F(DevDataTest, ADamagedStatisticsFileIsSetAsideAndTheCountsStartAgain) {
  struct Case {
    const char* name;
    const char* stored;
    bool by_save;  // written by save_dev_stats, else by increment_session
  } cases[] = {{"torn JSON", R"({"total_sessions": 41, "total_tok)", false},
               {"no object", R"([41, 9000])", false},
               {"torn JSON, saved whole", R"({"total_sessions": 41, "total_tok)", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::filesystem::path dev = dev_data::get_dev_dir(dir.path()).resolved();
    // The temporary stream closes at the end of this statement, so the damaged text is on disk
    // before the store reads it.
    std::ofstream(dev / "stats.json") << c.stored;
    EXPECT_EQ(dev_data::get_current_stats(dir.path()), (ordered_json{{"total_sessions", 0}, {"total_tokens", 0}}));
    if (c.by_save) dev_data::save_dev_stats(dir.path(), ordered_json{{"total_sessions", 1}, {"total_tokens", 10}});
    else dev_data::increment_session(dir.path(), 10);
    // Both routes must end at 1 session and 10 tokens; the 41 readable in the torn text is not
    // carried over.
    EXPECT_EQ(dev_data::get_current_stats(dir.path()), (ordered_json{{"total_sessions", 1}, {"total_tokens", 10}}));
    const auto aside = dev_files_named(dev, "stats.json.broken-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text_file(aside[0]).value_or(""), c.stored) << "what failed to load is kept as it was";
    dev_data::increment_session(dir.path(), 5);
    EXPECT_EQ(dev_data::get_current_stats(dir.path()), (ordered_json{{"total_sessions", 2}, {"total_tokens", 15}}));
    EXPECT_EQ(dev_files_named(dev, "stats.json.broken-").size(), 1u) << "a sound file is not set aside";
  }
}

TEST_F(DevDataTest, PauseReasonRoundTrip) {
  EXPECT_TRUE(dev_data::load_pause_reason(project.path()).is_null());
  dev_data::save_pause_reason(project.path(), "没有可自动调度的任务，项目已暂停");
  ordered_json reason = dev_data::load_pause_reason(project.path());
  EXPECT_EQ(reason["reason"], "没有可自动调度的任务，项目已暂停");
  // The detail argument was left out when saving, and it reads back as an empty object rather than
  // null.
  EXPECT_EQ(reason["detail"], ordered_json::object());
  EXPECT_TRUE(reason["timestamp"].is_string());
  EXPECT_NE(read_text_file(project.path() / ".kelvory" / "dev" / "pause-reason.json")->find("没有可自动调度"),
            std::string::npos)
      << "non-ASCII kept";
  dev_data::clear_pause_reason(project.path());
  EXPECT_TRUE(dev_data::load_pause_reason(project.path()).is_null());
}

// The development folder or its files links out of the project: the store logs the refusal
// and writes nothing there.
TEST(DevDataLinks, NothingIsWrittenOrReadThroughALinkOut) {
  // A refusal is logged, not thrown: what the store answers after a write is read back.
  const struct {
    const char* name;
    const char* place;
    // Runs one store operation on the given project folder and returns the text that a later read
    // yields, or an empty string where nothing is read back.
    std::function<std::string(const std::filesystem::path&)> call;
    std::string outside_text = qvtest::kOutsideText;
  } cases[] = {
      {"count a session", ".kelvory/dev/stats.json",
       [](const std::filesystem::path& p) {
         (void)dev_data::increment_session(p, 5);
         // The outside file holds well-formed statistics, so a load that followed the link would
         // parse them and show their contents in this dump.
         return dev_data::load_dev_stats(p).dump();
       },
       R"({"total_sessions": 7, "total_tokens": 12345, "history": [{"date": "outside secret"}]})"},
      {"save the pause reason", ".kelvory/dev/pause-reason.json",
       [](const std::filesystem::path& p) {
         dev_data::save_pause_reason(p, "r", ordered_json::object());
         return dev_data::load_pause_reason(p).dump();
       },
       R"({"reason": "outside secret"})"},
      {"clear the pause reason", ".kelvory/dev/pause-reason.json",
       [](const std::filesystem::path& p) { return dev_data::clear_pause_reason(p), std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No exception is demanded, since the store reports a refusal by logging; the case is judged
    // by the outside text and by what the call returns.
    qvtest::expect_outside_links_untouched(
        c.place, {.call = c.call, .must_refuse = false, .outside_text = c.outside_text, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace
}  // namespace quorvanel
