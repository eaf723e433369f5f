#include "backend/builds/runtime_job_routes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/launch_orchestrator.h"
#include "backend/runtime/runtime_prepare.h"
#include "backend/runtime/runtime_task_cancel.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::runtime_job_routes {

namespace {

using oj = nlohmann::ordered_json;
namespace ri = runtime_install;

std::shared_ptr<spdlog::logger> runtime_job_log() {
  static auto instance = get_logger("runtime_job_routes");
  return instance;
}

std::string body_text(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string job_text(const oj& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json request_body(http::Request& req) {
  if (req.body.empty()) return nlohmann::json::object();
  return req.json();
}

// The folder given, else the registered project's `path`; empty when neither names one.
http::Task<std::string> resolve_project_path(std::string given, std::string project_id) {
  if (!given.empty() || project_id.empty()) co_return given;
  auto lookup = [project_id]() -> std::string {
    try {
      auto record = project_data::get_project(project_id);
      return record ? job_text(*record, "path") : std::string();
    } catch (const std::exception&) {
      return {};
    }
  };
  co_return co_await http::run_blocking(lookup);
}

// One installer event as a task log line: (level, text).
std::pair<std::string, std::string> log_line_of(const oj& event) {
  const oj data = event.is_object() ? event.value("data", oj::object()) : oj::object();
  const std::string kind = job_text(data, "kind");
  const std::string status = job_text(data, "status");
  if (kind == "stdin_request") return {"warning", job_text(data, "prompt")};
  std::string text;
  for (const char* key : {"stdout", "message", "friendly_message", "description"}) {
    text = job_text(data, key);
    if (!text.empty()) break;
  }
  if (text.empty()) text = status;
  const bool failed = status.size() >= 6 && status.compare(status.size() - 6, 6, "failed") == 0;
  return {failed ? "error" : "info", text};
}

// (loop) Runs one preparation as the task's job to its end.
http::Task<void> run_prepare_job(std::string task_id, std::string project_id, std::string project_path,
                                 std::shared_ptr<ri::InstallCancelEvent> cancel,
                                 std::shared_ptr<ri::InstallerHolder> holder) {
  TaskQueueManager& box = task_queue();
  box.update_task_step(task_id, "detect", "running", std::string("正在检测运行时环境"), 0.05);
  ri::PrepareOptions options;
  options.project_id = project_id;
  options.cancel = cancel;
  options.holder = holder;
  options.on_progress = [task_id](const oj& snapshot) {
    if (!snapshot.contains("total_providers")) return;
    const double total = std::max(1.0, snapshot.value("total_providers", 1.0));
    const bool provider_done = snapshot.value("current_dependency", oj()).is_null();
    const double done = snapshot.value("current_index", 1.0) - (provider_done ? 0.0 : 1.0);
    TaskUpdate update;
    update.progress = std::clamp(done / total, 0.05, 0.95);
    update.message = "正在准备 " + job_text(snapshot, "current_kind");
    task_queue().update_task(task_id, update);
  };
  options.on_install_event = [task_id](oj event) {
    auto [level, text] = log_line_of(event);
    // Every line is logged; the message follows the steps and prompts, not each output line,
    // so that a chatty install does not flood the box's listeners.
    const bool output_line = event.value("data", oj::object()).value("status", "") == "command-output";
    task_queue().run_threadsafe([task_id, level = level, text = text, event, output_line](TaskQueueManager& q) {
      q.append_task_log(task_id, level, text, event.value("data", oj::object()));
      if (output_line) return;
      TaskUpdate update;
      update.message = text;
      q.update_task(task_id, update);
    });
  };
  std::optional<oj> final_status;
  std::string error;
  bool cancelled = false;
  try {
    final_status = co_await ri::prepare_runtime_environment(project_path, options);
  } catch (const ri::InstallCancelledError&) {
    cancelled = true;
  } catch (const std::exception& e) {
    error = e.what();
    runtime_job_log()->warn("runtime prepare failed for {}: {}", project_id.empty() ? project_path : project_id, error);
  }
  runtime_task_cancel_registry().unregister_cancel_handler(task_id);
  runtime_task_cancel_registry().unregister_stdin_handler(task_id);
  if (cancelled) {
    TaskCompletion done;
    done.status = "cancelled";
    done.message = "运行时依赖安装已取消";
    box.complete_task(task_id, done);
    co_return;
  }
  if (!final_status) {
    if (error.empty()) error = "运行时环境准备失败";
    auto record = [project_path, project_id, error] {
      try {
        ri::record_prepare_failure(project_path, project_id, error);
      } catch (const std::exception& e) {
        runtime_job_log()->warn("prepare-status of {} not written: {}", project_path, e.what());
      }
    };
    co_await http::run_blocking(record);
    box.fail_task(task_id, error);
    co_return;
  }
  const std::string status = job_text(*final_status, "status");
  box.update_task_step(task_id, "install", "success", std::nullopt);
  TaskUpdate detail;
  detail.detail = oj{{"prepare_status", *final_status}};
  box.update_task(task_id, detail);
  TaskCompletion done;
  if (status == "pending-env" || status == "missing-deps" || status == "needs-user-action" ||
      status == "unsupported-platform") {
    done.status = "needs_attention";
    done.message = "运行时环境需要处理: " + status;
  } else {
    box.update_task_step(task_id, "verify", "success", std::string("运行时环境已就绪"), 1.0);
    done.message = "运行时环境已就绪";
  }
  box.complete_task(task_id, done);
}

// The typed line goes to the preparation's current installer; never logged.
http::Task<bool> send_prepare_input(std::shared_ptr<ri::InstallerHolder> holder, std::string input) {
  std::shared_ptr<ri::RuntimeInstaller> installer = holder->get();
  if (!installer) co_return false;
  auto send = [installer, input] { return installer->send_stdin(input); };
  co_return co_await http::run_blocking(send);
}

http::Task<http::Response> start_prepare_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const nlohmann::json body = request_body(req);
  const std::string path = co_await resolve_project_path(body_text(body, "project_path"), project_id);
  if (path.empty()) throw http::HttpError(404, "项目不存在");
  oj started = co_await prepare_runtime(project_id, path);
  co_return http::Response::json(oj{{"ok", true}, {"task", started["task"]}, {"status", started["status"]}});
}

http::Task<http::Response> prepare_status_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const std::string path = co_await resolve_project_path(req.query_param("project_path").value_or(""), project_id);
  if (path.empty()) throw http::HttpError(404, "项目不存在");
  auto load = [path] { return ri::load_prepare_status(path); };
  co_return http::Response::json(co_await http::run_blocking(load));
}

http::Task<http::Response> launch_route(http::Request& req) {
  const nlohmann::json body = request_body(req);
  const std::string project_id = body_text(body, "project_id");
  const std::string kind = body_text(body, "provider_kind");
  const std::string path = co_await resolve_project_path(body_text(body, "project_path"), project_id);
  if (path.empty()) throw http::HttpError(400, "project_path 未提供且无法从 project_id 解析");
  std::optional<std::string> target_id, artifact;
  if (auto t = body_text(body, "target_id"); !t.empty()) target_id = t;
  if (auto a = body_text(body, "artifact_path"); !a.empty()) artifact = a;
  nlohmann::json build_config = body.is_object() ? body.value("build_config", nlohmann::json::object()) : nlohmann::json::object();
  LaunchOptions options;
  options.project_id = project_id;
  LaunchOrchestrator orchestrator(kind, path, options);
  RuntimeLaunchResult result = co_await orchestrator.launch(target_id, artifact, build_config);
  if (!result.success) {
    throw http::HttpError::with_ordered_json(
        422, oj{{"message", result.message},
                {"phase", result.phase},
                {"target_id", result.target_id ? oj(*result.target_id) : oj()}});
  }
  co_return http::Response::json(oj{{"success", true},
                                    {"session_id", result.session_id ? oj(*result.session_id) : oj()},
                                    {"target_id", result.target_id ? oj(*result.target_id) : oj()},
                                    {"message", result.message}});
}

}  // namespace

