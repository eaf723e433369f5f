/*
 * Keeps a locked map from task id to a shared stop flag, so a cancel on one thread reaches work
 * that reads its flag on another.
 */
#include "backend/project_services/cancel_flag_jobs.h"

#include "backend/http/task.h"

namespace quorvanel {

CancelFlagJobs::Flag CancelFlagJobs::add(const std::string& task_id) {
  std::lock_guard lock(mu_);
  // The null placeholder can't be seen outside: the lock is held until a real flag replaces it,
  // and a duplicate id leaves the listed flag alone.
  auto [it, added] = jobs_.try_emplace(task_id, nullptr);
  if (!added) return nullptr;
  it->second = std::make_shared<std::atomic<bool>>(false);
  return it->second;
}

void CancelFlagJobs::forget(const std::string& task_id) {
  std::lock_guard lock(mu_);
  jobs_.erase(task_id);
}

bool CancelFlagJobs::cancel(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(task_id);
  if (it == jobs_.end()) return false;
  it->second->store(true);
  return true;
}

size_t CancelFlagJobs::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void CancelFlagEnd::threw(const std::exception& e) {
  if (dynamic_cast<const http::Cancelled*>(&e)) cancelled = true;
  else error = e.what();
}

}  // namespace quorvanel
