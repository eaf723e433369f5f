// The global and project skills routes over a real server, mounted as the application mounts
// them: the merged list and its one precedence for reads, exports and saves, name checks,
// staged archive and folder imports with their limits, the scopes of bridge tokens, commits in
// real git repositories that name only the skill's paths, and the AI creation with the fake
// agent tool (its working folder and tools). Remote clients are played through the header
// x-skills-peer, which a test layer turns into the client address before the guards run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "backend/foundation/requests/auth.h"
#include "backend/skills/project_skills_routes.h"
#include "backend/skills/skills_routes.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/app/router_mounts.h"
#include "backend/app/startup_sequence.h"
#include "backend/workspace/agent_update_metadata.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/child_process.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/zip_writer.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/outside_links.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HeaderList;
using qvtest::HttpResponse;
using qvtest::read_file;
using qvtest::write_file;

// One uploaded file. For folder imports `filename` carries the path relative to the chosen folder,
// which the route turns into a place below the skill.
struct Part {
  std::string field;
  std::string filename;
  std::string data;
};

// Every part goes out as a file part under the boundary SkB, which upload() repeats in its header.
// File names are not escaped here, so a test that wants a backslash must write the quoted-string
// escape itself.
std::string skills_multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts)
    body += "--SkB\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  return body + "--SkB--\r\n";
}

// Runs git in `dir` and returns its output with the final newline, which is why commit messages
// are compared with "\n" at the end. A non-zero exit marks the test as failed, but the test goes
// on.
std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_command(argv, {.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// The identity is set in the repository itself, so commits work without any git settings in the
// home folder. The first commit gives later commits a HEAD to build on and makes tracked.txt a
// file git knows.
void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git_in(dir, {"init", "-q"});
  git_in(dir, {"config", "user.email", "dev@example.test"});
  git_in(dir, {"config", "user.name", "Dev"});
  write_file(dir / "tracked.txt", "v1");
  git_in(dir, {"add", "tracked.txt"});
  git_in(dir, {"commit", "-q", "-m", "initial"});
}

// The user's own work in the repository that no skill commit may take: a staged new file and
// a changed tracked file.
void leave_user_work(const fs::path& dir) {
  write_file(dir / "staged.txt", "mine");
  git_in(dir, {"add", "staged.txt"});
  // Changed but not added, so the porcelain status shows it as " M" in the second column, while
  // the staged file shows "A " in the first.
  write_file(dir / "tracked.txt", "v2");
}

// Splits at newlines, drops empty lines and keeps a last line without a newline: "a\n\nb" gives
// "a" and "b". Leading spaces stay, which the " M" status lines depend on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// It already has front matter, so an import has none to add. The inner name "x" need not match the
// name the skill is imported under.
const std::string kSkillText = "---\nname: \"x\"\ndescription: \"d\"\n---\nbody\n";

// Sets up built-in skills, a registered project p1, two bridge tokens and a server for each test.
// The server starts last, once the folders, the environment value, the tokens and the project list
// are in place.
class SkillsRoutesTest : public ::testing::Test {
 protected:
  SkillsRoutesTest() {
    // The description continues on an indented second line, and the list must join the two as
    // "Built-in A more".
    write_file(builtin_ / "builtin-a/SKILL.md", "---\ndescription: Built-in A\n  more\n---\nbuilt-in a\n");
    // The name "shared" is used again for a global skill in several tests, to show which of the
    // two copies a route takes.
    write_file(builtin_ / "shared/SKILL.md", "---\ndescription: built-in shared\n---\nbuilt-in shared\n");
    write_file(builtin_ / "skill-creator/SKILL.md", "---\nname: skill-creator\ndescription: c\n---\nhow to write skills\n");
    // Each pair holds a scope and a pointer to the member that receives its token.
    for (const auto& [scope, token] : {std::pair{"operate", &operate_token_}, {"dangerous", &dangerous_token_}}) {
      *token = qvtest::issue_bridge_token(std::string("htk_") + scope, scope);
    }
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-skills-peer"); });
  }
  // Stops the server while the folders and the environment value it uses still exist.
  ~SkillsRoutesTest() override { server_.reset(); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    // JSON bodies are recognised by their first character. A multipart body starts with "--", so
    // it keeps only the Content-Type that upload() set.
    if (!body.empty() && (body[0] == '{' || body[0] == '[')) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  HttpResponse upload(const std::string& target, const std::vector<Part>& parts, HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=SkB");
    return call("POST", target, skills_multipart(parts), headers);
  }
  HttpResponse upload_zip(const std::string& target, const std::vector<ZipMember>& members, HeaderList headers = {}) {
    return upload(target, {{"file", "s.skill", make_zip_archive(members)}}, std::move(headers));
  }
  // Headers of a caller on another machine. Without x-skills-peer a request counts as local and
  // needs no token.
  static HeaderList remote(const std::string& token) {
    return {{"x-skills-peer", "10.0.0.7"}, {"Authorization", "Bearer " + token}};
  }
  static oj json_of(const HttpResponse& r) { return oj::parse(r.body); }
  // The routes' own refusals carry a string here, while validation errors (422) carry an array,
  // which is returned as JSON text.
  static std::string detail(const HttpResponse& r) {
    oj j = json_of(r);
    return j["detail"].is_string() ? j["detail"].get<std::string>() : j["detail"].dump();
  }
  static fs::path global() { return global_agent_store::global_skills_dir(); }
  fs::path project_skills() const { return project_ / ".kelvory/agent/skills"; }

  // Waits for a creation task to finish; its last record.
  oj wait_task(const std::string& target) {
    // Filled through the reference on each poll, so the last answer is returned even when the wait
    // runs out and fails the test. An answer without a status also ends the wait.
    oj record;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
          record = json_of(call("GET", target));
          return record.value("status", "") != "running";
        },
        std::chrono::seconds(20)));
    return record;
  }

  // The order of these members matters: each path is built from the ones above it, and the
  // environment value needs `resources_`. They are destroyed in reverse, so the root folder goes
  // last.
  qvtest::TempDir root_;
  fs::path resources_ = root_.path() / "res";
  fs::path builtin_ = resources_ / "platform-skills";
  fs::path project_ = root_.path() / "proj";
  qvtest::EnvGuard resources_env_{"KELVORY_RESOURCES_PATH", resources_.string()};
  std::string operate_token_;
  std::string dangerous_token_;
  // Optional, so that the start can wait until the end of the constructor's body.
  std::optional<qvtest::ShippedServer> server_;
};

// ---- global skills ----

