#include "backend/workspace/ecosystem/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/global_agent_store.h"
#include "tests/backend/workspace/ecosystem/ecosystem_test_util.h"
#include "tests/backend/workspace/mcp_servers_fixture.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

// A project, its own resource root (built-in skills) and temporary folder, and the global
// store of the fresh HOME.
class WorkspaceSync : public ::testing::Test {
 protected:
  qvtest::TempDir resources;
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir tmp;
  qvtest::EnvGuard tmp_env{"TMPDIR", tmp.path().string()};
  qvtest::TempDir projects;
  fs::path project = projects / "project";

  void SetUp() override { fs::create_directories(project); }

  fs::path builtin_skills() { return resources / "platform-skills"; }
  fs::path global_skills() { return global_agent_store::global_skills_dir(); }
  fs::path project_skills() { return project / ".kelvory" / "agent" / "skills"; }

  static void write_skill(const fs::path& root, const std::string& name, const std::map<std::string, std::string>& files) {
    write_file(root / name / "SKILL.md", "---\nname: \"" + name + "\"\ndescription: \"d\"\n---\n" + name + "\n");
    for (const auto& [rel, text] : files) write_file(root / name / rel, text);
  }

  static void activate_all_platforms() {
    write_file(qvtest::home() / ".kelvory" / "config.yaml",
               "custom_providers:\n  - {id: g0000001, type: gemini, api_key: k}\n"
               "  - {id: x0000001, type: codex, api_key: k}\n");
  }

  // Entries of the temporary folder made for merged skills.
  size_t merged_folders_left() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("skills_merged_")) ++n;
    }
    return n;
  }

  // Every file below the project with its content, mode and modification time.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(project)) {
      if (!e.is_regular_file()) continue;
      struct stat st{};
      ::stat(e.path().c_str(), &st);
      out[e.path().lexically_relative(project).generic_string()] =
          read_file(e.path()) + "|" + std::to_string(st.st_mode) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_ino);
    }
    return out;
  }
};

// The same skill in the built-in set, the global store and the project: file by file, the
// project copy wins over the global one, which wins over the built-in one; the enabled list
// filters whatever the source, and an empty list keeps every skill.
TEST_F(WorkspaceSync, MergedSkillsTakeProjectOverGlobalOverBuiltInFileByFile) {
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> enabled;
    std::set<std::string> skills;
  } cases[] = {
      {"no list", std::nullopt, {"shared", "builtin-only", "global-only", "project-only"}},
      {"empty list", std::vector<std::string>{}, {"shared", "builtin-only", "global-only", "project-only"}},
      {"two names", std::vector<std::string>{"shared", "builtin-only"}, {"shared", "builtin-only"}},
      {"a name nowhere", std::vector<std::string>{"global-only", "nowhere"}, {"global-only"}},
  };
  write_skill(builtin_skills(), "shared", {{"a.md", "builtin a"}, {"b.md", "builtin b"}, {"c.md", "builtin c"}});
  write_skill(builtin_skills(), "builtin-only", {});
  write_file(builtin_skills() / "not-a-skill" / "notes.md", "no SKILL.md");
  write_skill(global_skills(), "shared", {{"b.md", "global b"}, {"c.md", "global c"}, {"d/deep.md", "global d"}});
  write_skill(global_skills(), "global-only", {});
  write_skill(project_skills(), "shared", {{"c.md", "project c"}, {"e.md", "project e"}});
  write_skill(project_skills(), "project-only", {});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(enabled_skills_path(project).display());
    if (c.enabled) write_enabled_skills(project, *c.enabled);
    auto results = sync_project_artifacts(project, "skills_update", {.instructions = false, .mcp = false});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results["claude"].errors.empty());

    std::set<std::string> rendered;
    for (const auto& e : fs::directory_iterator(project / ".claude" / "skills")) rendered.insert(e.path().filename());
    EXPECT_EQ(rendered, c.skills);
    if (c.skills.count("shared")) {
      auto files = qvtest::tree_files(project / ".claude" / "skills" / "shared");
      files.erase("SKILL.md");
      EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.md", "builtin a"},
                                                          {"b.md", "global b"},
                                                          {"c.md", "project c"},
                                                          {"d/deep.md", "global d"},
                                                          {"e.md", "project e"}}));
    }
  }
  EXPECT_EQ(merged_folders_left(), 0u);
}

// The merged folder links or copies the source files (a copy when it lies on another file
// system); either way the renders keep mode and times, and no source is ever changed, also
// when a render normalises a SKILL.md or a later source replaces a file.
TEST_F(WorkspaceSync, MergedFilesKeepModeAndTimesAndSourcesStayAsTheyAre) {
  activate_all_platforms();
  write_file(builtin_skills() / "tool" / "SKILL.md", "built-in text without front matter\n");
  write_file(builtin_skills() / "tool" / "shared.md", "built-in shared");
  write_file(project_skills() / "tool" / "SKILL.md", "project text without front matter\n");
  write_file(project_skills() / "tool" / "run.sh", "#!/bin/sh\n");
  write_file(project_skills() / "tool" / "shared.md", "project shared");
  ::chmod((project_skills() / "tool" / "run.sh").c_str(), 0750);
  qvtest::age_file(project_skills() / "tool" / "run.sh");
  const auto sources = qvtest::tree_files(resources.path()).size() + qvtest::tree_files(project_skills()).size();

  std::vector<fs::path> temp_folders{tmp.path()};
  struct stat shm{}, here{};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(tmp.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
      ::access("/dev/shm", W_OK) == 0)
    temp_folders.push_back("/dev/shm");
  for (const auto& temp : temp_folders) {
    SCOPED_TRACE(temp.string());
    qvtest::EnvGuard temp_env("TMPDIR", temp.string());
    fs::remove_all(project / ".claude");
    fs::remove_all(project / ".agents");
    auto results = sync_project_artifacts(project, "skills_update", {.instructions = false, .mcp = false});
    for (auto& [id, r] : results) EXPECT_TRUE(r.errors.empty()) << id;
    const fs::path rendered = project / ".claude" / "skills" / "tool" / "run.sh";
    EXPECT_EQ(qvtest::mode_of(rendered), 0750u);
    EXPECT_EQ(qvtest::mtime_of(rendered), qvtest::mtime_of(project_skills() / "tool" / "run.sh"));
    EXPECT_EQ(read_file(project / ".claude" / "skills" / "tool" / "shared.md"), "project shared");
    EXPECT_TRUE(read_file(project / ".agents" / "skills" / "tool" / "SKILL.md").starts_with("---\n"));
    EXPECT_EQ(read_file(builtin_skills() / "tool" / "SKILL.md"), "built-in text without front matter\n");
    EXPECT_EQ(read_file(builtin_skills() / "tool" / "shared.md"), "built-in shared");
    EXPECT_EQ(read_file(project_skills() / "tool" / "SKILL.md"), "project text without front matter\n");
    for (const auto& dir : {builtin_skills() / "tool", project_skills() / "tool"}) {
      for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
    }
  }
  EXPECT_EQ(qvtest::tree_files(resources.path()).size() + qvtest::tree_files(project_skills()).size(), sources);
}

// Global servers come first, project servers replace same-named ones in place; the project's
// secret values join its own servers; a global-only server has no env at all, so nothing of
// the global store's values (plain or secret) reaches a project file.
TEST_F(WorkspaceSync, GlobalOnlyServerEnvNeverReachesProjectFiles) {
  activate_all_platforms();
  global_agent_store::ensure_legacy_migrated();
  global_agent_store::write_global_mcp(
      {{"servers",
        {{"g", {{"command", "g-cmd"}, {"env", {{"PLAIN_GLOBAL", "global-plain-value"}}}}},
         {"shared", {{"command", "global-shared"}, {"env", {{"X", "global-x"}}}}}}}});
  global_agent_store::write_global_mcp_local(
      {{"servers", {{"g", {{"env", {{"SECRET", "global-secret-value"}}}}}, {"shared", {{"env", {{"S", "gs"}}}}}}}});
  write_neutral_mcp(project, {{"servers", {{"p", {{"command", "p-cmd"}}}, {"shared", {{"command", "project-shared"}}}}}});
  write_neutral_mcp_local(project, {{"servers",
                                     {{"shared", {{"env", {{"TOKEN", "project-secret"}}}}},
                                      {"g", {{"env", {{"INJECTED", "ignored-for-global"}}}}},
                                      {"ghost", {{"env", {{"GHOST", "no-such-server"}}}}}}}});

  auto results = sync_project_artifacts(project, "mcp_update", {.instructions = false, .skills = false});
  ASSERT_EQ(results.size(), 3u);
  for (auto& [id, r] : results) EXPECT_TRUE(r.errors.empty()) << id;

  const ordered_json servers = ordered_json::parse(read_file(project / ".claude" / "settings.json"))["mcpServers"];
  std::vector<std::string> order;
  for (auto it = servers.begin(); it != servers.end(); ++it) order.push_back(it.key());
  // The platform server's script is not part of the test build: it is not written.
  ASSERT_FALSE(fs::exists(platform_mcp_server_script()));
  EXPECT_EQ(order, (std::vector<std::string>{"g", "shared", "p"}));
  EXPECT_EQ(servers["g"], (ordered_json{{"command", "g-cmd"}}));
  EXPECT_EQ(servers["shared"], (ordered_json{{"command", "project-shared"}, {"env", {{"TOKEN", "project-secret"}}}}));
  EXPECT_EQ(servers["p"], (ordered_json{{"command", "p-cmd"}}));
  EXPECT_EQ(ordered_json::parse(read_file(project / ".gemini" / "settings.json"))["mcpServers"], servers);

  for (auto& e : fs::recursive_directory_iterator(project)) {
    if (!e.is_regular_file() || e.path() == neutral_mcp_local_path(project).display()) continue;  // the input
    const std::string text = read_file(e.path());
    for (const char* leaked : {"global-plain-value", "global-secret-value", "global-x", "ignored-for-global", "no-such-server"})
      EXPECT_EQ(text.find(leaked), std::string::npos) << e.path() << " holds " << leaked;
  }
  EXPECT_NE(read_file(project / ".codex" / "config.toml").find("project-secret"), std::string::npos);
  EXPECT_EQ(qvtest::mode_of(project / ".codex" / "config.toml"), 0600u);
  EXPECT_EQ(qvtest::mode_of(project / ".claude" / "settings.json"), 0600u);
}

