// backend/deliberation/deliberation_plan.h: a finished adoption turned into a draft plan of the
// plan store (plan_service.h): its adopted document split into steps at the level-2 and
// level-3 headings, a description that keeps the question, the adoption and the rounds.
//
//   oj plan = generate_plan_from_deliberation(project_dir, "delib_0123456789ab");
//   // plan["plan_id"], plan["file_path"] (project-relative), plan["steps"]
//
// The session is read from its file, not from the service's cache, so the adoption is taken
// as last saved. The adopted files are read only when they resolve (links followed) inside
// the project folder at that moment; a stored path that leads out is skipped like a file that
// vanished.
//
// Threads: any thread but the event loop (files).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace quorvanel {

inline constexpr size_t kPlanStepDescriptionChars = 4000;
inline constexpr size_t kPlanDescriptionChars = 4000;

// The steps of a Markdown text ({step_id "s<n>", title, description}); none for blank text.
nlohmann::ordered_json parse_markdown_to_steps(std::string_view markdown);

// Creates the plan and answers the plan store's record, with `file_path` (the plan file,
// project-relative) from its index entry. Throws InvalidInputError
// "Deliberation session not found: <id>" (also for an id not of the session form) and
// "Deliberation has not finished adoption yet"; the plan store's errors pass through.
nlohmann::ordered_json generate_plan_from_deliberation(const std::filesystem::path& project_dir,
                                                       std::string_view session_id);

}  // namespace quorvanel
