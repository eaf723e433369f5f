#include "backend/utils/damaged_file.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

bool is_damaged_json_object_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto text = read_text_file(path);
  if (!text) return true;
  auto parsed = parse_json(*text);
  return !parsed || !parsed->is_object();
}

std::filesystem::path set_damaged_file_aside(const std::filesystem::path& path) {
  auto aside = path;
  aside += ".broken-" + format_utc(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) throw std::runtime_error("无法备份损坏的文件 " + path.string() + ": " + ec.message());
  get_logger("damaged_file")->warn("{} 无法解析，已备份为 {}", path.filename().string(), aside.string());
  return aside;
}

}  // namespace quorvanel
