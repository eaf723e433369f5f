// The git routes over a real server, mounted as the application mounts them: the unknown
// project, the status with plain remote urls and the matching platform connection, the
// pre-push check, pushes and pulls through a smart-HTTP remote, the working-tree routes and
// their scopes, and the proposed commit message with and without a provider (a loopback fake
// vendor). Remote clients are played through the header x-git-peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/app/router_mounts.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/orchestration/git/git_branch_routes.h"
#include "backend/orchestration/git/git_connections.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/git/git_routes.h"
#include "backend/utils/process_object.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/local_http_server.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qvtest::git_in;
using qvtest::HeaderList;
using qvtest::HttpResponse;

class GitRoutes : public ::testing::Test {
 protected:
  GitRoutes() {
    qvtest::make_git_repo(repo_);
    git_ops::ensure_gitignore(repo_);
    git_in(repo_, {"add", ".gitignore"});
    git_in(repo_, {"commit", "-q", "-m", "ignore"});
    project_data::save_projects(nlohmann::ordered_json{{"p1", {{"name", "P"}, {"path", repo_.string()}}}});
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-git-peer"); });
  }
  ~GitRoutes() override { server_.reset(); }

  json call(const std::string& method, const std::string& target, const json& body = nullptr, HeaderList headers = {}) {
    HttpResponse r = raw(method, target, body, std::move(headers));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body);
  }
  HttpResponse raw(const std::string& method, const std::string& target, const json& body = nullptr, HeaderList headers = {}) {
    std::string text;
    if (!body.is_null()) {
      text = body.dump();
      headers.emplace_back("Content-Type", "application/json");
    }
    return qvtest::http_request(server_->port(), method, target, headers, text);
  }
  HeaderList remote_with(const std::string& scope) {
    return {{"x-git-peer", "10.0.0.9"}, {"Authorization", "Bearer " + qvtest::issue_bridge_token("htk_git_" + scope, scope)}};
  }

  fs::path repo_ = qvtest::home() / "repo";
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(GitRoutes, AnUnknownProjectIsAnsweredWithHttp200) {
  EXPECT_EQ(call("GET", "/api/projects/nope/git-status"), json({{"error", "项目不存在"}}));
  EXPECT_EQ(call("POST", "/api/projects/nope/git-commit", {{"message", "m"}}), json({{"error", "项目不存在"}}));
  EXPECT_EQ(call("GET", "/api/projects/nope/branches"), json({{"ok", false}, {"error", "项目不存在"}}));
}

