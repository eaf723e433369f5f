#include "backend/runtime_routes/runtime_service_flows.h"

#include <cctype>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/agents/runner_event.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/verification/stage_gate.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/session_registry.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> runtime_flows_log() {
  static auto instance = get_logger("runtime_flows");
  return instance;
}

// A failure of a flow; the flow's prefix is put in front of the text.
class RuntimeFlowFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kNativeLineQueue = 5000;
constexpr size_t kNativeTailLines = 200;
constexpr size_t kNativeMaxLineBytes = 64 * 1024;
constexpr auto kNativePumpPause = 50ms;



std::string joined_services(const json& services) {
  std::vector<std::string> names;
  for (const auto& s : services) names.push_back(s.is_string() ? s.get<std::string>() : s.dump());
  return join(names, ", ");
}

// A result's error text, else the fallback.
std::string error_or(const json& result, const std::string& fallback) {
  std::string error = text_field(result, "error");
  return error.empty() ? fallback : error;
}

// A runner event map of the runtime manager as the slot takes it.
RunnerEvent flow_runner_event(const json& event) {
  RunnerEvent out;
  out.type = text_field(event, "type");
  if (event.is_object() && event.contains("data") && event["data"].is_object()) out.data = ojson(event["data"]);
  for (auto [key, field] : {std::pair{"trace_id", &out.trace_id}, {"session_id", &out.session_id},
                            {"window_id", &out.window_id}, {"runner_mode", &out.runner_mode}, {"source", &out.source}})
    if (std::string text = text_field(event, key); !text.empty()) *field = text;
  out.task_type = RUNTIME_TASK_TYPE;
  return out;
}

// The slot's event callback for the manager's progress (runner events, output lines).
RuntimeEventCallback slot_events(const CliJob& job) {
  auto on_event = cli_task_manager().create_on_event(job, runtime_event_filter);
  return [on_event](const json& event) { on_event(flow_runner_event(event)); };
}

http::Task<std::optional<ojson>> lookup_project(std::string project_id) {
  auto lookup = [project_id] { return get_project_by_id(project_id); };
  co_return co_await http::run_blocking(lookup);
}

http::Task<std::shared_ptr<RuntimeManager>> make_manager(fs::path dir) {
  auto make = [dir] { return std::make_shared<RuntimeManager>(dir); };
  co_return co_await http::run_blocking(make);
}

// The project folder, or nothing after error "项目不存在".
http::Task<std::optional<fs::path>> project_dir_of(const RuntimeOutbox& out) {
  std::optional<ojson> project = co_await lookup_project(out.project_id());
  if (!project || text_field(*project, "path").empty()) {
    out.error("项目不存在");
    co_return std::nullopt;
  }
  co_return fs::path(text_field(*project, "path"));
}

// Starts the job in the project's slot and records what it is; error "任务已在运行" when a
// job runs.
bool start_runtime_job(const RuntimeOutbox& out, const std::string& action, ojson services,
                       std::function<http::Task<void>(CliJob)> job) {
  CLITaskManager& slots = cli_task_manager();
  if (!slots.run_background_task(out.project_id(), RUNTIME_TASK_TYPE, std::move(job))) {
    out.error("任务已在运行");
    return false;
  }
  slots.set_extra(out.project_id(), RUNTIME_TASK_TYPE, "runtime_action", action);
  slots.set_extra(out.project_id(), RUNTIME_TASK_TYPE, "runtime_services", std::move(services));
  return true;
}

// The end of a job: the cancellation sends nothing; a failure is one error with the prefix.
void finish_runtime_job(const CliJob& job, const RuntimeOutbox& out, const std::string& name,
                        const std::optional<std::string>& failure, const std::string& prefix) {
  if (job.should_stop()) {
    runtime_flows_log()->info("runtime {} of {} cancelled", name, out.project_id());
    cli_task_manager().cleanup_task(job);
    return;
  }
  cli_task_manager().cleanup_task(job, failure ? std::optional<std::string>("failed") : std::nullopt);
  if (failure) {
    runtime_flows_log()->warn("runtime {} of {} failed: {}", name, out.project_id(), *failure);
    out.error(prefix + *failure);
  }
}

