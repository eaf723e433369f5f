// Moving one project entry into global memory: the dry-run preview (quota, reach, warnings) and
// the promotion itself, with its log line.
//
// The promotion never holds two memory files' locks at once: patterns.md is read under its lock
// and released, global.md is written under its own, then global-usage.json, and last the entry
// is removed from patterns.md under its lock again (matched by fingerprint, so an entry that
// changed meanwhile stays where it is).
#include "backend/memory/global_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_scoring.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel::global_memory {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

const NamedLogger promotion_log{"global_promotion"};

constexpr std::string_view kConfirmToken = "confirmed";

// Only the refusal that comes back from write_global_entry passes a title; the earlier ones leave
// promoted_title null because no entry has been accepted yet at that point.
oj promotion_refusal(std::string_view error, const oj& title = nullptr) {
  return {{"success", false}, {"error", error}, {"promoted_title", title}};
}

// The project's entries as they are now (read under the lock, which is released on return).
SplitFile project_entries(const fs::path& project_dir) {
  const SystemPath file = memory_files::patterns_file(project_dir);
  std::string text;
  // The lambda only fills text; splitting works on that private copy after the lock is gone, so
  // the positions it yields may be outdated by the time they are used.
  memory_files::with_file_lock(file, [&] { text = memory_files::read_for_change(file, memory_files::kPatternsDefault); });
  return memory_entry::split_entries(text);
}

// The sign is tested before the callers cast to size_t, where -1 would turn into a huge index.
// With 3 entries, 0 to 2 pass and 3 is refused; an empty file refuses every id.
bool promotion_id_in_range(int64_t id, const SplitFile& split) {
  return id >= 0 && id < static_cast<int64_t>(split.entries.size());
}

// Removes the entry of `fingerprint` from patterns.md, preferring position `id`; false when no
// entry carries it any more.
bool remove_promoted_entry(const fs::path& project_dir, int64_t id, const std::string& fingerprint) {
  const SystemPath file = memory_files::patterns_file(project_dir);
  bool removed = false;
  memory_files::with_file_lock(file, [&] {
    // The file is read again because positions may have shifted since the promotion first read it.
    // Reading, erasing and writing stay inside one hold of the lock, so a change made by another
    // lock holder in between cannot be overwritten.
    SplitFile split = memory_entry::split_entries(memory_files::read_for_change(file, memory_files::kPatternsDefault));
    std::optional<size_t> at;
    // The position is tried first so that, among entries with equal fingerprints, the one that was
    // picked goes: with twins at 1 and 3 and id 3, entry 3 is removed and not entry 1.
    if (promotion_id_in_range(id, split) &&
        memory_entry::entry_fingerprint(split.entries[static_cast<size_t>(id)]) == fingerprint)
      at = static_cast<size_t>(id);
    // Runs only when the position did not match and stops at the first hit. If a new entry was
    // inserted above and moved the promoted one from 2 to 3, position 2 fails the comparison and
    // the scan finds 3.
    for (size_t i = 0; !at && i < split.entries.size(); ++i)
      if (memory_entry::entry_fingerprint(split.entries[i]) == fingerprint) at = i;
    // Leaving here skips the write, so the file is untouched and removed stays false.
    if (!at) return;
    split.entries.erase(split.entries.begin() + static_cast<std::ptrdiff_t>(*at));
    memory_files::write_whole(file, split.join());
    removed = true;
  });
  return removed;
}

}  // namespace

bool is_project_specific_entry(std::string_view entry, bool include_product_name) {
  // The text is lowercased, so every marker has to be lowercase to match: "/Users/" in an entry is
  // found through "/users/". The newline keeps a marker from matching across the end of the title
  // and the start of the body.
  const std::string text = to_lower(memory_entry::entry_title(entry) + "\n" + memory_entry::entry_body(entry));
  static constexpr std::string_view kMarkers[] = {".kelvory/",     "/users/",         "backend/services/",
                                                  "frontend/src/", "desktop/",        "run_backend.cpp",
                                                  "本项目",        "当前项目",        "这个项目"};
  for (std::string_view m : kMarkers)
    if (text.find(m) != std::string::npos) return true;
  // The preview passes true, as a hit there merely adds a warning. The global review passes false,
  // because there a hit suggests moving the entry out of global memory.
  return include_product_name && text.find("quorvanel") != std::string::npos;
}

