#include "backend/bridge/bridge_operations.h"

#include <algorithm>
#include <exception>

#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"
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
  for (const auto& op : ops_)
    if (op.operation_id == operation_id) return op;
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

namespace {

nlohmann::ordered_json serialize_operations(const std::vector<VideruOperation>& ops) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& op : ops) out.push_back(serialize_operation(op));
  return out;
}

// The operation of that project, else 404 (an id of another project is not told apart).
VideruOperation project_operation(const http::Request& req) {
  const std::string& op_id = req.path_param("op_id");
  auto op = operation_store().get(op_id);
  if (!op || op->project_id != req.path_param("project_id")) throw http::HttpError(404, "Operation " + op_id + " not found");
  return std::move(*op);
}

nlohmann::ordered_json not_cancellable(const char* text, const char* code) {
  return nlohmann::ordered_json{{"error", text}, {"code", code}};
}

}  // namespace

http::Router bridge_operation_routes() {
  http::Router router;
  // The status route comes before the one with {op_id}, so "status" is never taken for an id.
  router.get(
      "/projects/{project_id}/operations/status",
      [](http::Request& req) {
        const std::string& project_id = req.path_param("project_id");
        std::vector<VideruOperation> active;
        for (auto& op : operation_store().get_project_ops(project_id))
          if (op.active()) active.push_back(std::move(op));
        return http::Response::ordered_json(
            {{"busy", !active.empty()}, {"project_id", project_id}, {"active_operations", serialize_operations(active)}});
      },
      {auth::RequireVideruToken("read")});
  router.get(
      "/projects/{project_id}/operations",
      [](http::Request& req) {
        auto ops = operation_store().get_project_ops(req.path_param("project_id"));
        std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
        if (ops.size() > 20) ops.resize(20);
        return http::Response::ordered_json({{"operations", serialize_operations(ops)}});
      },
      {auth::RequireVideruToken("read")});
  router.get(
      "/projects/{project_id}/operations/{op_id}",
      [](http::Request& req) { return http::Response::ordered_json(serialize_operation(project_operation(req))); },
      {auth::RequireVideruToken("read")});
  router.post(
      "/projects/{project_id}/operations/{op_id}/cancel",
      [](http::Request& req) {
        const VideruOperation op = project_operation(req);
        if (!op.active())
          return http::Response::ordered_json(not_cancellable("Operation 已结束，无法取消", "OPERATION_NOT_CANCELLABLE"));
        if (!op.cancel_handler)
          return http::Response::ordered_json(not_cancellable("此操作不支持取消", "OPERATION_NOT_CANCELLABLE"));
        if (!operation_store().cancel(op.operation_id))
          return http::Response::ordered_json(not_cancellable("取消失败", "CANCEL_FAILED"));
        return http::Response::ordered_json(
            {{"ok", true}, {"operation_id", op.operation_id}, {"status", "cancelled"}});
      },
      {auth::RequireVideruToken("operate")});
  router.get(
      "/operations/status",
      [](http::Request&) {
        const auto active = operation_store().get_all_active();
        return http::Response::ordered_json({{"busy", !active.empty()}, {"active_operations", serialize_operations(active)}});
      },
      {auth::RequireVideruTokenOrLocal("read")});
  router.get(
      "/operations",
      [](http::Request&) {
        return http::Response::ordered_json({{"operations", serialize_operations(operation_store().get_all_recent(30))}});
      },
      {auth::RequireVideruTokenOrLocal("read")});
  return router;
}

}  // namespace quorvanel::bridge
