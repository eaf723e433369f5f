/*
 * Finds the HDL simulators on the host and runs a testbench in a session as two child processes, a
 * compile step and then the simulation. start() checks the build config, makes a temporary work
 * folder, spawns the compiler and passes it to a collector thread, which reads its output, starts
 * the second step and settles the result. The log, result, flags and current child are shared
 * between that thread and the session's methods under mutex_. Whoever ends a session sets
 * stopping_ first, then ends the child, then joins the thread with the lock released. Markers in
 * the output outrank the exit code.
 */
#include "backend/runtime/kinds/fpga/fpga_sim.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cmath>
#include <set>

#include "backend/runtime/kinds/fpga/fpga_board.h"
#include "backend/runtime/kinds/fpga/fpga_pipelines.h"
#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const NamedLogger fpga_sim_log{"fpga_sim"};

// check_capability() records a found simulator under "fpga-" plus its id, and spawn() asks for its
// environment with these ids, so a simulator added to fpga_simulators() needs its entry here too.
const std::vector<std::string>& fpga_sim_toolchain_ids() {
  static const std::vector<std::string> ids = {"fpga-verilator", "fpga-iverilog"};
  return ids;
}

// The work folders of the sessions alive in this process, which pruning leaves alone.
class FpgaSimWorkFolders {
 public:
  void hold(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    held_.insert(dir);
  }
  void drop(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    held_.erase(dir);
  }
  // Returns a copy, so pruning can walk the set without keeping other sessions from hold() and
  // drop().
  std::set<fs::path> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<fs::path> held_;
};

FpgaSimWorkFolders& fpga_sim_work_folders() { return process_object<FpgaSimWorkFolders>(); }

// The name becomes a compiler argument and part of a file name ("V" plus top), so slashes, spaces
// and a leading "-" must not get through. An empty string does not match either; start() treats it
// as unset before it asks this rule.
const Pattern& fpga_sim_ident_rule() {
  static const Pattern rule(R"(^[A-Za-z_][A-Za-z0-9_$]*$)");
  return rule;
}

// "DEBUG" and "WIDTH=8" match; "NAME=" fails because a value needs at least one character, and
// "WIDTH=8'd3" fails on the quote.
const Pattern& fpga_sim_define_rule() {
  static const Pattern rule(R"(^[A-Za-z_][A-Za-z0-9_$]*(=[A-Za-z0-9_]+)?$)");
  return rule;
}

// Strings come out without JSON quotes and other values as JSON text, so an error message can show
// a refused value of any type.
std::string fpga_sim_value_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The run step's limit in seconds, or nullopt for a value that is not a number in 1-86400.
std::optional<double> fpga_sim_timeout(const json& value) {
  double seconds = 0.0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // The number must take up the whole trimmed text: " 30 " gives 30, while "30s" stops at the
    // "s" and is refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts "nan" and "inf". NaN compares false with both bounds, so without the
  // isfinite test it would pass as a valid limit.
  if (!std::isfinite(seconds) || seconds < 1.0 || seconds > FPGA_SIM_MAX_TIMEOUT) return std::nullopt;
  return seconds;
}

std::string fpga_sim_rstrip(std::string line) {
  while (!line.empty() && std::string_view(" \t\r\n\f\v").find(line.back()) != std::string_view::npos) line.pop_back();
  return line;
}

// A folder name part made of the target id: letters, digits, "-" and "_" kept, others "_".
std::string fpga_sim_folder_part(const std::string& id) {
  std::string out;
  // Works byte by byte, so "a/b.c" becomes "a_b_c". The cast matters because isalnum is undefined
  // for negative char values. Different ids may give the same part; the random suffix from mkdtemp
  // keeps their folders apart.
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.substr(0, 64);
}

// Rounds down to whole seconds: 1500 ms reads "1".
std::string fpga_sim_seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

// The order shows outside: targets are listed in it, and the first entry is the one marked as
// required when no simulator is found.
const std::vector<FpgaSimulator>& fpga_simulators() {
  static const std::vector<FpgaSimulator> simulators = {{"verilator", "verilator", "Verilator", "--version"},
                                                        {"iverilog", "iverilog", "Icarus Verilog", "-V"}};
  return simulators;
}

