// The vendor API client against a loopback fake vendor: the request of each provider type
// (address, key header, body), the key never in the address nor in an error text, retries
// after the given delays, truncated answers, and the text of each answer form.
#include "backend/foundation/remote/vendor_api_client.h"

#include <gtest/gtest.h>

#include "tests/support/local_http_server.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;

TEST(VendorApiClient, EachTypeSendsItsOwnRequestWithTheKeyInAHeader) {
  // One row for each provider type and key style; answer is the smallest reply of that vendor's
  // form that yields "hi".
  struct Case {
    const char* type;
    bool bearer;
    const char* path;
    const char* header;
    const char* header_value;
    const char* answer;
  };
  const Case cases[] = {
      {"claude", false, "/v1/messages", "x-api-key", "KEY", R"({"content": [{"type": "text", "text": "hi"}]})"},
      {"claude", true, "/v1/messages", "Authorization", "Bearer KEY", R"({"content": [{"type": "text", "text": "hi"}]})"},
      {"openai", false, "/chat/completions", "Authorization", "Bearer KEY", R"({"choices": [{"message": {"content": "hi"}}]})"},
      {"codex", false, "/chat/completions", "Authorization", "Bearer KEY", R"({"output_text": "hi"})"},
      {"gemini", false, "/models/m%2F1:generateContent", "x-goog-api-key", "KEY",
       R"({"candidates": [{"content": {"parts": [{"text": "hi"}]}}]})"},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps request_count() at one per call.
    qvtest::LocalHttpServer vendor([&](const qvtest::SeenRequest&) { return qvtest::Reply{.body = c.answer}; });
    // The base address ends in a slash to show that none is doubled in the path. The slash in the
    // model name must be escaped in the gemini path, giving m%2F1, but stays as it is in a JSON
    // body.
    VendorRequest r{.type = c.type, .model = "m/1", .api_key = "KEY", .key_is_bearer = c.bearer, .base_url = vendor.url("") + "/",
                    .system = "SYS", .prompt = "PROMPT"};
    // Set for every type, yet only the openai and codex bodies carry it, as response_format; the
    // claude and gemini bodies are the same as without it.
    r.json_object = true;
    const VendorReply reply = call_vendor(r);
    EXPECT_EQ(reply.text, "hi") << c.type;
    ASSERT_EQ(vendor.request_count(), 1u);
    const auto seen = vendor.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.path) << c.type;
    EXPECT_EQ(seen.header(c.header), c.header_value) << c.type;
    EXPECT_EQ(seen.target.find("KEY"), std::string::npos);
    // Parsed before comparing, so key order and spacing in the body do not matter.
    const json body = json::parse(seen.body);
    if (std::string(c.type) == "claude") {
      EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(body, json::parse(R"({"model": "m/1", "max_tokens": 4096, "system": "SYS",
                                      "messages": [{"role": "user", "content": "PROMPT"}]})"));
    } else if (std::string(c.type) == "gemini") {
      // The system text has no field of its own in this body; it is put before the prompt with a
      // blank line between.
      EXPECT_EQ(body, json::parse(R"({"contents": [{"parts": [{"text": "SYS\n\nPROMPT"}]}]})"));
    } else {
      EXPECT_EQ(body, json::parse(R"({"model": "m/1", "messages": [{"role": "system", "content": "SYS"},
                                      {"role": "user", "content": "PROMPT"}], "response_format": {"type": "json_object"}})"));
    }
  }
}

TEST(VendorApiClient, FailuresAreRetriedAfterTheirDelaysAndNeverShowTheKey) {
  int calls = 0;
  qvtest::LocalHttpServer vendor([&](const qvtest::SeenRequest&) {
    // Calls 1 to 3 fail and call 4 succeeds, which uses up all three delays. The error body
    // repeats the key on purpose, so that the later check on the error text has something to
    // catch.
    if (++calls < 4) return qvtest::Reply{.status = 529, .body = R"({"error": "overloaded for key sk-secret-1"})"};
    return qvtest::Reply{.body = R"({"content": [{"text": " "}, {"text": "second block"}], "stop_reason": "max_tokens"})"};
  });
  std::vector<long long> waits;
  // This base address already ends in /v1, and the target must still be /v1/messages, not
  // /v1/v1/messages.
  VendorRequest r{.type = "claude", .model = "m", .api_key = "sk-secret-1", .base_url = vendor.url("/v1"), .prompt = "p"};
  r.retry_delays = {std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)};
  // Only notes the delay in milliseconds and returns, so the 2 + 4 + 8 seconds are not spent.
  r.wait = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
  const VendorReply reply = call_vendor(r);
  EXPECT_EQ(reply.text, "second block");
  EXPECT_TRUE(reply.truncated);
  EXPECT_EQ(waits, (std::vector<long long>{2000, 4000, 8000}));
  EXPECT_EQ(vendor.requests()[0].target, "/v1/messages");

  // Starting the count again makes the next calls fail. One delay means two attempts, both
  // answered with 529, and the last failure is thrown.
  calls = 0;
  r.retry_delays = {std::chrono::milliseconds(1)};
  try {
    call_vendor(r);
    FAIL() << "two failures";
  } catch (const VendorApiError& e) {
    EXPECT_EQ(e.status(), 529);
    EXPECT_EQ(std::string(e.what()).find("sk-secret-1"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("HTTP 529"), std::string::npos) << e.what();
  }
  try {
    // An unknown type is refused with its name in the message, which reads "unsupported provider".
    call_vendor({.type = "mystery", .model = "m", .api_key = "k"});
    FAIL();
  } catch (const VendorApiError& e) {
    EXPECT_STREQ(e.what(), "不支持的 provider: mystery");
  }
}

TEST(VendorApiClient, TextAndTruncationOfEachAnswerForm) {
  // Blank pieces are passed over: claude takes the first text that is not blank, openai moves on
  // from a blank output_text to choices, and gemini joins its non-empty parts with a line break.
  // Content of the wrong shape or an unknown type gives an empty string, not an exception.
  // Truncation is read from each vendor's own finish field, here "length" and "MAX_TOKENS".
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"claude", R"({"content": [{"type": "tool_use"}, {"text": "  "}, {"text": "a"}]})", "a", false},
      {"claude", R"({"content": "not a list"})", "", false},
      {"openai", R"({"output_text": " ", "choices": [{"message": {"content": "b"}, "finish_reason": "length"}]})", "b", true},
      {"codex", R"({"choices": [{"message": {"content": null}}]})", "", false},
      {"gemini", R"({"text": "c"})", "c", false},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"text": "x"}, {"text": ""}, {"text": "y"}]}, "finishReason": "MAX_TOKENS"}]})", "x\ny", true},
      {"other", R"({"text": "d"})", "", false},
  };
  for (const auto& [type, answer, text, truncated] : cases) {
    EXPECT_EQ(extract_vendor_text(json::parse(answer), type), text) << type << " " << answer;
    EXPECT_EQ(vendor_answer_truncated(json::parse(answer), type), truncated) << type << " " << answer;
  }
}

}  // namespace
}  // namespace quorvanel
