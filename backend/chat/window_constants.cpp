/*
 * Looks module names up in the tables of the header by exact, case-sensitive comparison; nothing
 * is trimmed here, so "qa " or "QA" is unknown and a caller with raw input has to trim it first.
 */
#include "backend/chat/window_constants.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"

namespace quorvanel {

bool is_chat_module(std::string_view module) {
  return std::find(CHAT_MODULES.begin(), CHAT_MODULES.end(), module) != CHAT_MODULES.end();
}

std::optional<std::string_view> chat_module_stage(std::string_view module) {
  for (const auto& [name, stage] : CHAT_MODULE_TO_STAGE)
    if (name == module) return stage;
  return std::nullopt;
}

std::string require_chat_module(std::string_view module) {
  if (!is_chat_module(module))
    throw InvalidInputError("未知的聊天模块: " + dump_line(nlohmann::json(std::string(module))));
  return std::string(module);
}

}  // namespace quorvanel
