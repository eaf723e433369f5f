#include "backend/utils/project_system_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backend/utils/atomic_json.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/tree_copy.h"

namespace quorvanel {
namespace fs = std::filesystem;
namespace {

// `relative` as plain names joined by "/", or InvalidInputError.
std::string system_path_names(std::string_view relative) {
  std::string out;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      throw InvalidInputError("不是项目数据目录中的名称: " + std::string(relative));
    if (!out.empty()) out += '/';
    out += part;
    start = end + 1;
  }
  return out;
}

bool system_folder_known(std::string_view folder) {
  return std::find(kProjectSystemFolders.begin(), kProjectSystemFolders.end(), folder) != kProjectSystemFolders.end();
}

// The entry's own status (a link not followed); not_found when there is none.
fs::file_status system_entry_status(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec);
}

}  // namespace

SystemPath SystemPath::data(const fs::path& project_dir, std::string_view relative) {
  return folder(project_dir, kProjectDataFolder, relative);
}

SystemPath SystemPath::folder(const fs::path& project_dir, std::string_view folder, std::string_view relative) {
  if (!system_folder_known(folder)) throw InvalidInputError("不是项目的系统目录: " + std::string(folder));
  if (project_dir.empty()) throw InvalidInputError("项目目录为空");
  std::string rel(folder);
  if (!relative.empty()) rel += "/" + system_path_names(relative);
  return SystemPath(project_dir, std::move(rel));
}

SystemPath SystemPath::child(std::string_view relative) const {
  return SystemPath(project_dir_, relative_ + "/" + system_path_names(relative));
}

SystemPath SystemPath::sibling(std::string_view name) const {
  const std::string names = system_path_names(name);
  if (names.find('/') != std::string::npos) throw InvalidInputError("不是项目数据目录中的名称: " + std::string(name));
  const size_t slash = relative_.rfind('/');
  if (slash == std::string::npos) throw InvalidInputError("系统目录没有同级条目: " + relative_);
  return SystemPath(project_dir_, relative_.substr(0, slash + 1) + names);
}

SystemPath SystemPath::parent() const {
  const size_t slash = relative_.rfind('/');
  if (slash == std::string::npos) return *this;
  return SystemPath(project_dir_, relative_.substr(0, slash));
}

std::string SystemPath::name() const {
  const size_t slash = relative_.rfind('/');
  return slash == std::string::npos ? relative_ : relative_.substr(slash + 1);
}

std::string SystemPath::display() const { return (project_dir_ / relative_).string(); }

fs::path SystemPath::resolved() const { return detail::project_relative_checked(project_dir_, relative_); }

namespace {

// One folder of copy_tree_in: its entries in name order, folders recursively. `ancestors`
// holds the real paths of the folders being copied (a followed link back into one is a loop).
void system_files_copy_tree_walk(const fs::path& from, const SystemPath& to, const system_files::TreeCopyInOptions& options,
                                 std::vector<fs::path>& ancestors) {
  std::error_code ec;
  ancestors.push_back(fs::canonical(from, ec));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(from)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& source : entries) {
    const std::string name = source.filename().string();
    if (options.skip_name && options.skip_name(name)) continue;
    fs::file_status st = system_entry_status(source);
    if (fs::is_symlink(st)) {
      if (!options.follow_links) continue;
      std::error_code follow_ec;
      st = fs::status(source, follow_ec);
      if (follow_ec) continue;
    }
    const SystemPath target = to.child(name);
    if (fs::is_directory(st)) {
      std::error_code real_ec;
      const fs::path real = fs::canonical(source, real_ec);
      if (real_ec || std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) continue;  // a loop
      system_files::create_directories(target);
      system_files_copy_tree_walk(source, target, options, ancestors);
    } else if (fs::is_regular_file(st)) {
      copy_file_preserving(source, target.resolved());
    }
  }
  ancestors.pop_back();
}

}  // namespace

namespace system_files {

std::optional<std::string> read(const SystemPath& file, int* error) { return read_text_file(file.resolved(), error); }

std::optional<std::string> read_prefix(const SystemPath& file, size_t max_bytes, bool* truncated, int* error) {
  return read_file_prefix(file.resolved(), max_bytes, truncated, error);
}

void write(const SystemPath& file, std::string_view data, const AtomicWriteOptions& options) {
  AtomicWriteOptions own = options;
  own.follow_links = false;  // a link is replaced by the file, never written through
  if (own.create_parents) create_directories(file.parent());
  write_file_atomic(file.resolved(), data, own);
}

void write_json(const SystemPath& file, const nlohmann::json& value, int indent) {
  create_directories(file.parent());
  atomic_write_json(file.resolved(), value, indent);
}

void write_json(const SystemPath& file, const nlohmann::ordered_json& value, int indent) {
  create_directories(file.parent());
  atomic_write_json(file.resolved(), value, indent);
}

void append(const SystemPath& file, std::string_view data) {
  create_directories(file.parent());
  const fs::path path = file.resolved();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) detail::refuse_project_link(file.project_dir(), path, file.relative());
    throw std::system_error(err, std::generic_category(), "open " + path.string());
  }
  const bool ok = write_all(fd, data);
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::system_error(err, std::generic_category(), "append " + path.string());
}

