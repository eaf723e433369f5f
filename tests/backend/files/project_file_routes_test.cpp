// The file browser's routes over a real server and a real project folder: the road of one
// edit (create, save, read, rename, download, delete), the tree's names and limits, the
// answers of the content route, the refusals of paths leading out (.., absolute paths, links)
// and the removal and renaming of links, which never touch what a link leads to.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "backend/app/router_mounts.h"
#include "backend/files/project_file_routes.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/request.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HttpResponse;
using qvtest::read_file;
using qvtest::write_file;

// Each test gets its own temporary root with the project folder p1 and a sibling folder outside,
// plus a running server. A path that climbs out of p1 therefore reaches real files the test can
// inspect afterwards.
class ProjectFileRoutesTest : public ::testing::Test {
 protected:
  ProjectFileRoutesTest() {
    fs::create_directories(project_);
    fs::create_directories(outside_);
    // Both projects are saved before the server starts. p1 has a real folder. The folder of p2 is
    // not created, so p2 stands for a project that is known but whose path is gone.
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}},
                                   {"p2", {{"name", "Gone"}, {"path", (root_.path() / "missing").string()}}}});
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-files-peer"); });
  }
  // Members are destroyed only after this body has run, so the server is gone before root_ is.
  ~ProjectFileRoutesTest() override { server_.reset(); }

  // A null body sends neither text nor a Content-Type. Any other JSON value is dumped and labelled
  // as JSON. The headers come by value because that label is appended to them.
  HttpResponse call(const std::string& method, const std::string& target, const oj& body = nullptr,
                    qvtest::HeaderList headers = {}) {
    std::string text;
    if (!body.is_null()) {
      text = body.dump();
      headers.emplace_back("Content-Type", "application/json");
    }
    return qvtest::http_request(server_->port(), method, target, headers, text);
  }
  // A route that answers JSON with HTTP 200.
  oj answer(const std::string& method, const std::string& target, const oj& body = nullptr) {
    HttpResponse r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    // Refusals arrive as HTTP 200 with an "error" key, so they pass through here like any other
    // answer. On another status the empty object makes the caller's comparison fail, where parsing
    // a body that is not JSON would throw.
    return r.status == 200 ? oj::parse(r.body) : oj::object();
  }
  // The path is encoded so that an absolute path or one with special characters stays a single
  // query value.
  oj with_path(const std::string& method, const std::string& route, const std::string& path,
               const std::string& project = "p1") {
    return answer(method, "/api/projects/" + project + "/files/" + route + "?path=" + http::url_encode(path));
  }
  // Keeps the order of the entries, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> names(const oj& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
    return out;
  }

  // Must stay declared before project_ and outside_: members are initialised in declaration order,
  // and both paths are built from root_.path().
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "p1";
  fs::path outside_ = root_.path() / "outside";
  std::optional<qvtest::ShippedServer> server_;
};

