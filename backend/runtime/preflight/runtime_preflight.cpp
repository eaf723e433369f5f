#include "backend/runtime/preflight/runtime_preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <sstream>

#include "backend/foundation/settings/yaml_json.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_daemon_mirrors.h"
#include "backend/runtime/docker_guard.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using PreflightClock = std::chrono::steady_clock;

namespace {

const NamedLogger preflight_log{"runtime_preflight"};

struct PreflightRegistry {
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<RuntimePreflightDriver>>> drivers;
};
PreflightRegistry& preflight_registry() {
  static PreflightRegistry instance;
  return instance;
}

struct PreflightCacheEntry {
  RuntimePreflightResult result;
  PreflightClock::time_point at;
};
struct PreflightCache {
  std::mutex mu;
  std::map<std::string, PreflightCacheEntry> entries;
};
PreflightCache& preflight_cache() {
  static PreflightCache instance;
  return instance;
}

RuntimePreflightResult preflight_result(RuntimePreflightStatus status, const std::string& kind = "docker") {
  RuntimePreflightResult r;
  r.kind = kind;
  r.status = status;
  return r;
}

RuntimePreflightResult preflight_timeout() {
  auto r = preflight_result(RuntimePreflightStatus::kFailed);
  r.issues.push_back({"preflight_timeout", "Docker 预检超时（10s），Docker Desktop 可能未响应。",
                      "请确认 Docker Desktop 已启动且响应正常。"});
  return r;
}

bool allocated_port_listens(const fs::path& project_dir) {
  auto text = system_files::read(SystemPath::data(project_dir, "allocated-ports.json"));
  if (!text) return false;
  json ports = json::parse(*text, nullptr, false);
  if (!ports.is_object()) return false;
  for (const char* key : {"frontend", "backend"}) {
    if (!ports.contains(key) || !ports[key].is_number_integer() || ports[key].get<int>() == 0) continue;
    if (loopback_port_answers(ports[key].get<int>(), 1s)) return true;
  }
  return false;
}

std::chrono::milliseconds left_until(PreflightClock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PreflightClock::now()));
}

std::string preflight_lower(std::string s) { return to_lower(s); }

}  // namespace

std::string preflight_status_text(RuntimePreflightStatus status) {
  switch (status) {
    case RuntimePreflightStatus::kNotConfigured: return "not_configured";
    case RuntimePreflightStatus::kMissingRuntime: return "missing_runtime";
    case RuntimePreflightStatus::kMissingAssets: return "missing_assets";
    case RuntimePreflightStatus::kReady: return "ready";
    case RuntimePreflightStatus::kRunning: return "running";
    case RuntimePreflightStatus::kFailed: return "failed";
  }
  return "failed";
}

std::string RuntimePreflightResult::user_message() const {
  if (!issues.empty()) {
    std::vector<std::string> messages;
    for (const auto& issue : issues) messages.push_back(issue.message);
    return join(messages, "；");
  }
  switch (status) {
    case RuntimePreflightStatus::kNotConfigured: return "未配置运行时，无法执行 E2E。";
    case RuntimePreflightStatus::kMissingRuntime: return "运行时环境缺失，无法执行 E2E。";
    case RuntimePreflightStatus::kMissingAssets: return "运行时依赖资产缺失，无法执行 E2E。";
    case RuntimePreflightStatus::kReady: return "运行时依赖已准备，可以启动服务后执行 E2E。";
    case RuntimePreflightStatus::kRunning: return "运行时服务已运行，可以执行 E2E。";
    case RuntimePreflightStatus::kFailed: return "运行时预检失败，无法执行 E2E。";
  }
  return "";
}

ordered_json RuntimePreflightResult::to_dict() const {
  ordered_json out{{"kind", kind},
                   {"status", preflight_status_text(status)},
                   {"can_run_e2e", can_run_e2e()},
                   {"can_warm_start", can_warm_start()},
                   {"issues", ordered_json::array()},
                   {"details", details}};
  for (const auto& issue : issues)
    out["issues"].push_back({{"code", issue.code}, {"message", issue.message}, {"hint", issue.hint}, {"details", issue.details}});
  return out;
}

