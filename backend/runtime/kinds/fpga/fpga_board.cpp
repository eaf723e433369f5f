/*
 * Finds FPGA boards by running the programming tools as child processes, and runs one board
 * session from lease to release. The provider's discovery turns tool output into targets whose
 * metadata names the programmer; the session later reads that name back to choose its command
 * line. start() takes the lease, programs the board, then opens the serial console and runs the
 * verification script if they are configured; stop() closes the console and gives the lease back.
 * Child runs and script writing go through http::run_blocking with copied data, so the event loop
 * stays free and alone touches the session's members and logs.
 */
#include "backend/runtime/kinds/fpga/fpga_board.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <sstream>

#include "backend/runtime/hardware/serial_monitor.h"
#include "backend/runtime/hardware/serial_port.h"
#include "backend/runtime/kinds/sim_support.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const NamedLogger fpga_board_log{"fpga_board"};

// Passed to tool_environment for the programming and verification children; discovery passes an
// empty list instead. The static is built on the first call, which may come from a worker thread,
// and C++ makes that initialisation thread-safe.
const std::vector<std::string>& fpga_board_toolchain_ids() {
  static const std::vector<std::string> ids = {"fpga-openfpgaloader", "fpga-vivado", "fpga-serial-lib"};
  return ids;
}

// How many Vivado programming scripts stay in the temporary folder.
constexpr size_t kFpgaKeptScripts = 5;

// Whole seconds for the timeout messages, rounded down: 120000 ms gives "120", 1500 ms gives "1".
std::string fpga_limit_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Accepts an integer, a float without a fraction, or a string of digits, since configs carry the
// baud rate in all three forms: 115200.0 gives 115200, " 9600 " gives 9600, 9600.5 gives nullopt.
// A negative integer is passed on as it is, so the caller has to check the sign, as start() does.
std::optional<int> fpga_whole_number(const json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > 0 && d < 1e8) return static_cast<int>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    // At most eight digits, so the value stays below 100000000 and stoi cannot run out of the
    // range of int.
    if (all_digits(text) && text.size() < 9) return std::stoi(text);
  }
  return std::nullopt;
}

}  // namespace

std::string fpga_title_case(const std::string& text) {
  std::string out = text;
  bool in_run = false;
  for (char& c : out) {
    // The cast matters for bytes above 127: where char is signed they would be negative, and
    // isalpha is undefined for such values.
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) c = static_cast<char>(in_run ? std::tolower(static_cast<unsigned char>(c)) : std::toupper(static_cast<unsigned char>(c)));
    in_run = letter;
  }
  return out;
}

// Walks the text as blocks: an "index N:" line opens one, the indented lines after it fill
// `fields`, and the next header or the end of the text closes it. For example "index 0:" followed
// by the indented lines "manufacturer lattice", "family ice40" and "model up5k" gives the id
// "up5k:0" and the name "Lattice Ice40 (UP5K)".
std::vector<RuntimeTarget> parse_fpga_detect_output(const std::string& text) {
  std::vector<RuntimeTarget> targets;
  std::optional<int> index;
  std::map<std::string, std::string> fields;
  auto close_block = [&] {
    // A header with no field lines under it yields no target, and neither does the first call,
    // when no block is open yet.
    if (index && *index >= 0 && !fields.empty()) {
      auto field = [&](const char* key, const char* fallback) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string(fallback) : it->second;
      };
      const std::string manufacturer = field("manufacturer", "unknown");
      const std::string family = field("family", "");
      const std::string model = field("model", "unknown");
      RuntimeTarget target{.id = model + ":" + std::to_string(*index), .kind = "fpga-board", .connected = true};
      target.name = family.empty() ? fpga_title_case(manufacturer) + " " + to_upper(model)
                                   : fpga_title_case(manufacturer) + " " + fpga_title_case(family) + " (" + to_upper(model) + ")";
      target.metadata = {{"type", "physical"},          {"vendor", manufacturer}, {"family", family},
                         {"part", model},               {"idcode", field("idcode", "")},
                         {"jtag_index", *index},        {"programmer", "openFPGALoader"}};
      targets.push_back(std::move(target));
    }
    // Both are cleared so that a field of one board cannot show up in the next one.
    index.reset();
    fields.clear();
  };
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string trimmed = trim(line);
    if (trimmed.rfind("index ", 0) == 0) {
      close_block();
      std::istringstream words(trimmed);
      std::string word, second;
      words >> word >> second;
      if (!second.empty() && second.back() == ':') second.pop_back();
      // "0:" has lost its colon by now and gives 0. A word that is no short number falls back to
      // the count of targets found so far, so after two boards the third gets 2.
      index = all_digits(second) && second.size() < 9 ? std::stoi(second) : static_cast<int>(targets.size());
      continue;
    }
    // The untrimmed line is tested, because the indent is what marks a field. Lines before the
    // first header, and lines with neither a tab nor two blanks in a row, are skipped as ordinary
    // tool messages.
    if (!index || (line.find('\t') == std::string::npos && line.find("  ") == std::string::npos)) continue;
    const size_t gap = trimmed.find_first_of(" \t");
    if (gap == std::string::npos) continue;
    const std::string key = trimmed.substr(0, gap);
    const std::string value = trim(trimmed.substr(gap));
    // A key that comes twice in one block keeps its last value.
    if (!key.empty() && !value.empty()) fields[key] = value;
  }
  // No header follows the last block, so without this call the last board would be lost.
  close_block();
  return targets;
}