void copy_file_in(const fs::path& from, const SystemPath& to, const AtomicWriteOptions& options) {
  AtomicWriteOptions own = options;
  own.follow_links = false;
  if (own.create_parents) create_directories(to.parent());
  copy_file_atomic(from, to.resolved(), own);
}

void copy_tree_in(const fs::path& from, const SystemPath& to, const TreeCopyInOptions& options) {
  create_directories(to);
  std::vector<fs::path> ancestors;
  system_files_copy_tree_walk(from, to, options, ancestors);
}

SystemPath write_new(const SystemPath& dir, const NewFileName& name_for, std::string_view data, unsigned mode) {
  create_directories(dir);
  const fs::path written = write_new_file(dir.resolved(), name_for, data, mode);
  return dir.child(written.filename().string());
}

bool is_damaged_json_object(const SystemPath& file) { return is_damaged_json_object_file(file.resolved()); }

SystemPath set_damaged_aside(const SystemPath& file) {
  return file.sibling(set_damaged_file_aside(file.resolved()).filename().string());
}

bool exists(const SystemPath& place) {
  std::error_code ec;
  return fs::exists(place.resolved(), ec);
}

bool is_directory(const SystemPath& place) {
  std::error_code ec;
  return fs::is_directory(place.resolved(), ec);
}

bool is_regular_file(const SystemPath& place) {
  std::error_code ec;
  return fs::is_regular_file(place.resolved(), ec);
}

std::optional<std::uintmax_t> file_size(const SystemPath& file) {
  std::error_code ec;
  const auto size = fs::file_size(file.resolved(), ec);
  if (ec) return std::nullopt;
  return size;
}

std::optional<fs::file_time_type> last_write_time(const SystemPath& place) {
  std::error_code ec;
  const auto time = fs::last_write_time(place.resolved(), ec);
  if (ec) return std::nullopt;
  return time;
}

void create_directories(const SystemPath& dir) {
  // Component by component, each checked before the next is made below it.
  SystemPath at = SystemPath::folder(dir.project_dir(), dir.relative().substr(0, dir.relative().find('/')));
  const std::string& rel = dir.relative();
  size_t pos = rel.find('/');
  for (;;) {
    const fs::path path = at.resolved();
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      fs::create_directory(path, ec);
      if (ec && !fs::is_directory(path)) throw std::system_error(ec, "create_directory " + path.string());
    }
    if (pos == std::string::npos) break;
    const size_t next = rel.find('/', pos + 1);
    at = at.child(rel.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = next;
  }
}

bool remove(const SystemPath& place) {
  const fs::path path = place.resolved();
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) throw std::system_error(ec, "remove " + path.string());
  return removed;
}

std::uintmax_t remove_all(const SystemPath& place) {
  const fs::path path = place.resolved();
  std::error_code ec;
  const auto removed = fs::remove_all(path, ec);  // links below are removed, never followed
  if (ec) throw std::system_error(ec, "remove_all " + path.string());
  return removed;
}

void rename(const SystemPath& from, const SystemPath& to) {
  const fs::path source = from.resolved();
  const fs::path target = to.resolved();
  std::error_code ec;
  fs::rename(source, target, ec);
  if (ec) throw std::system_error(ec, "rename " + source.string());
}

std::vector<DirEntry> list(const SystemPath& dir, size_t max_entries, bool* truncated) {
  if (truncated) *truncated = false;
  std::vector<DirEntry> out;
  const fs::path path = dir.resolved();
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return out;
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (out.size() >= max_entries) {
      if (truncated) *truncated = true;
      break;
    }
    const std::string name = it->path().filename().string();
    std::error_code st_ec;
    out.push_back(DirEntry{dir.child(name), name, it->symlink_status(st_ec).type()});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

SystemPath lock_file_of(const SystemPath& file) { return file.sibling(file.name() + ".lock"); }

std::unique_ptr<ScopedFileLock> lock(const SystemPath& file, std::chrono::milliseconds timeout) {
  const SystemPath lock_file = lock_file_of(file);
  const fs::path path = lock_file.resolved();
  if (fs::is_symlink(system_entry_status(path))) detail::refuse_project_link(file.project_dir(), path, lock_file.relative());
  return std::make_unique<ScopedFileLock>(path, timeout);
}

}  // namespace system_files
}  // namespace quorvanel
