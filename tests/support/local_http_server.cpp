/*
 * Accepts connections on one thread and gives each its own worker thread, which reads a request,
 * records it, calls the handler and writes the reply. The mutex guards the recorded requests and
 * the list of workers, which the test's thread also reaches. Every wait for input also watches a
 * stop pipe, so the destructor can wake all threads with a single byte and join them. Handlers run
 * outside the lock and may run at the same time, so state they share needs its own protection.
 */
#include "tests/support/local_http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/utils/loopback_socket.h"
#include "backend/utils/text_util.h"

namespace qvtest {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Gives up silently when the client has gone; a test may hang up before the reply is complete.
void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (quorvanel::iequals(k, name)) return v;
  return "";
}

struct LocalHttpServer::Impl {
  Handler handler;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> workers;
  std::vector<SeenRequest> seen;

  // Waits for `fd` to be readable; false when the server is stopping.
  bool wait_readable(int fd) {
    // The stop byte is never read out of the pipe, so it stays readable and wakes every thread
    // that polls it, now or later. It is checked before `fd`, so stopping wins over pending input.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[8192];
    size_t header_end;
    // The header block may arrive in pieces, so the search is repeated after each recv(). A client
    // that leaves before the blank line is not recorded.
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd)) return (void)::close(fd);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    std::string head = in.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // "POST /x HTTP/1.1" has its first space at 4 and its last at 7, which gives method "POST" and
    // target "/x".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    size_t length = 0;
    if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::strtoul(cl.c_str(), nullptr, 10);
    // The first reads may already have taken in part or all of the body; only what is still
    // lacking is received below.
    req.body = in.substr(header_end + 4);
    while (req.body.size() < length) {
      if (!wait_readable(fd)) return (void)::close(fd);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A client that closes early still has its request recorded and handled, with the shorter
      // body.
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, so a test that has its reply finds the request in
      // requests(), and so does one whose request hangs. The lock ends before the handler call, so
      // a slow handler does not block other connections.
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    Reply reply = handler(req);
    if (reply.hang) {
      // Read and drop until the client goes or the server stops.
      while (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return (void)::close(fd);
    }
    if (!reply.close_without_reply) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      // Content-Length is added here for every reply, so handlers should not set it themselves.
      // HEAD gets the length of the body without the body.
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (req.method != "HEAD") out += reply.body;
      send_all(fd, out);
    }
    ::close(fd);
  }

  void accept_loop() {
    while (wait_readable(listen_fd)) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The destructor swaps this list out under the same lock. Finished workers stay in it until
      // then.
      std::lock_guard lock(mu);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

LocalHttpServer::LocalHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Port 0 lets the system pick a free port, which is read back below. release() hands over the
  // descriptor, and the destructor closes it.
  quorvanel::LoopbackSocket listener(0, {.reuse_address = false, .listen_backlog = 64});
  if (!listener.ok()) throw std::runtime_error("cannot listen on 127.0.0.1");
  impl_->port = listener.port();
  impl_->listen_fd = listener.release();
  // Started last, because the thread uses the handler, the pipe and the listening socket at once.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() {
  char x = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_pipe[1], &x, 1);
  // The acceptor is joined first; after that no new worker can appear, so the swapped list is
  // complete.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  // Joined without holding the lock, since a worker may still need it to record its request. The
  // descriptors are closed only after no thread polls them. A handler that is still running delays
  // this until it returns.
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

int LocalHttpServer::port() const { return impl_->port; }

std::string LocalHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Returns a copy, so the caller can inspect it while workers go on recording.
std::vector<SeenRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

size_t LocalHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

}  // namespace qvtest
