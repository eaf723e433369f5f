#include "backend/foundation/stores/usage_db.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/sqlite.h"
#include "backend/utils/logger_config.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/time_format.h"

namespace quorvanel::usage_db {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger usage_log{"usage_db"};

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS usage_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  event_type TEXT NOT NULL,
  input_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  cache_read_tokens INTEGER DEFAULT 0,
  cache_creation_tokens INTEGER DEFAULT 0,
  cost_usd REAL DEFAULT 0,
  model TEXT DEFAULT '',
  provider TEXT DEFAULT '',
  agent_type TEXT DEFAULT '',
  tool_name TEXT DEFAULT '',
  session_id TEXT DEFAULT '',
  extra TEXT DEFAULT '',
  currency TEXT DEFAULT 'USD',
  exchange_rate REAL DEFAULT 1.0
);
CREATE TABLE IF NOT EXISTS _data_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied TEXT NOT NULL
);
)SQL";

constexpr const char* kIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_usage_project ON usage_records(project_id);
CREATE INDEX IF NOT EXISTS idx_usage_ts ON usage_records(timestamp);
CREATE INDEX IF NOT EXISTS idx_usage_type ON usage_records(event_type);
CREATE INDEX IF NOT EXISTS idx_usage_type_project_ts ON usage_records(event_type, project_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_usage_session_type_ts ON usage_records(session_id, event_type, timestamp);
)SQL";

// Columns an older file may lack, with the text that adds each (fixed, never outside input).
struct ColumnDef {
  const char* name;
  const char* add_sql;
};
constexpr ColumnDef kAddableColumns[] = {
    {"input_tokens", "ALTER TABLE usage_records ADD COLUMN input_tokens INTEGER DEFAULT 0"},
    {"output_tokens", "ALTER TABLE usage_records ADD COLUMN output_tokens INTEGER DEFAULT 0"},
    {"cache_read_tokens", "ALTER TABLE usage_records ADD COLUMN cache_read_tokens INTEGER DEFAULT 0"},
    {"cache_creation_tokens",
     "ALTER TABLE usage_records ADD COLUMN cache_creation_tokens INTEGER DEFAULT 0"},
    {"cost_usd", "ALTER TABLE usage_records ADD COLUMN cost_usd REAL DEFAULT 0"},
    {"model", "ALTER TABLE usage_records ADD COLUMN model TEXT DEFAULT ''"},
    {"provider", "ALTER TABLE usage_records ADD COLUMN provider TEXT DEFAULT ''"},
    {"agent_type", "ALTER TABLE usage_records ADD COLUMN agent_type TEXT DEFAULT ''"},
    {"tool_name", "ALTER TABLE usage_records ADD COLUMN tool_name TEXT DEFAULT ''"},
    {"session_id", "ALTER TABLE usage_records ADD COLUMN session_id TEXT DEFAULT ''"},
    {"extra", "ALTER TABLE usage_records ADD COLUMN extra TEXT DEFAULT ''"},
    {"currency", "ALTER TABLE usage_records ADD COLUMN currency TEXT DEFAULT 'USD'"},
    {"exchange_rate", "ALTER TABLE usage_records ADD COLUMN exchange_rate REAL DEFAULT 1.0"},
};

constexpr std::array<std::string_view, 8> kStoredTypes = {
    "agent_usage", "agent_stats", "tool_call", "session_start", "error",
    "memory_injection", "memory_extraction", "memory_extraction_skipped"};

constexpr std::array<std::string_view, 14> kColumnKeys = {
    "name", "model", "session", "cost_usd", "currency", "provider", "tool_name", "agent_type",
    "session_id", "input_tokens", "exchange_rate", "output_tokens", "cache_read_tokens",
    "cache_creation_tokens"};

// Sources whose agent_stats costs are already per turn: migration 1 keeps them.
constexpr std::array<std::string_view, 6> kKeptCostSources = {
    "legacy_cli_total_migrated", "cli_total_delta", "cli_total_first_turn",
    "estimated_from_usage", "estimated_from_usage_resumed", "estimated_from_usage_after_reset"};

// ---- checkpoints off the write path ----

// Commits only append to the write-ahead log. Copying the log back into the file (and its
// fsync) is done by this thread on a connection of its own, once the log holds
// kCheckpointPages pages, so a writer never waits for it. A passive copy never lets the log
// start over while commits keep arriving, so once the log holds kRestartPages pages the
// writer that filled it takes a full checkpoint that starts the log over; the log file
// itself is cut back to kLogFileLimit bytes when it starts over.
constexpr int kCheckpointPages = 1000;
constexpr int kRestartPages = 16000;
constexpr int64_t kLogFileLimit = int64_t{64} << 20;
// The statistics queries read the file through memory mapping (no read call per page).
constexpr int64_t kMmapBytes = int64_t{1} << 30;

