/*
 * Runs the CLI once with a JSON schema and turns what it prints into one JSON object plus a cost
 * record. _run_cli_json_schema serializes the schema, then structured_child_run reads the child's
 * stdout while other threads feed stdin, collect stderr and poll for a stop. structured_settle
 * decides whether the parsed messages stand or only raw text is left. Raw text goes to
 * _extract_json_via_llm, which asks the vendor API for the object; otherwise the first result
 * message supplies output and cost. A stop surfaces as StructuredCallCancelled, and
 * run_cli_json_schema moves the blocking work off the coroutine's thread.
 */
#include "backend/agents/structured_cli_call.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/detail/cli_attempt_threads.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger structured_log{"structured_cli_call"};

constexpr size_t kStructuredJsonDepth = 256;
// Bounds how much of the raw text's start goes into the extraction prompt; what lies beyond it
// never reaches the model.
constexpr size_t kFallbackRawChars = 8000;

// Looked up anew on each use and possibly null, so callers test both the pointer and the hook they
// want.
const StructuredCallHooks* structured_hooks() { return find_process_object<StructuredCallHooks>(); }

// Progress is best effort: without a listener or a hook nothing happens, and a std::exception from
// the hook is only logged. This matters on the watchdog thread too, where an escaping exception
// would terminate the process.
void structured_emit_log(const StructuredCallOptions& o, const std::string& level, const std::string& message,
                         const oj& data = oj::object()) {
  if (!o.on_event) return;
  const StructuredCallHooks* hooks = structured_hooks();
  if (!hooks || !hooks->emit_log) return;
  try {
    hooks->emit_log(o.on_event, level, message, data);
  } catch (const std::exception& e) {
    structured_log()->debug("progress line not delivered: {}", e.what());
  }
}

void structured_emit_message(const StructuredCallOptions& o, const oj& message) {
  if (!o.on_event) return;
  const StructuredCallHooks* hooks = structured_hooks();
  if (!hooks || !hooks->emit_messages) return;
  try {
    // The hook takes a list of messages, so the single one is wrapped in a one-element array.
    hooks->emit_messages(oj::array({message}), o.on_event);
  } catch (const std::exception& e) {
    structured_log()->debug("output message not delivered: {}", e.what());
  }
}

// A should_stop that throws counts as a stop, so a broken check ends the call instead of leaving
// it without a way to cancel. The run's thread and the watchdog's both call this, so the callback
// must bear concurrent calls.
bool structured_stop_asked(const StructuredCallOptions& o) {
  if (!o.should_stop) return false;
  try {
    return o.should_stop();
  } catch (const std::exception& e) {
    structured_log()->warn("stop check failed, taken as stop: {}", e.what());
    return true;
  }
}

// Fractions are cut toward zero (12.9 gives 12), and anything that is not a number, null included,
// counts as 0.
int64_t structured_int(const oj& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  return 0;
}

