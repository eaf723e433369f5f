// backend/orchestration/coding_session.h: one coding session, `run_coder`.
//
// A session picks one task of a project task list (`.kelvory/<feature_file_name>`), takes its
// feature lock, marks it `in_progress`, lets one agent tool implement it through a runner and
// hands it to the platform's verification by marking it `awaiting_verification`. It never
// accepts a task: the post-coder pipeline, which every caller runs on the result, decides.
//
//   CoderOptions options;
//   options.on_event = [&](const ordered_json& event) { engine._emit(project_id, event); };
//   options.should_stop = [&] { return state->stop_requested(); };
//   ordered_json result = run_coder(project_dir, std::move(options));   // blocks for hours
//
// The agent may write the task list while it works. After each session the platform takes the
// task's lifecycle fields back: a status outside PLATFORM_CONTROLLED_TASK_STATUSES becomes the
// session's active status again (and `passes` false). Every write of the list is one
// read-modify-write under the list's lock (task_lists::modify_list) that changes only the
// fields of the session's task, so parallel sessions and the pipeline never overwrite each
// other's changes. Values the agent could have written are type-checked where they are read;
// those that reach a file path (chat window ids, test-run ids) must be one path component.
//
// At lock time the project's HEAD commit (a git repository with a commit) is stored in the
// task record as `lock_head_sha` (40 hex digits; removed when there is none), so a review can
// look at what the session changed.
//
// Threads: run_coder blocks (files, the agent's child process) for the whole session: run it
// on a thread of its own (http::run_on_own_thread), never on the event loop or a pool worker.
// `on_event` is called on that thread and on the runner's threads. The building blocks below
// are for the session and its tests; the listing and the chat block read files.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/runner_event.h"

