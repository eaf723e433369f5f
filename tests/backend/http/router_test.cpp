// Route patterns, matching order, forms and URL decoding (no sockets).
#include "backend/http/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/multipart.h"
#include "backend/http/static_files.h"
#include "tests/support/test_support.h"

namespace quorvanel::http {
namespace {

// Routing and its helpers are tested on values in memory, with real files only for static serving.
// Routes are registered on a Router, and match_route() then picks one from its list by method,
// path and whether the request is a socket handshake, giving back the route with its captured
// parameters or the methods allowed. Registration order decides between overlapping routes, so the
// order of the set-up lines is part of each test. This handler merely fills the routes, since
// matching does not run it. The remaining tests cover what surrounds a match: guards, error
// bodies, URL decoding, headers, forms and file lookup.
Response ok(Request&) { return Response::text("ok"); }

// A pattern has to cover the whole path. A plain parameter takes at least one character and no
// slash, while a :path parameter takes slashes too and may be empty. Literal text may follow a
// parameter in the same segment.
TEST(PathPatternTest, MatchesTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    std::map<std::string, std::string> params;
  };
  // In "/files/{name}.json" the capture runs up to the final ".json", so a.b.json gives "a.b".
  // Captures keep ".." as it was sent, so code that opens files by them has to confine the path
  // itself.
  const Case cases[] = {
      {"/api/projects", "/api/projects", true, {}},
      {"/api/projects", "/api/projects/", false, {}},
      {"/api/projects/{project_id}", "/api/projects/p1", true, {{"project_id", "p1"}}},
      {"/api/projects/{project_id}", "/api/projects/", false, {}},  // a segment is never empty
      {"/api/projects/{project_id}", "/api/projects/a/b", false, {}},
      {"/api/projects/{id}/files/{path:path}", "/api/projects/x/files/a/b/c.txt", true,
       {{"id", "x"}, {"path", "a/b/c.txt"}}},
      {"/api/projects/{id}/files/{path:path}", "/api/projects/x/files/", true, {{"id", "x"}, {"path", ""}}},
      {"/{full_path:path}", "/", true, {{"full_path", ""}}},
      {"/{full_path:path}", "/assets/../../etc/passwd", true, {{"full_path", "assets/../../etc/passwd"}}},
      {"/ws/{project_id}", "/ws/..", true, {{"project_id", ".."}}},  // no normalisation
      {"/files/{name}.json", "/files/a.b.json", true, {{"name", "a.b"}}},
      {"/a/{x:str}", "/a/b", true, {{"x", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
    // A fresh map for each row keeps captures of an earlier row out of the comparison.
    std::map<std::string, std::string> params;
    EXPECT_EQ(PathPattern(c.pattern).match(c.path, params), c.matches);
    // After a failed match the contents of params are left unchecked, so callers should not count
    // on them.
    if (c.matches) {
      EXPECT_EQ(params, c.params);
    }
  }
  // An unknown converter or an unclosed brace is refused when the pattern is built, before any
  // path is matched against it.
  EXPECT_THROW(PathPattern("/a/{x:int}"), std::invalid_argument);
  EXPECT_THROW(PathPattern("/a/{x"), std::invalid_argument);
}

TEST(MatchRouteTest, RegistrationOrderAcrossHttpAndWebSocketRoutes) {
  Router r;
  auto ws = [](WebSocket) -> Task<void> { co_return; };
  // The literal path has to be registered before the parameter route, which would otherwise take
  // "tasks" as a project_id.
  r.websocket("/ws/tasks", ws);
  r.websocket("/ws/{project_id}", ws);
  r.get("/ws/{project_id}", ok);  // HTTP routes never take a handshake
  r.post("/api/items", ok);
  r.get("/api/items/{id}", ok);
  r.any("/api/any", ok);

  // The last argument says whether the request is a WebSocket handshake. The same path can thus
  // lead to two different routes, as /ws/p1 does below.
  auto m = match_route(r.routes(), "GET", "/ws/tasks", true);
  ASSERT_EQ(m.result, RouteMatch::Result::found);
  EXPECT_EQ(m.route->path, "/ws/tasks");
  m = match_route(r.routes(), "GET", "/ws/p1", true);
  ASSERT_EQ(m.result, RouteMatch::Result::found);
  EXPECT_EQ(m.params.at("project_id"), "p1");
  EXPECT_EQ(m.route->kind, RouteDef::Kind::websocket);
  m = match_route(r.routes(), "GET", "/ws/p1", false);
  ASSERT_EQ(m.result, RouteMatch::Result::found);
  EXPECT_EQ(m.route->kind, RouteDef::Kind::http);

  // The path is known but only for POST, which is kept apart from not_found so that the answer can
  // name the allowed methods.
  EXPECT_EQ(match_route(r.routes(), "GET", "/api/items", false).result, RouteMatch::Result::method_not_allowed);
  EXPECT_EQ(match_route(r.routes(), "GET", "/api/items", false).allowed, std::vector<std::string>{"POST"});
  // HEAD is taken by a route registered for GET alone.
  EXPECT_EQ(match_route(r.routes(), "HEAD", "/api/items/3", false).result, RouteMatch::Result::found);
  EXPECT_EQ(match_route(r.routes(), "DELETE", "/api/any", false).result, RouteMatch::Result::found);
  EXPECT_EQ(match_route(r.routes(), "GET", "/nothing", false).result, RouteMatch::Result::not_found);
}

// Overlapping patterns: the first route (in registration order) whose pattern and method
// match takes the request, whatever more specific route comes later; a path matched only with
// other methods answers with the methods of its first path match; a static mount takes every
// method below its prefix; sockets and HTTP routes never take each other's requests.
TEST(MatchRouteTest, OverlappingPatternsAreDecidedByRegistrationOrder) {
  // The mounted folder stays empty: matching /assets/app.js succeeds without such a file, so a
  // match says nothing about whether the file exists.
  qvtest::TempDir dir;
  Router r;
  auto ws = [](WebSocket) -> Task<void> { co_return; };
  // The numbers at the line ends are the indexes that Case::route refers to. A route inserted in
  // the middle shifts all later ones, and the table has to follow.
  r.get("/api/items/{id}", ok);                         // 0
  r.get("/api/items/new", ok);                          // 1: shadowed for GET by 0
  r.post("/api/items/new", ok);                         // 2
  r.put("/api/items/{id}", ok);                         // 3
  r.get("/api/items/{id}/files/{path:path}", ok);       // 4
  r.get("/api/items/{id}/files/readme", ok);            // 5: shadowed by 4
  r.get("/api/{kind}/list", ok);                        // 6
  r.get("/api/items/list", ok);                         // 7: shadowed by 0
  // For PUT on a.json this is the first path match, so the answer allows DELETE. PUT on "a" misses
  // the suffix and gets GET from the next route.
  r.del("/api/reports/{name}.json", ok);                // 8
  r.get("/api/reports/{name}", ok);                     // 9
  r.any("/api/any/{x}", ok);                            // 10
  r.get("/api/any/fixed", ok);                          // 11: shadowed by 10
  r.websocket("/ws/tasks", ws);                         // 12
  r.websocket("/ws/{project_id}", ws);                  // 13
  r.get("/ws/{project_id}", ok);                        // 14
  // The trailing slash counts: this route and the next are different paths, so GET on /api/trail/
  // passes both and falls to the catch-all.
  r.post("/api/trail/", ok);                            // 15
  r.get("/api/trail", ok);                              // 16
  // The :path parameter gives back what the literal end needs: /a/x/y/raw yields p = "x/y". /a/raw
  // does not fit, since the slashes on both sides of p cannot be the same one.
  r.get("/a/{p:path}/raw", ok);                         // 17
  r.get("/a/{x}/{y}", ok);                              // 18
  // One route may carry several methods. DELETE on /b/1 is answered with both PATCH and PUT, but
  // not with the GET of the following route.
  r.route({"PATCH", "PUT"}, "/b/{x}", ok);              // 19
  r.get("/b/{x}", ok);                                  // 20
  // The mount matches only from "/assets/" on, capturing the rest as path. Plain /assets therefore
  // goes to the catch-all.
  r.mount_static("/assets", dir.path());                // 21
  r.post("/assets/upload", ok);                         // 22: shadowed by the static mount
  // As it fits every path used here, a GET that nothing else takes ends in it, and another method
  // that fits no route gets method_not_allowed with GET. That leaves not_found to the socket rows
  // alone. Registered earlier, it would take the GETs of the routes after it.
  r.get("/{full_path:path}", ok);                       // 23
  // Checks the numbering before the table uses it; the static mount counts as one route.
  ASSERT_EQ(r.routes().size(), 24u);

  using R = RouteMatch::Result;
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* method;
    const char* path;
    bool websocket;
    R result;
    // Rows that find no route hold -1, which is not compared.
    int route;  // found: the index of the route taken
    Params params;
    std::vector<std::string> allowed;  // method_not_allowed
  };
  // DELETE on /api/items/new shows how allowed is formed: routes 0 to 3 all fit the path, yet only
  // the GET of route 0 is reported, not POST or PUT. For GET on /api/items/list route 0 wins over
  // both 6 and 7, while /api/things/list fits only 6 before the catch-all.
  const Case cases[] = {
      {"GET", "/api/items/new", false, R::found, 0, {{"id", "new"}}, {}},
      {"HEAD", "/api/items/new", false, R::found, 0, {{"id", "new"}}, {}},
      {"POST", "/api/items/new", false, R::found, 2, {}, {}},
      {"PUT", "/api/items/new", false, R::found, 3, {{"id", "new"}}, {}},
      {"DELETE", "/api/items/new", false, R::method_not_allowed, -1, {}, {"GET"}},
      {"GET", "/api/items/list", false, R::found, 0, {{"id", "list"}}, {}},
      {"GET", "/api/things/list", false, R::found, 6, {{"kind", "things"}}, {}},
      {"GET", "/api/items/x/files/readme", false, R::found, 4, {{"id", "x"}, {"path", "readme"}}, {}},
      {"GET", "/api/items/x/files/", false, R::found, 4, {{"id", "x"}, {"path", ""}}, {}},
      {"GET", "/api/items/x/files", false, R::found, 23, {{"full_path", "api/items/x/files"}}, {}},
      {"DELETE", "/api/reports/a.b.json", false, R::found, 8, {{"name", "a.b"}}, {}},
      {"GET", "/api/reports/a.json", false, R::found, 9, {{"name", "a.json"}}, {}},
      {"PUT", "/api/reports/a.json", false, R::method_not_allowed, -1, {}, {"DELETE"}},
      {"PUT", "/api/reports/a", false, R::method_not_allowed, -1, {}, {"GET"}},
      {"PATCH", "/api/any/fixed", false, R::found, 10, {{"x", "fixed"}}, {}},
      {"GET", "/api/any/fixed", false, R::found, 10, {{"x", "fixed"}}, {}},
      {"GET", "/ws/tasks", true, R::found, 12, {}, {}},
      {"GET", "/ws/p1", true, R::found, 13, {{"project_id", "p1"}}, {}},
      {"GET", "/ws/tasks", false, R::found, 14, {{"project_id", "tasks"}}, {}},
      {"GET", "/ws/a/b", true, R::not_found, -1, {}, {}},
      {"GET", "/", true, R::not_found, -1, {}, {}},
      {"POST", "/api/trail/", false, R::found, 15, {}, {}},
      {"GET", "/api/trail/", false, R::found, 23, {{"full_path", "api/trail/"}}, {}},  // a later full match
      {"GET", "/api/trail", false, R::found, 16, {}, {}},
      {"GET", "/a/x/y/raw", false, R::found, 17, {{"p", "x/y"}}, {}},
      {"GET", "/a/x/raw", false, R::found, 17, {{"p", "x"}}, {}},
      {"GET", "/a/x/y", false, R::found, 18, {{"x", "x"}, {"y", "y"}}, {}},
      {"GET", "/a/raw", false, R::found, 23, {{"full_path", "a/raw"}}, {}},
      {"GET", "/api//list", false, R::found, 23, {{"full_path", "api//list"}}, {}},  // no empty segment
      {"PUT", "/b/1", false, R::found, 19, {{"x", "1"}}, {}},
      {"GET", "/b/1", false, R::found, 20, {{"x", "1"}}, {}},
      {"DELETE", "/b/1", false, R::method_not_allowed, -1, {}, {"PATCH", "PUT"}},
      {"GET", "/assets/app.js", false, R::found, 21, {{"path", "app.js"}}, {}},
      {"POST", "/assets/upload", false, R::found, 21, {{"path", "upload"}}, {}},
      {"GET", "/assets", false, R::found, 23, {{"full_path", "assets"}}, {}},
      {"GET", "/", false, R::found, 23, {{"full_path", ""}}, {}},
      {"POST", "/nothing", false, R::method_not_allowed, -1, {}, {"GET"}},
      {"OPTIONS", "/api/items/new/more", false, R::method_not_allowed, -1, {}, {"GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.websocket ? " (socket)" : ""));
    RouteMatch m = match_route(r.routes(), c.method, c.path, c.websocket);
    // Fatal, because the lines below read m.route, which is meaningful only when a route was
    // found.
    ASSERT_EQ(m.result, c.result);
    if (c.result == R::found) {
      // The route is a pointer into the router's own vector, so subtracting the start gives its
      // index. It also means that a match must not be used after more routes are added, as the
      // vector may move.
      EXPECT_EQ(m.route - r.routes().data(), c.route) << m.route->path;
      EXPECT_EQ(m.params, c.params);
    }
    if (c.result == R::method_not_allowed) {
      EXPECT_EQ(m.allowed, c.allowed);
    }
  }
}

TEST(RouterTest, IncludeJoinsPrefixesAndOrdersGuards) {
  std::vector<std::string> calls;
  // The guards note their names in calls by reference, so calls has to outlive every router built
  // from them.
  auto guard = [&](const char* name) { return Guard([&calls, name](Request&) { calls.push_back(name); }); };
  Router inner("/inner", {guard("router")});
  inner.get("/x", ok, {guard("route")});
  Router outer("/api", {guard("outer")});
  // The path is joined from the outside in: "/api", "/mount", "/inner", then the route's own "/x".
  outer.include(inner, "/mount", {guard("mount")});
  ASSERT_EQ(outer.routes().size(), 1u);
  const RouteDef& r = outer.routes()[0];
  EXPECT_EQ(r.path, "/api/mount/inner/x");
  Request req;
  // The guards are run by hand in stored order. Outer ones come first, so a check placed on an
  // outer router is made before those of the routers and routes within it.
  for (const auto& g : r.guards) g(req);
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "mount", "router", "route"}));
}

TEST(HttpErrorTest, RendersDetailAsJson) {
  // Without a text the detail is the standard phrase for the status.
  auto res = HttpError(404).to_response();
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  res = HttpError(409, "项目不存在", {{"X-Extra", "1"}}).to_response();
  EXPECT_EQ(res.body, R"({"detail":"项目不存在"})");
  EXPECT_EQ(res.headers.get("x-extra"), "1");
  // The braces form a JSON object with one key, which is put under "detail" as an object rather
  // than as quoted text.
  res = HttpError::with_json(422, {{"field", "name"}}).to_response();
  EXPECT_EQ(res.body, R"({"detail":{"field":"name"}})");
}

TEST(UrlTest, DecodingAndQueryStrings) {
  // In a path "+" is an ordinary character, and hex digits may be in either case. Decoding can
  // bring out "..", so a check for it has to come after this step.
  EXPECT_EQ(url_decode("/a%20b/%2e%2E/c+d"), "/a b/../c+d");
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");  // broken escapes stay as they are
  // The flag asks for the form rule, where "+" stands for a space.
  EXPECT_EQ(url_decode("a+b", true), "a b");
  // Pairs are split at "&" before they are decoded, so the %26 in d becomes part of its value
  // instead of starting a new pair. The repeated a is kept, which makes six pairs in the order
  // they were sent.
  auto q = parse_query_string("a=1&b=&c&d=x%26y&a=2&e=%E4%B8%AD+1");
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(q[3].second, "x&y");
  EXPECT_EQ(q[5].second, "中 1");
  // Called with true, the slash stays as it is; the letter outside ASCII is encoded by its two
  // UTF-8 bytes.
  EXPECT_EQ(url_encode("a b/ü", true), "a%20b/%C3%BC");
}

TEST(HeadersTest, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  // With several values under one name, get() gives the first; get_all() is needed for the rest.
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get_all("Set-Cookie").size(), 2u);
  // Both cookies are replaced by this one value, which takes the place and the spelling of the
  // first entry.
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), std::vector<std::string>{"c=3"});
  EXPECT_EQ(h.begin()->first, "Set-Cookie");  // kept in place
  h.remove("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
}

