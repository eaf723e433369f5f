/*
 * Serves the task box over REST and pushes its changes over a WebSocket. The REST handlers take a
 * snapshot from the queue, check it, and pass the work to the hook or action registered for its
 * type. The cancel route also decides whether the owner or the box hears of the cancel first. For
 * a socket, a sender object ties a listener of the box to the connection: the box's callbacks post
 * work to the event loop, and the loop drains the listener into the socket.
 */
#include "backend/projects/task_queue.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/projects/task_action_service.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

const NamedLogger task_routes_log{"task_queue"};

ordered_json task_routes_failure(const std::string& error) {
  ordered_json out;
  out["ok"] = false;
  out["error"] = error;
  return out;
}

ordered_json task_routes_ok(bool ok) {
  ordered_json out;
  out["ok"] = ok;
  return out;
}

http::Response task_routes_answer(const ordered_json& body) { return http::Response::ordered_json(body); }

// Types whose owner is asked before the box marks the task cancelled; the owner's answer does not
// decide the outcome.
bool task_routes_owner_first(const std::string& type) {
  return type == "add_requirement" || type == "issue_intake" || type == "runtime_import_analysis";
}

// Types whose owner must confirm the cancel, and the ones that accept input.
bool task_routes_runtime_job(const std::string& type) { return type == "runtime_install" || type == "runtime_prepare"; }

struct TaskInputBody {
  std::string input;
  void read(http::JsonReader& r) { r.optional("input", input); }
};

struct TaskActionBody {
  ordered_json payload = ordered_json::object();
  void read(http::JsonReader& r) {
    r.optional("payload", payload);
    // The field may hold any JSON value at this point, while handlers are promised an object.
    if (!payload.is_object()) r.invalid("payload", "dict_type", "Input should be a valid dictionary");
  }
};

// Asks the owner's hook; an owner that fails counts as not reached.
http::Task<bool> task_routes_ask_owner(TaskCancelHook hook, ordered_json task) {
  // A type without a hook is answered like one whose owner was not reached.
  if (!hook) co_return false;
  // The id is read now because the task is moved into the hook, and the catch block still needs it
  // for the log.
  std::string task_id = text_field(task, "id");
  try {
    co_return co_await hook(std::move(task));
  } catch (const std::exception& e) {
    task_routes_log()->warn("the owner of task {} failed to cancel it: {}", task_id, e.what());
    co_return false;
  }
}

// Cancels in one of three orders, chosen by type. Runtime jobs need the owner's yes before the
// mark, the owner-first types ask and then mark in any case, and the rest are marked before the
// owner is told. The hook gets the snapshot taken at the top, so in the last order it does not
// show the mark.
http::Task<http::Response> task_cancel_route(http::Request& req) {
  std::string task_id = req.path_param("task_id");
  auto task = task_queue().get_task(task_id);
  if (!task) co_return task_routes_answer(task_routes_failure("任务不存在"));
  if (!json_truthy((*task)["cancelable"])) co_return task_routes_answer(task_routes_failure("该任务不支持取消"));
  std::string type = text_field(*task, "type");
  TaskCancelHook hook = task_job_hooks().cancel_hook(type);
  bool marked = false;
  if (task_routes_runtime_job(type)) {
    bool reached = co_await task_routes_ask_owner(hook, *task);
    // Without a hook `reached` is false as well, so a runtime task is never marked cancelled
    // unless its owner has confirmed.
    if (!reached) co_return task_routes_answer(task_routes_failure("运行时任务已结束或无法取消"));
    marked = task_queue().cancel_task(task_id);
  } else if (task_routes_owner_first(type)) {
    if (hook) (void)co_await task_routes_ask_owner(hook, *task);
    marked = task_queue().cancel_task(task_id);
  } else {
    // The box records the end at once; the owner (when one registered) then stops the job,
    // and its own end report is ignored by the box.
    marked = task_queue().cancel_task(task_id);
    if (hook) (void)co_await task_routes_ask_owner(hook, *task);
  }
  // Reached when the box refuses the mark, for example because the task ended while the owner was
  // being awaited.
  if (!marked) co_return task_routes_answer(task_routes_failure("任务已结束，无法取消"));
  co_return task_routes_answer(task_routes_ok(true));
}

