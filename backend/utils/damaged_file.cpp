#include "backend/utils/damaged_file.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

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
  auto base = path;
  base += ".broken-" + format_utc(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  // A second damaged file within the same second takes "-2", "-3", ...: a copy set aside is
  // never replaced. link() claims the name only when it is free (and within the folder).
  for (int n = 1; n <= 1000; ++n) {
    auto aside = base;
    if (n > 1) aside += "-" + std::to_string(n);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        ::unlink(aside.c_str());
        throw std::runtime_error("无法备份损坏的文件 " + path.string() + ": " + std::strerror(err));
      }
      get_logger("damaged_file")->warn("{} 无法解析，已备份为 {}", path.filename().string(), aside.string());
      return aside;
    }
    if (errno != EEXIST) throw std::runtime_error("无法备份损坏的文件 " + path.string() + ": " + std::strerror(errno));
  }
  throw std::runtime_error("无法备份损坏的文件 " + path.string() + ": 备份名称已用尽");
}

}  // namespace quorvanel
