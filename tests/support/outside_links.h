// tests/support/outside_links.h: a project whose system entry, at some depth, is a link to a
// watched folder outside the project that holds files of the same names.
//
// For a place such as ".kelvory/memory/patterns.md", depth 1 links ".kelvory", depth 2
// ".kelvory/memory", depth 3 the file itself; the outside folder holds what would lie below the
// link (and each such file's ".lock"), every file with the call's outside text. After the call
// under test nothing outside may have changed (names, kinds, contents, times) and no answer may
// carry that text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/utils/project_folders.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"

namespace qvtest {

inline constexpr const char* kOutsideText = "outside the project: never answered";
// OutsideLinkCall::deepest for a link at every name of the place, down to the place itself.
inline constexpr size_t kEveryDepth = SIZE_MAX;

struct OutsideLinkCall {
  // Fills the project before the link is made (may be empty).
  std::function<void(const std::filesystem::path& project)> prepare;
  // The call under test: its answer (checked not to carry the outside text).
  std::function<std::string(const std::filesystem::path& project)> call;
  // true: the call must refuse (ProjectFolderOutsideError); false: it may also answer.
  bool must_refuse = true;
  // The project folder to use (emptied before each depth); a fresh one when empty.
  std::filesystem::path project;
  // What every file outside holds (a store's own format, to be read back if it were let through).
  std::string outside_text = kOutsideText;
  // The deepest name linked (1: the first); kEveryDepth: each one down to the place itself.
  size_t deepest = 3;
};

// Runs `c` once for each depth 1..c.deepest of `place` (fewer when it has fewer names), each time
// in a fresh project whose entry at that depth is a link to a fresh watched folder outside.
inline void expect_outside_links_untouched(const std::string& place, const OutsideLinkCall& c) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& part : fs::path(place)) names.push_back(part.string());
  for (size_t depth = 1; depth <= std::min(c.deepest, names.size()); ++depth) {
    fs::path linked, below;
    for (size_t i = 0; i < names.size(); ++i) (i < depth ? linked : below) /= names[i];
    SCOPED_TRACE(place + ": link at " + linked.string());
    TempDir fresh, outside;
    const fs::path project_dir = c.project.empty() ? fresh.path() : c.project;
    if (!c.project.empty()) {
      std::error_code clear_ec;
      fs::remove_all(project_dir, clear_ec);
      fs::create_directories(project_dir);
    }
    if (c.prepare) c.prepare(project_dir);
    std::error_code ec;
    fs::remove_all(project_dir / linked, ec);
    fs::create_directories((project_dir / linked).parent_path());
    if (below.empty()) {
      write_file(outside.path() / linked.filename(), c.outside_text);
      fs::create_symlink(outside.path() / linked.filename(), project_dir / linked);
    } else {
      write_file(outside.path() / below, c.outside_text);
      write_file(outside.path() / below.parent_path() / (below.filename().string() + ".lock"), c.outside_text);
      fs::create_symlink(outside.path(), project_dir / linked);
    }
    const TreeSnapshot before = tree_snapshot(outside.path());
    std::string answer;
    bool refused = false;
    try {
      answer = c.call(project_dir);
    } catch (const quorvanel::ProjectFolderOutsideError& e) {
      refused = true;
      answer = e.what();
    }
    if (c.must_refuse) {
      EXPECT_TRUE(refused) << "answered: " << answer;
    }
    EXPECT_EQ(answer.find(c.outside_text), std::string::npos) << answer;
    EXPECT_EQ(tree_snapshot(outside.path()), before);
  }
}

}  // namespace qvtest