class Checkpointer {
 public:
  void request(const std::string& path) {
    {
      std::lock_guard lk(mu_);
      if (!pending_.insert(path).second) return;
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::string path;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !pending_.empty(); });
        path = *pending_.begin();
      }
      try {
        connection_for(path).checkpoint_passive();
      } catch (const std::exception& e) {
        usage_log()->debug("checkpoint failed: {}", e.what());
        connections_.erase(path);
      }
      std::lock_guard lk(mu_);
      pending_.erase(path);
    }
  }

  // The thread's own connection per database file, kept between passes.
  sqlite::Connection& connection_for(const std::string& path) {
    auto it = connections_.find(path);
    if (it != connections_.end()) return it->second;
    sqlite::OpenOptions o;
    o.create_parent = false;
    o.create_file = false;
    o.wal_autocheckpoint = 0;
    return connections_.emplace(path, sqlite::Connection::open(path, o)).first->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> pending_;
  bool started_ = false;
  std::map<std::string, sqlite::Connection> connections_;  // checkpoint thread only
};

// Set by a commit of this thread that left the log at kRestartPages or more.
thread_local bool t_restart_due = false;

// The writer that filled the log starts it over right after its commit: a checkpoint
// thread waiting for the write lock could be starved by a steady stream of commits.
void restart_log_when_due(sqlite::Connection& conn) {
  if (!t_restart_due) return;
  t_restart_due = false;
  try {
    if (!conn.checkpoint_restart()) usage_log()->debug("log restart waited too long for other connections");
  } catch (const std::exception& e) {
    usage_log()->debug("log restart failed: {}", e.what());
  }
}

Checkpointer& checkpointer() {
  static auto* c = new Checkpointer();  // lives as long as the process, like its thread
  return *c;
}

// ---- per-thread connections and the migration pass ----

struct ThreadConn {
  std::string path;
  std::unique_ptr<sqlite::Connection> conn;
};
thread_local ThreadConn t_conn;

std::mutex g_migration_mutex;                // one migration pass at a time
std::mutex g_flag_mutex;                     // guards g_migrated (held only briefly)
std::set<std::string> g_migrated;            // databases whose migrations all ran
std::mutex g_steps_mutex;
RateLookup g_rate_lookup;  // guarded by g_steps_mutex

// The US-dollar to yuan rate now: the installed lookup, else kDefaultCnyRate.
double current_rate() {
  RateLookup lookup;
  {
    std::lock_guard lk(g_steps_mutex);
    lookup = g_rate_lookup;
  }
  return lookup ? lookup() : kDefaultCnyRate;
}

bool migrated(const std::string& path) {
  std::lock_guard lk(g_flag_mutex);
  return g_migrated.count(path) > 0;
}

void mark_migrated(const std::string& path) {
  std::lock_guard lk(g_flag_mutex);
  g_migrated.insert(path);
}

void ensure_schema(sqlite::Connection& conn) {
  // One immediate transaction, so connections of several threads or processes don't race
  // each other adding the same column.
  sqlite::Transaction tx(conn);
  conn.exec(kSchema);
  auto cols = conn.table_columns("usage_records");
  for (const auto& c : kAddableColumns) {
    if (std::find(cols.begin(), cols.end(), c.name) == cols.end()) conn.exec(c.add_sql);
  }
  conn.exec(kIndexes);
  tx.commit();
}

std::set<int> applied_versions(sqlite::Connection& conn) {
  std::set<int> v;
  auto st = conn.prepare("SELECT version FROM _data_migrations");
  while (st.step()) v.insert(static_cast<int>(st.get_int64(0)));
  return v;
}

struct ExtraInfo {
  bool parsed = false;
  oj value;
};

ExtraInfo parse_extra(const std::string& text) {
  ExtraInfo e;
  if (text.empty()) return e;
  auto j = parse_ordered_json(text);
  if (j) {
    e.parsed = true;
    e.value = std::move(*j);
  }
  return e;
}

