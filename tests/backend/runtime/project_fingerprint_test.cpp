// The project fingerprint and the key file listing.
#include "backend/runtime/project_fingerprint.h"

#include <gtest/gtest.h>

#include "backend/utils/hash.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

class ProjectFingerprintTest : public ::testing::Test {
 protected:
  std::string fingerprint() { return calculate_project_fingerprint(dir_.path()); }
  void write(const std::string& rel, const std::string& text) { qvtest::write_file(dir_.path() / rel, text); }
  qvtest::TempDir dir_;
};

// A folder that bears a key file's name is neither hashed nor listed, so the digest is that of
// empty input.
TEST_F(ProjectFingerprintTest, EmptyProjectIsTheDigestOfNothing) {
  fs::create_directories(dir_.path() / "package.json");  // a folder of a key file's name
  EXPECT_EQ(fingerprint(), sha256_hex(""));
  EXPECT_TRUE(get_key_files_list(dir_.path()).empty());
}

// The hashed text is each file's relative path followed directly by its bytes, with no separator.
// The order is fixed, not that of writing: frontend/index.ts comes before
// backend/requirements.txt. It is hashed but missing from the key file list.
TEST_F(ProjectFingerprintTest, NamesAndBytesInOrder) {
  write("package.json", "{}");
  write("backend/requirements.txt", "flask\n");
  write("frontend/index.ts", "x");
  EXPECT_EQ(fingerprint(), sha256_hex("package.json{}frontend/index.tsxbackend/requirements.txtflask\n"));
  EXPECT_EQ(get_key_files_list(dir_.path()),
            (std::vector<std::string>{"package.json", "backend/requirements.txt"}));
}

TEST_F(ProjectFingerprintTest, WhatChangesIt) {
  write("backend/requirements.txt", "flask\n");
  write("Cargo.lock", "a");
  write("index.ts", "a");
  const std::string base = fingerprint();
  write("README.md", "docs");
  write("docs/package.json", "{}");  // not a searched subfolder
  EXPECT_EQ(fingerprint(), base);
  struct Change {
    std::string rel, text;
  } changes[] = {{"backend/requirements.txt", "flask!\n"}, {"Cargo.lock", "b"}, {"index.ts", "b"}};
  // Each edit is compared with the state just before it, so every one of the three files has to
  // alter the digest by itself.
  std::string last = base;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.rel);
    write(c.rel, c.text);
    std::string now = fingerprint();
    EXPECT_NE(now, last);
    last = now;
  }
  // Cargo.lock and index.ts both changed the fingerprint, yet neither is listed: the list covers
  // fewer files than the digest.
  EXPECT_EQ(get_key_files_list(dir_.path()), std::vector<std::string>{"backend/requirements.txt"});
}

}  // namespace
}  // namespace quorvanel
