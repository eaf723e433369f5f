#include "backend/runtime_routes/runtime_dependency_install_routes.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/builds/install_plans.h"
#include "backend/builds/install_routes.h"
#include "backend/builds/runtime_installer_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/response.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_install_plans.h"
#include "backend/runtime/runtime_prepare.h"
#include "backend/runtime/runtime_task_cancel.h"
#include "backend/runtime/runtime_verification_plan.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::runtime_dependency_install {

namespace {

using oj = nlohmann::ordered_json;
namespace ri = runtime_install;

constexpr const char *TASK_TYPE = "runtime_install";
// A capability check that has not answered by then counts as not answered.
constexpr std::chrono::seconds CAPABILITY_CHECK_LIMIT{60};

std::shared_ptr<spdlog::logger> dependency_install_log() {
  static auto instance = get_logger("runtime_dependency_install");
  return instance;
}

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string dep_text(const oj &value, const char *key) {
  if (!value.is_object())
    return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>()
                                              : std::string();
}

bool is_batch_id(const std::string &id) {
  return id == "__missing__" || id == "__all_missing__";
}

struct InstallRequest {
  std::string dependency_id;
  std::string project_id;
  std::string project_name;
  void read(http::JsonReader &r) {
    r.required("dependency_id", dependency_id);
    r.optional("project_id", project_id);
    r.optional("project_name", project_name);
  }
};

oj install_response(bool success, const std::string &message, oj task) {
  return oj{{"success", success},
            {"message", message},
            {"fallback_url", nullptr},
            {"fallback_mode", nullptr},
            {"task", std::move(task)}};
}

// The provider's capability, or nullopt when it has none, throws or does not
// answer in time.
http::Task<std::optional<RuntimeCapability>>
check_capability(std::shared_ptr<RuntimeProvider> provider) {
  if (!provider)
    co_return std::nullopt;
  BoundedOutcome<RuntimeCapability> out = co_await await_within(
      provider->check_capability(RuntimeOptions::object()),
      CAPABILITY_CHECK_LIMIT);
  if (!out.value) {
    dependency_install_log()->warn(
        "capability check of {} gave no answer: {}", provider->kind(),
        out.timed_out ? std::string("timed out") : out.error);
  }
  co_return std::move(out.value);
}

const RuntimeDependency *find_dependency(const RuntimeCapability &cap,
                                         const std::string &id) {
  for (const auto &dep : cap.missing)
    if (dep.id == id)
      return &dep;
  return nullptr;
}

oj capability_detail(const RuntimeCapability &cap) {
  oj missing = oj::array();
  for (const auto &dep : cap.missing)
    missing.push_back(dep.to_json());
  return oj{{"ready", cap.ready}, {"missing", std::move(missing)}};
}

// Where the task points: the project's runtime tab, when there is a project.
oj task_target(const std::string &project_id, const std::string &kind) {
  if (project_id.empty())
    return nullptr;
  return oj{
      {"route", "/project/" + project_id}, {"tab", "runtime"}, {"focus", kind}};
}

NewTask install_task_request(const InstallRequest &body,
                             const std::string &kind, const std::string &label,
                             oj metadata) {
  NewTask request;
  request.project_id =
      body.project_id.empty() ? "runtime-" + kind : body.project_id;
  request.project_name =
      body.project_name.empty() ? "运行时环境" : body.project_name;
  request.type = TASK_TYPE;
  request.cancelable = true;
  request.variables = oj{{"dependency_label", label}};
  request.dedupe_key = body.dependency_id;
  request.metadata = std::move(metadata);
  request.target = task_target(body.project_id, kind);
  return request;
}

// The task running, with its progress (unset: kept), message, detail and
// panels.
void update_running_task(const std::string &task_id,
                         const std::optional<double> &progress,
                         const std::string &message, oj detail, oj panels) {
  TaskUpdate u;
  u.status = "running";
  u.progress = progress;
  u.message = message;
  u.detail = std::move(detail);
  u.detail_panels = std::move(panels);
  task_queue().update_task(task_id, u);
}

// ---- kind plans ----

// One kind-plan install request from its task to its end.
struct KindRun {
  std::string task_id;
  std::string kind;
  std::string dep_id; // as requested
  std::string label;
  std::vector<std::string> targets;
  std::map<std::string, ri::InstallPlan> plans;
  std::shared_ptr<RuntimeProvider> provider;
  std::shared_ptr<ri::InstallCancelEvent> cancel =
      std::make_shared<ri::InstallCancelEvent>();
  std::shared_ptr<ri::InstallerHolder> holder =
      std::make_shared<ri::InstallerHolder>();

