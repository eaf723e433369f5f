// backend/chat/window_constants.h: the chat modules and the limits of their windows.
//
// A chat module's name is also the name of its folder in the project metadata folder, so a
// name outside CHAT_MODULES is refused (require_chat_module) before any path is built from it.
//
// Threads: any thread (constants and pure functions).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel {

// The chat modules: the five of the front end, then the internal windows of deliberations.
inline constexpr std::array<std::string_view, 6> CHAT_MODULES = {
    "product", "qa", "issue_chat", "testing_chat", "uat_chat", "deliberation"};

// The provider stage whose provider instance a module's windows use; modules not listed
// (`deliberation`) have none.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> CHAT_MODULE_TO_STAGE = {{
    {"product", "product_chat"},
    {"qa", "product_chat"},
    {"issue_chat", "product_chat"},
    {"testing_chat", "testing"},
    {"uat_chat", "testing"},
}};

// Seconds a window runner may stay idle before it is stopped.
inline constexpr int IDLE_TIMEOUT = 1800;
// Live window runners per project and module.
inline constexpr int MAX_ACTIVE_WINDOWS = 3;

bool is_chat_module(std::string_view module);
// The module's stage in CHAT_MODULE_TO_STAGE, or nothing.
std::optional<std::string_view> chat_module_stage(std::string_view module);
// The module name when it is one of CHAT_MODULES; otherwise throws InvalidInputError
// ("未知的聊天模块: " and the name quoted).
std::string require_chat_module(std::string_view module);

}  // namespace quorvanel
