// The memory service on a real project folder: entry operations, explicit signals, the refusal
// to overwrite an unreadable patterns.md, and concurrent changes that lose nothing.
#include "backend/memory/memory_service.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/pending_memory.h"
#include "backend/memory/user_memory_service.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel::memory_service {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

class MemoryServiceTest : public ::testing::Test {
 protected:
  fs::path dir() const { return project_.path(); }
  std::string patterns() const { return qvtest::read_file(memory_files::patterns_file(dir()).display()); }
  // ASSERT_TRUE returns from this helper only, so after a failed add the calling test still runs
  // on. The number in each text keeps the titles distinct.
  void add(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(add_entry_manual(dir(), "条目 " + std::to_string(i))["success"]);
  }
  qvtest::TempDir project_;
};

TEST_F(MemoryServiceTest, NothingWrittenUntilAChange) {
  EXPECT_EQ(load_patterns_md(dir()), "# Project Patterns\n");
  EXPECT_EQ(list_entries(dir()), oj::array());
  EXPECT_FALSE(is_auto_memory_enabled(dir()));
  // Ordinary small talk is no signal. The full object is compared because callers get the same
  // keys, filled with null, when nothing was written.
  EXPECT_EQ(write_from_signal(dir(), "今天天气不错"),
            oj::parse(R"({"written": false, "entry": null, "signal_type": null, "risk_level": null,
                          "needs_confirmation": false})"));
  // Automatic extraction is off by default, so the turn is turned away with a reason, whatever it
  // says.
  EXPECT_EQ(extract_from_turn(dir(), "问", "答", "codex-1"),
            oj::parse(R"({"written": false, "entry": null, "reason": "auto_memory_disabled"})"));
  // Neither the reads nor the two refused writes may create the memory folder as a side effect.
  EXPECT_FALSE(fs::exists(memory_files::memory_dir(dir()).display()));
}

TEST_F(MemoryServiceTest, ManualEntriesPinsAndFeedback) {
  // Plain text without a heading becomes an entry of its own: the default label goes in front of
  // the title, and the text also serves as the body.
  oj added = add_entry_manual(dir(), "缩进用 4 空格");
  EXPECT_EQ(added["title"], "[工程约定] 缩进用 4 空格");
  oj entries = list_entries(dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["body"], "缩进用 4 空格");
  EXPECT_EQ(entries[0]["source"], "user-explicit");
  EXPECT_EQ(entries[0]["confidence"], "1");
  // The fingerprint can be recomputed from the raw entry text, which is how a caller's copy can
  // later be matched against the file.
  EXPECT_EQ(entries[0]["fingerprint"], memory_entry::entry_fingerprint(entries[0]["raw"].get<std::string>()));
  EXPECT_EQ(add_entry_manual(dir(), "  ")["error"], "内容不能为空");
  // Text that brings its own heading keeps it, and the metadata comment goes between that heading
  // and the body.
  add_entry_manual(dir(), "## [里程碑总结] 完成一期\n细节");
  EXPECT_NE(patterns().find("## [里程碑总结] 完成一期\n<!-- source:user-explicit | created:" + memory_entry::today() +
                            " | pinned:false | hit_count:0 | last_hit: | risk:low | confidence:1.0 -->\n细节"),
            std::string::npos)
      << patterns();

  add(5);
  // Four pins are the limit. The file now holds 2 + 5 = 7 entries, so id 4 exists and its refusal
  // below comes from the limit, not from a missing entry.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pin_entry(dir(), i));
  const std::string before = patterns();
  EXPECT_FALSE(pin_entry(dir(), 4)) << "a fifth pin";
  EXPECT_FALSE(pin_entry(dir(), 0)) << "an already pinned entry while four are";
  EXPECT_EQ(patterns(), before);
  EXPECT_TRUE(unpin_entry(dir(), 0));
  EXPECT_FALSE(unpin_entry(dir(), 99));

  oj feedback = record_negative_feedback(dir(), 1, "没用");
  EXPECT_EQ(feedback, (oj{{"success", true}, {"entry_id", 1}, {"negative_count", 1}}));
  EXPECT_EQ(record_negative_feedback(dir(), 99)["error"], "条目不存在");
  const std::string events = qvtest::read_file(memory_files::usage_events_file(dir()).display());
  // The events file holds one JSON object per line, so only the text up to the first newline is
  // parsed.
  oj event = oj::parse(events.substr(0, events.find('\n')));
  EXPECT_EQ(event["type"], "negative_feedback");
  EXPECT_EQ(event["reason"], "没用");
  EXPECT_EQ(event["negative_count"], 1);
}

