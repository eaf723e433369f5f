#include "backend/runtime/build_pipeline.h"

#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backend/foundation/stores/project_data.h"
#include "backend/runtime/runtime_env.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

const NamedLogger build_pipeline_log{"build_pipeline"};

std::string cap_line(std::string line) {
  if (line.size() > BUILD_LINE_MAX_BYTES) {
    size_t cut = BUILD_LINE_MAX_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    line.resize(cut);
  }
  return line;
}

std::string rstrip(std::string line) {
  size_t end = line.find_last_not_of(" \t\r\n\f\v");
  line.resize(end == std::string::npos ? 0 : end + 1);
  return line;
}

}  // namespace

std::string build_status_text(BuildStatus status) {
  switch (status) {
    case BuildStatus::idle: return "idle";
    case BuildStatus::building: return "building";
    case BuildStatus::success: return "success";
    case BuildStatus::failed: return "failed";
    case BuildStatus::cancelled: return "cancelled";
  }
  return "failed";
}

// ---- BuildLog ----

void LineTail::add(std::string line) {
  bytes += line.size();
  lines.push_back(std::move(line));
  while (lines.size() > BUILD_LOG_TAIL_LINES || bytes > BUILD_LOG_TAIL_BYTES) {
    bytes -= lines.front().size();
    lines.pop_front();
  }
}

void BuildLog::set_observer(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void BuildLog::open(const fs::path& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  file_.open(path, std::ios::binary | std::ios::trunc);
  file_failed_ = !file_.is_open();
  if (file_failed_) return;
  // Lines added before the file opened are still in the tail when there were few of them.
  if (count_ > tail_.lines.size()) file_failed_ = true;
  for (const auto& line : tail_.lines) {
    if (wrote_line_) file_ << '\n';
    file_ << line;
    wrote_line_ = true;
  }
}

void BuildLog::add(std::string line) {
  line = cap_line(std::move(line));
  Observer observer;
  {
    std::lock_guard lock(mu_);
    ++count_;
    if (file_.is_open() && !file_failed_) {
      if (wrote_line_) file_ << '\n';
      file_ << line;
      wrote_line_ = true;
      if (!file_) file_failed_ = true;
    }
    tail_.add(line);
    observer = observer_;
  }
  if (observer) observer(line);
}

std::optional<std::string> BuildLog::finish() {
  std::lock_guard lock(mu_);
  if (!path_) return std::nullopt;
  if (file_.is_open()) {
    file_.flush();
    if (!file_) file_failed_ = true;
    file_.close();
  }
  if (file_failed_) {
    build_pipeline_log()->debug("build log not written: {}", path_->string());
    return std::nullopt;
  }
  return path_->string();
}

std::vector<std::string> BuildLog::tail() const {
  std::lock_guard lock(mu_);
  return {tail_.lines.begin(), tail_.lines.end()};
}

size_t BuildLog::line_count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// ---- BuildPipeline ----

BuildPipeline::~BuildPipeline() = default;

BuildResult BuildPipeline::build(const BuildSpec& spec, const BuildEventCallback& on_event) {
  {
    std::lock_guard lock(mu_);
    status_ = BuildStatus::building;
  }
  on_event_ = on_event;
  log_ = std::make_unique<BuildLog>();
  started_ = std::chrono::steady_clock::now();
  spec_ = &spec;
  BuildResult result;
  try {
    result = cancel_requested() ? finish(BuildStatus::cancelled, "构建已取消") : run_build(spec);
  } catch (const std::exception& e) {
    build_pipeline_log()->warn("{} build failed: {}", kind(), e.what());
    result = finish(BuildStatus::failed, std::string(e.what()));
  }
  {
    std::lock_guard lock(mu_);
    if (status_ == BuildStatus::cancelled) result.status = BuildStatus::cancelled;
    status_ = result.status;
  }
  spec_ = nullptr;
  on_event_ = {};
  return result;
}

BuildStatus BuildPipeline::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void BuildPipeline::cancel() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
    if (status_ == BuildStatus::building) status_ = BuildStatus::cancelled;
  }
  if (!child) return;
  try {
    if (child->running()) child->terminate_group(kill_grace_);
  } catch (const std::exception& e) {
    build_pipeline_log()->debug("cancel: {}", e.what());
  }
}

std::pair<bool, std::vector<std::string>> BuildPipeline::check_capability() { return {true, {}}; }

