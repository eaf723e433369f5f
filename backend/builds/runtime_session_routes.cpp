#include "backend/builds/runtime_session_routes.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/builds/mobile_build_pipelines.h"
#include "backend/builds/runtime_socket_vocabulary.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/session_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/process_object.h"

namespace quorvanel::runtime_session_routes {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> session_routes_log() {
  static auto instance = get_logger("runtime_session_routes");
  return instance;
}

// One background start as a stop sees it.
struct StartRecord {
  bool stopped = false;
  bool done = false;
};

// Event-loop state of the session routes: targets being created or started, and the starts
// still running by session id.
struct SessionStarts {
  std::set<std::string> pending_targets;
  std::map<std::string, std::shared_ptr<StartRecord>> running;
};

SessionStarts& session_starts() { return process_object<SessionStarts>(); }

constexpr auto kStartPoll = std::chrono::milliseconds(20);

oj session_view(const SessionEntry& e) {
  return {{"session_id", e.id},
          {"provider_kind", e.provider_kind},
          {"target_id", e.target_id},
          {"project_id", e.project_id},
          {"state", session_state_text(e.state)},
          {"created_at", e.created_at},
          {"error", e.error ? oj(*e.error) : oj(nullptr)}};
}

// The project's registered folder, or nullopt (a damaged registry fails the request).
http::Task<std::optional<fs::path>> registered_project_path(std::string project_id) {
  if (project_id.empty()) co_return std::nullopt;
  auto lookup = [project_id]() -> std::optional<fs::path> {
    auto record = get_project_by_id(project_id);
    if (!record) return std::nullopt;
    std::string path = text_field(*record, "path");
    if (path.empty()) return std::nullopt;
    return fs::path(path);
  };
  co_return co_await http::run_blocking(lookup);
}

// `asked` resolved, when it lies inside `root`; nullopt otherwise.
std::optional<fs::path> resolved_inside(const fs::path& root, const fs::path& asked) {
  std::error_code ec;
  const fs::path root_resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(asked, ec), ec);
  if (ec || !path_is_within(root_resolved, resolved)) return std::nullopt;
  return resolved;
}

// The folder the session runs in: the registered one, or the request's path when it resolves
// inside it.
http::Task<std::string> session_project_path(const CreateSessionRequest& request) {
  std::optional<fs::path> root = co_await registered_project_path(request.project_id);
  if (!root) throw http::HttpError(400, "project_path 未提供且无法从 project_id 解析");
  if (!request.project_path || request.project_path->empty()) co_return root->string();
  std::optional<fs::path> inside = resolved_inside(*root, *request.project_path);
  if (!inside) throw http::HttpError(403, "project_path 必须位于项目目录内");
  co_return inside->string();
}

std::string target_key(const std::string& kind, const std::string& target_id) { return kind + ":" + target_id; }

http::Task<void> run_start(SessionEntry entry, std::string key, std::shared_ptr<StartRecord> record) {
  SessionRegistry& registry = get_session_registry();
  try {
    HealthResult health = co_await entry.session->start();
    if (!record->stopped) {
      if (health.healthy) {
        registry.update_state(entry.id, SessionState::kRunning);
      } else if (entry.session->state() == SessionState::kRunning) {
        registry.update_state(entry.id, SessionState::kRunning, health.message);
      } else {
        registry.update_state(entry.id, SessionState::kError, health.message.value_or(""));
      }
    }
  } catch (const std::exception& e) {
    session_routes_log()->error("runtime session {} failed to start: {}", entry.id, e.what());
    if (!record->stopped) registry.update_state(entry.id, SessionState::kError, std::string(e.what()));
  }
  session_starts().pending_targets.erase(key);
  session_starts().running.erase(entry.id);
  record->done = true;
}

