// The cost history repair on a real db.sqlite in the test's home, real conversation files
// written by the conversation store and a real projects.json: which groups of legacy turn
// costs it rewrites, what it leaves alone and why, and that the usage database runs it once
// as its migrations 2 and 3.
#include "backend/chat/cost_history_repair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"
#include "tests/support/usage_db_fixture.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// The price of the test model: 1 per million input tokens, 2 per million output tokens, so
// 100000 input tokens are estimated at 0.10.
constexpr const char* kModel = "repair-model";

// Fields left out of an add call keep these defaults. A row without a session is what the window
// repair looks for, so the window tests simply omit it, while the session tests name one.
struct Row {
  std::string session;
  std::string timestamp;
  double cost = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::string extra;
  std::string project = "p1";
};

// The two columns the repairs rewrite, read back from the file so that a test compares what was
// stored and not what the report claims.
struct StoredRow {
  double cost = 0;
  std::string extra;
};

class CostRepairTest : public ::testing::Test {
 protected:
  // The repairs estimate costs through these process objects and find conversation files through
  // the project registry, so all three must be in place before a test calls them.
  void SetUp() override {
    // No network: the rate service answers its default, prices come from the user's entry.
    make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
    make_process_object<ModelPricingService>(PricingSettings{
        .custom_providers =
            [] {
              return nlohmann::json::parse(
                  R"([{"id": "c1", "model": "repair-model", "input_price": 1, "output_price": 2}])");
            },
        .price_list_url = [] { return std::string(); }});
    // The two entries name their directory under different keys, "path" and "project_path". Only
    // p1's directory ever gets conversation files; p2 is registered but has none.
    project_data::save_projects(oj{{"p1", {{"name", "one"}, {"path", project_.path().string()}}},
                                   {"p2", {{"name", "two"}, {"project_path", other_.path().string()}}}});
  }
  // TearDown runs before the members are destroyed, so this thread's usage connection is closed
  // before the temporary directories go.
  void TearDown() override { usage_db::close_thread_connection(); }

  // db.sqlite with the usage database's tables and a ledger that holds migration 1 only (what
  // a database written before the repair existed holds).
  void create_legacy_database() {
    auto c = raw();
    c.exec(qvtest::USAGE_RECORDS_TABLE_SQL);
    c.exec(qvtest::LEDGER_WITH_MIGRATION_ONE_SQL);
  }

  // Opens the file directly instead of through a usage_db query, so looking at rows or adding a
  // trigger does not start the migrations that the migration tests want to time themselves.
  sqlite::Connection raw() { return sqlite::Connection::open(usage_db::db_path()); }

  // Returns the new row's id, which has to be read on the connection that did the insert. The
  // model is fixed to the priced one, so the token counts alone decide a row's estimate. The
  // default event type is the one the repairs take as a candidate.
  int64_t add(const Row& r, const std::string& type = "agent_stats") {
    auto c = raw();
    c.prepare(
         "INSERT INTO usage_records (project_id, timestamp, event_type, input_tokens, output_tokens, "
         "cost_usd, model, session_id, extra) VALUES (?,?,?,?,?,?,?,?,?)")
        .bind_all(r.project, r.timestamp, type, r.input_tokens, r.output_tokens, r.cost, kModel, r.session,
                  r.extra)
        .run();
    return c.last_insert_rowid();
  }

  // Reads through a new connection each time, so it sees only what has been committed. A missing
  // id is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  StoredRow stored(int64_t id) {
    auto c = raw();
    auto st = c.prepare("SELECT cost_usd, extra FROM usage_records WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return {st.get_double(0), st.get_text(1)};
  }

  // Sorted by version, so a comparison with {1, 2, 3} does not depend on the order in which the
  // entries were inserted.
  std::vector<int> ledger() {
    auto c = raw();
    std::vector<int> v;
    auto st = c.prepare("SELECT version FROM _data_migrations ORDER BY version");
    while (st.step()) v.push_back(static_cast<int>(st.get_int64(0)));
    return v;
  }

