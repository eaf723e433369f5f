// The server over real sockets: routing answers, guards, middleware, CORS, static files,
// streaming (HTTP/1.0 clients, stalled readers), keep-alive, disconnects, trace-context
// isolation, hooks and signals.
#include "backend/http/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/multipart.h"
#include "tests/backend/entry/server_process.h"
#include "backend/utils/worker_pool.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel::http {
namespace {

using namespace std::chrono_literals;
using qvtest::http_get;
using qvtest::http_request;

// Percent escapes are decoded before the rest parameter is filled, but dot segments are left as
// they stand: "/echo/%2e%2e/%2E%2e/etc" still matches /echo and yields "../../etc". A handler that
// turns such a parameter into a path must therefore expect "..", and also slashes that arrived as
// %2F.
TEST(ServerTest, NotFoundMethodNotAllowedAndDecodedPathMatching) {
  App app;
  app.routes().get("/echo/{rest:path}", [](Request& req) {
    nlohmann::json j = {{"rest", req.path_param("rest")}, {"raw", req.raw_path}, {"q", req.query_param("q").value_or("-")}};
    return Response::json(j);
  });
  app.routes().post("/only-post", [](Request&) { return Response::text("posted"); });
  qvtest::AppServer server(app);
  int port = server.port();

  auto r = http_get(port, "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  r = http_get(port, "/only-post");
  // A path that matches under another method is a 405 with the permitted methods in Allow, while a
  // path that matches nothing is a 404.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(r.header("allow"), "POST");
  EXPECT_EQ(http_request(port, "POST", "/only-post").body, "posted");

  struct Case {
    const char* target;
    const char* rest;
  };
  const Case cases[] = {
      {"/echo/a/../b", "a/../b"},
      {"/echo/%2e%2e/%2E%2e/etc", "../../etc"},
      {"/echo/a%2Fb", "a/b"},
      {"/echo/%E4%B8%AD%20x?q=%E4%B8%AD+1", "中 x"},
      {"/echo/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = http_get(port, c.target);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(nlohmann::json::parse(res.body)["rest"], c.rest);
  }
  // In the query a "+" stands for a space, so "%E4%B8%AD+1" reads back as "中 1". raw_path stops
  // before the "?", which is why it is "/echo/x" here.
  auto q = nlohmann::json::parse(http_get(port, "/echo/x?q=%E4%B8%AD+1").body);
  EXPECT_EQ(q["q"], "中 1");
  EXPECT_EQ(q["raw"], "/echo/x");
}

TEST(ServerTest, GuardsRunInOrderAndRefuseWithHttpError) {
  App app;
  // Builds a guard that appends its name to a trail kept in the request's state, so the order of
  // the guards can be read from the final string. The trail is written before the refusal is
  // considered. The name is captured as a bare pointer, which holds because string literals are
  // passed.
  auto mark = [](const char* name) {
    return Guard([name](Request& req) {
      // The count comes first because an entry made by operator[] would hold an empty std::any,
      // and the cast to std::string would throw std::bad_any_cast.
      std::string trail = req.state.count("trail") ? std::any_cast<std::string>(req.state["trail"]) : "";
      req.state["trail"] = trail + name + ">";
      if (req.header("x-refuse") == name) throw HttpError(403, "拒绝访问: " + std::string(name));
    });
  };
  Router router("/api", {mark("router")});
  router.get("/sync", [](Request& req) { return Response::text(*req.state_value<std::string>("trail")); },
             {mark("route")});
  router.get(
      "/async",
      [](Request& req) -> Task<Response> { co_return Response::text(*req.state_value<std::string>("trail")); },
      {mark("route")});
  // The mount's prefix goes in front of the router's own, so "/v1" + "/api" + "/sync" is served as
  // /v1/api/sync. Guards nest in the same way: the mount's run first, then the router's, then the
  // route's.
  app.include_router(router, {.prefix = "/v1", .guards = {mark("mount")}});
  qvtest::AppServer server(app);

  // The two routes differ only in the kind of handler, plain function or coroutine, and both must
  // find the trail their guards left in the request's state.
  for (const char* path : {"/v1/api/sync", "/v1/api/async"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http_get(server.port(), path).body, "mount>router>route>");
    // The mount guard lets this request through and the router guard throws, so the detail names
    // "router". A guard's HttpError becomes the response's status and JSON detail.
    auto refused = http_get(server.port(), path, {{"X-Refuse", "router"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(nlohmann::json::parse(refused.body)["detail"], "拒绝访问: router");
  }
}

// Header checks decide from the header while a body is still to come: a refusal is answered
// before any of the body is read (or 100 Continue sent) and the connection closed; a request
// they pass, or one without a body, goes on to its guards and handler as usual.
TEST(ServerTest, HeaderChecksAnswerARefusalBeforeTheBody) {
  App app;
  int handled = 0;
  Router router;
  router.post("/upload", [&handled](Request& req) {
    ++handled;
    // The route's limit of 64 << 20 is 67108864 bytes, so the 50000000 declared below is within it
    // and a refusal can't come from the size.
    return Response::text(std::to_string(req.body.size()));
  }).body_limit(64u << 20);
  const Guard refuse_marked = [](Request& req) {
    if (!req.header("x-refuse").empty()) throw HttpError(403, "拒绝");
  };
  // The same function serves as guard and as header check. With a body outstanding only the header
  // check can answer, and for a request without a body the guards do.
  app.include_router(router, {.guards = {refuse_marked}, .header_checks = {refuse_marked}});
  qvtest::AppServer server(app);

  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    qvtest::HttpConnection conn(server.port(), 5s);
    conn.send_raw(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 50000000\r\n") +
                  expect + "\r\n");
    // None of the declared body is ever sent, so a server that read the body before deciding would
    // have nothing to answer yet and this read would get no 403.
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(nlohmann::json::parse(res.body)["detail"], "拒绝");
    // The connection can't be reused after an early refusal: the server has not consumed the
    // declared body, and whatever came next would be taken for it.
    EXPECT_TRUE(conn.wait_closed(2s));
  }
  qvtest::HttpConnection passed(server.port(), 5s);
  EXPECT_EQ(passed.request("POST", "/upload", {}, std::string(1000, 'b')).body, "1000");
  // Without a body the guards alone refuse, as ever.
  EXPECT_EQ(http_request(server.port(), "POST", "/upload", {{"X-Refuse", "1"}}).status, 403);
  // Only the 1000-byte upload reached the handler; the two early refusals and the one by the
  // guards never did.
  EXPECT_EQ(handled, 1);
}

// A request that brings credentials has its header checks run on the worker pool (checking a
// token reads a store), never on the loop: a refusal there is answered before the body all the
// same, and a pass goes on to read the body. Without credentials they run on the loop.
TEST(ServerTest, HeaderChecksOfARequestWithCredentialsRunOnThePool) {
  App app;
  std::mutex mu;
  std::vector<std::string> ran;  // "<x-refuse> loop|pool"
  Router router;
  router.post("/upload", [](Request& req) { return Response::text(std::to_string(req.body.size())); })
      .body_limit(64u << 20);
  // Records the thread it runs on before it decides, so a refusal leaves an entry too.
  // on_loop_thread() speaks of the calling thread and has to be asked in here, not in the test.
  // The inner scope gives the mutex back before the throw.
  const Guard check = [&](Request& req) {
    {
      std::lock_guard lock(mu);
      ran.push_back(req.header("x-refuse", "-") + (on_loop_thread() ? " loop" : " pool"));
    }
    if (req.header("x-refuse") == "1") throw HttpError(401, "凭据无效");
  };
  app.include_router(router, {.header_checks = {check}});
  qvtest::AppServer server(app);

  struct Case {
    const char* refuse;
    const char* credentials;
    // The two cases send the same refusal and differ only in the Authorization line, which is what
    // moves the check from the loop to the pool.
    const char* ran;
  } cases[] = {{"1", "Authorization: Bearer t\r\n", "1 pool"}, {"1", "", "1 loop"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ran);
    ran.clear();
    qvtest::HttpConnection conn(server.port(), 5s);
    conn.send_raw(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nX-Refuse: ") + c.refuse + "\r\n" + c.credentials +
                  "Content-Length: 50000000\r\n\r\n");
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(nlohmann::json::parse(res.body)["detail"], "凭据无效");
    EXPECT_TRUE(conn.wait_closed(2s));
    std::lock_guard lock(mu);
    // Comparing the whole vector also shows that the check ran exactly once for the request.
    EXPECT_EQ(ran, std::vector<std::string>{c.ran});
  }
  // These requests carry no X-Refuse, so the header's default "-" is recorded and each pass reads
  // "- pool". Both use one connection, which covers going back to reading the next request after a
  // check on the pool.
  ran.clear();
  qvtest::HttpConnection passed(server.port(), 5s);
  EXPECT_EQ(passed.request("POST", "/upload", {{"Authorization", "Bearer t"}},
                           std::string(1000, 'b')).body,
            "1000");
  EXPECT_EQ(passed.request("POST", "/upload", {{"Authorization", "Bearer t"}}, std::string(10, 'b')).body, "10")
      << "the connection is kept alive after a check on the pool";
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"- pool", "- pool"}));
}

TEST(ServerTest, MiddlewareRunsOutermostFirstAndSeesErrorsAsResponses) {
  App app;
  std::vector<std::string> seen;  // loop thread only
  // Builds a middleware that notes its entry, and then either the status it got back or the
  // exception that went through it. `name` is captured by value since the parameter is gone when
  // the layer runs, while `seen` is shared by both layers and outlives them.
  auto layer = [&seen](std::string name) {
    return Middleware([&seen, name](Request& req, Next next) -> Task<Response> {
      seen.push_back(name + ":in");
      try {
        Response res = co_await next(req);
        seen.push_back(name + ":out " + std::to_string(res.status));
        // add keeps an earlier value of the same name where set would replace it, so each layer
        // leaves its own x-trail line.
        res.headers.add("x-trail", name);
        co_return res;
      } catch (const std::exception& e) {
        seen.push_back(name + ":error " + e.what());
        // Rethrowing passes the exception to the next layer out; swallowing it would leave this
        // layer without a response to return.
        throw;
      }
    });
  };
  app.add_middleware(layer("outer"));
  app.add_middleware(layer("inner"));
  app.routes().get("/ok", [](Request&) -> Task<Response> { co_return Response::text("ok"); });
  app.routes().get("/teapot", [](Request&) -> Response { throw HttpError(418, "short and stout"); });
  app.routes().get("/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  qvtest::AppServer server(app);

  auto r = http_get(server.port(), "/ok");
  EXPECT_EQ(r.body, "ok");
  // The first middleware added is the outermost: it is entered first and left last.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:in", "inner:in", "inner:out 200", "outer:out 200"}));
  std::vector<std::string> trail;
  for (const auto& [k, v] : r.headers)
    if (k == "x-trail") trail.push_back(v);
  // Responses travel from the inside out, so the inner layer's header line is added before the
  // outer one's.
  EXPECT_EQ(trail, (std::vector<std::string>{"inner", "outer"}));

  seen.clear();
  r = http_get(server.port(), "/teapot");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, R"({"detail":"short and stout"})");
  // An HttpError thrown by the handler has already been turned into a response when next(req)
  // returns, so the layers see a status of 418 and not an exception.
  EXPECT_EQ(seen.back(), "outer:out 418");

  seen.clear();
  r = http_get(server.port(), "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  // Any other exception goes through both layers as an exception and becomes the 500 only outside
  // them. The client gets a fixed text, without the exception's own message "boom".
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:in", "inner:in", "inner:error boom", "outer:error boom"}));
  EXPECT_EQ(http_get(server.port(), "/missing").status, 404);
}

TEST(ServerTest, CorsPreflightAndSimpleRequests) {
  // One configuration with the answers it must give. In CorsOptions the values are the listed
  // origins, whether any origin is allowed, and whether credentials are.
  struct Case {
    const char* name;
    CorsOptions cors;
    const char* origin;
    int preflight_status;
    const char* allow_origin;  // expected Access-Control-Allow-Origin ("" = absent)
    bool credentials;
  };
  // With credentials allowed the any-origin case echoes the caller's origin, since browsers reject
  // "*" for requests with credentials. The unlisted origin has credentials switched on in its
  // options, yet its answers must carry no allow header at all.
  const Case cases[] = {
      {"listed origin", {{"http://localhost:33000"}, false, true}, "http://localhost:33000", 200,
       "http://localhost:33000", true},
      {"unlisted origin", {{"http://localhost:33000"}, false, true}, "http://evil.example", 400, "", false},
      {"any origin, credentials: echoed", {{}, true, true}, "http://a.example", 200, "http://a.example", true},
      {"any origin, no credentials: *", {{}, true, false}, "http://a.example", 200, "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.set_cors(c.cors);
    // Marks each response that has passed through the app's own middleware, so its absence shows
    // that the preflight was answered further out.
    app.add_middleware([](Request& req, Next next) -> Task<Response> {
      Response r = co_await next(req);
      r.headers.set("x-inner", "1");
      co_return r;
    });
    app.routes().post("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
    qvtest::AppServer server(app);

    auto pre = http_request(server.port(), "OPTIONS", "/api/x",
                            {{"Origin", c.origin},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type,x-trace-id"}});
    EXPECT_EQ(pre.status, c.preflight_status);
    EXPECT_FALSE(pre.has_header("x-inner"));  // answered before the inner layers
    if (c.preflight_status == 200) {
      EXPECT_EQ(pre.header("access-control-allow-origin"), c.allow_origin);
      EXPECT_EQ(pre.header("access-control-allow-methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      // The headers the browser asks for are given back as they were asked, not as a fixed list.
      EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,x-trace-id");
    } else {
      EXPECT_EQ(pre.body, "Disallowed CORS origin");
    }

    // A simple request from an unlisted origin is still handled and answered with 200; only the
    // allow header is missing, and it is the browser that then withholds the answer from the page.
    // Without an Origin header no CORS header is sent.
    auto simple = http_request(server.port(), "POST", "/api/x", {{"Origin", c.origin}});
    EXPECT_EQ(simple.status, 200);
    EXPECT_EQ(simple.header("access-control-allow-origin"), c.allow_origin);
    EXPECT_EQ(simple.has_header("access-control-allow-credentials"), c.credentials);
    EXPECT_FALSE(http_request(server.port(), "POST", "/api/x").has_header("access-control-allow-origin"));
  }
}

TEST(ServerTest, StaticFilesMimeTypesAndHeadersHook) {
  qvtest::TempDir dir;
  qvtest::write_file(dir / "static/assets/app.js", "console.log(1)");
  qvtest::write_file(dir / "static/assets/sub/logo.svg", "<svg/>");
  qvtest::write_file(dir / "static/secret.txt", "outside the mount");
  // The link lies inside the mounted directory but leads to a file outside it, so comparing the
  // requested path with the mount is not enough: the target has to be resolved first.
  std::filesystem::create_symlink(dir / "static/secret.txt", dir / "static/assets/link.txt");
  App app;
  // The hook runs on the response of a file that was found and receives the file's path, which
  // lets it choose headers by file name.
  app.routes().mount_static("/assets", dir / "static/assets", [](Response& res, const std::filesystem::path& p) {
    res.headers.set("cache-control", "public, max-age=31536000, immutable");
    res.headers.set("x-file", p.filename().string());
  });
  qvtest::AppServer server(app);
  int port = server.port();

  auto js = http_get(port, "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js.header("x-file"), "app.js");
  EXPECT_EQ(http_get(port, "/assets/sub/logo.svg").header("content-type"), "image/svg+xml");

  // Each target must look like a missing file: a plain and an encoded "..", the link out of the
  // mount, a directory, and a double slash. In the last one the remainder is "/etc/passwd", and
  // joining an absolute path with std::filesystem's / discards the mount directory in front of it.
  for (const char* target : {"/assets/missing.js", "/assets/../secret.txt", "/assets/%2e%2e/secret.txt",
                             "/assets/link.txt", "/assets/sub", "/assets//etc/passwd"}) {
    SCOPED_TRACE(target);
    auto r = http_get(port, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  }
  // A mounted file exists for GET and HEAD, so another method is a 405 and not a 404.
  EXPECT_EQ(http_request(port, "POST", "/assets/app.js").status, 405);
  // HEAD gives the length the body would have, 14 for "console.log(1)", and sends none of it.
  auto head = http_request(port, "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "14");
  EXPECT_EQ(head.body, "");
}

TEST(ServerTest, FileAndStreamingResponses) {
  qvtest::TempDir dir;
  std::string big(300000, 'x');
  qvtest::write_file(dir / "big.bin", big);
  App app;
  // Starts as true, so the check for false below also fails if the producer never runs.
  std::atomic<bool> produced_on_loop{true};
  app.routes().get("/file", [&](Request&) -> Task<Response> { co_return Response::file(dir / "big.bin"); });
  // The project id is set in the handler's flow, on the loop, and read again by the producer on
  // another thread. The "p-stream" at the end of the body shows that the trace context went along
  // with the producer.
  app.routes().get("/stream", [&](Request&) -> Task<Response> {
    trace_context::current().project_id = "p-stream";
    co_return Response::stream("text/plain", [&](StreamWriter& w) {
      produced_on_loop = on_loop_thread();
      for (int i = 0; i < 3; ++i) w.write("chunk" + std::to_string(i) + ";");
      w.write(trace_context::current().project_id);
    });
  });
  app.routes().get("/stream-fails", [](Request&) -> Task<Response> {
    // The status line and the first chunk may already be on their way when the producer throws, so
    // the failure can't become a 500. The server can only break the connection off.
    co_return Response::stream("text/plain", [](StreamWriter& w) {
      w.write("partial");
      throw std::runtime_error("producer failed");
    });
  });
  qvtest::AppServer server(app);

  auto f = http_get(server.port(), "/file");
  EXPECT_EQ(f.body.size(), big.size());
  EXPECT_EQ(f.header("content-type"), "application/octet-stream");

  // Using one connection for both rounds checks that each chunked body is properly ended; leftover
  // bytes would be read as the start of the second response.
  qvtest::HttpConnection conn(server.port());
  for (int round = 0; round < 2; ++round) {  // the connection stays usable after a stream
    auto s = conn.get("/stream");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.header("transfer-encoding"), "chunked");
    EXPECT_EQ(s.body, "chunk0;chunk1;chunk2;p-stream");
  }
  EXPECT_FALSE(produced_on_loop);

  qvtest::HttpConnection broken(server.port());
  // The closing zero-length chunk is never sent, which lets the client tell a truncated body from
  // a complete one.
  EXPECT_THROW(broken.get("/stream-fails"), std::runtime_error);  // cut off before the last chunk

  // HTTP/1.0 has no chunked encoding: the body ends where the connection does.
  for (const char* connection : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(connection);
    // Even a client that asks for keep-alive gets no chunked coding and finds the end of the body
    // by the close, so this connection can't serve a second request.
    qvtest::HttpConnection old(server.port());
    old.send_raw(std::string("GET /stream HTTP/1.0\r\nHost: x\r\n") + connection + "\r\n");
    auto s = old.read_response();
    EXPECT_EQ(s.status, 200);
    EXPECT_FALSE(s.has_header("transfer-encoding"));
    EXPECT_EQ(s.body, "chunk0;chunk1;chunk2;p-stream");
  }
}

TEST(ServerTest, IdleKeepAliveConnectionsCloseAfterTheTimeout) {
  App app;
  app.routes().get("/ping", [](Request&) -> Task<Response> { co_return Response::text("pong"); });
  qvtest::AppServer server(app);

  qvtest::HttpConnection conn(server.port());
  EXPECT_EQ(conn.get("/ping").body, "pong");
  std::this_thread::sleep_for(1200ms);
  // This request also starts the idle time afresh. The span measured below counts from its answer,
  // not from the first one.
  EXPECT_EQ(conn.get("/ping").body, "pong");  // still open after 1.2 s idle
  auto start = std::chrono::steady_clock::now();
  // The wait of 4 s is longer than the 3 s upper bound, so a close that comes late is reported
  // with its measured time.
  EXPECT_TRUE(conn.wait_closed(4s));
  auto idle = std::chrono::steady_clock::now() - start;
  EXPECT_GT(idle, 1500ms);
  EXPECT_LT(idle, 3000ms);
}

TEST(ServerTest, LimitsAndMalformedRequests) {
  App app;
  app.routes().post("/upload", [](Request& req) {
    Form form = parse_form(req);
    return Response::json({{"fields", form.fields.size()}, {"size", form.file("f") ? form.file("f")->data.size() : 0}});
  });
  ServeOptions opts;
  // The multipart body below is 200 bytes of data plus a short frame and fits in 1000 bytes, while
  // the 5000-byte one does not.
  opts.max_body_bytes = 1000;
  qvtest::AppServer server(app, opts);

  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n" +
                     std::string(200, 'z') + "\r\n--b--\r\n";
  auto ok = http_request(server.port(), "POST", "/upload",
                         {{"Content-Type", "multipart/form-data; boundary=b"}, {"Expect", "100-continue"}}, body);
  EXPECT_EQ(ok.status, 200);
  // The line break before the closing boundary belongs to the boundary, so the file's data is
  // exactly the 200 letters.
  EXPECT_EQ(nlohmann::json::parse(ok.body)["size"], 200);

  auto big = http_request(server.port(), "POST", "/upload", {{"Content-Type", "text/plain"}}, std::string(5000, 'a'));
  EXPECT_EQ(big.status, 413);
  // This body is within the limit and reaches the handler, where parse_form refuses text/plain as
  // a form. The 413 above, sent with the same type, is therefore decided by size alone.
  EXPECT_EQ(http_request(server.port(), "POST", "/upload", {{"Content-Type", "text/plain"}}, "x").status, 415);

  qvtest::HttpConnection raw(server.port());
  // A line that can't be parsed as a request is still answered, with a 400, before anything is
  // routed.
  raw.send_raw("THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(raw.read_response().status, 400);
}

// This process's address space in bytes (what a reservation takes, touched or not).
size_t virtual_memory_bytes() {
  // Reads the status file word by word until the VmSize label, whose value follows in kB; 2048
  // there returns 2097152. The result is 0 if the label or its number can't be read.
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kb) return kb * 1024;
  }
  return 0;
}

TEST(ServerTest, BodyLimitsAreTheRoutesAndNothingIsReservedAhead) {
  App app;
  auto size_of_body = [](Request& req) { return Response::text(std::to_string(req.body.size())); };
  app.routes().get("/small", [](Request&) -> Task<Response> { co_return Response::text("small"); });
  app.routes().post("/echo", size_of_body);
  // Limits on a route replace the default of 1048576 bytes in both directions: /upload takes only
  // 65536, /big up to 1073741824.
  app.routes().post("/upload", size_of_body).body_limit(64 * 1024);
  app.routes().post("/big", size_of_body).body_limit(size_t{1} << 30);
  qvtest::AppServer server(app);

  // Builds a chunked body from the given sizes. Each chunk is its length in hexadecimal, the data
  // and a line break, so 30000 is announced as "7530". The zero chunk ends the body, so a size of
  // 0 in the list would end it early.
  auto chunked = [](std::initializer_list<size_t> sizes) {
    std::string body;
    for (size_t n : sizes) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      body += size_line + std::string(n, 'c') + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head;  // request line and fields
    std::string body;
    int status;
    std::string answer;
  };
  // Where a length is declared, the refusals must come from the header alone, so no body is sent.
  // A chunked body declares no length and has to be counted as it arrives: two chunks make 60000
  // and fit in 65536, three make 90000 and do not.
  const Case cases[] = {
      {"declared over the default limit, nothing sent", "GET /small HTTP/1.1\r\nContent-Length: 267386880\r\n", "",
       413, ""},
      {"unknown route, default limit", "POST /nowhere HTTP/1.1\r\nContent-Length: 1048577\r\n", "", 413, ""},
      {"default limit, exactly", "POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\n", std::string(1 << 20, 'e'),
       200, "1048576"},
      {"route limit, declared over it", "POST /upload HTTP/1.1\r\nContent-Length: 65537\r\n", "", 413, ""},
      {"route limit, over it with 100-continue", "POST /upload HTTP/1.1\r\nContent-Length: 70000\r\nExpect: 100-continue\r\n",
       "", 413, ""},
      {"route limit, within", "POST /upload HTTP/1.1\r\nContent-Length: 65536\r\n", std::string(65536, 'u'), 200,
       "65536"},
      {"chunked within the route limit", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
       chunked({30000, 30000}), 200, "60000"},
      {"chunked past the route limit", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
       chunked({30000, 30000, 30000}), 413, ""},
      {"a large route limit", "POST /big HTTP/1.1\r\nContent-Length: 300000\r\n", std::string(300000, 'b'), 200,
       "300000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::HttpConnection conn(server.port(), 5s);
    // Each head ends with its own line break, so adding Host and an empty line completes the
    // header before the body.
    conn.send_raw(c.head + "Host: x\r\n\r\n" + c.body);
    auto res = conn.read_response();
    EXPECT_EQ(res.status, c.status);
    // After a 413 the connection has to close, because the part of the body left unread would be
    // parsed as the next request.
    if (c.status == 200) EXPECT_EQ(res.body, c.answer);
    else EXPECT_TRUE(conn.wait_closed(2s));
  }

  // Requests that declare a large body and send none of it take no memory for it.
  size_t before = virtual_memory_bytes();
  // The connections are kept in a vector so that all of them are still waiting when memory is
  // measured.
  std::vector<std::unique_ptr<qvtest::HttpConnection>> waiting;
  // Six requests declare 200000000 bytes each, 1.2 GB together, and send ten. Buffers reserved by
  // declared length would exceed the permitted growth of 256 MiB, even if never touched, since the
  // address space counts reservations.
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<qvtest::HttpConnection>(server.port()));
    waiting.back()->send_raw("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n0123456789");
  }
  // Gives the server time to read all six headers, the moment at which a reservation would be
  // made.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(virtual_memory_bytes(), before + 256u * 1024 * 1024);
  EXPECT_EQ(http_get(server.port(), "/small").body, "small");
}

TEST(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  App app;
  app.routes().post("/echo", [](Request& req) { return Response::text(req.body); });
  qvtest::AppServer server(app);
  struct Case {
    const char* fields;
    int status;
  };
  // The codings may come in one field or be spread over two, and both forms mean the same list.
  // Anything but chunked alone is refused, even "identity" with a Content-Length, while the name
  // itself is matched without regard to case.
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", 400},
      {"Transfer-Encoding: Chunked\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    qvtest::HttpConnection conn(server.port(), 5s);
    // The same bytes follow in each case, "abc" as one valid chunk, so the outcome depends only on
    // the header fields.
    conn.send_raw(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n3\r\nabc\r\n0\r\n\r\n");
    auto res = conn.read_response();
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) EXPECT_EQ(res.body, "abc");
    else EXPECT_TRUE(conn.wait_closed(2s));
  }
}

TEST(ServerTest, HalfClosedClientStillGetsItsAnswer) {
  App app;
  // One handler blocks a worker, the other suspends on the loop. Both take 150 ms, so the client's
  // end of stream arrives while the answer is still pending.
  app.routes().get("/pool", [](Request&) {
    std::this_thread::sleep_for(150ms);
    return Response::text("from the pool");
  });
  app.routes().get("/loop", [](Request&) -> Task<Response> {
    co_await sleep_for(150ms);
    co_return Response::text("from the loop");
  });
  qvtest::AppServer server(app);
  for (std::string route : {"/pool", "/loop"}) {
    SCOPED_TRACE(route);
    qvtest::HttpConnection conn(server.port(), 5s);
    conn.send_raw("GET " + route + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);  // FIN right after the request, as `nc -N`
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "from " + std::string(route == "/pool" ? "the pool" : "the loop"));
    // Once the answer is out the server closes, as no further request can come from a client that
    // has ended its sending side.
    EXPECT_TRUE(conn.wait_closed(2s));
  }
}

// Holds every thread of the process-wide pool in a job until released.
class PoolBlocker {
 public:
  // Queues one waiting job per worker and then waits up to 500 × 2 ms = 1 s for all of them to be
  // running. It does not fail when that time runs out, so the test has to check running() itself.
  PoolBlocker() {
    auto& pool = worker_pool();
    // Each job holds its own copy of the shared future and needs nothing of this object, so the
    // blocker may be destroyed before the last job has returned.
    for (size_t i = 0; i < pool.size(); ++i) pool.post([gate = gate_] { gate.wait(); });
    for (int i = 0; i < 500 && pool.running() < pool.size(); ++i) std::this_thread::sleep_for(2ms);
  }
  // Opens the gate also when a failed assertion leaves the test early; otherwise the process-wide
  // pool would stay held for the tests that follow.
  ~PoolBlocker() { release(); }
  void release() {
    // Setting a promise twice throws std::future_error, and the destructor calls release() again
    // after an explicit call, hence the flag.
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  // Must stay declared after open_: members are initialised in order of declaration, and this one
  // takes its future from the promise.
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
};

TEST(ServerTest, PoolQueueIsBoundedAndAbandonedRequestsNeverRun) {
  App app;
  std::atomic<int> ran{0};
  app.routes().get("/count", [&](Request&) {
    ++ran;
    return Response::text("counted");
  });
  qvtest::AppServer server(app);
  const std::string request = "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    PoolBlocker blocker;
    ASSERT_EQ(worker_pool().running(), worker_pool().size());
    // Requests whose clients leave while they wait in the queue.
    for (int i = 0; i < 20; ++i) {
      // The connection is destroyed at the end of each turn, so the client is gone right after
      // sending.
      qvtest::HttpConnection gone(server.port());
      gone.send_raw(request);
    }
    // One whose client only half-closes: it still waits for its answer.
    qvtest::HttpConnection half(server.port(), 10s);
    half.send_raw(request);
    ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);
    // Waits up to 200 × 5 ms = 1 s for the 20 abandoned requests and the half-closed one to be
    // queued, 21 in all. Filling the queue before that would leave some of them refused.
    for (int i = 0; i < 200 && worker_pool().queued() < 21; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(worker_pool().queued(), 21u);
    std::this_thread::sleep_for(200ms);  // the server notices the clients that left

    // A full queue answers 503 at once.
    size_t fillers = 0;
    while (worker_pool().post([] {})) ++fillers;
    // The abandoned requests keep their places in the queue: they are not taken out when the
    // client leaves, but skipped when a worker gets to them.
    EXPECT_EQ(fillers + 21, worker_pool().queue_limit());
    // Answered while every worker is still held: the request waited for none.
    qvtest::HttpConnection refused(server.port(), 30s);
    EXPECT_EQ(refused.get("/count").status, 503);

    // The held workers return and work through the queue, including the empty filler jobs.
    blocker.release();
    EXPECT_EQ(half.read_response().body, "counted");
  }
  EXPECT_EQ(ran, 1);  // only the half-closed client's request ran
  EXPECT_EQ(http_get(server.port(), "/count").body, "counted");
  EXPECT_EQ(ran, 2);
}

TEST(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  App app;
  app.routes().get("/ping", [](Request&) -> Task<Response> { co_return Response::text("pong"); });
  ServeOptions opts;
  opts.max_connections = 3;
  qvtest::AppServer server(app, opts);
  std::vector<std::unique_ptr<qvtest::HttpConnection>> open;
  // Each connection completes a request, so all three are known to be accepted and counted before
  // the fourth is opened.
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<qvtest::HttpConnection>(server.port()));
    EXPECT_EQ(open.back()->get("/ping").body, "pong");
  }
  // Connecting succeeds even beyond the cap, because the kernel completes the handshake before the
  // server accepts; the refusal shows only as a close.
  qvtest::HttpConnection extra(server.port());
  EXPECT_TRUE(extra.wait_closed(1s));
  open.pop_back();  // a place comes free once the server has seen it go
  bool served = false;
  // Tries for about a second, 50 times with 20 ms between. Until the place is free the server
  // closes the new connection at once, which http_get reports as an exception, and that just means
  // trying again.
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(20ms);
    try {
      served = http_get(server.port(), "/ping").body == "pong";
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(served);
}

TEST(ServerTest, AnExceptionInAConnectionClosesOnlyThatConnection) {
  App app;
  app.routes().get("/ping", [](Request&) -> Task<Response> { co_return Response::text("pong"); });
  // A refusal whose header Beast cannot hold: writing the answer throws.
  auto refuse = [](Request&) { throw HttpError(401, "no", {{"X-Huge", std::string(70000, 'h')}}); };
  // The guard refuses before the handshake, so the server has to write an ordinary HTTP answer
  // here, and writing it is what throws.
  app.routes().websocket("/ws", [](WebSocket ws) -> Task<void> { co_await ws.accept(); }, {refuse});
  qvtest::AppServer server(app);
  qvtest::HttpConnection conn(server.port());
  conn.send_raw(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The client gets no answer, only the close. The exception must not reach the loop: /ping is
  // still served and the stop below returns 0.
  EXPECT_TRUE(conn.wait_closed(2s));
  EXPECT_EQ(http_get(server.port(), "/ping").body, "pong");
  EXPECT_EQ(server.stop(), 0);
}

// A process of test routes (http_fixture_server) that serves through serve_process().
TEST(ServeProcessTest, StopEndsInTimeWhenAHandlerNeverReturns) {
  qvtest::TempDir home, out;
  qvtest::ServerProcess server((qvtest::binary_dir() / "tests" / "backend" / "http" / "http_fixture_server").string(),
                               {{"HOME", home.path().string()}}, out.path());
  int port = -1;
  // Polls the output for up to 500 × 10 ms = 5 s and gives up early if the process exits. The port
  // is read only once its line has a line break, since output caught halfway could show "listening
  // 80" of "listening 8080". The 10 skips the word and the space.
  for (int i = 0; i < 500 && port < 0; ++i) {
    std::string text = server.out();
    if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos)
      port = std::stoi(text.substr(at + 10));
    else if (server.wait_exit(10ms)) break;
  }
  ASSERT_GT(port, 0) << server.err();
  qvtest::HttpConnection stuck(port);
  stuck.send_raw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  // Lets the server enter the stuck handler before it is told to stop; the ping then shows that
  // other requests are still served meanwhile.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(http_get(port, "/ping").body, "pong");

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  // Waits longer than the 6 s permitted below, so a slow stop fails on its time and not as a
  // missing exit status.
  auto status = server.wait_exit(10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << server.err();
  EXPECT_LT(took, 6s);
  // No waiting is needed here: the process has exited, and the kernel closed its sockets with it.
  EXPECT_TRUE(stuck.wait_closed(0ms));
}

// A client that closes its socket is noticed: also one that half-closed first (its end of
// stream came long before its socket went), and one that closes while the kernel cannot be
// asked about its socket (the server has no descriptor left for the netlink socket, as when
// binding one fails under many processes asking at once): asked again, it is noticed once the
// kernel answers.
TEST(ServerTest, ClientThatLeavesRaisesClientDisconnected) {
  enum class Leaving { closes, half_closes_first, closes_while_no_descriptor_is_left };
  const std::vector<std::pair<Leaving, const char*>> cases = {
      {Leaving::closes, "closed"},
      {Leaving::half_closes_first, "half-closed, then closed"},
      {Leaving::closes_while_no_descriptor_is_left, "closed while the server had no descriptor left"}};
  for (const auto& [leaving, name] : cases) {
    SCOPED_TRACE(name);
    App app;
    // Made afresh for each case, together with the app, since a promise takes only one value.
    std::promise<std::string> outcome;
    app.add_middleware([&](Request& req, Next next) -> Task<Response> {
      try {
        co_return co_await next(req);
      } catch (const ClientDisconnected&) {
        // The exception and the request's flag have to agree; the text tells which of them was
        // missing.
        outcome.set_value(req.client_disconnected() ? "middleware saw the disconnect" : "flag not set");
        co_return Response::empty(499);
      }
    });
    // Left alone, the handler would take 100 × 50 ms = 5 s, longer than the 3 s the test waits, so
    // an outcome in time can't come from its finishing.
    app.routes().get("/slow", [](Request&) -> Task<Response> {
      for (int i = 0; i < 100; ++i) co_await sleep_for(50ms);
      co_return Response::text("late");
    });
    qvtest::AppServer server(app);
    {
      qvtest::HttpConnection conn(server.port());
      conn.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
      if (leaving == Leaving::half_closes_first) {
        ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
        std::this_thread::sleep_for(300ms);
      }
      // The request has to be in its handler before the client leaves, otherwise no middleware
      // would be waiting on it.
      std::this_thread::sleep_for(100ms);
      if (leaving == Leaving::closes_while_no_descriptor_is_left) {
        // Every descriptor number up to the limit in use: the free numbers below the client's
        // socket (one the server's threads let go of meanwhile) are filled, and the client's
        // socket is closed by putting /dev/null in its place, which takes no new number.
        std::vector<int> fillers;
        // open() hands out the lowest free number, so once one above the client's socket comes
        // back, no free number is left below it. With the socket at 17 the fillers might be 9, 12
        // and 18.
        while (fillers.empty() || fillers.back() < conn.fd()) {
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) break;
          fillers.push_back(fd);
        }
        ASSERT_FALSE(fillers.empty());
        ASSERT_GT(fillers.back(), conn.fd());
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit full = saved;
        // The limit is one more than the highest number permitted. With 18 as the last filler it
        // becomes 19, and as 0 to 18 are all taken, no new descriptor can be had.
        full.rlim_cur = static_cast<rlim_t>(fillers.back()) + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
        // dup2 closes the client's socket and puts the filler's file in its place in one step. The
        // result is only noted here: a failing ASSERT returns from the test, and the limit must be
        // restored first.
        const bool replaced = ::dup2(fillers.back(), conn.fd()) == conn.fd();
        // The server has to notice the closed client in this span and fail to ask the kernel about
        // it; afterwards it can get a descriptor again.
        std::this_thread::sleep_for(300ms);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (const int fd : fillers) ::close(fd);
        ASSERT_TRUE(replaced);
      }
    }  // the client closes its socket
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f.get(), "middleware saw the disconnect");
  }
}

TEST(ServerTest, ConcurrentFlowsKeepTheirOwnTraceContext) {
  App app;
  app.add_middleware([](Request& req, Next next) -> Task<Response> {
    // Gives the flow its project id before the handler starts and takes it back after the
    // response, through the tokens.
    auto tokens = trace_context::apply_context({.project_id = req.header("x-project")});
    Response res = co_await next(req);
    trace_context::reset_context(tokens);
    co_return res;
  });
  std::mutex mu;
  std::map<std::string, std::string> spawned;  // project -> what the spawned task saw
  app.routes().get("/ctx", [&](Request&) -> Task<Response> {
    auto& c = trace_context::current();
    std::string before = c.project_id;
    c.window_id = "w-" + before;
    // The coroutine outlives this expression but the lambda object does not, so it captures
    // nothing and takes what it needs as parameters. These are references to the test's own
    // variables, which are still there when the child ends.
    spawn([](std::mutex& mu, std::map<std::string, std::string>& out) -> Task<void> {
      std::string first = trace_context::current().project_id + "/" + trace_context::current().window_id;
      // The child starts with a copy of the parent's context. This change must stay in the child:
      // the parent's answer is still expected to end in its own "w-" id.
      trace_context::current().window_id = "changed-by-child";
      co_await sleep_for(5ms);
      std::lock_guard lock(mu);
      out[trace_context::current().project_id] = first + "/" + trace_context::current().window_id;
    }(mu, spawned));
    // A pause of 20 to 49 ms that differs per request, so the 24 flows suspend and resume in mixed
    // order on the one loop thread.
    co_await sleep_for(std::chrono::milliseconds(20 + std::rand() % 30));
    std::string after_sleep = trace_context::current().project_id;
    // The context has to follow the flow to the worker thread as well, and the suffix tells where
    // the job really ran.
    std::string on_pool = co_await run_blocking([] {
      return trace_context::current().project_id + (on_loop_thread() ? "@loop" : "@pool");
    });
    co_return Response::text(before + "," + after_sleep + "," + on_pool + "," +
                             trace_context::current().project_id + "," + trace_context::current().window_id);
  });
  qvtest::AppServer server(app);

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 24; ++i) {
    // Each request has a thread of its own, so the flows are in flight together and one could pick
    // up another's context.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return http_get(server.port(), "/ctx", {{"X-Project", "p" + std::to_string(i)}}).body;
    }));
  }
  for (int i = 0; i < 24; ++i) {
    std::string p = "p" + std::to_string(i);
    // For request 7 the answer must read "p7,p7,p7@pool,p7,w-p7": at the start, after the sleep,
    // on the pool, back on the loop, and the window id.
    EXPECT_EQ(answers[i].get(), p + "," + p + "," + p + "@pool," + p + ",w-" + p);
  }
  // The children are not awaited by their requests, so the last ones get time to write their entry
  // before the map is read.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(spawned.size(), 24u);
  EXPECT_EQ(spawned["p7"], "p7/w-p7/changed-by-child");

  // Between flows the loop thread itself holds the defaults.
  std::promise<std::string> idle;
  // Runs outside any request, so it sees what the flows left on the loop thread. A context not put
  // back after a suspension would show here as some "p…" and not the default "-".
  post_to_loop([&] { idle.set_value(trace_context::current().project_id); });
  EXPECT_EQ(idle.get_future().get(), "-");
}

TEST(ServerTest, SyncHandlersRunOnTheWorkerPool) {
  App app;
  std::promise<std::thread::id> loop_thread;
  app.on_startup([&]() -> Task<void> {
    loop_thread.set_value(std::this_thread::get_id());
    co_return;
  });
  app.routes().get("/sync", [](Request&) {
    std::this_thread::sleep_for(200ms);  // blocking is fine here
    return Response::text(on_loop_thread() ? "loop" : "pool");
  });
  // Each request waits (blocking its worker) until all four have arrived: run one after
  // another, the first would wait alone until its time-out.
  std::mutex meet_mu;
  std::condition_variable meet_cv;
  int arrived = 0;
  // The predicate is checked again at each wake-up, so neither a spurious wake-up nor one by the
  // second arrival ends the wait. The pool must have at least four workers for all four to be in
  // here together.
  app.routes().get("/meet", [&](Request&) {
    std::unique_lock lock(meet_mu);
    ++arrived;
    meet_cv.notify_all();
    bool met = meet_cv.wait_for(lock, 30s, [&] { return arrived >= 4; });
    return Response::text(met ? "met" : "alone");
  });
  app.routes().get("/async", [](Request&) -> Task<Response> {
    co_return Response::text(on_loop_thread() ? "loop" : "pool");
  });
  qvtest::AppServer server(app);
  EXPECT_EQ(http_get(server.port(), "/sync").body, "pool");
  EXPECT_EQ(http_get(server.port(), "/async").body, "loop");
  // Four blocking requests at once run side by side.
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < 4; ++i)
    all.push_back(std::async(std::launch::async, [&] { return http_get(server.port(), "/meet").body; }));
  for (auto& f : all) EXPECT_EQ(f.get(), "met");
  // The loop has a thread of its own, different from the one the test runs on.
  EXPECT_NE(loop_thread.get_future().get(), std::this_thread::get_id());
}

TEST(ServerTest, HooksRunAroundServingAndSocketsAreCloseOnExec) {
  App app;
  std::vector<std::string> events;  // loop thread, then read after stop
  app.on_startup([&]() -> Task<void> {
    // The pause makes the order visible: if the hooks ran side by side, "startup 2" would be noted
    // first.
    co_await sleep_for(10ms);
    events.push_back("startup 1");
  });
  app.on_startup([&]() -> Task<void> {
    events.push_back("startup 2");
    co_return;
  });
  app.on_shutdown([&]() -> Task<void> {
    events.push_back("shutdown");
    co_return;
  });
  app.routes().get("/x", [](Request&) -> Task<Response> { co_return Response::text("x"); });
  ServeOptions opts;
  opts.on_listening = [&](int) { events.push_back("listening"); };
  qvtest::AppServer server(app, opts);

  // Stays open during the scan below, so the client's end and the accepted end are both among this
  // process's descriptors.
  qvtest::HttpConnection conn(server.port());
  EXPECT_EQ(conn.get("/x").body, "x");
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and the reading of its link; the error code
    // makes that an entry to skip and not an exception.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    int fd = std::stoi(entry.path().filename().string());
    if (ec || target.rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd << " is inherited by children";
  }
  EXPECT_GE(sockets, 3);  // listener, accepted connection, client

  // The hooks write to `events` on the loop thread, so the server has to be stopped before the
  // list is read here.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"startup 1", "startup 2", "listening", "shutdown"}));
  EXPECT_FALSE(qvtest::port_accepts(server.port()));
}

TEST(ServerTest, FailedStartupNeverListens) {
  App app;
  bool shutdown_ran = false;
  app.on_startup([]() -> Task<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception arises inside the hook's task and not at the call that creates it.
    throw std::runtime_error("cannot start");
    co_return;
  });
  app.on_shutdown([&]() -> Task<void> {
    shutdown_ran = true;
    co_return;
  });
  ServeOptions opts;
  opts.listen_fd = qvtest::bind_loopback();
  bool listened = false;
  opts.on_listening = [&](int) { listened = true; };
  // serve() runs on the test's own thread and returns at once with 1, since startup fails before
  // the loop has anything to serve.
  EXPECT_EQ(serve(app, opts), 1);
  EXPECT_FALSE(listened);
  // Shutdown hooks belong to a startup that succeeded, so a failed one must not count on them to
  // undo its work.
  EXPECT_FALSE(shutdown_ran);
}

