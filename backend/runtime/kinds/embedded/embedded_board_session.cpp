#include <signal.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/runtime/hardware/line_ring.h"
#include "backend/runtime/hardware/loop_lines.h"
#include "backend/runtime/hardware/serial_monitor.h"
#include "backend/runtime/kinds/embedded/embedded_board.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> embedded_session_log() {
  static auto instance = get_logger("embedded_board_session");
  return instance;
}

constexpr const char* kFlashCancelled = "WARN: 烧录已取消，固件可能不完整，请重新烧录";
constexpr size_t kBoardToolLongestLine = 8192;

std::string board_setting(const json& config, const char* key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string board_rtrim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string board_quoted_command(const std::vector<std::string>& argv) {
  static const Pattern plain(R"(^[A-Za-z0-9_@%+=:,./-]+$)");
  std::vector<std::string> parts;
  for (const auto& arg : argv) parts.push_back(!arg.empty() && plain.full_match(arg) ? arg : shell_quote(arg));
  return join(parts, " ");
}

std::vector<std::string> board_env_ids(const std::string& programmer) {
  std::vector<std::string> ids = {"embedded-serial-lib"};
  if (programmer == "pyocd") ids.push_back("embedded-pyocd");
  else if (programmer == "openocd") ids.push_back("embedded-openocd");
  else if (programmer == "jlink" || programmer == "JLink") ids.push_back("embedded-jlink");
  else if (programmer == "esptool") ids.insert(ids.end(), {"embedded-esp-idf", "embedded-esptool"});
  return ids;
}

// How one run of a flashing tool ended.
struct FlashRunEnd {
  bool started = false;
  bool timed_out = false;
  bool cancelled = false;
  int exit_code = -1;
  std::string error;
};

// Reads a child's stream line by line into the queue until it ends.
void board_read_stream(ChildProcess& child, ChildStream stream, const std::string& name, LoopLineQueue& queue) {
  std::string line;
  for (;;) {
    const ReadStatus status = child.read_line(stream, line);
    if (status == ReadStatus::kEof) return;
    if (status == ReadStatus::kTimeout) continue;
    std::string trimmed = board_rtrim(line);
    if (!trimmed.empty()) queue.push({name, std::move(trimmed)});
  }
}

}  // namespace

struct EmbeddedBoardSession::Core {
  RuntimeTarget target;
  RuntimeSpec spec;
  RuntimeEventCallback on_event;
  EmbeddedBoardHost host;
  std::string programmer;
  LineRing flash_log;
  LineRing gdb_log;
  BoardSerialMonitor monitor;
  SessionLease lease;
  std::optional<double> started_at;
  std::atomic<bool> stop_requested{false};
  std::mutex child_mutex;  // the running flashing tool, reached from stop() while it runs
  std::shared_ptr<ChildProcess> flashing;
  std::shared_ptr<ChildProcess> gdb;
  std::optional<int> gdb_port;
  std::shared_ptr<LoopLineQueue> flash_queue;
  std::shared_ptr<LoopLineQueue> gdb_queue;

  void send(json event) {
    if (!on_event) return;
    try {
      on_event(event);
    } catch (const std::exception& e) {
      embedded_session_log()->debug("board event not delivered: {}", e.what());
    }
  }
  // A line of the flashing tool (or the command) into the flash log and out as an event.
  void flash_line(const std::string& line, const std::string& stream) {
    flash_log.push(stream == "stderr" ? "[stderr] " + line : line);
    send({{"type", "flash_log"}, {"line", line}, {"stream", stream}, {"target_id", target.id}});
  }
  // Error lines of the argument builders and the GDB lines: the flash log only.
  void flash_note(const std::string& line) { flash_log.push(line); }
};

