/*
 * Decides whether a string may serve as a git branch name: tests on the whole name come first,
 * then one on each byte, then one on each part between slashes.
 */
#include "backend/utils/ref_name.h"

#include <string_view>

namespace quorvanel {

bool is_valid_branch_name(const std::string& name) {
  if (name.empty() || name[0] == '-' || name == "@") return false;
  if (name.back() == '/' || name.back() == '.' || name.ends_with(".lock")) return false;
  if (name.find("..") != std::string::npos || name.find("@{") != std::string::npos || name.find("//") != std::string::npos)
    return false;
  for (unsigned char ch : name) {
    if (ch <= 0x20 || ch == 0x7f) return false;
    if (std::string_view(":+^~*?[\\").find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  size_t start = 0;
  // The tests above look only at the two ends of the name, so this walk is what refuses "a/.b" and
  // "a.lock/b".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part[0] == '.' || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace quorvanel