  // Appended on the installing thread, copied into the task on the loop.
  std::mutex logs_mutex;
  oj logs = oj::array();

  // Loop only.
  std::optional<std::string> current_dep_id;
  std::optional<oj> capability;

  oj logs_copy() {
    std::lock_guard lock(logs_mutex);
    return logs;
  }

  oj detail() {
    oj d = {{"dep_id", dep_id},
            {"runtime", kind},
            {"target_dep_ids", targets},
            {"install_logs", logs_copy()}};
    if (current_dep_id)
      d["current_dep_id"] = *current_dep_id;
    if (capability)
      d["capability"] = *capability;
    return d;
  }

  oj panels(const std::string &status) const {
    return install_routes::install_detail_panels(dep_id, label, status, kind,
                                                 "");
  }

  void update(const std::optional<double> &progress, const std::string &message,
              const std::string &panel) {
    update_running_task(task_id, progress, message, detail(), panels(panel));
  }

  void complete(const std::string &status, const std::string &message,
                const std::optional<std::string> &panel) {
    TaskCompletion done;
    done.status = status;
    done.message = message;
    if (panel)
      done.detail_panels = panels(*panel);
    task_queue().complete_task(task_id, done);
  }
};

oj log_field(const oj &data, const char *key) {
  auto it = data.find(key);
  return it == data.end() ? oj(nullptr) : *it;
}

// (installing thread) One installer event into the logs, then the task on the
// loop.
void on_install_event(const std::shared_ptr<KindRun> &run, const oj &event) {
  if (!event.is_object())
    return;
  auto data_it = event.find("data");
  if (data_it == event.end() || !data_it->is_object())
    return;
  const oj &data = *data_it;
  std::string dependency_id = dep_text(data, "dependency_id");
  std::string label = dep_text(data, "label");
  oj entry = {
      {"ts", epoch_seconds()},
      {"runtime", run->kind},
      {"dependency_id", dependency_id.empty() ? run->dep_id : dependency_id},
      {"label", label.empty() ? run->label : label}};
  for (const char *key :
       {"kind", "status", "step", "total_steps", "description", "command",
        "stdout", "stderr", "message", "prompt"})
    entry[key] = log_field(data, key);
  {
    std::lock_guard lock(run->logs_mutex);
    run->logs.push_back(entry);
    if (run->logs.size() > KIND_INSTALL_LOG_LIMIT)
      run->logs.erase(
          run->logs.begin(),
          run->logs.begin() +
              static_cast<long>(run->logs.size() - KIND_INSTALL_LOG_LIMIT));
  }
  const std::string kind = dep_text(data, "kind");
  const std::string status = dep_text(data, "status");
  std::string message = dep_text(data, "message");
  if (message.empty())
    message = dep_text(data, "description");
  if (message.empty())
    message = "正在安装 " + run->label;
  if (kind == "stdin_request" && !dep_text(data, "prompt").empty())
    message = dep_text(data, "prompt");
  const bool failed =
      status.size() >= 6 && status.compare(status.size() - 6, 6, "failed") == 0;
  const std::string level = kind == "stdin_request" ? "warn"
                            : failed                ? "error"
                                                    : "info";
  oj log_data = {{"runtime", run->kind},
                 {"dep_id", run->dep_id},
                 {"event_kind", kind},
                 {"status", status}};
  task_queue().run_threadsafe(
      [run, message, level, log_data](TaskQueueManager &box) {
        run->update(std::nullopt, message, "安装中");
        box.append_task_log(run->task_id, level, message, log_data);
      });
}

// (loop) The re-check after the installs: success only when the provider
// reports every target installed.
http::Task<void> verify_kind_run(std::shared_ptr<KindRun> run) {
  TaskQueueManager &box = task_queue();
  box.update_task_step(run->task_id, "install", "success",
                       std::string("安装命令执行完成"), 0.9);
  box.update_task_step(run->task_id, "verify", "running",
                       std::string("正在复检运行时依赖"), 0.95);
  std::optional<RuntimeCapability> cap =
      co_await check_capability(run->provider);
  // Without an answer nothing is proven installed: every target counts as still
  // missing.
  std::vector<std::string> still_missing;
  std::string first_message;
  for (const auto &id : run->targets) {
    const RuntimeDependency *dep = cap ? find_dependency(*cap, id) : nullptr;
    if (dep && dep->installed)
      continue;
    if (cap && !dep)
      continue; // the check no longer looks at it
    still_missing.push_back(id);
    if (first_message.empty())
      first_message =
          dep ? (dep->message.empty() ? dep->label : dep->message) : id;
  }
  if (cap)
    run->capability = capability_detail(*cap);
  run->current_dep_id.reset();
  TaskUpdate u;
  u.detail = run->detail();
  u.detail_panels = run->panels("已完成");
  box.update_task(run->task_id, u);
  if (!still_missing.empty()) {
    run->complete("needs_attention",
                  "安装命令已执行，但运行时复检未通过：" + first_message,
                  "已完成");
  } else {
    box.update_task_step(run->task_id, "verify", "success",
                         std::string("运行时复检通过"), 1.0);
    run->complete("success", run->label + " 安装完成，运行时复检通过",
                  "已完成");
  }
}

http::Task<void> run_kind_plans(std::shared_ptr<KindRun> run) {
  TaskQueueManager &box = task_queue();
  try {
    ri::RuntimeInstallerOptions options;
    std::weak_ptr<KindRun> weak = run;
    options.on_event = [weak](oj event) {
      if (auto r = weak.lock())
        on_install_event(r, event);
    };
    options.cancel = run->cancel;
    for (const auto &[id, plan] : run->plans)
      options.env_dependency_ids.push_back(id);
    auto installer = std::make_shared<ri::RuntimeInstaller>(std::move(options));
    run->holder->set(installer);
    box.update_task_step(run->task_id, "prepare", "success",
                         std::string("安装计划已启动"), 0.1);
    box.update_task_step(run->task_id, "install", "running",
                         "正在安装 " + run->label, 0.1);

    std::set<std::string> done;
    std::shared_ptr<RuntimeProvider> provider = run->provider;
    AfterInstall after = [provider]() -> http::Task<void> {
      co_await check_capability(provider);
    };
    InstalledTest installed = [provider](std::string id) -> http::Task<bool> {
      std::optional<RuntimeCapability> cap =
          co_await check_capability(provider);
      const RuntimeDependency *dep = cap ? find_dependency(*cap, id) : nullptr;
      co_return dep && dep->installed;
    };
    const size_t n = run->targets.size();
    bool tree_failed = false;
    for (size_t i = 0; i < n; ++i) {
      const std::string &id = run->targets[i];
      if (run->cancel->is_set())
        throw ri::InstallCancelledError("安装已取消");
      run->current_dep_id = id;
      run->update(
          std::min(0.9, 0.1 + static_cast<double>(i) /
                                  static_cast<double>(std::max<size_t>(n, 1)) *
                                  0.75),
          "正在安装 " + id, "安装中");
      std::vector<std::string> visiting;
      ri::InstallResult result = co_await install_runtime_plan_tree(
          id, run->plans, installer, visiting, done, after, installed);
      co_await check_capability(provider);
      if (!result.success) {
        const std::string message =
            result.message.empty() ? id + " 安装失败" : result.message;
        box.update_task_step(run->task_id, "install", "failed", message);
        TaskUpdate u;
        u.detail = run->detail();
        u.detail_panels = run->panels("失败");
        box.update_task(run->task_id, u);
        run->complete("needs_attention", message, "失败");
        tree_failed = true;
        break;
      }
    }
    if (!tree_failed)
      co_await verify_kind_run(run);
  } catch (const ri::InstallCancelledError &) {
    const std::string text = run->label + " 已取消";
    box.update_task_step(run->task_id, "install", "cancelled", text);
    run->complete("cancelled", text, std::nullopt);
  } catch (const std::exception &e) {
    dependency_install_log()->warn("install of {} ({}) failed: {}", run->dep_id,
                                   run->kind, e.what());
    box.fail_task(run->task_id, e.what());
  }
  run->holder->set(nullptr);
  runtime_task_cancel_registry().unregister_cancel_handler(run->task_id);
  runtime_task_cancel_registry().unregister_stdin_handler(run->task_id);
}

http::Task<bool> send_kind_input(std::shared_ptr<ri::InstallerHolder> holder,
                                 std::string input) {
  std::shared_ptr<ri::RuntimeInstaller> installer = holder->get();
  if (!installer)
    co_return false;
  auto send = [installer, input] { return installer->send_stdin(input); };
  co_return co_await http::run_blocking(send);
}

http::Task<http::Response>
start_kind_plans(InstallRequest body, std::string kind,
                 std::map<std::string, ri::InstallPlan> plans,
                 std::shared_ptr<RuntimeProvider> provider) {
  auto run = std::make_shared<KindRun>();
  run->kind = kind;
  run->dep_id = body.dependency_id;
  run->provider = provider;
  if (is_batch_id(body.dependency_id)) {
    std::optional<RuntimeCapability> cap = co_await check_capability(provider);
    if (!cap)
      throw http::HttpError(503, "运行时能力检测失败");
    for (const auto &dep : cap->missing)
      if (!dep.installed && dep.install_mode == "auto" && plans.count(dep.id))
        run->targets.push_back(dep.id);
    if (run->targets.empty())
      co_return http::Response::json(
          install_response(true, "没有需要自动安装的缺失依赖", nullptr));
    run->label = missing_batch_label(kind);
  } else {
    run->targets = {body.dependency_id};
    run->label = plans.at(body.dependency_id).label;
  }
  run->plans = std::move(plans);

  TaskQueueManager &box = task_queue();
  TaskCreation creation = box.create_or_get_task(
      install_task_request(body, kind, run->label,
                           oj{{"dep_id", run->dep_id},
                              {"runtime", kind},
                              {"target_dep_ids", run->targets}}));
  if (!creation.created) {
    co_return http::Response::json(install_response(
        true, run->label + " 安装任务已在运行", creation.task));
  }
  run->task_id = creation.id();
  const std::string starting = "正在启动 " + run->label + " 安装";
  TaskUpdate u;
  u.status = "running";
  u.progress = 0.02;
  u.message = starting;
  u.detail = oj{{"dep_id", run->dep_id},
                {"runtime", kind},
                {"target_dep_ids", run->targets},
                {"install_logs", oj::array()}};
  u.detail_panels = run->panels("启动中");
  box.update_task(run->task_id, u);
  box.update_task_step(run->task_id, "prepare", "running",
                       "正在准备 " + run->label + " 安装", 0.02);

  RuntimeTaskCancelRegistry &handlers = runtime_task_cancel_registry();
  handlers.register_cancel_handler(
      run->task_id, [cancel = run->cancel, holder = run->holder] {
        cancel->set();
        if (auto installer = holder->get())
          installer->cancel_current_process();
      });
  handlers.register_stdin_handler(
      run->task_id, [holder = run->holder](std::string input) {
        return send_kind_input(holder, std::move(input));
      });
  http::spawn(run_kind_plans(run));
  std::optional<oj> task = box.get_task(run->task_id);
  co_return http::Response::json(install_response(
      true, run->label + " 安装已启动", task ? *task : creation.task));
}

// ---- installer jobs ----

namespace installer_jobs = runtime_installer_service;

// One install of a dependency only the desktop installer knows, mirrored
// from its job. Loop only.
struct JobRun {
  std::string task_id;
  std::string kind;
  std::string dep_id;
  std::string label;
  std::shared_ptr<RuntimeProvider> provider; // null: none registered
  std::shared_ptr<ri::InstallCancelEvent> cancel =
      std::make_shared<ri::InstallCancelEvent>();
  std::string job_id; // once the job started
  oj snapshot;        // the last one taken
  oj logs = oj::array();
  std::optional<oj> capability;
  int ticks = 0;

  oj detail() const {
    oj d = oj::object();
    if (!job_id.empty())
      d["job_id"] = job_id;
    d["dep_id"] = dep_id;
    d["runtime"] = kind;
    if (!snapshot.is_null())
      d["install_job"] = snapshot;
    d["install_logs"] = logs;
    if (capability)
      d["capability"] = *capability;
    return d;
  }

  oj panels(const std::string &status) const {
    return install_routes::install_detail_panels(dep_id, label, status, kind,
                                                 job_id);
  }

  void update(const std::optional<double> &progress, const std::string &message,
              const std::string &panel) const {
    update_running_task(task_id, progress, message, detail(), panels(panel));
  }

  void update_detail() const {
    TaskUpdate u;
    u.detail = detail();
    task_queue().update_task(task_id, u);
  }

  void complete(const std::string &status, const std::string &message) const {
    TaskCompletion done;
    done.status = status;
    done.message = message;
    task_queue().complete_task(task_id, done);
  }

  void cancelled() const {
    const std::string text = label + " 已取消";
    task_queue().update_task_step(task_id, "install", "cancelled", text);
    update_detail();
    complete("cancelled", text);
  }
};

// The job's task logs, else the logs rebuilt from its cached events.
oj job_logs(const oj &snapshot, const std::string &job_id) {
  auto it = snapshot.find("task_logs");
  if (it != snapshot.end() && it->is_array() && !it->empty())
    return *it;
  return install_routes::_install_logs_from_cached_events(
      cli_task_manager().get_cached_events(job_id,
                                           installer_jobs::INSTALL_TASK_TYPE),
      true);
}

// How a job start ended when it did not start.
struct JobStart {
  oj job;
  std::string refusal; // "", "unknown", "prerequisites", "running", "error"
  std::string text;
  std::vector<std::string> missing;
};

JobStart start_job(const std::string &dep_id) {
  JobStart out;
  try {
    out.job = installer_jobs::start_install(dep_id);
  } catch (const installer_jobs::UnknownInstallPlanError &e) {
    out.refusal = "unknown";
    out.text = e.what();
  } catch (const installer_jobs::PrerequisiteMissingError &e) {
    out.refusal = "prerequisites";
    out.missing = e.missing;
  } catch (const installer_jobs::InstallAlreadyRunningError &e) {
    out.refusal = "running";
    out.text = e.what();
  } catch (const std::exception &e) {
    out.refusal = "error";
    out.text = e.what();
  }
  return out;
}

std::string joined_ids(const std::vector<std::string> &ids) {
  std::string text;
  for (const auto &id : ids)
    text += (text.empty() ? "" : ", ") + id;
  return "[" + text + "]";
}

// (loop) The re-check after a completed job: the dependency is still missing
// when the provider lists it as required and not installed. Without a provider
// or an answer nothing proves the install, and the task needs attention.
http::Task<void> verify_job_run(std::shared_ptr<JobRun> run) {
  TaskQueueManager &box = task_queue();
  box.update_task_step(run->task_id, "install", "success",
                       std::string("安装命令执行完成"), 0.9);
  box.update_task_step(run->task_id, "verify", "running",
                       std::string("正在复检运行时依赖"), 0.95);
  std::optional<std::string> failure;
  if (!run->provider) {
    failure = "运行时 " + run->kind + " 未注册，无法复检";
  } else {
    std::optional<RuntimeCapability> cap =
        co_await check_capability(run->provider);
    if (!cap) {
      failure = "运行时能力检测失败";
    } else {
      run->capability = capability_detail(*cap);
      const RuntimeDependency *dep = find_dependency(*cap, run->dep_id);
      if (dep && dep->required && !dep->installed)
        failure = dep->message.empty() ? dep->label : dep->message;
    }
  }
  run->update_detail();
  if (failure) {
    run->complete("needs_attention",
                  "安装命令已执行，但运行时复检未通过：" + *failure);
  } else {
    box.update_task_step(run->task_id, "verify", "success",
                         std::string("运行时复检通过"), 1.0);
    run->complete("success", run->label + " 安装完成，运行时复检通过");
  }
}

// (loop) Starts the job and mirrors it into the task until it ends.
http::Task<void> follow_job_run(std::shared_ptr<JobRun> run) {
  TaskQueueManager &box = task_queue();
  const std::string installing = "正在安装 " + run->label;
  const std::string dep_id = run->dep_id;
  auto start = [dep_id] { return start_job(dep_id); };
  JobStart started = co_await http::run_blocking(start);
  if (started.refusal == "unknown") {
    box.fail_task(run->task_id, "未找到依赖 '" + dep_id + "' 的安装计划");
    co_return;
  }
  if (started.refusal == "prerequisites") {
    run->complete("needs_attention",
                  "前置依赖未就绪: " + joined_ids(started.missing));
    co_return;
  }
  if (started.refusal == "running") {
    run->complete("needs_attention", started.text);
    co_return;
  }
  if (!started.refusal.empty()) {
    box.fail_task(run->task_id, started.text);
    co_return;
  }
  run->job_id = dep_text(started.job, "job_id");
  if (run->cancel->is_set())
    installer_jobs::cancel_install(run->job_id);
  installer_jobs::bind_task_queue_task(run->job_id, run->task_id);
  box.update_task_step(run->task_id, "prepare", "success",
                       std::string("安装计划已启动"), 0.1);
  run->update(0.1, installing, "安装中");
  box.update_task_step(run->task_id, "install", "running", installing, 0.1);
  while (true) {
    co_await http::sleep_for(install_routes::install_follow_interval());
    std::optional<oj> snapshot = installer_jobs::get_job(run->job_id);
    if (!snapshot) {
      box.fail_task(run->task_id, "安装任务异常丢失");
      co_return;
    }
    run->snapshot = *snapshot;
    run->logs = job_logs(*snapshot, run->job_id);
    const std::string status = dep_text(*snapshot, "status");
    if (status == "running") {
      ++run->ticks;
      const double progress = std::min(0.9, 0.1 + run->ticks * 0.03);
      run->update(progress, installing, "安装中");
      box.update_task_step(run->task_id, "install", "running", std::nullopt,
                           progress);
      continue;
    }
    if (status == "completed") {
      co_await verify_job_run(run);
    } else if (status == "cancelled") {
      run->cancelled();
    } else {
      std::string error = dep_text(*snapshot, "error");
      if (error.empty())
        error = "安装失败";
      box.update_task_step(run->task_id, "install", "failed", error);
      run->update_detail();
      run->complete("needs_attention", error);
    }
    co_return;
  }
}

http::Task<void> sync_job_run(std::shared_ptr<JobRun> run) {
  try {
    co_await http::sleep_for(std::chrono::milliseconds(50));
    if (run->cancel->is_set())
      run->cancelled();
    else
      co_await follow_job_run(run);
  } catch (const std::exception &e) {
    dependency_install_log()->warn("install job of {} ({}) failed: {}",
                                   run->dep_id, run->kind, e.what());
    task_queue().fail_task(run->task_id, e.what());
  }
  runtime_task_cancel_registry().unregister_cancel_handler(run->task_id);
}

http::Task<http::Response>
start_installer_job(InstallRequest body, std::string kind, std::string label,
                    std::shared_ptr<RuntimeProvider> provider) {
  auto run = std::make_shared<JobRun>();
  run->kind = kind;
  run->dep_id = body.dependency_id;
  run->label = label;
  run->provider = std::move(provider);
  TaskQueueManager &box = task_queue();
  TaskCreation creation = box.create_or_get_task(install_task_request(
      body, kind, label, oj{{"dep_id", run->dep_id}, {"runtime", kind}}));
  if (!creation.created) {
    co_return http::Response::json(
        install_response(true, label + " 安装任务已在运行", creation.task));
  }
  run->task_id = creation.id();
  run->update(0.02, "正在启动 " + label + " 安装", "启动中");
  box.update_task_step(run->task_id, "prepare", "running",
                       "正在准备 " + label + " 安装", 0.02);
  // Until the job's id is in the task's detail the task box reaches the job
  // through this handler; from then on it cancels the job itself.
  std::weak_ptr<JobRun> weak = run;
  runtime_task_cancel_registry().register_cancel_handler(run->task_id, [weak] {
    std::shared_ptr<JobRun> r = weak.lock();
    if (!r)
      return;
    r->cancel->set();
    if (!r->job_id.empty())
      installer_jobs::cancel_install(r->job_id);
  });
  http::spawn(sync_job_run(run));
  std::optional<oj> task = box.get_task(run->task_id);
  co_return http::Response::json(
      install_response(true, "安装任务已启动", task ? *task : creation.task));
}

// The provider of the kind: under the requested name, else its canonical kind;
// null when none.
std::shared_ptr<RuntimeProvider> provider_of(const std::string &kind,
                                             const std::string &canonical) {
  for (const std::string &name : {kind, canonical}) {
    if (name.empty())
      continue;
    try {
      return runtime_provider_registry().get_provider(name);
    } catch (const RuntimeProviderNotFound &) {
    }
  }
  return nullptr;
}

http::Task<http::Response> install_route(http::Request &req) {
  const std::string kind = req.path_param("kind");
  InstallRequest body = req.json_as<InstallRequest>();
  const std::string canonical = canonical_runtime_kind(kind).value_or(kind);
  std::map<std::string, ri::InstallPlan> plans;
  for (const auto &plan :
       ri::plans_of_kind(ri::active_install_plans(), canonical))
    plans.emplace(plan.dependency_id, plan);
  if (!plans.empty() &&
      (is_batch_id(body.dependency_id) || plans.count(body.dependency_id))) {
    std::shared_ptr<RuntimeProvider> provider = provider_of(kind, canonical);
    if (!provider)
      throw http::HttpError(404, "Provider '" + kind + "' 未注册");
    co_return co_await start_kind_plans(std::move(body), canonical,
                                        std::move(plans), std::move(provider));
  }
  if (std::optional<install_plans::InstallPlan> job_plan =
          install_plans::get_plan(body.dependency_id)) {
    std::string label =
        job_plan->label.empty() ? body.dependency_id : job_plan->label;
    co_return co_await start_installer_job(std::move(body), canonical,
                                           std::move(label),
                                           provider_of(kind, canonical));
  }
  throw http::HttpError(404,
                        "未找到依赖 '" + body.dependency_id + "' 的安装计划");
}

} // namespace

