// backend/deliberation/deliberation_requests.h: the request bodies of the front end's
// deliberation routes and the bridge's (read with req.json_as<T>(), http/json_reader.h).
// Where the two differ, the one with more fields extends the other; each reads its keys in
// its own order, the order of its validation faults.
//
//   DeliberationCreateSessionRequest  the bridge's: session_type (required), question,
//                                provider_ids, context_snapshot, source_window_id,
//                                source_module ("qa"), context_strategy ("current")
//   CreateDeliberationRequest    the front end's: those and focus, base_branch, referenced_docs
//   CrossAnalyzeRequest          the bridge's: source_provider_id, target_provider_id (required)
//   CrossAnalyzeParticipantsRequest  the front end's: those and source_participant_id,
//                                target_participant_id
//   FollowupRequest              the bridge's: message (required)
//   FollowupToParticipantRequest the front end's: message and provider_id, participant_id
//   SwitchAndRerunRequest        the front end's: provider_instance_id (required)
//   SwitchProviderRequest        the bridge's: participant_id (required) and provider_instance_id
//   AdoptRequest                 provider_id (required), instruction, round_num, response_id,
//                                participant_id
//   RenameRequest                the front end's: name (required)
//   CancelProviderRequest        the front end's: provider_id (required), target_provider_id,
//                                participant_id
//   BriefSendRequest             the front end's: round_nums, response_ids, claim_ids,
//                                packet_type ("round_brief"), target_participant_ids,
//                                send_mode ("all"), intent ("continue")
//   VerificationFeedbackRequest  status (required), plan_id, doc_path, decision_entry_id,
//                                test_commands, passed, failed, failure_summary, files_changed;
//                                object() is the report as the service takes it
//
// Threads: any (plain values).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/deliberation/deliberation_service.h"
#include "backend/http/json_reader.h"

