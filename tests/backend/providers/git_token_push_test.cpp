// A push of the git service with the token of a connected account, to a smart-HTTP remote behind
// TLS on 127.0.0.1 that refuses every request without that token. A recording `git` first on PATH
// writes down each transfer child's command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "backend/app/service_wiring.h"
#include "backend/foundation/settings/config.h"
#include "backend/orchestration/git/git_connections.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/git/git_service.h"
#include "backend/providers/oauth_service.h"
#include "backend/utils/base64.h"
#include "backend/utils/child_process.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/support/build_paths.h"
#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kPushToken = "gho_PLANTED_push_token_1";

class TokenPush : public ::testing::Test {
 protected:
  TokenPush() {
    qvtest::make_git_repo(repo_);
    const auto cert = run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (tls_ / "key.pem").string(), "-out",
                                   cert_.string()},
                                  {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(cert.exit_code, 0) << cert.stderr_text;
    forwarder_.emplace(std::vector<std::string>{"python3", (qvtest::fixtures_dir() / "tls_forwarder" / "tls_forwarder.py").string(),
                                                cert_.string(), (tls_ / "key.pem").string(), std::to_string(remote_.port())});
    std::string port;
    EXPECT_EQ(forwarder_->read_line(ChildStream::kStdout, port, std::chrono::seconds(30)), ReadStatus::kLine);
    origin_ = "https://127.0.0.1:" + port;

    fs::create_directories(bin_);
    std::ofstream script(bin_ / "git");
    script << "#!/bin/sh\n"
           << "case \"$*\" in *push*|*pull*) tr '\\0' ' ' < /proc/$$/cmdline >> '" << (qvtest::home() / "cmdlines").string()
           << "'; echo >> '" << (qvtest::home() / "cmdlines").string() << "';; esac\n"
           << "exec /usr/bin/git \"$@\"\n";
    script.close();
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    reset_enriched_env_cache_for_tests();

    make_process_object<oauth_service::GitPlatformSettings>(oauth_service::GitPlatformSettings{.github_web = origin_});
    make_process_object<git_connections::GitConnectionLookup>(git_connection_lookup());
  }
  ~TokenPush() override { reset_enriched_env_cache_for_tests(); }

  void connect(const std::string& token) {
    config().modify([&](ConfigSettings& s) {
      s.git_connections = json::array({{{"id", "c0ffee01"}, {"platform", "github"}, {"username", "octo"}, {"access_token", token}}});
    });
  }

  fs::path repo_ = qvtest::home() / "repo";
  fs::path tls_ = qvtest::home();
  fs::path cert_ = qvtest::home() / "cert.pem";
  fs::path bin_ = qvtest::home() / "bin";
  qvtest::GitHttpRemote remote_{qvtest::home() / "srv", "Basic " + base64_encode(std::string("oauth2:") + kPushToken)};
  std::optional<ChildProcess> forwarder_;
  std::string origin_;
  qvtest::EnvGuard ca_{"GIT_SSL_CAINFO", (qvtest::home() / "cert.pem").string()};
  qvtest::EnvGuard path_{"PATH", (qvtest::home() / "bin").string() + ":" + std::string(std::getenv("PATH"))};
};

TEST_F(TokenPush, TheConnectedAccountsTokenReachesTheRemoteOnlyThroughTheChildsEnvironment) {
  const std::string url = origin_ + "/remote.git";
  const json refused = git_service::push_to_remote(repo_, url, "main");
  EXPECT_EQ(refused["success"], false) << "without a connection the remote refuses: " << refused;
  EXPECT_TRUE(qvtest::git_in(remote_.bare(), {"rev-parse", "--verify", "-q", "main"}, true).out.empty());

  connect("gho_PLANTED_wrong_token");
  EXPECT_EQ(git_service::push_to_remote(repo_, url, "main")["success"], false) << "another token is refused as well";

  connect(kPushToken);
  const json pushed = git_service::push_to_remote(repo_, url, "main");
  EXPECT_EQ(pushed["success"], true) << pushed;
  EXPECT_EQ(qvtest::git_in(remote_.bare(), {"rev-parse", "main"}).out, qvtest::git_in(repo_, {"rev-parse", "HEAD"}).out);

  const std::string cmdlines = qvtest::read_file(qvtest::home() / "cmdlines");
  EXPECT_NE(cmdlines.find("push"), std::string::npos) << cmdlines;
  for (const std::string& where : {cmdlines, qvtest::read_file(repo_ / ".git" / "config"), refused.dump(), pushed.dump()})
    EXPECT_EQ(where.find("PLANTED"), std::string::npos) << where;
  EXPECT_EQ(git_ops::get_remote_url(repo_, "origin"), url) << "the remote url stays plain";
}

}  // namespace
}  // namespace quorvanel