// Judges one output line: "fail", "pass", or nullopt for a line that says nothing. Zero counts are
// blanked out first, so "0 errors, 2 failed" is reduced to " , 2 failed" and still fails on
// "failed". Failure words are tested before the pass phrase, so "all tests passed, 1 error" is a
// fail.
std::optional<std::string> fpga_sim_line_verdict(const std::string& line) {
  // Counts of zero are no marker: "0 errors", "no failures", "errors: 0", "failed=0".
  static const Pattern zero_counts(
      R"((?:\b(?:0|no|zero)\s+(?:errors?|failures?|failed|fails?)\b)|(?:\b(?:errors?|failures?|failed|fails?)\s*[:=]\s*0(?![\d.])))");
  const std::string lower = to_lower(line);
  std::string scrubbed = lower;
  while (auto found = zero_counts.search(scrubbed)) scrubbed.replace(scrubbed.find((*found)[0]), (*found)[0].size(), " ");
  if (scrubbed.find("error") != std::string::npos || scrubbed.find("fail") != std::string::npos ||
      scrubbed.find("fatal") != std::string::npos)
    return "fail";
  if (lower.find("all tests passed") != std::string::npos) return "pass";
  return std::nullopt;
}

FpgaSimProvider::FpgaSimProvider(MobileHost host, FpgaSimTimings timings) : host_(std::move(host)), timings_(timings) {}

http::Task<std::vector<RuntimeTarget>> FpgaSimProvider::discover_targets(RuntimeOptions) {
  MobileHost host = host_;
  // The job captures a copy of the host and not the provider, so it does not depend on the
  // provider's lifetime while it runs elsewhere.
  auto job = [host] {
    std::vector<RuntimeTarget> targets;
    const Environment env = tool_environment(host, {});
    for (const auto& sim : fpga_simulators()) {
      const auto path = find_tool(sim.program, env);
      if (!path) continue;
      RuntimeTarget target{.id = sim.id, .name = sim.label, .kind = "fpga-sim", .connected = true};
      // create_session() reads "backend" back to choose the simulator, so it has to stay one of
      // the names start() accepts.
      target.metadata = {{"version", tool_version_line(host, *path, sim.version_flag)}, {"backend", sim.id}, {"bin", *path}};
      targets.push_back(std::move(target));
    }
    return targets;
  };
  co_return co_await http::run_blocking(job);
}

// One simulator is enough to be ready. The missing list gets an entry for each simulator,
// installed ones included; readers tell them apart by installed and status.
http::Task<RuntimeCapability> FpgaSimProvider::check_capability(RuntimeOptions) {
  MobileHost host = host_;
  auto job = [host] {
    RuntimeCapability capability{.provider = "fpga-sim"};
    const Environment env = tool_environment(host, {});
    for (const auto& sim : fpga_simulators()) {
      const auto path = find_tool(sim.program, env);
      RuntimeDependency dep;
      dep.id = "fpga-" + sim.id;
      dep.label = sim.label;
      dep.install_mode = "auto";
      dep.difficulty = "easy";
      dep.installed = path.has_value();
      dep.status = path ? "installed" : "missing";
      if (path) {
        const std::string version = tool_version_line(host, *path, sim.version_flag);
        dep.message = "已检测到 " + sim.label;
        dep.version = version;
        dep.detected_path = *path;
        dep.source = "path";
        record_found_toolchain(fpga_sim_log, dep.id, RuntimeEnvResolver::executable_record(sim.program, *path, "path"),
                               sim.id);
        capability.warnings.push_back(sim.label + " " + version + " 已安装");
        capability.ready = true;
      } else {
        dep.message = "brew install " + sim.program + " (macOS) 或 apt install " + sim.program + " (Linux)";
      }
      capability.missing.push_back(std::move(dep));
    }
    // Either simulator would do, so with none found just the first entry becomes required, and its
    // install hint gives way to a message that names both choices.
    if (!capability.ready && !capability.missing.empty()) {
      capability.missing.front().required = true;
      capability.missing.front().message = "至少需要安装一个 HDL 仿真器 (Verilator 或 Icarus Verilog)";
    }
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

http::Task<std::unique_ptr<RuntimeSession>> FpgaSimProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                            RuntimeEventCallback on_event) {
  const std::string simulator = text_field(target.metadata, "backend", target.id);
  co_return std::make_unique<FpgaSimSession>(target.id, simulator, std::move(spec), std::move(on_event), host_, timings_);
}

FpgaSimSession::FpgaSimSession(std::string target_id, std::string simulator, RuntimeSpec spec,
                               RuntimeEventCallback on_event, MobileHost host, FpgaSimTimings timings)
    : target_id_(std::move(target_id)), simulator_(std::move(simulator)), spec_(std::move(spec)),
      on_event_(std::move(on_event)), host_(std::move(host)), timings_(timings) {}

// stopping_ is set under the lock before the kill, so a collector that is between its two steps
// sees it and does not go on. The kill comes before the join because the collector blocks on the
// child's output, and the join runs unlocked because the collector needs mutex_ to finish. The
// work folder is not deleted here, just released, so that a later session's pruning may take it.
FpgaSimSession::~FpgaSimSession() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    child = process_;
  }
  if (child && child->running()) child->kill_group();
  if (collector_.joinable()) collector_.join();
  if (work_dir_) fpga_sim_work_folders().drop(*work_dir_);
}

