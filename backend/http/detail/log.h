// backend/http/detail/log.h: the framework's logger ("http.server"), shared by every file of
// backend/http (implemented in log.cpp).
#pragma once

#include <memory>

#include "backend/utils/logger_config.h"

namespace quorvanel::http::detail {

std::shared_ptr<spdlog::logger> server_log();

}  // namespace quorvanel::http::detail
