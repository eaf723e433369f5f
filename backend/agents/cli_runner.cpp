#include "backend/agents/cli_runner.h"

#include <utility>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/provider_retry.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/provider_type.h"
#include "backend/agents/runner_workspace.h"
#include "backend/foundation/settings/config.h"
#include "backend/workspace/ecosystem/platform_registry.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger cli_runner_log{"cli_runner"};

constexpr const char* kNoProviderText = "未配置可用的 provider，请先在设置中配置并选中一个 provider";
constexpr const char* kAllProvidersExhaustedText = "所有 provider 重试耗尽（含熔断跳过）";

// The legacy single-provider setting (`provider` with every required field of its kind in
// `provider_config`) is set up: a run without provider instances uses it.
bool cli_single_provider_set() {
  const std::string provider = config().provider();
  const BuiltinProviderKind* kind = find_builtin_provider_kind(provider);
  if (!kind) return false;
  const nlohmann::json all = config().provider_config();
  if (!all.is_object() || !all.contains(provider) || !all.at(provider).is_object()) return false;
  const nlohmann::json& fields = all.at(provider);
  for (std::string_view field : kind->required_fields) {
    auto it = fields.find(std::string(field));
    if (it == fields.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return false;
  }
  return true;
}

}  // namespace

CLIAgentRunner::CLIAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event,
                               StopCallback should_stop, std::shared_ptr<RunState> project_state,
                               std::string agent_type, std::optional<std::string> provider_instance_id,
                               std::vector<std::string> fallback_provider_ids)
    : AgentRunner(std::move(project_dir), std::move(on_event), std::move(should_stop), std::move(project_state),
                  std::move(agent_type), std::move(provider_instance_id), std::move(fallback_provider_ids),
                  "cli_runner"),
      adapter_(runtime_events::get_runtime_event_adapter("claude")),
      interactive_(make_interactive(*this)) {
  trace_context::current().agent_type = agent_type_;
  try {
    sync_runner_skills(project_dir_);
  } catch (const std::exception& e) {
    cli_runner_log()->debug("同步项目技能失败: {}", e.what());
  }
}

CLIAgentRunner::CLIAgentRunner(PlainFolder, std::filesystem::path folder, RunnerEventCallback on_event,
                               StopCallback should_stop, std::optional<std::string> provider_instance_id)
    : AgentRunner(std::move(folder), std::move(on_event), std::move(should_stop), nullptr, "unknown",
                  std::move(provider_instance_id), {}, "cli_runner"),
      renders_workspace_(false),
      adapter_(runtime_events::get_runtime_event_adapter("claude")),
      interactive_(make_interactive(*this)) {
  trace_context::current().agent_type = agent_type_;
}

CLIAgentRunner::~CLIAgentRunner() {
  shut_down_interactive();
  kill_child_group();
}

std::vector<std::string> CLIAgentRunner::_provider_queue() const {
  std::optional<std::string> primary = provider_instance_id();
  if (!primary || primary->empty()) primary = config().selected_custom_id();
  return provider_queue(primary);
}

bool CLIAgentRunner::wait_for_retry(const CLIAPIError& error, int retry) {
  return _wait_for_api_retry(error, retry, timings.retry_delay_unit, *cli_runner_log(), [&](int delay) {
    cli_runner_log()->warn("模型 API 错误 ({})，{} 秒后第 {}/{} 次重试: {}", error.error_type, delay, retry + 1,
                           MAX_API_RETRIES, error.message());
  });
}

std::string CLIAgentRunner::run(const std::string& system_prompt, const std::string& user_message,
                                const RunOptions& options) {
  // No provider instance to go over, but the single-provider setting: the run uses it, with the
  // retries of a persistent run.
  if (_provider_queue().empty() && cli_single_provider_set())
    return _retry_persistent([&] { return _run_once(system_prompt, user_message, options); });
  return _run_over_providers<CLIAPIError>({
      .log = *cli_runner_log(),
      .queue = [this] { return _provider_queue(); },
      .cross_type_refusal = [this](const std::string& provider) -> std::optional<std::string> {
        const std::string type = _resolve_provider_type(provider);
        if (_normalize_provider_type(type) == "claude") return std::nullopt;
        return "切换到 " + type + " 类型 provider " + provider + "，需要外层处理";
      },
      .attempt = [&] { return _run_once(system_prompt, user_message, options); },
      .wait = [this](const CLIAPIError& error, int retry) { return wait_for_retry(error, retry); },
      .exhausted_text = kAllProvidersExhaustedText,
      .no_provider_text = kNoProviderText,
  });
}

std::string CLIAgentRunner::_retry_persistent(const std::function<std::string()>& attempt) {
  _clear_retry_cancel();
  AttemptErrorScope attempt_errors(*this);
  for (int k = 0;; ++k) {
    try {
      return attempt();
    } catch (const CLIAPIError& e) {
      const bool final_failure = _interrupted || should_stop() || e.retried_by_tool ||
                                 !provider_retry_type_in(e.error_type, RETRYABLE_TYPES) || k == MAX_API_RETRIES;
      _release_attempt_errors(!final_failure);
      if (final_failure) throw CLIAPIError(e.error_type, e.message(), e.detail, k);
      if (!wait_for_retry(e, k)) throw CLIAPIError(e.error_type, e.message(), e.detail, k);
    }
  }
}

void CLIAgentRunner::_kill_process_tree() {
  _cancel_retry_wait();
  kill_child_group();
}

void CLIAgentRunner::kill_child_group() {
  const std::shared_ptr<ChildProcess> child = child_slot_.current();
  if (!child) return;
  try {
    if (!child->poll()) killed_by_runner_ = true;
    // SIGTERM first, so that the tool ends the commands it started; then whatever of its tree
    // is left, in its group or not, goes (agent_tree_end.h).
    end_agent_tree(child, "claude");
    child->end_reads();
  } catch (const std::exception& e) {
    cli_runner_log()->error("终止 CLI 进程树失败: {}", e.what());
  }
}

std::optional<int> CLIAgentRunner::process_pid() const { return child_slot_.last_pid(); }

bool CLIAgentRunner::is_process_alive() const { return child_slot_.alive(); }

}  // namespace quorvanel