TEST_F(MemoryServiceTest, DeletionsCheckFingerprints) {
  add(3);
  oj entries = list_entries(dir());
  const std::string before = patterns();
  EXPECT_FALSE(delete_entry(dir(), 0, "0000000000000000"));
  EXPECT_EQ(patterns(), before) << "a stale fingerprint changes nothing";
  // With three entries the ids run from 0 to 2, so 3 is the first one out of range.
  EXPECT_FALSE(delete_entry(dir(), 3));

  EXPECT_EQ(delete_entries(dir(), {})["error"], "未选择记忆条目");
  // One bad id refuses the whole batch: 0 is valid here, yet it must not be deleted either.
  oj invalid = delete_entries(dir(), {0, 7});
  EXPECT_EQ(invalid["invalid_ids"], oj::array({7}));
  // Fingerprints are optional for each id. Entry 0 comes without one and isn't reported, while the
  // mismatch on entry 1 alone stops the batch.
  oj stale = delete_entries(dir(), {0, 1}, {{1, "ffffffffffffffff"}});
  EXPECT_EQ(stale["stale_ids"], oj::array({1}));
  EXPECT_EQ(stale["error"], "部分条目已变化，请刷新后重试");
  EXPECT_EQ(patterns(), before);

  // Repeated ids count once and the result is sorted: {2, 0, 2} deletes two entries and reports
  // [0, 2]. Deleting by position one after another without care for shifting ids would hit the
  // wrong entry.
  oj done = delete_entries(dir(), {2, 0, 2}, {{0, entries[0]["fingerprint"].get<std::string>()}});
  EXPECT_EQ(done["deleted"], 2);
  EXPECT_EQ(done["deleted_ids"], oj::array({0, 2}));
  ASSERT_EQ(list_entries(dir()).size(), 1u);
  // The survivor was id 1 and is now id 0, so its fingerprint is read from a new list rather than
  // from the old one.
  EXPECT_TRUE(delete_entry(dir(), 0, list_entries(dir())[0]["fingerprint"].get<std::string>()));
  EXPECT_EQ(list_entries(dir()).size(), 0u);
}

TEST_F(MemoryServiceTest, SignalsGoToPatternsOrPending) {
  oj low = write_from_signal(dir(), "以后都用 pnpm 安装依赖");
  EXPECT_EQ(low["written"], true);
  EXPECT_EQ(low["risk_level"], "low");
  EXPECT_EQ(low["signal_type"], "tool_choice");
  write_from_signal(dir(), "以后都用 pnpm 安装依赖\n并且锁定版本");
  ASSERT_EQ(list_entries(dir()).size(), 1u) << "the same first line replaces the entry";

  // The high-risk signal is held for confirmation: it gets the first pending id, 0, and the count
  // in patterns.md stays at 1.
  oj high = write_from_signal(dir(), "以后都用 react");
  EXPECT_EQ(high["needs_confirmation"], true);
  EXPECT_EQ(high["pending_id"], 0);
  EXPECT_EQ(list_entries(dir()).size(), 1u);
  EXPECT_EQ(pending_memory::list_pending(dir()).size(), 1u);
}

TEST_F(MemoryServiceTest, AnUnreadableFileIsShownAsDefaultAndNeverOverwritten) {
  // The bytes ff fe can't occur in UTF-8, which makes the file unreadable as text. Reading falls
  // back to the default header, but a writer starting from that default would wipe out the user's
  // entries, so every change below must throw.
  const std::string damaged = "# Project Patterns\n\n## a\n\xff\xfe broken\n";
  qvtest::write_file(memory_files::patterns_file(dir()).display(), damaged);
  EXPECT_EQ(load_patterns_md(dir()), "# Project Patterns\n");
  EXPECT_THROW(add_entry_manual(dir(), "新条目"), memory_files::MemoryFileUnreadable);
  EXPECT_THROW(write_from_signal(dir(), "以后都用 pnpm"), memory_files::MemoryFileUnreadable);
  EXPECT_THROW(pin_entry(dir(), 0), memory_files::MemoryFileUnreadable);
  EXPECT_THROW(delete_entries(dir(), {0}), memory_files::MemoryFileUnreadable);
  EXPECT_EQ(patterns(), damaged);
  // A pending entry stays pending when patterns.md can't take it.
  pending_memory::add_pending(dir(), memory_entry::format_memory_entry("架构", "用 react", "x", "user-explicit"));
  // Confirming moves an entry between two files. It must not leave pending.md unless patterns.md
  // has taken it, or it would be lost from both.
  EXPECT_THROW(pending_memory::confirm_pending(dir(), 0), memory_files::MemoryFileUnreadable);
  EXPECT_EQ(pending_memory::list_pending(dir()).size(), 1u);
  EXPECT_EQ(patterns(), damaged);
}

