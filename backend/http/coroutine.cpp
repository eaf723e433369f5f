#include "backend/http/detail/coroutine.h"

#include "backend/http/detail/log.h"
#include "backend/http/response.h"
#include "backend/http/task.h"

#include <atomic>

namespace quorvanel::http::detail {

void throw_pool_busy() { throw HttpError(503); }

void throw_cancelled() { throw Cancelled(); }

namespace {
std::atomic<int> own_threads_running{0};
}  // namespace

bool own_thread_started() {
  int running = own_threads_running.load();
  while (running < MAX_OWN_THREADS) {
    if (own_threads_running.compare_exchange_weak(running, running + 1)) return true;
  }
  return false;
}

void own_thread_finished() { own_threads_running.fetch_sub(1); }

}  // namespace quorvanel::http::detail

namespace quorvanel::http {
int own_threads_in_use() { return detail::own_threads_running.load(); }
}  // namespace quorvanel::http

namespace quorvanel::http::detail {

void throw_own_threads_busy() {
  server_log()->warn("{} own threads already run: the work was refused", MAX_OWN_THREADS);
  throw HttpError(503);
}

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
