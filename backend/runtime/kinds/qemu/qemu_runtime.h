// backend/runtime/kinds/qemu/qemu_runtime.h: the runtime of kind "embedded-qemu": embedded
// firmware run on an emulated board.
//
// The provider offers, for each system emulator on the search path ("qemu-system-" + arm,
// riscv32 or riscv64), the known embedded machines it lists, and reports the emulator, the
// ARM GCC toolchain and OpenOCD. A session starts the emulator on the firmware (its artifact
// path, the canonical absolute path of an existing regular file) halted (-S), with its GDB
// stub bound to 127.0.0.1 only, on the RuntimeSpec's "gdb" port or else on a port that was free a
// moment before; its serial output goes to a ring of the last 2000 lines and its standard
// error to a bounded tail that the start failure message quotes. Extra emulator arguments
// (`qemu_args`, split by POSIX shell rules) may not open a way in from outside: a monitor,
// QMP, a socket character device, a serial line over TCP, telnet or UDP, a second GDB stub or
// host port forwarding are refused.
//
// Threads: the coroutines on the event loop; each session's log collector is a thread of its
// own; the session's fields, the ring among them, are under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/runtime/hardware/line_ring.h"
#include "backend/runtime/kinds/sim_support.h"
#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

class ChildProcess;

inline constexpr size_t QEMU_LOG_BUFFER_SIZE = 2000;
// The emulator's standard error kept for the start failure message.
inline constexpr size_t QEMU_STDERR_TAIL_BYTES = 64 * 1024;

struct QemuTimings {
  // How long the emulator must live before a start counts as done.
  std::chrono::milliseconds settle{1000};
  // How long stop waits for a terminated emulator before it kills it.
  std::chrono::milliseconds stop_grace{10000};
};

// The known machines per architecture, in table order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& qemu_default_machines();

// The known machines of `arch` named by the first word of a line of `-machine help` output,
// in output order.
std::vector<std::string> parse_qemu_machines(const std::string& arch, const std::string& text);

// The first word of extra emulator arguments that is refused (see above), or nullopt.
std::optional<std::string> refused_qemu_argument(const std::vector<std::string>& words);

class QemuRuntimeProvider : public RuntimeProvider {
 public:
  explicit QemuRuntimeProvider(MobileHost host = default_mobile_host(), QemuTimings timings = {});

  std::string kind() const override { return "embedded-qemu"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

 private:
  MobileHost host_;
  QemuTimings timings_;
};

class QemuRuntimeSession : public RuntimeSession {
 public:
  QemuRuntimeSession(std::string machine, std::string arch, RuntimeSpec spec, RuntimeEventCallback on_event,
                     MobileHost host = default_mobile_host(), QemuTimings timings = {});
  // Kills an emulator still running and waits for the collector.
  ~QemuRuntimeSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  std::optional<int> gdb_port() const;
  std::optional<int> emulator_pid() const;

 private:
  void collect(std::shared_ptr<ChildProcess> child);
  // Waits up to `limit` for the collector to end, then ends the reads; joins it.
  void end_collector(std::chrono::milliseconds limit);
  HealthResult fail_start(std::string message, std::optional<std::string> service_error = std::nullopt);

  std::string machine_;
  std::string arch_;
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  MobileHost host_;
  QemuTimings timings_;

  mutable std::mutex mutex_;
  LineRing log_{QEMU_LOG_BUFFER_SIZE};
  std::condition_variable collector_ended_;
  bool collector_done_ = true;
  std::string stderr_tail_;
  std::shared_ptr<ChildProcess> emulator_;
  std::optional<int> port_;
  std::optional<double> started_at_;
  std::thread collector_;
};

}  // namespace quorvanel
