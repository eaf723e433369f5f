// tests/support/tree_snapshot.h: every entry below a folder as lstat sees it (links not
// followed), to show that a call left a folder exactly as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>

namespace qvtest {

struct TreeEntry {
  enum class Kind { file, folder, link, other };
  Kind kind = Kind::other;
  std::string content;   // a file's bytes, a link's target; empty for the rest
  int64_t mtime_ns = 0;  // the entry's own modification time (a link's, not its target's)
  bool operator==(const TreeEntry&) const = default;
};

// For the tests' failure messages: "file 'bytes' @<ns>".
void PrintTo(const TreeEntry& entry, std::ostream* os);

// By path relative to the snapshot's root.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Every entry below `root`, named by its path below it (a link by its own name, never by its
// target's); an entry that goes away while it is taken is left out, and a root that can't be
// read is an empty snapshot.
TreeSnapshot tree_snapshot(const std::filesystem::path& root);

}  // namespace qvtest
