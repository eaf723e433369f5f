// The MCP and global agent routes over a real server, mounted as the application mounts them:
// project servers (add, list, update from the source, delete), global servers, the health
// probe against a local HTTP server, residuals, repair, backups and the export, the scopes a
// bridge token needs, and the secret values of a server that moves to another address.
// Remote clients are played through the header x-mcp-peer, which a test layer turns into the
// client address before the guards run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/workspace/project_mcp_routes.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/app/router_mounts.h"
#include "backend/app/startup_sequence.h"
#include "backend/utils/child_process.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/workspace/mcp_servers_fixture.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HeaderList;
using qvtest::HttpResponse;

// Long enough for a local server to answer, short enough that the hanging probe in
// ProbeOfRemoteServers ends far below that test's bound of 5 seconds.
constexpr auto kProbeTimeout = std::chrono::milliseconds(400);

// GoogleTest builds a new object of this class for each test, so each test gets its own folder,
// registered project p1, application and server. Within one test the state carries over: most
// tests store an entry in one step and rely on it in the next, so their steps can't be reordered
// freely.
class ProjectMcpRoutesTest : public ::testing::Test {
 protected:
  // The order matters. The project folder and its registration come first, then the tokens, then
  // the peer layer and the routes, and the server starts last, when the application it serves is
  // complete.
  ProjectMcpRoutesTest() {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    // One token for each scope, kept under the scope's name so that remote() can pick it by that
    // name.
    for (const char* scope : {"read", "operate", "dangerous"}) {
      tokens_[scope] = qvtest::issue_bridge_token(std::string("htk_mcp_") + scope, scope);
    }
    qvtest::take_peer_from_header(app_, "x-mcp-peer");
    ProjectMcpRouteOptions options;
    // Only the remote probe's time-out is changed; the other options keep their defaults.
    options.probe.remote_timeout = kProbeTimeout;
    // The mount itself asks for the read scope. What the tests see beyond that, "operate" for
    // changes and "dangerous" for commands, is refused with a message naming the scope that was
    // required.
    router_mounts::mount(app_, project_mcp_routes(options), router_mounts::MountGuard::read);
    server_.emplace(app_);
  }
  // Stops the server before the application it was started on and the project folder its routes
  // work in are destroyed.
  ~ProjectMcpRoutesTest() override { server_.reset(); }

  // Sends a request as a local caller unless `headers` says otherwise. The content type is added
  // only when there is a body, so a POST without one goes out bare; `headers` is taken by value
  // because it is extended here.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  // A null JSON value would go out as the four characters "null", not as an empty body. Callers
  // whose body is optional therefore choose between an empty string and dump() themselves.
  HttpResponse call(const std::string& method, const std::string& target, const oj& body) {
    return call(method, target, body.dump());
  }
  // A request from another computer with the token of `scope`.
  HttpResponse remote(const std::string& scope, const std::string& method, const std::string& target,
                      const oj& body = nullptr) {
    // `scope` must be one of the three issued in the constructor: the lookup in tokens_ would
    // quietly add an empty token for another name, and the request would then fail for the wrong
    // reason.
    return call(method, target, body.is_null() ? std::string() : body.dump(),
                {{"x-mcp-peer", "10.0.0.7"}, {"Authorization", "Bearer " + tokens_[scope]}});
  }
  static oj json_of(const HttpResponse& r) { return oj::parse(r.body); }
  // Throws when the body is not JSON or has no text under "detail", so use it only on answers that
  // carry a plain message; the validation answers (422) are checked by status alone.
  static std::string detail(const HttpResponse& r) { return json_of(r)["detail"].get<std::string>(); }

  // Read from the disk at each call, so a test sees what the routes really stored and not what
  // they answered.
  oj project_mcp() { return oj::parse(qvtest::read_file(neutral_mcp_path(project_).display())); }
  // The secrets file may not exist. It then reads as an empty object, and a check such as
  // `["servers"].contains("tool")` gives false instead of throwing, because `["servers"]` on the
  // temporary yields null and null contains nothing.
  oj project_mcp_local() {
    const fs::path file = neutral_mcp_local_path(project_).display();
    return fs::exists(file) ? oj::parse(qvtest::read_file(file)) : oj::object();
  }
  // Goes through the listing route, not the files, so calling it is itself a listing, with the
  // linking to a source that a listing can do.
  oj listed(const std::string& name) {
    // Held in a variable because the loop keeps a reference into it; looping directly over
    // `json_of(...)["servers"]` would walk a value already destroyed.
    const oj listing = json_of(call("GET", "/api/projects/p1/mcp"));
    for (const auto& item : listing["servers"])
      if (item["name"] == name) return item;
    // Null stands for a name that the listing lacks.
    return nullptr;
  }

  qvtest::TempDir root_;
  // Initialised from root_, so root_ has to stay declared above it.
  fs::path project_ = root_.path() / "p1";
  std::map<std::string, std::string> tokens_;
  http::App app_;
  // Optional so that the start can wait for the end of the constructor, after the routes are
  // mounted.
  std::optional<qvtest::AppServer> server_;
};

// The entry of an HTTP server. Without `headers` the key is left out rather than stored as null,
// which ANewAddressDropsTheStoredSecrets relies on when it checks that the stored entry has no
// "headers".
oj remote_server(const std::string& url, const oj& headers = nullptr) {
  oj config{{"type", "http"}, {"url", url}};
  if (!headers.is_null()) config["headers"] = headers;
  return config;
}

