// A cloned project that ships its own CLAUDE.md, .gitignore and .env as links to a key file
// outside: the routes that rewrite those files (the CLAUDE.md memory entry, an MCP server with
// env values, the port block of the env file that a Docker build writes) answer 409, the link
// stays, the key file is untouched, and the key's text never enters the project nor any answer.
// A link to a file inside the project is still followed and rewritten in its target.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/foundation/stores/project_data.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kKeyText = "-----BEGIN OPENSSH PRIVATE KEY----- LINKED-KEY-41c7";

struct RewriteCall {
  const char* file;  // the project file the route rewrites
  const char* method;
  const char* target;
  const char* body;
};

const RewriteCall kRewrites[] = {
    {"CLAUDE.md", "POST", "/api/projects/p1/memory/sync-claude-md", "{}"},
    {".gitignore", "POST", "/api/projects/p1/mcp/docs",
     R"({"config": {"type": "http", "url": "http://127.0.0.1:9/mcp"}, "env": {"API_KEY": "v1"}})"},
    {".env", "POST", "/api/projects/p1/ports/reallocate", "{}"},
};

class LinkedProjectFiles : public ::testing::Test {
 protected:
  LinkedProjectFiles() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {}

  void make_project() const {
    std::error_code ec;
    fs::remove_all(project_, ec);
    qvtest::write_file(project_ / ".kelvory/project-meta.json", R"({"name": "p1", "runtime_services": ["backend"]})");
    qvtest::write_file(project_ / "README.md", "# p1\n");
    project_data::save_projects(ojson{{"p1", {{"name", "p1"}, {"path", project_.string()}}}});
  }

  // Every file of the project (outside its data folder), for the key's text.
  std::string project_text() const {
    std::string all;
    for (auto it = fs::recursive_directory_iterator(project_); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink()) all += qvtest::read_file(it->path());
    return all;
  }

  qvtest::TempDir root_, outside_;
  const fs::path project_ = root_.path() / "proj";
  qvtest::EnvGuard mode_guard_;
  qvtest::ShippedServer server_;
};

TEST_F(LinkedProjectFiles, ARewriteOfAFileLinkedOutIsRefusedAndCopiesNothingIn) {
  const fs::path key = outside_ / "id_ed25519";
  qvtest::write_file(key, std::string(kKeyText) + "\n");
  for (const RewriteCall& c : kRewrites) {
    SCOPED_TRACE(c.file);
    make_project();
    fs::create_symlink(key, project_ / c.file);
    const auto before = qvtest::tree_snapshot(outside_.path());
    const qvtest::HttpResponse r =
        qvtest::http_request(server_.port(), c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("指向项目之外"), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find(kKeyText), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(project_ / c.file));
    EXPECT_EQ(qvtest::tree_snapshot(outside_.path()), before);
    EXPECT_EQ(project_text().find(kKeyText), std::string::npos) << "the key's text was copied into the project";
    // Nor does a reader of the project's files get it.
    const qvtest::HttpResponse read =
        qvtest::http_get(server_.port(), std::string("/api/projects/p1/files/content?path=") + c.file);
    EXPECT_EQ(read.body.find(kKeyText), std::string::npos) << read.body.substr(0, 300);
  }
}

TEST_F(LinkedProjectFiles, AFileLinkedInsideTheProjectIsRewrittenInItsTarget) {
  for (const RewriteCall& c : kRewrites) {
    SCOPED_TRACE(c.file);
    make_project();
    const fs::path kept = project_ / "config" / (std::string("kept") + c.file);
    qvtest::write_file(kept, "# kept\n");
    fs::create_symlink(fs::path("config") / kept.filename(), project_ / c.file);
    const qvtest::HttpResponse r =
        qvtest::http_request(server_.port(), c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(fs::is_symlink(project_ / c.file));
    const std::string text = qvtest::read_file(kept);
    EXPECT_TRUE(text.starts_with("# kept\n")) << text;
    EXPECT_GT(text.size(), std::string("# kept\n").size()) << "nothing was added";
  }
}

}  // namespace
}  // namespace quorvanel
