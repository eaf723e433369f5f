// tests/support/ws_client.h: a blocking WebSocket client for tests (no Boost in this header).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_client.h"

namespace qvtest {

struct WsReceived {
  std::string data;
  bool binary = false;
};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port + target and performs the handshake. When the server
  // answers the handshake with a plain HTTP response, connected() is false and
  // handshake_status()/handshake_body() tell what it said.
  WsClient(int port, const std::string& target, const HeaderList& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const;
  int handshake_status() const;  // 101 once accepted
  const std::string& handshake_body() const;

  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  // The next message; nullopt when the connection closed (see close_code()) or nothing came
  // within `timeout` (see timed_out()).
  std::optional<WsReceived> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<std::string> receive_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool timed_out() const;
  // The code of the server's close frame (0 before one arrived).
  int close_code() const;
  std::string close_reason() const;
  // Sends a close frame and waits for the server's.
  void close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvtest
