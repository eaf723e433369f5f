#include "backend/agents/gemini_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <thread>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/context_error_utils.h"
#include "backend/agents/detail/agent_child_attempt.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/provider_retry.h"
#include "backend/agents/provider_type.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const NamedLogger gemini_runner_log{"gemini_runner"};

constexpr const char* kGeminiNotFoundText =
    "Gemini CLI not found. Please install it first:\n  npm install -g @google/gemini-cli\n  See: "
    "https://github.com/google-gemini/gemini-cli";
constexpr const char* kGeminiEmptyPromptText = "Gemini runner: prompt 不能为空";
constexpr const char* kGeminiAllProvidersExhaustedText = "所有 provider 重试耗尽（含熔断跳过）";
constexpr const char* kGeminiNoInputMarker = "no input provided via stdin";
// The tool's refusal of a "--resume" session it cannot find (one cut before the tool had kept
// it): "Error resuming session: Invalid session identifier ..." on standard error.
constexpr const char* kGeminiResumeRefusedMarker = "error resuming session";

bool gemini_resume_refused(const std::string& detail) {
  return to_lower(detail).find(kGeminiResumeRefusedMarker) != std::string::npos;
}

// The first set text of `keys` (a non-text value as its JSON text).
std::string gemini_first_text(const oj& line, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const oj& value = runner_field(line, key);
    if (value.is_null()) continue;
    std::string text = json_text(value);
    if (!text.empty()) return text;
  }
  return {};
}

int64_t gemini_int(const oj& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const oj& value = runner_field(record, key);
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  }
  return 0;
}

// The result goes to the most recent entry with its id, else (no id, no match) the last.
void gemini_apply_result(oj& list, const std::string& id, const oj& result, const oj& status) {
  if (list.empty()) return;
  oj* target = nullptr;
  if (!id.empty())
    for (auto it = list.rbegin(); it != list.rend() && !target; ++it)
      if (json_text(runner_field(*it, "tool_use_id")) == id || json_text(runner_field(*it, "id")) == id) target = &*it;
  if (!target) target = &list.back();
  (*target)["result"] = result;
  (*target)["status"] = status;
}

