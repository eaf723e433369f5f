/*
 * Reads, writes, copies, lists, locks and removes entries of a project through descriptors of the
 * folders that hold them. A SystemPath is built from text alone: names are checked there, but the
 * disk is not touched. The system_files functions then walk that path with hold_project_entry and
 * make their system calls relative to the folder it returns, so a path is not looked up a second
 * time. The HoldLast value passed to the walk decides whether a link at the last name is the
 * target itself or is followed. Queries report a missing place as an empty or false result,
 * changes mostly throw std::system_error, and a link out of the project throws from the walk in
 * both cases.
 */
#include "backend/utils/project_system_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace fs = std::filesystem;
namespace {

// `relative` as plain names joined by "/", or InvalidInputError.
std::string system_path_names(std::string_view relative) {
  std::string out;
  size_t start = 0;
  // The bound is <= so that an empty last part is still seen: "a/" yields "a" and then "", which
  // is refused, and so is an empty text. For "a/b" start goes 0, 2, 4, and 4 > 3 ends the loop.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // A NUL is refused because the names are later handed to system calls as C strings, which
    // would end at it and so open another name than the one checked.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      throw InvalidInputError("不是项目数据目录中的名称: " + std::string(relative));
    if (!out.empty()) out += '/';
    out += part;
    start = end + 1;
  }
  return out;
}

// Compares the whole string. sibling() and parent() pass a complete relative path here to tell a
// system folder itself from a file at the top of the project.
bool system_folder_known(std::string_view folder) {
  return std::find(kProjectSystemFolders.begin(), kProjectSystemFolders.end(), folder) != kProjectSystemFolders.end();
}

// The entry's own status (a link not followed); not_found when there is none.
fs::file_status system_entry_status(const fs::path& p) {
  // The error is dropped on purpose of the return type: a failed lookup comes back as a status
  // that is neither link, folder nor regular file, and the tree copy passes over such an entry.
  std::error_code ec;
  return fs::symlink_status(p, ec);
}

}  // namespace

SystemPath SystemPath::data(const fs::path& project_dir, std::string_view relative) {
  return folder(project_dir, kProjectDataFolder, relative);
}

// Joins text only: folder ".kelvory" with "dev/a.json" gives ".kelvory/dev/a.json", and an empty
// `relative` names the system folder itself.
SystemPath SystemPath::folder(const fs::path& project_dir, std::string_view folder, std::string_view relative) {
  if (!system_folder_known(folder)) throw InvalidInputError("不是项目的系统目录: " + std::string(folder));
  // The walk would open "." for an empty project folder, which is the working directory of the
  // process, so an empty one must not get that far.
  if (project_dir.empty()) throw InvalidInputError("项目目录为空");
  std::string rel(folder);
  if (!relative.empty()) rel += "/" + system_path_names(relative);
  return SystemPath(project_dir, std::move(rel));
}

// Unlike folder(), this accepts names outside the system folders; an empty `relative` stands for
// the project folder itself.
SystemPath SystemPath::project_file(const fs::path& project_dir, std::string_view relative) {
  if (project_dir.empty()) throw InvalidInputError("项目目录为空");
  return SystemPath(project_dir, relative.empty() ? std::string() : system_path_names(relative));
}

std::optional<SystemPath> SystemPath::of_data_path(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) parts.push_back(part.string());
  // Searches from the end, so the innermost data folder wins, and stops at index 1, since at least
  // one part must be left over as the project. "/p/.kelvory/dev/x" splits into "/", "p",
  // ".kelvory", "dev", "x"; i = 2 matches, giving project "/p" and ".kelvory/dev/x".
  for (size_t i = parts.size(); i-- > 1;) {
    if (parts[i] != kProjectDataFolder) continue;
    fs::path project;
    for (size_t k = 0; k < i; ++k) project /= parts[k];
    std::string rel(kProjectDataFolder);
    for (size_t k = i + 1; k < parts.size(); ++k) {
      // A trailing "/" shows up as an empty last part, so such a path gives nullopt as well.
      if (parts[k].empty() || parts[k] == "." || parts[k] == "..") return std::nullopt;
      rel += "/" + parts[k];
    }
    return SystemPath(project, std::move(rel));
  }
  return std::nullopt;
}

