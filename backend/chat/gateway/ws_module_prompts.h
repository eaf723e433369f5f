// backend/chat/gateway/ws_module_prompts.h: the system prompts of the chat modules `product`, `qa` (the
// project assistant), `issue_chat` and `testing_chat`, each followed, for a "/plan" turn, by a
// blank line and the plan-mode instructions (plan_prompt_mixin.h).
//
//   std::string prompt = build_testing_system_prompt(project_dir, /*include_plan=*/false);
//
// The assistant and testing prompts name the project folder and what of its data exists; the
// testing prompt summarises the latest run of .kelvory/testing/test-runs.json (a file it can't
// read is named, never a failure) and points at the newest report of .kelvory/testing/reports.
//
// Threads: any thread but the event loop (they read files); _project_mcp_tools: any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel {

// The platform MCP server's tools the product module's agent may use besides its own.
inline constexpr std::array<std::string_view, 2> PRODUCT_PROJECT_MCP_TOOLS{
    "mcp__quorvanel-platform__prepare_prototype_design_context",
    "mcp__quorvanel-platform__export_prototype_reference",
};
const std::array<std::string_view, 2>& _project_mcp_tools();

// At most this many bytes of test-runs.json are read; a larger file counts as unreadable.
inline constexpr size_t kMaxTestRunsFileBytes = 32u << 20;
// Failed tests the testing prompt lists, and the characters of each error it shows.
inline constexpr size_t TESTING_PROMPT_FAILED_TESTS = 10;
inline constexpr size_t TESTING_PROMPT_ERROR_CHARS = 100;

// `prompt`, followed when `include_plan` by "\n\n" and build_plan_mode_prompt(project_dir).
std::string _maybe_append_plan_prompt(std::string prompt, bool include_plan, const std::filesystem::path& project_dir);

std::string build_product_system_prompt(const std::filesystem::path& project_dir, bool include_plan = false);
std::string build_assistant_system_prompt(const std::filesystem::path& project_dir, bool include_plan = false);
std::string build_issue_system_prompt(const std::filesystem::path& project_dir, bool include_plan = false);
std::string build_testing_system_prompt(const std::filesystem::path& project_dir, bool include_plan = false);

}  // namespace quorvanel
