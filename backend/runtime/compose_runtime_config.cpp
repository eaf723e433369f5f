// The Compose runtime's identity, services, port allocation, port checks before a start and
// configuration generation.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>

#include "backend/foundation/settings/yaml_json.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/utf8.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const NamedLogger compose_config_log{"compose_runtime"};

std::mutex& generate_hooks_mutex() {
  static std::mutex instance;
  return instance;
}
DockerGenerateHooks& generate_hooks() {
  static DockerGenerateHooks instance;
  return instance;
}

std::optional<std::string> compose_read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return read_text_file(file);
}

// The `services` mapping of a Compose file, in file order; null when missing or unparsable.
ordered_json compose_services_of(const fs::path& file) {
  auto text = compose_read_text(file);
  if (!text) return nullptr;
  try {
    auto doc = parse_yaml_ordered(*text);
    if (doc.is_object() && doc.contains("services") && doc["services"].is_object()) return doc["services"];
  } catch (const std::exception&) {
  }
  return nullptr;
}

bool any_exists(const fs::path& root, std::initializer_list<const char*> names) {
  std::error_code ec;
  for (const char* name : names)
    if (fs::exists(root / name, ec)) return true;
  return false;
}

void add_once(std::vector<std::string>& out, const std::string& service) {
  if (std::find(out.begin(), out.end(), service) == out.end()) out.push_back(service);
}

// The services the project's files suggest.
std::vector<std::string> services_from_files(const fs::path& root) {
  std::vector<std::string> out;
  if (any_exists(root, {"frontend/package.json", "client/package.json", "web/package.json"})) add_once(out, "frontend");
  if (auto text = compose_read_text(root / "package.json")) {
    try {
      auto pkg = json::parse(*text);
      if (!pkg.is_object()) throw std::runtime_error("not an object");
      std::set<std::string> names;
      for (const char* key : {"dependencies", "devDependencies"})
        if (pkg.contains(key) && pkg[key].is_object())
          for (auto it = pkg[key].begin(); it != pkg[key].end(); ++it) names.insert(to_lower(it.key()));
      std::string scripts;
      bool has_scripts = pkg.contains("scripts") && pkg["scripts"].is_object() && !pkg["scripts"].empty();
      if (has_scripts)
        for (auto& value : pkg["scripts"]) scripts += to_lower(value.is_string() ? value.get<std::string>() : value.dump()) + " ";
      auto has_name = [&](std::initializer_list<const char*> list) {
        for (const char* n : list)
          if (names.count(n)) return true;
        return false;
      };
      auto in_scripts = [&](std::initializer_list<const char*> list) {
        for (const char* n : list)
          if (scripts.find(n) != std::string::npos) return true;
        return false;
      };
      const size_t before = out.size();
      if (has_name({"@angular/core", "vue", "next", "nuxt", "vite", "react", "svelte"}) ||
          in_scripts({"vite", "next", "nuxt", "webpack"}))
        add_once(out, "frontend");
      if (has_name({"@nestjs/core", "koa", "hapi", "nestjs", "express", "fastify"}) ||
          in_scripts({"node server", "nodemon", "tsx "}))
        add_once(out, "backend");
      if (out.size() == before && has_scripts) add_once(out, "frontend");
    } catch (const std::exception&) {
      add_once(out, "frontend");
    }
  }
  if (any_exists(root, {"backend/requirements.txt", "backend/pyproject.toml", "backend/Pipfile", "backend/go.mod",
                        "backend/pom.xml", "backend/build.gradle", "api/package.json", "server/package.json"}))
    add_once(out, "backend");
  if (any_exists(root, {"requirements.txt", "pyproject.toml", "Pipfile", "go.mod", "pom.xml", "build.gradle", "Cargo.toml"}))
    add_once(out, "backend");
  for (const char* name : {".env", ".env.example", ".env.local", "docker-compose.yml", "docker-compose.prod.yml"}) {
    auto text = compose_read_text(root / name);
    if (!text || !is_valid_utf8(*text)) continue;
    const std::string lower = to_lower(*text);
    for (const char* db : {"postgres", "postgresql", "mysql", "mongodb", "mariadb"})
      if (lower.find(db) != std::string::npos) {
        add_once(out, "database");
        break;
      }
    if (lower.find("redis") != std::string::npos) add_once(out, "redis");
  }
  return out;
}

