/*
 * Makes TCP sockets on the IPv4 loopback address and probes ports there. The constructor runs
 * socket, bind and, if asked, listen, and stops at the first failure with its errno value in
 * error_. The descriptor stays with the object until the destructor, a move or release() takes it.
 * loopback_port_bindable judges a port by building a temporary object, while loopback_port_answers
 * connects as a client.
 */
#include "backend/utils/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace quorvanel {

LoopbackSocket::LoopbackSocket(int port, const LoopbackBindOptions& options) {
  if (port < 0 || port > 65535) {
    error_ = EINVAL;
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  if (options.reuse_address) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // listen runs only after a successful bind, so errno below belongs to the step that failed.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (options.listen_backlog > 0 && ::listen(fd_, options.listen_backlog) != 0)) {
    error_ = errno;
    return;
  }
  // For port 0 the kernel picks the number, so it is read back from the socket.
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), error_(other.error_) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    error_ = other.error_;
  }
  return *this;
}

int LoopbackSocket::release() { return std::exchange(fd_, -1); }

bool loopback_port_bindable(int port, const LoopbackBindOptions& options, int* error) {
  LoopbackSocket socket(port, options);
  if (!socket.ok() && error) *error = socket.error();
  return socket.ok();
}

bool loopback_port_answers(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // A pending connect turns writable when it ends, whether it worked or not, so SO_ERROR
    // decides: 0 means connected, ECONNREFUSED that nothing listens.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace quorvanel