  // An assistant message of project p1's product window `window`.
  void save_assistant(const std::string& window, const std::string& timestamp, double cost, int64_t input_tokens,
                      int64_t output_tokens = 0) {
    // Each call appends one message, so the order of the calls gives the indexes the tests use
    // later. The timestamp, the cost and the token counts are what the window repair compares with
    // a row.
    window_manager().conversations().save_conversation(
        project_.path(), "product", window,
        oj{{"role", "assistant"},
           {"content", "好的，已完成"},
           {"timestamp", timestamp},
           {"stats", {{"costUsd", cost}, {"inputTokens", input_tokens}, {"outputTokens", output_tokens},
                      {"currency", "USD"}}}});
  }
  // A user message has no stats and matches no row, but it takes an index in the list and shifts
  // the assistant messages behind it.
  void save_user(const std::string& window, const std::string& text) {
    window_manager().conversations().save_conversation(project_.path(), "product", window,
                                                       oj{{"role", "user"}, {"content", text}});
  }
  // Must follow the store's own layout: the tests compare this file's bytes, and its full path is
  // also the last part of a window group's id in the report.
  std::filesystem::path conversation_file(const std::string& window) {
    return project_.path() / ".kelvory" / "product" / "conversations" / (window + ".json");
  }
  oj messages(const std::string& window) {
    return oj::parse(qvtest::read_file(conversation_file(window)))["conversations"];
  }

  qvtest::TempDir project_;
  qvtest::TempDir other_;
};

// Parsing throws on text that is not JSON, so each use also checks that the repair left valid JSON
// in the column.
oj extra_of(const StoredRow& r) { return oj::parse(r.extra); }

// Finds a decision by session, so the tests do not rely on the order of the groups. The pointer
// points into the report and is valid only as long as the report is; null means the session was
// not reported.
const oj* decision_for(const oj& report, const std::string& session) {
  for (const auto& d : report["sessions"])
    if (d["session_id"] == session) return &d;
  return nullptr;
}

