// Memory in coding and chat prompts on real project and global memory files: the tokens, the
// ranking and conflict rule, the budgets, the hit records, the global block, and the eviction.
#include "backend/memory/memory_injection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/global_memory.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_lifecycle.h"
#include "backend/memory/memory_service.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/utf8.h"
#include "tests/backend/memory/memory_test_util.h"
#include "tests/support/test_support.h"

namespace quorvanel::memory_injection {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds the text by hand, not through format_memory_entry, so a test can give metadata the
// formatter wouldn't write, such as an odd date.
std::string entry(const std::string& title, const std::string& body, const std::string& meta) {
  return "## [工程约定] " + title + "\n<!-- " + meta + " -->\n" + body + "\n\n";
}
// Dated today, so age can't lead to eviction or matter to the order. extra starts with its own
// separator and may repeat a key: with pinned:false | pinned:true the tests rely on the later
// value.
std::string fresh(const std::string& extra = {}) {
  return "source:user-explicit | created:" + memory_entry::today() + " | pinned:false | hit_count:0" + extra;
}

class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { auto_memory(true); }
  fs::path dir() const { return project_.path(); }
  void auto_memory(bool on) { memory_test::set_auto_memory(dir(), on); }
  void write_patterns(const std::vector<std::string>& entries) { memory_test::write_patterns(dir(), entries); }
  oj meta(size_t i) const {
    return memory_entry::parse_entry_metadata(
        memory_entry::split_entries(memory_service::load_patterns_md(dir())).entries.at(i));
  }
  qvtest::TempDir project_;
};

TEST(MemoryTokens, RunsPiecesAndStopWords) {
  // A path stays one token and words are lowercased. A Chinese run gives itself and its pieces of
  // two and three characters; metadata names, the two-letter ab and the single 的 give none.
  const TokenSet t = tokenize_memory_text("Use src/App.vue with Vitest; pinned hit_count ab 组件测试 的");
  for (const char* want : {"use", "src/app.vue", "with", "vitest", "组件测试", "组件", "件测", "测试", "组件测", "件测试"})
    EXPECT_TRUE(t.count(want)) << want;
  for (const char* not_want : {"pinned", "hit_count", "ab", "的"}) EXPECT_FALSE(t.count(not_want)) << not_want;
  EXPECT_EQ(tokenize_memory_text("中文").size(), 1u);
}

// Shared tokens are counted the same whether the two sets are of like size or one is far larger
// (a long chat context against a short entry), and repeats in a text count once.
TEST(MemoryTokens, SharedTokensOfSmallAndLargeSets) {
  std::string long_text = "vitest docker 组件测试 ";
  for (int i = 0; i < 400; ++i) long_text += "word" + std::to_string(i) + " ";
  const TokenSet large = tokenize_memory_text(long_text);
  EXPECT_EQ(large.size(), 2u + 6u + 400u);  // the run and its 2- and 3-character pieces
  // Tokens form a set, so three spellings of vitest count once, and 组件测试 gives six: the run, three
  // pairs and two triples. The last row has 409 tokens of its own, of which extra isn't shared.
  struct Case {
    std::string text;
    size_t shared_with_large;
  } cases[] = {
      {"vitest vitest VITEST", 1},
      {"docker word7 word399 nothing", 3},
      {"组件测试", 6},
      {"", 0},
      {long_text + " extra", 408},
  };
  for (const auto& c : cases) {
    const TokenSet small = tokenize_memory_text(c.text);
    EXPECT_EQ(shared_token_count(small, large), c.shared_with_large) << c.text;
    EXPECT_EQ(shared_token_count(large, small), c.shared_with_large) << c.text;
  }
  EXPECT_EQ(shared_token_count(tokenize_memory_text("alpha beta gamma"), tokenize_memory_text("gamma beta delta")), 2u);
  EXPECT_FALSE(large.count("word400"));
  EXPECT_TRUE(large.count("word0"));
}

