/*
 * Reads stored deliberation sessions into records with defaults for missing fields, creates new
 * records, and computes reports from them. Reading runs from the outside in: session_from_file
 * checks the session's keys, hands rounds, the conclusion and the ledger to their own readers, and
 * fills in absent participants last. Sessions, rounds, responses and participants refuse unknown
 * keys, while briefs, conclusions and ledger entries drop them. session_file_form computes the
 * quality and coverage reports afresh, and session_from_file throws stored copies of them away. No
 * state is kept between calls, and backfill_participants is the one function that changes its
 * argument in place.
 */
#include "backend/deliberation/deliberation_records.h"

#include <algorithm>
#include <array>
#include <set>

#include "backend/utils/json_io.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// A new session field has to be added here and in the object session_from_file builds. Added only
// there, a file holding it is refused; added only here, its value is accepted and then lost. The
// two report keys are left out because session_from_file erases them before the check.
constexpr std::array<const char*, 24> kSessionKeys = {
    "session_id",      "project_dir",       "session_type",   "question",        "skill_prompt",
    "provider_ids",    "state",             "rounds",         "adoption",        "base_branch",
    "context_summary", "created_at",        "updated_at",     "name",            "participants",
    "referenced_docs", "source_window_id",  "source_module",  "source_context_snapshot",
    "context_strategy", "source_context_info", "conclusion", "cross_history",   "decision_ledger"};
// The same eighteen keys that make_response and response_from_file write. A key written by
// make_response but absent here would make a saved session unreadable, since one refused response
// fails the whole session.
constexpr std::array<const char*, 18> kResponseKeys = {
    "provider_id", "provider_name", "provider_type", "phase",      "target_provider_id", "input",
    "output",      "state",         "error",         "started_at", "completed_at",       "tool_calls",
    "files",       "stats",         "participant_id", "rerun_seq", "response_id",        "context_audit"};
constexpr std::array<const char*, 5> kParticipantKeys = {"id", "provider_instance_id", "provider_name",
                                                         "provider_type", "model"};
constexpr std::array<const char*, 4> kRoundKeys = {"round_num", "responses", "brief", "user_message"};
// Serves two purposes: default_round_brief creates an empty array for each name, in this order,
// and brief_from_dict uses the list to decide which stored values must be arrays.
constexpr std::array<const char*, 9> kBriefListKeys = {"consensus",          "differences",
                                                       "risks",              "unanswered_questions",
                                                       "suggested_next_questions", "per_provider",
                                                       "comparison_matrix",  "claims",
                                                       "next_action_suggestions"};
constexpr std::array<const char*, 5> kConclusionListKeys = {"consensus", "differences", "risks", "open_questions",
                                                            "next_steps"};
// The ledger fields that must be arrays. `context_audit` must be an object instead, so
// ledger_entry_from_dict handles it separately.
constexpr std::array<const char*, 7> kLedgerListKeys = {
    "referenced_brief_rounds", "referenced_response_ids", "referenced_claim_ids", "unresolved_differences",
    "unanswered_questions",    "missing_context_hints",   "verification_feedback"};

// The readers rebuild a record from the fields they know, so an unlisted key would vanish without
// notice; throwing here prevents that. Only names are checked, not the types of the values, and a
// missing key is accepted.
template <size_t N>
void refuse_unknown_keys(const oj& stored, const std::array<const char*, N>& keys, const char* what) {
  if (!stored.is_object()) throw DeliberationRecordError(std::string(what) + " is not an object");
  for (const auto& [key, value] : stored.items()) {
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
    if (!known) throw DeliberationRecordError(std::string(what) + " has an unexpected key '" + key + "'");
  }
}

// The fallback replaces an absent key only. A stored null or a value of another type comes back
// unchanged: {"created_at": null} gives null, not 0. When `stored` is not an object, find()
// returns end(), so the fallback is used there too.
oj value_or(const oj& stored, const char* key, oj fallback) {
  auto it = stored.find(key);
  return it == stored.end() ? fallback : *it;
}

// Unlike value_or, this also turns a stored null into "". Other types still pass through as they
// are.
oj text_or_empty(const oj& stored, const char* key) {
  auto it = stored.find(key);
  if (it == stored.end() || it->is_null()) return "";
  return *it;
}

// Anything but an array, including null or a missing key, becomes an empty array, so callers can
// loop without checking. The result is a copy: changing it does not change the session.
oj list_or_empty(const oj& stored, const char* key) {
  auto it = stored.find(key);
  return it != stored.end() && it->is_array() ? *it : oj::array();
}

