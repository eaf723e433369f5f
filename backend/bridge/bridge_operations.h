// backend/bridge/bridge_operations.h: the bridge's operations, the in-memory records of the
// outside agent's long requests (today a chat send), and the process-wide store.
//
// An operation starts "running", may wait for a plan response ("awaiting_plan_response") and
// ends "completed", "failed" or "cancelled"; a final status never changes again. Nothing is
// persisted. The store is bounded: per project at most kMaxFinalPerProject final records are
// kept (the oldest dropped when the project creates one), in all at most kMaxOperations
// records (the oldest final ones of any project dropped first), and create() refuses a new
// operation while kMaxActive are active.
//
// Threads: any thread. One lock guards the store; a cancel handler runs under it and must
// never call back into the store. Readers get copies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/router.h"

namespace quorvanel::bridge {

struct VideruOperation {
  std::string operation_id;  // "op_" + 16 lower-case hex digits
  std::string project_id;
  std::string channel;
  std::string action;
  std::string status = "running";
  std::string summary;
  nlohmann::ordered_json related_ids = nlohmann::ordered_json::object();
  nlohmann::ordered_json result;  // null when none
  double started_at = 0;          // epoch seconds
  std::optional<double> finished_at;
  std::optional<std::string> error;
  std::function<void()> cancel_handler;  // never serialised

  bool active() const { return status == "running" || status == "awaiting_plan_response"; }
};

// The answer form: operation_id .. started_at, then finished_at and duration_ms when
// finished, result when not null, error when not empty.
nlohmann::ordered_json serialize_operation(const VideruOperation& op);

// create() refused: too many operations are active.
class OperationStoreFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OperationStore {
 public:
  static constexpr size_t kMaxFinalPerProject = 50;
  static constexpr size_t kMaxOperations = 2000;
  static constexpr size_t kMaxActive = 500;

  VideruOperation create(std::string project_id, std::string channel, std::string action,
                         std::string summary = {},
                         nlohmann::ordered_json related_ids = nlohmann::ordered_json::object(),
                         std::function<void()> cancel_handler = {});
  std::optional<VideruOperation> get(std::string_view operation_id) const;
  void complete(std::string_view operation_id, nlohmann::ordered_json result = nullptr);
  void fail(std::string_view operation_id, std::string error);
  void set_awaiting_plan(std::string_view operation_id, nlohmann::ordered_json result = nullptr);
  bool cancel(std::string_view operation_id);
  bool claim_awaiting_plan(std::string_view operation_id);
  std::vector<VideruOperation> get_project_ops(std::string_view project_id) const;
  std::vector<VideruOperation> get_all_active() const;
  std::vector<VideruOperation> get_all_recent(size_t limit = 20) const;
  size_t size() const;

 private:
  VideruOperation* find_locked(std::string_view operation_id);
  void trim_locked(const std::string& project_id);

  mutable std::mutex mu_;
  std::vector<VideruOperation> ops_;  // creation order
};

OperationStore& operation_store();

// The six operation routes (full paths below the bridge prefix).
http::Router bridge_operation_routes();

}  // namespace quorvanel::bridge