double structured_number(const oj& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A missing key or a non-object gives a reference to one shared null, so lookups can be chained
// without checks in between. A found value is a reference into `object` and must not outlive it.
const oj& structured_field(const oj& object, const char* key) {
  static const oj null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// What the child run ended with: the output messages, or the text for the fallback.
struct StructuredOutcome {
  oj messages = oj::array();
  // When set, it takes precedence: the caller goes to the fallback even if `messages` is filled as
  // well.
  std::optional<std::string> raw_text;
};

// The watchdog of one run: the stop check while the tool is silent and a heartbeat line.
class StructuredWatchdog {
 public:
  StructuredWatchdog(const StructuredCallOptions& options, ChildProcess& child, std::chrono::steady_clock::time_point start)
      : options_(options), child_(child), start_(start) {}
  ~StructuredWatchdog() { finish(); }

  // To be called once per object: assigning to a thread that is still joinable would terminate the
  // process.
  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  void finish() {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the loop's test and
      // its sleep, which would make the join last up to a whole interval.
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    // The joinable test makes finish repeatable; the run calls it explicitly and the destructor
    // calls it again.
    if (thread_.joinable()) thread_.join();
  }
  bool cancelled() const { return cancelled_.load(); }

 private:
  void loop() {
    int waits = 0;
    for (;;) {
      // Asked before the first sleep, so a stop that is already pending acts at once. A child that
      // has exited is not signalled.
      if (structured_stop_asked(options_) && child_.running()) {
        structured_log()->info("structured call stopped, terminating pid {}", child_.pid());
        structured_emit_log(options_, "warning", "AI 结构化 CLI 正在取消", oj{{"pid", child_.pid()}});
        // Marked before the signal goes out, so the run's loops can already see the cancel while
        // the child is dying. This thread sends only SIGTERM; the run's thread does the full
        // ending and the reaping.
        cancelled_ = true;
        child_.signal_group(SIGTERM);
        return;
      }
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, options_.watchdog_interval, [this] { return finished_; })) return;
      // Released before the progress hook runs, so that no callback executes while mu_ is held.
      lock.unlock();
      // Only full intervals count, and every fifth gives a line: with an interval of 2 s that is
      // about every 10 s.
      if (++waits % 5 == 0 && child_.running()) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
        structured_emit_log(options_, "info", "AI 结构化 CLI 仍在执行",
                            oj{{"pid", child_.pid()}, {"elapsed_seconds", elapsed}});
      }
    }
  }

  // Both references are borrowed. structured_child_run declares the watchdog after the child, so
  // the watchdog is destroyed, and its thread joined, first.
  const StructuredCallOptions& options_;
  ChildProcess& child_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// Ends the child with everything it started (SIGTERM, SIGKILL after the grace, whatever group
// a command moved to) and reaps it.
void structured_end_child(ChildProcess& child, const StructuredCallOptions& o) {
  if (child.running()) {
    if (!end_agent_tree_and_wait(child, "claude", o.kill_grace)) child.kill_group();
    child.wait_for(o.kill_grace);
  }
  // Runs even when the child has already exited, because commands it started may still be alive in
  // its group.
  runner_kill_group_within(child, std::chrono::milliseconds(500));
  child.end_reads();
}

// The command line of a structured call. The settings file and the prompt file it names
// (both private, 0600) live in `settings_file` and `prompt_file` until the run ends.
std::vector<std::string> structured_args(CLIAgentRunner& runner, const std::string& cli,
                                         const std::string& system_prompt, const std::string& schema_text,
                                         const StructuredCallOptions& o,
                                         std::unique_ptr<CliSettingsFile>& settings_file,
                                         std::unique_ptr<CliSettingsFile>& prompt_file) {
  std::vector<std::string> argv = {cli, "--print", "--output-format", "stream-json", "--json-schema", schema_text};
  // The two modes exclude each other: a read-only call names the tools that are denied, any other
  // call skips the permission prompts. The settings built below follow the same flag.
  if (o.read_only) argv.insert(argv.end(), {"--verbose", "--disallowedTools", READ_ONLY_DISALLOWED_TOOLS});
  else argv.insert(argv.end(), {"--dangerously-skip-permissions", "--verbose"});
  // The settings and the session's MCP servers, as every claude session gets them.
  runner.add_session_file_args(argv, runner._build_platform_settings_json(!o.read_only), settings_file);
  if (!system_prompt.empty()) {
    // Operating systems bound the length of a command-line argument, so a longer prompt is passed
    // as a file path. A prompt of exactly the limit still goes inline, and an empty one adds no
    // option at all.
    if (system_prompt.size() <= STRUCTURED_CALL_ARG_LIMIT) {
      argv.insert(argv.end(), {"--system-prompt", system_prompt});
    } else {
      prompt_file = std::make_unique<CliSettingsFile>(system_prompt);
      argv.insert(argv.end(), {"--system-prompt-file", prompt_file->path().string()});
    }
  }
  return argv;
}