// Blanks for "\r", "\n" (real and written as two characters); white space collapsed; trimmed.
std::string gemini_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      ++i;
      c = ' ';
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// A temporary file holding the prompt, removed when the object goes.
class GeminiPromptFile {
 public:
  explicit GeminiPromptFile(const std::string& prompt) {
    std::string pattern = (fs::temp_directory_path() / "quorvanel-gemini-prompt-XXXXXX.txt").string();
    fd_ = ::mkstemps(pattern.data(), 4);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "create prompt file");
    path_ = pattern;
    size_t done = 0;
    while (done < prompt.size()) {
      const ssize_t n = ::write(fd_, prompt.data() + done, prompt.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "write prompt file");
      done += static_cast<size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~GeminiPromptFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  GeminiPromptFile(const GeminiPromptFile&) = delete;
  GeminiPromptFile& operator=(const GeminiPromptFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts of the tool's standard error

std::string _strip_gemini_skill_conflicts(std::string_view input) {
  std::string text(input);
  if (text.find("Skill conflict detected") == std::string::npos) return text;
  static const Pattern stretch(
      "(?is)Skill conflict detected:.*?(?=Skill conflict detected:|Attempt\\s+\\d+\\s+failed|\\bRetrying\\b|Error:|$)");
  for (;;) {
    const std::string lower = to_lower(text);
    bool changed = false;
    for (size_t pos = lower.find("skill conflict detected:"); pos != std::string::npos;
         pos = lower.find("skill conflict detected:", pos + 1)) {
      auto spans = stretch.match_spans_at(text, pos);
      if (!spans || (*spans)[0].end <= (*spans)[0].begin) continue;
      text.erase((*spans)[0].begin, (*spans)[0].end - (*spans)[0].begin);
      changed = true;
      break;
    }
    if (!changed) break;
  }
  return trim(text);
}

std::string _clean_gemini_cli_noise(std::string_view text) {
  std::string kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = _strip_gemini_skill_conflicts(trim(text.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    if (line.find("[DEP0040] DeprecationWarning") != std::string::npos ||
        line.find("Use `node --trace-deprecation") != std::string::npos ||
        line.find("256-color support not detected") != std::string::npos ||
        line.find("terminal with at least 256-color support") != std::string::npos ||
        line.find("recommended for a better vi") != std::string::npos ||
        to_lower(line).find("ripgrep is not available") != std::string::npos ||
        // The tool's notes on its set-up, written on every start whatever the outcome.
        line.rfind("MCP issues detected", 0) == 0 || line.find("is overriding the built-in skill") != std::string::npos ||
        line == "YOLO mode is enabled. All tool calls will be automatically approved.")
      continue;
    if (!kept.empty()) kept += "\n";
    kept += line;
  }
  return trim(kept);
}

std::optional<std::string> _gemini_stderr_status(std::string_view line) {
  const std::string lower = to_lower(line);
  if (trim(lower).empty()) return std::nullopt;
  const bool retry_word = runner_contains_any(lower, {"retrying"});
  const bool attempt_word = runner_contains_any(lower, {"attempt"});
  if (runner_contains_any(lower, {"skill conflict detected"}) && !retry_word && !attempt_word) return std::nullopt;
  const bool network =
      runner_contains_any(lower, {"fetch failed", "failed sending request", "econnreset", "etimedout", "enotfound",
                                  "network"});
  const bool retry_marker = runner_contains_any(lower, {"retrying with backoff", "retrying"});
  const bool attempt_failed = attempt_word && runner_contains_any(lower, {"failed"});
  if (network && (retry_marker || attempt_failed)) return "Gemini 网络请求失败，CLI 正在自动重试";
  if (runner_contains_any(lower, {"retrying with backoff"}) ||
      (attempt_failed && runner_contains_any(lower, {"retry"})))
    return "Gemini 请求失败，CLI 正在自动重试";
  if (network) return "Gemini 网络请求暂时失败，等待 CLI 重试";
  return std::nullopt;
}

oj _gemini_retry_counts(std::string_view line) {
  static const Pattern attempt("(?i)Attempt\\s+(\\d+)\\s+failed(?:\\s+with\\s+status\\s+(\\d{3})\\b)?");
  oj counts = oj::object();
  auto m = attempt.search(line);
  if (!m) return counts;
  int value = 0;
  if (std::from_chars((*m)[1].data(), (*m)[1].data() + (*m)[1].size(), value).ec == std::errc()) counts["attempt"] = value;
  if (!(*m)[2].empty() && std::from_chars((*m)[2].data(), (*m)[2].data() + (*m)[2].size(), value).ec == std::errc())
    counts["error_status"] = value;
  return counts;
}

std::string _compact_gemini_stderr_detail(std::string_view raw) {
  const std::string cleaned = _clean_gemini_cli_noise(raw);
  if (cleaned.empty()) return {};
  const std::string text = gemini_one_line(cleaned);
  const std::string lower = to_lower(text);
  if (runner_contains_any(lower, {"<html", "<title>"})) {
    static const Pattern attempt("(?i)Attempt\\s+\\d+\\s+failed(?:\\s+with\\s+status\\s+\\d+)?");
    static const Pattern retry("(?i)Retrying with backoff");
    static const Pattern title("(?is)<title>(.*?)</title>");
    static const Pattern heading("(?is)<h1>(.*?)</h1>");
    static const Pattern status("(?i)\"status\"\\s*:\\s*\"([^\"]*)\"");
    static const Pattern code("(?i)\"code\"\\s*:\\s*(\\d+)");
    std::vector<std::string> parts;
    if (auto m = attempt.search(text)) parts.push_back((*m)[0]);
    else if (auto c = code.search(text)) parts.push_back("Gemini request failed with status " + (*c)[1]);
    if (auto m = retry.search(text)) parts.push_back((*m)[0]);
    std::string reason;
    if (auto m = title.search(text)) reason = trim((*m)[1]);
    if (reason.empty())
      if (auto m = heading.search(text)) reason = trim((*m)[1]);
    if (reason.empty())
      if (auto m = status.search(text)) reason = trim((*m)[1]);
    if (!reason.empty()) parts.push_back(reason);
    if (!parts.empty()) {
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ". " : "") + parts[i];
      return joined + ".";
    }
  }
  std::string untagged;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') in_tag = true;
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        untagged.push_back(' ');
      }
      continue;
    }
    untagged.push_back(c);
  }
  if (in_tag) untagged.push_back(' ');
  return std::string(utf8_prefix(gemini_one_line(untagged), 1000));
}

