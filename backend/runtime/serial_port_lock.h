// backend/runtime/serial_port_lock.h: the users of one serial port (discovery probes,
// flashing, the board serial monitor) take turns through one lock per port name.
//
//   SerialPortHold hold = co_await serial_port_locks().acquire_serial_port(port, 10.0);
//   ... use the port ...        // the lock is free again when `hold` goes, however the
//                               // scope ends
//
// Waiters get the lock in the order they asked; one with a time-out that runs out leaves the
// queue holding nothing and fails with SerialPortTimeout. A port's lock is made the first time
// the port is named (exactly as given) and is never removed.
//
// Threads: the event loop only (the acquisition, and the end of a hold).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

class SerialPortTimeout : public std::runtime_error {
 public:
  SerialPortTimeout(const std::string& port, double timeout_seconds);
};

class SerialPortLocks;

// The held lock of one port; moving it moves the hold, its end frees the lock.
class SerialPortHold {
 public:
  struct Port;
  SerialPortHold() = default;
  explicit SerialPortHold(std::shared_ptr<Port> port) : port_(std::move(port)) {}
  SerialPortHold(SerialPortHold&& other) noexcept = default;
  SerialPortHold& operator=(SerialPortHold&& other) noexcept;
  ~SerialPortHold() { release(); }
  SerialPortHold(const SerialPortHold&) = delete;
  SerialPortHold& operator=(const SerialPortHold&) = delete;

  bool held() const { return port_ != nullptr; }
  // Frees the lock early; nothing when nothing is held.
  void release();

 private:
  std::shared_ptr<Port> port_;
};

class SerialPortLocks {
 public:
  // Waits for the port's lock: without a time-out as long as it takes, with one at most that
  // many seconds, then throws SerialPortTimeout.
  http::Task<SerialPortHold> acquire_serial_port(std::string port, std::optional<double> timeout_seconds = std::nullopt);
  // Whether the port's lock is held now.
  bool locked(const std::string& port) const;

 private:
  std::map<std::string, std::shared_ptr<SerialPortHold::Port>> ports_;
};

// The process-wide locks.
SerialPortLocks& serial_port_locks();

}  // namespace quorvanel
