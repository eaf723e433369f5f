// tests/support/http_client.h: a small blocking HTTP/1.1 client over a raw socket (keep-alive
// capable), for tests that talk to a real server on 127.0.0.1.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // as received, in order
  std::string body;    // chunked bodies are decoded

  // The first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// One TCP connection; requests on it reuse it (keep-alive) until either side closes.
class HttpConnection {
 public:
  explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends a request (Host unless `headers` has one and, with a body or for POST/PUT/PATCH,
  // Content-Length are added)
  // and reads the response. Throws std::runtime_error when the connection fails.
  HttpResponse request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                       const std::string& body = {});
  HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
    return request("GET", target, headers);
  }

  // Raw bytes out, one response in (for malformed or pipelined requests).
  void send_raw(std::string_view bytes);
  HttpResponse read_response(bool head_request = false);

  // True when the server closes the connection within `within` (no bytes arrive).
  bool wait_closed(std::chrono::milliseconds within);
  void close();
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::string read_line(std::chrono::steady_clock::time_point deadline);
  std::string read_exact(size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int port_;
  std::chrono::milliseconds timeout_;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection ("Connection: close").
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const HeaderList& headers = {}, const std::string& body = {});
HttpResponse http_get(int port, const std::string& target, const HeaderList& headers = {});

// Connects to 127.0.0.1:port once; true when something accepts.
bool port_accepts(int port);

}  // namespace qvtest
