// Pushes and pulls: a bare remote served over smart HTTP on 127.0.0.1 by git's own
// http-backend, a stalled remote that never answers, and a recording `git` in front of the
// real one that shows what each transfer child got on its command line and in its
// environment.
#include <gtest/gtest.h>

#include <fstream>

#include "backend/orchestration/git/git_connections.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/git/git_service.h"
#include "backend/utils/process_object.h"
#include "backend/utils/base64.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel::git_ops {
namespace {

namespace fs = std::filesystem;
using qvtest::git_in;

class GitTransfer : public ::testing::Test {
 protected:
  GitTransfer() { qvtest::make_git_repo(repo_); }
  ~GitTransfer() override { set_transfer_timeout_for_tests(std::chrono::seconds(120)); }
  fs::path repo_ = qvtest::home() / "repo";
};

TEST_F(GitTransfer, PushAndPullThroughASmartHttpRemote) {
  qvtest::GitHttpRemote remote(qvtest::home() / "srv");
  ASSERT_TRUE(add_remote(repo_, "origin", remote.url()).first);
  EXPECT_EQ(git_push(repo_, "origin", "main"), GitResult(true, "成功推送到 origin/main"));
  EXPECT_EQ(git_in(remote.bare(), {"rev-parse", "main"}).out, git_in(repo_, {"rev-parse", "HEAD"}).out);

  const fs::path other = qvtest::home() / "other";
  git_in(qvtest::home(), {"clone", "-q", remote.url(), other.string()});
  git_in(other, {"config", "user.name", "Other"});
  git_in(other, {"config", "user.email", "other@example.test"});
  qvtest::commit_file(other, "from-other.txt", "x\n");
  git_in(other, {"push", "-q", "origin", "main"});

  EXPECT_EQ(git_pull(repo_, "origin", std::nullopt), GitResult(true, "成功从 origin/main 拉取")) << "the current branch";
  EXPECT_TRUE(fs::exists(repo_ / "from-other.txt"));

  qvtest::commit_file(other, "again.txt", "x\n");
  git_in(other, {"push", "-q", "origin", "main"});
  qvtest::commit_file(repo_, "diverged.txt", "x\n");
  const GitResult rejected = git_push(repo_, "origin", "main");
  EXPECT_FALSE(rejected.first);
  EXPECT_TRUE(rejected.second.starts_with("推送失败: ")) << rejected.second;
  EXPECT_NE(rejected.second.find("rejected"), std::string::npos) << rejected.second;
}

TEST_F(GitTransfer, NamesThatGitWouldReadAsForceOrDeleteAreRefused) {
  qvtest::GitHttpRemote remote(qvtest::home() / "srv");
  ASSERT_TRUE(add_remote(repo_, "origin", remote.url()).first);
  ASSERT_TRUE(git_push(repo_, "origin", "main").first);
  for (const char* branch : {"+main", ":main", "main:other", "-f", "a b"}) {
    EXPECT_EQ(git_push(repo_, "origin", std::string(branch), false), GitResult(false, "分支名无效")) << branch;
    EXPECT_EQ(git_pull(repo_, "origin", std::string(branch)), GitResult(false, "分支名无效")) << branch;
  }
  EXPECT_EQ(git_in(remote.bare(), {"branch", "--list"}).out, "* main\n") << "the remote branch is still there";
  EXPECT_EQ(git_push(repo_, "-origin", "main"), GitResult(false, "远程仓库 -origin 不存在"));
  EXPECT_EQ(git_pull(repo_, "nowhere", "main"), GitResult(false, "远程仓库 nowhere 不存在"));
}

TEST_F(GitTransfer, AStalledRemoteIsGivenUpAtTheTimeOut) {
  qvtest::LocalHttpServer stalled([](const qvtest::SeenRequest&) { return qvtest::Reply{.hang = true}; });
  ASSERT_TRUE(add_remote(repo_, "origin", stalled.url("/r.git")).first);
  set_transfer_timeout_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(git_push(repo_, "origin", "main"), GitResult(false, "推送超时"));
  EXPECT_EQ(git_pull_with_token(repo_, "origin", "main", "tok", "github"), GitResult(false, "拉取超时"));
}

// A `git` first on PATH that writes down its arguments and the credential settings of its
// environment, prints what a git that shows its url would, and hands over to the real git.
class RecordingGit : public GitTransfer {
 protected:
  RecordingGit() {
    fs::create_directories(bin_);
    const std::string real = git_in(repo_, {"--exec-path"}).out;
    std::ofstream script(bin_ / "git");
    script << "#!/bin/sh\n"
           << "case \"$*\" in *push*|*pull*) ;; *) exec /usr/bin/git \"$@\";; esac\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << (log_ / "args").string() << "'\n"
           << "printf '%s|%s|%s|%s\\n' \"$GIT_CONFIG_COUNT\" \"$GIT_CONFIG_KEY_0\" \"$GIT_CONFIG_VALUE_0\" \"$GIT_TERMINAL_PROMPT\" >> '"
           << (log_ / "env").string() << "'\n"
           << "tr '\\0' ' ' < /proc/$$/cmdline >> '" << (log_ / "cmdline").string() << "'\n"
           << "echo \"remote url https://oauth2:$SHOWN_TOKEN@example.test/\" >&2\n"
           << "exec /usr/bin/git \"$@\"\n";
    script.close();
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    fs::create_directories(log_);
    reset_enriched_env_cache_for_tests();
  }
  ~RecordingGit() override { reset_enriched_env_cache_for_tests(); }
  std::string logged(const char* name) { return fs::exists(log_ / name) ? qvtest::read_file(log_ / name) : ""; }

