// backend/chat/context_checkpoint.h: the ways a window's conversation goes on (context
// branches) and the saved native sessions it can go back to (checkpoints).
//
// Both live in the window record's `context_state` (window_store.h):
//   {current_branch_id, branches: {id: ContextBranch}, checkpoints: {id: ContextCheckpoint}}
// A branch says how the conversation currently continues: on a native session of an agent
// tool ("native_resume"), from the compact capsule ("compact_resume"), from the visible history
// ("visible_history_resume") or from zero ("fresh_start"). A checkpoint keeps one native
// session with the compact capsule and the visible history prepared when it was saved
// (context_payload_builder.h), so that the user can later restore the session natively, or
// continue compactly or with the visible history, in this window or, copied, in another one.
// A window keeps at most MAX_CONTEXT_CHECKPOINTS; the oldest goes first, never the one the
// current branch came from.
//
// Native session ids, capsules and visible histories never leave the backend: the public
// forms (get_context_state_snapshot) leave them out; get_context_checkpoint answers the full
// record for backend use only.
//
// The first four operations work on a loaded window record and leave saving to the caller;
// the others load the module's window list, change it and save it under the list's file lock.
// Unknown windows give nothing (or the empty snapshot) and write nothing.
//
// ContextCheckpointManager is the window manager's checkpoints (window_manager.h): it reads the
// window files through the window store, the conversation through the conversation store and
// the context texts through the payloads.
//
// Threads: any thread but the event loop (every operation reads files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel {

class ContextPayloadBuilder;
class ConversationStore;
class WindowStore;

inline constexpr int MAX_CONTEXT_CHECKPOINTS = 5;

// {can_native_restore, compatibility, compatibility_reason} of a checkpoint (null: none) for
// the current provider instance (empty: none):
//   no checkpoint or no native session     false  "unavailable"
//   both instances set and equal           true   "native_restore"
//   both empty, the checkpoint has a type  true   "native_restore" (legacy)
//   otherwise                              false  "neutral_context_only"
nlohmann::ordered_json checkpoint_native_compatibility(const nlohmann::ordered_json& checkpoint,
                                                       std::string_view provider_instance_id = {});

class ContextCheckpointManager {
 public:
  ContextCheckpointManager(WindowStore& store, ConversationStore& conversations, ContextPayloadBuilder& payloads)
      : store_(store), conversations_(conversations), payloads_(payloads) {}

  // ---- On a loaded record (the caller saves) ----

  // The window's saved session for the instance and the provider type: provider_sessions
  // under the instance, else under the type; else the legacy `session_id` when the type is
  // empty or "claude". The type is that of the instance (empty without one; "claude" for a
  // legacy session).
  std::pair<std::optional<nlohmann::ordered_json>, std::string> resolve_window_provider_session(
      const nlohmann::ordered_json& record, std::string_view provider_instance_id = {});
  // Applies the window defaults and makes sure a current branch exists when the window has a
  // saved session (a native branch). Answers the record's context_state.
  nlohmann::ordered_json& ensure_context_state_for_window(const std::filesystem::path& project_dir,
                                                          std::string_view module, nlohmann::ordered_json& record,
                                                          std::string_view provider_instance_id = {});
  // A checkpoint of the window's current native session (one per session), or nothing
  // without a session.
  std::optional<nlohmann::ordered_json> create_context_checkpoint_for_window(
      const std::filesystem::path& project_dir, std::string_view module, nlohmann::ordered_json& record,
      std::string_view provider_instance_id = {}, std::optional<int64_t> message_index_override = std::nullopt);
  // After a session was saved: the current branch gets the session (made native when it has
  // no mode yet).
  void ensure_native_branch_for_window(const std::filesystem::path& project_dir, std::string_view module,
                                       nlohmann::ordered_json& record, std::string_view provider_instance_id,
                                       std::string_view provider_type, std::string_view session_id,
                                       int64_t message_index);
  // Keeps at most MAX_CONTEXT_CHECKPOINTS, removing the oldest by created_at, never the
  // current branch's origin.
  static void trim_context_checkpoints(nlohmann::ordered_json& state);

  // A copy of the `stats` of the newest message that has them; {} when none.
  nlohmann::ordered_json latest_stats_snapshot(const std::filesystem::path& project_dir, std::string_view module,
                                               std::string_view window_id);
  // "前 N 轮完整上下文" (assistant messages among the first n), "前 n 条消息完整上下文", or
  // "旧完整上下文".
  std::string checkpoint_label(const std::filesystem::path& project_dir, std::string_view module,
                               std::string_view window_id, int64_t message_index);

