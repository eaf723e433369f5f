// tests/support/local_http_server.h: a tiny HTTP/1.1 server on 127.0.0.1 (port 0) for tests
// that need a fake vendor or cloud endpoint, or a fake forward proxy (it records absolute-form
// targets such as "http://127.0.0.1:1234/x" as they come). One request per connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvtest {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Never answer: keep the connection open until the server stops.
  bool hang = false;
  // Close the connection without a word.
  bool close_without_reply = false;
};

class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit LocalHttpServer(Handler handler = [](const SeenRequest&) { return Reply{}; });
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/") const;
  std::vector<SeenRequest> requests() const;
  size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvtest
