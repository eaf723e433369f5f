/*
 * Exercises copying the built-in skills into a project's .claude/skills, steered by comparing the
 * built-in version with the one recorded in the project. Equal versions mean no copy, and a
 * changed version copies again. One test takes the version from version.txt, the other from file
 * times.
 */
#include "backend/workspace/skills_sync.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel::skills_sync {
namespace {

namespace fs = std::filesystem;
using qvtest::read_file;
using qvtest::write_file;

class SkillsSync : public ::testing::Test {
 protected:
  qvtest::TempDir resources;
  // Members are built in declaration order, so the resource folder must come before the guard that
  // points the environment variable at it.
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir root;
  fs::path project = root / "project";
  fs::path builtin = resources / "platform-skills";
};

TEST_F(SkillsSync, CopiesOnceForAVersionAndKeepsTheProjectsOtherFiles) {
  EXPECT_FALSE(sync_skills_to_project(project));  // no built-in folder
  // The blanks and the newline are trimmed before the version is stored in the project as "1.2.0".
  write_file(builtin / "version.txt", " 1.2.0\n");
  write_file(builtin / "review/SKILL.md", "review");
  write_file(builtin / "review/run.sh", "#!/bin/sh\n");
  ::chmod((builtin / "review/run.sh").c_str(), 0755);
  write_file(builtin / "review/__pycache__/x.pyc", "x");
  write_file(builtin / ".git/HEAD", "ref");
  write_file(builtin / "review/node_modules/dep.js", "d");
  write_file(project / ".claude/skills/mine/SKILL.md", "mine");

  EXPECT_TRUE(sync_skills_to_project(project));
  const fs::path skills = project / ".claude/skills";
  EXPECT_EQ(read_file(skills / "review/SKILL.md"), "review");
  EXPECT_EQ(qvtest::file_mode(skills / "review/run.sh"), 0755u);
  EXPECT_EQ(read_file(skills / "mine/SKILL.md"), "mine");
  EXPECT_FALSE(fs::exists(skills / "review/__pycache__"));
  EXPECT_FALSE(fs::exists(skills / ".git"));
  EXPECT_FALSE(fs::exists(skills / "review/node_modules"));
  EXPECT_EQ(read_file(skills / "version.txt"), "1.2.0");
  EXPECT_EQ(project_skills_version(project), "1.2.0");

  // The same version again: nothing to do, the lock file is not even made.
  fs::remove(project / ".claude/.skills_sync.lock");
  // The edit serves as a marker: a repeated copy would turn it back into "review".
  write_file(skills / "review/SKILL.md", "edited");
  EXPECT_FALSE(sync_skills_to_project(project));
  EXPECT_FALSE(fs::exists(project / ".claude/.skills_sync.lock"));
  EXPECT_EQ(read_file(skills / "review/SKILL.md"), "edited");

  // A new version copies again.
  write_file(builtin / "version.txt", "1.3.0");
  EXPECT_TRUE(sync_skills_to_project(project));
  // A new version overwrites local edits to built-in skills.
  EXPECT_EQ(read_file(skills / "review/SKILL.md"), "review");
}

TEST_F(SkillsSync, VersionWithoutVersionFileIsTheNewestFileTime) {
  fs::create_directories(builtin);
  // An empty folder gives "0", so the folder's own time does not count.
  EXPECT_EQ(builtin_skills_version(), "0");
  write_file(builtin / "a/SKILL.md", "a");
  write_file(builtin / "b/deep/file.md", "b");
  // An hour ahead makes this nested file clearly newer than a/SKILL.md, which was written just
  // now.
  const auto newest = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(builtin / "b/deep/file.md", newest);
  struct stat st{};
  ::stat((builtin / "b/deep/file.md").c_str(), &st);
  // The version is the newest modification time in whole seconds, read through stat because the
  // epoch of file_time_type may differ from the Unix one.
  EXPECT_EQ(builtin_skills_version(), std::to_string(st.st_mtim.tv_sec));
  EXPECT_TRUE(sync_skills_to_project(project));
  EXPECT_EQ(project_skills_version(project), std::to_string(st.st_mtim.tv_sec));
  EXPECT_FALSE(sync_skills_to_project(project));
}

}  // namespace
}  // namespace quorvanel::skills_sync