std::string ports_repr(const PortAllocation& ports) {
  std::vector<std::string> parts;
  for (const auto& [service, port] : ports) parts.push_back(fmt::format("'{}': {}", service, port));
  return "{" + join(parts, ", ") + "}";
}

std::string path_list_separator() { return ":"; }

}  // namespace

void set_docker_generate_hooks(DockerGenerateHooks hooks) {
  std::lock_guard<std::mutex> lock(generate_hooks_mutex());
  generate_hooks() = std::move(hooks);
}

std::string normalize_compose_mode(const std::string& mode) { return iequals(mode, "prod") ? "prod" : "dev"; }

std::string normalize_generation_mode(const std::string& mode) {
  const std::string lower = to_lower(mode);
  return lower == "repair" || lower == "overwrite" ? lower : "create";
}

RuntimeManager::RuntimeManager(fs::path project_path) : project_path_(std::move(project_path)) {
  project_id_ = project_path_.filename().string();
  const ordered_json projects = project_data::load_projects();
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    const auto& record = it.value();
    if (record.is_object() && record.contains("path") && record["path"].is_string() &&
        record["path"].get<std::string>() == project_path_.string()) {
      project_id_ = it.key();
      break;
    }
  }
  docker_path_ = _find_docker_executable().value_or("docker");
  env_ = current_environment();
  const std::string folder = fs::path(docker_path_).parent_path().string();
  if (!folder.empty()) {
    std::string& path = env_["PATH"];
    if (path.find(folder) == std::string::npos) path = path.empty() ? folder : folder + path_list_separator() + path;
  }
}

std::vector<std::string> RuntimeManager::get_valid_service_names() const {
  std::vector<std::string> out;
  auto services = compose_services_of(compose_file());
  if (services.is_object())
    for (auto it = services.begin(); it != services.end(); ++it) out.push_back(it.key());
  return out;
}

std::optional<std::string> RuntimeManager::validate_services(const json& services) const {
  if (!services.is_array() || services.empty()) return std::string("未指定服务");
  for (const auto& s : services) {
    const std::string text = s.is_string() ? s.get<std::string>() : s.dump();
    if (!s.is_string() || text.empty() || text.front() == '-' || text.find('/') != std::string::npos)
      return "非法服务名: " + text;
  }
  const auto valid = get_valid_service_names();
  if (valid.empty()) return std::string("无法解析 docker-compose.yml 服务列表，请先生成配置");
  std::vector<std::string> missing;
  for (const auto& s : services)
    if (std::find(valid.begin(), valid.end(), s.get<std::string>()) == valid.end()) missing.push_back(s.get<std::string>());
  if (missing.empty()) return std::nullopt;
  return "服务不存在: " + join(missing, ", ") + "（可用: " + join(valid, ", ") + "）";
}

