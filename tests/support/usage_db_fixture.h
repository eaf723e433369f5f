// tests/support/usage_db_fixture.h: SQL for usage databases as older versions wrote them, and
// a first connection on a thread of its own (the migrations run on a thread's first one).
#pragma once

#include <thread>

#include "backend/foundation/stores/usage_db.h"

namespace qvtest {

// Runs `fn` on a thread of its own, then closes that thread's usage database connection.
template <class F>
void on_new_usage_thread(F fn) {
  std::thread t([&] {
    fn();
    quorvanel::usage_db::close_thread_connection();
  });
  t.join();
}

// The usage table with every column the current version reads, without its indexes.
inline constexpr const char* USAGE_RECORDS_TABLE_SQL = R"(CREATE TABLE usage_records (id INTEGER PRIMARY KEY AUTOINCREMENT,
      project_id TEXT NOT NULL, timestamp TEXT NOT NULL, event_type TEXT NOT NULL,
      input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0,
      cache_read_tokens INTEGER DEFAULT 0, cache_creation_tokens INTEGER DEFAULT 0,
      cost_usd REAL DEFAULT 0, model TEXT DEFAULT '', provider TEXT DEFAULT '',
      agent_type TEXT DEFAULT '', tool_name TEXT DEFAULT '', session_id TEXT DEFAULT '',
      extra TEXT DEFAULT '', currency TEXT DEFAULT 'USD', exchange_rate REAL DEFAULT 1.0);)";

// The migration ledger of a database on which only migration 1 ran.
inline constexpr const char* LEDGER_WITH_MIGRATION_ONE_SQL =
    R"(CREATE TABLE _data_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied TEXT NOT NULL);
      INSERT INTO _data_migrations VALUES (1, 'fix_currency_and_cost', '2025-01-01T00:00:00+00:00');)";

}  // namespace qvtest