TEST_F(WorkspaceSync, OnePlatformFailingDoesNotStopTheOthers) {
  activate_all_platforms();
  write_file(project / "CLAUDE.md", "\xff\xfe not UTF-8");
  write_skill(project_skills(), "mine", {});

  auto results = sync_project_artifacts(project, "manual_sync");
  ASSERT_EQ(results.size(), 3u);
  const SyncResult& claude = results["claude"];
  ASSERT_EQ(claude.errors.size(), 1u);
  EXPECT_NE(claude.errors[0].find("UTF-8"), std::string::npos);
  EXPECT_FALSE(claude.instructions);
  EXPECT_TRUE(claude.skills.empty());
  EXPECT_FALSE(claude.mcp);
  EXPECT_FALSE(fs::exists(project / ".claude" / "settings.json"));
  for (const char* id : {"codex", "gemini"}) {
    SCOPED_TRACE(id);
    const SyncResult& r = results[id];
    EXPECT_TRUE(r.errors.empty());
    ASSERT_TRUE(r.instructions);
    EXPECT_TRUE(r.instructions->written);
    EXPECT_FALSE(r.skills.empty());
    ASSERT_TRUE(r.mcp);
  }
  EXPECT_TRUE(fs::exists(project / ".agents" / "skills" / "mine" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(project / "GEMINI.md"));
}

TEST_F(WorkspaceSync, McpOnlyTouchesNeitherInstructionsNorSkills) {
  write_skill(project_skills(), "mine", {});
  auto results = sync_project_artifacts(project, "mcp_update", {.instructions = false, .skills = false});
  const SyncResult& r = results["claude"];
  EXPECT_FALSE(r.instructions);
  EXPECT_TRUE(r.skills.empty());
  ASSERT_TRUE(r.mcp);
  EXPECT_FALSE(fs::exists(project / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(project / ".claude" / "skills"));
  EXPECT_TRUE(fs::exists(project / ".claude" / "settings.json"));
}

// The file server is rendered only from where its pinned version is installed, never as a
// download at the tool's start: elsewhere it is left out. The full sync (project creation,
// import, the skills deploy's callers) writes the same into every tool's file as a runner's
// start does, so no file names a server that no agent gets.
TEST_F(WorkspaceSync, TheFileServerIsRenderedOnlyWhereItsPinnedVersionIsInstalled) {
  activate_all_platforms();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    std::string name;
    std::string version;  // "" : not installed
    bool rendered;
  } cases[] = {{"not installed", "", false}, {"another version", "2025.1.1", false}, {"the pinned version", "2026.8.31", true}};
  for (const auto& c : cases) {
    for (const bool full_sync : {false, true}) {
      SCOPED_TRACE(c.name + (full_sync ? ", full sync" : ", runner start"));
      qvtest::TempDir prefix;
      fs::path program;
      if (!c.version.empty()) program = qvtest::install_filesystem_server(prefix.path(), c.version);
      qvtest::EnvGuard guard("PATH", (prefix / "bin").string() + ":" + path);
      EXPECT_EQ(installed_filesystem_mcp_server(), c.rendered ? std::optional<fs::path>(program) : std::nullopt);
      EXPECT_EQ(mcp_server_unavailable_reason("filesystem").has_value(), !c.rendered);
      // The project's default servers, "filesystem" among them (as a pinned download).
      for (const char* folder : {".kelvory", ".claude", ".gemini", ".codex"}) fs::remove_all(project / folder);
      initialize_neutral_mcp(project);
      if (full_sync) {
        for (auto& [id, r] : sync_project_artifacts(project, "import_project")) EXPECT_TRUE(r.errors.empty()) << id;
      } else {
        for (const char* platform : {"claude", "gemini", "openai"}) EXPECT_TRUE(prepare_runner_workspace(project, platform).errors.empty());
      }
      const std::string codex = read_file(project / ".codex" / "config.toml");
      for (const fs::path& file : {project / ".claude" / "settings.json", project / ".gemini" / "settings.json"}) {
        ordered_json rendered = ordered_json::parse(read_file(file))["mcpServers"];
        EXPECT_EQ(rendered.contains("filesystem"), c.rendered) << file;
        if (c.rendered)
          EXPECT_EQ(rendered["filesystem"], (ordered_json{{"command", program.string()}, {"args", {fs::canonical(project).string()}}}));
        EXPECT_EQ(rendered.dump().find("npx"), std::string::npos) << "nothing is fetched at a start";
      }
      EXPECT_EQ(codex.find("[mcp_servers.\"filesystem\"]") != std::string::npos, c.rendered);
      EXPECT_EQ(codex.find("npx"), std::string::npos);
    }
  }
}

// The project folder is reached through a link, to show "filesystem" names the resolved path.
TEST_F(WorkspaceSync, PrepareRunnerWorkspacePinsFilesystemToTheResolvedFolder) {
  qvtest::TempDir prefix;
  const fs::path program = qvtest::install_filesystem_server(prefix.path(), "2026.8.31");
  qvtest::EnvGuard guard("PATH", (prefix / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  const fs::path link = projects / "link";
  fs::create_directory_symlink(project, link);
  const std::string resolved = fs::canonical(project).string();
  const ordered_json pinned = {{"command", program.string()}, {"args", {resolved}}};

  // Without mcp.json: the default servers are stored, and rendered with "filesystem" pinned.
  SyncResult r = prepare_runner_workspace(link, "claude");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.platform_id, "claude");
  const ordered_json stored = read_neutral_mcp(project)["servers"];
  EXPECT_TRUE(stored.contains("filesystem"));
  EXPECT_TRUE(stored.contains("quorvanel-platform"));
  ordered_json rendered = ordered_json::parse(read_file(project / ".claude" / "settings.json"))["mcpServers"];
  EXPECT_EQ(rendered["filesystem"], pinned);
  // Stored, but not rendered: its script is not part of the test build.
  EXPECT_FALSE(rendered.contains("quorvanel-platform"));

  // A stored "filesystem" of its own (elsewhere, with env) is replaced whole in the render,
  // keeping its place; mcp.json keeps the user's entry.
  write_neutral_mcp(project, {{"servers",
                               {{"filesystem", {{"command", "node"}, {"args", {"/elsewhere"}}, {"env", {{"K", "v"}}}}},
                                {"other", {{"command", "o"}}}}}});
  r = prepare_runner_workspace(link, "claude");
  EXPECT_TRUE(r.errors.empty());
  rendered = ordered_json::parse(read_file(project / ".claude" / "settings.json"))["mcpServers"];
  EXPECT_EQ(rendered.begin().key(), "filesystem");
  EXPECT_EQ(rendered["filesystem"], pinned);
  EXPECT_EQ(read_neutral_mcp(project)["servers"]["filesystem"]["args"], ordered_json::array({"/elsewhere"}));

  // Without a "filesystem" server the pinned one comes last.
  write_neutral_mcp(project, {{"servers", {{"other", {{"command", "o"}}}}}});
  r = prepare_runner_workspace(project, "gemini");
  EXPECT_EQ(r.platform_id, "gemini");
  rendered = ordered_json::parse(read_file(project / ".gemini" / "settings.json"))["mcpServers"];
  EXPECT_EQ((--rendered.end()).key(), "filesystem");

  // A provider type names its platform.
  r = prepare_runner_workspace(project, "openai");
  EXPECT_EQ(r.platform_id, "codex");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_NE(read_file(project / ".codex" / "config.toml").find("[mcp_servers.\"filesystem\"]"), std::string::npos);
  EXPECT_TRUE(fs::exists(project / "AGENTS.md"));
}

// prepare_runner_workspace never raises: the failure is in `errors`, the rest is skipped, and
// the merged skills folder is gone on every way out, also when a step threw.
TEST_F(WorkspaceSync, FailuresAreReportedAndTheMergedFolderIsAlwaysRemoved) {
  write_skill(project_skills(), "mine", {});

  // .claude is a file: the skill mirror cannot make its folder.
  write_file(project / ".claude", "not a folder");
  SyncResult r;
  EXPECT_NO_THROW(r = prepare_runner_workspace(project, "claude"));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.instructions);
  EXPECT_FALSE(r.mcp);
  EXPECT_EQ(merged_folders_left(), 0u);
  fs::remove(project / ".claude");

  // A damaged mcp.json is kept; the render stops there.
  write_file(project / ".kelvory" / "agent" / "mcp.json", "{\"servers\": ");
  EXPECT_NO_THROW(r = prepare_runner_workspace(project, "claude"));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_FALSE(r.skills.empty());
  EXPECT_FALSE(r.mcp);
  EXPECT_EQ(read_file(project / ".kelvory" / "agent" / "mcp.json"), "{\"servers\": ");
  EXPECT_EQ(merged_folders_left(), 0u);

  // The full sync raises for it, after the merged folder was made, and removes it.
  EXPECT_THROW(sync_project_artifacts(project, "manual_sync"), NeutralStoreError);
  EXPECT_EQ(merged_folders_left(), 0u);
}

TEST_F(WorkspaceSync, PrepareWithNothingChangedWritesNoFile) {
  activate_all_platforms();
  write_skill(builtin_skills(), "builtin", {{"ref.md", "r"}});
  write_skill(project_skills(), "mine", {{"a.md", "a"}});
  write_neutral_mcp_local(project, {{"servers", {{"filesystem", {{"env", {{"T", "x"}}}}}}}});
  for (const char* platform : {"claude", "codex", "gemini"}) {
    SCOPED_TRACE(platform);
    SyncResult first = prepare_runner_workspace(project, platform);
    ASSERT_TRUE(first.errors.empty());
    EXPECT_TRUE(first.mcp->written);
    const auto before = snapshot();
    SyncResult again = prepare_runner_workspace(project, platform);
    EXPECT_TRUE(again.errors.empty());
    EXPECT_FALSE(again.instructions->written);
    EXPECT_TRUE(again.skills.empty());
    EXPECT_FALSE(again.mcp->written);
    EXPECT_EQ(snapshot(), before);
  }
  // A rendered skill edited by hand differs from the merged skills: the next start restores it.
  write_file(project / ".agents" / "skills" / "mine" / "a.md", "edited");
  SyncResult restored = prepare_runner_workspace(project, "codex");
  EXPECT_FALSE(restored.skills.empty());
  EXPECT_EQ(read_file(project / ".agents" / "skills" / "mine" / "a.md"), "a");
  EXPECT_EQ(merged_folders_left(), 0u);
}

}  // namespace
}  // namespace quorvanel