std::pair<std::vector<std::string>, std::string> RuntimeManager::_required_services() const {
  if (auto meta = load_project_meta(project_path_)) {
    auto services = get_required_services_from_meta(*meta);
    if (!services.empty()) return {services, "meta"};
  }
  std::vector<std::string> from_compose;
  for (const char* name : {"docker-compose.yml", "docker-compose.prod.yml"}) {
    auto services = compose_services_of(project_path_ / name);
    if (!services.is_object()) continue;
    for (auto it = services.begin(); it != services.end(); ++it) {
      const std::string key = _canonical_service_key(it.key());
      const auto& canon = canonical_service_keys();
      if (std::find(canon.begin(), canon.end(), key) != canon.end()) add_once(from_compose, key);
    }
  }
  if (!from_compose.empty()) return {from_compose, "compose"};
  if (auto allocated = load_project_allocated_ports(project_path_); allocated && !allocated->empty()) {
    auto services = resolve_project_required_services(project_path_, std::vector<std::string>{});
    if (!services.empty()) return {services, "allocated"};
  }
  auto from_files = services_from_files(project_path_);
  if (!from_files.empty()) return {from_files, "files"};
  throw std::runtime_error(
      "无法推断需要分配端口的服务。请在 project-meta.json 增加 runtime_services，或先提供 "
      "package.json/requirements.txt/go.mod/docker-compose.yml 等运行时线索。");
}

PortAllocation RuntimeManager::_ensure_allocated_ports() {
  auto [services, source] = _required_services();
  if (source != "meta") {
    const char* label = source == "compose" ? "已有 docker-compose 文件" : source == "allocated" ? "allocated-ports.json" : "项目文件结构";
    compose_config_log()->info("[RuntimeManager] project-meta 未声明 runtime_services，已从{}推断服务: {}", label,
                               join(services, ", "));
  }
  return reconcile_project_ports(project_id_, project_path_, services);
}