TEST(MultipartTest, FieldsFilesAndMalformedBodies) {
  // The last part's data starts with a zero byte, so it is appended as a std::string of explicit
  // length; as a plain literal it would end there. The text before the first delimiter and after
  // the closing one belongs to no part.
  std::string body = std::string(
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "你好\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\n--not-a-boundary\r\nline2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"bin\"; filename*=UTF-8''%E4%B8%AD.bin\r\n\r\n") +
      std::string("\0\1\2", 3) + "\r\n--XyZ--\r\nepilogue";
  Request req;
  // The boundary is quoted here and has to be used without its quotes.
  req.headers.add("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  req.body = body;
  Form form = parse_form(req);
  // A part with a filename becomes a file, and one without becomes a field.
  ASSERT_EQ(form.fields.size(), 1u);
  EXPECT_EQ(form.field("title"), "你好");
  ASSERT_EQ(form.files.size(), 2u);
  const UploadedFile* up = form.file("upload");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->filename, "a \"q\".txt");
  EXPECT_EQ(up->content_type, "text/plain");
  // The line starting with "--" stays in the data because it is not the boundary. The line break
  // just before the next delimiter belongs to the delimiter, so the data ends at "line2".
  EXPECT_EQ(up->data, "line1\r\n--not-a-boundary\r\nline2");
  // The filename* form carries its charset and percent-encoded bytes, which are decoded to UTF-8.
  EXPECT_EQ(form.file("bin")->filename, "中.bin");
  // This part names no type, so the general binary type is filled in.
  EXPECT_EQ(form.file("bin")->content_type, "application/octet-stream");
  EXPECT_EQ(form.file("bin")->data, std::string("\0\1\2", 3));

  // In turn these lack the closing delimiter, any delimiter at all, and the disposition that would
  // name the part.
  const char* bad[] = {
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "no boundary at all",
      "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",  // no disposition
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    try {
      parse_multipart(b, "XyZ");
      // ADD_FAILURE lets the loop go on to the other bodies, where FAIL would end the test.
      ADD_FAILURE() << "accepted a malformed body";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
    }
  }

  Request urlenc;
  urlenc.headers.add("content-type", "application/x-www-form-urlencoded");
  urlenc.body = "a=1+2&b=%2F";
  // The same call reads both form encodings, choosing by the Content-Type header.
  Form f = parse_form(urlenc);
  EXPECT_EQ(f.field("a"), "1 2");
  EXPECT_EQ(f.field("b"), "/");
}

