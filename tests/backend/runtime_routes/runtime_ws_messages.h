// tests/backend/runtime_routes/runtime_ws_messages.h: reading the runtime socket's messages in the
// runtime tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ws_client.h"

namespace qvtest {

// Messages until one of type `last` (included); fails the test when none comes in time. (A
// receive that times out ends the client's connection, so this waits in one receive per
// message.)
inline std::vector<nlohmann::ordered_json> ws_messages_until(WsClient& ws, const std::string& last,
                                                             std::chrono::milliseconds limit) {
  std::vector<nlohmann::ordered_json> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    auto text = ws.receive_text(left);
    if (!text) break;
    out.push_back(nlohmann::ordered_json::parse(*text));
    if (out.back()["type"] == last) return out;
  }
  ADD_FAILURE() << "no " << last << " message; got " << nlohmann::ordered_json(out).dump();
  return out;
}

inline std::vector<std::string> ws_message_types(const std::vector<nlohmann::ordered_json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["type"]);
  return out;
}

}  // namespace qvtest
