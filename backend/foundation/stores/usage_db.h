// backend/foundation/stores/usage_db.h: the accounting store in ~/.kelvory/db.sqlite.
//
// One row of usage_records per accounting event of an agent run and the ledger of one-time
// data migrations (the exchange-rate service keeps its own table in the same file). Every thread keeps its own connection for
// its life; the first connection to a database in this process runs the pending data
// migrations once. All functions block and may be called from any thread.
//
// Threads: any thread but the event loop (every function blocks on SQLite); each thread uses a
// connection of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::sqlite {
class Connection;
}

namespace quorvanel::usage_db {

inline constexpr int DATA_VERSION = 3;

// The path of db.sqlite in the data folder (read afresh on every call).
std::filesystem::path db_path();

// The calling thread's connection, opened and initialised on first use. A use from inside
// this thread's own initialisation gets the connection being initialised.
sqlite::Connection& _get_conn();

// Stores one row for an event {type, data} of one of the eight stored types; other types
// are ignored, and so is an "error" whose data has `repeats_run_error` true (the error that
// ends an interactive turn after the run reported the same failure). Database failures are thrown (callers log them and carry on).
void record_event(std::string_view project_id, const nlohmann::ordered_json& event);
void record_event(std::string_view project_id, const nlohmann::json& event);

// Books one vendor API response ({usage, model}) as agent_usage and, when it costs
// anything, agent_stats. Never throws.
void record_sdk_usage(std::string_view project_id, const nlohmann::json& response,
                      std::string_view model = "", std::string_view agent_type = "");

// Deletes the rows older than `before_date` (an ISO date or date-time), of one project when
// given, compacts the file and returns the number deleted. A `before_date` that is not a
// valid ISO date throws std::invalid_argument and deletes nothing.
int64_t cleanup_usage_data(std::string_view before_date,
                           const std::optional<std::string>& project_id = std::nullopt);

// Row filter and display currency of the aggregate queries; empty texts filter nothing.
struct UsageQuery {
  std::string project_id;
  std::string start_date;
  std::string end_date;
  std::string display_currency;  // "USD", "CNY" or empty
};

nlohmann::ordered_json get_usage_summary(const UsageQuery& query = {});
nlohmann::ordered_json get_top_models(const UsageQuery& query = {});
nlohmann::ordered_json get_top_providers(const UsageQuery& query = {});
nlohmann::ordered_json get_top_agents(const UsageQuery& query = {});
// The display currency is accepted and not used.
nlohmann::ordered_json get_top_tools(const UsageQuery& query = {});
// "hour" gives hourly buckets, any other value daily ones.
nlohmann::ordered_json get_timeline(const UsageQuery& query = {},
                                    std::string_view granularity = "day");
// {total: summary of all projects, projects: per-project entries}; query.project_id is ignored.
nlohmann::ordered_json get_global_usage(const UsageQuery& query = {});

// A data migration step that runs inside the migration's transaction on its connection and
// returns its report (logged); it throws to fail the migration, which then leaves none of its
// changes behind. What must wait until its rows are committed (files outside the database) it
// leaves in `after_commit`, which runs once the migration has committed and may add figures
// to the report before it is logged.
using AfterCommit = std::function<void(nlohmann::ordered_json& report)>;
using MigrationStep = std::function<nlohmann::ordered_json(sqlite::Connection&, AfterCommit& after_commit)>;

// What the migrations take from the rest of the application: a process-wide record
// (backend/utils/process_object.h) that start-up makes with the cost history repairs of
// migrations 2 and 3 (per-session and window-matched; cost_history_repair.h) through
// set_cost_repair_steps, before the first connection opens. A migration
// whose step is missing is not run and not recorded: the pass stops before it, and the next
// connection's pass tries again, so its ledger row is only ever written after its repair ran.
struct MigrationHooks {
  MigrationStep repair_per_session;
  MigrationStep repair_missing_session;
};
void set_cost_repair_steps(MigrationStep per_session, MigrationStep missing_session);

// The US-dollar to yuan rate at the moment of the call, for migration 1 and the rate booked
// with a cost. The exchange-rate service installs its lookup at start-up
// (use_exchange_rates_for_usage); until then the rate is kDefaultCnyRate. The lookup may be
// called on any thread, also from inside this thread's first connection.
inline constexpr double kDefaultCnyRate = 7.2;
using RateLookup = std::function<double()>;
void set_rate_lookup(RateLookup lookup);

// Closes the calling thread's connection (the next call opens a new one); for tests.
void close_thread_connection();

}  // namespace quorvanel::usage_db
