// backend/deliberation/deliberation_records.h: the records of a deliberation session as JSON
// objects in their file order, their readers (which also read the shapes of older files) and
// the reports computed from a session: quality statistics, context coverage and the summary
// the session list shows.
//
// A session is kept as one ordered JSON object holding exactly the session fields; responses,
// participants, rounds, briefs, the conclusion and ledger entries likewise. The file form adds
// `quality_stats` and `context_coverage` at the end; the API form is the file form without
// `skill_prompt` and `source_context_snapshot`.
//
// Threads: pure functions; callers hold the session's lock.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

// A stored session, response or participant with a key its record does not know.
class DeliberationRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the readers need to know of provider instances: display name, type and model.
struct DeliberationProviderInfo {
  std::string name;
  std::string type;
  std::string model;
};
using DeliberationProviderLookup = std::function<DeliberationProviderInfo(const std::string& provider_instance_id)>;

// "slot_" and the letter of position `index` (0: "slot_a").
std::string participant_slot_id(size_t index);
nlohmann::ordered_json make_participant(const std::string& slot_id, const std::string& provider_instance_id,
                                        const DeliberationProviderInfo& info);

// A default (idle) round brief and conclusion, and the readers of stored ones.
nlohmann::ordered_json default_round_brief();
nlohmann::ordered_json brief_from_dict(const nlohmann::ordered_json& stored);
nlohmann::ordered_json default_conclusion();
nlohmann::ordered_json conclusion_from_dict(const nlohmann::ordered_json& stored);
// A ledger entry in its twenty fields, or nothing for a value that is not an object; the ledger.
std::optional<nlohmann::ordered_json> ledger_entry_from_dict(const nlohmann::ordered_json& stored, double now);
nlohmann::ordered_json normalize_decision_ledger(const nlohmann::ordered_json& stored, double now);

// A new response (ProviderOpinion) in its field order.
struct NewResponse {
  std::string provider_id;
  std::string provider_name;
  std::string provider_type;
  std::string phase;
  std::optional<std::string> target_provider_id;
  std::string input;
  std::string participant_id;
  int64_t rerun_seq = 0;
  nlohmann::ordered_json context_audit = nlohmann::ordered_json::object();
  double started_at = 0;
};
nlohmann::ordered_json make_response(const NewResponse& r);
nlohmann::ordered_json make_round(int64_t round_num, const std::optional<std::string>& user_message);

// A session read from its file. Throws DeliberationRecordError for an unknown key of the
// session, a round, a response or a participant; participants missing from an old file are
// filled in from the provider ids (nothing is saved here).
nlohmann::ordered_json session_from_file(const nlohmann::ordered_json& stored, const DeliberationProviderLookup& lookup,
                                         double now);
// The participants of a session without any, one per distinct provider id (a repeated id
// keeps its letter unused); responses without participant take their provider's slot.
void backfill_participants(nlohmann::ordered_json& session, const DeliberationProviderLookup& lookup,
                           bool skip_repeats);

nlohmann::ordered_json session_file_form(const nlohmann::ordered_json& session);
nlohmann::ordered_json session_api_form(const nlohmann::ordered_json& session);

nlohmann::ordered_json build_quality_stats(const nlohmann::ordered_json& session);
nlohmann::ordered_json build_context_coverage(const nlohmann::ordered_json& session);
nlohmann::ordered_json build_session_summary(const nlohmann::ordered_json& session);

// The window of a participant ("<session>_<participant>", the provider id standing in for a
// missing participant id).
std::string participant_window_id(std::string_view session_id, std::string_view participant_or_provider_id);
// The key a response is counted under: its participant id, else its provider id.
std::string response_slot_key(const nlohmann::ordered_json& response);

// The block a run's error adds to its response's output: a blank line, "[error] ", the
// message and a line feed.
std::string response_error_block(std::string_view message);
// What the agent itself answered in a response: its output without the error blocks (those
// of its recorded error anywhere, any others at its end). A failed run's partial answer stays.
std::string response_answer_text(const nlohmann::ordered_json& response);

}  // namespace quorvanel
