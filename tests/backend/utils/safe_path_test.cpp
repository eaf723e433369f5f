/*
 * Checks the helpers that turn outside text into file names and paths, make folders under a root,
 * and unpack zip archives. The name and path checks run as tables of calls, each row giving either
 * the exact result or the exact error text. The folder checks share a fixture whose root contains
 * a link leading out of it. The zip checks build archives with libzip, in one case patching the
 * bytes afterwards, and run once from a file path and once from the bytes in memory. Refusals are
 * also checked on disk: nothing may appear outside, and the destination must stay as it was.
 */
#include "backend/utils/safe_path.h"

#include <sys/stat.h>
#include <zip.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// One row: a call and what it must give (a value, or the error text).
struct PathCase {
  std::string what;
  std::function<std::string()> call;
  std::optional<std::string> value;  // nullopt: must throw UnsafePathError
  // Compared in full, and only when `value` is empty, so rows that expect a result leave it out.
  std::string error = "";
};

// `outside` is a real folder beside `root`, reachable as "../outside" and through `root/link`. A
// refusal therefore comes from where the path leads, not from a missing target.
class PathHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(tmp_.path() / "outside");
    qvtest::write_file(tmp_.path() / "outside" / "secret", "s");
    fs::create_symlink(tmp_.path() / "outside", root_ / "link");
  }
  qvtest::TempDir tmp_;
  fs::path root_;
};

// Ids that become file names are taken as they are: nothing trimmed, no folder part.
TEST(PlainFileName, OneComponentAsItIs) {
  // The row with a NUL needs the `s` suffix: as a plain literal it would end at the NUL, become
  // "a", and be accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"win_0123abcd", true}, {" win ", true},  {"a.json", true}, {"...", true}, {"", false},
      {".", false},           {"..", false},    {"a/b", false},   {"a\\b", false}, {"/", false},
      {"a\0b"s, false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_plain_file_name(value), ok) << value;
}

