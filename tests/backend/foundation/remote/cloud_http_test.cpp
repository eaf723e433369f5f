/*
 * Sends cloud requests to two loopback servers, an origin and a forward proxy, and checks which of
 * them answers. A request first goes out directly, and after a transport failure it may be
 * repeated through the app proxy; transport names the way that worked, and notes on the error tell
 * why no retry helped. Each test starts with the proxy off and installs its own settings through
 * process-wide hooks. Request counts prove that a server was or was not contacted, so an added
 * request changes later expectations.
 */
#include "backend/foundation/remote/cloud_http.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/utils/process_object.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::LocalHttpServer;
using qvtest::Reply;
using qvtest::SeenRequest;

// A port nobody listens on (connections are refused).
std::string refused_url(std::string_view path) {
  // Each call asks for a free port anew, so a test that compares the address later has to keep the
  // returned string.
  return "http://127.0.0.1:" + std::to_string(qvtest::free_port()) + std::string(path);
}

class CloudHttp : public ::testing::Test {
 protected:
  void SetUp() override { use_proxy(false, ""); }

  void use_proxy(bool enabled, std::string https, std::string http = "") {
    // The lambda captures by copy because it is stored in the hooks and called after this function
    // has returned.
    use_proxy_source([=] { return CloudProxyConfig{enabled, http, https}; });
  }
  static void use_proxy_source(CloudProxyConfigSource source) {
    // The hooks take a function instead of fixed settings, which lets a test supply a source that
    // throws.
    make_process_object<CloudHttpHooks>(CloudHttpHooks{.proxy_config = std::move(source)});
  }
  std::string proxy_address() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }

  // Catches the failure of a request that must fail.
  CloudRequestError failure(const CloudRequest& r, const CloudRequestOptions& o = {}) {
    try {
      auto res = sync_cloud_request(r, o);
      // ADD_FAILURE records the failure without leaving the function, so control goes on to the
      // placeholder error at the end.
      ADD_FAILURE() << "answered " << res.response.status << " via " << res.transport;
    } catch (const CloudRequestError& e) {
      return e;
    }
    return CloudRequestError("none", "", false, false, false);
  }

  LocalHttpServer origin_{[](const SeenRequest& r) {
    // Prefix matches let targets with a query or a longer path, such as /boom?q=... and
    // /hang/list, reach the same reply. /hang gives no answer, so the client's timeout has to end
    // the request.
    if (r.target.rfind("/boom", 0) == 0) return Reply{500, "{\"detail\": \"boom\"}"};
    if (r.target == "/moved") return Reply{302, "", {{"Location", "/elsewhere"}}};
    if (r.target.rfind("/hang", 0) == 0) return Reply{.hang = true};
    return Reply{200, "{\"ok\": true}", {{"X-Origin", "yes"}}};
  }};
  // A forward proxy that answers by itself (it sees the absolute target).
  LocalHttpServer proxy_{[](const SeenRequest&) { return Reply{200, "via proxy"}; }};
};

TEST_F(CloudHttp, DirectAnswerIsReturnedAsIsEvenAnError) {
  // The proxy is on to show that a 500 is still an answer: only transport failures lead to a
  // retry, and the proxy's count stays 0.
  use_proxy(true, proxy_address());
  // The lower-case method must arrive as POST, and the query value "a b&c" as a%20b%26c, since a
  // raw ampersand would start another parameter.
  CloudRequest r{.method = "post", .url = origin_.url("/boom"), .headers = {{"Authorization", "Bearer t"}},
                 .query = {{"q", "a b&c"}}};
  set_json_body(r, {{"名字", "值"}});
  auto res = sync_cloud_request(r);
  EXPECT_EQ(res.transport, "direct");
  EXPECT_EQ(res.response.status, 500);
  EXPECT_EQ(res.response.json()["detail"], "boom");
  EXPECT_EQ(proxy_.request_count(), 0u);
  auto seen = origin_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/boom?q=a%20b%26c");
  EXPECT_EQ(seen.header("Authorization"), "Bearer t");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen.body)["名字"], "值");

  auto moved = sync_cloud_request({.url = origin_.url("/moved")});
  EXPECT_EQ(moved.response.status, 302) << "redirects are not followed by default";
  EXPECT_EQ(moved.response.header("location"), "/elsewhere");
}

