/*
 * Packs members with make_zip_archive and unpacks them again through safe_extract_zip_data, so
 * writer and extractor are checked against each other on nested folders, a non-ASCII name and an
 * archive without members.
 */
#include "backend/utils/zip_writer.h"

#include <gtest/gtest.h>

#include "backend/utils/safe_path.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

TEST(ZipWriter, ArchiveReadsBackMemberByMember) {
  // A run of 200000 equal bytes; stored without compression, this member alone would exceed the
  // 20000-byte bound below.
  const std::string big(200000, 'x');
  const std::string archive = make_zip_archive({{"global/mcp.json", "{}\n"}, {"global/skills/a/SKILL.md", big},
                                                {"global/汉字.md", "text"}});
  EXPECT_LT(archive.size(), big.size() / 10);  // deflated
  qvtest::TempDir out;
  safe_extract_zip_data(archive, out.path());
  EXPECT_EQ(qvtest::read_file(out / "global/mcp.json"), "{}\n");
  EXPECT_EQ(qvtest::read_file(out / "global/skills/a/SKILL.md"), big);
  EXPECT_EQ(qvtest::read_file(out / "global/汉字.md"), "text");

  qvtest::TempDir empty;
  safe_extract_zip_data(make_zip_archive({}), empty.path());
  EXPECT_EQ(qvtest::entries_in(empty.path()), 0u);
}

}  // namespace
}  // namespace quorvanel