// Reads back what the Tcl loop in discover_targets prints: "TARGET:abc" gives the id "vivado:abc".
// The marker has to stand at the start of the line, so an echo of the puts command itself does not
// count as a target. The 7 below is the length of the marker.
std::vector<RuntimeTarget> parse_vivado_targets(const std::string& text) {
  std::vector<RuntimeTarget> targets;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TARGET:", 0) != 0) continue;
    const std::string name = trim(line.substr(7));
    if (name.empty()) continue;
    RuntimeTarget target{.id = "vivado:" + name, .name = "Vivado " + name, .kind = "fpga-board", .connected = true};
    target.metadata = {{"type", "physical"}, {"programmer", "vivado"}, {"hw_target", name}};
    targets.push_back(std::move(target));
  }
  return targets;
}

// Tcl's special characters, such as braces, brackets, "$" and ";", are outside the allowed set.
// That matters because program_bitstream places the path between braces in a Tcl script, where a
// brace in the name would break the word. "/opt/a b.bit" passes, "/opt/a;b.bit" does not.
bool fpga_safe_path(const std::string& path) {
  // Blanks and tabs only: a line break would start a new command in the Vivado script.
  static const Pattern rule(R"(^[A-Za-z0-9_./ \t:@-]+$)");
  return !path.empty() && rule.full_match(path);
}

// Narrower than the path rule, with no blank, dot, slash or colon: the name is passed as the
// single value after --board.
bool fpga_safe_board(const std::string& board) {
  static const Pattern rule(R"(^[A-Za-z0-9_-]+$)");
  return !board.empty() && rule.full_match(board);
}

FpgaBoardProvider::FpgaBoardProvider(MobileHost host, FpgaBoardTimings timings)
    : host_(std::move(host)), timings_(timings) {}

http::Task<std::vector<RuntimeTarget>> FpgaBoardProvider::discover_targets(RuntimeOptions) {
  // Copies for the worker: the job then reads neither the provider nor its members while it runs
  // on another thread.
  MobileHost host = host_;
  FpgaBoardTimings timings = timings_;
  auto job = [host, timings] {
    const Environment env = tool_environment(host, {});
    std::vector<RuntimeTarget> targets;
    if (const auto loader = find_tool("openFPGALoader", env)) {
      const ToolOutput run = run_tool_process_with({*loader, "--detect"}, timings.detect_timeout, env, {});
      // Both streams are parsed, and the line break between them keeps the last line of stdout
      // from running into the first of stderr. The exit code is not looked at; only a failed start
      // or a timeout discards the output.
      if (run.started && !run.timed_out) targets = parse_fpga_detect_output(run.out + "\n" + run.err);
      else fpga_board_log()->debug("openFPGALoader --detect gave nothing: {}", run.timed_out ? "timed out" : run.start_error);
    }
    // Reached when openFPGALoader is absent, failed or saw no board. Vivado is the fallback and
    // gets the longer limit, 30 s by default against 10 s.
    if (targets.empty()) {
      if (const auto vivado = find_tool("vivado", env)) {
        // Fed to Vivado's standard input. The loop prints one marked line per target, which
        // parse_vivado_targets picks out of the other output, and the final exit ends the
        // interpreter.
        const std::string script =
            "open_hw_manager\nconnect_hw_server\nforeach t [get_hw_targets] { puts \"TARGET:$t\" }\nclose_hw_manager\nexit\n";
        const ToolOutput run =
            run_tool_process_with({*vivado, "-mode", "tcl", "-nojournal", "-nolog"}, timings.vivado_detect_timeout, env,
                                  {.input = script});
        if (run.started && !run.timed_out) targets = parse_vivado_targets(run.out);
        else fpga_board_log()->debug("vivado target search gave nothing: {}", run.timed_out ? "timed out" : run.start_error);
      }
    }
    return targets;
  };
  co_return co_await http::run_blocking(job);
}

