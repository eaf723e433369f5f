#include "backend/runtime/serial_port_lock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "backend/http/loop_sync.h"
#include "backend/utils/process_object.h"

namespace quorvanel {

namespace {

// One flow waiting for a port: woken once, either granted the lock or timed out.
struct SerialPortWaiter {
  http::LoopSignal signal;
  bool granted = false;
  bool timed_out = false;
};

}  // namespace

struct SerialPortHold::Port {
  bool held = false;
  std::deque<std::shared_ptr<SerialPortWaiter>> waiters;

  // Hands the lock to the first waiter, or frees it.
  void pass_on() {
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    next->signal.notify();
  }
};

namespace {

// Ends the wait of `waiter` after `timeout` unless it got the lock first. Holds the port weakly:
// a lock table that went away meanwhile is left alone.
http::Task<void> serial_port_wait_timer(std::weak_ptr<SerialPortHold::Port> port,
                                        std::shared_ptr<SerialPortWaiter> waiter, std::chrono::milliseconds timeout) {
  try {
    co_await http::sleep_for(timeout);
  } catch (const http::Cancelled&) {
    co_return;
  }
  auto state = port.lock();
  if (!state || waiter->granted) co_return;
  waiter->timed_out = true;
  std::erase(state->waiters, waiter);
  waiter->signal.notify();
}

}  // namespace

SerialPortTimeout::SerialPortTimeout(const std::string& port, double timeout_seconds)
    : std::runtime_error(fmt::format("serial port {} is busy: not free within {} s", port, timeout_seconds)) {}

SerialPortHold& SerialPortHold::operator=(SerialPortHold&& other) noexcept {
  if (this != &other) {
    release();
    port_ = std::move(other.port_);
  }
  return *this;
}

void SerialPortHold::release() {
  if (auto port = std::exchange(port_, nullptr)) port->pass_on();
}

http::Task<SerialPortHold> SerialPortLocks::acquire_serial_port(std::string port, std::optional<double> timeout_seconds) {
  auto& slot = ports_[port];
  if (!slot) slot = std::make_shared<SerialPortHold::Port>();
  std::shared_ptr<SerialPortHold::Port> state = slot;
  if (!state->held) {
    state->held = true;
    co_return SerialPortHold(state);
  }
  auto waiter = std::make_shared<SerialPortWaiter>();
  state->waiters.push_back(waiter);
  if (timeout_seconds) {
    auto wait = std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, *timeout_seconds) * 1000)));
    http::spawn(serial_port_wait_timer(state, waiter, wait));
  }
  co_await waiter->signal.wait();
  if (!waiter->granted) throw SerialPortTimeout(port, *timeout_seconds);
  co_return SerialPortHold(state);
}

bool SerialPortLocks::locked(const std::string& port) const {
  auto it = ports_.find(port);
  return it != ports_.end() && it->second->held;
}

SerialPortLocks& serial_port_locks() { return process_object<SerialPortLocks>(); }

}  // namespace quorvanel