// The steps build on each other: the folder must exist before the file is created in it, and each
// later step works on what the one before it left.
TEST_F(ProjectFileRoutesTest, OneEditFromCreationToDeletion) {
  EXPECT_EQ(answer("POST", "/api/projects/p1/files/create-dir", {{"path", "src"}}), (oj{{"ok", true}, {"path", "src"}}));
  EXPECT_EQ(answer("POST", "/api/projects/p1/files/create", {{"path", "src/app.py"}, {"content", "print(1)\n"}}),
            (oj{{"ok", true}, {"path", "src/app.py"}}));
  // The size counts bytes, not characters: two Chinese characters of three UTF-8 bytes each plus
  // the newline make 3 + 3 + 1 = 7.
  EXPECT_EQ(answer("POST", "/api/projects/p1/files/save", {{"path", "src/app.py"}, {"content", "打印\n"}}),
            (oj{{"ok", true}, {"size", 7}}));
  EXPECT_EQ(with_path("GET", "content", "src/app.py"),
            (oj{{"content", "打印\n"}, {"language", "python"}, {"size", 7}}));

  const oj tree = answer("GET", "/api/projects/p1/files/tree");
  // Folders count too: src and app.py make 2.
  EXPECT_EQ(tree["total"], 2);
  // The route answers with links resolved, so the expected path is made canonical as well. A
  // temporary folder reached through a link would otherwise not match.
  EXPECT_EQ(tree["project_path"], fs::canonical(project_).string());
  EXPECT_EQ(tree["tree"], (oj::parse(R"([{"name":"src","type":"directory","path":"src","children":[
                               {"name":"app.py","type":"file","path":"src/app.py"}]}])")));

  // The blanks around the new name are trimmed, and the file stays in its folder: only the last
  // part of src/app.py changes.
  EXPECT_EQ(answer("POST", "/api/projects/p1/files/rename", {{"old_path", "src/app.py"}, {"new_name", " main.py "}}),
            (oj{{"ok", true}, {"old_path", "src/app.py"}, {"new_path", "src/main.py"}}));

  HttpResponse download = call("GET", "/api/projects/p1/files/download?path=src/main.py");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "打印\n");
  EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
  // The name is sent twice, as a plain quoted string and in the filename* form that carries its
  // character set and percent-encoding.
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=\"main.py\"; filename*=UTF-8''main.py");

  // The file has to go first, because delete-dir refuses a folder that still has entries.
  EXPECT_EQ(with_path("DELETE", "delete", "src/main.py"), (oj{{"ok", true}}));
  EXPECT_EQ(with_path("DELETE", "delete-dir", "src"), (oj{{"ok", true}}));
  EXPECT_TRUE(fs::is_empty(project_));
}

TEST_F(ProjectFileRoutesTest, TheTreeLeavesOutExcludedNamesAndListsFoldersFirst) {
  // "build" is written here as a plain file and is still missing from the tree, so an excluded
  // name applies to files as well as folders. Of the dot files only .env is listed.
  for (const char* name : {".env", ".gitignore", ".DS_Store", "build", "b.txt", "A.txt", "lib.so", "Makefile"})
    write_file(project_ / name, "x");
  for (const char* folder : {"node_modules/x", "zeta", "Alpha", ".git", "dist"}) fs::create_directories(project_ / folder);
  // Gives the link's target a child. With an empty target, the check for empty children would pass
  // even if the link were followed.
  fs::create_directories(outside_ / "deep");
  fs::create_directory_symlink(outside_, project_ / "linked");

  const oj tree = answer("GET", "/api/projects/p1/files/tree");
  // Folders come before files, and each group is sorted without regard to case: b.txt stands
  // before Makefile, where plain byte order would put the capital M first.
  EXPECT_EQ(names(tree["tree"]),
            (std::vector<std::string>{"Alpha", "linked", "zeta", ".env", "A.txt", "b.txt", "Makefile"}));
  EXPECT_EQ(tree["tree"][1]["type"], "directory");
  EXPECT_EQ(tree["tree"][1]["children"], oj::array()) << "a linked folder is never entered";
  // Excluded entries are not counted. Three folders, the linked one included, and four files make
  // 7.
  EXPECT_EQ(tree["total"], 7);
}

TEST_F(ProjectFileRoutesTest, TheTreeStopsAtItsDepthAndEntryLimits) {
  fs::path deep = project_;
  // Builds a chain of 13 nested folders, d0 to d12, two more than the tree shows.
  for (int level = 0; level < 13; ++level) deep /= "d" + std::to_string(level);
  fs::create_directories(deep);
  oj level = answer("GET", "/api/projects/p1/files/tree")["tree"];
  int levels = 0;
  // Walks down the first child until a list is empty. The walk counts d0 to d10 and ends there,
  // because d10 is listed with empty children although d11 exists on disk.
  while (!level.empty()) {
    ++levels;
    level = level[0]["children"];
  }
  EXPECT_EQ(levels, 11) << "down to eleven levels, the last with empty children";

  // The chain has to go before the second half: its folders would count toward the total, and
  // "many" would no longer be entry 0.
  fs::remove_all(project_ / "d0");
  fs::create_directories(project_ / "many");
  for (int i = 0; i < 6000; ++i) write_file(project_ / "many" / ("f" + std::to_string(i)), "");
  const oj tree = answer("GET", "/api/projects/p1/files/tree");
  // The limit covers the whole tree, not one folder: "many" itself takes one place, which leaves
  // 4999 for its 6000 files.
  EXPECT_EQ(tree["total"], 5000);
  EXPECT_EQ(tree["tree"][0]["children"].size(), 4999u) << "the folder counts before its children";
}

