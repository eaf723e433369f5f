// serve_process(): serve(), then the tear-down main() relies on (declared in serve.h). Apart from
// serve.cpp because it ends the app, which serve() itself only borrows.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/spdlog.h>

#include "backend/http/app.h"
#include "backend/http/detail/log.h"
#include "backend/http/serve.h"
#include "backend/utils/child_process.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel::http {

int serve_process(std::unique_ptr<App> app, const ServeOptions& options) {
  int status = serve(*app, options);
  // The pool goes first: its jobs use the app's routes, and the libraries' exit-time
  // clean-up (OpenSSL's among them) must not run under a job.
  if (!worker_pool().stop(std::chrono::milliseconds(50))) {
    detail::server_log()->warn("{} pool job(s) never returned: ending the process without tear-down",
                               worker_pool().running());
    // Their children (a tool such a job waits for, in a group of its own) would outlive us.
    kill_every_child_group();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::_Exit(status);
  }
  app.reset();
  return status;
}

}  // namespace quorvanel::http
