// The archive rules of safe_extract and check_archive_entry, on archives built in the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/src/update_extract/update_extract.h"
#include "tests/desktop/support/desktop_test_support.h"
#include "tests/desktop/support/update_fixture.h"

namespace {

using namespace quorvanel::desktop;
namespace fs = std::filesystem;

// Packs small tar archives in memory, unpacks them below a temporary folder and checks the files
// or the exact error; the tests after that call the entry check and the runtime validation
// directly. Each call replaces a.tar.gz but keeps the out folder, so a second call in the same
// test unpacks over what the first one left.
quorvanel::Result<void> extract(const qvtest::TempDir& tmp, const std::string& gz) {
  qvtest::write_file(tmp / "a.tar.gz", gz);
  return safe_extract(tmp / "a.tar.gz", tmp / "out");
}

TEST(SafeExtract, RegularFilesAndFoldersWithFixedModes) {
  qvtest::TempDir tmp;
  qvdesk::TarBuilder b;
  b.dir("d/").file("d/run.sh", "#!/bin/sh\n", 0755).file("top.txt", "t", 0600);
  // The name has 125 bytes and does not fit the 100-byte name field of a tar header, so it needs
  // the GNU long name entry.
  b.file("long/" + std::string(120, 'n'), "via a GNU long name");
  b.pax_path("pax/named.txt").file("ignored-name", "via PAX");
  ASSERT_TRUE(extract(tmp, b.gzip()).ok());
  EXPECT_EQ(qvtest::read_file(tmp / "out" / "d" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(qvtest::read_file(tmp / "out" / "long" / std::string(120, 'n')), "via a GNU long name");
  EXPECT_EQ(qvtest::read_file(tmp / "out" / "pax" / "named.txt"), "via PAX");
  EXPECT_FALSE(fs::exists(tmp / "out" / "ignored-name"));
  for (const char* f : {"d/run.sh", "top.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "out" / f).c_str(), &st), 0);
    // The archive asks for 0755 and 0600, yet both files end up as 0644: the modes in the archive
    // are not taken over.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
  }
}

TEST(SafeExtract, EntryCountLimit) {
  qvtest::TempDir tmp;
  qvdesk::TarBuilder exact;
  // Repeating one folder keeps the disk work small and shows that entries are counted, not
  // distinct names: 100000 pass, and the one added below is refused.
  for (int i = 0; i < 100000; ++i) exact.dir("d/");
  ASSERT_TRUE(extract(tmp, exact.gzip()).ok());
  exact.dir("d/");
  auto r = extract(tmp, exact.gzip());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tar bomb: too many entries");
}

TEST(SafeExtract, DeclaredSizeLimitCountsHeadersNotData) {
  qvtest::TempDir tmp;
  // Exactly 2 GiB declared is allowed: the archive then fails only for its missing data.
  qvdesk::TarBuilder at_limit;
  // 8 + (2147483648 - 8) is exactly 2 GiB, so the size rule lets it through and the error comes
  // from writing b. One byte more, as in the second archive, is refused by the size rule.
  at_limit.file("a", "12345678").declared_file("b", 2147483648ULL - 8);
  auto r = extract(tmp, at_limit.gzip());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("write b: ", 0), 0u) << r.error();
  qvdesk::TarBuilder over;
  over.file("a", "12345678").declared_file("b", 2147483648ULL - 7);
  EXPECT_EQ(extract(tmp, over.gzip()).error(), "tar bomb: extracted size exceeds 2 GiB");
}

TEST(SafeExtract, ExistingNonFileTargetAndFileAsParent) {
  qvtest::TempDir tmp;
  qvdesk::TarBuilder b;
  b.dir("x/").file("x", "a file where the folder is");
  EXPECT_EQ(extract(tmp, b.gzip()).error(), "target exists but is not a regular file: x");
  qvtest::TempDir tmp2;
  qvdesk::TarBuilder c;
  c.file("f", "file").file("f/inner", "below a file");
  auto r = extract(tmp2, c.gzip());
  ASSERT_FALSE(r.ok());
  // Only the entry's name is pinned here, not the wording of the message.
  EXPECT_NE(r.error().find("f/inner"), std::string::npos) << r.error();
}

TEST(SafeExtract, DamagedArchives) {
  qvtest::TempDir tmp;
  const std::string gz = qvdesk::runtime_archive("1\n", qvdesk::fake_backend_path()).gzip();
  // Cut in the middle of the server's data.
  const std::string cut = extract(tmp, gz.substr(0, gz.size() / 2)).error();
  EXPECT_EQ(cut.rfind("write backend-dist/server: ", 0), 0u) << cut;
  // The file opens without trouble; the bad data is noticed when the first entry is read, hence
  // another prefix than for the missing file below.
  EXPECT_EQ(extract(tmp, "not gzip at all").error().rfind("tar entry: gzip: ", 0), 0u);
  EXPECT_EQ(safe_extract(tmp / "missing.tar.gz", tmp / "o2").error().rfind("open artifact: ", 0), 0u);
}

TEST(CheckArchiveEntry, Rules) {
  qvtest::TempDir tmp;
  const fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  // The limit covers the resolved folder, one separator and the name. With a folder of 40 bytes,
  // room is 240 - 40 - 1 = 199: a name of 199 bytes gives 240 and passes, one of 200 gives 241 and
  // fails.
  const size_t room = 240 - fs::canonical(dest).native().size() - 1;  // bytes left for a name
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"backend-dist/server", ""},
      {"./version.txt", ""},
      {"a/./b", ""},
      {"", "empty entry name"},
      {std::string("a\0b", 3), "null byte in entry: " + std::string("a\0b", 3)},
      {"/etc/passwd", "absolute path in archive: /etc/passwd"},
      {"\\windows", "absolute path in archive: \\windows"},
      {"..", "path traversal in archive: .."},
      {"a/../../b", "path traversal in archive: a/../../b"},
      {"a/..b", ""},
      {std::string(room, 'n'), ""},
      {std::string(room + 1, 'n'),
       "Windows path too long (241 > 240): " + std::string(room + 1, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_archive_entry(c.name, dest);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Paths compare element by element, so "a/./b" must come back with its dot: the result is
      // the plain join, not a normalized path.
      EXPECT_EQ(*r, dest / c.name);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ValidateExtractedRuntime, Rules) {
  qvtest::TempDir tmp;
  EXPECT_EQ(validate_extracted_runtime(tmp.path(), "1").error(),
            "server binary not found: " + (tmp / "backend-dist" / "server").string());
  // Made without a version, so the server is found and the check gets as far as the missing
  // version.txt.
  qvdesk::make_runtime(tmp.path());
  // Takes the execute bits away, so that the 0755 checked at the end can only come from the
  // validation.
  fs::permissions(tmp / "backend-dist" / "server", fs::perms(0644), fs::perm_options::replace);
  EXPECT_EQ(validate_extracted_runtime(tmp.path(), "1").error().rfind("read version.txt: ", 0), 0u);
  // The space and the line break around the number are trimmed before the comparison, as the
  // "actual=1.2" below shows.
  qvtest::write_file(tmp / "version.txt", " 1.2\n");
  EXPECT_EQ(validate_extracted_runtime(tmp.path(), "1.3").error(),
            "version.txt mismatch: expected=1.3, actual=1.2");
  ASSERT_TRUE(validate_extracted_runtime(tmp.path(), "1.2").ok());
  struct stat st {};
  ::stat((tmp / "backend-dist" / "server").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
