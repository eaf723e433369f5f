#include "backend/agents/cli_manager.h"

#include <algorithm>

#include "backend/agents/cli_runner.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

const NamedLogger cli_manager_log{"cli_manager"};

}  // namespace

struct CLIManager::Lease {
  std::shared_ptr<CLIAgentRunner> runner;
};

CLIManager::CLIManager(CLIManagerSettings settings)
    : kelvory_dir(project_root().string()), settings_(settings) {}

std::shared_ptr<CLIAgentRunner> CLIManager::get_kelvory_cli(RunnerEventCallback on_event, StopCallback should_stop) {
  return std::make_shared<CLIAgentRunner>(kelvory_dir, std::move(on_event), std::move(should_stop));
}

std::shared_ptr<CLIAgentRunner> CLIManager::get_folder_cli(const std::filesystem::path& folder,
                                                           std::optional<std::string> provider_instance_id,
                                                           RunnerEventCallback on_event, StopCallback should_stop) {
  return std::make_shared<CLIAgentRunner>(CLIAgentRunner::PlainFolder{}, folder, std::move(on_event),
                                          std::move(should_stop), std::move(provider_instance_id));
}

std::shared_ptr<CLIAgentRunner> CLIManager::hand_out(Kept& kept) {
  auto lease = std::make_shared<Lease>(Lease{kept.runner});
  kept.lease = lease;
  kept.handed_out = ++counter_;
  // Shares ownership with the lease: the runner stays busy while a copy of this pointer lives.
  return std::shared_ptr<CLIAgentRunner>(lease, lease->runner.get());
}

std::shared_ptr<CLIAgentRunner> CLIManager::get_project_cli(const std::filesystem::path& project_dir,
                                                            const std::optional<std::string>& key,
                                                            RunnerEventCallback on_event, StopCallback should_stop) {
  const std::optional<std::string> provider = ProjectConfig(project_dir).get_effective_provider_instance_id();
  bool busy = false;
  if (key) {
    std::lock_guard lock(mu_);
    if (auto it = active_sessions_.find(*key); it != active_sessions_.end()) {
      const std::optional<std::string> kept_provider = it->second.runner->provider_instance_id();
      if (kept_provider != provider) {
        cli_manager_log()->info("Provider 已变更: {} → {}，重建 CLI session: {}", kept_provider.value_or(""),
                                provider.value_or(""), *key);
        active_sessions_.erase(it);
      } else if (it->second.lease.expired()) {
        it->second.runner->_replace_callbacks(
            on_event ? std::move(on_event) : RunnerEventCallback([](const RunnerEvent&) {}),
            should_stop ? std::move(should_stop) : StopCallback([] { return false; }));
        return hand_out(it->second);
      } else {
        busy = true;
        cli_manager_log()->info("CLI session {} 正在运行，本次使用新的 runner（不缓存）", *key);
      }
    }
  }

  auto runner = std::make_shared<CLIAgentRunner>(project_dir, std::move(on_event), std::move(should_stop), nullptr,
                                                 "unknown", provider);
  if (!key || busy) return runner;

  std::lock_guard lock(mu_);
  active_sessions_.erase(*key);  // another call for the key may have kept one meanwhile: this one wins
  while (!active_sessions_.empty() && active_sessions_.size() >= std::max<size_t>(1, settings_.max_kept_runners)) {
    auto oldest = std::min_element(active_sessions_.begin(), active_sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.handed_out < b.second.handed_out;
    });
    cli_manager_log()->info("缓存的 CLI session 达到上限 {}，移除 {}", settings_.max_kept_runners, oldest->first);
    active_sessions_.erase(oldest);
  }
  Kept& kept = active_sessions_[*key];
  kept.runner = std::move(runner);
  return hand_out(kept);
}

std::string CLIManager::run_cli(const std::shared_ptr<CLIAgentRunner>& runner, const std::string& user_message,
                                const std::optional<std::string>& system_prompt,
                                const std::optional<std::vector<std::string>>& allowed_tools, bool skip_permissions,
                                int max_turns) {
  RunOptions options;
  options.max_turns = max_turns;
  options.allowed_tools = allowed_tools;
  options.skip_permissions = skip_permissions;
  return runner->run(system_prompt.value_or(""), user_message, options);
}

std::vector<std::string> CLIManager::kept_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, kept] : active_sessions_) keys.push_back(key);
  return keys;
}

CLIManager& cli_manager() { return process_object<CLIManager>(); }

}  // namespace quorvanel