TEST(ServerTest, StopSignalRunsHooksThenStopsGracefully) {
  App app;
  std::atomic<int> signalled{0};
  std::atomic<bool> finished_slow{false};
  app.on_stop_signal([&](int signo) { signalled = signo; });
  app.routes().get("/slow", [&](Request&) -> Task<Response> {
    co_await sleep_for(300ms);
    finished_slow = true;
    co_return Response::text("done");
  });
  ServeOptions opts;
  opts.listen_fd = qvtest::bind_loopback();
  std::promise<int> port;
  opts.on_listening = [&](int p) { port.set_value(p); };
  int result = -1;
  // serve() blocks until the server stops, hence a thread for it. `result` is written there and
  // read only after the join.
  std::thread t([&] { result = serve(app, opts); });
  int p = port.get_future().get();

  auto slow = std::async(std::launch::async, [&] { return http_get(p, "/slow").body; });
  // By now the request is about 100 ms into its 300 ms. The signal goes to this whole process,
  // whose default action would be to end, so it must not be sent before the server is up.
  std::this_thread::sleep_for(100ms);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(slow.get(), "done");  // the request in flight is finished first
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(signalled, SIGTERM);
  EXPECT_TRUE(finished_slow);
}

// Streams whose clients read nothing: the producers wait on threads of their own, never the
// pool's, and a stream that stalls for the write time-out is cut off.
class StalledStreamTest : public ::testing::Test {
 protected:
  StalledStreamTest() {
    app_.routes().get("/endless", [this](Request&) -> Task<Response> {
      // Counts its start, then writes 64 KiB at a time until write() answers false, which is the
      // only way out of the loop. Nothing here checks for a client or a time-out; both have to
      // arrive as that false.
      co_return Response::stream("text/plain", [this](StreamWriter& w) {
        ++started_;
        const std::string chunk(64 * 1024, 's');
        while (w.write(chunk)) {
        }
        ++ended_;
      });
    });
    app_.routes().get("/sync", [](Request&) { return Response::text("ok"); });
  }

