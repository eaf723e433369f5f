#include "backend/utils/tree_copy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using qvtest::read_file;
using qvtest::write_file;

TEST(TreeCopy, KeepsModesAndTimesAndMergesIntoAnExistingFolder) {
  qvtest::TempDir root;
  write_file(root / "src/run.sh", "#!/bin/sh\n");
  ::chmod((root / "src/run.sh").c_str(), 0750);
  fs::last_write_time(root / "src/run.sh", fs::last_write_time(root / "src/run.sh") - std::chrono::hours(3));
  write_file(root / "src/sub/a.txt", "new a");
  write_file(root / "dst/sub/a.txt", "old a");
  write_file(root / "dst/sub/kept.txt", "kept");

  copy_tree_preserving(root / "src", root / "dst");
  EXPECT_EQ(qvtest::file_mode(root / "dst/run.sh"), 0750u);
  EXPECT_EQ(fs::last_write_time(root / "dst/run.sh"), fs::last_write_time(root / "src/run.sh"));
  EXPECT_EQ(read_file(root / "dst/sub/a.txt"), "new a");
  EXPECT_EQ(read_file(root / "dst/sub/kept.txt"), "kept");
}

TEST(TreeCopy, LinksAreCopiedOrFollowedAndLoopsEnd) {
  qvtest::TempDir root;
  write_file(root / "outside/data.txt", "outside data");
  write_file(root / "src/file.txt", "f");
  fs::create_symlink(root / "outside/data.txt", root / "src/to-file");
  fs::create_directory_symlink(root / "outside", root / "src/to-dir");
  fs::create_directory_symlink(root / "src", root / "src/loop");
  fs::create_symlink(root / "nowhere", root / "src/dangling");

  copy_tree_preserving(root / "src", root / "as-links");
  EXPECT_TRUE(fs::is_symlink(root / "as-links/to-file"));
  EXPECT_EQ(fs::read_symlink(root / "as-links/loop"), root / "src");
  EXPECT_TRUE(fs::is_symlink(root / "as-links/dangling"));

  copy_tree_preserving(root / "src", root / "followed", {.follow_links = true});
  EXPECT_FALSE(fs::is_symlink(root / "followed/to-file"));
  EXPECT_EQ(read_file(root / "followed/to-file"), "outside data");
  EXPECT_EQ(read_file(root / "followed/to-dir/data.txt"), "outside data");
  EXPECT_FALSE(fs::exists(root / "followed/loop"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "followed/dangling")));
}

TEST(TreeCopy, SkippedNamesAreLeftOutAtAnyDepth) {
  qvtest::TempDir root;
  write_file(root / "src/.git/HEAD", "ref");
  write_file(root / "src/a/node_modules/x.js", "x");
  write_file(root / "src/a/b.txt", "b");
  copy_tree_preserving(root / "src", root / "dst",
                       {.skip_name = [](std::string_view n) { return n == ".git" || n == "node_modules"; }});
  EXPECT_FALSE(fs::exists(root / "dst/.git"));
  EXPECT_FALSE(fs::exists(root / "dst/a/node_modules"));
  EXPECT_EQ(read_file(root / "dst/a/b.txt"), "b");
}

}  // namespace
}  // namespace quorvanel
