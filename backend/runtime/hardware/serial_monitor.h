// backend/runtime/hardware/serial_monitor.h: the serial console of a board after flashing:
// the port is opened in-process (termios, through SerialPort's checks), everything the board
// prints becomes text lines kept in a 5,000-line ring, and each line goes to a callback.
//
//   BoardSerialMonitor monitor;
//   co_await monitor.start({.port = "/dev/ttyUSB0", .baud = 115200, .on_line = send});
//   monitor.running();  ...  co_await monitor.stop();
//
// One monitor task per start on the event loop. Each attempt takes the port's serial port
// lock (held while the port is open, so discovery reports the board busy and flashing waits),
// opens the port on the worker pool and reads it on a thread of its own that sleeps in poll()
// until data, the port's end or stop() come (an idle port costs no CPU). A failed attempt
// (lock not free in time, open failing, the device going away) releases the lock and, after
// the first one, adds "[info] 等待串口重新出现: {port}"; after the last "[error] 串口读取异常:
// {error}" and the task ends. Attempts are counted over the monitor's life. A line is the data
// up to a line break, or what arrived within 0.1 s, or 4 KiB, decoded as UTF-8 with bad bytes
// replaced and trailing white space trimmed; empty lines are dropped.
//
// Threads: the event loop only (the reader thread hands its lines over through the loop).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

struct SerialMonitorOptions {
  std::string port;
  int baud = 115200;
  // Called on the loop with every stored line (the monitor's own lines included); an error it
  // throws is ignored.
  std::function<void(const std::string& line)> on_line;
  // The board variant holds the port's serial port lock while open and retries; a variant
  // without the lock (and with one attempt) is what the FPGA board session uses.
  bool take_lock = true;
  int attempts = 20;
  std::chrono::milliseconds lock_wait{2000};
  std::chrono::milliseconds retry_pause{500};
  // start() waits up to 0.2 s for the first state (port opened or task ended).
  bool wait_first_state = true;
};

class BoardSerialMonitor {
 public:
  BoardSerialMonitor();
  // Stops a monitor still running (without waiting for it).
  ~BoardSerialMonitor();
  BoardSerialMonitor(const BoardSerialMonitor&) = delete;
  BoardSerialMonitor& operator=(const BoardSerialMonitor&) = delete;

  // Starts the monitor task (once per monitor).
  http::Task<void> start(SerialMonitorOptions options);
  bool started() const;
  // The port is open and the task has not ended.
  bool running() const;
  // Ends the task (waiting at most 5 s for it); the port is closed and the lock released.
  http::Task<void> stop();
  // The newest `tail` stored lines.
  std::vector<std::string> lines(int tail) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvanel
