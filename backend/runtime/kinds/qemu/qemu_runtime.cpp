/*
 * Finds QEMU emulators on the host, offers their known machines as targets and runs firmware on
 * one of them under a GDB port. A start checks the firmware, architecture, extra arguments and
 * port before it launches the child, then hands the child's output to a collector thread. The
 * mutex guards what that thread shares with the coroutines: the child pointer, port, log, stderr
 * tail and end flag. Blocking work goes to the worker pool, and the collector is joined before the
 * session's members go away.
 */
#include "backend/runtime/kinds/qemu/qemu_runtime.h"

#include <spdlog/spdlog.h>

#include <sstream>

#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const NamedLogger qemu_log{"qemu_runtime"};

// The tools whose environment the emulator gets; OpenOCD is not among them, since a session does
// not run it.
const std::vector<std::string>& qemu_session_ids() {
  static const std::vector<std::string> ids = {"qemu", "arm-toolchain"};
  return ids;
}

// The architecture becomes part of the program name to run, so only names from the machine table
// are accepted.
bool qemu_known_arch(const std::string& arch) {
  for (const auto& [known, machines] : qemu_default_machines())
    if (known == arch) return true;
  return false;
}

bool qemu_starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A character device or serial line that listens or sends on the network.
bool qemu_network_backend(std::string value) {
  value = to_lower(value);
  if (qemu_starts_with(value, "mon:")) value.erase(0, 4);
  // "socket" has no colon because -chardev writes it as "socket,id=...".
  for (const char* prefix : {"tcp:", "telnet:", "udp:", "socket", "websocket"})
    if (qemu_starts_with(value, prefix)) return true;
  return value == "tcp" || value == "telnet" || value == "udp";
}

}  // namespace

// Discovery, the capability check and the start's architecture check all walk this table, so one
// new row reaches all three.
const std::vector<std::pair<std::string, std::vector<std::string>>>& qemu_default_machines() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> machines = {
      {"arm", {"lm3s6965evb", "mps2-an385", "netduinoplus2", "stm32vldiscovery"}},
      {"riscv32", {"sifive_e"}},
      {"riscv64", {"sifive_u", "virt"}},
  };
  return machines;
}

// Keeps the lines of the "-machine help" text whose first word is a machine listed for the
// architecture, in QEMU's order. The heading "Supported machines are:" drops out because
// "Supported" is no machine. An unknown architecture gives an empty list.
std::vector<std::string> parse_qemu_machines(const std::string& arch, const std::string& text) {
  const std::vector<std::string>* known = nullptr;
  for (const auto& [name, machines] : qemu_default_machines())
    if (name == arch) known = &machines;
  std::vector<std::string> out;
  if (!known) return out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (std::find(known->begin(), known->end(), first) != known->end()) out.push_back(first);
  }
  return out;
}

// Returns the refused word, with its value where the value is the reason, for use in the error
// message; nullopt means that no word was refused.
std::optional<std::string> refused_qemu_argument(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string option = word;
    // QEMU takes an option with one or two dashes, so "--monitor" is compared as "-monitor".
    if (qemu_starts_with(option, "--")) option.erase(0, 1);
    // Forwarding rules sit inside a longer value, as in "user,id=n0,hostfwd=tcp::2222-:22", so
    // every word is searched, not just option names.
    if (to_lower(word).find("hostfwd") != std::string::npos || to_lower(word).find("guestfwd") != std::string::npos)
      return word;
    // A monitor, debugger, display server or migration listener; code or a configuration
    // from a file the project did not ship.
    for (const char* refused : {"-monitor", "-qmp", "-qmp-pretty", "-gdb", "-s", "-vnc", "-spice", "-incoming", "-plugin",
                                "-readconfig"})
      if (option == refused) return word;
    // The value decides here: "-display none" passes, "-display vnc=:1" is refused.
    if (option == "-display" && i + 1 < words.size()) {
      const std::string display = to_lower(words[i + 1]);
      if (qemu_starts_with(display, "vnc") || qemu_starts_with(display, "spice")) return word + " " + words[i + 1];
    }
    const bool takes_backend = option == "-chardev" || option == "-serial" || option == "-parallel" ||
                               option == "-virtioconsole" || option == "-debugcon";
    if (takes_backend && i + 1 < words.size() && qemu_network_backend(words[i + 1])) return word + " " + words[i + 1];
  }
  return std::nullopt;
}

QemuRuntimeProvider::QemuRuntimeProvider(MobileHost host, QemuTimings timings)
    : host_(std::move(host)), timings_(timings) {}

http::Task<std::vector<RuntimeTarget>> QemuRuntimeProvider::discover_targets(RuntimeOptions) {
  // Copied so that the job on the worker pool does not reach into the provider.
  MobileHost host = host_;
  auto job = [host] {
    std::vector<RuntimeTarget> targets;
    const Environment env = tool_environment(host, {});
    for (const auto& [arch, machines] : qemu_default_machines()) {
      const std::string program = "qemu-system-" + arch;
      const auto path = find_tool(program, env);
      // An absent emulator or a failed listing skips only its own architecture; the others are
      // still offered.
      if (!path) continue;
      const ToolOutput out = run_tool_call(host, ToolCall{.argv = {*path, "-machine", "help"}, .timeout = 10s});
      if (!out.ok()) {
        qemu_log()->debug("{} -machine help gave no machines", program);
        continue;
      }
      for (const auto& machine : parse_qemu_machines(arch, out.out)) {
        RuntimeTarget target{.id = machine, .name = machine + " (" + arch + ")", .kind = "embedded-qemu", .connected = true};
        // create_session() reads "arch" back from this metadata to choose the emulator program.
        target.metadata = {{"arch", arch}, {"qemu_bin", program}};
        targets.push_back(std::move(target));
      }
    }
    return targets;
  };
  co_return co_await http::run_blocking(job);
}

http::Task<RuntimeCapability> QemuRuntimeProvider::check_capability(RuntimeOptions) {
  MobileHost host = host_;
  auto job = [host] {
    RuntimeCapability capability{.provider = "embedded-qemu"};
    const Environment env = tool_environment(host, {});
    std::optional<std::string> emulator;
    // The first emulator found, in table order, is enough: a host with only qemu-system-riscv64
    // still counts as having QEMU.
    for (const auto& [arch, machines] : qemu_default_machines())
      if (!emulator) emulator = find_tool("qemu-system-" + arch, env);
    struct Row {
      const char* id;
      const char* label;
      bool required;
      const char* difficulty;
      const char* present;
      const char* missing;
      const char* executable;
      std::optional<std::string> path;
    };
    const Row rows[] = {
        {"qemu", "QEMU System Emulator", true, "medium", "已检测到 QEMU",
         "brew install qemu (macOS) 或 apt install qemu-system-arm qemu-system-misc (Linux)", "qemu-system", emulator},
        {"arm-toolchain", "ARM GCC Toolchain", false, "easy", "已检测到 ARM GCC Toolchain",
         "brew install arm-none-eabi-gcc (macOS) 或 apt install gcc-arm-none-eabi (Linux)", "arm-none-eabi-gcc",
         find_tool("arm-none-eabi-gcc", env)},
        {"openocd", "OpenOCD (调试器)", false, "easy", "已检测到 OpenOCD",
         "brew install openocd (macOS) 或 apt install openocd (Linux)", "openocd", find_tool("openocd", env)},
    };
    // Only a missing required row clears this, and QEMU is the only one, so a host without the ARM
    // toolchain or OpenOCD is still ready.
    capability.ready = true;
    for (const auto& row : rows) {
      RuntimeDependency dep;
      dep.id = row.id;
      dep.label = row.label;
      dep.required = row.required;
      dep.install_mode = "auto";
      dep.difficulty = row.difficulty;
      dep.installed = row.path.has_value();
      dep.status = row.path ? "installed" : "missing";
      dep.message = row.path ? row.present : row.missing;
      if (row.path) {
        dep.detected_path = *row.path;
        dep.source = "path";
        record_found_toolchain(qemu_log, row.id, RuntimeEnvResolver::executable_record(row.executable, *row.path, "path"));
        if (dep.id == "openocd") capability.warnings.push_back("OpenOCD 已安装，支持真板调试");
      } else if (row.required) {
        capability.ready = false;
      }
      // Installed tools are listed here as well, so a reader has to look at the installed field
      // and not at mere presence.
      capability.missing.push_back(std::move(dep));
    }
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

http::Task<std::unique_ptr<RuntimeSession>> QemuRuntimeProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                               RuntimeEventCallback on_event) {
  const std::string arch = text_field(target.metadata, "arch", "arm");
  co_return std::make_unique<QemuRuntimeSession>(target.id, arch, std::move(spec), std::move(on_event), host_, timings_);
}

QemuRuntimeSession::QemuRuntimeSession(std::string machine, std::string arch, RuntimeSpec spec,
                                       RuntimeEventCallback on_event, MobileHost host, QemuTimings timings)
    : machine_(std::move(machine)), arch_(std::move(arch)), spec_(std::move(spec)), on_event_(std::move(on_event)),
      host_(std::move(host)), timings_(timings) {}

QemuRuntimeSession::~QemuRuntimeSession() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = emulator_;
  }
  // The kill comes before the join, since a live emulator keeps its pipes open and the collector
  // reading. It runs outside the lock, which the collector needs for each line.
  if (child && child->running()) child->kill_group();
  end_collector(1s);
}

