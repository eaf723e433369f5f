#include "backend/orchestration/initializer.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> initializer_log() {
  static auto instance = get_logger("initializer");
  return instance;
}

}  // namespace

std::string initializer_uploads_block(const ordered_json&) { return "无"; }

std::string initializer_user_message(const std::string&, const std::string&, const std::string&) { return ""; }

ordered_json run_initializer(const fs::path& project_dir, const std::string&, const std::string&, InitializerOptions) {
  initializer_log()->error("the initializer is not available: {} was not initialized", project_dir.string());
  throw std::runtime_error("the initializer is not available");
}

}  // namespace quorvanel
