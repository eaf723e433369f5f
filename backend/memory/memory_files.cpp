#include "backend/memory/memory_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_files {
namespace {

namespace fs = std::filesystem;

const NamedLogger memory_files_log{"memory_files"};

constexpr std::chrono::milliseconds kMemoryLockTimeout{10000};

// nullopt for a missing file; the reason in `why` when it exists and can't be read.
std::optional<std::string> memory_text_checked(std::optional<std::string> text, int error, std::string* why) {
  if (!text) {
    *why = std::strerror(error ? error : EIO);
    return std::string();
  }
  if (!is_valid_utf8(*text)) {
    *why = "not UTF-8 text";
    return std::string();
  }
  why->clear();
  return text;
}

std::optional<std::string> read_memory_file(const fs::path& file, std::string* why) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
  int error = 0;
  auto text = read_text_file(file, &error);
  return memory_text_checked(std::move(text), error, why);
}

std::optional<std::string> read_memory_file(const SystemPath& file, std::string* why) {
  if (!system_files::exists(file)) return std::nullopt;
  int error = 0;
  auto text = system_files::read(file, &error);
  return memory_text_checked(std::move(text), error, why);
}

std::string memory_path_text(const fs::path& file) { return file.string(); }
std::string memory_path_text(const SystemPath& file) { return file.display(); }

template <class File>
std::string memory_read_for_display(const File& file, std::string_view default_text, std::string_view warning) {
  std::string why;
  auto text = read_memory_file(file, &why);
  if (!text) return std::string(default_text);
  if (!why.empty()) {
    memory_files_log()->warn("{}{}: {}", warning, memory_path_text(file), why);
    return std::string(default_text);
  }
  return *text;
}

template <class File>
std::string memory_read_for_change(const File& file, std::string_view default_text) {
  std::string why;
  auto text = read_memory_file(file, &why);
  if (!text) return std::string(default_text);
  if (!why.empty()) throw MemoryFileUnreadable(memory_path_text(file) + " 无法读取: " + why);
  return *text;
}

std::string memory_free_stamp(const std::function<bool(const std::string&)>& taken_name, std::string_view prefix,
                              std::string_view ext) {
  const std::string stamp = format_utc(std::chrono::system_clock::now(), "%Y%m%d%H%M%S");
  auto taken = [&](const std::string& s) { return taken_name(std::string(prefix) + s + std::string(ext)); };
  std::string out = stamp;
  for (int k = 2; taken(out); ++k) out = stamp + "-" + std::to_string(k);
  return out;
}

}  // namespace

SystemPath memory_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, "memory"); }
SystemPath patterns_file(const fs::path& project_dir) { return memory_dir(project_dir).child("patterns.md"); }
SystemPath pending_file(const fs::path& project_dir) { return memory_dir(project_dir).child("pending.md"); }
SystemPath usage_events_file(const fs::path& project_dir) { return memory_dir(project_dir).child("usage-events.jsonl"); }

std::string read_for_display(const fs::path& file, std::string_view default_text, std::string_view warning) {
  return memory_read_for_display(file, default_text, warning);
}
std::string read_for_display(const SystemPath& file, std::string_view default_text, std::string_view warning) {
  return memory_read_for_display(file, default_text, warning);
}

std::string read_for_change(const fs::path& file, std::string_view default_text) {
  return memory_read_for_change(file, default_text);
}
std::string read_for_change(const SystemPath& file, std::string_view default_text) {
  return memory_read_for_change(file, default_text);
}

void write_whole(const fs::path& file, std::string_view text) { write_file_atomic(file, text); }
void write_whole(const SystemPath& file, std::string_view text) { system_files::write(file, text); }

std::string free_snapshot_stamp(const fs::path& folder, std::string_view prefix, std::string_view ext) {
  return memory_free_stamp(
      [&](const std::string& name) {
        std::error_code ec;
        return fs::exists(folder / name, ec);
      },
      prefix, ext);
}
std::string free_snapshot_stamp(const SystemPath& folder, std::string_view prefix, std::string_view ext) {
  return memory_free_stamp([&](const std::string& name) { return system_files::exists(folder.child(name)); }, prefix,
                           ext);
}

void with_file_lock(const fs::path& file, const std::function<void()>& fn) {
  ScopedFileLock lock(lock_path_for(file), kMemoryLockTimeout);
  fn();
}
void with_file_lock(const SystemPath& file, const std::function<void()>& fn) {
  const auto lock = system_files::lock(file, kMemoryLockTimeout);
  fn();
}

void upsert_into_patterns(const fs::path& project_dir, const std::vector<std::string>& entries, size_t max_items) {
  const SystemPath file = patterns_file(project_dir);
  with_file_lock(file, [&] {
    std::string content = read_for_change(file, kPatternsDefault);
    if (content.find_first_not_of(" \t\r\n\f\v") == std::string::npos) content = std::string(kPatternsDefault);
    for (const auto& e : entries) content = memory_entry::upsert_entry(content, e, max_items);
    write_whole(file, content);
  });
}

void append_usage_event(const fs::path& project_dir, std::string_view type, const nlohmann::ordered_json& payload) {
  try {
    nlohmann::ordered_json record{{"ts", memory_entry::now_iso()}, {"type", type}};
    if (payload.is_object())
      for (const auto& [k, v] : payload.items()) record[k] = v;
    const std::string line = dump_compact(record) + "\n";
    system_files::append(usage_events_file(project_dir), line);
  } catch (const std::exception& e) {
    memory_files_log()->debug("a memory usage event of {} was not written: {}", project_dir.string(), e.what());
  }
}

}  // namespace quorvanel::memory_files
