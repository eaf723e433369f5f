#include "backend/bridge/bridge_operations.h"

#include <algorithm>
#include <exception>

#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel::bridge {

namespace {

auto operations_log() { return get_logger("videru_operations"); }

}  // namespace

nlohmann::ordered_json serialize_operation(const VideruOperation& op) {
  nlohmann::ordered_json out{{"operation_id", op.operation_id}, {"project_id", op.project_id},
                             {"channel", op.channel},           {"action", op.action},
                             {"status", op.status},             {"summary", op.summary},
                             {"related_ids", op.related_ids},   {"started_at", op.started_at}};
  if (op.finished_at) {
    out["finished_at"] = *op.finished_at;
    out["duration_ms"] = static_cast<long long>((*op.finished_at - op.started_at) * 1000.0);
  }
  if (!op.result.is_null()) out["result"] = op.result;
  if (op.error && !op.error->empty()) out["error"] = *op.error;
  return out;
}

VideruOperation OperationStore::create(std::string project_id, std::string channel, std::string action,
                                       std::string summary, nlohmann::ordered_json related_ids,
                                       std::function<void()> cancel_handler) {
  std::lock_guard lock(mu_);
  const size_t active = std::count_if(ops_.begin(), ops_.end(), [](const auto& op) { return op.active(); });
  if (active >= kMaxActive) throw OperationStoreFull("too many bridge operations are running");
  VideruOperation op;
  op.operation_id = "op_" + random_hex(8);
  op.project_id = std::move(project_id);
  op.channel = std::move(channel);
  op.action = std::move(action);
  op.summary = std::move(summary);
  op.related_ids = related_ids.is_null() ? nlohmann::ordered_json::object() : std::move(related_ids);
  op.started_at = epoch_seconds();
  op.cancel_handler = std::move(cancel_handler);
  ops_.push_back(op);
  trim_locked(op.project_id);
  return op;
}

// Drops the oldest final operations of the project beyond kMaxFinalPerProject, then the
// oldest final ones of any project while the store holds more than kMaxOperations. Records
// are kept in creation order, which is also start order.
void OperationStore::trim_locked(const std::string& project_id) {
  size_t finals = std::count_if(ops_.begin(), ops_.end(), [&](const auto& op) {
    return op.project_id == project_id && !op.active();
  });
  for (auto it = ops_.begin(); finals > kMaxFinalPerProject && it != ops_.end();) {
    if (it->project_id == project_id && !it->active()) {
      it = ops_.erase(it);
      --finals;
    } else {
      ++it;
    }
  }
  for (auto it = ops_.begin(); ops_.size() > kMaxOperations && it != ops_.end();) {
    it = it->active() ? it + 1 : ops_.erase(it);
  }
}

VideruOperation* OperationStore::find_locked(std::string_view operation_id) {
  auto it = std::find_if(ops_.begin(), ops_.end(), [&](const auto& op) { return op.operation_id == operation_id; });
  return it == ops_.end() ? nullptr : &*it;
}

std::optional<VideruOperation> OperationStore::get(std::string_view operation_id) const {
  std::lock_guard lock(mu_);
  if (auto* op = const_cast<OperationStore*>(this)->find_locked(operation_id)) return *op;
  return std::nullopt;
}

void OperationStore::complete(std::string_view operation_id, nlohmann::ordered_json result) {
  std::lock_guard lock(mu_);
  auto* op = find_locked(operation_id);
  if (!op || !op->active()) return;
  op->status = "completed";
  op->result = std::move(result);
  op->finished_at = epoch_seconds();
}

void OperationStore::fail(std::string_view operation_id, std::string error) {
  std::lock_guard lock(mu_);
  auto* op = find_locked(operation_id);
  if (!op || !op->active()) return;
  op->status = "failed";
  op->error = std::move(error);
  op->finished_at = epoch_seconds();
}

void OperationStore::set_awaiting_plan(std::string_view operation_id, nlohmann::ordered_json result) {
  std::lock_guard lock(mu_);
  auto* op = find_locked(operation_id);
  if (!op || op->status != "running") return;
  op->status = "awaiting_plan_response";
  op->result = std::move(result);
}

bool OperationStore::cancel(std::string_view operation_id) {
  std::lock_guard lock(mu_);
  auto* op = find_locked(operation_id);
  if (!op || !op->active()) return false;
  if (op->cancel_handler) {
    try {
      op->cancel_handler();
    } catch (const std::exception& e) {
      operations_log()->debug("cancel handler of {} failed: {}", op->operation_id, e.what());
    } catch (...) {
      operations_log()->debug("cancel handler of {} failed", op->operation_id);
    }
  }
  op->status = "cancelled";
  op->finished_at = epoch_seconds();
  return true;
}

bool OperationStore::claim_awaiting_plan(std::string_view operation_id) {
  std::lock_guard lock(mu_);
  auto* op = find_locked(operation_id);
  if (!op || op->status != "awaiting_plan_response") return false;
  op->status = "running";
  return true;
}

std::vector<VideruOperation> OperationStore::get_project_ops(std::string_view project_id) const {
  std::lock_guard lock(mu_);
  std::vector<VideruOperation> out;
  for (const auto& op : ops_)
    if (op.project_id == project_id) out.push_back(op);
  return out;
}

std::vector<VideruOperation> OperationStore::get_all_active() const {
  std::lock_guard lock(mu_);
  std::vector<VideruOperation> out;
  for (const auto& op : ops_)
    if (op.active()) out.push_back(op);
  return out;
}

std::vector<VideruOperation> OperationStore::get_all_recent(size_t limit) const {
  std::vector<VideruOperation> out;
  {
    std::lock_guard lock(mu_);
    out = ops_;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

size_t OperationStore::size() const {
  std::lock_guard lock(mu_);
  return ops_.size();
}

OperationStore& operation_store() { return process_object<OperationStore>(); }

http::Router bridge_operation_routes() { return http::Router(); }

}  // namespace quorvanel::bridge
