#include "backend/foundation/remote/vendor_api_client.h"

#include <thread>

#include "backend/utils/curl_client.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/secret_mask.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;

const NamedLogger vendor_log{"vendor_api"};

constexpr size_t kVendorAnswerDepth = 64;
constexpr size_t kVendorErrorExcerpt = 300;

std::string vendor_base(const std::string& given, const char* fallback) {
  std::string base = given.empty() ? std::string(fallback) : given;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool vendor_blank(const json& value) { return !value.is_string() || trim(value.get<std::string>()).empty(); }

struct VendorCall {
  std::string url;
  CurlHeaders headers;
  json body;
};

VendorCall vendor_call_for(const VendorRequest& r) {
  VendorCall call;
  if (r.type == "claude") {
    // The base address may end in /v1 or not.
    std::string base = vendor_base(r.base_url, "https://api.anthropic.com");
    call.url = base + (base.ends_with("/v1") ? "/messages" : "/v1/messages");
    if (r.key_is_bearer) call.headers.emplace_back("Authorization", "Bearer " + r.api_key);
    else call.headers.emplace_back("x-api-key", r.api_key);
    call.headers.emplace_back("anthropic-version", "2023-06-01");
    call.body = {{"model", r.model}, {"max_tokens", r.max_tokens > 0 ? r.max_tokens : 4096}};
    if (!r.system.empty()) call.body["system"] = r.system;
    call.body["messages"] = json::array({{{"role", "user"}, {"content", r.prompt}}});
  } else if (r.type == "openai" || r.type == "codex") {
    call.url = vendor_base(r.base_url, "https://api.openai.com/v1") + "/chat/completions";
    call.headers.emplace_back("Authorization", "Bearer " + r.api_key);
    json messages = json::array();
    if (!r.system.empty()) messages.push_back({{"role", "system"}, {"content", r.system}});
    messages.push_back({{"role", "user"}, {"content", r.prompt}});
    call.body = {{"model", r.model}, {"messages", std::move(messages)}};
    if (r.max_tokens > 0) call.body["max_tokens"] = r.max_tokens;
    if (r.temperature) call.body["temperature"] = *r.temperature;
    if (r.json_object) call.body["response_format"] = {{"type", "json_object"}};
  } else {
    call.url = vendor_base(r.base_url, "https://generativelanguage.googleapis.com/v1beta") + "/models/" +
               curl_url_escape(r.model) + ":generateContent";
    call.headers.emplace_back("x-goog-api-key", r.api_key);
    std::string text = r.system.empty() ? r.prompt : r.system + "\n\n" + r.prompt;
    call.body = {{"contents", json::array({{{"parts", json::array({{{"text", text}}})}}})}};
    if (r.max_tokens > 0) call.body["generationConfig"] = {{"maxOutputTokens", r.max_tokens}};
  }
  call.headers.emplace_back("Content-Type", "application/json");
  return call;
}

// The key hidden wherever it might show up in a text that is logged or raised.
std::string vendor_scrub(std::string text, const std::string& key) {
  if (!key.empty()) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) text.replace(at, key.size(), "***");
  }
  return mask_secrets(text);
}

// One POST of the call: the answer's JSON object, or VendorApiError (the key hidden).
template <class R>
json vendor_post(CurlClient& client, const VendorCall& call, const R& r) {
  CurlRequest req{.method = "POST", .url = call.url, .headers = call.headers, .body = call.body.dump()};
  req.protocols = "http,https";
  req.connect_timeout = r.connect_timeout;
  req.total_timeout = r.total_timeout;
  req.max_body = r.max_answer_bytes;
  CurlResponse res = client.perform(req);
  if (!res.ok()) throw VendorApiError(vendor_scrub(r.type + " 请求失败: " + res.message(), r.api_key));
  auto body = parse_json(res.body, kVendorAnswerDepth);
  if (res.status < 200 || res.status >= 300) {
    std::string detail(utf8_prefix(res.body, kVendorErrorExcerpt));
    throw VendorApiError(vendor_scrub(r.type + " 返回 HTTP " + std::to_string(res.status) + ": " + detail, r.api_key), res.status);
  }
  if (!body || !body->is_object()) throw VendorApiError(r.type + " 返回的不是 JSON 对象", res.status);
  return std::move(*body);
}

