#include "backend/utils/subprocess_utils.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

class SubprocessOptions : public ::testing::Test {
 protected:
  qvtest::TempDir tmp_;
  const fs::path home_ = qvtest::home();
};

TEST_F(SubprocessOptions, DeletedWorkingFolderFallsBackToHome) {
  auto old = fs::current_path();
  auto doomed = tmp_ / "doomed";
  fs::create_directories(doomed);
  ASSERT_EQ(::chdir(doomed.c_str()), 0);
  fs::remove(doomed);
  auto o = subprocess_options();
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(o.cwd, home_);
  EXPECT_EQ(o.env->at("PWD"), home_.string());
  EXPECT_EQ(o.text, true);
  auto r = run_command({"pwd"}, subprocess_options());
  EXPECT_EQ(r.stdout_text, fs::current_path().string() + "\n");
}

TEST_F(SubprocessOptions, GivenFoldersAndTextMode) {
  auto project = tmp_ / "project";
  fs::create_directories(project / "sub");
  auto o = subprocess_options({.cwd = project / "sub" / "..", .text = false});
  EXPECT_EQ(o.cwd, project);
  EXPECT_EQ(o.env->at("PWD"), project.string());
  EXPECT_EQ(o.text, false);
  EXPECT_EQ(subprocess_options({.cwd = fs::path("~")}).cwd, home_);

  // A missing folder is kept for the blocking start (which then fails) and dropped for the
  // asynchronous one (which then starts in our folder).
  auto missing = tmp_ / "missing";
  auto blocking = subprocess_options({.cwd = missing});
  EXPECT_EQ(blocking.cwd, missing);
  EXPECT_NE(blocking.env->count("PWD") ? blocking.env->at("PWD") : "", missing.string());
  EXPECT_THROW(run_command({"true"}, blocking), SpawnError);
  auto async = async_subprocess_env({.cwd = missing, .timeout = std::chrono::seconds(3)});
  EXPECT_FALSE(async.cwd.has_value());
  EXPECT_FALSE(async.text.has_value());
  EXPECT_EQ(async.timeout, std::chrono::seconds(3));
  EXPECT_EQ(run_command({"true"}, async).exit_code, 0);
}

TEST_F(SubprocessOptions, EnrichedEnvIsAFreshCopyWithToolFolders) {
  qvtest::EnvGuard path("PATH", "/usr/bin");
  auto env = enriched_env();
  EXPECT_EQ(env.at("PATH").rfind("/usr/bin:", 0), 0u);
  EXPECT_NE(env.at("PATH").find((home_ / ".local/bin").string()), std::string::npos);
  env["PATH"] = "changed";
  env["EXTRA"] = "1";
  auto again = enriched_env();
  EXPECT_NE(again.at("PATH"), "changed");
  EXPECT_EQ(again.count("EXTRA"), 0u);

  Environment base = {{"PATH", "/custom"}, {"ONLY", "here"}};
  auto from_base = enriched_env(base);
  EXPECT_EQ(from_base.at("ONLY"), "here");
  EXPECT_EQ(from_base.at("PATH").rfind("/custom:", 0), 0u);
  EXPECT_EQ(from_base.at("HOME"), home_.string());
}

}  // namespace
}  // namespace quorvanel
