#include "backend/chat/window_manager.h"

#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

WindowManager::WindowManager(WindowManagerOptions options)
    : RunnerRegistryMixin(std::move(options)), RunnerSessionControllerMixin() {}

WindowManager::~WindowManager() { _stop_background(); }

std::string WindowManager::build_context_summary(const fs::path& project_dir, std::string_view module,
                                                 std::string_view window_id, int64_t max_messages,
                                                 int64_t max_chars, std::optional<int64_t> up_to_index) {
  return _build_context_summary(project_dir, module, window_id, max_messages, max_chars, up_to_index);
}

std::string WindowManager::build_context_capsule(const fs::path& project_dir, std::string_view module,
                                                 std::string_view window_id, int64_t max_messages,
                                                 int64_t max_chars, std::optional<int64_t> up_to_index) {
  return _build_context_capsule(project_dir, module, window_id, max_messages, max_chars, up_to_index);
}

std::string WindowManager::build_visible_history_context(const fs::path& project_dir, std::string_view module,
                                                         std::string_view window_id, int64_t max_messages,
                                                         int64_t max_chars, std::optional<int64_t> up_to_index) {
  return _build_visible_history_context(project_dir, module, window_id, max_messages, max_chars, up_to_index);
}

std::string WindowManager::get_context_summary(const fs::path& project_dir, std::string_view module,
                                               std::string_view window_id) {
  return _build_context_summary(project_dir, module, window_id);
}

ojson WindowManager::get_context_state_snapshot(const fs::path& project_dir, std::string_view module,
                                                std::string_view window_id, std::string_view provider_instance_id) {
  return _context_checkpoints.get_context_state_snapshot(project_dir, module, window_id, provider_instance_id);
}

std::optional<ojson> WindowManager::get_context_checkpoint(const fs::path& project_dir, std::string_view module,
                                                           std::string_view window_id, std::string_view checkpoint_id,
                                                           std::string_view provider_instance_id) {
  return _context_checkpoints.get_context_checkpoint(project_dir, module, window_id, checkpoint_id,
                                                     provider_instance_id);
}

std::optional<ojson> WindowManager::import_context_checkpoint_for_window(
    const fs::path& project_dir, std::string_view target_module, std::string_view target_window_id,
    const ojson& source_checkpoint, std::string_view source_module, std::string_view source_window_id,
    std::string_view provider_instance_id) {
  return _context_checkpoints.import_checkpoint_for_window(project_dir, target_module, target_window_id,
                                                           source_checkpoint, source_module, source_window_id,
                                                           provider_instance_id);
}

std::optional<ojson> WindowManager::create_visible_history_checkpoint_for_window(
    const fs::path& project_dir, std::string_view target_module, std::string_view target_window_id,
    std::string_view source_module, std::string_view source_window_id, std::string_view provider_instance_id,
    std::string_view label) {
  return _context_checkpoints.create_visible_history_checkpoint_for_window(
      project_dir, target_module, target_window_id, source_module, source_window_id, provider_instance_id, label);
}

void WindowManager::create_neutral_context_branch(const fs::path& project_dir, std::string_view module,
                                                  std::string_view window_id, std::string_view provider_instance_id,
                                                  std::string_view mode, std::string_view label,
                                                  std::string_view reason, std::string_view reason_label,
                                                  std::string_view reason_detail,
                                                  std::string_view origin_checkpoint_id) {
  _context_checkpoints.create_neutral_context_branch(project_dir, module, window_id, provider_instance_id, mode, label,
                                                     reason, reason_label, reason_detail, origin_checkpoint_id);
}

ojson WindowManager::checkpoint_native_compatibility(const ojson& checkpoint,
                                                     std::string_view provider_instance_id) const {
  return quorvanel::checkpoint_native_compatibility(checkpoint, provider_instance_id);
}

ojson WindowManager::prepare_context_branch_for_send(const fs::path& project_dir, std::string_view module,
                                                     std::string_view window_id,
                                                     std::string_view provider_instance_id,
                                                     std::string_view resume_mode, std::string_view context_action,
                                                     std::string_view resume_checkpoint_id,
                                                     std::optional<int64_t> message_index_before_send,
                                                     std::string_view anchor_label, std::string_view anchor_detail) {
  return _context_checkpoints.prepare_context_branch_for_send(project_dir, module, window_id, provider_instance_id,
                                                              resume_mode, context_action, resume_checkpoint_id,
                                                              message_index_before_send, anchor_label, anchor_detail);
}

void WindowManager::mark_plan_summary_context_branch(const fs::path& project_dir, std::string_view module,
                                                     std::string_view window_id,
                                                     std::string_view provider_instance_id, std::string_view reason,
                                                     std::string_view reason_detail) {
  _context_checkpoints.create_neutral_context_branch(project_dir, module, window_id, provider_instance_id,
                                                     "compact_resume", "从 Plan 摘要继续", reason, "从 Plan 摘要继续",
                                                     reason_detail);
}

WindowManager& window_manager() { return process_object<WindowManager>(); }

}  // namespace quorvanel
