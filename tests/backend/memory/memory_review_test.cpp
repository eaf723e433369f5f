// The memory review on a real patterns.md: single-entry suggestions, groups and their merged
// entries, ids that carry fingerprints, and applying with a snapshot.
#include "backend/memory/memory_review.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "tests/support/test_support.h"

namespace quorvanel::memory_review {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Works in UTC through gmtime_r, counting a day as 24 hours. The text YYYY-MM-DD needs 11 bytes
// with its terminator, so the buffer has room.
std::string days_back(int days) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                              std::chrono::hours(24 * days));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string entry(const std::string& label, const std::string& title, const std::string& body, const std::string& meta) {
  return "## [" + label + "] " + title + "\n<!-- " + meta + " -->\n" + body + "\n\n";
}
// The extra text is appended after the fixed fields and has to begin with its own " | ". A case
// may therefore repeat a key, such as hit_count:0 following hit_count:3.
std::string auto_meta(const std::string& extra = {}) {
  return "source:turn-extraction | created:" + memory_entry::today() + " | pinned:false | hit_count:3" + extra;
}

class ReviewTest : public ::testing::Test {
 protected:
  fs::path dir() const { return project_.path(); }
  // Replaces the whole file on every call. An entry's position in the vector is the number that
  // suggestions use for it, starting at 0.
  void write(const std::vector<std::string>& entries) {
    std::string text = "# Project Patterns\n\n";
    for (const auto& e : entries) text += e;
    qvtest::write_file(memory_files::patterns_file(dir()).display(), text);
  }
  std::string patterns() const { return qvtest::read_file(memory_files::patterns_file(dir()).display()); }
  qvtest::TempDir project_;
};

TEST_F(ReviewTest, EmptyFileGivesZeros) {
  // Ordered JSON objects compare their keys in order, so this also fixes the order of the summary
  // fields.
  EXPECT_EQ(review_entries(dir()), oj::parse(R"({"summary": {"entries": 0, "suggestions": 0, "delete": 0, "merge": 0,
      "rewrite": 0, "negative": 0}, "suggestions": []})"));
  // A review of a project without patterns.md must not create the file.
  EXPECT_FALSE(fs::exists(memory_files::patterns_file(dir()).display()));
}

TEST_F(ReviewTest, SingleEntrySuggestions) {
  // An empty action means that no suggestion is expected. The rows come in contrasting pairs: two
  // negatives without a success give a delete, while one success turns that into a rewrite. An
  // entry 50 days old with one hit is a low delete with the suffix 50-1, while at 45 days it is
  // left alone. A user-explicit entry is not suggested even with five negatives.
  struct Case {
    std::string label, title, meta, action, severity, id_suffix;
  } cases[] = {
      {"工程约定", "负反馈甲", auto_meta(" | negative_count:2"), "delete", "high", "2"},
      {"工程约定", "负反馈乙", auto_meta(" | negative_count:2 | success_count:1"), "rewrite", "high", "2"},
      {"工程约定", "改按钮颜色", auto_meta(), "delete", "medium", "ui-agent"},
      {"已验证的坑", "返回字段统一", auto_meta(), "delete", "medium", "ui-agent"},
      {"工程约定", "少用的老条目",
       "source:feature-extraction | created:" + days_back(50) + " | hit_count:1", "delete", "low", "50-1"},
      {"工程约定", "刚过线的条目",
       "source:feature-extraction | created:" + days_back(45) + " | hit_count:1", "", "", ""},
      {"工程约定", "负反馈丙", auto_meta(" | negative_count:1 | hit_count:0"), "delete", "medium", "review"},
      {"工程约定", "用户的负反馈", "source:user-explicit | created:2020-01-01 | negative_count:5", "", "", ""},
  };
  for (const auto& c : cases) {
    write({entry(c.label, c.title, "正文 " + c.title, c.meta)});
    const oj out = review_entries(dir());
    if (c.action.empty()) {
      EXPECT_EQ(out["suggestions"], oj::array()) << c.title;
      continue;
    }
    // Only the first suggestion is compared, so a row may produce further ones without failing.
    ASSERT_GE(out["suggestions"].size(), 1u) << c.title;
    const oj& s = out["suggestions"][0];
    EXPECT_EQ(s["action"], c.action) << c.title;
    EXPECT_EQ(s["severity"], c.severity) << c.title;
    const std::string id = s["id"];
    EXPECT_EQ(id.rfind(c.action + "-0-", 0), 0u) << id;
    EXPECT_EQ(id.substr(id.size() - c.id_suffix.size()), c.id_suffix) << id;
    // An id is the action, the entry number, ten fingerprint characters and a suffix, joined by
    // dashes. For a delete ending in ui-agent that is 6 + 3 + 10 + 1 + 8 = 28 characters, where
    // the 3 stands for "-0-".
    EXPECT_EQ(id.size(), c.action.size() + 3 + 10 + 1 + c.id_suffix.size()) << id;
    // For a single entry the proposed rewrite is the stored entry unchanged.
    if (c.action == "rewrite") EXPECT_EQ(s["new_entry"], memory_entry::split_entries(patterns()).entries[0]);
  }
}

