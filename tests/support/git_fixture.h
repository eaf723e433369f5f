// tests/support/git_fixture.h: git repositories for tests: the real `git` program run in a
// folder, a repository with a first commit, and a bare remote served over smart HTTP on
// 127.0.0.1 by git's own `git http-backend` behind a LocalHttpServer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/local_http_server.h"

namespace qvtest {

struct GitOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// `git <args>` in `dir` with a fixed identity and LC_ALL=C; fails the test on a non-zero exit
// unless `may_fail`.
GitOutput git_in(const std::filesystem::path& dir, const std::vector<std::string>& args, bool may_fail = false);

// A repository on branch "main" with one commit of README.md ("hello\n").
void make_git_repo(const std::filesystem::path& dir);

// Writes the file (creating folders) and commits it with `message`.
void commit_file(const std::filesystem::path& dir, const std::string& path, const std::string& content,
                 const std::string& message = "change");

// A bare repository "remote.git" in `root` served as http://127.0.0.1:<port>/remote.git, pushes
// allowed; with `required_authorization`, only to requests whose Authorization header is exactly
// that (others get 401 and a Basic challenge, as a platform answers). requests() are those of
// the server.
class GitHttpRemote {
 public:
  explicit GitHttpRemote(const std::filesystem::path& root, std::string required_authorization = "");
  int port() const { return server_->port(); }
  std::string url() const;
  const std::filesystem::path& bare() const { return bare_; }
  std::vector<SeenRequest> requests() const { return server_->requests(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path bare_;
  std::unique_ptr<LocalHttpServer> server_;
};

}  // namespace qvtest