std::optional<int> BuildPipeline::current_pid() const {
  std::lock_guard lock(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

void BuildPipeline::emit(const BuildEvent& event) {
  if (!on_event_) return;
  std::lock_guard lock(emit_mu_);
  try {
    on_event_(event);
  } catch (const std::exception& e) {
    build_pipeline_log()->debug("BuildEvent emit 失败: {}", e.what());
  } catch (...) {
    build_pipeline_log()->debug("BuildEvent emit 失败");
  }
}

void BuildPipeline::progress(const std::string& stage, std::optional<int> pct, const std::string& message) {
  emit({.kind = "build_progress", .stage = stage, .progress_pct = pct, .message = message});
}

bool BuildPipeline::cancelled() const {
  std::lock_guard lock(mu_);
  return status_ == BuildStatus::cancelled;
}

void BuildPipeline::mark_cancelled() {
  std::lock_guard lock(mu_);
  status_ = BuildStatus::cancelled;
}

bool BuildPipeline::cancel_requested() {
  if (spec_ && spec_->cancel_event && spec_->cancel_event->is_set() && !cancelled()) cancel();
  return cancelled();
}

double BuildPipeline::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

BuildResult BuildPipeline::finish(BuildStatus status, std::optional<std::string> message) {
  BuildResult r;
  r.status = status;
  r.message = std::move(message);
  r.log_path = log_->finish();
  r.duration_seconds = elapsed();
  return r;
}

BuildResult BuildPipeline::cancelled_at(const std::string& stage) {
  progress(stage, std::nullopt, "构建已取消");
  return finish(BuildStatus::cancelled, "构建已取消");
}

BuildResult BuildPipeline::early_failure(std::string message) {
  BuildResult r;
  r.status = BuildStatus::failed;
  r.message = std::move(message);
  return r;
}

CommandOutcome BuildPipeline::run(const CommandSpec& command) {
  CommandOutcome out;
  const bool streaming = command.mode == OutputMode::streaming;
  auto event = [&](const std::string& message, const char* stream) {
    if (streaming && on_event_)
      emit({.kind = "build_log", .stage = command.stage, .message = message,
            .metadata = {{"stream", stream}, {"command", command.display}}});
  };
  // A tool's own line: "[stderr] " before standard-error lines in the log, the bare line in
  // the event.
  auto tool_line = [&](std::string line, bool is_stderr) {
    event(line, is_stderr ? "stderr" : "stdout");
    log().add(is_stderr ? "[stderr] " + line : std::move(line));
  };
  // A line of ours, logged as it is and sent as standard error.
  auto own_error = [&](const std::string& line) {
    log().add(line);
    event(line, "stderr");
  };
  log().add("$ " + command.display);
  event("$ " + command.display, "command");
  if (cancel_requested()) {
    out.cancelled = true;
    return out;
  }
  ChildOptions options;
  options.env = command.env;
  options.cwd = command.cwd;
  options.text = true;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(command.timeout);
  options.kill_grace = kill_grace_;
  options.max_line_bytes = BUILD_LINE_MAX_BYTES;
  if (command.merge_stderr) options.stderr_mode = Stdio::kToStdout;
  std::shared_ptr<ChildProcess> child;
  try {
    child = std::make_shared<ChildProcess>(command.argv, options);
  } catch (const std::exception& e) {
    own_error(fmt::format("ERROR: {}", e.what()));
    out.start_failed = true;
    return out;
  }
  bool cancel_now = false;
  {
    std::lock_guard lock(mu_);
    child_ = child;
    cancel_now = status_ == BuildStatus::cancelled;
  }
  if (cancel_now) child->terminate_group(kill_grace_);

  LineTail held_stderr;
  auto read_stream = [&](ChildStream stream) {
    std::string line;
    for (;;) {
      ReadStatus rs = child->read_line(stream, line);
      if (rs == ReadStatus::kEof) break;
      if (stream == ChildStream::kStdout) {
        std::string kept = command.mode == OutputMode::collecting ? line : rstrip(line);
        if (streaming && kept.empty()) continue;
        if (command.on_stdout) command.on_stdout(kept);
        tool_line(std::move(kept), false);
      } else if (command.mode == OutputMode::collecting) {
        held_stderr.add(cap_line(line));
      } else {
        std::string kept = rstrip(line);
        if (streaming && kept.empty()) continue;
        tool_line(std::move(kept), true);
      }
    }
  };
  std::atomic<bool> reads_done{false};
  std::thread err_reader([&] {
    if (!command.merge_stderr) read_stream(ChildStream::kStderr);
  });
  // A grandchild that left the group may keep the pipes open after the child ended: the
  // reads end a moment after the child does.
  std::thread reaper([&] {
    child->wait();
    for (int i = 0; i < 20 && !reads_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child->end_reads();
  });
  read_stream(ChildStream::kStdout);
  err_reader.join();
  reads_done = true;
  reaper.join();
  out.exit_code = child->wait();
  out.timed_out = child->timed_out();
  for (auto& line : held_stderr.lines) log().add("[stderr] " + line);
  if (out.timed_out) {
    own_error(fmt::format(fmt::runtime(command.timeout_line), command.timeout.count()));
  }
  {
    std::lock_guard lock(mu_);
    child_.reset();
    out.cancelled = status_ == BuildStatus::cancelled;
  }
  out.ok = !out.timed_out && !out.cancelled && out.exit_code == 0;
  return out;
}

// ---- registry ----

namespace {

struct PipelineRegistry {
  std::mutex mu;
  std::vector<std::pair<std::string, PipelineFactory>> entries;
};

PipelineRegistry& pipeline_registry() {
  static PipelineRegistry registry;
  return registry;
}

}  // namespace

PipelineNotRegisteredError::PipelineNotRegisteredError(const std::string& kind)
    : std::runtime_error("No build pipeline registered for '" + kind + "'"), kind_(kind) {}

void register_pipeline(const std::string& kind, PipelineFactory factory, bool force) {
  auto& r = pipeline_registry();
  std::lock_guard lock(r.mu);
  for (auto& [k, f] : r.entries) {
    if (k != kind) continue;
    if (force) f = std::move(factory);
    return;
  }
  r.entries.emplace_back(kind, std::move(factory));
}

void register_pipeline(const std::string& kind, const BuildPipeline& instance, bool force) {
  std::shared_ptr<BuildPipeline> prototype = instance.fresh();
  register_pipeline(kind, [prototype] { return prototype->fresh(); }, force);
}

namespace {

std::optional<PipelineFactory> find_factory(const std::string& kind) {
  auto& r = pipeline_registry();
  std::lock_guard lock(r.mu);
  for (auto& [k, f] : r.entries)
    if (k == kind) return f;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<BuildPipeline> get_pipeline(const std::string& kind) {
  auto factory = find_factory(kind);
  if (!factory) {
    _register_builtin_pipelines();
    factory = find_factory(kind);
  }
  if (!factory) throw PipelineNotRegisteredError(kind);
  return (*factory)();
}

std::vector<std::string> list_pipelines() {
  _register_builtin_pipelines();
  auto& r = pipeline_registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> kinds;
  for (auto& [k, f] : r.entries) kinds.push_back(k);
  return kinds;
}

void reset_pipelines() {
  auto& r = pipeline_registry();
  std::lock_guard lock(r.mu);
  r.entries.clear();
}

std::optional<std::filesystem::path> registered_project_holding(const std::filesystem::path& resolved) {
  nlohmann::ordered_json projects = project_data::load_projects();
  for (const auto& [id, record] : projects.items()) {
    if (!record.is_object() || !record.contains("path") || !record["path"].is_string()) continue;
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(record["path"].get<std::string>(), ec);
    if (!ec && path_is_within(root, resolved)) return root;
  }
  return std::nullopt;
}

// ---- helpers ----

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

std::optional<std::string> config_text(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> config_texts(const nlohmann::json& config, const char* key) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool config_flag(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return false;
  auto it = config.find(key);
  if (it == config.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return !s.empty() && s != "false" && s != "0";
  }
  return !it->is_null() && !it->empty();
}

std::string shell_join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += shell_quote(a);
  }
  return out;
}

Environment pipeline_env(const std::vector<std::string>& dependency_ids,
                         const std::map<std::string, std::string>& overrides) {
  Environment env = RuntimeEnvResolver().build_env(dependency_ids, current_environment());
  for (const auto& [k, v] : overrides) env[k] = v;
  return env;
}

std::optional<std::string> find_on_env_path(const std::string& name, const Environment& env) {
  auto it = env.find("PATH");
  return find_program_on_path(name, std::string_view(it == env.end() ? std::string() : it->second));
}

bool found_on_own_path(const std::string& name) { return find_program_on_path(name).has_value(); }

bool valid_hdl_identifier(const std::string& name) {
  if (name.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(name[0])) return false;
  for (char c : name.substr(1))
    if (!head(c) && !(c >= '0' && c <= '9') && c != '$') return false;
  return true;
}

}  // namespace quorvanel
