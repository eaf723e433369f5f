#include "backend/runtime/runtime_prepare.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "backend/runtime/provider_registry.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel::runtime_install {

namespace {

using ojson = nlohmann::ordered_json;

const NamedLogger prepare_log{"runtime_prepare"};

constexpr const char* kPrepareCancelled = "运行时依赖安装已取消";

double prepare_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string prepare_text(const ojson& value, const char* key, const std::string& fallback = "") {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

ojson prepare_field(const ojson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? ojson(nullptr) : *it;
}

void prepare_keep_last(ojson& list, size_t count) {
  if (list.size() > count) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - count));
}

// Up to 8 distinct step commands of the plan, all platforms, unexpanded; and its first page.
ojson prepare_guidance_commands(const InstallPlan& plan) {
  ojson out = ojson::array();
  std::set<std::string> seen;
  for (const auto& [platform, steps] : plan.steps)
    for (const auto& step : steps)
      if (step.command && out.size() < PREPARE_COMMANDS_SHOWN && seen.insert(*step.command).second)
        out.push_back(*step.command);
  return out;
}

std::optional<std::string> prepare_first_page(const InstallPlan& plan) {
  for (const auto& [platform, steps] : plan.steps)
    for (const auto& step : steps)
      if (step.fallback_url) return step.fallback_url;
  return std::nullopt;
}

// The harder of two statuses in the order the overall status takes them.
int prepare_status_rank(const std::string& status) {
  static const char* const kOrder[] = {"unsupported-platform", "needs-user-action", "missing-deps", "pending-env"};
  for (int i = 0; i < 4; ++i)
    if (status == kOrder[i]) return i;
  return 4;
}

// One preparation: the status object and the items of the provider being worked on. The
// installer's events arrive on its thread; everything else on the loop; one lock for both.
class PrepareJob {
 public:
  PrepareJob(std::filesystem::path project, PrepareOptions options)
      : project_(std::move(project)), options_(std::move(options)) {
    if (!options_.cancel) options_.cancel = std::make_shared<InstallCancelEvent>();
    if (!options_.holder) options_.holder = std::make_shared<InstallerHolder>();
  }

  http::Task<ojson> run();

 private:
  struct Provider {
    std::string kind;
    std::map<std::string, const InstallPlan*> plans;
    std::shared_ptr<RuntimeProvider> provider;
    std::shared_ptr<RuntimeInstaller> installer;
    std::vector<std::string> order;  // item ids in creation order
    std::set<std::string> finished;
  };

  bool cancelled() const { return options_.cancel->is_set(); }
  void throw_if_cancelled() const {
    if (cancelled()) throw InstallCancelledError(kPrepareCancelled);
  }

  // Under the lock.
  ojson& item(const std::string& id, const std::string& label, const std::string& mode) {
    auto it = items_.find(id);
    if (it != items_.end()) return it->second;
    current_->order.push_back(id);
    return items_[id] = ojson{{"id", id},
                              {"label", label.empty() ? id : label},
                              {"install_mode", mode.empty() ? std::string("manual") : mode},
                              {"status", "pending"},
                              {"message", ""},
                              {"fallback_url", nullptr},
                              {"commands", ojson::array()},
                              {"logs", ojson::array()}};
  }
  void add_log(ojson& it, ojson record) {
    it["logs"].push_back(record);
    prepare_keep_last(it["logs"], PREPARE_ITEM_LOGS_KEPT);
    status_["install_logs"].push_back(std::move(record));
    prepare_keep_last(status_["install_logs"], PREPARE_LOGS_KEPT);
  }
  void record_event(const ojson& event);
  void set_item(const std::string& id, const std::string& status, const std::string& message) {
    std::lock_guard lock(mutex_);
    ojson& it = items_.at(id);
    it["status"] = status;
    it["message"] = message;
  }
  ojson item_copy(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? ojson() : it->second;
  }

  http::Task<void> write_and_report(std::optional<std::pair<int, int>> position = std::nullopt);
  http::Task<bool> check(const std::string& command);
  http::Task<void> walk(const std::string& id, std::vector<std::string>& path);

  std::filesystem::path project_;
  PrepareOptions options_;
  std::mutex mutex_;
  ojson status_;
  std::map<std::string, ojson> items_;  // of the current provider
  Provider* current_ = nullptr;
  const std::string platform_ = host_platform_key();
};

void PrepareJob::record_event(const ojson& event) {
  const ojson data = prepare_field(event, "data");
  std::lock_guard lock(mutex_);
  std::string id = prepare_text(data, "dependency_id", prepare_text(status_, "current_dependency"));
  if (!current_ || id.empty()) return;
  ojson& it = item(id, prepare_text(data, "label"), "");
  ojson record = {{"ts", prepare_now()},
                  {"runtime", current_->kind},
                  {"dependency_id", id},
                  {"label", prepare_text(data, "label", prepare_text(it, "label", id))}};
  for (const char* key : {"kind", "status", "step", "total_steps", "description", "command", "stdout", "stderr",
                          "message", "prompt"})
    record[key] = prepare_field(data, key);
  add_log(it, std::move(record));
}

http::Task<void> PrepareJob::write_and_report(std::optional<std::pair<int, int>> position) {
  ojson copy;
  {
    std::lock_guard lock(mutex_);
    copy = status_;
  }
  const SystemPath path = prepare_status_path(project_);
  auto write = [&path, &copy] { system_files::write_json(path, copy, 2); };
  co_await http::run_blocking(write);
  if (!options_.on_progress) co_return;
  if (position) {
    copy["current_index"] = position->first;
    copy["total_providers"] = position->second;
  }
  try {
    options_.on_progress(copy);
  } catch (const std::exception& e) {
    prepare_log()->warn("prepare progress callback failed: {}", e.what());
  }
}

http::Task<bool> PrepareJob::check(const std::string& command) {
  std::shared_ptr<RuntimeInstaller> installer = current_->installer;
  auto job = [installer, command] { return installer->check_installed(command); };
  co_return co_await http::run_on_own_thread(job);
}

http::Task<void> PrepareJob::walk(const std::string& id, std::vector<std::string>& path) {
  throw_if_cancelled();
  Provider& p = *current_;
  if (p.finished.count(id)) co_return;
  if (std::find(path.begin(), path.end(), id) != path.end()) {
    std::vector<std::string> cycle = path;
    cycle.push_back(id);
    {
      std::lock_guard lock(mutex_);
      item(id, id, "");
    }
    set_item(id, "missing-plan", "安装依赖存在循环: " + join(cycle, " -> "));
    co_return;
  }
  auto found = p.plans.find(id);
  const InstallPlan* plan = found == p.plans.end() ? nullptr : found->second;
  {
    std::lock_guard lock(mutex_);
    ojson& it = item(id, plan ? plan->label : id, plan ? plan->install_mode : "manual");
    if (plan) {
      it["label"] = plan->label;
      it["install_mode"] = plan->install_mode;
      it["commands"] = prepare_guidance_commands(*plan);
      if (auto page = prepare_first_page(*plan)) it["fallback_url"] = *page;
    }
  }
  if (!plan) {
    set_item(id, "missing-plan", "缺少自动安装计划");
    p.finished.insert(id);
    co_return;
  }
  if (co_await check(plan->post_install_check)) {
    set_item(id, "installed", plan->label + " 已安装");
    p.finished.insert(id);
    co_return;
  }
  path.push_back(id);
  for (const auto& prerequisite : plan->dependencies) {
    {
      std::lock_guard lock(mutex_);
      auto pre = p.plans.find(prerequisite);
      item(prerequisite, pre == p.plans.end() ? prerequisite : pre->second->label,
           pre == p.plans.end() ? "manual" : pre->second->install_mode);
    }
    co_await walk(prerequisite, path);
    ojson pre = item_copy(prerequisite);
    const std::string pre_status = prepare_text(pre, "status");
    if (pre_status != "installed") {
      path.pop_back();
      std::string message = "前置依赖 " + prepare_text(pre, "label", prerequisite) + " 未完成: " + prepare_text(pre, "message");
      message.erase(message.find_last_not_of(" \t\r\n") + 1);
      set_item(id, pre_status.empty() ? "guided" : pre_status, message);
      p.finished.insert(id);
      co_return;
    }
  }
  path.pop_back();
  if (plan->install_mode != "auto") {
    const std::string message = plan->notes.value_or("需要用户处理");
    {
      std::lock_guard lock(mutex_);
      ojson& it = items_.at(id);
      it["status"] = plan->install_mode;
      it["message"] = message;
      ojson commands = it["commands"];
      add_log(it, {{"ts", prepare_now()},
                   {"runtime", p.kind},
                   {"dependency_id", id},
                   {"label", prepare_text(it, "label", id)},
                   {"kind", "install_guidance"},
                   {"status", plan->install_mode},
                   {"description", message},
                   {"message", message},
                   {"command", commands.empty() ? ojson() : commands[0]}});
    }
    p.finished.insert(id);
    co_return;
  }
  std::shared_ptr<RuntimeInstaller> installer = p.installer;
  const InstallPlan plan_copy = *plan;
  const std::string platform = platform_;
  auto job = [installer, plan_copy, platform] { return installer->install(plan_copy, platform); };
  InstallResult result = co_await http::run_on_own_thread(job);
  {
    std::lock_guard lock(mutex_);
    ojson& it = items_.at(id);
    it["status"] = result.success ? std::string("installed") : result.fallback_mode.value_or("guided");
    it["message"] = result.message;
    if (result.fallback_url) it["fallback_url"] = *result.fallback_url;
  }
  p.finished.insert(id);
  if (result.success && p.provider) {
    try {
      co_await p.provider->check_capability_for_project(project_.string());
    } catch (const std::exception& e) {
      prepare_log()->warn("capability re-check of {} after {} failed: {}", p.kind, id, e.what());
    }
  }
}