PreflightDriverNotFound::PreflightDriverNotFound(const std::string& kind)
    : std::out_of_range("No runtime preflight driver registered for '" + kind + "'") {}

void register_preflight_driver(const std::string& kind, std::shared_ptr<RuntimePreflightDriver> driver, bool force) {
  auto& reg = preflight_registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  for (auto& [k, d] : reg.drivers)
    if (k == kind) {
      if (force) d = std::move(driver);
      return;
    }
  reg.drivers.emplace_back(kind, std::move(driver));
}

std::shared_ptr<RuntimePreflightDriver> get_preflight_driver(const std::string& kind) {
  auto& reg = preflight_registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  for (auto& [k, d] : reg.drivers)
    if (k == kind) return d;
  throw PreflightDriverNotFound(kind);
}

std::vector<std::string> list_preflight_drivers() {
  auto& reg = preflight_registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  std::vector<std::string> out;
  for (auto& entry : reg.drivers) out.push_back(entry.first);
  return out;
}

void reset_preflight_drivers() {
  auto& reg = preflight_registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.drivers.clear();
}

void ensure_default_preflight_drivers_registered() {
  register_preflight_driver("docker", std::make_shared<DockerPreflightDriver>());
}

void reset_preflight_cache() {
  auto& cache = preflight_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.entries.clear();
}

std::optional<fs::path> find_compose_file(const fs::path& project_dir) {
  std::error_code ec;
  for (const char* name : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"})
    if (fs::is_regular_file(project_dir / name, ec)) return project_dir / name;
  return std::nullopt;
}

std::set<std::string> parse_dockerfile_base_images(const fs::path& dockerfile) {
  std::set<std::string> images;
  auto text = read_text_file(dockerfile);
  if (!text) return images;
  std::set<std::string> stages;
  std::vector<std::string> referenced;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || preflight_lower(word) != "from") continue;
    std::string image;
    while (words >> word) {
      if (word.rfind("--", 0) == 0) continue;  // --platform=... and other flags
      image = word;
      break;
    }
    if (image.empty()) continue;
    std::string as, stage;
    if (words >> as && preflight_lower(as) == "as" && words >> stage) stages.insert(preflight_lower(stage));
    referenced.push_back(image);
  }
  for (const auto& image : referenced) {
    if (stages.count(preflight_lower(image)) || preflight_lower(image) == "scratch" || image.find('$') != std::string::npos)
      continue;
    images.insert(image);
  }
  return images;
}

DockerAssetPlan discover_docker_assets(const fs::path& project_dir) {
  DockerAssetPlan plan;
  plan.compose_file = find_compose_file(project_dir);
  if (!plan.compose_file) return plan;
  auto text = read_text_file(*plan.compose_file);
  if (!text) throw std::runtime_error("无法读取 " + plan.compose_file->string());
  ordered_json doc = parse_yaml_ordered(*text);
  if (doc.is_null()) doc = ordered_json::object();
  if (!doc.is_object() || !doc.contains("services") || !doc["services"].is_object()) return plan;
  for (auto& [name, service] : doc["services"].items()) {
    if (!service.is_object()) continue;
    std::optional<fs::path> dockerfile;
    if (service.contains("build")) {
      const auto& build = service["build"];
      if (build.is_string()) {
        dockerfile = project_dir / build.get<std::string>() / "Dockerfile";
      } else if (build.is_object()) {
        const fs::path context = project_dir / build.value("context", std::string("."));
        const fs::path file = build.value("dockerfile", std::string("Dockerfile"));
        dockerfile = file.is_absolute() ? file : context / file;
      }
    }
    // A service that builds its image names the tag it builds, not an image to have.
    if (!service.contains("build") && service.contains("image") && service["image"].is_string()) {
      const std::string image = trim(service["image"].get<std::string>());
      if (!image.empty()) plan.images.insert(image);
    }
    if (dockerfile) {
      plan.dockerfiles.push_back(dockerfile->lexically_normal());
      auto bases = parse_dockerfile_base_images(*dockerfile);
      plan.base_images.insert(bases.begin(), bases.end());
    }
  }
  return plan;
}