// Adoption responses are excluded because they are not answers to a round's question in the counts
// built on this test. An empty output fails it even when the state is "completed".
bool is_completed_with_output(const oj& response) {
  return text_field(response, "state") == "completed" && text_field(response, "phase") != "adoption" &&
         !text_field(response, "output").empty();
}

// Absent fields get the defaults of a response that has not run: state "pending", times 0, phase
// "proposal". make_response starts at "running" instead, because it is called for a run under way.
oj response_from_file(const oj& stored) {
  refuse_unknown_keys(stored, kResponseKeys, "response");
  std::string response_id = text_field(stored, "response_id");
  // The id is made up at random, so two reads of the same file without ids give different ones. It
  // becomes lasting only once the session that was read is saved.
  if (response_id.empty()) response_id = random_hex(6);
  return oj{{"provider_id", value_or(stored, "provider_id", "")},
            {"provider_name", value_or(stored, "provider_name", "")},
            {"provider_type", value_or(stored, "provider_type", "")},
            {"phase", value_or(stored, "phase", "proposal")},
            {"target_provider_id", value_or(stored, "target_provider_id", nullptr)},
            {"input", value_or(stored, "input", "")},
            {"output", text_or_empty(stored, "output")},
            {"state", value_or(stored, "state", "pending")},
            {"error", text_or_empty(stored, "error")},
            {"started_at", value_or(stored, "started_at", 0)},
            {"completed_at", value_or(stored, "completed_at", 0)},
            {"tool_calls", list_or_empty(stored, "tool_calls")},
            {"files", list_or_empty(stored, "files")},
            {"stats", value_or(stored, "stats", oj::object())},
            {"participant_id", text_or_empty(stored, "participant_id")},
            {"rerun_seq", value_or(stored, "rerun_seq", 0)},
            {"response_id", response_id},
            {"context_audit", value_or(stored, "context_audit", oj::object())}};
}

// One refused response throws out of the whole round. A missing brief is passed on as null, which
// brief_from_dict turns into the idle default.
oj round_from_file(const oj& stored) {
  refuse_unknown_keys(stored, kRoundKeys, "round");
  oj responses = oj::array();
  for (const auto& r : list_or_empty(stored, "responses")) responses.push_back(response_from_file(r));
  oj round{{"round_num", value_or(stored, "round_num", 0)},
           {"responses", std::move(responses)},
           {"brief", brief_from_dict(value_or(stored, "brief", nullptr))}};
  // The key is left out when there is no message, as in make_round, so a test for its presence
  // works on both new and stored rounds.
  if (auto it = stored.find("user_message"); it != stored.end() && !it->is_null()) round["user_message"] = *it;
  return round;
}

// Floating-point numbers count as not integer: 2 gives 2, while 2.0 gives the fallback.
int64_t int_or(const oj& v, int64_t fallback) { return v.is_number_integer() ? v.get<int64_t>() : fallback; }

}  // namespace

// Index 0 gives "slot_a", 25 gives "slot_z" and 26 gives "slot_26". Letters and numbers cannot
// collide, so distinct positions have distinct ids.
std::string participant_slot_id(size_t index) {
  std::string id = "slot_";
  if (index < 26) {
    id += static_cast<char>('a' + index);
  } else {
    id += std::to_string(index);
  }
  return id;
}

// The keys have to match kParticipantKeys, or session_from_file would refuse a session holding
// this participant.
oj make_participant(const std::string& slot_id, const std::string& provider_instance_id,
                    const DeliberationProviderInfo& info) {
  return oj{{"id", slot_id},
            {"provider_instance_id", provider_instance_id},
            {"provider_name", info.name},
            {"provider_type", info.type},
            {"model", info.model}};
}

// Also the template of brief_from_dict: a field missing here is dropped from stored briefs when
// they are read. The order of the assignments is the order of the keys in the result, since
// ordered_json keeps insertion order.
oj default_round_brief() {
  oj b{{"status", "idle"}, {"updated_at", 0}, {"provider_name", ""}};
  for (const char* k : kBriefListKeys) b[k] = oj::array();
  b["raw_text"] = "";
  b["error"] = "";
  b["window_id"] = "";
  b["provider_id"] = "";
  return b;
}

// Walks the default's keys rather than the stored ones, so the result has the full set in the
// default's order whatever was stored. A value that is not an object gives the plain default.
oj brief_from_dict(const oj& stored) {
  oj b = default_round_brief();
  if (!stored.is_object()) return b;
  for (auto& [key, value] : b.items()) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    const bool list_field =
        std::any_of(kBriefListKeys.begin(), kBriefListKeys.end(), [&](const char* k) { return key == k; });
    // `value` refers into `b`, so this assignment fills the result. A stored "risks": null becomes
    // [], but "status": null stays null, because only the list fields have their type checked.
    value = list_field && !it->is_array() ? oj::array() : *it;
  }
  return b;
}