TEST_F(SkillsRoutesTest, ListReadExportAndSaveMeetTheSameCopy) {
  write_file(global() / "shared/SKILL.md", "---\ndescription: global shared\n---\nglobal shared\n");
  // A global folder without SKILL.md is still listed, with has_content false. A plugin folder
  // without one, such as no-skill-md below, is not.
  fs::create_directories(global() / "empty");
  const fs::path plugin = root_.path() / "plugin";
  write_file(plugin / "skills/review/SKILL.md", "---\ndescription: Reviews\n---\nreview\n");
  fs::create_directories(plugin / "skills/no-skill-md");
  // The first install path doesn't exist and must be passed over in favour of the second. The key
  // "tools@market" gives the prefix in "tools:review": the part before the "@".
  write_file(home_dir() / ".claude/plugins/installed_plugins.json",
             oj{{"plugins", {{"tools@market", oj::array({{{"installPath", "/nowhere"}}, {{"installPath", plugin.string()}}})}}}}
                 .dump());

  auto r = call("GET", "/api/skills");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, oj> by_name;
  std::vector<std::string> order;
  // Kept in a variable, because a loop directly over json_of(r)["skills"] would refer into a
  // temporary that is already destroyed.
  const oj list = json_of(r);
  for (const auto& e : list["skills"]) {
    order.push_back(e["name"]);
    by_name[e["name"]] = e;
  }
  // Sorted by name, and "shared" appears once although both a built-in and a global copy exist.
  EXPECT_EQ(order, (std::vector<std::string>{"builtin-a", "empty", "shared", "skill-creator", "tools:review"}));
  EXPECT_EQ(by_name["builtin-a"]["source"], "repo");
  EXPECT_EQ(by_name["builtin-a"]["description"], "Built-in A more");
  EXPECT_EQ(by_name["shared"]["source"], "quorvanel_global");
  EXPECT_EQ(by_name["shared"]["description"], "global shared");
  EXPECT_TRUE(by_name["shared"]["projection_status"].is_object());
  EXPECT_EQ(by_name["empty"]["has_content"], false);
  EXPECT_EQ(by_name["tools:review"]["source"], "marketplace");
  EXPECT_EQ(by_name["tools:review"]["plugin"], "tools");

  // The read, the export and the list show the global copy.
  r = call("GET", "/api/skills/shared");
  EXPECT_EQ(json_of(r), (oj{{"name", "shared"}, {"content", "---\ndescription: global shared\n---\nglobal shared\n"}}));
  r = call("GET", "/api/skills/shared/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"shared.zip\"; filename*=UTF-8''shared.zip");
  const fs::path unpacked = root_.path() / "unpacked";
  // Unpacked and read rather than compared as bytes: what matters is that the files lie in a
  // folder named after the skill.
  safe_extract_zip_data(r.body, unpacked);
  EXPECT_EQ(read_file(unpacked / "shared/SKILL.md"), "---\ndescription: global shared\n---\nglobal shared\n");
  // The skill exists but has no SKILL.md, so the answer is an empty text and not 404.
  EXPECT_EQ(json_of(call("GET", "/api/skills/empty"))["content"], "");
  EXPECT_EQ(json_of(call("GET", "/api/skills/tools:review"))["content"], "---\ndescription: Reviews\n---\nreview\n");

  // Saving what was read changes the global copy only.
  r = call("POST", "/api/skills/shared", oj{{"content", "edited"}}.dump());
  EXPECT_EQ(json_of(r), (oj{{"success", true}, {"message", "Skill shared updated"}}));
  // The text "edited" came without front matter, so the save put some in front, with the skill's
  // name.
  EXPECT_EQ(read_file(global() / "shared/SKILL.md").rfind("---\nname: \"shared\"", 0), 0u);
  EXPECT_EQ(read_file(builtin_ / "shared/SKILL.md"), "---\ndescription: built-in shared\n---\nbuilt-in shared\n");
  // Saving under an unknown name creates the skill. Only the message tells the two cases apart.
  r = call("POST", "/api/skills/new-one", oj{{"content", "---\nname: n\ndescription: d\n---\nx"}}.dump());
  EXPECT_EQ(json_of(r)["message"], "Skill new-one created");
  // The content is required: an empty object is refused even though the skill exists.
  EXPECT_EQ(call("POST", "/api/skills/new-one", "{}").status, 422);

  // Deleting takes the global copy; the built-in one stays and can't be deleted.
  r = call("DELETE", "/api/skills/shared");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["message"], "Skill shared 已删除");
  EXPECT_FALSE(fs::exists(global() / "shared"));
  // With the global copy gone, the built-in one beneath it shows again under the same name.
  EXPECT_EQ(json_of(call("GET", "/api/skills/shared"))["content"], "---\ndescription: built-in shared\n---\nbuilt-in shared\n");
  // The same request as before now meets the built-in copy and is refused, so a repeated delete
  // can't reach the shipped files.
  r = call("DELETE", "/api/skills/shared");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "内置 Skill 不可删除");
  EXPECT_TRUE(fs::exists(builtin_ / "shared/SKILL.md"));
  r = call("DELETE", "/api/skills/tools:review");
  EXPECT_EQ(r.status, 200);
  // A marketplace skill is deleted in the plugin's own folder.
  EXPECT_FALSE(fs::exists(plugin / "skills/review"));
  for (const char* target : {"/api/skills/nope", "/api/skills/nope/export"}) {
    r = call("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(detail(r), "Skill nope 不存在");
  }
  EXPECT_EQ(call("DELETE", "/api/skills/nope").status, 404);
}