// Looks up each tool and reports it as a dependency entry. Despite its name, `missing` receives
// the installed ones as well; their `installed` and `status` fields tell them apart.
http::Task<RuntimeCapability> FpgaBoardProvider::check_capability(RuntimeOptions) {
  MobileHost host = host_;
  auto job = [host] {
    RuntimeCapability capability{.provider = "fpga-board"};
    const Environment env = tool_environment(host, {});
    const auto loader = find_tool("openFPGALoader", env);
    const auto vivado = find_tool("vivado", env);
    auto record = [](const std::string& id, const std::string& program, const std::string& path) {
      record_found_toolchain(fpga_board_log, id, RuntimeEnvResolver::executable_record(program, path, "path"));
    };
    // Builds every entry the same way: `present` sets the installed flag and the status, and picks
    // which of the two texts becomes the message.
    auto dependency = [](const char* id, std::string label, bool required, const char* mode, const char* difficulty,
                         bool present, std::string present_text, std::string missing_text) {
      RuntimeDependency dep;
      dep.id = id;
      dep.label = std::move(label);
      dep.required = required;
      dep.install_mode = mode;
      dep.difficulty = difficulty;
      dep.installed = present;
      dep.status = present ? "installed" : "missing";
      dep.message = present ? std::move(present_text) : std::move(missing_text);
      return dep;
    };

    // Required only while Vivado is absent, since either tool alone can program a board.
    RuntimeDependency loader_dep = dependency("fpga-openfpgaloader", "openFPGALoader", !vivado, "auto", "easy",
                                              loader.has_value(), "已检测到 openFPGALoader",
                                              "brew install openfpgaloader (macOS) 或 apt install openfpgaloader (Linux)");
    if (loader) {
      // openFPGALoader prints its version for -V ("--version" is no option of it).
      const std::string version = tool_version_line(host, *loader, "-V");
      loader_dep.version = version;
      loader_dep.detected_path = *loader;
      loader_dep.source = "path";
      capability.warnings.push_back("openFPGALoader " + version + " 已安装");
      record("fpga-openfpgaloader", "openFPGALoader", *loader);
    }
    RuntimeDependency vivado_dep = dependency("fpga-vivado", "Xilinx Vivado", false, "guided", "hard", vivado.has_value(),
                                              "已检测到 Xilinx Vivado", "商业软件，需要 Xilinx 账号和 license");
    if (vivado) {
      vivado_dep.detected_path = *vivado;
      vivado_dep.source = "path";
      capability.warnings.push_back("Xilinx Vivado 已安装");
      record("fpga-vivado", "vivado", *vivado);
    }
    capability.missing.push_back(std::move(loader_dep));
    capability.missing.push_back(std::move(vivado_dep));
    if (host.os_name == "linux") {
      const ToolOutput groups = run_tool_call(host, ToolCall{.argv = {"groups"}, .timeout = 5s});
      // If the groups command cannot start or times out, the permission counts as present, so an
      // unknown answer is not shown to the user as a missing right.
      const bool permitted = !groups.started || groups.timed_out || groups.out.find("dialout") != std::string::npos;
      capability.missing.push_back(dependency("fpga-serial-permission", "串口权限 (dialout group)", false, "guided", "easy",
                                              permitted, "已具备串口权限", "sudo usermod -aG dialout $USER (需重新登录)"));
    }
    const std::string library = kSerialLibraryName;
    const bool serial_library = serial_library_available();
    capability.missing.push_back(dependency("fpga-serial-lib", library + " (跨平台串口)", false, "auto", "easy",
                                            serial_library, library + " 已安装（跨平台串口支持）",
                                            std::string(kSerialLibraryInstall) + "（Windows 必需，Unix 可选）"));
    if (serial_library) capability.warnings.push_back(library + " 已安装（跨平台串口支持）");
    // One programming tool is enough. The serial permission and the serial library are reported
    // but do not hold readiness back, because the console is optional.
    capability.ready = loader.has_value() || vivado.has_value();
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

// Only builds the object; the lease and the hardware are first touched in start().
http::Task<std::unique_ptr<RuntimeSession>> FpgaBoardProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                              RuntimeEventCallback on_event) {
  co_return std::make_unique<FpgaBoardSession>(std::move(target), std::move(spec), std::move(on_event), host_, timings_);
}

FpgaBoardSession::FpgaBoardSession(RuntimeTarget target, RuntimeSpec spec, RuntimeEventCallback on_event,
                                   MobileHost host, FpgaBoardTimings timings)
    : target_(std::move(target)), spec_(std::move(spec)), on_event_(std::move(on_event)), host_(std::move(host)),
      timings_(timings) {}

// Defined here because the header only forward-declares BoardSerialMonitor, and the unique_ptr
// needs the complete type to delete it.
FpgaBoardSession::~FpgaBoardSession() = default;

// Chooses the command line by programmer, runs it on the worker pool and copies its output into
// the program log. A tool failure leaves its reason in that log, while a refused path or board
// name is thrown and becomes the health message in start(). The caller must have checked that
// artifact_path is set, as it is dereferenced without a test.
http::Task<bool> FpgaBoardSession::program_bitstream() {
  const json& config = spec_.build_config.is_object() ? spec_.build_config : json::object();
  // Discovery writes this key into the target's metadata. A target without it is taken as an
  // openFPGALoader board, and an unknown name ends in the last branch with a log line and false.
  const std::string programmer = text_field(target_.metadata, "programmer", "openFPGALoader");
  const std::string path = *spec_.artifact_path;
  std::vector<std::string> argv;
  if (programmer == "openFPGALoader" || programmer == "vivado") {
    if (!fpga_safe_path(path)) throw std::runtime_error("非法 bitstream 路径: " + path);
  }
  if (programmer == "openFPGALoader") {
    const std::string board = text_field(config, "board");
    if (!board.empty() && !fpga_safe_board(board)) throw std::runtime_error("非法 board 名称: " + board);
    const auto bitstream = checked_artifact_path(path);
    if (!bitstream) throw std::runtime_error(invalid_artifact_message(path));
    argv = {"openFPGALoader"};
    if (!board.empty()) argv.insert(argv.end(), {"--board", board});
    // Only a JSON true adds the flag. The text "true" or the number 1 leaves it off, so a loosely
    // typed config does not start a flash write.
    if (auto it = config.find("write_flash"); it != config.end() && it->is_boolean() && it->get<bool>())
      argv.push_back("--write-flash");
    argv.push_back(*bitstream);
  } else if (programmer == "vivado") {
    const auto bitstream = checked_artifact_path(path);
    if (!bitstream) throw std::runtime_error(invalid_artifact_message(path));
    // The braces make Tcl take the path literally, so a path with blanks stays one word. The
    // target has to be open before current_hw_device can name a device, which fixes the order of
    // the commands.
    const std::string script = "open_hw_manager\nconnect_hw_server\nopen_hw_target\nset_property PROGRAM.FILE {" +
                               *bitstream + "} [current_hw_device]\nprogram_hw_devices [current_hw_device]\nclose_hw_manager\n";
    auto write_script = [script] {
      const fs::path base = fs::temp_directory_path();
      // Passes 4, one less than the number to keep, because the script created next is the fifth.
      prune_old_entries(base, "fpga_prog_", kFpgaKeptScripts - 1);
      std::string name = (base / "fpga_prog_XXXXXX.tcl").string();
      // mkstemps replaces the six X in place, so `name` holds the real path afterwards. The 4 is
      // the length of the ".tcl" suffix it must leave alone.
      const int fd = ::mkstemps(name.data(), 4);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps " + name);
      size_t done = 0;
      while (done < script.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done` until the whole
        // script is in the file; Vivado must not read half a script.
        const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
        if (n <= 0) {
          ::close(fd);
          throw std::system_error(errno, std::generic_category(), "write " + name);
        }
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      return name;
    };
    const std::string script_path = co_await http::run_blocking(write_script);
    program_log_.push("[vivado] TCL script: " + script_path);
    argv = {"vivado", "-mode", "batch", "-source", script_path};
  } else {
    program_log_.push("不支持的 programmer: " + programmer);
    co_return false;
  }
  program_log_.push("$ " + join(argv, " "));
  MobileHost host = host_;
  const FpgaBoardTimings timings = timings_;
  auto job = [host, argv, timings] {
    return run_tool_process_with(argv, timings.program_timeout, tool_environment(host, fpga_board_toolchain_ids()),
                                 {.kill_grace = timings.kill_grace});
  };
  const ToolOutput run = co_await http::run_blocking(job);
  // Logged after the child has ended, all of stdout before all of stderr, so the order between the
  // two streams is not kept. This comes before the checks below so that the output of a run that
  // timed out is still in the log.
  for (const auto& line : last_lines(run.out, 0)) program_log_.push(line);
  for (const auto& line : last_lines(run.err, 0)) program_log_.push("[stderr] " + line);
  if (!run.started) {
    program_log_.push("ERROR: " + run.start_error);
    co_return false;
  }
  if (run.timed_out) {
    program_log_.push("ERROR: Programming 超时 (" + fpga_limit_text(timings_.program_timeout) + "s)");
    co_return false;
  }
  co_return run.exit_code == 0;
}

// Refusals are logged and answered with false here, not thrown as in program_bitstream: the board
// is already programmed, and a throw would make start() drop the session. The script path is taken
// by value, so it lives in the coroutine frame across the suspension.
http::Task<bool> FpgaBoardSession::run_verify_script(std::string script) {
  if (!fpga_safe_path(script)) {
    program_log_.push("[verify] 非法脚本路径: " + script);
    co_return false;
  }
  const auto file = checked_artifact_path(script);
  if (!file) {
    program_log_.push("[verify] 脚本不存在: " + script);
    co_return false;
  }
  MobileHost host = host_;
  const FpgaBoardTimings timings = timings_;
  // Run through bash, so the script file does not need its execute bit.
  const std::vector<std::string> argv = {"bash", *file};
  auto job = [host, argv, timings] {
    return run_tool_process_with(argv, timings.verify_timeout, tool_environment(host, fpga_board_toolchain_ids()),
                                 {.kill_grace = timings.kill_grace});
  };
  const ToolOutput run = co_await http::run_blocking(job);
  for (const auto& line : last_lines(run.out, 0)) program_log_.push("[verify] " + line);
  for (const auto& line : last_lines(run.err, 0)) program_log_.push("[verify:err] " + line);
  if (!run.started) {
    program_log_.push("[verify] 验证脚本执行失败: " + run.start_error);
    co_return false;
  }
  if (run.timed_out) {
    program_log_.push("[verify] 验证脚本超时 (" + fpga_limit_text(timings_.verify_timeout) + "s)");
    co_return false;
  }
  co_return run.exit_code == 0;
}

// The lease comes before programming, so that two sessions cannot load the same board at once. A
// programming failure gives the lease back and ends in the error state. A serial port that does
// not open or a failed verification only makes the result unhealthy: the session still runs and
// keeps the lease.
http::Task<HealthResult> FpgaBoardSession::start() {
  set_state(SessionState::kStarting);
  // Tested before the lease is taken, so there is nothing to release on this path.
  if (!spec_.artifact_path || spec_.artifact_path->empty()) {
    set_state(SessionState::kError);
    co_return unhealthy_result("缺少 bitstream 文件 (artifact_path)");
  }
  if (!lease_.take("fpga-board", target_.id, spec_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("板卡 " + target_.id + " 已被其他 session 占用");
  }
  const json config = spec_.build_config.is_object() ? spec_.build_config : json::object();
  std::optional<std::string> failure;
  try {
    if (!(co_await program_bitstream())) {
      lease_.release();
      set_state(SessionState::kError);
      co_return unhealthy_result("Bitstream programming 失败，请检查板卡连接和 bitstream 文件", "programmer",
                                 "programming failed");
    }
    std::vector<std::string> reasons;
    const std::string port = text_field(config, "serial_port");
    if (!port.empty()) {
      // A missing or null serial_baud keeps 115200. One that is present but unreadable gives
      // nullopt and is reported, not silently replaced by the default.
      std::optional<int> baud = 115200;
      if (auto it = config.find("serial_baud"); it != config.end() && !it->is_null()) baud = fpga_whole_number(*it);
      if (!baud || *baud <= 0) {
        // at() finds the key here, because only a serial_baud that is present can turn the valid
        // default into a bad value.
        serial_notes_.push("[error] 串口波特率非法: " + json(config.at("serial_baud")).dump());
      } else {
        console_ = std::make_unique<BoardSerialMonitor>();
        SerialMonitorOptions options{.port = port, .baud = *baud, .take_lock = false, .attempts = 1};
        co_await console_->start(std::move(options));
      }
      // Covers both cases: no console was made because of the baud rate, or it was made but is not
      // running.
      if (!console_ || !console_->running()) reasons.push_back("串口 " + port + " 打开失败");
    }
    // Stays true without a script, so leaving verification out does not make the session
    // unhealthy.
    bool verified = true;
    if (const std::string script = text_field(config, "verify_script"); !script.empty())
      verified = co_await run_verify_script(script);

    started_at_ = epoch_seconds();
    set_state(SessionState::kRunning);
    // With both problems the message reads "Bitstream programmed to X (degraded: ...) (verify
    // failed)", while the programmer service still shows as running.
    HealthResult health{.healthy = verified && reasons.empty()};
    health.services["programmer"] = ServiceStatus{.running = true};
    if (!port.empty()) health.services["serial"] = ServiceStatus{.running = console_ && console_->running()};
    std::string message = "Bitstream programmed to " + target_.name;
    if (!reasons.empty()) message += " (degraded: " + join(reasons, "; ") + ")";
    if (!verified) message += " (verify failed)";
    health.message = message;
    co_return health;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  fpga_board_log()->error("fpga board session start failed: {}", *failure);
  // Only a thrown error gets here, as the paths above return. The lease goes back so that another
  // session can take the board.
  lease_.release();
  set_state(SessionState::kError);
  co_return unhealthy_result(*failure);
}

// The console is stopped before the lease is released, so the next holder of the board does not
// meet this session still reading the port. The release also happens when stopping the console
// throws.
http::Task<void> FpgaBoardSession::stop() {
  set_state(SessionState::kStopping);
  std::optional<std::string> failure;
  try {
    if (console_) co_await console_->stop();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lease_.release();
  if (failure) {
    set_state(SessionState::kError);
    fpga_board_log()->error("fpga board session stop failed: {}", *failure);
    // Thrown only after the lease and the state are settled. The text survives, but the caller
    // sees a runtime_error whatever the first type was.
    throw std::runtime_error(*failure);
  }
  set_state(SessionState::kStopped);
}

// Health follows the session state alone. A console that has dropped out does not change it and
// shows only as a serial service that is not running, with an error text.
http::Task<SessionStatus> FpgaBoardSession::status() {
  HealthResult health{.healthy = state() == SessionState::kRunning};
  if (health.healthy) {
    health.services["programmer"] = ServiceStatus{.running = true};
    if (console_) {
      const bool running = console_->running();
      health.services["serial"] = running ? ServiceStatus{.running = true}
                                          : ServiceStatus{.running = false, .error = std::string("serial disconnected")};
    }
  }
  co_return sim_session_status(state(), std::move(health), started_at_);
}

// A null console means that no port was configured, the baud rate was refused, or start() has not
// got that far.
bool FpgaBoardSession::serial_running() const { return console_ && console_->running(); }

// Puts the notes of start() before the console's lines and cuts the joined list, so `tail` counts
// over both. With 1 note, 10 console lines and a tail of 3, the first 8 go and the last three
// console lines stay. Zero or a negative tail returns everything.
std::vector<std::string> FpgaBoardSession::serial_lines(int tail) const {
  std::vector<std::string> lines = serial_notes_.tail(0);
  if (console_) {
    auto more = console_->lines(0);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  if (tail > 0 && lines.size() > static_cast<size_t>(tail)) lines.erase(lines.begin(), lines.end() - tail);
  return lines;
}

http::Task<std::vector<std::string>> FpgaBoardSession::logs(std::optional<std::string> service, int tail) {
  if (service && *service == "serial") co_return serial_lines(tail);
  if (service && *service == "programmer") co_return program_log_.tail(tail);
  // An unknown service name also ends up here and gets both logs. The cut comes after joining: 200
  // program lines and 50 serial lines with a tail of 100 leave the last 50 of the program log and
  // all the serial lines.
  std::vector<std::string> lines = program_log_.tail(0);
  auto serial = serial_lines(0);
  lines.insert(lines.end(), serial.begin(), serial.end());
  if (tail > 0 && lines.size() > static_cast<size_t>(tail)) lines.erase(lines.begin(), lines.end() - tail);
  co_return lines;
}

}  // namespace quorvanel
