// tests/backend/chat/gateway/chat_ws_test_util.h: the chat socket tests' server and the reading of a
// chat socket's messages.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/chat/gateway/chat_ws.h"
#include "backend/http/app.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"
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

// The chat sockets of the application as it ships on a real server, for the project "p1"
// registered at <temporary>/proj, with the fake claude tool.
class ChatServerTest : public ::testing::Test {
 protected:
  // `providers`: the provider instances of the test, `selected` the chosen one.
  void start_chat_server(const nlohmann::json& providers, const std::string& selected) {
    use_offline_prices();
    set_provider_instances(providers, selected);
    std::filesystem::create_directories(project());
    quorvanel::project_data::save_projects(
        nlohmann::ordered_json{{"p1", {{"name", "P"}, {"path", project().string()}}}});
    server_ = std::make_unique<ShippedServer>();
  }
  void TearDown() override {
    server_.reset();
    quorvanel::window_manager().runners().shutdown();
  }

  std::filesystem::path project() const { return tmp_.path() / "proj"; }
  int port() const { return server_->port(); }

  std::unique_ptr<WsClient> connect(const std::string& path = "/ws/assistant/p1") {
    auto ws = std::make_unique<WsClient>(port(), path);
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  // Reads the set-up messages; the active window's id.
  static std::string open(WsClient& ws) {
    EXPECT_EQ(chat_next(ws)["type"], "window_list");
    nlohmann::ordered_json view = chat_next(ws);
    EXPECT_EQ(view["type"], "window_switched");
    return view["data"]["window_id"].get<std::string>();
  }
  static void send(WsClient& ws, const nlohmann::ordered_json& frame) { ws.send_text(frame.dump()); }

  FakeAgent agent_;
  TempDir tmp_;
  std::unique_ptr<ShippedServer> server_;
};

}  // namespace qvtest
