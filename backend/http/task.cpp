// The loop functions of task.h: posting, spawning and driving the loop from a caller.
#include "backend/http/task.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "backend/http/detail/io_context.h"

namespace quorvanel::http {

void post_to_loop(std::function<void()> fn) { detail::post_on_loop(bind_context(std::move(fn))); }

bool on_loop_thread() { return detail::io().get_executor().running_in_this_thread(); }

void spawn(Task<void> task) {
  // The context is copied on the calling thread, because it is thread-local and the handler runs
  // on the loop's.
  detail::asio::post(detail::io(), [task = std::move(task), ctx = trace_context::current()]() mutable {
    detail::FlowScope scope({std::move(ctx), nullptr});
    detail::run_detached(std::move(task), [](std::exception_ptr error) {
      if (error) detail::report_detached_failure(error);
    });
  });
}

void block_on(Task<void> task) {
  auto& ioc = detail::io();
  // run() returns at once on a stopped io_context, so an earlier stop is cleared first.
  ioc.restart();
  bool done = false;
  std::exception_ptr failure;
  // Keeps run() from returning while the task waits for something that is not yet queued on the
  // loop.
  auto guard = detail::asio::make_work_guard(ioc);
  detail::asio::post(ioc, [&, ctx = trace_context::current()]() mutable {
    detail::FlowScope scope({std::move(ctx), nullptr});
    detail::run_detached(std::move(task), [&](std::exception_ptr error) {
      failure = error;
      done = true;
      ioc.stop();
    });
  });
  ioc.run();
  // Clears the stop made by the completion callback, so the next user of the shared loop can run
  // it.
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("block_on: the loop stopped before the task finished");
}

}  // namespace quorvanel::http