// Replaces the state of a live entry by the one its session reports.
http::Task<SessionEntry> refreshed(SessionEntry entry) {
  if ((entry.state != SessionState::kRunning && entry.state != SessionState::kStarting) || !entry.session) {
    co_return entry;
  }
  try {
    SessionStatus status = co_await entry.session->status();
    entry.state = status.state;
    get_session_registry().update_state(entry.id, status.state, entry.error);
  } catch (const std::exception& e) {
    session_routes_log()->debug("status of runtime session {} failed: {}", entry.id, e.what());
  }
  co_return entry;
}

SessionEntry entry_or_404(const std::string& session_id) {
  auto entry = get_session_registry().get(session_id);
  if (!entry) throw http::HttpError(404, "Session 不存在");
  return *entry;
}

// An optional body field that must be an object.
void read_object(http::JsonReader& r, const char* key, nlohmann::json& out) {
  r.optional(key, out);
  if (!out.is_object()) r.invalid(key, "dict_type", "Input should be a valid dictionary");
}

double file_epoch_seconds(fs::file_time_type t) {
  return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// The newest existing regular file of the candidates ending in `suffix`, with its time.
std::optional<std::pair<fs::path, fs::file_time_type>> newest_file(const std::vector<fs::path>& candidates,
                                                                   const std::string& suffix) {
  std::optional<std::pair<fs::path, fs::file_time_type>> best;
  for (const fs::path& p : candidates) {
    std::error_code ec;
    if (!p.string().ends_with(suffix) || !fs::is_regular_file(p, ec)) continue;
    const auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    if (!best || t > best->second) best = {p, t};
  }
  return best;
}

constexpr size_t kArtifactWalkLimit = 200000;

std::vector<fs::path> apk_candidates(const fs::path& source, const nlohmann::json& config) {
  std::vector<fs::path> out;
  if (config.contains("artifact_path") && config["artifact_path"].is_string()) {
    fs::path named = config["artifact_path"].get<std::string>();
    if (!named.empty()) out.push_back(named.is_relative() ? source / named : named);
  }
  std::error_code ec;
  size_t seen = 0;
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && seen < kArtifactWalkLimit; it.increment(ec), ++seen) {
    if (it->path().extension() != ".apk") continue;
    const std::string relative = it->path().lexically_relative(source).generic_string();
    for (const auto& pattern : apk_search_patterns(false)) {
      if (!apk_pattern_matches(pattern, relative)) continue;
      out.push_back(it->path());
      break;
    }
  }
  return out;
}

std::vector<fs::path> firmware_candidates(const fs::path& build, const fs::path& source) {
  std::vector<fs::path> out;
  if (auto name = _idf_project_name(source)) out.push_back(build / (*name + ".bin"));
  std::error_code ec;
  for (fs::directory_iterator it(build, ec), end; !ec && it != end; it.increment(ec)) {
    std::string lower = it->path().filename().string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->path().extension() != ".bin") continue;
    if (lower.find("bootloader") != std::string::npos || lower.find("partition") != std::string::npos) continue;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

void BuildAndRunRequest::read(http::JsonReader& r) {
  r.required("project_id", project_id);
  r.required("provider_kind", provider_kind);
  r.required("target_id", target_id);
  r.required("build_kind", build_kind);
  r.required("source_path", source_path);
  r.optional("output_dir", output_dir);
  read_object(r, "build_config", build_config);
  read_object(r, "runtime_config", runtime_config);
  read_object(r, "env_overrides", env_overrides);
}

std::optional<oj> find_recent_artifact(const BuildAndRunRequest& request) {
  const fs::path source = request.source_path;
  std::optional<std::pair<fs::path, fs::file_time_type>> found;
  oj metadata = oj::object();
  std::error_code ec;
  if (request.build_kind == "android-gradle") {
    found = newest_file(apk_candidates(source, request.build_config), ".apk");
    metadata = {{"build_dir", source.string()}, {"package_type", "apk"}};
  } else if (request.build_kind == "embedded-espidf") {
    const fs::path build = source / "build";
    if (!fs::is_directory(build, ec)) return std::nullopt;
    found = newest_file(firmware_candidates(build, source), "");
    if (request.build_config.contains("chip")) metadata["chip"] = oj::parse(request.build_config["chip"].dump());
    metadata["build_dir"] = build.string();
    if (fs::exists(build / "flash_args", ec)) metadata["flash_args_path"] = (build / "flash_args").string();
  }
  if (!found) return std::nullopt;
  oj kept = oj::object();
  for (const auto& [key, value] : metadata.items()) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    kept[key] = value;
  }
  return oj{{"artifact_path", found->first.string()},
            {"metadata", kept},
            {"project_path", request.source_path},
            {"updated_at", file_epoch_seconds(found->second)}};
}

