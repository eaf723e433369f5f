/*
 * Runs the installed git as a child process, both for the commands a test issues and for the CGI
 * program that answers HTTP requests. The remote's handler checks the Authorization header, turns
 * the request into CGI variables and parses the program's output back into a Reply. The bare
 * repository on disk is the only state that passes from one request to the next, so a push shows
 * up in a later fetch.
 */
#include "tests/support/git_fixture.h"

#include <gtest/gtest.h>

#include "backend/utils/child_process.h"
#include "tests/support/test_support.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

// Starts from the current environment, so PATH and the test's HOME still apply. System-wide git
// config is ignored, and a missing credential makes git fail instead of waiting at a prompt.
quorvanel::Environment git_fixture_env() {
  quorvanel::Environment env = quorvanel::current_environment();
  env["LC_ALL"] = "C";
  env["GIT_AUTHOR_NAME"] = "Test Author";
  env["GIT_AUTHOR_EMAIL"] = "author@example.test";
  env["GIT_COMMITTER_NAME"] = "Test Author";
  env["GIT_COMMITTER_EMAIL"] = "author@example.test";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_TERMINAL_PROMPT"] = "0";
  return env;
}

// One CGI run of git http-backend for a request.
Reply git_http_backend(const fs::path& root, const SeenRequest& req) {
  quorvanel::Environment env = git_fixture_env();
  const size_t q = req.target.find('?');
  env["GIT_PROJECT_ROOT"] = root.string();
  env["GIT_HTTP_EXPORT_ALL"] = "1";
  env["REQUEST_METHOD"] = req.method;
  // "/remote.git/info/refs?service=git-upload-pack" gives PATH_INFO "/remote.git/info/refs" and
  // QUERY_STRING "service=git-upload-pack". Without a '?', q is npos and substr keeps the whole
  // target.
  env["PATH_INFO"] = req.target.substr(0, q);
  env["QUERY_STRING"] = q == std::string::npos ? "" : req.target.substr(q + 1);
  env["CONTENT_TYPE"] = req.header("Content-Type");
  env["CONTENT_LENGTH"] = std::to_string(req.body.size());
  env["REMOTE_ADDR"] = "127.0.0.1";
  // git may gzip a request body, and http-backend inflates it only when this variable names the
  // encoding.
  if (!req.header("Content-Encoding").empty()) env["HTTP_CONTENT_ENCODING"] = req.header("Content-Encoding");
  if (!req.header("Git-Protocol").empty()) env["GIT_PROTOCOL"] = req.header("Git-Protocol");
  auto r = quorvanel::run_command({"git", "http-backend"},
                                  {.env = env, .timeout = std::chrono::seconds(60), .input = req.body});
  Reply reply;
  const std::string& out = r.stdout_text;
  size_t end = out.find("\r\n\r\n");
  size_t sep = 4;
  if (end == std::string::npos) {
    end = out.find("\n\n");
    sep = 2;
  }
  // Output without a blank line after the headers is no CGI answer, so git's error text becomes
  // the body of a 500.
  if (end == std::string::npos) return Reply{.status = 500, .body = r.stderr_text};
  const std::string head = out.substr(0, end);
  reply.body = out.substr(end + sep);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t e = head.find('\n', pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = e + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // CGI sends the status as a header: stoi reads 404 from "404 Not Found". Without one, Reply's
    // default of 200 stands. Content-Length is dropped because LocalHttpServer writes its own.
    if (name == "Status") reply.status = std::stoi(value);
    else if (name != "Content-Length") reply.headers.emplace_back(name, value);
  }
  return reply;
}

}  // namespace

GitOutput git_in(const fs::path& dir, const std::vector<std::string>& args, bool may_fail) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = quorvanel::run_command(argv, {.env = git_fixture_env(), .cwd = dir, .timeout = std::chrono::seconds(60)});
  if (!may_fail) {
    EXPECT_EQ(r.exit_code, 0) << "git " << args.front() << ": " << r.stderr_text;
  }
  return {r.exit_code, r.stdout_text, r.stderr_text};
}

void make_git_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  // The identity is also stored in the repository, for git runs there that do not use
  // git_fixture_env().
  git_in(dir, {"config", "user.name", "Test Author"});
  git_in(dir, {"config", "user.email", "author@example.test"});
  commit_file(dir, "README.md", "hello\n", "first");
}

void commit_file(const fs::path& dir, const std::string& path, const std::string& content, const std::string& message) {
  fs::create_directories((dir / path).parent_path());
  write_file(dir / path, content);
  git_in(dir, {"add", "--", path});
  // git commit exits non-zero when nothing changed, so committing the same content to a path twice
  // fails the test.
  git_in(dir, {"commit", "-q", "-m", message});
}

GitHttpRemote::GitHttpRemote(const fs::path& root, std::string required_authorization) : root_(root), bare_(root / "remote.git") {
  fs::create_directories(root_);
  git_in(root_, {"init", "-q", "--bare", "-b", "main", bare_.string()});
  // Without this setting http-backend refuses pushes from clients it has no REMOTE_USER for.
  git_in(bare_, {"config", "http.receivepack", "true"});
  // The handler runs on the server's threads and holds its own copies of the root and the expected
  // header value.
  server_ = std::make_unique<LocalHttpServer>([root = root_, auth = std::move(required_authorization)](const SeenRequest& req) {
    if (!auth.empty() && req.header("Authorization") != auth)
      return Reply{.status = 401, .body = "Authentication required\n", .headers = {{"WWW-Authenticate", "Basic realm=\"git\""}}};
    return git_http_backend(root, req);
  });
}

std::string GitHttpRemote::url() const { return server_->url("/remote.git"); }

}  // namespace qvtest
