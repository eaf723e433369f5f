// backend/chat/runner_session_controller.h: the life of a chat window's agent runner.
//
// activate_window starts the window's runner or reuses its live one; send_message_nowait
// hands a message to it (starting one when needed) and returns, the reply coming as runner
// events; send_message waits for the reply; cancel_message interrupts the running turn;
// deactivate_window stops the runner and saves the agent tool's native session into the
// window (`provider_sessions`, per provider type and instance), which the next runner resumes
// unless a context switch or a plan-mode mismatch asks otherwise (the resume decision below).
// When no session is resumed, a context text built from the visible conversation (summary,
// compact capsule, visible history; context_payload_builder.h) may be injected, in front of
// the system prompt or, for a Claude-type provider behind another host than the official
// API, in front of the first user message.
//
// Activation of one window is serialised by a per-window activation lock, held from the
// look-up of the live runner to the start of the new one; the slow steps (reading the
// settings and the window files, stopping a live runner, building context texts, making and
// starting the runner) run under it and never under the manager lock, so activations of
// other windows and every look-up go on meanwhile.
//
// RunnerSessionController is the window manager's sessions (window_manager.h), built on the
// manager's other parts: the window store and conversations, the runner registry, the context
// texts (payloads) and the context branches and checkpoints.
//
// Threads: any thread but the event loop for every operation that starts, stops or sends
// (they block; callers on the loop use run_blocking); they refuse to run on the loop thread.
// The resume flags and saved sessions read and rewrite windows.json: same.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/chat/context_checkpoint.h"
#include "backend/chat/context_payload_builder.h"
#include "backend/chat/conversation_store.h"
#include "backend/chat/runner_registry.h"
#include "backend/chat/window_store.h"

namespace quorvanel {

// The tools of a window runner when the caller names none.
const std::vector<std::string>& default_window_tools();

// The arguments of activate_window.
struct WindowActivation {
  std::filesystem::path project_dir;
  std::string project_id;
  std::string module;
  std::string window_id;
  std::string system_prompt;
  RunnerEventCallback on_event;  // none: events are dropped
  StopCallback should_stop;      // none: never asked to stop
  std::optional<std::vector<std::string>> allowed_tools;  // none: default_window_tools(); empty: refused
  bool skip_permissions = true;
  std::shared_ptr<RunState> project_state;
  std::optional<std::string> permission_mode;       // "plan" for plan mode
  std::optional<std::string> provider_instance_id;  // none: the module's stage provider
  std::optional<std::string> resume_mode;
  std::optional<std::string> context_action;
  std::optional<std::string> resume_checkpoint_id;
  std::optional<int64_t> resume_up_to_index;  // messages before the one being sent
  std::string anchor_label;
  std::string anchor_detail;
};

// The arguments of send_message_nowait: an activation's and the message.
struct WindowSend {
  WindowActivation activation;
  nlohmann::ordered_json message;  // a text or content blocks
  bool force_new = false;
  int64_t image_count = 0;
};

// What the resume decision of an activation looks at.
struct ResumeInputs {
  std::string resume_mode;     // normalised
  std::string context_action;  // normalised
  std::string checkpoint_id;
  std::optional<nlohmann::ordered_json> checkpoint;  // the window's checkpoint of that id
  std::string provider_instance_id;
  std::string provider_type;
  std::optional<nlohmann::ordered_json> saved_info;  // provider_sessions under instance, else type
  std::string last_permission_mode;
  std::string legacy_session_id;
  bool plan_mode = false;   // this activation is in plan mode
  bool cross_type = false;  // the provider type changed
};

// The row of the resume table that matched.
struct ResumePlan {
  enum class Inject { none, checkpoint_capsule, built_capsule, checkpoint_visible_history, built_visible_history, summary };
  std::string row;  // names the row, for logs and tests
  std::optional<std::string> session_id;
  bool new_conversation_hint = false;
  Inject inject = Inject::none;
  std::string inject_reason;
  bool mark_plan_summary_branch = false;
  // A refused native restore: the activation fails with this text.
  std::optional<std::string> error;
};

// The first matching row of the resume table (a pure function of its inputs).
ResumePlan decide_window_resume(const ResumeInputs& in);

class RunnerSessionController {
 public:
  RunnerSessionController(WindowStore& store, ConversationStore& conversations, RunnerRegistry& runners,
                          ContextPayloadBuilder& payloads, ContextCheckpointManager& checkpoints)
      : store_(store), conversations_(conversations), runners_(runners), payloads_(payloads),
        checkpoints_(checkpoints) {}
  RunnerSessionController(const RunnerSessionController&) = delete;
  RunnerSessionController& operator=(const RunnerSessionController&) = delete;

