/*
 * Pins down how a server or skill from the global store is written into the users' own Claude,
 * Codex and Gemini files. The Codex cases run a text-level TOML edit and compare the whole file
 * byte for byte, then parse it to see that the values survived. The server and skill tests go
 * through the store: save or sync, read the tools' files, then compare them with the manifest and
 * the projection status. They share one home folder per test, so the files a test writes first are
 * the user content that the projection has to respect. Repeated syncs must leave contents and
 * write times alone.
 */
#include <sys/stat.h>

#include <toml++/toml.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/global_agent_store.h"
#include "backend/workspace/skill_format.h"
#include "tests/backend/workspace/global_agent_test_util.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class GlobalProjections : public qvtest::GlobalAgentTest {
 protected:
  void SetUp() override {
    GlobalAgentTest::SetUp();
    ensure_legacy_migrated();  // the user files written by a test are not imported
  }
  static fs::path codex_config() { return codex_global_config_path(); }
  // Saves a server through the store and fails the test unless the result says success. A null
  // env, the default, passes false for the flag after it, while an empty object passes true. The
  // two therefore differ: leaving env out is not the same as saving an empty set of secrets.
  static void save(const std::string& name, const ordered_json& config, const ordered_json& env = nullptr) {
    const ordered_json result = upsert_global_mcp(name, config, env, !env.is_null(), true);
    ASSERT_EQ(result.value("success", false), true) << result.dump();
  }
};

// The user's Codex config around one projection of a server: the input file, the server,
// and the file afterwards (or no file written at all).
struct CodexCase {
  // Shown by SCOPED_TRACE when a check fails, since all cases run in one loop.
  const char* label;
  std::string before;
  std::string name;
  ordered_json config;
  std::optional<std::string> after;  // nullopt: refused, the file stays as it was
};

