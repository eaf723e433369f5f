#include "backend/http/detail/coroutine.h"

#include "backend/http/detail/log.h"
#include "backend/http/response.h"
#include "backend/http/task.h"

namespace quorvanel::http::detail {

void throw_pool_busy() { throw HttpError(503); }

void throw_cancelled() { throw Cancelled(); }

void report_detached_failure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    server_log()->debug("background task cancelled at stop");
  } catch (const std::exception& e) {
    server_log()->error("background task failed: {}", e.what());
  } catch (...) {
    server_log()->error("background task failed with an unknown error");
  }
}

}  // namespace quorvanel::http::detail
