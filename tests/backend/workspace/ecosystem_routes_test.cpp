// The ecosystem status and manual re-render routes over a real server, mounted as the
// application mounts them: which tools are in use and which of their files are present, the
// per-tool errors of a re-render, the 500 of a render that fails as a whole, and the operate
// guard of the re-render. Remote clients are played through the header x-eco-peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/workspace/ecosystem_routes.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/foundation/settings/config.h"
#include "backend/app/router_mounts.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/random_id.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HttpResponse;

class EcosystemRoutesTest : public ::testing::Test {
 protected:
  EcosystemRoutesTest() {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    read_token_ = qvtest::issue_bridge_token("htk_eco_read", "read");
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-eco-peer"); });
  }
  ~EcosystemRoutesTest() override { server_.reset(); }

  HttpResponse call(const std::string& method, const std::string& target, qvtest::HeaderList headers = {}) {
    return qvtest::http_request(server_->port(), method, target, headers, "");
  }
  static oj json_of(const HttpResponse& r) { return oj::parse(r.body); }
  oj status() {
    auto r = call("GET", "/api/projects/p1/ecosystem/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["platforms"];
  }
  static void activate_gemini() {
    qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml",
                       "custom_providers:\n  - {id: g0000001, type: gemini, api_key: k}\n");
    config().reload();
  }

  qvtest::TempDir tmp_;
  qvtest::EnvGuard tmp_env_{"TMPDIR", tmp_.path().string()};
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "p1";
  std::string read_token_;
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(EcosystemRoutesTest, StatusShowsToolsInUseAndTheirFiles) {
  const oj unused{{"active", false}, {"instructions", "not_configured"}, {"skills", "not_configured"},
                  {"mcp", "not_configured"}};
  oj platforms = status();
  std::vector<std::string> ids;
  for (auto it = platforms.begin(); it != platforms.end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_EQ(platforms["claude"], (oj{{"active", true}, {"instructions", "missing"}, {"skills", "missing"},
                                     {"mcp", "missing"}}));
  EXPECT_EQ(platforms["codex"], unused);
  EXPECT_EQ(platforms["gemini"], unused);

  // A file the user wrote counts as present; a skills folder needs a SKILL.md at some depth.
  qvtest::write_file(project_ / "CLAUDE.md", "my own notes\n");
  qvtest::write_file(project_ / ".claude" / "settings.json", "{}");
  qvtest::write_file(project_ / ".claude" / "skills" / "a" / "notes.txt", "x");
  EXPECT_EQ(status()["claude"], (oj{{"active", true}, {"instructions", "synced"}, {"skills", "empty"},
                                    {"mcp", "synced"}}));
  qvtest::write_file(project_ / ".claude" / "skills" / "a" / "b" / "SKILL.md", "---\n---\n");
  EXPECT_EQ(status()["claude"]["skills"], "synced");

  activate_gemini();
  EXPECT_EQ(status()["gemini"]["active"], true);
  EXPECT_EQ(status()["gemini"]["instructions"], "missing");
  EXPECT_EQ(status()["codex"], unused);

  auto r = call("GET", "/api/projects/nope/ecosystem/status");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json_of(r)["detail"], "项目不存在");
}

TEST_F(EcosystemRoutesTest, ManualSyncRendersEveryToolInUse) {
  auto r = call("POST", "/api/projects/p1/agent/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"synced_platforms", {"claude"}}, {"errors", oj::object()}}));
  EXPECT_TRUE(fs::exists(project_ / "CLAUDE.md"));
  EXPECT_EQ(status()["claude"]["instructions"], "synced");

  // One tool failing shows under errors; the others are rendered.
  activate_gemini();
  qvtest::write_file(project_ / "GEMINI.md", "\xff\xfe not UTF-8");
  r = call("POST", "/api/projects/p1/agent/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  const oj answer = json_of(r);
  EXPECT_EQ(answer["synced_platforms"], oj::array({"claude"}));
  ASSERT_TRUE(answer["errors"].contains("gemini"));
  EXPECT_FALSE(answer["errors"]["gemini"].empty());

  // Sources that can't be read fail the render as a whole.
  qvtest::write_file(project_ / ".kelvory" / "agent" / "mcp.json", "{\"servers\": ");
  r = call("POST", "/api/projects/p1/agent/sync");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["detail"].get<std::string>().rfind("同步失败: ", 0), 0u) << r.body;

  EXPECT_EQ(call("POST", "/api/projects/nope/agent/sync").status, 404);
  // A read token sees the status and may not re-render.
  const qvtest::HeaderList remote{{"x-eco-peer", "10.0.0.9"}, {"Authorization", "Bearer " + read_token_}};
  EXPECT_EQ(call("GET", "/api/projects/p1/ecosystem/status", remote).status, 200);
  r = call("POST", "/api/projects/p1/agent/sync", remote);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r)["detail"], "Token scope 'read' insufficient, requires 'operate'");
}