http::Task<http::Response> task_stdin_route(http::Request& req) {
  auto body = req.json_as<TaskInputBody>();
  std::string task_id = req.path_param("task_id");
  auto task = task_queue().get_task(task_id);
  if (!task) co_return task_routes_answer(task_routes_failure("任务不存在"));
  std::string type = text_field(*task, "type");
  if (!task_routes_runtime_job(type)) co_return task_routes_answer(task_routes_failure("该任务类型不支持输入"));
  TaskInputHook hook = task_job_hooks().input_hook(type);
  // A missing hook gives `ok` false without an `error` text, the same answer as a hook that
  // declines the input or throws.
  if (!hook) co_return task_routes_answer(task_routes_ok(false));
  bool taken = false;
  try {
    taken = co_await hook(*task, std::move(body.input));
  } catch (const std::exception& e) {
    // The input itself stays out of the log.
    task_routes_log()->warn("the input for task {} was not taken: {}", task_id, e.what());
  }
  co_return task_routes_answer(task_routes_ok(taken));
}

http::Task<http::Response> task_resolve_action_route(http::Request& req) {
  if (!task_queue().resolve_task_action(req.path_param("task_id")))
    co_return task_routes_answer(task_routes_failure("任务不存在或没有待处理操作"));
  co_return task_routes_answer(task_routes_ok(true));
}

http::Task<http::Response> task_action_route(http::Request& req) {
  TaskActionBody body;
  // The body is optional: an empty or blank one skips the parser and leaves the payload as {}.
  if (!trim(req.body).empty()) body = req.json_as<TaskActionBody>();
  auto task = task_queue().get_task(req.path_param("task_id"));
  if (!task) co_return task_routes_answer(task_routes_failure("任务不存在"));
  std::string action_id = req.path_param("action_id");
  ordered_json answer = co_await task_action_registry().execute(std::move(*task), action_id, std::move(body.payload));
  co_return task_routes_answer(answer);
}

// ---- the push socket ----

http::Task<void> task_socket_close(http::WebSocket ws) {
  try {
    // This coroutine is started with spawn and nobody awaits it, so a failed close is caught and
    // logged here.
    co_await ws.close(http::ws_close::try_again_later, "task queue overflow");
  } catch (const std::exception& e) {
    task_routes_log()->debug("closing a /ws/tasks socket failed: {}", e.what());
  }
}

// Moves the listener's messages onto the socket, on the loop, once per burst.
class TaskSocketSender : public std::enable_shared_from_this<TaskSocketSender> {
 public:
  explicit TaskSocketSender(http::WebSocket ws) : ws_(std::move(ws)) {}

  // Must be called on an object already held by a shared_ptr; otherwise the weak pointer is empty
  // and the callbacks do nothing. The callbacks hold it weakly because the sender owns the
  // listener, and a strong pointer back would keep both alive for ever. It also has to run before
  // schedule(), since send_queued() uses listener_ unchecked.
  std::shared_ptr<TaskListener> make_listener() {
    std::weak_ptr<TaskSocketSender> weak = weak_from_this();
    TaskListener::Callbacks callbacks;
    callbacks.on_message = [weak] {
      if (auto self = weak.lock()) self->schedule();
    };
    callbacks.on_dropped = [weak] {
      if (auto self = weak.lock()) self->overflowed();
    };
    listener_ = std::make_shared<TaskListener>(TASK_LISTENER_QUEUE_SIZE, std::move(callbacks));
    return listener_;
  }