// The status "idle" matters to the reports: they treat a conclusion as available only when its
// status is "completed".
oj default_conclusion() {
  return oj{{"status", "idle"},        {"updated_at", 0},   {"provider_name", ""},   {"consensus", oj::array()},
            {"differences", oj::array()}, {"risks", oj::array()}, {"recommendation", ""},
            {"open_questions", oj::array()}, {"next_steps", oj::array()}, {"raw_text", ""},
            {"error", ""},             {"window_id", ""},   {"provider_id", ""}};
}

// Same method as brief_from_dict, with the conclusion's own defaults and list fields.
oj conclusion_from_dict(const oj& stored) {
  oj c = default_conclusion();
  if (!stored.is_object()) return c;
  for (auto& [key, value] : c.items()) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    const bool list_field = std::any_of(kConclusionListKeys.begin(), kConclusionListKeys.end(),
                                        [&](const char* k) { return key == k; });
    value = list_field && !it->is_array() ? oj::array() : *it;
  }
  return c;
}

// Starts from a complete default entry and overlays the stored values. `now` is used for a missing
// `created_at` and for a missing id; an entry that has both does not depend on it.
std::optional<oj> ledger_entry_from_dict(const oj& stored, double now) {
  if (!stored.is_object()) return std::nullopt;
  oj e{{"entry_id", ""},
       {"created_at", now},
       {"selected_provider", ""},
       {"selected_provider_name", ""},
       {"selected_participant_id", ""},
       {"selected_round_num", -1},
       {"selected_response_id", ""},
       {"referenced_brief_rounds", oj::array()},
       {"referenced_response_ids", oj::array()},
       {"referenced_claim_ids", oj::array()},
       {"unresolved_differences", oj::array()},
       {"unanswered_questions", oj::array()},
       {"missing_context_hints", oj::array()},
       {"instruction", ""},
       {"plan_id", ""},
       {"plan_file", ""},
       {"execution_status", "not_started"},
       {"verification_status", "unverified"},
       {"verification_feedback", oj::array()},
       {"context_audit", oj::object()}};
  // Only existing keys of `e` are visited, so assigning through `value` never adds a key while the
  // loop runs.
  for (auto& [key, value] : e.items()) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    const bool list_field = std::any_of(kLedgerListKeys.begin(), kLedgerListKeys.end(),
                                        [&](const char* k) { return key == k; });
    if (list_field && !it->is_array()) {
      value = oj::array();
    } else if (key == "context_audit" && !it->is_object()) {
      // build_context_coverage and other readers of an audit look up keys in it, so a value of
      // another type is replaced by an empty object.
      value = oj::object();
    } else {
      value = *it;
    }
  }
  // The fraction of `now` is cut off: 1700.9 gives "decision_1700". This comes after the overlay
  // so that a stored id wins, and a stored empty id is replaced as well.
  if (text_field(e, "entry_id").empty())
    e["entry_id"] = "decision_" + std::to_string(static_cast<int64_t>(now));
  // The overlay copies a stored null as it is; this field alone among the texts is turned back
  // into "".
  if (e["selected_provider"].is_null()) e["selected_provider"] = "";
  return e;
}

// Items that are not objects are left out, so later entries move up and a position in the result
// may differ from the one in the file. The order is kept, which build_session_summary relies on
// when it takes the last entry as the latest decision.
oj normalize_decision_ledger(const oj& stored, double now) {
  oj out = oj::array();
  if (!stored.is_array()) return out;
  for (const auto& item : stored)
    if (auto e = ledger_entry_from_dict(item, now)) out.push_back(std::move(*e));
  return out;
}

// A response begins as "running" with empty output and no completion time; the caller fills these
// in as the run goes on. A target that is not set is stored as null, not left out, so the key set
// stays the same for every response.
oj make_response(const NewResponse& r) {
  return oj{{"provider_id", r.provider_id},
            {"provider_name", r.provider_name},
            {"provider_type", r.provider_type},
            {"phase", r.phase},
            {"target_provider_id", json_or_null<oj>(r.target_provider_id)},
            {"input", r.input},
            {"output", ""},
            {"state", "running"},
            {"error", ""},
            {"started_at", r.started_at},
            {"completed_at", 0},
            {"tool_calls", oj::array()},
            {"files", oj::array()},
            {"stats", oj::object()},
            {"participant_id", r.participant_id},
            {"rerun_seq", r.rerun_seq},
            {"response_id", random_hex(6)},
            {"context_audit", r.context_audit}};
}