TEST_F(MemoryServiceTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kOps = 200;
  // A pinned anchor stays first through every truncation: its feedback count shows lost updates.
  ASSERT_TRUE(add_entry_manual(dir(), "锚点")["success"]);
  // Id 0 is certain to be the anchor only while it is the sole entry, so it is pinned before
  // others are added.
  ASSERT_TRUE(pin_entry(dir(), 0));
  add(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kOps; ++i) {
        // Each branch runs 200 / 4 = 50 times per thread, so 4 threads make 200 manual adds, 200
        // feedback records and 200 high-risk signals. The reads in the default branch just overlap
        // with the writes, and their results are dropped.
        switch (i % 4) {
          case 0: add_entry_manual(dir(), "线程 " + std::to_string(t) + " 条 " + std::to_string(i)); break;
          case 1: record_negative_feedback(dir(), 0, "t" + std::to_string(t)); break;
          case 2: write_from_signal(dir(), "以后都用 react " + std::to_string(t) + "-" + std::to_string(i)); break;
          default: list_entries(dir()); break;
        }
      }
    });
  }
  // The threads use the fixture through this, and the checks below need the final state, so all
  // must finish first.
  for (auto& th : threads) th.join();
  oj entries = list_entries(dir());
  // 202 entries went in: the anchor, one from add and 200 from the threads. Unpinned ones are cut
  // to 20, which leaves 21 with the anchor.
  ASSERT_EQ(entries.size(), 21u) << "the pinned anchor and the newest 20";
  EXPECT_EQ(entries[0]["title"], "[工程约定] 锚点");
  EXPECT_EQ(entries[0]["negative_count"], kThreads * kOps / 4);
  // Pending entries aren't cut to 20: all 200 held signals must still be there.
  EXPECT_EQ(pending_memory::list_pending(dir()).size(), static_cast<size_t>(kThreads * kOps / 4));
  const std::string text = patterns();
  // Splitting and joining must give back the same text, so interleaved writes left no stray
  // fragments.
  EXPECT_EQ(memory_entry::split_entries(text).join(), text);
  EXPECT_EQ(text.rfind("# Project Patterns\n", 0), 0u);
  const std::string events = qvtest::read_file(memory_files::usage_events_file(dir()).display());
  EXPECT_EQ(static_cast<int>(std::count(events.begin(), events.end(), '\n')), kThreads * kOps / 4);
  // Parses each record by itself, since two appends mixed into one line could still leave the
  // right number of newlines. The walk relies on every record ending in a newline.
  for (size_t pos = 0; pos < events.size();) {
    size_t nl = events.find('\n', pos);
    EXPECT_NO_THROW(oj::parse(events.substr(pos, nl - pos)));
    pos = nl + 1;
  }
}

// A project whose memory folder, memory file or user file is, at any depth, a link to a folder
// outside: every reader and writer refuses it and nothing outside is read or changed.
TEST(MemoryFilesLinks, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  using Call = std::function<std::string(const fs::path&)>;
  const struct {
    const char* place;
    Call call;
    // Rows that set this to false don't demand a refusal from the call itself; the outside folder
    // is still checked.
    bool must_refuse = true;
  } cases[] = {
      {".kelvory/memory/patterns.md", [](const fs::path& p) { return load_patterns_md(p); }},
      {".kelvory/memory/patterns.md", [](const fs::path& p) { return list_entries(p).dump(); }},
      {".kelvory/memory/patterns.md", [](const fs::path& p) { return add_entry_manual(p, "新条目").dump(); }},
      {".kelvory/memory/patterns.md", [](const fs::path& p) { return save_patterns_md(p, "# x\n"), std::string(); }},
      {".kelvory/memory/pending.md", [](const fs::path& p) { return pending_memory::list_pending(p).dump(); }},
      {".kelvory/memory/pending.md",
       [](const fs::path& p) { return std::to_string(pending_memory::add_pending(p, "## 待定\n内容")); }},
      {".kelvory/memory/usage-events.jsonl",
       [](const fs::path& p) { return record_negative_feedback(p, 0, "不对").dump(); }, false},
      {".kelvory/memory/settings.json",
       [](const fs::path& p) { return user_memory_service::load_user_memory_settings(p).dump(); }, false},
      {".kelvory/memory/settings.json",
       [](const fs::path& p) { return user_memory_service::initialize_user_memory(p, true, false).dump(); }},
      {".kelvory/memory/user/team-rules.md",
       [](const fs::path& p) { return user_memory_service::read_user_memory_file(p, "team_rules").dump(); }},
      {".kelvory/memory/user/team-rules.md",
       [](const fs::path& p) { return user_memory_service::write_user_memory_file(p, "team_rules", "x").dump(); }},
      {".kelvory/memory/drafts/team_rules-x.ai-draft.md",
       [](const fs::path& p) { return user_memory_service::list_user_memory_drafts(p).dump(); }},
  };
  for (const auto& c : cases) {
    // The prepared entry gives the feedback row an id 0 to act on. Its ASSERT_TRUE works in the
    // lambda because that returns nothing.
    qvtest::expect_outside_links_untouched(
        c.place, {.prepare = [](const fs::path& p) { ASSERT_TRUE(add_entry_manual(p, "## [工程约定] 已有\n内容")["success"]); },
                  .call = c.call,
                  .must_refuse = c.must_refuse});
  }
}

}  // namespace
}  // namespace quorvanel::memory_service