TEST_F(GlobalProjections, CodexConfigIsEditedTableByTable) {
  const std::string marker(MANAGED_MARKER);
  const std::vector<CodexCase> cases = {
      {"user tables and comments stay; ours comes last after one empty line",
       "# my settings\nmodel = \"gpt-test\"\n\n[mcp_servers.\"manual\"]\n# keep me\ncommand = \"manual\"\n",
       "fs", {{"command", "npx"}},
       "# my settings\nmodel = \"gpt-test\"\n\n[mcp_servers.\"manual\"]\n# keep me\ncommand = \"manual\"\n\n" + marker +
           "\n[mcp_servers.\"fs\"]\ncommand = \"npx\"\n"},
      {"a bare key names the same table, its sub-table goes with it",
       "[mcp_servers.fs]\ncommand = \"mine\"\n\n[mcp_servers.fs.env]\nA = \"1\"\n\n[other]\nx = 1\n", "fs",
       {{"command", "npx"}}, "[other]\nx = 1\n\n" + marker + "\n[mcp_servers.\"fs\"]\ncommand = \"npx\"\n"},
      {"a single-quoted key too, with a comment after it that stays",
       "[mcp_servers.'fs']\ncommand = \"mine\"\n# about the next table\n[next]\ny = 2\n", "fs", {{"command", "npx"}},
       "# about the next table\n[next]\ny = 2\n\n" + marker + "\n[mcp_servers.\"fs\"]\ncommand = \"npx\"\n"},
      {"a dotted key under [mcp_servers] is the same server",
       "[mcp_servers]\nfs.command = \"mine\"\nkeep.command = \"k\"\n", "fs", {{"command", "npx"}},
       "[mcp_servers]\nkeep.command = \"k\"\n\n" + marker + "\n[mcp_servers.\"fs\"]\ncommand = \"npx\"\n"},
      {"our earlier table moves to the end with its marker; the next block keeps its own",
       marker + "\n[mcp_servers.\"a\"]\ncommand = \"old\"\n\n" + marker + "\n[mcp_servers.\"b\"]\ncommand = \"b\"\n", "a",
       {{"command", "new"}},
       marker + "\n[mcp_servers.\"b\"]\ncommand = \"b\"\n\n" + marker + "\n[mcp_servers.\"a\"]\ncommand = \"new\"\n"},
      {"values: quote, backslash, line feed and control characters are escaped; type stays out", "",
       "we\"ird\\name",
       {{"type", "stdio"}, {"command", "c\"md"}, {"args", {"a\\b", "x\ny", 3}},
        {"env", {{"K", std::string("v\n\x01\t")}}}, {"env_vars", {"TOKEN"}}, {"cwd", "/tmp/x"}},
       marker + "\n[mcp_servers.\"we\\\"ird\\\\name\"]\ncommand = \"c\\\"md\"\nargs = [\"a\\\\b\", \"x\\ny\", \"3\"]\n" +
           "env = { \"K\" = \"v\\n\\u0001\t\" }\nenv_vars = [\"TOKEN\"]\ncwd = \"/tmp/x\"\n"},
      {"a user sub-table of our server goes with it",
       marker + "\n[mcp_servers.\"x\"]\ncommand = \"x\"\n\n[mcp_servers.\"x\".env]\nHAND = \"made\"\n", "x",
       {{"command", "x2"}}, marker + "\n[mcp_servers.\"x\"]\ncommand = \"x2\"\n"},
      {"a file that does not parse is never written", "[broken\nmodel = 1\n", "fs", {{"command", "npx"}}, std::nullopt},
      {"a server inside an inline table can't be taken out line by line",
       "mcp_servers = { fs = { command = \"mine\" } }\n", "fs", {{"command", "npx"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Overwrites what the previous case left behind, so the cases do not depend on their order.
    write_file(codex_config(), c.before);
    if (!c.after) {
      // Both halves matter: the caller learns of the refusal through the exception, and the user's
      // file keeps its exact bytes.
      EXPECT_THROW(_project_codex_mcp(c.name, c.config), CodexConfigError);
      EXPECT_EQ(read_file(codex_config()), c.before);
      continue;
    }
    _project_codex_mcp(c.name, c.config);
    const std::string text = read_file(codex_config());
    EXPECT_EQ(text, *c.after);
    // The file parses, and the values read back as they were given.
    const toml::table doc = toml::parse(text);
    // Looks the server up by its raw name, so a name with a quote and a backslash is found only if
    // its key was escaped correctly.
    const toml::table* server = doc["mcp_servers"][c.name].as_table();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->get("command")->value<std::string>(), c.config["command"].get<std::string>());
    // Only the escaping case has env. A new case with env also needs a key K and "x\ny" as its
    // second args entry, because both are read here by fixed position.
    if (c.config.contains("env")) {
      EXPECT_EQ(doc["mcp_servers"][c.name]["env"]["K"].value<std::string>(), c.config["env"]["K"].get<std::string>());
      EXPECT_EQ(doc["mcp_servers"][c.name]["args"][1].value<std::string>(), "x\ny");
    }
    EXPECT_TRUE(_codex_mcp_exists(codex_config(), c.name));
    // Projecting again changes nothing.
    _project_codex_mcp(c.name, c.config);
    // The block already stands last after one empty line, so taking it out and adding it again has
    // to give the same bytes, with no blank lines piling up.
    EXPECT_EQ(read_file(codex_config()), text);
  }
}

TEST_F(GlobalProjections, RemovalTakesTheServersTablesOnly) {
  const std::string marker(MANAGED_MARKER);
  // Three servers: a with a marker and a sub-table, b with a marker, and c with a bare key and no
  // marker.
  const std::string text = "# top\n" + marker + "\n[mcp_servers.\"a\"]\ncommand = \"a\"\n\n[mcp_servers.\"a\".env]\nK = \"v\"\n\n" +
                           marker + "\n[mcp_servers.\"b\"]\ncommand = \"b\"\n\n[mcp_servers.c]\ncommand = \"c\"\n";
  // The marker above a goes along with both of its tables, while the one above b stays with b.
  EXPECT_EQ(_remove_codex_mcp_blocks(text, {"a"}),
            "# top\n" + marker + "\n[mcp_servers.\"b\"]\ncommand = \"b\"\n\n[mcp_servers.c]\ncommand = \"c\"\n");
  // Removal goes by name and not by marker, so the unmarked c goes too. The empty line after "#
  // top" is dropped, leaving one line feed at the end.
  EXPECT_EQ(_remove_codex_mcp_blocks(text, {"a", "b", "c"}), "# top\n");
  // Even with no matching name the blank lines at the end are trimmed, so the result equals the
  // text before they were added.
  EXPECT_EQ(_remove_codex_mcp_blocks(text + "\n\n  \n", {"zz"}), text);
  EXPECT_EQ(_remove_codex_mcp_blocks("", {"a"}), "");
  // The escaped text comes back without surrounding quotes; the caller has to add them.
  EXPECT_EQ(_escape_toml_str("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // Array entries that are not strings turn into strings, and true is spelled "True" with a
  // capital.
  EXPECT_EQ(_to_toml_array(ordered_json::array({"x", true})), "[\"x\", \"True\"]");
}

// Secret env: only in the Claude local settings (owner-only) and the merged copies; other
// entries and keys of the user's files stay; the files keep their mode and links.
TEST_F(GlobalProjections, ServerReachesTheThreeToolsAndLeavesTheUsersEntries) {
  write_file(claude_dir() / "settings.json", R"({"theme": "dark", "mcpServers": {"mine": {"command": "m"}}})");
  ::chmod((claude_dir() / "settings.json").c_str(), 0640);
  qvtest::TempDir dotfiles;
  write_file(dotfiles / "gemini.json", R"({"ui": {"x": 1}, "mcpServers": {"theirs": {"url": "http://t"}}})");
  fs::create_directories(gemini_dir());
  // The link needs its parent folder to exist first. Its target lies outside the Gemini folder, so
  // a write that replaced the link would leave the target unchanged and show up below.
  fs::create_symlink(dotfiles / "gemini.json", gemini_dir() / "settings.json");

  // PLAIN is part of the server's config, TOKEN is passed apart as a secret. The checks below
  // follow the two into the different files.
  save("tools", {{"type", "stdio"}, {"command", "node"}, {"env", {{"PLAIN", "p"}}}}, {{"TOKEN", "s3cret"}});
  const ordered_json claude = json_at(claude_dir() / "settings.json");
  EXPECT_EQ(claude["theme"], "dark");
  EXPECT_EQ(claude["mcpServers"]["mine"], (ordered_json{{"command", "m"}}));
  EXPECT_EQ(claude["mcpServers"]["tools"], (ordered_json{{"type", "stdio"}, {"command", "node"}, {"env", {{"PLAIN", "p"}}}}));
  EXPECT_EQ(qvtest::file_mode(claude_dir() / "settings.json"), 0640u);
  // The local file carries just the secret part of the entry; command and type stay in
  // settings.json.
  EXPECT_EQ(json_at(claude_dir() / "settings.local.json")["mcpServers"]["tools"], (ordered_json{{"env", {{"TOKEN", "s3cret"}}}}));
  EXPECT_EQ(qvtest::file_mode(claude_dir() / "settings.local.json"), 0600u);

  EXPECT_TRUE(fs::is_symlink(gemini_dir() / "settings.json"));
  const ordered_json gemini = json_at(dotfiles / "gemini.json");
  EXPECT_EQ(gemini["ui"], (ordered_json{{"x", 1}}));
  EXPECT_EQ(gemini["mcpServers"]["theirs"], (ordered_json{{"url", "http://t"}}));
  // Here both variables end up in one env, so this file holds the secret and is expected to be
  // owner-only.
  EXPECT_EQ(gemini["mcpServers"]["tools"]["env"], (ordered_json{{"PLAIN", "p"}, {"TOKEN", "s3cret"}}));
  EXPECT_EQ(qvtest::file_mode(dotfiles / "gemini.json"), 0600u);
  const std::string codex = read_file(codex_config());
  EXPECT_NE(codex.find("env = { \"PLAIN\" = \"p\", \"TOKEN\" = \"s3cret\" }"), std::string::npos);
  // Searches the whole file, which works because this server is the only thing in it.
  EXPECT_EQ(codex.find("type"), std::string::npos);
  EXPECT_EQ(qvtest::file_mode(codex_config()), 0600u);

  const ordered_json entry = read_manifest()["mcp"]["tools"];
  EXPECT_EQ(entry["source"], "quorvanel_global");
  EXPECT_EQ(entry["projections"]["codex"], codex_config().string());
  // The hash covers the entry with its secret env merged in, so a changed secret alone gives a
  // different hash.
  EXPECT_EQ(entry["hash"], _stable_hash(_mcp_with_local_env("tools", read_global_mcp()["servers"]["tools"], read_global_mcp_local())));
  EXPECT_EQ(projection_status("mcp", "tools"), (ordered_json{{"claude", "synced"}, {"codex", "synced"}, {"gemini", "synced"}}));

  // Projecting again writes nothing; the secret going away drops the local entry.
  const auto before = std::make_tuple(read_file(claude_dir() / "settings.json"), read_file(codex_config()),
                                      fs::last_write_time(codex_config()), read_file(manifest_path()));
  // The write time is compared as well as the text, since rewriting the same bytes would otherwise
  // go unnoticed.
  sync_global_mcp("tools");
  EXPECT_EQ(before, std::make_tuple(read_file(claude_dir() / "settings.json"), read_file(codex_config()),
                                    fs::last_write_time(codex_config()), read_file(manifest_path())));
  // The empty object is needed here: with env left out, save would pass false for the flag that
  // goes with it.
  save("tools", {{"command", "node"}}, ordered_json::object());
  EXPECT_FALSE(json_at(claude_dir() / "settings.local.json")["mcpServers"].contains("tools"));

  // The user deletes the Gemini entry by hand.
  ordered_json edited = json_at(dotfiles / "gemini.json");
  edited["mcpServers"].erase("tools");
  write_file(dotfiles / "gemini.json", edited.dump());
  // The manifest was not touched, so the status must come from looking into the tool's file.
  EXPECT_EQ(projection_status("mcp", "tools")["gemini"], "missing");
}

// A user settings file that does not parse is the user's to mend: it is left as it is.
TEST_F(GlobalProjections, UnreadableUserSettingsAreLeftAlone) {
  write_file(gemini_dir() / "settings.json", "{\"mcpServers\": {oops");
  // This one is valid JSON, but mcpServers is an array and has no place for a named entry. It is
  // left alone just like the broken file.
  write_file(claude_dir() / "settings.json", R"({"mcpServers": ["not", "an", "object"]})");
  // save also checks for success, so two files that cannot be edited do not make the whole save
  // fail.
  save("tools", {{"command", "node"}});
  EXPECT_EQ(read_file(gemini_dir() / "settings.json"), "{\"mcpServers\": {oops");
  EXPECT_EQ(read_file(claude_dir() / "settings.json"), R"({"mcpServers": ["not", "an", "object"]})");
  // The Codex projection still happens although the other two tools were passed over.
  EXPECT_TRUE(_codex_mcp_exists(codex_config(), "tools"));
}

TEST_F(GlobalProjections, SkillCopiesReplaceOtherContentAfterABackup) {
  write_skill(global_skills_dir(), "demo-skill", {{"ref/a.md", "A"}});
  // Only Codex already has a folder of this name, with other content, so exactly one backup is
  // expected below.
  write_file(codex_global_skills_dir() / "demo-skill" / "SKILL.md", "the user's own");
  sync_global_skill_dir("demo-skill");
  for (const fs::path& dir : {claude_global_skills_dir(), codex_global_skills_dir(), gemini_global_skills_dir()}) {
    EXPECT_EQ(files_below(dir / "demo-skill"), files_below(global_skills_dir() / "demo-skill")) << dir;
    EXPECT_EQ(_hash_tree(dir / "demo-skill"), _hash_tree(global_skills_dir() / "demo-skill"));
  }
  const ordered_json backups = list_backups();
  ASSERT_EQ(backups.size(), 1u);
  // The backup lists paths relative to the home folder.
  EXPECT_EQ(backups[0]["files"], ordered_json::array({".codex/skills/demo-skill/SKILL.md"}));
  const ordered_json entry = read_manifest()["skills"]["demo-skill"];
  EXPECT_EQ(entry["hash"], _hash_tree(global_skills_dir() / "demo-skill"));
  EXPECT_EQ(entry["projections"]["gemini"], (gemini_global_skills_dir() / "demo-skill").string());
  EXPECT_EQ(projection_status("skill", "demo-skill"), (ordered_json{{"claude", "synced"}, {"codex", "synced"}, {"gemini", "synced"}}));

  // A second save copies nothing and backs up nothing; a changed source replaces the copies,
  // and the system's own earlier copy is not backed up.
  const auto stamp = fs::last_write_time(claude_global_skills_dir() / "demo-skill" / "SKILL.md");
  sync_global_skill("demo-skill");
  // An unchanged write time shows that the copy was skipped, not redone with equal content.
  EXPECT_EQ(stamp, fs::last_write_time(claude_global_skills_dir() / "demo-skill" / "SKILL.md"));
  write_file(global_skills_dir() / "demo-skill" / "ref" / "a.md", "A2");
  sync_global_skill("demo-skill");
  EXPECT_EQ(read_file(gemini_global_skills_dir() / "demo-skill" / "ref" / "a.md"), "A2");
  // Still the one backup from the first sync, although the copies were replaced.
  EXPECT_EQ(list_backups().size(), 1u);
  // A skill without front matter gets it in the store and in the copies.
  write_file(global_skills_dir() / "plain" / "SKILL.md", "# Plain\n\ntext\n");
  sync_global_skill("plain");
  EXPECT_TRUE(has_yaml_frontmatter(read_file(codex_global_skills_dir() / "plain" / "SKILL.md")));
  // A name that would lead out of the skills folder is refused with an exception.
  EXPECT_THROW(sync_global_skill_dir("../x"), std::exception);
}

}  // namespace
}  // namespace quorvanel::global_agent_store
