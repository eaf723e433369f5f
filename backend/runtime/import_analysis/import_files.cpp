/*
 * Reads and writes the JSON files of an import's runtime set-up through the system_files helpers.
 * Writing takes the project lock itself, while loading takes none, so a caller that loads, changes
 * and writes back must hold lock_import_files around the whole sequence.
 */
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
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace {
// An analysis or a plan is a few kilobytes; anything this big is not one.
constexpr size_t kMaxImportFileBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kImportLockTimeout{30000};
}  // namespace

std::unique_ptr<ScopedFileLock> lock_import_files(const std::filesystem::path& project_dir) {
  const SystemPath analysis = SystemPath::data(project_dir, "import-runtime-analysis.json");
  // The lock file lies in this folder, so the folder has to exist first.
  system_files::create_directories(analysis.parent());
  return system_files::lock(analysis, kImportLockTimeout);
}

std::optional<nlohmann::ordered_json> load_import_json(const SystemPath& file, const std::string& what) {
  if (!system_files::exists(file)) return std::nullopt;
  int error = 0;
  bool truncated = false;
  auto text = system_files::read_prefix(file, kMaxImportFileBytes, &truncated, &error);
  if (!text) throw std::runtime_error("无法读取" + what + " " + file.display() + ": " + std::strerror(error));
  if (truncated) throw std::runtime_error(what + "过大: " + file.display());
  // Valid JSON of any type passes, an array too; callers have to check for an object themselves.
  auto value = parse_ordered_json(*text);
  if (!value) throw std::runtime_error(what + "不是有效的 JSON: " + file.display());
  return value;
}

void write_import_json(const std::filesystem::path& project_dir, const SystemPath& file,
                       const nlohmann::ordered_json& value) {
  auto lock = lock_import_files(project_dir);
  // Done under the lock, so no other holder can replace the file between the check, the rename and
  // the write.
  if (system_files::is_damaged_json_object(file)) system_files::set_damaged_aside(file);
  system_files::write_json(file, value, 2);
}

}  // namespace quorvanel
