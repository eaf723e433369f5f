/*
 * Keeps entries that await the user's decision in pending.md, then moves them to patterns.md or
 * drops them. add_pending appends and answers the new entry's position; confirming or rejecting
 * takes such positions back. The changes hold the lock on pending.md from reading to writing, and
 * a confirmation updates patterns.md inside that lock. Positions shift whenever an entry leaves
 * the file, so ids from an earlier listing may name other entries.
 */
#include "backend/memory/pending_memory.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"

namespace quorvanel::pending_memory {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

// The entries as this file reads their metadata: every value text, risk "high" by default.
oj pending_metadata(std::string_view entry) {
  // These defaults stand when an entry has no comment or leaves a key out; a missing risk counts
  // as high, the cautious reading for something awaiting approval.
  oj meta{{"source", "unknown"}, {"created", ""}, {"risk", "high"}};
  // The lazy group ends at the first closing mark, and only the first comment of the entry is
  // read.
  static const Pattern comment(R"(<!--(.*?)-->)");
  auto m = comment.search(entry);
  if (!m) return meta;
  const std::string& content = (*m)[1];
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t bar = content.find('|', pos);
    std::string part = content.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
    pos = bar == std::string::npos ? content.size() + 1 : bar + 1;
    size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    // Splitting at the first colon keeps later ones in the value. "source:user-explicit |
    // risk:low" sets those two keys, while created keeps its empty default.
    meta[trim(part.substr(0, colon))] = trim(part.substr(colon + 1));
  }
  return meta;
}

// For a change: the split file; an unreadable pending.md has no entries and `readable` false.
struct PendingFile {
  SplitFile split;
  bool readable = true;
};
PendingFile read_pending_for_change(const fs::path& project_dir) {
  try {
    // An unreadable file ends up as an empty list, so any id is then out of range and the callers
    // return before writing. That keeps the unread content from being overwritten.
    return {memory_entry::split_entries(
                memory_files::read_for_change(memory_files::pending_file(project_dir), memory_files::kPendingDefault)),
            true};
  } catch (const memory_files::MemoryFileUnreadable& e) {
    get_logger("pending_memory")->warn("读取 pending.md 失败: {}", e.what());
    return {{}, false};
  }
}

// Call it under the lock with the split read under that same lock; entries added in between would
// otherwise be lost. `removed` holds positions in that split, so several can go at once without
// shifting each other.
void write_pending_without(const fs::path& project_dir, const SplitFile& split, const std::vector<int64_t>& removed) {
  SplitFile out{split.header, {}};
  for (size_t i = 0; i < split.entries.size(); ++i)
    if (std::find(removed.begin(), removed.end(), static_cast<int64_t>(i)) == removed.end())
      out.entries.push_back(split.entries[i]);
  memory_files::write_whole(memory_files::pending_file(project_dir), out.join());
}

