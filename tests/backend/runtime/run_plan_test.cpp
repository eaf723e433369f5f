// Reading the import run plan: missing, present, damaged.
#include "backend/runtime/import_analysis/run_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

TEST(RunPlanTest, MissingPresentAndDamaged) {
  qvtest::TempDir dir;
  // No file is a normal state and gives an empty optional.
  EXPECT_FALSE(load_run_plan(dir.path()).has_value());

  qvtest::write_file(run_plan_path(dir.path()), R"({"schema_version": 1, "routes": [{"id": "web-stack"}]})");
  auto plan = load_run_plan(dir.path());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["routes"][0]["id"], "web-stack");

  qvtest::write_file(run_plan_path(dir.path()), R"({"routes": [)");
  // Damaged JSON must not look like a missing plan. The library's parse error does not derive from
  // std::runtime_error, so the loader has to translate it.
  EXPECT_THROW(load_run_plan(dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace quorvanel