// An empty `relative` is refused by the name check, so a child is never the place itself. Below
// the project folder, where relative_ is empty, no slash is put in front.
SystemPath SystemPath::child(std::string_view relative) const {
  const std::string names = system_path_names(relative);
  return SystemPath(project_dir_, relative_.empty() ? names : relative_ + "/" + names);
}

// Swaps the last name: for ".kelvory/a.json" the slash is at 8, so the first 9 characters are kept
// and the new name follows them. Only a single name is taken, as a "/" would lead into a deeper
// folder.
SystemPath SystemPath::sibling(std::string_view name) const {
  const std::string names = system_path_names(name);
  if (names.find('/') != std::string::npos) throw InvalidInputError("不是项目数据目录中的名称: " + std::string(name));
  const size_t slash = relative_.rfind('/');
  if (slash == std::string::npos) {
    // The project folder and a system folder have no siblings here; without this a lock or backup
    // name derived from one would land at the top of the project.
    if (relative_.empty() || system_folder_known(relative_)) throw InvalidInputError("系统目录没有同级条目: " + relative_);
    return SystemPath(project_dir_, names);  // a file at the top of the project
  }
  return SystemPath(project_dir_, relative_.substr(0, slash + 1) + names);
}

// Stops at a system folder, which is its own parent, and a file at the top gives the project
// folder with an empty relative_. A loop going upwards must therefore end when the result no
// longer changes, not wait for an empty path.
SystemPath SystemPath::parent() const {
  const size_t slash = relative_.rfind('/');
  if (slash == std::string::npos) return system_folder_known(relative_) ? *this : SystemPath(project_dir_, {});
  return SystemPath(project_dir_, relative_.substr(0, slash));
}

std::string SystemPath::name() const {
  const size_t slash = relative_.rfind('/');
  return slash == std::string::npos ? relative_ : relative_.substr(slash + 1);
}

std::string SystemPath::display() const { return (project_dir_ / relative_).string(); }

// Checks the existing components on disk and throws when a link leads out. The operations below do
// not use this path; they walk to a descriptor instead.
fs::path SystemPath::resolved() const {
  return relative_.empty() ? project_dir_ : detail::project_relative_checked(project_dir_, relative_);
}