http::Task<void> file_runtime_issues(std::string project_id, fs::path dir, std::vector<std::string> texts) {
  if (texts.empty()) co_return;
  auto file = [project_id, dir, texts] { _auto_create_runtime_issues(project_id, dir, texts); };
  co_await http::run_blocking(file);
}

// ---- runtime verification ----

ojson checks_of(const GateResult& result) {
  ojson checks = ojson::array();
  for (const auto& c : result.checks)
    checks.push_back(ojson{{"name", c.name}, {"passed", c.passed}, {"issues", c.issues}, {"severity", c.severity}});
  return checks;
}

http::Task<GateResult> verify_after_start(fs::path dir, RuntimeCheckOptions options) {
  auto verify = [dir, options] {
    StageGateOptions gate_options;
    gate_options.runtime = options;
    return StageGate(gate_options).verify_after_runtime(dir);
  };
  co_return co_await http::run_blocking(verify);
}

// The verification after a full start; false when it ended the job (the slot is cleaned).
http::Task<bool> verify_runtime(CliJob job, RuntimeOutbox out, fs::path dir, std::shared_ptr<RuntimeManager> manager) {
  const RuntimeFlowOptions& options = runtime_flow_settings().options();
  out.send("runtime_verification_start", ojson{{"message", "正在验证运行时环境..."}});
  http::Task<GateResult> verification = verify_after_start(dir, options.runtime_checks);
  BoundedOutcome<GateResult> outcome = co_await await_within(std::move(verification), options.verification_limit);
  if (job.should_stop()) co_return false;
  if (!outcome.value) {
    if (!outcome.timed_out) throw std::runtime_error(outcome.error);
    out.send("runtime_verification_failed", ojson{{"message", "运行时验证超时，服务可能仍在启动中，请稍后重试"},
                                                  {"issues", ojson::array({"运行时验证超过 120 秒未完成"})}});
    std::vector<std::string> texts{std::string("运行时验证超过 120 秒未完成，服务可能仍在启动中")};
    co_await file_runtime_issues(out.project_id(), dir, std::move(texts));
    cli_task_manager().cleanup_task(job);
    co_return false;
  }
  const GateResult& result = *outcome.value;
  const ojson checks = checks_of(result);
  if (!result.passed) {
    std::optional<json> every_service;
    json stopped = co_await manager->stop_locked(every_service, options.stop_timeout);
    if (!stopped.value("success", false))
      runtime_flows_log()->warn("rollback stop of {} failed: {}", dir.string(), error_or(stopped, "未知错误"));
    const std::vector<std::string> issues = result.all_issues();
    out.send("runtime_verification_failed",
             ojson{{"message", "运行时验证失败，请修复以下问题后重新启动"}, {"issues", issues}, {"checks", checks}});
    co_await file_runtime_issues(out.project_id(), dir, issues);
    cli_task_manager().cleanup_task(job);
    co_return false;
  }
  std::vector<std::string> warnings;
  for (const auto& c : result.checks)
    if (c.severity == "warning" && !c.passed) warnings.insert(warnings.end(), c.issues.begin(), c.issues.end());
  if (!warnings.empty()) {
    out.send("runtime_verification_warning",
             ojson{{"message", "运行时验证通过，但部分检查项有警告"}, {"issues", warnings}, {"checks", checks}});
    co_await file_runtime_issues(out.project_id(), dir, warnings);
  } else {
    out.send("runtime_verification_passed", ojson{{"message", "运行时验证通过"}, {"checks", checks}});
  }
  co_return true;
}

// ---- jobs ----