TEST(MemoryTokens, ContextTextOfATaskRecord) {
  const nlohmann::json task = {{"id", 12},
                               {"description", "加组件测试"},
                               {"priority", 0},
                               {"steps", {"a", "", nullptr}},
                               {"exec_contract", {{"scope", {{"files", {"src/x.ts"}}}}, {"acceptance", {"ok"}}}}};
  // The parts come in a fixed order, one to a line. The number 0 is kept as text, while the empty
  // step and the null are left out.
  EXPECT_EQ(feature_context_text(task), "12\n加组件测试\n0\na\nsrc/x.ts\nok");
  EXPECT_EQ(feature_id(task), "12");
  EXPECT_EQ(feature_context_text(nlohmann::json::array()), "");
}

TEST(MemoryTokens, ReviewTopicAndChoice) {
  struct Case {
    std::string title, body, topic, choice;
  } cases[] = {
      {"包管理器用 npm", "安装依赖", "包管理器", "npm"},
      {"测试统一使用 Vitest", "", "测试", "vitest"},
      {"构建", "不要使用 webpack，改用 vite", "构建", "!webpack"},
      {"日志格式", "无选择", "日志格式", ""},
  };
  // A choice is lowercased, so Vitest gives vitest. A refused tool gets a leading !, and webpack,
  // which comes first, is taken rather than the vite that follows.
  for (const auto& c : cases) {
    const std::string e = entry(c.title, c.body, fresh());
    EXPECT_EQ(entry_review_topic(e), c.topic) << c.title;
    EXPECT_EQ(entry_choice(e), c.choice) << c.title;
  }
  EXPECT_EQ(entry_choice("## [用户偏好] 回答简短\n<!-- source:x -->\n少说"), "户偏好");
}

TEST_F(InjectionTest, TaskRanksByContentAndRecordsTheHit) {
  write_patterns({entry("组件测试", "组件测试用 vitest 跑", fresh()), entry("部署", "docker 部署到服务器", fresh())});
  const nlohmann::json task = {{"id", 7}, {"description", "补 vitest 用例"}, {"steps", {"跑 vitest"}}};
  const std::string block = memory_service::build_prompt_block(dir(), task, 1);
  EXPECT_NE(block.find("<project-patterns>"), std::string::npos);
  EXPECT_NE(block.find("组件测试用 vitest"), std::string::npos);
  EXPECT_EQ(block.find("docker"), std::string::npos);
  EXPECT_EQ(block.find("<!--"), std::string::npos);
  // Injection writes back to the patterns file: the chosen entry gets its hit, date and task id,
  // and the one left out keeps a count of zero.
  EXPECT_EQ(meta(0)["hit_count"], 1);
  EXPECT_EQ(meta(0)["last_hit"], memory_entry::today());
  EXPECT_EQ(meta(0)["last_used_feature"], "7");
  EXPECT_EQ(meta(1)["hit_count"], 0);
  EXPECT_NE(qvtest::read_file(memory_files::usage_events_file(dir()).display()).find("\"memory_injected\""), std::string::npos);
}

TEST_F(InjectionTest, ConflictTopicKeepsTheBetterChoice) {
  // Same topic, two choices: one goes in, and two successes outweigh three hits. The bodies are
  // the markers, since a search for npm would also match pnpm.
  write_patterns({entry("包管理器用 npm", "甲方案", fresh(" | hit_count:3")),
                  entry("包管理器用 pnpm", "乙方案", fresh(" | success_count:2"))});
  const std::string block = memory_service::build_prompt_block(dir(), {{"id", 1}, {"description", "包管理器 安装依赖"}});
  EXPECT_NE(block.find("乙方案"), std::string::npos);
  EXPECT_EQ(block.find("甲方案"), std::string::npos);
}

TEST_F(InjectionTest, BudgetSkipsAnOversizedEntryAndNoTaskOrdersByPinAndAge) {
  // The oversized entry is passed over without ending the selection, as the older one after it
  // still gets in. With no task, pinned entries lead and the rest run from last in the file to
  // first.
  write_patterns({entry("旧", "old", fresh()), entry("固定", "pinned one", fresh(" | pinned:true")),
                  entry("巨大", std::string(8100, 'x'), fresh()), entry("新", "new", fresh())});
  const std::string block = memory_service::build_prompt_block(dir(), nullptr, 0);
  EXPECT_EQ(block.find("xxxx"), std::string::npos);
  const size_t pinned = block.find("pinned one"), newest = block.find("new"), old = block.find("old");
  // Together with the two order checks this covers all three: npos is the largest value, so
  // nothing missing could come before old.
  ASSERT_NE(old, std::string::npos);
  EXPECT_LT(pinned, newest);
  EXPECT_LT(newest, old);
  EXPECT_EQ(meta(0)["last_used_feature"], "");
  EXPECT_EQ(meta(0)["hit_count"], 1);
}

