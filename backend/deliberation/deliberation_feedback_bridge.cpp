/*
 * Carries the outcome of a plan's execution or verification back to the decision ledger of the
 * deliberation it came from. A source record is first normalised to a fixed set of text fields,
 * then record_feedback builds one report and offers it to the session the source names. If there
 * is no such session or it refuses, the stored session files are searched, newest first, for a
 * ledger that names the same plan or document. post_deliberation_feedback does the same on the
 * worker pool. Failures of the service end as a false result and a debug line, so feedback does
 * not disturb the work it reports on.
 */
#include "backend/deliberation/deliberation_feedback_bridge.h"

#include <algorithm>
#include <cstring>

#include "backend/deliberation/deliberation_service.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/worker_pool.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger feedback_bridge_log{"deliberation.feedback"};

// A source value as text: strings as they are, numbers by their JSON text, others empty.
std::string source_text(const oj& source, const char* key) {
  // Numbers become text so that ids compare alike: 42 gives "42". A missing key gives "", which
  // normalize_deliberation_source then leaves out.
  auto it = source.find(key);
  if (it == source.end() || it->is_null() || it->is_object() || it->is_array()) return "";
  return json_text(*it);
}

// Anything but an array becomes an empty one, so the list fields of a report are always arrays.
oj feedback_list(const std::optional<oj>& value) {
  if (value && value->is_array()) return *value;
  return oj::array();
}

// Whether a stored ledger entry names the plan or the document of a report.
bool entry_matches(const oj& entry, std::string_view plan_id, std::string_view doc_path) {
  // The empty checks matter: without them a report lacking a plan or document could match an entry
  // that lacks it too. A plan id that differs does not rule the entry out, as the document may
  // still match. The entry's doc_path counts only when its plan_file is empty.
  if (!plan_id.empty() && text_field(entry, "plan_id") == plan_id) return true;
  if (doc_path.empty()) return false;
  std::string file = text_field(entry, "plan_file");
  if (file.empty()) file = text_field(entry, "doc_path");
  return file == doc_path;
}

// Offers the report to one session: whether its ledger took it. Throws what the service throws.
bool offer_report(const fs::path& project_dir, const std::string& session_id, const oj& report) {
  // A refusal comes back as an answer with an "error" key, not as an exception, so the caller can
  // go on to another session.
  oj answer = deliberation_service().record_verification_feedback(project_dir, session_id, report);
  return answer.is_object() && !answer.contains("error");
}

}  // namespace

// source_session_id wins over the shorter session_id. Because source_module has a default, an
// object always gives a result that is not empty; only a non-object gives {}. Normalising a result
// again changes nothing, which matters because post_deliberation_feedback and record_feedback both
// do it.
nlohmann::ordered_json normalize_deliberation_source(const oj& source) {
  oj out = oj::object();
  if (!source.is_object()) return out;
  std::string session = source_text(source, "source_session_id");
  if (session.empty()) session = source_text(source, "session_id");
  std::string module = source_text(source, "source_module");
  if (module.empty()) module = "deliberation";
  const std::pair<const char*, std::string> fields[] = {
      {"source_session_id", session},
      {"decision_entry_id", source_text(source, "decision_entry_id")},
      {"plan_id", source_text(source, "plan_id")},
      {"doc_path", source_text(source, "doc_path")},
      {"source_module", module}};
  for (const auto& [key, value] : fields)
    if (!value.empty()) out[key] = value;
  return out;
}

// The task's own deliberation_source comes first, then the one under exec_contract.origin_ref.
// Each level is checked to be an object before it is searched, so a task of another shape gives
// {}.
nlohmann::ordered_json source_from_task(const oj& task) {
  if (!task.is_object()) return oj::object();
  if (auto own = task.find("deliberation_source"); own != task.end()) {
    oj source = normalize_deliberation_source(*own);
    if (!source.empty()) return source;
  }
  auto contract = task.find("exec_contract");
  if (contract == task.end() || !contract->is_object()) return oj::object();
  auto origin = contract->find("origin_ref");
  if (origin == contract->end() || !origin->is_object()) return oj::object();
  auto nested = origin->find("deliberation_source");
  if (nested == origin->end()) return oj::object();
  return normalize_deliberation_source(*nested);
}

std::optional<std::string> find_feedback_candidate_session(const fs::path& project_dir, std::string_view plan_id,
                                                           std::string_view doc_path, std::string_view excluded) {
  if (plan_id.empty() && doc_path.empty()) return std::nullopt;
  const SystemPath folder = SystemPath::data(project_dir, "deliberation");
  if (!system_files::is_directory(folder)) return std::nullopt;
  // Times and ids are collected first and the contents read afterwards, so the search can stop at
  // the newest match without parsing the older files.
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  for (const auto& entry : system_files::list(folder)) {
    const std::string& name = entry.name;
    // "delib_ab12.json" gives the id "delib_ab12": the prefix belongs to the id, only the five
    // characters of ".json" are cut.
    if (name.size() <= 5 || name.rfind("delib_", 0) != 0 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    // `excluded` is the session that was already offered the report; finding it again would only
    // repeat the refusal.
    if (id == excluded || entry.type != fs::file_type::regular) continue;
    auto mtime = system_files::last_write_time(entry.path);
    if (!mtime) continue;
    files.emplace_back(*mtime, id);
  }
  // Newest first, so when several sessions name the same plan the one written last gets the
  // feedback. The order of equal times is not defined.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [mtime, id] : files) {
    auto text = system_files::read(folder.child(id + ".json"));
    if (!text) continue;
    // A file that cannot be read or parsed is passed over, so one damaged session does not hide a
    // match in an older one.
    auto stored = parse_ordered_json(*text);
    if (!stored) continue;
    if (!stored->is_object()) return std::nullopt;
    auto ledger = stored->find("decision_ledger");
    if (ledger == stored->end() || !ledger->is_array()) continue;
    for (const auto& entry : *ledger)
      if (entry.is_object() && entry_matches(entry, plan_id, doc_path)) return id;
  }
  return std::nullopt;
}

