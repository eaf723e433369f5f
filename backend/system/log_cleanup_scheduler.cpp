#include "backend/system/log_cleanup_scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/trace_service.h"
#include "backend/system/log_service.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

const NamedLogger log_cleanup_log{"log_cleanup_scheduler"};

fs::path rotated_copy(const fs::path& path, int n) {
  return path.parent_path() / (path.stem().string() + "." + std::to_string(n) + path.extension().string());
}

std::string joined_names(const nlohmann::ordered_json& list) {
  std::vector<std::string> parts;
  for (const auto& item : list) parts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return "[" + join(parts, ", ") + "]";
}

}  // namespace

bool rotate_log_file(const fs::path& path, uint64_t max_bytes, int copies) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size <= max_bytes) return false;
  if (copies >= 1) {
    fs::remove(rotated_copy(path, copies));
    for (int n = copies - 1; n >= 1; --n) {
      const fs::path from = rotated_copy(path, n);
      if (fs::exists(from)) fs::rename(from, rotated_copy(path, n + 1));
    }
    fs::rename(path, rotated_copy(path, 1));
  } else {
    fs::remove(path);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("create", path, std::error_code(errno, std::generic_category()));
  ::close(fd);
  return true;
}

void run_log_cleanup_round(std::chrono::system_clock::time_point now) {
  auto log = log_cleanup_log();
  try {
    const nlohmann::ordered_json result = cleanup_old_traces(kTraceKeepDays, now);
    if (!result["removed"].empty()) log->info("清理 trace 目录: {}", joined_names(result["removed"]));
    if (!result["errors"].empty()) log->warn("清理 trace 出错: {}", joined_names(result["errors"]));
  } catch (const std::exception& e) {
    log->error("日志清理调度器异常: {}", e.what());
  }
  for (const char* name : {log_service::kHostLog, log_service::kFrontendLog}) {
    try {
      rotate_log_file(_desktop_log_dir() / name);
    } catch (const std::exception& e) {
      log->error("日志清理调度器异常: {}", e.what());
    }
  }
}

http::Task<void> log_cleanup_loop(LogCleanupOptions options) {
  auto log = log_cleanup_log();
  log->info("日志清理调度器已启动");
  try {
    for (int round = 1;; ++round) {
      const auto now = options.clock();
      auto job = [now] { run_log_cleanup_round(now); };
      try {
        co_await http::run_blocking(job);
      } catch (const http::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        log->error("日志清理调度器异常: {}", e.what());
      }
      if (options.max_rounds > 0 && round >= options.max_rounds) break;
      co_await http::sleep_for(options.interval);
    }
  } catch (const http::Cancelled&) {
    log->info("日志清理调度器已停止");
  }
}

void start_cleanup_scheduler(LogCleanupOptions options) { http::spawn(log_cleanup_loop(std::move(options))); }

}  // namespace quorvanel