  // Starts or reuses the window's runner (see the file comment); answers it, started.
  // Throws InvalidInputError for an empty tool list, InvalidInputError with the compatibility
  // reason for a refused native restore, and what making or starting the runner threw.
  // With `hold`, the runner stays held (see RegisteredRunner) until the caller releases
  // `*hold` (fetch_sub) once it has handed the runner its message.
  std::shared_ptr<AgentRunner> activate_window(const WindowActivation& request,
                                               std::shared_ptr<std::atomic<int>>* hold = nullptr);
  // The live runner that takes a message of this activation, or null: get_runner, without the
  // provider check for a plan turn or a named provider instance; a runner found is pointed at
  // the activation's callbacks (those it gives).
  std::shared_ptr<AgentRunner> runner_for_message(const WindowActivation& request);
  // Hands the message to the window's runner (activating one when none is live) and returns
  // the automatic title of a first message, or nothing.
  std::optional<std::string> send_message_nowait(const WindowSend& request);
  // Sends and waits for the turn: (reply text, automatic title).
  std::pair<std::string, std::optional<std::string>> send_message(const WindowActivation& request,
                                                                  const nlohmann::ordered_json& message);
  // Interrupts the running turn (the process stays) and marks the window's resume pending.
  void cancel_message(std::string_view project_id, std::string_view module, std::string_view window_id);
  // Stops the window's runner, saves its session and sets the window's state (final state
  // when a session was saved, else "closed"). Nothing without a registered runner. A failure
  // of the runner's stop reaches the caller.
  void deactivate_window(std::string_view project_id, std::string_view module, std::string_view window_id,
                         std::string_view final_state = "inactive",
                         std::optional<int64_t> session_msg_index = std::nullopt);
  // After messages were deleted or cleared: stops the runner and starts a fresh branch with
  // forced history context (the next runner starts with the summary of what is left).
  void reset_window_runtime_context(const std::filesystem::path& project_dir, std::string_view project_id,
                                    std::string_view module, std::string_view window_id);

  void save_runner_session(const std::filesystem::path& project_dir, std::string_view module,
                           std::string_view window_id, std::string_view session_id,
                           std::string_view provider_instance_id = {}, std::string_view permission_mode = {});
  void clear_window_session(const std::filesystem::path& project_dir, std::string_view module,
                            std::string_view window_id, std::string_view provider_instance_id = {});
  bool has_native_resume_context(const std::filesystem::path& project_dir, std::string_view module,
                                 std::string_view window_id, std::string_view provider_instance_id = {});
  std::optional<std::string> get_window_provider_instance_id(const std::filesystem::path& project_dir,
                                                             std::string_view module, std::string_view window_id);
  void mark_context_resume_pending(const std::filesystem::path& project_dir, std::string_view module,
                                   std::string_view window_id, std::string_view reason = "interrupted");
  void clear_context_resume_pending(const std::filesystem::path& project_dir, std::string_view module,
                                    std::string_view window_id);
  // {pending, reason, preference}; {} for an unknown window.
  nlohmann::ordered_json get_context_resume_state(const std::filesystem::path& project_dir, std::string_view module,
                                                  std::string_view window_id);
  void set_resume_context_preference(const std::filesystem::path& project_dir, std::string_view module,
                                     std::string_view window_id, std::string_view preference);

  void _save_session_id_to_window(const std::filesystem::path& project_dir, std::string_view module,
                                  std::string_view window_id, std::string_view session_id,
                                  std::string_view provider_instance_id = {}, std::string_view permission_mode = {},
                                  std::optional<int64_t> message_index = std::nullopt);
  // Whether context goes in front of the first user message (a Claude-type instance whose
  // base URL names another host than the official API) rather than the system prompt.
  static bool _should_prefix_context_to_user_message(std::string_view provider_type, std::string_view base_url);
  // Whether the send or activation asks for a context switch.
  static bool _is_context_switch_request(std::string_view resume_mode, std::string_view context_action);


 private:
  struct ActivationGate;
  // The per-window activation lock of the key (made on first use).
  std::shared_ptr<ActivationGate> activation_gate(const RunnerKey& key);
  // The activation; with `keep_hold` the new runner stays held (see RegisteredRunner) for the
  // caller, which releases `*hold` after its send.
  std::shared_ptr<AgentRunner> activate_impl(const WindowActivation& request, bool keep_hold,
                                             std::shared_ptr<std::atomic<int>>* hold);
  std::shared_ptr<AgentRunner> activate_locked(const WindowActivation& request, const RunnerKey& key, bool keep_hold,
                                               std::shared_ptr<std::atomic<int>>* hold);
  // The steps of activate_locked.
  struct ContextInjection;  // the activation's context text and where it goes
  struct ActivationTarget;  // the resume request normalised and the window's provider
  ActivationTarget activation_target(const WindowActivation& request);
  // The live runner kept for the activation (same provider, no context switch), else null
  // after stopping a live one.
  std::shared_ptr<AgentRunner> reuse_live_runner(const WindowActivation& request, const RunnerKey& key,
                                                 ActivationTarget& target, bool keep_hold,
                                                 std::shared_ptr<std::atomic<int>>* hold);
  ResumeInputs resume_inputs(const nlohmann::ordered_json& record, const WindowActivation& request,
                             ActivationTarget& target);
  void inject_resume_context(const ResumePlan& plan, const ResumeInputs& in, const WindowActivation& request,
                             ContextInjection& context);
  // A new session's context: the history summary after messages were deleted, the project's
  // initial note.
  void add_new_session_context(nlohmann::ordered_json& record, const WindowActivation& request,
                               const ActivationTarget& target, ContextInjection& context);
  // The resume row of the window's record (none for an unknown window) with its context.
  ResumePlan plan_window_resume(const WindowActivation& request, ActivationTarget& target, ContextInjection& context);
  std::shared_ptr<AgentRunner> start_window_runner(const WindowActivation& request, const RunnerKey& key,
                                                   const ActivationTarget& target, const ResumePlan& plan,
                                                   const ContextInjection& context, bool keep_hold,
                                                   std::shared_ptr<std::atomic<int>>* hold);

  WindowStore& store_;
  ConversationStore& conversations_;
  RunnerRegistry& runners_;
  ContextPayloadBuilder& payloads_;
  ContextCheckpointManager& checkpoints_;

  std::mutex gates_mu_;
  std::unordered_map<RunnerKey, std::weak_ptr<ActivationGate>, RunnerKeyHash> gates_;
};

}  // namespace quorvanel
