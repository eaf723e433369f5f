#include "backend/chat/window_manager.h"

#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

// The registry's way to the runner sessions of `manager`.
RunnerSessionHooks session_hooks_of(WindowManager& manager) {
  return {
      .deactivate =
          [&manager](std::string_view project_id, std::string_view module, std::string_view window_id,
                     std::string_view final_state) {
            manager.sessions().deactivate_window(project_id, module, window_id, final_state);
          },
      .save_session =
          [&manager](const fs::path& project_dir, std::string_view module, std::string_view window_id,
                     std::string_view session_id, std::string_view provider_instance_id,
                     std::string_view permission_mode) {
            manager.sessions()._save_session_id_to_window(project_dir, module, window_id, session_id,
                                                          provider_instance_id, permission_mode);
          },
  };
}

}  // namespace

WindowManager::WindowManager(WindowManagerOptions options)
    : runners_(store_, std::move(options), session_hooks_of(*this)) {
  store_.set_runner_hooks({
      .live_runners = [this](const fs::path& project_dir,
                             std::string_view module) { return runners_._live_window_runners(project_dir, module); },
      .deactivate = [this](std::string_view project_id, std::string_view module,
                           std::string_view window_id) { sessions_.deactivate_window(project_id, module, window_id); },
  });
}

WindowManager::~WindowManager() { runners_._stop_background(); }

WindowManager& window_manager() { return process_object<WindowManager>(); }

}  // namespace quorvanel
