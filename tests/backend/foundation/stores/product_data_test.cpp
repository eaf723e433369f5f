/*
 * Runs the product store against real files in temporary folders: the folder layout, the
 * conversation history in a single file or in per-window files, and the product summary. The tests
 * mostly write raw JSON under `.kelvory/product`, call the store and compare both its answer and
 * the bytes left on disk. A process-wide hook stands in for the skills renderer, and the resources
 * folder is redirected through an environment variable. The paging and merging tests share small
 * helpers that build messages and reduce them to their ids.
 */
#include "backend/foundation/stores/product_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backend/utils/process_object.h"
#include "backend/utils/time_format.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel::product_data {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

// The order of the members matters, since they are initialised as declared: the guard needs the
// path of `resources`, and `project` is built from `root`. The project folder itself is not
// created here, so a test can see whether a call makes it.
class ProductData : public ::testing::Test {
 protected:
  qvtest::TempDir resources;
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir root;
  fs::path project = root / "project";
};

TEST_F(ProductData, LayoutMakesTheFoldersAndAnEmptyHistoryOnce) {
  EXPECT_EQ(init_product_dir(project).resolved(), project / ".kelvory" / "product");
  EXPECT_TRUE(fs::is_directory(project / "docs" / "attachments"));
  // The whole text is compared, so the two-space indent and the missing final newline are part of
  // what is fixed here.
  EXPECT_EQ(read_file(project / ".kelvory/product/conversations.json"), "{\n  \"conversations\": []\n}");

  // This history is on one line, unlike the form the layout writes, so a second layout that only
  // reformatted it would show too.
  write_file(project / ".kelvory/product/conversations.json", R"({"conversations": [{"role": "user"}]})");
  init_product_dir(project);
  EXPECT_EQ(read_file(project / ".kelvory/product/conversations.json"), R"({"conversations": [{"role": "user"}]})");
}

// A missing summary gives an empty optional while a damaged one throws, so a caller can tell the
// two apart.
TEST_F(ProductData, SummaryIsAnsweredAsParsedOrRaises) {
  EXPECT_FALSE(load_product_summary(project));
  write_file(project / ".kelvory/product/summary.json", R"({"target_users": "团队", "core_features": ["a"]})");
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
  // The counting hook writes nothing itself, so `.claude` is still missing after a render that
  // returned.
  init_product_dir(project);
  EXPECT_EQ(renders, 1);
  EXPECT_FALSE(fs::exists(project / ".claude"));

  // The two dev skills have different texts, which shows below whose version is left.
  write_file(resources / ".claude/skills/product/SKILL.md", "product");
  write_file(resources / ".claude/skills/dev/SKILL.md", "dev");
  write_file(project / ".claude/skills/dev/SKILL.md", "the project's own dev");
  make_process_object<ProductDataHooks>(ProductDataHooks{
      .render_skills = [](const fs::path&) { throw std::runtime_error("render failed"); }});
  // The hook's exception does not leave this call. The product skill is copied because the project
  // has none, and the dev skill keeps the project's text.
  init_product_dir(project);
  EXPECT_EQ(read_file(project / ".claude/skills/product/SKILL.md"), "product");
  EXPECT_EQ(read_file(project / ".claude/skills/dev/SKILL.md"), "the project's own dev");

  // With a product folder already there the copy stops at once.
  write_file(resources / ".claude/skills/product/SKILL.md", "product v2");
  init_product_dir(project);
  // The hook still throws, so the copy is tried again; the old text shows that the changed source
  // did not replace it.
  EXPECT_EQ(read_file(project / ".claude/skills/product/SKILL.md"), "product");
}