int64_t migrate_v1(sqlite::Connection& conn, double rate) {
  for (auto frag : USD_MODEL_PREFIXES) {
    auto st = conn.prepare(
        "UPDATE usage_records SET currency = 'USD' "
        "WHERE (currency IS NULL OR currency != 'USD') AND instr(lower(model), ?) > 0");
    st.bind(1, frag).run();
  }
  conn.prepare("UPDATE usage_records SET exchange_rate = ? WHERE exchange_rate IS NULL OR exchange_rate < 1.01")
      .bind(1, rate)
      .run();

  struct Row {
    int64_t id;
    std::string model;
    int64_t in, out, cr, cc;
    bool has_rate;
    double row_rate;
  };
  std::vector<Row> rows;
  {
    auto st = conn.prepare(
        "SELECT id, model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "extra, exchange_rate FROM usage_records "
        "WHERE event_type = 'agent_stats' AND (input_tokens > 0 OR output_tokens > 0)");
    while (st.step()) {
      std::string extra = st.get_text(6);
      if (!extra.empty()) {
        auto e = parse_extra(extra);
        if (!e.parsed) {
          usage_log()->debug("[迁移 v1] extra 解析失败，保留该行: id={}", st.get_int64(0));
        } else if (e.value.is_object()) {
          const auto& x = e.value;
          auto non_null = [&](const char* k) {
            auto it = x.find(k);
            return it != x.end() && !it->is_null();
          };
          if (text_field(x, "cost_repair_mode") == "cli_total_delta_backfill_v1") continue;
          std::string src = text_field(x, "cost_source");
          if (std::find(kKeptCostSources.begin(), kKeptCostSources.end(), src) !=
              kKeptCostSources.end())
            continue;
          if (non_null("raw_cli_total_cost_usd") || non_null("session_cost_usd")) continue;
        }
      }
      rows.push_back({st.get_int64(0), st.get_text(1), st.get_int64(2), st.get_int64(3),
                      st.get_int64(4), st.get_int64(5), !st.is_null(7), st.get_double(7)});
    }
  }
  auto upd = conn.prepare(
      "UPDATE usage_records SET cost_usd = ?, currency = ?, exchange_rate = ? WHERE id = ?");
  for (const auto& r : rows) {
    std::string model = r.model.empty() ? "unknown" : r.model;
    double usd = calculate_cost(model, r.in, r.out, r.cr, r.cc);
    std::string currency = infer_currency(model);
    double row_rate = r.has_rate && r.row_rate > 1.01 ? r.row_rate : rate;
    double stored = currency == "CNY" ? usd * row_rate : usd;
    upd.reset();
    upd.bind_all(round_places(stored, 6), currency, row_rate, r.id).run();
  }
  return static_cast<int64_t>(rows.size());
}

double report_number(const oj& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_number() ? it->get<double>() : 0.0;
}

int64_t report_int(const oj& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_number() ? it->get<int64_t>() : 0;
}

const char* migration_name(int version) {
  switch (version) {
    case 1: return "fix_currency_and_cost";
    case 2: return "repair_legacy_cli_total_cost";
    default: return "repair_legacy_cli_total_cost_missing_session";
  }
}

// The repair step of migration 2 or 3 as start-up gave it; empty when none was given.
MigrationStep repair_step(int version) {
  const MigrationHooks& hooks = process_object<MigrationHooks>();
  return version == 2 ? hooks.repair_per_session : hooks.repair_missing_session;
}

// Runs one migration and writes its ledger row in one transaction: a failure leaves
// neither its changes nor the row behind. `step` is the repair of migrations 2 and 3.
void run_migration(sqlite::Connection& conn, int version, double rate, const MigrationStep& step) {
  auto started = std::chrono::steady_clock::now();
  sqlite::Transaction tx(conn);
  // Another process may have run it while we waited for the write lock.
  if (applied_versions(conn).count(version)) {
    tx.rollback();
    return;
  }
  int64_t v1_rows = 0;
  oj report = oj::object();
  AfterCommit after_commit;
  if (version == 1) {
    v1_rows = migrate_v1(conn, rate);
  } else {
    report = step(conn, after_commit);
  }
  conn.prepare("INSERT INTO _data_migrations (version, name, applied) VALUES (?, ?, ?)")
      .bind_all(version, migration_name(version), utc_iso_micros_offset())
      .run();
  tx.commit();
  if (after_commit) {
    // The migration is done; what follows its commit only adds to it.
    try {
      after_commit(report);
    } catch (const std::exception& e) {
      usage_log()->warn("[迁移 v{}] 提交后的步骤失败: {}", version, e.what());
    }
  }
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (version == 1) {
    usage_log()->info("[迁移 v1] 完成: 重算 {} 条 agent_stats，耗时 {:.2f}s，当前汇率 {:.4f}", v1_rows,
                secs, rate);
  } else if (version == 2) {
    usage_log()->info(
        "[迁移 v2] 完成: 扫描 {} 个会话，修复 {} 个会话 / {} 行，费用 {:.6f} -> {:.6f}，耗时 {:.2f}s",
        report_int(report, "scanned_sessions"), report_int(report, "repaired_sessions"),
        report_int(report, "repaired_rows"), report_number(report, "raw_total_cost"),
        report_number(report, "repaired_total_cost"), secs);
  } else {
    usage_log()->info(
        "[迁移 v3] 完成: 匹配 {} 行，未匹配 {} 行，修复 {} 行，更新 {} 条消息，耗时 {:.2f}s",
        report_int(report, "matched_rows"), report_int(report, "unmatched_rows"),
        report_int(report, "repaired_rows"), report_int(report, "updated_messages"), secs);
  }
}

