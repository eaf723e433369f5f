#include "tests/support/tree_snapshot.h"

#include <sys/stat.h>

#include <ostream>

#include "tests/support/test_support.h"

namespace qvtest {

void PrintTo(const TreeEntry& entry, std::ostream* os) {
  switch (entry.kind) {
    case TreeEntry::Kind::file: *os << "file '" << entry.content << "'"; break;
    case TreeEntry::Kind::folder: *os << "folder"; break;
    case TreeEntry::Kind::link: *os << "link -> " << entry.content; break;
    case TreeEntry::Kind::other: *os << "other"; break;
  }
  *os << " @" << entry.mtime_ns;
}

TreeSnapshot tree_snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreeSnapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry entry{.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (S_ISLNK(st.st_mode)) {
      entry.kind = TreeEntry::Kind::link;
      std::error_code link_ec;
      entry.content = fs::read_symlink(it->path(), link_ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = TreeEntry::Kind::folder;
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = TreeEntry::Kind::file;
      entry.content = read_file(it->path());
    }
    out[it->path().lexically_relative(root).string()] = std::move(entry);
  }
  return out;
}

}  // namespace qvtest