TEST_F(ProjectMcpRoutesTest, AddListAndDeleteProjectServers) {
  // The filesystem template, as the catalogue offers it, gets the project's real path.
  oj filesystem;
  const oj templates = json_of(call("GET", "/api/mcp/templates"));
  for (const auto& t : templates["templates"])
    if (t["name"] == "filesystem") filesystem = t["config"];
  ASSERT_TRUE(filesystem.is_object());
  // The template still holds the placeholder at this point, so the real path found in the stored
  // entry below can only come from saving it.
  EXPECT_NE(filesystem.dump().find("${PROJECT_PATH}"), std::string::npos);
  auto r = call("POST", "/api/projects/p1/mcp/filesystem", oj{{"config", filesystem}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"success", true}, {"message", "MCP server filesystem added"}}));
  EXPECT_EQ(project_mcp()["servers"]["filesystem"]["args"][2], project_.string());

  // Secret values merge key by key; adding again without env leaves them.
  const oj tool{{"command", "sh"}, {"args", {"-c", "true"}}};
  // The first save of a name answers "added", the next one "updated". The env values {A: 1} and
  // then {B: 2} end as {A: 1, B: 2}, and the third save with a null env changes nothing.
  EXPECT_EQ(json_of(call("POST", "/api/projects/p1/mcp/tool", oj{{"config", tool}, {"env", {{"A", "1"}}}}))["message"],
            "MCP server tool added");
  EXPECT_EQ(json_of(call("POST", "/api/projects/p1/mcp/tool", oj{{"config", tool}, {"env", {{"B", "2"}}}}))["message"],
            "MCP server tool updated");
  EXPECT_EQ(call("POST", "/api/projects/p1/mcp/tool", oj{{"config", tool}, {"env", nullptr}}).status, 200);
  EXPECT_EQ(project_mcp_local()["servers"]["tool"]["env"], (oj{{"A", "1"}, {"B", "2"}}));
  // The exact text also shows that several saves do not repeat the lines. The second pattern
  // covers temporaries: a name like .mcp.local.json.4711.0.tmp starts with a dot, has a number
  // after a later dot and ends in .tmp.
  EXPECT_EQ(qvtest::read_file(project_ / ".gitignore"), ".kelvory/agent/mcp.local.json\n.*.[0-9]*.tmp\n");

  // The listing: sorted names (the platform server the render stored included), the type and
  // the secret flags, the metadata view.
  r = call("GET", "/api/projects/p1/mcp");
  ASSERT_EQ(r.status, 200);
  const oj listing = json_of(r);
  EXPECT_EQ(listing["settings_file"], neutral_mcp_path(project_).display());
  EXPECT_EQ(listing["local_settings_file"], neutral_mcp_local_path(project_).display());
  std::vector<std::string> names;
  for (const auto& item : listing["servers"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"filesystem", "quorvanel-platform", "tool"}));
  const oj fs_item = listed("filesystem");
  EXPECT_EQ(fs_item["source"], "template");
  EXPECT_EQ(fs_item["update_status"], "current");
  EXPECT_EQ(fs_item["has_secret"], false);
  // This entry was saved with a command and no type, and lists as "stdio"; it equals no template
  // or global server, so its source is "manual".
  const oj tool_item = listed("tool");
  EXPECT_EQ(tool_item["type"], "stdio");
  EXPECT_EQ(tool_item["has_secret"], true);
  EXPECT_EQ(tool_item["has_local_config"], true);
  EXPECT_EQ(tool_item["source"], "manual");
  // Only the presence of the keys is checked, so a value may be null for a server without a
  // source.
  for (const char* key : {"source_type", "source_id", "source_hash", "current_source_hash", "local_hash",
                          "synced_from", "synced_at", "updated_at", "update_status"})
    EXPECT_TRUE(tool_item.contains(key)) << key;

  // Deleting: both files lose the name; a name kept only in mcp.local.json goes as well.
  r = call("DELETE", "/api/projects/p1/mcp/tool");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "MCP server tool 已移除");
  EXPECT_TRUE(json_of(r)["process_cleanup"].contains("attempted"));
  EXPECT_FALSE(project_mcp()["servers"].contains("tool"));
  EXPECT_FALSE(project_mcp_local()["servers"].contains("tool"));
  // Written straight to the file, since the add route always takes a config and could not leave a
  // name with secrets alone. The name is still listed, with an empty config, and can be deleted
  // once; the second delete finds it in neither file.
  write_neutral_mcp_local(project_, oj{{"servers", {{"orphan", {{"env", {{"K", "v"}}}}}}}});
  EXPECT_TRUE(listed("orphan")["config"].empty());
  EXPECT_EQ(call("DELETE", "/api/projects/p1/mcp/orphan").status, 200);
  r = call("DELETE", "/api/projects/p1/mcp/orphan");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "MCP server orphan 不存在");
}

