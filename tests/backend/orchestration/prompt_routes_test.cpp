// The prompt and error routes over a real server: reading and saving the agent prompts of the
// prompts folder (the checks in their order, and the commit of a saved prompt in a real git
// repository, which takes only the prompt's own file and leaves the user's other work as it
// was), and listing and forgetting a project's model errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/app/router_mounts.h"
#include "backend/foundation/stores/error_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/orchestration/coder_prompt.h"
#include "backend/orchestration/prompt_routes.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/git_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::git_in;
using qvtest::HttpResponse;
using qvtest::read_file;
using qvtest::write_file;

// Members are built in declaration order before the constructor body runs: resources_env_ takes
// its value from resources_.path(), so resources_ must stay declared above it, as root_ must stay
// above project_. server_ is an empty optional until the body has put the project and the prompt
// in place.
class PromptRoutesTest : public ::testing::Test {
 protected:
  PromptRoutesTest() {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    write_file(resources_.path() / "prompts" / "coder.md", "old coder\n");
    // Started last, so the first request already finds the saved project, the prompt file and the
    // environment variable.
    server_.emplace();
  }
  // The server goes first, while the environment guard and both temporary folders still exist.
  ~PromptRoutesTest() override { server_.reset(); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
    qvtest::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  // For saves that must succeed. A refusal has to go through call() instead, because a status
  // other than 200 fails here. EXPECT does not stop the test, so the body is still parsed, and one
  // that is not JSON throws.
  oj save(const std::string& content, const std::string& type = "coder") {
    HttpResponse r = call("POST", "/api/projects/p1/prompts/" + type, oj{{"content", content}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return oj::parse(r.body);
  }

  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "p1";
  qvtest::TempDir resources_;
  // An optional, so that a test can point the variable at another folder with emplace, which
  // destroys the old guard before it builds the new one.
  std::optional<qvtest::EnvGuard> resources_env_{std::in_place, "KELVORY_RESOURCES_PATH", resources_.path().string()};
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(PromptRoutesTest, ReadingChecksProjectTypeAndFileInThatOrder) {
  HttpResponse ok = call("GET", "/api/projects/p1/prompts/coder");
  EXPECT_EQ(ok.status, 200);
  // ordered_json keeps the order of keys and compares it too, so this also pins the order of the
  // three fields.
  EXPECT_EQ(oj::parse(ok.body), (oj{{"project_id", "p1"}, {"type", "coder"}, {"content", "old coder\n"}}));
  // Rows that break two rules at once show the order: nope with tester has a wrong project and a
  // wrong type and gets the project's 404; p1 with tester has no tester.md either, yet gets the
  // 400 for its type.
  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"/api/projects/nope/prompts/tester", 404, "项目不存在"},
      {"/api/projects/nope/prompts/coder", 404, "项目不存在"},
      {"/api/projects/p1/prompts/tester", 400, "type 参数仅支持 initializer 或 coder"},
      {"/api/projects/p1/prompts/initializer", 404, "Prompt 文件不存在: initializer.md"},
  };
  for (const auto& [target, status, text] : refusals) {
    for (const char* method : {"GET", "POST"}) {
      HttpResponse r = call(method, target, std::string(method) == "POST" ? R"({"content":"x"})" : "");
      EXPECT_EQ(r.status, status) << method << " " << target;
      EXPECT_EQ(oj::parse(r.body)["detail"], text) << method << " " << target;
    }
  }
  // The POST to initializer carried valid content, so its 404 must have come before anything was
  // written.
  EXPECT_FALSE(fs::exists(resources_.path() / "prompts" / "initializer.md"));
}

TEST_F(PromptRoutesTest, SavingWithoutARepositoryChangesThePromptAndCommitsNothing) {
  const oj answer = save("new coder\n");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "Prompt coder updated");
  // The project folder is a plain directory here. The commit fails, but the save itself still
  // counts as a success and answers 200.
  EXPECT_EQ(answer["git_commit"]["created"], false);
  EXPECT_TRUE(answer["git_commit"]["result"].get<std::string>().starts_with("提交失败: "));
  EXPECT_EQ(answer["git_commit"]["message"], "Update coder prompt");
  EXPECT_EQ(read_coder_system_prompt(), "new coder\n") << "the next coding session reads the new text";
}

TEST_F(PromptRoutesTest, SavingCommitsOnlyThePromptAndLeavesTheUsersWorkAlone) {
  qvtest::make_git_repo(project_);
  qvtest::commit_file(project_, "res/prompts/coder.md", "old coder\n", "prompts");
  qvtest::commit_file(project_, "app.py", "v1\n", "app");
  // The server is already running, so this works only because the route looks the variable up when
  // a request comes in. From here on the prompt lies inside the project's repository.
  resources_env_.emplace("KELVORY_RESOURCES_PATH", (project_ / "res").string());
  // Three kinds of user work that a careless commit would sweep up or reset: a tracked file
  // changed but not staged, a new file already staged, and an untracked one.
  write_file(project_ / "app.py", "v2 unstaged\n");
  write_file(project_ / "staged.txt", "staged\n");
  git_in(project_, {"add", "staged.txt"});
  write_file(project_ / "untracked.txt", "mine\n");

  const oj answer = save("new coder\n");
  EXPECT_EQ(answer["git_commit"]["created"], true) << answer.dump();
  EXPECT_TRUE(answer["git_commit"]["result"].get<std::string>().starts_with("已提交: "));
  // The format prints the subject, then git adds a blank line and the changed paths. A single path
  // proves that staged.txt stayed out of the commit although it was in the index.
  EXPECT_EQ(git_in(project_, {"show", "--name-only", "--format=%s", "HEAD"}).out, "Update coder prompt\n\nres/prompts/coder.md\n");
  EXPECT_EQ(git_in(project_, {"show", "HEAD:res/prompts/coder.md"}).out, "new coder\n");
  // The first column is the index and the second the working tree: app.py is still unstaged and
  // staged.txt still staged. The prompt is missing from the list because its commit left it
  // unchanged against HEAD.
  EXPECT_EQ(git_in(project_, {"status", "--porcelain"}).out, " M app.py\nA  staged.txt\n?? untracked.txt\n");
  EXPECT_EQ(read_file(project_ / "app.py"), "v2 unstaged\n");

  const std::string head = git_in(project_, {"rev-parse", "HEAD"}).out;
  const oj same = save("new coder\n");
  EXPECT_EQ(same["git_commit"]["created"], false);
  EXPECT_EQ(git_in(project_, {"rev-parse", "HEAD"}).out, head) << "an unchanged prompt makes no commit";
}

TEST_F(PromptRoutesTest, APromptOutsideTheProjectRepositoryIsNotCommitted) {
  qvtest::make_git_repo(project_);
  write_file(project_ / "work.txt", "uncommitted\n");
  const std::string head = git_in(project_, {"rev-parse", "HEAD"}).out;
  const oj answer = save("new coder\n");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["git_commit"]["created"], false);
  // This is a repository, but the prompt lies in resources_, outside it. The prefix differs from
  // the one for a commit that failed, so a caller can tell the two apart.
  EXPECT_TRUE(answer["git_commit"]["result"].get<std::string>().starts_with("未提交: ")) << answer.dump();
  EXPECT_EQ(git_in(project_, {"rev-parse", "HEAD"}).out, head);
  EXPECT_EQ(git_in(project_, {"status", "--porcelain"}).out, "?? work.txt\n");
  EXPECT_EQ(read_file(resources_.path() / "prompts" / "coder.md"), "new coder\n");
}