TEST_F(InjectionTest, SwitchOffOrEmptyFileGivesTheGlobalBlockAlone) {
  ASSERT_TRUE(global_memory::write_global_entry("## [偏好] 缩进用 4 空格\n代码缩进 4 空格")["success"]);
  // Position 1 because the block opens with a newline.
  EXPECT_EQ(memory_service::build_prompt_block(dir(), {{"id", 1}}).find("<global-memory>"), 1u);
  write_patterns({entry("组件测试", "vitest", fresh())});
  auto_memory(false);
  const std::string off = memory_service::build_prompt_block(dir(), {{"id", 1}, {"description", "vitest"}});
  EXPECT_NE(off.find("缩进用 4 空格"), std::string::npos);
  EXPECT_EQ(off.find("<project-patterns>"), std::string::npos);
  EXPECT_EQ(meta(0)["hit_count"], 0);
  auto_memory(true);
  const std::string on = memory_service::build_prompt_block(dir(), {{"id", 1}, {"description", "vitest"}});
  EXPECT_LT(on.find("<global-memory>"), on.find("<project-patterns>"));
  const oj listed = global_memory::list_global_entries();
  // Three blocks were built so far, and each raised the global count, also while the project
  // switch was off. The project appears once in projects_used however often it asked.
  EXPECT_EQ(listed[0]["hit_count"], 3);
  EXPECT_EQ(listed[0]["projects_used"], oj::array({dir().string()}));
  EXPECT_EQ(global_memory::record_global_reuse_success(dir(), {{"id", 1}}), 1);
  user_memory_service::update_user_memory_settings(dir(), oj{{"global_memory_enabled", false}});
  EXPECT_EQ(memory_service::build_prompt_block(dir(), {{"id", 1}, {"description", "vitest"}}).find("<global-memory>"),
            std::string::npos);
}

TEST_F(InjectionTest, ChatTakesOnlyRelatedEntries) {
  write_patterns({entry("组件测试", "组件测试用 vitest 跑", fresh(" | pinned:true")),
                  entry("固定无关", "与此无关的约定", fresh(" | pinned:true")), entry("最新", "完全无关", fresh())});
  // The message shares no word with the entries; vitest in the attachment is what links them. A
  // pin doesn't help an unrelated entry here, unlike in a coding prompt without a task.
  const nlohmann::json attachments = nlohmann::json::array({{{"name", "notes.txt"}, {"content", "要跑 vitest"}}});
  memory_service::ChatMemoryQuery q{.module = "assistant", .message = "帮我看看", .attachments = &attachments};
  const oj out = memory_service::build_chat_prompt_context(dir(), q);
  EXPECT_EQ(out["entries"], oj::parse(R"([{"scope": "project", "title": "[工程约定] 组件测试"}])"));
  EXPECT_EQ(out["count"], 1);
  const std::string text = out["text"];
  EXPECT_EQ(text.rfind("\n<chat-memory>\n", 0), 0u);
  EXPECT_EQ(out["content_length"], utf8_length(text));
  EXPECT_EQ(meta(0)["last_used_feature"], "chat:assistant:default");
  EXPECT_EQ(meta(2)["hit_count"], 0);

  ASSERT_TRUE(global_memory::write_global_entry("## [偏好] vitest 跑在 jsdom\n环境 jsdom")["success"]);
  const oj both = memory_service::build_chat_prompt_context(dir(), q);
  ASSERT_EQ(both["count"], 2);
  EXPECT_EQ(both["entries"][1]["scope"], "global");
  EXPECT_NE(both["text"].get<std::string>().find("<global-memory>"), std::string::npos);

  // Entries exist in both scopes, but without the attachment nothing relates to 天气, so the result
  // is empty yet keeps its full shape.
  q.message = "天气";
  q.attachments = nullptr;
  EXPECT_EQ(memory_service::build_chat_prompt_context(dir(), q),
            oj::parse(R"({"text": "", "entries": [], "count": 0, "content_length": 0})"));
}