// Writes that a kill -9 cut short leave temporaries of the real naming: git never lists them,
// and the next start removes them, in the project, in the tools' home folders and in the
// temporary folder.
TEST_F(ProjectMcpRoutesTest, LeftoverTemporariesAreIgnoredByGitAndSweptAtTheNextStart) {
  // Needs a real repository, because the check below asks git itself which files it would offer to
  // commit.
  ASSERT_EQ(run_command({"git", "-C", project_.string(), "init", "-q"}).exit_code, 0);
  const oj tool{{"command", "sh"}, {"args", {"-c", "true"}}};
  // Saving through the route is what puts the ignore lines into .gitignore, so it has to come
  // before the question to git.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/tool", oj{{"config", tool}, {"env", {{"TOKEN", "s3cret"}}}}).status, 200);

  // A child that ends at once and is reaped gives a process number with no running process behind
  // it, as after a crash. It leaves through _exit so that the copy of this test, with its server,
  // runs no destructors or exit handlers.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // Counts up with each name, so two temporaries of files with the same name stay distinct.
  int n = 0;
  // Builds the temporary's name beside its file: a dot, the file name, the process number, a
  // counter and .tmp. With process 4711 the third entry of the list below, .claude/settings.json,
  // becomes .claude/.settings.json.4711.2.tmp. For .gitignore the name begins with two dots, which
  // the ignore pattern has to match as well.
  auto temp_of = [&](const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + "." + std::to_string(gone) + "." + std::to_string(n++) + ".tmp");
  };
  const std::vector<fs::path> leftovers = {
      temp_of(neutral_mcp_local_path(project_).display()), temp_of(neutral_mcp_path(project_).display()),
      temp_of(project_ / ".claude/settings.json"), temp_of(project_ / ".codex/config.toml"),
      temp_of(project_ / ".gitignore"), temp_of(qvtest::home() / ".claude/settings.json"),
      temp_of(qvtest::home() / ".codex/config.toml"), temp_of(qvtest::home() / ".gemini/settings.json"),
      // The files of a claude session that died with its backend (the settings hold the key).
      fs::temp_directory_path() / ("quorvanel-cli-settings-" + std::to_string(gone) + "-Ab3dE9.json"),
      fs::temp_directory_path() / ("quorvanel-cli-mcp-" + std::to_string(gone) + "-Ab3dE9.json")};
  // Every leftover holds a secret value, the case in which a committed or forgotten temporary does
  // harm.
  for (const auto& file : leftovers) qvtest::write_file(file, R"({"env": {"TOKEN": "s3cret"}})");

  // With --untracked-files=all git names each file. By default it would show an untracked folder
  // as one line and hide a temporary inside it.
  auto status = run_command({"git", "-C", project_.string(), "status", "--porcelain", "--untracked-files=all"});
  ASSERT_EQ(status.exit_code, 0) << status.stderr_text;
  EXPECT_EQ(status.stdout_text.find(".tmp"), std::string::npos) << status.stdout_text;

  // Each leftover must be both gone from the disk and reported. The report may name more than
  // these, since the folders searched include the shared temporary folder.
  const auto removed = startup_sequence::sweep_stale_temp_files().removed;
  for (const auto& file : leftovers) {
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_NE(std::find(removed.begin(), removed.end(), file), removed.end()) << file;
  }
}

// Each row of the table is one request with the status and message it must get. The rows run in
// order against the same project, and none of them may store a server, or the later rows that
// expect "不存在" for x would fail.
TEST_F(ProjectMcpRoutesTest, RefusalsOfTheProjectRoutes) {
  const std::string reserved =
      "quorvanel-platform 是 Quorvanel 内部 MCP，由系统自动注入到项目运行环境；不需要也不允许手动添加。";
  const oj add{{"config", remote_server("http://127.0.0.1:9/")}};
  // The first two rows name a project that does not exist and still expect 400: the reserved name
  // is checked before the project is looked up. The last three are bodies of the wrong shape: a
  // config that is text, a missing config, and an env value that is a number.
  const struct {
    std::string method, target;
    oj body;
    int status;
    std::string detail;  // "" for a validation answer
  } cases[] = {
      {"POST", "/api/projects/nope/mcp/quorvanel-platform", add, 400, reserved},
      {"POST", "/api/projects/nope/mcp/quorvanel-platform/sync-source", nullptr, 400, reserved},
      {"POST", "/api/projects/nope/mcp/x", add, 404, "项目不存在"},
      {"GET", "/api/projects/nope/mcp", nullptr, 404, "项目不存在"},
      {"DELETE", "/api/projects/nope/mcp/x", nullptr, 404, "项目不存在"},
      {"POST", "/api/projects/nope/mcp/health/x", nullptr, 404, "项目不存在"},
      {"POST", "/api/projects/p1/mcp/health/x", nullptr, 404, "MCP server x 不存在"},
      {"POST", "/api/projects/p1/mcp/x/sync-source", nullptr, 404, "MCP server x 不存在"},
      {"POST", "/api/projects/p1/mcp/x", oj{{"config", "text"}}, 422, ""},
      {"POST", "/api/projects/p1/mcp/x", oj{{"env", oj::object()}}, 422, ""},
      {"POST", "/api/projects/p1/mcp/x", oj{{"config", oj::object()}, {"env", {{"A", 1}}}}, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A null body has to become an empty one here; the JSON overload of call() would send the text
    // "null".
    auto r = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  // The reserved server may still be listed and deleted.
  write_neutral_mcp(project_, oj{{"servers", {{"quorvanel-platform", {{"command", "node"}}}}}});
  EXPECT_FALSE(listed("quorvanel-platform").is_null());
  EXPECT_EQ(call("DELETE", "/api/projects/p1/mcp/quorvanel-platform").status, 200);

  // A body larger than the routes take is refused before it is read.
  const std::string big = "{\"config\": {\"x\": \"" + std::string(MCP_ROUTE_BODY_LIMIT, 'a') + "\"}}";
  EXPECT_EQ(call("POST", "/api/projects/p1/mcp/x", big).status, 413);
}

// Server names follow the rule of skill names on every route that stores one: refused with
// 400 before anything is written, so nothing reaches the tools' files.
TEST_F(ProjectMcpRoutesTest, ServerNamesFollowTheNameRule) {
  const oj add{{"config", remote_server("http://127.0.0.1:9/")}};
  // The length limit counts bytes: kMaxAgentItemNameBytes letters pass and one more fails. The
  // name with a zero byte is built with an explicit length, since a plain C string would end at
  // "a". The byte 0xff is not valid UTF-8, while the Chinese name shows that letters outside ASCII
  // are allowed.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {{"..", false},      {".", false},       {std::string("a\0b", 3), false}, {"a\nb", false},
               {"a\x7f", false},  {"a\\b", false},               {" a", false},
               {"\xff", false},   {std::string(kMaxAgentItemNameBytes + 1, 'a'), false},
               {std::string(5000, 'a'), false},      {std::string(kMaxAgentItemNameBytes, 'a'), true},
               {"文件系统-1.x", true}};
  for (const auto& c : cases) {
    // Cut to 20 bytes so that the names of thousands of letters do not flood the failure output.
    SCOPED_TRACE(c.name.substr(0, 20));
    // Encoded so that control characters, backslashes and spaces reach the route as part of the
    // name instead of breaking the request line.
    const std::string path = "/" + http::url_encode(c.name);
    for (const std::string& target : std::vector<std::string>{"/api/projects/p1/mcp" + path, "/api/mcp/global" + path}) {
      auto r = call("POST", target, add);
      EXPECT_EQ(r.status, c.valid ? 200 : 400) << target << ": " << r.body.substr(0, 200);
      if (!c.valid) {
        EXPECT_EQ(detail(r), "非法 MCP server 名称");
      }
    }
    // The name is judged before the entry is looked up: a bad name gives 400 here, where an
    // unknown but valid one gives 404.
    if (!c.valid) {
      EXPECT_EQ(call("POST", "/api/projects/p1/mcp" + path + "/sync-source").status, 400);
    }
  }
  // Looks at both stores after all attempts. The longest allowed name is there, which shows that
  // the check read the right files, and no stored name breaks the rule.
  for (const oj& stored : {project_mcp(), global_agent_store::read_global_mcp()}) {
    EXPECT_TRUE(stored["servers"].contains(std::string(kMaxAgentItemNameBytes, 'a')));
    for (const auto& [name, entry] : stored["servers"].items()) EXPECT_TRUE(is_valid_agent_item_name(name)) << name;
  }
}

// Saving a server reads a file, changes it and writes it back. If two saves overlapped, the later
// write would drop the server of the earlier one; eight clients at once make such a loss likely to
// show, in the servers file or in the secrets file.
TEST_F(ProjectMcpRoutesTest, ChangesAtOnceAllStayAndDamagedServersAreKept) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on counting while the thread runs.
    clients.emplace_back([this, i] {
      call("POST", "/api/projects/p1/mcp/s" + std::to_string(i),
           oj{{"config", remote_server("http://127.0.0.1:9/" + std::to_string(i))}, {"env", {{"K", "v"}}}});
    });
  }
  // All saves must have ended before the files are read.
  for (auto& t : clients) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(project_mcp()["servers"].contains("s" + std::to_string(i))) << i;
    EXPECT_TRUE(project_mcp_local()["servers"].contains("s" + std::to_string(i))) << i;
  }

  // A `servers` of another kind is not replaced by a change.
  const std::string damaged = R"({"servers": ["kept"]})";
  qvtest::write_file(neutral_mcp_path(project_).display(), damaged);
  EXPECT_EQ(call("POST", "/api/projects/p1/mcp/x", oj{{"config", remote_server("http://127.0.0.1:9/")}}).status, 500);
  EXPECT_EQ(call("DELETE", "/api/projects/p1/mcp/x").status, 500);
  EXPECT_EQ(qvtest::read_file(neutral_mcp_path(project_).display()), damaged);
}

