/*
 * Exercises the requirement pool and the product documents through their free functions, checking
 * both the answer texts and what lands on disk. The fixture gives a test its own temporary
 * project, so the pool file and the docs folders start out absent and state builds up in the order
 * of the calls. Requirements go from create_requirement into one JSON pool, which the listing
 * functions read back; documents become Markdown files with front matter, which
 * list_product_documents reads back. Bad input and load failures are checked as answer texts,
 * while links leading out of the project are tested separately, outside the fixture.
 */
#include "backend/product/product_ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel::product_ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class ProductOps : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, and project and pool are each built from the one
  // before, so root has to stay first.
  qvtest::TempDir root;
  fs::path project = root / "project";
  fs::path pool = project / ".kelvory/requirements-pool.json";

  void SetUp() override { fs::create_directories(project); }

  // The only file of docs/<type>.
  fs::path only_document(const std::string& type) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(project / "docs" / type)) files.push_back(e.path());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the empty path below covers the case of no file.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files.front();
  }
  ordered_json requirements() { return ordered_json::parse(read_file(pool))["requirements"]; }
};

// ---- Requirements ----

TEST_F(ProductOps, RiceScoresRoundToTwoDecimalsOfTheExactValue) {
  struct Case {
    int64_t reach;
    double impact, confidence, effort, score;
  };
  // The score is reach × impact × confidence / effort: 100 × 2 × 0.5 / 4 = 25, and 3 / 7 =
  // 0.428... gives 0.43. The exact halves tell rounding to even from rounding up, which would turn
  // 0.125 into 0.13.
  const std::vector<Case> cases = {
      {100, 2, 0.5, 4, 25.0},
      {1, 1, 0.875, 1, 0.88},    // 0.875 is exact: a half, rounded to the even 8
      {1, 1, 0.125, 1, 0.12},    // a half, rounded to the even 2
      {1, 1, 0.375, 1, 0.38},    // a half, rounded to the even 8
      {1, 2.675, 1, 1, 2.67},    // 2.675 is held as 2.67499999...
      {3, 1, 1, 7, 0.43},
      {0, 3, 1, 1, 0.0},
  };
  // Compared for equality, not within a tolerance, so the result must be the very double that the
  // two-decimal literal stands for.
  for (const auto& c : cases)
    EXPECT_EQ(calculate_rice_score(c.reach, c.impact, c.confidence, c.effort), c.score)
        << c.reach << " " << c.impact << " " << c.confidence << " " << c.effort;
}