EmbeddedBoardSession::EmbeddedBoardSession(RuntimeTarget target, RuntimeSpec spec, RuntimeEventCallback on_event,
                                           EmbeddedBoardHost host)
    : core_(std::make_shared<Core>()) {
  core_->target = std::move(target);
  core_->spec = std::move(spec);
  core_->on_event = std::move(on_event);
  core_->host = std::move(host);
  if (!core_->spec.build_config.is_object()) core_->spec.build_config = json::object();
  std::string programmer = board_setting(core_->spec.build_config, "programmer");
  if (programmer.empty()) programmer = board_setting(core_->target.metadata, "programmer");
  core_->programmer = programmer.empty() ? "pyocd" : programmer;
  std::weak_ptr<Core> weak = core_;
  core_->flash_queue = std::make_shared<LoopLineQueue>([weak](StreamLine l) {
    if (auto core = weak.lock()) core->flash_line(l.line, l.stream);
  });
  core_->gdb_queue = std::make_shared<LoopLineQueue>([weak](StreamLine l) {
    if (auto core = weak.lock()) core->gdb_log.push((l.stream == "stderr" ? "[gdb:err] " : "[gdb:out] ") + l.line);
  });
}

EmbeddedBoardSession::~EmbeddedBoardSession() {
  // A session dropped without stop leaves no tool behind: the flashing tool and the GDB server
  // are killed with their groups (their reader threads then see the pipes end and finish).
  std::lock_guard lock(core_->child_mutex);
  if (core_->flashing) core_->flashing->signal_group(SIGKILL);
  if (core_->gdb) core_->gdb->signal_group(SIGKILL);
}