void CreateSessionRequest::read(http::JsonReader& r) {
  r.required("project_id", project_id);
  r.required("provider_kind", provider_kind);
  r.required("target_id", target_id);
  r.optional("project_path", project_path);
  r.optional("artifact_path", artifact_path);
  read_object(r, "build_config", build_config);
}

http::Task<oj> create_session(CreateSessionRequest request, RuntimeEventCallback on_event) {
  std::shared_ptr<RuntimeProvider> provider;
  try {
    provider = runtime_provider_registry().get_provider(request.provider_kind);
  } catch (const RuntimeProviderNotFound&) {
    throw http::HttpError(404, "Provider '" + request.provider_kind + "' 未注册");
  }
  const std::string project_path = co_await session_project_path(request);

  std::vector<RuntimeTarget> targets = co_await provider->discover_targets(RuntimeOptions::object());
  std::optional<RuntimeTarget> target;
  for (auto& t : targets) {
    if (t.id == request.target_id) {
      target = std::move(t);
      break;
    }
  }
  if (!target) throw http::HttpError(404, "Target '" + request.target_id + "' 不存在");
  if (!target->connected) throw http::HttpError(409, "Target '" + request.target_id + "' 未连接");

  // From the pending check to the insertion nothing is awaited.
  SessionStarts& starts = session_starts();
  const std::string key = target_key(request.provider_kind, request.target_id);
  if (starts.pending_targets.count(key)) throw http::HttpError(409, "Target '" + request.target_id + "' 正在启动中");
  DevicePool& pool = get_device_pool();
  if (!pool.is_available(request.target_id, request.provider_kind)) {
    auto lease = pool.get_device_lease(request.target_id, request.provider_kind);
    throw http::HttpError(409, "Target '" + request.target_id + "' 已被占用 (project=" +
                                   (lease ? lease->project_id : std::string()) + ")");
  }
  starts.pending_targets.insert(key);

  nlohmann::json config = request.build_config;
  if (request.provider_kind == "embedded-board" && target->metadata.is_object() &&
      target->metadata.contains("detected_target") && !config.contains("target_name")) {
    config["target_name"] = target->metadata["detected_target"];
  }
  if (!request.project_id.empty() && !config.contains("project_id")) config["project_id"] = request.project_id;
  RuntimeSpec spec;
  spec.project_path = project_path;
  spec.artifact_path = request.artifact_path;
  spec.build_config = std::move(config);

  std::unique_ptr<RuntimeSession> made;
  try {
    made = co_await provider->create_session(*target, spec, on_event);
  } catch (...) {
    starts.pending_targets.erase(key);
    throw;
  }
  SessionRegistry& registry = get_session_registry();
  SessionEntry entry = registry.register_session(std::shared_ptr<RuntimeSession>(std::move(made)),
                                                 request.provider_kind, request.target_id, request.project_id);
  registry.update_state(entry.id, SessionState::kStarting);
  entry.state = SessionState::kStarting;
  auto record = std::make_shared<StartRecord>();
  starts.running[entry.id] = record;
  http::spawn(run_start(entry, key, record));
  co_return session_view(entry);
}