// Needs work_dir_ to be set, which start() does before the first step. Both steps run with that
// folder as their current directory, which is why start() turns project-relative include folders
// into full paths.
std::shared_ptr<ChildProcess> FpgaSimSession::spawn(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds limit) const {
  ChildOptions options;
  options.env = tool_environment(host_, fpga_sim_toolchain_ids());
  options.cwd = *work_dir_;
  options.stdin_mode = Stdio::kNull;
  options.text = true;
  options.max_line_bytes = kSimLineBytes;
  options.timeout = limit;
  options.kill_grace = timings_.kill_grace;
  return std::make_shared<ChildProcess>(argv, options);
}

http::Task<HealthResult> FpgaSimSession::start() {
  // One run per session: its collector and work folder are its own.
  if (collector_.joinable()) co_return unhealthy_result("仿真会话已启动过，请新建会话");
  set_state(SessionState::kStarting);
  if (!spec_.artifact_path || spec_.artifact_path->empty()) {
    set_state(SessionState::kError);
    co_return unhealthy_result("缺少 testbench 文件 (artifact_path)，请先指定顶层 testbench");
  }
  // A build config that is not an object counts as empty, so the defaults apply. All the checks
  // from here to the simulator name come before the folder is made, so a refused config leaves
  // nothing on disk.
  const json& config = spec_.build_config.is_object() ? spec_.build_config : json::object();
  double limit = FPGA_SIM_DEFAULT_TIMEOUT;
  if (auto it = config.find("timeout"); it != config.end() && !it->is_null()) {
    const auto checked = fpga_sim_timeout(*it);
    if (!checked) {
      set_state(SessionState::kError);
      co_return unhealthy_result("timeout 值非法: " + fpga_sim_value_text(*it) + "（需为 1-86400 的数字）");
    }
    limit = *checked;
  }
  std::string top;
  if (auto it = config.find("top_module"); it != config.end() && !it->is_null()) {
    top = fpga_sim_value_text(*it);
    // Null and "" both mean that no top module was chosen; a non-string value such as 5 is
    // refused, not converted.
    if (!it->is_string() || (!top.empty() && !fpga_sim_ident_rule().full_match(top))) {
      set_state(SessionState::kError);
      co_return unhealthy_result("非法 top_module: " + top);
    }
  }
  std::vector<std::string> defines;
  // One bad define refuses the whole start, whereas a bad include_dirs entry further down is
  // skipped without a word. A value that is not an array is ignored in both cases.
  if (auto it = config.find("defines"); it != config.end() && it->is_array()) {
    for (const auto& item : *it) {
      const std::string text = fpga_sim_value_text(item);
      if (!item.is_string() || !fpga_sim_define_rule().full_match(text)) {
        set_state(SessionState::kError);
        co_return unhealthy_result("非法 define: " + text);
      }
      defines.push_back(text);
    }
  }
  std::vector<std::string> includes;
  if (auto it = config.find("include_dirs"); it != config.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_string() || item.get<std::string>().empty()) continue;
      fs::path dir = item.get<std::string>();
      // The steps run in the work folder: a relative folder is the project's.
      if (dir.is_relative() && !spec_.project_path.empty()) dir = fs::path(spec_.project_path) / dir;
      // With project "/work/p", the entry "rtl/../inc" becomes "/work/p/inc".
      includes.push_back(dir.lexically_normal().string());
    }
  }
  const auto testbench = checked_artifact_path(*spec_.artifact_path);
  if (!testbench) {
    set_state(SessionState::kError);
    co_return unhealthy_result(invalid_artifact_message(*spec_.artifact_path));
  }
  if (simulator_ != "verilator" && simulator_ != "iverilog") {
    set_state(SessionState::kError);
    co_return unhealthy_result("不支持的仿真后端: " + simulator_);
  }

  std::optional<std::string> failure;
  try {
    const std::string target_part = fpga_sim_folder_part(target_id_);
    auto make_folder = [target_part] {
      const fs::path base = fs::temp_directory_path();
      std::string pattern = (base / ("fpga_sim_" + target_part + "_XXXXXX")).string();
      // mkdtemp replaces the X characters inside pattern itself, so pattern holds the real path
      // afterwards.
      if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
      const fs::path dir = pattern;
      // Must come before the pruning, which spares held folders only; otherwise the new folder
      // could be a candidate itself. The prefix has no target part, so the pruning covers the
      // folders of every target.
      fpga_sim_work_folders().hold(dir);
      prune_old_entries(base, "fpga_sim_", FPGA_SIM_KEPT_WORK_FOLDERS, fpga_sim_work_folders().held());
      return dir;
    };
    const fs::path dir = co_await http::run_blocking(make_folder);
    {
      std::lock_guard lock(mutex_);
      work_dir_ = dir;
      waveform_ = dir / "trace.vcd";
    }

    std::vector<std::string> compile;
    std::optional<Step> run;
    const auto run_limit = std::chrono::milliseconds(static_cast<long long>(limit * 1000.0));
    // The program name has to agree between the two steps. With top "tb" the run step expects
    // obj_dir/Vtb, which Verilator derives from --top-module; with no top, "-o Vtop" fixes the
    // name that the run step falls back to.
    if (simulator_ == "verilator") {
      compile = {"verilator", "--binary", "-j", "0", "--trace", "-Wall"};
      for (const auto& include : includes) compile.push_back("-I" + include);
      for (const auto& define : defines) compile.push_back("-D" + define);
      if (!top.empty()) compile.insert(compile.end(), {"--top-module", top});
      else compile.insert(compile.end(), {"-o", "Vtop"});
      compile.insert(compile.end(), {"-Mdir", (dir / "obj_dir").string(), *testbench});
      run = Step{.argv = {(dir / "obj_dir" / ("V" + (top.empty() ? std::string("top") : top))).string()}, .limit = run_limit};
    } else {
      compile = {"iverilog", "-o", (dir / "sim.vvp").string()};
      for (const auto& include : includes) compile.push_back("-I" + include);
      for (const auto& define : defines) compile.push_back("-D" + define);
      compile.push_back(*testbench);
      // In both branches the last argument of the run step is the file the compiler builds.
      // collect() tests argv.back() for existence, so an argument added after it would break that
      // check.
      run = Step{.argv = {"vvp", (dir / "sim.vvp").string()}, .limit = run_limit};
    }
    {
      std::lock_guard lock(mutex_);
      // Pushed straight to the log and not through add_line(), so a path or define containing
      // "error" cannot count as a failure marker.
      log_.push("$ " + join(compile, " "));
    }
    auto start_compile = [this, compile] { return spawn(compile, timings_.compile_timeout); };
    std::shared_ptr<ChildProcess> child = co_await http::run_blocking(start_compile);
    {
      std::lock_guard lock(mutex_);
      process_ = child;
      pid_ = child->pid();
      collector_done_ = false;
      started_at_ = epoch_seconds();
    }
    // Has to precede the thread: collect() gives up after the compile step if the state is not
    // kRunning.
    set_state(SessionState::kRunning);
    // The thread works on this session's members through a bare this pointer, so the session must
    // not go away before the join in the destructor or in stop().
    collector_ = std::thread(&FpgaSimSession::collect, this, child, std::move(run));
    HealthResult health = healthy_result("sim");
    health.message = "仿真已启动 (backend=" + simulator_ + ")";
    co_return health;
  } catch (const std::exception& e) {
    // A folder that cannot be made or a compiler that cannot be started ends up here and is
    // reported as an unhealthy result, not thrown to the caller.
    failure = e.what();
  }
  fpga_sim_log()->error("fpga simulation start failed: {}", *failure);
  set_state(SessionState::kError);
  co_return unhealthy_result(*failure);
}

