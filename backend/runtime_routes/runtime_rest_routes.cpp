#include "backend/runtime_routes/runtime_rest_routes.h"

#include <sys/utsname.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/loop_sync.h"
#include "backend/http/query_reader.h"
#include "backend/http/response.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/runtime/preflight/runtime_preflight.h"
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/utf8.h"

namespace quorvanel::runtime_router {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

const NamedLogger runtime_rest_log{"runtime_routes"};

constexpr auto kDockerCheckLimit = 2000ms;
constexpr auto kDockerStatusLimit = 2500ms;


// {os, machine, model}, computed once per process.
ojson system_info() {
  static std::once_flag once;
  static ojson info;
  std::call_once(once, [] {
    std::string os, machine, model;
    struct utsname names {};
    if (uname(&names) == 0) {
      os = names.sysname;
      machine = names.machine;
    }
    try {
      std::error_code ec;
      const fs::path product = "/sys/class/dmi/id/product_name";
      if (fs::exists(product, ec)) model = trim(to_valid_utf8(read_text_file(product).value_or("")));
    } catch (const std::exception& e) {
      runtime_rest_log()->debug("computer model unknown: {}", e.what());
    }
    info = ojson{{"os", os}, {"machine", machine}, {"model", model}};
  });
  return info;
}

struct RuntimeProject {
  std::string id;
  std::string name;
  fs::path path;
};

// The project of the query; 404 "项目不存在", and "项目路径不存在" when `need_folder`.
http::Task<RuntimeProject> runtime_project(std::string project_id, bool need_folder) {
  auto lookup = [project_id, need_folder]() -> std::optional<RuntimeProject> {
    std::optional<ojson> record = get_project_by_id(project_id);
    if (!record) return std::nullopt;
    RuntimeProject project{project_id, text_field(*record, "name"), fs::path(text_field(*record, "path"))};
    std::error_code ec;
    if (need_folder && (project.path.empty() || !fs::is_directory(project.path, ec)))
      throw http::HttpError(404, "项目路径不存在");
    return project;
  };
  std::optional<RuntimeProject> project = co_await http::run_blocking(lookup);
  if (!project) throw http::HttpError(404, "项目不存在");
  co_return *project;
}

std::string required_project_id(http::Request& req) {
  http::QueryReader q(req);
  std::string id = q.required_text("project_id");
  q.check();
  return id;
}

http::Task<json> docker_installed_call() {
  co_return co_await http::run_blocking([] { return check_docker_installed(); });
}

// The container status call, started at once and awaited later.
struct StartedStatusCall {
  std::optional<json> value;
  std::string error;
  bool done = false;
  http::LoopSignal signal;
};

http::Task<void> run_status_call(std::shared_ptr<StartedStatusCall> call, fs::path dir) {
  try {
    auto status = [dir] { return RuntimeManager(dir).get_status(); };
    call->value = co_await http::run_blocking(status);
  } catch (const std::exception& e) {
    call->error = e.what();
  }
  call->done = true;
  call->signal.notify();
}

http::Task<json> await_status_call(std::shared_ptr<StartedStatusCall> call) {
  if (!call->done) co_await call->signal.wait();
  if (!call->value) throw std::runtime_error(call->error);
  co_return *call->value;
}

http::Task<http::Response> status_route(http::Request& req) {
  const ojson info = system_info();
  RuntimeProject project = co_await runtime_project(required_project_id(req), true);
  // Both calls start at once; each is awaited within its own bound.
  auto status_call = std::make_shared<StartedStatusCall>();
  http::spawn(run_status_call(status_call, project.path));
  BoundedOutcome<json> installed = co_await await_within(docker_installed_call(), kDockerCheckLimit);
  json check = installed.value ? *installed.value
                               : json{{"installed", false}, {"error", installed.timed_out ? "Docker 状态检测超时" : installed.error}};
  if (!check.value("installed", false)) {
    std::string error = check.contains("error") && check["error"].is_string() ? check["error"].get<std::string>() : "";
    co_return http::Response::json(ojson{{"projectId", project.id},
                                         {"dockerInstalled", false},
                                         {"dockerError", error.empty() ? "Docker 未安装" : error},
                                         {"hasDocker", false},
                                         {"containers", ojson::array()},
                                         {"message", "Docker 未安装，请先安装 Docker"},
                                         {"systemInfo", info}});
  }
  BoundedOutcome<json> status = co_await await_within(await_status_call(status_call), kDockerStatusLimit);
  json containers = status.value ? *status.value
                                 : json{{"hasDocker", true},
                                        {"hasComposeConfig", true},
                                        {"containers", json::array()},
                                        {"error", status.timed_out ? "Docker 容器状态检测超时" : status.error},
                                        {"message", "Docker 状态检测超时，请稍后刷新或检查 Docker Desktop"}};
  auto extras = [dir = project.path] {
    ojson config_status;
    try {
      std::error_code ec;
      const fs::path cache = dir / ".runtime_cache.json";
      if (fs::exists(cache, ec)) {
        ojson cached = ojson::parse(read_text_file(cache).value_or(""));
        config_status = ojson{{"timestamp", cached.is_object() ? cached.value("timestamp", ojson()) : ojson()}, {"cached", true}};
      }
    } catch (const std::exception& e) {
      runtime_rest_log()->debug("runtime cache of {} unreadable: {}", dir.string(), e.what());
      config_status = nullptr;
    }
    ojson ports;
    if (auto allocated = load_project_allocated_ports(dir); allocated && !allocated->empty()) {
      ports = ojson::object();
      for (const auto& [service, port] : *allocated) ports[service] = port;
    }
    return std::pair{config_status, ports};
  };
  auto [config_status, ports] = co_await http::run_blocking(extras);
  ojson answer{{"projectId", project.id},
               {"projectName", project.name},
               {"projectPath", project.path.string()},
               {"dockerInstalled", true},
               {"dockerVersion", check.contains("version") && check["version"].is_string() ? check["version"].get<std::string>() : ""},
               {"configStatus", config_status},
               {"runtimePorts", ports}};
  if (containers.is_object())
    for (auto it = containers.begin(); it != containers.end(); ++it) answer[it.key()] = ojson(it.value());
  co_return http::Response::json(answer);
}

http::Task<http::Response> preflight_route(http::Request& req) {
  RuntimeProject project = co_await runtime_project(required_project_id(req), true);
  RuntimePreflightService service;
  RuntimePreflightResult result = co_await service.check(project.path);
  co_return http::Response::json(ojson{{"projectId", project.id},
                                       {"projectPath", project.path.string()},
                                       {"preflight", result.to_dict()},
                                       {"message", result.user_message()}});
}

struct StopRuntimeRequest {
  std::optional<std::vector<std::string>> services;
  bool remove_volumes = false;
  void read(http::JsonReader& r) {
    r.optional("services", services);
    r.optional("remove_volumes", remove_volumes);
  }
};

http::Task<http::Response> stop_route(http::Request& req) {
  const std::string project_id = required_project_id(req);
  StopRuntimeRequest body;
  if (!trim(req.body).empty()) body = req.json_as<StopRuntimeRequest>();
  RuntimeProject project = co_await runtime_project(project_id, true);
  auto make = [dir = project.path] { return std::make_shared<RuntimeManager>(dir); };
  std::shared_ptr<RuntimeManager> manager = co_await http::run_blocking(make);
  const bool named = body.services && !body.services->empty();
  json result;
  if (body.remove_volumes && !named) result = co_await manager->down_locked();
  else {
    // Named before the co_await (g++ 12 destroys such temporaries twice).
    std::optional<json> services;
    if (named) services = json(*body.services);
    result = co_await manager->stop_locked(std::move(services));
  }
  if (!result.value("success", false)) {
    std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>() : "";
    throw http::HttpError(500, "停止失败: " + (error.empty() ? std::string("未知错误") : error));
  }
  co_return http::Response::json(ojson(result));
}

http::Task<http::Response> logs_route(http::Request& req) {
  http::QueryReader q(req);
  const std::string project_id = q.required_text("project_id");
  const std::optional<std::string> container = q.text("container");
  const int tail = q.integer("tail", 100, 1, 1000);
  q.check();
  RuntimeProject project = co_await runtime_project(project_id, true);
  auto logs = [dir = project.path, container, tail] { return RuntimeManager(dir).get_logs(container, tail); };
  json result = co_await http::run_blocking(logs);
  if (!result.value("success", false)) {
    std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>() : "";
    throw http::HttpError(500, "获取日志失败: " + (error.empty() ? std::string("未知错误") : error));
  }
  co_return http::Response::json(ojson{{"success", true}, {"logs", ojson(result.value("logs", json("")))}});
}

http::Task<http::Response> build_log_route(http::Request& req) {
  http::QueryReader q(req);
  const std::string project_id = q.required_text("project_id");
  int index = q.integer("index", 0, 0, std::numeric_limits<int>::max());
  q.check();
  RuntimeProject project = co_await runtime_project(project_id, false);
  auto read = [dir = project.path, index]() mutable -> ojson {
    std::vector<SystemPath> entries;
    for (auto& entry : system_files::list(SystemPath::data(dir)))
      if (entry.name.starts_with("docker-build-") && entry.name.ends_with(".log")) entries.push_back(std::move(entry.path));
    std::sort(entries.begin(), entries.end(), [](const SystemPath& a, const SystemPath& b) { return a.name() > b.name(); });
    std::vector<std::string> names;
    for (const SystemPath& entry : entries) names.push_back(entry.name());
    if (names.empty())
      return ojson{{"success", true}, {"log", "暂无日志"}, {"index", 0}, {"total", 0}, {"logs", ojson::array()}};
    if (static_cast<size_t>(index) >= names.size()) index = 0;
    std::string text;
    const SystemPath& log = entries[static_cast<size_t>(index)];
    try {
      int error = 0;
      // A log entry that is a link out of the project is refused (409) to every caller.
      std::optional<std::string> read = system_files::read(log, &error);
      if (!read) throw std::runtime_error(std::error_code(error, std::generic_category()).message());
      text = std::move(*read);
      require_utf8(text, log.display());
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      throw http::HttpError(500, std::string("读取构建日志失败: ") + e.what());
    }
    ojson logs = ojson::array();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string stamp = names[i].substr(0, names[i].size() - 4);
      stamp = stamp.substr(std::string("docker-build-").size());
      logs.push_back(ojson{{"index", i}, {"name", names[i]}, {"timestamp", stamp}});
    }
    return ojson{{"success", true}, {"log", text}, {"index", index}, {"total", names.size()}, {"logs", logs}};
  };
  co_return http::Response::json(co_await http::run_blocking(read));
}

