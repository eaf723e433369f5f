// The listener: accepts connections within the connection cap and pauses while the process is
// out of descriptors.
#include "backend/http/detail/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/http/detail/http_session.h"
#include "backend/http/detail/io_context.h"
#include "backend/http/detail/log.h"
#include "backend/http/serve.h"

namespace quorvanel::http::detail {
namespace {

using tcp = boost::asio::ip::tcp;

// Limits the log lines of a condition that may repeat many times a second to one a second,
// with the count of those left out.
class LogThrottle {
 public:
  // True when a line may be written now; `skipped` is how many were left out before it.
  bool allow(size_t& skipped) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) {
      ++skipped_;
      return false;
    }
    last_ = now;
    skipped = std::exchange(skipped_, 0);
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  size_t skipped_ = 0;
};

// Accepts connections. Out of descriptors (EMFILE, ENFILE) it pauses accepting for a moment
// instead of retrying at once (the pending connection keeps the socket readable, so an
// immediate retry would spin); above the connection cap a new connection is closed at once.
// Either is logged at most once a second.
class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  static constexpr std::chrono::milliseconds kPause{100};

  TcpListener(ServerState& server, int fd) : server_(server), acceptor_(io()), pause_(io()) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    acceptor_.assign(tcp::v4(), fd);
    acceptor_.native_non_blocking(true);
  }

  int listen() override {
    acceptor_.listen(server_.options.backlog);
    accept_next();
    return acceptor_.local_endpoint().port();
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  void accept_next() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_ || self->server_.stopping) return;
      try {
        if (!self->accept_ready()) return self->pause();
      } catch (const std::exception& e) {
        server_log()->error("accepting a connection failed: {}", e.what());
      }
      self->accept_next();
    });
  }

  // Accepts what is waiting (a bounded batch); false when accepting should pause.
  bool accept_ready() {
    for (int i = 0; i < 64; ++i) {
      // accept4 makes each connection close-on-exec from its first moment.
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        size_t skipped = 0;
        if (accept_failures_.allow(skipped)) {
          server_log()->warn("accept failed: {}; pausing {} ms{}", std::strerror(err), kPause.count(),
                             skipped ? fmt::format(" ({} more since the last report)", skipped) : "");
        }
        return false;
      }
      if (server_.sessions.size() >= server_.max_connections) {
        ::close(fd);
        size_t skipped = 0;
        if (refusals_.allow(skipped)) {
          server_log()->warn("{} connections open: closing new ones{}", server_.max_connections,
                             skipped ? fmt::format(" ({} more since the last report)", skipped) : "");
        }
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      start_http_session(fd, server_);
    }
    return true;
  }

  void pause() {
    pause_.expires_after(kPause);
    pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_ || self->server_.stopping) return;
      self->accept_next();
    });
  }

  ServerState& server_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  bool closed_ = false;
  LogThrottle accept_failures_;
  LogThrottle refusals_;
};

}  // namespace

std::shared_ptr<Listener> make_listener(ServerState& server, int fd) {
  return std::make_shared<TcpListener>(server, fd);
}

// Connections at most: the configured cap, and the open-file limit less a reserve for the
// files, pipes and databases of everything else.
size_t connection_cap(const ServeOptions& options) {
  size_t cap = std::max<size_t>(options.max_connections, 1);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    size_t reserve = std::min<size_t>(256, limit / 2);
    cap = std::min(cap, std::max<size_t>(limit - reserve, 1));
  }
  return cap;
}

}  // namespace quorvanel::http::detail
