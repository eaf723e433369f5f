/*
 * Runs builds over HTTP and hands out the files they produced. A run request is checked and
 * started on the worker pool, builds on its own thread, and is polled by the coroutine until done
 * is set; a second pool job then registers the artifact and shapes the answer. A download is
 * served only when its resolved path is in the registry, so the run route decides what the
 * download route can give. Both sides resolve links first, since the registry compares plain
 * strings. The registry and the list of builds are each one process-wide object with its own
 * mutex.
 */
#include "backend/builds/build_routes.h"

#include <atomic>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/builds/build_request_rule.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/process_object.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

const NamedLogger build_routes_log{"build_routes"};

std::optional<fs::path> resolve_existing(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace

// ---- artifacts ----

bool BuildArtifactRegistry::register_artifact(const fs::path& path) {
  auto resolved = resolve_existing(path);
  std::error_code ec;
  if (!resolved || !fs::is_regular_file(*resolved, ec)) return false;
  std::lock_guard lock(mu_);
  // set_ and order_ hold the same strings. A path registered again is not queued twice and keeps
  // its old place, so registering it anew does not put off its removal.
  if (set_.insert(resolved->string()).second) order_.push_back(resolved->string());
  // With a limit of 512, the 513th path drops the first. Both containers must lose it together, or
  // contains and size would disagree.
  while (order_.size() > MAX_REGISTERED_ARTIFACTS) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool BuildArtifactRegistry::contains(const fs::path& resolved) const {
  std::lock_guard lock(mu_);
  return set_.count(resolved.string()) > 0;
}

size_t BuildArtifactRegistry::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

BuildArtifactRegistry& build_artifact_registry() { return process_object<BuildArtifactRegistry>(); }

// ---- running builds ----

RunningBuilds::~RunningBuilds() { stop_all(); }

// The caller holds mu_. The join is short, because setting done is the last step of the build
// thread, and it is needed, because destroying a joinable std::thread terminates the process. A
// request that still holds the shared_ptr can read the result after the entry is gone.
void RunningBuilds::reap_locked() {
  for (auto it = builds_.begin(); it != builds_.end();) {
    if ((*it)->done.is_set()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = builds_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<RunningBuild> RunningBuilds::start(std::unique_ptr<BuildPipeline> pipeline, BuildSpec spec) {
  std::lock_guard lock(mu_);
  // Finished builds leave first and so do not count against the limit: with eight entries, one of
  // them done, a new build still fits.
  reap_locked();
  if (builds_.size() >= MAX_RUNNING_BUILDS) throw UnavailableError("构建任务过多，请稍后再试");
  auto build = std::make_shared<RunningBuild>();
  build->pipeline = std::move(pipeline);
  build->spec = std::move(spec);
  // stop_all and cancel_abandoned set this event without a null check, so it must exist before the
  // build is listed.
  if (!build->spec.cancel_event) build->spec.cancel_event = std::make_shared<ThreadEvent>();
  // A raw pointer, because a shared_ptr held by the thread could make the thread the last owner
  // and have it destroy its own std::thread. The list keeps the object alive until the thread has
  // been joined.
  RunningBuild* raw = build.get();
  build->thread = std::thread([raw] {
    raw->result = raw->pipeline->build(raw->spec);
    // Set after result is written, so whoever has seen done may read result.
    raw->done.set();
  });
  builds_.push_back(build);
  return build;
}

void RunningBuilds::stop_all() {
  std::vector<std::shared_ptr<RunningBuild>> all;
  {
    // The list is emptied under the lock and joined outside it, so running() does not block until
    // the last build ends.
    std::lock_guard lock(mu_);
    all.swap(builds_);
  }
  // Every build is told to stop before the first join, so they wind down side by side rather than
  // one after another.
  for (auto& b : all) {
    b->spec.cancel_event->set();
    b->pipeline->cancel();
  }
  for (auto& b : all)
    if (b->thread.joinable()) b->thread.join();
}

size_t RunningBuilds::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& b : builds_) n += b->done.is_set() ? 0 : 1;
  return n;
}

RunningBuilds& running_builds() { return process_object<RunningBuilds>(); }

namespace build_routes {

namespace {

using oj = nlohmann::ordered_json;

std::atomic<int64_t> g_poll_ms{100};

struct BuildRequest {
  std::string kind;
  std::string source_path;
  std::optional<std::string> output_dir;
  nlohmann::json config = nlohmann::json::object();
  nlohmann::json env_overrides = nlohmann::json::object();
  void read(http::JsonReader& r) {
    r.required("kind", kind);
    r.required("source_path", source_path);
    r.optional("output_dir", output_dir);
    r.optional("config", config);
    r.optional("env_overrides", env_overrides);
    if (!config.is_object()) r.invalid("config", "dict_type", "Input should be a valid dictionary");
    if (!env_overrides.is_object()) {
      r.invalid("env_overrides", "dict_type", "Input should be a valid dictionary");
    } else {
      // prepare reads each value with get<std::string>, which throws on any other type.
      for (const auto& [k, v] : env_overrides.items())
        if (!v.is_string()) r.invalid("env_overrides", "string_type", "Input should be a valid string");
    }
  }
};

// What the build of one request needs, checked on the pool.
struct PreparedBuild {
  std::unique_ptr<BuildPipeline> pipeline;
  BuildSpec spec;
  fs::path project_root;
};

PreparedBuild prepare(const BuildRequest& body, const auth::TokenInfo* token) {
  PreparedBuild p;
  try {
    p.pipeline = get_pipeline(body.kind);
  } catch (const PipelineNotRegisteredError&) {
    throw http::HttpError(404, "未注册的构建管线: " + body.kind);
  }
  std::error_code ec;
  const fs::path source_resolved = fs::weakly_canonical(fs::absolute(body.source_path, ec), ec);
  // A path that cannot be resolved counts as lying in no project and ends in the same
  // PermissionError.
  auto root = ec ? std::nullopt : registered_project_holding(source_resolved);
  if (!root) throw PermissionError("构建目录必须位于已登记的项目内");
  p.project_root = *root;
  p.spec.source_path = body.source_path;
  if (body.output_dir) {
    const fs::path out_resolved = fs::weakly_canonical(fs::absolute(*body.output_dir, ec), ec);
    if (ec || !path_is_within(*root, out_resolved)) throw PermissionError("输出目录必须位于项目内");
    p.spec.output_dir = *body.output_dir;
  }
  p.spec.config = body.config;
  for (const auto& [k, v] : body.env_overrides.items()) p.spec.env_overrides[k] = v.get<std::string>();
  apply_build_request_rule(p.spec.config, p.spec.env_overrides, fs::absolute(body.source_path, ec), *root, token);
  // Checked last, so a request that breaks a path or name rule gets that error even when build
  // tools are missing as well.
  auto [ready, missing] = p.pipeline->check_capability();
  if (!ready) throw http::HttpError(409, "构建工具未就绪，缺少: " + quoted_list(missing));
  return p;
}

oj response_of(const BuildResult& r) {
  // The metadata goes through text to become ordered JSON; anything but an object is answered as
  // {}.
  return {{"status", build_status_text(r.status)},
          {"artifact_path", json_or_null<oj>(r.artifact_path)},
          {"message", json_or_null<oj>(r.message)},
          {"duration_seconds", r.duration_seconds},
          {"warnings", r.warnings},
          {"metadata", r.metadata.is_object() ? oj::parse(r.metadata.dump()) : oj::object()}};
}

// Registers a successful build's artifact when it is a file inside the project.
void register_result(const BuildResult& r, const fs::path& project_root) {
  if (r.status != BuildStatus::success || !r.artifact_path) return;
  // Resolved so that a link inside the project leading out of it is refused, and so that the
  // stored string equals the one download_route looks up.
  auto resolved = resolve_existing(*r.artifact_path);
  if (!resolved) return;
  if (!path_is_within(project_root, *resolved)) {
    build_routes_log()->warn("artifact outside the project not registered: {}", resolved->string());
    return;
  }
  build_artifact_registry().register_artifact(*resolved);
}

// Stops a build whose client left: its process group ends on the pool, never on the loop.
void cancel_abandoned(const std::shared_ptr<RunningBuild>& build) {
  build_routes_log()->info("client left during a {} build: cancelling it", build->pipeline->kind());
  build->spec.cancel_event->set();
  // The closure shares ownership, so the build outlives the request that started it. If the pool
  // does not take the job, a detached thread does the cancelling.
  if (!worker_pool().post([build] { build->pipeline->cancel(); })) std::thread([build] { build->pipeline->cancel(); }).detach();
}

http::Task<http::Response> run_build_route(http::Request& req) {
  const BuildRequest body = req.json_as<BuildRequest>();
  const auth::TokenInfo* token_ptr = auth::request_token(req);
  std::optional<auth::TokenInfo> token;
  // Copied, so the job on the pool thread does not depend on an object reached through the
  // request.
  if (token_ptr) token = *token_ptr;
  // The build the pool started, also when the client left while it was being started.
  auto started = std::make_shared<std::pair<std::shared_ptr<RunningBuild>, fs::path>>();
  auto job = [body, token, started] {
    PreparedBuild p = prepare(body, token ? &*token : nullptr);
    started->second = p.project_root;
    started->first = running_builds().start(std::move(p.pipeline), std::move(p.spec));
  };
  try {
    co_await http::run_blocking(job);
    while (!started->first->done.is_set()) co_await http::sleep_for(std::chrono::milliseconds(g_poll_ms.load()));
  } catch (const http::ClientDisconnected&) {
    // Null as long as no build has been started, for example when prepare is not through; then
    // there is nothing to cancel.
    if (started->first) cancel_abandoned(started->first);
    throw;
  }
  // Runs on the pool too, because resolving the artifact touches the file system.
  auto finish = [started] {
    register_result(started->first->result, started->second);
    return response_of(started->first->result);
  };
  oj answer = co_await http::run_blocking(finish);
  co_return http::Response::ordered_json(answer);
}

http::Response pipelines_route(http::Request&) {
  return http::Response::ordered_json(oj{{"pipelines", list_pipelines()}});
}

http::Response download_route(http::Request& req) {
  http::QueryReader q(req);
  const std::string path = q.required_text("path");
  q.check();
  auto resolved = resolve_existing(path);
  std::error_code ec;
  if (!resolved) {
    // Separates a path that does not exist (404) from one that cannot be resolved for another
    // reason, such as a loop of links (400).
    if (!fs::exists(fs::path(path), ec) && !ec) throw http::HttpError(404, "文件不存在");
    throw http::HttpError(400, "无效的文件路径");
  }
  if (!fs::is_regular_file(*resolved, ec)) throw http::HttpError(400, "路径不是文件");
  if (!build_artifact_registry().contains(*resolved)) throw http::HttpError(403, "未登记的构建产物");
  // The name comes from the resolved file: a link latest.bin to app-2.bin downloads as app-2.bin.
  const std::string name = resolved->filename().string();
  http::Response res = http::Response::file(*resolved, "application/octet-stream");
  res.headers.set("Content-Disposition", http::attachment_disposition(name));
  return res;
}

}  // namespace

http::Router router() {
  http::Router r("/api/build");
  const std::vector<http::Guard> read = {auth::RequireVideruTokenOrLocalOnly("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  r.get("/pipelines", pipelines_route, read);
  r.post("/run", run_build_route, operate);
  r.get("/download", download_route, read);
  return r;
}

void set_poll_interval_for_tests(std::optional<std::chrono::milliseconds> interval) {
  g_poll_ms = interval.value_or(std::chrono::milliseconds(100)).count();
}

}  // namespace build_routes

}  // namespace quorvanel
