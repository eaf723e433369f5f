#include "backend/chat/gateway/dev_events_ws.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "backend/foundation/requests/auth.h"
#include "backend/chat/gateway/chat_ws.h"
#include "backend/http/loop_sync.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

const NamedLogger dev_events_log{"dev_events_ws"};

// The queue of one push socket. `held` and `overflowed` are touched from any thread; the rest
// only on the loop.
struct DevEventsQueue : std::enable_shared_from_this<DevEventsQueue> {
  std::atomic<size_t> held{0};  // posted to the loop or waiting in `texts`
  std::atomic<bool> overflowed{false};
  std::deque<std::string> texts;
  http::LoopSignal wake;
  bool peer_gone = false;
  bool waiting_for_room = false;  // a flow waits for room in the socket's send queue

  // Any thread: counts the event against the limit and hands it to the loop.
  void offer(std::string text) {
    if (overflowed.load()) return;
    if (held.fetch_add(1) >= DEV_EVENTS_QUEUE_LIMIT) {
      held.fetch_sub(1);
      if (!overflowed.exchange(true)) wake_on_loop();
      return;
    }
    if (http::on_loop_thread()) {
      arrive(std::move(text));
      return;
    }
    http::post_to_loop([weak = weak_from_this(), text = std::move(text)]() mutable {
      if (auto self = weak.lock()) self->arrive(std::move(text));
    });
  }

  // The loop: an event queued by the handler itself (the status and the replay).
  void queue_now(std::string text) {
    held.fetch_add(1);
    arrive(std::move(text));
  }

  void arrive(std::string text) {
    texts.push_back(std::move(text));
    wake.notify();
  }

  void wake_on_loop() {
    if (http::on_loop_thread()) {
      wake.notify();
      return;
    }
    http::post_to_loop([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake.notify();
    });
  }
};

// Reads and drops the client's frames until the socket closes, then wakes the send loop.
http::Task<void> dev_events_watch_peer(http::WebSocket ws, std::shared_ptr<DevEventsQueue> queue,
                                       std::shared_ptr<http::LoopSignal> done) {
  try {
    while (co_await ws.receive()) {
    }
  } catch (const std::exception& e) {
    dev_events_log()->debug("reading a /ws/{{project_id}} socket ended: {}", e.what());
  }
  queue->peer_gone = true;
  queue->wake.notify();
  done->notify();
}

// Wakes the send loop once the socket's send queue has room again (or the socket closed).
http::Task<void> dev_events_await_room(http::WebSocket ws, std::shared_ptr<DevEventsQueue> queue) {
  co_await ws.send_room();
  queue->waiting_for_room = false;
  queue->wake.notify();
}

// Sends the queue in order until the socket closes, a send fails or the queue overflows. A
// burst (the replay, a busy run) is sent at the client's pace: while the socket's send queue
// is half full the loop waits for room, new events, an overflow or the peer going away.
http::Task<void> dev_events_send_loop(http::WebSocket ws, std::shared_ptr<DevEventsQueue> queue,
                                      const std::string& project_id) {
  while (true) {
    if (queue->overflowed.load()) {
      dev_events_log()->warn("a push socket of project {} fell too far behind; closing it so that it reconnects",
                             project_id);
      queue->texts.clear();
      try {
        co_await ws.close(http::ws_close::try_again_later, "event queue overflow");
      } catch (const std::exception& e) {
        dev_events_log()->debug("closing a push socket of project {} failed: {}", project_id, e.what());
      }
      co_return;
    }
    if (queue->peer_gone || ws.closed()) {
      dev_events_log()->debug("a push socket of project {} closed", project_id);
      co_return;
    }
    if (queue->texts.empty()) {
      co_await queue->wake.wait();
      continue;
    }
    if (!ws.has_send_room()) {
      if (!queue->waiting_for_room) {
        queue->waiting_for_room = true;
        http::spawn(dev_events_await_room(ws, queue));
      }
      co_await queue->wake.wait();
      continue;
    }
    std::string text = std::move(queue->texts.front());
    queue->texts.pop_front();
    queue->held.fetch_sub(1);
    if (!ws.send_text(std::move(text))) {
      dev_events_log()->debug("a push socket of project {} took no more events", project_id);
      co_return;
    }
  }
}

http::Task<void> dev_events_socket(http::WebSocket ws) {
  if (!auth::require_ws_local_or_videru(ws, "read")) co_return;
  std::string project_id = ws.request().path_param("project_id");
  co_await ws.accept();
  trace_context::current().project_id = project_id;

  auto queue = std::make_shared<DevEventsQueue>();
  Orchestrator& engine = orchestrator();
  // The listener first: an event emitted from here on may come twice (replay and live), none
  // is lost. Nothing is awaited until the status and the replay are queued.
  Orchestrator::ListenerRegistration registration =
      engine.listener_context(project_id, [queue](const ordered_json& event) {
        if (is_chat_inline_event(event)) return;
        queue->offer(dump_compact(event));
      });
  std::string run_status = engine.get_project_status(project_id).value_or("idle");
  ordered_json status;
  status["type"] = "status";
  status["data"] = run_status;
  queue->queue_now(dump_compact(status));
  for (const ordered_json& event : engine.replay(project_id)) queue->queue_now(dump_compact(event));

  auto watcher_done = std::make_shared<http::LoopSignal>();
  http::spawn(dev_events_watch_peer(ws, queue, watcher_done));
  co_await dev_events_send_loop(ws, queue, project_id);
  registration.reset();
  dev_events_log()->debug("a push socket of project {} ended; its listener is removed", project_id);
  if (!ws.closed()) {
    try {
      co_await ws.close();
    } catch (const std::exception& e) {
      dev_events_log()->debug("closing a push socket of project {} failed: {}", project_id, e.what());
    }
  }
  co_await watcher_done->wait();
}

}  // namespace

http::Router dev_events_ws_router() {
  http::Router r;
  r.websocket("/ws/{project_id}", dev_events_socket);
  return r;
}

http::Router chat_gateway_ws_router() {
  http::Router r = chat_ws_router();
  r.include(dev_events_ws_router());
  return r;
}

}  // namespace quorvanel
