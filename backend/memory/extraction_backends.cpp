#include "backend/memory/extraction_backends.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/memory/memory_entry.h"
#include "backend/utils/child_process.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_extraction {
namespace {

namespace fs = std::filesystem;

const NamedLogger backends_log{"memory_extraction"};

std::string backend_json_text(const nlohmann::json& record, const char* key) { return trim(text_field(record, key)); }

// The tool's argument list: the prompt as one argument, or none (it reads standard input).
std::vector<std::string> cli_argv(const std::string& program, const std::string* prompt) {
  std::vector<std::string> argv{program, "-p"};
  if (prompt) argv.push_back(*prompt);
  for (const char* a : {"--output-format", "text", "--max-turns", "1"}) argv.emplace_back(a);
  return argv;
}

// Appends a line to `text` while it holds less than the capture limit (the rest is read and
// dropped, so the tool never stalls on a full pipe).
void capture_line(std::string& text, const std::string& line) {
  if (text.size() >= kCliCaptureBytes) return;
  if (!text.empty()) text += '\n';
  text.append(line, 0, kCliCaptureBytes - std::min(text.size(), kCliCaptureBytes));
}

void capture_stream(ChildProcess& child, ChildStream stream, std::string& text) {
  std::string line;
  for (ReadStatus st; (st = child.read_line(stream, line)) != ReadStatus::kEof;) capture_line(text, line);
}

}  // namespace

std::string extract_md_from_response(std::string_view reply) {
  return memory_entry::normalize_markdown_entries(reply, "feature-extraction", memory_entry::today(), "low", 0.8, 2);
}

bool is_output_limit_error(std::string_view out, std::string_view err) {
  const std::string text = to_lower(std::string(out) + "\n" + std::string(err));
  for (const char* needle : {"response exceeded the 64000 output token maximum", "claude_code_max_output_tokens",
                             "output token maximum"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

ExtractionBackends::ExtractionBackends(BackendOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point ExtractionBackends::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

BreakerState ExtractionBackends::breaker() const {
  std::lock_guard lock(mu_);
  return {fail_count_, fail_count_ >= kCliMaxFailures && now() < disabled_until_};
}

bool ExtractionBackends::breaker_admits() {
  std::lock_guard lock(mu_);
  if (fail_count_ < kCliMaxFailures) return true;
  if (now() < disabled_until_) return false;
  backends_log()->info("claude CLI 熔断冷却结束，重新尝试提取");
  fail_count_ = 0;
  return true;
}

void ExtractionBackends::breaker_failure(const std::string& detail) {
  std::lock_guard lock(mu_);
  ++fail_count_;
  if (fail_count_ >= kCliMaxFailures) {
    disabled_until_ = now() + kCliCooldown;
    backends_log()->warn("claude CLI 提取连续失败 {} 次，暂停 {}s: {}", fail_count_, kCliCooldown.count(), detail);
  } else {
    backends_log()->warn("claude CLI 提取失败 ({}/{}): {}", fail_count_, kCliMaxFailures, detail);
  }
}

void ExtractionBackends::breaker_success() {
  std::lock_guard lock(mu_);
  fail_count_ = 0;
}

std::optional<std::string> ExtractionBackends::extract_via_cli(const fs::path& project_dir, const std::string& prompt,
                                                               bool soft_output_limit) {
  if (!breaker_admits()) return std::nullopt;
  try {
    const std::optional<std::string> cli = find_claude_cli();
    ChildOptions options;
    options.env = enrich_env_for_cli(std::nullopt, cli.value_or(""));
    options.cwd = project_dir;
    options.timeout = options_.cli_timeout;
    options.kill_grace = options_.cli_kill_grace;
    options.max_line_bytes = kCliCaptureBytes;
    options = subprocess_options(std::move(options));
    const std::string program = cli.value_or("claude");
    const bool on_stdin = prompt.size() > kMaxPromptArgumentBytes;
    CliRun r;
    try {
      r = run_cli(cli_argv(program, on_stdin ? nullptr : &prompt), options, on_stdin ? &prompt : nullptr);
    } catch (const SpawnError& e) {
      // The argument did not fit after all: the same call through standard input.
      if (on_stdin || e.code().value() != E2BIG) throw;
      r = run_cli(cli_argv(program, nullptr), options, &prompt);
    }
    if (r.stopped) return std::nullopt;
    if (r.timed_out) {
      breaker_failure("超时 " + std::to_string(options_.cli_timeout.count()) + "ms");
      return std::nullopt;
    }
    if (r.exit_code == 0) {
      breaker_success();
      return extract_md_from_response(r.stdout_text);
    }
    if (soft_output_limit && is_output_limit_error(r.stdout_text, r.stderr_text)) {
      backends_log()->info("claude CLI turn 提取输出超限，按空记忆软失败处理");
      return std::nullopt;
    }
    breaker_failure("exit=" + std::to_string(r.exit_code) + " stderr=" + std::string(utf8_prefix(r.stderr_text, 200)) +
                    " stdout=" + std::string(utf8_prefix(r.stdout_text, 200)));
  } catch (const std::exception& e) {
    breaker_failure(e.what());
  }
  return std::nullopt;
}

ExtractionBackends::CliRun ExtractionBackends::run_cli(const std::vector<std::string>& argv, ChildOptions options,
                                                      const std::string* input) {
  options.stdin_mode = input ? Stdio::kPipe : Stdio::kNull;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return CliRun{.stopped = true};
  }
  ChildProcess child(argv, options);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      child.kill_group();
      return CliRun{.stopped = true};
    }
    children_.insert(&child);
  }
  CliRun r;
  {
    // Once the tool has ended, its output is read for a little while longer; a process of
    // its that left the group and kept the pipes open does not hold the call.
    std::mutex drain_mu;
    std::condition_variable drained;
    bool reads_done = false;
    std::jthread watcher([&] {
      r.exit_code = child.wait();
      std::unique_lock lock(drain_mu);
      if (!drained.wait_for(lock, kCliDrainAfterExit, [&] { return reads_done; })) child.end_reads();
    });
    std::jthread writer;
    if (input) {
      writer = std::jthread([&child, input] {
        child.write_stdin(*input);
        child.close_stdin();
      });
    }
    {
      std::jthread errors([&] { capture_stream(child, ChildStream::kStderr, r.stderr_text); });
      capture_stream(child, ChildStream::kStdout, r.stdout_text);
    }
    {
      std::lock_guard lock(drain_mu);
      reads_done = true;
    }
    drained.notify_all();
  }
  r.timed_out = child.timed_out();
  std::lock_guard lock(mu_);
  children_.erase(&child);
  r.stopped = stopping_;
  return r;
}

void ExtractionBackends::stop_children() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (ChildProcess* child : children_) child->signal_group(SIGKILL);
}

std::optional<std::string> ExtractionBackends::extract_via_openai_compatible(const std::string& system_prompt,
                                                                             const std::string& user_message,
                                                                             const std::string& provider_instance_id) {
  VendorRequest request;
  try {
    const std::optional<nlohmann::json> instance = provider_instances().get_provider_instance(provider_instance_id);
    if (!instance || !instance->is_object()) return std::nullopt;
    std::string base = backend_json_text(*instance, "base_url");
    if (base.empty()) base = backend_json_text(*instance, "api_base");
    while (!base.empty() && base.back() == '/') base.pop_back();
    request.model = backend_json_text(*instance, "model");
    request.api_key = backend_json_text(*instance, "api_key");
    if (base.empty() || request.model.empty()) return std::nullopt;
    request.base_url = base;
  } catch (const std::exception& e) {
    backends_log()->warn("OpenAI 兼容提取读取 provider 失败: {}", e.what());
    return std::nullopt;
  }
  request.type = "openai";
  request.system = system_prompt;
  request.prompt = user_message;
  request.max_tokens = kHttpMaxTokens;
  request.temperature = kHttpTemperature;
  request.connect_timeout = kHttpConnectTimeout;
  request.total_timeout = kHttpTotalTimeout;
  request.max_answer_bytes = 1024 * 1024;
  const size_t attempts = options_.http_delays.size() + 1;
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    try {
      return extract_md_from_response(call_vendor(request).text);
    } catch (const VendorApiError& e) {
      // The error text never holds the key (the vendor client hides it).
      if (attempt + 1 >= attempts) {
        backends_log()->warn("OpenAI 兼容 API 第 {} 次失败，放弃: {}", attempt + 1, e.what());
        break;
      }
      const auto delay = options_.http_delays[attempt];
      if (e.status() == 429) {
        backends_log()->warn("OpenAI 兼容 API 429，等待 {}s 重试",
                             std::chrono::duration_cast<std::chrono::seconds>(delay).count());
      } else {
        backends_log()->warn("OpenAI 兼容 API 第 {} 次失败: {}", attempt + 1, e.what());
      }
      if (options_.http_wait) options_.http_wait(delay);
      else std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
    } catch (const std::exception& e) {
      backends_log()->warn("OpenAI 兼容 API 调用失败: {}", e.what());
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ExtractionBackends::extract_via_runner(const fs::path& project_dir,
                                                                  const std::string& system_prompt,
                                                                  const std::string& message,
                                                                  const std::optional<std::string>& provider_instance_id,
                                                                  bool soft_output_limit) {
  try {
    const MemoryExtractionHooks* hooks = find_process_object<MemoryExtractionHooks>();
    if (!hooks || !hooks->run_runner) throw std::runtime_error("runner backend not available");
    RunnerReply reply = hooks->run_runner(project_dir, provider_instance_id, system_prompt, message);
    if (reply.use_cli) return extract_via_cli(project_dir, message, soft_output_limit);
    return extract_md_from_response(reply.text);
  } catch (const std::exception& e) {
    backends_log()->warn("Runner 提取失败: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> ExtractionBackends::extract_by_provider(const fs::path& project_dir,
                                                                   const std::optional<std::string>& provider_instance_id,
                                                                   const std::string& system_prompt,
                                                                   const std::string& user_message,
                                                                   const std::string& combined, bool soft_output_limit) {
  if (!provider_instance_id || provider_instance_id->empty()) return extract_via_cli(project_dir, combined, soft_output_limit);
  const std::string type = provider_type_of(provider_instance_id);
  backends_log()->info("memory extraction: provider={} provider_type={}", *provider_instance_id, type);
  if (type == "claude_cli") return extract_via_cli(project_dir, combined, soft_output_limit);
  if (type == "openai" || type == "openai_compatible")
    return extract_via_openai_compatible(system_prompt, user_message, *provider_instance_id);
  return extract_via_runner(project_dir, system_prompt, combined, provider_instance_id, soft_output_limit);
}

ExtractionBackends& extraction_backends() { return process_object<ExtractionBackends>(); }

std::string provider_type_of(const std::optional<std::string>& provider_instance_id) {
  const MemoryExtractionHooks* hooks = find_process_object<MemoryExtractionHooks>();
  if (!hooks || !hooks->provider_type) return "";
  try {
    return hooks->provider_type(provider_instance_id);
  } catch (const std::exception& e) {
    backends_log()->warn("provider type of {} unknown: {}", provider_instance_id.value_or(""), e.what());
    return "";
  }
}

}  // namespace quorvanel::memory_extraction