  fs::path bin_ = qvtest::home() / "bin";
  fs::path log_ = qvtest::home() / "log";
  qvtest::EnvGuard path_{"PATH", (qvtest::home() / "bin").string() + ":" + std::string(std::getenv("PATH"))};
};

TEST_F(RecordingGit, TheTokenTravelsInTheChildsEnvironmentForItsOwnOriginOnly) {
  // Nothing listens there: the push fails once the credentials were set.
  const std::string origin = "https://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/";
  ASSERT_TRUE(add_remote(repo_, "origin", origin + "team/repo.git").first);
  qvtest::EnvGuard shown("SHOWN_TOKEN", "s3cret-token");
  const GitResult r = git_push_with_token(repo_, "origin", "main", "s3cret-token", "gitee", "alice", true);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.find("s3cret-token"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("oauth2:***@example.test"), std::string::npos) << "output that shows the token is masked: " << r.second;
  EXPECT_EQ(logged("args").find("s3cret-token"), std::string::npos);
  EXPECT_EQ(logged("cmdline").find("s3cret-token"), std::string::npos) << logged("cmdline");
  EXPECT_NE(logged("args").find("--force\norigin\nrefs/heads/main:refs/heads/main\n"), std::string::npos) << logged("args");
  EXPECT_EQ(logged("env"), "1|http." + origin + ".extraHeader|Authorization: Basic " + base64_encode("alice:s3cret-token") + "|0\n");
  EXPECT_EQ(get_remote_url(repo_, "origin"), origin + "team/repo.git") << "the configured url stays plain";
}

TEST_F(RecordingGit, APushOfTheServiceTakesTheConnectedAccountsToken) {
  make_process_object<git_connections::GitConnectionLookup>(git_connections::GitConnectionLookup{
      .find_token_for_url = [](const std::string&) {
        return std::optional<git_connections::GitToken>({.token = "acc-token", .platform = "github", .username = "bob"});
      },
      .get_connection_for_url = {}});
  const std::string url = "https://old:pw@127.0.0.1:" + std::to_string(qvtest::free_port()) + "/x.git";
  qvtest::EnvGuard shown("SHOWN_TOKEN", "acc-token");
  const nlohmann::json r = git_service::push_to_remote(repo_, url, "main");
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("推送失败: ")) << r;
  EXPECT_EQ(r.dump().find("acc-token"), std::string::npos) << r;
  EXPECT_NE(logged("env").find("Authorization: Basic " + base64_encode("oauth2:acc-token")), std::string::npos) << logged("env");
  EXPECT_EQ(logged("cmdline").find("acc-token"), std::string::npos);
  EXPECT_EQ(get_remote_url(repo_, "origin"), url) << "origin was added with the given url, no token in it";
}

TEST_F(RecordingGit, APlainHttpRemoteGetsNoToken) {
  qvtest::GitHttpRemote remote(qvtest::home() / "srv");
  ASSERT_TRUE(add_remote(repo_, "origin", remote.url()).first);
  EXPECT_EQ(git_push_with_token(repo_, "origin", std::nullopt, "tok", "github"), GitResult(true, "成功推送到 origin/main"));
  EXPECT_EQ(logged("env"), "|||0\n") << "one transfer child, without credentials";
  for (const auto& req : remote.requests()) EXPECT_EQ(req.header("Authorization"), "") << req.target;
}

}  // namespace
}  // namespace quorvanel::git_ops