namespace {

bool gemini_stack_frame(const std::string& line) {
  return line.rfind("at ", 0) == 0 &&
         runner_contains_any(line, {"(file:", "(node:", "file:///", "node:internal", "<anonymous>"});
}

// The error reports of the tool's standard error: each line that names an error and is no retry
// notice, with the lines of the JSON text it opens (the vendor's error body, written over
// several lines); the frames of the stack traces that follow them are left out.
std::vector<std::string> gemini_error_blocks(const std::deque<std::string>& lines) {
  std::vector<std::string> blocks;
  std::string block;
  int depth = 0;  // brackets the block has opened and not yet closed
  auto flush = [&] {
    if (!block.empty()) blocks.push_back(block);
    block.clear();
    depth = 0;
  };
  for (const auto& line : lines) {
    if (gemini_stack_frame(line) || _gemini_stderr_status(line)) {
      flush();
      continue;
    }
    if (depth <= 0) {
      flush();
      if (to_lower(line).find("error") == std::string::npos) continue;
    }
    block += (block.empty() ? "" : "\n") + line;
    for (char c : line) {
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') --depth;
    }
  }
  flush();
  return blocks;
}

// The line with which the tool refuses its command line ("Not enough arguments following:
// prompt", "Unknown argument: x", ...) when its usage listing follows it; "" otherwise.
std::string gemini_argument_refusal(const std::string& text) {
  if (text.find("Usage: gemini") == std::string::npos) return "";
  for (std::string_view piece : split_views(text, '\n')) {
    const std::string line = trim(std::string(piece));
    if (!line.empty() && line.rfind("Usage: gemini", 0) != 0) return std::string(utf8_prefix(line, 160));
  }
  return "Usage: gemini";
}

}  // namespace

std::pair<std::string, std::string> _classify_gemini_error(std::string_view raw) {
  const std::string text = _clean_gemini_cli_noise(raw);
  const std::string lower = to_lower(text);
  if (is_context_overflow_error(text))
    return {CONTEXT_OVERFLOW_ERROR_TYPE, context_overflow_user_message("Gemini CLI")};
  if (runner_contains_any(lower, {kGeminiNoInputMarker}))
    return {"cli_environment",
            "Gemini CLI 未收到非交互输入。Quorvanel 已自动尝试 --prompt 与 stdin 管道兼容，若仍出现请检查 Gemini CLI "
            "版本或 Windows CLI 安装路径。"};
  // The tool's refusal of its command line comes with its usage listing, which names the trust
  // options too: it is no trust refusal.
  if (const std::string refusal = gemini_argument_refusal(text); !refusal.empty())
    return {"cli_arguments", "Gemini CLI 拒绝了命令行参数: " + refusal};
  if (runner_contains_any(lower, {"not running in a trusted directory", "skip-trust", "trust_workspace"}))
    return {"workspace_not_trusted", "Gemini CLI 工作区未信任，请信任目录或启用自动信任环境变量"};
  if (runner_contains_any(lower, {"quota", "rate limit", "resource_exhausted"}) || contains_status_number(lower, {"429"}))
    return {"rate_limit", "Gemini 配额已耗尽或被限流，请更换 API Key/项目/模型或稍后再试"};
  if (runner_contains_any(lower, {"insufficient", "billing"}) || contains_status_number(lower, {"402"}))
    return {"insufficient_funds", "Gemini API 余额不足，请检查 Google Cloud 账户"};
  // The key phrases, not the word "invalid": a request the vendor refused (INVALID_ARGUMENT) is
  // no bad key.
  if (runner_contains_any(lower, {"api key not valid", "api_key_invalid", "invalid api key", "unauthorized", "api key"}) ||
      contains_status_number(lower, {"401"}))
    return {"invalid_key", "Gemini API Key 无效或已过期"};
  if (const int status = vendor_error_status(text); vendor_status_error_type(status) == "invalid_request")
    return {"invalid_request", invalid_request_message(status, vendor_error_message(text))};
  if (runner_contains_any(lower, {"overloaded", "\"internal\"", "(status: internal)", "\"unavailable\"",
                                  "(status: unavailable)"}) ||
      contains_status_number(lower, {"500", "502", "503", "504"}))
    return {"upstream_error", "Gemini 服务暂时不可用"};
  return {"unknown_error", "Gemini API 错误: " + std::string(utf8_prefix(text, 120))};
}

// ---------------------------------------------------------------------------------------------
// One process of an attempt

struct GeminiAgentRunner::Process {
  Process(GeminiAgentRunner& r, bool interactive, bool emits)
      : runner(r),
        interactive_turn(interactive),
        emit_failures(emits),
        // Nothing of the tool's group outlives its attempt.
        life(r._attempt_child_setup({.group_wait = r.timings.linger_wait,
                                     .reap_wait = r.timings.linger_wait,
                                     .failure_words = "Gemini 终止进程失败"},
                                    *gemini_runner_log())) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { life.close(); }

  // Starts the child; stdin_fd < 0: the null device. Throws GeminiAPIError "cli_error".
  void start(const std::vector<std::string>& argv, const Environment& env, int stdin_fd);
  // Reads the child to its end and settles its exit.
  std::string read_to_end(const std::string& way);

