#include "backend/runtime_routes/runtime_session_routes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/builds/build_request_rule.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/kinds/android/android_gradle_pipeline.h"
#include "backend/runtime/kinds/embedded/espidf_pipeline.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/runtime_project_path.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/process_object.h"

namespace quorvanel::runtime_session_routes {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

namespace {

const NamedLogger session_routes_log{"runtime_session_routes"};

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
          {"error", json_or_null<oj>(e.error)}};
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
    // A start still running is cancelled by the session's own stop (it ends the start's
    // children and waits); the start is awaited, and the stop below then frees what the
    // start took meanwhile.
    std::shared_ptr<StartRecord> record = running->second;
    record->stopped = true;
    try {
      if (entry.session) co_await entry.session->stop();
    } catch (const std::exception& e) {
      session_routes_log()->warn("cancelling the start of runtime session {} failed: {}", session_id, e.what());
    }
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

constexpr auto kWaitStep = std::chrono::milliseconds(100);

bool is_set(const SessionCancelEvent& event) { return event && event->load(); }

bool still_starting(const std::optional<SessionEntry>& entry) {
  return entry && (entry->state == SessionState::kCreated || entry->state == SessionState::kStarting);
}

// Stops the session of a cancelled call; a session already gone is no failure.
http::Task<void> stop_cancelled(std::string session_id) {
  try {
    (void)co_await stop_session_entry(session_id);
  } catch (const http::HttpError& e) {
    if (e.status() != 404) throw;
  }
}

// The wait of create_session_and_wait and build_and_run_session: the entry, or nullopt when
// it went away.
http::Task<std::optional<SessionEntry>> wait_for_start(std::string session_id, SessionCancelEvent cancel_event,
                                                       double timeout_s) {
  const long checks = std::max(1L, static_cast<long>(std::floor(timeout_s / 0.1)));
  SessionRegistry& registry = get_session_registry();
  std::optional<SessionEntry> entry;
  for (long i = 0; i < checks; ++i) {
    if (is_set(cancel_event)) {
      co_await stop_cancelled(session_id);
      throw SessionFlowCancelled();
    }
    entry = registry.get(session_id);
    if (!still_starting(entry)) break;
    co_await http::sleep_for(kWaitStep);
  }
  co_return registry.get(session_id);
}

// wait_for_start; when the wait itself is cancelled (the loop stopping), the session is
// stopped before the cancellation goes on.
http::Task<std::optional<SessionEntry>> wait_guarded(std::string session_id, SessionCancelEvent cancel_event,
                                                     double timeout_s) {
  std::exception_ptr interrupted;
  try {
    co_return co_await wait_for_start(session_id, cancel_event, timeout_s);
  } catch (const http::Cancelled&) {
    interrupted = std::current_exception();
  }
  co_await stop_cancelled(session_id);
  std::rethrow_exception(interrupted);
}

// The candidate folder when it lies inside the project and looks like a Gradle root.
std::optional<fs::path> gradle_root(const fs::path& project, const std::string& candidate) {
  if (candidate.empty()) return std::nullopt;
  fs::path path = candidate;
  if (path.is_relative()) path = project / path;
  std::optional<fs::path> inside = resolved_inside(project, path);
  std::error_code ec;
  if (!inside || !fs::is_directory(*inside, ec)) return std::nullopt;
  if (fs::is_directory(*inside / "android", ec)) return inside;
  for (const char* marker : {"settings.gradle", "settings.gradle.kts", "build.gradle", "build.gradle.kts"})
    if (fs::exists(*inside / marker, ec)) return inside;
  return std::nullopt;
}

std::map<std::string, std::string> text_overrides(const nlohmann::json& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) out[key] = value.is_string() ? value.get<std::string>() : value.dump();
  return out;
}

// The project folder of a build: the registered one (a failing lookup counts as none).
http::Task<std::optional<fs::path>> build_project_root(std::string project_id) {
  try {
    co_return co_await registered_project_path(project_id);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    session_routes_log()->debug("project lookup of {} failed: {}", project_id, e.what());
  }
  co_return std::nullopt;
}

std::shared_ptr<BuildPipeline> new_pipeline(const std::string& kind) {
  try {
    return std::shared_ptr<BuildPipeline>(get_pipeline(kind));
  } catch (const PipelineNotRegisteredError&) {
    throw http::HttpError(404, "未注册的构建管线: " + kind);
  }
}

}  // namespace

std::string android_source_root(const std::string& project_path, const std::string& requested) {
  const fs::path project = project_path;
  std::optional<nlohmann::ordered_json> meta = load_project_meta(project);
  if (!meta || !meta->is_object()) return requested;
  std::vector<std::string> candidates;
  if (auto targets = meta->find("runtime_targets"); targets != meta->end() && targets->is_array()) {
    for (const auto& t : *targets)
      if (t.is_object() && text_field(t, "kind") == "android") candidates.push_back(text_field(t, "source_root"));
  }
  for (const auto& svc : runtime_service_objects(meta->value("runtime_services", nlohmann::ordered_json()))) {
    const std::string kind = text_field(svc, "kind");
    if (kind == "mobile" || kind == "android") candidates.push_back(text_field(svc, "root"));
  }
  for (const std::string& c : candidates)
    if (std::optional<fs::path> root = gradle_root(project, c)) return root->string();
  return requested;
}

http::Task<oj> create_session_and_wait(CreateSessionRequest request, RuntimeEventCallback on_event,
                                       SessionCancelEvent cancel_event, double timeout_s) {
  oj created = co_await create_session(std::move(request), std::move(on_event));
  const std::string session_id = text_field(created, "session_id");
  if (session_id.empty()) co_return created;
  std::optional<SessionEntry> entry = co_await wait_guarded(session_id, cancel_event, timeout_s);
  co_return entry ? session_view(*entry) : created;
}

