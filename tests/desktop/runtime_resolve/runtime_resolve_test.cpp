// Runtime resolution and the path and text rules it uses.
#include <gtest/gtest.h>

#include "desktop/src/runtime_resolve/runtime_resolve.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel::desktop;
namespace fs = std::filesystem;

std::string active_record(const std::string& path, const std::string& version = "1.4.0") {
  return "{\n  \"version\": \"" + version + "\",\n  \"path\": \"" + path +
         "\",\n  \"activated_at\": \"2025-01-01T00:00:00+00:00\",\n  \"previous_version\": null,\n"
         "  \"previous_path\": null\n}";
}

class ResolveTest : public ::testing::Test {
 protected:
  void write_active(const std::string& text) {
    qvtest::write_file(world_.app_data() / "active-runtime.json", text);
  }
  quorvanel::Result<std::vector<RuntimeCandidate>> resolve() { return resolve_backend_runtime(app_.handle()); }

  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());
};

TEST_F(ResolveTest, AllThreeInOrder) {
  qvdesk::make_runtime(world_.app_data() / "runtimes" / "v1.4.0", std::string(" 1.4.0 \n"));
  write_active(active_record("runtimes/v1.4.0"));
  qvdesk::make_runtime(world_.resources() / "_up_", std::string("1.3.0"));
  qvdesk::make_runtime(world_.resources(), std::string("ignored"));
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  const fs::path active_root = world_.app_data() / "runtimes" / "v1.4.0";
  EXPECT_EQ((*r)[0].runtime_root, active_root);
  EXPECT_EQ((*r)[0].exe_path, active_root / "backend-dist" / "server");
  EXPECT_EQ((*r)[0].version, "1.4.0");  // version.txt, trimmed
  EXPECT_EQ((*r)[0].source, RuntimeSource::Active);
  EXPECT_EQ((*r)[1].runtime_root, world_.resources() / "_up_");
  EXPECT_EQ((*r)[1].version, "1.3.0");
  EXPECT_EQ((*r)[1].source, RuntimeSource::Bundled);
  EXPECT_EQ((*r)[2].runtime_root, world_.resources());
  EXPECT_EQ((*r)[2].version, "2.0.0");  // the shipped runtime always carries the host version
  EXPECT_EQ(world_.log_text().find("WARN"), std::string::npos);
}

TEST_F(ResolveTest, FallbackVersions) {
  qvdesk::make_runtime(world_.app_data() / "runtimes" / "v1.4.0");
  write_active(active_record("runtimes/v1.4.0", "1.4.0-record"));
  qvdesk::make_runtime(world_.resources() / "_up_", std::string("  \n"));
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].version, "1.4.0-record");
  EXPECT_EQ((*r)[1].version, "2.0.0");
}

TEST_F(ResolveTest, RejectedOrUnreadableRecordsAreSkipped) {
  qvdesk::make_runtime(world_.resources());
  fs::create_directories(world_.root() / "outside" / "backend-dist");
  qvdesk::make_runtime(world_.root() / "outside");
  fs::create_directories(world_.app_data() / "runtimes");
  fs::create_directory_symlink(world_.root() / "outside", world_.app_data() / "runtimes" / "vlink");
  const std::string canonical_outside = fs::canonical(world_.root() / "outside").string();
  struct Case {
    std::string record;
    std::string warning;  // empty: no warning at all
  };
  const Case cases[] = {
      {"", ""},
      {"{not json", ""},
      {R"({"version": "1", "path": "runtimes/v1"})", ""},  // activated_at missing
      {active_record("/abs/runtime"),
       "[WARN] active-runtime.json path rejected: absolute path not allowed: /abs/runtime"},
      {active_record("runtimes/../../x"),
       "[WARN] active-runtime.json path rejected: path traversal not allowed: runtimes/../../x"},
      {active_record("runtimes/vlink"),
       "[WARN] active-runtime.json path rejected: path escapes base dir: " + canonical_outside +
           " not under " + fs::canonical(world_.app_data()).string()},
      {active_record("runtimes/vmissing"),
       "[WARN] active-runtime.json points to missing binary: " +
           (world_.app_data() / "runtimes" / "vmissing" / "backend-dist" / "server").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    fs::remove(world_.logs() / "desktop-host.log");
    fs::remove(world_.app_data() / "active-runtime.json");
    if (!c.record.empty()) write_active(c.record);
    auto r = resolve();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].runtime_root, world_.resources());
    if (c.warning.empty()) {
      EXPECT_EQ(world_.log_text().find("WARN"), std::string::npos) << world_.log_text();
    } else {
      EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), c.warning), 1) << world_.log_text();
    }
  }
}