TEST_F(ProjectFileRoutesTest, TheTreeOfAnUnknownOrMissingProjectIsAnError) {
  // The two errors differ: "nope" is not registered at all, while p2 is registered and only its
  // folder is missing. Both come with HTTP 200, as answer() checks.
  EXPECT_EQ(answer("GET", "/api/projects/nope/files/tree"), (oj{{"error", "项目不存在"}}));
  EXPECT_EQ(answer("GET", "/api/projects/p2/files/tree"), (oj{{"error", "项目路径不存在"}}));
}

TEST_F(ProjectFileRoutesTest, ContentAnswersTextTooLargeOrBinary) {
  // 2u << 20 is 2 * 1,048,576 = 2,097,152 bytes. The answer then gives the size and a flag in
  // place of the content.
  write_file(project_ / "big.txt", std::string(2u << 20, 'a'));
  // These ten bytes are not valid UTF-8. The extension comes back in lower case, .png for
  // logo.PNG.
  write_file(project_ / "logo.PNG", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  write_file(project_ / "Dockerfile", "FROM x\n");
  write_file(project_ / "Makefile", "all:\n");
  write_file(project_ / "notes.markdown", "# n\n");
  write_file(project_ / "a.unknown", "?\n");
  EXPECT_EQ(with_path("GET", "content", "big.txt"), (oj{{"too_large", true}, {"size", 2097152}}));
  EXPECT_EQ(with_path("GET", "content", "logo.PNG"), (oj{{"binary", true}, {"size", 10}, {"ext", ".png"}}));
  // Dockerfile has no extension and is known by its whole name, whereas Makefile and an unknown
  // extension both fall back to plaintext.
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"Dockerfile", "dockerfile"}, {"Makefile", "plaintext"}, {"notes.markdown", "markdown"}, {"a.unknown", "plaintext"}};
  for (const auto& [name, language] : languages) EXPECT_EQ(with_path("GET", "content", name)["language"], language) << name;
  EXPECT_EQ(with_path("GET", "content", "none.txt"), (oj{{"error", "文件不存在"}}));
  // "." resolves to the project folder itself: it lies inside the project, so it passes the path
  // check and fails only for not being a file.
  EXPECT_EQ(with_path("GET", "content", "."), (oj{{"error", "文件不存在"}})) << "a folder is no file";
}

TEST_F(ProjectFileRoutesTest, PathsLeadingOutOfTheProjectAreRefused) {
  write_file(outside_ / "secret.txt", "secret");
  write_file(root_.path() / "outside.txt", "outside");
  fs::create_symlink(outside_ / "secret.txt", project_ / "escape.txt");
  fs::create_directory_symlink(outside_, project_ / "escape_dir");
  const std::string refused = "非法路径：超出项目范围";
  // Six ways out: a parent step, an absolute path, a link to a file, a file behind a linked
  // folder, a file there that does not exist yet, and parent steps hidden behind a folder "a" that
  // does not exist. For escape_dir/new.txt there is no file to resolve, so the refusal has to come
  // from the folder it would be created in.
  const std::vector<std::string> paths = {"../outside.txt", (root_.path() / "outside.txt").string(), "escape.txt",
                                          "escape_dir/secret.txt", "escape_dir/new.txt", "a/../../outside.txt"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(with_path("GET", "content", path), (oj{{"error", refused}}));
    EXPECT_EQ(with_path("GET", "download", path), (oj{{"error", refused}}));
    // Deleting escape.txt is refused although it names a link. The links that can be deleted, in
    // RemovingOrRenamingALinkNeverTouchesItsTarget, have targets inside the project.
    EXPECT_EQ(with_path("DELETE", "delete", path), (oj{{"error", refused}}));
    EXPECT_EQ(answer("POST", "/api/projects/p1/files/save", {{"path", path}, {"content", "x"}}), (oj{{"error", refused}}));
    EXPECT_EQ(answer("POST", "/api/projects/p1/files/create", {{"path", path}, {"content", "x"}}), (oj{{"error", refused}}));
    EXPECT_EQ(answer("POST", "/api/projects/p1/files/rename", {{"old_path", path}, {"new_name", "y"}}),
              (oj{{"error", refused}}));
  }
  // An error answer alone does not prove that nothing happened, so the outside files are read back
  // after all routes have run.
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(read_file(root_.path() / "outside.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_EQ(with_path("GET", "content", "x.txt", "nope"), (oj{{"error", "项目不存在"}}));

  // An absolute path that points inside the project passes.
  write_file(project_ / "in.txt", "in");
  EXPECT_EQ(with_path("GET", "content", (project_ / "in.txt").string())["content"], "in");
}

TEST_F(ProjectFileRoutesTest, RemovingOrRenamingALinkNeverTouchesItsTarget) {
  write_file(project_ / "real.txt", "real");
  fs::create_directories(project_ / "real_dir");
  fs::create_symlink(project_ / "real.txt", project_ / "link.txt");
  fs::create_directory_symlink(project_ / "real_dir", project_ / "link_dir");
  // A link of its own for the rename step, as link.txt is gone by then.
  fs::create_symlink(project_ / "real.txt", project_ / "second.txt");

  EXPECT_EQ(with_path("DELETE", "delete", "link.txt"), (oj{{"ok", true}}));
  // symlink_status looks at the link itself. A plain exists follows it and would also be false for
  // a link left dangling after its target was deleted by mistake.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "link.txt")));
  EXPECT_EQ(read_file(project_ / "real.txt"), "real");

  // A link to a folder goes through delete-dir, which removes the link and leaves real_dir
  // standing.
  EXPECT_EQ(with_path("DELETE", "delete-dir", "link_dir"), (oj{{"ok", true}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "link_dir")));
  EXPECT_TRUE(fs::is_directory(project_ / "real_dir"));

  EXPECT_EQ(answer("POST", "/api/projects/p1/files/rename", {{"old_path", "second.txt"}, {"new_name", "moved.txt"}}),
            (oj{{"ok", true}, {"old_path", "second.txt"}, {"new_path", "moved.txt"}}));
  // The renamed entry must still be a link. A rename that resolved the path first would have moved
  // real.txt instead.
  EXPECT_TRUE(fs::is_symlink(project_ / "moved.txt"));
  EXPECT_EQ(read_file(project_ / "real.txt"), "real");
}

TEST_F(ProjectFileRoutesTest, RefusalsAndFailuresOfTheChangingRoutes) {
  write_file(project_ / "a.txt", "a");
  write_file(project_ / "b.txt", "b");
  fs::create_directories(project_ / "full");
  write_file(project_ / "full" / "x", "x");
  // One refused request. POST cases carry their path in the body, DELETE cases in the query with a
  // null body.
  struct Case {
    std::string method, route;
    oj body;
    std::string query;
    std::string error;  // exact, or the start of it when it ends with ": "
  };
  // For a missing parent, create and create-dir name the folder in the error and save does not. An
  // empty old_path stands for the project folder itself, which must not be renamed. The blank new
  // name is refused because nothing remains after trimming.
  const std::vector<Case> cases = {
      {"POST", "save", {{"path", "nodir/x.txt"}, {"content", "x"}}, "", "父目录不存在"},
      {"POST", "create", {{"path", "nodir/x.txt"}}, "", "父目录不存在: nodir"},
      {"POST", "create-dir", {{"path", "nodir/sub"}}, "", "父目录不存在: nodir"},
      {"POST", "create", {{"path", "a.txt"}}, "", "文件已存在"},
      {"POST", "create-dir", {{"path", "full"}}, "", "目录已存在"},
      {"DELETE", "delete", nullptr, "full", "不是文件"},
      {"DELETE", "delete-dir", nullptr, "a.txt", "不是目录"},
      {"DELETE", "delete-dir", nullptr, "gone", "目录不存在"},
      {"DELETE", "delete-dir", nullptr, "full", "删除失败（目录非空）: "},
      {"POST", "rename", {{"old_path", "a.txt"}, {"new_name", "x/y"}}, "", "非法名称"},
      {"POST", "rename", {{"old_path", "a.txt"}, {"new_name", "  "}}, "", "非法名称"},
      {"POST", "rename", {{"old_path", "a.txt"}, {"new_name", "b.txt"}}, "", "名称已存在: b.txt"},
      {"POST", "rename", {{"old_path", "gone"}, {"new_name", "c"}}, "", "文件/目录不存在"},
      {"POST", "rename", {{"old_path", ""}, {"new_name", "renamed"}}, "", "非法路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump() + c.query);
    // The query is not encoded here, so its values must stay plain names such as "full".
    const std::string target = "/api/projects/p1/files/" + c.route + (c.query.empty() ? "" : "?path=" + c.query);
    // A route that wrongly succeeded has no "error" key and yields an empty string, which matches
    // none of the expected texts.
    const std::string error = answer(c.method, target, c.body).value("error", "");
    // Here only the fixed start is compared, together with the fact that some detail follows it,
    // so the test does not depend on the wording of that detail.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // Checks that the refused requests left no trace: no parent folder was created on the way, and
  // a.txt and the full folder are as before.
  EXPECT_FALSE(fs::exists(project_ / "nodir"));
  EXPECT_EQ(read_file(project_ / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(project_ / "full" / "x"));
}

TEST_F(ProjectFileRoutesTest, AnInlineDownloadRunsInASandbox) {
  write_file(project_ / "page.html", "<script>fetch('/api/projects')</script>");
  HttpResponse r = call("GET", "/api/projects/p1/files/download?path=page.html&inline=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "inline");
  // Scripts may run, but allow-same-origin is absent, so the browser gives the page an opaque
  // origin. The fetch in this page then does not count as coming from the app's own origin.
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
  // Keeps the browser to the declared content type and stops it from guessing another from the
  // bytes.
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ProjectFileRoutesTest, SavesTakeLargeBodiesUpToTheirLimitAndChangesNeedOperate) {
  const std::string big(3u << 20, 'x');
  EXPECT_EQ(answer("POST", "/api/projects/p1/files/save", {{"path", "big.txt"}, {"content", big}}),
            (oj{{"ok", true}, {"size", big.size()}}));
  // A raw connection sends only the head of the request, announcing one byte more than the limit.
  // The 413 must therefore come from Content-Length alone, as no body ever follows.
  qvtest::HttpConnection conn(server_->port());
  conn.send_raw("POST /api/projects/p1/files/save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(PROJECT_FILE_BODY_LIMIT + 1) + "\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 413);

  // A token with the "read" right, sent from a remote peer address: listing the tree works, saving
  // answers 403, and the file must not appear.
  const std::string token = qvtest::issue_bridge_token("htk_file_read", "read");
  const qvtest::HeaderList remote = {{"x-files-peer", "10.0.0.5"}, {"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("GET", "/api/projects/p1/files/tree", nullptr, remote).status, 200);
  EXPECT_EQ(call("POST", "/api/projects/p1/files/save", {{"path", "r.txt"}, {"content", "x"}}, remote).status, 403);
  EXPECT_FALSE(fs::exists(project_ / "r.txt"));
}

}  // namespace
}  // namespace quorvanel