bool DockerPreflightDriver::supports(const fs::path& project_dir) const {
  try {
    auto targets = get_runtime_targets(project_dir);
    if (targets.is_array())
      for (const auto& t : targets)
        if (t.is_object() && t.value("kind", std::string()) == "docker") return true;
  } catch (const std::exception&) {
  }
  return find_compose_file(project_dir).has_value();
}

RuntimePreflightResult DockerPreflightDriver::_inner_check(const fs::path& project_dir,
                                                           PreflightClock::time_point deadline) const {
  auto compose = find_compose_file(project_dir);
  if (!compose) {
    auto r = preflight_result(RuntimePreflightStatus::kNotConfigured);
    r.issues.push_back({"docker_compose_missing", "未找到 docker-compose.yml，无法执行 Docker E2E。",
                        "请先在运行时管理生成或补齐 Docker 运行时配置。"});
    return r;
  }
  auto with_file = [&](RuntimePreflightStatus status) {
    auto r = preflight_result(status);
    r.details["compose_file"] = compose->string();
    return r;
  };
  json check = check_docker_installed();
  if (!check.value("installed", false)) {
    auto r = with_file(RuntimePreflightStatus::kMissingRuntime);
    std::string error = check.contains("error") && check["error"].is_string() ? check["error"].get<std::string>() : "";
    r.issues.push_back({"docker_missing", error.empty() ? "Docker 未安装或不可用。" : error,
                        "请先安装并启动 Docker Desktop，再回到运行时管理启动服务。"});
    return r;
  }
  if (left_until(deadline) == 0ms) return preflight_timeout();

  // Running state: the project's containers, else a listener on an allocated port.
  json status = RuntimeManager(project_dir).get_status();
  const json containers = status.contains("containers") && status["containers"].is_array() ? status["containers"] : json::array();
  bool all_running = !containers.empty();
  for (const auto& c : containers) all_running = all_running && c.value("status", std::string()) == "running";
  if (all_running) {
    auto r = with_file(RuntimePreflightStatus::kRunning);
    r.details["running_source"] = "compose";
    return r;
  }
  if (allocated_port_listens(project_dir)) {
    auto r = with_file(RuntimePreflightStatus::kReady);
    r.details["running_source"] = "external_port";
    r.issues.push_back({"external_port_listener", "检测到分配端口已有监听，但未确认是当前项目 Docker 运行时。",
                        "如需使用外部手动启动的服务，请显式选择使用当前运行服务；自动 E2E 默认通过运行时管理启动当前项目。"});
    return r;
  }
  if (left_until(deadline) == 0ms) return preflight_timeout();

  const std::string docker = check.contains("docker_path") && check["docker_path"].is_string() ? check["docker_path"].get<std::string>() : "docker";
  auto daemon_up = [&]() -> std::optional<std::string> {
    try {
      ensure_docker_daemon_sync(docker, 30);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  if (auto error = daemon_up()) {
    auto r = with_file(RuntimePreflightStatus::kMissingRuntime);
    r.issues.push_back({"docker_daemon_not_running", "Docker daemon 未运行。",
                        "请手动启动 Docker Desktop，或在运行时管理里执行启动/构建类操作。", json{{"error", *error}}});
    return r;
  }

  const DockerAssetPlan plan = discover_docker_assets(project_dir);
  std::set<std::string> required = plan.images;
  required.insert(plan.base_images.begin(), plan.base_images.end());
  std::vector<std::string> missing;
  for (const auto& image : required) {
    const auto left = left_until(deadline);
    if (left == 0ms) return preflight_timeout();
    if (daemon_up()) {
      missing.push_back(image);
      continue;
    }
    ChildOptions options{.stdout_mode = Stdio::kNull,
                         .stderr_mode = Stdio::kNull,
                         .timeout = std::min<std::chrono::milliseconds>(8s, left),
                         .kill_grace = 1s};
    bool present = false;
    try {
      auto result = run_command({docker, "image", "inspect", "--", image}, subprocess_options(options));
      if (result.timed_out && left < 8s) return preflight_timeout();
      present = !result.timed_out && result.exit_code == 0;
    } catch (const std::exception& e) {
      preflight_log()->debug("image inspect failed: {}", e.what());
    }
    if (!present) missing.push_back(image);
  }
  json dockerfiles = json::array();
  for (const auto& f : plan.dockerfiles) dockerfiles.push_back(f.string());
  auto r = with_file(missing.empty() ? RuntimePreflightStatus::kReady : RuntimePreflightStatus::kMissingAssets);
  r.details["required_images"] = std::vector<std::string>(required.begin(), required.end());
  r.details["pull_results"] = json::object();
  r.details["dockerfiles"] = dockerfiles;
  if (!missing.empty()) {
    const json example = {{"registry-mirrors", default_docker_registry_mirrors()}};
    json guide = {{"title", "配置 Docker 国内镜像源"},
                  {"steps", {"打开 Docker Desktop Settings。", "进入 Docker Engine。",
                             "在 JSON 中加入或合并 registry-mirrors，例如 " + example.dump() + "。",
                             "点击 Apply & Restart，等待 Docker 重启后重新检测。"}}};
    r.issues.push_back({"docker_images_missing", "Docker 基础镜像未准备：" + join(missing, ", "), "",
                        json{{"missing_images", missing}, {"pull_results", json::object()}, {"mirror_guide", guide}}});
  }
  return r;
}

http::Task<RuntimePreflightResult> DockerPreflightDriver::check(fs::path project_dir) {
  const auto deadline = PreflightClock::now() + 10s;
  auto job = [this, project_dir, deadline] { return _inner_check(project_dir, deadline); };
  co_return co_await http::run_blocking(job);
}

RuntimePreflightService::RuntimePreflightService() { ensure_default_preflight_drivers_registered(); }

http::Task<RuntimePreflightResult> RuntimePreflightService::check(fs::path project_dir, bool force) {
  const std::string key = project_dir.string();
  auto& cache = preflight_cache();
  if (!force) {
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && PreflightClock::now() - it->second.at < 60s) co_return it->second.result;
  }
  auto choose = [project_dir]() -> std::shared_ptr<RuntimePreflightDriver> {
    json targets = json::array();
    try {
      targets = get_runtime_targets(project_dir);
    } catch (const std::exception&) {
    }
    if (targets.is_array())
      for (const auto& t : targets) {
        if (!t.is_object() || !t.contains("kind") || !t["kind"].is_string() || t["kind"].get<std::string>().empty()) continue;
        try {
          auto driver = get_preflight_driver(t["kind"].get<std::string>());
          if (driver->supports(project_dir)) return driver;
        } catch (const PreflightDriverNotFound&) {
        }
      }
    for (const auto& kind : list_preflight_drivers()) {
      auto driver = get_preflight_driver(kind);
      if (driver->supports(project_dir)) return driver;
    }
    return nullptr;
  };
  std::shared_ptr<RuntimePreflightDriver> driver = co_await http::run_blocking(choose);
  RuntimePreflightResult result;
  if (!driver) {
    result = preflight_result(RuntimePreflightStatus::kNotConfigured, "unknown");
    result.issues.push_back({"runtime_not_configured", "未找到可用于 E2E 的运行时配置。", "请先到运行时管理生成或选择运行时目标。"});
  } else {
    try {
      result = co_await driver->check(project_dir);
    } catch (const std::exception& e) {
      result = preflight_result(RuntimePreflightStatus::kFailed, driver->kind());
      result.issues.push_back({"preflight_exception", std::string("运行时预检失败: ") + e.what(),
                               "请检查运行时配置或到运行时管理重新诊断。"});
    }
  }
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.entries[key] = PreflightCacheEntry{result, PreflightClock::now()};
  co_return result;
}

}  // namespace quorvanel
