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

WindowManager& window_manager() { return process_object<WindowManager>(); }

}  // namespace quorvanel