VendorReply vendor_attempt(CurlClient& client, const VendorRequest& r) {
  json body = vendor_post(client, vendor_call_for(r), r);
  VendorReply reply;
  reply.text = extract_vendor_text(body, r.type);
  reply.truncated = vendor_answer_truncated(body, r.type);
  reply.body = std::move(body);
  return reply;
}

void vendor_wait_steady(std::chrono::milliseconds delay) {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
}

json vendor_probe_body(const VendorProbe& p) {
  const json hi = json::array({{{"role", "user"}, {"content", "Hi"}}});
  switch (p.api) {
    case VendorProbeApi::kMessages:
      return {{"model", p.model.empty() ? "claude-sonnet-4-20250514" : p.model}, {"max_tokens", 1}, {"messages", hi}};
    case VendorProbeApi::kChatCompletions:
      return {{"model", p.model.empty() ? "gpt-4o-mini" : p.model}, {"messages", hi}, {"max_tokens", 1}};
    case VendorProbeApi::kResponses:
      return {{"model", p.model.empty() ? "gpt-4o-mini" : p.model}, {"input", "Hi"}, {"max_output_tokens", 1}};
    case VendorProbeApi::kGenerateContent:
      return {{"contents", json::array({{{"parts", json::array({{{"text", "Hi"}}})}}})},
              {"generationConfig", {{"maxOutputTokens", 1}}}};
  }
  return json::object();
}

CurlHeaders vendor_probe_headers(const VendorProbe& p) {
  CurlHeaders headers;
  switch (p.api) {
    case VendorProbeApi::kMessages:
      headers.emplace_back("x-api-key", p.api_key);
      headers.emplace_back("anthropic-version", "2023-06-01");
      break;
    case VendorProbeApi::kChatCompletions:
    case VendorProbeApi::kResponses: headers.emplace_back("Authorization", "Bearer " + p.api_key); break;
    case VendorProbeApi::kGenerateContent: headers.emplace_back("x-goog-api-key", p.api_key); break;
  }
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// What a vendor said about a refused probe: error.message when it is a non-empty text, else
// the whole JSON body, else the start of the answer.
std::string vendor_probe_detail(const std::string& body) {
  if (auto doc = parse_json(body, kVendorAnswerDepth)) {
    if (doc->is_object()) {
      auto err = doc->find("error");
      if (err != doc->end() && err->is_object()) {
        auto message = err->find("message");
        if (message != err->end() && message->is_string() && !message->get<std::string>().empty())
          return message->get<std::string>();
      }
    }
    return dump_compact(*doc);
  }
  return to_valid_utf8(utf8_prefix(body, kVendorErrorExcerpt));
}

// The conversation of a tool round in Chat Completions form.
json vendor_openai_messages(const VendorToolRequest& r) {
  json out = json::array();
  if (!r.system.empty()) out.push_back({{"role", "system"}, {"content", r.system}});
  for (const auto& m : r.messages) {
    if (!m.is_object()) continue;
    const std::string role = m.value("role", "user");
    const json content = m.value("content", json());
    if (content.is_string() || !content.is_array()) {
      out.push_back({{"role", role}, {"content", content.is_string() ? content : json("")}});
      continue;
    }
    std::string text;
    json calls = json::array();
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      const std::string kind = block.value("type", "");
      if (kind == "text" && block.value("text", json()).is_string()) {
        text += block["text"].get<std::string>();
      } else if (kind == "tool_use") {
        calls.push_back({{"id", block.value("id", "")},
                         {"type", "function"},
                         {"function", {{"name", block.value("name", "")},
                                       {"arguments", block.value("input", json::object()).dump()}}}});
      } else if (kind == "tool_result") {
        const json result = block.value("content", json(""));
        out.push_back({{"role", "tool"},
                       {"tool_call_id", block.value("tool_use_id", "")},
                       {"content", result.is_string() ? result.get<std::string>() : result.dump()}});
      }
    }
    if (role == "assistant") {
      json message = {{"role", "assistant"}, {"content", text}};
      if (!calls.empty()) message["tool_calls"] = calls;
      out.push_back(std::move(message));
    } else if (!text.empty()) {
      out.push_back({{"role", role}, {"content", text}});
    }
  }
  return out;
}

