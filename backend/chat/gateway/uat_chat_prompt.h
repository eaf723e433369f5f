// backend/chat/gateway/uat_chat_prompt.h: the system prompt of the acceptance chat (module
// `uat_chat`, /ws/uat-chat/{project_id}): the assistant's role, tools and long-content rules,
// then the project's acceptance data as it stands when a window's runner starts: the plan's
// progress per module, the error reports (counts by status, the last five), and where the
// feature list is. A file it can't read is named with a hint to read it, never a failure.
//
//   std::string prompt = build_uat_system_prompt(project_dir, /*include_plan=*/false);
//
// Threads: any thread but the event loop (it reads files).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quorvanel {

// The error reports the prompt lists, and the characters of each description it shows.
inline constexpr size_t UAT_PROMPT_RECENT_ERRORS = 5;
inline constexpr size_t UAT_PROMPT_DESCRIPTION_CHARS = 80;

std::string build_uat_system_prompt(const std::filesystem::path& project_dir, bool include_plan = false);

}  // namespace quorvanel