TEST_F(ProductOps, RequirementsAreCreatedScoredAndListed) {
  EXPECT_EQ(list_requirements(project), "📋 需求池为空");
  EXPECT_EQ(create_requirement(project, "导出", "导出报表", 100, 2, 0.5, 4), "✅ 需求已创建: #1 导出 (RICE: 25.0)");
  // 10 × 1.0 × 0.875 / 2.0 = 4.375, an exact half that goes to the even 4.38. The description has
  // 81 characters, one more than the 80 the list shows before it adds the dots.
  EXPECT_EQ(create_requirement(project, "登录", std::string(81, 'x'), 10, 1.0, 0.875, 2.0),
            "✅ 需求已创建: #2 登录 (RICE: 4.38)");
  const ordered_json extra{{"status", "completed"}, {"id", 99}, {"owner", "pm"}};
  EXPECT_EQ(create_requirement(project, "搜索", "", 1, 0.25, 0.5, 1, &extra), "✅ 需求已创建: #3 搜索 (RICE: 0.12)");

  const ordered_json stored = requirements();
  ASSERT_EQ(stored.size(), 3u);
  // JSON numbers compare by value, so 2 would also equal 2.0; the type checks prove that an
  // integer stays an integer and 1.0 a float. The list shows the difference as I:2 and I:1.0.
  EXPECT_EQ(stored[0]["impact"], 2);
  EXPECT_TRUE(stored[0]["impact"].is_number_integer());
  EXPECT_TRUE(stored[1]["impact"].is_number_float());
  EXPECT_EQ(stored[0]["status"], "pending");
  EXPECT_EQ(stored[0]["created_at"].get<std::string>().substr(0, 10), stored[0]["updated_at"].get<std::string>().substr(0, 10));
  EXPECT_EQ(stored[0]["created_at"].get<std::string>().find('Z'), std::string::npos);
  // Extra metadata replaces fields but never the id.
  EXPECT_EQ(stored[2]["id"], 3);
  EXPECT_EQ(stored[2]["status"], "completed");
  EXPECT_EQ(stored[2]["owner"], "pm");

  // Confidence is shown as a whole percent, so 0.875 reads 88%. An empty description still gets
  // its line.
  EXPECT_EQ(list_requirements(project),
            "📋 产品需求列表:\n\n"
            "⏳ **#1 导出**\n"
            "   RICE: 25.0 (R:100 × I:2 × C:50% / E:4)\n"
            "   状态: pending\n"
            "   描述: 导出报表\n\n"
            "⏳ **#2 登录**\n"
            "   RICE: 4.38 (R:10 × I:1.0 × C:88% / E:2.0)\n"
            "   状态: pending\n"
            "   描述: " + std::string(80, 'x') + "...\n\n"
            "✅ **#3 搜索**\n"
            "   RICE: 0.12 (R:1 × I:0.25 × C:50% / E:1)\n"
            "   状态: completed\n"
            "   描述: \n\n"
            "总计: 3 个需求");
  // Prioritizing leaves out the completed #3, so its total is 2 while the pool holds 3.
  const std::string pending = prioritize_requirements(project);
  EXPECT_NE(pending.find("#2 登录"), std::string::npos);
  EXPECT_EQ(pending.find("#3 搜索"), std::string::npos);
  EXPECT_NE(pending.find("总计: 2 个需求"), std::string::npos);
  EXPECT_EQ(list_requirements(project, std::string_view("rejected")), "📋 没有找到 rejected 状态的需求");
  // The total counts the entries shown after the limit, not the pool's size, and a negative limit
  // acts as 0.
  EXPECT_NE(list_requirements(project, std::nullopt, 1).find("总计: 1 个需求"), std::string::npos);
  EXPECT_NE(list_requirements(project, std::nullopt, -5).find("总计: 0 个需求"), std::string::npos);
}

TEST_F(ProductOps, NextIdFollowsTheLargestInThePool) {
  // Ids 2 to 4 are missing, so an id taken from the count would be 3; the largest plus one gives
  // 6. The stored entries lack the score fields, which creating does not need.
  write_file(pool, R"({"requirements": [{"id": 1, "title": "a"}, {"id": 5, "title": "b"}]})");
  EXPECT_EQ(create_requirement(project, "c", "", 1, 1, 1, 1), "✅ 需求已创建: #6 c (RICE: 1.0)");
  EXPECT_EQ(requirements()[2]["id"], 6);
}