TEST_F(CostRepairTest, SessionTotalsBecomePerTurnCostsWithTheOldOnesKeptForAudit) {
  create_legacy_database();
  // The stored costs 0.10, 0.25 and 0.45 are running totals of the session. Their differences are
  // 0.10, 0.15 and 0.20, exactly the estimates for 100000, 150000 and 200000 input tokens, which
  // is the clearest case for a repair.
  int64_t a = add({.session = "s1", .timestamp = "2025-03-01T10:00:00+00:00", .cost = 0.10,
                   .input_tokens = 100000, .extra = R"({"turn": "第一轮"})"});
  int64_t b = add({.session = "s1", .timestamp = "2025-03-01T10:01:00+00:00", .cost = 0.25,
                   .input_tokens = 150000, .extra = "not json"});
  // This row has no extra at all, so the repair has to build the audit object from nothing, next
  // to a row with a JSON object and one with plain text.
  int64_t c = add({.session = "s1", .timestamp = "2025-03-01T10:02:00+00:00", .cost = 0.45, .input_tokens = 200000});
  // Neither a statistics row nor a row with a cost: not candidates.
  add({.session = "s1", .timestamp = "2025-03-01T10:03:00+00:00", .cost = 9, .input_tokens = 1}, "agent_usage");
  // Taken as a candidate, this row would make the costs drop from 0.45 to 0 and the whole session
  // would be skipped as non_monotonic. The agent_usage row would raise the raw total from 0.80 to
  // 9.80.
  add({.session = "s1", .timestamp = "2025-03-01T10:04:00+00:00", .cost = 0, .input_tokens = 1});

  oj report = repair_cli_cost_history({.dry_run = false});
  EXPECT_EQ(report["db_file"], usage_db::db_path().string());
  EXPECT_EQ(report["exists"], true);
  EXPECT_EQ(report["scanned_sessions"], 1);
  EXPECT_EQ(report["repaired_sessions"], 1);
  EXPECT_EQ(report["repaired_rows"], 3);
  EXPECT_EQ(report["skipped_sessions"], 0);
  // The raw total adds up running totals: 0.10 + 0.25 + 0.45 = 0.80. After the repair the sum
  // equals the last running total, 0.45, which is what the session really cost.
  EXPECT_DOUBLE_EQ(report["raw_total_cost"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(report["repaired_total_cost"].get<double>(), 0.45);
  EXPECT_DOUBLE_EQ(report["estimated_total_cost"].get<double>(), 0.45);
  EXPECT_EQ(report["dry_run"], false);
  EXPECT_TRUE(report["project_id"].is_null());
  const oj& d = report["sessions"][0];
  EXPECT_EQ(d["project_id"], "p1");
  EXPECT_EQ(d["session_id"], "s1");
  EXPECT_EQ(d["status"], "repair");
  EXPECT_EQ(d["reason"], "legacy_cli_total_detected");
  // How far each version is from the estimates: the stored costs add up to 0.80 against 0.45, so
  // keeping them is off by 0.35, while the differences hit the estimates exactly.
  EXPECT_DOUBLE_EQ(d["keep_error"].get<double>(), 0.35);
  EXPECT_DOUBLE_EQ(d["repair_error"].get<double>(), 0.0);
  ASSERT_EQ(d["rows"].size(), 3u);
  // ordered_json compares members in sequence, so the order of the keys counts here as well as the
  // values, and the numbers are compared exactly, without the tolerance of EXPECT_DOUBLE_EQ.
  EXPECT_EQ(d["rows"][1], (oj{{"id", b}, {"old_cost_usd", 0.25}, {"estimated_cost_usd", 0.15}, {"repaired_cost_usd", 0.15}}));

  struct Want {
    int64_t id;
    double cost, old_cost, estimate;
  } want[] = {{a, 0.10, 0.10, 0.10}, {b, 0.15, 0.25, 0.15}, {c, 0.20, 0.45, 0.20}};
  // The first turn's cost stays 0.10, since nothing precedes it, but it gets the audit fields like
  // the others. The old total is kept under two keys.
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    StoredRow row = stored(w.id);
    EXPECT_DOUBLE_EQ(row.cost, w.cost);
    oj extra = extra_of(row);
    EXPECT_DOUBLE_EQ(extra["raw_cli_total_cost_usd"].get<double>(), w.old_cost);
    EXPECT_DOUBLE_EQ(extra["session_cost_usd"].get<double>(), w.old_cost);
    EXPECT_DOUBLE_EQ(extra["estimated_cost_usd"].get<double>(), w.estimate);
    EXPECT_EQ(extra["cost_source"], "legacy_cli_total_migrated");
    EXPECT_EQ(extra["cost_repair_mode"], "cli_total_delta_backfill_v1");
  }
  // The row's own extra is kept (non-ASCII as it is); text that is no object is kept beside.
  EXPECT_EQ(extra_of(stored(a))["turn"], "第一轮");
  EXPECT_NE(stored(a).extra.find("第一轮"), std::string::npos);
  EXPECT_EQ(extra_of(stored(b))["legacy_extra"], "not json");

  // A second run finds the session marked and changes nothing.
  oj again = repair_cli_cost_history({.dry_run = false});
  EXPECT_EQ(again["repaired_rows"], 0);
  // The repaired costs 0.10, 0.15, 0.20 still rise, so order alone would not stop a second run
  // from taking differences again. The audit fields in extra do.
  EXPECT_EQ(again["sessions"][0]["reason"], "already_has_audit_fields");
  EXPECT_DOUBLE_EQ(stored(c).cost, 0.20);
}

TEST_F(CostRepairTest, SessionsWithoutStrongEvidenceAreLeftAlone) {
  create_legacy_database();
  // Each case fails one condition of the repair and has a session of its own, so a single run
  // reports all the reasons side by side.
  struct Case {
    const char* session;
    // In near_estimate the stored sum 0.22 is close to the estimated 0.20. In not_better the
    // estimates are 0.02 each, 0.04 in all; the differences 0.10 and 0.20 sum to 0.30 against a
    // stored 0.40, so the error only falls from 0.36 to 0.26. The audited costs would fit their
    // estimates perfectly; just the mark stops them.
    std::vector<std::pair<double, int64_t>> rows;  // stored cost, input tokens
    const char* extra_of_first;
    const char* reason;
    // Whether the decision lists its rows. Groups turned down for their row count or for existing
    // audit fields have an empty list; those judged by their costs list each row.
    bool has_rows;
  } cases[] = {
      {"one_row", {{0.30, 100000}}, "", "row_count_lt_2", false},
      {"falling", {{0.30, 100000}, {0.20, 100000}}, "", "non_monotonic", true},
      {"near_estimate", {{0.10, 100000}, {0.12, 100000}}, "", "not_significantly_above_estimate", true},
      {"audited", {{0.10, 100000}, {0.25, 150000}}, R"({"cost_source": "cli_total_delta"})",
       "already_has_audit_fields", false},
      {"no_estimate", {{0.10, 0}, {0.25, 0}}, "", "no_estimated_cost", true},
      {"not_better", {{0.10, 20000}, {0.30, 20000}}, "", "repair_not_better_enough", true},
  };
  // Keeps what was written under each id, so the end of the test can compare every row with its
  // original.
  std::vector<std::pair<int64_t, Row>> written;
  for (const auto& k : cases) {
    int minute = 0;
    for (const auto& [cost, tokens] : k.rows) {
      // The minute is a single digit after "10:0", so a case can hold at most ten rows. Extra goes
      // on the first row only, which shows that one marked row is enough to hold back its whole
      // session.
      Row row{.session = k.session, .timestamp = "2025-03-01T10:0" + std::to_string(minute) + ":00+00:00",
              .cost = cost, .input_tokens = tokens, .extra = minute == 0 ? k.extra_of_first : ""};
      ++minute;
      written.emplace_back(add(row), row);
    }
  }

  oj report = repair_cli_cost_history({.dry_run = false});
  EXPECT_EQ(report["scanned_sessions"], std::size(cases));
  EXPECT_EQ(report["skipped_sessions"], std::size(cases));
  EXPECT_EQ(report["repaired_rows"], 0);
  // A skipped session enters the repaired total with its stored costs, so with nothing repaired
  // both totals agree.
  EXPECT_DOUBLE_EQ(report["repaired_total_cost"].get<double>(), report["raw_total_cost"].get<double>());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.session);
    const oj* d = decision_for(report, k.session);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ((*d)["status"], "skip");
    EXPECT_EQ((*d)["reason"], k.reason);
    EXPECT_EQ((*d)["row_count"], k.rows.size());
    EXPECT_EQ((*d)["rows"].size(), k.has_rows ? k.rows.size() : 0u);
    EXPECT_DOUBLE_EQ((*d)["repaired_total_cost"].get<double>(), (*d)["raw_total_cost"].get<double>());
  }
  // Nothing was written.
  for (const auto& [id, row] : written) {
    StoredRow now = stored(id);
    EXPECT_DOUBLE_EQ(now.cost, row.cost) << row.session;
    EXPECT_EQ(now.extra, row.extra) << row.session;
  }
}

