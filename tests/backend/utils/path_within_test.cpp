#include "backend/utils/path_within.h"

#include <utility>

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(PathWithin, ComparesWholeComponents) {
  using Pair = std::pair<const char*, const char*>;  // root, path
  const Pair within[] = {{"/a/b", "/a/b"}, {"/a/b", "/a/b/c/d"}, {"/a/b/", "/a/b"}, {"/a/b/", "/a/b/c"}, {"/", "/etc"}};
  const Pair outside[] = {{"/a/b", "/a/bc"}, {"/a/b", "/a"}, {"/a/b", "/x/b/c"}, {"/a/b", "a/b"}};
  for (const auto& [root, path] : within) EXPECT_TRUE(path_is_within(root, path)) << root << " ~ " << path;
  for (const auto& [root, path] : outside) EXPECT_FALSE(path_is_within(root, path)) << root << " ~ " << path;
}

}  // namespace
}  // namespace quorvanel
