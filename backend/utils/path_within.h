// backend/utils/path_within.h: whether one path lies inside another, compared by components.
//
// Any thread may call it.
#pragma once

#include <filesystem>

namespace quorvanel {

// True when `p` is `root` or lies below it, component by component ("/a/bc" is not below
// "/a/b"; a trailing "/" of the root does not count). Both must already be resolved (absolute,
// canonical or weakly canonical): the check reads no file and follows no link.
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace quorvanel