  // Opens `n` connections that ask for /endless and read nothing.
  std::vector<std::unique_ptr<qvtest::HttpConnection>> open_stalled(int port, size_t n) {
    // The caller has to keep the returned connections: destroying one closes its socket, and the
    // stream then ends instead of stalling.
    std::vector<std::unique_ptr<qvtest::HttpConnection>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<qvtest::HttpConnection>(port));
      out.back()->send_raw("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    return out;
  }

  // Polls every 10 ms and gives up once the time has passed. The condition is tested before the
  // deadline, so one that already holds succeeds without a sleep.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  App app_;
  // Producers run on several threads at once, so the counters are atomic. The server is a local of
  // each test body and is gone before these members are destroyed.
  std::atomic<size_t> started_{0};
  std::atomic<size_t> ended_{0};
};

TEST_F(StalledStreamTest, SlowReadersHoldNoPoolThreadAndStreamsAreCapped) {
  // Four more streams than the pool has workers: if producers took pool threads, no more than
  // size() could start and started_ would never reach n.
  const size_t n = worker_pool().size() + 4;
  ServeOptions opts;
  opts.max_streams = n;
  qvtest::AppServer server(app_, opts);
  auto stalled = open_stalled(server.port(), n);
  ASSERT_TRUE(wait_until([&] { return started_ == n; }, 5s));
  std::this_thread::sleep_for(300ms);  // every producer now waits for its client

  qvtest::HttpConnection sync(server.port(), 3s);
  EXPECT_EQ(sync.get("/sync").body, "ok");
  qvtest::HttpConnection over(server.port(), 3s);
  // All n places are taken by stalled streams, so one more is refused with a status before any of
  // its body is produced.
  EXPECT_EQ(over.get("/endless").status, 503);

  stalled.clear();  // the clients leave: every producer's write answers false
  EXPECT_TRUE(wait_until([&] { return ended_ == n; }, 5s));
}

