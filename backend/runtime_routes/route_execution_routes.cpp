#include "backend/runtime_routes/route_execution_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/response.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel::route_execution_routes {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> route_execution_log() {
  static auto instance = get_logger("route_execution");
  return instance;
}

constexpr int kFailedStartLogLines = 50;


struct ExecuteRouteRequest {
  std::string action = "full";
  std::optional<std::string> target_id;
  void read(http::JsonReader& r) {
    r.optional("action", action);
    r.optional("target_id", target_id);
  }
};

// The answer record; the fields not given keep their defaults.
struct ExecuteRouteResponse {
  std::string status;
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> target_id;
  ojson blocking_items = ojson::array();
  std::vector<std::string> artifacts;
  std::vector<std::string> logs;
  std::optional<std::string> build_log_path;

  ojson to_json() const {
    ojson out{{"status", status},
              {"message", message},
              {"session_id", session_id ? ojson(*session_id) : ojson()},
              {"blocking_items", blocking_items},
              {"artifacts", artifacts},
              {"logs", logs},
              {"build_log_path", build_log_path ? ojson(*build_log_path) : ojson()}};
    if (target_id) out["target_id"] = *target_id;
    return out;
  }
};

ExecuteRouteResponse blocked(std::string message, ojson items) {
  ExecuteRouteResponse out;
  out.status = "env_blocked";
  out.message = std::move(message);
  out.blocking_items = std::move(items);
  return out;
}

ExecuteRouteResponse failed(std::string status, std::string message) {
  ExecuteRouteResponse out;
  out.status = std::move(status);
  out.message = std::move(message);
  return out;
}

// The project folder and its run plan (nullopt: none).
struct PlanLookup {
  fs::path dir;
  std::optional<ojson> plan;
};

http::Task<PlanLookup> project_plan(std::string project_id) {
  auto load = [project_id]() -> std::optional<PlanLookup> {
    std::optional<ojson> record = get_project_by_id(project_id);
    if (!record) return std::nullopt;
    PlanLookup out{fs::path(text_field(*record, "path")), std::nullopt};
    out.plan = load_run_plan(out.dir);
    return out;
  };
  std::optional<PlanLookup> found = co_await http::run_blocking(load);
  if (!found) throw http::HttpError(404, "项目不存在");
  co_return *found;
}

ojson plan_routes(const ojson& plan) {
  for (const char* key : {"routes", "entrypoints"})
    if (plan.contains(key) && plan[key].is_array() && !plan[key].empty()) return plan[key];
  return ojson::array();
}

http::Task<http::Response> list_routes(http::Request& req) {
  PlanLookup found = co_await project_plan(req.path_param("project_id"));
  if (!found.plan) co_return http::Response::json(ojson{{"routes", ojson::array()}, {"status", "no_config"}});
  const ojson& plan = *found.plan;
  std::string status = text_field(plan, "status");
  co_return http::Response::json(ojson{{"routes", plan_routes(plan)},
                                       {"default_route", plan.contains("default_entrypoint") ? plan["default_entrypoint"] : ojson()},
                                       {"status", status.empty() ? "unknown" : status}});
}

ojson object_or_empty(const ojson& route, const char* key) {
  return route.contains(key) && route[key].is_object() && !route[key].empty() ? route[key] : ojson();
}

// Builds the route's artifact; the failure answer, or nullopt with the artifact path set.
http::Task<std::optional<ExecuteRouteResponse>> build_route(const ojson& route, const fs::path& dir, RuntimeSpec& spec,
                                                            bool build_only, ExecuteRouteResponse& success) {
  const std::string kind = text_field(route, "build_kind");
  std::string source_root = text_field(route, "source_root");
  if (source_root.empty()) source_root = ".";
  std::unique_ptr<BuildPipeline> pipeline;
  try {
    pipeline = get_pipeline(kind);
  } catch (const PipelineNotRegisteredError&) {
    co_return failed("error", "构建管线 '" + kind + "' 未注册");
  }
  json config = json::object();
  const ojson profile = object_or_empty(route, "embedded_profile");
  config["chip"] = profile.is_object() && profile.contains("chip") ? json(profile["chip"]) : json("esp32");
  if (route.contains("build_config") && route["build_config"].is_object())
    for (auto it = route["build_config"].begin(); it != route["build_config"].end(); ++it) config[it.key()] = json(it.value());
  BuildSpec build;
  build.source_path = (dir / source_root).lexically_normal();
  build.config = std::move(config);
  std::shared_ptr<BuildPipeline> shared(std::move(pipeline));
  auto run = [shared, build] { return shared->build(build); };
  BuildResult result = co_await http::run_on_own_thread(run);
  if (result.status != BuildStatus::success) {
    ExecuteRouteResponse out = failed("build_failed", "构建失败: " + result.message.value_or(""));
    if (result.log_path) out.logs.push_back(*result.log_path);
    co_return out;
  }
  if (result.artifact_path) spec.artifact_path = result.artifact_path;
  if (build_only) {
    success.status = "build_success";
    success.message = "构建成功";
    if (result.artifact_path) success.artifacts.push_back(*result.artifact_path);
    success.build_log_path = result.log_path;
  }
  co_return std::nullopt;
}