// A failure sticks: "all tests passed" followed by a line with "error" ends as "fail", and in the
// reverse order the pass is ignored. The flags span both steps, so a marker in the compiler's
// output also counts for the final result. The verdict is worked out before locking to keep the
// pattern search outside the lock.
void FpgaSimSession::add_line(ChildStream stream, std::string line) {
  line = fpga_sim_rstrip(std::move(line));
  const auto verdict = fpga_sim_line_verdict(line);
  std::lock_guard lock(mutex_);
  log_.push(stream == ChildStream::kStderr ? "[stderr] " + line : line);
  if (!verdict) return;
  if (*verdict == "fail") {
    fail_seen_ = true;
    result_ = "fail";
  } else if (!fail_seen_) {
    pass_seen_ = true;
    result_ = "pass";
  }
}

// Returns the exit code, or nullopt if the child ran past its limit. Call it without mutex_ held,
// since add_line() takes it for each line.
std::optional<int> FpgaSimSession::follow(ChildProcess& child) {
  read_child_lines(child, [this](ChildStream stream, std::string line) { add_line(stream, std::move(line)); });
  const int code = child.wait();
  if (child.timed_out()) return std::nullopt;
  return code;
}

// The caller holds mutex_. Both the collector and status() may get here, and the state test lets
// just the first one settle the result. With no marker seen the exit code decides; with "all tests
// passed" seen, even exit code 3 gives "pass".
void FpgaSimSession::finish_locked(int exit_code) {
  if (state() != SessionState::kRunning) return;
  if (fail_seen_) result_ = "fail";
  else if (pass_seen_) result_ = "pass";
  else result_ = exit_code == 0 ? "pass" : "fail";
  set_state(SessionState::kStopped);
}