// Ten messages "m1".."m10", oldest first, with timestamps in that order.
ordered_json ten_messages() {
  ordered_json messages = ordered_json::array();
  // The seconds are padded to two digits because the merge orders timestamps as text: without the
  // zero, "10" would sort before "2".
  for (int i = 1; i <= 10; ++i)
    messages.push_back({{"id", "m" + std::to_string(i)},
                        {"role", "user"},
                        {"content", "c"},
                        {"timestamp", "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i)}});
  return messages;
}

// A message without an id gives an empty string instead of failing, so it still shows up as an
// entry in the comparison.
std::vector<std::string> ids_of(const ordered_json& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.value("id", std::string()));
  return ids;
}

// Both ends are included: 8 and 10 give m8, m9, m10. The paging table leaves its empty results as
// plain braces.
std::vector<std::string> range_ids(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; i <= last; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// The same ten messages paged from the single file and from per-window files that the merge
// puts back in timestamp order; no offset or limit, however odd, fails.
TEST_F(ProductData, PagingCountsBackFromTheNewestWhereverTheHistoryLives) {
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> expected;
  };
  // With these extremes a sum such as 9 plus the largest limit no longer fits in int64_t, and
  // neither does the negated smallest value.
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  // The offset skips messages from the newest end and the limit takes the ones before them, still
  // answered oldest first. Offset 3 with limit 3 skips m10 to m8 and gives m5 to m7; offset 8 with
  // limit 5 finds only m1 and m2 left. From offset 10 on nothing is left. A negative offset acts
  // as 0. A limit of zero or below gives all ten messages, whatever the offset, as {7, 0} shows.
  const std::vector<Case> cases = {
      {0, 3, range_ids(8, 10)},   {3, 3, range_ids(5, 7)},     {8, 5, range_ids(1, 2)},
      {10, 3, {}},                {11, 3, {}},                 {big, 3, {}},
      {0, 0, range_ids(1, 10)},   {7, 0, range_ids(1, 10)},    {-4, 2, range_ids(9, 10)},
      {small, 2, range_ids(9, 10)}, {2, -1, range_ids(1, 10)}, {2, small, range_ids(1, 10)},
      {0, big, range_ids(1, 10)}, {9, big, range_ids(1, 1)},
  };
  const ordered_json all = ten_messages();

  const fs::path single = project / ".kelvory/product/conversations.json";
  write_file(single, ordered_json{{"conversations", all}}.dump());
  EXPECT_EQ(load_conversations_total(project), 10);
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(load_conversations(project, c.offset, c.limit)), c.expected)
        << "single file, offset " << c.offset << " limit " << c.limit;

  // The windows hold the even and the odd messages; the single file is empty.
  ordered_json even = ordered_json::array(), odd = ordered_json::array();
  // The index starts at 0 for m1, so an odd index holds an even-numbered message: m2, m4 and so on
  // up to m10 go to `even`.
  for (size_t i = 0; i < all.size(); ++i) (i % 2 ? even : odd).push_back(all[i]);
  write_file(single, R"({"conversations": []})");
  // The numbers alternate between the two files, so joining them one after the other would give
  // m1, m3, m5 and so on; only ordering across both restores m1 to m10.
  write_file(project / ".kelvory/product/conversations/win_b.json", ordered_json{{"conversations", even}}.dump());
  write_file(project / ".kelvory/product/conversations/win_a.json", ordered_json{{"conversations", odd}}.dump());
  EXPECT_EQ(load_conversations_total(project), 10);
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(load_conversations(project, c.offset, c.limit)), c.expected)
        << "windows, offset " << c.offset << " limit " << c.limit;
}

// The single file wins as soon as it holds a message; the windows are read only while its list is
// empty.
TEST_F(ProductData, SingleFileHidesTheWindowsAndClearingFallsBackToThem) {
  const fs::path windows = project / ".kelvory/product/conversations";
  write_file(windows / "win_a.json",
             R"({"conversations": [{"id": "w2", "timestamp": "2026-02-01"}, {"id": "w0"}, "not a message"]})");
  write_file(windows / "win_b.json", R"({"conversations": [{"id": "w1", "timestamp": "2026-01-01"}]})");
  // Broken JSON, a top-level array and a file without the .json ending add nothing to the merge,
  // and none of them makes it fail.
  write_file(windows / "broken.json", "{broken");
  write_file(windows / "list.json", "[1, 2]");
  write_file(windows / "notes.txt", R"({"conversations": [{"id": "ignored"}]})");

  // A new project: the layout writes an empty single file; the merge orders by timestamp text,
  // a message without one first, and leaves out what is no message.
  EXPECT_EQ(ids_of(load_conversations(project)), (std::vector<std::string>{"w0", "w1", "w2"}));
  EXPECT_EQ(read_file(project / ".kelvory/product/conversations.json"), "{\n  \"conversations\": []\n}");

  write_file(project / ".kelvory/product/conversations.json", R"({"conversations": [{"id": "old"}]})");
  EXPECT_EQ(ids_of(load_conversations(project)), std::vector<std::string>{"old"});
  // The total follows the same choice of source as the list: 1 for the single file, not 4 for both
  // together.
  EXPECT_EQ(load_conversations_total(project), 1);

  // Clearing writes the empty list back to the single file, which is what brings the windows into
  // view again.
  clear_conversations(project);
  EXPECT_EQ(read_file(project / ".kelvory/product/conversations.json"), "{\n  \"conversations\": []\n}");
  EXPECT_EQ(ids_of(load_conversations(project)), (std::vector<std::string>{"w0", "w1", "w2"}));
  // The window files are not touched by clearing, so their messages stay on disk.
  EXPECT_EQ(read_file(windows / "win_a.json").find("w2") != std::string::npos, true);
}

// Counting only reads: it answers 0 for a missing project without creating it, unlike loading the
// conversations, which lays the folders out.
TEST_F(ProductData, TotalOfAProjectWithoutFoldersLaysOutNothing) {
  EXPECT_EQ(load_conversations_total(project), 0);
  EXPECT_FALSE(fs::exists(project));
  // A history that is no object, or whose list is no list, counts as empty.
  write_file(project / ".kelvory/product/conversations.json", R"({"conversations": {"a": 1}})");
  EXPECT_EQ(load_conversations_total(project), 0);
  // A bare array at the top level is not taken for a message list, even with an object in it.
  write_file(project / ".kelvory/product/conversations.json", "[{\"id\": 1}]");
  EXPECT_EQ(load_conversations_total(project), 0);
}

