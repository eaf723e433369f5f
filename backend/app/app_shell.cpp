#include "backend/app/app_shell.h"

#include "backend/foundation/settings/config.h"
#include "backend/http/static_files.h"
#include "backend/app/service_wiring.h"
#include "backend/foundation/requests/request_middleware.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/text_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/app/router_mounts.h"
#include "backend/app/startup_sequence.h"
#include "backend/app/system_stats.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel::app_shell {
namespace {

using http::Request;
using http::Response;
using http::Task;

std::shared_ptr<spdlog::logger> shell_log() {
  static auto logger = get_logger("main");
  return logger;
}

void add_frontend_headers(Response& res, std::string_view cache_control, const std::string& version) {
  res.headers.set("Cache-Control", std::string(cache_control));
  res.headers.set("X-Quorvanel-Frontend-Version", version);
  if (cache_control.find("no-cache") != std::string_view::npos) {
    res.headers.set("Pragma", "no-cache");
    res.headers.set("Expires", "0");
  }
}

Response not_found_json() { return Response::json({{"error", "Not found"}}); }

// The health record: system figures sampled over 0.1 s and a write test of the data folder.
Response health(Request&) {
  nlohmann::ordered_json out;
  out["status"] = "ok";
  out["timestamp"] = epoch_seconds();
  try {
    nlohmann::ordered_json system;
    system["cpu_percent"] = system_stats::cpu_percent(std::chrono::milliseconds(100));
    system["memory_percent"] = system_stats::memory_percent();
    system["disk_percent"] = system_stats::disk_percent("/");
    out["system"] = system;
  } catch (const std::exception& e) {
    shell_log()->debug("获取系统资源信息失败: {}", e.what());
  }
  // A name of its own for each probe, so concurrent probes never remove each other's file.
  auto probe = data_dir() / (".health_check." + std::to_string(::getpid()) + "." + random_hex(6));
  try {
    std::error_code ec;
    std::filesystem::create_directories(data_dir(), ec);
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), probe.string());
    bool written = ::write(fd, "ok", 2) == 2;
    int write_errno = errno;
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) throw std::system_error(errno, std::generic_category(), probe.string());
    if (!written) throw std::system_error(write_errno, std::generic_category(), probe.string());
    out["data_dir_writable"] = true;
  } catch (const std::exception& e) {
    shell_log()->warn("数据目录不可写: {}", e.what());
    out["data_dir_writable"] = false;
    out["status"] = "degraded";
  }
  return Response::ordered_json(out);
}

void add_frontend_routes(http::App& app, const std::filesystem::path& dist, const std::string& version) {
  app.routes().mount_static("/assets", dist / "assets",
                            [version](Response& res, const std::filesystem::path&) {
                              add_frontend_headers(res, LONG_CACHE, version);
                            });
  std::error_code ec;
  auto root = std::filesystem::canonical(dist, ec);
  if (ec) root = dist;
  app.routes().get("/{full_path:path}", [root, version](Request& req) -> Task<Response> {
    const std::string& path = req.path_param("full_path");
    if (path.rfind("api/", 0) == 0 || path.rfind("ws/", 0) == 0) co_return not_found_json();
    // Resolved with ".." and links followed; anything outside the folder counts as no file.
    if (auto file = http::static_file(root, path)) {
      add_frontend_headers(*file, NO_CACHE, version);
      co_return std::move(*file);
    }
    std::error_code ec;
    auto index = root / "index.html";
    if (std::filesystem::is_regular_file(index, ec)) {
      Response res = Response::file(index);
      add_frontend_headers(res, NO_CACHE, version);
      co_return res;
    }
    co_return not_found_json();
  });
}

}  // namespace

std::string frontend_version(const std::filesystem::path& files_dir) {
  if (const char* v = std::getenv("APP_VERSION")) {
    std::string t = trim(v);
    if (!t.empty()) return t;
  }
  if (auto text = read_text_file(files_dir / "version.txt")) {
    std::string t = trim(*text);
    if (!t.empty()) return t;
  }
  return "dev";
}