TEST_F(ProjectMcpRoutesTest, UpdateFromTheRecordedSource) {
  // A project server copied from a global server has that server as its source.
  const oj v1{{"command", "sh"}, {"args", {"one"}}};
  // The global server is saved first: the project's copy is linked to it because the two configs
  // are equal.
  ASSERT_EQ(call("POST", "/api/mcp/global/shared", oj{{"config", v1}}).status, 200);
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/shared", oj{{"config", v1}, {"env", {{"KEY", "k"}}}}).status, 200);
  EXPECT_EQ(listed("shared")["source"], "quorvanel_global");

  // An update with nothing new is refused instead of being answered as a success.
  auto r = call("POST", "/api/projects/p1/mcp/shared/sync-source");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "MCP server 已是最新来源版本");

  const oj v2{{"command", "sh"}, {"args", {"two"}}};
  ASSERT_EQ(call("POST", "/api/mcp/global/shared", oj{{"config", v2}}).status, 200);
  EXPECT_EQ(listed("shared")["update_status"], "available");
  r = call("POST", "/api/projects/p1/mcp/shared/sync-source");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "MCP server shared 已从来源更新");
  // The record names the kind of source and the server's name there, joined by a colon.
  EXPECT_EQ(json_of(r)["metadata"]["synced_from"], "quorvanel_global:shared");
  EXPECT_EQ(project_mcp()["servers"]["shared"]["args"], oj::array({"two"}));
  EXPECT_EQ(project_mcp_local()["servers"]["shared"]["env"], (oj{{"KEY", "k"}}));  // the secrets stay

  // Edited by hand since: refused, the file as it was.
  oj edited = project_mcp();
  edited["servers"]["shared"]["args"] = oj::array({"mine"});
  write_neutral_mcp(project_, edited);
  // The source changes once more so that there is an update to refuse. Otherwise the project would
  // already be at the newest source version, and the answer might be about that instead of the
  // local edit.
  ASSERT_EQ(call("POST", "/api/mcp/global/shared", oj{{"config", v1}}).status, 200);
  // Taken after the hand edit and right before the request, so the comparison proves that the
  // refusal wrote nothing.
  const std::string before = qvtest::read_file(neutral_mcp_path(project_).display());
  r = call("POST", "/api/projects/p1/mcp/shared/sync-source");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "MCP server 本地已修改，不能直接覆盖更新");
  EXPECT_EQ(qvtest::read_file(neutral_mcp_path(project_).display()), before);

  // A server added by hand has no source.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/hand", oj{{"config", remote_server("http://127.0.0.1:9/")}}).status,
            200);
  r = call("POST", "/api/projects/p1/mcp/hand/sync-source");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "手动 MCP server 没有可更新来源");
}

