/*
 * Copies a folder by recursion, deciding for each entry whether it is a link, a folder or a
 * regular file, and gives each copy the mode of its source, and files their times as well. The set
 * of folders currently open on the recursion path stops endless descent through links. A failure
 * throws and leaves what was already copied in place.
 */
#include "backend/utils/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "backend/utils/fs_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

using TreeCopyDirId = std::pair<dev_t, ino_t>;

void tree_copy_set_times(const fs::path& to, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "set times of " + to.string());
}

void tree_copy_file(const fs::path& from, const struct stat& st, const fs::path& to, bool durable) {
  copy_file_atomic(from, to, {.mode = static_cast<unsigned>(st.st_mode & 07777), .fsync = durable});
  // Must follow the write, which would otherwise leave the copy with the present time.
  tree_copy_set_times(to, st);
}

void tree_copy_link(const fs::path& from, const fs::path& to) {
  // The target text is copied unchanged, so a relative link is resolved from its new folder.
  const fs::path target = fs::read_symlink(from);
  std::error_code ec;
  // symlink_status does not follow links: an existing link to a folder is removed as a link, and
  // the folder it leads to keeps its contents.
  if (fs::is_directory(fs::symlink_status(to, ec))) {
    fs::remove_all(to);
  } else {
    fs::remove(to, ec);
  }
  fs::create_symlink(target, to);
}

void tree_copy_dir(const fs::path& from, const fs::path& to, const TreeCopyOptions& options,
                   std::set<TreeCopyDirId>& open_dirs) {
  struct stat dir_st{};
  if (::stat(from.c_str(), &dir_st) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + from.string());
  const TreeCopyDirId id{dir_st.st_dev, dir_st.st_ino};
  // Folders are known by device and inode, so a loop is seen whatever path leads to it.
  if (!open_dirs.insert(id).second) return;  // a link back to a folder being copied
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    // Asked before the entry is examined, so a skipped one can't cause a stat error.
    if (options.skip_name && options.skip_name(name)) continue;
    const fs::path dest = to / name;
    struct stat own{};
    if (::lstat(entry.path().c_str(), &own) != 0)
      throw std::system_error(errno, std::generic_category(), "stat " + entry.path().string());
    // `own` describes the entry itself, `st` what will be copied; they differ only for a followed
    // link.
    struct stat st = own;
    if (S_ISLNK(own.st_mode)) {
      if (!options.follow_links) {
        tree_copy_link(entry.path(), dest);
        continue;
      }
      if (::stat(entry.path().c_str(), &st) != 0) continue;  // leads nowhere
    }
    if (S_ISDIR(st.st_mode)) {
      tree_copy_dir(entry.path(), dest, options, open_dirs);
    } else if (S_ISREG(st.st_mode)) {
      tree_copy_file(entry.path(), st, dest, options.durable);
    }
  }
  // Set after the contents: a source folder without write permission, say 0555, would otherwise
  // block creating files in its copy.
  struct stat now{};
  if (::stat(to.c_str(), &now) == 0 && (now.st_mode & 07777) != (dir_st.st_mode & 07777))
    fs::permissions(to, static_cast<fs::perms>(dir_st.st_mode & 07777));
  // Only folders still being copied count as loops, so two links side by side to one folder both
  // get a full copy.
  open_dirs.erase(id);
}

}  // namespace

void copy_file_preserving(const fs::path& from, const fs::path& to, bool durable) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + from.string());
  tree_copy_file(from, st, to, durable);
}

void copy_tree_preserving(const fs::path& from, const fs::path& to, const TreeCopyOptions& options) {
  std::set<TreeCopyDirId> open_dirs;
  tree_copy_dir(from, to, options, open_dirs);
}

}  // namespace quorvanel