TEST_F(CostRepairTest, ARowIsMatchedToItsMessageAndBothAreRepaired) {
  create_legacy_database();
  save_user("win_a", "帮我写一个登录页");
  save_assistant("win_a", "2025-03-01T10:00:02.000000+00:00", 0.10, 100000);
  save_assistant("win_a", "2025-03-01T10:01:01.500000+00:00", 0.25, 150000);
  save_assistant("win_a", "2025-03-01T10:02:00Z", 0.45, 200000);
  // Same cost as the last turn but other token counts, and one too far away in time.
  save_assistant("win_a", "2025-03-01T10:02:03+00:00", 0.45, 199999);
  save_assistant("win_a", "2025-03-01T10:08:00+00:00", 0.45, 200000);
  std::string before = qvtest::read_file(conversation_file("win_a"));

  // Rows and messages were not stamped at the same instant: this one is 2 s before its message and
  // the next 1.5 s before, so matching has to allow some distance in time.
  int64_t a = add({.timestamp = "2025-03-01T10:00:00+00:00", .cost = 0.10, .input_tokens = 100000});
  int64_t b = add({.timestamp = "2025-03-01T10:01:00+00:00", .cost = 0.25, .input_tokens = 150000});
  // The time has no offset and the cost differs from the message's in the eighth decimal. It must
  // still match the 10:02:00Z message, 1 s away, and not the one at 10:02:03, whose input tokens
  // are one short, or the one almost six minutes later.
  int64_t c = add({.timestamp = "2025-03-01T10:02:01", .cost = 0.45000001, .input_tokens = 200000});
  // A row of a session is not the window repair's.
  add({.session = "s9", .timestamp = "2025-03-01T10:01:00+00:00", .cost = 0.25, .input_tokens = 150000});

  // A dry run reports the same and changes nothing.
  oj dry = repair_cli_cost_history_missing_session({});
  // The empty options show that a dry run is the default; writing has to be asked for with dry_run
  // = false.
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["matched_rows"], 3);
  EXPECT_EQ(dry["repaired_rows"], 3);
  // repaired_rows counts what would be rewritten even in a dry run, while updated_messages counts
  // messages really changed in a file.
  EXPECT_EQ(dry["updated_messages"], 0);
  EXPECT_DOUBLE_EQ(stored(b).cost, 0.25);
  EXPECT_EQ(stored(b).extra, "");
  EXPECT_EQ(qvtest::read_file(conversation_file("win_a")), before);

  oj report = repair_cli_cost_history_missing_session({.dry_run = false});
  EXPECT_EQ(report["matched_rows"], 3);
  EXPECT_EQ(report["unmatched_rows"], 0);
  EXPECT_EQ(report["updated_messages"], 3);
  EXPECT_EQ(report["repaired_sessions"], 1);
  ASSERT_EQ(report["sessions"].size(), 1u);
  // Without a session, the group is the conversation window: project, conversation type, window
  // and file path joined by bars. Rows are ordered and differenced inside this group.
  EXPECT_EQ(report["sessions"][0]["session_id"],
            "p1|product|win_a|" + conversation_file("win_a").string());
  EXPECT_EQ(report["sessions"], dry["sessions"]);

  EXPECT_DOUBLE_EQ(stored(a).cost, 0.10);
  EXPECT_DOUBLE_EQ(stored(b).cost, 0.15);
  // The plain difference would be 0.45000001 - 0.25 = 0.20000001, which EXPECT_DOUBLE_EQ does not
  // accept as 0.20, so the stray digits must not reach the stored cost.
  EXPECT_DOUBLE_EQ(stored(c).cost, 0.20);
  oj extra = extra_of(stored(b));
  EXPECT_EQ(extra["cost_source"], "legacy_cli_total_migrated_v3");
  EXPECT_EQ(extra["cost_repair_mode"], "missing_session_window_delta_v1");
  EXPECT_DOUBLE_EQ(extra["raw_cli_total_cost_usd"].get<double>(), 0.25);

  oj list = messages("win_a");
  ASSERT_EQ(list.size(), 6u);
  // Index 0 is the user message, so the three matched messages are 1 to 3. Row and message have to
  // end up with the same cost, or the history shown and the usage totals would disagree.
  struct Want {
    size_t index;
    double cost, old_cost;
  } want[] = {{1, 0.10, 0.10}, {2, 0.15, 0.25}, {3, 0.20, 0.45}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.index);
    const oj& stats = list[w.index]["stats"];
    EXPECT_DOUBLE_EQ(stats["costUsd"].get<double>(), w.cost);
    EXPECT_DOUBLE_EQ(stats["sessionCostUsd"].get<double>(), w.old_cost);
    EXPECT_DOUBLE_EQ(stats["rawCliTotalCostUsd"].get<double>(), w.old_cost);
    EXPECT_EQ(stats["costSource"], "legacy_cli_total_migrated_v3");
    // The patch adds to the stats object and replaces costUsd; fields it does not own, like this
    // one, survive.
    EXPECT_EQ(stats["currency"], "USD");
  }
  for (size_t untouched : {4u, 5u}) EXPECT_FALSE(list[untouched]["stats"].contains("costSource")) << untouched;
  // The file as the store writes it: 2-space indentation, non-ASCII kept.
  std::string after = qvtest::read_file(conversation_file("win_a"));
  // rfind with position 0 only tests the start of the text, so this checks the opening of the file
  // and its indentation.
  EXPECT_EQ(after.rfind("{\n  \"conversations\": [", 0), 0u);
  EXPECT_NE(after.find("帮我写一个登录页"), std::string::npos);

  // The repaired rows are no candidates any more.
  oj again = repair_cli_cost_history_missing_session({.dry_run = false});
  EXPECT_EQ(again["matched_rows"], 0);
  EXPECT_EQ(again["updated_messages"], 0);
  EXPECT_EQ(qvtest::read_file(conversation_file("win_a")), after);
}