namespace {

using detail::HeldEntry;
using detail::HeldFd;
using detail::HoldLast;

// Tries of an operation whose entry a concurrent rename keeps changing under it (a link
// swapped in after the walk): walked again, then refused as the link it meets.
constexpr int kSystemFilesTries = 4;

// Failure has two forms here: a missing folder or a non-folder on the way is returned in `error`,
// while a link leading out of the project is thrown. Callers test `error` before they use
// `folder`, which is empty in that case.
HeldEntry system_files_hold(const SystemPath& place, HoldLast last, bool make_folders) {
  return detail::hold_project_entry(place.project_dir(), place.relative(), last, make_folders);
}

// The held folder of `place` for a write: made when missing; a failure thrown.
HeldEntry system_files_hold_for_write(const SystemPath& place, bool make_folders) {
  // HoldLast::entry does not open the last name, so the file to be written need not exist; `error`
  // concerns the folders before it.
  HeldEntry held = system_files_hold(place, HoldLast::entry, make_folders);
  if (held.error) throw std::system_error(held.error, std::generic_category(), "open folder of " + place.display());
  return held;
}

// The status of the place (a link inside the project followed); false when nothing is there.
bool system_files_stat(const SystemPath& place, struct stat& st) {
  // The walk has already followed links at the last name, so a link seen by fstatat() was put
  // there afterwards and the walk is repeated. After 4 tries the place counts as absent, as it
  // does for other lookup failures.
  for (int attempt = 0; attempt < kSystemFilesTries; ++attempt) {
    const HeldEntry held = system_files_hold(place, HoldLast::follow, false);
    if (held.error) return false;
    if (::fstatat(held.folder.get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// The kind of the entry `name` of the folder `dirfd` itself (links not followed).
fs::file_type system_files_entry_type(int dirfd, const char* name) {
  struct stat st{};
  // Every failure reads as not_found, so an entry removed between readdir() and this call still
  // appears in list(), with that type.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fs::file_type::not_found;
  if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
  if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
  if (S_ISREG(st.st_mode)) return fs::file_type::regular;
  if (S_ISFIFO(st.st_mode)) return fs::file_type::fifo;
  if (S_ISSOCK(st.st_mode)) return fs::file_type::socket;
  if (S_ISCHR(st.st_mode)) return fs::file_type::character;
  if (S_ISBLK(st.st_mode)) return fs::file_type::block;
  return fs::file_type::unknown;
}

// The file opened for reading without blocking, refused when it is not a regular file; an
// empty descriptor with `error` when it is missing or can't be opened.
HeldFd system_files_open_read(const SystemPath& file, int& error) {
  for (int attempt = 0; attempt < kSystemFilesTries; ++attempt) {
    const HeldEntry held = system_files_hold(file, HoldLast::follow, false);
    if (held.error) {
      error = held.error;
      return HeldFd();
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the entry is a fifo; O_NOFOLLOW
    // turns a link swapped in after the walk into ELOOP, handled below.
    HeldFd fd(::openat(held.folder.get(), held.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      error = errno;
      if (error == ELOOP) {
        if (attempt + 1 < kSystemFilesTries) continue;  // a link came since the walk
        detail::refuse_held_link(file.project_dir(), held.folder.get(), held.name, file.relative());
      }
      return HeldFd();
    }
    // The kind is taken from the open descriptor, so it describes the very object that will be
    // read, whatever happens to the name meanwhile. A folder is an ordinary error, EISDIR; a fifo
    // or device throws a refusal.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
      error = errno;
      return HeldFd();
    }
    if (S_ISDIR(st.st_mode)) {
      error = EISDIR;
      return HeldFd();
    }
    if (!S_ISREG(st.st_mode)) detail::refuse_project_entry_kind(file.relative(), "普通文件");
    return fd;
  }
  error = ELOOP;
  return HeldFd();
}

// The folder itself held open (made with its parents when `make`); an empty descriptor with
// `error` when it is missing or no folder.
HeldFd system_files_open_folder(const SystemPath& dir, bool make, int& error) {
  // With HoldLast::folder the last name is opened too, so held.folder is the place itself and not
  // the folder containing it. `error` becomes 0 on success.
  HeldEntry held = system_files_hold(dir, HoldLast::folder, make);
  error = held.error;
  return std::move(held.folder);
}

// Everything below the folder `fd` removed (links removed, never followed), then counted.
std::uintmax_t system_files_clear_folder(int fd, const std::string& shown, int depth) {
  // Each level keeps the descriptor of its folder open while the levels below are cleared, so the
  // bound limits open descriptors as well as recursion.
  if (depth > 256) throw std::system_error(ELOOP, std::generic_category(), "remove_all " + shown);
  // The folder is opened a second time because closedir() closes the descriptor given to
  // fdopendir(), while `fd` belongs to the caller and is still needed for the removals.
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) throw std::system_error(errno, std::generic_category(), "remove_all " + shown);
  DIR* d = ::fdopendir(listed);
  if (!d) {
    const int err = errno;
    ::close(listed);
    throw std::system_error(err, std::generic_category(), "remove_all " + shown);
  }
  // Names are collected before anything is removed, since readdir() makes no promise about entries
  // that change during the listing. It also lets the listing descriptor close before the
  // recursion.
  std::vector<std::pair<std::string, bool>> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name, e->d_type == DT_DIR);
  }
  ::closedir(d);
  std::uintmax_t removed = 0;
  for (const auto& [name, listed_dir] : names) {
    // A plain unlink is tried first: it removes a file or the link itself. For a folder it fails
    // with EISDIR or EPERM, and only then is the name opened and descended into.
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      ++removed;
      continue;
    }
    if (errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) throw std::system_error(errno, std::generic_category(), "remove " + shown + "/" + name);
    // O_NOFOLLOW makes this fail if the folder has been replaced by a link since, so the clearing
    // cannot continue in the link's target.
    const HeldFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) throw std::system_error(errno, std::generic_category(), "remove_all " + shown + "/" + name);
    removed += system_files_clear_folder(sub.get(), shown + "/" + name, depth + 1);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "remove_all " + shown + "/" + name);
    ++removed;
  }
  return removed;
}

