#include "backend/chat/cost_history_repair.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/chat/window_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/time_format.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger cost_repair_log{"cost_history_repair"};

double cost_round6(double value) { return round_places(value, 6); }

// One "agent_stats" row as the repairs read it.
struct CostRow {
  int64_t id = 0;
  std::string project_id;
  std::string timestamp;
  std::string session_id;
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  double cost = 0;
  std::string extra;
};

enum class RowKind { with_session, without_session };

// Candidates of a repair: agent_stats rows with a cost above 0 that have (or lack) a session
// id, of one project when given; with a session ordered by project, session, time and id,
// without one by project, time and id. The SQL text is fixed; the project travels as a value.
std::vector<CostRow> load_cost_rows(sqlite::Connection& conn, RowKind kind,
                                    const std::optional<std::string>& project_id) {
  std::string sql =
      "SELECT id, project_id, timestamp, session_id, model, input_tokens, output_tokens, "
      "cache_read_tokens, cache_creation_tokens, cost_usd, extra FROM usage_records "
      "WHERE event_type = 'agent_stats' AND cost_usd > 0";
  sql += kind == RowKind::with_session ? " AND session_id IS NOT NULL AND session_id != ''"
                                       : " AND (session_id IS NULL OR session_id = '')";
  if (project_id) sql += " AND project_id = ?1";
  sql += kind == RowKind::with_session ? " ORDER BY project_id, session_id, timestamp, id"
                                       : " ORDER BY project_id, timestamp, id";
  auto st = conn.prepare(sql);
  if (project_id) st.bind(1, *project_id);
  std::vector<CostRow> rows;
  while (st.step()) {
    CostRow r;
    r.id = st.get_int64(0);
    r.project_id = st.get_text(1);
    r.timestamp = st.get_text(2);
    r.session_id = st.get_text(3);
    r.model = st.get_text(4);
    r.input_tokens = st.get_int64(5);  // a null count reads as 0
    r.output_tokens = st.get_int64(6);
    r.cache_read_tokens = st.get_int64(7);
    r.cache_creation_tokens = st.get_int64(8);
    r.cost = st.get_double(9);
    r.extra = st.get_text(10);
    rows.push_back(std::move(r));
  }
  return rows;
}

// A row's `extra` holds a non-null raw_cli_total_cost_usd or a non-empty cost_source (an extra
// that is not a JSON object holds neither).
bool has_audit_fields(const CostRow& row) {
  if (row.extra.empty()) return false;
  auto parsed = parse_ordered_json(row.extra);
  if (!parsed || !parsed->is_object()) return false;
  auto raw = parsed->find("raw_cli_total_cost_usd");
  if (raw != parsed->end() && !raw->is_null()) return true;
  auto source = parsed->find("cost_source");
  return source != parsed->end() && json_truthy(*source);
}

double row_estimated_cost(const CostRow& row) {
  return calculate_cost(row.model.empty() ? "unknown" : row.model, row.input_tokens, row.output_tokens,
                        row.cache_read_tokens, row.cache_creation_tokens);
}

// The verdict on one group, its rows in time order (RepairDecision in the header).
RepairDecision decide_group(const std::string& project_id, const std::string& key,
                            const std::vector<const CostRow*>& rows) {
  RepairDecision d;
  d.project_id = project_id;
  d.session_id = key;
  d.row_count = static_cast<int64_t>(rows.size());
  std::vector<double> estimates;
  double raw_total = 0, estimated_total = 0, keep_error = 0;
  for (const CostRow* r : rows) {
    double e = row_estimated_cost(*r);
    estimates.push_back(e);
    raw_total += r->cost;
    estimated_total += e;
    keep_error += std::fabs(r->cost - e);
  }
  d.raw_total_cost = cost_round6(raw_total);
  d.estimated_total_cost = cost_round6(estimated_total);
  d.keep_error = cost_round6(keep_error);
  auto skip_unscored = [&](const char* reason) {
    d.status = "skip";
    d.reason = reason;
    d.repaired_total_cost = d.raw_total_cost;
    d.repair_error = d.keep_error;
    return d;
  };
  if (rows.size() < 2) return skip_unscored("row_count_lt_2");
  if (std::any_of(rows.begin(), rows.end(), [](const CostRow* r) { return has_audit_fields(*r); }))
    return skip_unscored("already_has_audit_fields");

  double repaired_total = 0, repair_error = 0;
  bool rising = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    double stored = rows[i]->cost;
    double repaired = stored;
    if (i > 0) {
      double previous = rows[i - 1]->cost;
      repaired = std::max(stored - previous, 0.0);
      if (stored < previous - COST_REPAIR_MONOTONIC_TOLERANCE) rising = false;
    }
    repaired_total += repaired;
    repair_error += std::fabs(repaired - estimates[i]);
    d.rows.push_back({rows[i]->id, cost_round6(stored), cost_round6(estimates[i]), cost_round6(repaired)});
  }
  d.repair_error = cost_round6(repair_error);
  d.status = "skip";
  if (estimated_total <= 0) d.reason = "no_estimated_cost";
  else if (!rising) d.reason = "non_monotonic";
  else if (raw_total <= COST_REPAIR_SIGNIFICANT_FACTOR * estimated_total) d.reason = "not_significantly_above_estimate";
  else if (repair_error >= COST_REPAIR_IMPROVEMENT_FACTOR * keep_error) d.reason = "repair_not_better_enough";
  else {
    d.status = "repair";
    d.reason = "legacy_cli_total_detected";
  }
  d.repaired_total_cost = d.status == "repair" ? cost_round6(repaired_total) : d.raw_total_cost;
  return d;
}

