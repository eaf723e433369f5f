// backend/builds/runtime_session_routes.h: the runtime session routes (mounted with the read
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
//
// A session runs in its project's registered folder; a request's project_path (and the
// source_path of a locate) is taken only when it resolves inside that folder. A stop that meets a start still running marks the start
// stopped and awaits it before stopping the session, so the start never records a state for a
// session that is gone and no lease taken by the start outlives the stop.
//
// Threads: the event loop mounts it and runs the session handlers (registry, pending targets
// and start records are touched there only); file reads go to the worker pool.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/http/json_reader.h"
#include "backend/http/router.h"
#include "backend/http/task.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel::runtime_session_routes {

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

http::Router router();

}  // namespace quorvanel::runtime_session_routes