// One folder of copy_tree_in: its entries in name order, folders recursively. `ancestors`
// holds the real paths of the folders being copied (a followed link back into one is a loop).
void system_files_copy_tree_walk(const fs::path& from, const SystemPath& to, const system_files::TreeCopyInOptions& options,
                                 std::vector<fs::path>& ancestors) {
  std::error_code ec;
  // Pushed as a real path because the loop check below compares real paths; the matching
  // pop_back() at the end leaves only the folders above the current one.
  ancestors.push_back(fs::canonical(from, ec));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(from)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& source : entries) {
    const std::string name = source.filename().string();
    // Asked before the kind is looked at, so a skipped folder is left out with everything below
    // it.
    if (options.skip_name && options.skip_name(name)) continue;
    fs::file_status st = system_entry_status(source);
    if (fs::is_symlink(st)) {
      // Links are left out unless follow_links is set; then the status of the target decides, and
      // a dangling link is left out too.
      if (!options.follow_links) continue;
      std::error_code follow_ec;
      st = fs::status(source, follow_ec);
      if (follow_ec) continue;
    }
    const SystemPath target = to.child(name);
    if (fs::is_directory(st)) {
      std::error_code real_ec;
      const fs::path real = fs::canonical(source, real_ec);
      // If a/b/back links to a, its real path is already in `ancestors` and it is skipped;
      // otherwise the recursion would not end. Two links to one folder that is not an ancestor are
      // both copied.
      if (real_ec || std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) continue;  // a loop
      system_files::create_directories(target);
      system_files_copy_tree_walk(source, target, options, ancestors);
    } else if (fs::is_regular_file(st)) {
      // The parent was made just before, so none is created here. keep_times is true, which takes
      // the mode from the source as well. Fifos, sockets and devices match neither branch and are
      // left out.
      system_files::copy_file_in(source, target, {.keep_existing_mode = false, .create_parents = false},
                                 true);
    }
  }
  ancestors.pop_back();
}

}  // namespace

namespace system_files {

std::optional<std::string> read(const SystemPath& file, int* error) {
  return read_prefix(file, std::numeric_limits<size_t>::max() - 1, nullptr, error);
}

std::optional<std::string> read_prefix(const SystemPath& file, size_t max_bytes, bool* truncated, int* error) {
  // Reset first so that the flag has a defined value even when the file cannot be opened.
  if (truncated) *truncated = false;
  int err = 0;
  const HeldFd fd = system_files_open_read(file, err);
  if (!fd) {
    if (error) *error = err;
    return std::nullopt;
  }
  return read_fd_prefix(fd.get(), max_bytes, truncated, error);
}

void write(const SystemPath& file, std::string_view data, const AtomicWriteOptions& options) {
  // A link at the file is replaced by the file, never written through; with follow_links one
  // that stays inside is followed to the file it leads to.
  HeldEntry held = system_files_hold(file, options.follow_links ? HoldLast::follow : HoldLast::entry,
                                     options.create_parents);
  // With create_parents off, a missing folder arrives here as ENOENT.
  if (held.error) throw std::system_error(held.error, std::generic_category(), "open folder of " + file.display());
  write_file_atomic_at(held.folder.get(), held.name, data, options, file.display());
}

// Indent 2 goes through dump_pretty(); for other values the replace handler turns invalid UTF-8
// into replacement characters where dump() would otherwise throw. Mode 0600 keeps the file to its
// owner.
void write_json(const SystemPath& file, const nlohmann::json& value, int indent) {
  write(file, indent == 2 ? dump_pretty(value) : value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace),
        {.mode = 0600});
}