// The outcome of a call whose child exited with `exit_code`: its messages, else its raw text.
// A failed exit passes only with a good result line or an assistant text to extract.
StructuredOutcome structured_settle(StructuredOutcome outcome, const std::string& raw, int exit_code,
                                    const std::string& error_output) {
  // No JSON object was kept. The exit code plays no part here: even a failed run with non-blank
  // output goes to the extraction, and only blank output is an error.
  if (outcome.messages.empty()) {
    if (!trim(raw).empty()) {
      structured_log()->warn("structured call printed no JSON (exit {}): {}", exit_code, utf8_prefix(raw, 500));
      outcome.raw_text = raw;
      return outcome;
    }
    throw std::runtime_error("CLI 无输出 (exit " + std::to_string(exit_code) + "): " +
                             std::string(utf8_prefix(error_output, 500)));
  }
  // A clean exit passes the messages on without looking for a result line; _run_cli_json_schema
  // does that and throws when there is none.
  if (exit_code == 0) return outcome;
  for (const auto& message : outcome.messages) {
    // Only the first result line decides. With exit code 1, `is_error` false makes the run a
    // success, while true, a missing key or a non-boolean leads on to the text extraction.
    if (structured_field(message, "type") != "result") continue;
    const oj& is_error = structured_field(message, "is_error");
    if (is_error.is_boolean() && !is_error.get<bool>()) {
      structured_log()->warn("structured call exited {} with a good result, taken as success", exit_code);
      return outcome;
    }
    structured_log()->warn("structured call failed: {}", utf8_prefix(message.dump(), 500));
    break;
  }
  std::string text = _extract_assistant_text(outcome.messages);
  if (!text.empty()) {
    outcome.raw_text = std::move(text);
    return outcome;
  }
  throw std::runtime_error("CLI 失败且无可提取内容 (exit " + std::to_string(exit_code) + ")");
}

StructuredOutcome structured_child_run(const fs::path& project_dir, const std::string& system_prompt,
                                       const std::string& user_message, const std::string& schema_text,
                                       const StructuredCallOptions& o) {
  // This runner only supplies the CLI path, the settings and the environment; the process itself
  // is started and read below.
  CLIAgentRunner runner(project_dir, {}, {}, {}, "structured_output", o.provider_instance_id);
  const std::string cli = runner._find_cli();
  std::unique_ptr<CliSettingsFile> settings_file;
  std::unique_ptr<CliSettingsFile> prompt_file;
  const std::vector<std::string> argv =
      structured_args(runner, cli, system_prompt, schema_text, o, settings_file, prompt_file);
  const Environment env = runner._build_cli_env(cli);
  ChildOptions child_options = runner_child_options(project_dir, env);
  // The user message travels through stdin, so the argument limit does not apply to it.
  child_options.stdin_mode = Stdio::kPipe;

  structured_emit_log(o, "info", "AI 结构化调用开始");
  const auto started = std::chrono::steady_clock::now();
  // Counted from before the process starts, so start-up time uses up part of the timeout.
  const auto deadline = started + o.timeout;
  ChildProcess child(argv, child_options);
  structured_emit_log(o, "info", "AI 结构化 CLI 已启动", oj{{"pid", child.pid()}});

  // The input goes from a thread of its own: a message larger than the pipe never waits for a
  // reader that is itself waiting for us.
  std::thread writer([&child, &user_message] {
    if (!user_message.empty()) child.write_stdin(user_message);
    // Closed even when there was no message, because a tool that reads stdin to its end would
    // otherwise wait forever.
    child.close_stdin();
  });
  StructuredWatchdog watchdog(o, child, started);
  watchdog.start();
  CliStderrCollector stderr_reader;
  // Stderr is drained alongside stdout; a child that filled an unread stderr pipe would block and
  // stop printing its messages.
  stderr_reader.start(child);

  auto finish_threads = [&] {
    watchdog.finish();
    if (writer.joinable()) writer.join();
  };

  StructuredOutcome outcome;
  std::string raw;
  bool timed_out = false;
  bool cancelled = false;
  try {
    std::string line;
    for (;;) {
      if (structured_stop_asked(o) || watchdog.cancelled()) {
        cancelled = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      // The short timeout bounds how long a silent child can delay the stop and deadline checks at
      // the top of the loop.
      const ReadStatus status = child.read_line(ChildStream::kStdout, line, std::chrono::milliseconds(250));
      if (status == ReadStatus::kTimeout) continue;
      if (status == ReadStatus::kEof) break;
      std::string trimmed = trim(line);
      if (trimmed.empty()) continue;
      // A line that would reach the limit is left out whole, yet a later shorter one may still
      // fit: with a limit of 100 and 60 bytes held, a line of 50 is skipped and one of 30 is
      // added.
      if (raw.size() + trimmed.size() < STRUCTURED_CALL_MAX_RAW_BYTES) raw += (raw.empty() ? "" : "\n") + trimmed;
      if (status == ReadStatus::kTooLong) continue;  // a cut line is no JSON
      // The first parse applies the nesting bound and rejects anything but an object; only then is
      // the line parsed again into the ordered type.
      auto parsed = parse_json(trimmed, kStructuredJsonDepth);
      if (!parsed || !parsed->is_object()) continue;
      oj message = oj::parse(trimmed, nullptr, false);  // ordered: modelUsage keeps its order
      if (message.is_discarded()) continue;
      // Past the cap a message is still shown to the listener, but it is no longer kept for
      // settling the outcome.
      if (outcome.messages.size() < STRUCTURED_CALL_MAX_MESSAGES) outcome.messages.push_back(message);
      structured_emit_message(o, message);
    }
    // The output ended: the tool exits, or the rest of the time is its to use.
    while (!cancelled && !timed_out && child.running()) {
      if (structured_stop_asked(o) || watchdog.cancelled()) cancelled = true;
      else if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
      else child.wait_for(std::chrono::milliseconds(250));
    }
  } catch (...) {
    // The child must end before the threads are joined: the writer may be blocked on a full stdin
    // pipe that nobody reads. Leaving without the join would destroy a joinable thread and
    // terminate the process.
    structured_end_child(child, o);
    finish_threads();
    throw;
  }
  // Without this the wait below would block on a child that is still working. After a normal end
  // the loop above has already seen the child exit.
  if (cancelled || timed_out) structured_end_child(child, o);
  const int exit_code = child.wait();
  finish_threads();
  const std::string error_output = stderr_reader.collected(std::chrono::seconds(1));

  // Asked once more, so a stop that arrived after the last loop pass discards even a finished
  // result. A cancel also wins over a timeout.
  if (cancelled || structured_stop_asked(o)) throw StructuredCallCancelled();
  if (timed_out) {
    // Rounds up to whole seconds: 1500 ms is reported as 2, 2000 ms also as 2.
    const auto seconds = (o.timeout.count() + 999) / 1000;
    structured_log()->error("structured call timed out after {} s", seconds);
    throw std::runtime_error("AI 结构化调用超时 (" + std::to_string(seconds) + " 秒)");
  }
  return structured_settle(std::move(outcome), raw, exit_code, error_output);
}

// Sleeps in slices of at most 200 ms so that a stop is noticed soon. It returns early without
// reporting why; the caller's next attempt checks the stop itself.
void structured_default_wait(const StructuredCallOptions& o, std::chrono::milliseconds delay) {
  const auto end = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < end) {
    if (structured_stop_asked(o)) return;
    // The cast drops fractions of a millisecond, so the added 1 ms keeps the last slices from
    // becoming zero-length sleeps in a busy loop. A delay of 450 ms takes slices of about 200, 200
    // and 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(200),
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
}

// Drops each fence line when the trimmed text begins with a fence, so an opening fence, {"a":1}
// and a closing fence give {"a":1}. Text that begins otherwise is only trimmed, and prose after a
// closing fence is kept.
std::string structured_text_without_fences(std::string text) {
  text = trim(text);
  if (!text.starts_with("```")) return text;
  std::string kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!trim(line).starts_with("```")) kept += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return trim(kept);
}

}  // namespace