// Servers that no change route recorded, on the application as it ships: the initializer's
// defaults and a server the start-up migrated from the project's .claude/settings.json. Their
// first listing links them to the source their entry equals; a copy of a global server then
// lists "available" once that server changes, and refreshes from it.
TEST(ProjectMcpListing, ServersNoChangeRouteRecordedFollowTheirSource) {
  qvtest::TempDir root;
  // canonical() needs an existing path, so it is applied to the root and not to the project
  // folders, which are made below.
  const fs::path made = fs::canonical(root.path()) / "made";
  const fs::path migrated = fs::canonical(root.path()) / "migrated";
  const oj v1{{"command", "sh"}, {"args", {"one"}}};
  fs::create_directories(made);
  qvtest::write_file(migrated / ".claude/settings.json", oj{{"mcpServers", {{"docs", v1}}}}.dump());
  project_data::save_projects(oj{{"made", {{"name", "made"}, {"path", made.string()}}},
                                 {"migrated", {{"name", "migrated"}, {"path", migrated.string()}}}});
  // Both preparations run before the server starts and bypass the change routes, so the servers
  // they store come without the source record that a save through a route makes.
  initialize_neutral_mcp(made);
  migrate_legacy_agent_files(migrated);
  qvtest::ShippedServer server;
  auto call = [&](const std::string& method, const std::string& target, const oj& body = nullptr) {
    return qvtest::http_request(server.port(), method, target, {{"Content-Type", "application/json"}},
                                body.is_null() ? std::string() : body.dump());
  };
  auto listed = [&](const std::string& project, const std::string& name) {
    const oj listing = oj::parse(call("GET", "/api/projects/" + project + "/mcp").body);
    for (const auto& item : listing["servers"])
      if (item["name"] == name) return item;
    return oj();
  };
  // Saved after the migration but before the first listing, which is when "docs" gets compared
  // with the possible sources.
  ASSERT_EQ(call("POST", "/api/mcp/global/docs", oj{{"config", v1}}).status, 200);

  const oj filesystem = listed("made", "filesystem");
  EXPECT_EQ(filesystem["source_type"], "template") << filesystem.dump();
  EXPECT_EQ(filesystem["update_status"], "current");
  EXPECT_EQ(listed("migrated", "docs")["source_type"], "quorvanel_global");
  // The link is stored, not just worked out for the answer. It has to be: once the global server
  // changes, the entries no longer match, and only the record tells where this one came from.
  const oj stored = oj::parse(qvtest::read_file(migrated / ".kelvory/agent/mcp-meta.json"));
  EXPECT_EQ(stored["servers"]["docs"]["synced_from"], "quorvanel_global:docs") << stored.dump();
  // Compared as text before and after a second listing, so even a rewrite with different
  // formatting or a new time would show.
  const std::string meta_text = qvtest::read_file(migrated / ".kelvory/agent/mcp-meta.json");
  EXPECT_EQ(listed("migrated", "docs")["update_status"], "current");
  EXPECT_EQ(qvtest::read_file(migrated / ".kelvory/agent/mcp-meta.json"), meta_text) << "a settled listing writes nothing";

  const oj v2{{"command", "sh"}, {"args", {"two"}}};
  ASSERT_EQ(call("POST", "/api/mcp/global/docs", oj{{"config", v2}}).status, 200);
  EXPECT_EQ(listed("migrated", "docs")["update_status"], "available");
  auto r = call("POST", "/api/projects/migrated/mcp/docs/sync-source");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body)["message"], "MCP server docs 已从来源更新");
  // The whole entry must equal v2, so neither a leftover of v1 nor metadata may end up in the
  // servers file.
  EXPECT_EQ(oj::parse(qvtest::read_file(neutral_mcp_path(migrated).display()))["servers"]["docs"], v2);
  EXPECT_EQ(listed("migrated", "docs")["update_status"], "current");
}

TEST_F(ProjectMcpRoutesTest, ScopesOfBridgeTokens) {
  const oj local_server{{"config", {{"command", "sh"}, {"args", {"-c", "true"}}}}};
  // No command, only arguments: this too needs the "dangerous" scope.
  const oj args_only{{"config", {{"type", "stdio"}, {"args", {"x"}}}}};
  const oj url_only{{"config", remote_server("http://127.0.0.1:9/")}};
  const std::string insufficient = "Token scope 'operate' insufficient, requires 'dangerous'";
  // A command or arguments decide what runs here: a "dangerous" token, or a local caller.
  for (const char* target : {"/api/projects/p1/mcp/s", "/api/mcp/global/s"}) {
    SCOPED_TRACE(target);
    for (const oj& body : {local_server, args_only}) {
      auto r = remote("operate", "POST", target, body);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(detail(r), insufficient);
    }
    EXPECT_EQ(remote("dangerous", "POST", target, local_server).status, 200);
    EXPECT_EQ(call("POST", target, local_server).status, 200);
    EXPECT_EQ(remote("operate", "POST", target, url_only).status, 200);
    EXPECT_EQ(remote("read", "POST", target, url_only).status, 403);
  }
  // A read token lists, and is refused every change and the probes (they start the server).
  EXPECT_EQ(remote("read", "GET", "/api/projects/p1/mcp").status, 200);
  EXPECT_EQ(remote("read", "GET", "/api/mcp/global").status, 200);
  EXPECT_EQ(remote("read", "POST", "/api/projects/p1/mcp/health/s").status, 403);
  // The probe answers 200 whatever it finds; the verdict is in the body. Only the permission is
  // tested here, not the health of s.
  EXPECT_EQ(remote("operate", "POST", "/api/projects/p1/mcp/health/s").status, 200);
  // Run with the read token, so each request is refused and s stays. Among them is the export: it
  // is a GET, yet it needs "operate" like the changes.
  const struct {
    std::string method, target;
  } changes[] = {
      {"POST", "/api/projects/p1/mcp/s/sync-source"}, {"DELETE", "/api/projects/p1/mcp/s"},
      {"DELETE", "/api/mcp/global/s"},                {"POST", "/api/global-agent-residuals/cleanup"},
      {"POST", "/api/global-agent/repair"},           {"GET", "/api/global-agent/export"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.target);
    auto r = remote("read", c.method, c.target);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(detail(r), "Token scope 'read' insufficient, requires 'operate'");
  }
  // From another computer without a token the answer is 401, not 403: the caller is unknown,
  // rather than known with too small a scope. The same request without the peer header counts as
  // local and needs no token.
  EXPECT_EQ(call("GET", "/api/mcp/global", std::string(), {{"x-mcp-peer", "10.0.0.7"}}).status, 401);
}