std::map<int, std::string> RuntimeManager::_get_compose_service_port_map(const fs::path& compose_file) const {
  std::map<int, std::string> out;
  auto services = compose_services_of(compose_file);
  if (!services.is_object()) return out;
  const EnvMap values = ComposePortChecks::_load_env_values_for_compose(project_path_);
  auto resolve = [&](const std::string& text) -> std::optional<int> {
    if (text.empty()) return std::nullopt;
    if (all_digits(text)) {
      try {
        return std::stoi(text);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    return ComposePortChecks::_resolve_env_port(text, values);
  };
  for (auto it = services.begin(); it != services.end(); ++it) {
    if (!it.value().is_object() || !it.value().contains("ports") || !it.value()["ports"].is_array()) continue;
    const std::string name = _canonical_service_key(it.key());
    for (const auto& entry : it.value()["ports"]) {
      std::optional<int> port;
      if (entry.is_string()) {
        port = resolve(ComposePortChecks::_extract_host_port_str(entry.get<std::string>()));
      } else if (entry.is_object() && entry.contains("published")) {
        const auto& published = entry["published"];
        if (published.is_number_integer()) port = published.get<int>();
        else if (published.is_string()) port = resolve(published.get<std::string>());
      }
      if (port) out[*port] = name;
    }
  }
  return out;
}

void RuntimeManager::_check_compose_port_consistency(const fs::path& compose_file) {
  try {
    sync_project_port_env_file(project_path_);
    auto& pm = get_port_manager();
    const auto compose_ports = pm.get_compose_host_ports(compose_file, project_path_);
    PortAllocation allocation = load_project_allocated_ports(project_path_).value_or(PortAllocation{});
    std::set<int> allocated;
    for (const auto& [service, port] : allocation) allocated.insert(port);
    const std::set<int> in_compose(compose_ports.begin(), compose_ports.end());
    if (in_compose.empty() && allocated.empty()) return;
    std::optional<std::map<int, std::string>> port_map;
    bool registered = false;
    for (int port : in_compose) {
      if (allocated.count(port)) continue;
      if (!port_map) port_map = _get_compose_service_port_map(compose_file);
      auto found = port_map->find(port);
      if (found == port_map->end()) {
        compose_config_log()->warn("[RuntimeManager] compose 端口 {} 无法对应到服务", port);
        continue;
      }
      allocation.emplace_back(found->second, port);
      pm.register_allocated_port(_service_owner(project_id_, found->second), port);
      compose_config_log()->info("[RuntimeManager] 自动登记 compose 中未跟踪的端口: {}={}", found->second, port);
      registered = true;
    }
    for (int port : allocated)
      if (!in_compose.count(port)) compose_config_log()->warn("[RuntimeManager] 已分配端口 {} 未出现在 compose 中", port);
    if (registered) {
      save_project_allocated_ports(project_path_, allocation);
      sync_project_port_env_file(project_path_);
    }
  } catch (const std::exception& e) {
    compose_config_log()->debug("[RuntimeManager] compose 端口一致性检查失败: {}", e.what());
  }
}

json RuntimeManager::_check_and_resolve_port_conflicts(const fs::path& compose_file) {
  auto& pm = get_port_manager();
  pm.reload();
  _check_compose_port_consistency(compose_file);
  const auto report =
      pm.check_startup_port_conflicts(compose_file, project_id_, project_path_.filename().string(), project_path_);
  json reassignments = json::array();
  if (report.conflicts.empty()) return reassignments;

  std::vector<int> own;
  std::vector<PortConflict> foreign;
  for (const auto& conflict : report.conflicts) (conflict.is_own_docker ? own.push_back(conflict.port) : foreign.push_back(conflict));

  if (!own.empty()) {
    auto args = _compose_args(compose_file);
    args.insert(args.end(), {"down", "--timeout", "10"});
    auto result = _run_docker(args, std::chrono::seconds(30));
    if (result.timed_out) throw std::runtime_error("docker compose down 超时（30s）");
    if (result.exit_code != 0)
      compose_config_log()->warn("[RuntimeManager] docker compose down 失败: {}", result.stderr_text.substr(0, 300));
    std::vector<int> taken = own;
    for (int attempt = 0; attempt < 5 && !taken.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<int> still;
      for (int port : taken)
        if (!pm.is_port_available(port)) still.push_back(port);
      taken = still;
    }
    if (!taken.empty()) {
      std::vector<std::string> parts;
      for (int port : taken) parts.push_back(fmt::format("端口 {} 在 docker compose down 后仍被占用", port));
      throw std::runtime_error("端口冲突，无法启动: " + join(parts, "; "));
    }
  }
  if (foreign.empty()) return reassignments;

  // Every foreign-held port is placed first: a port of a service whose host port the platform
  // does not allocate cannot be moved (the new port would never reach its container), so the
  // start fails before anything is allocated.
  PortAllocation allocation = load_project_allocated_ports(project_path_).value_or(PortAllocation{});
  std::optional<std::map<int, std::string>> port_map;
  std::vector<std::pair<PortConflict, std::string>> movable;
  std::vector<std::string> fixed;
  for (const auto& conflict : foreign) {
    std::optional<std::string> service;
    for (const auto& [name, port] : allocation)
      if (port == conflict.port) service = name;
    if (!service) {
      if (!port_map) port_map = _get_compose_service_port_map(compose_file);
      if (auto it = port_map->find(conflict.port); it != port_map->end()) service = it->second;
    }
    if (!service) {
      compose_config_log()->warn("[RuntimeManager] 端口 {} 被外部进程占用，且无法识别所属服务，跳过自动重分配", conflict.port);
      continue;
    }
    const auto& canon = canonical_service_keys();
    if (std::find(canon.begin(), canon.end(), *service) == canon.end()) {
      fixed.push_back(fmt::format("端口 {} 被外部进程占用（服务 {} 的端口不由平台分配，无法自动重分配）", conflict.port, *service));
      continue;
    }
    movable.emplace_back(conflict, *service);
  }
  if (!fixed.empty()) throw std::runtime_error("端口冲突，无法启动: " + join(fixed, "; "));

  for (const auto& [conflict, service] : movable) {
    const int new_port = pm.allocate_port(_service_owner(project_id_, service));
    {
      auto lock = pm.lock_index();
      pm.reload();
      auto index = pm.ports();
      if (index.contains("ports") && index["ports"].is_object()) index["ports"].erase(std::to_string(conflict.port));
      pm.set_ports(index);
      pm._save();
    }
    bool replaced = false;
    for (auto& [name, port] : allocation)
      if (name == service) {
        port = new_port;
        replaced = true;
      }
    if (!replaced) allocation.emplace_back(service, new_port);
    reassignments.push_back({{"service", service},
                             {"old_port", conflict.port},
                             {"new_port", new_port},
                             {"pid", json_or_null<json>(conflict.pid)}});
  }
  if (!reassignments.empty()) {
    save_project_allocated_ports(project_path_, allocation);
    sync_project_port_env_file(project_path_);
  }
  return reassignments;
}

bool RuntimeManager::_is_docker_daemon_available_sync(double timeout) const {
  try {
    auto result = _run_docker({"info"}, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
    return !result.timed_out && result.exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

http::Task<json> RuntimeManager::generate_config(std::string compose_mode, std::string generation_mode,
                                                 RuntimeEventCallback on_event, std::function<bool()> should_stop,
                                                 std::function<void(std::shared_ptr<AgentRunner>)> on_runner) {
  auto emit = [&](const std::string& text) { emit_runtime_text(on_event, text); };
  try {
    compose_mode = normalize_compose_mode(compose_mode);
    generation_mode = normalize_generation_mode(generation_mode);
    emit(fmt::format(">>> 准备生成 Docker 配置（{}模式，{}）...", compose_mode == "prod" ? "生产" : "开发", generation_mode));
    auto allocate = [this] { return _ensure_allocated_ports(); };
    PortAllocation ports = co_await http::run_blocking(allocate);
    emit(">>> 已分配端口: " + ports_repr(ports));
    emit(">>> 启动 runtime-docker agent 分析项目...");
    DockerGenerateHooks hooks;
    {
      std::lock_guard<std::mutex> lock(generate_hooks_mutex());
      hooks = generate_hooks();
    }
    if (!hooks.generate) throw std::runtime_error("Docker 配置代理不可用");
    DockerGenerateRequest request{project_path_, project_id_, ports, compose_mode, generation_mode,
                                  on_event,      should_stop, on_runner};
    json result = co_await hooks.generate(std::move(request));
    if (!result.value("success", false)) {
      std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>() : "未知错误";
      const bool unavailable = error.rfind("AI 模型不可用", 0) == 0;
      if (unavailable || (hooks.is_provider_exhausted && hooks.is_provider_exhausted(error)))
        throw std::runtime_error(unavailable || !hooks.provider_error_message ? error : hooks.provider_error_message());
      throw std::runtime_error("Docker 配置生成失败: " + error);
    }
    auto field = [&](const char* key, json fallback) { return result.contains(key) ? result[key] : fallback; };
    const json message = result.contains("message") && result["message"].is_string() &&
                                 !result["message"].get<std::string>().empty()
                             ? result["message"]
                             : json("配置生成完成");
    // Files were written but not proven: a configuration that failed (or could not get) its
    // validation is no usable configuration for any caller.
    const json status = field("validation_status", nullptr);
    const bool validated = status.is_string() && status.get<std::string>() == "validated";
    if (!validated) emit(">>> Docker 配置验证未通过: " + message.get<std::string>());
    else emit(">>> Docker 配置生成完成");
    co_return json{{"success", validated},
                   {"error", validated ? json(nullptr) : json("Docker 配置验证未通过: " + message.get<std::string>())},
                   {"message", message},
                   {"running", field("running", false)},
                   {"services", field("services", json::array())},
                   {"code_issues", field("code_issues", nullptr)},
                   {"validation_status", field("validation_status", nullptr)},
                   {"failure_category", field("failure_category", nullptr)},
                   {"repair_attempts", field("repair_attempts", 0)}};
  } catch (const std::exception& e) {
    compose_config_log()->error("[RuntimeManager] 生成 Docker 配置失败: {}", e.what());
    co_return json{{"success", false}, {"error", e.what()}};
  }
}

}  // namespace quorvanel