http::Task<ojson> PrepareJob::run() {
  {
    std::lock_guard lock(mutex_);
    status_ = ojson{{"status", "running"},
                    {"project_id", options_.project_id.empty() ? ojson() : ojson(options_.project_id)},
                    {"platform", platform_},
                    {"providers", ojson::array()},
                    {"install_logs", ojson::array()}};
  }
  co_await write_and_report();
  bool was_cancelled = false;
  try {
    RuntimeProviderRegistry& registry = options_.resolver.registry ? *options_.resolver.registry : runtime_provider_registry();
    ensure_runtime_providers_registered(registry);
    RuntimeResolver resolver(options_.resolver);
    ojson plan = co_await resolver.build_plan(project_.string(), std::nullopt);
    const ojson providers = plan.value("providers", ojson::array());
    const int total = static_cast<int>(providers.size());
    for (int index = 1; index <= total; ++index) {
      throw_if_cancelled();
      const ojson& provider_plan = providers[index - 1];
      Provider p;
      p.kind = prepare_text(provider_plan, "kind");
      p.plans = _plan_map(p.kind);
      try {
        p.provider = registry.get_provider(p.kind);
      } catch (const RuntimeProviderNotFound&) {
      }
      ojson capability = prepare_field(provider_plan, "capability");
      if (!capability.is_object()) capability = ojson::object();
      RuntimeInstallerOptions installer_options = options_.installer;
      installer_options.cancel = options_.cancel;
      installer_options.env_dependency_ids.clear();
      for (const auto& [id, plan_row] : p.plans) installer_options.env_dependency_ids.push_back(id);
      installer_options.on_event = [this](ojson event) {
        record_event(event);
        if (options_.on_install_event) options_.on_install_event(std::move(event));
      };
      p.installer = std::make_shared<RuntimeInstaller>(std::move(installer_options));
      {
        std::lock_guard lock(mutex_);
        items_.clear();
        current_ = &p;
      }
      options_.holder->set(p.installer);
      std::vector<std::string> reported;
      const ojson missing = prepare_field(capability, "missing");
      for (const auto& entry : missing.is_array() ? missing : ojson::array()) {
        throw_if_cancelled();
        const std::string id = prepare_text(entry, "id");
        const std::string mode = prepare_text(entry, "install_mode", "manual");
        {
          std::lock_guard lock(mutex_);
          ojson& it = item(id, prepare_text(entry, "label", id), mode);
          it["message"] = prepare_text(entry, "message");
          status_["current_kind"] = p.kind;
          status_["current_dependency"] = id;
        }
        if (std::find(reported.begin(), reported.end(), id) == reported.end()) reported.push_back(id);
        if (id == "macos") {
          std::string message = prepare_text(entry, "message");
          set_item(id, "unsupported-platform", message.empty() ? "iOS 运行时只能在 macOS 上准备" : message);
        } else {
          std::vector<std::string> path;
          co_await walk(id, path);
        }
        co_await write_and_report(std::make_pair(index, total));
      }
      options_.holder->clear_if(p.installer);

      ojson dependencies = ojson::array();
      std::string provider_status = "ready";
      {
        std::lock_guard lock(mutex_);
        std::vector<std::string> order = reported;
        for (const auto& id : p.order)
          if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
        for (const auto& id : order)
          if (auto it = items_.find(id); it != items_.end()) dependencies.push_back(it->second);
        const std::string plan_status = prepare_text(provider_plan, "status", "ready");
        auto any = [&](std::initializer_list<const char*> statuses) {
          for (const auto& d : dependencies)
            for (const char* s : statuses)
              if (prepare_text(d, "status") == s) return true;
          return false;
        };
        bool any_not_installed = false;
        for (const auto& d : dependencies) any_not_installed = any_not_installed || prepare_text(d, "status") != "installed";
        if (dependencies.empty() && plan_status != "ready") provider_status = plan_status;
        else if (any({"unsupported-platform"})) provider_status = "unsupported-platform";
        else if (any({"guided", "manual", "missing-plan"})) provider_status = "needs-user-action";
        else if (any_not_installed) provider_status = "missing-deps";
        ojson warnings = prepare_field(capability, "warnings");
        status_["providers"].push_back({{"kind", p.kind},
                                        {"status", provider_status},
                                        {"dependencies", dependencies},
                                        {"warnings", warnings.is_array() ? warnings : ojson::array()}});
        status_["current_kind"] = p.kind;
        status_["current_dependency"] = nullptr;
        current_ = nullptr;
        items_.clear();
      }
      co_await write_and_report(std::make_pair(index, total));
    }
    {
      std::lock_guard lock(mutex_);
      std::string overall = "ready";
      for (const auto& entry : status_["providers"]) {
        std::string s = prepare_text(entry, "status");
        if (prepare_status_rank(s) < prepare_status_rank(overall)) overall = s;
      }
      status_["status"] = overall;
      status_["current_kind"] = nullptr;
      status_["current_dependency"] = nullptr;
    }
    co_await write_and_report();
  } catch (const InstallCancelledError&) {
    was_cancelled = true;
  }
  if (was_cancelled) {
    // A provider left half done keeps what it recorded; its installer leaves the holder.
    {
      std::lock_guard lock(mutex_);
      status_["status"] = "cancelled";
      current_ = nullptr;
    }
    options_.holder->set(nullptr);
    co_await write_and_report();
    throw InstallCancelledError(kPrepareCancelled);
  }
  std::lock_guard lock(mutex_);
  co_return status_;
}

}  // namespace

