// backend/http/detail/loop.h: what the awaitables and the server files ask of the event loop,
// without Asio (implemented in loop.cpp; the io_context itself is in detail/io_context.h).
#pragma once

#include <coroutine>
#include <functional>

#include "backend/http/detail/flow.h"

namespace quorvanel::http::detail {

// Resumes `h` on the loop thread under `snap` (thread-safe).
void resume_on_loop(std::coroutine_handle<> h, FlowSnapshot snap);
// Runs `fn` on the loop thread as it is, under no trace context of the poster's (thread-safe).
void post_on_loop(std::function<void()> fn);
// Keeps the loop from finishing while a job that will resume a flow is outstanding.
void loop_work_started();
void loop_work_finished();

}  // namespace quorvanel::http::detail
