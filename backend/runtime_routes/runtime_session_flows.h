// backend/runtime_routes/runtime_session_flows.h: the device-session actions of the runtime socket
// `/ws/runtime/{project_id}`: start and stop a session (inline), and the jobs that run an
// existing artifact, build an artifact, or build and then run it on a target.
//
//   start_session {provider_kind, target_id, project_path, artifact_path, build_config}   inline
//   stop_session {session_id}                                                             inline
//   run_session_artifact {provider_kind, target_id, artifact_path, build_kind, build_config,
//                         project_path}                                                   job
//   build_session_artifact {provider_kind, target_id, build_kind, runtime_mirror_strategy,
//                           source_path, output_dir, build_config, runtime_config,
//                           env_overrides}                                                job
//   build_and_run_session {as build_session_artifact}                                     job
//
// Each job is a runtime operation (runtime_operations.h) that the operation routes read and
// cancel; the run and the build-and-run jobs also keep a task-box entry of type
// "runtime_build" (steps, progress, log lines), whose cancel reaches the operation through
// register_runtime_build_cancel_hook(). A job keeps one FIFO of build and session events and
// one forwarding task that turns them into socket messages in the order reported (events
// from worker threads are handed to the loop first; the FIFO holds at most
// SESSION_EVENT_QUEUE_LIMIT events, the oldest dropped beyond, and as many may wait for the
// hand-over, newer ones dropped beyond). A cancel of any kind (the
// slot's "cancel", the operation route, the task box) goes through the operation: its cancel
// event, the build pipeline's cancel (which ends the build tool's process group) and the job.
//
// A build kind that is empty or "default" is chosen by _build_session_defaults from the
// project's run plan, its metadata's runtime targets and services, else by provider kind.
//
// Threads: the handlers, the jobs and the hook on the event loop; _build_session_defaults on
// any thread but the loop (it reads files); _join_project_path and operation labels anywhere.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"

namespace quorvanel {

inline constexpr size_t SESSION_EVENT_QUEUE_LIMIT = 10000;

// The three session jobs.
enum class SessionFlow { artifact_run, build_only, build_and_run };

// "烧录", "安装", "启动", "构建", "构建安装", "构建烧录", "构建运行" by flow and provider kind.
std::string operation_label(SessionFlow flow, const std::string& provider_kind);

// The child (absent: ".") under the project folder: "" or "." gives the folder, an absolute
// child stays as it is, anything else is joined under the folder.
std::string _join_project_path(const std::filesystem::path& project_dir, const nlohmann::ordered_json& child);
// {build_kind, source_path, build_config, runtime_config}, or {} when the provider kind has
// no build. Blocking.
nlohmann::ordered_json _build_session_defaults(const std::filesystem::path& project_dir, const std::string& provider_kind);

http::Task<void> runtime_start_session(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_stop_session(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_run_session_artifact(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_build_session_artifact(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_build_and_run_session(RuntimeOutbox out, nlohmann::json message);

// The task box's cancel of a "runtime_build" entry cancels the runtime operation named by the
// entry's metadata `operation_id` (answers whether the registry took the cancel); an
// operation whose job has already ended is recorded "cancelled" at once.
void register_runtime_build_cancel_hook();

}  // namespace quorvanel