http::Task<void> generate_config_job(CliJob job, RuntimeOutbox out, fs::path dir, std::string compose_mode,
                                     std::string generation_mode) {
  std::optional<std::string> failure;
  try {
    out.send("generate_config_started", ojson{{"compose_mode", compose_mode}, {"generation_mode", generation_mode}});
    const std::string label = compose_mode == "prod" ? "生产" : "开发";
    out.send("runtime_log", ojson{{"line", ">>> 已接收生成配置任务（" + label + "配置，" + generation_mode + "模式）"}});
    std::shared_ptr<RuntimeManager> manager = co_await make_manager(dir);
    auto on_runner = [job](std::shared_ptr<AgentRunner> runner) { cli_task_manager().bind_runner(job, std::move(runner)); };
    // Named before the co_await (g++ 12 destroys such temporaries twice).
    RuntimeEventCallback events = slot_events(job);
    std::function<bool()> should_stop = cli_task_manager().get_should_stop_callback(job);
    std::function<void(std::shared_ptr<AgentRunner>)> bind = on_runner;
    json result = co_await manager->generate_config(compose_mode, generation_mode, events, should_stop, bind);
    if (job.should_stop()) throw RuntimeFlowFailure("cancelled");
    if (!result.value("success", false)) throw RuntimeFlowFailure(error_or(result, "生成配置失败"));
    const bool running = result.value("running", false);
    std::string message = text_field(result, "message");
    if (message.empty()) message = running ? "配置生成完成，服务已启动" : "配置生成完成";
    auto field = [&](const char* key, ojson fallback) {
      return result.contains(key) && !result[key].is_null() ? ojson(result[key]) : fallback;
    };
    out.send("generate_config_completed", ojson{{"message", message},
                                                {"running", running},
                                                {"services", field("services", ojson::array())},
                                                {"code_issues", field("code_issues", nullptr)},
                                                {"validation_status", field("validation_status", nullptr)},
                                                {"failure_category", field("failure_category", nullptr)},
                                                {"repair_attempts", field("repair_attempts", 0)}});
    const std::string code_issues = trim(text_field(result, "code_issues"));
    if (!code_issues.empty()) {
      std::vector<std::string> texts{"[配置生成] " + text_field(result, "code_issues")};
      co_await file_runtime_issues(out.project_id(), dir, std::move(texts));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finish_runtime_job(job, out, "generate_config", failure, "生成配置失败: ");
}

http::Task<void> container_start_job(CliJob job, RuntimeOutbox out, fs::path dir, bool build) {
  const std::string name = build ? "build_and_start" : "start";
  std::optional<std::string> failure;
  try {
    out.send(name + "_started", ojson::object());
    std::shared_ptr<RuntimeManager> manager = co_await make_manager(dir);
    RuntimeEventCallback events = slot_events(job);
    // A cancel of the slot ends the running docker command, not only the flow after it.
    std::function<bool()> should_stop = cli_task_manager().get_should_stop_callback(job);
    if (build) {
      out.send("runtime_log", ojson{{"line", ">>> 开始构建镜像..."}});
      json built = co_await manager->build_images(events, should_stop);
      if (job.should_stop()) throw RuntimeFlowFailure("cancelled");
      if (!built.value("success", false)) throw RuntimeFlowFailure(error_or(built, "构建镜像失败"));
      out.send("runtime_log", ojson{{"line", ">>> 开始启动容器..."}});
    }
    json started = co_await manager->start_containers_only(events, should_stop);
    if (job.should_stop()) throw RuntimeFlowFailure("cancelled");
    if (!started.value("success", false)) throw RuntimeFlowFailure(error_or(started, "启动容器失败"));
    if (!co_await verify_runtime(job, out, dir, manager)) co_return;
    ojson data = started.empty() ? ojson{{"message", build ? "构建并启动完成" : "启动完成"}} : ojson(started);
    out.send(name + "_completed", std::move(data));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finish_runtime_job(job, out, name, failure, build ? "构建并启动失败: " : "启动失败: ");
}

http::Task<void> start_service_job(CliJob job, RuntimeOutbox out, fs::path dir, json services, bool build) {
  std::optional<std::string> failure;
  try {
    out.send("start_service_started", ojson{{"services", ojson(services)}, {"build", build}});
    std::shared_ptr<RuntimeManager> manager = co_await make_manager(dir);
    RuntimeEventCallback events = slot_events(job);
    std::function<bool()> should_stop = cli_task_manager().get_should_stop_callback(job);
    json result = co_await manager->start_service(services, build, events, should_stop);
    if (job.should_stop()) throw RuntimeFlowFailure("cancelled");
    if (!result.value("success", false))
      throw RuntimeFlowFailure(error_or(result, "启动 " + joined_services(services) + " 失败"));
    out.send("start_service_completed", ojson{{"services", ojson(services)}, {"message", "已启动: " + joined_services(services)}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finish_runtime_job(job, out, "start_service", failure, "启动服务失败: ");
}

// ---- imported native commands ----

// One imported command: its child (a process group of its own) and the thread that reads its
// merged output into a bounded queue and reaps it at the end of the output.
class NativeCommandRun {
 public:
  struct Batch {
    std::vector<std::string> lines;
    size_t dropped = 0;
    bool finished = false;  // output ended and the child reaped
    int exit_code = -1;
  };

  NativeCommandRun(const std::string& command, const fs::path& folder) {
    ChildOptions options;
    options.cwd = folder;
    options.stdout_mode = Stdio::kPipe;
    options.stderr_mode = Stdio::kToStdout;
    options.text = false;
    options.max_line_bytes = kNativeMaxLineBytes;
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, subprocess_options(options));
    pid_ = child_->pid();
    reader_ = std::thread([this] { read_all(); });
  }
  ~NativeCommandRun() { stop(0ms); }
  NativeCommandRun(const NativeCommandRun&) = delete;
  NativeCommandRun& operator=(const NativeCommandRun&) = delete;

  int pid() const { return pid_; }

  Batch take() {
    std::lock_guard lock(mu_);
    Batch out;
    out.lines.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    out.dropped = dropped_;
    dropped_ = 0;
    out.finished = finished_;
    out.exit_code = exit_code_;
    return out;
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<std::string> tail(size_t count) const {
    std::lock_guard lock(mu_);
    const size_t from = tail_.size() > count ? tail_.size() - count : 0;
    return {tail_.begin() + static_cast<std::ptrdiff_t>(from), tail_.end()};
  }

  // SIGTERM to the group, SIGKILL after `grace`, then the reader joined. Blocks.
  void stop(std::chrono::milliseconds grace) {
    std::lock_guard stopping(stop_mu_);
    if (!reader_.joinable()) return;
    if (!finished()) {
      child_->signal_group(SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (!finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      child_->signal_group(SIGKILL);
      child_->end_reads();
    }
    reader_.join();
  }

 private:
  void read_all() {
    std::string line;
    while (child_->read_line(ChildStream::kStdout, line) == ReadStatus::kLine) {
      std::string text = to_valid_utf8(line);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      std::lock_guard lock(mu_);
      if (queue_.size() >= kNativeLineQueue) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(text);
      tail_.push_back(std::move(text));
      if (tail_.size() > kNativeTailLines) tail_.pop_front();
    }
    // Whatever of the group still runs once the output ended goes with it.
    const int code = child_->wait();
    child_->signal_group(SIGKILL);
    std::lock_guard lock(mu_);
    exit_code_ = code;
    finished_ = true;
  }

  std::unique_ptr<ChildProcess> child_;
  int pid_ = 0;
  std::thread reader_;
  std::mutex stop_mu_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<std::string> queue_;
  std::deque<std::string> tail_;
  size_t dropped_ = 0;
  bool finished_ = false;
  int exit_code_ = -1;
};

// An imported command as a runtime session: started when made, stopped by the session routes
// or at shutdown.
class NativeCommandSession : public RuntimeSession {
 public:
  explicit NativeCommandSession(std::shared_ptr<NativeCommandRun> run) : run_(std::move(run)) {
    set_state(SessionState::kRunning);
  }
  http::Task<HealthResult> start() override {
    HealthResult health;
    health.healthy = !run_->finished();
    if (!health.healthy) health.message = "导入命令已退出";
    co_return health;
  }
  http::Task<void> stop() override {
    set_state(SessionState::kStopping);
    auto run = run_;
    const auto grace = runtime_flow_settings().options().native_stop_grace;
    auto stop = [run, grace] { run->stop(grace); };
    co_await http::run_blocking(stop);
    set_state(SessionState::kStopped);
  }
  http::Task<SessionStatus> status() override {
    SessionStatus status;
    status.state = run_->finished() && state() == SessionState::kRunning ? SessionState::kStopped : state();
    co_return status;
  }
  http::Task<std::vector<std::string>> logs(std::optional<std::string>, int tail) override {
    co_return run_->tail(static_cast<size_t>(std::max(0, tail)));
  }

 private:
  std::shared_ptr<NativeCommandRun> run_;
};

// The session id of the project's import run that still lives.
std::optional<std::string> live_import_session(const std::string& project_id) {
  std::optional<std::string> id = runtime_flow_sessions().import_of(project_id);
  if (!id) return std::nullopt;
  auto entry = get_session_registry().get(*id);
  if (entry && entry->session && entry->session->state() == SessionState::kRunning) return id;
  return std::nullopt;
}

void forget_import_session(const std::string& project_id, const std::string& session_id) {
  runtime_flow_sessions().forget_import(project_id, session_id);
}

// Sends the run's queued lines; true once its output ended.
bool send_native_lines(NativeCommandRun& run, const RuntimeOutbox& out, int* exit_code) {
  NativeCommandRun::Batch batch = run.take();
  for (auto& line : batch.lines) out.send("runtime_log", ojson{{"line", std::move(line)}});
  if (batch.dropped > 0)
    out.send("runtime_log", ojson{{"line", "[输出过快，已省略 " + std::to_string(batch.dropped) + " 行日志]"}});
  if (batch.finished && exit_code) *exit_code = batch.exit_code;
  return batch.finished;
}

// The output of a command that outlived its job, until it ends.
http::Task<void> pump_native_output(std::shared_ptr<NativeCommandRun> run, RuntimeOutbox out, std::string session_id) {
  try {
    while (!send_native_lines(*run, out, nullptr)) co_await http::sleep_for(kNativePumpPause);
  } catch (const std::exception& e) {
    runtime_flows_log()->debug("import run output of {} no longer forwarded: {}", out.project_id(), e.what());
  }
  SessionRegistry& sessions = get_session_registry();
  if (auto entry = sessions.get(session_id); entry && entry->state == SessionState::kRunning)
    sessions.update_state(session_id, SessionState::kStopped);
  forget_import_session(out.project_id(), session_id);
}

fs::path entry_folder(const fs::path& dir, const ojson& entry) {
  std::string root = text_field(entry, "root");
  if (root.empty()) root = ".";
  return (dir / root).lexically_normal();
}

std::string relative_folder(const fs::path& folder, const fs::path& dir) {
  const fs::path rel = folder.lexically_relative(dir.lexically_normal());
  const std::string text = rel.generic_string();
  return text.empty() || text == "." ? "." : text;
}

http::Task<void> compose_entry(CliJob job, RuntimeOutbox out, fs::path dir, ojson entry) {
  const fs::path folder = entry_folder(dir, entry);
  std::string compose_file = text_field(entry, "compose_file");
  if (compose_file.empty()) compose_file = "docker-compose.yml";
  auto check = [folder, compose_file]() -> int {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 1;
    if (!fs::exists(folder / compose_file, ec)) return 2;
    return 0;
  };
  const int missing = co_await http::run_blocking(check);
  if (missing == 1) throw RuntimeFlowFailure("Docker Compose 目录不存在: " + folder.string());
  if (missing == 2) throw RuntimeFlowFailure("Docker Compose 文件不存在: " + relative_folder(folder / compose_file, dir));
  out.send("runtime_log",
           ojson{{"line", "$ cd " + relative_folder(folder, dir) + " && docker compose -f " + compose_file + " up -d"}});
  std::shared_ptr<RuntimeManager> manager = co_await make_manager(folder);
  RuntimeEventCallback events = slot_events(job);
  std::function<bool()> should_stop = cli_task_manager().get_should_stop_callback(job);
  json started = co_await manager->start_containers_only(events, should_stop);
  if (job.should_stop()) throw RuntimeFlowFailure("cancelled");
  if (!started.value("success", false)) throw RuntimeFlowFailure(error_or(started, "启动容器失败"));
  out.send("start_completed", ojson(started));
}

http::Task<void> native_entry(CliJob job, RuntimeOutbox out, fs::path dir, ojson entry) {
  const RuntimeFlowOptions& options = runtime_flow_settings().options();
  const std::string command = trim(text_field(entry, "command"));
  if (command.empty()) throw RuntimeFlowFailure("native-command 入口缺少 command");
  const fs::path folder = entry_folder(dir, entry);
  auto exists = [folder] {
    std::error_code ec;
    return fs::is_directory(folder, ec);
  };
  if (!co_await http::run_blocking(exists)) throw RuntimeFlowFailure("运行目录不存在: " + folder.string());
  if (auto live = live_import_session(out.project_id()))
    throw RuntimeFlowFailure("已有导入命令在运行（会话 " + *live + "），请先停止该运行时会话");
  out.send("runtime_log", ojson{{"line", "$ cd " + relative_folder(folder, dir) + " && " + command}});
  auto spawn = [command, folder] { return std::make_shared<NativeCommandRun>(command, folder); };
  std::shared_ptr<NativeCommandRun> run = co_await http::run_blocking(spawn);
  SessionRegistry& sessions = get_session_registry();
  SessionEntry registered = sessions.register_session(std::make_shared<NativeCommandSession>(run),
                                                      NATIVE_COMMAND_SESSION_KIND, text_field(entry, "id"), out.project_id());
  sessions.update_state(registered.id, SessionState::kRunning);
  remember_flow_session(registered.id);
  runtime_flow_sessions().set_import(out.project_id(), registered.id);
  runtime_flows_log()->info("import run of {} started as session {} (pid {})", out.project_id(), registered.id, run->pid());

  const auto deadline = std::chrono::steady_clock::now() + options.native_wait;
  int exit_code = -1;
  bool ended = false;
  for (;;) {
    ended = send_native_lines(*run, out, &exit_code);
    if (ended) break;
    if (job.should_stop()) {
      // The job's own command goes with its cancellation.
      co_await registered.session->stop();
      sessions.update_state(registered.id, SessionState::kStopped);
      forget_import_session(out.project_id(), registered.id);
      throw RuntimeFlowFailure("cancelled");
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await http::sleep_for(kNativePumpPause);
  }
  if (ended) {
    sessions.update_state(registered.id, SessionState::kStopped);
    forget_import_session(out.project_id(), registered.id);
    if (exit_code != 0) throw RuntimeFlowFailure("命令退出，状态码 " + std::to_string(exit_code));
    out.send("start_completed", ojson{{"message", "导入命令执行完成"}});
    co_return;
  }
  out.send("runtime_log", ojson{{"line", ">>> 进程仍在运行，已作为当前运行时会话保持"}});
  out.send("start_completed", ojson{{"message", "导入命令已启动"}});
  http::spawn(pump_native_output(run, out, registered.id));
}

http::Task<void> import_run_job(CliJob job, RuntimeOutbox out, fs::path dir, std::string route_id, std::string entrypoint_id) {
  std::optional<std::string> failure;
  try {
    auto load = [dir] { return load_run_plan(dir); };
    std::optional<ojson> plan = co_await http::run_blocking(load);
    if (!plan) throw RuntimeFlowFailure("导入运行计划不存在，请先确认导入运行配置");
    ojson entries = ojson::array();
    for (const char* key : {"routes", "entrypoints"})
      if (plan->contains(key) && (*plan)[key].is_array() && !(*plan)[key].empty()) {
        entries = (*plan)[key];
        break;
      }
    std::string wanted = !route_id.empty() ? route_id : !entrypoint_id.empty() ? entrypoint_id : text_field(*plan, "default_entrypoint");
    std::optional<ojson> entry;
    for (const auto& e : entries)
      if (e.is_object() && text_field(e, "id") == wanted) {
        entry = e;
        break;
      }
    if (!entry) throw RuntimeFlowFailure("未找到可执行的导入运行入口");
    out.send("start_started", ojson{{"entrypoint_id", wanted}});
    std::string label = text_field(*entry, "label");
    out.send("runtime_log", ojson{{"line", ">>> 按导入运行计划启动: " + (label.empty() ? wanted : label)}});
    const std::string strategy = text_field(*entry, "strategy");
    if (strategy == "docker-compose") co_await compose_entry(job, out, dir, *entry);
    else if (strategy == "native-command") co_await native_entry(job, out, dir, *entry);
    else if (strategy == "runtime-session") throw RuntimeFlowFailure("该入口需要在下方设备目标区选择具体设备或模拟器后启动");
    else throw RuntimeFlowFailure("首版仅支持 Docker Compose 导入运行，当前入口为 " + strategy);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finish_runtime_job(job, out, "import_run", failure, "导入运行失败: ");
}

// A request's service list: the names when it is a non-empty list, else nothing.
std::optional<json> requested_services(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("services");
  if (it == message.end() || !it->is_array() || it->empty()) return std::nullopt;
  return *it;
}

// ---- issue codes ----

// The word after the first `marker` up to the next blank ("" when the marker is missing).
std::optional<std::string> word_after(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + marker.size();
  const size_t end = text.find_first_of(" \t\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string coded(const char* code, const std::optional<std::string>& suffix) {
  return suffix ? std::string(code) + ":" + *suffix : std::string(code);
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

RuntimeFlowSettings& runtime_flow_settings() { return process_object<RuntimeFlowSettings>(); }

std::string _runtime_issue_code(const std::string& text) {
  const std::string lower = to_lower(text);
  if (has(text, "镜像未构建") || has(text, "镜像未拉取")) return coded("DOCKER_IMAGE_MISSING", word_after(text, "服务 "));
  if (has(text, "容器") && has(text, "状态异常")) return coded("CONTAINER_NOT_RUNNING", word_after(text, "容器 "));
  if (has(lower, "smoke test")) {
    static const Pattern smoke(R"(\((\w+)\s+https?://[^/]+(/.+?)\))");
    if (auto m = smoke.search(text)) return "SMOKE_UNREACHABLE:" + (*m)[1] + " " + (*m)[2];
    return "SMOKE_UNREACHABLE";
  }
  if (has(lower, "checkpoint url") || (has(lower, "checkpoint") && has(text, "不可达"))) {
    std::optional<std::string> word = word_after(text, "不可达: ");
    if (word) {
      while (!word->empty() && (word->front() == '(' || word->front() == ')')) word->erase(word->begin());
      while (!word->empty() && (word->back() == '(' || word->back() == ')')) word->pop_back();
    }
    return coded("CHECKPOINT_UNREACHABLE", word);
  }
  if (has(text, "超时") || has(text, "未完成") || has(lower, "timeout")) return "RUNTIME_VERIFICATION_TIMEOUT";
  return {};
}

void _auto_create_runtime_issues(const std::string& project_id, const fs::path& project_dir,
                                 const std::vector<std::string>& texts) {
  try {
    ojson items = ojson::array();
    for (const auto& text : texts) {
      const std::string code = _runtime_issue_code(text);
      items.push_back(ojson{{"source", "runtime"},
                            {"category", "runtime_health"},
                            {"severity", "warning"},
                            {"title", std::string(utf8_prefix(text, 100))},
                            {"description", text},
                            {"issue_code", code},
                            {"context", {{"trigger", "runtime_verification"}, {"issue_code", code}}}});
    }
    if (items.empty()) return;
    const ojson created = create_issues_batch(project_dir, items);
    for (const auto& record : created)
      orchestrator()._emit(project_id, ojson{{"type", "issue_update"},
                                             {"data",
                                              {{"issue_id", record.value("id", ojson())},
                                               {"status", record.value("status", ojson())},
                                               {"title", record.value("title", ojson())}}}});
  } catch (const std::exception& e) {
    runtime_flows_log()->warn("runtime issues of {} not filed: {}", project_id, e.what());
  }
}

http::Task<void> runtime_generate_config(RuntimeOutbox out, json message) {
  const std::string compose_mode = normalize_compose_mode(text_field(message, "compose_mode"));
  const std::string generation_mode = normalize_generation_mode(text_field(message, "generation_mode"));
  std::optional<fs::path> dir = co_await project_dir_of(out);
  if (!dir) co_return;
  start_runtime_job(out, "generate_config", ojson::array(), [out, dir = *dir, compose_mode, generation_mode](CliJob job) {
    return generate_config_job(std::move(job), out, dir, compose_mode, generation_mode);
  });
}

http::Task<void> runtime_build_and_start(RuntimeOutbox out) {
  std::optional<fs::path> dir = co_await project_dir_of(out);
  if (!dir) co_return;
  start_runtime_job(out, "build_and_start", ojson::array(),
                    [out, dir = *dir](CliJob job) { return container_start_job(std::move(job), out, dir, true); });
}

http::Task<void> runtime_start(RuntimeOutbox out) {
  std::optional<fs::path> dir = co_await project_dir_of(out);
  if (!dir) co_return;
  start_runtime_job(out, "start", ojson::array(),
                    [out, dir = *dir](CliJob job) { return container_start_job(std::move(job), out, dir, false); });
}

http::Task<void> runtime_import_run(RuntimeOutbox out, json message) {
  std::optional<fs::path> dir = co_await project_dir_of(out);
  if (!dir) co_return;
  const std::string route_id = text_field(message, "route_id");
  const std::string entrypoint_id = text_field(message, "entrypoint_id");
  start_runtime_job(out, "import_run", ojson::array(), [out, dir = *dir, route_id, entrypoint_id](CliJob job) {
    return import_run_job(std::move(job), out, dir, route_id, entrypoint_id);
  });
}

http::Task<void> runtime_start_service(RuntimeOutbox out, json message) {
  std::optional<json> services = requested_services(message);
  if (!services) {
    out.error("未指定服务");
    co_return;
  }
  const bool build = message.contains("build") && message["build"].is_boolean() && message["build"].get<bool>();
  std::optional<fs::path> dir = co_await project_dir_of(out);
  if (!dir) co_return;
  start_runtime_job(out, "start_service", ojson(*services), [out, dir = *dir, services = *services, build](CliJob job) {
    return start_service_job(std::move(job), out, dir, services, build);
  });
}

http::Task<void> runtime_stop_service(RuntimeOutbox out, json message) {
  std::optional<json> services = requested_services(message);
  if (!services) {
    out.error("未指定服务");
    co_return;
  }
  std::optional<fs::path> dir = co_await project_dir_of(out);
  if (!dir) co_return;
  std::optional<std::string> failure;
  json result;
  try {
    std::shared_ptr<RuntimeManager> manager = co_await make_manager(*dir);
    std::optional<json> names = *services;
    result = co_await manager->stop_locked(names, runtime_flow_settings().options().stop_timeout);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure && result.value("success", false)) {
    out.send("service_stopped", ojson{{"services", ojson(*services)}, {"message", "已停止: " + joined_services(*services)}});
    co_return;
  }
  out.error("停止失败: " + (failure ? *failure : error_or(result, "未知错误")));
}

void RuntimeFlowSessions::add(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ids_.insert(session_id);
}

void RuntimeFlowSessions::set_import(const std::string& project_id, const std::string& session_id) {
  std::lock_guard lock(mu_);
  import_of_project_[project_id] = session_id;
}

std::optional<std::string> RuntimeFlowSessions::import_of(const std::string& project_id) const {
  std::lock_guard lock(mu_);
  auto it = import_of_project_.find(project_id);
  if (it == import_of_project_.end()) return std::nullopt;
  return it->second;
}

void RuntimeFlowSessions::forget_import(const std::string& project_id, const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = import_of_project_.find(project_id);
  if (it != import_of_project_.end() && it->second == session_id) import_of_project_.erase(it);
}

std::set<std::string> RuntimeFlowSessions::take_all() {
  std::lock_guard lock(mu_);
  import_of_project_.clear();
  return std::exchange(ids_, {});
}

RuntimeFlowSessions& runtime_flow_sessions() { return process_object<RuntimeFlowSessions>(); }

void remember_flow_session(const std::string& session_id) { runtime_flow_sessions().add(session_id); }

http::Task<void> stop_runtime_flow_sessions() {
  std::set<std::string> ids = runtime_flow_sessions().take_all();
  SessionRegistry& sessions = get_session_registry();
  for (const auto& id : ids) {
    std::optional<SessionEntry> entry = sessions.get(id);
    if (!entry || !entry->session) continue;
    try {
      co_await entry->session->stop();
      sessions.update_state(id, SessionState::kStopped);
    } catch (const std::exception& e) {
      runtime_flows_log()->warn("runtime session {} did not stop: {}", id, e.what());
    }
    sessions.remove(id);
  }
}

}  // namespace quorvanel
