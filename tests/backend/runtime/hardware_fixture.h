// tests/backend/runtime/hardware_fixture.h: what the board and hardware runtime tests share: a
// pseudo-terminal pair standing in for a board's serial port (the slave, /dev/pts/N, is the
// port under /dev that the code opens; the test plays the board on the master), and running the
// event loop until a condition holds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

class PtyPair {
 public:
  PtyPair() {
    char name[128] = {};
    int slave = -1;
    if (::openpty(&master_, &slave, name, nullptr, nullptr) == 0) {
      path_ = name;
      // The slave stays open on our side so that the port exists before the code opens it.
      slave_ = slave;
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
  }
  ~PtyPair() { close(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& path() const { return path_; }
  // What the board prints.
  void print(const std::string& text) const {
    if (master_ >= 0) [[maybe_unused]] auto n = ::write(master_, text.data(), text.size());
  }
  // What the board received within `wait`.
  std::string received(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) {
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      } else if (!out.empty()) {
        break;
      }
    }
    return out;
  }
  // The board goes away: the port's reads fail.
  void close() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Runs the loop until `done` holds or `limit` passed; answers whether it holds.
inline bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto wait = [&]() -> http::Task<bool> {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) co_return false;
      co_await http::sleep_for(std::chrono::milliseconds(20));
    }
    co_return true;
  };
  return http::block_on(wait());
}

}  // namespace quorvanel