oj structured_cost_record(const std::string& model) {
  return oj{{"input_tokens", 0}, {"output_tokens", 0}, {"total_cost_usd", 0.0}, {"model", model}};
}

// Adds `add` into `running` in place and returns the same object. Missing or non-numeric counts
// are taken as 0, and a non-object `running` starts from a fresh record.
oj& _merge_cost_info(oj& running, const oj& add) {
  if (!running.is_object()) running = structured_cost_record();
  running["input_tokens"] = structured_int(structured_field(running, "input_tokens")) +
                            structured_int(structured_field(add, "input_tokens"));
  running["output_tokens"] = structured_int(structured_field(running, "output_tokens")) +
                             structured_int(structured_field(add, "output_tokens"));
  running["total_cost_usd"] = structured_number(structured_field(running, "total_cost_usd")) +
                              structured_number(structured_field(add, "total_cost_usd"));
  const oj& model = structured_field(add, "model");
  // The latest non-empty name wins: merging 20 tokens with an empty model into 100 tokens of "a"
  // gives 120 under "a".
  if (model.is_string() && !model.get<std::string>().empty()) running["model"] = model;
  else if (!running.contains("model")) running["model"] = "";
  return running;
}

// Joins assistant and result texts in message order, one per line. Nothing is deduplicated, so a
// result that repeats an assistant text appears twice.
std::string _extract_assistant_text(const oj& messages) {
  if (!messages.is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& message : messages) {
    const std::string type = structured_field(message, "type").is_string() ? message["type"].get<std::string>() : "";
    if (type == "assistant") {
      const oj& content = structured_field(structured_field(message, "message"), "content");
      if (content.is_string()) {
        if (!content.get<std::string>().empty()) parts.push_back(content.get<std::string>());
      } else if (content.is_array()) {
        for (const auto& block : content) {
          if (structured_field(block, "type") == "text" && structured_field(block, "text").is_string() &&
              !block["text"].get<std::string>().empty())
            parts.push_back(block["text"].get<std::string>());
        }
      }
    } else if (type == "result") {
      const oj& result = structured_field(message, "result");
      if (result.is_string() && !trim(result.get<std::string>()).empty()) parts.push_back(result.get<std::string>());
    }
  }
  return join(parts, "\n");
}