// The prompts folder of a build tree may be a link into the source tree, or the file may be one:
// a save never writes through it.
TEST_F(PromptRoutesTest, APromptFolderOrFileThatIsALinkIsNotWritten) {
  const fs::path prompts = resources_.path() / "prompts";
  for (const char* linked : {"folder", "file"}) {
    SCOPED_TRACE(linked);
    qvtest::TempDir source;
    write_file(source / "coder.md", "source coder\n");
    // remove_all deletes a link itself and not what it points to. In the second round prompts is
    // still the link from the first, whose target folder went away with that round's source.
    fs::remove_all(prompts);
    if (std::string(linked) == "folder") {
      fs::create_symlink(source.path(), prompts);
    } else {
      fs::create_directories(prompts);
      fs::create_symlink(source / "coder.md", prompts / "coder.md");
    }
    HttpResponse r = call("POST", "/api/projects/p1/prompts/coder", oj{{"content", "forged\n"}}.dump());
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(oj::parse(r.body)["detail"].get<std::string>().find("是链接"), std::string::npos) << r.body;
    EXPECT_EQ(read_file(source / "coder.md"), "source coder\n");
    EXPECT_EQ(call("GET", "/api/projects/p1/prompts/coder").status, 200) << "reading still follows it";
  }
}

TEST_F(PromptRoutesTest, ErrorsAreListedOldestFirstAndForgotten) {
  // p9 is not among the saved projects; the error routes answer for it all the same, and the
  // DELETE for an id without errors below also returns ok.
  push_error("p9", "dev", "rate_limit", "first");
  push_error("p9", "dev", "invalid_key", "second", "raw", 2);
  const oj listed = oj::parse(call("GET", "/api/projects/p9/errors").body)["errors"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["message"], "first");
  EXPECT_EQ(listed[1]["error_type"], "invalid_key");
  EXPECT_EQ(listed[1]["retried"], 2);
  EXPECT_EQ(oj::parse(call("DELETE", "/api/projects/p9/errors").body), (oj{{"ok", true}}));
  EXPECT_EQ(oj::parse(call("GET", "/api/projects/p9/errors").body), (oj{{"errors", oj::array()}}));
  EXPECT_EQ(oj::parse(call("DELETE", "/api/projects/never/errors").body), (oj{{"ok", true}}));
}

}  // namespace
}  // namespace quorvanel
