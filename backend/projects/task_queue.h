// backend/projects/task_queue.h: the routes of the task box and its push socket.
//
//   GET  /api/tasks                                   read     {tasks: every snapshot}
//   GET  /api/tasks/{task_id}                         read     {task} or {error: "任务不存在"}
//   POST /api/tasks/{task_id}/cancel                  operate  {ok} or {ok: false, error}
//   POST /api/tasks/{task_id}/stdin                   operate  {input} -> {ok} or {ok: false, error}
//   POST /api/tasks/{task_id}/resolve-action          operate  {ok} or {ok: false, error}
//   POST /api/tasks/{task_id}/actions/{action_id}     operate  {payload} -> the task action's answer
//   WS   /ws/tasks                                    read     "snapshot" first, then the box's messages
//
// Every REST route carries its own access guard (RequireVideruTokenOrLocalOnly with the scope
// above); failures answer HTTP 200 with `ok` false and an `error` text. A cancel goes to the
// hook the job's owner registered for the task's type (task_job_hooks.h) and marks the task
// cancelled in the box. The input text of stdin is handed on, never logged or stored.
//
// The socket checks its peer before the handshake (a refused peer gets the handshake refused,
// never an open socket), sends {"type": "snapshot", "tasks": [...]} and then every message
// of its listener queue (256 messages) in order; a listener the box drops because its queue
// overflowed is closed with 1013, so the client reconnects and starts from a fresh snapshot.
// Messages from the client are read and ignored.
//
// Threads: the main thread builds the routers; the handlers run on the event loop.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

// The REST routes (full paths, guards on each route).
http::Router task_queue_router();
// The socket /ws/tasks.
http::Router task_queue_ws_router();

}  // namespace quorvanel
