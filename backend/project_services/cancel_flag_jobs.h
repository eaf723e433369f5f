// backend/project_services/cancel_flag_jobs.h: the running task-box jobs of one kind by task
// id, each with the cancel flag that its stop check reads. An entry lives while its job runs.
//
//   class RequirementJobs : public CancelFlagJobs {};            // one process object per kind
//   auto flag = process_object<RequirementJobs>().add(task_id);  // nullptr: that id runs already
//   process_object<RequirementJobs>().cancel(task_id);           // true while the job is listed
//   process_object<RequirementJobs>().forget(task_id);           // when the job ends
//
// Threads: any thread (one lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvanel {

class CancelFlagJobs {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // A fresh flag listed under `task_id`; nullptr when a job of that id is listed.
  Flag add(const std::string& task_id);
  void forget(const std::string& task_id);
  // Sets the job's flag; false when no job of that id is listed.
  bool cancel(const std::string& task_id);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Flag> jobs_;
};

// How a job's work ended, told once it is over: cancelled when the job's flag was set by then
// or the work was cancelled on the way (http::Cancelled), else failed with the text of what it
// threw ("" when it threw nothing).
struct CancelFlagEnd {
  bool cancelled = false;
  std::string error;
  // What the work threw.
  void threw(const std::exception& e);
  // Reads the job's flag (at the start, and once the work is over).
  void settle(const CancelFlagJobs::Flag& flag) { cancelled = cancelled || flag->load(); }
};

}  // namespace quorvanel
