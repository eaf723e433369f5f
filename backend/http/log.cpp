/*
 * Hands out one shared logger, fetched on the first call.
 */
#include "backend/http/detail/log.h"

namespace quorvanel::http::detail {

std::shared_ptr<spdlog::logger> server_log() {
  static auto logger = get_logger("http.server");
  return logger;
}

}  // namespace quorvanel::http::detail
