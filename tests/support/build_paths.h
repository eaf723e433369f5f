// tests/support/build_paths.h: the folders of the tree and the build the tests run from.
//
// They come from a source file the build generates, not from compile definitions, so the
// compile commands of the test files hold no path of the tree and a second clone of it hits
// the compiler cache.
#pragma once

#include <filesystem>

namespace qvtest {

std::filesystem::path source_dir();    // the source tree
std::filesystem::path binary_dir();    // the build tree
std::filesystem::path fixtures_dir();  // tests/fixtures of the source tree

}  // namespace qvtest
