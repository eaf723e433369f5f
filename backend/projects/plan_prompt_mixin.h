// backend/projects/plan_prompt_mixin.h: the plan-mode instructions of the chat agents.
//
// The chat gateway appends them, after an empty line, to the system prompt of the product,
// assistant, issue, testing and acceptance-test chats when the user has switched a turn into
// plan mode. They fix the interaction (one decision per turn, then stop), teach the plan
// markers that backend/projects/plan_parser.h reads, and forbid writing files while planning.
//
// Threads: any thread (no state; "~" is expanded from HOME).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

// The fixed plan-mode text; with a project folder also, after an empty line, the section that
// binds plan documents to that folder (a leading "~" expanded to the home folder). Trimmed.
std::string build_plan_mode_prompt(const std::optional<std::filesystem::path>& project_dir = std::nullopt);

}  // namespace quorvanel
