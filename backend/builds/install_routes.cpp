/*
 * Starts dependency installs over HTTP, mirrors each one into the task queue and relays its events
 * over a socket. The start route launches the job on the worker pool, creates or reuses a queue
 * task and spawns sync_task_status, which polls the job until it has ended and then closes the
 * task. The route, the follower and the clean-up of an earlier job share one Follow record and the
 * same finishing code, so a job's end looks alike whoever notices it. The socket is a separate
 * path: it replays cached events, then passes cancel and stdin messages to the job.
 */
#include "backend/builds/install_routes.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/builds/runtime_installer_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/http/websocket.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::install_routes {

namespace {

using oj = nlohmann::ordered_json;
namespace installer = runtime_installer_service;

const NamedLogger install_routes_log{"install_routes"};

std::mutex g_interval_mutex;
// Guarded by g_interval_mutex; empty means INSTALL_FOLLOW_INTERVAL applies.
std::optional<std::chrono::milliseconds> g_interval_override;

// Gives null both for a missing key and for a value that is no object, so callers can chain
// lookups without checking each level.
oj field_or_null(const oj& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? oj(nullptr) : *it;
}

oj detail_panels(const std::string& dep_id, const std::string& label, const std::string& status,
                 const std::string& job_id) {
  return install_detail_panels(dep_id, label, status, "", job_id);
}

// What the follower and the route know of one started install.
struct Follow {
  std::string task_id;
  std::string job_id;
  std::string dep_id;
  std::string label;
};

// Without a snapshot only the two ids are given, which is what a task shows before the job has
// first been polled.
oj follow_detail(const Follow& f, const oj* snapshot = nullptr) {
  oj detail = {{"job_id", f.job_id}, {"dep_id", f.dep_id}};
  if (!snapshot) return detail;
  detail["install_job"] = *snapshot;
  oj logs = field_or_null(*snapshot, "task_logs");
  // The job's own log list is preferred; the cached events are turned into log entries only when
  // that list is missing or empty.
  if (!logs.is_array() || logs.empty()) {
    logs = _install_logs_from_cached_events(cli_task_manager().get_cached_events(f.job_id, installer::INSTALL_TASK_TYPE));
  }
  detail["install_logs"] = std::move(logs);
  return detail;
}

void update_running(const Follow& f, const oj* snapshot) {
  TaskUpdate update;
  update.status = "running";
  update.message = "正在安装 " + f.label;
  update.detail = follow_detail(f, snapshot);
  update.detail_panels = detail_panels(f.dep_id, f.label, "安装中", f.job_id);
  // Set on the first update alone. Later polls leave progress out, so they do not push the task
  // back to 0.1.
  if (!snapshot) update.progress = 0.1;
  task_queue().update_task(f.task_id, update);
}

// Ends the task by the job's final status; false while the job still runs.
bool finish_from_snapshot(const Follow& f, const oj& snapshot) {
  TaskQueueManager& box = task_queue();
  const std::string status = text_field(snapshot, "status");
  if (status == "running") return false;
  // The final detail is written before complete_task or fail_task in each branch, because the box
  // ignores updates of a task that has ended.
  TaskUpdate detail_only;
  detail_only.detail = follow_detail(f, &snapshot);
  if (status == "completed") {
    box.update_task_step(f.task_id, "install", "success", std::string("安装命令执行完成"), 0.9);
    box.update_task_step(f.task_id, "verify", "success", std::string("安装完成"), 1.0);
    box.update_task(f.task_id, detail_only);
    TaskCompletion done;
    done.message = f.label + " 安装完成";
    box.complete_task(f.task_id, done);
  } else if (status == "cancelled") {
    box.update_task_step(f.task_id, "install", "cancelled", f.label + " 已取消");
    box.update_task(f.task_id, detail_only);
    TaskCompletion done;
    done.status = "cancelled";
    done.message = f.label + " 已取消";
    box.complete_task(f.task_id, done);
  } else {
    // Each status other than running, completed and cancelled lands here, so an unfamiliar one
    // ends the task as failed instead of keeping the follower polling.
    std::string error = text_field(snapshot, "error");
    if (error.empty()) error = "安装失败";
    box.update_task_step(f.task_id, "install", "failed", error);
    box.update_task(f.task_id, detail_only);
    box.fail_task(f.task_id, error);
  }
  return true;
}

// (loop) Keeps the task in step with the job until the job ends. The task box ignores updates
// of a task that has ended meanwhile (a cancel through the box keeps its state).
http::Task<void> sync_task_status(Follow f) {
  // The record is taken by value: the coroutine outlives the route that spawned it and must not
  // refer to the route's locals.
  co_await http::sleep_for(std::chrono::milliseconds(50));
  installer::bind_task_queue_task(f.job_id, f.task_id);
  TaskQueueManager& box = task_queue();
  box.update_task_step(f.task_id, "prepare", "success", std::string("安装计划已启动"), 0.1);
  update_running(f, nullptr);
  box.update_task_step(f.task_id, "install", "running", "正在安装 " + f.label, 0.1);
  while (true) {
    co_await http::sleep_for(install_follow_interval());
    std::optional<oj> snapshot = installer::get_job(f.job_id);
    // A job that can no longer be found will never report an end, so the task is failed here
    // rather than left running.
    if (!snapshot) {
      box.fail_task(f.task_id, "安装任务异常丢失");
      co_return;
    }
    // The end is tested before the next update, so a finished job is not shown as running once
    // more.
    if (finish_from_snapshot(f, *snapshot)) co_return;
    update_running(f, &*snapshot);
  }
}

// (loop) A dependency's task that still shows an earlier job which has ended (its follower has
// not looked since) is ended now from that job's state, so the new job gets a task of its own
// instead of one that the earlier follower is about to close.
void finish_task_of_ended_job(TaskQueueManager& box, const Follow& next) {
  // The project id and the type must be built just as in start_install_route, or the earlier task
  // would not be found.
  std::optional<std::string> active = box.find_active_task_id("system-install-" + next.dep_id, "runtime_install");
  if (!active) return;
  std::optional<oj> task = box.get_task(*active);
  const std::string earlier_job = task ? text_field(field_or_null(*task, "detail"), "job_id") : std::string();
  // The same job id means the open task already belongs to this job and stays open. A task without
  // a job id is left alone too.
  if (earlier_job.empty() || earlier_job == next.job_id) return;
  Follow earlier{*active, earlier_job, next.dep_id, next.label};
  std::optional<oj> snapshot = installer::get_job(earlier_job);
  if (!snapshot) {
    box.fail_task(*active, "安装任务异常丢失");
    return;
  }
  // The return value is not needed: false means the earlier job still runs, and then its task
  // stays as it is.
  finish_from_snapshot(earlier, *snapshot);
}

http::Response json_answer(oj body) { return http::Response::json(std::move(body)); }

// ---- routes ----

http::Response list_plans_route(http::Request&) { return json_answer(oj{{"plans", installer::list_plans()}}); }

http::Response auto_setup_route(http::Request&) {
  oj job;
  try {
    job = installer::start_batch_install();
  } catch (const installer::InstallAlreadyRunningError& e) {
    throw http::HttpError(409, e.what());
  } catch (const installer::NothingToInstallError& e) {
    throw http::HttpError(400, e.what());
  } catch (const http::HttpError&) {
    // Passed on with its own status, ahead of the general clause, which answers 500.
    throw;
  } catch (const std::exception& e) {
    install_routes_log()->error("auto-setup 启动失败: {}", e.what());
    throw http::HttpError(500, e.what());
  }
  // Both fields are copied out before job is moved into the answer; reading them afterwards would
  // find an emptied value.
  oj phases = field_or_null(job, "phases");
  oj labels = field_or_null(job, "phase_labels");
  return json_answer(oj{{"job", std::move(job)}, {"phases", std::move(phases)}, {"phase_labels", std::move(labels)}});
}

// Gives each start failure its own status: 404 for no plan, 409 for missing prerequisites or a
// running install, 500 for a missing program. The prerequisites answer also carries the list of
// what is missing. Other exceptions pass through.
oj start_install_mapped(const std::string& dep_id) {
  try {
    return installer::start_install(dep_id);
  } catch (const installer::UnknownInstallPlanError& e) {
    throw http::HttpError(404, e.what());
  } catch (const installer::PrerequisiteMissingError& e) {
    throw http::HttpError::with_ordered_json(409, oj{{"message", "前置依赖未就绪"}, {"missing", e.missing}});
  } catch (const installer::InstallAlreadyRunningError& e) {
    throw http::HttpError(409, e.what());
  } catch (const installer::InstallProgramMissingError& e) {
    throw http::HttpError(500, e.what());
  }
}

http::Task<http::Response> start_install_route(http::Request& req) {
  const std::string dep_id = req.path_param("dep_id");
  auto start = [dep_id] { return start_install_mapped(dep_id); };
  // Starting a job may block, so it runs on the pool; a mapped error leaves the route here, before
  // any task is created.
  oj job = co_await http::run_blocking(start);

  Follow f;
  f.job_id = text_field(job, "job_id");
  f.dep_id = dep_id;
  f.label = text_field(job, "label");
  NewTask request;
  request.project_id = "system-install-" + dep_id;
  request.project_name = "运行时环境";
  request.type = "runtime_install";
  request.variables = oj{{"dependency_label", f.label}};
  // Requests for the same dependency share this key, so create_or_get_task can return a task that
  // is already open.
  request.dedupe_key = dep_id;
  request.metadata = oj{{"dep_id", dep_id}};
  TaskQueueManager& box = task_queue();
  // Must come before create_or_get_task, which could otherwise hand back the task of a job that
  // has already ended.
  finish_task_of_ended_job(box, f);
  TaskCreation creation = box.create_or_get_task(request);
  f.task_id = creation.id();
  TaskUpdate update;
  // Also needed for a reused task, whose detail must now carry this job's id:
  // finish_task_of_ended_job reads it on the next start.
  update.detail = follow_detail(f);
  update.detail_panels = detail_panels(dep_id, f.label, "启动中", f.job_id);
  box.update_task(f.task_id, update);
  std::optional<oj> task = box.get_task(f.task_id);
  http::spawn(sync_task_status(f));
  // The task is read again after the update; if the box no longer has it, the state from its
  // creation is answered.
  co_return json_answer(oj{{"job", std::move(job)}, {"task", task ? *task : creation.task}});
}

http::Response get_job_route(http::Request& req) {
  std::optional<oj> job = installer::get_job(req.path_param("job_id"));
  if (!job) throw http::HttpError(404, "未找到对应的安装任务");
  return json_answer(oj{{"job", std::move(*job)}});
}

// ---- the socket ----

http::Task<void> read_actions(http::WebSocket ws, std::string job_id) {
  try {
    while (true) {
      std::optional<nlohmann::json> message = co_await ws.receive_json();
      if (!message) break;
      // Messages that are no object or lack a text action are skipped, so a malformed request does
      // not end the connection.
      if (!message->is_object()) continue;
      auto action = message->find("action");
      if (action == message->end() || !action->is_string()) continue;
      if (*action == "cancel") {
        installer::cancel_install(job_id);
      } else if (*action == "stdin") {
        std::string input;
        // A missing or non-text input is sent as an empty string.
        if (auto it = message->find("input"); it != message->end() && it->is_string()) input = it->get<std::string>();
        installer::send_stdin(job_id, input);
      }
    }
  } catch (const std::exception& e) {
    // An exception ends the reading but goes no further, so install_websocket still reaches its
    // detach and close.
    install_routes_log()->debug("install websocket 异常: {}", e.what());
  }
}

http::Task<void> install_websocket(http::WebSocket ws) {
  // Access is checked before the handshake is accepted, and a refused caller gets no job
  // information.
  if (!auth::require_ws_local_or_videru(ws, "operate")) co_return;
  co_await ws.accept();
  const std::string job_id = ws.request().path_param("job_id");
  // Looked up after accept, because the error is sent as a socket message, which needs an open
  // connection.
  if (!installer::get_job(job_id)) {
    ws.send_text(oj{{"type", "error"}, {"data", {{"message", "未找到对应的安装任务"}}}}.dump());
    co_await ws.close();
    co_return;
  }
  CLITaskManager& slots = cli_task_manager();
  // Bound before the cached events are read. The other way round, an event arriving between the
  // two steps would be in neither the replay nor the live stream.
  slots.attach_websocket(job_id, installer::INSTALL_TASK_TYPE, ws);
  for (const oj& event : slots.get_cached_events(job_id, installer::INSTALL_TASK_TYPE)) {
    // Waits for room in the send buffer, so a long replay to a slow client does not pile up in
    // memory; a failed send ends the replay.
    if (!ws.has_send_room()) co_await ws.send_room();
    if (!ws.send_text(dump_compact(event))) break;
  }
  co_await read_actions(ws, job_id);
  // Only while this socket is still the one bound there: a later one keeps its binding.
  slots.detach_websocket(job_id, installer::INSTALL_TASK_TYPE, ws);
  try {
    // The client may already have gone; a failure while closing changes nothing, as the socket has
    // been detached by now.
    if (!ws.closed()) co_await ws.close();
  } catch (const std::exception&) {
  }
}

}  // namespace

