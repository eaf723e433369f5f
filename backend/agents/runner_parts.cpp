/*
 * Supplies helpers for starting and running an agent tool as a child process. For a start, the
 * provider record is chosen, the tool's environment is built on top of the current process's, and
 * that environment goes into the child options together with the resolved working directory. The
 * remaining helpers read JSON fields, grow texts and lists within limits, join prompts and force a
 * process group down. The helpers here keep no state of their own between calls, and a failed
 * currency or registry lookup becomes a default value with a debug line.
 */
#include "backend/agents/detail/runner_parts.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "backend/agents/cli_runner.h"
#include "backend/agents/text_segments.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// The result refers either into `record` or to one shared null, so it must not outlive the record.
// A missing key, a stored null and a record that is no object all look the same to the caller.
const oj& runner_field(const oj& record, std::string_view key) {
  static const oj kNull;
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

bool runner_contains_any(const std::string& lower, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

// Keys already in `data` are overwritten by those of `extra`; the others stay.
void runner_merge(oj& data, const oj& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
}

bool runner_join_capped(std::string& existing, std::string_view segment, size_t limit) {
  // The 2 leaves room for a separator between the texts: 10 and 5 bytes need a limit of at least
  // 17. On refusal `existing` is unchanged, so no segment is ever half added.
  if (existing.size() + segment.size() + 2 > limit) return false;
  existing = join_assistant_message_segment(existing, segment);
  return true;
}

// All or nothing, like the join above, but with no separator counted. Sizes are bytes, not
// characters.
bool runner_append_capped(std::string& existing, std::string_view text, size_t limit) {
  if (existing.size() + text.size() > limit) return false;
  existing.append(text);
  return true;
}

void runner_add_entry(oj& list, oj entry, size_t limit) {
  list.push_back(std::move(entry));
  // The list grows by one per call, so dropping a single oldest entry is enough to hold the limit.
  if (list.size() > limit) list.erase(list.begin());
}

std::string runner_json_keys(const oj& line) {
  std::string keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
  return keys;
}

// The blank line goes in only when both parts have text; otherwise the non-empty one comes back
// alone.
std::string runner_join_prompt(std::string system_text, const std::string& user_text) {
  if (user_text.empty()) return system_text;
  return system_text.empty() ? user_text : system_text + "\n\n" + user_text;
}

std::string runner_currency(const std::string& model, spdlog::logger& log) {
  try {
    return get_currency(model);
  } catch (const std::exception& e) {
    log.debug("读取计费币种失败: {}", e.what());
  }
  return "USD";
}

std::optional<std::string> runner_project_id(const fs::path& project_dir, spdlog::logger& log) {
  try {
    return project_data::find_project_id(project_dir);
  } catch (const std::exception& e) {
    log.debug("读取项目注册表失败: {}", e.what());
  }
  return std::nullopt;
}

std::optional<nlohmann::json> runner_provider_record(std::optional<std::string>& id) {
  // `id` is also an output: without a usable one it takes the configured selection, and the caller
  // sees that value even when no record is found for it.
  if (!id || id->empty()) id = config().selected_custom_id();
  if (!id || id->empty()) return std::nullopt;
  auto record = provider_instances().get_provider_config_by_id(*id);
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

Environment runner_tool_env(const std::string& cli_path, const std::optional<std::string>& project_id,
                            const std::string& window_id) {
  Environment env = enrich_env_for_cli(current_environment(), cli_path);
  // Changes come after the enrichment, so the values set here win over inherited ones. CLAUDECODE
  // is dropped so that the child does not inherit it from this process.
  env.erase("CLAUDECODE");
  env["KELVORY_CLI"] = "1";
  const std::string& trace_id = trace_context::current().trace_id;
  env["KELVORY_TRACE_ID"] = trace_id.empty() ? "-" : trace_id;
  if (project_id) {
    env["QUORVANEL_PROJECT_ID"] = *project_id;
    env["KELVORY_PROJECT_ID"] = *project_id;
  }
  // "-" stands for no window, just as the trace id above is written as "-" when empty.
  if (window_id != "-") {
    env["QUORVANEL_WINDOW_ID"] = window_id;
    env["KELVORY_WINDOW_ID"] = window_id;
  }
  return env;
}

ChildOptions runner_child_options(const fs::path& project_dir, const Environment& env) {
  std::error_code ec;
  fs::path cwd = fs::weakly_canonical(fs::absolute(project_dir), ec);
  // When the path cannot be resolved, the directory is used as it was given.
  if (ec) cwd = project_dir;
  ChildOptions options;
  options.env = enriched_env(env);
  (*options.env)["PWD"] = cwd.string();
  options.cwd = cwd;
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  options.text = true;
  options.max_line_bytes = CLI_MAX_LINE_BYTES;
  return options;
}

// Repeats SIGKILL every 10 ms until signal_group reports false or the time is up. The signal comes
// before the clock check, so even a wait of zero sends it once. It blocks the calling thread for
// about `wait` at most.
void runner_kill_group_within(ChildProcess& child, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (child.signal_group(SIGKILL) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace quorvanel
