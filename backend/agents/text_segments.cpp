/*
 * Joins assistant messages with one shared test of the joint, so appending the prefixed segment to
 * the existing text always gives the same result as the full join.
 */
#include "backend/agents/text_segments.h"

namespace quorvanel {
namespace {

bool is_joint_space(char c) { return c == '\n' || c == ' ' || c == '\t'; }

// Both sides must be non-empty, as back() and front() of an empty view are undefined; the callers
// test for that first.
bool has_space_at_joint(std::string_view existing, std::string_view segment) {
  return is_joint_space(existing.back()) || is_joint_space(segment.front());
}

}  // namespace

std::string join_assistant_message_segment(std::string_view existing, std::string_view segment) {
  if (existing.empty()) return std::string(segment);
  if (segment.empty()) return std::string(existing);
  std::string out(existing);
  if (!has_space_at_joint(existing, segment)) out += "\n\n";
  out += segment;
  return out;
}

std::string prefix_assistant_message_segment(std::string_view existing, std::string_view segment) {
  if (existing.empty() || segment.empty() || has_space_at_joint(existing, segment)) return std::string(segment);
  return "\n\n" + std::string(segment);
}

}  // namespace quorvanel
