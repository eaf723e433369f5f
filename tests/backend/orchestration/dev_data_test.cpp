#include "backend/orchestration/dev_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "backend/utils/atomic_json.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/time_format.h"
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
  ordered_json stats = dev_data::increment_session(project.path(), 0);
  EXPECT_EQ(stats["total_sessions"], 2);
  EXPECT_EQ(stats["total_tokens"], 100);
  ASSERT_EQ(stats["history"].size(), 1u);
  EXPECT_EQ(stats["history"][0]["sessions"], 2);
  EXPECT_EQ(stats["history"][0]["tokens"], 100);
  EXPECT_TRUE(stats["last_updated"].is_string());

  ordered_json old = dev_data::load_dev_stats(project.path());
  old["history"] = ordered_json::array();
  for (int day = 1; day <= 30; ++day)
    old["history"].push_back(ordered_json{{"date", "2000-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day)},
                                          {"sessions", 1},
                                          {"tokens", 1}});
  dev_data::save_dev_stats(project.path(), old);
  stats = dev_data::increment_session(project.path(), 5);
  ASSERT_EQ(stats["history"].size(), 30u);
  EXPECT_EQ(stats["history"][0]["date"], "2000-01-02") << "the oldest day dropped";
  EXPECT_EQ(stats["history"][29]["sessions"], 1);
  EXPECT_EQ(dev_data::get_current_stats(project.path()), (ordered_json{{"total_sessions", 3}, {"total_tokens", 105}}));
}

// A torn statistics file reads as zeros, but is never written over: the counts are not lost.
TEST_F(DevDataTest, ADamagedStatisticsFileIsNeverReplaced) {
  dev_data::get_dev_dir(project.path());
  std::ofstream(stats_file()) << R"({"total_sessions": 41, "total_tok)";
  EXPECT_EQ(dev_data::get_current_stats(project.path()), (ordered_json{{"total_sessions", 0}, {"total_tokens", 0}}));
  dev_data::increment_session(project.path(), 10);
  EXPECT_EQ(read_text_file(stats_file()).value_or(""), R"({"total_sessions": 41, "total_tok)");
}

TEST_F(DevDataTest, PauseReasonRoundTrip) {
  EXPECT_TRUE(dev_data::load_pause_reason(project.path()).is_null());
  dev_data::save_pause_reason(project.path(), "没有可自动调度的任务，项目已暂停");
  ordered_json reason = dev_data::load_pause_reason(project.path());
  EXPECT_EQ(reason["reason"], "没有可自动调度的任务，项目已暂停");
  EXPECT_EQ(reason["detail"], ordered_json::object());
  EXPECT_TRUE(reason["timestamp"].is_string());
  EXPECT_NE(read_text_file(project.path() / ".kelvory" / "dev" / "pause-reason.json")->find("没有可自动调度"),
            std::string::npos)
      << "non-ASCII kept";
  dev_data::clear_pause_reason(project.path());
  EXPECT_TRUE(dev_data::load_pause_reason(project.path()).is_null());
}

}  // namespace
}  // namespace quorvanel
