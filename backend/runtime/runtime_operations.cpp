#include "backend/runtime/runtime_operations.h"

#include <spdlog/spdlog.h>

#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace {

const NamedLogger runtime_operations_log{"runtime_operations"};

}  // namespace

bool is_terminal_operation_status(const std::string& status) {
  return status == "failed" || status == "cancelled" || status == "completed";
}

nlohmann::ordered_json RuntimeOperation::to_dict() const {
  nlohmann::ordered_json out;
  out["operation_id"] = id;
  out["project_id"] = project_id;
  out["kind"] = kind;
  out["target_id"] = target_id;
  out["status"] = status;
  out["message"] = message;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  out["cancelled"] = cancelled();
  return out;
}

RuntimeOperationRegistry::RuntimeOperationRegistry(std::chrono::milliseconds kill_grace) : kill_grace_(kill_grace) {}

RuntimeOperation RuntimeOperationRegistry::create(const std::string& project_id, const std::string& kind,
                                                  const std::string& target_id) {
  RuntimeOperation op;
  op.id = uuid4();
  op.project_id = project_id;
  op.kind = kind;
  op.target_id = target_id;
  op.created_at = op.updated_at = epoch_seconds();
  std::lock_guard lock(mutex_);
  order_.push_back(op.id);
  operations_.emplace(op.id, op);
  return op;
}

std::optional<RuntimeOperation> RuntimeOperationRegistry::get(const std::string& operation_id) const {
  std::lock_guard lock(mutex_);
  auto it = operations_.find(operation_id);
  if (it == operations_.end()) return std::nullopt;
  return it->second;
}

std::vector<RuntimeOperation> RuntimeOperationRegistry::get_project_active(const std::string& project_id,
                                                                           const std::optional<std::string>& kind) const {
  std::lock_guard lock(mutex_);
  std::vector<RuntimeOperation> out;
  for (const auto& id : order_) {
    const auto& op = operations_.at(id);
    if (op.project_id == project_id && !is_terminal_operation_status(op.status) && (!kind || op.kind == *kind))
      out.push_back(op);
  }
  return out;
}

template <class F>
std::optional<RuntimeOperation> RuntimeOperationRegistry::change(const std::string& operation_id, F&& apply) {
  std::lock_guard lock(mutex_);
  auto it = operations_.find(operation_id);
  if (it == operations_.end()) return std::nullopt;
  apply(it->second);
  it->second.updated_at = epoch_seconds();
  return it->second;
}

std::optional<RuntimeOperation> RuntimeOperationRegistry::update(const std::string& operation_id,
                                                                 const std::string& status, const std::string& message) {
  return change(operation_id, [&](RuntimeOperation& op) {
    op.status = status;
    op.message = message;
  });
}

void RuntimeOperationRegistry::complete(const std::string& operation_id, const std::string& status,
                                        const std::string& message) {
  (void)update(operation_id, status, message);
}

void RuntimeOperationRegistry::attach_task(const std::string& operation_id, std::shared_ptr<RuntimeTaskHandle> task) {
  (void)change(operation_id, [&](RuntimeOperation& op) { op.task = std::move(task); });
}

void RuntimeOperationRegistry::set_process(const std::string& operation_id, std::shared_ptr<ChildProcess> process) {
  (void)change(operation_id, [&](RuntimeOperation& op) { op.current_proc = std::move(process); });
}

void RuntimeOperationRegistry::set_cancel_callback(const std::string& operation_id, RuntimeCancelCallback callback) {
  (void)change(operation_id, [&](RuntimeOperation& op) { op.cancel_callback = std::move(callback); });
}

http::Task<bool> RuntimeOperationRegistry::cancel(std::string operation_id) {
  RuntimeOperation op;
  {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operation_id);
    if (it == operations_.end() || is_terminal_operation_status(it->second.status)) co_return false;
    it->second.cancel_event->store(true);
    it->second.status = "cancel_requested";
    it->second.message = "正在取消";
    it->second.updated_at = epoch_seconds();
    op = it->second;
  }
  if (op.cancel_callback) {
    try {
      co_await op.cancel_callback();
    } catch (const std::exception& e) {
      runtime_operations_log()->debug("cancel callback of operation {} failed: {}", operation_id, e.what());
    }
  }
  if (op.current_proc && op.current_proc->running()) {
    // The child's whole group: what it started (gradle daemons, ninja's compilers) goes too.
    std::shared_ptr<ChildProcess> proc = op.current_proc;
    const auto grace = kill_grace_;
    auto end_group = [proc, grace] { (void)proc->terminate_group(grace); };
    co_await http::run_blocking(end_group);
  }
  // A queued operation has no task yet: the job that takes it sees the cancel and ends it.
  const bool job_ended = op.task && op.task->finished && op.task->finished();
  if (op.task && op.task->cancel && !job_ended) op.task->cancel();
  // An operation whose job has ended (an artifact run left waiting for its session) has no one
  // left to record its end: it is recorded here, else it would say "cancel_requested" for ever.
  if (job_ended) {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operation_id);
    if (it != operations_.end() && it->second.status == "cancel_requested") {
      it->second.status = "cancelled";
      it->second.message = "已取消";
      it->second.updated_at = epoch_seconds();
    }
  }
  co_return true;
}

RuntimeOperationRegistry& runtime_operations() { return process_object<RuntimeOperationRegistry>(); }

}  // namespace quorvanel
