/*
 * Checks that init_product_dir lays out a project's folders without overwriting what is there, and
 * that load_product_summary tells a missing file from a broken one. Each test gets fresh temporary
 * folders from the fixture, one for the resources and one for the project. The skills test swaps
 * the process-wide hooks object between calls to steer the same function down its render and copy
 * paths.
 */
#include "backend/tools/product_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"
#include "tests/support/test_support.h"

namespace quorvanel::product_data {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class ProductData : public ::testing::Test {
 protected:
  qvtest::TempDir resources;
  // Must follow `resources`: members initialize in declaration order, and this one reads its path.
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir root;
  fs::path project = root / "project";
};

TEST_F(ProductData, LayoutMakesTheFoldersAndAnEmptyHistoryOnce) {
  EXPECT_EQ(init_product_dir(project), project / ".kelvory" / "product");
  EXPECT_TRUE(fs::is_directory(project / "docs" / "attachments"));
  EXPECT_EQ(read_file(project / ".kelvory/product/conversations.json"), "{\n  \"conversations\": []\n}");

  // Differs from the default in content and spacing, so either a reset or a reformat would show
  // below.
  write_file(project / ".kelvory/product/conversations.json", R"({"conversations": [{"role": "user"}]})");
  init_product_dir(project);
  EXPECT_EQ(read_file(project / ".kelvory/product/conversations.json"), R"({"conversations": [{"role": "user"}]})");
}

TEST_F(ProductData, SummaryIsAnsweredAsParsedOrRaises) {
  EXPECT_FALSE(load_product_summary(project));
  write_file(project / ".kelvory/product/summary.json", R"({"target_users": "团队", "core_features": ["a"]})");
  // ordered_json compares keys in order, so the file's key order must survive parsing; the inner
  // {"a"} builds a one-element array.
  EXPECT_EQ(*load_product_summary(project), (ordered_json{{"target_users", "团队"}, {"core_features", {"a"}}}));
  write_file(project / ".kelvory/product/summary.json", "{broken");
  EXPECT_THROW(load_product_summary(project), std::runtime_error);
}

// The layout renders the skills through the hook; when that throws, the built-in product and
// development skills are copied in directly (an existing dev folder is kept).
TEST_F(ProductData, FailedSkillsRenderFallsBackToACopy) {
  int renders = 0;
  make_process_object<ProductDataHooks>(ProductDataHooks{.render_skills = [&](const fs::path& dir) {
    EXPECT_EQ(dir, project);
    ++renders;
  }});
  init_product_dir(project);
  EXPECT_EQ(renders, 1);
  // The hook writes nothing, so a .claude folder could only come from init_product_dir itself.
  EXPECT_FALSE(fs::exists(project / ".claude"));

  write_file(resources / ".claude/skills/product/SKILL.md", "product");
  write_file(resources / ".claude/skills/dev/SKILL.md", "dev");
  // Only dev exists in the project, so one call must copy product and leave dev alone.
  write_file(project / ".claude/skills/dev/SKILL.md", "the project's own dev");
  make_process_object<ProductDataHooks>(ProductDataHooks{
      .render_skills = [](const fs::path&) { throw std::runtime_error("render failed"); }});
  init_product_dir(project);
  EXPECT_EQ(read_file(project / ".claude/skills/product/SKILL.md"), "product");
  EXPECT_EQ(read_file(project / ".claude/skills/dev/SKILL.md"), "the project's own dev");

  // With a product folder already there the copy stops at once.
  write_file(resources / ".claude/skills/product/SKILL.md", "product v2");
  init_product_dir(project);
  EXPECT_EQ(read_file(project / ".claude/skills/product/SKILL.md"), "product");
}

}  // namespace
}  // namespace quorvanel::product_data
