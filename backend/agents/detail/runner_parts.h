// backend/agents/detail/runner_parts.h: small parts of a run that the agent runners share: JSON
// field access of the tools' lines, bounded texts and lists, the start of a child in the
// project folder, its environment and the end of its process group.
//
//   ChildOptions options = runner_child_options(project_dir, env);   // then its stdin
//   auto child = std::make_shared<ChildProcess>(argv, options);
//   ...
//   runner_kill_group_within(*child, timings.kill_wait);             // nothing of it is left
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "backend/utils/child_process.h"

namespace spdlog {
class logger;
}

namespace quorvanel {

// The value at `key` of an object; null for anything else.
const nlohmann::ordered_json& runner_field(const nlohmann::ordered_json& record, std::string_view key);
// Whether the (lower-case) text contains one of `parts`.
bool runner_contains_any(const std::string& lower, std::initializer_list<std::string_view> parts);
// Copies every key of `extra` into `data` (replacing).
void runner_merge(nlohmann::ordered_json& data, const nlohmann::ordered_json& extra);

// `existing` joined with a reply segment by the paragraph rule while it stays within `limit`
// bytes; false (nothing changed) beyond it.
bool runner_join_capped(std::string& existing, std::string_view segment, size_t limit);
// `text` appended while `existing` stays within `limit` bytes; false (nothing changed) beyond.
bool runner_append_capped(std::string& existing, std::string_view text, size_t limit);
// Adds `entry` to the list; the oldest entries go beyond `limit`.
void runner_add_entry(nlohmann::ordered_json& list, nlohmann::ordered_json entry, size_t limit);
// The keys of an object, joined by ",", for the log of a tool's JSON line.
std::string runner_json_keys(const nlohmann::ordered_json& line);
// The system text and the user text of a prompt joined by a blank line (either alone when the
// other is empty).
std::string runner_join_prompt(std::string system_text, const std::string& user_text);

// The currency of the model's prices; "USD" when it cannot be read (logged to `log`).
std::string runner_currency(const std::string& model, spdlog::logger& log);
// The registered id of the project folder; none when it has none or the registry cannot be
// read (logged to `log`).
std::optional<std::string> runner_project_id(const std::filesystem::path& project_dir, spdlog::logger& log);
// The stored record of a provider instance: `id` (the runner's), else the selected one, which
// then becomes `id`; none for no instance or a record that is no object. Throws what reading
// the settings throws.
std::optional<nlohmann::json> runner_provider_record(std::optional<std::string>& id);

// The environment every agent tool's child starts from: ours with the tool's folder found on
// the PATH, without CLAUDECODE, with the trace id and, when known, the project and window ids
// ("-" is no window).
Environment runner_tool_env(const std::string& cli_path, const std::optional<std::string>& project_id,
                            const std::string& window_id);
// The options of a tool's child in the project folder itself (its resolved path, also as PWD;
// a folder that is gone fails the start): `env` enriched, UTF-8 text lines of at most
// CLI_MAX_LINE_BYTES, every standard stream a pipe (the caller may change stdin).
ChildOptions runner_child_options(const std::filesystem::path& project_dir, const Environment& env);
// SIGKILL to the child's group until none of it is left or `wait` has passed.
void runner_kill_group_within(ChildProcess& child, std::chrono::milliseconds wait);

}  // namespace quorvanel