// The same for ordered_json, whose keys keep their insertion order; converting to plain json would
// sort them.
void write_json(const SystemPath& file, const nlohmann::ordered_json& value, int indent) {
  write(file, indent == 2 ? dump_pretty(value) : value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace),
        {.mode = 0600});
}

void append(const SystemPath& file, std::string_view data) {
  const HeldEntry held = system_files_hold_for_write(file, true);
  // The mode 0644 applies only when the file is created here and is narrowed by the umask.
  const HeldFd fd(::openat(held.folder.get(), held.name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) detail::refuse_held_link(file.project_dir(), held.folder.get(), held.name, file.relative());
    if (err == ENXIO) detail::refuse_project_entry_kind(file.relative(), "普通文件");  // a fifo with no reader
    throw std::system_error(err, std::generic_category(), "open " + file.display());
  }
  struct stat st{};
  // A fifo that has a reader, or a device, opens without an error, so the kind is checked again on
  // the descriptor before any byte is written.
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) detail::refuse_project_entry_kind(file.relative(), "普通文件");
  if (!write_all(fd.get(), data)) throw std::system_error(errno, std::generic_category(), "append " + file.display());
}

void copy_file_in(const fs::path& from, const SystemPath& to, const AtomicWriteOptions& options, bool keep_times) {
  // The source is opened by its own path, links followed, and checked before the target's folders
  // are made, so an unusable source leaves no new folders behind.
  const HeldFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + from.string());
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + from.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + from.string());
  const HeldEntry held = system_files_hold_for_write(to, options.create_parents);
  // Order of precedence: with keep_times the source's mode; else, with keep_existing_mode, that of
  // a regular file already at the target; else options.mode. A source of 0755 over a target of
  // 0640 gives 0755 with keep_times and 0640 with keep_existing_mode alone.
  unsigned mode = keep_times ? static_cast<unsigned>(st.st_mode & 07777) : options.mode;
  struct stat old{};
  if (!keep_times && options.keep_existing_mode &&
      ::fstatat(held.folder.get(), held.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    mode = old.st_mode & 07777;
  replace_file_at(held.folder.get(), held.name, mode, options.fsync, [&](int out) {
    switch (copy_fd_contents(in.get(), out)) {
      case FdCopy::read_failed: throw std::system_error(errno, std::generic_category(), "read " + from.string());
      case FdCopy::write_failed: throw std::system_error(errno, std::generic_category(), "write " + to.display());
      case FdCopy::done: break;
    }
    if (keep_times) {
      // Set after the contents are written, because writing would move the modification time
      // again.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out, times) != 0) throw std::system_error(errno, std::generic_category(), "set times of " + to.display());
    }
  }, to.display());
}

// Merges into an existing folder: files of the same name are replaced and others in `to` stay.
// `to` is made even when the source folder turns out to be empty.
void copy_tree_in(const fs::path& from, const SystemPath& to, const TreeCopyInOptions& options) {
  create_directories(to);
  std::vector<fs::path> ancestors;
  system_files_copy_tree_walk(from, to, options, ancestors);
}

SystemPath write_new(const SystemPath& dir, const NewFileName& name_for, std::string_view data, unsigned mode,
                     size_t max_attempts) {
  int err = 0;
  // The folder stays held while names are tried, so the attempts work in the same folder even if
  // its path is renamed meanwhile.
  const HeldFd folder = system_files_open_folder(dir, true, err);
  if (!folder) throw std::system_error(err, std::generic_category(), "open folder " + dir.display());
  return dir.child(write_new_file_at(folder.get(), name_for, data, mode, dir.display(), max_attempts));
}

// A missing file is not damaged, but one that exists and cannot be read is, and so is valid JSON
// that is no object, such as "[]".
bool is_damaged_json_object(const SystemPath& file) {
  if (!exists(file)) return false;
  const auto text = read(file);
  if (!text) return true;
  const auto parsed = parse_json(*text);
  return !parsed || !parsed->is_object();
}

SystemPath set_damaged_aside(const SystemPath& file) {
  const HeldEntry held = system_files_hold_for_write(file, false);
  const std::string base = held.name + ".broken-" + format_utc(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  // A second damaged file within the same second takes "-2", "-3", ...: a copy set aside is
  // never replaced. linkat() claims the name only when it is free.
  for (int n = 1; n <= 1000; ++n) {
    // The first try has no number, so a third copy within one second ends in "-3". Only a taken
    // name (EEXIST) leads to another try; other errors throw.
    const std::string aside = n > 1 ? base + "-" + std::to_string(n) : base;
    if (::linkat(held.folder.get(), held.name.c_str(), held.folder.get(), aside.c_str(), 0) == 0) {
      // Until this unlink the file has both names. If it fails, the backup name is taken back so
      // the file is left as it was found; errno is saved first because the second unlinkat() may
      // change it.
      if (::unlinkat(held.folder.get(), held.name.c_str(), 0) != 0) {
        const int err = errno;
        ::unlinkat(held.folder.get(), aside.c_str(), 0);
        throw std::runtime_error("无法备份损坏的文件 " + file.display() + ": " + std::strerror(err));
      }
      get_logger("damaged_file")->warn("{} 无法解析，已备份为 {}", held.name, aside);
      return file.sibling(aside);
    }
    if (errno != EEXIST) throw std::runtime_error("无法备份损坏的文件 " + file.display() + ": " + std::strerror(errno));
  }
  throw std::runtime_error("无法备份损坏的文件 " + file.display() + ": 备份名称已用尽");
}

// Links inside the project are followed, so a dangling one gives false, while one that leads out
// throws.
bool exists(const SystemPath& place) {
  struct stat st{};
  return system_files_stat(place, st);
}

bool is_directory(const SystemPath& place) {
  struct stat st{};
  return system_files_stat(place, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const SystemPath& place) {
  struct stat st{};
  return system_files_stat(place, st) && S_ISREG(st.st_mode);
}

// Reports a link as a link, unlike the queries above; one that leads out of the project is still
// refused by the walk.
fs::file_type entry_type(const SystemPath& place) {
  const HeldEntry held = system_files_hold(place, HoldLast::entry, false);
  return held.error ? fs::file_type::not_found : system_files_entry_type(held.folder.get(), held.name.c_str());
}

std::optional<std::uintmax_t> file_size(const SystemPath& file) {
  struct stat st{};
  if (!system_files_stat(file, st) || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

std::optional<fs::file_time_type> last_write_time(const SystemPath& place) {
  struct stat st{};
  if (!system_files_stat(place, st)) return std::nullopt;
  // The file clock of libstdc++ counts from the same epoch as the system clock, shifted.
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return fs::file_time_type::clock::from_sys(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

void create_directories(const SystemPath& dir) {
  // Name by name, each made inside the folder held before it.
  int err = 0;
  const HeldFd folder = system_files_open_folder(dir, true, err);
  if (folder) return;
  // The walk itself refuses a non-folder below the project; ENOTDIR can still arrive when the
  // project's own path is no folder.
  if (err == ENOTDIR) detail::refuse_project_entry_kind(dir.relative(), "目录");
  throw std::system_error(err, std::generic_category(), "create_directory " + dir.display());
}

bool remove(const SystemPath& place) {
  const HeldEntry held = system_files_hold(place, HoldLast::entry, false);
  if (held.error == ENOENT || held.error == ENOTDIR) return false;
  if (held.error) throw std::system_error(held.error, std::generic_category(), "remove " + place.display());
  if (::unlinkat(held.folder.get(), held.name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  // These errors mean the entry may be a folder, so it is tried as one. A folder that is not empty
  // then fails and ends in the throw below.
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(held.folder.get(), held.name.c_str(), AT_REMOVEDIR) == 0) return true;
    if (errno == ENOENT) return false;
  }
  throw std::system_error(errno, std::generic_category(), "remove " + place.display());
}

std::uintmax_t remove_all(const SystemPath& place) {
  const HeldEntry held = system_files_hold(place, HoldLast::entry, false);
  if (held.error == ENOENT || held.error == ENOTDIR) return 0;
  if (held.error) throw std::system_error(held.error, std::generic_category(), "remove_all " + place.display());
  if (::unlinkat(held.folder.get(), held.name.c_str(), 0) == 0) return 1;  // a file or a link
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) throw std::system_error(errno, std::generic_category(), "remove_all " + place.display());
  const HeldFd sub(::openat(held.folder.get(), held.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) throw std::system_error(errno, std::generic_category(), "remove_all " + place.display());
  std::uintmax_t removed = system_files_clear_folder(sub.get(), place.display(), 0);
  // An entry added after the clearing makes this fail and throw; a folder already removed by
  // someone else counts as done.
  if (::unlinkat(held.folder.get(), held.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "remove_all " + place.display());
  // The place itself is added: a folder holding two files and an empty folder clears 3 entries and
  // returns 4.
  return removed + 1;
}

// Both sides are taken as entries, so a link is moved or replaced itself. Missing folders on the
// target side are not made, and an existing target file is replaced, as renameat() does.
void rename(const SystemPath& from, const SystemPath& to) {
  const HeldEntry source = system_files_hold(from, HoldLast::entry, false);
  if (source.error) throw std::system_error(source.error, std::generic_category(), "rename " + from.display());
  const HeldEntry target = system_files_hold(to, HoldLast::entry, false);
  if (target.error) throw std::system_error(target.error, std::generic_category(), "rename to " + to.display());
  if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "rename " + from.display());
}

std::vector<DirEntry> list(const SystemPath& dir, size_t max_entries, bool* truncated) {
  if (truncated) *truncated = false;
  std::vector<DirEntry> out;
  int err = 0;
  HeldFd folder = system_files_open_folder(dir, false, err);
  if (!folder) return out;
  // Ownership moves only on success: when fdopendir() fails, `folder` still closes the descriptor,
  // and after it succeeds the release below prevents a second close.
  DIR* d = ::fdopendir(folder.get());
  if (!d) return out;
  folder.release();  // closedir closes it
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The limit counts entries in the order readdir() gives them, before sorting: with a limit of
    // 2 and c, a, b read in turn, the result is a, c with the flag set. Exactly 2 entries leave it
    // false.
    if (out.size() >= max_entries) {
      if (truncated) *truncated = true;
      break;
    }
    out.push_back(DirEntry{dir.child(name), name, system_files_entry_type(::dirfd(d), e->d_name)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// A separate file such as a.json.lock is used because write() puts a new file in place of the old
// one, and a lock on the replaced file would not exclude users of the new one.
SystemPath lock_file_of(const SystemPath& file) { return file.sibling(file.name() + ".lock"); }

std::unique_ptr<ScopedFileLock> lock(const SystemPath& file, std::chrono::milliseconds timeout) {
  const SystemPath lock_file = lock_file_of(file);
  // Each try walks again and opens the lock file in the folder it holds, never through a link.
  return std::make_unique<ScopedFileLock>(fs::path(lock_file.display()), timeout, [lock_file]() -> int {
    const HeldEntry held = system_files_hold(lock_file, HoldLast::entry, true);
    if (held.error) {
      // The opener can return only -1, so the walk's error is handed on through errno.
      errno = held.error;
      return -1;
    }
    const int fd = ::openat(held.folder.get(), held.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == ELOOP) detail::refuse_held_link(lock_file.project_dir(), held.folder.get(), held.name, lock_file.relative());
      return -1;
    }
    struct stat st{};
    // O_RDWR can open a fifo without an error, hence the check on the descriptor. `fd` is a plain
    // int, so it must be closed by hand before the refusal throws.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      detail::refuse_project_entry_kind(lock_file.relative(), "普通文件");
    }
    return fd;
  });
}

}  // namespace system_files
}  // namespace quorvanel
