// backend/foundation/remote/vendor_api_client.h: one call of a model vendor's REST API for the
// services that ask a model directly rather than through an agent tool: the Messages API
// (provider type claude), OpenAI Chat Completions (openai, codex) and Gemini generateContent
// (gemini), chosen by the provider instance's type.
//
// The key travels only in a request header (x-api-key or Authorization for the Messages API,
// Authorization for OpenAI, x-goog-api-key for Gemini), never in the address and never in a
// log line or an error text. TLS peer and host are verified; every request has a connect and a
// total time-out and a bounded answer. Failed attempts are retried after the given delays,
// measured on the steady clock.
//
//   VendorRequest r{.type = "claude", .model = m, .api_key = key, .prompt = p, .max_tokens = 100};
//   VendorReply reply = call_vendor(r);          // throws VendorApiError
//   std::string text = reply.text;               // "" when the answer held none
//
// Threads: any thread but the event loop (it blocks for the whole call and its retries).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/utils/curl_client.h"

namespace quorvanel {

// A call that did not give a usable answer. The message names the vendor, the status and the
// start of the vendor's own error text, never the key.
class VendorApiError : public std::runtime_error {
 public:
  VendorApiError(const std::string& message, long status = 0) : std::runtime_error(message), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

struct VendorRequest {
  std::string type = "claude";  // the provider instance's type
  std::string model;
  std::string api_key;
  // The key is a bearer token (the instance's auth_token) rather than an API key; only the
  // Messages API tells them apart.
  bool key_is_bearer = false;
  std::string base_url;  // "" for the vendor's own address
  std::string system;    // the system instruction, "" for none
  std::string prompt;    // the one user message
  int max_tokens = 0;    // 0: 4096 for the Messages API (it needs one), not sent otherwise
  std::optional<double> temperature;  // OpenAI: sent when set
  bool json_object = false;  // OpenAI: ask for a JSON object answer
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(180)};
  size_t max_answer_bytes = 8u * 1024u * 1024u;
  // Waits after failed attempts: {2s, 4s, 8s} makes at most four attempts; empty: one.
  std::vector<std::chrono::milliseconds> retry_delays;
  // How a wait is spent (tests pass one that records and returns); default: sleeps until the
  // steady clock reaches the end of the delay.
  std::function<void(std::chrono::milliseconds)> wait;
};

struct VendorReply {
  nlohmann::json body;  // the vendor's answer object
  std::string text;     // its text, as extract_vendor_text reads it
  // The answer stopped at its token limit (max_tokens, length, MAX_TOKENS).
  bool truncated = false;
};

// True for the types call_vendor serves: claude, openai, codex, gemini.
bool is_supported_vendor_type(const std::string& type);

// One call, with the retries of `retry_delays`; the last failure is thrown. A type outside
// the four throws VendorApiError "不支持的 provider: " + type without sending anything.
VendorReply call_vendor(const VendorRequest& request);

// The text of a vendor answer by provider type: claude the first content block with text
// that is not blank; openai and codex `output_text` when not blank, else the first choice's
// message content; gemini `text` when not blank, else the non-empty texts of the first
// candidate's parts joined by "\n". "" for another type or when nothing is found.
std::string extract_vendor_text(const nlohmann::json& answer, const std::string& type);

// Whether the answer says it was cut at its token limit.
bool vendor_answer_truncated(const nlohmann::json& answer, const std::string& type);

// ---- tool rounds ----
//
// One round of a conversation in which the model may call tools, in the Messages API's form
// whatever the vendor: `messages` are {role, content} with content a text or blocks (text,
// tool_use {id, name, input}, tool_result {tool_use_id, content}); `tools` are {name,
// description, input_schema}. Type claude sends them as they are; openai and codex translate
// them to Chat Completions (function tools, tool_calls, role "tool" results) and the answer
// back. Any other type throws VendorApiError "不支持的 provider: " + type before sending:
// a key is never sent to another vendor's API.
//
//   VendorToolRequest r{.type = "claude", .model = m, .api_key = key, .tools = tools};
//   r.messages.push_back({{"role", "user"}, {"content", prompt}});
//   VendorToolReply reply = call_vendor_tools(r);
//   if (reply.stop_reason == "tool_use") for (auto& block : reply.content) ...

struct VendorToolRequest {
  std::string type = "claude";
  std::string model;
  std::string api_key;
  bool key_is_bearer = false;  // as VendorRequest
  std::string base_url;
  std::string system;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json tools = nlohmann::json::array();
  int max_tokens = 4096;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
  size_t max_answer_bytes = 16u * 1024u * 1024u;
  std::vector<std::chrono::milliseconds> retry_delays;
  std::function<void(std::chrono::milliseconds)> wait;
};

struct VendorToolReply {
  nlohmann::json body;  // the vendor's answer
  // "end_turn", "tool_use", "max_tokens", or the vendor's own reason when it is another.
  std::string stop_reason;
  // The answer's blocks in the Messages form: text {text}, tool_use {id, name, input}.
  nlohmann::json content = nlohmann::json::array();
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// Whether call_vendor_tools serves the type: claude, openai, codex.
bool vendor_type_supports_tools(const std::string& type);

// One round, with the retries of `retry_delays`; the last failure is thrown.
VendorToolReply call_vendor_tools(const VendorToolRequest& request);

// ---- connection probes ----
//
// The smallest call of each vendor API a connection test makes: the one-word prompt "Hi" with
// a single output token. The caller picks the address (the probe_*_url helpers below follow
// the vendors' address rules); the key goes only into the API's header (Gemini included:
// x-goog-api-key, never a query parameter), and every text of the result has it hidden.
//
//   VendorProbe p{.api = VendorProbeApi::kMessages, .url = messages_probe_url(base), .api_key = key};
//   VendorProbeResult r = probe_vendor(p);
//   if (!r.passed()) show(r.failure == CurlFailure::kNone ? r.detail : r.error);

enum class VendorProbeApi { kMessages, kChatCompletions, kResponses, kGenerateContent };

struct VendorProbe {
  VendorProbeApi api = VendorProbeApi::kMessages;
  std::string url;
  std::string api_key;
  std::string model;  // "" for the API's probe default (see probe_vendor)
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  size_t max_answer_bytes = 1024u * 1024u;
};

struct VendorProbeResult {
  CurlFailure failure = CurlFailure::kNone;  // kNone when an answer came
  long status = 0;
  // No answer: the transport's own text. An answer other than 200: the vendor's error message
  // when it gave a non-empty one, else the whole JSON body, else the first 300 characters of
  // the answer. Never holds the key.
  std::string error;
  std::string detail;
  bool passed() const { return failure == CurlFailure::kNone && status == 200; }
};

// One POST with the probe body of the API: Messages {model (default
// "claude-sonnet-4-20250514"), max_tokens 1, messages}; Chat Completions {model (default
// "gpt-4o-mini"), messages, max_tokens 1}; Responses {model (default "gpt-4o-mini"), input
// "Hi", max_output_tokens 1}; generateContent {contents, generationConfig {maxOutputTokens 1}}
// (the model is in the address). Never throws for a failed call.
VendorProbeResult probe_vendor(const VendorProbe& probe);

// The vendors' public API addresses used when an instance has no base address of its own.
inline constexpr const char* ANTHROPIC_PUBLIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* OPENAI_PUBLIC_BASE_URL = "https://api.openai.com";
inline constexpr const char* GEMINI_PUBLIC_BASE_URL = "https://generativelanguage.googleapis.com";

// The base without trailing "/" (the public address when empty) + "/v1/messages".
std::string messages_probe_url(const std::string& base_url);
// Empty base: the public address + "/v1/chat/completions"; a base containing "/v1": the base
// without trailing "/" + "/chat/completions"; else the base without trailing "/" +
// "/v1/chat/completions".
std::string chat_completions_probe_url(const std::string& base_url);
// The base without trailing "/" (the public address when empty) + "/v1beta/models/" + the
// model (default "gemini-2.5-pro"), percent-encoded, + ":generateContent". No key.
std::string generate_content_probe_url(const std::string& base_url, const std::string& model);

}  // namespace quorvanel
