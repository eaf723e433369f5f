/*
 * Checks how a project's MCP servers, skills and enabled-skills list are kept in files below
 * `.kelvory/agent`. Reads of MCP servers and skills first bring over what `.claude` holds, once;
 * from then on the agent folder is the only source. A file that doesn't parse reads as empty but
 * makes writes throw, so its text survives. Each fixture test works on its own temporary project,
 * home and resource folder, and inspects both the returned JSON and the bytes on disk.
 */
#include "backend/workspace/ecosystem/neutral_store.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/agent_resources.h"
#include "tests/backend/workspace/ecosystem/ecosystem_test_util.h"
#include "tests/support/outside_links.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

// Members initialise in declaration order, so each temporary folder must stand before the guard
// that takes its path, and `tmp` before `project`. The project lies one level below `tmp`, which
// leaves room for folders beside it that count as outside.
class NeutralStore : public ::testing::Test {
 protected:
  qvtest::TempDir home;
  qvtest::EnvGuard home_env{"HOME", home.path().string()};
  qvtest::TempDir resources;
  qvtest::EnvGuard resources_env{"KELVORY_RESOURCES_PATH", resources.path().string()};
  qvtest::TempDir tmp;
  fs::path project = tmp / "project";

  void SetUp() override { fs::create_directories(project); }

  fs::path agent(const std::string& name) { return project / ".kelvory" / "agent" / name; }

  // `ordered_json` keeps insertion order, so the order of entries in the argument is the order in
  // the registry file.
  void register_projects(const ordered_json& registry) {
    write_file(home / ".kelvory" / "projects.json", registry.dump());
  }

  // The `${...}` values are plain text to C++ and are expected unexpanded in the stored entry. Key
  // order matters too: two `ordered_json` objects are equal only when their keys come in the same
  // order.
  ordered_json platform_entry(const std::string& project_id) {
    return {{"command", "node"},
            {"args", ordered_json::array({platform_mcp_server_script().string()})},
            {"env",
             {{"API_BASE_URL", "${KELVORY_DESKTOP_BASE_URL}"},
              {"QUORVANEL_PROJECT_ID", project_id},
              {"QUORVANEL_WINDOW_ID", "${QUORVANEL_WINDOW_ID}"}}}};
  }
};

TEST_F(NeutralStore, McpServersMigrateOnceFromClaudeSettings) {
  // "b" stands before "a", so sorted keys would show up as a failure below. "theme" is no server
  // and must not come along.
  write_file(project / ".claude" / "settings.json",
             R"({"theme": "x", "mcpServers": {"b": {"command": "b"}, "a": {"url": "https://a"}}})");
  ordered_json first = read_neutral_mcp(project);
  EXPECT_EQ(first.dump(), R"({"servers":{"b":{"command":"b"},"a":{"url":"https://a"}}})");
  // The exact text pins the layout on disk: two-space indent, "servers" instead of "mcpServers",
  // and a final newline.
  EXPECT_EQ(read_file(agent("mcp.json")),
            "{\n  \"servers\": {\n    \"b\": {\n      \"command\": \"b\"\n    },\n"
            "    \"a\": {\n      \"url\": \"https://a\"\n    }\n  }\n}\n");

  // Later reads answer the neutral file; the Claude file is not read again.
  write_file(project / ".claude" / "settings.json", R"({"mcpServers": {"c": {"command": "c"}}})");
  EXPECT_EQ(read_neutral_mcp(project), first);
}

// An absent, empty or unparsable Claude file gives the same empty answer without throwing. None of
// them may leave an mcp.json behind: once that file exists the Claude settings are no longer read,
// so servers added there later would never be migrated.
TEST_F(NeutralStore, NothingToMigrateReadsAsNoServers) {
  const ordered_json empty = {{"servers", ordered_json::object()}};
  EXPECT_EQ(read_neutral_mcp(project), empty);  // no files at all
  write_file(project / ".claude" / "settings.json", R"({"mcpServers": {}})");
  EXPECT_EQ(read_neutral_mcp(project), empty);
  write_file(project / ".claude" / "settings.json", "{broken");
  EXPECT_EQ(read_neutral_mcp(project), empty);
  EXPECT_FALSE(fs::exists(agent("mcp.json")));
}

// The three inputs fail in different ways: JSON cut off, valid JSON that is not an object, and a
// byte that is not UTF-8. Reading hides the failure behind an empty server list, so every writer
// has to notice it for itself; storing that empty list would erase the user's text.
TEST_F(NeutralStore, McpJsonThatFailedToLoadIsKeptNotReplaced) {
  for (const char* damaged : {"{\"servers\": {\"mine\": ", "[\"not\", \"an object\"]", "\xff{}"}) {
    SCOPED_TRACE(damaged);
    write_file(agent("mcp.json"), damaged);
    EXPECT_EQ(read_neutral_mcp(project), (ordered_json{{"servers", ordered_json::object()}}));

    // Passing in the empty answer of a read must not get past the check, so the state of the file
    // decides and not the data given.
    ordered_json as_read = read_neutral_mcp(project);
    EXPECT_THROW(ensure_platform_mcp(project), NeutralStoreError);
    EXPECT_THROW(ensure_platform_mcp(project, as_read), NeutralStoreError);
    EXPECT_THROW(initialize_neutral_mcp(project), NeutralStoreError);
    // The new data is valid; the call throws only because of what is already on disk.
    EXPECT_THROW(write_neutral_mcp(project, {{"servers", {{"x", {{"command", "x"}}}}}}), NeutralStoreError);
    EXPECT_EQ(read_file(agent("mcp.json")), damaged);
  }
}

TEST_F(NeutralStore, NewProjectGetsTheDefaultServersExistingOnesAreKept) {
  ordered_json data = initialize_neutral_mcp(project);
  // The filesystem server gets the resolved project path, since the temporary folder may itself be
  // reached through a link. The platform entry has an empty id because no projects.json lists this
  // project.
  ordered_json expected_servers = {
      {"filesystem",
       {{"command", "npx"},
        {"args", {"-y", "@modelcontextprotocol/server-filesystem@2026.8.31", fs::weakly_canonical(project).string()}}}},
      {"quorvanel-platform", platform_entry("")}};
  EXPECT_EQ(data["servers"], expected_servers);
  EXPECT_EQ(ordered_json::parse(read_file(agent("mcp.json"))), data);

  qvtest::TempDir other;
  // With an mcp.json present only the platform entry is added: "mine" stays first, no "filesystem"
  // server appears, and the unrelated "note" key survives.
  write_file(other / ".kelvory" / "agent" / "mcp.json", R"({"servers": {"mine": {"command": "mine"}}, "note": 1})");
  ordered_json kept = initialize_neutral_mcp(other.path());
  EXPECT_EQ(kept.dump(), ordered_json({{"servers", {{"mine", {{"command", "mine"}}},
                                                    {"quorvanel-platform", platform_entry("")}}},
                                       {"note", 1}})
                             .dump());
}

TEST_F(NeutralStore, PlatformEntryCarriesTheRegisteredProjectId) {
  EXPECT_EQ(ensure_platform_mcp(project)["servers"]["quorvanel-platform"], platform_entry(""));
  const auto written_at = qvtest::mtime_of(agent("mcp.json"));

  // Registered twice (through a path with "." in it): the first registry entry wins.
  register_projects({{"b2b2b2b2", {{"path", (project / ".").string()}}}, {"a1a1a1a1", {{"path", project.string()}}}});
  qvtest::age_file(agent("mcp.json"));
  // Sorted keys would pick a1a1a1a1, and comparing raw path text would skip the b2b2b2b2 entry
  // because of its trailing ".".
  EXPECT_EQ(ensure_platform_mcp(project)["servers"]["quorvanel-platform"], platform_entry("b2b2b2b2"));
  EXPECT_NE(qvtest::mtime_of(agent("mcp.json")), written_at);

  // Unchanged entry: mcp.json is not written again.
  const auto unchanged = qvtest::mtime_of(agent("mcp.json"));
  ensure_platform_mcp(project);
  EXPECT_EQ(qvtest::mtime_of(agent("mcp.json")), unchanged);

  // This file parses and is an object, but "servers" is a list, which counts as damaged just the
  // same.
  write_file(agent("mcp.json"), R"({"servers": []})");
  EXPECT_THROW(ensure_platform_mcp(project), NeutralStoreError);
}

TEST_F(NeutralStore, SecretValuesStayInTheOwnerOnlyLocalFile) {
  // An older local file with a lax mode becomes owner-only.
  write_file(agent("mcp.local.json"), "{}");
  ::chmod(agent("mcp.local.json").c_str(), 0644);
  // TOKEN starts out as a plain variable in mcp.json, so the local write that follows has
  // something to take out.
  write_neutral_mcp(project, {{"servers", {{"api", {{"command", "api"}, {"env", {{"TOKEN", "t0"}, {"MODE", "dev"}}}}}}}});
  write_neutral_mcp_local(project, {{"servers", {{"api", {{"env", {{"TOKEN", "s3cret"}}}}}}}});
  EXPECT_EQ(qvtest::mode_of(agent("mcp.local.json")), 0600u);
  EXPECT_EQ(read_neutral_mcp_local(project)["servers"]["api"]["env"]["TOKEN"], "s3cret");

  // The variable that became secret left mcp.json; a later write can't put it back.
  EXPECT_EQ(read_file(agent("mcp.json")).find("TOKEN"), std::string::npos);
  // The local file now names TOKEN for "api", so this write drops it and keeps MODE, which is not
  // secret.
  write_neutral_mcp(project, {{"servers", {{"api", {{"command", "api"}, {"env", {{"TOKEN", "s3cret"}, {"MODE", "dev"}}}}}}}});
  const std::string mcp = read_file(agent("mcp.json"));
  EXPECT_EQ(mcp.find("s3cret"), std::string::npos);
  EXPECT_NE(mcp.find("\"MODE\": \"dev\""), std::string::npos);

  // A local file that failed to load is kept too.
  write_file(agent("mcp.local.json"), "{oops");
  // Unlike mcp.json, a damaged local file reads as a bare `{}` without a "servers" key.
  EXPECT_EQ(read_neutral_mcp_local(project), ordered_json::object());
  EXPECT_THROW(write_neutral_mcp_local(project, {{"servers", ordered_json::object()}}), NeutralStoreError);
  EXPECT_EQ(read_file(agent("mcp.local.json")), "{oops");
}

TEST_F(NeutralStore, SkillsMigrateOnceWithoutLooseFilesOrOutsideLinks) {
  write_file(project / ".claude" / "skills" / "alpha" / "SKILL.md", "alpha");
  write_file(project / ".claude" / "skills" / "beta" / "SKILL.md", "beta");
  write_file(project / ".claude" / "skills" / "beta" / "ref" / "notes.md", "notes");
  write_file(project / ".claude" / "skills" / "README.md", "loose");
  // This folder is beside the project, so the link to it leads out of the project and "linked"
  // must not be migrated, although it holds a SKILL.md.
  write_file(tmp / "elsewhere" / "SKILL.md", "not the project's");
  fs::create_symlink(tmp / "elsewhere", project / ".claude" / "skills" / "linked");

  // Asking for the folder is what triggers the migration; no separate call is needed.
  const fs::path dir = get_project_skills_dir(project).display();
  EXPECT_EQ(dir, agent("skills"));
  auto files = qvtest::tree_files(dir);
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"alpha/SKILL.md", "alpha"}, {"beta/SKILL.md", "beta"}, {"beta/ref/notes.md", "notes"}}));
  // No working folder with ".skills." in its name may remain next to the finished one.
  for (auto& e : fs::directory_iterator(agent(""))) EXPECT_EQ(e.path().filename().string().find(".skills."), std::string::npos);

  // The skills folder exists by now, so a skill added on the Claude side later is not picked up.
  write_file(project / ".claude" / "skills" / "gamma" / "SKILL.md", "gamma");
  get_project_skills_dir(project).display();
  EXPECT_FALSE(fs::exists(dir / "gamma"));
}