TEST_F(StalledStreamTest, StreamThatStallsForTheWriteTimeoutIsAborted) {
  ServeOptions opts;
  opts.stream_write_timeout = 300ms;
  qvtest::AppServer server(app_, opts);
  auto stalled = open_stalled(server.port(), 1);
  ASSERT_TRUE(wait_until([&] { return started_ == 1; }, 5s));
  // The client has neither read nor closed, so the write that answered false can only have ended
  // by the 300 ms time-out.
  EXPECT_TRUE(wait_until([&] { return ended_ == 1; }, 5s));  // the client is still there
  EXPECT_TRUE(stalled[0]->wait_closed(5s));
}

TEST(BlockOnTest, RunsTasksToTheirEnd) {
  // Goes through a timer and a worker before it returns, and block_on has to drive both without a
  // server running.
  auto add = [](int a, int b) -> Task<int> {
    co_await sleep_for(1ms);
    int c = co_await run_blocking([=] { return a + b; });
    co_return c;
  };
  EXPECT_EQ(block_on(add(2, 3)), 5);
  auto fails = []() -> Task<int> {
    co_await run_blocking([] { throw std::invalid_argument("bad"); });
    co_return 0;
  };
  // The exception is thrown on a worker, carried back to the awaiting coroutine and out through
  // block_on to the caller.
  EXPECT_THROW(block_on(fails()), std::invalid_argument);

  // A named callable with owning captures is run in place, neither copied nor lost.
  auto owner = std::make_shared<std::string>("payload");
  auto uses = [](std::shared_ptr<std::string> p) -> Task<long> {
    auto job = [p] { return static_cast<long>(p->size()); };
    long n = co_await run_blocking(job);
    // The size of "payload" is 7 and three owners count 300, so 307 is expected. A further copy of
    // the job still alive here would give 407, and a job moved from and destroyed would give 207.
    co_return n + p.use_count() * 100;
  };
  EXPECT_EQ(block_on(uses(owner)), 7 + 300);  // owner, the parameter and the lambda's copy
  // Finished tasks must let go of everything they captured, which leaves the test's own pointer as
  // the only owner.
  EXPECT_EQ(owner.use_count(), 1);
}