void QemuRuntimeSession::collect(std::shared_ptr<ChildProcess> child) {
  try {
    read_child_lines(*child, [this](ChildStream stream, std::string line) {
      // Locked for one line at a time, so logs() and status() can get in between lines.
      std::lock_guard lock(mutex_);
      if (stream == ChildStream::kStdout) {
        log_.push(to_valid_utf8(line));
        return;
      }
      // Kept as raw bytes, since the trimming below may cut a character in half; the start makes
      // the text valid UTF-8 when it reads it.
      stderr_tail_ += line;
      stderr_tail_ += '\n';
      if (stderr_tail_.size() > QEMU_STDERR_TAIL_BYTES) stderr_tail_.erase(0, stderr_tail_.size() - QEMU_STDERR_TAIL_BYTES);
    });
  } catch (const std::exception& e) {
    qemu_log()->debug("qemu log collector failed: {}", e.what());
  }
  std::lock_guard lock(mutex_);
  // Set after a failed read as well; otherwise end_collector() would wait out its whole limit.
  collector_done_ = true;
  collector_ended_.notify_all();
}

void QemuRuntimeSession::end_collector(std::chrono::milliseconds limit) {
  // No thread was started, or it is already joined, so the destructor may call this again after a
  // stop.
  if (!collector_.joinable()) return;
  std::shared_ptr<ChildProcess> child;
  {
    std::unique_lock lock(mutex_);
    // Gives the collector up to the limit to read the remaining output. The reads are then ended
    // in either case, so that join() does not hang on a pipe something still holds open.
    collector_ended_.wait_for(lock, limit, [this] { return collector_done_; });
    child = emulator_;
  }
  if (child) child->end_reads();
  collector_.join();
}

HealthResult QemuRuntimeSession::fail_start(std::string message, std::optional<std::string> service_error) {
  set_state(SessionState::kError);
  HealthResult health = unhealthy_result(std::move(message));
  // Given only when the emulator was launched and then exited; refusals before the launch carry no
  // "qemu" service entry.
  if (service_error) {
    std::lock_guard lock(mutex_);
    health.services["qemu"] = ServiceStatus{.running = false, .port = port_, .error = *service_error};
  }
  return health;
}