http::Task<oj> stop_session_entry(std::string session_id) {
  SessionEntry entry = entry_or_404(session_id);
  SessionRegistry& registry = get_session_registry();
  registry.update_state(session_id, SessionState::kStopping, entry.error);
  auto running = session_starts().running.find(session_id);
  if (running != session_starts().running.end()) {
    std::shared_ptr<StartRecord> record = running->second;
    record->stopped = true;
    while (!record->done) co_await http::sleep_for(kStartPoll);
  }
  try {
    if (entry.session) co_await entry.session->stop();
  } catch (const std::exception& e) {
    session_routes_log()->warn("stopping runtime session {} failed: {}", session_id, e.what());
  }
  registry.update_state(session_id, SessionState::kStopped);
  registry.remove(session_id);
  co_return oj{{"session_id", session_id}, {"state", "stopped"}};
}

namespace {

http::Task<http::Response> create_session_route(http::Request& req) {
  CreateSessionRequest body = req.json_as<CreateSessionRequest>();
  oj view = co_await create_session(std::move(body));
  co_return http::Response::ordered_json(view);
}

http::Task<http::Response> list_sessions_route(http::Request& req) {
  http::QueryReader query(req);
  const std::string project_id = query.required_text("project_id");
  query.check();
  oj out = oj::array();
  for (SessionEntry& e : get_session_registry().list_by_project(project_id)) {
    SessionEntry live = co_await refreshed(std::move(e));
    out.push_back(session_view(live));
  }
  co_return http::Response::ordered_json(out);
}

http::Task<http::Response> get_session_route(http::Request& req) {
  SessionEntry entry = entry_or_404(req.path_param("session_id"));
  SessionEntry live = co_await refreshed(std::move(entry));
  co_return http::Response::ordered_json(session_view(live));
}

http::Task<http::Response> session_logs_route(http::Request& req) {
  http::QueryReader query(req);
  const int tail = query.integer("tail", 100, 1, 5000);
  query.check();
  SessionEntry entry = entry_or_404(req.path_param("session_id"));
  std::vector<std::string> lines;
  try {
    if (entry.session) lines = co_await entry.session->logs(std::nullopt, tail);
  } catch (const std::exception& e) {
    throw http::HttpError(500, e.what());
  }
  co_return http::Response::ordered_json(oj{{"session_id", entry.id}, {"logs", lines}});
}

http::Task<http::Response> delete_session_route(http::Request& req) {
  oj answer = co_await stop_session_entry(req.path_param("session_id"));
  co_return http::Response::ordered_json(answer);
}

http::Task<http::Response> locate_artifact_route(http::Request& req) {
  BuildAndRunRequest body = req.json_as<BuildAndRunRequest>();
  std::optional<fs::path> root = co_await registered_project_path(body.project_id);
  std::optional<fs::path> source = root ? resolved_inside(*root, body.source_path) : std::nullopt;
  if (!source) throw http::HttpError(403, "source_path 必须位于项目目录内");
  auto find = [body] { return find_recent_artifact(body); };
  std::optional<oj> found = co_await http::run_blocking(find);
  if (!found) throw http::HttpError(404, "未找到最近构建产物");
  co_return http::Response::ordered_json(*found);
}

http::Response import_run_plan_route(http::Request& req) {
  http::QueryReader query(req);
  const std::string project_id = query.required_text("project_id");
  query.check();
  std::optional<nlohmann::ordered_json> record = project_data::get_project(project_id);
  if (!record) throw http::HttpError(404, "项目不存在");
  std::optional<nlohmann::ordered_json> plan = load_run_plan(text_field(*record, "path"));
  if (!plan) return http::Response::ordered_json({{"success", false}, {"error", "导入运行计划不存在"}});
  return http::Response::ordered_json({{"success", true}, {"plan", *plan}});
}

}  // namespace

http::Router router() {
  http::Router r("/api/runtime");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  r.get("/import-run-plan", import_run_plan_route);
  r.post("/sessions", create_session_route, operate);
  r.post("/sessions/locate-artifact", locate_artifact_route, operate);
  r.get("/sessions", list_sessions_route);
  r.get("/sessions/{session_id}", get_session_route);
  r.get("/sessions/{session_id}/logs", session_logs_route);
  r.del("/sessions/{session_id}", delete_session_route, operate);
  return r;
}

}  // namespace quorvanel::runtime_session_routes
