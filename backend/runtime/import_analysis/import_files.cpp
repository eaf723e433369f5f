#include "backend/runtime/import_analysis/import_files.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/utils/atomic_json.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {

namespace {
// An analysis or a plan is a few kilobytes; anything this big is not one.
constexpr size_t kMaxImportFileBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kImportLockTimeout{30000};
}  // namespace

std::unique_ptr<ScopedFileLock> lock_import_files(const std::filesystem::path& project_dir) {
  const auto data_dir = project_data_dir(project_dir);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  return std::make_unique<ScopedFileLock>(lock_path_for(data_dir / "import-runtime-analysis.json"),
                                          kImportLockTimeout);
}

std::optional<nlohmann::ordered_json> load_import_json(const std::filesystem::path& file, const std::string& what) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) throw std::runtime_error("无法读取" + what + " " + file.string() + ": " + ec.message());
    return std::nullopt;
  }
  int error = 0;
  bool truncated = false;
  auto text = read_file_prefix(file, kMaxImportFileBytes, &truncated, &error);
  if (!text) throw std::runtime_error("无法读取" + what + " " + file.string() + ": " + std::strerror(error));
  if (truncated) throw std::runtime_error(what + "过大: " + file.string());
  auto value = parse_ordered_json(*text);
  if (!value) throw std::runtime_error(what + "不是有效的 JSON: " + file.string());
  return value;
}

void write_import_json(const std::filesystem::path& project_dir, const std::filesystem::path& file,
                       const nlohmann::ordered_json& value) {
  auto lock = lock_import_files(project_dir);
  if (is_damaged_json_object_file(file)) set_damaged_file_aside(file);
  atomic_write_json(file, value, 2);
}

}  // namespace quorvanel