TEST_F(PathHelpers, TextAndResolvedChecks) {
  // Expected paths use the root as the fixture spells it, so a helper that gave it back in another
  // spelling would fail the row.
  const std::string r = root_.string();
  auto str = [](const fs::path& p) { return p.string(); };
  // The sanitize rows expect a name for every input: the last component, trimmed, or the fallback
  // ("upload" unless one is passed). So " dir/ a b.txt " gives "a b.txt", while "dir/ " has
  // nothing left after the slash and gives "file". The component, relative, join and resolve rows
  // refuse instead. "../root2/x" is there because its resolved text begins with the text of the
  // root, so a bare string prefix test would let it through.
  const std::vector<PathCase> cases = {
      {"sanitize traversal", [] { return sanitize_filename("../../etc/passwd"); }, "passwd"},
      {"sanitize dotdot", [] { return sanitize_filename(".."); }, "upload"},
      {"sanitize absent", [] { return sanitize_filename(std::nullopt); }, "upload"},
      {"sanitize empty", [] { return sanitize_filename(""); }, "upload"},
      {"sanitize windows", [] { return sanitize_filename("C:\\x\\report.pdf"); }, "report.pdf"},
      {"sanitize blanks", [] { return sanitize_filename(" dir/ a b.txt "); }, "a b.txt"},
      {"sanitize folder only", [] { return sanitize_filename("dir/ ", "file"); }, "file"},
      {"sanitize nul", [] { return sanitize_filename("evil.sh\0.txt"s); }, "upload"},

      {"component ok", [] { return safe_path_component(" name.md "); }, "name.md"},
      {"component slash", [] { return safe_path_component("a/b"); }, std::nullopt, "Invalid path component"},
      {"component backslash", [] { return safe_path_component("a\\b"); }, std::nullopt, "Invalid path component"},
      {"component dotdot", [] { return safe_path_component(".."); }, std::nullopt, "Invalid path component"},
      {"component dot", [] { return safe_path_component("."); }, std::nullopt, "Invalid path component"},
      {"component empty", [] { return safe_path_component("  "); }, std::nullopt, "Invalid path component"},
      {"component drive", [] { return safe_path_component("C:x"); }, std::nullopt, "Invalid path component"},
      {"component nul", [] { return safe_path_component("a\0b"s, "skill name"); }, std::nullopt, "Invalid skill name"},

      {"relative cleaned", [] { return safe_relative_path("a/./b/"); }, "a/b"},
      {"relative doubled slashes", [] { return safe_relative_path("a//b\\c"); }, "a/b/c"},
      {"relative absolute", [] { return safe_relative_path("/etc"); }, std::nullopt, "Invalid relative path"},
      {"relative backslash dotdot", [] { return safe_relative_path("..\\x"); }, std::nullopt, "Invalid relative path"},
      {"relative inner dotdot", [] { return safe_relative_path("a/../b"); }, std::nullopt, "Invalid relative path"},
      {"relative drive", [] { return safe_relative_path("C:\\x"); }, std::nullopt, "Invalid relative path"},
      {"relative unc", [] { return safe_relative_path("\\\\server\\share"); }, std::nullopt, "Invalid relative path"},
      {"relative only dots", [] { return safe_relative_path("./."); }, std::nullopt, "Invalid relative path"},
      {"relative nul", [] { return safe_relative_path("a/b\0/../../x"s); }, std::nullopt, "Invalid relative path"},

      {"join inside", [&] { return str(safe_join_relative(root_, "sub/new.txt")); }, r + "/sub/new.txt"},
      {"join through link", [&] { return str(safe_join_relative(root_, "link/secret")); }, std::nullopt,
       "Invalid relative path: outside its root folder"},
      {"join dotdot", [&] { return str(safe_join_relative(root_, "../outside", "file path")); }, std::nullopt,
       "Invalid file path"},

      {"resolve inside", [&] { return str(safe_resolve(root_, "sub/../sub/x")); }, r + "/sub/x"},
      {"resolve root itself", [&] { return str(safe_resolve(root_, "")); }, r},
      {"resolve absolute inside", [&] { return str(safe_resolve(root_, r + "/sub")); }, r + "/sub"},
      {"resolve dotdot", [&] { return str(safe_resolve(root_, "../outside")); }, std::nullopt,
       "Path is outside the project folder"},
      {"resolve absolute outside", [&] { return str(safe_resolve(root_, "/etc/passwd")); }, std::nullopt,
       "Path is outside the project folder"},
      {"resolve through link", [&] { return str(safe_resolve(root_, "link/secret")); }, std::nullopt,
       "Path is outside the project folder"},
      {"resolve sibling prefix", [&] { return str(safe_resolve(root_, "../root2/x")); }, std::nullopt,
       "Path is outside the project folder"},
      {"resolve nul", [&] { return str(safe_resolve(root_, "sub\0/../../x"s)); }, std::nullopt, "Invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value) {
      EXPECT_EQ(c.call(), *c.value);
    } else {
      // Caught by hand rather than with EXPECT_THROW because the message is compared too. An
      // exception of another type is not caught here and fails the test.
      try {
        std::string got = c.call();
        ADD_FAILURE() << "accepted as " << got;
      } catch (const UnsafePathError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// ---- zip archives built here with libzip ----

struct Member {
  // A trailing slash makes the member a folder entry, and `data` is then ignored.
  std::string name;
  std::string data;
  // When empty, the attributes libzip sets by itself are kept.
  std::optional<uint32_t> unix_mode;  // stored external attributes (file type and mode)
};

// Writes the archive to `file` and also returns its bytes, for a caller that wants to alter them.
std::string make_zip(const fs::path& file, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& m : members) {
    zip_int64_t idx;
    if (!m.name.empty() && m.name.back() == '/') {
      idx = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument, 0, leaves the buffer owned by `members`. libzip reads it only when the
      // archive is closed, so `members` must stay alive and unchanged until then.
      zip_source_t* s = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
      idx = zip_file_add(z, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(idx, 0) << m.name;
    // The Unix mode sits in the upper 16 bits of the external attributes: 0120777 is 0xA1FF and is
    // stored as 0xA1FF0000.
    if (m.unix_mode) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, *m.unix_mode << 16);
  }
  // Closing is what writes the archive to disk, so it has to come before the read below.
  EXPECT_EQ(zip_close(z), 0);
  return qvtest::read_file(file);
}

using qvtest::entries_in;

TEST_F(PathHelpers, MakeDirsCreatesInsideTheRootOnly) {
  // Made one part at a time; an existing folder is fine.
  EXPECT_EQ(safe_make_dirs(root_, "docs/images"), fs::canonical(root_) / "docs" / "images");
  EXPECT_EQ(safe_make_dirs(root_, "docs/images"), fs::canonical(root_) / "docs" / "images");
  EXPECT_TRUE(fs::is_directory(root_ / "docs" / "images"));

  // A part that is a link out of the root: refused, and nothing is made behind the link.
  EXPECT_THROW(safe_make_dirs(root_, "link/attachments", "attachment folder"), UnsafePathError);
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "attachments"));
  // A link inside the root is followed.
  fs::create_symlink(root_ / "sub", root_ / "inner");
  // The path given back is the resolved one: "inner/x" comes out as "sub/x".
  EXPECT_EQ(safe_make_dirs(root_, "inner/x"), fs::canonical(root_) / "sub" / "x");
  // A file in the way, and paths that are no relative path.
  qvtest::write_file(root_ / "plan", "a file");
  // "plan" meets the file as the last part, "plan/x" as a folder on the way. The empty path is
  // refused here, although `safe_resolve` takes it as the root itself.
  for (const char* bad : {"plan", "plan/x", "../outside", "/abs", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(safe_make_dirs(root_, bad), UnsafePathError);
  }
  // The root must already exist; a missing one is reported as a file system error, not as a bad
  // path.
  EXPECT_THROW(safe_make_dirs(tmp_.path() / "missing-root", "a"), fs::filesystem_error);
}

class SafeExtractZip : public ::testing::TestWithParam<bool> {
 protected:
  // Extracts from the file or from its bytes, as the parameter says.
  void extract(const fs::path& zip_file, const fs::path& dest, const ZipLimits& limits = {}) {
    if (GetParam()) safe_extract_zip(zip_file, dest, limits);
    else safe_extract_zip_data(qvtest::read_file(zip_file), dest, limits);
  }
  qvtest::TempDir tmp_;
  // Made by the comma expression before any test body runs; it uses `tmp_`, so it must be declared
  // after it. Archives go in `tmp_` and only the destination in `work_`, so a count of one entry
  // there shows that nothing was left beside the destination.
  fs::path work_ = (fs::create_directories(tmp_.path() / "work"), tmp_.path() / "work");
};

TEST_P(SafeExtractZip, ExtractsPlainFilesAndNeverAppliesModesOrLinks) {
  auto zip = make_zip(tmp_ / "a.zip", {
                                          {"top.txt", "top"},
                                          {"docs/", ""},
                                          {"docs/deep/readme.md", "# 你好"},
                                          {"run.sh", "#!/bin/sh", 0104777},   // setuid, world-writable
                                          {"escape", "/etc/passwd", 0120777},  // a symbolic link
                                      });
  auto dest = work_ / "out";
  extract(tmp_ / "a.zip", dest);
  EXPECT_EQ(qvtest::read_file(dest / "top.txt"), "top");
  EXPECT_EQ(qvtest::read_file(dest / "docs/deep/readme.md"), "# 你好");
  struct stat st{};
  // `lstat` looks at the entry itself; `stat` would follow a link and hide that one had been made.
  ASSERT_EQ(::lstat((dest / "run.sh").c_str(), &st), 0);
  // The three masks cover setuid, setgid and sticky, then write for group and others, then execute
  // for anyone.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  ASSERT_EQ(::lstat((dest / "escape").c_str(), &st), 0);
  // The member marked as a link must come out as an ordinary file holding the link's target as its
  // text.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(qvtest::read_file(dest / "escape"), "/etc/passwd");
  EXPECT_EQ(entries_in(work_), 1u) << "no staging folder left behind";
}

// Every case runs against the same destination, so each one starts from what the refusals before
// it left there.
TEST_P(SafeExtractZip, BadArchiveLeavesDestinationAsItWas) {
  auto dest = work_ / "out";
  qvtest::write_file(dest / "keep.txt", "old");
  fs::create_symlink(tmp_.path(), dest / "up");  // a link of the destination leading out

  std::string nul_name = make_zip(tmp_ / "nul.zip", {{"okXevil.txt", "x"}});
  // A zip stores each name twice, in the member's own header and in the central directory, so
  // every match is patched. The X at offset 2 becomes a NUL, giving "ok\0evil.txt"; the length
  // stays 11, so the archive's offsets still hold. The name is patched in afterwards because
  // libzip takes it as a C string, which would end at the NUL.
  for (size_t p = 0; (p = nul_name.find("okXevil", p)) != std::string::npos; ++p) nul_name[p + 2] = '\0';
  qvtest::write_file(tmp_ / "nul.zip", nul_name);

  // The valid member comes first, so the entry count below also shows that it was not left in the
  // destination when the second was refused.
  make_zip(tmp_ / "dotdot.zip", {{"good.txt", "g"}, {"../evil", "e"}});
  make_zip(tmp_ / "absolute.zip", {{"good.txt", "g"}, {"/etc/evil", "e"}});
  make_zip(tmp_ / "backslash.zip", {{"a\\..\\..\\evil", "e"}});
  make_zip(tmp_ / "through-link.zip", {{"good.txt", "g"}, {"up/evil", "e"}});
  make_zip(tmp_ / "file-over-folder.zip", {{"keep.txt/x", "e"}});
  qvtest::write_file(tmp_ / "garbage.zip", "PK this is no archive");
  make_zip(tmp_ / "many.zip", {{"1", "a"}, {"2", "b"}, {"3", "c"}});
  // Each member is below the limit of 1000 bytes used for this archive, but together they hold
  // 1200: the bound is on the total.
  make_zip(tmp_ / "big.zip", {{"1", std::string(600, 'a')}, {"2", std::string(600, 'b')}});

  struct Case {
    std::string zip;
    std::string error;
    ZipLimits limits;
  } cases[] = {
      {"nul.zip", "Invalid zip member path"},
      {"dotdot.zip", "Invalid zip member path"},
      {"absolute.zip", "Invalid zip member path"},
      {"backslash.zip", "Invalid zip member path"},
      {"through-link.zip", "Invalid zip member path"},
      {"file-over-folder.zip", "Invalid zip member path"},
      {"garbage.zip", "Invalid zip archive"},
      {"many.zip", "Zip archive has too many members", {.max_members = 2}},
      {"big.zip", "Zip archive too large", {.max_total_bytes = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip);
    try {
      extract(tmp_ / c.zip, dest, c.limits);
      ADD_FAILURE() << "extracted";
    } catch (const std::exception& e) {
      // Any exception type is accepted; the text tells a bad member path from a broken archive or
      // an exceeded limit.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The two entries are "keep.txt" and the link "up".
    EXPECT_EQ(entries_in(dest), 2u);
    EXPECT_EQ(qvtest::read_file(dest / "keep.txt"), "old");
    // This is where "up/evil" would land. "../evil" would land in `work_` instead, which the count
    // below catches.
    EXPECT_FALSE(fs::exists(tmp_ / "evil"));
    EXPECT_EQ(entries_in(work_), 1u) << "no staging folder left behind";
  }
}

TEST_P(SafeExtractZip, MergesIntoAnExistingFolder) {
  auto dest = work_ / "out";
  qvtest::write_file(dest / "keep.txt", "old");
  qvtest::write_file(dest / "sub" / "replace.txt", "old");
  // The archive has no entry for "sub/" itself; the folder is already there and must keep its
  // place while one file in it is replaced and another added.
  make_zip(tmp_ / "m.zip", {{"sub/replace.txt", "new"}, {"sub/added.txt", "added"}});
  extract(tmp_ / "m.zip", dest);
  EXPECT_EQ(qvtest::read_file(dest / "keep.txt"), "old");
  EXPECT_EQ(qvtest::read_file(dest / "sub" / "replace.txt"), "new");
  EXPECT_EQ(qvtest::read_file(dest / "sub" / "added.txt"), "added");
  EXPECT_EQ(entries_in(work_), 1u);
}

// Runs each test above twice, with the parameter true for the path and false for the bytes.
INSTANTIATE_TEST_SUITE_P(FileOrBytes, SafeExtractZip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "file" : "bytes"; });

}  // namespace
}  // namespace quorvanel