TEST_F(ProjectMcpRoutesTest, ProbeOfRemoteServers) {
  // 405 is what a server that takes no HEAD requests would answer. It still proves that the server
  // is up, so the first probe has to call it healthy.
  int status = 405;
  bool hang = false;
  // The handler reads `status` and `hang` by reference, so the test changes the next answer by
  // setting them between two probes.
  qvtest::LocalHttpServer upstream([&](const qvtest::SeenRequest&) {
    qvtest::Reply reply;
    reply.status = status;
    reply.hang = hang;
    return reply;
  });
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/remote",
                 oj{{"config", remote_server(upstream.url("/mcp"), {{"Authorization", "Bearer ${TOKEN}"}})},
                    {"env", {{"TOKEN", "s3cret-value"}}}})
                .status,
            200);
  const std::string probe = "/api/projects/p1/mcp/health/remote";

  // Up: any status below 500, HEAD with the server's headers, its secret filled in.
  auto r = call("POST", probe);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (oj{{"healthy", true}, {"tools", oj::array()}, {"error", nullptr}}));
  // One probe makes exactly one request.
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.requests()[0].method, "HEAD");
  EXPECT_EQ(upstream.requests()[0].target, "/mcp");
  EXPECT_EQ(upstream.requests()[0].header("Authorization"), "Bearer s3cret-value");

  status = 503;
  r = call("POST", probe);
  EXPECT_EQ(json_of(r), (oj{{"healthy", false}, {"tools", oj::array()}, {"error", "HTTP 503"}}));

  // A time-out (shortened for the test) and a refused connection are unhealthy, with the
  // failure's text and never the secret.
  hang = true;
  const auto started = std::chrono::steady_clock::now();
  r = call("POST", probe);
  // A generous bound for a time-out of 400 ms: it fails if the shortened time-out is not applied,
  // without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["healthy"], false);
  EXPECT_FALSE(json_of(r)["error"].get<std::string>().empty());

  // A port that was just found free, so the connection is refused instead of timing out.
  const int closed_port = qvtest::free_port();
  // The secret stands in the address this time, because a connection error may quote the address
  // it failed on. The check below searches the whole answer, not only the error text.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/remote",
                 oj{{"config", remote_server("http://127.0.0.1:" + std::to_string(closed_port) + "/?key=${TOKEN}")},
                    {"env", {{"TOKEN", "s3cret-value"}}}})
                .status,
            200);
  r = call("POST", probe);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["healthy"], false);
  const std::string error = json_of(r)["error"].get<std::string>();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(r.body.find("s3cret-value"), std::string::npos) << r.body;

  // Only http and https addresses are probed.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/remote", oj{{"config", remote_server("file:///etc/passwd")}}).status,
            200);
  EXPECT_EQ(json_of(call("POST", probe))["healthy"], false);
}

TEST_F(ProjectMcpRoutesTest, ProbeOfLocalServersAndOfTheGlobalStore) {
  qvtest::TempDir bin;
  const fs::path node = bin / "node";
  qvtest::write_file(node, "#!/bin/sh\n");
  ::chmod(node.c_str(), 0755);
  // Not created yet. The third case needs it missing, and it is written after the loop to show the
  // healthy answer of the same entry.
  const fs::path script = bin / "project-api" / "dist" / "index.js";
  // Each case is saved under the same name and replaces the one before. The last one has arguments
  // but no command: saving accepts it, and the probe can't tell how to start it.
  const struct {
    std::string label;
    oj config;
    oj expected;
  } cases[] = {
      {"on the search path", {{"command", "sh"}}, {{"healthy", true}, {"tools", oj::array()}, {"error", nullptr}}},
      {"missing command",
       {{"command", "no-such-tool-xyz"}},
       {{"healthy", false}, {"tools", oj::array()}, {"error", "命令 'no-such-tool-xyz' 未找到，请确认已安装"}}},
      {"platform server without its script",
       {{"command", node.string()}, {"args", {script.string()}}},
       {{"healthy", false}, {"tools", oj::array()}, {"error", "MCP server 文件不存在: " + script.string()}}},
      {"stdio without a command",
       {{"type", "stdio"}, {"args", {"x"}}},
       {{"healthy", false}, {"tools", oj::array()}, {"error", "无法识别的 MCP server 类型"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(call("POST", "/api/projects/p1/mcp/local", oj{{"config", c.config}}).status, 200);
    // The general health route with the project given in the query; the route under the project
    // itself is used further down with the same stored name.
    auto r = call("POST", "/api/mcp/health/local?scope=project&project_id=p1");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), c.expected);
  }
  qvtest::write_file(script, "// the platform server\n");
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/local",
                 oj{{"config", {{"command", node.string()}, {"args", {script.string()}}}}})
                .status,
            200);
  const oj platform = json_of(call("POST", "/api/projects/p1/mcp/health/local"));
  EXPECT_EQ(platform["healthy"], true);
  // A platform server whose script exists reports its tools, unlike the other local servers here,
  // whose list is empty.
  EXPECT_EQ(platform["tools"].size(), 6u);

  // Without a project id the global entry of that name is probed; none is stored yet.
  auto r = call("POST", "/api/mcp/health/local?scope=project");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "MCP server local 不存在");
  ASSERT_EQ(call("POST", "/api/mcp/global/local", oj{{"config", {{"command", "no-such-tool-xyz"}}}}).status, 200);
  EXPECT_EQ(json_of(call("POST", "/api/mcp/health/local?scope=project"))["healthy"], false);
  EXPECT_EQ(json_of(call("POST", "/api/mcp/health/local"))["healthy"], false);
}