oj make_round(int64_t round_num, const std::optional<std::string>& user_message) {
  oj round{{"round_num", round_num}, {"responses", oj::array()}, {"brief", default_round_brief()}};
  // An empty message is still a message: "" adds the key, and only nullopt leaves it out.
  if (user_message) round["user_message"] = *user_message;
  return round;
}

// Replaces whatever participants the session had. The session must be an object whose rounds are
// objects, since non-const operator[] inserts a null for a missing key and throws on other types.
void backfill_participants(oj& session, const DeliberationProviderLookup& lookup, bool skip_repeats) {
  oj participants = oj::array();
  std::set<std::string> seen;
  const oj ids = list_or_empty(session, "provider_ids");
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string id = ids[i].is_string() ? ids[i].get<std::string>() : json_text(ids[i]);
    // The letter comes from the position `i`, not from the number of participants so far. Ids A,
    // A, B give slot_a and slot_c with skip_repeats, and slot_a, slot_b and slot_c without it.
    if (skip_repeats && !seen.insert(id).second) continue;
    participants.push_back(make_participant(participant_slot_id(i), id, lookup(id)));
  }
  for (auto& round : session["rounds"])
    for (auto& response : round["responses"]) {
      // An id already set is kept. Otherwise the first participant with the response's provider is
      // taken, so with A listed twice all of A's unassigned responses go to the first slot.
      // Without a match the id stays empty and response_slot_key falls back to the provider id.
      if (!text_field(response, "participant_id").empty()) continue;
      const std::string provider = text_field(response, "provider_id");
      for (const auto& p : participants)
        if (p["provider_instance_id"] == provider) {
          response["participant_id"] = p["id"];
          break;
        }
    }
  // Moved only now, because the loop above still reads the list.
  session["participants"] = std::move(participants);
}

// Any refused part fails the whole read with DeliberationRecordError; no partly read session is
// returned.
oj session_from_file(const oj& stored, const DeliberationProviderLookup& lookup, double now) {
  oj source = stored;
  // Erasing by key throws a library type error on a value that is not an object. The guard leaves
  // such a value to refuse_unknown_keys, which reports it as a DeliberationRecordError.
  if (source.is_object()) {
    source.erase("quality_stats");
    source.erase("context_coverage");
  }
  refuse_unknown_keys(source, kSessionKeys, "session");
  oj rounds = oj::array();
  for (const auto& r : list_or_empty(source, "rounds")) rounds.push_back(round_from_file(r));
  oj participants = oj::array();
  for (const auto& p : list_or_empty(source, "participants")) {
    // Participants are checked but copied without defaults, so a field missing in the file stays
    // missing. Code reading them has to allow for that, as build_session_summary does with
    // value_or.
    refuse_unknown_keys(p, kParticipantKeys, "participant");
    participants.push_back(p);
  }
  oj s{{"session_id", value_or(source, "session_id", "")},
       {"project_dir", value_or(source, "project_dir", "")},
       {"session_type", value_or(source, "session_type", "plan")},
       {"question", value_or(source, "question", "")},
       {"skill_prompt", value_or(source, "skill_prompt", "")},
       {"provider_ids", list_or_empty(source, "provider_ids")},
       {"state", value_or(source, "state", "ready")},
       {"rounds", std::move(rounds)},
       {"adoption", value_or(source, "adoption", nullptr)},
       {"base_branch", value_or(source, "base_branch", nullptr)},
       {"context_summary", value_or(source, "context_summary", "")},
       {"created_at", value_or(source, "created_at", 0)},
       {"updated_at", value_or(source, "updated_at", 0)},
       {"name", value_or(source, "name", "")},
       {"participants", std::move(participants)},
       {"referenced_docs", list_or_empty(source, "referenced_docs")},
       {"source_window_id", value_or(source, "source_window_id", "")},
       {"source_module", value_or(source, "source_module", "qa")},
       {"source_context_snapshot", value_or(source, "source_context_snapshot", "")},
       {"context_strategy", value_or(source, "context_strategy", "current")},
       {"source_context_info", value_or(source, "source_context_info", oj::object())},
       {"conclusion", conclusion_from_dict(value_or(source, "conclusion", nullptr))},
       {"cross_history", list_or_empty(source, "cross_history")},
       {"decision_ledger", normalize_decision_ledger(value_or(source, "decision_ledger", nullptr), now)}};
  const std::string snapshot = text_field(s, "source_context_snapshot");
  // A session with a snapshot but no usable description of it gets one derived from the snapshot.
  // Both counts are the snapshot's own length, and `truncated` looks only at its start: "[Context
  // truncated]abc" gives true and a count of 22. A description with any content is left alone.
  if (!snapshot.empty() && (!s["source_context_info"].is_object() || s["source_context_info"].empty())) {
    std::string strategy = text_field(s, "context_strategy");
    s["source_context_info"] =
        oj{{"strategy", strategy.empty() ? "current" : strategy},
           {"source", "snapshot"},
           {"source_module", s["source_module"]},
           {"source_window_id", s["source_window_id"]},
           {"message_count", 0},
           {"char_count", utf8_length(snapshot)},
           {"original_char_count", utf8_length(snapshot)},
           {"truncated", snapshot.rfind("[Context truncated]", 0) == 0},
           {"preview", std::string(utf8_prefix(snapshot, 800))}};
  }
  // Runs last because it works on the finished record, whose rounds by now all have a `responses`
  // array. Repeats are kept here, so every listed provider id gets its own slot.
  if (s["participants"].empty() && !s["provider_ids"].empty()) backfill_participants(s, lookup, false);
  return s;
}

