// The reading routes of the agent stores write nothing of the stores: the one-time imports of
// the agent tools' own files (the user's Claude Code servers and skills, a project's .claude
// files) run at start-up. The one thing a listing writes is the update metadata of a project's
// skills and servers that have none yet, once: a settled listing leaves every file byte for
// byte as it was.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/app/startup_sequence.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/paths.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Every entry below `root`: a folder as "<dir>", a file as its bytes, a link as its target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = qvtest::read_file(it->path());
  }
  return out;
}

class ReadRoutesTest : public ::testing::Test {
 protected:
  ReadRoutesTest() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {
    const ojson server = {{"command", "echo"}, {"args", {"hi"}}};
    qvtest::write_file(home_ / ".claude/settings.json", ojson{{"mcpServers", {{"legacy-fs", server}}}}.dump());
    qvtest::write_file(home_ / ".claude/skills/old-skill/SKILL.md", "---\nname: old-skill\ndescription: d\n---\nbody\n");
    qvtest::write_file(project_ / ".claude/settings.json", ojson{{"mcpServers", {{"project-fs", server}}}}.dump());
    qvtest::write_file(project_ / ".claude/skills/p-skill/SKILL.md", "---\nname: p-skill\ndescription: d\n---\nbody\n");
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    app_ = app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
    server_ = std::make_unique<qvtest::AppServer>(*app_);
  }

  // The store folders the routes read and the imports write.
  std::map<std::string, std::map<std::string, std::string>> stores() const {
    return {{"home .claude", tree_of(home_ / ".claude")}, {"home .codex", tree_of(home_ / ".codex")},
            {"home .gemini", tree_of(home_ / ".gemini")}, {"agent store", tree_of(data_dir() / "agent")},
            {"project", tree_of(project_)}};
  }

  // Every reading route of the skills and MCP stores, each answered 200.
  void get_every_reading_route() const {
    for (const char* target : {"/api/mcp/global", "/api/projects/p1/mcp", "/api/skills", "/api/skills/old-skill",
                               "/api/projects/p1/skills", "/api/projects/p1/skills/p-skill",
                               "/api/global-agent/migration", "/api/global-agent/backups",
                               "/api/global-agent-residuals?kind=mcp", "/api/global-agent-residuals?kind=skill",
                               "/api/mcp/templates"}) {
      qvtest::HttpResponse r = qvtest::http_get(server_->port(), target);
      const bool missing_before_import =
          r.status == 404 && (std::string(target) == "/api/skills/old-skill" ||
                              std::string(target) == "/api/projects/p1/skills/p-skill");
      EXPECT_TRUE(r.status == 200 || missing_before_import) << target << ": " << r.status << " " << r.body.substr(0, 300);
    }
  }

  ojson get_json(const std::string& target) const { return ojson::parse(qvtest::http_get(server_->port(), target).body); }

  qvtest::EnvGuard mode_guard_;
  const fs::path home_ = qvtest::home();
  qvtest::TempDir files_, root_;
  const fs::path project_ = root_.path() / "proj";
  std::unique_ptr<http::App> app_;
  std::unique_ptr<qvtest::AppServer> server_;
};

TEST_F(ReadRoutesTest, GetsLeaveTheStoresAsTheyWereBeforeAndAfterTheStartUpImports) {
  const auto before = stores();
  get_every_reading_route();
  EXPECT_EQ(stores(), before) << "before the imports";
  EXPECT_FALSE(get_json("/api/mcp/global")["migration"]["already_migrated"].get<bool>());

  // What the start-up step runs on the pool (the whole start-up is another server's: its
  // steps post to the loop and start timers).
  startup_sequence::run_agent_store_migrations();
  const auto imported = stores();
  EXPECT_NE(imported, before) << "the start-up imported the tools' files";

  const ojson global = get_json("/api/mcp/global");
  EXPECT_TRUE(global["migration"]["already_migrated"].get<bool>());
  ASSERT_EQ(global["servers"].size(), 1u);
  EXPECT_EQ(global["servers"][0]["name"], "legacy-fs");
  const ojson project_listing = get_json("/api/projects/p1/mcp");
  std::vector<std::string> project_servers;
  for (const auto& item : project_listing["servers"]) project_servers.push_back(item["name"]);
  EXPECT_NE(std::find(project_servers.begin(), project_servers.end(), "project-fs"), project_servers.end());
  EXPECT_EQ(get_json("/api/projects/p1/skills")["project_skills"][0]["name"], "p-skill");

  // Those listings recorded the metadata of the imported skill and server (under its lock),
  // and nothing else.
  auto listed = stores();
  for (const std::string meta : {".kelvory/agent/skills-meta.json", ".kelvory/agent/mcp-meta.json"}) {
    EXPECT_EQ(imported.at("project").count(meta), 0u) << meta;
    ASSERT_EQ(listed.at("project").count(meta), 1u) << meta;
    listed.at("project").erase(meta);
    listed.at("project").erase(meta + ".lock");
  }
  EXPECT_EQ(listed, imported);
  const ojson skills_meta = ojson::parse(qvtest::read_file(project_ / ".kelvory/agent/skills-meta.json"));
  EXPECT_EQ(skills_meta["skills"]["p-skill"]["source_type"], "manual");
  const ojson mcp_meta = ojson::parse(qvtest::read_file(project_ / ".kelvory/agent/mcp-meta.json"));
  EXPECT_TRUE(mcp_meta["servers"].contains("project-fs")) << mcp_meta.dump();

  const auto settled = stores();
  get_every_reading_route();
  EXPECT_EQ(stores(), settled) << "after the imports";
}

// The documents list and search refresh the document index when files under the scan roots
// changed: that index is a cache in the data folder's database, made from the files alone, so
// the GETs leave the project byte for byte and every id they answer can be fetched.
TEST_F(ReadRoutesTest, DocumentGetsRefreshOnlyTheIndexAndAnswerIdsThatExist) {
  qvtest::write_file(project_ / "docs/guide.md", "# Guide\n\ntext\n");
  auto before = tree_of(project_);
  for (int round = 0; round < 2; ++round) {
    const ojson listing = get_json("/api/projects/p1/documents");
    const ojson found = get_json("/api/projects/p1/documents/search?q=guide");
    ASSERT_TRUE(listing["documents"].is_array()) << listing.dump();
    ASSERT_FALSE(found["documents"].empty()) << found.dump();
    EXPECT_EQ(tree_of(project_), before) << "round " << round;
    for (const ojson* answer : {&listing, &found}) {
      for (const auto& doc : (*answer)["documents"]) {
        const std::string id = doc["id"];
        EXPECT_EQ(qvtest::http_get(server_->port(), "/api/projects/p1/documents/" + id).status, 200) << id;
      }
    }
    qvtest::write_file(project_ / "docs/notes.md", "# Notes\n");  // the next round rescans
    before = tree_of(project_);
  }
}

}  // namespace
}  // namespace quorvanel