TEST_F(ProductData, BytesThatAreNotUtf8AreReplacedBeforeParsing) {
  // Apart from the two bytes 0xFF and 0xFE, which cannot occur in UTF-8, the text is well-formed
  // JSON.
  write_file(project / ".kelvory/product/conversations.json",
             "{\"conversations\": [{\"id\": \"m1\", \"content\": \"ab\xff\xfe\"}]}");
  const ordered_json messages = load_conversations(project);
  ASSERT_EQ(messages.size(), 1u);
  // Each bad byte becomes its own U+FFFD, written EF BF BD, so two bytes give two replacement
  // characters.
  EXPECT_EQ(messages[0]["content"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  // By default dump() throws on a string that is not UTF-8, so a raw byte kept in the message
  // would fail here.
  EXPECT_NO_THROW(messages.dump());
}

TEST_F(ProductData, OneWindowIsReadByItsPlainIdOnly) {
  write_file(project / ".kelvory/product/conversations/win_a.json", R"({"conversations": [{"id": "a1"}]})");
  // This is a well-formed history one level above the windows' folder, exactly where the id
  // "../secret" would lead if it were joined to the path.
  write_file(project / ".kelvory/product/secret.json", R"({"conversations": [{"id": "leak"}]})");
  EXPECT_EQ(ids_of(load_window_conversations(project, "win_a")), std::vector<std::string>{"a1"});
  EXPECT_TRUE(load_window_conversations(project, "win_missing").empty());
  // A refused id gives the same empty list as a window that does not exist. Both kinds of slash,
  // the two dot names and the empty id are covered.
  for (std::string_view bad : {"../secret", "a/b", "a\\b", ".", "..", ""})
    EXPECT_TRUE(load_window_conversations(project, bad).empty()) << bad;
  // Reading one window does not lay out the folders, so no single file has appeared.
  EXPECT_FALSE(fs::exists(project / ".kelvory/product/conversations.json"));
}

TEST_F(ProductData, SummaryGainsGeneratedAtOnlyWhenItLacksIt) {
  ordered_json kept{{"target_users", "团队"}, {"generated_at", "2020-01-01T00:00:00"}};
  save_product_summary(project, kept);
  EXPECT_EQ(kept["generated_at"], "2020-01-01T00:00:00");
  EXPECT_EQ(*load_product_summary(project), kept);
  EXPECT_EQ(read_file(project / ".kelvory/product/summary.json"),
            "{\n  \"target_users\": \"团队\",\n  \"generated_at\": \"2020-01-01T00:00:00\"\n}");

  // Taken before the save, so the stamp made during it should not be lower.
  const std::string before = local_isoformat();
  ordered_json fresh{{"core_features", {"a"}}};
  // The stamp is added to the caller's own object, which is why `fresh` can be compared with the
  // file afterwards.
  save_product_summary(project, fresh);
  ASSERT_TRUE(fresh.contains("generated_at"));
  const std::string stamp = fresh["generated_at"];
  // The first 19 characters are the date and time down to the second, as in 2020-01-01T00:00:00.
  // Text order is time order in this form, and equality is allowed because both may fall in the
  // same second.
  EXPECT_GE(stamp.substr(0, 19), before.substr(0, 19));
  // The stamp is local time, so it carries no Z for UTC.
  EXPECT_EQ(stamp.find('Z'), std::string::npos);
  EXPECT_EQ(*load_product_summary(project), fresh);

  ordered_json not_object = ordered_json::array();
  EXPECT_THROW(save_product_summary(project, not_object), std::invalid_argument);
}

// The product folder, its windows' folder and its files links out of the project: the history
// and the summary are neither written nor answered from there.
TEST(ProductDataLinks, NothingIsWrittenOrReadThroughALinkOut) {
  // A well-formed history, so reading through the link would give a visible result: the text
  // itself for one window, or a total of 1 for the merge.
  const std::string history = R"({"conversations": [{"role": "user", "content": "outside secret"}]})";
  const struct {
    const char* name;
    const char* place;
    // Gives the store's answer as text. The two writers return an empty string, as they have
    // nothing to report.
    std::function<std::string(const fs::path&)> call;
    // Used by the cases that only write; the two reading cases replace it with `history`.
    std::string outside_text = qvtest::kOutsideText;
  } cases[] = {
      {"clear the history", ".kelvory/product/conversations.json",
       [](const fs::path& p) { return (void)clear_conversations(p), std::string(); }},
      {"save the summary", ".kelvory/product/summary.json",
       [](const fs::path& p) {
         // The save puts its stamp into the object it is given, so it gets a local one.
         ordered_json summary = ordered_json::object();
         return (void)save_product_summary(p, summary), std::string();
       }},
      {"a window's history", ".kelvory/product/conversations/win_a.json",
       [](const fs::path& p) { return load_window_conversations(p, "win_a").dump(); }, history},
      {"the merged history", ".kelvory/product/conversations/win_a.json",
       [](const fs::path& p) { return std::to_string(load_conversations_total(p)); }, history},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(
        c.place, {.call = c.call, .outside_text = c.outside_text, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace
}  // namespace quorvanel::product_data