// The reports are computed from `session`, not from `out`, and appended after its fields. They go
// stale when the session changes, so call this again rather than keeping its result.
oj session_file_form(const oj& session) {
  oj out = session;
  out["quality_stats"] = build_quality_stats(session);
  out["context_coverage"] = build_context_coverage(session);
  return out;
}

// Removes fields from the file form, so a field added to the session reaches the API unless it is
// erased here too.
oj session_api_form(const oj& session) {
  oj out = session_file_form(session);
  out.erase("skill_prompt");
  out.erase("source_context_snapshot");
  return out;
}

std::string participant_window_id(std::string_view session_id, std::string_view participant_or_provider_id) {
  return std::string(session_id) + "_" + std::string(participant_or_provider_id);
}

std::string response_slot_key(const oj& response) {
  std::string key = text_field(response, "participant_id");
  return key.empty() ? text_field(response, "provider_id") : key;
}

// response_answer_text finds these blocks by their exact text, and its kHead repeats the opening.
// Changing the format in one place alone would leave error text in the answers.
std::string response_error_block(std::string_view message) { return "\n\n[error] " + std::string(message) + "\n"; }

// Works in two passes on a copy: first the blocks of the recorded error, wherever they stand, then
// any blocks left at the end. The stored output is not changed.
std::string response_answer_text(const oj& response) {
  std::string out = text_field(response, "output");
  if (const std::string error = text_field(response, "error"); !error.empty()) {
    const std::string block = response_error_block(error);
    // The search resumes at the place of the erased block, since the following text has moved
    // there. With error "timeout", "Hi\n\n[error] timeout\n" becomes "Hi".
    for (size_t at = out.find(block); at != std::string::npos; at = out.find(block, at)) out.erase(at, block.size());
  }
  // Blocks of other errors at the end: nothing of the agent follows the error that ends its run.
  static constexpr std::string_view kHead = "\n\n[error] ";
  // Takes off one trailing block per pass, so "Hi", a block for a and a block for b shrink to "Hi"
  // in two. A block counts as trailing only if the text ends in a line feed and no blank line
  // follows its head; the search starts at `at + 2` to pass the head's own two line feeds.
  // "\n\n[error] x\n\nmore\n" therefore stays.
  for (size_t at = out.rfind(kHead); at != std::string::npos && !out.empty() && out.back() == '\n' &&
                                     out.find("\n\n", at + 2) == std::string::npos;
       at = out.rfind(kHead))
    out.erase(at);
  return out;
}