TEST_F(CostRepairTest, RowsWithoutAClearMessageStayUnmatched) {
  create_legacy_database();
  // Two messages 5 s either side of the row: a tie.
  save_assistant("win_tie", "2025-03-01T09:59:55+00:00", 0.30, 1000);
  save_assistant("win_tie", "2025-03-01T10:00:05+00:00", 0.30, 1000);
  // Both messages agree with the row in cost and tokens and are equally near, so nothing decides
  // between them and the repair must not guess.
  add({.timestamp = "2025-03-01T10:00:00+00:00", .cost = 0.30, .input_tokens = 1000});
  // A time that does not parse; and a project whose registry entry has no conversations.
  add({.timestamp = "yesterday", .cost = 0.30, .input_tokens = 1000});
  // The same values as the tied row, but in p2, whose directory has no conversation file to
  // search.
  add({.timestamp = "2025-03-01T10:00:00+00:00", .cost = 0.30, .input_tokens = 1000, .project = "p2"});

  oj report = repair_cli_cost_history_missing_session({.dry_run = false});
  EXPECT_EQ(report["matched_rows"], 0);
  EXPECT_EQ(report["unmatched_rows"], 3);
  // Groups are built from matched rows only, so rows without a message count as unmatched and
  // never show up as a session.
  EXPECT_EQ(report["scanned_sessions"], 0);

  // Limited to one project, the others' rows are not candidates.
  oj only = repair_cli_cost_history_missing_session({.project_id = "p2"});
  EXPECT_EQ(only["unmatched_rows"], 1);
  EXPECT_EQ(only["project_id"], "p2");
}