// The file server is probed as agents get it: not installed at its pinned version, it is
// unhealthy however npx stands (no tool gets it as a download), and the project's tool files
// do not name it; installed, its program answers. The same for a global one.
TEST_F(ProjectMcpRoutesTest, TheFileServerIsHealthyOnlyWhereItIsInstalled) {
  qvtest::TempDir bin;
  qvtest::write_file(bin / "npx", "#!/bin/sh\n");
  ::chmod((bin / "npx").c_str(), 0755);
  // Puts the fake npx first on the search path. A check that only looked for the command would
  // call the entry healthy, as it does for "sh" in the test above, so the unhealthy answer below
  // has to come from the missing package.
  qvtest::EnvGuard path("PATH", qvtest::path_with_first(bin.path()));
  // The environment used to find programs is cached. Without the reset, a value built before the
  // change of PATH could still be in use.
  reset_enriched_env_cache_for_tests();
  const oj config{{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-filesystem@2026.8.31", project_.string()}}};
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/filesystem", oj{{"config", config}}).status, 200);
  ASSERT_EQ(call("POST", "/api/mcp/global/filesystem", oj{{"config", config}}).status, 200);
  const oj not_installed{{"healthy", false},
                         {"tools", oj::array()},
                         {"error",
                          "未安装 @modelcontextprotocol/server-filesystem@2026.8.31，请先执行 npm install -g "
                          "@modelcontextprotocol/server-filesystem@2026.8.31"}};
  for (const char* probe : {"/api/projects/p1/mcp/health/filesystem", "/api/mcp/health/filesystem"}) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(json_of(call("POST", probe)), not_installed);
  }
  EXPECT_FALSE(oj::parse(qvtest::read_file(project_ / ".claude" / "settings.json"))["mcpServers"].contains("filesystem"));
  // The platform server the render stored has no script in the test build.
  const oj platform = json_of(call("POST", "/api/projects/p1/mcp/health/quorvanel-platform"));
  EXPECT_EQ(platform["healthy"], false);
  EXPECT_EQ(platform["error"].get<std::string>().rfind("MCP server 文件不存在: ", 0), 0u) << platform.dump();

  // From here on the package counts as installed at the version the entry pins. The same two
  // probes are repeated with nothing else changed.
  qvtest::InstalledFilesystemServer installed("2026.8.31");
  reset_enriched_env_cache_for_tests();
  for (const char* probe : {"/api/projects/p1/mcp/health/filesystem", "/api/mcp/health/filesystem"}) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(json_of(call("POST", probe)), (oj{{"healthy", true}, {"tools", oj::array()}, {"error", nullptr}}));
  }
  // Leaves no cached environment with these temporary folders behind for the tests that run later
  // in this process.
  reset_enriched_env_cache_for_tests();
}

// A stored secret belongs to the address or command it was entered for. Otherwise anyone allowed
// to change an address could have the secret sent to a server of their own. The test follows one
// entry as it moves between two servers and reads what each of them received.
TEST_F(ProjectMcpRoutesTest, ANewAddressDropsTheStoredSecrets) {
  // Two servers on the same host, so the addresses differ without any outside connection.
  qvtest::LocalHttpServer first;
  qvtest::LocalHttpServer second;
  const oj headers{{"Authorization", "Bearer ${TOKEN}"}};
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/api",
                 oj{{"config", remote_server(first.url(), headers)}, {"env", {{"TOKEN", "s3cret-value"}}}})
                .status,
            200);
  // The same address again without secrets keeps them.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/api", oj{{"config", remote_server(first.url(), headers)}}).status, 200);
  EXPECT_EQ(project_mcp_local()["servers"]["api"]["env"], (oj{{"TOKEN", "s3cret-value"}}));
  call("POST", "/api/projects/p1/mcp/health/api");
  ASSERT_EQ(first.request_count(), 1u);
  EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer s3cret-value");

  // Another address: the stored secrets go, so the new address never sees them.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/api", oj{{"config", remote_server(second.url(), headers)}}).status,
            200);
  // The name disappears from the secrets file as a whole; no empty entry stays behind.
  EXPECT_FALSE(project_mcp_local()["servers"].contains("api"));
  EXPECT_EQ(listed("api")["has_secret"], false);
  call("POST", "/api/projects/p1/mcp/health/api");
  ASSERT_EQ(second.request_count(), 1u);
  // With no value stored, the placeholder goes out as written. That is how the test sees that the
  // second server got the header but not the secret.
  EXPECT_EQ(second.requests()[0].header("Authorization"), "Bearer ${TOKEN}");
  // Without headers of its own the entry keeps none.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/api", oj{{"config", remote_server(first.url())}}).status, 200);
  EXPECT_FALSE(project_mcp()["servers"]["api"].contains("headers"));

  // Secrets sent with the move are the only ones kept.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/api", oj{{"config", remote_server(second.url(), headers)},
                                                        {"env", {{"TOKEN", "old"}, {"OTHER", "x"}}}})
                .status,
            200);
  // Merging would give {TOKEN: new, OTHER: x}. Because the address changed, the old values go
  // first and {TOKEN: new} is all that remains.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/api",
                 oj{{"config", remote_server(first.url(), headers)}, {"env", {{"TOKEN", "new"}}}})
                .status,
            200);
  EXPECT_EQ(project_mcp_local()["servers"]["api"]["env"], (oj{{"TOKEN", "new"}}));

  // A local server with another command likewise.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/cmd", oj{{"config", {{"command", "sh"}}}, {"env", {{"K", "v"}}}}).status,
            200);
  // From sh to bash: for a local server the command plays the part of the address.
  ASSERT_EQ(call("POST", "/api/projects/p1/mcp/cmd", oj{{"config", {{"command", "bash"}}}}).status, 200);
  EXPECT_FALSE(project_mcp_local()["servers"].contains("cmd"));

  // The global store: a move without env drops its secrets, one to the same address keeps them.
  ASSERT_EQ(call("POST", "/api/mcp/global/api",
                 oj{{"config", remote_server(first.url(), headers)}, {"env", {{"TOKEN", "g-secret"}}}})
                .status,
            200);
  ASSERT_EQ(call("POST", "/api/mcp/global/api", oj{{"config", remote_server(first.url(), headers)}}).status, 200);
  EXPECT_TRUE(global_agent_store::read_global_mcp_local()["servers"].contains("api"));
  ASSERT_EQ(call("POST", "/api/mcp/global/api", oj{{"config", remote_server(second.url(), headers)}}).status, 200);
  EXPECT_FALSE(global_agent_store::read_global_mcp_local()["servers"].contains("api"));
  call("POST", "/api/mcp/health/api");
  // The second server already got one request from the project's probe above, so this is its
  // second and the one to read is at index 1.
  ASSERT_EQ(second.request_count(), 2u);
  EXPECT_EQ(second.requests()[1].header("Authorization"), "Bearer ${TOKEN}");
}