void InstallerHolder::set(std::shared_ptr<RuntimeInstaller> installer) {
  std::lock_guard lock(mutex_);
  installer_ = std::move(installer);
}

void InstallerHolder::clear_if(const std::shared_ptr<RuntimeInstaller>& installer) {
  std::lock_guard lock(mutex_);
  if (installer_ == installer) installer_.reset();
}

std::shared_ptr<RuntimeInstaller> InstallerHolder::get() const {
  std::lock_guard lock(mutex_);
  return installer_;
}

SystemPath prepare_status_path(const std::filesystem::path& project) {
  return SystemPath::data(project, "runtime").child(PREPARE_STATUS_FILE);
}

ojson load_prepare_status(const std::filesystem::path& project) {
  ojson idle = {{"status", "idle"}, {"providers", ojson::array()}};
  try {
    auto text = system_files::read(prepare_status_path(project));
    if (!text) return idle;
    ojson parsed = ojson::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : idle;
  } catch (const std::exception&) {
    return idle;
  }
}

void record_prepare_failure(const std::filesystem::path& project, const std::string& project_id, const std::string& error) {
  ojson status = load_prepare_status(project);
  status["status"] = "failed";
  status["error"] = error;
  status["project_id"] = project_id.empty() ? ojson() : ojson(project_id);
  system_files::write_json(prepare_status_path(project), status, 2);
}

std::map<std::string, const InstallPlan*> _plan_map(std::string_view kind) {
  auto mapped = plan_map(active_install_plans(), kind);
  if (!mapped.empty()) return mapped;
  // A kind without an alias is used unchanged.
  std::map<std::string, const InstallPlan*> out;
  for (const auto& plan : plans_of_kind(active_install_plans(), kind)) out.emplace(plan.dependency_id, &plan);
  return out;
}

http::Task<ojson> prepare_runtime_environment(std::string project_path, PrepareOptions options) {
  PrepareJob job(project_path, std::move(options));
  co_return co_await job.run();
}

}  // namespace quorvanel::runtime_install