 private:
  void handle_json(const oj& line);
  void handle_plain(const std::string& line);
  std::string add_segment(const std::string& segment);
  void add_usage(const runtime_events::NormalizedUsage& usage, bool emit);
  // One line of standard error: kept, and a retry notice counted (see the file comment);
  // false once the child was ended for retrying too long.
  bool take_stderr_line(const std::string& raw);
  // The exit status once the child ended (-1 when it would not): after a final result of an
  // interactive turn the child gets linger_wait, then SIGTERM, then SIGKILL.
  int wait_for_exit();
  // The kept standard-error lines, once the stream ended or stderr_join_wait passed.
  std::string collected_stderr();
  // Throws the GeminiAPIError of a failed exit (and emits its "error" when emit_failures).
  [[noreturn]] void fail_exit(const std::string& way, int code, const std::string& error_output,
                              const std::string& plain);

  GeminiAgentRunner& runner;
  const bool interactive_turn;
  const bool emit_failures;
  Clock::time_point started_at = Clock::now();
  RunnerMetadata meta;
  std::string currency = "USD";

  RunTotals totals;
  std::string final_text;
  std::string plain_output;
  std::vector<std::string> error_messages;
  bool final_result = false;
  bool stopped_by_request = false;
  // The tool sent a failed request again itself (its retry notices on stderr), or it was ended
  // for retrying too long: its failure is not retried by starting it again.
  std::atomic<bool> tool_retried{false};

  // The retry watchdog's state (the reader's own).
  int notices = 0;
  std::optional<Clock::time_point> first_notice, last_shown_at;
  std::string last_status, last_detail;

  std::mutex err_mu;
  std::deque<std::string> stderr_lines;  // guarded by err_mu
  AgentChildAttempt life;
};

void GeminiAgentRunner::Process::start(const std::vector<std::string>& argv, const Environment& env, int stdin_fd) {
  ChildOptions options = runner_child_options(runner.project_dir_, env);
  if (stdin_fd >= 0) {
    options.stdin_mode = Stdio::kDescriptor;
    options.stdin_fd = stdin_fd;
  } else {
    options.stdin_mode = Stdio::kNull;
  }
  try {
    life.start(argv, options);
  } catch (const std::exception& e) {
    throw GeminiAPIError("cli_error", std::string("Gemini CLI 启动失败: ") + e.what(), "");
  }
  started_at = Clock::now();
  life.read_errors([this](const std::string& raw) { return take_stderr_line(raw); },
                   "gemini-stderr-" + std::to_string(life.pid()));
}

bool GeminiAgentRunner::Process::take_stderr_line(const std::string& raw) {
  const std::string line = _clean_gemini_cli_noise(trim(raw));
  if (line.empty()) return true;
  {
    std::lock_guard lock(err_mu);
    stderr_lines.push_back(line);
    while (stderr_lines.size() > GEMINI_STDERR_KEEP_LINES) stderr_lines.pop_front();
  }
  const std::optional<std::string> status = _gemini_stderr_status(line);
  if (!status) {
    gemini_runner_log()->debug("Gemini stderr: {}", std::string(utf8_prefix(line, 300)));
    return true;
  }
  const Clock::time_point now = runner.timings.now();
  tool_retried = true;
  ++notices;
  if (!first_notice) first_notice = now;
  const double span = std::chrono::duration<double>(now - *first_notice).count();
  if (notices >= GEMINI_STDERR_RETRY_KILL_THRESHOLD) {
    gemini_runner_log()->error("Gemini CLI 连续重试 {} 次（{:.0f}s），主动终止进程", notices, span);
    oj data = oj::object();
    data["subtype"] = "error";
    data["status"] = "Gemini 服务持续不可用，已终止请求";
    data["detail"] = "连续 " + std::to_string(notices) + " 次重试失败，请稍后再试或检查网络";
    data["source"] = "gemini_stderr";
    runner._emit("system_message", std::move(data));
    life.child()->signal_group(SIGTERM);
    return false;
  }
  const std::string detail = _compact_gemini_stderr_detail(line);
  if (last_shown_at && *status == last_status && detail == last_detail &&
      now - *last_shown_at < GEMINI_STATUS_DEDUP_WINDOW)
    return true;
  last_status = *status;
  last_detail = detail;
  last_shown_at = now;
  gemini_runner_log()->warn("{}: {}", *status, detail);
  oj data = oj::object();
  data["subtype"] = "status";
  data["status"] = *status;
  data["detail"] = detail;
  data["source"] = "gemini_stderr";
  runner_merge(data, _gemini_retry_counts(line));
  runner._emit("system_message", std::move(data));
  return true;
}

