// backend/chat/cost_history_repair.h: turns legacy session-total turn costs into per-turn costs.
//
// Older Claude Code "agent_stats" rows of usage_records stored, as each turn's cost, the running
// total the agent tool reports for its whole CLI session, so summing a session counted early turns
// many times over. Two repairs rewrite such groups of rows into per-turn increments:
//   repair_cli_cost_history                  groups rows by (project, CLI session id);
//   repair_cli_cost_history_missing_session  rows without a session id: each is matched to the
//                                            assistant message of a chat window that shows the
//                                            same cost and token counts within 300 s, grouped by
//                                            conversation file, and the messages' stats are
//                                            patched together with the rows.
// A group is rewritten only when the evidence is strong (RepairDecision below). A repaired row
// keeps its old cost in its `extra` (the audit fields) and is never a candidate again, so each
// repair changes nothing the second time.
//
// Both run once per database as the usage database's data migrations 2 and 3, on the
// migration's connection (cost_history_repair_migration_hooks); both can also run as a dry run
// that only reports. Database errors are thrown; unreadable projects.json or conversation
// files only shrink the set of messages to match against.
//
// Threads: any thread but the event loop (SQLite, files, the conversation files' locks). A given
// connection is used on the calling thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/foundation/stores/usage_db.h"

namespace quorvanel::sqlite {
class Connection;
}

namespace quorvanel {

// Seconds a row's time and a message's time may lie apart to match.
inline constexpr double COST_REPAIR_MATCH_WINDOW_SECONDS = 300;
// A group must store more than this many times its estimate to be a legacy total.
inline constexpr double COST_REPAIR_SIGNIFICANT_FACTOR = 1.2;
// The repaired costs must come closer to the estimates than this share of the kept error.
inline constexpr double COST_REPAIR_IMPROVEMENT_FACTOR = 0.6;
// A cost that falls by no more than this still counts as not decreasing.
inline constexpr double COST_REPAIR_MONOTONIC_TOLERANCE = 1e-9;
// Two costs are close when they differ by at most the larger of these (absolute, and relative
// to the row's cost).
inline constexpr double COST_REPAIR_CLOSE_ABSOLUTE = 0.0001;
inline constexpr double COST_REPAIR_CLOSE_RELATIVE = 1e-5;
// Two candidate messages whose time distances differ by less than this tie.
inline constexpr double COST_REPAIR_TIE_SECONDS = 0.001;

// The audit values a repaired row's `extra` gets (cost_source, cost_repair_mode) and the
// `costSource` a patched message's stats get.
inline constexpr const char* COST_SOURCE_SESSION_REPAIR = "legacy_cli_total_migrated";
inline constexpr const char* COST_REPAIR_MODE_SESSION = "cli_total_delta_backfill_v1";
inline constexpr const char* COST_SOURCE_WINDOW_REPAIR = "legacy_cli_total_migrated_v3";
inline constexpr const char* COST_REPAIR_MODE_WINDOW = "missing_session_window_delta_v1";

// One row of a decided group; costs rounded to 6 places. `repaired_cost_usd` is the per-turn
// increment the repair gives (also in a group that was skipped after the comparison).
struct RepairRowResult {
  int64_t id = 0;
  double old_cost_usd = 0;
  double estimated_cost_usd = 0;
  double repaired_cost_usd = 0;
};

// The verdict on one group of rows, taken in time order:
//   fewer than 2 rows                                   skip "row_count_lt_2"
//   a row whose extra holds raw_cli_total_cost_usd or a cost_source
//                                                       skip "already_has_audit_fields"
//   estimated total <= 0                                skip "no_estimated_cost"
//   a stored cost falls below the one before            skip "non_monotonic"
//   stored total <= 1.2 x estimated total               skip "not_significantly_above_estimate"
//   repair error >= 0.6 x keep error                    skip "repair_not_better_enough"
//   otherwise                                           repair "legacy_cli_total_detected"
// with repaired costs c1 = r1, ci = max(ri - r(i-1), 0), keep error = sum |ri - ei| and repair
// error = sum |ci - ei| over stored costs r and estimates e. `rows` is empty for the first two
// reasons, whose repair error is the keep error. `repaired_total_cost` is the stored total of
// a skipped group.
struct RepairDecision {
  std::string project_id;
  std::string session_id;  // the CLI session id, or a window group's key
  std::string status;      // "repair" or "skip"
  std::string reason;
  int64_t row_count = 0;
  double raw_total_cost = 0;
  double estimated_total_cost = 0;
  double repaired_total_cost = 0;
  double keep_error = 0;
  double repair_error = 0;
  std::vector<RepairRowResult> rows;

  // {project_id, session_id, status, reason, row_count, raw_total_cost, estimated_total_cost,
  //  repaired_total_cost, keep_error, repair_error, rows: [{id, old_cost_usd,
  //  estimated_cost_usd, repaired_cost_usd}]}
  nlohmann::ordered_json to_json() const;
};

// An assistant message a row without a session id was matched to.
struct ConversationMatch {
  std::string project_id;
  std::string project_path;
  std::string module;     // the folder of <project>/.kelvory holding the conversation
  std::string window_id;  // the conversation file's name without ".json"
  std::string file_path;
  int64_t message_index = 0;  // position in the file's `conversations` list
  std::string timestamp;      // the message's time text
};

struct CostRepairOptions {
  // Only report what would change.
  bool dry_run = true;
  // One project's rows (and, for the window repair, its conversations); all when unset.
  std::optional<std::string> project_id;
  // An open connection to db.sqlite: the repair runs on it and the caller commits. Without
  // one the repair opens its own, commits there (outside a dry run, when a row changed) and
  // closes it.
  sqlite::Connection* conn = nullptr;
};

// The per-session repair. Report: {db_file, exists, sessions: [decisions], repaired_sessions,
// repaired_rows, skipped_sessions, scanned_sessions, raw_total_cost, repaired_total_cost,
// estimated_total_cost (totals over all decisions, 6 places), dry_run, project_id (null for
// all)}. Without a connection and without db.sqlite: {db_file, exists false, sessions [],
// every count and total 0}, and no file is created.
nlohmann::ordered_json repair_cli_cost_history(const CostRepairOptions& options = {});

// The window repair of rows without a session id. Report as above, with matched_rows,
// unmatched_rows and updated_messages after estimated_total_cost. Conversation files are
// patched under their lock (one read-modify-write of the whole file, replaced atomically);
// a file that fails is logged and the others go on. On its own connection the repair commits
// before it patches the files.
nlohmann::ordered_json repair_cli_cost_history_missing_session(const CostRepairOptions& options = {});

// The repairs as the usage database's migrations 2 and 3: each runs on the migration's
// connection, not as a dry run, over all projects; the window repair's files are patched only
// once the migration has committed its rows with its ledger row.
usage_db::MigrationHooks cost_history_repair_migration_hooks();

}  // namespace quorvanel
