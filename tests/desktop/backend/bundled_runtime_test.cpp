// The bundled-runtime cache in a temporary application data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include "desktop/src/backend/bundled_runtime.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel::desktop;
namespace fs = std::filesystem;

class BundledRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvdesk::make_runtime(world_.resources());
    qvtest::write_file(world_.resources() / "resources" / "prompts" / "a.md", "prompt");
    qvtest::write_file(world_.resources() / "docs" / "readme.md", "docs");
    qvtest::write_file(world_.resources() / "unrelated.txt", "not copied");
  }
  RuntimeCandidate shipped(std::string version = "2.0.0") {
    return {backend_binary_path(world_.resources()), world_.resources(), std::move(version),
            RuntimeSource::Bundled};
  }
  fs::path cache() const { return world_.app_data() / "runtime-cache"; }
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());
};

TEST_F(BundledRuntimeTest, FirstPreparationCopiesTheRuntimeAndMarksItComplete) {
  auto r = prepare_bundled_runtime(shipped("2.0.0+build 7"), world_.app_data());
  ASSERT_TRUE(r.ok()) << r.error();
  auto key = runtime_cache_key(shipped("2.0.0+build 7"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 24u);
  const fs::path final_dir = cache() / ("bundled-2.0.0-build-7-" + *key);
  EXPECT_EQ(r->runtime_root, final_dir);
  EXPECT_EQ(r->exe_path, final_dir / "backend-dist" / "server");
  EXPECT_EQ(r->version, "2.0.0+build 7");
  EXPECT_EQ(r->source, RuntimeSource::Bundled);
  EXPECT_EQ(qvtest::read_file(final_dir / "resources" / "prompts" / "a.md"), "prompt");
  EXPECT_EQ(qvtest::read_file(final_dir / "docs" / "readme.md"), "docs");
  EXPECT_FALSE(fs::exists(final_dir / "unrelated.txt"));
  EXPECT_EQ(qvtest::read_file(final_dir / "version.txt"), "2.0.0+build 7\n");
  EXPECT_EQ(qvtest::read_file(final_dir / ".quorvanel-runtime-cache.json"),
            "{\"version\":\"2.0.0+build 7\",\"cache_key\":\"" + *key + "\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(r->exe_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(cache_entries().size(), 1u);  // no temporary folder left
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(),
                                     "[INFO] cached bundled backend runtime for stable launch: " +
                                         final_dir.string()),
            1);
}

TEST_F(BundledRuntimeTest, CompleteCacheIsReusedAndIncompleteOneRebuilt) {
  auto first = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_TRUE(first.ok());
  // Reused: a change of a copied file in the source does not reach the cache.
  qvtest::write_file(world_.resources() / "docs" / "readme.md", "changed");
  auto second = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->runtime_root, first->runtime_root);
  EXPECT_EQ(qvtest::read_file(second->runtime_root / "docs" / "readme.md"), "docs");
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "[INFO] using cached bundled backend runtime: "),
            1);
  // Without the marker the folder counts as incomplete and is built again.
  fs::remove(first->runtime_root / ".quorvanel-runtime-cache.json");
  auto third = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(qvtest::read_file(third->runtime_root / "docs" / "readme.md"), "changed");
  EXPECT_TRUE(fs::exists(third->runtime_root / ".quorvanel-runtime-cache.json"));
}

TEST_F(BundledRuntimeTest, NewModificationTimeGivesANewFolderBesideTheOld) {
  auto first = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_TRUE(first.ok());
  struct timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, backend_binary_path(world_.resources()).c_str(), times, 0), 0);
  auto second = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->runtime_root, first->runtime_root);
  EXPECT_TRUE(fs::exists(first->exe_path));
  EXPECT_EQ(cache_entries().size(), 2u);
}

TEST_F(BundledRuntimeTest, KeyDependsOnRootVersionAndExecutable) {
  auto base = runtime_cache_key(shipped("1.0.0"));
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*runtime_cache_key(shipped("1.0.0")), *base);
  EXPECT_NE(*runtime_cache_key(shipped("1.0.1")), *base);
  qvdesk::make_runtime(world_.root() / "other");
  RuntimeCandidate other{backend_binary_path(world_.root() / "other"), world_.root() / "other",
                         "1.0.0", RuntimeSource::Bundled};
  EXPECT_NE(*runtime_cache_key(other), *base);
  EXPECT_EQ(base->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(BundledRuntimeTest, SymbolicLinkBelowACopiedEntryFailsThePreparation) {
  fs::create_symlink("/etc/hostname", world_.resources() / "docs" / "link");
  auto r = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to cache bundled runtime entry " +
                                (world_.resources() / "docs").string() + " -> ",
                            0),
            0u)
      << r.error();
  EXPECT_NE(r.error().find(": unsupported runtime cache entry: " +
                           (world_.resources() / "docs" / "link").string()),
            std::string::npos)
      << r.error();
}

TEST_F(BundledRuntimeTest, ShippedVersionTxtIsKept) {
  qvtest::write_file(world_.resources() / "version.txt", "9.9.9\n");
  auto r = prepare_bundled_runtime(shipped(), world_.app_data());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qvtest::read_file(r->runtime_root / "version.txt"), "9.9.9\n");
  EXPECT_EQ(r->version, "2.0.0");
}

TEST_F(BundledRuntimeTest, WithoutAppDataTheRuntimeLaunchesInPlace) {
  auto r = prepare_bundled_runtime(shipped(), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exe_path, backend_binary_path(world_.resources()));
  EXPECT_EQ(qvdesk::count_lines_with(
                world_.log_text(),
                "[WARN] app data dir unavailable; bundled backend will launch from resource dir: "),
            1);
}

TEST_F(BundledRuntimeTest, MissingExecutableIsAStatError) {
  RuntimeCandidate c{world_.root() / "nothing" / "backend-dist" / "server", world_.root() / "nothing",
                     "1", RuntimeSource::Bundled};
  auto r = prepare_bundled_runtime(c, world_.app_data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to stat bundled backend binary " + c.exe_path.string() + ": ", 0),
            0u);
}

}  // namespace