VendorToolReply vendor_tool_attempt(CurlClient& client, const VendorToolRequest& r) {
  VendorRequest base{.type = r.type, .model = r.model, .api_key = r.api_key, .key_is_bearer = r.key_is_bearer,
                     .base_url = r.base_url, .system = r.system, .max_tokens = r.max_tokens};
  VendorCall call = vendor_call_for(base);
  const bool messages_api = r.type == "claude";
  if (messages_api) {
    call.body["messages"] = r.messages;
    if (!r.tools.empty()) call.body["tools"] = r.tools;
  } else {
    call.body["messages"] = vendor_openai_messages(r);
    json tools = json::array();
    for (const auto& t : r.tools)
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.value("name", "")},
                                     {"description", t.value("description", "")},
                                     {"parameters", t.value("input_schema", json::object())}}}});
    if (!tools.empty()) call.body["tools"] = std::move(tools);
  }
  json answer = vendor_post(client, call, r);
  VendorToolReply reply;
  auto count = [](const json& usage, const char* key) -> int64_t {
    return usage.is_object() && usage.value(key, json()).is_number_integer() ? usage[key].get<int64_t>() : 0;
  };
  if (messages_api) {
    const json content = answer.value("content", json::array());
    if (content.is_array())
      for (const auto& block : content)
        if (block.is_object()) reply.content.push_back(block);
    const json reason = answer.value("stop_reason", json());
    reply.stop_reason = reason.is_string() ? reason.get<std::string>() : "";
    const json usage = answer.value("usage", json::object());
    reply.input_tokens = count(usage, "input_tokens");
    reply.output_tokens = count(usage, "output_tokens");
  } else {
    const json choices = answer.value("choices", json::array());
    const json choice = choices.is_array() && !choices.empty() && choices[0].is_object() ? choices[0] : json::object();
    const json message = choice.value("message", json::object());
    if (message.is_object() && message.value("content", json()).is_string() &&
        !message["content"].get<std::string>().empty())
      reply.content.push_back({{"type", "text"}, {"text", message["content"]}});
    const json calls = message.is_object() ? message.value("tool_calls", json::array()) : json::array();
    if (calls.is_array())
      for (const auto& c : calls) {
        if (!c.is_object()) continue;
        const json fn = c.value("function", json::object());
        const json args = fn.is_object() ? fn.value("arguments", json("")) : json("");
        json input = json::object();
        if (args.is_string()) {
          auto parsed = parse_json(args.get<std::string>(), kVendorAnswerDepth);
          input = parsed ? *parsed : json(args);
        } else if (args.is_object()) {
          input = args;
        }
        reply.content.push_back({{"type", "tool_use"},
                                 {"id", c.value("id", "")},
                                 {"name", fn.is_object() ? fn.value("name", "") : ""},
                                 {"input", input}});
      }
    const json finish = choice.value("finish_reason", json());
    const std::string reason = finish.is_string() ? finish.get<std::string>() : "";
    reply.stop_reason = reason == "tool_calls" || reason == "function_call" ? "tool_use"
                        : reason == "stop"                                  ? "end_turn"
                        : reason == "length"                                ? "max_tokens"
                                                                            : reason;
    const json usage = answer.value("usage", json::object());
    reply.input_tokens = count(usage, "prompt_tokens");
    reply.output_tokens = count(usage, "completion_tokens");
  }
  reply.body = std::move(answer);
  return reply;
}

}  // namespace

VendorProbeResult probe_vendor(const VendorProbe& probe) {
  CurlClient client;
  CurlRequest req{.method = "POST", .url = probe.url, .headers = vendor_probe_headers(probe),
                  .body = vendor_probe_body(probe).dump()};
  req.protocols = "http,https";
  req.connect_timeout = probe.timeout;
  req.total_timeout = probe.timeout;
  req.max_body = probe.max_answer_bytes;
  CurlResponse res = client.perform(req);
  VendorProbeResult out;
  out.failure = res.failure;
  out.status = res.status;
  if (!res.ok()) out.error = vendor_scrub(res.message(), probe.api_key);
  else if (res.status != 200) out.detail = vendor_scrub(vendor_probe_detail(res.body), probe.api_key);
  return out;
}

std::string messages_probe_url(const std::string& base_url) {
  return vendor_base(base_url, ANTHROPIC_PUBLIC_BASE_URL) + "/v1/messages";
}

std::string chat_completions_probe_url(const std::string& base_url) {
  if (base_url.empty()) return std::string(OPENAI_PUBLIC_BASE_URL) + "/v1/chat/completions";
  const std::string base = vendor_base(base_url, OPENAI_PUBLIC_BASE_URL);
  return base + (base_url.find("/v1") != std::string::npos ? "/chat/completions" : "/v1/chat/completions");
}