TEST_F(ReviewTest, GroupsMergeAndRewrite) {
  // Entries 0 and 1 contradict each other about the package manager, and entries 2 and 3 share a
  // title and a first line. The first pair should become a rewrite that picks one side, the second
  // a merge that keeps both.
  write({entry("工程约定", "包管理器用 npm", "用 npm 装依赖", auto_meta()),
         entry("工程约定", "包管理器用 pnpm", "用 pnpm 装依赖", auto_meta(" | success_count:2")),
         entry("工程约定", "日志格式", "日志写 JSON 行\n> Why: 便于检索", auto_meta()),
         entry("工程约定", "日志格式", "日志写 JSON 行\n每行带时间", "source:user-explicit | pinned:true | hit_count:2")});
  const oj out = review_entries(dir());
  ASSERT_EQ(out["suggestions"].size(), 2u) << out.dump(1);
  const oj& rewrite = out["suggestions"][0];
  EXPECT_EQ(rewrite["action"], "rewrite");
  EXPECT_EQ(rewrite["entry_ids"], oj::array({0, 1}));
  EXPECT_EQ(rewrite["title"], "重写冲突记忆：包管理器");
  const std::string rewritten = rewrite["new_entry"];
  // The pnpm entry, the one with successes, supplies the text. The npm phrase is not a substring
  // of the pnpm phrase because of the space before the name, so the second search really tests
  // that the losing text is gone.
  EXPECT_NE(rewritten.find("用 pnpm 装依赖"), std::string::npos);
  EXPECT_EQ(rewritten.find("用 npm 装依赖"), std::string::npos);

  const oj& merge = out["suggestions"][1];
  EXPECT_EQ(merge["action"], "merge");
  EXPECT_EQ(merge["entry_ids"], oj::array({2, 3}));
  const std::string merged = merge["new_entry"];
  const oj meta = memory_entry::parse_entry_metadata(merged);
  EXPECT_EQ(meta["source"], "memory-review");
  // Hits are added, 3 + 2 = 5, and one pinned entry is enough to pin the result. Source and
  // creation date are set anew instead of being taken from either entry.
  EXPECT_EQ(meta["hit_count"], 5);
  EXPECT_EQ(meta["pinned"], true);
  EXPECT_EQ(meta["created"], memory_entry::today());
  EXPECT_EQ(meta.value("confidence", std::string()), "0.9");
  // Equal first and last positions mean that the line both entries share is not repeated in the
  // merged body.
  EXPECT_EQ(merged.find("日志写 JSON 行"), merged.rfind("日志写 JSON 行")) << merged;
  EXPECT_NE(merged.find("每行带时间"), std::string::npos);
  EXPECT_EQ(merged.back(), '\n');
}

