// backend/issues/test_fixer.h: failed tests of a stored test run turned into fix tasks.
//
// For each failed test an analysis is derived from its error text and stack trace by fixed
// rules (root cause, affected files, a three-line fix suggestion, a priority), and a task of
// type "bug_fix" is appended to the project's `.kelvory/feature-list.json`, where the
// development loop picks it up like any other pending task:
//   {id: largest id + 1, description, passes: false, priority: 1 (high) | 2, status: "pending",
//    type: "bug_fix", related_test, ai_analysis: the analysis}
// Each task is one read-modify-write of the list under its lock (task_lists::modify_list): a
// list that does not hold tasks is refused (TaskListDamagedError) and never written over.
//
// Threads: analyze_test_failure from any thread; the others any thread but the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel {

// {root_cause, affected_files (at most 5), fix_suggestion, priority "high" | "medium"}.
nlohmann::ordered_json analyze_test_failure(const std::filesystem::path& project_dir, std::string_view test_name,
                                            std::string_view error, std::string_view stack_trace = "",
                                            std::string_view test_file = "");

// Appends the fix task for the test and returns it.
nlohmann::ordered_json create_fix_feature(const std::filesystem::path& project_dir, std::string_view test_name,
                                          const nlohmann::ordered_json& analysis);

// The failed entries ({name, error?, stack_trace?, file?}) one after the other:
// {"success": true, "features_created": n, "features": [...]}. A failure stops the call;
// tasks appended before it stay.
nlohmann::ordered_json auto_fix_failed_tests(std::string_view project_id, const std::filesystem::path& project_dir,
                                             const nlohmann::ordered_json& failed_tests);

}  // namespace quorvanel
