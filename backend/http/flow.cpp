#include "backend/http/detail/flow.h"

#include "backend/http/request.h"
#include "backend/http/spool.h"
#include "backend/http/task.h"

namespace quorvanel::http::detail {
namespace {
thread_local std::shared_ptr<Flow> tls_flow;
}  // namespace

std::shared_ptr<Flow>& current_flow() { return tls_flow; }

FlowSnapshot capture_flow() { return {trace_context::current(), tls_flow}; }

void check_flow(const FlowSnapshot& snap) {
  if (snap.flow && snap.flow->client_gone.load(std::memory_order_relaxed))
    throw ClientDisconnected();
}

FlowScope::FlowScope(FlowSnapshot snap)
    : saved_{std::move(trace_context::current()), std::move(tls_flow)} {
  trace_context::set_current(std::move(snap.context));
  tls_flow = std::move(snap.flow);
}

FlowScope::~FlowScope() {
  trace_context::set_current(std::move(saved_.context));
  tls_flow = std::move(saved_.flow);
}

void RequestFlow::attach(Request& req, std::shared_ptr<Flow> flow) { req.flow_ = std::move(flow); }

const std::shared_ptr<Flow>& RequestFlow::of(const Request& req) { return req.flow_; }

void RequestBodyFile::attach(Request& req, std::shared_ptr<const SpooledFile> file) {
  req.body_file_ = std::move(file);
}

}  // namespace quorvanel::http::detail