std::string missing_batch_label(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"android", "Android 缺失依赖"},   {"embedded-board", "嵌入式缺失依赖"},
      {"docker", "Docker 缺失依赖"},     {"ios", "iOS 缺失依赖"},
      {"harmony", "HarmonyOS 缺失依赖"}, {"embedded-qemu", "QEMU 缺失依赖"},
      {"fpga-sim", "FPGA 仿真缺失依赖"}, {"fpga-board", "FPGA 板卡缺失依赖"},
      {"hardware", "硬件运行时缺失依赖"}};
  auto it = labels.find(kind);
  return it != labels.end() ? it->second : std::string(kind) + " 缺失依赖";
}

http::Task<ri::InstallResult> install_runtime_plan_tree(
    std::string dependency_id,
    const std::map<std::string, ri::InstallPlan> &plans,
    std::shared_ptr<ri::RuntimeInstaller> installer,
    std::vector<std::string> &visiting, std::set<std::string> &done,
    AfterInstall after_install, InstalledTest is_installed) {
  auto found = plans.find(dependency_id);
  const ri::InstallPlan *plan = found == plans.end() ? nullptr : &found->second;
  const std::string label =
      plan && !plan->label.empty() ? plan->label : dependency_id;
  auto result = [&](bool success, std::string message) {
    ri::InstallResult r;
    r.success = success;
    r.dependency_id = dependency_id;
    r.message = std::move(message);
    return r;
  };
  if (done.count(dependency_id))
    co_return result(true, label + " 已就绪");
  if (is_installed) {
    bool installed = false;
    try {
      installed = co_await is_installed(dependency_id);
    } catch (const std::exception &e) {
      dependency_install_log()->debug("installed test of {} failed: {}",
                                      dependency_id, e.what());
    }
    if (installed) {
      done.insert(dependency_id);
      co_return result(true, label + " 已安装，已跳过");
    }
  }
  if (std::find(visiting.begin(), visiting.end(), dependency_id) !=
      visiting.end()) {
    std::string ids;
    for (const auto &id : visiting)
      ids += id + " -> ";
    co_return result(false, "依赖存在循环: " + ids + dependency_id);
  }
  if (!plan) {
    ri::InstallResult r = result(false, "缺少依赖安装计划: " + dependency_id);
    r.fallback_mode = "manual";
    co_return r;
  }
  if (!plan->post_install_check.empty()) {
    const std::string check = plan->post_install_check;
    auto run_check = [installer, check] {
      return installer->check_installed(check);
    };
    if (co_await http::run_on_own_thread(run_check)) {
      done.insert(dependency_id);
      co_return result(true, label + " 已安装");
    }
  }
  visiting.push_back(dependency_id);
  for (const std::string &prerequisite : plan->dependencies) {
    ri::InstallResult pre = co_await install_runtime_plan_tree(
        prerequisite, plans, installer, visiting, done, after_install,
        is_installed);
    if (!pre.success) {
      visiting.pop_back();
      ri::InstallResult r =
          result(false, "前置依赖 " + prerequisite + " 未完成: " + pre.message);
      r.fallback_mode = pre.fallback_mode.value_or("guided");
      r.fallback_url = pre.fallback_url;
      co_return r;
    }
  }
  visiting.pop_back();
  const ri::InstallPlan plan_copy = *plan;
  auto install = [installer, plan_copy] {
    return installer->install(plan_copy);
  };
  ri::InstallResult installed = co_await http::run_on_own_thread(install);
  if (installed.success) {
    done.insert(dependency_id);
    if (after_install)
      co_await after_install();
  }
  co_return installed;
}

http::Router router() {
  http::Router r("/api/runtime");
  const std::vector<http::Guard> guards = {
      auth::RequireVideruTokenOrLocalOnly("read"),
      auth::RequireVideruTokenOrLocalOnly("operate")};
  r.post("/providers/{kind}/install", install_route, guards);
  return r;
}

} // namespace quorvanel::runtime_dependency_install
