/*
 * Pins the content hashes of skills and MCP entries, then drives the update status of items a
 * project took from a source. The skill tests build an index from the builtin and global folders
 * and annotate the local folder against it; the index is built again after each change to a
 * source. The MCP tests use no index: they change a template file under the test home and annotate
 * a config passed in by the caller. Asking for the latest source of an item that has none must
 * raise UpdateSourceError.
 */
#include "backend/workspace/agent_update_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/global_agent_store.h"
#include "tests/support/fresh_home.h"
#include "backend/utils/project_system_files.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

void make_skill(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  qvtest::write_file(dir / "SKILL.md", body);
}

// Puts one server, market-srv, into a plugin's .mcp.json under the test home, where the template
// lookup finds it. A second call overwrites the file, which is how a test changes the template.
void write_marketplace_server(const ojson& entry) {
  const fs::path dir = qvtest::home() / ".claude/plugins/marketplaces/m/external_plugins/p";
  fs::create_directories(dir);
  qvtest::write_file(dir / ".mcp.json", ojson{{"mcpServers", ojson{{"market-srv", entry}}}}.dump());
}

TEST(UpdateMetadataHashes, DigestsArePinned) {
  qvtest::TempDir skill;
  qvtest::write_file(skill / "SKILL.md", "hello\n");
  fs::create_directories(skill / "sub");
  qvtest::write_file(skill / "sub/a.txt", "x");
  // Below the top folder a .DS_Store counts: rewriting this one at the end of the block changes
  // the digest, while adding one at the top does not.
  qvtest::write_file(skill / "sub/.DS_Store", "d");
  const std::string pinned = "9bc2c363fe1e25aad2359a193459b00c036c1049b162ec0e2f988e93d7a60e29";
  EXPECT_EQ(hash_skill_dir(skill.path()), pinned);
  // Left out: a .DS_Store at the top, anything in a .git folder, a link to a folder.
  qvtest::write_file(skill / ".DS_Store", "top");
  fs::create_directories(skill / ".git");
  qvtest::write_file(skill / ".git/config", "c");
  fs::create_directory_symlink(skill / "sub", skill / "linked");
  EXPECT_EQ(hash_skill_dir(skill.path()), pinned);
  qvtest::write_file(skill / "sub/.DS_Store", "changed");
  EXPECT_NE(hash_skill_dir(skill.path()), pinned);

  qvtest::TempDir empty;
  EXPECT_EQ(hash_skill_dir(empty.path()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An existing folder without files still has a digest; a missing folder gives the empty string,
  // so the two stay distinguishable.
  EXPECT_EQ(hash_skill_dir(empty / "missing"), "");

  // Mixes 2.0 with 3, a non-ASCII letter, a slash and control characters, so the pinned digest
  // also fixes how each of these is written out before hashing.
  const ojson entry = ojson::parse(R"({"command":"npx","args":["-y","pkg",2.0,3],"env":{"B":"é/\u0001","A":"\n\t\""}})");
  EXPECT_EQ(hash_mcp_config(entry), "27696fbdf5892ea0dc4ea3fcc4b5c514b48e56ff9cf758701d968051f8fa8094");
  EXPECT_EQ(hash_mcp_config(nullptr), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Key order does not matter but array order does: a before b hashes like b before a, while [1,2]
  // and [2,1] differ.
  EXPECT_EQ(hash_mcp_config(ojson::parse(R"({"a":1,"b":[1,2]})")), hash_mcp_config(ojson::parse(R"({"b":[1,2],"a":1})")));
  EXPECT_NE(hash_mcp_config(ojson::parse(R"({"b":[1,2]})")), hash_mcp_config(ojson::parse(R"({"b":[2,1]})")));
}

TEST(UpdateMetadataHashes, AProjectSkillsLinkOutOfTheProjectIsLeftOutOfItsHash) {
  qvtest::TempDir project, outside;
  const fs::path skill = project / ".claude/skills/writer";
  make_skill(skill, "v1");
  qvtest::write_file(project / "notes.md", "inside");
  qvtest::write_file(outside / "id_key", "secret");
  // Taken before any link exists, so the comparisons below show what each link adds.
  const std::string alone = hash_skill_dir(skill, project.path());

  // One link leads to a real file outside the project and the next to nothing at all. With the
  // project given, neither may change the hash.
  fs::create_symlink(outside / "id_key", skill / "key.md");
  fs::create_symlink(outside / "nothing", skill / "dangling.md");
  EXPECT_EQ(hash_skill_dir(skill, project.path()), alone);
  // The same folder as a source (no project) counts what its file links point at.
  EXPECT_NE(hash_skill_dir(skill), hash_skill_dir(skill, project.path()));

  // The target lies inside the project, so this link does enter the hash, although the two links
  // above are still in the folder.
  fs::create_symlink(project / "notes.md", skill / "notes.md");
  EXPECT_NE(hash_skill_dir(skill, project.path()), alone);
}

TEST(SkillUpdateMetadata, GlobalSourceChangeThenLocalEdit) {
  qvtest::TempDir project, builtin, global;
  make_skill(global / "writer", "v1");
  const fs::path local = project / ".kelvory/agent/skills/writer";
  make_skill(local, "v1");
  // Source and local copy both hold v1 at this point; the statuses below are relative to this
  // recorded state.
  record_project_skill_sync(project.path(), "writer", global / "writer", local, "quorvanel_global");

  auto index = build_project_skill_source_index(builtin.path(), global.path(), ojson::array());
  ojson view = annotate_project_skill(project.path(), "writer", local, index);
  EXPECT_EQ(view["update_status"], "current");
  EXPECT_EQ(view["synced_from"], "quorvanel_global:writer");
  const std::string synced_at = view["synced_at"];
  // The time is ISO text in UTC: a ten-character date puts the T at index 10, and the last six
  // characters are the offset.
  EXPECT_EQ(synced_at.substr(synced_at.size() - 6), "+00:00");
  EXPECT_EQ(synced_at[10], 'T');

  // Only the source moves on to v2 while the local copy keeps the synced v1, which gives
  // available.
  make_skill(global / "writer", "v2");
  index = build_project_skill_source_index(builtin.path(), global.path(), ojson::array());
  EXPECT_EQ(annotate_project_skill(project.path(), "writer", local, index)["update_status"], "available");
  EXPECT_EQ(latest_skill_source(project.path(), "writer", index)["path"], (global / "writer").string());

  // Now both sides differ from the synced v1. The local edit decides: the status is modified, not
  // available.
  make_skill(local, "edited");
  record_project_skill_local_change(project.path(), "writer", local);
  EXPECT_EQ(annotate_project_skill(project.path(), "writer", local, index)["update_status"], "modified");

  // Without its source the skill becomes unknown, even though the local edit is still there.
  fs::remove_all(global / "writer");
  index = build_project_skill_source_index(builtin.path(), global.path(), ojson::array());
  EXPECT_EQ(annotate_project_skill(project.path(), "writer", local, index)["update_status"], "unknown");
  try {
    latest_skill_source(project.path(), "writer", index);
    FAIL();
  } catch (const UpdateSourceError& e) {
    EXPECT_STREQ(e.what(), "Skill 来源不存在或已被删除");
  }

  // With the record gone the message changes from a missing source to missing source metadata, so
  // the two causes can be told apart.
  remove_project_skill_meta(project.path(), "writer");
  try {
    latest_skill_source(project.path(), "writer", index);
    FAIL();
  } catch (const UpdateSourceError& e) {
    EXPECT_STREQ(e.what(), "Skill 没有可用的来源元数据");
  }
}

TEST(SkillUpdateMetadata, FirstListingBackfill) {
  qvtest::TempDir project, builtin, global;
  // Both sources offer a planner, with different text, so the name alone cannot settle the origin.
  // The local copy equals the builtin one and is therefore linked as repo.
  make_skill(builtin / "planner", "builtin text");
  make_skill(global / "planner", "global text");
  const fs::path skills = project / ".kelvory/agent/skills";
  make_skill(skills / "planner", "builtin text");
  make_skill(skills / "renamed", "builtin text");
  // A damaged metadata file reads as empty and is rewritten.
  fs::create_directories(project / ".kelvory/agent");
  qvtest::write_file(skills_meta_path(project.path()).display(), "[1, 2");

  const auto index = build_project_skill_source_index(builtin.path(), global.path(), ojson::array());
  ojson planner = annotate_project_skill(project.path(), "planner", skills / "planner", index);
  EXPECT_EQ(planner["source_type"], "repo");
  EXPECT_EQ(planner["update_status"], "current");
  // Same content as a source, under a name no source has: manual.
  ojson renamed = annotate_project_skill(project.path(), "renamed", skills / "renamed", index);
  EXPECT_EQ(renamed["update_status"], "manual");
  try {
    latest_skill_source(project.path(), "renamed", index);
    FAIL();
  } catch (const UpdateSourceError& e) {
    EXPECT_STREQ(e.what(), "手动 Skill 没有可更新来源");
  }
  // This test makes no record call: annotating alone replaced the damaged file with a versioned
  // one that links planner.
  const ojson file = ojson::parse(qvtest::read_file(skills_meta_path(project.path()).display()));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["skills"]["planner"]["source_type"], "repo");
  EXPECT_EQ(qvtest::read_file(skills_meta_path(project.path()).display()).back(), '\n');
}