std::vector<int> pending(const std::set<int>& applied) {
  std::vector<int> out;
  for (int v = 1; v <= DATA_VERSION; ++v)
    if (!applied.count(v)) out.push_back(v);
  return out;
}

void run_migrations(sqlite::Connection& conn, const std::string& path) {
  if (migrated(path)) return;
  try {
    // Migration 1 needs the current rate. It is asked for before the migration lock is
    // taken, so a thread holding the lock never waits on a rate refresh (which may itself
    // be waiting to open its first connection).
    auto todo = pending(applied_versions(conn));
    std::optional<double> rate;
    if (!todo.empty() && todo.front() == 1) rate = current_rate();

    std::lock_guard lk(g_migration_mutex);
    if (migrated(path)) return;
    todo = pending(applied_versions(conn));
    for (int v : todo) {
      MigrationStep step;
      if (v != 1) {
        // Migrations 2 and 3 are their repairs: without one the version stays pending (no
        // ledger row), and so do the versions after it; a later connection's pass runs them.
        step = repair_step(v);
        if (!step) {
          usage_log()->debug("[数据迁移] v{} 的费用修复尚未接入，暂不执行", v);
          return;
        }
      }
      if (v == 1 && !rate) rate = current_rate();
      run_migration(conn, v, rate.value_or(kDefaultCnyRate), step);
    }
    mark_migrated(path);
  } catch (const std::exception& e) {
    usage_log()->error("[数据迁移] 执行失败，将在下次启动时重试: {}", e.what());
  }
}

// ---- writing rows ----


const oj* find_key(const oj& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Binds a JSON value as the column value it stands for.
void bind_json(sqlite::Statement& st, int i, const oj& v) {
  if (v.is_null()) st.bind(i, nullptr);
  else if (v.is_boolean()) st.bind(i, v.get<bool>());
  else if (v.is_number_integer()) st.bind(i, v.get<int64_t>());
  else if (v.is_number_unsigned()) st.bind(i, static_cast<int64_t>(v.get<uint64_t>()));
  else if (v.is_number_float()) st.bind(i, v.get<double>());
  else if (v.is_string()) st.bind(i, v.get_ref<const std::string&>());
  else st.bind(i, dump_line(v));
}

template <class D>
void bind_key(sqlite::Statement& st, int i, const oj& data, std::string_view key, D fallback) {
  if (const oj* v = find_key(data, key)) bind_json(st, i, *v);
  else st.bind(i, fallback);
}

// UTC ISO 8601 with microseconds and "+00:00"; no fraction when it is zero.
std::string row_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  if (us % 1000000 == 0) return format_utc(now, "%Y-%m-%dT%H:%M:%S") + "+00:00";
  return utc_iso_micros_offset(now);
}

constexpr const char* kInsert =
    "INSERT INTO usage_records (project_id, timestamp, event_type, input_tokens, output_tokens, "
    "cache_read_tokens, cache_creation_tokens, cost_usd, model, provider, agent_type, tool_name, "
    "session_id, extra, currency, exchange_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ---- queries ----

enum class Display { none, usd, cny };

Display display_of(const std::string& c) {
  if (c == "USD") return Display::usd;
  if (c == "CNY") return Display::cny;
  return Display::none;
}

// The cost of a row in the display currency (fixed SQL text per currency).
const char* cost_expr(Display d) {
  switch (d) {
    case Display::cny:
      return "(CASE WHEN currency = 'CNY' THEN cost_usd ELSE cost_usd * COALESCE(exchange_rate, 1.0) END)";
    case Display::usd:
      return "(CASE WHEN currency = 'CNY' THEN cost_usd / (CASE WHEN exchange_rate IS NULL OR "
             "exchange_rate = 0 THEN 1.0 ELSE exchange_rate END) ELSE cost_usd END)";
    default:
      return "cost_usd";
  }
}

std::string cost_sum(Display d) {
  return std::string("COALESCE(SUM(CASE WHEN event_type = 'agent_stats' THEN ") + cost_expr(d) +
         " ELSE 0 END), 0)";
}

constexpr const char* kRowTokens =
    "(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) + COALESCE(cache_read_tokens, 0) + "
    "COALESCE(cache_creation_tokens, 0))";

// Tokens are counted once per turn: a group's agent_stats rows hold each finished turn's usage
// (a Claude Code turn's assistant lines report only the usage of their stream's start, and a
// message of text and a tool call twice); a group without any counts its agent_usage rows.
std::string group_tokens() {
  std::string t = kRowTokens;
  return "(CASE WHEN SUM(event_type = 'agent_stats') > 0 "
         "THEN SUM(CASE WHEN event_type = 'agent_stats' THEN " + t + " ELSE 0 END) "
         "ELSE COALESCE(SUM(CASE WHEN event_type = 'agent_usage' THEN " + t + " ELSE 0 END), 0) END)";
}