void FpgaSimSession::collect(std::shared_ptr<ChildProcess> compile, std::optional<Step> run) {
  try {
    const auto compiled = follow(*compile);
    std::unique_lock lock(mutex_);
    // Covers a stop() or destruction during the compile step: the simulation is not started, and
    // the state is left to whoever is stopping.
    if (stopping_ || state() != SessionState::kRunning) {
      collector_done_ = true;
      return;
    }
    std::optional<std::string> stop_line;
    bool ended = true;
    if (!compiled) {
      stop_line = "[error] 编译超时 (" + fpga_sim_seconds_text(timings_.compile_timeout) + "s)，已终止";
      result_ = "timeout";
    } else if (*compiled != 0) {
      result_ = "fail";
    } else if (std::error_code ec; !fs::is_regular_file(run->argv.back(), ec)) {
      stop_line = "[error] 编译未产生仿真程序: " + run->argv.back();
      result_ = "fail";
    } else {
      ended = false;
    }
    if (ended) {
      if (stop_line) log_.push(*stop_line);
      // A failed compile also ends in kStopped, not kError; the result is what tells the outcomes
      // apart.
      set_state(SessionState::kStopped);
      collector_done_ = true;
      return;
    }
    log_.push("$ " + join(run->argv, " "));
    // The start reads the toolchain registry: status() is not kept waiting for it.
    lock.unlock();
    std::shared_ptr<ChildProcess> child;
    std::optional<std::string> spawn_error;
    try {
      child = spawn(run->argv, run->limit);
    } catch (const std::exception& e) {
      spawn_error = e.what();
    }
    lock.lock();
    // stopping_ is read again because the lock was free during the spawn. A stop() in that gap saw
    // only the finished compiler in process_, so the new child has to be killed by this thread.
    if (spawn_error || stopping_) {
      if (spawn_error) {
        log_.push("[error] 仿真程序启动失败: " + *spawn_error);
        result_ = "fail";
        set_state(SessionState::kStopped);
      }
      collector_done_ = true;
      lock.unlock();
      // stop() came while the step started: it goes at once.
      if (child) child->kill_group();
      return;
    }
    process_ = child;
    pid_ = child->pid();
    lock.unlock();
    const auto ran = follow(*child);
    lock.lock();
    if (!ran && !stopping_) log_.push("[error] 仿真超时 (" + fpga_sim_seconds_text(run->limit) + "s)，已终止");
    // A run past its limit counts as exit code -1, which gives "fail" unless a pass marker came
    // first. When stopping, the result is left as it is.
    if (!stopping_) finish_locked(ran.value_or(-1));
    collector_done_ = true;
  } catch (const std::exception& e) {
    fpga_sim_log()->debug("fpga simulation collector failed: {}", e.what());
    // The unique_lock in the try block was released during unwinding, so locking again cannot
    // block on this thread itself. Setting the flag lets status() settle a session whose collector
    // left this way.
    std::lock_guard lock(mutex_);
    collector_done_ = true;
  }
}

