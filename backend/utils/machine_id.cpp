/*
 * Hands out one random key, taken from memory, else from the file, else newly made and stored.
 * get_machine_id holds g_machine_id_mu for its whole run, so threads of this process wait for each
 * other, while the file lock orders separate processes.
 */
#include "backend/utils/machine_id.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "backend/utils/logger_config.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

std::mutex g_machine_id_mu;
std::optional<std::string> g_key;

std::optional<std::string> read_key(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = read_text_file(file);
  if (!text) {
    get_logger("machine_id")->debug("读取设备指纹失败: {}", "cannot read " + file.string());
    return std::nullopt;
  }
  std::string key = trim(*text);
  // A file with nothing left after trim counts as having no key, so get_machine_id goes on to
  // write one.
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

std::string get_machine_id() {
  std::lock_guard lock(g_machine_id_mu);
  if (g_key) return *g_key;
  const fs::path dir = data_dir();
  const fs::path file = dir / "machine_key";
  // Tried before taking the file lock, which is needed only while no key exists.
  if (auto key = read_key(file)) return *(g_key = key);
  try {
    fs::create_directories(dir);
    auto file_lock = FileLock::acquire(dir / "machine_key.lock", std::chrono::seconds(10));
    if (!file_lock) throw std::runtime_error("cannot lock " + (dir / "machine_key.lock").string());
    // Another process may have made it while we waited for the lock.
    if (auto key = read_key(file)) return *(g_key = key);
    std::string key = random_hex(16);
    write_file_atomic(file, key, {.mode = 0600});
    // An exception from the write skips this line, so an unstored key is not cached and a later
    // call starts over.
    return *(g_key = key);
  } catch (const std::exception& e) {
    get_logger("machine_id")->warn("持久化设备指纹失败: {}", e.what());
    throw std::runtime_error(std::string("持久化设备指纹失败: ") + e.what());
  }
}

void reset_machine_id_cache_for_tests() {
  std::lock_guard lock(g_machine_id_mu);
  g_key.reset();
}

}  // namespace quorvanel