// The row filter as " AND ..." clauses with numbered parameters (?1 project, ?2 start,
// ?3 end), so one text can repeat it in several parts of a statement.
struct Filter {
  std::string sql;
  std::optional<std::string> project, start, end;
};

Filter make_filter(const UsageQuery& q, bool with_project) {
  Filter f;
  if (with_project && !q.project_id.empty()) {
    f.sql += " AND project_id = ?1";
    f.project = q.project_id;
  }
  if (!q.start_date.empty()) {
    f.sql += " AND timestamp >= ?2";
    f.start = q.start_date;
  }
  if (!q.end_date.empty()) {
    f.sql += " AND timestamp <= ?3";
    f.end = q.end_date;
  }
  return f;
}

sqlite::Statement prepare_filtered(sqlite::Connection& conn, const std::string& sql,
                                   const Filter& f) {
  auto st = conn.prepare(sql);
  if (f.project) st.bind(1, *f.project);
  if (f.start) st.bind(2, *f.start);
  if (f.end) st.bind(3, *f.end);
  return st;
}

double ratio_pct(double num, double den) { return den > 0 ? round_places(num / den * 100, 2) : 0.0; }

}  // namespace

std::filesystem::path db_path() { return data_dir() / "db.sqlite"; }

sqlite::Connection& _get_conn() {
  std::string path = db_path().string();
  if (t_conn.conn && t_conn.path == path) return *t_conn.conn;
  sqlite::OpenOptions options;
  options.wal_autocheckpoint = 0;
  options.mmap_size = kMmapBytes;
  auto conn = std::make_unique<sqlite::Connection>(sqlite::Connection::open(path, options));
  conn->set_wal_hook([path](int pages) {
    if (pages >= kCheckpointPages) checkpointer().request(path);
    if (pages >= kRestartPages) t_restart_due = true;
  });
  conn->exec("PRAGMA journal_size_limit=" + std::to_string(kLogFileLimit));
  ensure_schema(*conn);
  // Registered before the migrations run: a nested use on this thread (the rate service
  // logging a fetch) takes this connection instead of starting a second initialisation.
  t_conn.path = path;
  t_conn.conn = std::move(conn);
  run_migrations(*t_conn.conn, path);
  return *t_conn.conn;
}

void close_thread_connection() {
  t_conn.conn.reset();
  t_conn.path.clear();
}

void set_rate_lookup(RateLookup lookup) {
  std::lock_guard lk(g_steps_mutex);
  g_rate_lookup = std::move(lookup);
}

void record_event(std::string_view project_id, const nlohmann::json& event) {
  record_event(project_id, oj(event));
}

void record_event(std::string_view project_id, const oj& event) {
  std::string type = text_field(event, "type");
  if (std::find(kStoredTypes.begin(), kStoredTypes.end(), type) == kStoredTypes.end()) return;

  // The event's data; a missing or empty value is an empty object, any other value that is
  // not an object is held under "message".
  static const oj kEmpty = oj::object();
  const oj* data_ptr = &kEmpty;
  oj wrapped;
  if (event.is_object()) {
    if (auto it = event.find("data"); it != event.end() && json_truthy(*it)) {
      if (it->is_object()) {
        data_ptr = &*it;
      } else {
        wrapped = oj{{"message", *it}};
        data_ptr = &wrapped;
      }
    }
  }
  const oj& data = *data_ptr;
  // A turn's error after the run's own error of the same failure: one failure, one row.
  if (type == "error" && json_truthy(data.value("repeats_run_error", oj(false)))) return;

  std::string extra;
  if (type.rfind("memory_", 0) == 0) {
    extra = dump_line(data);
  } else {
    oj rest = oj::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (it.value().is_null()) continue;
      if (std::find(kColumnKeys.begin(), kColumnKeys.end(), it.key()) != kColumnKeys.end()) continue;
      rest[it.key()] = it.value();
    }
    if (!rest.empty()) extra = dump_line(rest);
  }

  auto& conn = _get_conn();
  {
    auto st = conn.cached(kInsert);
    st->bind(1, project_id).bind(2, row_timestamp()).bind(3, type);
    bind_key(*st, 4, data, "input_tokens", int64_t{0});
    bind_key(*st, 5, data, "output_tokens", int64_t{0});
    bind_key(*st, 6, data, "cache_read_tokens", int64_t{0});
    bind_key(*st, 7, data, "cache_creation_tokens", int64_t{0});
    bind_key(*st, 8, data, "cost_usd", int64_t{0});
    bind_key(*st, 9, data, "model", "");
    bind_key(*st, 10, data, "provider", "");
    bind_key(*st, 11, data, "agent_type", "");
    bind_key(*st, 12, data, "name", "");
    if (const oj* sid = find_key(data, "session_id"); sid && json_truthy(*sid)) bind_json(*st, 13, *sid);
    else if (const oj* s = find_key(data, "session"); s && json_truthy(*s)) bind_json(*st, 13, *s);
    else st->bind(13, "");
    st->bind(14, extra);
    bind_key(*st, 15, data, "currency", "USD");
    bind_key(*st, 16, data, "exchange_rate", 1.0);
    st->run();
  }
  restart_log_when_due(conn);
}