bool record_feedback(const fs::path& project_dir, const oj& source_in, std::string_view status,
                     const DeliberationFeedbackArgs& args) {
  const oj source = normalize_deliberation_source(source_in);
  if (source.empty() && args.plan_id.empty() && args.doc_path.empty()) return false;
  const std::string session_id = text_field(source, "source_session_id");
  const std::string entry_id = text_field(source, "decision_entry_id");
  // Values passed by the caller win over those in the source, which only fill the gaps. The search
  // for a candidate below uses the values chosen here.
  const std::string plan_id = args.plan_id.empty() ? text_field(source, "plan_id") : args.plan_id;
  const std::string doc_path = args.doc_path.empty() ? text_field(source, "doc_path") : args.doc_path;
  // The task id is a JSON value: null gives "", the number 7 gives "7".
  const std::string task_id = args.task_id.is_null() ? std::string() : json_text(args.task_id);
  oj report{{"status", std::string(status)},
            {"task_id", task_id},
            {"plan_id", plan_id},
            {"doc_path", doc_path},
            {"decision_entry_id", entry_id},
            {"source_session_id", session_id},
            {"test_commands", feedback_list(args.test_commands)},
            {"passed", feedback_list(args.passed)},
            {"failed", feedback_list(args.failed)},
            {"failure_summary", args.failure_summary},
            {"files_changed", feedback_list(args.files_changed)},
            {"received_from", args.received_from}};
  // Seven fields in a fixed order, for example "execution_failed|delib_a|e1|p1|plan.md|7|runner".
  // Test lists, changed files and the failure summary are not part of it, so reports that differ
  // only in those share one key. Changing the order or the fields gives repeats of stored reports
  // a different key.
  report["dedupe_key"] = join({std::string(status), session_id, entry_id, plan_id, doc_path, task_id,
                               args.received_from},
                              "|");
  try {
    // Only a refusal leads on to the search. An exception from this first offer goes to the catch
    // below, and no other session is tried.
    if (!session_id.empty() && offer_report(project_dir, session_id, report)) return true;
    auto candidate = find_feedback_candidate_session(project_dir, plan_id, doc_path, session_id);
    // The report is offered unchanged, so its source_session_id and dedupe_key still carry the
    // session named by the source, not the candidate.
    return candidate && offer_report(project_dir, *candidate, report);
  } catch (const std::exception& e) {
    feedback_bridge_log()->debug("deliberation feedback bridge failed: {}", e.what());
    return false;
  }
}

// This and the four functions after it differ only in the status text they pass on.
bool record_execution_started(const fs::path& project_dir, const oj& source, const DeliberationFeedbackArgs& args) {
  return record_feedback(project_dir, source, "execution_started", args);
}
bool record_execution_completed(const fs::path& project_dir, const oj& source, const DeliberationFeedbackArgs& args) {
  return record_feedback(project_dir, source, "execution_completed", args);
}
bool record_execution_failed(const fs::path& project_dir, const oj& source, const DeliberationFeedbackArgs& args) {
  return record_feedback(project_dir, source, "execution_failed", args);
}
bool record_verification_passed(const fs::path& project_dir, const oj& source, const DeliberationFeedbackArgs& args) {
  return record_feedback(project_dir, source, "verification_passed", args);
}
bool record_verification_failed(const fs::path& project_dir, const oj& source, const DeliberationFeedbackArgs& args) {
  return record_feedback(project_dir, source, "verification_failed", args);
}

// True means only that the report was queued. Whether a ledger took it is not passed back to the
// caller.
bool post_deliberation_feedback(const fs::path& project_dir, const oj& source, std::string status,
                                DeliberationFeedbackArgs args) {
  oj normalized = normalize_deliberation_source(source);
  if (normalized.empty() && args.plan_id.empty() && args.doc_path.empty()) return false;
  // Copied before `args` is moved into the task, because the warning below still needs it.
  const std::string caller = args.received_from;
  // The task owns copies of everything it uses, as the caller's path and source may be gone by the
  // time it runs. `status` is copied, not moved, since the warning reads it afterwards.
  const bool queued = worker_pool().post(
      [project_dir, normalized = std::move(normalized), status, args = std::move(args)] {
        // record_feedback builds its report outside its own try block, so an exception from that
        // part has to be caught here, before it reaches the pool.
        try {
          record_feedback(project_dir, normalized, status, args);
        } catch (const std::exception& e) {
          feedback_bridge_log()->debug("deliberation feedback bridge failed: {}", e.what());
        }
      });
  if (!queued)
    feedback_bridge_log()->warn("deliberation feedback {} from {} dropped: the worker pool is full", status, caller);
  return queued;
}

}  // namespace quorvanel
