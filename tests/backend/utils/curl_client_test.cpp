#include "backend/utils/curl_client.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/utils/child_process.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::LocalHttpServer;
using qvtest::Reply;

class CurlClientTest : public ::testing::Test {
 protected:
  LocalHttpServer server_{[](const qvtest::SeenRequest& r) {
    if (r.target == "/moved") return Reply{302, "", {{"Location", "/final"}}};
    if (r.target == "/loop") return Reply{302, "", {{"Location", "/loop"}}};
    if (r.target == "/hang") return Reply{.hang = true};
    if (r.target == "/drop") return Reply{.close_without_reply = true};
    if (r.target == "/big") return Reply{200, std::string(100000, 'b')};
    return Reply{201, r.method + " " + r.target + " " + r.body, {{"X-Answer", "  final  "}}};
  }};
};

TEST_F(CurlClientTest, SendsTheRequestAndKeepsTheFinalAnswer) {
  CurlClient client;
  ASSERT_TRUE(client.valid());
  auto r = client.perform(
      {.method = "PUT", .url = server_.url("/echo"), .headers = {{"X-Mine", "1"}}, .body = "payload"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "PUT /echo payload");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"X-Answer", "final"}));
  EXPECT_EQ(server_.requests().back().header("X-Mine"), "1");
  EXPECT_EQ(server_.requests().back().header("Expect"), "");

  // The same client again: nothing of the request before carries over, and the headers are
  // those of the answer after the redirect.
  auto again = client.perform({.url = server_.url("/moved"), .follow_redirects = true});
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again.body, "GET /final ");
  ASSERT_FALSE(again.headers.empty());
  EXPECT_EQ(again.headers.front().first, "X-Answer");
  EXPECT_EQ(server_.requests().back().header("X-Mine"), "");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(CurlClientTest, TheBodyIsBoundedOrHandedOnOrDropped) {
  CurlClient client;
  auto too_large = client.perform({.url = server_.url("/big"), .max_body = 1000});
  EXPECT_EQ(too_large.failure, CurlFailure::kBodyTooLarge);
  EXPECT_LE(too_large.body.size(), 1000u);

  size_t seen = 0;
  long status = 0;
  auto count = [&](long s, std::string_view chunk) {
    status = s;
    seen += chunk.size();
    return true;
  };
  auto streamed = client.perform({.url = server_.url("/big"), .max_body = 10, .on_body = count});
  ASSERT_TRUE(streamed.ok()) << streamed.message();
  EXPECT_EQ(seen, 100000u);  // the limit is for kept bodies only
  EXPECT_EQ(status, 200);
  EXPECT_EQ(streamed.body, "");

  auto stopped = client.perform({.url = server_.url("/big"), .on_body = [](long, std::string_view) { return false; }});
  EXPECT_EQ(stopped.failure, CurlFailure::kSinkStopped);

  auto dropped = client.perform({.url = server_.url("/big"), .max_body = 10, .discard_body = true});
  EXPECT_TRUE(dropped.ok()) << dropped.message();
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.body, "");

  EXPECT_THROW(client.perform({.url = server_.url("/big"),
                               .on_body = [](long, std::string_view) -> bool { throw std::runtime_error("sink"); }}),
               std::runtime_error);
}

TEST_F(CurlClientTest, FailuresAreNamed) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/";
  const struct {
    const char* name;
    CurlRequest request;
    CurlFailure failure;
    bool request_sent;
  } cases[] = {
      {"refused", {.url = refused}, CurlFailure::kConnect, false},
      {"whole-transfer time-out", {.url = server_.url("/hang"), .total_timeout = 300ms}, CurlFailure::kTimeout, true},
      {"idle time-out", {.url = server_.url("/hang"), .idle_timeout = 300ms}, CurlFailure::kIdleTimeout, true},
      {"closed without an answer", {.url = server_.url("/drop")}, CurlFailure::kProtocol, true},
      {"scheme not allowed", {.url = "ftp://127.0.0.1/x"}, CurlFailure::kBadUrl, false},
      {"redirect loop", {.url = server_.url("/loop"), .follow_redirects = true, .max_redirects = 2},
       CurlFailure::kTooManyRedirects, true},
  };
  CurlClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = client.perform(c.request);
    EXPECT_EQ(r.failure, c.failure) << r.message();
    EXPECT_EQ(r.request_sent, c.request_sent);
    EXPECT_FALSE(r.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Run by the test below in a child process whose library path finds no usable libcurl.
TEST(CurlClientChild, Run) {
  if (!std::getenv("QV_CURL_CHILD")) GTEST_SKIP() << "helper for CurlClientWithoutLibcurl";
  CurlClient client;
  const CurlResponse r = client.perform({.url = "http://127.0.0.1:9/"});
  std::cout << "VALID=" << client.valid() << "\nFAILURE=" << static_cast<int>(r.failure) << "\nERROR=" << r.error
            << "\n";
}

// A libcurl that cannot be opened makes every request fail with the reason, never a success.
TEST(CurlClientWithoutLibcurl, EveryRequestFailsWithTheReason) {
  qvtest::TempDir dir;
  qvtest::write_file(dir / "libcurl.so.4", "not a shared library");
  auto env = current_environment();
  env["QV_CURL_CHILD"] = "1";
  env["LD_LIBRARY_PATH"] = dir.path().string();
  ChildProcess child({"/proc/self/exe", "--gtest_filter=CurlClientChild.Run"}, ChildOptions{.env = env});
  std::map<std::string, std::string> seen;
  std::string line;
  while (child.read_line(ChildStream::kStdout, line, std::chrono::seconds(20)) == ReadStatus::kLine) {
    if (const auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(seen["VALID"], "0");
  EXPECT_EQ(seen["FAILURE"], std::to_string(static_cast<int>(CurlFailure::kOther)));
  EXPECT_EQ(seen["ERROR"].rfind("libcurl 无法加载: ", 0), 0u) << seen["ERROR"];
  EXPECT_NE(seen["ERROR"].find("libcurl.so.4"), std::string::npos) << seen["ERROR"];
}

TEST(CurlUrlEscape, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(curl_url_escape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(curl_url_escape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace quorvanel
