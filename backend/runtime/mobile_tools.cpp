#include "backend/runtime/mobile_tools.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>

#include "backend/http/loop_sync.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/runtime/runtime_env.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const NamedLogger mobile_tools_log{"mobile_tools"};

constexpr size_t kMobileToolCaptureBytes = 1 << 20;

// The outputs of calls that run together, and the flow waiting for the last of them.
struct MobileToolBatch {
  std::vector<ToolOutput> outputs;
  size_t left = 0;
  http::LoopSignal done;
};

http::Task<void> mobile_tool_batch_item(std::shared_ptr<MobileToolBatch> batch, size_t index, MobileHost host,
                                        ToolCall call) {
  try {
    auto job = [host, call] { return run_tool_call(host, call); };
    batch->outputs[index] = co_await http::run_blocking(job);
  } catch (const std::exception& e) {
    mobile_tools_log()->warn("{} not run: {}", call.argv.empty() ? "?" : call.argv[0], e.what());
  }
  if (--batch->left == 0) batch->done.notify();
}

}  // namespace

std::optional<std::string> ToolOutput::output() const {
  if (!ok()) return std::nullopt;
  return out;
}

std::optional<std::string> ToolOutput::output_with_errors() const {
  if (!started || timed_out) return std::nullopt;
  return out + err;
}

std::string host_os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

MobileHost default_mobile_host() {
  return MobileHost{.os_name = host_os_name(),
                    .base_env = [] { return enriched_env(); },
                    .home = home_dir(),
                    .run = run_tool_process};
}

ToolOutput run_tool_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const Environment& env) {
  return run_tool_process_with(argv, timeout, env, {});
}

ToolOutput run_tool_process_with(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 const Environment& env, const ToolProcessOptions& extra) {
  ToolOutput out;
  if (argv.empty()) return out;
  try {
    ChildOptions options;
    options.env = env;
    options.stdin_mode = Stdio::kNull;
    options.input = extra.input;
    options.timeout = timeout;
    options.kill_grace = extra.kill_grace;
    options.text = true;
    options.max_capture_bytes = kMobileToolCaptureBytes;
    options.cwd = safe_working_dir();
    CommandResult result = run_command(argv, options);
    out.started = true;
    out.timed_out = result.timed_out;
    out.exit_code = result.exit_code;
    out.out = std::move(result.stdout_text);
    out.err = std::move(result.stderr_text);
  } catch (const std::exception& e) {
    out.start_error = e.what();
    mobile_tools_log()->debug("{} could not start: {}", argv[0], e.what());
  }
  return out;
}

Environment tool_environment(const MobileHost& host, const std::vector<std::string>& toolchain_ids) {
  Environment base = host.base_env ? host.base_env() : current_environment();
  if (toolchain_ids.empty()) return base;
  try {
    return RuntimeEnvResolver().build_env(toolchain_ids, base);
  } catch (const std::exception& e) {
    mobile_tools_log()->warn("toolchain environment not built: {}", e.what());
    return base;
  }
}

std::optional<std::string> find_tool(const std::string& name, const Environment& env) {
  auto it = env.find("PATH");
  return find_program_on_path(name, it == env.end() ? std::string_view() : std::string_view(it->second));
}

ToolOutput run_tool_call(const MobileHost& host, const ToolCall& call) {
  const Environment env = tool_environment(host, call.toolchain_ids);
  return host.run ? host.run(call.argv, call.timeout, env) : run_tool_process(call.argv, call.timeout, env);
}

http::Task<ToolOutput> run_tool(const MobileHost& host, ToolCall call) {
  std::vector<ToolCall> calls;
  calls.push_back(std::move(call));
  auto outputs = co_await run_tools_together(host, std::move(calls));
  co_return std::move(outputs.front());
}

http::Task<std::vector<ToolOutput>> run_tools_together(const MobileHost& host, std::vector<ToolCall> calls) {
  auto batch = std::make_shared<MobileToolBatch>();
  batch->outputs.resize(calls.size());
  batch->left = calls.size();
  if (calls.empty()) co_return batch->outputs;
  for (size_t i = 0; i < calls.size(); ++i) http::spawn(mobile_tool_batch_item(batch, i, host, std::move(calls[i])));
  co_await batch->done.wait();
  co_return std::move(batch->outputs);
}

std::optional<std::string> session_command_output(const ToolOutput& out, const std::string& program,
                                                  const std::string& timeout_text, std::string& last_error) {
  if (out.ok()) {
    last_error.clear();
    return out.out;
  }
  if (!out.started) last_error = program + ": command not found";
  else if (out.timed_out) last_error = timeout_text;
  else last_error = out.err.empty() ? out.out : out.err;
  return std::nullopt;
}

bool valid_device_target_id(const std::string& id) {
  static const Pattern rule(R"(^[\w.:-]+$)");
  return !id.empty() && rule.full_match(id);
}

std::optional<std::string> checked_artifact_path(const std::string& path, bool bundle_folder) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path given = expand_user(path);
  const fs::path canonical = fs::canonical(given, ec);
  if (ec || !canonical.is_absolute()) return std::nullopt;
  const bool fits = bundle_folder ? fs::is_directory(canonical, ec) : fs::is_regular_file(canonical, ec);
  if (ec || !fits) return std::nullopt;
  std::string text = canonical.string();
  if (text.empty() || text.front() == '-') return std::nullopt;
  return text;
}

std::string invalid_artifact_message(const std::string& path) { return "产物路径无效: " + path; }

std::string spec_project_id(const RuntimeSpec& spec) {
  if (spec.build_config.is_object()) {
    auto it = spec.build_config.find("project_id");
    if (it != spec.build_config.end() && !it->is_null()) {
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      if (!text.empty()) return text;
    }
  }
  return "unknown";
}

bool SessionLease::take(const std::string& provider, const std::string& target_id, const RuntimeSpec& spec) {
  release();
  const std::string session_id =
      provider + "-" + target_id + "-" + std::to_string(static_cast<long long>(epoch_seconds()));
  auto lease = get_device_pool().acquire(target_id, provider, spec_project_id(spec), session_id);
  if (!lease) return false;
  id_ = lease->id;
  return true;
}

void SessionLease::release() {
  if (!id_) return;
  get_device_pool().release(*id_);
  id_.reset();
}

HealthResult unhealthy_result(std::string message, const std::string& service, const std::string& error) {
  HealthResult out;
  out.message = std::move(message);
  if (!service.empty()) out.services[service] = ServiceStatus{.running = false, .error = error};
  return out;
}

HealthResult healthy_result(const std::string& service) {
  HealthResult out{.healthy = true};
  out.services[service] = ServiceStatus{.running = true};
  return out;
}

json runtime_log_event(const std::string& line, const std::string& level) {
  return {{"type", "runtime_log"}, {"data", {{"line", line}, {"source", "monitor"}, {"level", level}}}};
}

http::Task<void> emit_runtime_failure_analysis(const std::string& kind, const std::string& operation,
                                               std::vector<std::string> command, const RuntimeSpec& spec,
                                               const std::string& last_error, const RuntimeEventCallback& on_event) {
  FailureContext context;
  context.project_id = spec_project_id(spec);
  context.operation_id = kind + "-" + operation + "-" + std::to_string(static_cast<long long>(epoch_seconds() * 1000));
  context.project_path = spec.project_path;
  context.cwd = spec.project_path;
  context.runtime_kind = kind;
  context.operation = operation;
  context.command = std::move(command);
  context.exit_code = 1;
  context.stdout_tail = last_error;
  context.stderr_tail = last_error;
  // The lines to send, with their levels; the plan is cleaned up on the worker as well.
  auto job = [context] {
    std::vector<std::pair<std::string, std::string>> lines;
    AnalysisDecision decision = analyze_for_retry(context);
    for (const auto& event : decision.events) {
      lines.emplace_back("[" + event.tag + "] " + event.message, event.level);
      auto evidence = event.details.find("evidence");
      if (evidence == event.details.end() || !evidence->is_array()) continue;
      size_t n = 0;
      for (const auto& item : *evidence) {
        if (n++ == 3) break;
        lines.emplace_back("[" + event.tag + "] 证据: " + (item.is_string() ? item.get<std::string>() : item.dump()),
                           event.level);
      }
    }
    if (decision.analysis.retry_plan) cleanup_retry_plan(*decision.analysis.retry_plan);
    return lines;
  };
  std::vector<std::pair<std::string, std::string>> lines;
  try {
    lines = co_await http::run_blocking(job);
  } catch (const std::exception& e) {
    mobile_tools_log()->warn("{} failure analysis failed: {}", kind, e.what());
    co_return;
  }
  if (!on_event) co_return;
  for (const auto& [line, level] : lines) {
    try {
      on_event(runtime_log_event(line, level));
    } catch (const std::exception& e) {
      mobile_tools_log()->debug("runtime log event not delivered: {}", e.what());
    }
  }
}

std::vector<std::string> last_lines(const std::string& text, int tail) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (tail > 0 && lines.size() > static_cast<size_t>(tail))
    lines.erase(lines.begin(), lines.end() - tail);
  return lines;
}

}  // namespace quorvanel