// Counts cross packets, then adds up one record per provider slot and one per claim. The slot
// records draw on three sources in turn: participants, ledger entries and responses.
oj build_quality_stats(const oj& session) {
  oj packets{{"sent", 0}, {"duplicates", 0}, {"responded", 0}};
  for (const auto& item : list_or_empty(session, "cross_history")) {
    packets["sent"] = packets["sent"].get<int64_t>() + 1;
    if (json_truthy(value_or(item, "duplicate", false))) packets["duplicates"] = packets["duplicates"].get<int64_t>() + 1;
    if (json_truthy(value_or(item, "responded", false))) packets["responded"] = packets["responded"].get<int64_t>() + 1;
  }
  oj providers = oj::array();
  // Finds a record by participant id only. A new record is stored under `participant`, or under
  // `key` when that is empty, so the next call with the same key finds it. The reference points
  // into the array and a later call may move its elements, so finish with one record before asking
  // for the next.
  auto find_or_add = [&](const std::string& key, const std::string& participant, const std::string& provider,
                         const std::string& name) -> oj& {
    for (auto& p : providers)
      if (p["participant_id"] == key) return p;
    providers.push_back(oj{{"participant_id", participant.empty() ? key : participant},
                           {"provider_id", provider},
                           {"provider_name", name},
                           {"adopted_count", 0},
                           {"verification_passed", 0},
                           {"verification_failed", 0},
                           {"risk_hit_count", 0},
                           {"low_quality_count", 0}});
    return providers.back();
  };
  auto bump = [](oj& record, const char* key, int64_t by = 1) { record[key] = record[key].get<int64_t>() + by; };
  // Adding the participants first puts their records in session order and lists those with nothing
  // to count, with zeros.
  for (const auto& p : list_or_empty(session, "participants"))
    find_or_add(text_field(p, "id"), text_field(p, "id"), text_field(p, "provider_instance_id"),
                text_field(p, "provider_name"));
  oj claims = oj::array();
  for (const auto& e : list_or_empty(session, "decision_ledger")) {
    std::string key = text_field(e, "selected_participant_id");
    if (key.empty()) key = text_field(e, "selected_provider");
    oj& record = find_or_add(key, text_field(e, "selected_participant_id"), text_field(e, "selected_provider"),
                             text_field(e, "selected_provider_name"));
    const std::string verification = text_field(e, "verification_status");
    bump(record, "adopted_count");
    if (verification == "passed") bump(record, "verification_passed");
    if (verification == "failed") bump(record, "verification_failed");
    // Counts feedback items, not entries: one decision with three failure summaries adds 3.
    for (const auto& f : list_or_empty(e, "verification_feedback"))
      if (!text_field(f, "failure_summary").empty()) bump(record, "risk_hit_count");
    // A claim takes on the outcome of each decision that refers to it. With two decisions, one
    // passed and one failed, it ends with 2 adopted, 1 passed and 1 failed.
    for (const auto& claim_id : list_or_empty(e, "referenced_claim_ids")) {
      oj* claim = nullptr;
      for (auto& c : claims)
        if (c["claim_id"] == claim_id) claim = &c;
      if (!claim) {
        claims.push_back(oj{{"claim_id", claim_id}, {"adopted_count", 0}, {"verification_passed", 0},
                            {"verification_failed", 0}});
        // The pointer is taken after push_back because appending may move the array's elements.
        claim = &claims.back();
      }
      bump(*claim, "adopted_count");
      if (verification == "passed") bump(*claim, "verification_passed");
      if (verification == "failed") bump(*claim, "verification_failed");
    }
  }
  for (const auto& round : list_or_empty(session, "rounds"))
    for (const auto& r : list_or_empty(round, "responses")) {
      // Responses still running or failed are not judged, nor is an adoption.
      if (text_field(r, "state") != "completed" || text_field(r, "phase") == "adoption") continue;
      oj& record = find_or_add(response_slot_key(r), text_field(r, "participant_id"), text_field(r, "provider_id"),
                               text_field(r, "provider_name"));
      const std::string lower = to_lower(text_field(r, "output"));
      // A plain substring search on the lowercased output, so "latest" counts as a mention through
      // its "test". A completed response with empty output mentions nothing and is counted as low
      // quality.
      const bool mentions_checks = lower.find("验证") != std::string::npos || lower.find("test") != std::string::npos ||
                                   lower.find("pytest") != std::string::npos || lower.find("npm") != std::string::npos;
      if (!mentions_checks) bump(record, "low_quality_count");
    }
  return oj{{"providers", std::move(providers)}, {"claims", std::move(claims)}, {"cross_packets", std::move(packets)}};
}

