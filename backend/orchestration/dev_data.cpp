/*
 * Keeps two JSON files per project, running session and token counts and the latest pause reason.
 * Reads go through a tolerant loader that turns a missing or unreadable statistics file into
 * zeroed counts and flags the unreadable case. The statistics writers take the file's lock, read
 * under it, move a damaged file away and only then write, so that order must stay. Apart from
 * check_stats_writable, which lets its errors out, the public functions catch file errors and log
 * them.
 */
#include "backend/orchestration/dev_data.h"

#include <chrono>
#include <system_error>

#include "backend/utils/project_system_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/time_format.h"

namespace quorvanel::dev_data {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kDevDataLockWait{30};

const NamedLogger dev_data_log{"dev_data"};

// Every key is present from the start, so callers can index the result without checking for a
// missing file.
ordered_json empty_dev_stats() {
  ordered_json stats;
  stats["total_sessions"] = 0;
  stats["total_tokens"] = 0;
  stats["last_updated"] = nullptr;
  stats["history"] = ordered_json::array();
  return stats;
}

// Building either path goes through get_dev_dir, so even a read may create the folder. That is why
// the functions that accept an empty project path test for it before asking for a path.
SystemPath stats_path(const fs::path& project_dir) { return get_dev_dir(project_dir).child("stats.json"); }
SystemPath pause_path(const fs::path& project_dir) { return get_dev_dir(project_dir).child("pause-reason.json"); }

// Anything but a number counts as 0, and a fraction is cut: 12.9 gives 12, the text "12" gives 0.
int64_t dev_counter(const ordered_json& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// The stored statistics: nullopt for a missing file, an error text for an unreadable one.
struct StoredStats {
  // Holds the zeroed statistics when `damaged` is set, so the flag alone tells an unreadable file
  // from a missing one.
  ordered_json stats;
  bool damaged = false;
};

StoredStats read_stats(const SystemPath& path) {
  if (!system_files::exists(path)) return {empty_dev_stats(), false};
  try {
    std::optional<std::string> text = system_files::read(path);
    if (!text) throw std::runtime_error("cannot read " + path.display());
    ordered_json stats = parse_ordered_json_or_throw(*text);
    if (!stats.is_object()) throw std::runtime_error("not a JSON object");
    // Fields are repaired one by one, so one bad counter does not discard the rest; keys not named
    // here are kept as read.
    stats["total_sessions"] = dev_counter(stats, "total_sessions");
    stats["total_tokens"] = dev_counter(stats, "total_tokens");
    if (!stats.contains("last_updated")) stats["last_updated"] = nullptr;
    if (!stats.contains("history") || !stats["history"].is_array()) stats["history"] = ordered_json::array();
    return {std::move(stats), false};
  } catch (const std::exception& e) {
    dev_data_log()->error("读取统计数据失败: {}", e.what());
    return {empty_dev_stats(), true};
  }
}

// A damaged statistics file goes aside (kept beside it, never written over), so that the counts
// start again; false (logged) when it could not be moved: nothing may be written then.
bool set_damaged_stats_aside(const SystemPath& path) {
  try {
    const SystemPath aside = system_files::set_damaged_aside(path);
    dev_data_log()->warn("统计数据文件损坏，已另存为 {}，计数重新开始", aside.display());
    return true;
  } catch (const std::exception& e) {
    dev_data_log()->error("保存统计数据失败: {}", e.what());
    return false;
  }
}

bool write_stats(const SystemPath& path, ordered_json& stats) {
  // Changes the caller's object, so the statistics increment_session returns carry the new time
  // too.
  stats["last_updated"] = local_isoformat();
  try {
    system_files::write_json(path, stats, 2);
    return true;
  } catch (const std::exception& e) {
    dev_data_log()->error("保存统计数据失败: {}", e.what());
    return false;
  }
}

}  // namespace

SystemPath get_dev_dir(const fs::path& project_dir) {
  SystemPath dir = SystemPath::data(project_dir, "dev");
  try {
    system_files::create_directories(dir);
  } catch (const std::system_error&) {
    // the write that follows reports it
  }
  return dir;
}

ordered_json load_dev_stats(const fs::path& project_dir) {
  if (project_dir.empty()) return empty_dev_stats();  // no project folder: nothing counted yet
  return read_stats(stats_path(project_dir)).stats;
}

void save_dev_stats(const fs::path& project_dir, ordered_json stats) {
  try {
    const SystemPath path = stats_path(project_dir);
    auto lock = system_files::lock(path, kDevDataLockWait);
    // The stored counts are not merged into `stats`; the file is read only to learn whether it is
    // damaged, under the same lock as the write.
    if (read_stats(path).damaged && !set_damaged_stats_aside(path)) return;
    write_stats(path, stats);
  } catch (const std::exception& e) {
    dev_data_log()->error("保存统计数据失败: {}", e.what());
  }
}

void check_stats_writable(const fs::path& project_dir) {
  const SystemPath path = stats_path(project_dir);
  std::error_code ec;
  // With the error code overload, a file that does not exist yet counts as no link instead of
  // throwing.
  if (fs::is_symlink(path.resolved(), ec))
    throw ProjectFolderOutsideError("统计数据文件是链接，不会经由它读写: " + path.display());
  // Taking the lock is the whole test; it is held only until the function returns.
  auto lock = system_files::lock(path, kDevDataLockWait);
}

// The lock spans reading, adding and writing, so two sessions ending together are both counted.
// With 4 sessions and 1000 tokens stored, a call with 250 gives 5 and 1250.
ordered_json increment_session(const fs::path& project_dir, int64_t tokens) {
  try {
    const SystemPath path = stats_path(project_dir);
    auto lock = system_files::lock(path, kDevDataLockWait);
    StoredStats stored = read_stats(path);
    // The damaged file is still in place here, so the session goes uncounted and zeroed statistics
    // are returned.
    if (stored.damaged && !set_damaged_stats_aside(path)) return stored.stats;
    ordered_json stats = std::move(stored.stats);
    stats["total_sessions"] = dev_counter(stats, "total_sessions") + 1;
    stats["total_tokens"] = dev_counter(stats, "total_tokens") + tokens;
    std::string today = format_local(std::chrono::system_clock::now(), "%Y-%m-%d");
    ordered_json& history = stats["history"];
    bool found = false;
    for (auto& entry : history) {
      if (entry.is_object() && entry.value("date", std::string()) == today) {
        entry["sessions"] = dev_counter(entry, "sessions") + 1;
        entry["tokens"] = dev_counter(entry, "tokens") + tokens;
        found = true;
        break;
      }
    }
    // New days go to the end, so the front is the oldest: a 31st entry pushes out the first.
    if (!found) history.push_back(ordered_json{{"date", today}, {"sessions", 1}, {"tokens", tokens}});
    while (history.size() > DEV_HISTORY_DAYS) history.erase(history.begin());
    write_stats(path, stats);
    return stats;
  } catch (const std::exception& e) {
    dev_data_log()->error("保存统计数据失败: {}", e.what());
    // Reads the file again, without the lock, so the answer is what is stored and not a
    // half-updated copy.
    return load_dev_stats(project_dir);
  }
}

ordered_json get_current_stats(const fs::path& project_dir) {
  ordered_json stats = load_dev_stats(project_dir);
  return ordered_json{{"total_sessions", dev_counter(stats, "total_sessions")},
                      {"total_tokens", dev_counter(stats, "total_tokens")}};
}

void save_pause_reason(const fs::path& project_dir, const std::string& reason, const ordered_json& detail) {
  try {
    const SystemPath path = pause_path(project_dir);
    ordered_json record;
    record["reason"] = reason;
    // A detail that is not an object is replaced by {}, so readers find an object there.
    record["detail"] = detail.is_object() ? detail : ordered_json::object();
    record["timestamp"] = local_isoformat();
    auto lock = system_files::lock(path, kDevDataLockWait);
    system_files::write_json(path, record, 2);
  } catch (const std::exception& e) {
    dev_data_log()->error("保存暂停原因失败: {}", e.what());
  }
}

ordered_json load_pause_reason(const fs::path& project_dir) {
  if (project_dir.empty()) return nullptr;
  const SystemPath path = pause_path(project_dir);
  // No file simply means no pause is recorded, so this returns null without logging; an unreadable
  // file also gives null but is logged.
  if (!system_files::exists(path)) return nullptr;
  try {
    std::optional<std::string> text = system_files::read(path);
    if (!text) throw std::runtime_error("cannot read " + path.display());
    return parse_ordered_json_or_throw(*text);
  } catch (const std::exception& e) {
    dev_data_log()->error("读取暂停原因失败: {}", e.what());
    return nullptr;
  }
}

void clear_pause_reason(const fs::path& project_dir) {
  if (project_dir.empty()) return;
  try {
    system_files::remove(pause_path(project_dir));
  } catch (const std::system_error& e) {
    dev_data_log()->error("清除暂停原因失败: {}", e.what());
  }
}

}  // namespace quorvanel::dev_data