nlohmann::ordered_json install_detail_panels(const std::string& dep_id, const std::string& label,
                                             const std::string& status, const std::string& runtime,
                                             const std::string& job_id) {
  oj items = oj::array();
  // The dependency id stands in for an empty label, while an empty runtime or job id leaves its
  // row out altogether.
  items.push_back({{"label", "依赖"}, {"value", label.empty() ? dep_id : label}});
  items.push_back({{"label", "状态"}, {"value", status}});
  if (!runtime.empty()) items.push_back({{"label", "运行时"}, {"value", runtime}});
  if (!job_id.empty()) items.push_back({{"label", "Job"}, {"value", job_id}});
  return oj::array({oj{{"type", "key_value"}, {"title", "安装任务"}, {"items", std::move(items)}}});
}

oj _install_logs_from_cached_events(const std::vector<oj>& events, bool with_prompts) {
  oj logs = oj::array();
  for (const oj& event : events) {
    const std::string type = text_field(event, "type");
    const oj data = field_or_null(event, "data");
    const oj ts = field_or_null(data, "ts");
    // Returns the first non-empty text among the keys in the given order, else the fallback. For a
    // cancelled event with empty data both the status and the message become "cancelled".
    auto first_text = [&](std::initializer_list<const char*> keys, const std::string& fallback) {
      for (const char* k : keys) {
        std::string v = text_field(data, k);
        if (!v.empty()) return v;
      }
      return fallback;
    };
    if (type == "install_log") {
      logs.push_back({{"ts", ts}, {"status", "running"}, {"message", first_text({"line", "message"}, "")}});
    } else if (type == "install_started" || type == "batch_phase_started") {
      logs.push_back({{"ts", ts}, {"status", "running"}, {"description", first_text({"label"}, "安装开始")},
                      {"command", field_or_null(data, "command")}});
    } else if (type == "stdin_request" && with_prompts) {
      // Prompts are listed only when the caller asks for them; otherwise a stdin_request matches
      // no branch and is dropped, like any event type not named here.
      const std::string prompt = first_text({"prompt"}, "安装进程需要输入");
      logs.push_back({{"ts", ts}, {"status", "stdin_request"}, {"kind", "stdin_request"}, {"prompt", prompt},
                      {"message", prompt}});
    } else if (type == "cancelled" || type == "install_failed" || type == "install_completed") {
      logs.push_back({{"ts", ts}, {"status", type == "install_completed" ? std::string("success") : type},
                      {"message", first_text({"error", "message"}, type)}});
    }
  }
  if (logs.size() > INSTALL_LOGS_FROM_EVENTS_LIMIT) {
    // Drops the oldest entries and keeps the newest. The subtraction is unsigned and relies on the
    // size check above: three entries over the limit remove the first three.
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - INSTALL_LOGS_FROM_EVENTS_LIMIT));
  }
  return logs;
}

std::chrono::milliseconds install_follow_interval() {
  std::lock_guard lock(g_interval_mutex);
  return g_interval_override.value_or(INSTALL_FOLLOW_INTERVAL);
}

void set_follow_interval_for_tests(std::optional<std::chrono::milliseconds> interval) {
  // The follower asks for the interval anew before each wait, so a change applies from its next
  // round.
  std::lock_guard lock(g_interval_mutex);
  g_interval_override = interval;
}

http::Router router() {
  http::Router r("/api/system/install");
  const std::vector<http::Guard> read = {auth::RequireVideruTokenOrLocalOnly("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  // In the order they are matched: "plans" is never taken for a job id.
  r.get("/plans", list_plans_route, read);
  r.post("/batch/auto-setup", auto_setup_route, operate);
  r.post("/{dep_id}", start_install_route, operate);
  // The same one-segment pattern as the POST route above; the method decides whether the segment
  // is read as a dependency or a job id.
  r.get("/{job_id}", get_job_route, read);
  return r;
}

http::Router ws_router() {
  http::Router r;
  // No guard list is given here; install_websocket makes the access check itself.
  r.websocket("/ws/install/{job_id}", install_websocket);
  return r;
}

}  // namespace quorvanel::install_routes