TEST_F(CloudHttp, RefusedConnectionIsRetriedThroughTheAppProxy) {
  use_proxy(true, "  " + proxy_address() + " ");
  EXPECT_EQ(app_proxy_url(), "http://" + proxy_address());
  const std::string url = refused_url("/user/me");
  auto res = sync_cloud_request({.url = url + "?token=secret"});
  EXPECT_EQ(res.transport, "app_proxy");
  EXPECT_EQ(res.response.status, 200);
  EXPECT_EQ(res.response.body, "via proxy");
  ASSERT_EQ(proxy_.request_count(), 1u);
  // A forward proxy receives the absolute URL as its target, so the full address with its query
  // must arrive unchanged.
  EXPECT_EQ(proxy_.requests()[0].target, url + "?token=secret");

  // A POST that never reached the server is retried as well.
  auto post = sync_cloud_request({.method = "POST", .url = refused_url("/auth/login"), .body = "{}"});
  EXPECT_EQ(post.transport, "app_proxy");
}

TEST_F(CloudHttp, FailuresCarryWhyNoRetryHappened) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    CloudRequestOptions options;
    std::string note_prefix;
  };
  // The first four rows stop before a retry, and their note says why; a settings source that
  // throws counts as a disabled proxy. The last row does retry, through the http address because
  // the https one is empty. That proxy refuses too, so the note keeps the direct failure.
  const std::vector<Case> cases = {
      {"proxy disabled", [&] { use_proxy(false, proxy_address()); }, {},
       "app proxy fallback skipped: proxy disabled or empty"},
      {"proxy empty", [&] { use_proxy(true, " ", ""); }, {}, "app proxy fallback skipped: proxy disabled or empty"},
      {"settings unreadable",
       [&] { use_proxy_source([]() -> CloudProxyConfig { throw std::runtime_error("bad yaml"); }); },
       {}, "app proxy fallback skipped: proxy disabled or empty"},
      {"caller switched it off", [&] { use_proxy(true, proxy_address()); }, {.app_proxy_fallback = false},
       "app proxy fallback disabled"},
      {"proxy refuses too", [&] { use_proxy(true, "", refused_url("")); }, {},
       "direct failure before app proxy retry: ConnectError("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto e = failure({.url = refused_url("/models")}, c.options);
    EXPECT_EQ(e.kind(), "ConnectError");
    EXPECT_TRUE(e.is_transport());
    ASSERT_EQ(e.notes().size(), 1u);
    EXPECT_EQ(e.notes()[0].rfind(c.note_prefix, 0), 0u) << e.notes()[0];
    auto api = cloud_unavailable_exception(e);
    EXPECT_EQ(api.status_code, 503);
    EXPECT_EQ(api.detail, "无法连接到云端服务，请检查网络或代理设置");
  }
  // No row may reach the working proxy, not even the ones whose settings contain its address.
  EXPECT_EQ(proxy_.request_count(), 0u);

  use_proxy(false, "");
  auto e = failure({.url = refused_url("/models")});
  // The description joins kind and message, the cause and the note with semicolons. Another
  // exception gives its type name and its text without the outer spaces.
  EXPECT_EQ(describe_cloud_error(e), "ConnectError(" + e.message() +
                                         "); cause=OSError(Connection refused); "
                                         "note=app proxy fallback skipped: proxy disabled or empty");
  EXPECT_EQ(describe_cloud_error(std::runtime_error(" plain ")), "std::runtime_error(plain)");
}