// Gives nullopt when the provider's settings cannot serve the request or when the attempts run
// out; a stop leaves as StructuredCallCancelled instead.
std::optional<oj> _extract_json_via_llm(const std::string& raw_text, const oj& schema,
                                        const StructuredCallOptions& options) {
  std::optional<std::string> id = options.provider_instance_id;
  std::optional<nlohmann::json> record;
  try {
    record = runner_provider_record(id);
  } catch (const std::exception& e) {
    structured_log()->warn("[llm_fallback] provider settings unreadable: {}", e.what());
    return std::nullopt;
  }
  if (!record) {
    structured_log()->warn("[llm_fallback] no provider instance, no extraction");
    return std::nullopt;
  }
  std::string key = record->value("api_key", std::string());
  // The api_key has priority. Only without one is auth_token used, and it is flagged as a bearer
  // token just for the "claude" type.
  const bool bearer = key.empty();
  if (key.empty()) key = record->value("auth_token", std::string());
  const std::string model = record->value("model", std::string());
  if (key.empty() || model.empty()) {
    structured_log()->warn("[llm_fallback] provider {} has no key or no model", *id);
    return std::nullopt;
  }
  const std::string type = record->value("type", std::string("claude"));
  if (!is_supported_vendor_type(type)) {
    structured_log()->warn("[llm_fallback] provider type {} has no vendor API", type);
    return std::nullopt;
  }
  const std::string prompt =
      "请从下面的文本中提取符合 JSON Schema 的数据，只输出 JSON。\n\n## JSON Schema\n" +
      schema.dump(2, ' ', false, oj::error_handler_t::replace) + "\n\n## 原始文本\n" +
      std::string(utf8_prefix(raw_text, kFallbackRawChars)) +
      "\n\n请直接输出 JSON 对象本身，不要用 Markdown 代码块包裹，也不要任何解释。";
  VendorRequest request{.type = type,
                        .model = model,
                        .api_key = key,
                        .key_is_bearer = bearer && type == "claude",
                        .base_url = record->value("base_url", std::string()),
                        .prompt = prompt,
                        .max_tokens = 4096,
                        .temperature = 0.2,
                        .retry_delays = options.fallback_client_retries};
  // A caller's wait function thus replaces the waiting inside the vendor call as well as the
  // pauses between the attempts below.
  if (options.wait) request.wait = options.wait;
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (structured_stop_asked(options)) throw StructuredCallCancelled();
    bool wait_after = true;
    try {
      VendorReply reply = call_vendor(request);
      // Recorded before the reply is judged, so tokens spent on an unusable answer are counted
      // too; without a project id nothing is recorded.
      if (!options.project_id.empty()) usage_db::record_sdk_usage(options.project_id, reply.body, model, "llm_fallback");
      std::string text = trim(reply.text);
      if (text.empty()) {
        structured_log()->warn("[llm_fallback] attempt {} gave no text", attempt);
        // An empty reply is retried at once, while a failed call or unusable text first waits.
        wait_after = false;
      } else {
        text = structured_text_without_fences(text);
        auto parsed = parse_json(text, kStructuredJsonDepth);
        if (parsed && parsed->is_object()) {
          structured_log()->info("[llm_fallback] extracted on attempt {}", attempt);
          return oj::parse(text);
        }
        if (parsed) structured_log()->warn("[llm_fallback] attempt {} gave JSON {}, not an object", attempt,
                                           parsed->type_name());
        else structured_log()->warn("[llm_fallback] attempt {} is no JSON: {}", attempt, utf8_prefix(text, 200));
      }
    } catch (const StructuredCallCancelled&) {
      // A cancel raised inside the attempt must leave the loop and not be counted as one more
      // failed try.
      throw;
    } catch (const std::exception& e) {
      structured_log()->warn("[llm_fallback] attempt {} failed: {}", attempt, utf8_prefix(e.what(), 200));
    }
    // Attempt n uses entry n-1. With two waits configured, attempts 1 and 2 can be followed by a
    // pause, 3 and 4 go straight on, and nothing is waited for after the fifth.
    if (wait_after && attempt < kAttempts && static_cast<size_t>(attempt - 1) < options.fallback_waits.size()) {
      const auto delay = options.fallback_waits[static_cast<size_t>(attempt - 1)];
      if (options.wait) options.wait(delay);
      else structured_default_wait(options, delay);
    }
  }
  structured_log()->error("[llm_fallback] every attempt failed");
  return std::nullopt;
}

