/*
 * Speaks HTTP/1.1 over a plain loopback socket, with the bytes received but not yet consumed kept
 * in one buffer per connection. A request is written in one go, then the response is parsed by
 * line and by length, and both readers call fill() whenever the buffer runs short. Bytes past the
 * end of a response with a known length stay buffered for the next read, which is what makes
 * keep-alive and pipelining work. Failures surface as std::runtime_error, which the two yes-or-no
 * probes turn into false.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "backend/utils/text_util.h"

namespace qvtest {
namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
  }
  return fd;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (quorvanel::iequals(k, name)) return v;
  return {};
}

// Tells a header that is present but empty from one that is absent; header() returns "" for both.
bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (quorvanel::iequals(k, name)) return true;
  return false;
}

HttpConnection::HttpConnection(int port, std::chrono::milliseconds timeout)
    : fd_(connect_to(port)), port_(port), timeout_(timeout) {}

HttpConnection::~HttpConnection() { close(); }

// May be called repeatedly: fd_ becomes -1, so the destructor does not close a descriptor number
// that has since been reused.
void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::send_raw(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

// Adds whatever one recv() yields to buf_. Returns true when bytes came and false once the server
// has closed, and throws when the deadline passes first.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll() takes a negative timeout as "wait forever". With 0, a late call still picks up data
  // that is already there.
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) throw std::runtime_error("timed out waiting for the server");
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A connection reset counts as closed, just like an orderly end. eof_ is never cleared, so later
  // calls return false at once.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Returns the line without its CRLF and leaves the rest in buf_: "A: 1\r\nB: 2" gives "A: 1" and
// keeps "B: 2".
std::string HttpConnection::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (!fill(deadline)) throw std::runtime_error("connection closed by the server");
  }
}

std::string HttpConnection::read_exact(size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n)
    if (!fill(deadline)) throw std::runtime_error("connection closed in the middle of a body");
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

HttpResponse HttpConnection::read_response(bool head_request) {
  // One deadline covers the whole response, interim answers and body included, so a server that
  // trickles bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  HttpResponse res;
  for (;;) {
    std::string status_line = read_line(deadline);
    // "HTTP/1.1 200 OK"
    size_t sp = status_line.find(' ');
    if (sp == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
    // In "HTTP/1.1 200 OK" sp is 8: the three characters from 9 are the status, and the reason
    // starts at 13. A line that ends after the status gives an empty reason.
    res.status = std::stoi(status_line.substr(sp + 1, 3));
    res.reason = status_line.size() > sp + 5 ? status_line.substr(sp + 5) : "";
    res.headers.clear();
    for (;;) {
      std::string line = read_line(deadline);
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), value);
    }
    if (res.status != 100) break;  // skip interim answers
  }
  // These responses have no body even if they carry a Content-Length; waiting for one would run
  // into the deadline.
  if (head_request || res.status == 204 || res.status == 304) return res;
  if (quorvanel::iequals(res.header("transfer-encoding"), "chunked")) {
    for (;;) {
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. stoul stops at the first other
      // character, so an extension after ';' is ignored.
      size_t size = std::stoul(read_line(deadline), nullptr, 16);
      if (size == 0) {
        // Drops any trailer lines up to the empty line that ends the message, so they are not
        // taken for the next response.
        while (!read_line(deadline).empty()) {
        }
        break;
      }
      res.body += read_exact(size, deadline);
      // Consumes the CRLF that follows each chunk's data.
      read_line(deadline);
    }
  } else if (res.has_header("content-length")) {
    res.body = read_exact(std::stoul(res.header("content-length")), deadline);
  } else {
    // With neither chunks nor a length, the body runs until the server closes the connection.
    while (fill(deadline)) {
    }
    res.body = std::move(buf_);
    buf_.clear();
  }
  return res;
}

HttpResponse HttpConnection::request(const std::string& method, const std::string& target, const HeaderList& headers,
                                     const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_length = false, has_host = false;
  for (const auto& [k, v] : headers) {
    if (quorvanel::iequals(k, "host")) has_host = true;
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (quorvanel::iequals(k, "content-length")) has_length = true;
  }
  // A POST, PUT or PATCH without a body still announces length 0. A Content-Length given by the
  // caller is sent as it is, even when it differs from the body's size.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  send_raw(out);
  return read_response(method == "HEAD");
}

// Returns true at once when an earlier read already saw the end of the connection.
bool HttpConnection::wait_closed(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  try {
    while (fill(deadline)) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;  // timed out with the connection still open
  }
}

HttpResponse http_request(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                          const std::string& body) {
  HttpConnection c(port);
  HeaderList h = headers;
  h.emplace_back("Connection", "close");
  return c.request(method, target, h, body);
}

HttpResponse http_get(int port, const std::string& target, const HeaderList& headers) {
  return http_request(port, "GET", target, headers);
}

// Sends nothing and closes straight away, so a LocalHttpServer on that port records no request for
// it.
bool port_accepts(int port) {
  try {
    int fd = connect_to(port);
    ::close(fd);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace qvtest