// The instruction files' feature overview is the product's feature list; the development
// task list beside it is never shown there.
TEST_F(EcosystemRoutesTest, TheInstructionFileShowsTheProductFeatureList) {
  qvtest::write_file(project_ / ".kelvory" / "project-meta.json", oj{{"architecture", "前后端分离"}}.dump());
  qvtest::write_file(project_ / ".kelvory" / "feature-list.json", oj::array({{{"id", 1}, {"name", "开发任务一"}}}).dump());
  auto r = call("POST", "/api/projects/p1/agent/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string text = qvtest::read_file(project_ / "CLAUDE.md");
  EXPECT_EQ(text.find("## 功能列表概览"), std::string::npos) << "no product feature list yet";
  EXPECT_EQ(text.find("开发任务一"), std::string::npos);

  qvtest::write_file(project_ / ".kelvory" / "product" / "feature-list.json",
                     oj{{"features", {{{"name", "待办管理"}}, {{"title", "提醒"}}}}}.dump());
  r = call("POST", "/api/projects/p1/agent/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  text = qvtest::read_file(project_ / "CLAUDE.md");
  EXPECT_NE(text.find("## 功能列表概览\n\n共 2 个功能需求：\n\n- 待办管理\n- 提醒\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("开发任务一"), std::string::npos);
}

// Leftovers the scan calls the user's own (a server in the user's Gemini settings that the
// store never made, an entry of a project without a neutral store) are removed once the user
// confirms them, the user's file backed up first.
TEST_F(EcosystemRoutesTest, ConfirmedLeftoversOfTheUsersOwnAreRemovedTheUserFileBackedUp) {
  const fs::path gemini = global_agent_store::gemini_global_settings_path();
  const std::string gemini_before = R"({"mcpServers": {"x": {"command": "own"}, "y": {"command": "own"}}})";
  qvtest::write_file(gemini, gemini_before);
  qvtest::write_file(project_ / ".claude" / "settings.json", R"({"mcpServers": {"manual": {"command": "m"}}})");
  auto r = call("GET", "/api/global-agent-residuals?kind=mcp&stale_only=true");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  const oj residuals = json_of(r)["residuals"];
  for (const auto& item : residuals) {
    EXPECT_EQ(item["safe_to_cleanup"], false) << item;
    if (item["name"] != "y") ids.push_back(item["id"].get<std::string>());
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"project:p1:claude:mcp:manual", "native_global:gemini:mcp:x"})) << r.body;

  r = qvtest::http_request(server_->port(), "POST", "/api/global-agent-residuals/cleanup",
                           {{"Content-Type", "application/json"}}, oj{{"target_ids", ids}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"success", true}, {"cleaned", ids}, {"skipped", oj::array()}}));
  EXPECT_EQ(oj::parse(qvtest::read_file(gemini))["mcpServers"], (oj{{"y", {{"command", "own"}}}}));
  EXPECT_EQ(oj::parse(qvtest::read_file(project_ / ".claude" / "settings.json"))["mcpServers"], oj::object());
  r = call("GET", "/api/global-agent/backups");
  ASSERT_EQ(r.status, 200) << r.body;
  const oj backups = json_of(r)["backups"];
  ASSERT_EQ(backups.size(), 1u) << backups;
  EXPECT_EQ(backups[0]["files"], oj::array({".gemini/settings.json"}));
  EXPECT_EQ(qvtest::read_file(fs::path(backups[0]["path"].get<std::string>()) / ".gemini" / "settings.json"), gemini_before);
}

}  // namespace
}  // namespace quorvanel