TEST_F(CostRepairTest, AWindowGroupWhoseCostsFallIsLeftAsItIs) {
  create_legacy_database();
  // Every row here has a clear message 1 s away, so this separates matching from judging: the
  // match succeeds and the group is still refused because 0.30 is followed by 0.20.
  save_assistant("win_b", "2025-03-01T10:00:00+00:00", 0.30, 100000);
  save_assistant("win_b", "2025-03-01T10:01:00+00:00", 0.20, 100000);
  std::string before = qvtest::read_file(conversation_file("win_b"));
  int64_t a = add({.timestamp = "2025-03-01T10:00:01+00:00", .cost = 0.30, .input_tokens = 100000});
  int64_t b = add({.timestamp = "2025-03-01T10:01:01+00:00", .cost = 0.20, .input_tokens = 100000});

  oj report = repair_cli_cost_history_missing_session({.dry_run = false});
  // Counts the pairs found, whether or not their group is repaired afterwards.
  EXPECT_EQ(report["matched_rows"], 2);
  ASSERT_EQ(report["sessions"].size(), 1u);
  EXPECT_EQ(report["sessions"][0]["reason"], "non_monotonic");
  EXPECT_EQ(report["updated_messages"], 0);
  EXPECT_DOUBLE_EQ(stored(a).cost, 0.30);
  EXPECT_DOUBLE_EQ(stored(b).cost, 0.20);
  EXPECT_EQ(stored(b).extra, "");
  EXPECT_EQ(qvtest::read_file(conversation_file("win_b")), before);
}

TEST_F(CostRepairTest, WithoutADatabaseNothingIsCreated) {
  // Both repairs must answer for a missing database in the same way; only the window repair's
  // report has the matching counters.
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows);
    oj report = windows ? repair_cli_cost_history_missing_session({.dry_run = false})
                        : repair_cli_cost_history({.dry_run = false});
    EXPECT_EQ(report["exists"], false);
    EXPECT_EQ(report["sessions"], oj::array());
    for (const char* key : {"repaired_sessions", "repaired_rows", "skipped_sessions", "scanned_sessions",
                            "raw_total_cost", "repaired_total_cost", "estimated_total_cost"})
      EXPECT_EQ(report[key], 0) << key;
    EXPECT_EQ(report.contains("matched_rows"), windows);
    EXPECT_FALSE(report.contains("dry_run"));
    EXPECT_FALSE(report.contains("project_id"));
    // Opening a SQLite file for writing normally creates it, so the repairs have to look for the
    // file before they connect.
    EXPECT_FALSE(std::filesystem::exists(usage_db::db_path()));
  }
}

// A database written before the repair existed: legacy session totals and legacy window rows.
class CostRepairMigrationTest : public CostRepairTest {
 protected:
  // The base SetUp must come first, since saving the conversations needs the registered project.
  // The migration hooks are deliberately not registered here: each test chooses the moment.
  void SetUp() override {
    CostRepairTest::SetUp();
    create_legacy_database();
    // The elements of a braced list are evaluated left to right, so the ids are stored in the
    // order of the turns and index 2 is the last one.
    session_rows_ = {add({.session = "s1", .timestamp = "2025-03-01T10:00:00+00:00", .cost = 0.10, .input_tokens = 100000}),
                     add({.session = "s1", .timestamp = "2025-03-01T10:01:00+00:00", .cost = 0.25, .input_tokens = 150000}),
                     add({.session = "s1", .timestamp = "2025-03-01T10:02:00+00:00", .cost = 0.45, .input_tokens = 200000})};
    save_assistant("win_m", "2025-03-02T10:00:00+00:00", 0.10, 100000);
    // The difference 0.30 - 0.10 = 0.20 is not the estimate of 0.15 for 150000 tokens. It is still
    // closer than 0.30, so the group is repaired, and the value expected later is the difference:
    // estimates only judge a repair, they are not stored as the cost.
    save_assistant("win_m", "2025-03-02T10:01:00+00:00", 0.30, 150000);
    window_rows_ = {add({.timestamp = "2025-03-02T10:00:01+00:00", .cost = 0.10, .input_tokens = 100000}),
                    add({.timestamp = "2025-03-02T10:01:01+00:00", .cost = 0.30, .input_tokens = 150000})};
    before_ = qvtest::read_file(conversation_file("win_m"));
  }

  // Looks at the last row of each group, because a first turn costs 0.10 before and after a repair
  // and would prove nothing.
  void expect_untouched() {
    EXPECT_DOUBLE_EQ(stored(session_rows_[2]).cost, 0.45);
    EXPECT_DOUBLE_EQ(stored(window_rows_[1]).cost, 0.30);
    EXPECT_EQ(stored(window_rows_[1]).extra, "");
    EXPECT_EQ(qvtest::read_file(conversation_file("win_m")), before_);
  }

