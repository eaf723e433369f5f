// User-maintained memory: settings and their defaults, initialisation, the CLAUDE.md block and
// its backups, the entry file, user files with their path checks, and drafts.
#include "backend/memory/user_memory_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/memory_files.h"
#include "backend/memory/memory_service.h"
#include "backend/utils/error_kinds.h"
#include "tests/support/test_support.h"

namespace quorvanel::user_memory_service {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Takes user-maintained memory through its life in a temporary project: settings are loaded over
// defaults, initialisation creates the user files and the CLAUDE.md block, and drafts made from
// patterns.md entries are applied to user files. The settings file steers the rest, as it says
// which files are enabled and where they lie, so tests often write it by hand to create odd
// states. Text written by the user must survive: a changed CLAUDE.md is backed up first, a broken
// settings file is set aside, and refused calls change nothing.
class UserMemoryTest : public ::testing::Test {
 protected:
  fs::path dir() const { return project_.path(); }
  fs::path memory() const { return memory_files::memory_dir(dir()).display(); }
  std::vector<std::string> keys(const oj& settings) const {
    std::vector<std::string> out;
    for (const auto& f : settings["user_files"]) out.push_back(f["key"]);
    return out;
  }
  // The backup folder may not exist yet; that counts as zero backups instead of an error.
  size_t backups() const { return fs::exists(memory() / "backups") ? qvtest::entries_in(memory() / "backups") : 0; }
  qvtest::TempDir project_;
};

TEST_F(UserMemoryTest, SettingsDefaultsAndOverlay) {
  oj settings = load_user_memory_settings(dir());
  EXPECT_EQ(settings["user_memory_enabled"], false);
  EXPECT_EQ(settings["auto_pattern_memory_enabled"], false);
  EXPECT_EQ(settings["global_memory_enabled"], true);
  EXPECT_EQ(keys(settings), (std::vector<std::string>{"project_context", "team_rules", "known_gotchas",
                                                      "architecture_decisions", "workflow_preferences"}));
  qvtest::write_file(memory_settings_path(dir()).display(),
                     R"({"user_files": [{"key": "team_rules", "enabled": false}, {"key": "notes"}], "mine": 1})");
  settings = load_user_memory_settings(dir());
  // Files named in the settings come first, in their order, so team_rules moves from second to
  // first place. The unknown key notes is dropped and the four missing defaults are added, which
  // makes five again.
  EXPECT_EQ(keys(settings)[0], "team_rules");
  EXPECT_EQ(settings["user_files"][0]["enabled"], false);
  EXPECT_EQ(settings["user_files"].size(), 5u);
  EXPECT_EQ(settings["mine"], 1);
  // Valid JSON that isn't an object is treated like no settings at all.
  qvtest::write_file(memory_settings_path(dir()).display(), "[1, 2]");
  EXPECT_EQ(load_user_memory_settings(dir())["user_files"].size(), 5u);
  EXPECT_FALSE(memory_service::is_auto_memory_enabled(dir()));
}

TEST_F(UserMemoryTest, UpdatesRefuseUnknownFilesAndKeepOtherKeys) {
  qvtest::write_file(memory_settings_path(dir()).display(), R"({"mine": "kept"})");
  // Loading skips an unknown file key, but an update must refuse it, and before anything is
  // written.
  EXPECT_THROW(update_user_memory_settings(dir(), oj{{"user_files", {{{"key", "notes"}}}}}), InvalidInputError);
  EXPECT_EQ(qvtest::read_file(memory_settings_path(dir()).display()), R"({"mine": "kept"})") << "nothing saved";
  // Null means no change: global_memory_enabled keeps its default of true. Keys the service
  // doesn't know, such as mine, are carried over into the saved file.
  oj settings = update_user_memory_settings(
      dir(), oj{{"auto_pattern_memory_enabled", true}, {"global_memory_enabled", nullptr},
                {"user_files", {{{"key", "team_rules"}, {"enabled", false}}}}});
  EXPECT_EQ(settings["auto_pattern_memory_enabled"], true);
  EXPECT_EQ(settings["global_memory_enabled"], true);
  EXPECT_EQ(settings["user_files"][1]["enabled"], false);
  EXPECT_EQ(settings["mine"], "kept");
  EXPECT_TRUE(memory_service::is_auto_memory_enabled(dir()));
}

TEST_F(UserMemoryTest, ADamagedSettingsFileIsSetAsideBeforeAWrite) {
  qvtest::write_file(memory_settings_path(dir()).display(), "{not json");
  // Loading answers with defaults and only the update below moves the damaged file away, so its
  // content isn't lost to the new settings.
  EXPECT_EQ(load_user_memory_settings(dir())["user_memory_enabled"], false);
  update_user_memory_settings(dir(), oj{{"user_memory_enabled", true}});
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(memory()))
    if (e.path().filename().string().rfind("settings.json.broken-", 0) == 0) {
      ++aside;
      // The name of the set-aside file varies after its prefix, so it is found by scanning; its
      // content must be exact.
      EXPECT_EQ(qvtest::read_file(e.path()), "{not json");
    }
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(load_user_memory_settings(dir())["user_memory_enabled"], true);
}