std::string GeminiAgentRunner::Process::add_segment(const std::string& segment) {
  bool kept = true;  // a full text keeps what it has; the segment is still emitted
  return runner._add_reply_segment(segment, final_text, GEMINI_MAX_TEXT_BYTES, kept);
}

void GeminiAgentRunner::Process::handle_plain(const std::string& line) {
  runner._emit("agent_text", oj{{"text", line}});
  runner._add_plain_line(line, plain_output, GEMINI_MAX_TEXT_BYTES);
}

void GeminiAgentRunner::Process::add_usage(const runtime_events::NormalizedUsage& usage, bool emit) {
  runner._count_usage(totals, usage);
  if (!emit) return;
  oj data = runtime_events::to_emit_data(usage);
  data["cache_creation_tokens"] = 0;
  data["cost_usd"] = 0;
  data["session_id"] = runner.session_id().value_or("");
  runner._emit_turn_usage(std::move(data), currency, meta);
}

void GeminiAgentRunner::Process::handle_json(const oj& line) {
  const std::string type = text_field(line, "type");
  if (type == "error") {
    const std::string message = gemini_first_text(line, {"message", "error"});
    if (!message.empty() && error_messages.size() < GEMINI_STDERR_KEEP_LINES) error_messages.push_back(message);
  }
  gemini_runner_log()->info("Gemini JSON 事件 type={} keys=[{}]: {}", type, runner_json_keys(line),
                            std::string(utf8_prefix(dump_line(line), 300)));
  const auto& adapter = runner.adapter_;
  if (type == "init") {
    const std::string id = gemini_first_text(line, {"session_id", "thread_id"});
    runner._note_turn_session(id);
  } else if (type == "message") {
    const std::string role = to_lower(text_field(line, "role"));
    if (role == "user" || role == "human") return;
    const std::string segment = gemini_first_text(line, {"content", "text"});
    if (segment.empty()) return;
    runner._note_reply_segment(segment);
    runner._emit("agent_text", oj{{"text", add_segment(segment)}});
  } else if (type == "tool_use") {
    auto call = adapter.normalize_tool_call(line);
    if (!call) return;
    oj data = runtime_events::to_emit_data(*call);
    runner._add_tool_call(data, true, GEMINI_MAX_TOOL_CALL_ENTRIES);
    runner._emit("tool_call", std::move(data));
  } else if (type == "tool_result") {
    auto result = adapter.normalize_tool_result(line);
    if (!result) return;
    oj data = runtime_events::to_emit_data(*result);
    const std::string id = json_text(runner_field(data, "tool_use_id"));
    {
      std::lock_guard lock(runner.turn_mu_);
      gemini_apply_result(runner.turn_tool_calls_, id, runner_field(data, "result"), runner_field(data, "status"));
      gemini_apply_result(runner.session_tool_calls_, id, runner_field(data, "result"), runner_field(data, "status"));
    }
    runner._emit("tool_result", std::move(data));
  } else if (type == "usage") {
    runner._clear_plan_question_mark();
    if (auto usage = adapter.normalize_usage(line)) add_usage(*usage, true);
  } else if (type == "turn_complete") {
    runner._clear_plan_question_mark();
    if (const oj& usage = runner_field(line, "usage"); usage.is_object())
      if (auto normalized = adapter.normalize_usage(usage)) add_usage(*normalized, true);
  } else if (type == "result") {
    const std::string content = gemini_first_text(line, {"content", "text"});
    if (!content.empty()) {
      {
        std::lock_guard lock(runner.turn_mu_);
        if (content.size() > runner.turn_text_.size() && content.size() <= GEMINI_MAX_TEXT_BYTES)
          runner.turn_text_ = content;
      }
      runner_append_capped(final_text, content, GEMINI_MAX_TEXT_BYTES);
    }
    if (interactive_turn) final_result = true;
    const oj& stats = runner_field(line, "stats");
    const int64_t input = gemini_int(stats, {"input_tokens", "input"});
    const int64_t output = gemini_int(stats, {"output_tokens", "output"});
    if (input != 0 || output != 0) {
      totals.input += input;
      totals.output += output;
      {
        std::lock_guard lock(runner.state_mu_);
        runner.tokens_used_ += input + output;
      }
      ++totals.num_turns;
    }
  } else if (type == "error") {
    if (!emit_failures) return;
    runner._emit("error", oj{{"message", gemini_first_text(line, {"message", "error"})}});
  }
}