std::string generate_content_probe_url(const std::string& base_url, const std::string& model) {
  return vendor_base(base_url, GEMINI_PUBLIC_BASE_URL) + "/v1beta/models/" +
         curl_url_escape(model.empty() ? "gemini-2.5-pro" : model) + ":generateContent";
}

bool is_supported_vendor_type(const std::string& type) {
  return type == "claude" || type == "openai" || type == "codex" || type == "gemini";
}

VendorReply call_vendor(const VendorRequest& request) {
  CurlClient client;
  for (size_t attempt = 0;; ++attempt) {
    try {
      if (!is_supported_vendor_type(request.type)) throw VendorApiError("不支持的 provider: " + request.type);
      return vendor_attempt(client, request);
    } catch (const VendorApiError& e) {
      if (attempt >= request.retry_delays.size()) throw;
      const auto delay = request.retry_delays[attempt];
      vendor_log()->warn("{} 调用失败 (第 {} 次)，{} ms 后重试: {}", request.type, attempt + 1, delay.count(), e.what());
      (request.wait ? request.wait : vendor_wait_steady)(delay);
    }
  }
}

std::string extract_vendor_text(const json& answer, const std::string& type) {
  if (!answer.is_object()) return "";
  if (type == "claude") {
    const json* content = answer.contains("content") ? &answer["content"] : nullptr;
    if (!content || !content->is_array()) return "";
    for (const auto& block : *content) {
      if (block.is_object() && !vendor_blank(block.value("text", json()))) return block["text"].get<std::string>();
    }
    return "";
  }
  if (type == "openai" || type == "codex") {
    if (!vendor_blank(answer.value("output_text", json()))) return answer["output_text"].get<std::string>();
    const json choices = answer.value("choices", json());
    if (choices.is_array() && !choices.empty() && choices[0].is_object()) {
      const json message = choices[0].value("message", json());
      if (message.is_object() && message.value("content", json()).is_string()) return message["content"].get<std::string>();
    }
    return "";
  }
  if (type == "gemini") {
    if (!vendor_blank(answer.value("text", json()))) return answer["text"].get<std::string>();
    const json candidates = answer.value("candidates", json());
    if (!candidates.is_array() || candidates.empty() || !candidates[0].is_object()) return "";
    const json content = candidates[0].value("content", json());
    const json parts = content.is_object() ? content.value("parts", json()) : json();
    if (!parts.is_array()) return "";
    std::string out;
    for (const auto& part : parts) {
      if (!part.is_object() || !part.value("text", json()).is_string()) continue;
      std::string text = part["text"].get<std::string>();
      if (text.empty()) continue;
      if (!out.empty()) out += "\n";
      out += text;
    }
    return out;
  }
  return "";
}

bool vendor_answer_truncated(const json& answer, const std::string& type) {
  if (!answer.is_object()) return false;
  if (type == "claude") return answer.value("stop_reason", json()) == "max_tokens";
  if (type == "openai" || type == "codex") {
    const json choices = answer.value("choices", json());
    return choices.is_array() && !choices.empty() && choices[0].is_object() &&
           choices[0].value("finish_reason", json()) == "length";
  }
  if (type == "gemini") {
    const json candidates = answer.value("candidates", json());
    return candidates.is_array() && !candidates.empty() && candidates[0].is_object() &&
           candidates[0].value("finishReason", json()) == "MAX_TOKENS";
  }
  return false;
}

}  // namespace quorvanel

namespace quorvanel {

bool vendor_type_supports_tools(const std::string& type) {
  return type == "claude" || type == "openai" || type == "codex";
}

VendorToolReply call_vendor_tools(const VendorToolRequest& request) {
  CurlClient client;
  for (size_t attempt = 0;; ++attempt) {
    try {
      if (!vendor_type_supports_tools(request.type)) throw VendorApiError("不支持的 provider: " + request.type);
      return vendor_tool_attempt(client, request);
    } catch (const VendorApiError& e) {
      if (!vendor_type_supports_tools(request.type) || attempt >= request.retry_delays.size()) throw;
      const auto delay = request.retry_delays[attempt];
      vendor_log()->warn("{} 工具调用失败 (第 {} 次)，{} ms 后重试: {}", request.type, attempt + 1, delay.count(), e.what());
      (request.wait ? request.wait : vendor_wait_steady)(delay);
    }
  }
}

}  // namespace quorvanel