std::filesystem::path frontend_dir() { return executable_dir() / "frontend" / "dist"; }

std::unique_ptr<http::App> create_app(const ShellOptions& options) {
  // 1. Logging before anything else, so every later line carries the trace context.
  if (options.setup_logging) logger_config::setup_logging();
  // How long each part of the assembly takes, for the DEBUG line at its end.
  auto lap_start = std::chrono::steady_clock::now();
  double laps[5] = {};
  auto lap = [&lap_start](double& into) {
    auto now = std::chrono::steady_clock::now();
    into = std::chrono::duration<double, std::milli>(now - lap_start).count();
    lap_start = now;
  };
  // 2. Settings (the deployment mode; an invalid one ends the start).
  DeploymentMode mode = deployment_mode();
  config();  // loads config.yaml; a file that can't be read stops the start
  make_process_objects();
  lap(laps[0]);
  // 3. The application, with the load-time readiness state.
  auto app = std::make_unique<http::App>();
  app->title = std::string(APP_TITLE);
  app->version = std::string(APP_VERSION);
  reset_readiness();
  // 4. Routers in their fixed order, then the route table.
  router_mounts::mount_routers(*app);
  lap(laps[1]);
  router_mounts::log_route_table(*app);
  lap(laps[2]);
  // 5. Cross-origin rule outermost; the request middleware goes inside it, outermost first.
  app->set_cors({.allow_origins = allowed_origins(mode), .allow_all_origins = false, .allow_credentials = true});
  install_request_middleware(*app);
  // Stale project states of a previous process are cleared.
  project_data::cleanup_stale_status();
  lap(laps[3]);
  // 6. Start-up and shutdown frames around the registered steps.
  if (options.register_builtin_steps) {
    startup_sequence::clear_registered_steps();
    startup_sequence::register_builtin_steps();
  }
  app->on_startup([]() -> Task<void> {
    set_boot_check("startup", "warming");
    co_await startup_sequence::run_startup_steps();
    set_boot_check("startup", "ready");
    set_backend_ready(true);
    shell_log()->info("后端启动完成");
  });
  app->on_shutdown([]() -> Task<void> {
    set_backend_ready(false);
    set_boot_check("startup", "shutting_down");
    co_await startup_sequence::run_shutdown_steps();
  });
  app->on_stop_signal([](int signo) {
    shell_log()->info("{} received, killing CLI subprocesses...", signo == SIGINT ? "SIGINT" : "SIGTERM");
    startup_sequence::run_stop_signal_steps(signo);
  });
  // 7. Health and readiness.
  app->routes().get("/health", health);
  app->routes().get("/healthz", [](Request&) -> Task<Response> {
    co_return Response::ordered_json(readiness_record("ok"));
  });
  app->routes().get("/readyz", [](Request&) -> Task<Response> {
    co_return Response::ordered_json(readiness_record(backend_ready() ? "ready" : "warming"));
  });
  // 8. The front end, last of all routes.
  std::filesystem::path files = options.files_dir.empty() ? executable_dir() : options.files_dir;
  std::filesystem::path dist = files / "frontend" / "dist";
  std::error_code ec;
  if (std::filesystem::is_directory(dist, ec)) {
    add_frontend_routes(*app, dist, frontend_version(files));
  } else {
    shell_log()->warn("前端目录不存在: {}", dist.string());
  }
  lap(laps[4]);
  shell_log()->debug("application assembled in {:.2f} ms: settings and process objects {:.2f}, routers {:.2f}, "
                     "route table {:.2f}, middleware and stale states {:.2f}, frames, health and front end {:.2f}",
                     laps[0] + laps[1] + laps[2] + laps[3] + laps[4], laps[0], laps[1], laps[2], laps[3], laps[4]);
  return app;
}

}  // namespace quorvanel::app_shell
