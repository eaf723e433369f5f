// backend/runtime_routes/runtime_session_routes.h: the runtime session routes (mounted with the read
// guard; the POST and DELETE routes add the operate scope).
//
//   GET    /api/runtime/import-run-plan?project_id=   -> {success true, plan}
//       404 "项目不存在" for a project missing from the registry; {success false, error
//       "导入运行计划不存在"} while the import was never confirmed; 500 for a damaged plan;
//       422 without project_id.
//   POST   /api/runtime/sessions                      -> session view, state "starting"
//   GET    /api/runtime/sessions?project_id=          -> the project's session views
//   GET    /api/runtime/sessions/{session_id}         -> session view
//   GET    /api/runtime/sessions/{session_id}/logs?tail=1..5000 -> {session_id, logs}
//   DELETE /api/runtime/sessions/{session_id}         -> {session_id, state "stopped"}
//   POST   /api/runtime/sessions/locate-artifact      -> artifact summary
//   POST   /api/runtime/sessions/build-and-run        -> session view + artifact_path,
//       artifact_metadata, project_path (the build runs within the request; the session's
//       start goes on in the background)
//
// A session runs in its project's registered folder; a request's project_path (and the
// source_path of a locate or a build, and a build's output_dir) is taken only when it resolves
// inside that folder; an unknown project has no folder, so its builds are refused too. A stop
// that meets a start still running cancels it through the session's stop, awaits it and then
// stops the session again, so the start never records a state for a session that is gone and
// no lease taken by the start outlives the stop.
//
// Threads: the event loop mounts it and runs the session handlers (registry, pending targets
// and start records are touched there only); file reads go to the worker pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/http/json_reader.h"
#include "backend/http/router.h"
#include "backend/http/task.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {
class BuildPipeline;
struct BuildEvent;
namespace auth {
struct TokenInfo;
}
}  // namespace quorvanel

namespace quorvanel::runtime_session_routes {

// The cancel event of an in-process call (a runtime operation's); may be null.
using SessionCancelEvent = std::shared_ptr<std::atomic<bool>>;

// An in-process call ended because its cancel event was set.
class SessionFlowCancelled : public std::runtime_error {
 public:
  SessionFlowCancelled() : std::runtime_error("cancelled") {}
};

// What a build of an in-process call gets besides its request.
struct ArtifactBuildOptions {
  // Each BuildEvent, on the build's worker thread.
  std::function<void(const BuildEvent&)> on_build_event;
  SessionCancelEvent cancel_event;
  // The instance that runs the build (the caller holds it to cancel it); null: a new one of
  // the build kind.
  std::shared_ptr<BuildPipeline> pipeline;
  // The bridge token of the request; null for a local caller (the build request rule).
  std::shared_ptr<const auth::TokenInfo> caller;
};

struct CreateSessionRequest {
  std::string project_id;
  std::string provider_kind;
  std::string target_id;
  std::optional<std::string> project_path;
  std::optional<std::string> artifact_path;
  nlohmann::json build_config = nlohmann::json::object();
  void read(http::JsonReader& r);
};

struct BuildAndRunRequest {
  std::string project_id;
  std::string provider_kind;
  std::string target_id;
  std::string build_kind;
  std::string source_path;
  std::optional<std::string> output_dir;
  nlohmann::json build_config = nlohmann::json::object();
  nlohmann::json runtime_config = nlohmann::json::object();
  nlohmann::json env_overrides = nlohmann::json::object();
  void read(http::JsonReader& r);
};

// The newest artifact an earlier build of `build_kind` ("android-gradle", "embedded-espidf")
// left under `source_path`: {artifact_path, metadata, project_path, updated_at}, or nullopt.
// Blocking (walks the folder).
std::optional<nlohmann::ordered_json> find_recent_artifact(const BuildAndRunRequest& request);

// Creates, registers and starts (in the background) a session; the view, state "starting".
// Refusals are HttpErrors as the routes answer them.
http::Task<nlohmann::ordered_json> create_session(CreateSessionRequest request, RuntimeEventCallback on_event = {});
// Stops and removes one session: {session_id, state "stopped"}; 404 "Session 不存在".
http::Task<nlohmann::ordered_json> stop_session_entry(std::string session_id);
// create_session, then the entry checked every 0.1 s (at most max(1, timeout_s / 0.1) times)
// until it is neither "created" nor "starting" or is gone; the view as it then stands. A set
// cancel event stops the session and throws SessionFlowCancelled.
http::Task<nlohmann::ordered_json> create_session_and_wait(CreateSessionRequest request, RuntimeEventCallback on_event,
                                                           SessionCancelEvent cancel_event, double timeout_s = 120.0);
// Builds through the pipeline of request.build_kind: {artifact_path, metadata, project_path,
// message, duration_seconds, log_path}. Refusals are HttpErrors (403 paths outside the
// project, 404 unknown pipeline, 409 tools missing, 422 failed build or no artifact); a set
// cancel event after the build throws SessionFlowCancelled.
http::Task<nlohmann::ordered_json> build_runtime_artifact(BuildAndRunRequest request, ArtifactBuildOptions options);
// The build, then a session with its artifact (the runtime configuration carries the build's
// metadata); the session view plus artifact_path, artifact_metadata, project_path. With
// wait_for_start the view is the one after the start (checked as create_session_and_wait).
http::Task<nlohmann::ordered_json> build_and_run_session(BuildAndRunRequest request, ArtifactBuildOptions options,
                                                         RuntimeEventCallback on_session_event,
                                                         bool wait_for_start = false, double timeout_s = 120.0);
// The Android source root the project's metadata names under `project_path`, else `requested`.
// Blocking (reads the metadata and looks at folders).
std::string android_source_root(const std::string& project_path, const std::string& requested);

http::Router router();

}  // namespace quorvanel::runtime_session_routes
