// backend/issues/fixes/issue_engine_hooks.h: what the issue routes, the fix router and the
// deferred-fix scheduler need of the layers above them: the development engine (its issue-fix
// run, its event emission, the requirement addition) and the chat windows (whether an issue
// chat turn runs). Filled at start-up in backend/app/service_wiring.cpp; a hook left unset
// means "not available": a fix run is not started (and the caller is told so), an event is
// only logged, a requirement addition counts as failed, no chat turn counts as running.
//
//   make_process_object<IssueEngineHooks>(IssueEngineHooks{.emit = ..., ...});   // start-up
//   if (!issue_engine_hooks().resume_bug_fix) ... // not available
//
// Threads: the record from any thread once made; each hook says where it may be called.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

struct IssueEngineHooks {
  // The engine's issue-fix run of the project (slot "issue-fix"); returns when it ended, at
  // once when the slot is busy. The event loop.
  std::function<http::Task<void>(std::string project_id, std::filesystem::path project_dir)> resume_bug_fix;
  // Hands a development event to the engine's emit function (agent log, listeners, the push
  // socket /ws/{project_id}). Any thread.
  std::function<void(const std::string& project_id, const nlohmann::ordered_json& event)> emit;
  // The requirement addition: {ok, new_features: [{id, ...}]} or {error}. The event loop.
  std::function<http::Task<nlohmann::ordered_json>(std::string project_id, std::string text)> add_requirement;
  // The engine's force stop of the project's runs (the development run and its CLI task slots)
  // with a reason. The event loop.
  std::function<http::Task<void>(std::string project_id, std::string reason)> force_stop;
  // Whether one of the project's "issue_chat" or "qa" chat windows has a turn in progress. Any
  // thread.
  std::function<bool(const std::string& project_id)> issue_chat_turn_running;
};

IssueEngineHooks& issue_engine_hooks();

}  // namespace quorvanel