  void expect_repaired() {
    EXPECT_DOUBLE_EQ(stored(session_rows_[1]).cost, 0.15);
    EXPECT_DOUBLE_EQ(stored(session_rows_[2]).cost, 0.20);
    EXPECT_DOUBLE_EQ(stored(window_rows_[1]).cost, 0.20);
    EXPECT_EQ(extra_of(stored(window_rows_[1]))["cost_repair_mode"], "missing_session_window_delta_v1");
    oj list = messages("win_m");
    // win_m has no user message, so its second turn is at index 1. The old running total 0.30
    // stays readable beside the new cost.
    EXPECT_DOUBLE_EQ(list[1]["stats"]["costUsd"].get<double>(), 0.20);
    EXPECT_DOUBLE_EQ(list[1]["stats"]["sessionCostUsd"].get<double>(), 0.30);
  }

  std::vector<int64_t> session_rows_, window_rows_;
  std::string before_;
};

TEST_F(CostRepairMigrationTest, OpeningTheDatabaseRunsTheRepairsOnce) {
  // Until start-up gives the repairs, migrations 2 and 3 are neither run nor recorded.
  qvtest::on_new_usage_thread([] { usage_db::get_usage_summary(); });
  EXPECT_EQ(ledger(), (std::vector<int>{1}));
  expect_untouched();

  // Has to be registered before the next thread opens the database, as the pass looks for the
  // hooks when it runs.
  make_process_object<usage_db::MigrationHooks>(cost_history_repair_migration_hooks());
  // A new thread has no usage connection yet, so its first query opens one and runs the pending
  // migrations. The query itself does not matter.
  qvtest::on_new_usage_thread([] { usage_db::get_usage_summary(); });
  EXPECT_EQ(ledger(), (std::vector<int>{1, 2, 3}));
  expect_repaired();

  // Another pass, and the repairs themselves run again, change nothing.
  std::string patched = qvtest::read_file(conversation_file("win_m"));
  qvtest::on_new_usage_thread([] { usage_db::get_usage_summary(); });
  // Called directly, the repairs do not go through the ledger, so here it is the audit fields in
  // the rows that keep them from changing anything twice.
  EXPECT_EQ(repair_cli_cost_history({.dry_run = false})["repaired_rows"], 0);
  EXPECT_EQ(repair_cli_cost_history_missing_session({.dry_run = false})["updated_messages"], 0);
  expect_repaired();
  EXPECT_EQ(qvtest::read_file(conversation_file("win_m")), patched);
  EXPECT_EQ(ledger(), (std::vector<int>{1, 2, 3}));
}

TEST_F(CostRepairMigrationTest, ADatabaseErrorFailsTheMigrationAndItIsRetried) {
  make_process_object<usage_db::MigrationHooks>(cost_history_repair_migration_hooks());
  // Migration 3 fails on its ledger row, after its rows were written: migration 2 stays
  // committed, migration 3 leaves nothing behind, and its conversation file is not patched for
  // rows that were rolled back (they would no longer match the patched messages).
  raw().exec(R"(CREATE TRIGGER refuse_ledger_row BEFORE INSERT ON _data_migrations
                WHEN NEW.version = 3 BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;)");
  qvtest::on_new_usage_thread([] { usage_db::get_usage_summary(); });
  EXPECT_EQ(ledger(), (std::vector<int>{1, 2}));
  // Migration 2 is committed on its own, so the session rows keep their repaired costs although
  // the next migration fails.
  EXPECT_DOUBLE_EQ(stored(session_rows_[2]).cost, 0.20);
  EXPECT_DOUBLE_EQ(stored(window_rows_[1]).cost, 0.30);
  // The conversation file is outside the SQLite transaction and a rollback cannot restore it, so
  // it may only be patched after the commit. Patched too early, its message would say 0.20 while
  // the row is back at 0.30, and the retry would find no match.
  EXPECT_EQ(qvtest::read_file(conversation_file("win_m")), before_);

  // The trigger is part of the database and would refuse every later attempt too. With it gone,
  // the next new thread finds version 3 missing from the ledger and runs that migration again.
  raw().exec("DROP TRIGGER refuse_ledger_row");
  qvtest::on_new_usage_thread([] { usage_db::get_usage_summary(); });
  EXPECT_EQ(ledger(), (std::vector<int>{1, 2, 3}));
  expect_repaired();
}

}  // namespace
}  // namespace quorvanel
