// backend/orchestration/task_selector.h: which task of a task list runs next.
//
// Stateless functions over task records (JSON objects of a loaded list); the callers load the
// list, hand the records in and write back what they change. Records handed back point into
// the list given (never copies): the coding session sets `status` on the chosen record and
// writes its whole list back.
//
// Run order: executable tasks sorted, stably, by (priority, the id's text form): a missing
// priority is 999; a number, or a text that spells one, is that number; any other text sorts
// after every number, by its text. Ids match by their text form (7 matches "7").
//
//   auto [task, why] = task_selector::get_next_feature_for_agent(open, completed, locked, "agent_0");
//   if (!task) return pause_with(why);
//
// Threads: any thread (no state, no files).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::task_selector {

inline constexpr std::array<std::string_view, 6> NON_AUTO_EXECUTABLE_STATUSES = {
    "failed", "blocked", "wontfix", "cancelled", "completed", "awaiting_verification"};
inline constexpr int MAX_AUTO_RETRY_COUNT = 3;

using Tasks = std::vector<nlohmann::ordered_json*>;
// Ids as stored (numbers or texts), matched by their text form.
using Ids = std::vector<nlohmann::ordered_json>;

// The records of a JSON array, as pointers into it (entries that are not objects left out).
Tasks records_of(nlohmann::ordered_json& list);

bool is_auto_executable_status(const nlohmann::ordered_json& task);
Tasks get_executable_features(const Tasks& tasks, const Ids& completed_ids);

// (chosen task or null, explanation).
std::pair<nlohmann::ordered_json*, std::string> get_next_feature_for_agent(
    const Tasks& tasks, const Ids& completed_ids, const Ids& locked_ids, const std::string& agent_id,
    const std::optional<std::string>& active_milestone_domain = std::nullopt);
std::pair<nlohmann::ordered_json*, std::string> get_next_feature_for_parallel_agent(
    const Tasks& tasks, const Ids& completed_ids, const Ids& locked_ids, const std::string& agent_id,
    const std::optional<std::string>& agent_milestone_domain, const std::set<std::string>& passed_domains);
std::pair<Tasks, std::string> get_next_batch(const Tasks& tasks, const Ids& completed_ids);
std::pair<Tasks, std::string> suggest_parallel_tasks(const Tasks& tasks, const Ids& completed_ids, int max_tasks = 3);
std::string format_task_summary(const Tasks& tasks, const Ids& completed_ids);
std::vector<std::string> validate_dependencies(const Tasks& tasks);
bool has_circular_dependency(const nlohmann::ordered_json& task_id, const Tasks& tasks, Ids visited = {});

}  // namespace quorvanel::task_selector