TEST_F(ReviewTest, ApplyWithSnapshotsAndItsRefusals) {
  write({entry("工程约定", "日志格式", "日志写 JSON 行", auto_meta()),
         entry("工程约定", "日志格式", "每行带时间", auto_meta(" | negative_count:2"))});
  // A blank id counts as no selection, and the refusal comes before any snapshot directory is
  // made.
  EXPECT_EQ(apply_review_suggestions(dir(), {" "}),
            oj::parse(R"({"success": false, "applied": 0, "error": "未选择整理建议"})"));
  EXPECT_FALSE(fs::exists(memory_files::memory_dir(dir()).display() + "/" + "review-snapshots"));
  // The id has the right shape, but it matches no current suggestion, so it is reported as stale
  // rather than as unselected.
  EXPECT_EQ(apply_review_suggestions(dir(), {"delete-0-0000000000-review"})["error"], "所选建议已失效，请重新体检");

  const oj out = review_entries(dir());
  ASSERT_EQ(out["suggestions"].size(), 1u) << out.dump(1);  // the negative one is deleted, not grouped
  const std::string before = patterns();
  const oj applied = apply_review_suggestions(dir(), {out["suggestions"][0]["id"]});
  ASSERT_EQ(applied["success"], true) << applied.dump();
  // The snapshot holds the file exactly as it was before the change, so a wrong apply can be
  // undone by hand.
  EXPECT_EQ(qvtest::read_file(applied["snapshot"].get<std::string>()), before);
  EXPECT_EQ(memory_entry::count_entries(patterns()), 1u);
  // The deleted entry was number 1 and only entry 0 remains, so the same id can no longer match
  // anything.
  EXPECT_EQ(apply_review_suggestions(dir(), {out["suggestions"][0]["id"]})["error"], "所选建议已失效，请重新体检")
      << "the entries changed";

  // Two applies at once keep both snapshots.
  write({entry("工程约定", "甲", "a", auto_meta(" | negative_count:3")),
         entry("工程约定", "乙", "b", auto_meta(" | negative_count:3"))});
  const oj two = review_entries(dir());
  ASSERT_EQ(two["suggestions"].size(), 2u);
  const oj first = apply_review_suggestions(dir(), {two["suggestions"][0]["id"]});
  // Ids contain the entry's position, and a deletion can shift the other entry, so the second id
  // has to come from a fresh review.
  const oj again = review_entries(dir());
  const oj second = apply_review_suggestions(dir(), {again["suggestions"][0]["id"]});
  ASSERT_TRUE(first["success"] && second["success"]);
  // Snapshots taken in quick succession need distinct names, otherwise the later one would
  // overwrite the earlier state.
  EXPECT_NE(first["snapshot"], second["snapshot"]);
  EXPECT_TRUE(fs::exists(first["snapshot"].get<std::string>()));
  EXPECT_EQ(memory_entry::count_entries(patterns()), 0u);
}

TEST_F(ReviewTest, OverlappingSuggestionsApplyTheFirstListed) {
  // Entry 0 earns a rewrite of its own and also shares its title with entry 1. Unlike an entry due
  // for deletion, it stays available for grouping, so two suggestions touch it.
  write({entry("工程约定", "日志格式", "日志写 JSON 行", auto_meta(" | hit_count:0 | negative_count:2 | success_count:1")),
         entry("工程约定", "日志格式", "每行带时间", auto_meta())});
  const oj out = review_entries(dir());
  std::vector<std::string> ids;
  for (const auto& s : out["suggestions"]) ids.push_back(s["id"]);
  ASSERT_EQ(ids.size(), 2u) << out.dump(1);  // the negative-feedback rewrite of 0, then the group 0-1
  const oj applied = apply_review_suggestions(dir(), ids);
  // Both ids are submitted, but the second covers an entry the first has already changed, so it is
  // skipped. The file keeps two entries because the group was not merged.
  ASSERT_EQ(applied["applied"], 1);
  EXPECT_EQ(applied["applied_suggestions"][0]["action"], "rewrite");
  EXPECT_EQ(memory_entry::count_entries(patterns()), 2u);
}

TEST(ReviewPieces, SimilarityAndLowValue) {
  // Two of the three words in each entry agree, giving 2/3. Dividing by the four distinct words of
  // both entries would give 0.5 instead.
  EXPECT_DOUBLE_EQ(entry_similarity("## aaa bbb ccc\n", "## aaa bbb ddd\n"), 2.0 / 3.0);
  // Text without any words yields 0 rather than a division by zero.
  EXPECT_DOUBLE_EQ(entry_similarity("## aaa\n", "## ...\n"), 0.0);
  EXPECT_TRUE(is_low_value_review_entry("## 把这个文本换掉\n"));
  // A concrete rule with a value is worth keeping, in contrast to a one-off request to replace
  // some text.
  EXPECT_FALSE(is_low_value_review_entry("## 接口分页\n默认每页 20 条"));
}

}  // namespace
}  // namespace quorvanel::memory_review