http::Task<ExecuteRouteResponse> execute_route(std::string project_id, ojson route, fs::path dir, ExecuteRouteRequest request) {
  const std::string kind = text_field(route, "provider");
  const std::string& action = request.action;
  const bool build_only = action == "build_only";
  if (action != "full" && !build_only && action != "deploy_only" && action != "monitor_only")
    co_return failed("error", "未知 action: " + action);

  std::shared_ptr<RuntimeProvider> provider;
  try {
    provider = runtime_provider_registry().get_provider(kind);
  } catch (const RuntimeProviderNotFound&) {
    co_return blocked("Provider '" + kind + "' 未注册或不可用",
                      ojson::array({ojson{{"label", "缺少 " + kind + " 运行时支持"}, {"action", "install_provider"}}}));
  }
  RuntimeCapability capability = co_await provider->check_capability(RuntimeOptions::object());
  if (!capability.ready) {
    ojson items = ojson::array();
    for (const auto& dep : capability.missing)
      if (dep.required && !dep.installed)
        items.push_back(ojson{{"label", dep.label}, {"action", "install_dependency"}, {"dependency_id", dep.id}});
    if (items.empty())
      for (const auto& warning : capability.warnings) items.push_back(ojson{{"label", warning}});
    co_return blocked("运行环境未就绪", std::move(items));
  }
  std::vector<RuntimeTarget> targets = co_await provider->discover_targets(RuntimeOptions::object());
  std::optional<RuntimeTarget> target;
  if (request.target_id) {
    for (const auto& t : targets)
      if (t.id == *request.target_id) target = t;
    if (!target)
      co_return blocked("指定设备 '" + *request.target_id + "' 未找到",
                        ojson::array({ojson{{"label", "设备未连接"}, {"action", "detect_device"}}}));
  } else {
    for (const auto& t : targets)
      if (t.connected) {
        target = t;
        break;
      }
  }
  if (!target && text_field(route, "target_policy") == "physical_required")
    co_return blocked("需要物理设备但未检测到", ojson::array({ojson{{"label", "未检测到设备"}, {"action", "detect_device"}}}));
  if (!target && !targets.empty()) target = targets.front();
  if (!target) target = RuntimeTarget{.id = kind + "-default", .name = kind + " default", .kind = kind, .connected = true};

  RuntimeSpec spec;
  spec.project_path = dir.string();
  ojson config = object_or_empty(route, "embedded_profile");
  if (config.is_null()) config = object_or_empty(route, "build_config");
  spec.build_config = config.is_object() ? json(config) : json::object();
  if (!spec.build_config.contains("project_id")) spec.build_config["project_id"] = project_id;

  ExecuteRouteResponse success;
  success.status = build_only ? "build_success" : "running";
  success.message = build_only ? "构建成功" : "运行中";
  if (!text_field(route, "build_kind").empty() && (action == "full" || build_only)) {
    std::optional<ExecuteRouteResponse> failure = co_await build_route(route, dir, spec, build_only, success);
    if (failure) co_return *failure;
    if (build_only) co_return success;
  }

  std::shared_ptr<RuntimeSession> session;
  try {
    RuntimeEventCallback no_events;
    std::unique_ptr<RuntimeSession> created = co_await provider->create_session(*target, spec, no_events);
    session = std::move(created);
  } catch (const std::exception& e) {
    co_return failed("error", std::string("创建运行会话失败: ") + e.what());
  }
  std::optional<std::string> start_error;
  try {
    HealthResult health = co_await session->start();
    if (!health.healthy) {
      ExecuteRouteResponse out = failed(build_only ? "build_failed" : "flash_failed", health.message.value_or("启动失败"));
      if (out.message.empty()) out.message = "启动失败";
      std::optional<std::string> main_stream;
      out.logs = co_await session->logs(main_stream, kFailedStartLogLines);
      // Whatever the failed start took (a device lease, a serial port) is given back now.
      co_await session->stop();
      co_return out;
    }
  } catch (const std::exception& e) {
    start_error = e.what();
  }
  if (start_error) {
    try {
      co_await session->stop();
    } catch (const std::exception& stop_error) {
      route_execution_log()->warn("stopping the failed {} session on {} failed: {}", kind, target->id, stop_error.what());
    }
    co_return failed("error", "执行失败: " + *start_error);
  }
  SessionRegistry& sessions = get_session_registry();
  SessionEntry entry = sessions.register_session(session, kind, target->id, project_id);
  sessions.update_state(entry.id, SessionState::kRunning);
  remember_flow_session(entry.id);
  route_execution_log()->info("route {} of {} runs as session {} on {}", text_field(route, "id"), project_id, entry.id,
                              target->id);
  success.session_id = entry.id;
  success.target_id = target->id;
  co_return success;
}

http::Task<http::Response> execute_route_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const std::string route_id = req.path_param("route_id");
  ExecuteRouteRequest request;
  if (!trim(req.body).empty()) request = req.json_as<ExecuteRouteRequest>();
  PlanLookup found = co_await project_plan(project_id);
  if (!found.plan) throw http::HttpError(404, "项目无运行配置");
  std::optional<ojson> route;
  for (const auto& r : plan_routes(*found.plan))
    if (r.is_object() && text_field(r, "id") == route_id) {
      route = r;
      break;
    }
  if (!route) throw http::HttpError(404, "Route '" + route_id + "' 不存在");
  if (text_field(*route, "provider").empty()) throw http::HttpError(422, "Route 缺少 provider 字段");
  ExecuteRouteResponse answer = co_await execute_route(project_id, *route, found.dir, std::move(request));
  co_return http::Response::json(answer.to_json());
}

}  // namespace

http::Router router() {
  http::Router r("/api/runtime");
  r.get("/{project_id}/routes", list_routes, {auth::RequireVideruTokenOrLocalOnly("read")});
  r.post("/{project_id}/routes/{route_id}/execute", execute_route_route, {auth::RequireVideruTokenOrLocalOnly("operate")});
  return r;
}

}  // namespace quorvanel::route_execution_routes