// The row's `extra` with the five audit fields set: its object when it holds one, else a new
// object keeping the old text under `legacy_extra`.
std::string audit_extra(const CostRow& row, const RepairRowResult& result, const char* source, const char* mode) {
  ojson extra = ojson::object();
  if (!row.extra.empty()) {
    auto parsed = parse_ordered_json(row.extra);
    if (parsed && parsed->is_object()) extra = std::move(*parsed);
    else extra["legacy_extra"] = row.extra;
  }
  extra["raw_cli_total_cost_usd"] = result.old_cost_usd;
  extra["session_cost_usd"] = result.old_cost_usd;
  extra["cost_source"] = source;
  extra["cost_repair_mode"] = mode;
  extra["estimated_cost_usd"] = result.estimated_cost_usd;
  return dump_line(extra);
}

// Writes the repaired cost and audit extra of every row of a "repair" decision; the number of
// rows written.
int64_t write_repaired_rows(sqlite::Connection& conn, const RepairDecision& d,
                            const std::map<int64_t, const CostRow*>& by_id, const char* source, const char* mode) {
  if (d.status != "repair") return 0;
  auto st = conn.prepare("UPDATE usage_records SET cost_usd = ?, extra = ? WHERE id = ?");
  int64_t written = 0;
  for (const auto& r : d.rows) {
    st.reset();
    st.bind_all(r.repaired_cost_usd, audit_extra(*by_id.at(r.id), r, source, mode), r.id).run();
    ++written;
  }
  return written;
}

struct DecisionTotals {
  int64_t repaired_sessions = 0, repaired_rows = 0, skipped_sessions = 0;
  double raw = 0, repaired = 0, estimated = 0;
};

DecisionTotals totals_of(const std::vector<RepairDecision>& decisions) {
  DecisionTotals t;
  for (const auto& d : decisions) {
    if (d.status == "repair") {
      ++t.repaired_sessions;
      t.repaired_rows += d.row_count;
    } else {
      ++t.skipped_sessions;
    }
    t.raw += d.raw_total_cost;
    t.repaired += d.repaired_total_cost;
    t.estimated += d.estimated_total_cost;
  }
  return t;
}

// The report's leading fields, through estimated_total_cost.
ojson report_head(const fs::path& db_file, bool exists, const std::vector<RepairDecision>& decisions) {
  DecisionTotals t = totals_of(decisions);
  ojson report = ojson::object();
  report["db_file"] = db_file.string();
  report["exists"] = exists;
  ojson sessions = ojson::array();
  for (const auto& d : decisions) sessions.push_back(d.to_json());
  report["sessions"] = std::move(sessions);
  report["repaired_sessions"] = t.repaired_sessions;
  report["repaired_rows"] = t.repaired_rows;
  report["skipped_sessions"] = t.skipped_sessions;
  report["scanned_sessions"] = static_cast<int64_t>(decisions.size());
  report["raw_total_cost"] = cost_round6(t.raw);
  report["repaired_total_cost"] = cost_round6(t.repaired);
  report["estimated_total_cost"] = cost_round6(t.estimated);
  return report;
}

void add_window_counts(ojson& report, int64_t matched, int64_t unmatched, int64_t updated) {
  report["matched_rows"] = matched;
  report["unmatched_rows"] = unmatched;
  report["updated_messages"] = updated;
}