std::string GeminiAgentRunner::Process::read_to_end(const std::string& way) {
  meta = runner._get_metadata();
  currency = runner_currency(meta.model, *gemini_runner_log());
  const std::shared_ptr<ChildProcess>& child = life.child();
  const AgentReadEnd end = read_agent_output(*child, {
      .log = *gemini_runner_log(),
      .too_long_name = "Gemini",
      .json_tool = "Gemini",
      // A leftover of the tool's group may keep the pipe open after the tool itself exited.
      .drain_after_exit = runner.timings.stderr_join_wait,
      .stop_requested = [this] { return runner.should_stop(); },
      .on_json =
          [this](oj& line) {
            handle_json(line);
            return !(interactive_turn && final_result);
          },
      .on_text =
          [this](const std::string& line) {
            handle_plain(line);
            return !(interactive_turn && final_result);
          },
  });
  if (end == AgentReadEnd::kStopped) {
    gemini_runner_log()->info("收到停止请求，结束 Gemini CLI 进程树 (pid={})", life.pid());
    end_agent_tree(child, "gemini");
    stopped_by_request = true;
  } else if (end == AgentReadEnd::kByLine) {
    gemini_runner_log()->info("Gemini 已收到最终 result，提前结束本轮等待进程退出");
  }

  const int code = wait_for_exit();
  const std::string error_output = collected_stderr();

  if (runner._turn_cancelled()) {
    // A cancelled interactive turn produces nothing after the cancel, whatever the exit.
    gemini_runner_log()->info("Gemini 交互轮已取消: returncode={}", code);
    return final_text;
  }
  if (code != 0) {
    const std::string plain = trim(plain_output);
    if (stopped_by_request || runner.should_stop()) {
      gemini_runner_log()->info("Gemini CLI 因停止请求结束: returncode={}", code);
    } else if (interactive_turn && final_result && (!final_text.empty() || !plain.empty())) {
      gemini_runner_log()->info("Gemini 交互轮已产出最终结果，但进程返回非 0={}，忽略该退出码", code);
    } else {
      fail_exit(way, code, error_output, plain);
    }
  }

  if (final_text.empty()) final_text = trim(plain_output);
  oj stats = runner._settle_run_stats(totals, meta.model, currency, started_at);
  stats["usage_status"] = totals.input + totals.output + totals.cache_read > 0 ? "available" : "unavailable";
  runner_merge(stats, meta.to_json());
  runner._emit("agent_stats", std::move(stats));
  if (!interactive_turn) runner._emit_run_result(final_text, meta);
  return final_text;
}

int GeminiAgentRunner::Process::wait_for_exit() {
  ChildProcess* child = life.child().get();
  std::optional<int> code;
  if (interactive_turn && final_result) {
    code = child->wait_for(runner.timings.linger_wait);
    if (!code) {
      gemini_runner_log()->warn("Gemini result 已到达但进程未退出，终止以完成本轮");
      child->signal_group(SIGTERM);
      code = child->wait_for(runner.timings.linger_wait);
      if (!code) {
        child->signal_group(SIGKILL);
        code = child->wait_for(runner.timings.linger_wait);
      }
    }
  } else {
    code = child->wait_for(std::chrono::hours(24 * 365));
  }
  return code.value_or(-1);
}

std::string GeminiAgentRunner::Process::collected_stderr() {
  life.errors().finish(runner.timings.stderr_join_wait);
  std::string error_output;
  std::lock_guard lock(err_mu);
  for (const auto& l : stderr_lines) error_output += (error_output.empty() ? "" : "\n") + l;
  return trim(error_output);
}

void GeminiAgentRunner::Process::fail_exit(const std::string& way, int code, const std::string& error_output,
                                           const std::string& plain) {
  // The lines of the error: the tool's error messages and its error lines on standard
  // error, each once; the whole error output (and plain output) only when none is there.
  std::vector<std::string> parts;
  auto add_part = [&parts](const std::string& line) {
    if (!line.empty() && std::find(parts.begin(), parts.end(), line) == parts.end()) parts.push_back(line);
  };
  for (const auto& message : error_messages) add_part(trim(message));
  {
    std::lock_guard lock(err_mu);
    for (const auto& block : gemini_error_blocks(stderr_lines)) add_part(block);
  }
  if (parts.empty())
    for (const std::string& piece : {std::cref(error_output), std::cref(plain)}) add_part(piece);
  std::string detail;
  for (const auto& part : parts) detail += (detail.empty() ? "" : "\n") + part;
  if (detail.empty()) detail = "Gemini CLI 返回非 0 状态";
  gemini_runner_log()->warn("Gemini CLI 失败 (way={}, code={}): {}", way, code, std::string(utf8_prefix(detail, 300)));
  auto [error_type, message] = _classify_gemini_error(detail);
  // A refused resume is left to _run_once, which starts a new session instead.
  if (emit_failures && !gemini_resume_refused(detail)) runner._emit_attempt_failure(error_type, message, detail);
  throw GeminiAPIError(error_type, message, detail, 0, tool_retried);
}