TEST_F(CloudHttp, ProxyVariablesOfTheEnvironmentAreIgnored) {
  LocalHttpServer env_proxy([](const SeenRequest&) { return Reply{200, "env proxy"}; });
  const std::string env_url = env_proxy.url("");
  // The guards are kept in a vector so that all the variables stay set until the test ends.
  std::vector<std::unique_ptr<qvtest::EnvGuard>> env;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env.push_back(std::make_unique<qvtest::EnvGuard>(name, env_url));
  // A client that honoured this wildcard would bypass proxies altogether, so the retries below
  // also show that the app proxy does not depend on it.
  env.push_back(std::make_unique<qvtest::EnvGuard>("NO_PROXY", "*"));
  env.push_back(std::make_unique<qvtest::EnvGuard>("no_proxy", "*"));

  auto direct = sync_cloud_request({.url = origin_.url("/models")});
  EXPECT_EQ(direct.response.header("X-Origin"), "yes");
  EXPECT_EQ(sync_cloud_client().send({.url = origin_.url("/models")}).status, 200);

  use_proxy(true, proxy_address());
  auto retried = sync_cloud_request({.url = refused_url("/models")});
  EXPECT_EQ(retried.response.body, "via proxy") << "NO_PROXY does not bypass the app proxy";
  EXPECT_EQ(sync_cloud_client({.use_app_proxy = true}).send({.url = refused_url("/x")}).body, "via proxy");

  use_proxy(false, "");
  // With the app proxy off, the request must fail. If the environment's proxy were used, it would
  // answer and the helper would report that.
  failure({.url = refused_url("/models")});
  EXPECT_EQ(env_proxy.request_count(), 0u);
}

TEST_F(CloudHttp, TimeoutsBecome504AndNonIdempotentRequestsAreNotResent) {
  auto start = std::chrono::steady_clock::now();
  auto e = failure({.url = origin_.url("/hang")}, {.timeout = 500ms});
  // The limit lies far above the 500 ms timeout, so a slow machine passes but a request that keeps
  // hanging does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(e.kind(), "ReadTimeout");
  EXPECT_TRUE(e.is_timeout());
  EXPECT_TRUE(e.request_sent());
  auto api = cloud_unavailable_exception(e);
  EXPECT_EQ(api.status_code, 504);
  EXPECT_EQ(api.detail, "连接云端超时");

  use_proxy(true, proxy_address());
  // The proxy is available, but this POST was already sent and the server may have acted on it, so
  // repeating it could do the work twice. A refused POST is retried because it never arrived.
  auto post = failure({.method = "POST", .url = origin_.url("/hang"), .body = "{}"}, {.timeout = 500ms});
  EXPECT_EQ(post.kind(), "ReadTimeout");
  ASSERT_EQ(post.notes().size(), 1u);
  EXPECT_EQ(post.notes()[0], "app proxy fallback skipped: POST request may have reached the server");
  EXPECT_EQ(proxy_.request_count(), 0u);
  // The two requests are the GET at the start of the test and this POST.
  EXPECT_EQ(origin_.request_count(), 2u) << "the POST went out exactly once";

  // A GET may be sent again.
  auto get = sync_cloud_request({.url = origin_.url("/hang/list")}, {.timeout = 500ms});
  EXPECT_EQ(get.transport, "app_proxy");
}

TEST_F(CloudHttp, AsyncRequestsRunOnTheWorkerPool) {
  auto fut = async_cloud_request({.url = origin_.url("/models")});
  auto res = fut.get();
  EXPECT_EQ(res.transport, "direct");
  EXPECT_EQ(res.response.json()["ok"], true);
  auto failed = async_cloud_request({.url = refused_url("/models")});
  // The future holds the failure of the request, and get() throws it in the calling thread.
  EXPECT_THROW(failed.get(), CloudRequestError);

  std::string streamed;
  // The body goes to the callback, possibly in several chunks, so the text is collected by
  // appending. The returned head has the status but an empty body.
  auto head = sync_cloud_client().stream({.url = origin_.url("/models")}, [&](long status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    streamed += chunk;
    return true;
  });
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(streamed, "{\"ok\": true}");
}

}  // namespace
}  // namespace quorvanel