  void schedule() {
    // The first message of a burst posts one run and the others find the flag set. Three messages
    // that arrive before the loop gets to it cause one run, which sends all three.
    if (scheduled_.exchange(true)) return;
    http::post_to_loop([self = shared_from_this()] { self->send_queued(); });
  }

  void overflowed() {
    task_routes_log()->warn("a /ws/tasks client fell too far behind; closing it so that it reconnects");
    // The socket handle is captured by itself, so the close does not depend on the sender still
    // being alive.
    http::post_to_loop([ws = ws_] { http::spawn(task_socket_close(ws)); });
  }

 private:
  void send_queued() {
    // Cleared before the queue is drained, so a message that comes in during the drain posts
    // another run. Clearing it afterwards could strand a message that arrived between the last
    // empty take() and the reset.
    scheduled_ = false;
    while (auto message = listener_->take()) {
      if (!ws_.send_text(dump_compact(*message))) {
        task_routes_log()->debug("a /ws/tasks socket took no more messages");
        return;
      }
    }
  }

  http::WebSocket ws_;
  std::shared_ptr<TaskListener> listener_;
  std::atomic<bool> scheduled_{false};
};

http::Task<void> tasks_socket(http::WebSocket ws) {
  if (!auth::require_ws_local_or_videru(ws, "read")) co_return;
  co_await ws.accept();
  // This coroutine holds the strong reference that keeps the sender alive for as long as the
  // connection is read.
  auto sender = std::make_shared<TaskSocketSender>(ws);
  std::shared_ptr<TaskListener> listener = sender->make_listener();
  // The listener comes first: a change made meanwhile may then arrive again after the
  // snapshot, but none is lost. Nothing runs between these lines, so the snapshot is the
  // socket's first message.
  task_queue().add_listener(listener);
  ordered_json snapshot;
  snapshot["type"] = "snapshot";
  snapshot["tasks"] = task_queue().get_all_tasks();
  ws.send_text(dump_compact(snapshot));
  // Sends what the listener collected around the snapshot. If a callback has already posted a run,
  // the flag turns this call into nothing.
  sender->schedule();
  try {
    while (co_await ws.receive()) {
    }
  } catch (const std::exception& e) {
    task_routes_log()->debug("a /ws/tasks socket ended: {}", e.what());
  }
  // Reached after a normal end and after a caught read error alike, so the box does not go on
  // filling a queue for a closed socket.
  task_queue().remove_listener(listener);
}

}  // namespace

http::Router task_queue_router() {
  http::Router r;
  auto read = [] { return std::vector<http::Guard>{auth::RequireVideruTokenOrLocalOnly("read")}; };
  auto operate = [] { return std::vector<http::Guard>{auth::RequireVideruTokenOrLocalOnly("operate")}; };
  r.get("/api/tasks", [](http::Request&) -> http::Task<http::Response> {
    ordered_json out;
    out["tasks"] = task_queue().get_all_tasks();
    co_return task_routes_answer(out);
  }, read());
  r.get("/api/tasks/{task_id}", [](http::Request& req) -> http::Task<http::Response> {
    ordered_json out;
    if (auto task = task_queue().get_task(req.path_param("task_id"))) out["task"] = std::move(*task);
    else out["error"] = "任务不存在";
    co_return task_routes_answer(out);
  }, read());
  r.post("/api/tasks/{task_id}/cancel", task_cancel_route, operate());
  r.post("/api/tasks/{task_id}/stdin", task_stdin_route, operate());
  r.post("/api/tasks/{task_id}/resolve-action", task_resolve_action_route, operate());
  r.post("/api/tasks/{task_id}/actions/{action_id}", task_action_route, operate());
  return r;
}

// The route carries no guard; tasks_socket checks the peer itself before it accepts.
http::Router task_queue_ws_router() {
  http::Router r;
  r.websocket("/ws/tasks", tasks_socket);
  return r;
}

}  // namespace quorvanel
