// Pending memory: appending, listing, confirming into patterns.md and rejecting, one entry or
// a batch, and an unreadable pending.md that is never replaced.
#include "backend/memory/pending_memory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_service.h"
#include "tests/support/test_support.h"

namespace quorvanel::pending_memory {
namespace {

using oj = nlohmann::ordered_json;

// Drives pending entries from being added to being confirmed into patterns.md or rejected, with
// the files read back in between. This builder gives entries fixed metadata, so expected text
// doesn't depend on the day of the run. Pending ids are positions in the file: each removal
// renumbers the rest, and the later steps of a test build on the order left by the earlier ones.
// Lookups that fail must leave both files alone, and a damaged pending.md must survive every call.
std::string pending_entry(const std::string& title) {
  return memory_entry::format_memory_entry("架构决策", title, "正文", "user-explicit",
                                           {.created = "2026-05-11", .risk = "high", .confidence = 0.9});
}

class PendingMemoryTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return project_.path(); }
  std::string pending() const { return qvtest::read_file(memory_files::pending_file(dir()).display()); }
  void fill(int n) {
    for (int i = 0; i < n; ++i) add_pending(dir(), pending_entry("条目 " + std::to_string(i)));
  }
  qvtest::TempDir project_;
};

TEST_F(PendingMemoryTest, AppendAndList) {
  EXPECT_EQ(list_pending(dir()), oj::array());
  EXPECT_EQ(add_pending(dir(), pending_entry("用 react")), 0);
  EXPECT_EQ(pending(), "# Pending Memory\n\n" + pending_entry("用 react") + "\n");
  EXPECT_EQ(add_pending(dir(), pending_entry("b")), 1);
  // Without a metadata comment the listing fills in defaults: unknown source, empty date and high
  // risk. An explicit risk in the comment wins, as the fourth entry shows.
  EXPECT_EQ(add_pending(dir(), "## 无注释的条目\n正文"), 2);
  oj list = list_pending(dir());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["title"], "[架构决策] 用 react");
  EXPECT_EQ(list[0]["risk"], "high");
  EXPECT_EQ(list[0]["confidence"], "0.9");
  EXPECT_EQ(list[2]["source"], "unknown");
  EXPECT_EQ(list[2]["created"], "");
  EXPECT_EQ(list[2]["risk"], "high");
  add_pending(dir(), "## x\n<!-- risk:low -->");
  EXPECT_EQ(list_pending(dir())[3]["risk"], "low");
}

TEST_F(PendingMemoryTest, ConfirmAndRejectOneAndMany) {
  fill(3);
  const std::string before = pending();
  EXPECT_EQ(confirm_pending(dir(), 5), (oj{{"success", false}, {"error", "条目不存在"}}));
  EXPECT_EQ(pending(), before);
  // The failed confirmation must not even create patterns.md.
  EXPECT_FALSE(std::filesystem::exists(memory_files::patterns_file(dir()).display()));

  // Id 0 is valid, but 9 isn't, so nothing in the batch is moved.
  oj batch_invalid = confirm_pending_batch(dir(), oj::array({0, 9}));
  EXPECT_EQ(batch_invalid["invalid_ids"], oj::array({9}));
  EXPECT_EQ(pending(), before);
  // Values that aren't numbers confirm nothing and raise no exception.
  EXPECT_EQ(confirm_pending_batch(dir(), oj::array({"x", nullptr}))["confirmed"], 0);

  // Duplicates are dropped but the given order is kept: [2, 0, 2] confirms 2 and then 0, and the
  // entries reach patterns.md in that order. Titles are those the ids had before the batch, so
  // taking out 2 doesn't alter what 0 means.
  oj batch = confirm_pending_batch(dir(), oj::array({2, 0, 2}));
  EXPECT_EQ(batch["confirmed_ids"], oj::array({2, 0}));
  EXPECT_EQ(batch["promoted_titles"], oj::array({"[架构决策] 条目 2", "[架构决策] 条目 0"}));
  oj entries = memory_service::list_entries(dir());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["title"], "[架构决策] 条目 2");
  ASSERT_EQ(list_pending(dir()).size(), 1u);
  EXPECT_EQ(list_pending(dir())[0]["title"], "[架构决策] 条目 1");

  // Confirming an entry of a key patterns.md holds replaces it.
  add_pending(dir(), pending_entry("条目 2"));
  // The leftover entry holds id 0, so the one just added is id 1. Its title is already in
  // patterns.md, and the count stays at 2.
  EXPECT_EQ(confirm_pending(dir(), 1)["promoted_title"], "[架构决策] 条目 2");
  EXPECT_EQ(memory_service::list_entries(dir()).size(), 2u);

  // Pending now holds the titles 1, 0, 1, since equal titles may wait side by side. Rejecting id 0
  // leaves 0, 1, and the batch [1, 0] then reports titles 1 and 0.
  fill(2);
  EXPECT_TRUE(reject_pending(dir(), 0));
  EXPECT_EQ(list_pending(dir())[0]["title"], "[架构决策] 条目 0") << "ids shift after a removal";
  EXPECT_FALSE(reject_pending(dir(), 5));
  oj rejected = reject_pending_batch(dir(), oj::array({1, 0}));
  EXPECT_EQ(rejected["rejected"], 2);
  EXPECT_EQ(rejected["rejected_titles"], oj::array({"[架构决策] 条目 1", "[架构决策] 条目 0"}));
  EXPECT_EQ(list_pending(dir()).size(), 0u);
}

TEST_F(PendingMemoryTest, AnUnreadablePendingFileIsNeverReplaced) {
  // The byte c3 opens a two-byte UTF-8 character, but 28 can't continue it, so the file can't be
  // read as text.
  const std::string damaged = "# Pending Memory\n\n## a\n\xc3\x28\n";
  qvtest::write_file(memory_files::pending_file(dir()).display(), damaged);
  EXPECT_EQ(list_pending(dir()), oj::array());
  EXPECT_THROW(add_pending(dir(), pending_entry("x")), memory_files::MemoryFileUnreadable);
  // Confirming and rejecting report failure here, while adding throws, since only adding would
  // have to write a new file over the damaged one.
  EXPECT_EQ(confirm_pending(dir(), 0)["success"], false);
  EXPECT_FALSE(reject_pending(dir(), 0));
  EXPECT_EQ(pending(), damaged);
  // The signal path reports the entry as held but without an id.
  oj high = memory_service::write_from_signal(dir(), "以后都用 react");
  EXPECT_EQ(high["needs_confirmation"], true);
  EXPECT_TRUE(high["pending_id"].is_null());
  EXPECT_EQ(pending(), damaged);
}

}  // namespace
}  // namespace quorvanel::pending_memory
