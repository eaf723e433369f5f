#include "backend/chat/window_manager.h"

#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

WindowManager::WindowManager(WindowManagerOptions options)
    : RunnerRegistryMixin(std::move(options)), RunnerSessionControllerMixin() {}

WindowManager::~WindowManager() { _stop_background(); }

WindowManager& window_manager() { return process_object<WindowManager>(); }

}  // namespace quorvanel