// ---------------------------------------------------------------------------------------------
// The runner

GeminiAgentRunner::GeminiAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event,
                                     StopCallback should_stop, std::shared_ptr<RunState> project_state,
                                     std::string agent_type, std::optional<std::string> provider_instance_id,
                                     std::vector<std::string> fallback_provider_ids)
    : SimulatedInteractiveRunner(std::move(project_dir), std::move(on_event), std::move(should_stop),
                                 std::move(project_state), std::move(agent_type), std::move(provider_instance_id),
                                 std::move(fallback_provider_ids), "gemini") {}

GeminiAgentRunner::~GeminiAgentRunner() {
  _shut_down_interactive();
  _kill_process_tree();
}

std::string GeminiAgentRunner::_find_cli() const {
  if (auto path = find_gemini_cli()) return *path;
  throw CLINotFoundError(kGeminiNotFoundText);
}

GeminiProviderSettings GeminiAgentRunner::_provider_settings() const {
  GeminiProviderSettings settings;
  _read_tool_settings(settings, *gemini_runner_log(), "Gemini");
  return settings;
}

RunnerMetadata GeminiAgentRunner::_get_metadata() const { return _tool_metadata(_provider_settings()); }

std::vector<std::string> GeminiAgentRunner::_build_gemini_args(const std::string& cli, const std::string& prompt,
                                                               bool prompt_by_option, bool skip_permissions) const {
  std::vector<std::string> argv = {cli};
  // One element, so that a prompt starting with "-" (a skill's front matter "---") is the
  // option's value and not read as a further option.
  if (prompt_by_option) argv.push_back("--prompt=" + prompt);
  argv.insert(argv.end(), {"--output-format", "stream-json"});
  if (auto session = session_id(); session && !session->empty()) argv.insert(argv.end(), {"--resume", *session});
  if (skip_permissions) argv.insert(argv.end(), {"--approval-mode", "yolo"});
  if (const std::string model = _provider_settings().model; !model.empty()) argv.insert(argv.end(), {"-m", model});
  return argv;
}

Environment GeminiAgentRunner::_build_cli_env(const std::string& cli_path) const {
  Environment env =
      runner_tool_env(cli_path, runner_project_id(project_dir_, *gemini_runner_log()), window_id());
  env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  env["NODE_NO_WARNINGS"] = "1";
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  const GeminiProviderSettings settings = _provider_settings();
  if (!settings.api_key.empty()) env["GEMINI_API_KEY"] = settings.api_key;
  if (!settings.base_url.empty()) env["GOOGLE_GEMINI_BASE_URL"] = settings.base_url;
  inject_tap_proxy_env(env);
  return env;
}

std::string GeminiAgentRunner::_to_text(const oj& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return content.is_null() ? std::string() : dump_line(content);
  std::vector<std::string> pieces;
  for (const auto& item : content) {
    if (item.is_string()) {
      pieces.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      const std::string type = text_field(item, "type");
      if (type == "text") pieces.push_back(json_text(runner_field(item, "text")));
      else if (type == "image") pieces.push_back("[图片]");
    }
  }
  if (pieces.empty()) return dump_line(content);
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i ? "\n" : "") + pieces[i];
  return text;
}

std::string GeminiAgentRunner::_run_once(const std::string& prompt, bool skip_permissions, bool interactive_turn,
                                         const std::function<std::string()>& fresh_prompt) {
  const std::optional<std::string> resumed = session_id();
  try {
    return _run_child(prompt, skip_permissions, interactive_turn);
  } catch (const GeminiAPIError& e) {
    if (!gemini_resume_refused(e.detail)) throw;
    if (!resumed || resumed->empty() || _turn_cancelled()) {
      _emit_attempt_failure(e.error_type, e.message(), e.detail);
      throw;
    }
    gemini_runner_log()->warn("Gemini CLI 无法恢复会话 {}，改用新会话: {}", *resumed,
                              std::string(utf8_prefix(e.detail, 300)));
  }
  set_session_id(std::nullopt);
  return _run_child(fresh_prompt ? fresh_prompt() : prompt, skip_permissions, interactive_turn);
}