TEST_F(GitRoutes, StatusShowsPlainRemoteUrlsAndTheMatchingConnection) {
  make_process_object<git_connections::GitConnectionLookup>(git_connections::GitConnectionLookup{
      .find_token_for_url = {},
      .get_connection_for_url = [](const std::string& url) -> json {
        if (url.find("example.test") == std::string::npos) return nullptr;
        return {{"id", "acc1"}, {"platform", "gitlab"}, {"username", "alice"}, {"avatar_url", ""}, {"token", "leak"}};
      }});
  ASSERT_TRUE(git_ops::add_remote(repo_, "mirror", "https://other.test/x.git").first);
  ASSERT_TRUE(git_ops::add_remote(repo_, "origin", "https://oauth2:s3cret@example.test/team/x.git").first);
  const json status = call("GET", "/api/projects/p1/git-status");
  EXPECT_EQ(status["is_git_repo"], true);
  EXPECT_EQ(status["current_branch"], "main");
  EXPECT_EQ(status["remotes"], json::parse(R"([{"name": "mirror", "url": "https://other.test/x.git"},
                                              {"name": "origin", "url": "https://example.test/team/x.git"}])"));
  EXPECT_EQ(status["has_uncommitted_changes"], false);
  EXPECT_EQ(status["last_commit"]["message"], "ignore");
  EXPECT_EQ(status["oauth_connection"], json({{"id", "acc1"}, {"platform", "gitlab"}, {"username", "alice"}, {"avatar_url", ""}}));
  EXPECT_EQ(call("GET", "/api/projects/p1/git-pre-push-check")["remotes"][1]["url"], "https://example.test/team/x.git");

  fs::remove_all(repo_ / ".git");
  EXPECT_EQ(call("GET", "/api/projects/p1/git-status"),
            json({{"is_git_repo", false}, {"message", "该项目尚未初始化 Git 仓库"}, {"guide", "可以在项目目录下执行: git init"}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/git-add-all")["ok"], false);
}

TEST_F(GitRoutes, PrePushCheckRefusesChangesThenMissingRemotes) {
  qvtest::write_file(repo_ / "untracked.txt", "x");
  EXPECT_EQ(call("GET", "/api/projects/p1/git-pre-push-check"), json({{"ok", false}, {"error", "存在未提交的更改，请先提交后再推送"}}));
  fs::remove(repo_ / "untracked.txt");
  EXPECT_EQ(call("GET", "/api/projects/p1/git-pre-push-check"), json({{"ok", false}, {"error", "未配置远程仓库，请先添加 remote"}}));
}

TEST_F(GitRoutes, PushAddsOriginFromTheBodyAndPullTakesTheCurrentBranch) {
  qvtest::GitHttpRemote remote(qvtest::home() / "srv");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-push", json::object()),
            json({{"success", false}, {"error", "未配置远程仓库"},
                  {"guide", "请提供 remote_url 参数，或先在项目目录下执行: git remote add origin <url>"}}));
  std::string with_user = remote.url();
  with_user.insert(7, "user:pw@");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-push", {{"remote_url", with_user}}),
            json({{"success", true}, {"message", "推送成功"}, {"branch", "main"}, {"remote_url", remote.url()}}));
  EXPECT_EQ(git_ops::get_remote_url(repo_, "origin"), with_user);

  git_in(repo_, {"switch", "-q", "-c", "dev"});
  EXPECT_EQ(call("POST", "/api/projects/p1/git-push", {{"branch", "dev"}})["success"], true);
  const fs::path other = qvtest::home() / "other";
  git_in(qvtest::home(), {"clone", "-q", "-b", "dev", remote.url(), other.string()});
  qvtest::commit_file(other, "theirs.txt", "x\n");
  git_in(other, {"push", "-q", "origin", "dev"});
  EXPECT_EQ(call("POST", "/api/projects/p1/git-pull", json::object()),
            json({{"success", true}, {"message", "成功从 origin/dev 拉取"}, {"branch", "dev"}}));
  EXPECT_TRUE(fs::exists(repo_ / "theirs.txt"));

  qvtest::commit_file(other, "more.txt", "x\n");
  git_in(other, {"push", "-q", "origin", "dev"});
  qvtest::commit_file(repo_, "mine.txt", "x\n");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-push", {{"branch", "dev"}}),
            json({{"success", false}, {"error", "推送被拒绝"}, {"guide", "可能是远程分支有新的提交，请先执行 git pull"}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/git-pull", {{"remote", "nowhere"}}),
            json({{"success", false}, {"error", "远程仓库 nowhere 不存在"}}));
}

TEST_F(GitRoutes, WorkingTreeRoutesAndTheirScopes) {
  qvtest::write_file(repo_ / "a.txt", "a\n");
  EXPECT_EQ(raw("POST", "/api/projects/p1/git-add", {{"path", "a.txt"}}, remote_with("read")).status, 403);
  EXPECT_EQ(call("GET", "/api/projects/p1/git-diff", nullptr, remote_with("read"))["untracked"], json::array({"a.txt"}));
  const HeaderList operate = remote_with("operate");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-add", {{"path", "a.txt"}}, operate), json({{"ok", true}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/git-unstage", {{"path", "a.txt"}}, operate), json({{"ok", true}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/git-add-all", nullptr, operate), json({{"ok", true}}));
  const json committed = call("POST", "/api/projects/p1/git-commit", {{"message", "add a"}}, operate);
  EXPECT_TRUE(committed["result"].get<std::string>().starts_with("已提交: ")) << committed;
  EXPECT_EQ(raw("POST", "/api/projects/p1/git-commit", json::object()).status, 422);
  const json log = call("GET", "/api/projects/p1/git-log?count=2");
  ASSERT_EQ(log["commits"].size(), 2u);
  EXPECT_EQ(log["commits"][0]["message"], "add a");

  qvtest::write_file(repo_ / "a.txt", "changed\n");
  EXPECT_EQ(raw("POST", "/api/projects/p1/git-discard", {{"path", "a.txt"}}, operate).status, 403);
  EXPECT_EQ(raw("POST", "/api/projects/p1/git-discard-all", nullptr, operate).status, 403);
  EXPECT_EQ(call("POST", "/api/projects/p1/git-discard", {{"path", "a.txt"}}, remote_with("dangerous")), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "a.txt"), "a\n");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-discard", {{"path", "../x"}}), json({{"ok", false}, {"error", "非法路径"}}));
}

// The single-file discard never discards more than its one file: a folder, the project itself or
// a wildcard are no file of the project.
TEST_F(GitRoutes, DiscardingOneFileNeverDiscardsMore) {
  qvtest::write_file(repo_ / "a.txt", "a\n");
  qvtest::write_file(repo_ / "sub/b.txt", "b\n");
  call("POST", "/api/projects/p1/git-add-all", nullptr);
  call("POST", "/api/projects/p1/git-commit", {{"message", "files"}});
  qvtest::write_file(repo_ / "a.txt", "kept a\n");
  qvtest::write_file(repo_ / "sub/b.txt", "kept b\n");
  for (const char* path : {".", "./", "sub", "sub/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("POST", "/api/projects/p1/git-discard", {{"path", path}}),
              json({{"ok", false}, {"error", "只能撤销单个文件"}}));
  }
  EXPECT_EQ(call("POST", "/api/projects/p1/git-discard", {{"path", "*.txt"}})["ok"], false);
  EXPECT_EQ(qvtest::read_file(repo_ / "a.txt"), "kept a\n");
  EXPECT_EQ(qvtest::read_file(repo_ / "sub/b.txt"), "kept b\n");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-discard", {{"path", "sub/b.txt"}}), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "sub/b.txt"), "b\n");
  EXPECT_EQ(qvtest::read_file(repo_ / "a.txt"), "kept a\n");
}

TEST_F(GitRoutes, BranchRoutesAndTheirScopes) {
  EXPECT_EQ(raw("POST", "/api/projects/p1/branches/create", {{"name", "x"}}, remote_with("read")).status, 403);
  EXPECT_EQ(call("GET", "/api/projects/p1/branches", nullptr, remote_with("read"))["current"], "main");
  const HeaderList operate = remote_with("operate");
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/create", {{"name", "Fix login bug!"}}, operate),
            json({{"ok", true}, {"branch", "Fix-login-bug"}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/switch", {{"name", "main"}}, operate), json({{"ok", true}, {"branch", "main"}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/merge", {{"source", "Fix-login-bug"}}, operate)["ok"], true);
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/delete-batch", {{"names", {"main", "Fix-login-bug"}}}, operate)["results"],
            json::parse(R"([{"name": "main", "ok": false, "error": "受保护分支"}, {"name": "Fix-login-bug", "ok": true}])"));
  EXPECT_EQ(call("GET", "/api/projects/p1/branches/conflicts"), json({{"ok", true}, {"files", json::array()}}));
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/delete", {{"name", "main"}}, operate),
            json({{"ok", false}, {"error", "不能删除当前所在分支"}}));
  EXPECT_EQ(raw("POST", "/api/projects/p1/branches/resolve-conflict", json::object(), operate).status, 422);
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/abort-merge", nullptr, operate)["ok"], false) << "no merge in progress";
  EXPECT_EQ(call("POST", "/api/projects/p1/branches/ai-merge", {{"file_path", "README.md"}}, operate),
            json({{"ok", false}, {"error", "无法读取冲突文件内容"}}));
}

