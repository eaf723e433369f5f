#include "backend/runtime/hardware/serial_monitor.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <optional>

#include "backend/runtime/hardware/line_ring.h"
#include "backend/runtime/hardware/loop_lines.h"
#include "backend/runtime/hardware/serial_port.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

using namespace std::chrono_literals;

namespace {

const NamedLogger serial_monitor_log{"serial_monitor"};

constexpr size_t kMonitorReadBytes = 4096;
constexpr size_t kMonitorLongestLine = 4096;
constexpr auto kMonitorPartialWait = 100ms;

std::string monitor_clean_line(const std::string& raw) {
  std::string text = to_valid_utf8(raw);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\v' || text.back() == '\f'))
    text.pop_back();
  return text;
}

}  // namespace

struct BoardSerialMonitor::State {
  SerialMonitorOptions options;
  bool started = false;
  bool opened = false;
  bool done = false;
  std::atomic<bool> stop{false};
  SerialPort port;  // opened and closed on the loop, read on the reader thread
  LineRing lines;

  // Lines of the reader thread on their way to the loop (made by start()).
  std::shared_ptr<LoopLineQueue> queue;

  void store(std::string line) {
    lines.push(line);
    if (!options.on_line) return;
    try {
      options.on_line(line);
    } catch (const std::exception& e) {
      serial_monitor_log()->debug("serial line not delivered: {}", e.what());
    }
  }

  void drain() { queue->drain(); }

  // On the loop: a line of the monitor's own, after everything the reader handed over.
  void add(std::string line) {
    drain();
    store(std::move(line));
  }

  // On the reader thread.
  void hand_over(const std::string& raw) {
    std::string line = monitor_clean_line(raw);
    if (!line.empty()) queue->push({"stdout", std::move(line)});
  }

  void flush(std::string& partial) {
    hand_over(partial);
    partial.clear();
  }

  // The reader thread: until stop, the port's end or a failure; the error text, empty on stop.
  std::string read_until_end() {
    std::string partial;
    std::string error;
    while (!stop.load()) {
      const auto timeout = partial.empty() ? std::nullopt : std::optional(std::chrono::milliseconds(kMonitorPartialWait));
      auto data = port.read_some(kMonitorReadBytes, timeout, error);
      if (!data) break;
      if (data->empty()) {
        if (!partial.empty() && !stop.load()) flush(partial);
        continue;
      }
      for (char c : *data) {
        if (c == '\n') {
          flush(partial);
        } else {
          partial.push_back(c);
          if (partial.size() >= kMonitorLongestLine) flush(partial);
        }
      }
    }
    if (!partial.empty()) flush(partial);
    if (stop.load()) error.clear();
    else if (error.empty()) error = "设备已断开";
    return error;
  }
};

namespace {

// Sleeps `pause`, waking early on stop.
http::Task<void> monitor_pause(std::shared_ptr<BoardSerialMonitor::State> state, std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (!state->stop.load() && std::chrono::steady_clock::now() < end) co_await http::sleep_for(50ms);
}

http::Task<void> monitor_attempts(std::shared_ptr<BoardSerialMonitor::State> state) {
  const SerialMonitorOptions& o = state->options;
  const std::string lock_key = serial_lock_key(o.port);
  for (int attempt = 1; attempt <= std::max(1, o.attempts) && !state->stop.load(); ++attempt) {
    std::string error;
    SerialPortHold hold;
    if (o.take_lock) {
      try {
        hold = co_await serial_port_locks().acquire_serial_port(lock_key, o.lock_wait.count() / 1000.0);
      } catch (const SerialPortTimeout& e) {
        error = e.what();
      }
    }
    if (error.empty() && !state->stop.load()) {
      auto open_job = [state] {
        const SerialMonitorOptions& opts = state->options;
        return state->port.open(opts.port, opts.baud);
      };
      error = co_await http::run_blocking(open_job);
      if (error.empty()) {
        state->opened = true;
        state->add("[info] 串口已打开: " + o.port + " @ " + std::to_string(o.baud));
        auto read_job = [state] { return state->read_until_end(); };
        error = co_await http::run_on_own_thread(read_job);
        state->port.close();
        state->opened = false;
        state->drain();
      }
    }
    hold.release();
    if (state->stop.load()) break;
    if (attempt >= o.attempts) {
      state->add("[error] 串口读取异常: " + error);
      break;
    }
    if (attempt == 1) state->add("[info] 等待串口重新出现: " + o.port);
    co_await monitor_pause(state, o.retry_pause);
  }
}

http::Task<void> monitor_task(std::shared_ptr<BoardSerialMonitor::State> state) {
  try {
    co_await monitor_attempts(state);
  } catch (const std::exception& e) {
    // The loop is going down (or the pool refused the job): the task ends without a line.
    serial_monitor_log()->info("serial monitor of {} ended: {}", state->options.port, e.what());
  }
  if (state->port.is_open()) state->port.close();
  state->opened = false;
  state->done = true;
}

}  // namespace

BoardSerialMonitor::BoardSerialMonitor() : state_(std::make_shared<State>()) {}

BoardSerialMonitor::~BoardSerialMonitor() {
  state_->stop.store(true);
  // The port is only woken once the loop saw it open (the open runs on the pool).
  if (state_->opened) state_->port.wake();
}

http::Task<void> BoardSerialMonitor::start(SerialMonitorOptions options) {
  if (state_->started) co_return;
  state_->started = true;
  state_->options = std::move(options);
  std::weak_ptr<State> weak = state_;
  state_->queue = std::make_shared<LoopLineQueue>([weak](StreamLine line) {
    if (auto state = weak.lock()) state->store(std::move(line.line));
  });
  http::spawn(monitor_task(state_));
  if (!state_->options.wait_first_state) co_return;
  for (int i = 0; i < 10 && !state_->opened && !state_->done; ++i) co_await http::sleep_for(20ms);
}

bool BoardSerialMonitor::started() const { return state_->started; }

bool BoardSerialMonitor::running() const { return state_->started && state_->opened && !state_->done; }

http::Task<void> BoardSerialMonitor::stop() {
  state_->stop.store(true);
  if (state_->opened) state_->port.wake();
  if (!state_->started) co_return;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!state_->done && std::chrono::steady_clock::now() < end) co_await http::sleep_for(20ms);
}

std::vector<std::string> BoardSerialMonitor::lines(int tail) const { return state_->lines.tail(tail); }

}  // namespace quorvanel
