#include "backend/orchestration/resume_loops.h"

#include "backend/orchestration/orchestrator.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

auto resume_log() {
  static auto logger = get_logger("resume_loops");
  return logger;
}

}  // namespace

Orchestrator& ResumeLoopMixin::engine() { return static_cast<Orchestrator&>(*this); }

http::Task<StartOutcome> ResumeLoopMixin::resume_coding(std::string project_id, fs::path project_dir,
                                                        std::shared_ptr<RunReadySignal> ready) {
  (void)project_dir;
  resume_log()->warn("resume_coding {}: not available", project_id);
  if (ready) ready->set(false, "resume_coding not available");
  co_return StartOutcome{false, "resume_coding not available"};
}

http::Task<void> ResumeLoopMixin::resume_bug_fix(std::string project_id, fs::path project_dir) {
  (void)project_dir;
  resume_log()->warn("resume_bug_fix {}: not available", project_id);
  co_return;
}

}  // namespace quorvanel
