#include "backend/http/task.h"

#include "backend/http/response.h"
#include "backend/utils/logger_config.h"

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

void throw_pool_busy() { throw HttpError(503); }

void report_detached_failure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    get_logger("http.server")->debug("background task cancelled at stop");
  } catch (const std::exception& e) {
    get_logger("http.server")->error("background task failed: {}", e.what());
  } catch (...) {
    get_logger("http.server")->error("background task failed with an unknown error");
  }
}

}  // namespace quorvanel::http::detail