TEST(MimeTest, FromFileNames) {
  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  // The extension is compared without regard to case, and folders before the name do not matter.
  EXPECT_EQ(mime_type_for("a/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("data.bin"), "application/octet-stream");
  // A name without an extension gets the general binary type.
  EXPECT_EQ(mime_type_for("Makefile"), "application/octet-stream");
}

TEST(StaticFileTest, OnlyRegularFilesInsideTheFolder) {
  qvtest::TempDir dir;
  qvtest::write_file(dir / "site/app.js", "js");
  qvtest::write_file(dir / "site/sub/page.html", "<p>");
  qvtest::write_file(dir / "secret.txt", "outside");
  // One link leads out of the served folder and one stays within it, so the result depends on
  // where a link ends, not on its being a link.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "site/out.txt");
  std::filesystem::create_symlink(dir / "site/sub/page.html", dir / "site/in.html");
  struct Case {
    const char* relative;
    const char* file;  // below site/, nullptr: no file
  };
  // "missing/../app.js" finds nothing although its text reduces to app.js, because the folder it
  // passes through does not exist. A leading slash is read as relative to the served folder, not
  // to the file system root.
  const Case cases[] = {
      {"app.js", "app.js"},         {"/app.js", "app.js"},          {"sub/page.html", "sub/page.html"},
      {"sub/../app.js", "app.js"},  {"in.html", "sub/page.html"},  // a link inside the folder
      {"", nullptr},                {"sub", nullptr},               {"missing.js", nullptr},
      {"../secret.txt", nullptr},   {"out.txt", nullptr},           {"missing/../app.js", nullptr},
      {"app.js/x", nullptr},
  };
  // The returned path has its links resolved, so the expected root must be resolved too; otherwise
  // the comparison would fail where the temporary folder itself lies behind a link.
  auto root = std::filesystem::canonical(dir / "site");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto res = static_file(dir / "site", c.relative);
    ASSERT_EQ(res.has_value(), c.file != nullptr);
    if (!res) continue;
    EXPECT_EQ(res->kind, Response::Kind::file);
    EXPECT_EQ(res->file_path, root / c.file);
    EXPECT_EQ(res->headers.get("content-type"), mime_type_for(c.file));
  }
  // A served folder that does not exist gives an empty result, not an exception.
  EXPECT_FALSE(static_file(dir / "no-such-folder", "app.js"));
}

}  // namespace
}  // namespace quorvanel::http
