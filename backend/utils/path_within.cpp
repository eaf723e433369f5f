/*
 * Walks both paths in step until a component of the root is missing or different.
 */
#include "backend/utils/path_within.h"

#include <iterator>

namespace quorvanel {

bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // "/a/" iterates as "/", "a", "", and that last part would not equal the "b" of "/a/b".
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace quorvanel