// Each id read as an integer; unreadable ones skipped, repeats dropped.
std::vector<int64_t> normalize_pending_ids(const oj& ids) {
  std::vector<int64_t> out;
  // Anything but an array counts as no ids, which pending_batch answers as a success with zero
  // entries.
  if (!ids.is_array()) return out;
  for (const auto& v : ids) {
    std::optional<int64_t> id;
    if (v.is_number_integer()) id = v.get<int64_t>();
    else if (v.is_number_float()) id = static_cast<int64_t>(v.get<double>());
    else if (v.is_boolean()) id = v.get<bool>() ? 1 : 0;
    else if (v.is_string()) {
      std::string t = trim(v.get<std::string>());
      // Skips one leading sign, and the length test below then requires at least one digit after
      // it, so a lone "-" isn't a number.
      size_t digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
      // Fewer than 18 characters always fit in 64 bits, so stoll can't overflow. Negative ids get
      // through here and are turned down later by the range check.
      if (t.size() > digits && t.size() < 18 && all_digits(std::string_view(t).substr(digits))) id = std::stoll(t);
    }
    // The first occurrence keeps its place: 3, "3", 1 becomes 3, 1. Without this a repeated id
    // would promote the same entry twice.
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

bool pending_in_range(int64_t id, const SplitFile& split) {
  return id >= 0 && id < static_cast<int64_t>(split.entries.size());
}

oj invalid_ids_of(const std::vector<int64_t>& ids, const SplitFile& split) {
  oj invalid = oj::array();
  for (int64_t id : ids)
    if (!pending_in_range(id, split)) invalid.push_back(id);
  return invalid;
}

// The selected entries moved (confirm) or dropped; all or nothing.
oj pending_batch(const fs::path& project_dir, const oj& entry_ids, bool confirm) {
  const std::vector<int64_t> ids = normalize_pending_ids(entry_ids);
  const char* count_key = confirm ? "confirmed" : "rejected";
  const char* ids_key = confirm ? "confirmed_ids" : "rejected_ids";
  const char* titles_key = confirm ? "promoted_titles" : "rejected_titles";
  if (ids.empty()) return {{"success", true}, {count_key, 0}, {ids_key, oj::array()}, {titles_key, oj::array()}};
  oj result;
  memory_files::with_file_lock(memory_files::pending_file(project_dir), [&] {
    PendingFile file = read_pending_for_change(project_dir);
    // The ids are checked together before anything moves, so one bad id refuses the batch and
    // reports which ones failed.
    oj invalid = invalid_ids_of(ids, file.split);
    if (!invalid.empty()) {
      result = {{"success", false}, {"error", "部分条目不存在，请刷新后重试"}, {"invalid_ids", invalid}};
      return;
    }
    oj titles = oj::array();
    std::vector<std::string> selected;
    // Entries are copied in the order requested, not in file order, and reach patterns.md in that
    // order.
    for (int64_t id : ids) {
      selected.push_back(file.split.entries[static_cast<size_t>(id)]);
      titles.push_back(memory_entry::entry_title(selected.back()));
    }
    // Promotion comes before removal: if the upsert throws, pending.md hasn't been written and the
    // entries still wait there. In the reverse order a failure would lose them.
    if (confirm) memory_files::upsert_into_patterns(project_dir, selected, memory_entry::kMaxActiveItems);
    write_pending_without(project_dir, file.split, ids);
    result = {{"success", true}, {count_key, ids.size()}, {ids_key, ids}, {titles_key, titles}};
  });
  return result;
}

}  // namespace

int64_t add_pending(const fs::path& project_dir, std::string_view entry) {
  int64_t id = -1;
  const SystemPath file = memory_files::pending_file(project_dir);
  memory_files::with_file_lock(file, [&] {
    // An unreadable file throws from here to the caller, unlike in the confirm and reject paths,
    // so nothing is appended over content that couldn't be read.
    std::string text = memory_files::read_for_change(file, memory_files::kPendingDefault);
    // Trailing whitespace is cut so that exactly one blank line separates the new entry from the
    // text before it.
    size_t end = text.find_last_not_of(" \t\r\n\f\v");
    text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    text += "\n\n" + trim(entry) + "\n";
    memory_files::write_whole(file, text);
    // The new entry is last, so its id is the count of the new text minus one: with two entries
    // already waiting it gets id 2. The id is set only after the write succeeded.
    id = static_cast<int64_t>(memory_entry::count_entries(text)) - 1;
  });
  return id;
}

oj list_pending(const fs::path& project_dir) {
  const std::string text = memory_files::read_for_display(memory_files::pending_file(project_dir),
                                                          memory_files::kPendingDefault, "读取 pending.md 失败: ");
  oj out = oj::array();
  const SplitFile split = memory_entry::split_entries(text);
  for (size_t i = 0; i < split.entries.size(); ++i) {
    const std::string& e = split.entries[i];
    // There is no fingerprint here, and the confirm and reject calls take none: only the position
    // identifies an entry.
    oj item{{"id", i}, {"title", memory_entry::entry_title(e)}, {"body", memory_entry::entry_body(e)}, {"raw", e}};
    const oj meta = pending_metadata(e);
    // As the metadata goes in last, a key found in the comment can replace one of the fixed
    // fields.
    for (const auto& [k, v] : meta.items()) item[k] = v;
    out.push_back(std::move(item));
  }
  return out;
}

oj confirm_pending(const fs::path& project_dir, int64_t entry_id) {
  oj result;
  memory_files::with_file_lock(memory_files::pending_file(project_dir), [&] {
    PendingFile file = read_pending_for_change(project_dir);
    if (!pending_in_range(entry_id, file.split)) {
      result = {{"success", false}, {"error", "条目不存在"}};
      return;
    }
    const std::string entry = file.split.entries[static_cast<size_t>(entry_id)];
    // Stored in patterns.md first, for the same reason as in pending_batch: a failure here leaves
    // the entry pending.
    memory_files::upsert_into_patterns(project_dir, {entry}, memory_entry::kMaxActiveItems);
    write_pending_without(project_dir, file.split, {entry_id});
    result = {{"success", true}, {"promoted_title", memory_entry::entry_title(entry)}};
  });
  return result;
}

oj confirm_pending_batch(const fs::path& project_dir, const oj& entry_ids) {
  return pending_batch(project_dir, entry_ids, true);
}

bool reject_pending(const fs::path& project_dir, int64_t entry_id) {
  bool removed = false;
  memory_files::with_file_lock(memory_files::pending_file(project_dir), [&] {
    PendingFile file = read_pending_for_change(project_dir);
    // Leaves `removed` false and the file unwritten, so false covers both an unknown id and a
    // pending.md that couldn't be read.
    if (!pending_in_range(entry_id, file.split)) return;
    write_pending_without(project_dir, file.split, {entry_id});
    removed = true;
  });
  return removed;
}

oj reject_pending_batch(const fs::path& project_dir, const oj& entry_ids) {
  return pending_batch(project_dir, entry_ids, false);
}

}  // namespace quorvanel::pending_memory
