/*
 * Gives the four modules an empty system prompt and hands a plan prompt back unchanged, reading no
 * file and ignoring the plan flag.
 */
#include "backend/api/ws_module_prompts.h"

namespace quorvanel {

const std::array<std::string_view, 2>& _project_mcp_tools() { return PRODUCT_PROJECT_MCP_TOOLS; }

// The prompt is taken by value and moved out on return, so a caller that moves it in pays for no
// copy.
std::string _maybe_append_plan_prompt(std::string prompt, bool /*include_plan*/,
                                      const std::filesystem::path& /*project_dir*/) {
  return prompt;
}

std::string build_product_system_prompt(const std::filesystem::path& /*project_dir*/, bool /*include_plan*/) {
  return {};
}
std::string build_assistant_system_prompt(const std::filesystem::path& /*project_dir*/, bool /*include_plan*/) {
  return {};
}
std::string build_issue_system_prompt(const std::filesystem::path& /*project_dir*/, bool /*include_plan*/) {
  return {};
}
std::string build_testing_system_prompt(const std::filesystem::path& /*project_dir*/, bool /*include_plan*/) {
  return {};
}

}  // namespace quorvanel