void add_run_fields(ojson& report, const CostRepairOptions& options) {
  report["dry_run"] = options.dry_run;
  report["project_id"] = json_or_null<ojson>(options.project_id);
}

// The connection a repair works on: the given one, else one of its own on the existing file,
// written inside a transaction of its own outside a dry run. Everything of its own is
// released (rolled back unless committed, closed) when it goes.
class RepairConnection {
 public:
  RepairConnection(const CostRepairOptions& options, const fs::path& db_file) {
    if (options.conn) {
      conn_ = options.conn;
      return;
    }
    sqlite::OpenOptions open;
    open.create_parent = false;
    open.create_file = false;
    own_.emplace(sqlite::Connection::open(db_file, open));
    conn_ = &*own_;
    if (!options.dry_run) tx_.emplace(*own_);
  }
  sqlite::Connection& get() { return *conn_; }
  // Commits its own transaction when rows changed; on a given connection the caller commits.
  void finish(int64_t changed_rows) {
    if (!tx_) return;
    if (changed_rows > 0) tx_->commit();
    else tx_->rollback();
  }

 private:
  sqlite::Connection* conn_ = nullptr;
  std::optional<sqlite::Connection> own_;
  std::optional<sqlite::Transaction> tx_;  // after own_: ends before the connection closes
};

fs::path repair_db_file(const CostRepairOptions& options) {
  return options.conn ? options.conn->path() : usage_db::db_path();
}

// No connection given and no db.sqlite: the empty report, and nothing is created.
bool database_missing(const CostRepairOptions& options, const fs::path& db_file) {
  std::error_code ec;
  return !options.conn && !fs::exists(db_file, ec);
}

// ---- the window repair: conversation messages ----

// An assistant message that shows a turn's cost.
struct MessageCandidate {
  ConversationMatch match;
  std::optional<SystemPath> file;  // the conversation file the match was read from
  double epoch = 0;
  double cost = 0;
  ojson input_tokens;   // null when missing
  ojson output_tokens;  // null when missing
  bool taken = false;
};

// A message's token count equals the row's: a number of the same value (a missing or null
// count, or any other value, never equals).
bool token_count_equals(const ojson& message_count, int64_t row_count) {
  if (message_count.is_number_integer()) return message_count.get<int64_t>() == row_count;
  if (message_count.is_number_unsigned())
    return row_count >= 0 && message_count.get<uint64_t>() == static_cast<uint64_t>(row_count);
  if (message_count.is_number_float()) return message_count.get<double>() == static_cast<double>(row_count);
  return false;
}

ojson message_token_count(const ojson& stats, const char* key) {
  auto it = stats.find(key);
  return it == stats.end() ? ojson(nullptr) : *it;
}

// The folders (or regular files) of a folder of the project's data, in name order; links are
// left out (a conversation file is one the store wrote in place).
std::vector<SystemPath> sorted_folder_entries(const SystemPath& dir, bool want_dirs) {
  std::vector<SystemPath> out;
  const fs::file_type wanted = want_dirs ? fs::file_type::directory : fs::file_type::regular;
  for (auto& entry : system_files::list(dir))
    if (entry.type == wanted) out.push_back(std::move(entry.path));
  return out;
}