http::Task<http::Response> task_status_route(http::Request& req) {
  const std::string project_id = required_project_id(req);
  CLITaskManager& slots = cli_task_manager();
  const bool job_running = slots.has_running_task(project_id, RUNTIME_TASK_TYPE);
  ojson action = "", services = ojson::array();
  {
    CliTaskSlot slot = slots.get_task_info(project_id, RUNTIME_TASK_TYPE);
    if (slot.extra.contains("runtime_action") && slot.extra["runtime_action"].is_string()) action = slot.extra["runtime_action"];
    if (slot.extra.contains("runtime_services") && slot.extra["runtime_services"].is_array())
      services = slot.extra["runtime_services"];
  }
  ojson active = ojson::array();
  for (const auto& operation : runtime_operations().get_project_active(project_id)) active.push_back(operation.to_dict());
  co_return http::Response::json(ojson{{"success", true},
                                       {"is_running", job_running || !active.empty()},
                                       {"action", action},
                                       {"services", services},
                                       {"active_operations", active}});
}

// The simulator routes manage devices of the macOS developer tools; elsewhere they refuse.
http::Task<http::Response> simulators_refused(http::Request&) {
  throw http::HttpError(400, "iOS 模拟器管理仅支持 macOS");
  co_return http::Response::json(ojson::object());
}

}  // namespace

http::Router router() {
  http::Router r("/api/runtime");
  const std::vector<http::Guard> read = {auth::RequireVideruTokenOrLocalOnly("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  r.get("/status", status_route, read);
  r.get("/preflight", preflight_route, read);
  r.post("/stop", stop_route, operate);
  r.get("/logs", logs_route, read);
  r.get("/build-log", build_log_route, read);
  r.get("/task-status", task_status_route, read);
  r.get("/ios/simulators/available-devices", simulators_refused, read);
  r.post("/ios/simulators/create", simulators_refused, operate);
  r.del("/ios/simulators/{udid}", simulators_refused, operate);
  return r;
}

}  // namespace quorvanel::runtime_router