void record_sdk_usage(std::string_view project_id, const nlohmann::json& response,
                      std::string_view model, std::string_view agent_type) {
  try {
    if (!response.is_object()) return;
    auto u = response.find("usage");
    if (u == response.end() || !json_truthy(oj(*u)) || !u->is_object()) return;
    auto count = [&](const char* k) -> int64_t {
      auto it = u->find(k);
      return it != u->end() && it->is_number() ? it->get<int64_t>() : 0;
    };
    int64_t in = count("input_tokens"), out = count("output_tokens");
    int64_t cr = count("cache_read_input_tokens"), cc = count("cache_creation_input_tokens");
    std::string m = model.empty() ? text_field(response, "model") : std::string(model);
    oj data = oj::object();
    data["input_tokens"] = in;
    data["output_tokens"] = out;
    data["cache_read_tokens"] = cr;
    data["cache_creation_tokens"] = cc;
    data["model"] = m;
    data["agent_type"] = std::string(agent_type);
    record_event(project_id, oj{{"type", "agent_usage"}, {"data", data}});
    try {
      double cost = calculate_cost(m, in, out, cr, cc);
      if (cost > 0) {
        data["cost_usd"] = cost;
        data["currency"] = "USD";
        data["exchange_rate"] = current_rate();
        record_event(project_id, oj{{"type", "agent_stats"}, {"data", data}});
      }
    } catch (const std::exception& e) {
      usage_log()->debug("记录计费数据失败: {}", e.what());
    }
  } catch (const std::exception& e) {
    usage_log()->debug("record_sdk_usage 失败: {}", e.what());
  }
}

int64_t cleanup_usage_data(std::string_view before_date, const std::optional<std::string>& project_id) {
  // Checked first: the comparison is on text, and a text such as "9" sorts after every
  // stored time and would delete everything.
  if (!parse_iso_epoch(before_date)) {
    throw std::invalid_argument("before_date 不是有效的 ISO 日期 (YYYY-MM-DD): " +
                                std::string(before_date));
  }
  auto& conn = _get_conn();
  int64_t deleted = 0;
  if (project_id) {
    conn.prepare("DELETE FROM usage_records WHERE timestamp < ? AND project_id = ?")
        .bind_all(before_date, *project_id)
        .run();
  } else {
    conn.prepare("DELETE FROM usage_records WHERE timestamp < ?").bind(1, before_date).run();
  }
  deleted = conn.changes();
  try {
    conn.exec("VACUUM");
  } catch (const std::exception& e) {
    usage_log()->debug("VACUUM 失败: {}", e.what());
  }
  return deleted;
}

namespace {

// The table as the source of rows of some event types. For a period of all projects the
// composite index filters the times on its own entries before any row is read (without
// statistics the planner takes the type index and reads every row of the type).
const char* period_source(const Filter& f) {
  return !f.project && (f.start || f.end) ? " FROM usage_records INDEXED BY idx_usage_type_project_ts"
                                          : " FROM usage_records";
}

constexpr const char* kTokenSums =
    "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_creation_tokens), 0)";

// One part per event type, each served by the (event_type, project_id, timestamp) index,
// so a project's or a period's figures read only its own rows. Columns: part, rows,
// four token sums, cost, first and last time.
std::string summary_parts(const Filter& f, Display d, const std::string& group) {
  std::string g = group.empty() ? "" : group + ", ";
  std::string by = group.empty() ? "" : " GROUP BY " + group;
  const char* from = period_source(f);
  auto part = [&](const char* tag, const char* type, const std::string& cols) {
    return std::string("SELECT '") + tag + "', " + g + cols + from + " WHERE event_type = '" +
           type + "'" + f.sql + by;
  };
  std::string none = "0, 0, 0, 0, 0, NULL, NULL";
  return part("u", "agent_usage",
              std::string("COUNT(*), ") + kTokenSums + ", 0, MIN(timestamp), MAX(timestamp)") +
         " UNION ALL " +
         part("s", "agent_stats",
              std::string("COUNT(*), ") + kTokenSums + ", COALESCE(SUM(" + cost_expr(d) +
                  "), 0), MIN(timestamp), MAX(timestamp)") +
         " UNION ALL " + part("t", "tool_call", "COUNT(*), " + none) + " UNION ALL " +
         part("e", "error", "COUNT(*), " + none) + " UNION ALL " +
         part("x", "session_start", "COUNT(DISTINCT session_id), " + none);
}

struct Part {
  int64_t rows = 0;
  int64_t tokens[4] = {0, 0, 0, 0};
  double cost = 0;
  std::string first, last;
};

struct Totals {
  Part usage, stats;
  int64_t tool_calls = 0, errors = 0, sessions = 0;

