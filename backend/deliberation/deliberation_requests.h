// backend/deliberation/deliberation_requests.h: the request bodies that the front end's
// deliberation routes and the bridge's share (read with req.json_as<T>(), http/json_reader.h).
//
//   AdoptRequest                 provider_id (required), instruction, round_num, response_id,
//                                participant_id
//   VerificationFeedbackRequest  status (required), plan_id, doc_path, decision_entry_id,
//                                test_commands, passed, failed, failure_summary, files_changed;
//                                object() is the report as the service takes it
//
// Threads: any (plain values).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/json_reader.h"

namespace quorvanel {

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