// First collects what the session holds to be seen, then compares it with what each participant
// has seen. The participant's side comes from the audits of its responses and from its own
// completed work.
oj build_context_coverage(const oj& session) {
  oj round_nums = oj::array(), response_ids = oj::array(), claim_ids = oj::array();
  const oj rounds = list_or_empty(session, "rounds");
  for (const auto& round : rounds) {
    bool any = false;
    for (const auto& r : list_or_empty(round, "responses")) {
      if (is_completed_with_output(r)) any = true;
      // Looser than the test above: a completed response with empty output adds its id here, yet
      // does not by itself put its round in `round_nums`.
      if (text_field(r, "state") == "completed" && text_field(r, "phase") != "adoption" &&
          !text_field(r, "response_id").empty())
        response_ids.push_back(r["response_id"]);
    }
    // `round` is const, and reading a missing key through const operator[] is undefined in
    // nlohmann::json, so each round counted here must hold `round_num`. make_round and
    // round_from_file both set it.
    if (any) round_nums.push_back(round["round_num"]);
    if (round.contains("brief"))
      for (const auto& c : list_or_empty(round["brief"], "claims"))
        if (!text_field(c, "claim_id").empty()) claim_ids.push_back(c["claim_id"]);
  }
  const oj conclusion = value_or(session, "conclusion", oj::object());
  const bool conclusion_available = conclusion.is_object() && text_field(conclusion, "status") == "completed";
  oj participants = oj::array();
  for (const auto& p : list_or_empty(session, "participants")) {
    const std::string pid = text_field(p, "id");
    bool main_context = false, saw_conclusion = false;
    std::set<int64_t> seen_rounds, seen_briefs;
    std::set<std::string> seen_responses, seen_claims;
    for (const auto& round : rounds)
      for (const auto& r : list_or_empty(round, "responses")) {
        // Matches the participant id alone, with no fallback to the provider, so a response
        // without a participant id adds nothing to a slot that has one.
        if (text_field(r, "participant_id") != pid) continue;
        const oj audit = value_or(r, "context_audit", oj::object());
        if (audit.is_object()) {
          if (json_truthy(value_or(audit, "includes_main_context", false))) main_context = true;
          for (const auto& n : list_or_empty(audit, "round_nums"))
            if (n.is_number_integer()) seen_rounds.insert(n.get<int64_t>());
          // Ids are compared as text, here and in the search for missing ones below, so both sides
          // have to go through json_text.
          for (const auto& id : list_or_empty(audit, "response_ids"))
            if (!json_text(id).empty()) seen_responses.insert(json_text(id));
          for (const auto& id : list_or_empty(audit, "claim_ids"))
            if (!json_text(id).empty()) seen_claims.insert(json_text(id));
          for (const auto& n : list_or_empty(audit, "brief_round_nums"))
            if (n.is_number_integer()) seen_briefs.insert(n.get<int64_t>());
          if (text_field(audit, "packet_type") == "conclusion") saw_conclusion = true;
        }
        // A participant knows its own answer even if no audit lists it. The phase is not checked,
        // so a completed adoption counts as seen too.
        if (text_field(r, "state") == "completed") {
          seen_rounds.insert(int_or(round["round_num"], 0));
          if (!text_field(r, "response_id").empty()) seen_responses.insert(text_field(r, "response_id"));
        }
      }
    oj missing_rounds = oj::array(), missing_responses = oj::array(), missing_claims = oj::array();
    // Kept as plain integers next to the JSON list because they are sorted by value and used again
    // for the hint. Rounds 10 and 2 come out as 2, 10.
    std::vector<int64_t> missing_round_list;
    for (const auto& n : round_nums)
      if (!seen_rounds.count(int_or(n, 0))) missing_round_list.push_back(int_or(n, 0));
    std::sort(missing_round_list.begin(), missing_round_list.end());
    for (auto n : missing_round_list) missing_rounds.push_back(n);
    // Both id lists stop at 12, so a full list means at least 12 are missing. The rounds list has
    // no such limit.
    for (const auto& id : response_ids)
      if (!seen_responses.count(json_text(id)) && missing_responses.size() < 12) missing_responses.push_back(id);
    for (const auto& id : claim_ids)
      if (!seen_claims.count(json_text(id)) && missing_claims.size() < 12) missing_claims.push_back(id);
    oj hints = oj::array();
    if (!missing_round_list.empty()) {
      std::string listed;
      // The hint names at most six rounds: with 1 to 8 missing it lists "1, 2, 3, 4, 5, 6", while
      // `missing_round_nums` holds all eight.
      for (size_t i = 0; i < missing_round_list.size() && i < 6; ++i)
        listed += (i ? ", " : "") + std::to_string(missing_round_list[i]);
      hints.push_back("尚未覆盖 Round " + listed);
    }
    if (!missing_claims.empty()) hints.push_back("尚未覆盖 " + std::to_string(missing_claims.size()) + " 个精选观点");
    // The hint needs a completed conclusion; without one there is nothing the participant could
    // have missed.
    if (conclusion_available && !saw_conclusion) hints.push_back("未看过最新结论看板");
    // The sets make these lists ascending and free of repeats, however often the audits name a
    // round.
    oj seen_round_list = oj::array(), seen_brief_list = oj::array();
    for (auto n : seen_rounds) seen_round_list.push_back(n);
    for (auto n : seen_briefs) seen_brief_list.push_back(n);
    // The seen counts are the sizes of the sets and may include ids from audits that the session
    // does not hold. They need not add up with the missing lists to the session's totals.
    participants.push_back(oj{{"participant_id", pid},
                              {"provider_id", text_field(p, "provider_instance_id")},
                              {"provider_name", text_field(p, "provider_name")},
                              {"includes_main_context", main_context},
                              {"seen_round_nums", std::move(seen_round_list)},
                              {"missing_round_nums", std::move(missing_rounds)},
                              {"seen_response_count", seen_responses.size()},
                              {"missing_response_ids", std::move(missing_responses)},
                              {"seen_claim_count", seen_claims.size()},
                              {"missing_claim_ids", std::move(missing_claims)},
                              {"seen_brief_round_nums", std::move(seen_brief_list)},
                              {"hints", std::move(hints)}});
  }
  return oj{{"round_nums", std::move(round_nums)},
            {"response_ids", std::move(response_ids)},
            {"claim_ids", std::move(claim_ids)},
            {"conclusion_available", conclusion_available},
            {"participants", std::move(participants)},
            {"cross_history", list_or_empty(session, "cross_history")}};
}