http::Task<HealthResult> QemuRuntimeSession::start() {
  // One emulator per session: its collector is its own.
  if (collector_.joinable()) co_return unhealthy_result("QEMU 会话已启动过，请新建会话");
  set_state(SessionState::kStarting);
  if (!spec_.artifact_path || spec_.artifact_path->empty()) co_return fail_start("缺少固件文件 (artifact_path)，请先执行构建");
  const auto firmware = checked_artifact_path(*spec_.artifact_path);
  if (!firmware) co_return fail_start(invalid_artifact_message(*spec_.artifact_path));
  if (!qemu_known_arch(arch_)) co_return fail_start("不支持的 QEMU 架构: " + arch_);

  std::string extra;
  if (spec_.build_config.is_object()) {
    auto it = spec_.build_config.find("qemu_args");
    // A value that is not a string is used as its JSON text, so the number 5 becomes the word "5";
    // an absent or null value means no extra arguments.
    if (it != spec_.build_config.end() && !it->is_null()) extra = it->is_string() ? it->get<std::string>() : it->dump();
  }
  std::string split_error;
  const auto words = split_shell_words(extra, split_error);
  if (!words) co_return fail_start("qemu_args 解析失败: " + split_error);
  // The check sees the words after splitting, exactly as they are added to argv below, so quoting
  // cannot make the two differ.
  if (auto refused = refused_qemu_argument(*words)) co_return fail_start("qemu_args 不允许的参数: " + *refused);

  int port = 0;
  if (auto it = spec_.port_overrides.find("gdb"); it != spec_.port_overrides.end()) {
    if (it->second < 1 || it->second > 65535) co_return fail_start("GDB 端口非法: " + std::to_string(it->second));
    port = it->second;
  } else {
    // A port that was free a moment ago; a bind that fails there ends the emulator at once,
    // which the start reports.
    LoopbackSocket probe(0);
    if (!probe.ok()) co_return fail_start("没有可用的 GDB 端口");
    // The probe is closed at the end of this block, which frees the port for the emulator to bind.
    port = probe.port();
  }
  {
    std::lock_guard lock(mutex_);
    port_ = port;
  }

  // With -S the CPU waits until a debugger on the GDB port lets it continue, so a running session
  // may have no firmware output yet. -nographic sends the serial line to standard output, from
  // where collect() fills the log.
  std::vector<std::string> argv = {"qemu-system-" + arch_, "-machine", machine_, "-kernel", *firmware, "-nographic",
                                   "-gdb", "tcp:127.0.0.1:" + std::to_string(port), "-S"};
  argv.insert(argv.end(), words->begin(), words->end());

  std::optional<std::string> failure;
  try {
    MobileHost host = host_;
    auto spawn = [host, argv] {
      ChildOptions options;
      options.env = tool_environment(host, qemu_session_ids());
      options.stdin_mode = Stdio::kNull;
      options.max_line_bytes = kSimLineBytes;
      return std::make_shared<ChildProcess>(argv, options);
    };
    std::shared_ptr<ChildProcess> child = co_await http::run_blocking(spawn);
    {
      std::lock_guard lock(mutex_);
      emulator_ = child;
      // Set before the thread starts; done later, it could overwrite the true of a collector that
      // has already ended.
      collector_done_ = false;
    }
    collector_ = std::thread(&QemuRuntimeSession::collect, this, child);
    // A bad machine, kernel or port makes QEMU exit soon after its launch, and the pause lets that
    // show before the session is called running.
    co_await http::sleep_for(timings_.settle);
    if (!child->running()) {
      auto drain = [this] {
        // The collector has to end first so that the stderr text is as complete as it can be. This
        // may block for 2 s, hence the worker pool.
        end_collector(2s);
        std::lock_guard lock(mutex_);
        return trim(to_valid_utf8(stderr_tail_));
      };
      const std::string text = co_await http::run_blocking(drain);
      co_return fail_start("QEMU 启动失败: " + text, text);
    }
    started_at_ = epoch_seconds();
    set_state(SessionState::kRunning);
    HealthResult health{.healthy = true};
    health.services["qemu"] = ServiceStatus{.running = true, .port = port};
    health.message = "QEMU 已启动，GDB 端口: " + std::to_string(port);
    co_return health;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  qemu_log()->error("qemu session start failed: {}", *failure);
  co_return fail_start(*failure);
}

http::Task<void> QemuRuntimeSession::stop() {
  co_await stop_sim_session(
      [this](SessionState state) { set_state(state); },
      [this] {
        std::shared_ptr<ChildProcess> child;
        {
          std::lock_guard lock(mutex_);
          child = emulator_;
        }
        // The group is ended first, with the grace time; the collector then has up to 2 s to read
        // the last output.
        if (child) end_child_group(*child, timings_.stop_grace);
        end_collector(2s);
      },
      [](const std::string& failure) { qemu_log()->error("qemu session stop failed: {}", failure); });
}

http::Task<SessionStatus> QemuRuntimeSession::status() {
  std::shared_ptr<ChildProcess> child;
  std::optional<int> port;
  {
    std::lock_guard lock(mutex_);
    child = emulator_;
    port = port_;
  }
  const bool running = child && child->running();
  // An emulator that died is noticed here, at the next status call. Sessions that are starting or
  // stopped keep their state.
  if (state() == SessionState::kRunning && !running) set_state(SessionState::kError);
  HealthResult health{.healthy = running};
  health.services["qemu"] = ServiceStatus{.running = running, .port = port};
  co_return sim_session_status(state(), std::move(health), started_at_);
}

http::Task<std::vector<std::string>> QemuRuntimeSession::logs(std::optional<std::string>, int tail) {
  std::lock_guard lock(mutex_);
  // Holds standard output only, as one log, so the service name is not used; stderr appears just
  // in a failed start's message.
  co_return log_.tail(tail);
}

// Empty until a start has chosen a port. It is set before the launch, so a value does not prove
// that the emulator is listening.
std::optional<int> QemuRuntimeSession::gdb_port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::optional<int> QemuRuntimeSession::emulator_pid() const {
  std::lock_guard lock(mutex_);
  if (!emulator_) return std::nullopt;
  return emulator_->pid();
}

void register_qemu_kind(TargetKindRegistrar& registrar) {
  registrar.provider("embedded-qemu", [] { return std::make_shared<QemuRuntimeProvider>(); });
}

}  // namespace quorvanel
