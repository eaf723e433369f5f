// backend/orchestration/run_session.h: what the runs of the development engine hand each
// other: a start's outcome and ready signal, what a coding session is given and answers, and
// what a session's verification is handed.
//
//   SessionContext ctx = services.session_context(job, state);   // the run's callbacks
//   SessionResult result = services.run_coding_session(ctx);     // on a thread of its own
//   PipelineInput input{id, dir, state, result, feature_list};   // to the verification
//
// Plain types: no engine part is needed to read them, so the engine's header and the headers
// of its runs all include this one.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

class AgentRunner;
class FeatureLock;
class ProjectState;
struct PipelineOutcome;

inline constexpr const char* DEV_SLOT_BUSY_MESSAGE = "已有开发任务正在运行";

// Set by a start once its run state and task-box entry exist (or once it was refused). Made
// and awaited on the event loop; set from the loop.
class RunReadySignal {
 public:
  void set(bool started, std::string error = "");
  bool is_set() const { return set_.load(); }
  bool started() const { return started_.load(); }
  std::string error() const;
  // Waits at most `timeout`; answers is_set().
  http::Task<bool> wait(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::string error_;
};

struct StartOutcome {
  bool started = false;
  std::string error;  // the refusal
};

// What a coding session is given and answers.
struct SessionContext {
  std::string project_id;
  std::filesystem::path project_dir;
  std::shared_ptr<ProjectState> state;
  std::function<void(const nlohmann::ordered_json& event)> on_event;
  std::function<bool()> should_stop;
  // Stores the runner of the agent run in the "dev" slot, so pause, resume and stop reach it.
  std::function<void(std::shared_ptr<AgentRunner>)> set_runner;
  std::optional<std::string> active_milestone_domain;
  std::optional<std::string> provider_id;
  std::vector<std::string> fallback_provider_ids;
  // The task list the session works on (one file name in `.kelvory`).
  std::string feature_file_name = "feature-list.json";
  // An agent of the parallel run: its id, the run's shared locks, its milestone domain (none:
  // the serial selection without an active milestone) and the passed domains; mode "parallel".
  std::string agent_id = "agent_0";
  std::shared_ptr<FeatureLock> lock_manager;
  std::optional<std::string> my_milestone_domain;
  std::set<std::string> passed_milestone_domains;
  std::string mode = "serial";
};
struct SessionResult {
  int64_t tokens_used = 0;
  double cost_usd = 0;
  nlohmann::ordered_json features_completed = nlohmann::ordered_json::array();  // the agent's claims
  std::string summary;
  // The last attempt's tool-call records of a task handed to verification (memory extraction).
  nlohmann::ordered_json tool_calls = nlohmann::ordered_json::array();
  nlohmann::ordered_json attempted_feature_id;  // null: nothing selected
  bool lock_conflict = false;
};
// Blocks: runs on a thread of its own (a session lasts hours; never a pool worker).
using CodingSession = std::function<SessionResult(const SessionContext&)>;
// The initializer: answers {success, tokens_used}; blocks on a thread of its own.
using InitializerRun = std::function<nlohmann::ordered_json(const SessionContext&, const std::string& user_prompt,
                                                            const std::string& mode)>;
// A replacement of the engine's post-coder pipeline (tests): answers the ids it accepted; on
// the event loop.
struct PipelineInput {
  std::string project_id;
  std::filesystem::path project_dir;
  std::shared_ptr<ProjectState> state;
  SessionResult session;
  std::filesystem::path feature_list;
  // The switches the run gives the pipeline.
  bool enable_fix_loop = true;
  bool enable_ai_eval = true;
  bool enable_cross_review = true;
  bool enable_milestone_check = true;
};
using PipelineReplacement = std::function<http::Task<PipelineOutcome>(PipelineInput)>;

}  // namespace quorvanel