http::Task<oj> prepare_runtime(std::string project_id, std::string project_path) {
  const std::string path = project_path;
  auto load = [path] { return ri::load_prepare_status(path); };

  TaskQueueManager& box = task_queue();
  if (auto active = box.find_active_task_id(project_id, "runtime_prepare")) {
    oj status = co_await http::run_blocking(load);
    co_return oj{{"scheduled", false}, {"task", box.get_task(*active).value_or(oj())}, {"status", status}};
  }
  NewTask request;
  request.project_id = project_id;
  request.project_name = project_id;
  request.type = "runtime_prepare";
  request.cancelable = true;
  request.variables = oj{{"project_id", project_id}, {"project_name", project_id}};
  TaskCreation creation = box.create_or_get_task(request);
  const std::string task_id = creation.id();

  auto cancel = std::make_shared<ri::InstallCancelEvent>();
  auto holder = std::make_shared<ri::InstallerHolder>();
  RuntimeTaskCancelRegistry& handlers = runtime_task_cancel_registry();
  handlers.register_cancel_handler(task_id, [cancel, holder] {
    cancel->set();
    if (auto installer = holder->get()) installer->cancel_current_process();
  });
  handlers.register_stdin_handler(task_id,
                                  [holder](std::string input) { return send_prepare_input(holder, std::move(input)); });
  http::spawn(run_prepare_job(task_id, project_id, path, cancel, holder));
  oj status = co_await http::run_blocking(load);
  co_return oj{{"scheduled", true}, {"task", box.get_task(task_id).value_or(creation.task)}, {"status", status}};
}

http::Router router() {
  http::Router r("/api/runtime");
  const std::vector<http::Guard> read = {auth::RequireVideruTokenOrLocalOnly("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  r.post("/prepare/{project_id}", start_prepare_route, operate);
  r.get("/prepare/{project_id}/status", prepare_status_route, read);
  r.post("/launch", launch_route, operate);
  return r;
}

}  // namespace quorvanel::runtime_job_routes