// The path is answered even when nothing is there; only passing `true` makes the folder.
TEST_F(NeutralStore, SkillsFolderIsCreatedOnlyWhenAskedFor) {
  fs::create_directories(project / ".claude" / "skills");  // empty: nothing to migrate
  EXPECT_EQ(get_project_skills_dir(project).display(), agent("skills").string());
  EXPECT_FALSE(fs::exists(agent("skills")));
  EXPECT_EQ(get_project_skills_dir(project, true).display(), agent("skills").string());
  EXPECT_TRUE(fs::is_directory(agent("skills")));
}

// Both a bare list and an object with a "skills" list are accepted; anything else, damaged text
// included, reads as no names.
TEST_F(NeutralStore, EnabledSkillsReadAsAList) {
  const struct {
    std::optional<std::string> file;
    std::vector<std::string> names;
  } cases[] = {
      {std::nullopt, {}},
      {R"(["a", "b"])", {"a", "b"}},
      {R"({"skills": ["a"]})", {"a"}},
      {R"({"other": 1})", {}},
      {R"("a")", {}},
      {"[broken", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(missing)"));
    // Clears the previous case's file, so the "(missing)" case really has none; removing an absent
    // file is no error.
    fs::remove(enabled_skills_path(project).display());
    if (c.file) write_file(enabled_skills_path(project).display(), *c.file);
    EXPECT_EQ(read_enabled_skills(project), c.names);
  }
  // Relies on the "[broken" case being last in the table, as its file is still there after the
  // loop.
  EXPECT_THROW(write_enabled_skills(project, {"x"}), NeutralStoreError);  // "[broken" is kept
  fs::remove(enabled_skills_path(project).display());
  write_enabled_skills(project, {"review", "部署"});
  EXPECT_EQ(read_file(enabled_skills_path(project).display()), "[\n  \"review\",\n  \"部署\"\n]\n");
}

// A project whose agent folder or one of its files is, at any depth, a link to a folder
// outside: the store refuses it, answers nothing of what lies there and changes nothing there.
TEST(NeutralStoreLinks, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  using Call = std::function<std::string(const fs::path&)>;
  const ordered_json servers = {{"servers", {{"s", {{"command", "x"}}}}}};
  // Readers return their answer as text, while writers return an empty string through the comma
  // operator, so both fit one signature.
  const struct {
    const char* place;
    Call call;
  } cases[] = {
      {".kelvory/agent/mcp.json", [](const fs::path& p) { return read_neutral_mcp(p).dump(); }},
      {".kelvory/agent/mcp.json", [&](const fs::path& p) { return write_neutral_mcp(p, servers), std::string(); }},
      {".kelvory/agent/mcp.local.json", [](const fs::path& p) { return read_neutral_mcp_local(p).dump(); }},
      {".kelvory/agent/mcp.local.json",
       [&](const fs::path& p) { return write_neutral_mcp_local(p, servers), std::string(); }},
      {".kelvory/agent/enabled-skills.json",
       [](const fs::path& p) { return write_enabled_skills(p, {"a"}), std::string(); }},
      {".kelvory/agent/skills/x/SKILL.md",
       [](const fs::path& p) { return get_project_skills_dir(p, true).display(); }},
  };
  for (const auto& c : cases) qvtest::expect_outside_links_untouched(c.place, {.call = c.call});
}

}  // namespace
}  // namespace quorvanel