TEST_F(GitRoutes, TheCommitMessageComesFromTheProviderOrTheFallback) {
  EXPECT_EQ(call("POST", "/api/projects/p1/git-generate-message"), json({{"message", "无改动"}}));
  qvtest::write_file(repo_ / "README.md", "changed\n");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-generate-message"), json({{"message", "modified: README.md"}})) << "no provider";

  qvtest::LocalHttpServer vendor([](const qvtest::SeenRequest&) {
    return qvtest::Reply{.body = R"({"content": [{"type": "text", "text": "  更新说明文档  "}], "stop_reason": "end_turn"})"};
  });
  qvtest::use_provider("claude", vendor.url(""), "sk-ant-key");
  for (int i = 0; i < 30; ++i) qvtest::write_file(repo_ / ("f" + std::to_string(100 + i) + ".txt"), "x");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-generate-message"), json({{"message", "更新说明文档"}}));
  ASSERT_EQ(vendor.request_count(), 1u);
  const auto seen = vendor.requests()[0];
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), "sk-ant-key");
  const json sent = json::parse(seen.body);
  EXPECT_EQ(sent["max_tokens"], 100);
  const std::string prompt = sent["messages"][0]["content"];
  EXPECT_NE(prompt.find("modified: README.md\nnew: f100.txt"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("new: f128.txt"), std::string::npos);
  EXPECT_EQ(prompt.find("new: f129.txt"), std::string::npos) << "31 changes, 30 listed";

  qvtest::use_provider("mystery", vendor.url(""), "k");
  EXPECT_EQ(call("POST", "/api/projects/p1/git-generate-message"), json({{"message", "更新了 31 个文件"}}));
  EXPECT_EQ(vendor.request_count(), 1u) << "an unsupported type is not called";
}

}  // namespace
}  // namespace quorvanel