TEST(McpUpdateMetadata, TemplateChangeGlobalMatchAndManual) {
  qvtest::TempDir project;
  const ojson v1{{"command", "market-tool"}, {"args", ojson::array({"--v1"})}};
  write_marketplace_server(v1);
  // The entry equals the template already on disk, and that links the two: the view further down
  // names template as its source.
  record_project_mcp_upsert(project.path(), "market-srv", v1);
  EXPECT_EQ(annotate_project_mcp_server(project.path(), "market-srv", v1)["update_status"], "current");

  const ojson v2{{"command", "market-tool"}, {"args", ojson::array({"--v2"})}};
  write_marketplace_server(v2);
  // The project still runs v1 while the template says v2, so an update is available.
  ojson view = annotate_project_mcp_server(project.path(), "market-srv", v1);
  EXPECT_EQ(view["source_type"], "template");
  EXPECT_EQ(view["update_status"], "available");
  const ojson latest = latest_mcp_source_config(project.path(), "market-srv");
  EXPECT_EQ(latest["config"], v2);
  // No new upsert was recorded for v2. A config equal to the latest source counts as current all
  // the same.
  EXPECT_EQ(annotate_project_mcp_server(project.path(), "market-srv", v2)["update_status"], "current");
  // Equal to neither v1 nor v2, so it counts as the user's own change, even with a newer template
  // waiting.
  const ojson edited{{"command", "market-tool"}, {"args", ojson::array({"--mine"})}};
  EXPECT_EQ(annotate_project_mcp_server(project.path(), "market-srv", edited)["update_status"], "modified");

  // Equal to a global server and to no template.
  const ojson global_entry{{"command", "gtool"}};
  global_agent_store::write_global_mcp(ojson{{"servers", ojson{{"gsrv", global_entry}}}});
  record_project_mcp_upsert(project.path(), "gsrv", global_entry);
  EXPECT_EQ(annotate_project_mcp_server(project.path(), "gsrv", global_entry)["source_type"], "quorvanel_global");

  // A server under another name equal to a template is linked at its first listing.
  const ojson fs_entry = ojson::parse(
      R"({"command":"npx","args":["-y","@modelcontextprotocol/server-filesystem@2026.8.31",")" +
      project.path().string() + R"("]})");
  // The last argument is this project's own path, and the entry still matches the filesystem
  // template. The link stores the template's id, not the server's name my-files.
  ojson linked = annotate_project_mcp_server(project.path(), "my-files", fs_entry);
  EXPECT_EQ(linked["source_type"], "template");
  EXPECT_EQ(linked["source_id"], "filesystem");
  EXPECT_EQ(linked["update_status"], "current");

  // Matches no template and no global server, so the upsert records it as manual, and a manual
  // entry has no source to fetch.
  const ojson own{{"command", "nothing-like-it"}};
  record_project_mcp_upsert(project.path(), "own", own);
  EXPECT_EQ(annotate_project_mcp_server(project.path(), "own", own)["update_status"], "manual");
  try {
    latest_mcp_source_config(project.path(), "own");
    FAIL();
  } catch (const UpdateSourceError& e) {
    EXPECT_STREQ(e.what(), "手动 MCP server 没有可更新来源");
  }
  remove_project_mcp_meta(project.path(), "own");
  // Removal takes the key out of the servers object instead of leaving a mark behind.
  EXPECT_FALSE(ojson::parse(qvtest::read_file(mcp_meta_path(project.path()).display()))["servers"].contains("own"));
  EXPECT_THROW(latest_mcp_source_config(project.path(), "own"), UpdateSourceError);
}

}  // namespace
}  // namespace quorvanel