TEST_F(ProductOps, RefusedOrFailedRequirementsWriteNothing) {
  struct Case {
    Number impact, confidence, effort;
    std::string answer;
  };
  // Each case breaks one field and keeps the other two valid, so the answer has to name the field
  // that failed. NaN needs its own case because it compares false with both limits, and a check
  // for below 0 or above 1 would let it through.
  const std::vector<Case> cases = {
      {1.5, 0.5, 1, "❌ 无效的影响程度: 1.5。有效值: 0.25, 0.5, 1, 2, 3"},
      {4, 0.5, 1, "❌ 无效的影响程度: 4。有效值: 0.25, 0.5, 1, 2, 3"},
      {1, 1.01, 1, "❌ 无效的信心度: 1.01。有效范围: 0-1"},
      {1, -0.1, 1, "❌ 无效的信心度: -0.1。有效范围: 0-1"},
      {1, std::nan(""), 1, "❌ 无效的信心度: NaN。有效范围: 0-1"},
      {1, 0.5, 0, "❌ 无效的工作量: 0。必须大于 0"},
      {1, 0.5, -2.5, "❌ 无效的工作量: -2.5。必须大于 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(create_requirement(project, "t", "d", 1, c.impact, c.confidence, c.effort), c.answer);
  EXPECT_FALSE(fs::exists(pool));
  // 1.0 passes as the allowed impact 1, since the match is by value. Id 1 shows that the refused
  // calls used up no ids.
  EXPECT_EQ(create_requirement(project, "ok", "", 1, 1.0, 1, 1), "✅ 需求已创建: #1 ok (RICE: 1.0)");

  // A pool that does not load is reported and left as it is.
  write_file(pool, "{broken");
  // rfind from position 0 can match at the start only, so this tests the prefix and leaves the
  // parser's own detail open.
  const std::string answer = create_requirement(project, "t", "d", 1, 1, 1, 1);
  EXPECT_EQ(answer.rfind("❌ 创建需求失败: JSONDecodeError: ", 0), 0u) << answer;
  EXPECT_EQ(read_file(pool), "{broken");
  EXPECT_EQ(list_requirements(project).rfind("❌ 列出需求失败: JSONDecodeError: ", 0), 0u);
  // This pool is well-formed JSON, so the failure comes from the entry's missing fields and names
  // the first one needed.
  write_file(pool, R"({"requirements": [{"id": 1, "title": "no score fields"}]})");
  EXPECT_EQ(list_requirements(project), "❌ 列出需求失败: KeyError: 'confidence'");
}

// ---- Documents ----

TEST_F(ProductOps, DocumentNamesComeFromTheSafeTitle) {
  struct Case {
    std::string title, safe;
  };
  // Outer spaces and punctuation go and inner spaces become hyphens, while underscores, hyphens
  // and letters beyond ASCII stay.
  const std::vector<Case> cases = {
      {"用户 需求 文档", "用户-需求-文档"},
      {"  Login flow: v2!  ", "Login-flow-v2"},
      {"?!@#", ""},
      {"a_b-c", "a_b-c"},
      {"Ünïcode ß", "Ünïcode-ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_document_title(c.title), c.safe) << c.title;

  EXPECT_EQ(create_product_document(project, "memo", "t", "b"),
            "❌ 无效的文档类型: memo。有效类型: analysis, research, prd, architecture, roadmap");
  EXPECT_FALSE(fs::exists(project / "docs"));
  const std::string answer = create_product_document(project, "analysis", "?!", "body");
  const fs::path file = only_document("analysis");
  EXPECT_EQ(answer, "✅ 产品文档已创建: docs/analysis/" + file.filename().string());
  // The safe title is empty, so the name starts with the underscore that joins it to the time
  // stamp. The length is compared because the stamp depends on the clock: 1 + 8 + 1 + 6 + 3 = 19
  // characters.
  EXPECT_EQ(file.filename().string().size(), std::string("_20260101_120000.md").size());
  EXPECT_EQ(file.filename().string()[0], '_');
}

TEST_F(ProductOps, FrontMatterHoldsTheMetadataInOrder) {
  const ordered_json extra{{"version", "2.0"}, {"tags", {"a", "b"}}, {"pages", 3}, {"score", 0.5}};
  create_product_document(project, "prd", "产品 需求", "# 正文", &extra);
  const fs::path file = only_document("prd");
  EXPECT_EQ(file.filename().string().rfind("产品-需求_", 0), 0u);
  const std::string text = read_file(file);
  // 12 is the length of the key with its colon and space, and 19 that of a time such as
  // 2026-01-01T12:00:00.
  const std::string created = text.substr(text.find("created_at: ") + 12, 19);
  EXPECT_EQ(text.substr(0, text.find("created_at")), "---\ntitle: 产品 需求\ntype: prd\n");
  const size_t version = text.find("version: ");
  // Runs to the end of the text, so it also fixes the blank line after the block and a body
  // without an added newline.
  EXPECT_EQ(text.substr(version), "version: 2.0\ntags:\n  - a\n  - b\npages: 3\nscore: 0.5\n---\n\n# 正文");
  EXPECT_EQ(created.find('Z'), std::string::npos);
}

// A title or value holding a line break or "---" stays on its own line and the block ends at
// its own closing line; the list reads the title back.
TEST_F(ProductOps, LineBreaksAndDashesCannotBreakTheFrontMatter) {
  const ordered_json extra{{"note", "a\n---\nb"}, {"bad\nkey: x", "v"}, {"items", {"x\n---"}}};
  create_product_document(project, "prd", "第一行\n---\ntitle: 伪造", "body", &extra);
  const std::string text = read_file(only_document("prd"));
  std::vector<std::string> lines;
  // Splits at line breaks. The last line has none, so end becomes the text's size and pos moves
  // past it, which ends the loop.
  for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
    end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
  }
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_EQ(lines[1], R"(title: "第一行\n--\u002d\ntitle: 伪造")");
  EXPECT_EQ(lines[6], R"(note: "a\n--\u002d\nb")");
  EXPECT_EQ(lines[7], R"("bad\nkey: x": v)");
  EXPECT_EQ(lines[8], "items:");
  EXPECT_EQ(lines[9], R"(  - "x\n--\u002d")");
  EXPECT_EQ(lines[10], "---");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(text.substr(text.size() - 4), "body");

  const std::string listed = list_product_documents(project, std::string_view("prd"));
  EXPECT_NE(listed.find("- **第一行\n---\ntitle: 伪造**"), std::string::npos) << listed;
}

TEST_F(ProductOps, DocumentListPerTypeNewestFirstWithOlderGeneratedOnes) {
  EXPECT_EQ(list_product_documents(project), "📁 暂无产品文档");
  // The files are written within moments of each other, so their times are set by hand, one second
  // apart; otherwise the newest-first order would hang on the file system's time resolution.
  const auto stamp = fs::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    const fs::path f = project / "docs/prd" / ("doc" + std::to_string(i) + ".md");
    write_file(f, "---\ntitle: 文档 " + std::to_string(i) + "\ncreated_at: 2026-03-0" + std::to_string(i + 1) +
                      "T10:00:00\n---\n\nbody");
    fs::last_write_time(f, stamp + std::chrono::seconds(i));
  }
  write_file(project / "docs/prd/notes.txt", "not markdown");
  // Shares its name with docs/prd/doc4.md, which takes precedence, so this title must not show up.
  // legacy.md has no such twin and is listed.
  write_file(project / ".kelvory/product/generated/prd/doc4.md", "---\ntitle: 旧的\n---\n");
  write_file(project / ".kelvory/product/generated/prd/legacy.md", "no front matter");
  fs::last_write_time(project / ".kelvory/product/generated/prd/legacy.md", stamp - std::chrono::hours(1));

  // The 6 in the heading counts the type's documents, doc0 to doc4 and legacy.md; the final total
  // counts the 3 that the limit let through.
  EXPECT_EQ(list_product_documents(project, std::nullopt, 3),
            "📚 产品文档列表:\n\n"
            "## 产品需求文档 (6)\n\n"
            "- **文档 4**\n  创建时间: 2026-03-05\n  路径: docs/prd/doc4.md\n\n"
            "- **文档 3**\n  创建时间: 2026-03-04\n  路径: docs/prd/doc3.md\n\n"
            "- **文档 2**\n  创建时间: 2026-03-03\n  路径: docs/prd/doc2.md\n\n"
            "\n总计: 3 个文档");
  const std::string all = list_product_documents(project, std::string_view("prd"));
  EXPECT_NE(all.find("- legacy.md\n  路径: .kelvory/product/generated/prd/legacy.md\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("旧的"), std::string::npos);
  EXPECT_NE(all.find("总计: 6 个文档"), std::string::npos);
  // A negative limit, an unknown type and a known type without files get the same answer as a
  // project with no documents.
  EXPECT_EQ(list_product_documents(project, std::nullopt, -1), "📁 暂无产品文档");
  EXPECT_EQ(list_product_documents(project, std::string_view("../prd")), "📁 暂无产品文档");
  EXPECT_EQ(list_product_documents(project, std::string_view("roadmap")), "📁 暂无产品文档");
}

}  // namespace

// The pool, its lock or the data folder a link out: the operations are refused (the stores'
// 409, never a text answer) and nothing outside changes.
TEST(ProductOpsLinks, ALinkOutOfTheProjectAtAnyDepthIsRefused) {
  const struct {
    const char* name;
    std::function<std::string(const fs::path&)> call;
  } cases[] = {
      {"create",
       [](const fs::path& p) {
         return (void)create_requirement(p, "t", "d", 1, Number(1), Number(1), Number(1), nullptr), std::string();
       }},
      {"list", [](const fs::path& p) { return (void)list_requirements(p, std::nullopt, 10), std::string(); }},
  };
  for (const auto& c : cases) {
    // Names the case in failures raised inside the shared helper, which would otherwise look alike
    // for both.
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(".kelvory/requirements-pool.json",
                                           {.call = c.call, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace quorvanel::product_ops