TEST_F(UserMemoryTest, InitialiseInstallsTheBlockAndTheEntryFile) {
  oj settings = initialize_user_memory(dir(), true);
  EXPECT_EQ(settings["claude_entry_installed"], true);
  EXPECT_EQ(qvtest::read_file(memory() / "user" / "team-rules.md"),
            "# Team Rules\n\nNo confirmed user-maintained team rules yet.\n\n## Required\n\n## Forbidden\n\n"
            "## Preferences\n");
  const std::string claude = qvtest::read_file(dir() / "CLAUDE.md");
  EXPECT_EQ(claude,
            "# CLAUDE.md\n\n<!-- QUORVANEL_MEMORY_ENTRY_START -->\n## User Maintained Memory\n\nIf this file exists, read "
            "it before planning or implementation:\n\n- `.kelvory/memory/enabled.md`\n\nIf the file does not exist, user "
            "maintained memory is disabled.\n<!-- QUORVANEL_MEMORY_ENTRY_END -->\n");
  EXPECT_EQ(backups(), 0u) << "nothing to back up for a new CLAUDE.md";
  const std::string enabled = qvtest::read_file(dir() / ".kelvory/memory/enabled.md");
  EXPECT_NE(enabled.find("- `.kelvory/memory/user/workflow-preferences.md`\n"), std::string::npos) << enabled;

  // Initialising again must not put the template back over a file the user has edited.
  qvtest::write_file(memory() / "user" / "team-rules.md", "我的规则\n");
  initialize_user_memory(dir(), true);
  EXPECT_EQ(qvtest::read_file(memory() / "user" / "team-rules.md"), "我的规则\n");
  EXPECT_EQ(backups(), 0u) << "an unchanged CLAUDE.md gets no backup";

  // Two changes in the same second keep both backups.
  qvtest::write_file(dir() / "CLAUDE.md", "# Mine\n\n<!-- QUORVANEL_MEMORY_ENTRY_START -->\nold\n"
                                          "<!-- QUORVANEL_MEMORY_ENTRY_END -->\n\ntail\n");
  // Only the text between the markers is replaced. What stands before it stays as it was, and of
  // the two line breaks after the end marker one remains.
  install_claude_memory_entry(dir());
  EXPECT_EQ(qvtest::read_file(dir() / "CLAUDE.md").substr(0, 9), "# Mine\n\n<");
  EXPECT_NE(qvtest::read_file(dir() / "CLAUDE.md").find("<!-- QUORVANEL_MEMORY_ENTRY_END -->\ntail\n"), std::string::npos);
  qvtest::write_file(dir() / "CLAUDE.md", "# Other\n");
  // This file has no block, so one is added, which is a change too and needs the second backup.
  install_claude_memory_entry(dir());
  EXPECT_EQ(backups(), 2u);

  // A start without an end, or an end before its start, gives no clear range to replace. Guessing
  // one could delete the user's text, so the call throws and the file stays as it is.
  for (const char* broken : {"# A\n<!-- QUORVANEL_MEMORY_ENTRY_START -->\n",
                             "# A\n<!-- QUORVANEL_MEMORY_ENTRY_END -->\nx\n<!-- QUORVANEL_MEMORY_ENTRY_START -->\n"}) {
    qvtest::write_file(dir() / "CLAUDE.md", broken);
    EXPECT_THROW(install_claude_memory_entry(dir()), InvalidInputError);
    EXPECT_EQ(qvtest::read_file(dir() / "CLAUDE.md"), broken);
  }

  // Turning user memory off removes enabled.md, the file the CLAUDE.md block points to, and so
  // disables it without touching the block.
  update_user_memory_settings(dir(), oj{{"user_memory_enabled", false}});
  EXPECT_FALSE(fs::exists(dir() / ".kelvory/memory/enabled.md"));
  oj off = oj::array();
  for (const char* key : {"project_context", "team_rules", "known_gotchas", "architecture_decisions",
                          "workflow_preferences"})
    off.push_back({{"key", key}, {"enabled", false}});
  // With the switch on but all five files off, the entry file is still written and says that none
  // is enabled.
  update_user_memory_settings(dir(), oj{{"user_memory_enabled", true}, {"user_files", off}});
  EXPECT_NE(qvtest::read_file(dir() / ".kelvory/memory/enabled.md")
                .find("No user-maintained memory files are currently enabled.\n"),
            std::string::npos);
}

TEST_F(UserMemoryTest, FilesStayInsideTheirFolder) {
  initialize_user_memory(dir(), true, false);
  std::string long_text;
  // 301 lines go over the limit, yet the file is only flagged: it is still stored in full,
  // referenced and read back unchanged.
  for (int i = 0; i < 301; ++i) long_text += "line\n";
  write_user_memory_file(dir(), "team_rules", long_text);
  oj files = list_user_memory_files(dir());
  EXPECT_EQ(files[1]["line_count"], 301);
  EXPECT_EQ(files[1]["over_limit"], true);
  EXPECT_EQ(files[1]["referenced"], true);
  EXPECT_EQ(read_user_memory_file(dir(), "team_rules")["content"], long_text);
  EXPECT_THROW(read_user_memory_file(dir(), "notes"), InvalidInputError);

  qvtest::TempDir outside;
  qvtest::write_file(outside.path() / "secret.md", "secret");
  // The regular file has to go first, because a symlink can't be created at a path that exists.
  fs::remove(memory() / "user" / "known-gotchas.md");
  fs::create_symlink(outside.path() / "secret.md", memory() / "user" / "known-gotchas.md");
  // The path in the settings is a proper one here; the refusal comes from where the link leads,
  // for reading and writing alike.
  EXPECT_THROW(read_user_memory_file(dir(), "known_gotchas"), ProjectFolderOutsideError);
  EXPECT_THROW(write_user_memory_file(dir(), "known_gotchas", "x"), ProjectFolderOutsideError);
  EXPECT_EQ(qvtest::read_file(outside.path() / "secret.md"), "secret");

  // Four ways out of the user folder: a parent step, a path that starts inside but climbs three
  // levels to the project root, an absolute path, and a neighbour still within the memory folder.
  for (const char* path : {"../x.md", ".kelvory/memory/user/../../../x.md", "/etc/passwd", ".kelvory/memory/other.md"}) {
    qvtest::write_file(memory_settings_path(dir()).display(),
                       oj{{"user_files", {{{"key", "team_rules"}, {"path", path}}}}}.dump());
    EXPECT_THROW(read_user_memory_file(dir(), "team_rules"), InvalidInputError) << path;
  }
  // Removes the custom path left by the loop, so the last check runs on default settings with a
  // file that is simply missing.
  fs::remove(memory_settings_path(dir()).display());
  fs::remove(memory() / "user" / "project-context.md");
  EXPECT_THROW(read_user_memory_file(dir(), "project_context"), NotFoundError);
}

TEST_F(UserMemoryTest, DraftsFromPatternsAndTheirApplication) {
  // The space becomes an underscore and the closing mark is dropped. When nothing usable remains,
  // a fixed word keeps the file name from being empty.
  EXPECT_EQ(memory_slug("统一用 pnpm!"), "统一用_pnpm");
  EXPECT_EQ(memory_slug("..."), "memory");
  initialize_user_memory(dir(), true, false);
  // The label in the heading picks the target: this one leads to team_rules, the milestone below
  // to project_context.
  memory_service::add_entry_manual(dir(), "## [用户偏好] 统一用 pnpm\n所有包都用 pnpm");
  memory_service::add_entry_manual(dir(), "## [里程碑总结] 一期完成\n细节");
  oj drafts = create_drafts_from_patterns(dir());
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0]["name"], "team_rules-统一用_pnpm.ai-draft.md");
  EXPECT_EQ(drafts[1]["target_key"], "project_context");
  EXPECT_THROW(create_draft_from_pattern(dir(), "nothing"), NotFoundError);
  oj listed = list_user_memory_drafts(dir());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[1]["content"].get<std::string>().find("## Candidate Memory\n\n"), std::string::npos);

  // A name with a folder step or without the draft suffix is invalid input, while a well-formed
  // name with no file behind it is not found.
  EXPECT_THROW(apply_user_memory_draft(dir(), "../x.ai-draft.md", "team_rules"), InvalidInputError);
  EXPECT_THROW(apply_user_memory_draft(dir(), "x.md", "team_rules"), InvalidInputError);
  EXPECT_THROW(apply_user_memory_draft(dir(), "none.ai-draft.md", "team_rules"), NotFoundError);
  oj applied = apply_user_memory_draft(dir(), "team_rules-统一用_pnpm.ai-draft.md", "team_rules");
  // The draft goes in under the Preferences heading of the target, with the label taken off its
  // title.
  EXPECT_NE(applied["content"].get<std::string>().find("## Preferences\n\n# 统一用 pnpm\n"), std::string::npos)
      << applied["content"];
  // Applying uses the draft up, so one of the two is left and can't be applied twice by mistake.
  EXPECT_EQ(list_user_memory_drafts(dir()).size(), 1u);
}

}  // namespace
}  // namespace quorvanel::user_memory_service