// Walks through the global store in one long run. The server "mine", saved by force halfway, is
// what the residuals and the backups further down are checked against.
TEST_F(ProjectMcpRoutesTest, GlobalServersAndTheStoreUpkeep) {
  auto r = call("GET", "/api/mcp/global");
  ASSERT_EQ(r.status, 200);
  oj listing = json_of(r);
  EXPECT_EQ(listing["servers"], oj::array());
  EXPECT_EQ(listing["settings_file"], global_agent_store::global_mcp_path().string());
  EXPECT_EQ(listing["local_settings_file"], global_agent_store::global_mcp_local_path().string());
  EXPECT_TRUE(listing["migration"].is_object());

  r = call("POST", "/api/mcp/global/web", oj{{"config", remote_server("http://127.0.0.1:9/")}, {"env", {{"T", "x"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["success"], true);
  EXPECT_EQ(json_of(r)["message"], "全局 MCP server web 已保存");
  listing = json_of(call("GET", "/api/mcp/global"));
  ASSERT_EQ(listing["servers"].size(), 1u);
  const oj item = listing["servers"][0];
  EXPECT_EQ(item["name"], "web");
  EXPECT_EQ(item["type"], "http");
  EXPECT_EQ(item["has_secret"], true);
  EXPECT_EQ(item["source"], "quorvanel_global");
  // Saving a global server also writes it to the files of the three tools, and the listing reports
  // on each of them.
  EXPECT_EQ(item["projection_status"], (oj{{"claude", "synced"}, {"codex", "synced"}, {"gemini", "synced"}}));

  // The user's own entry of that name in a tool's file is a conflict unless forced.
  qvtest::write_file(global_agent_store::claude_settings_path(),
                     R"({"mcpServers": {"mine": {"command": "own-tool"}}})");
  r = call("POST", "/api/mcp/global/mine", oj{{"config", remote_server("http://127.0.0.1:9/")}});
  ASSERT_EQ(r.status, 200);
  // A conflict is answered with status 200 and a flag, not with an error status, so a client has
  // to look at the body.
  EXPECT_EQ(json_of(r)["conflict"], true);
  r = call("POST", "/api/mcp/global/mine", oj{{"config", remote_server("http://127.0.0.1:9/")}, {"force", true}});
  EXPECT_EQ(json_of(r)["success"], true);

  r = call("POST", "/api/mcp/global/quorvanel-platform", oj{{"config", remote_server("http://127.0.0.1:9/")}});
  EXPECT_EQ(r.status, 400);
  // The body has the right outer shape, so it passes the 422 validation; the content of the config
  // is then refused with 400.
  r = call("POST", "/api/mcp/global/bad", oj{{"config", {{"command", "x"}, {"args", "not a list"}}}});
  EXPECT_EQ(r.status, 400);

  r = call("DELETE", "/api/mcp/global/web");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* key : {"success", "message", "residuals", "process_cleanup", "restart_required"})
    EXPECT_TRUE(json_of(r).contains(key)) << key;
  r = call("DELETE", "/api/mcp/global/web");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "全局 MCP server web 不存在");

  // Residuals.
  EXPECT_EQ(call("GET", "/api/global-agent-residuals").status, 422);
  EXPECT_EQ(call("GET", "/api/global-agent-residuals?kind=mcp&stale_only=maybe").status, 422);
  r = call("GET", "/api/global-agent-residuals?kind=tool");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "kind 必须是 mcp 或 skill");
  r = call("GET", "/api/global-agent-residuals?kind=mcp&name=mine");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(json_of(r)["residuals"].empty());  // the store's own source and the projections
  r = call("GET", "/api/global-agent-residuals?kind=mcp&stale_only=false");
  ASSERT_EQ(r.status, 200);
  const oj residuals = json_of(r)["residuals"];  // kept: the loop walks it
  // Even with stale_only=false, a request without a name lists stale residuals only. An empty list
  // passes this loop as well.
  for (const auto& residual : residuals) EXPECT_EQ(residual["stale"], true);
  // Cleaning up a target that matches nothing is a success, so a repeated cleanup does no harm;
  // leaving `target_ids` out is a validation error.
  r = call("POST", "/api/global-agent-residuals/cleanup", oj{{"target_ids", {"native_global:claude:mcp:nothing"}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["success"], true);
  EXPECT_EQ(call("POST", "/api/global-agent-residuals/cleanup", oj::object()).status, 422);

  // Repair: no body, a preview, a scope outside the three.
  r = call("POST", "/api/global-agent/repair");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["dry_run"], false);
  EXPECT_EQ(json_of(r)["scope"], "all");
  r = call("POST", "/api/global-agent/repair", oj{{"dry_run", true}, {"scope", "global"}});
  EXPECT_EQ(json_of(r)["dry_run"], true);
  EXPECT_EQ(json_of(r)["scope"], "global");
  r = call("POST", "/api/global-agent/repair", oj{{"scope", "everything"}});
  EXPECT_EQ(r.status, 422);

  // Migration record, backups (the forced save backed the user's file up), the export.
  r = call("GET", "/api/global-agent/migration");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(json_of(r).contains("migration"));
  r = call("GET", "/api/global-agent/backups");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(json_of(r)["backups"].empty());
  r = call("GET", "/api/global-agent/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"quorvanel-global-agent-config.zip\"");
  // A zip archive begins with the letters PK, so this tells a real archive from an error text sent
  // with the right headers.
  EXPECT_EQ(r.body.substr(0, 2), "PK");
}

}  // namespace
}  // namespace quorvanel