std::string GeminiAgentRunner::_run_child(const std::string& prompt, bool skip_permissions, bool interactive_turn) {
  // A cancelled interactive turn starts no further child.
  if (_turn_cancelled()) throw InteractiveTurnCancelled();
  if (trim(prompt).empty()) throw InvalidInputError(kGeminiEmptyPromptText);
  const std::string cli = _find_cli();
  const Environment env = _build_cli_env(cli);
  if (!interactive_turn) _emit_tool_start(_provider_settings());
  const auto by_stdin = [&]() {
    GeminiPromptFile file(prompt);
    Process process(*this, interactive_turn, true);
    process.start(_build_gemini_args(cli, prompt, false, skip_permissions), env, file.fd());
    return process.read_to_end("stdin");
  };
  // A long prompt would not fit into one argument (and would be visible in the process list);
  // an argument ends at a NUL byte, so a prompt holding one would reach the tool cut there.
  if (prompt.size() > GEMINI_PROMPT_ARG_MAX_BYTES || prompt.find('\0') != std::string::npos) return by_stdin();
  try {
    Process process(*this, interactive_turn, false);
    process.start(_build_gemini_args(cli, prompt, true, skip_permissions), env, -1);
    return process.read_to_end("--prompt");
  } catch (const GeminiAPIError& e) {
    if (to_lower(e.detail).find(kGeminiNoInputMarker) == std::string::npos) {
      if (!gemini_resume_refused(e.detail)) _emit_attempt_failure(e.error_type, e.message(), e.detail);
      throw;
    }
  }
  // Nor a second way of passing the prompt.
  if (_turn_cancelled()) throw InteractiveTurnCancelled();
  gemini_runner_log()->warn("Gemini CLI --prompt 未收到输入，改用 stdin 管道重试: cwd={}", project_dir_.string());
  oj retry = oj::object();
  retry["error_type"] = "cli_environment";
  retry["message"] = "Gemini CLI --prompt 未收到输入，正在改用 stdin 管道重试";
  retry["attempt"] = 1;
  retry["max_retries"] = 1;
  retry["retry_in"] = 0;
  _emit("api_retry", std::move(retry));
  return by_stdin();
}

std::string GeminiAgentRunner::run_content(const oj& system_prompt, const oj& user_message, const RunOptions& options,
                                           const std::string& prompt) {
  std::string text;
  if (!prompt.empty()) {
    text = prompt;
  } else {
    text = runner_join_prompt(_to_text(system_prompt), _to_text(user_message));
  }
  if (trim(text).empty()) throw InvalidInputError(kGeminiEmptyPromptText);
  _find_cli();

  return _run_over_providers<GeminiAPIError>({
      .log = *gemini_runner_log(),
      .queue = [this] { return _provider_queue(); },
      .cross_type_refusal = [this](const std::string& provider) -> std::optional<std::string> {
        if (_resolve_provider_type(provider) == "gemini") return std::nullopt;
        return "Fallback 到非 gemini 类型 provider " + provider + "，需要外层处理";
      },
      // A read-only run gets no automatic approvals: the tool then refuses what would change
      // the project or run a command.
      .attempt = [&] { return _run_once(text, options.skip_permissions && !run_is_read_only(options), false); },
      .wait = [this](const GeminiAPIError& error, int retry) { return wait_for_retry(error, retry); },
      .exhausted_text = kGeminiAllProvidersExhaustedText,
  });
}

bool GeminiAgentRunner::wait_for_retry(const GeminiAPIError& error, int retry) {
  return _wait_for_api_retry(error, retry, timings.retry_delay_unit, *gemini_runner_log(), [&](int delay) {
    gemini_runner_log()->warn("Gemini API 错误（{}），{}s 后重试 ({}/{})", error.error_type, delay, retry + 1,
                              MAX_API_RETRIES);
  });
}

void GeminiAgentRunner::signal_child_group(int signal) { _signal_child(signal, *gemini_runner_log(), "Gemini"); }

void GeminiAgentRunner::stop() {
  const std::shared_ptr<ChildProcess> child = _current_child();
  if (!child || !child->running()) return;
  // The whole tree: the tools the child started go with it, whatever group they moved to.
  _end_child_tree("gemini");
  const auto deadline = Clock::now() + timings.linger_wait;
  while (child->running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  signal_child_group(SIGKILL);
}


// ---- The simulated interactive session ----

std::string GeminiAgentRunner::_interactive_turn_prompt(const std::string& system_prompt,
                                                        const std::string& history) const {
  return history.empty() ? system_prompt : system_prompt + "\n" + history;
}

std::string GeminiAgentRunner::_run_interactive_turn(const std::string& prompt, const oj& message,
                                                     const InteractiveOptions& options) {
  // One attempt: no retries, breaker or fallback in a chat turn. A new session in place of a
  // refused one gets the window's conversation, which the lost session held.
  const std::string text = _to_text(message);
  return _run_once(runner_join_prompt(prompt, text),
                   options.skip_permissions && !tools_are_read_only(options.allowed_tools), /*interactive_turn=*/true,
                   [this, &prompt, &text] { return runner_join_prompt(_inject_history_into_system_prompt(prompt, text), text); });
}


}  // namespace quorvanel