std::vector<std::string> list_all_project_names() {
  std::vector<std::string> names;
  try {
    const oj projects = project_data::load_projects();
    for (const auto& [id, record] : projects.items()) {
      // A record that is not an object, or whose name is missing, not a string or empty, is listed
      // by its id. {"p1": {"name": ""}} gives "p1", so such a project still counts in the number
      // the preview shows.
      const auto name = record.is_object() ? record.find("name") : record.end();
      names.push_back(record.is_object() && name != record.end() && name->is_string() && !name->get<std::string>().empty()
                          ? name->get<std::string>()
                          : id);
    }
    return names;
  } catch (const std::exception& e) {
    promotion_log()->debug("the project registry was not read, listing the project folders: {}", e.what());
  }
  std::error_code ec;
  // With the error code overload, a missing projects folder gives an empty range instead of an
  // exception, and the list comes back without folder names.
  for (const auto& item : fs::directory_iterator(data_dir() / "projects", ec))
    if (item.is_directory(ec)) names.push_back(item.path().filename().string());
  return names;
}

void log_promotion(const fs::path& project_dir, std::string_view title) {
  const fs::path file = global_memory_dir() / "logs" / "promotions.log";
  fs::create_directories(file.parent_path());
  const std::string line =
      memory_entry::now_iso() + " | promoted | " + std::string(title) + " | from:" + project_dir.string() + "\n";
  // O_APPEND puts each write at the current end of the file, so earlier lines are kept; O_CLOEXEC
  // closes the descriptor in programs started through exec.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
  const bool ok = write_all(fd, line);
  // close may change errno, so the value left by the write is kept for the message below.
  const int saved = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error(file.string() + ": " + std::strerror(saved));
}

oj preview_promotion(const fs::path& project_dir, int64_t entry_id) {
  const SplitFile split = memory_entry::split_entries(memory_files::read_for_display(
      memory_files::patterns_file(project_dir), memory_files::kPatternsDefault, "读取 patterns.md 失败: "));
  if (!promotion_id_in_range(entry_id, split)) return {{"success", false}, {"error", "条目不存在"}};
  const std::string& entry = split.entries[static_cast<size_t>(entry_id)];
  const std::string title = memory_entry::entry_title(entry);
  const std::string key = memory_entry::extract_entry_key(entry);
  const std::string global_text = load_global_memory();
  const SplitFile global = memory_entry::split_entries(global_text);
  const auto count = static_cast<int64_t>(memory_entry::count_entries(global_text));
  // Can be negative when the file already holds more than the limit: two entries too many give -2.
  // The checks below therefore use <= 0 and not == 0.
  const int64_t remaining = static_cast<int64_t>(kMaxGlobalItems) - count;

  bool will_overwrite = false, duplicate = false, conflict = false;
  const std::string topic = memory_injection::entry_review_topic(entry);
  const std::string choice = memory_injection::entry_choice(entry);
  for (const auto& g : global.entries) {
    const std::string g_key = memory_entry::extract_entry_key(g);
    // Set only when no slot is left: with room to spare, a shared key shows up as a duplicate
    // warning instead. An entry without a key never counts as overwriting.
    if (!key.empty() && remaining <= 0 && g_key == key) will_overwrite = true;
    if (stats_key(g) == key || memory_entry::entry_title(g) == title) duplicate = true;
    // A conflict needs the same topic and two stated choices that differ. Topic T with choice A
    // conflicts with a global T with choice B, but not with a global T that states no choice.
    if (!topic.empty() && !choice.empty()) {
      const std::string g_choice = memory_injection::entry_choice(g);
      if (memory_injection::entry_review_topic(g) == topic && !g_choice.empty() && g_choice != choice) conflict = true;
    }
  }
  const std::vector<std::string> affected = list_all_project_names();
  oj warnings = oj::array();
  if (is_project_specific_entry(entry, true))
    warnings.push_back({{"type", "project_specific"},
                        {"message", "这条记忆看起来包含项目专属路径或表述，提升为全局前建议确认是否跨项目通用。"}});
  if (duplicate)
    warnings.push_back(
        {{"type", "duplicate"}, {"message", "全局 Memory 中已有同名或同 key 条目，提升后会覆盖或产生重复语义。"}});
  if (conflict)
    warnings.push_back({{"type", "conflict"}, {"message", "这条记忆可能与现有全局 Memory 存在同主题不同选择。"}});
  if (remaining <= 0 && !will_overwrite)
    warnings.push_back({{"type", "quota"}, {"message", "全局 Memory 已达上限，需要先删除旧条目。"}});
  std::string impact = "提升后该条目将从本项目移除，并对所有项目全局生效（当前 " + std::to_string(affected.size()) + " 个项目）。";
  if (will_overwrite) impact += " 将覆盖同名全局 Memory。";
  // can_promote is advice for the caller. promote_to_global does not compute it again; there the
  // answer of write_global_entry decides.
  return {{"success", true},
          {"title", title},
          {"body", memory_entry::entry_body(entry)},
          {"current_global_count", count},
          {"max_global_items", kMaxGlobalItems},
          {"remaining_quota", remaining},
          {"can_promote", remaining > 0 || will_overwrite},
          {"will_overwrite", will_overwrite},
          {"affected_projects", affected},
          {"impact", impact},
          {"warnings", warnings}};
}