  // ---- Loading and saving the window list themselves ----

  // {currentBranch, branches, availableCheckpoints, current_branch_id} in public forms
  // (newest first); {currentBranch: null, availableCheckpoints: []} for an unknown window.
  nlohmann::ordered_json get_context_state_snapshot(const std::filesystem::path& project_dir,
                                                    std::string_view module, std::string_view window_id,
                                                    std::string_view provider_instance_id = {});
  // The full checkpoint (native session and texts included), or nothing. Saves nothing.
  std::optional<nlohmann::ordered_json> get_context_checkpoint(const std::filesystem::path& project_dir,
                                                               std::string_view module, std::string_view window_id,
                                                               std::string_view checkpoint_id,
                                                               std::string_view provider_instance_id = {});
  // A copy of another window's checkpoint in the target window (copied once per source).
  std::optional<nlohmann::ordered_json> import_context_checkpoint_for_window(
      const std::filesystem::path& project_dir, std::string_view target_module, std::string_view target_window_id,
      const nlohmann::ordered_json& source_checkpoint, std::string_view source_module = {},
      std::string_view source_window_id = {}, std::string_view provider_instance_id = {});
  // A checkpoint without native session holding another window's capsule and visible
  // history (made once per source window; it keeps the texts of the first time).
  std::optional<nlohmann::ordered_json> create_visible_history_checkpoint_for_window(
      const std::filesystem::path& project_dir, std::string_view target_module, std::string_view target_window_id,
      std::string_view source_module, std::string_view source_window_id, std::string_view provider_instance_id = {},
      std::string_view label = {});
  // A new current branch without native session.
  void create_neutral_context_branch(const std::filesystem::path& project_dir, std::string_view module,
                                     std::string_view window_id, std::string_view provider_instance_id = {},
                                     std::string_view mode = "compact_resume", std::string_view label = "摘要上下文",
                                     std::string_view reason = {}, std::string_view reason_label = {},
                                     std::string_view reason_detail = {}, std::string_view origin_checkpoint_id = {});
  // A neutral "compact_resume" branch labelled "从 Plan 摘要继续": the saved native session was
  // made in plan mode and an ordinary turn does not resume it.
  void mark_plan_summary_context_branch(
      const std::filesystem::path& project_dir, std::string_view module, std::string_view window_id,
      std::string_view provider_instance_id = {}, std::string_view reason = "plan_session_skipped",
      std::string_view reason_detail =
          "上一条原生 session 属于规划模式；普通对话不会直接恢复 Plan session，已改用可见摘要接续。");
  // For a context switch: saves a checkpoint of the current native session and records the
  // new current branch. {contextState, savedCheckpoint, sourceCheckpoint} (the checkpoints in
  // full, null when none); {contextState: {currentBranch: null, availableCheckpoints: []}} for
  // an unknown window.
  nlohmann::ordered_json prepare_context_branch_for_send(
      const std::filesystem::path& project_dir, std::string_view module, std::string_view window_id,
      std::string_view provider_instance_id = {}, std::string_view resume_mode = {},
      std::string_view context_action = "continue_current", std::string_view resume_checkpoint_id = {},
      std::optional<int64_t> message_index_before_send = std::nullopt, std::string_view anchor_label = {},
      std::string_view anchor_detail = {});
  // For a forced new session or a runtime reset: saves a checkpoint of the current native
  // session, removes the saved sessions and leaves one "fresh_start" branch (the checkpoints
  // kept). With `force_history_context` the next runner gets the summary of the messages.
  void create_fresh_branch(const std::filesystem::path& project_dir, std::string_view module,
                           std::string_view window_id, std::string_view provider_instance_id = {},
                           bool force_history_context = false);

  // The public forms.
  static nlohmann::ordered_json _public_branch(const nlohmann::ordered_json& branch);
  static nlohmann::ordered_json _public_checkpoint(const nlohmann::ordered_json& checkpoint,
                                                   std::string_view provider_instance_id = {});

 private:
  nlohmann::ordered_json snapshot_of(const nlohmann::ordered_json& state, std::string_view provider_instance_id);

  WindowStore& store_;
  ConversationStore& conversations_;
  ContextPayloadBuilder& payloads_;
};

}  // namespace quorvanel