TEST_F(InjectionTest, AHitRecordedMeanwhileIsNotLost) {
  write_patterns({entry("组件测试", "vitest", fresh())});
  const nlohmann::json task = {{"id", 1}, {"description", "vitest"}};
  memory_service::build_prompt_block(dir(), task);
  ASSERT_TRUE(memory_service::add_entry_manual(dir(), "## 另一条\n内容")["success"]);
  // The file changed after the first hit. The second must be added to the text as it is now: an
  // old copy would lose either the first hit or the new entry.
  memory_service::build_prompt_block(dir(), task);
  EXPECT_EQ(meta(0)["hit_count"], 2);
  EXPECT_EQ(memory_entry::split_entries(memory_service::load_patterns_md(dir())).entries.size(), 2u);
}

std::string days_ago(int days) {
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  // Broken down in UTC, so the date doesn't depend on the machine's time zone.
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[16];
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST_F(InjectionTest, EvictionByAgeHitsAndSource) {
  // Both limits are exclusive: without hits an entry goes at 31 days and stays at 30; one from
  // feature-extraction with a hit but no success goes at 46 and stays at 45. A success or a pin
  // keeps an entry at the ages shown, and so does a date that can't be read, which gives no age to
  // compare.
  struct Case {
    std::string meta;
    bool evicted;
  } cases[] = {
      {"source:user-explicit | created:" + days_ago(31) + " | hit_count:0", true},
      {"source:user-explicit | created:" + days_ago(31) + " | hit_count:1", false},
      {"source:feature-extraction | created:" + days_ago(46) + " | hit_count:1", true},
      {"source:feature-extraction | created:" + days_ago(45) + " | hit_count:1", false},
      {"source:feature-extraction | created:" + days_ago(46) + " | hit_count:1 | success_count:1", false},
      {"source:unknown | created:" + days_ago(400) + " | hit_count:0 | pinned:true", false},
      {"source:unknown | created:2020/01/01 | hit_count:0", false},
      {"source:unknown | created:" + days_ago(30) + " | hit_count:0", false},
  };
  std::vector<std::string> entries;
  for (size_t i = 0; i < std::size(cases); ++i) entries.push_back(entry("条目" + std::to_string(i), "b", cases[i].meta));
  write_patterns(entries);
  const auto evicted = memory_lifecycle::evict_stale_entries(dir());
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].evicted) want.push_back("[工程约定] 条目" + std::to_string(i));
  EXPECT_EQ(evicted, want);
  EXPECT_EQ(memory_entry::split_entries(memory_service::load_patterns_md(dir())).entries.size(),
            std::size(cases) - want.size());
}

TEST_F(InjectionTest, EvictionRunsOncePerInterval) {
  const fs::path marker = memory_lifecycle::eviction_marker(dir()).display();
  // Written with an explicit +00:00 offset to match gmtime_r; the marker's time must be read as
  // UTC.
  auto hours_ago = [](int h) {
    const auto t = std::chrono::system_clock::now() - std::chrono::hours(h);
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    char buf[40];
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return std::string(buf);
  };
  // Forty days without a hit is past the limit, so the entry vanishes exactly when the eviction
  // runs, and the count tells the two apart.
  const std::string stale = entry("旧", "b", "source:user-explicit | created:" + days_ago(40) + " | hit_count:0");
  struct Case {
    std::string marker;
    bool runs;
  } cases[] = {{hours_ago(23), false}, {hours_ago(25), true}, {"不是时间", true}, {"", true}};
  for (const auto& c : cases) {
    // A round that evicts empties the file, so it's filled again for the next case.
    write_patterns({stale});
    // An empty marker stands for a missing file. Missing and unreadable times both count as due,
    // while 23 hours is too soon and 25 is enough.
    if (c.marker.empty()) fs::remove(marker);
    else qvtest::write_file(marker, c.marker);
    memory_lifecycle::maybe_run_eviction(dir());
    EXPECT_EQ(memory_entry::count_entries(memory_service::load_patterns_md(dir())), c.runs ? 0u : 1u) << c.marker;
    // A run writes a new time, which starts the next interval; without that each call would scan
    // again.
    if (c.runs) EXPECT_NE(qvtest::read_file(marker), c.marker);
  }
}

}  // namespace
}  // namespace quorvanel::memory_injection