http::Task<oj> build_runtime_artifact(BuildAndRunRequest request, ArtifactBuildOptions options) {
  std::optional<fs::path> root = co_await build_project_root(request.project_id);
  std::optional<fs::path> source = root ? resolved_inside(*root, *root / request.source_path) : std::nullopt;
  if (!source) throw http::HttpError(403, "source_path 必须位于项目目录内");
  std::optional<fs::path> output;
  if (request.output_dir && !request.output_dir->empty()) {
    output = resolved_inside(*root, *root / *request.output_dir);
    if (!output) throw http::HttpError(403, "output_dir 必须位于项目目录内");
  }
  std::string source_path = source->string();
  if (request.provider_kind == "android") {
    const std::string project = root->string();
    auto find = [project, source_path] { return android_source_root(project, source_path); };
    std::string android = co_await http::run_blocking(find);
    if (android != source_path) {
      session_routes_log()->info("android build of {} uses the source root {} (asked: {})", request.project_id,
                                 android, source_path);
      source_path = android;
    }
  }
  std::shared_ptr<BuildPipeline> pipeline = options.pipeline ? options.pipeline : new_pipeline(request.build_kind);
  auto check = [pipeline] { return pipeline->check_capability(); };
  auto [ready, missing] = co_await http::run_blocking(check);
  if (!ready) throw http::HttpError(409, "构建工具未就绪，缺少: " + quoted_list(missing));

  auto spec = std::make_shared<BuildSpec>();
  spec->source_path = source_path;
  spec->output_dir = output;
  spec->config = request.build_config;
  spec->env_overrides = text_overrides(request.env_overrides);
  auto confine = [spec, root = *root, caller = options.caller] {
    apply_build_request_rule(spec->config, spec->env_overrides, spec->source_path, root, caller.get());
  };
  co_await http::run_blocking(confine);
  spec->cancel_event = std::make_shared<ThreadEvent>(is_set(options.cancel_event));
  std::function<void(const BuildEvent&)> on_event = options.on_build_event;
  auto run = [pipeline, spec, on_event] { return pipeline->build(*spec, on_event); };
  BuildResult result = co_await http::run_blocking(run);
  if (is_set(options.cancel_event)) throw SessionFlowCancelled();
  if (result.status != BuildStatus::success)
    throw http::HttpError(422, "构建失败: " + result.message.value_or(build_status_text(result.status)));
  if (!result.artifact_path || result.artifact_path->empty())
    throw http::HttpError(422, "构建成功但未产出 artifact_path");
  const oj metadata = result.metadata.is_object() ? oj(result.metadata) : oj::object();
  co_return oj{{"artifact_path", *result.artifact_path},
               {"metadata", metadata},
               {"project_path", root->string()},
               {"message", json_or_null<oj>(result.message)},
               {"duration_seconds", result.duration_seconds},
               {"log_path", json_or_null<oj>(result.log_path)}};
}

http::Task<oj> build_and_run_session(BuildAndRunRequest request, ArtifactBuildOptions options,
                                     RuntimeEventCallback on_session_event, bool wait, double timeout_s) {
  SessionCancelEvent cancel_event = options.cancel_event;
  oj built = co_await build_runtime_artifact(request, std::move(options));
  nlohmann::json config = request.runtime_config.is_object() ? request.runtime_config : nlohmann::json::object();
  const nlohmann::json metadata = nlohmann::json(built["metadata"]);
  if (!metadata.empty()) {
    if (!config.contains("build_metadata")) config["build_metadata"] = metadata;
    for (const char* key : {"chip", "flash_args_path", "build_dir"})
      if (metadata.contains(key) && !config.contains(key)) config[key] = metadata[key];
  }
  CreateSessionRequest session;
  session.project_id = request.project_id;
  session.provider_kind = request.provider_kind;
  session.target_id = request.target_id;
  session.project_path = text_field(built, "project_path");
  session.artifact_path = text_field(built, "artifact_path");
  session.build_config = std::move(config);
  oj answer = co_await create_session(std::move(session), std::move(on_session_event));
  auto with_artifact = [&built](oj view) {
    view["artifact_path"] = built["artifact_path"];
    view["artifact_metadata"] = built["metadata"];
    view["project_path"] = built["project_path"];
    return view;
  };
  answer = with_artifact(std::move(answer));
  const std::string session_id = text_field(answer, "session_id");
  if (!wait || session_id.empty()) co_return answer;
  std::optional<SessionEntry> entry = co_await wait_guarded(session_id, cancel_event, timeout_s);
  if (entry) answer = with_artifact(session_view(*entry));
  co_return answer;
}

namespace {

http::Task<http::Response> build_and_run_route(http::Request& req) {
  BuildAndRunRequest body = req.json_as<BuildAndRunRequest>();
  RuntimeEventCallback no_events;
  ArtifactBuildOptions options;
  if (const auth::TokenInfo* token = auth::request_token(req)) options.caller = std::make_shared<const auth::TokenInfo>(*token);
  oj answer = co_await build_and_run_session(std::move(body), std::move(options), no_events);
  co_return http::Response::ordered_json(answer);
}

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
  r.post("/sessions/build-and-run", build_and_run_route, operate);
  r.get("/sessions", list_sessions_route);
  r.get("/sessions/{session_id}", get_session_route);
  r.get("/sessions/{session_id}/logs", session_logs_route);
  r.del("/sessions/{session_id}", delete_session_route, operate);
  return r;
}

}  // namespace quorvanel::runtime_session_routes