namespace quorvanel {

class AgentRunner;
class FeatureLock;
class ProjectState;

inline constexpr std::array<std::string_view, 5> PLATFORM_CONTROLLED_TASK_STATUSES = {
    "failed", "completed", "in_progress", "pending_retry", "awaiting_verification"};

// Session attempts of a test task (every other task gets one).
inline constexpr int CODER_MAX_ATTEMPTS = 3;
// Cuts of the prompt, in code points.
inline constexpr size_t CODER_STRUCTURE_MAX_CHARS = 2000;
inline constexpr size_t CODER_CHAT_MESSAGE_MAX_CHARS = 2000;
inline constexpr size_t CODER_CHAT_BLOCK_MAX_CHARS = 8000;
inline constexpr int64_t CODER_CHAT_MESSAGES = 20;
inline constexpr size_t CODER_TEST_ERROR_MAX_CHARS = 500;
// What one attempt keeps of its tool calls: the newest records, each shell result within the
// byte limit (its head and tail), each text field of an input within the character limit.
inline constexpr size_t CODER_MAX_TOOL_CALL_RECORDS = 500;
inline constexpr size_t CODER_TOOL_RESULT_MAX_BYTES = 64 * 1024;
inline constexpr size_t CODER_TOOL_INPUT_TEXT_MAX_CHARS = 4096;

struct CoderOptions {
  // Every event of the session ({type, data}) and every runner event (RunnerEvent::to_json).
  std::function<void(const nlohmann::ordered_json& event)> on_event;
  // Polled before and after each session and before a test fix.
  std::function<bool()> should_stop;
  std::string agent_id = "agent_0";
  // None: a FeatureLock of the project.
  std::shared_ptr<FeatureLock> lock_manager;
  // The run's state: its current_feature_id holds the task id during the session.
  std::shared_ptr<ProjectState> project_state;
  // Called once with the coding runner before the first session (pause and stop reach it).
  std::function<void(std::shared_ptr<AgentRunner>)> on_runner_created;
  // Serial selection: the milestone whose tasks go first.
  std::optional<std::string> active_milestone_domain;
  // Parallel selection (mode "parallel" with my_milestone_domain set).
  std::optional<std::string> my_milestone_domain;
  std::set<std::string> passed_milestone_domains;
  std::string mode = "serial";
  // One file name in `.kelvory` (a name with a path separator counts as missing).
  std::string feature_file_name = "feature-list.json";
  std::optional<std::string> provider_instance_id;
  std::vector<std::string> fallback_provider_ids;
  // Null: none; else run exactly this task (compared as text).
  nlohmann::ordered_json forced_feature_id;
};

// The session result {success, tokens_used, cost_usd (only when the task was locked),
// features_completed, summary, attempted_feature_id, lock_conflict, and for a task handed to
// verification tool_calls: the records of the last attempt, for the memory extraction once
// the task is accepted}. A session that fails with a model error after its runner's retries
// starts again on the next of `fallback_provider_ids` of the instance's type, as a new session
// of the tool with the same prompt (event `provider_fallback` {agent_id, feature_id,
// provider_instance_id, failed_provider_instance_id, fallback_index, total_providers, reason,
// message}), unless a stop was asked. Runner errors (CLIAPIError) left after that and a task
// file that cannot be read pass to the caller, the task set back to pending (pending_retry,
// its retry count kept, when it came as that) unless a stop was asked; the lock is released
// and current_feature_id cleared on every way out.
nlohmann::ordered_json run_coder(const std::filesystem::path& project_dir, CoderOptions options = {});

// ---- Building blocks ----

// "项目结构:" and the first 100 lines of the two-level listing (see the source), or
// "（无法获取项目结构: <error>）".
std::string get_project_structure(const std::filesystem::path& project_dir);

// The chat window's last messages for a task that came from a chat window ("" otherwise or on
// any failure), within CODER_CHAT_BLOCK_MAX_CHARS code points.
std::string build_chat_context_block(const std::filesystem::path& project_dir, const nlohmann::ordered_json& task);

// The command text of a shell call's input, and a tool result as text.
std::string shell_command_text(const nlohmann::ordered_json& input);
std::string tool_result_text(const nlohmann::ordered_json& result);

// Records the tool calls of one session attempt from the runner's events ({name, input} and,
// for a shell call, {command, result}; bounded as said above) and passes every event on
// unchanged. Threads: the
// runner's threads call the handler; records() and clear() from any thread.
class ToolCallRecorder {
 public:
  explicit ToolCallRecorder(std::function<void(const nlohmann::ordered_json& event)> on_event = {});
  void handle(const RunnerEvent& event);
  nlohmann::ordered_json records() const;
  void clear();

 private:
  std::function<void(const nlohmann::ordered_json& event)> on_event_;
  mutable std::mutex mu_;
  nlohmann::ordered_json records_ = nlohmann::ordered_json::array();
  std::vector<size_t> waiting_;  // indexes of shell records without their result, oldest first
};

// The test run of a test task's last attempt (see the source), ready for
// persist_test_run_and_report. `task_passed`: the record's `passes` after that attempt. A
// validation task's session leaves one as well, in every list.
nlohmann::ordered_json build_agent_test_run(const nlohmann::ordered_json& task, const nlohmann::ordered_json& tool_calls,
                                            const std::string& summary, bool task_passed, int attempt_count);

// What the user message of a session is made of.
struct CoderPromptInput {
  std::filesystem::path project_dir;
  nlohmann::ordered_json task;
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();  // the list as loaded
  std::string selection_explanation;
  std::string feature_file_name = "feature-list.json";
  std::string agent_id = "agent_0";
  std::optional<std::string> provider_instance_id;
  // Receives memory_injection.
  std::function<void(const nlohmann::ordered_json& event)> on_event;
};
std::string build_coder_user_message(const CoderPromptInput& input);

// The task and file labels of a list ("Issue 修复任务" / "Issue 任务列表" for the issue list,
// else "Feature" / "Feature 列表").
std::pair<std::string, std::string> task_labels(std::string_view feature_file_name);

// Restores the platform's state of `task` when the agent left a status outside
// PLATFORM_CONTROLLED_TASK_STATUSES: status `active_status`, passes false (a warning logged).
// Answers whether it changed the task.
bool restore_platform_task_state(nlohmann::ordered_json& task, const std::string& active_status);

}  // namespace quorvanel