  // One result row: the part's tag in column 0, its figures from column `col` on.
  void add(const sqlite::Statement& st, int col) {
    std::string tag = st.get_text(0);
    if (tag == "t") tool_calls += st.get_int64(col);
    else if (tag == "e") errors += st.get_int64(col);
    else if (tag == "x") sessions += st.get_int64(col);
    else {
      Part& p = tag == "u" ? usage : stats;
      p.rows += st.get_int64(col);
      for (int i = 0; i < 4; ++i) p.tokens[i] += st.get_int64(col + 1 + i);
      p.cost += st.get_double(col + 5);
      if (!st.is_null(col + 6)) p.first = st.get_text(col + 6);
      if (!st.is_null(col + 7)) p.last = st.get_text(col + 7);
    }
  }
  // Tokens come from the statistics rows (one per turn) when there are any, else from the
  // usage rows.
  const int64_t* tokens() const { return stats.rows > 0 ? stats.tokens : usage.tokens; }
  int64_t total_tokens() const {
    const int64_t* t = tokens();
    return t[0] + t[1] + t[2] + t[3];
  }
};

std::string earliest(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return std::min(a, b);
}

std::string latest(const std::string& a, const std::string& b) { return std::max(a, b); }

}  // namespace

oj get_usage_summary(const UsageQuery& q) {
  auto& conn = _get_conn();
  Filter f = make_filter(q, true);
  Totals t;
  {
    auto st = prepare_filtered(conn, summary_parts(f, display_of(q.display_currency), ""), f);
    while (st.step()) t.add(st, 1);
  }
  const int64_t* tok = t.tokens();
  int64_t in = tok[0], out = tok[1], cr = tok[2], cc = tok[3];
  int64_t total = t.total_tokens();
  int64_t messages = t.usage.rows;
  double throughput = 0;
  std::string first = earliest(t.usage.first, t.stats.first);
  std::string last = latest(t.usage.last, t.stats.last);
  if (!first.empty() && !last.empty()) {
    auto a = parse_iso_epoch(first), b = parse_iso_epoch(last);
    if (!a || !b) {
      usage_log()->debug("Failed to compute throughput from timestamps: {} / {}", first, last);
    } else if (*b - *a > 0) {
      throughput = round_places(static_cast<double>(total) / ((*b - *a) / 60.0), 2);
    }
  }
  oj out_obj = oj::object();
  out_obj["total_tokens"] = total;
  out_obj["total_cost"] = round_places(t.stats.cost, 4);
  out_obj["total_input_tokens"] = in;
  out_obj["total_output_tokens"] = out;
  out_obj["total_cache_read"] = cr;
  out_obj["total_cache_creation"] = cc;
  out_obj["messages"] = messages;
  out_obj["tool_calls"] = t.tool_calls;
  out_obj["errors"] = t.errors;
  out_obj["sessions"] = t.sessions;
  out_obj["throughput"] = throughput;
  out_obj["error_rate"] =
      ratio_pct(static_cast<double>(t.errors), static_cast<double>(messages + t.tool_calls));
  out_obj["cache_hit_rate"] = ratio_pct(static_cast<double>(cr), static_cast<double>(in + cr + cc));
  return out_obj;
}