http::Task<void> FpgaSimSession::stop() {
  co_await stop_sim_session(
      [this](SessionState state) { set_state(state); },
      [this] {
        std::shared_ptr<ChildProcess> child;
        {
          std::lock_guard lock(mutex_);
          // Set before process_ is read: a step that starts later is then noticed and killed by
          // collect().
          stopping_ = true;
          child = process_;
        }
        if (child && end_child_group(*child, timings_.stop_grace)) {
          std::lock_guard lock(mutex_);
          result_ = "timeout";
        }
        // Runs without the lock, which the collector takes to log the last lines; after the join
        // no further output can change the result.
        if (collector_.joinable()) collector_.join();
      },
      [](const std::string& failure) { fpga_sim_log()->error("fpga simulation stop failed: {}", failure); });
}

http::Task<SessionStatus> FpgaSimSession::status() {
  HealthResult health;
  std::optional<double> started_at;
  {
    std::lock_guard lock(mutex_);
    const bool running = process_ && process_->running();
    // Normally the collector has already moved the state on. This covers one that ended in an
    // exception: once the child is gone, its collected exit status settles the result, or -1 if
    // there is none.
    if (collector_done_ && state() == SessionState::kRunning && process_ && !running) {
      const auto ended = process_->collected_status();
      finish_locked(ended ? ended->code() : -1);
    }
    const SessionState now = state();
    // A finished run is healthy even when its result is "fail"; the outcome is carried by the
    // message, such as "result=fail".
    health.healthy = running || now == SessionState::kStopped;
    health.services["sim"] = ServiceStatus{.running = running};
    if (result_) health.message = "result=" + *result_;
    started_at = started_at_;
  }
  co_return sim_session_status(state(), std::move(health), started_at);
}

// Do not add a co_await while the lock is held: the coroutine could resume on another thread, and
// a mutex must be unlocked by the thread that locked it.
http::Task<std::vector<std::string>> FpgaSimSession::logs(std::optional<std::string>, int tail) {
  std::lock_guard lock(mutex_);
  co_return log_.tail(tail);
}

// Both keys are always present and null until known. The waveform path is set before the compile
// step, so it does not prove that the trace file exists.
json FpgaSimSession::get_artifacts() const {
  std::lock_guard lock(mutex_);
  json out = {{"waveform", nullptr}, {"result", nullptr}};
  if (waveform_) out["waveform"] = waveform_->string();
  if (result_) out["result"] = *result_;
  return out;
}

std::optional<std::string> FpgaSimSession::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

// The pid belongs to the latest step started, first the compiler and then the simulation, and it
// stays set after that process has ended.
std::optional<int> FpgaSimSession::process_pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

std::optional<fs::path> FpgaSimSession::work_dir() const {
  std::lock_guard lock(mutex_);
  return work_dir_;
}

// The names are lookup keys: "fpga-sim" matches the kind that discover_targets() gives its
// targets, and the two pipeline names match what the pipelines' kind() returns, so change them
// together.
void register_fpga_kind(TargetKindRegistrar& registrar) {
  registrar.provider("fpga-sim", [] { return std::make_shared<FpgaSimProvider>(); });
  registrar.provider("fpga-board", [] { return std::make_shared<FpgaBoardProvider>(); });
  registrar.pipeline("fpga-yosys", [] { return std::make_unique<FpgaYosysBuildPipeline>(); });
  registrar.pipeline("fpga-vivado", [] { return std::make_unique<FpgaVivadoBuildPipeline>(); });
}

}  // namespace quorvanel