// The candidate messages of one conversation file; an unreadable file gives none.
void collect_file_messages(const std::string& project_id, const std::string& project_path,
                           const std::string& module, const SystemPath& file, std::vector<MessageCandidate>& out) {
  auto text = system_files::read(file);
  std::optional<ojson> data;
  if (text) data = parse_ordered_json(*text);
  const ojson* list = nullptr;
  if (data && data->is_object()) {
    auto it = data->find("conversations");
    if (it != data->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    cost_repair_log()->debug("Skipping unreadable conversation file for cost repair: {}", file.display());
    return;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const ojson& m = (*list)[i];
    if (!m.is_object() || text_field(m, "role") != "assistant") continue;
    auto stats = m.find("stats");
    if (stats == m.end() || !stats->is_object()) continue;
    auto cost = stats->find("costUsd");
    if (cost == stats->end() || !cost->is_number()) continue;
    auto ts = m.find("timestamp");
    if (ts == m.end() || !ts->is_string()) continue;
    auto epoch = parse_iso_epoch(ts->get_ref<const std::string&>());
    if (!epoch) continue;
    MessageCandidate c;
    c.match = ConversationMatch{project_id, project_path, module, fs::path(file.name()).stem().string(), file.display(),
                                static_cast<int64_t>(i), ts->get<std::string>()};
    c.file = file;
    c.epoch = *epoch;
    c.cost = cost->get<double>();
    c.input_tokens = message_token_count(*stats, "inputTokens");
    c.output_tokens = message_token_count(*stats, "outputTokens");
    out.push_back(std::move(c));
  }
}

// The candidate messages of one project: every folder of <project>/.kelvory that has a
// `conversations` folder, in name order, and every ".json" file there, in name order.
std::vector<MessageCandidate> collect_project_messages(const std::string& project_id, const std::string& project_path) {
  std::vector<MessageCandidate> out;
  // A folder on the way that leads out of the project is left alone: its files are patched
  // in place, never through a link.
  std::vector<SystemPath> modules;
  try {
    modules = sorted_folder_entries(SystemPath::data(project_path), true);
  } catch (const ServiceError&) {
    return out;
  }
  for (const SystemPath& module : modules) {
    try {
      for (const SystemPath& file : sorted_folder_entries(module.child("conversations"), false)) {
        const std::string name = file.name();
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        collect_file_messages(project_id, project_path, module.name(), file, out);
      }
    } catch (const ServiceError&) {
      continue;
    }
  }
  return out;
}

// The registered project folders (only `only` when given): an entry's `path`, else its
// `project_path`. An unreadable registry gives none.
std::vector<std::pair<std::string, std::string>> registered_project_paths(const std::optional<std::string>& only) {
  std::vector<std::pair<std::string, std::string>> out;
  ojson projects;
  try {
    projects = project_data::load_projects();
  } catch (const std::exception& e) {
    cost_repair_log()->debug("Failed to read projects.json for cost repair: {}", e.what());
    return out;
  }
  if (!projects.is_object()) return out;
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    if (only && it.key() != *only) continue;
    if (!it.value().is_object()) continue;
    std::string path = text_field(it.value(), "path");
    if (path.empty()) path = text_field(it.value(), "project_path");
    if (!path.empty()) out.emplace_back(it.key(), path);
  }
  return out;
}

// The message a row matches among its project's: not taken by an earlier row, a close cost,
// equal input and output token counts, at most 300 s apart; the nearest one, unless a second
// one is as near (within COST_REPAIR_TIE_SECONDS), when the row stays unmatched.
MessageCandidate* match_row(const CostRow& row, double row_epoch, std::vector<MessageCandidate>& messages) {
  double tolerance = std::max(COST_REPAIR_CLOSE_ABSOLUTE, std::fabs(row.cost) * COST_REPAIR_CLOSE_RELATIVE);
  MessageCandidate* best = nullptr;
  double best_distance = 0;
  std::optional<double> second_distance;
  for (auto& m : messages) {
    if (m.taken) continue;
    if (std::fabs(m.cost - row.cost) > tolerance) continue;
    if (!token_count_equals(m.input_tokens, row.input_tokens) ||
        !token_count_equals(m.output_tokens, row.output_tokens))
      continue;
    double distance = std::fabs(m.epoch - row_epoch);
    if (distance > COST_REPAIR_MATCH_WINDOW_SECONDS) continue;
    if (!best || distance < best_distance) {
      if (best) second_distance = best_distance;
      best = &m;
      best_distance = distance;
    } else if (!second_distance || distance < *second_distance) {
      second_distance = distance;
    }
  }
  if (best && second_distance && *second_distance - best_distance < COST_REPAIR_TIE_SECONDS) return nullptr;
  return best;
}

// One stats patch of a conversation file.
struct MessagePatch {
  int64_t message_index = 0;
  double repaired_cost = 0;
  double old_cost = 0;
};
struct FilePatches {
  std::optional<SystemPath> file;
  std::vector<MessagePatch> list;
};
using ConversationPatches = std::map<std::string, FilePatches>;  // by file

// Patches the matched messages' stats, one read-modify-write of each whole file under the
// conversation store's lock; a file that fails is logged and the others go on. The number of
// messages patched.
int64_t patch_conversation_files(const ConversationPatches& patches) {
  int64_t updated = 0;
  for (const auto& [name, patch] : patches) {
    if (!patch.file) continue;
    const SystemPath& file = *patch.file;
    const auto& list = patch.list;
    try {
      auto lock = WindowStore::_lock_conversation_file(file);
      auto text = system_files::read(file);
      if (!text) throw std::runtime_error("cannot read " + name);
      auto data = parse_ordered_json(*text);
      if (!data || !data->is_object() || !data->contains("conversations") || !(*data)["conversations"].is_array())
        throw std::runtime_error("not a conversation file: " + name);
      auto& messages = (*data)["conversations"];
      int64_t patched = 0;
      for (const auto& p : list) {
        if (p.message_index < 0 || static_cast<size_t>(p.message_index) >= messages.size()) continue;
        auto& message = messages[static_cast<size_t>(p.message_index)];
        if (!message.is_object()) continue;
        if (!message.contains("stats") || !message["stats"].is_object()) message["stats"] = ojson::object();
        auto& stats = message["stats"];
        stats["costUsd"] = p.repaired_cost;
        stats["sessionCostUsd"] = p.old_cost;
        stats["rawCliTotalCostUsd"] = p.old_cost;
        stats["costSource"] = COST_SOURCE_WINDOW_REPAIR;
        ++patched;
      }
      if (patched == 0) continue;
      system_files::write(file, dump_pretty(*data), {.mode = 0600, .keep_existing_mode = true});
      updated += patched;
    } catch (const std::exception& e) {
      cost_repair_log()->warn("Failed to patch conversation cost details: {}", e.what());
    }
  }
  return updated;
}

// The window repair's database part: the report (updated_messages 0) and, outside a dry run,
// the rows written and the message patches still to apply.
struct WindowRepairRun {
  ojson report;
  int64_t changed_rows = 0;
  ConversationPatches patches;
};

WindowRepairRun run_window_repair(sqlite::Connection& conn, const CostRepairOptions& options, const fs::path& db_file) {
  WindowRepairRun run;
  std::vector<CostRow> rows;
  if (conn.table_exists("usage_records")) {
    for (auto& r : load_cost_rows(conn, RowKind::without_session, options.project_id))
      if (!has_audit_fields(r)) rows.push_back(std::move(r));
  }

  // Messages only of the projects that have candidate rows.
  std::map<std::string, std::vector<MessageCandidate>> messages;
  if (!rows.empty()) {
    std::set<std::string> wanted;
    for (const auto& r : rows) wanted.insert(r.project_id);
    for (const auto& [pid, path] : registered_project_paths(options.project_id))
      if (wanted.count(pid) && !messages.count(pid)) messages[pid] = collect_project_messages(pid, path);
  }

  struct Group {
    std::string project_id, key;
    std::vector<std::pair<const CostRow*, MessageCandidate*>> members;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> group_index;
  std::map<const CostRow*, double> epochs;
  int64_t matched = 0;
  for (const auto& r : rows) {
    auto epoch = parse_iso_epoch(r.timestamp);
    if (!epoch) continue;
    auto project = messages.find(r.project_id);
    if (project == messages.end()) continue;
    MessageCandidate* m = match_row(r, *epoch, project->second);
    if (!m) continue;
    m->taken = true;
    ++matched;
    epochs[&r] = *epoch;
    std::string key = r.project_id + "|" + m->match.module + "|" + m->match.window_id + "|" + m->match.file_path;
    auto [it, added] = group_index.emplace(key, groups.size());
    if (added) groups.push_back(Group{r.project_id, key, {}});
    groups[it->second].members.emplace_back(&r, m);
  }

  std::vector<RepairDecision> decisions;
  std::map<int64_t, const CostRow*> by_id;
  for (auto& g : groups) {
    std::stable_sort(g.members.begin(), g.members.end(), [&](const auto& a, const auto& b) {
      double ta = epochs[a.first], tb = epochs[b.first];
      return ta != tb ? ta < tb : a.first->id < b.first->id;
    });
    std::vector<const CostRow*> group_rows;
    for (const auto& [row, message] : g.members) {
      group_rows.push_back(row);
      by_id[row->id] = row;
    }
    RepairDecision d = decide_group(g.project_id, g.key, group_rows);
    if (!options.dry_run && d.status == "repair") {
      run.changed_rows +=
          write_repaired_rows(conn, d, by_id, COST_SOURCE_WINDOW_REPAIR, COST_REPAIR_MODE_WINDOW);
      for (size_t i = 0; i < d.rows.size(); ++i) {
        const MessageCandidate* m = g.members[i].second;
        FilePatches& patch = run.patches[m->match.file_path];
        if (!patch.file) patch.file = m->file;
        patch.list.push_back({m->match.message_index, d.rows[i].repaired_cost_usd, d.rows[i].old_cost_usd});
      }
    }
    decisions.push_back(std::move(d));
  }

  run.report = report_head(db_file, true, decisions);
  add_window_counts(run.report, matched, static_cast<int64_t>(rows.size()) - matched, 0);
  add_run_fields(run.report, options);
  return run;
}

ojson run_session_repair(sqlite::Connection& conn, const CostRepairOptions& options, const fs::path& db_file,
                         int64_t& changed_rows) {
  std::vector<CostRow> rows;
  if (conn.table_exists("usage_records")) rows = load_cost_rows(conn, RowKind::with_session, options.project_id);
  // Groups by (project, session) in order of first appearance; the rows come sorted by time.
  std::vector<std::vector<const CostRow*>> groups;
  std::map<std::pair<std::string, std::string>, size_t> group_index;
  std::map<int64_t, const CostRow*> by_id;
  for (const auto& r : rows) {
    auto [it, added] = group_index.emplace(std::make_pair(r.project_id, r.session_id), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&r);
    by_id[r.id] = &r;
  }
  std::vector<RepairDecision> decisions;
  for (const auto& g : groups) {
    RepairDecision d = decide_group(g.front()->project_id, g.front()->session_id, g);
    if (!options.dry_run)
      changed_rows += write_repaired_rows(conn, d, by_id, COST_SOURCE_SESSION_REPAIR, COST_REPAIR_MODE_SESSION);
    decisions.push_back(std::move(d));
  }
  ojson report = report_head(db_file, true, decisions);
  add_run_fields(report, options);
  return report;
}

}  // namespace

ojson RepairDecision::to_json() const {
  ojson out = ojson::object();
  out["project_id"] = project_id;
  out["session_id"] = session_id;
  out["status"] = status;
  out["reason"] = reason;
  out["row_count"] = row_count;
  out["raw_total_cost"] = raw_total_cost;
  out["estimated_total_cost"] = estimated_total_cost;
  out["repaired_total_cost"] = repaired_total_cost;
  out["keep_error"] = keep_error;
  out["repair_error"] = repair_error;
  ojson list = ojson::array();
  for (const auto& r : rows) {
    list.push_back(ojson{{"id", r.id},
                         {"old_cost_usd", r.old_cost_usd},
                         {"estimated_cost_usd", r.estimated_cost_usd},
                         {"repaired_cost_usd", r.repaired_cost_usd}});
  }
  out["rows"] = std::move(list);
  return out;
}

ojson repair_cli_cost_history(const CostRepairOptions& options) {
  fs::path db_file = repair_db_file(options);
  if (database_missing(options, db_file)) return report_head(db_file, false, {});
  RepairConnection conn(options, db_file);
  int64_t changed = 0;
  ojson report = run_session_repair(conn.get(), options, db_file, changed);
  conn.finish(changed);
  return report;
}

ojson repair_cli_cost_history_missing_session(const CostRepairOptions& options) {
  fs::path db_file = repair_db_file(options);
  if (database_missing(options, db_file)) {
    ojson report = report_head(db_file, false, {});
    add_window_counts(report, 0, 0, 0);
    return report;
  }
  RepairConnection conn(options, db_file);
  WindowRepairRun run = run_window_repair(conn.get(), options, db_file);
  // On its own connection the rows are committed first: a file patched for rows that were
  // then rolled back would no longer match them, and they would never be repaired.
  conn.finish(run.changed_rows);
  if (run.changed_rows > 0) run.report["updated_messages"] = patch_conversation_files(run.patches);
  return run.report;
}

usage_db::MigrationHooks cost_history_repair_migration_hooks() {
  usage_db::MigrationHooks hooks;
  hooks.repair_per_session = [](sqlite::Connection& conn, usage_db::AfterCommit&) {
    CostRepairOptions options{.dry_run = false, .project_id = std::nullopt, .conn = &conn};
    return repair_cli_cost_history(options);
  };
  hooks.repair_missing_session = [](sqlite::Connection& conn, usage_db::AfterCommit& after_commit) {
    CostRepairOptions options{.dry_run = false, .project_id = std::nullopt, .conn = &conn};
    WindowRepairRun run = run_window_repair(conn, options, conn.path());
    if (run.changed_rows > 0) {
      after_commit = [patches = std::move(run.patches)](ojson& report) {
        report["updated_messages"] = patch_conversation_files(patches);
      };
    }
    return run.report;
  };
  return hooks;
}

}  // namespace quorvanel