namespace {

enum class GroupColumn { model, provider, agent_type };

oj top_by(const UsageQuery& q, GroupColumn g) {
  // Grouping columns are fixed SQL text, never taken from input.
  const char* col = g == GroupColumn::model      ? "COALESCE(model, '')"
                    : g == GroupColumn::provider ? "COALESCE(provider, '')"
                                                 : "COALESCE(agent_type, '')";
  auto& conn = _get_conn();
  Filter f = make_filter(q, true);
  std::string sql = std::string("SELECT ") + col + " AS name, " + group_tokens() + " AS tokens, " +
                    cost_sum(display_of(q.display_currency)) +
                    " AS cost, COALESCE(SUM(event_type = 'agent_usage'), 0) AS messages" +
                    period_source(f) + " WHERE event_type IN ('agent_usage', 'agent_stats')" +
                    f.sql + " GROUP BY 1 ORDER BY tokens DESC, name";
  auto st = prepare_filtered(conn, sql, f);
  oj list = oj::array();
  while (st.step()) {
    std::string name = st.get_text(0);
    oj e = oj::object();
    e["name"] = name.empty() ? "unknown" : name;
    e["tokens"] = st.get_int64(1);
    e["cost"] = round_places(st.get_double(2), 4);
    e["messages"] = st.get_int64(3);
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

oj get_top_models(const UsageQuery& q) { return top_by(q, GroupColumn::model); }
oj get_top_providers(const UsageQuery& q) { return top_by(q, GroupColumn::provider); }
oj get_top_agents(const UsageQuery& q) { return top_by(q, GroupColumn::agent_type); }

oj get_top_tools(const UsageQuery& q) {
  auto& conn = _get_conn();
  Filter f = make_filter(q, true);
  auto st = prepare_filtered(conn,
                             std::string("SELECT COALESCE(tool_name, '') AS name, COUNT(*) AS calls") +
                                 period_source(f) + " WHERE event_type = 'tool_call'" + f.sql +
                                 " GROUP BY 1 ORDER BY calls DESC, name",
                             f);
  oj list = oj::array();
  while (st.step()) {
    std::string name = st.get_text(0);
    oj e = oj::object();
    e["name"] = name.empty() ? "unknown" : name;
    e["tokens"] = 0;
    e["cost"] = 0;
    e["calls"] = st.get_int64(1);
    list.push_back(std::move(e));
  }
  return list;
}

oj get_timeline(const UsageQuery& q, std::string_view granularity) {
  // The bucket is fixed SQL text chosen by the granularity.
  const char* bucket = granularity == "hour" ? "substr(timestamp, 1, 13) || ':00:00Z'"
                                             : "substr(timestamp, 1, 10) || 'T00:00:00Z'";
  auto& conn = _get_conn();
  Filter f = make_filter(q, true);
  std::string sql = std::string("SELECT ") + bucket + " AS bucket, " + group_tokens() + ", " +
                    cost_sum(display_of(q.display_currency)) +
                    ", COALESCE(SUM(event_type = 'agent_usage'), 0), "
                    "COUNT(DISTINCT CASE WHEN event_type = 'session_start' THEN session_id END) "
                    "FROM usage_records WHERE 1 = 1" +
                    f.sql + " GROUP BY bucket ORDER BY bucket";
  auto st = prepare_filtered(conn, sql, f);
  oj list = oj::array();
  while (st.step()) {
    oj e = oj::object();
    e["timestamp"] = st.get_text(0);
    e["tokens"] = st.get_int64(1);
    e["cost"] = round_places(st.get_double(2), 4);
    e["messages"] = st.get_int64(3);
    e["sessions"] = st.get_int64(4);
    list.push_back(std::move(e));
  }
  return list;
}

oj get_global_usage(const UsageQuery& q) {
  nlohmann::json names = nlohmann::json::object();
  auto registry = data_dir() / "projects.json";
  std::error_code ec;
  if (std::filesystem::exists(registry, ec)) {
    try {
      auto text = read_text_file(registry);
      if (!text) throw std::runtime_error("cannot read " + registry.string());
      names = parse_json_or_throw(*text);
      if (!names.is_object()) throw std::runtime_error("projects.json is not an object");
    } catch (const std::exception& e) {
      usage_log()->warn("Failed to read projects.json for name mapping: {}", e.what());
      names = nlohmann::json::object();
    }
  }

  auto& conn = _get_conn();
  Filter f = make_filter(q, false);
  std::map<std::string, Totals> per_project;
  {
    auto st = prepare_filtered(
        conn, summary_parts(f, display_of(q.display_currency), "project_id"), f);
    // Columns: part, project_id, then the part's figures.
    while (st.step()) per_project[st.get_text(1)].add(st, 2);
  }
  std::vector<std::pair<std::string, const Totals*>> order;
  for (const auto& [pid, t] : per_project) order.emplace_back(pid, &t);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->stats.cost > b.second->stats.cost;
  });
  oj projects = oj::array();
  for (const auto& [pid, t] : order) {
    std::string name = pid;
    if (auto it = names.find(pid); it != names.end()) name = text_field(*it, "name", pid);
    oj e = oj::object();
    e["project_id"] = pid;
    e["name"] = name;
    e["total_tokens"] = t->total_tokens();
    e["total_cost"] = round_places(t->stats.cost, 4);
    e["messages"] = t->usage.rows;
    e["tool_calls"] = t->tool_calls;
    e["errors"] = t->errors;
    e["sessions"] = t->sessions;
    e["throughput"] = 0;
    e["error_rate"] = 0;
    e["cache_hit_rate"] = 0;
    projects.push_back(std::move(e));
  }
  UsageQuery all = q;
  all.project_id.clear();
  oj out = oj::object();
  out["total"] = get_usage_summary(all);
  out["projects"] = std::move(projects);
  return out;
}

void set_cost_repair_steps(MigrationStep per_session, MigrationStep missing_session) {
  make_process_object<MigrationHooks>(
      MigrationHooks{.repair_per_session = std::move(per_session), .repair_missing_session = std::move(missing_session)});
}

}  // namespace quorvanel::usage_db
