// backend/http/detail/flow.h: the state of one request flow and what a flow carries across a
// suspension (implemented in flow.cpp).
//
// The trace context follows a coroutine flow: every framework awaitable captures the
// thread-local context (and the flow) when the flow suspends and reinstalls them when it
// resumes, so concurrent flows on the loop thread never see each other's values.
#pragma once

#include <atomic>
#include <memory>

#include "backend/utils/trace_context.h"

namespace quorvanel::http {

class Request;
class SpooledFile;

namespace detail {

// Shared between the server and the awaitables of the flow (any thread).
struct Flow {
  std::atomic<bool> client_gone{false};
  // The server dropped the flow's queued pool work while stopping: its connection closes
  // without an answer.
  std::atomic<bool> abandoned{false};
};

// What a flow carries across a suspension.
struct FlowSnapshot {
  TraceContext context;
  std::shared_ptr<Flow> flow;
};

// The flow the calling thread runs (nullptr outside request flows).
std::shared_ptr<Flow>& current_flow();
FlowSnapshot capture_flow();
// Throws ClientDisconnected when the snapshot's client has gone.
void check_flow(const FlowSnapshot& snap);

// Installs a snapshot for a scope (context and flow) and restores the previous ones after.
class FlowScope {
 public:
  explicit FlowScope(FlowSnapshot snap);
  ~FlowScope();
  FlowScope(const FlowScope&) = delete;
  FlowScope& operator=(const FlowScope&) = delete;

 private:
  FlowSnapshot saved_;
};

// The flow a request belongs to: the server attaches it when the request arrives.
struct RequestFlow {
  static void attach(Request& req, std::shared_ptr<Flow> flow);
  static const std::shared_ptr<Flow>& of(const Request& req);
};

// The spooled body a request holds (spool.h): the server attaches it when the body is complete.
struct RequestBodyFile {
  static void attach(Request& req, std::shared_ptr<const SpooledFile> file);
};

}  // namespace detail
}  // namespace quorvanel::http
