/*
 * Checks that errors are kept per project, limited to the newest fifty, and turned into JSON with
 * a fixed key order. The lists outlive a single call, so the test clears both projects before it
 * counts.
 */
#include "backend/foundation/stores/error_store.h"
#include "backend/utils/pcre_pattern.h"


#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(ErrorStore, KeepsTheLastFiftyPerProject) {
  clear_errors("p1");
  clear_errors("p2");
  EXPECT_TRUE(get_errors("p1").empty());
  // One push over the limit drops the oldest, "m0". Index i then holds push i + 1, so index 7
  // carries a retried count of 8.
  for (int i = 0; i < 51; ++i) push_error("p1", "dev", "rate_limit", "m" + std::to_string(i), "", i);
  push_error("p2", "dev", "invalid_key", "key", "raw detail");
  auto list = get_errors("p1");
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().message, "m1");
  EXPECT_EQ(list.back().message, "m50");
  auto j = get_errors("p2").at(0).to_json();
  EXPECT_EQ(j["source"], "dev");
  EXPECT_EQ(j["error_type"], "invalid_key");
  EXPECT_EQ(j["message"], "key");
  EXPECT_EQ(j["retried"], 0);
  EXPECT_EQ(get_errors("p1").at(7).to_json()["retried"], 8);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "source", "error_type", "message", "detail", "retried",
                                            "is_model_error"}));
  // The id is the source, an underscore and twenty digits.
  EXPECT_TRUE(Pattern("dev_\\d{20}").full_match(j["id"].get<std::string>()));
  EXPECT_TRUE(Pattern("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}").full_match(j["time"].get<std::string>()));
  EXPECT_EQ(j["detail"], "raw detail");
  EXPECT_EQ(j["is_model_error"], true);
  clear_errors("p1");
  EXPECT_TRUE(get_errors("p1").empty());
  EXPECT_EQ(get_errors("p2").size(), 1u);
}

}  // namespace
}  // namespace quorvanel