// The entry is written to global memory before it is removed from the project, so an interruption
// between the two leaves it in both places and not in neither.
oj promote_to_global(const fs::path& project_dir, int64_t entry_id, std::string_view confirm_token,
                     std::string_view fingerprint) {
  if (confirm_token != kConfirmToken) return promotion_refusal("需要二次确认（confirm_token=confirmed）");
  const SplitFile split = project_entries(project_dir);
  if (!promotion_id_in_range(entry_id, split)) return promotion_refusal("条目不存在");
  const std::string entry = split.entries[static_cast<size_t>(entry_id)];
  const std::string entry_fp = memory_entry::entry_fingerprint(entry);
  // An empty fingerprint skips this comparison and the entry is chosen by position alone. entry_fp
  // is needed either way, as the removal further down matches by it.
  if (!fingerprint.empty() && entry_fp != fingerprint) return promotion_refusal("条目不存在或已变化，请刷新后重试");
  const std::string title = memory_entry::entry_title(entry);

  // A damaged global-usage.json would stop the promotion halfway; refuse before anything changes.
  load_usage_data(true);
  const oj written = write_global_entry(entry, "promoted");
  // patterns.md has not been touched yet, so a refused write needs no undoing.
  if (!written.value("success", false)) return promotion_refusal(written.value("error", std::string()), title);

  const std::string key = stats_key(entry);
  change_usage([&](oj& data) {
    // The global review reads origin_project_dir from an entry's record to find the project a
    // downgrade would return it to.
    usage_for_key(data, key)["origin_project_dir"] = project_dir.string();
    return true;
  });
  // A miss is logged but does not fail the call: the global copy is already written, and the
  // result still reports success.
  if (!remove_promoted_entry(project_dir, entry_id, entry_fp))
    promotion_log()->warn("the promoted entry {} changed in {} meanwhile and was left there", title,
                          project_dir.string());
  log_promotion(project_dir, title);
  promotion_log()->info("记忆已提升为全局: {} (from {})", title, project_dir.string());
  return {{"success", true}, {"error", nullptr}, {"promoted_title", title}};
}

}  // namespace quorvanel::global_memory