TEST_F(ResolveTest, UpFolderWithoutProgramWarnsOnce) {
  fs::create_directories(world_.resources() / "_up_");
  qvdesk::make_runtime(world_.resources());
  auto r = resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(qvdesk::count_lines_with(
                world_.log_text(),
                "[WARN] _up_ directory exists but backend binary missing: " +
                    (world_.resources() / "_up_" / "backend-dist" / "server").string()),
            1);
}

TEST_F(ResolveTest, NothingToLaunch) {
  auto r = resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no runtime candidates found. checked: active-runtime.json in " +
                           world_.app_data().string() + ", _up_ in " +
                           world_.resources().string() + ", bundled in " +
                           world_.resources().string());
}

TEST_F(ResolveTest, NoHomeMeansNoAppData) {
  qvtest::EnvGuard home("HOME", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt);
  quorvanel::toolkit::HeadlessOptions options;
  options.user_db_home = [] { return std::optional<fs::path>(); };
  auto app = qvdesk::make_test_app(world_.resources(), options);
  auto r = resolve_backend_runtime(app.handle());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to resolve app data dir: unknown path");
}

TEST(CheckRelativePath, Rules) {
  qvtest::TempDir tmp;
  fs::create_directories(tmp / "base" / "runtimes" / "v1");
  const fs::path base = tmp / "base";
  struct Case {
    const char* rel;
    const char* error_prefix;  // nullptr: accepted
  };
  const Case cases[] = {
      {"runtimes/v1", nullptr},
      {"runtimes/not-yet-there", nullptr},
      {"", nullptr},
      {"./runtimes", nullptr},
      {"/etc", "absolute path not allowed: /etc"},
      {"..", "path traversal not allowed: .."},
      {"runtimes/../../x", "path traversal not allowed: runtimes/../../x"},
      {"a/..", "path traversal not allowed: a/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = check_relative_path(c.rel, base);
    if (c.error_prefix) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error_prefix);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(fs::weakly_canonical(*r), fs::weakly_canonical(base / c.rel));
    }
  }
}

TEST(TextRules, SanitizeVersionAndJsonEscape) {
  EXPECT_EQ(sanitize_version("1.2.3-beta_4"), "1.2.3-beta_4");
  EXPECT_EQ(sanitize_version("1.2+build 7"), "1.2-build-7");
  EXPECT_EQ(sanitize_version("v版本1"), "v--1");
  EXPECT_EQ(sanitize_version("a/b\\c"), "a-b-c");
  EXPECT_EQ(sanitize_version(""), "unknown");
  EXPECT_EQ(json_escape("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
}

TEST(TextRules, ReadVersionTxt) {
  qvtest::TempDir tmp;
  EXPECT_EQ(read_version_txt(tmp.path()), std::nullopt);
  qvtest::write_file(tmp / "version.txt", "\u3000 1.2.3\r\n");
  EXPECT_EQ(read_version_txt(tmp.path()), "1.2.3");
  qvtest::write_file(tmp / "version.txt", " \n\t");
  EXPECT_EQ(read_version_txt(tmp.path()), std::nullopt);
  qvtest::write_file(tmp / "version.txt", "1.2\xff");
  EXPECT_EQ(read_version_txt(tmp.path()), std::nullopt);
}

}  // namespace