// Reads every field with a fallback, so a session lacking some of them still gives a complete
// summary.
oj build_session_summary(const oj& session) {
  oj participants = oj::array();
  for (const auto& p : list_or_empty(session, "participants"))
    participants.push_back(oj{{"id", value_or(p, "id", "")},
                              {"provider_instance_id", value_or(p, "provider_instance_id", "")},
                              {"provider_name", value_or(p, "provider_name", "")},
                              {"provider_type", value_or(p, "provider_type", "")},
                              {"model", value_or(p, "model", "")}});
  int64_t completed = 0;
  const oj rounds = list_or_empty(session, "rounds");
  for (const auto& round : rounds)
    for (const auto& r : list_or_empty(round, "responses"))
      if (is_completed_with_output(r)) ++completed;
  const oj ledger = list_or_empty(session, "decision_ledger");
  oj counts{{"total", ledger.size()},         {"plan_generated", 0},      {"execution_started", 0},
            {"execution_completed", 0},       {"execution_failed", 0},    {"verification_passed", 0},
            {"verification_failed", 0}};
  auto bump = [&](const char* key) { counts[key] = counts[key].get<int64_t>() + 1; };
  // Each entry counts under its present status only: one that is "completed" adds to
  // `execution_completed` but not to `plan_generated` or `execution_started`. A status not listed
  // here, such as "not_started", shows up in `total` alone.
  for (const auto& e : ledger) {
    const std::string exec = text_field(e, "execution_status");
    if (exec == "plan_generated") bump("plan_generated");
    if (exec == "started") bump("execution_started");
    if (exec == "completed") bump("execution_completed");
    if (exec == "failed") bump("execution_failed");
    const std::string verification = text_field(e, "verification_status");
    if (verification == "passed") bump("verification_passed");
    if (verification == "failed") bump("verification_failed");
  }
  const oj conclusion = value_or(session, "conclusion", oj::object());
  oj info = value_or(session, "source_context_info", oj::object());
  // value_or passes on a stored null or other type, so the check is needed for the summary to hold
  // an object here.
  if (!info.is_object()) info = oj::object();
  // The latest decision is the last ledger entry by position, not by `created_at`. The test for an
  // empty ledger has to come first, since back() on an empty array is undefined. The quality
  // statistics are computed again on each call, which walks all responses.
  return oj{{"session_id", value_or(session, "session_id", "")},
            {"session_type", value_or(session, "session_type", "")},
            {"name", value_or(session, "name", "")},
            {"question", value_or(session, "question", "")},
            {"state", value_or(session, "state", "")},
            {"source_module", value_or(session, "source_module", "qa")},
            {"source_window_id", value_or(session, "source_window_id", "")},
            {"source_context_info", std::move(info)},
            {"participants", std::move(participants)},
            {"round_count", rounds.size()},
            {"completed_response_count", completed},
            {"has_conclusion", conclusion.is_object() && text_field(conclusion, "status") == "completed"},
            {"adoption", value_or(session, "adoption", nullptr)},
            {"latest_decision", ledger.empty() ? oj(nullptr) : ledger.back()},
            {"decision_status_summary", std::move(counts)},
            {"quality_stats", build_quality_stats(session)},
            {"created_at", value_or(session, "created_at", 0)},
            {"updated_at", value_or(session, "updated_at", 0)}};
}

}  // namespace quorvanel