namespace quorvanel {

// Questions, snapshots, follow-ups, adoptions and reports may carry long texts.
inline constexpr size_t kDeliberationBodyLimit = 4 * 1024 * 1024;

struct DeliberationCreateSessionRequest {
  std::string session_type;
  std::string question;
  std::vector<std::string> provider_ids;
  std::string context_snapshot;
  std::string source_window_id;
  std::string source_module = "qa";
  std::string context_strategy = "current";
  void read(http::JsonReader& r) {
    r.required("session_type", session_type);
    r.optional("question", question);
    r.optional("provider_ids", provider_ids);
    r.optional("context_snapshot", context_snapshot);
    r.optional("source_window_id", source_window_id);
    r.optional("source_module", source_module);
    r.optional("context_strategy", context_strategy);
  }
  // The session's start as sent (an empty snapshot is none).
  CreateDeliberationArgs create_args() const {
    CreateDeliberationArgs args;
    args.session_type = session_type;
    args.question = question;
    args.provider_ids = provider_ids;
    if (!context_snapshot.empty()) args.context_snapshot = context_snapshot;
    args.source_window_id = source_window_id;
    args.source_module = source_module;
    args.context_strategy = context_strategy;
    return args;
  }
};

struct CreateDeliberationRequest : DeliberationCreateSessionRequest {
  std::string focus;
  std::optional<std::string> base_branch;
  std::vector<std::string> referenced_docs;
  void read(http::JsonReader& r) {
    r.required("session_type", session_type);
    r.optional("question", question);
    r.optional("focus", focus);
    r.optional("base_branch", base_branch);
    r.optional("provider_ids", provider_ids);
    r.optional("referenced_docs", referenced_docs);
    r.optional("context_snapshot", context_snapshot);
    r.optional("source_window_id", source_window_id);
    r.optional("source_module", source_module);
    r.optional("context_strategy", context_strategy);
  }
};

struct CrossAnalyzeRequest {
  std::string source_provider_id;
  std::string target_provider_id;
  void read(http::JsonReader& r) {
    r.required("source_provider_id", source_provider_id);
    r.required("target_provider_id", target_provider_id);
  }
};

struct CrossAnalyzeParticipantsRequest : CrossAnalyzeRequest {
  std::optional<std::string> source_participant_id;
  std::optional<std::string> target_participant_id;
  void read(http::JsonReader& r) {
    CrossAnalyzeRequest::read(r);
    r.optional("source_participant_id", source_participant_id);
    r.optional("target_participant_id", target_participant_id);
  }
};

struct FollowupRequest {
  std::string message;
  void read(http::JsonReader& r) { r.required("message", message); }
};

struct FollowupToParticipantRequest : FollowupRequest {
  std::optional<std::string> provider_id;
  std::optional<std::string> participant_id;
  void read(http::JsonReader& r) {
    FollowupRequest::read(r);
    r.optional("provider_id", provider_id);
    r.optional("participant_id", participant_id);
  }
};

struct SwitchAndRerunRequest {
  std::string provider_instance_id;
  void read(http::JsonReader& r) { r.required("provider_instance_id", provider_instance_id); }
};

struct SwitchProviderRequest : SwitchAndRerunRequest {
  std::string participant_id;
  void read(http::JsonReader& r) {
    r.required("participant_id", participant_id);
    SwitchAndRerunRequest::read(r);
  }
};

struct RenameRequest {
  std::string name;
  void read(http::JsonReader& r) { r.required("name", name); }
};

struct CancelProviderRequest {
  std::string provider_id;
  std::optional<std::string> target_provider_id;
  std::optional<std::string> participant_id;
  void read(http::JsonReader& r) {
    r.required("provider_id", provider_id);
    r.optional("target_provider_id", target_provider_id);
    r.optional("participant_id", participant_id);
  }
};

struct BriefSendRequest {
  std::vector<int64_t> round_nums;
  std::vector<std::string> response_ids;
  std::vector<std::string> claim_ids;
  std::string packet_type = "round_brief";
  std::vector<std::string> target_participant_ids;
  std::string send_mode = "all";
  std::string intent = "continue";
  void read(http::JsonReader& r) {
    r.optional("round_nums", round_nums);
    r.optional("response_ids", response_ids);
    r.optional("claim_ids", claim_ids);
    r.optional("packet_type", packet_type);
    r.optional("target_participant_ids", target_participant_ids);
    r.optional("send_mode", send_mode);
    r.optional("intent", intent);
  }
};

struct AdoptRequest {
  std::string provider_id;
  std::string instruction;
  std::optional<int64_t> round_num;
  std::optional<std::string> response_id;
  std::optional<std::string> participant_id;
  void read(http::JsonReader& r) {
    r.required("provider_id", provider_id);
    r.optional("instruction", instruction);
    r.optional("round_num", round_num);
    r.optional("response_id", response_id);
    r.optional("participant_id", participant_id);
  }
};

// Checked for its form only; the service takes the fields of the record as one object.
struct VerificationFeedbackRequest {
  std::string plan_id, doc_path, decision_entry_id, status, failure_summary;
  std::vector<std::string> test_commands, passed, failed, files_changed;
  void read(http::JsonReader& r) {
    r.optional("plan_id", plan_id);
    r.optional("doc_path", doc_path);
    r.optional("decision_entry_id", decision_entry_id);
    r.required("status", status);
    r.optional("test_commands", test_commands);
    r.optional("passed", passed);
    r.optional("failed", failed);
    r.optional("failure_summary", failure_summary);
    r.optional("files_changed", files_changed);
  }
  nlohmann::ordered_json object() const {
    return {{"plan_id", plan_id},
            {"doc_path", doc_path},
            {"decision_entry_id", decision_entry_id},
            {"status", status},
            {"test_commands", test_commands},
            {"passed", passed},
            {"failed", failed},
            {"failure_summary", failure_summary},
            {"files_changed", files_changed}};
  }
};

}  // namespace quorvanel