StructuredCallResult _run_cli_json_schema(const fs::path& project_dir, const std::string& system_prompt,
                                          const std::string& user_message, const oj& schema,
                                          const StructuredCallOptions& options) {
  // Non-ASCII characters are escaped, so the size tested next is that of the escaped text: a
  // Chinese character of 3 UTF-8 bytes takes 6. Invalid UTF-8 is replaced instead of throwing.
  const std::string schema_text = schema.dump(-1, ' ', true, oj::error_handler_t::replace);
  // The schema has no file alternative as the system prompt has, so one that is too long fails
  // before any process is started.
  if (schema_text.size() > STRUCTURED_CALL_ARG_LIMIT)
    throw std::runtime_error("JSON schema 过长 (" + std::to_string(schema_text.size()) + " 字节)，无法通过命令行传递");
  StructuredOutcome outcome = structured_child_run(project_dir, system_prompt, user_message, schema_text, options);

  if (outcome.raw_text) {
    if (options.on_event)
      if (const StructuredCallHooks* hooks = structured_hooks(); hooks && hooks->emit_raw) {
        try {
          hooks->emit_raw(*outcome.raw_text, options.on_event);
        } catch (const std::exception& e) {
          structured_log()->debug("raw-text line not delivered: {}", e.what());
        }
      }
    std::optional<oj> extracted = _extract_json_via_llm(*outcome.raw_text, schema, options);
    if (!extracted) throw std::runtime_error("CLI 输出异常且 LLM fallback 提取失败");
    // The record holds zero counts under the name "fallback"; the extraction's own usage goes to
    // usage_db instead.
    return StructuredCallResult{std::move(*extracted), structured_cost_record("fallback")};
  }

  // Points into outcome.messages, which must stay unchanged while the pointer is in use.
  const oj* result = nullptr;
  for (const auto& message : outcome.messages)
    if (structured_field(message, "type") == "result") {
      result = &message;
      break;
    }
  if (!result)
    throw std::runtime_error("CLI 返回列表中未找到 type=result 消息，共 " + std::to_string(outcome.messages.size()) + " 条");

  // structured_output is preferred. When it is null or absent, `result` is used: a string is
  // parsed as JSON, so "{\"a\":1}" becomes an object, while unparseable text leaves the output
  // null.
  oj output = structured_field(*result, "structured_output");
  if (output.is_null()) {
    const oj& text = structured_field(*result, "result");
    if (text.is_string()) {
      oj parsed = oj::parse(text.get<std::string>(), nullptr, false);
      if (!parsed.is_discarded()) output = std::move(parsed);
    } else {
      output = text;
    }
  }
  // An array, a scalar, null and an empty object are all rejected here, whichever field they came
  // from. The keys go into the error to show what the tool did return.
  if (!output.is_object() || output.empty()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->items()) keys.push_back("'" + key + "'");
    structured_log()->error("structured call gave no structured output, keys {}: {}", join(keys, ", "),
                            utf8_prefix(result->dump(), 500));
    throw std::runtime_error("CLI 未返回 structured_output，result keys: [" + join(keys, ", ") + "]");
  }

  oj cost = structured_cost_record();
  int64_t input = 0;
  int64_t output_tokens = 0;
  const oj& usage_by_model = structured_field(*result, "modelUsage");
  if (usage_by_model.is_object()) {
    for (const auto& [model, usage] : usage_by_model.items()) {
      input += structured_int(structured_field(usage, "inputTokens"));
      output_tokens += structured_int(structured_field(usage, "outputTokens"));
      // Tokens are summed over the models but one name is kept, the last in printed order: 100 and
      // 50 input tokens give 150 under the second model.
      cost["model"] = model;
    }
  }
  // Zero input tokens in the per-model data switches both counts to the `usage` totals, replacing
  // any output sum already made.
  if (input == 0) {
    const oj& usage = structured_field(*result, "usage");
    input = structured_int(structured_field(usage, "input_tokens"));
    output_tokens = structured_int(structured_field(usage, "output_tokens"));
  }
  cost["input_tokens"] = input;
  cost["output_tokens"] = output_tokens;
  cost["total_cost_usd"] = structured_number(structured_field(*result, "total_cost_usd"));
  return StructuredCallResult{std::move(output), std::move(cost)};
}

// The parameters are taken by value so that they live in the coroutine frame. The job refers to
// them from another thread while this coroutine is suspended, and a reference to a caller's
// temporary could dangle by then.
http::Task<StructuredCallResult> run_cli_json_schema(fs::path project_dir, std::string system_prompt,
                                                     std::string user_message, oj schema,
                                                     StructuredCallOptions options) {
  auto job = [&] { return _run_cli_json_schema(project_dir, system_prompt, user_message, schema, options); };
  co_return co_await http::run_on_own_thread(job);
}

}  // namespace quorvanel
