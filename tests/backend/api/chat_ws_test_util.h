// tests/backend/api/chat_ws_test_util.h: reading a chat socket's messages in the chat socket
// tests.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ws_client.h"

namespace qvtest {

// The next message as JSON; null when nothing came in time.
inline nlohmann::ordered_json chat_next(WsClient& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto text = ws.receive_text(timeout);
  return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json(nullptr);
}

// Messages up to and including the first of one of `types`; the last one is null when none came.
inline std::vector<nlohmann::ordered_json> chat_until(WsClient& ws, const std::vector<std::string>& types,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<nlohmann::ordered_json> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    nlohmann::ordered_json m = chat_next(ws, left);
    seen.push_back(m);
    if (m.is_null()) return seen;
    for (const auto& t : types)
      if (m["type"] == t) return seen;
  }
  seen.push_back(nullptr);
  return seen;
}

inline std::vector<std::string> chat_types(const std::vector<nlohmann::ordered_json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.is_null() ? "<none>" : m["type"].get<std::string>());
  return out;
}

// The messages of `type`, in order.
inline std::vector<nlohmann::ordered_json> chat_all_of(const std::vector<nlohmann::ordered_json>& messages,
                                                       const std::string& type) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& m : messages)
    if (!m.is_null() && m["type"] == type) out.push_back(m);
  return out;
}

}  // namespace qvtest
