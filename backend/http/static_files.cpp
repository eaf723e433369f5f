/*
 * Resolves both the root and the requested path before comparing them, so the check sees where
 * links really lead.
 */
#include "backend/http/static_files.h"

#include <system_error>

namespace quorvanel::http {
namespace {

bool path_within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::optional<Response> static_file(const std::filesystem::path& root, std::string_view relative) {
  std::error_code ec;
  auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // relative_path() drops a leading "/", which would otherwise make the join discard base.
  auto full = std::filesystem::canonical(base / std::filesystem::path(relative).relative_path(), ec);
  if (ec || !path_within(base, full) || !std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  return Response::file(full);
}

}  // namespace quorvanel::http