TEST_F(SkillsRoutesTest, SkillNamesAreOnePlainComponent) {
  // The names go through a query value in percent-encoding, so slashes, control characters and the
  // invalid byte 0xff reach the check as they are. The last two cases sit on either side of the
  // length limit: one byte more is refused, the exact limit is accepted.
  const struct {
    std::string name;
    int status;
  } cases[] = {{"a/b", 400}, {"a\\b", 400}, {"..", 400}, {".", 400}, {"", 400}, {"C:x", 400}, {"  x  ", 200},
               {"a\nb", 400}, {"a\x7f", 400}, {"\xff", 400}, {std::string(5000, 'a'), 400},
               {std::string(kMaxAgentItemNameBytes + 1, 'a'), 400}, {std::string(kMaxAgentItemNameBytes, 'a'), 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is valid each time, so a 400 can only come from the name.
    auto r = upload("/api/skills/import-dir?skill_name=" + http::url_encode(c.name), {{"files", "SKILL.md", kSkillText}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(detail(r), "非法 Skill 名称");
    }
  }
  EXPECT_EQ(json_of(call("GET", "/api/skills/%20x%20"))["name"], "x");  // trimmed: the skill "x"
  EXPECT_TRUE(fs::exists(global() / "x/SKILL.md"));
  // The name stands in the path here. %5C and %0A are a backslash and a newline once decoded, so
  // the check must run on the decoded name. Its refusal must come before any lookup that would
  // answer 404.
  for (const std::string& target : std::vector<std::string>{"/api/skills/..", "/api/skills/.", "/api/skills/..%5Cb", "/api/skills/a%0Ab",
                                   "/api/skills/" + std::string(5000, 'a'), "/api/skills/" + std::string(5000, 'a') + "/export"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(detail(r), "非法 Skill 名称");
  }
  // The name is refused before a task starts, so the caller gets the 400 at once and not a failed
  // task later.
  auto r = call("POST", "/api/skills/create", oj{{"name", "../up"}, {"prompt", "p"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "非法 Skill 名称");
  // A sync takes many names, so a bad one is reported in the list of errors and doesn't fail the
  // request.
  r = call("POST", "/api/projects/p1/skills/sync", oj{{"skills", {"a/b"}}}.dump());
  // One string in braces makes a JSON array with one element, not a string.
  EXPECT_EQ(json_of(r)["errors"], (oj{"a/b: 非法 Skill 名称"}));
  r = upload("/api/skills/import-dir", {{"files", "SKILL.md", kSkillText}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json_of(r)["detail"][0]["loc"], (oj{"query", "skill_name"}));
  r = upload("/api/skills/import?force=maybe", {{"file", "a.skill", "x"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json_of(r)["detail"][0]["type"], "bool_parsing");
  // A file under another field name counts as missing, and the error names the field that was
  // expected.
  r = upload("/api/skills/import", {{"other", "a.skill", "x"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json_of(r)["detail"][0]["loc"], (oj{"body", "file"}));
}

TEST_F(SkillsRoutesTest, ArchiveImportInstallsConflictsAndReplaces) {
  // Both alpha and beta are named after their first folder. alpha holds a second SKILL.md deeper
  // down, beta has one only in a subfolder, and the one at the top has no folder to take a name
  // from.
  auto r = upload_zip("/api/skills/import", {{"alpha/SKILL.md", "alpha"},
                                             {"alpha/ref/notes.md", "notes"},
                                             {"alpha/examples/inner/SKILL.md", "an example, not the skill"},
                                             {"beta/deep/SKILL.md", "beta"},
                                             {"SKILL.md", "top level: ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"success", true}, {"installed", {{{"name", "alpha"}}, {{"name", "beta"}}}}}));
  // The skill is the shallowest SKILL.md under its folder: an example inside does not replace it.
  EXPECT_NE(read_file(global() / "alpha/SKILL.md").find("\nalpha"), std::string::npos);
  EXPECT_EQ(read_file(global() / "alpha/ref/notes.md"), "notes");
  // beta/deep/SKILL.md lands directly in beta: the folder that holds SKILL.md becomes the skill's
  // root. The newline in the search text shows the body starts a line of its own after the added
  // front matter.
  EXPECT_NE(read_file(global() / "beta/SKILL.md").find("\nbeta"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_dir() / ".claude/skills/alpha/SKILL.md"));  // projected by the store

  // Without force an existing name answers with the conflict and writes nothing, so the notes from
  // the first import must still be there.
  r = upload_zip("/api/skills/import", {{"alpha/SKILL.md", "alpha v2"}});
  EXPECT_EQ(json_of(r), (oj{{"conflict", true}, {"skills", {{{"name", "alpha"}}}}}));
  EXPECT_EQ(read_file(global() / "alpha/ref/notes.md"), "notes");
  r = upload_zip("/api/skills/import?force=true", {{"alpha/SKILL.md", "alpha v2"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(read_file(global() / "alpha/SKILL.md").find("alpha v2"), std::string::npos);
  EXPECT_FALSE(fs::exists(global() / "alpha/ref"));  // replaced whole
  // Imports are staged next to the skills folder, not in it. No staging folder may be left after
  // an install, a conflict or a replacement.
  for (const auto& e : fs::directory_iterator(global().parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind(".skill-staging-", 0), std::string::npos) << e.path();
}

TEST_F(SkillsRoutesTest, ArchiveRefusalsWriteNothing) {
  // One byte over the unpacked limit. The case expects the 400 for the archive's content and not
  // the 413 for the upload size, so the zeros have to shrink below the upload limit in the zip.
  std::string zeros(kSkillArchiveMaxUnpackedBytes + 1, '\0');
  std::vector<ZipMember> many;
  // "<=" makes one file more than the limit: with 10000 allowed, f0 to f10000 are 10001 files. The
  // SKILL.md added after them makes the archive a proper skill, so its size is the only reason to
  // refuse it.
  for (size_t i = 0; i <= kSkillArchiveMaxMembers; ++i) many.push_back({"many/f" + std::to_string(i), "x"});
  many.push_back({"many/SKILL.md", "m"});
  // The climbing archives also hold a proper skill "ok". Since nothing may be written, one bad
  // path must refuse the whole archive, including the members before it.
  const struct {
    std::string what;
    std::string archive;
    std::string detail;
  } cases[] = {
      {"climbs out", make_zip_archive({{"ok/SKILL.md", "ok"}, {"../outside.txt", "x"}}), "zip 中包含非法文件路径"},
      {"climbs out inside", make_zip_archive({{"ok/SKILL.md", "ok"}, {"ok/../../outside.txt", "x"}}), "zip 中包含非法文件路径"},
      {"top-level SKILL.md only", make_zip_archive({{"SKILL.md", "x"}}), "zip 中未找到有效的 skill。请确保 zip 内含 SKILL.md"},
      {"not a zip", "PK but not really", "无效的 .skill 文件"},
      {"too many members", make_zip_archive(many), "zip 文件超出限制（最多 10000 个文件，解压后最多 200 MB）"},
      {"bomb", make_zip_archive({{"bomb/SKILL.md", "b"}, {"bomb/zeros", zeros}}), "zip 文件超出限制（最多 10000 个文件，解压后最多 200 MB）"},
  };
  zeros.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload("/api/skills/import", {{"file", "a.skill", c.archive}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), c.detail);
  }
  EXPECT_FALSE(fs::exists(global().parent_path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "outside.txt"));
  // Both a missing and an empty folder mean that nothing was installed.
  EXPECT_TRUE(!fs::exists(global()) || fs::is_empty(global()));

  // A file larger than the limit inside a body the route still takes, and a body larger than
  // the route's limit: refused, the second from its Content-Length, unread.
  auto big = upload("/api/skills/import", {{"file", "big.skill", std::string(kSkillUploadMaxBytes + 1, 'z')}});
  // One byte over the file limit, which still fits the body limit because that leaves room for the
  // form's own text. The route therefore reads the form and refuses the file itself.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(detail(big), "上传内容超过 50 MB 上限");
  for (const char* target : {"/api/skills/import", "/api/projects/p1/skills/import-dir?skill_name=a"}) {
    qvtest::HttpConnection conn(server_->port());
    // The announced length is the first one over the body limit, and no body follows. A server
    // that waited for it would not answer.
    conn.send_raw(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: multipart/form-data; boundary=SkB\r\nContent-Length: " +
                  std::to_string(kSkillUploadMaxBytes + kSkillUploadFormOverhead + 1) + "\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 413) << target;
  }
}

TEST_F(SkillsRoutesTest, AFailedReplacementKeepsThePreviousSkill) {
  write_file(global() / "keep/SKILL.md", "---\nname: keep\ndescription: d\n---\nthe old text\n");
  write_file(global() / "keep/ref.md", "old ref");
  // Read back from disk so that the later comparison is byte for byte.
  const std::string old_text = read_file(global() / "keep/SKILL.md");
  // An archive whose SKILL.md is not UTF-8 fails validation in the staging folder.
  auto r = upload_zip("/api/skills/import?force=true", {{"keep/SKILL.md", "bad \xff\xfe bytes"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "SKILL.md 不是有效的 UTF-8 文本");
  // A forced folder import with a part that climbs out, or without SKILL.md.
  for (const auto& parts : {std::vector<Part>{{"files", "keep/SKILL.md", "new"}, {"files", "keep/../../x", "x"}},
                            std::vector<Part>{{"files", "keep/other.md", "new"}}}) {
    // force=true takes the conflict check out of play, so only the order of work protects the old
    // skill: the new files must be complete and checked before the old ones go. The first list
    // even starts with a usable SKILL.md.
    r = upload("/api/skills/import-dir?skill_name=keep&force=true", parts);
    EXPECT_EQ(r.status, 400);
  }
  EXPECT_EQ(read_file(global() / "keep/SKILL.md"), old_text);
  EXPECT_EQ(read_file(global() / "keep/ref.md"), "old ref");
  EXPECT_FALSE(fs::exists(global().parent_path() / "x"));
}

TEST_F(SkillsRoutesTest, FolderImportLandsPartsBelowTheSkill) {
  // The leading "mine/" equals the skill's name and is dropped, so the file doesn't land in
  // mine/mine. "loose.txt" has no such folder and goes straight into the skill.
  auto r = upload("/api/skills/import-dir?skill_name=mine",
                  {{"files", "mine/SKILL.md", "# Mine\nDoes things."}, {"files", "mine/ref/notes.md", "n"},
                   {"files", "loose.txt", "l"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"success", true}, {"installed", {{{"name", "mine"}}}}}));
  // The uploaded text has no front matter. The name comes from the query and the description from
  // the line after the heading.
  EXPECT_EQ(read_file(global() / "mine/SKILL.md").rfind("---\nname: \"mine\"\ndescription: \"Does things.\"", 0), 0u);
  EXPECT_EQ(read_file(global() / "mine/ref/notes.md"), "n");
  EXPECT_EQ(read_file(global() / "mine/loose.txt"), "l");
  r = upload("/api/skills/import-dir?skill_name=mine", {{"files", "mine/SKILL.md", "again"}});
  EXPECT_EQ(json_of(r), (oj{{"conflict", true}, {"skills", {{{"name", "mine"}}}}}));
  // (a quoted file name escapes its backslash)
  for (const char* bad : {"mine/../../escape.txt", "..\\\\escape.txt", "/etc/passwd"}) {
    // The good SKILL.md comes first in the form, so the refusal must also keep that part from
    // being installed. In C++ the second case is written with four backslashes: two go over the
    // wire and one is left after the quoted string is read.
    r = upload("/api/skills/import-dir?skill_name=other", {{"files", "SKILL.md", "s"}, {"files", bad, "x"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(detail(r), "目录中包含非法文件路径");
  }
  r = upload("/api/skills/import-dir?skill_name=other", {{"files", "other/readme.md", "no skill"}});
  EXPECT_EQ(detail(r), "目录中未找到 SKILL.md 文件");
  // Covers the refused paths as well as the folder without SKILL.md: none of these uploads may
  // leave a partial skill.
  EXPECT_FALSE(fs::exists(global() / "other"));
  EXPECT_FALSE(fs::exists(global().parent_path() / "escape.txt"));
}

TEST_F(SkillsRoutesTest, RoutesThatCanRunProgramsNeedTheDangerousScope) {
  // The same archives are refused for the operate token and accepted further down, which shows
  // that the scope was the only obstacle.
  const std::string zip = make_zip_archive({{"z/SKILL.md", "z"}});
  const std::string project_zip = make_zip_archive({{"pz/SKILL.md", "pz"}});
  // A case with `parts` is sent as a form, one without them sends `json`.
  struct Case {
    std::string target;
    std::vector<Part> parts;  // a multipart upload, else the JSON body
    std::string json;
  };
  const Case dangerous[] = {
      {"/api/skills/import", {{"file", "a.skill", zip}}, ""},
      {"/api/skills/import-dir?skill_name=d", {{"files", "SKILL.md", "d"}}, ""},
      {"/api/skills/create", {}, oj{{"name", "c"}, {"prompt", "p"}}.dump()},
      {"/api/projects/p1/skills/import", {{"file", "a.skill", project_zip}}, ""},
      {"/api/projects/p1/skills/import-dir?skill_name=pd", {{"files", "SKILL.md", "d"}}, ""},
      {"/api/projects/p1/skills/create", {}, oj{{"name", "pc"}, {"prompt", "p"}}.dump()},
  };
  for (const auto& c : dangerous) {
    SCOPED_TRACE(c.target);
    auto r = c.parts.empty() ? call("POST", c.target, c.json, remote(operate_token_))
                             : upload(c.target, c.parts, remote(operate_token_));
    EXPECT_EQ(r.status, 403);
    // The message names the scope the token has and the one the route needs, which tells this 403
    // apart from others.
    EXPECT_EQ(detail(r), "Token scope 'operate' insufficient, requires 'dangerous'");
  }
  EXPECT_FALSE(fs::exists(global() / "z"));
  // The operate scope still writes a skill's text; the dangerous scope and a local caller import.
  EXPECT_EQ(call("POST", "/api/skills/w", oj{{"content", "w"}}.dump(), remote(operate_token_)).status, 200);
  // Two ways past the guard: a remote caller with the dangerous token here, and on the next line a
  // local caller with no token at all.
  EXPECT_EQ(upload("/api/skills/import", {{"file", "a.skill", zip}}, remote(dangerous_token_)).status, 200);
  EXPECT_EQ(upload("/api/projects/p1/skills/import", {{"file", "a.skill", project_zip}}).status, 200);
  EXPECT_TRUE(fs::exists(global() / "z/SKILL.md"));
  EXPECT_TRUE(fs::exists(project_skills() / "pz/SKILL.md"));
}

// A project whose skills folder, a skill or its SKILL.md is, at any depth, a link to a folder
// outside: every skills route answers the stores' 409 (never 500), answers nothing of the
// outside files and changes nothing there.
TEST_F(SkillsRoutesTest, ALinkOutOfTheProjectIsAnsweredWithTheRefusal) {
  // One row for each request tried against a linked project. The body is valid where one is
  // needed, so the answer depends on the link alone.
  const struct {
    const char* method;
    const char* target;
    std::string body;
    // A SKILL.md that is a link is passed by without being opened: removed as a link, or left
    // out of the archive.
    bool passes_a_file_link = false;
  } calls[] = {
      {"GET", "/api/projects/p1/skills", ""},
      {"GET", "/api/projects/p1/skills/mine", ""},
      {"POST", "/api/projects/p1/skills/mine", oj{{"content", "# Mine\nnew"}}.dump()},
      {"DELETE", "/api/projects/p1/skills/mine", "", true},
      {"GET", "/api/projects/p1/skills/mine/export", "", true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The helper prepares a project, puts links into the given path and runs `call`. The files are
    // prepared through a callback because DELETE removes the skill.
    qvtest::expect_outside_links_untouched(
        ".kelvory/agent/skills/mine/SKILL.md",
        {.prepare = [](const fs::path& p) { write_file(p / ".kelvory/agent/skills/mine/SKILL.md", "# Mine\n"); },
         .call =
             [&](const fs::path& p) {
               // Asked before the request, since DELETE removes the link. It is true only when
               // SKILL.md itself is the link: with a linked parent folder, the path leads through
               // it to a regular file.
               const bool file_link = fs::is_symlink(p / ".kelvory/agent/skills/mine/SKILL.md");
               const HttpResponse r = call(c.method, c.target, c.body);
               // 200 is accepted for one combination only: the route passes file links by, and
               // this link is the file. A linked folder is refused for these routes too.
               if (c.passes_a_file_link && file_link) EXPECT_EQ(r.status, 200) << r.body;
               else EXPECT_EQ(r.status, 409) << r.body;
               return r.body;
             },
         .must_refuse = false,
         .project = project_});
  }
}

TEST_F(SkillsRoutesTest, CommitsNameOnlyTheSkillsPaths) {
  // The global skills folder itself is the repository here, so the paths in its commits start with
  // the skill's name.
  make_repo(global());
  leave_user_work(global());
  auto r = upload_zip("/api/skills/import", {{"alpha/SKILL.md", "alpha"}, {"alpha/ref.md", "r"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(git_in(global(), {"log", "-1", "--format=%s"}), "Import skills: alpha\n");
  // The exact list, so staged.txt would show up if the commit had taken everything in the index.
  EXPECT_EQ(lines_of(git_in(global(), {"show", "--name-only", "--format=", "HEAD"})),
            (std::vector<std::string>{"alpha/SKILL.md", "alpha/ref.md"}));
  // The user's work is where it was: staged, and changed but not staged.
  EXPECT_EQ(lines_of(git_in(global(), {"status", "--porcelain"})),
            (std::vector<std::string>{"A  staged.txt", " M tracked.txt"}));

  r = call("DELETE", "/api/skills/alpha");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(git_in(global(), {"log", "-1", "--format=%s"}), "Delete skill: alpha\n");
  // A tab separates the status letter from the path. Both deletions belong to the one commit,
  // again without the user's files.
  EXPECT_EQ(lines_of(git_in(global(), {"show", "--name-status", "--format=", "HEAD"})),
            (std::vector<std::string>{"D\talpha/SKILL.md", "D\talpha/ref.md"}));

  // A project change commits the skill's folder in the store, the enabled list and the metadata.
  make_repo(project_);
  leave_user_work(project_);
  r = call("POST", "/api/projects/p1/skills/mine", oj{{"content", "# Mine\nx"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(git_in(project_, {"log", "-1", "--format=%s"}), "Create project skill: mine\n");
  // Saving a project skill also writes the enabled list and the metadata, and the three must land
  // in one commit so that a checkout is consistent. The paths are in git's sorted order.
  EXPECT_EQ(lines_of(git_in(project_, {"show", "--name-only", "--format=", "HEAD"})),
            (std::vector<std::string>{".kelvory/agent/enabled-skills.json", ".kelvory/agent/skills-meta.json",
                                      ".kelvory/agent/skills/mine/SKILL.md"}));
  // Only the two lines of the user's work are looked for, since the project may show other changes
  // next to them.
  const auto status = lines_of(git_in(project_, {"status", "--porcelain"}));
  EXPECT_NE(std::find(status.begin(), status.end(), "A  staged.txt"), status.end());
  EXPECT_NE(std::find(status.begin(), status.end(), " M tracked.txt"), status.end());

  // Outside a repository the change stands all the same.
  const fs::path loose = root_.path() / "loose";
  fs::create_directories(loose);
  // The call passes by returning: neither the missing repository nor the missing path may throw,
  // because the change to the skill has been made by then.
  _try_git_commit(loose, "nothing", {"missing"});
}

// Adds a provider and a fake agent to the fixture. The base constructor has already started the
// server, so both come into play only after that, and a test must set the scenario before it sends
// the create request.
class SkillCreationTest : public SkillsRoutesTest {
 protected:
  SkillCreationTest() {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "c1"}, {"type", "claude"}, {"name", "c1"}, {"model", "claude-sonnet-4-5"}}}), "c1");
  }
  // The fake agent's run: writes SKILL.md where it works (unless `write` is false), keeps a copy
  // of the skill-creator it was lent, and answers.
  void scenario(bool write) {
    // The steps run in order: the file is written and the lent skill copied before the tool prints
    // its answer and result.
    std::vector<oj> steps;
    if (write) steps.push_back({{"write", {{"path", "SKILL.md"}, {"text", "# Made\nMade by the agent."}}}});
    // The source is relative to the agent's working folder and the target lies outside it. The
    // copy has to be made during the run, as the lent files must be gone from the skill's folder
    // afterwards.
    steps.push_back({{"copy", {{"from", ".claude/skills/skill-creator/SKILL.md"}, {"to", (agent.dir() / "lent.md").string()}}}});
    steps.push_back(qvtest::out_step(qvtest::assistant_line({qvtest::text_block("written")}, nullptr, "s1")));
    // The text "written" comes back in the error message when no SKILL.md was made.
    steps.push_back(qvtest::out_step(qvtest::result_line({{"session_id", "s1"}, {"result", "written"}})));
    agent.set_scenario({{"steps", steps}});
  }
  // Checks the record the fake agent left of its latest run, so call it after the task has
  // finished and before another run starts.
  void expect_restricted_run(const fs::path& skill_dir) {
    const oj record = agent.record();
    // Both sides are resolved first, because the temporary folder may be reached through a link
    // and the agent reports its real path.
    EXPECT_EQ(fs::weakly_canonical(record["cwd"].get<std::string>()), fs::weakly_canonical(skill_dir));
    std::vector<std::string> argv = record["argv"];
    auto tools = std::find(argv.begin(), argv.end(), "--tools");
    // Guards the access to the next element. In a helper, ASSERT leaves only the helper and not
    // the test.
    ASSERT_NE(tools, argv.end());
    // File tools only, with no shell. Permission prompts are switched off by the flag checked
    // next, so this list is what limits the run.
    EXPECT_EQ(*(tools + 1), "Read,Write,Edit,Glob,Grep");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions"), argv.end());
    // No platform MCP server and nothing rendered into the skill's folder.
    EXPECT_EQ(record["settings_file"]["content"].get<std::string>().find("quorvanel-platform"), std::string::npos);
    for (const char* rendered : {".claude", "CLAUDE.md", ".mcp.json", ".kelvory", "AGENTS.md"})
      EXPECT_FALSE(fs::exists(skill_dir / rendered)) << rendered;
    // Shows that the built-in skill was readable in the working folder during the run, although
    // the check above finds no .claude there now.
    EXPECT_EQ(read_file(agent.dir() / "lent.md"), read_file(builtin_ / "skill-creator/SKILL.md"));
  }

  qvtest::FakeAgent agent;
};

TEST_F(SkillCreationTest, TheAgentWritesTheGlobalSkillInItsOwnFolder) {
  scenario(true);
  // The spaces around the name are trimmed, so the folder, the prompt and the result all say
  // "made".
  auto r = call("POST", "/api/skills/create", oj{{"name", " made "}, {"prompt", "整理提交信息"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const oj started = json_of(r);
  EXPECT_EQ(started["message"], "Skill 创建任务已启动");
  const std::string id = started["task_id"];
  EXPECT_EQ(id.size(), 36u);
  const oj done = wait_task("/api/skills/create/" + id);
  EXPECT_EQ(done, (oj{{"task_id", id}, {"status", "completed"}, {"result", "Skill made 创建成功"}, {"error", ""}}));
  // The agent works inside the new skill's folder and not in the store's root, so its relative
  // SKILL.md lands in the right place.
  expect_restricted_run(global() / "made");
  const std::string message = agent.record()["stdin"];
  EXPECT_EQ(message, "请使用 skill-creator skill 创建一个新的全局 skill。\n\n要求：\n1. skill 名称：made\n2. 用户需求：整理提交信息\n"
                     "3. 最终必须生成文件：" + (global() / "made/SKILL.md").string() +
                     "\n4. 如果目录不存在请先创建目录\n5. 生成完成后不要修改其他无关文件\n\n请直接完成创建。");
  // The agent wrote the file without front matter; it was added after the run.
  EXPECT_EQ(read_file(global() / "made/SKILL.md").rfind("---\nname: \"made\"", 0), 0u);

  // An agent that writes nothing: the task fails and says what the tool answered.
  scenario(false);
  r = call("POST", "/api/skills/create", oj{{"name", "empty"}, {"prompt", "p"}}.dump());
  // The tool itself ends normally here. The task still fails, because the file on disk decides and
  // not the tool's answer.
  const oj failed = wait_task("/api/skills/create/" + json_of(r)["task_id"].get<std::string>());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "SKILL.md 文件未生成；CLI 输出: written");
  // The folder made for the run stays after a failure.
  EXPECT_TRUE(fs::is_directory(global() / "empty"));
  r = call("GET", "/api/skills/create/not-a-task");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "任务不存在");
}

TEST_F(SkillCreationTest, TheAgentWritesTheProjectSkillInItsOwnFolder) {
  scenario(true);
  auto r = call("POST", "/api/projects/p1/skills/create", oj{{"name", "proj-made"}, {"prompt", "p"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "项目 Skill 创建任务已启动");
  const std::string id = json_of(r)["task_id"];
  const oj done = wait_task("/api/projects/p1/skills/create/" + id);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["result"], "项目 Skill proj-made 创建成功");
  expect_restricted_run(project_skills() / "proj-made");
  EXPECT_EQ(agent.record()["stdin"].get<std::string>().rfind("请使用 skill-creator skill 创建一个新的项目专属 skill。", 0), 0u);
  // A created project skill is enabled at once, without a separate request.
  EXPECT_EQ(read_enabled_skills(project_), (std::vector<std::string>{"proj-made"}));
  // The task tables are apart: a project task is unknown to the global route and the reverse.
  EXPECT_EQ(call("GET", "/api/skills/create/" + id).status, 404);
  // The project "any" isn't registered, yet the record is found: this route looks a task up by its
  // id alone.
  EXPECT_EQ(call("GET", "/api/projects/any/skills/create/" + id).status, 200);
}

// ---- project skills ----

TEST_F(SkillsRoutesTest, ProjectSyncReportsEachName) {
  write_file(global() / "g1/SKILL.md", "---\nname: g1\ndescription: d\n---\ng1\n");
  // Three names with three outcomes: one is copied, one is not a valid name and one exists in no
  // source. The request succeeds as a whole, so a caller must read the lists and not just the
  // status.
  auto r = call("POST", "/api/projects/p1/skills/sync", oj{{"skills", {"g1", "../x", "nowhere"}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"success", true},
                            {"synced", {"g1"}},
                            {"skipped", oj::array()},
                            {"errors", {"../x: 非法 Skill 名称", "nowhere: skill 不存在（全局、仓库和 marketplace 均未找到）"}}}));
  EXPECT_EQ(read_enabled_skills(project_), (std::vector<std::string>{"g1"}));
  // An edited local copy. Syncing the same name again must skip it rather than overwrite the edit.
  write_file(project_skills() / "g1/SKILL.md", "local");
  r = call("POST", "/api/projects/p1/skills/sync", oj{{"skills", {"g1"}}}.dump());
  EXPECT_EQ(json_of(r)["skipped"], (oj{"g1"}));
  EXPECT_EQ(read_file(project_skills() / "g1/SKILL.md"), "local");
}

TEST_F(SkillsRoutesTest, ProjectRefreshFollowsTheRecordedSource) {
  // Copied from the built-in folder (recorded with source type "repo"); then the global store
  // gains a skill of that name, which the refresh must not take.
  ASSERT_EQ(call("POST", "/api/projects/p1/skills/sync", oj{{"skills", {"shared"}}}.dump()).status, 200);
  write_file(global() / "shared/SKILL.md", "---\nname: shared\ndescription: g\n---\nglobal copy\n");
  oj list = json_of(call("GET", "/api/projects/p1/skills"));
  // ASSERT, as the lines after it read element 0.
  ASSERT_EQ(list["project_skills"].size(), 1u);
  EXPECT_EQ(list["project_skills"][0]["source"], "repo");
  EXPECT_EQ(list["project_skills"][0]["update_status"], "current");
  // The copy equals its recorded source, so there is nothing to fetch. Had the route looked at the
  // global copy instead, it would have found a difference.
  auto r = call("POST", "/api/projects/p1/skills/shared/sync-source");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Skill 已是最新来源版本");

  write_file(builtin_ / "shared/SKILL.md", "---\ndescription: built-in shared\n---\nbuilt-in shared v2\n");
  EXPECT_EQ(json_of(call("GET", "/api/projects/p1/skills"))["project_skills"][0]["update_status"], "available");
  r = call("POST", "/api/projects/p1/skills/shared/sync-source");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "Skill shared 已从来源更新");
  EXPECT_EQ(read_file(project_skills() / "shared/SKILL.md").rfind("---\n", 0), 0u);
  // The v2 text exists only in the built-in folder, so finding it shows that the global skill of
  // the same name was not taken.
  EXPECT_NE(read_file(project_skills() / "shared/SKILL.md").find("built-in shared v2"), std::string::npos);

  // From here the project's copy differs from what the last refresh wrote. The refusal is a 409,
  // unlike the 400 for a skill that is up to date or has no source.
  write_file(project_skills() / "shared/SKILL.md", "edited here");
  r = call("POST", "/api/projects/p1/skills/shared/sync-source");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Skill 本地已修改，不能直接覆盖更新");
  EXPECT_EQ(read_file(project_skills() / "shared/SKILL.md"), "edited here");

  // Saved through the route and never copied from anywhere, so no source is recorded for it.
  ASSERT_EQ(call("POST", "/api/projects/p1/skills/handmade", oj{{"content", "h"}}.dump()).status, 200);
  r = call("POST", "/api/projects/p1/skills/handmade/sync-source");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "手动 Skill 没有可更新来源");
  EXPECT_EQ(call("POST", "/api/projects/p1/skills/gone/sync-source").status, 404);
}

// The built-in skills a new project gets are copied in by its creation and moved into its
// skills folder by the start-up, never by a change route: their first listing links each to
// the built-in skill its content equals, so after that source changes the skill lists
// "available" and refreshes from it.
TEST_F(SkillsRoutesTest, DeployedBuiltInSkillsListAvailableAfterTheirSourceChanges) {
  const fs::path made = root_.path() / "made";
  auto created = call("POST", "/api/projects/create-only", oj{{"name", "made"}, {"path", made.string()}, {"description", ""}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json_of(created)["project_id"];
  // The next start-up moves the deployed copies into the project's own skills folder.
  startup_sequence::run_agent_store_migrations();
  const std::string listing = "/api/projects/" + id + "/skills";
  // Returns a copy of the entry, so it may be called on a temporary list. An unknown name gives
  // null, which the is_object() check catches before members are read.
  auto entry_of = [&](const oj& list, const std::string& name) {
    for (const auto& item : list["project_skills"])
      if (item["name"] == name) return item;
    return oj();
  };
  oj list = json_of(call("GET", listing));
  oj shared = entry_of(list, "shared");
  ASSERT_TRUE(shared.is_object()) << list.dump();
  EXPECT_EQ(shared["source_type"], "repo");
  EXPECT_EQ(shared["source"], "repo");
  EXPECT_EQ(shared["update_status"], "current");
  // Read after the first listing, as that is what records the link to the source. The stored form
  // is the source type and the skill's name, "repo:shared".
  const oj stored = oj::parse(read_file(made / ".kelvory/agent/skills-meta.json"));
  EXPECT_EQ(stored["skills"]["shared"]["synced_from"], "repo:shared") << stored.dump();
  EXPECT_EQ(stored["skills"]["builtin-a"]["source_type"], "repo") << stored.dump();
  // The text after the first listing. The second listing must leave it byte for byte the same, so
  // that merely looking at the page doesn't keep changing a file of the project.
  const std::string meta_text = read_file(made / ".kelvory/agent/skills-meta.json");
  (void)call("GET", listing);
  EXPECT_EQ(read_file(made / ".kelvory/agent/skills-meta.json"), meta_text) << "a settled listing writes nothing";

  write_file(builtin_ / "shared/SKILL.md", "---\ndescription: built-in shared\n---\nbuilt-in shared v2\n");
  list = json_of(call("GET", listing));
  EXPECT_EQ(entry_of(list, "shared")["update_status"], "available") << list.dump();
  // Only "shared" was changed, so the other built-in skill must stay current: the comparison is
  // made for each skill by itself.
  EXPECT_EQ(entry_of(list, "builtin-a")["update_status"], "current");
  auto r = call("POST", listing + "/shared/sync-source");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "Skill shared 已从来源更新");
  EXPECT_NE(read_file(made / ".kelvory/agent/skills/shared/SKILL.md").find("built-in shared v2"), std::string::npos);
  // The refresh also renews the recorded state; otherwise the skill would go on being listed as
  // available.
  EXPECT_EQ(entry_of(json_of(call("GET", listing)), "shared")["update_status"], "current");
}

TEST_F(SkillsRoutesTest, ProjectSkillLifecycle) {
  // An import into a project without an enabled list enables only what it brought.
  auto r = upload_zip("/api/projects/p1/skills/import", {{"imp/SKILL.md", "imp"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_enabled_skills(project_), (std::vector<std::string>{"imp"}));
  oj list = json_of(call("GET", "/api/projects/p1/skills"));
  ASSERT_EQ(list["project_skills"].size(), 1u);
  EXPECT_EQ(list["project_skills"][0]["name"], "imp");
  EXPECT_EQ(list["project_skills"][0]["source"], "user");
  EXPECT_TRUE(list["global_skills"].is_array());
  EXPECT_EQ(json_of(upload_zip("/api/projects/p1/skills/import", {{"imp/SKILL.md", "again"}}))["conflict"], true);

  r = call("GET", "/api/projects/p1/skills/imp");
  EXPECT_EQ(json_of(r)["name"], "imp");
  EXPECT_NE(json_of(r)["content"].get<std::string>().find("imp"), std::string::npos);

  // The export leaves out a link that leads out of the skill.
  write_file(root_.path() / "secret.txt", "secret");
  fs::create_symlink(root_.path() / "secret.txt", project_skills() / "imp/link.txt");
  // A regular file in a subfolder, added after the link, to show that the export drops the link
  // alone and still walks into folders.
  write_file(project_skills() / "imp/sub/ok.md", "ok");
  r = call("GET", "/api/projects/p1/skills/imp/export");
  ASSERT_EQ(r.status, 200);
  const fs::path unpacked = root_.path() / "unpacked";
  safe_extract_zip_data(r.body, unpacked);
  EXPECT_TRUE(fs::exists(unpacked / "imp/SKILL.md"));
  EXPECT_EQ(read_file(unpacked / "imp/sub/ok.md"), "ok");
  EXPECT_FALSE(fs::exists(unpacked / "imp/link.txt"));
  EXPECT_EQ(r.body.find("secret"), std::string::npos);

  r = call("DELETE", "/api/projects/p1/skills/imp");
  EXPECT_EQ(json_of(r), (oj{{"success", true}, {"message", "Skill imp 已删除"}}));
  // A delete has to clean three places: the folder, the enabled list and the metadata. A name left
  // in one of the lists would refer to a skill that is gone.
  EXPECT_FALSE(fs::exists(project_skills() / "imp"));
  EXPECT_TRUE(read_enabled_skills(project_).empty());
  // Searched with its quotes, to match the JSON key and not other words that contain "imp".
  EXPECT_EQ(read_file(skills_meta_path(project_).display()).find("\"imp\""), std::string::npos);

  // Every route with an unregistered project answers 404, except the task record.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/projects/nope/skills"},          {"POST", "/api/projects/nope/skills/sync"},
      {"POST", "/api/projects/nope/skills/a/sync-source"}, {"GET", "/api/projects/nope/skills/a"},
      {"POST", "/api/projects/nope/skills/create"},  {"POST", "/api/projects/nope/skills/a"},
      {"DELETE", "/api/projects/nope/skills/a"},     {"GET", "/api/projects/nope/skills/a/export"},
  };
  // Matched to `routes` by position, so both lists must change together: index 4 is the creation
  // with name and prompt, index 5 the save with content. The bodies are valid, so the routes can't
  // answer 422 in place of the 404.
  const std::string bodies[] = {"", oj{{"skills", {"a"}}}.dump(), "", "", oj{{"name", "a"}, {"prompt", "p"}}.dump(),
                                oj{{"content", "c"}}.dump(), "", ""};
  for (size_t i = 0; i < std::size(routes); ++i) {
    r = call(routes[i].first, routes[i].second, bodies[i]);
    EXPECT_EQ(r.status, 404) << routes[i].second;
    EXPECT_EQ(detail(r), "项目不存在") << routes[i].second;
  }
  EXPECT_EQ(upload_zip("/api/projects/nope/skills/import", {{"a/SKILL.md", "a"}}).status, 404);
  EXPECT_EQ(upload("/api/projects/nope/skills/import-dir?skill_name=a", {{"files", "SKILL.md", "a"}}).status, 404);
  EXPECT_EQ(call("GET", "/api/projects/p1/skills/gone").status, 404);
}

TEST(SkillCreationTaskTable, BoundsRunningTasksAndRecords) {
  SkillCreationTasks tasks;
  std::vector<std::shared_ptr<SkillCreationRecord>> running;
  for (size_t i = 0; i < kMaxRunningSkillCreations; ++i) {
    // Alternates between the tables, starting with project: even i goes there, odd i to global.
    // The limit is thus reached with neither table holding all the tasks.
    auto started = tasks.start(i % 2 ? SkillCreationTasks::Table::global : SkillCreationTasks::Table::project);
    ASSERT_TRUE(started);
    running.push_back(started->second);
  }
  EXPECT_FALSE(tasks.start(SkillCreationTasks::Table::global));  // both tables count
  // Setting the status is all it takes to free a place, since only records that are still running
  // count towards this limit.
  for (auto& record : running) record->status = "completed";
  // Finished records are kept up to the limit; then the oldest finished one goes.
  std::string first;
  // Each task is finished before the next one starts, so the limit on running tasks never gets in
  // the way and only the number of records grows.
  for (size_t i = 0; i < kMaxSkillCreationRecords; ++i) {
    auto started = tasks.start(SkillCreationTasks::Table::global);
    ASSERT_TRUE(started);
    if (i == 0) first = started->first;
    started->second->status = "failed";
  }
  // After exactly the limit of new records the first of them is still there, so older records from
  // the loop above went before it. One more start then pushes it out.
  EXPECT_TRUE(tasks.answer(SkillCreationTasks::Table::global, first));
  ASSERT_TRUE(tasks.start(SkillCreationTasks::Table::global));
  EXPECT_FALSE(tasks.answer(SkillCreationTasks::Table::global, first));
}

TEST(SkillDownloadNames, UseTheExtendedFilenameForm) {
  // The plain form replaces each of the two Chinese characters and each quote with "_" and keeps
  // the space. The extended form carries the real name as percent-encoded UTF-8, three bytes for
  // each Chinese character.
  EXPECT_EQ(http::attachment_disposition("技能 \"a\".zip"),
            "attachment; filename=\"__ _a_.zip\"; filename*=UTF-8''%E6%8A%80%E8%83%BD%20%22a%22.zip");
  // A newline in the name would otherwise end the header line it is written into, so the name is
  // refused with an HttpError.
  EXPECT_THROW(skill_export_response("bad\nname", fs::temp_directory_path()), http::HttpError);
}

}  // namespace
}  // namespace quorvanel