// Long work on a thread of its own goes on while every pool worker is held, carries the
// flow's trace context, and hands its exception back to the flow.
TEST(OwnThreadTest, RunsWhileThePoolIsFullyHeld) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<size_t> holding{0};
  size_t workers = worker_pool().size();
  for (size_t i = 0; i < workers; ++i) {
    ASSERT_TRUE(worker_pool().post([&] {
      // Counted before the wait, so the loop below can tell that every worker is really inside a
      // job and not just that the jobs are queued.
      ++holding;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
  }
  while (holding.load() < workers) std::this_thread::sleep_for(1ms);

  auto own = []() -> Task<std::string> {
    trace_context::current().project_id = "p-own";
    std::string seen = co_await run_on_own_thread([] { return trace_context::current().project_id; });
    co_return seen;
  };
  // With all workers held, a task that needed the pool would never finish and block_on would not
  // return.
  EXPECT_EQ(block_on(own()), "p-own");
  auto fails = []() -> Task<int> {
    co_await run_on_own_thread([] { throw std::invalid_argument("bad"); });
    co_return 0;
  };
  EXPECT_THROW(block_on(fails()), std::invalid_argument);

  {
    // The flag is set under the mutex, so no worker can miss the notification between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  // The jobs refer to the mutex, the condition variable and the flag on this stack, so the test
  // must not end until none of them is running.
  cv.notify_all();
  while (worker_pool().running() > 0) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace quorvanel::http