http::Task<bool> EmbeddedBoardSession::run_flash_argv(std::vector<std::string> argv, std::optional<std::string> input) {
  auto core = core_;
  const auto ids = board_env_ids(core->programmer);
  const auto limit = core->host.timings.flash_timeout;
  auto job = [core, argv, input, ids, limit] {
    FlashRunEnd end;
    ChildOptions options;
    options.env = tool_environment(core->host.tools, ids);
    options.stdin_mode = input ? Stdio::kPipe : Stdio::kNull;
    options.text = true;
    options.max_line_bytes = kBoardToolLongestLine;
    options.cwd = safe_working_dir();
    std::shared_ptr<ChildProcess> child;
    try {
      child = std::make_shared<ChildProcess>(argv, options);
    } catch (const std::exception& e) {
      end.error = e.what();
      return end;
    }
    end.started = true;
    {
      std::lock_guard lock(core->child_mutex);
      core->flashing = child;
    }
    auto clear = [&] {
      std::lock_guard lock(core->child_mutex);
      core->flashing.reset();
    };
    if (core->stop_requested.load()) {
      child->signal_group(SIGKILL);
      child->wait_for(3s);
      end.cancelled = true;
      clear();
      return end;
    }
    if (input) {
      child->write_stdin(*input);
      child->close_stdin();
    }
    LoopLineQueue& queue = *core->flash_queue;
    std::thread err_reader([&] { board_read_stream(*child, ChildStream::kStderr, "stderr", queue); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const ReadStatus status = child->read_line(ChildStream::kStdout, line, 200ms);
      if (status == ReadStatus::kEof) break;
      if (status != ReadStatus::kTimeout) {
        std::string trimmed = board_rtrim(line);
        if (!trimmed.empty()) queue.push({"stdout", std::move(trimmed)});
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        end.timed_out = true;
        break;
      }
    }
    if (!end.timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto code = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
      if (code) end.exit_code = *code;
      else end.timed_out = true;
    }
    if (end.timed_out) {
      child->signal_group(SIGKILL);
      child->wait_for(5s);
    }
    child->end_reads();
    err_reader.join();
    end.cancelled = core->stop_requested.load();
    clear();
    return end;
  };
  const FlashRunEnd end = co_await http::run_on_own_thread(job);
  core->flash_queue->drain();
  if (!end.started) {
    core->flash_line("ERROR: " + end.error, "stderr");
    co_return false;
  }
  if (end.cancelled) {
    core->flash_line(kFlashCancelled, "stderr");
    co_return false;
  }
  if (end.timed_out) {
    core->flash_line("ERROR: 命令超时 (" + std::to_string(limit.count() / 1000) + "s)", "stderr");
    co_return false;
  }
  co_return end.exit_code == 0;
}

http::Task<bool> EmbeddedBoardSession::flash_firmware(const std::string& firmware) {
  auto core = core_;
  const json& config = core->spec.build_config;
  const json& meta = core->target.metadata.is_object() ? core->target.metadata : json::object();
  const std::string programmer = core->programmer;
  std::vector<std::string> argv;
  std::optional<std::string> input;
  std::optional<std::string> esp_port;
  if (programmer == "pyocd") {
    const std::string target_name = board_setting(config, "target_name");
    if (target_name.empty()) {
      core->flash_note("ERROR: pyocd 需要 build_config.target_name (如 'stm32f4xx')");
      co_return false;
    }
    argv = {"pyocd", "flash", "--target", target_name};
    if (const std::string uid = board_setting(meta, "unique_id"); !uid.empty()) argv.insert(argv.end(), {"--uid", uid});
    argv.push_back(firmware);
  } else if (programmer == "openocd") {
    const std::string iface = board_setting(config, "openocd_interface");
    const std::string tgt = board_setting(config, "openocd_target");
    if (iface.empty() || tgt.empty()) {
      core->flash_note("ERROR: openocd 需要 build_config.openocd_interface 和 openocd_target");
      co_return false;
    }
    argv = {"openocd", "-f", iface, "-f", tgt, "-c", "program " + tcl_quoted(firmware) + " verify reset exit"};
  } else if (programmer == "jlink" || programmer == "JLink") {
    const std::string device = board_setting(config, "jlink_device");
    if (device.empty()) {
      core->flash_note("ERROR: jlink 需要 build_config.jlink_device (如 'STM32F407VG')");
      co_return false;
    }
    if (firmware.find_first_of("\r\n") != std::string::npos) {
      core->flash_note("ERROR: jlink firmware 路径包含换行字符");
      co_return false;
    }
    std::string iface = board_setting(config, "jlink_interface");
    std::string speed = board_setting(config, "jlink_speed");
    argv = {"JLinkExe", "-device", device, "-if", iface.empty() ? "SWD" : iface,
            "-speed", speed.empty() ? "4000" : speed, "-autoconnect", "1"};
    input = "loadfile " + firmware + "\nr\ng\nq\n";
  } else if (programmer == "esptool") {
    // The port of an "esp32:<port>" target is the one its lease covers; a setting naming
    // another device would write a board the session does not hold.
    std::string port;
    const std::string& id = core->target.id;
    const std::string setting = board_setting(config, "serial_port");
    if (id.rfind("esp32:", 0) == 0) {
      port = id.substr(6);
      if (!setting.empty() && serial_lock_key(setting) != serial_lock_key(port)) {
        core->flash_note("ERROR: serial_port " + setting + " 与目标 " + id + " 的串口不一致");
        co_return false;
      }
    } else {
      port = !setting.empty() ? setting : board_setting(meta, "device");
      if (port.empty()) port = board_setting(meta, "serial_port");
    }
    if (port.empty()) {
      core->flash_note("ERROR: esptool 需要串口 (serial_port 或 target metadata.device)");
      co_return false;
    }
    const CheckedSerialPath checked = check_serial_path(port);
    if (!checked.path) {
      core->flash_note("ERROR: " + checked.error);
      co_return false;
    }
    std::string chip = board_setting(config, "chip");
    if (chip.empty()) chip = board_setting(meta, "detected_target");
    if (chip.empty()) chip = board_setting(meta, "chip");
    std::vector<std::string> images;
    const std::string flash_args = board_setting(config, "flash_args_path");
    const std::string offset = board_setting(config, "flash_offset");
    static const Pattern hex_offset(R"(^0x[0-9A-Fa-f]{1,8}$)");
    if (!flash_args.empty()) {
      const std::string build_dir = board_setting(config, "build_dir");
      auto parsed = parse_espidf_flash_args(flash_args, build_dir.empty() ? std::nullopt : std::optional(build_dir));
      if (!parsed) {
        core->flash_note("ERROR: ESP-IDF flash_args 无效: " + flash_args);
        co_return false;
      }
      images = std::move(*parsed);
    } else if (!offset.empty() && hex_offset.full_match(offset)) {
      images = {offset, firmware};
    } else {
      // An application image written at 0x0 would overwrite the bootloader.
      core->flash_note("ERROR: esptool 需要 build_config.flash_args_path 或明确的 flash_offset (如 0x10000)");
      co_return false;
    }
    const Environment env = tool_environment(core->host.tools, board_env_ids(programmer));
    const std::string tool = find_tool("esptool.py", env) ? "esptool.py" : (find_tool("esptool", env) ? "esptool" : "esptool.py");
    argv = {tool, "--chip", normalize_esp_chip(chip), "--port", *checked.path, "write_flash"};
    argv.insert(argv.end(), images.begin(), images.end());
    esp_port = *checked.path;
  } else {
    core->flash_note("不支持的 programmer: " + programmer);
    co_return false;
  }
  core->flash_line("$ " + board_quoted_command(argv), "command");
  if (core->stop_requested.load()) {
    core->flash_line(kFlashCancelled, "stderr");
    co_return false;
  }
  if (!esp_port) co_return co_await run_flash_argv(std::move(argv), std::move(input));
  // Throws SerialPortTimeout when the port stays held (start reports it).
  SerialPortHold hold =
      co_await serial_port_locks().acquire_serial_port(serial_lock_key(*esp_port), core->host.timings.flash_lock_wait);
  const bool ok = co_await run_flash_argv(std::move(argv), std::move(input));
  co_return ok;
}

namespace {

http::Task<void> board_gdb_reader(std::shared_ptr<ChildProcess> child, std::shared_ptr<LoopLineQueue> queue,
                                  std::weak_ptr<EmbeddedBoardSession::Core> weak) {
  auto job = [child, queue] {
    try {
      std::thread err_reader([&] { board_read_stream(*child, ChildStream::kStderr, "stderr", *queue); });
      board_read_stream(*child, ChildStream::kStdout, "stdout", *queue);
      err_reader.join();
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  std::string error;
  try {
    error = co_await http::run_on_own_thread(job);
  } catch (const std::exception& e) {
    error = e.what();
  }
  queue->drain();
  if (auto core = weak.lock(); core && !error.empty()) core->gdb_log.push("[gdb] 日志收集异常: " + error);
}

}  // namespace

http::Task<bool> EmbeddedBoardSession::start_gdb_server(int port) {
  auto core = core_;
  const json& config = core->spec.build_config;
  const json& meta = core->target.metadata.is_object() ? core->target.metadata : json::object();
  const std::string programmer = core->programmer;
  const std::string port_text = std::to_string(port);
  std::vector<std::string> argv;
  const std::string target_name = board_setting(config, "target_name");
  // Every server listens on the local host only.
  if (programmer == "pyocd" && !target_name.empty()) {
    argv = {"pyocd", "gdbserver", "--target", target_name, "--port", port_text};
    if (const std::string uid = board_setting(meta, "unique_id"); !uid.empty()) argv.insert(argv.end(), {"--uid", uid});
  } else if (programmer == "openocd") {
    const std::string iface = board_setting(config, "openocd_interface");
    const std::string tgt = board_setting(config, "openocd_target");
    if (iface.empty() || tgt.empty()) {
      core->flash_note("[gdb] ERROR: openocd 缺少 interface/target cfg");
      co_return false;
    }
    argv = {"openocd", "-f", iface, "-f", tgt, "-c", "bindto 127.0.0.1; gdb_port " + port_text + "; init"};
  } else if (programmer == "jlink" || programmer == "JLink") {
    const std::string device = board_setting(config, "jlink_device");
    if (device.empty()) {
      core->flash_note("[gdb] ERROR: jlink 缺少 jlink_device");
      co_return false;
    }
    argv = {"JLinkGDBServer", "-device", device, "-port", port_text, "-if", "SWD", "-singlerun", "-LocalhostOnly", "1"};
  } else {
    core->flash_note("[gdb] 不支持的 programmer: " + programmer);
    co_return false;
  }
  core->flash_note("[gdb] $ " + board_quoted_command(argv));
  const auto ids = board_env_ids(programmer);
  auto spawn_job = [core, argv, ids]() -> std::pair<std::shared_ptr<ChildProcess>, std::string> {
    ChildOptions options;
    options.env = tool_environment(core->host.tools, ids);
    options.text = true;
    options.max_line_bytes = kBoardToolLongestLine;
    options.cwd = safe_working_dir();
    try {
      return {std::make_shared<ChildProcess>(argv, options), {}};
    } catch (const std::exception& e) {
      return {nullptr, e.what()};
    }
  };
  auto [child, error] = co_await http::run_blocking(spawn_job);
  if (!child) {
    core->flash_note("[gdb] 启动失败: " + error);
    co_return false;
  }
  core->gdb = child;
  http::spawn(board_gdb_reader(child, core->gdb_queue, core));
  co_await http::sleep_for(core->host.timings.gdb_settle);
  if (auto code = child->poll()) {
    core->flash_note("[gdb] 启动后立即退出 (code=" + std::to_string(*code) + ")");
    co_return false;
  }
  core->gdb_port = port;
  co_return true;
}

http::Task<HealthResult> EmbeddedBoardSession::start() {
  auto core = core_;
  set_state(SessionState::kStarting);
  core->stop_requested.store(false);
  const std::string& id = core->target.id;
  if (!core->spec.artifact_path || core->spec.artifact_path->empty()) {
    set_state(SessionState::kError);
    co_return unhealthy_result("缺少固件文件 (artifact_path)");
  }
  const auto firmware = checked_artifact_path(*core->spec.artifact_path);
  if (!firmware) {
    set_state(SessionState::kError);
    co_return unhealthy_result(invalid_artifact_message(*core->spec.artifact_path));
  }
  std::optional<int> gdb_port;
  if (const std::string text = board_setting(core->spec.build_config, "gdb_port"); !text.empty()) {
    const std::string digits = text.size() > 1 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
    if (!all_digits(digits) || digits.size() > 5 || std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
      set_state(SessionState::kError);
      co_return unhealthy_result("gdb_port 无效: " + text + " (需要 1-65535 的整数)");
    }
    gdb_port = std::stoi(digits);
  }
  if (!core->lease.take("embedded-board", id, core->spec)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("调试探针 " + id + " 已被其他 session 占用");
  }
  std::optional<std::string> raised;
  bool flashed = false;
  try {
    flashed = co_await flash_firmware(*firmware);
  } catch (const SerialPortTimeout& e) {
    raised = "串口 " + board_setting(core->spec.build_config, "serial_port") + " 正在被占用，烧录未开始: " + e.what();
  } catch (const std::exception& e) {
    raised = e.what();
  }
  if (raised || !flashed) {
    core->lease.release();
    set_state(SessionState::kError);
    if (raised) co_return unhealthy_result(*raised);
    co_return unhealthy_result("固件烧录失败，请检查探针连接和固件文件", "flash", "flash failed");
  }
  HealthResult health;
  health.services["flash"] = ServiceStatus{.running = false};
  std::vector<std::string> reasons;
  if (gdb_port) {
    const bool up = co_await start_gdb_server(*gdb_port);
    ServiceStatus gdb{.running = up};
    if (up) gdb.port = *gdb_port;
    else gdb.error = "gdb server start failed";
    health.services["gdb"] = gdb;
    if (!up) reasons.push_back("GDB server 启动失败");
  }
  if (const std::string port = board_setting(core->spec.build_config, "serial_port"); !port.empty()) {
    int baud = 115200;
    const std::string baud_text = board_setting(core->spec.build_config, "serial_baud");
    if (!baud_text.empty() && all_digits(baud_text) && baud_text.size() < 9) baud = std::stoi(baud_text);
    std::weak_ptr<Core> weak = core;
    const std::string target_id = id;
    SerialMonitorOptions options{.port = port, .baud = baud, .on_line = [weak, target_id](const std::string& line) {
                                   if (auto c = weak.lock())
                                     c->send({{"type", "serial_log"}, {"line", line}, {"stream", "stdout"}, {"target_id", target_id}});
                                 }};
    options.attempts = core->host.timings.monitor_attempts;
    co_await core->monitor.start(std::move(options));
    const bool up = core->monitor.running();
    ServiceStatus serial{.running = up};
    if (!up) serial.error = "serial open failed";
    health.services["serial"] = serial;
    if (!up) reasons.push_back("串口 " + port + " 打开失败");
  }
  set_state(SessionState::kRunning);
  core->started_at = epoch_seconds();
  health.healthy = reasons.empty();
  std::string message = "Firmware flashed to " + core->target.name;
  if (!reasons.empty()) message += " (degraded: " + join(reasons, "; ") + ")";
  health.message = message;
  co_return health;
}

http::Task<void> EmbeddedBoardSession::stop() {
  auto core = core_;
  core->stop_requested.store(true);
  set_state(SessionState::kStopping);
  std::optional<std::string> failure;
  try {
    std::shared_ptr<ChildProcess> flashing;
    {
      std::lock_guard lock(core->child_mutex);
      flashing = core->flashing;
    }
    if (flashing) {
      flashing->signal_group(SIGKILL);
      // The flashing run notices the kill, logs the cancel warning and ends.
      for (int i = 0; i < 150; ++i) {
        {
          std::lock_guard lock(core->child_mutex);
          if (!core->flashing) break;
        }
        co_await http::sleep_for(20ms);
      }
    }
    if (auto gdb = core->gdb) {
      auto job = [gdb] { gdb->terminate_group(std::chrono::milliseconds(5000)); };
      co_await http::run_blocking(job);
    }
    co_await core->monitor.stop();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  core->lease.release();
  if (failure) {
    set_state(SessionState::kError);
    throw std::runtime_error(*failure);
  }
  set_state(SessionState::kStopped);
}

http::Task<SessionStatus> EmbeddedBoardSession::status() {
  auto core = core_;
  SessionStatus out;
  if (state() == SessionState::kRunning) {
    HealthResult health;
    health.services["flash"] = ServiceStatus{.running = false};
    bool gdb_up = false;
    bool serial_up = false;
    if (core->gdb) {
      gdb_up = !core->gdb->poll().has_value();
      ServiceStatus gdb{.running = gdb_up};
      if (gdb_up) gdb.port = core->gdb_port;
      else gdb.error = "gdb server exited";
      health.services["gdb"] = gdb;
    }
    if (core->monitor.started()) {
      serial_up = core->monitor.running();
      ServiceStatus serial{.running = serial_up};
      if (!serial_up) serial.error = "serial disconnected";
      health.services["serial"] = serial;
    }
    if (!gdb_up && !serial_up) {
      core->lease.release();
      set_state(SessionState::kStopped);
    }
    health.healthy = state() == SessionState::kRunning;
    out.health = std::move(health);
  }
  out.state = state();
  out.uptime_seconds = core->started_at ? epoch_seconds() - *core->started_at : 0.0;
  co_return out;
}

http::Task<std::vector<std::string>> EmbeddedBoardSession::logs(std::optional<std::string> service, int tail) {
  auto core = core_;
  core->flash_queue->drain();
  core->gdb_queue->drain();
  if (tail <= 0) tail = 100;
  const std::string name = service.value_or("");
  if (name == "flash") co_return core->flash_log.tail(tail);
  if (name == "gdb") co_return core->gdb_log.tail(tail);
  if (name == "serial") co_return core->monitor.lines(tail);
  std::vector<std::string> all = core->flash_log.tail(0);
  for (auto& l : core->gdb_log.tail(0)) all.push_back(std::move(l));
  for (auto& l : core->monitor.lines(0)) all.push_back(std::move(l));
  if (all.size() > static_cast<size_t>(tail)) all.erase(all.begin(), all.end() - tail);
  co_return all;
}

std::optional<std::vector<std::string>> split_shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      word += line.substr(i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && std::string("\\\"$`\n").find(line[j + 1]) != std::string::npos) ++j;
        word.push_back(line[j]);
      }
      if (j >= line.size()) return std::nullopt;
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      word.push_back(line[++i]);
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<std::vector<std::string>> parse_espidf_flash_args(const std::string& path,
                                                                const std::optional<std::string>& build_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const fs::path base = build_dir ? fs::path(*build_dir) : fs::path(path).parent_path();
  std::vector<std::string> args;
  bool image = false;
  int lines = 0;
  for (std::string raw; std::getline(in, raw);) {
    if (++lines > 1000) return std::nullopt;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto words = split_shell_words(line);
    if (!words || words->empty()) return std::nullopt;
    if (words->front().rfind("--", 0) == 0) {
      args.insert(args.end(), words->begin(), words->end());
      continue;
    }
    if (words->size() < 2) return std::nullopt;
    fs::path file = (*words)[1];
    if (file.is_relative()) file = base / file;
    auto checked = checked_artifact_path(file.string());
    if (!checked) return std::nullopt;
    args.push_back((*words)[0]);
    args.push_back(*checked);
    image = true;
  }
  if (args.empty() || !image) return std::nullopt;
  return args;
}

std::string tcl_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvanel
