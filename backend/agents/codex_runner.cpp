/*
 * Runs the Codex command-line tool as a child process and turns its output into runner events,
 * reply text and statistics. run_content builds the prompt and the image files; the provider loop
 * then calls run_attempt per try, which builds arguments and environment, starts an Attempt and
 * lets read_to_end follow it to its exit. Output lines pass through handle_json or handle_plain,
 * which update the runner's turn and session state. Failures become a CodexAPIError with a type
 * and detail. The tool-call lists are shared and changed under turn_mu_. run_review is a separate
 * path with its own child slot.
 */
#include "backend/agents/codex_runner.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <thread>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/codex_endpoint.h"
#include "backend/agents/codex_mcp_options.h"
#include "backend/agents/codex_thread_usage.h"
#include "backend/agents/context_error_utils.h"
#include "backend/agents/detail/agent_child_attempt.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/provider_retry.h"
#include "backend/agents/provider_type.h"
#include "backend/agents/runner_workspace.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/files/image_cache_service.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/utils/base64.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const NamedLogger codex_runner_log{"codex_runner"};

constexpr const char* kCodexNotFoundText = "Codex CLI not found. Please install it first:\n  npm install -g @openai/codex";
constexpr const char* kCodexEmptyPromptText = "Codex runner: prompt 不能为空";
constexpr const char* kCodexInputTooLongText = "Codex CLI 单次输入超过约 1MB，请减少附件、日志或历史上下文后重试。";
constexpr const char* kCodexUnreadableImageText = "[图片无法读取]";
constexpr const char* kCodexReconnectText = "Codex CLI 流式连接中断，CLI 正在自动重连";
constexpr const char* kCodexRequestRetryText = "Codex 服务请求失败，CLI 正在自动重试";
constexpr const char* kCodexMcpCancelledText =
    "MCP 工具调用被 Codex CLI 自动取消：通常是非交互审批没有通过，不代表检测到你手动取消。原始错误: user cancelled "
    "MCP tool call";
constexpr const char* kCodexEmptyOutputText =
    "Codex CLI/上游本轮已完成但没有返回可展示内容，可点击继续重试；如反复出现，请检查自定义端点/额度或减少输入上下文。";
constexpr const char* kCodexNotLoggedInText =
    "Codex CLI 未登录，无法调用模型 API：该 Codex/OpenAI 实例没有可用的 API Key。请在模型配置中填写 API Key，或在本机运行 "
    "codex login 后重试。";
constexpr const char* kCodexAllProvidersExhaustedText = "所有 provider 重试耗尽（含熔断跳过）";
constexpr const char* kCodexBadBaseUrlText =
    "Codex 自定义端点 base_url 无效：只接受以 http:// 或 https:// 开头、不含引号、反斜杠和控制字符的地址，请检查 "
    "provider 配置";
// The JSON line types named in the "empty_output" detail.
constexpr size_t kCodexMaxEventTypes = 200;

// A value that counts as given: not null, false, 0, or an empty text, list or object.
bool codex_is_set(const oj& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  // Reached for the remaining JSON kinds, such as binary values, which count as given.
  return true;
}

// The text of an error value: a text as it is; an object's `message`, else its `error`,
// else its JSON text; anything else its JSON text; nothing for an unset value.
std::string codex_error_value_text(const oj& value) {
  if (!codex_is_set(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    // The message comes before the error, so {"message":"quota","error":"x"} gives "quota". When
    // neither is set, the whole object is shown rather than nothing.
    for (const char* key : {"message", "error"})
      if (const oj& inner = runner_field(value, key); codex_is_set(inner)) return json_text(inner);
    return dump_line(value);
  }
  return json_text(value);
}

// The error text of a line: the first set of `keys`, as codex_error_value_text makes it.
std::string codex_line_error_text(const oj& line, std::initializer_list<const char*> keys) {
  // The order of the keys is the caller's choice: "turn.failed" lines look at `error` first,
  // "error" lines at `message`. The line {"error":{"message":"quota"}} gives "quota" through the
  // nested object.
  for (const char* key : keys)
    if (const oj& value = runner_field(line, key); codex_is_set(value)) return codex_error_value_text(value);
  return {};
}

// The item's fields with its type under `item_type`: what the Codex event adapter reads.
oj codex_flat_item(const oj& item) {
  // Works on a copy, because the item belongs to the line that the caller is still reading.
  // Something that is not an object becomes an empty one, so setting the field below cannot throw.
  oj flat = item.is_object() ? item : oj::object();
  flat["item_type"] = runner_field(item, "type");
  return flat;
}

// "kind: path" per change object, one per line.
std::string codex_change_lines(const oj& changes) {
  std::string lines;
  if (!changes.is_array()) return lines;
  bool first = true;
  // Entries that are not objects are left out without an empty line in their place, which is why
  // `first` is tracked instead of an index. A change without a kind reads "change: path".
  for (const auto& change : changes) {
    if (!change.is_object()) continue;
    std::string kind = json_text(runner_field(change, "kind"));
    if (kind.empty()) kind = "change";
    if (!first) lines += "\n";
    lines += kind + ": " + json_text(runner_field(change, "path"));
    first = false;
  }
  return lines;
}

// Builds the tool-call entry for an MCP item, used when the call starts and again when a completed
// call has no entry yet. Both uses must give the same fields, since listeners and the turn's list
// match them by tool_use_id.
oj codex_mcp_call_data(const oj& item) {
  const std::string server = json_text(runner_field(item, "server"));
  const std::string tool = json_text(runner_field(item, "tool"));
  // Server "files" and tool "read" give "mcp__files__read". Without a server the bare tool name is
  // used, and without a tool the item's type stands in.
  std::string name = !server.empty() && !tool.empty() ? "mcp__" + server + "__" + tool
                     : !tool.empty()                  ? tool
                                                      : "mcp_tool_call";
  const oj& arguments = runner_field(item, "arguments");
  // Missing arguments become an empty object, so that readers of `input` find an object there and
  // not null.
  oj input = arguments.is_null() ? oj::object() : arguments;
  const std::string status = json_text(runner_field(item, "status"));
  oj data = oj::object();
  data["name"] = name;
  data["raw_name"] = name;
  data["kind"] = "mcp";
  data["display_name"] = tool.empty() ? name : tool;
  data["input"] = input;
  data["input_summary"] = std::string(utf8_prefix(json_text(input), 120));
  data["tool_use_id"] = runner_field(item, "id");
  data["status"] = status.empty() ? "in_progress" : status;
  return data;
}

// The file-change counterpart of codex_mcp_call_data: the same set of fields, with the changes as
// the input and their "kind: path" lines as the summary. An item without a status counts as still
// in progress.
oj codex_file_change_data(const oj& item) {
  const std::string status = json_text(runner_field(item, "status"));
  oj data = oj::object();
  data["name"] = "file_change";
  data["raw_name"] = "file_change";
  data["kind"] = "edit";
  data["display_name"] = "FileChange";
  data["input"] = oj{{"changes", runner_field(item, "changes")}};
  data["input_summary"] = std::string(utf8_prefix(codex_change_lines(runner_field(item, "changes")), 120));
  data["tool_use_id"] = runner_field(item, "id");
  data["status"] = status.empty() ? "in_progress" : status;
  return data;
}

// Compares in lower case, so the wording is found whatever its capitals and wherever it stands in
// a longer text.
bool codex_says_mcp_cancelled(const std::string& text) {
  return to_lower(text).find("user cancelled mcp tool call") != std::string::npos;
}

// The result text of an MCP call: from its `error` when set, else from its `result`.
std::string codex_stringify_tool_result(const oj& item) {
  const oj& error = runner_field(item, "error");
  // A set error wins over a result, so a failed call shows why it failed even if it also carries
  // output.
  const oj& value = codex_is_set(error) ? error : runner_field(item, "result");
  if (value.is_null()) return {};
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    return codex_says_mcp_cancelled(text) ? kCodexMcpCancelledText : text;
  }
  // The cancel wording may sit inside an object, under `message` or else `error`. Any other object
  // is shown whole as JSON, so no field of the result is lost.
  if (value.is_object()) {
    const oj& message = codex_is_set(runner_field(value, "message")) ? runner_field(value, "message")
                                                                      : runner_field(value, "error");
    if (codex_is_set(message) && codex_says_mcp_cancelled(json_text(message))) return kCodexMcpCancelledText;
  }
  return dump_line(value);
}

// The most recent entry of `list` whose tool_use_id is `id`, or null.
oj* codex_entry_with_id(oj& list, const oj& id) {
  // Searches from the back, so a repeated id finds its latest call. The pointer leads into the
  // list itself: it is good only until the list grows, and callers hold turn_mu_ while they use
  // it.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->is_object() && runner_field(*it, "tool_use_id") == id) return &*it;
  return nullptr;
}

// The extension for a decoded image's file name. An unlisted media type falls back to ".png", the
// same type the caller assumes when the block names none.
std::string codex_image_extension(const std::string& media_type) {
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/png") return ".png";
  if (media_type == "image/gif") return ".gif";
  if (media_type == "image/svg+xml") return ".svg";
  if (media_type == "image/webp") return ".webp";
  return ".png";
}

// The resolved file a path block names, when it is a regular file inside one of `roots`.
std::optional<fs::path> codex_allowed_image_file(const std::string& named, const fs::path& project_dir) {
  // A NUL byte would end the path early in the system calls, so the name checked and the file
  // opened could differ. Such a name is refused before the file system is asked.
  if (named.empty() || named.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path candidate = fs::path(named);
  if (candidate.is_relative()) candidate = project_dir / candidate;
  // canonical resolves links and ".." first, so a link inside the project that leads outside is
  // judged by its target. It fails for a file that does not exist, which ends here as "not
  // allowed".
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  for (const fs::path& root : {project_dir, image_cache_service::cache_dir()}) {
    // The root is resolved too, so that both paths are compared in the same form; otherwise a
    // project reached through a link would not contain its own files. A root that cannot be
    // resolved, such as a cache folder not yet created, is passed over.
    const fs::path resolved_root = fs::canonical(root, ec);
    if (!ec && path_is_within(resolved_root, resolved)) return resolved;
  }
  return std::nullopt;
}

// The first and the last bytes of a stream, so that a tool that writes without end costs a
// bounded amount of memory.
class CodexStreamKeep {
 public:
  // `keep` is the number of bytes kept at each end, not in total. A stream of up to twice that
  // size comes back whole from text().
  explicit CodexStreamKeep(size_t keep) : keep_(keep) {}
  void add(std::string_view data) {
    // Fills the head before anything goes to the tail. With keep_ 100 and 90 bytes in the head, 25
    // new bytes are split into 10 for the head and 15 for the tail. The inner min keeps the
    // unsigned subtraction from wrapping.
    const size_t to_head = std::min(data.size(), keep_ - std::min(keep_, head_.size()));
    head_.append(data.substr(0, to_head));
    data.remove_prefix(to_head);
    if (data.empty()) return;
    tail_.append(data);
    // The tail may reach twice its size before it is cut, so the costly erase at the front runs
    // once in a while and not at every line. With keep_ 100, a tail of 201 bytes is cut to its
    // last 100 and dropped_ grows by 101.
    if (tail_.size() > 2 * keep_) {
      dropped_ += tail_.size() - keep_;
      tail_.erase(0, tail_.size() - keep_);
    }
  }
  std::string text() const {
    // A tail between one and two times keep_ has not been cut yet, so the surplus is left out
    // here. With keep_ 100, dropped_ 101 and a tail of 150, the last 100 bytes are shown and the
    // note says 151.
    if (tail_.size() > keep_) {
      const size_t more = tail_.size() - keep_;
      return to_valid_utf8(head_ + "\n...[省略 " + std::to_string(dropped_ + more) + " 字节]...\n" +
                           tail_.substr(more));
    }
    if (dropped_ > 0)
      return to_valid_utf8(head_ + "\n...[省略 " + std::to_string(dropped_) + " 字节]...\n" + tail_);
    // Nothing was dropped, so head and tail join without a gap. The repair to valid UTF-8 is
    // needed even here, since the tool may write arbitrary bytes; in the cut cases a character may
    // also be split.
    return to_valid_utf8(head_ + tail_);
  }

 private:
  const size_t keep_;
  std::string head_, tail_;
  size_t dropped_ = 0;
};

// A line of the tool's standard error that says nothing about a failure: its log lines below
// ERROR ("2026-01-01T00:00:00.000000Z  WARN codex_core::...: ..."), its warnings ("Warning:
// Untrusted project-local configuration ...", written on every start in such a folder) and
// its note that it reads the prompt, and its reconnect notices.
// The tool's own "Reconnecting..." form ("Reconnecting... waiting for network", with or without
// "[error] " before it), whatever it names.
bool codex_reconnect_form(std::string_view line) {
  // Static, so the pattern is compiled once and shared by later calls. It is anchored at the start
  // of the trimmed line, so a sentence that merely mentions reconnecting does not match.
  static const Pattern tool_form("(?i)^(?:\\[error\\][ \\t]*)?reconnecting(?:\\.\\.\\.|\u2026)");
  return tool_form.search(trim(line)).has_value();
}

// Decides what stays out of the error text that read_to_end later classifies. Noise kept there
// could match one of the classifier's broad words and give the failure a wrong type.
bool codex_stderr_noise(std::string_view line) {
  // Its reconnect lines too: the failure that ends the run is what follows them.
  if (codex_reconnect_form(line) || _parse_codex_reconnect_notice(line)) return true;
  // ERROR is missing from the levels on purpose of the result: such a line does not match and is
  // kept as possible evidence.
  static const Pattern log_line("^\\d{4}-\\d{2}-\\d{2}T\\S+\\s+(WARN|INFO|DEBUG|TRACE)\\b");
  static const Pattern warning("(?i)^\\s*warning:");
  return trim(line) == "Reading prompt from stdin..." || log_line.search(line).has_value() ||
         warning.search(line).has_value();
}

// A line of the tool's standard error into `keep`, but for its noise (logged with
// `log_noise`). Always true: the reading goes on.
bool codex_keep_stderr_line(CodexStreamKeep& keep, const std::string& line, bool log_noise) {
  if (codex_stderr_noise(line)) {
    if (log_noise) codex_runner_log()->debug("Codex CLI stderr: {}", line);
    return true;
  }
  // The line end is added back, so kept lines stay apart in the joined text.
  keep.add(line);
  keep.add("\n");
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Classification and the tool's plain lines

std::pair<std::string, std::string> _classify_codex_error(std::string_view text) {
  // The first matching test decides, so the order is part of the logic: narrow texts stand before
  // the broad words further down. A text with "401", "responses" and "authorization header" is an
  // endpoint problem, although the later plain 401 test would match it as well. The lowered copy
  // is for searching, while messages quote the original text.
  const std::string lower = to_lower(text);
  if (is_context_overflow_error(text)) return {CONTEXT_OVERFLOW_ERROR_TYPE, context_overflow_user_message("Codex CLI")};
  // Besides the two exact phrases, "input" together with "maximum length" is enough, so a change
  // in the tool's number or word order is still recognised.
  if (runner_contains_any(lower, {"input exceeds the maximum length", "maximum length of 1048576 characters"}) ||
      (runner_contains_any(lower, {"input"}) && runner_contains_any(lower, {"maximum length"})))
    return {"context_length", kCodexInputTooLongText};
  // Needs three things at once: the status, the Responses API and a word about the missing header.
  // With fewer of them the text falls through to the general 401 test and is reported as a bad
  // key.
  if (contains_status_number(lower, {"401"}) && runner_contains_any(lower, {"responses"}) &&
      runner_contains_any(lower, {"api_key_required", "authorization header", "bearer scheme", "x-api-key",
                                  "x-goog-api-key"}))
    return {"api_error",
            "自定义 Codex 端点未接收到鉴权头，或不兼容 Codex CLI 运行时所需的 Responses API。请确认该端点支持 "
            "/v1/responses 与 Bearer 鉴权。"};
  // The tool has no login and got no key: nothing reached the vendor, and trying again cannot help.
  if (runner_contains_any(lower, {"not logged in"}) && runner_contains_any(lower, {"codex login", "codex_api_key"}))
    return {"invalid_key", kCodexNotLoggedInText};
  // A request the vendor refused: its HTTP status, or (the tool's form of a 400) the vendor's
  // body alone, of type "invalid_request_error". Its own message, never sent again.
  if (const int status = vendor_error_status(text); vendor_status_error_type(status) == "invalid_request")
    return {"invalid_request", invalid_request_message(status, vendor_error_message(text))};
  // Here the text gave no usable status but the vendor's error body names the type. The 0 passed
  // on stands for "no status".
  if (vendor_error_type(text) == "invalid_request_error")
    return {"invalid_request", invalid_request_message(0, vendor_error_message(text))};
  // Either a known phrase, or "response.completed" with "stream" and a word for breaking off.
  // These are faults of the connection, so the message points to network and proxy.
  if (runner_contains_any(lower, {"stream disconnected before completion", "stream closed before response.completed",
                                 "error decoding response body"}) ||
      (runner_contains_any(lower, {"response.completed"}) && runner_contains_any(lower, {"stream"}) &&
       runner_contains_any(lower, {"closed", "disconnected", "before"})))
    return {"upstream_error", "Codex CLI 流式连接中断，请稍后重试或检查网络/代理"};
  if (runner_contains_any(lower, {"no prompt provided via stdin", "no input provided via stdin"}) ||
      (runner_contains_any(lower, {"prompt"}) && runner_contains_any(lower, {"stdin"}) &&
       runner_contains_any(lower, {"missing", "required", "must be"})))
    return {"cli_environment",
            "Codex CLI 未收到 Quorvanel 发送的输入。请升级 Codex CLI，或检查 Windows 上的 Node/npm/Codex CLI "
            "安装路径。"};
  // These phrases concern the folder and the standard input the tool was started with, so they are
  // reported as a problem of the local environment and not of the API.
  if (runner_contains_any(lower, {"not inside a trusted directory", "skip-git-repo-check",
                                  "reading additional input from stdin"}))
    return {"cli_environment",
            "Codex CLI 工作目录或 stdin 环境异常。Quorvanel 已自动启用兼容参数；若仍出现，请升级 Codex CLI "
            "或检查项目目录权限。"};
  if (runner_contains_any(lower, {"selected model is at capacity", "model is at capacity"}))
    return {"upstream_error", "当前 Codex 模型容量已满，请稍后重试或切换模型"};
  if (runner_contains_any(lower, {"failed to connect to websocket", "responses_websocket"}))
    return {"upstream_error", "Codex API WebSocket 连接失败，服务或网络暂时不可用"};
  if (contains_status_number(lower, {"429"}) || runner_contains_any(lower, {"rate limit"}))
    return {"rate_limit", "Codex API 限流（429），请求频率超出配额"};
  // "credit" and "insufficient" are common words, so this test stands after the narrower ones,
  // including the rate limit. A text with both "429" and "billing" is therefore a rate limit.
  if (contains_status_number(lower, {"402"}) || runner_contains_any(lower, {"insufficient", "credit", "billing"}))
    return {"insufficient_funds", "Codex API 余额不足，请检查 OpenAI 账户"};
  if (contains_status_number(lower, {"401"}) || runner_contains_any(lower, {"invalid api key", "unauthorized"}))
    return {"invalid_key", "OpenAI API Key 无效或已过期"};
  if (contains_status_number(lower, {"500", "502", "503", "504"}) || runner_contains_any(lower, {"overloaded"}))
    return {"upstream_error", "Codex 服务暂时不可用"};
  // No test matched, so the start of the original text is shown to the user, shortened because an
  // error body can be long. Callers of the classifier pass the full text on as the detail.
  return {"api_error", "Codex API 错误: " + std::string(utf8_prefix(text, 120))};
}

// Returns the data of an "api_retry" event, or nothing when the line is no retry notice. It serves
// plain output lines, the text of JSON "error" lines and the filter for error output.
// "Reconnecting... 2/5 (unexpected status 503)" gives attempt 2 and max_retries 5, with the status
// added when vendor_error_status finds it.
std::optional<oj> _parse_codex_reconnect_notice(std::string_view line) {
  const std::string text = trim(line);
  const std::string lower = to_lower(text);
  if (lower.find("reconnecting") == std::string::npos) return std::nullopt;
  const bool stream_broke =
      runner_contains_any(lower, {"stream disconnected before completion", "stream closed before response.completed",
                                 "transport error", "error decoding response body", "network error",
                                 "response.completed"});
  // Between the word and the first number there may be anything but digits, so the dots in
  // "Reconnecting... 2/5" are skipped. Blanks around the slash are accepted too.
  static const Pattern counts("(?i)reconnecting\\D+(\\d+)[ \\t]*/[ \\t]*(\\d+)");
  auto m = counts.search(text);
  // The tool's retry of a request the vendor failed ("Reconnecting... 2/5 (unexpected status
  // 503 ...)"): counted, with the status when it names one. A line that names no broken stream
  // and counts no try ("Reconnecting... waiting for network (Connection failed: ...)", which
  // the tool writes without end while the vendor cannot be reached) is no notice: the turn
  // ends with its error.
  if (!stream_broke && !m) return std::nullopt;
  // Used when a broken-stream line has no count, and also when a number is too large for 64 bits.
  int64_t attempt = 1, max_retries = 5;
  if (m) {
    int64_t a = 0, b = 0;
    const std::string& first = (*m)[1];
    const std::string& second = (*m)[2];
    // Both numbers must parse before either is taken over, so an attempt is not paired with a
    // limit from another source.
    if (std::from_chars(first.data(), first.data() + first.size(), a).ec == std::errc() &&
        std::from_chars(second.data(), second.data() + second.size(), b).ec == std::errc()) {
      attempt = a;
      max_retries = b;
    }
  }
  oj data = oj::object();
  // A broken stream is not searched for a status: a number in such a text would otherwise turn a
  // connection fault into a vendor error.
  const int status = stream_broke ? 0 : vendor_error_status(text);
  // A notice that neither counts a request nor names a status is the tool waiting on its link.
  if (stream_broke || (!m && status == 0)) {
    data["error_type"] = "network_stream";
    data["message"] = kCodexReconnectText;
  } else {
    data["error_type"] = vendor_status_error_type(status).value_or("upstream_error");
    data["message"] = kCodexRequestRetryText;
    if (status) data["error_status"] = status;
  }
  data["attempt"] = attempt;
  data["max_retries"] = max_retries;
  // The tool is already retrying by itself, so there is no delay for this side to announce.
  data["retry_in"] = 0;
  data["detail"] = text;
  return data;
}

// ---------------------------------------------------------------------------------------------
// Images of a run

CodexRunImages::~CodexRunImages() {
  // folder_ is set only when write made a folder, so images that were merely added by path are
  // left where they are. The removal uses an error code because a destructor must not throw; a
  // failure is logged.
  if (!folder_) return;
  std::error_code ec;
  fs::remove_all(*folder_, ec);
  if (ec) codex_runner_log()->warn("删除 Codex 临时图片目录失败 {}: {}", folder_->string(), ec.message());
}

fs::path CodexRunImages::write(std::string_view bytes, std::string_view extension) {
  if (!folder_) {
    // The folder is made at the first write, so a run without inline images creates nothing on
    // disk. mkdtemp replaces the X characters in the string itself, which is why it needs a
    // writable copy, and it gives the folder owner-only access.
    std::string pattern = (fs::temp_directory_path() / "quorvanel-codex-images-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "create image folder in " + pattern);
    // Recorded after mkdtemp has succeeded, so the destructor does not try to remove a folder that
    // was never made.
    folder_ = pattern;
  }
  // The number follows the length of the path list: with one path present, a PNG is named
  // "quorvanel-input-2.png". Names stay distinct because the list grows with every successful
  // write.
  const std::string name = "quorvanel-input-" + std::to_string(paths_.size() + 1) + std::string(extension);
  const fs::path written = write_new_file(*folder_, [&name](size_t) { return name; }, bytes, 0600, 1);
  // Added after the write, so a failed write leaves the list as it was and the tool is not given a
  // path without a file.
  paths_.push_back(written.string());
  return written;
}

// ---------------------------------------------------------------------------------------------
// One process of a run

struct CodexAgentRunner::Attempt {
  // One Attempt stands for one child process, and its counters start from zero, while turn and
  // session state stay on the runner. The runner must outlive it, as `runner` and the stop
  // function refer to it. Copying is off because the reader callbacks hold `this`.
  explicit Attempt(CodexAgentRunner& r) : runner(r), life(r._attempt_child_setup(child_end(r), *codex_runner_log())) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  // Nothing of the tool's group outlives its attempt.
  ~Attempt() { life.close(); }

  // Starts the child and hands it the prompt. Throws what the start threw.
  void start(const std::vector<std::string>& argv, const Environment& env, const std::string& prompt);
  // Reads the output to its end and settles the exit (see the header).
  std::string read_to_end();

 private:
  void handle_json(const oj& line);
  // The "item.started" and "item.completed" lines by their item's type.
  void start_item(const std::string& item_type, const oj& item);
  void complete_item(const std::string& item_type, const oj& item);
  void complete_mcp_call(const oj& item);
  void complete_file_change(const oj& item);
  void complete_command(const oj& item);
  // A tool call of the attempt: kept (with `in_session` also in the session's list), counted
  // and emitted.
  void add_call(oj data, bool in_session);
  void emit_result(const oj& id, const std::string& result, const std::string& status);
  // "turn.completed": its usage counted and emitted.
  void count_turn_usage(const oj& line);
  void handle_plain(const std::string& line);
  [[noreturn]] void fail(const std::string& error_text, const std::string& detail);
  // Adds a reply segment to the turn, session and final texts; returns what to emit.
  std::string add_segment(const std::string& segment);
  std::string collected_stderr();
  // A child still running at the end is ended with everything it started (`stop`); whatever
  // else of its group is left (a helper that lingers after the tool exited) goes too.
  static AgentChildEnd child_end(CodexAgentRunner& r) {
    // The child handed to the stop function is ignored: it is the runner's own child, and stop()
    // ends that one with everything it started.
    return {.stop = [&r](const std::shared_ptr<ChildProcess>&) { r.stop(); },
            .stop_wait = r.timings.kill_wait,
            .group_wait = r.timings.kill_wait,
            .failure_words = "Codex 终止进程失败"};
  }
  // Called for every text that no longer fits, so the flag keeps a long output from filling the
  // log with the same warning.
  void note_text_limit() {
    if (!text_limit_logged) codex_runner_log()->warn("Codex 输出文本超过 {} 字节，后续文本不再累积", CODEX_MAX_TEXT_BYTES);
    text_limit_logged = true;
  }

  CodexAgentRunner& runner;
  // Set here so that it has a value even before a start; start() sets it again once the child
  // runs, and the run's statistics count from then.
  Clock::time_point started_at = Clock::now();
  RunnerMetadata meta;
  std::string currency = "USD";

  // The counters of this process.
  RunTotals totals;
  // Counts calls of this process alone. Together with the reply text it decides whether a finished
  // run counts as empty.
  size_t tool_calls = 0;
  // The line types in order of arrival, up to kCodexMaxEventTypes; the rest are counted in
  // event_types_dropped. They are used in the detail of an empty run.
  std::vector<std::string> event_types;
  size_t event_types_dropped = 0;
  // Agent messages gather here, and output lines that are not JSON in plain_output. The plain text
  // becomes the final text when no message came.
  std::string final_text;
  std::string plain_output;
  // Set when this attempt ended the child because of a stop request, so that the exit code caused
  // by it is not reported as a failure.
  bool stopped_by_request = false;
  bool text_limit_logged = false;
  // The tool sent a failed request again itself (its retry notices): its failure is not retried.
  bool tool_retried = false;

  // Written by the error-output reader, read once it has been joined.
  CodexStreamKeep stderr_keep{CODEX_STDERR_KEEP_BYTES};
  // Declared after stderr_keep and so destroyed before it: the error reader writes into
  // stderr_keep and must be gone first.
  AgentChildAttempt life;
};

void CodexAgentRunner::Attempt::start(const std::vector<std::string>& argv, const Environment& env,
                                      const std::string& prompt) {
  life.start(argv, runner_child_options(runner.project_dir_, env));
  // Restarted after the launch, so preparing and starting the child do not count as running time.
  started_at = Clock::now();
  // The error output is read before the prompt is written. A child that fills its error pipe while
  // nobody reads it would block, and might then not take its input.
  life.read_errors([this](const std::string& line) { return codex_keep_stderr_line(stderr_keep, line, true); });
  // A failed write is only logged, because a child may exit before it has read everything. Its
  // exit code and error output then tell the real reason.
  life.feed_stdin(prompt, [](ChildProcess& child) {
    codex_runner_log()->debug("写入 Codex CLI 标准输入失败 (pid={})", child.pid());
  });
}

std::string CodexAgentRunner::Attempt::add_segment(const std::string& segment) {
  bool kept = true;
  // The text to emit comes from the runner and may differ from the segment, so callers emit the
  // returned value. `kept` concerns the stored texts alone: past the limit, the segment is still
  // emitted.
  std::string prefix = runner._add_reply_segment(segment, final_text, CODEX_MAX_TEXT_BYTES, kept);
  if (!kept) note_text_limit();
  return prefix;
}

// The one way out for a failed attempt: it classifies the text, emits the failure and throws, so
// code after a call to it does not run. The throw leaves the reading loop, and the destructor then
// ends the child.
void CodexAgentRunner::Attempt::fail(const std::string& error_text, const std::string& detail) {
  auto [error_type, message] = _classify_codex_error(error_text);
  runner._emit_attempt_failure(error_type, message, detail);
  // tool_retried travels with the error, so the retry logic can tell that the tool has already
  // repeated the request.
  throw CodexAPIError(error_type, message, detail, 0, tool_retried);
}

void CodexAgentRunner::Attempt::handle_plain(const std::string& line) {
  // The notice is tested before the "[error]" prefix, because the tool may write "[error]
  // Reconnecting... 2/5". In the other order a retry in progress would end the run.
  if (auto notice = _parse_codex_reconnect_notice(line)) {
    tool_retried = true;
    runner._emit("api_retry", std::move(*notice));
    return;
  }
  if (to_lower(line).rfind("[error]", 0) == 0) fail(line, line);
  // Emitted before it is stored, so the listener still sees lines that no longer fit under the
  // limit.
  runner._emit("agent_text", oj{{"text", line}});
  if (!runner._add_plain_line(line, plain_output, CODEX_MAX_TEXT_BYTES)) note_text_limit();
}

// Takes one parsed line of the tool's output and hands it to the method for its type. A type
// without a branch is logged and listed in event_types but changes nothing else, so new line types
// do not break a run.
void CodexAgentRunner::Attempt::handle_json(const oj& line) {
  const std::string type = text_field(line, "type");
  codex_runner_log()->info("Codex JSON 事件 type={} keys=[{}]: {}", type, runner_json_keys(line),
                           std::string(utf8_prefix(dump_line(line), 300)));
  // Bounded so that a long run does not grow the list without end; types beyond the limit are only
  // counted.
  if (event_types.size() < kCodexMaxEventTypes) event_types.push_back(type);
  else ++event_types_dropped;

  const oj& item = runner_field(line, "item");
  if (type == "thread.started") {
    if (std::string thread = json_text(runner_field(line, "thread_id")); !thread.empty()) {
      // Noted as soon as the thread is known, so that a later turn can resume it even if this one
      // fails.
      runner._note_turn_session(thread);
      codex_runner_log()->info("Codex thread: {}", thread);
    }
  } else if (type == "item.started") {
    start_item(text_field(item, "type"), item);
  } else if (type == "item.completed") {
    complete_item(text_field(item, "type"), item);
  } else if (type == "turn.completed") {
    count_turn_usage(line);
  } else if (type == "turn.failed") {
    std::string text = codex_line_error_text(line, {"error", "message", "detail"});
    // A failure without readable text still needs something to classify and show, so the whole
    // line is used.
    if (text.empty()) text = dump_line(line);
    fail(text, text);
  } else if (type == "error") {
    std::string text = codex_line_error_text(line, {"message", "error", "detail"});
    // An "error" line can be the tool's report of its own retry. Such a line returns here and the
    // reading goes on; every other "error" line ends the attempt below.
    if (auto notice = _parse_codex_reconnect_notice(text)) {
      tool_retried = true;
      runner._emit("api_retry", std::move(*notice));
      return;
    }
    // Filled in after the notice test, so that words in other fields of the line cannot make it
    // look like a retry.
    if (text.empty()) text = dump_line(line);
    fail(text, text);
  }
}

void CodexAgentRunner::Attempt::add_call(oj data, bool in_session) {
  // Must come before the emit below, which moves `data` away. The limit bounds the stored entries,
  // while the count and the event happen in every case.
  runner._add_tool_call(data, in_session, CODEX_MAX_TOOL_CALL_ENTRIES);
  ++tool_calls;
  runner._emit("tool_call", std::move(data));
}

// Records a call when it begins, so that listeners can show it as running. MCP calls and file
// changes go into the turn's list alone, commands into the session's too, and the completing
// methods look in the matching lists.
void CodexAgentRunner::Attempt::start_item(const std::string& item_type, const oj& item) {
  if (item_type == "mcp_tool_call") {
    add_call(codex_mcp_call_data(item), false);
  } else if (item_type == "file_change") {
    add_call(codex_file_change_data(item), false);
  } else if (item_type == "command_execution") {
    // The adapter may return nothing for an item it cannot read; then no call is recorded.
    if (auto call = runner.adapter_.normalize_tool_call(codex_flat_item(item)))
      add_call(runtime_events::to_emit_data(*call), true);
  }
}

void CodexAgentRunner::Attempt::complete_item(const std::string& item_type, const oj& item) {
  if (item_type == "agent_message") {
    const std::string text = json_text(runner_field(item, "text"));
    // An empty message is dropped, so it adds neither a segment nor an empty event.
    if (text.empty()) return;
    runner._note_reply_segment(text);
    runner._emit("agent_text", oj{{"text", add_segment(text)}});
  } else if (item_type == "mcp_tool_call") {
    complete_mcp_call(item);
  } else if (item_type == "file_change") {
    complete_file_change(item);
  } else if (item_type == "command_execution") {
    complete_command(item);
  } else if (item_type == "file_read" || item_type == "file_write" || item_type == "file_edit") {
    // start_item has no branch for these item types, so both the call and its result are made from
    // the completed line.
    const oj flat = codex_flat_item(item);
    auto call = runner.adapter_.normalize_tool_call(flat);
    if (!call) return;
    auto result = runner.adapter_.normalize_tool_result(flat);
    oj data = runtime_events::to_emit_data(*call);
    // A call without content is recorded as it is and gets no result event, so listeners do not
    // receive an empty result.
    const bool has_content = result && !result->result.empty();
    if (has_content) {
      data["result"] = result->result;
      data["status"] = result->status;
    }
    // The call is emitted before its result, so that a listener already knows the id the result
    // refers to.
    add_call(std::move(data), true);
    if (has_content) runner._emit("tool_result", runtime_events::to_emit_data(*result));
  } else if (item_type == "error") {
    // An item of type "error" does not end the attempt. That is decided by a "turn.failed" or
    // "error" line or by the exit code.
    codex_runner_log()->warn("Codex CLI 报告错误项: {}", json_text(runner_field(item, "message")));
  }
}

void CodexAgentRunner::Attempt::complete_mcp_call(const oj& item) {
  // The limit is applied before the text is stored and emitted, so both carry the same shortened
  // result.
  const std::string result = std::string(utf8_prefix(codex_stringify_tool_result(item), runtime_events::kToolResultChars));
  const std::string status = codex_is_set(runner_field(item, "error")) ? "error" : "success";
  const oj& id = runner_field(item, "id");
  bool added = false;
  {
    // The lock covers just the change to the list and is released before the event goes out. A
    // listener that asks for the turn's state from its callback would otherwise wait on a lock its
    // own thread holds.
    std::lock_guard lock(runner.turn_mu_);
    if (oj* entry = codex_entry_with_id(runner.turn_tool_calls_, id)) {
      (*entry)["result"] = result;
      (*entry)["status"] = status;
    } else {
      // No entry has this id, for instance because no start line came. The completed item holds
      // enough to build one, so the turn's list still shows the call.
      oj complete = codex_mcp_call_data(item);
      complete["result"] = result;
      complete["status"] = status;
      runner_add_entry(runner.turn_tool_calls_, std::move(complete), CODEX_MAX_TOOL_CALL_ENTRIES);
      added = true;
    }
  }
  // A call found in the list was counted by add_call when it started, so only a newly made entry
  // is counted here.
  if (added) ++tool_calls;
  emit_result(id, result, status);
}

void CodexAgentRunner::Attempt::complete_file_change(const oj& item) {
  const std::string result =
      std::string(utf8_prefix(codex_change_lines(runner_field(item, "changes")), runtime_events::kToolResultChars));
  std::string status = json_text(runner_field(item, "status"));
  // A completed change without a status counts as a success, whereas codex_file_change_data calls
  // a starting one "in_progress".
  if (status.empty()) status = "success";
  const oj& id = runner_field(item, "id");
  {
    std::lock_guard lock(runner.turn_mu_);
    // Unlike an MCP call, a change without an entry gets none here. Its result is still emitted,
    // so a listener hears of it.
    if (oj* entry = codex_entry_with_id(runner.turn_tool_calls_, id)) {
      (*entry)["result"] = result;
      (*entry)["status"] = status;
    }
  }
  emit_result(id, result, status);
}

// Shared by MCP calls and file changes, so that both report a result with the same three fields.
// It takes no lock and is called after turn_mu_ has been released.
void CodexAgentRunner::Attempt::emit_result(const oj& id, const std::string& result, const std::string& status) {
  oj data = oj::object();
  data["tool_use_id"] = id;
  data["result"] = result;
  data["status"] = status;
  runner._emit("tool_result", std::move(data));
}

void CodexAgentRunner::Attempt::complete_command(const oj& item) {
  auto result = runner.adapter_.normalize_tool_result(codex_flat_item(item));
  if (!result) return;
  {
    // The call with the item's id, else (an item without one) the last call.
    std::lock_guard lock(runner.turn_mu_);
    const oj id = json_or_null<oj>(result->id);
    // add_call put the command into both lists, so both copies must be settled; otherwise the
    // session would show it as still running.
    for (oj* list : {&runner.turn_tool_calls_, &runner.session_tool_calls_}) {
      oj* entry = id.is_null() ? nullptr : codex_entry_with_id(*list, id);
      // The fallback works per list: a list that does not hold the id settles its last entry. A
      // null id is not searched for, since it would equal the null id of an unrelated entry.
      if (!entry && !list->empty()) entry = &list->back();
      if (entry) {
        (*entry)["result"] = result->result;
        (*entry)["status"] = result->status;
      }
    }
  }
  runner._emit("tool_result", runtime_events::to_emit_data(*result));
}

void CodexAgentRunner::Attempt::count_turn_usage(const oj& line) {
  runner._clear_plan_question_mark();
  // A resumed thread reports its running total: the turn counts what it added.
  const std::string thread = runner.session_id().value_or("");
  // For a thread that stood at 1000 tokens and now reports 1500, the turn counts 500. The thread
  // id is needed to find the earlier total.
  auto usage = runner.adapter_.normalize_usage(codex_turn_usage(thread, runner_field(line, "usage")));
  if (!usage) return;
  // Added to the attempt's totals before the event goes out. num_turns there also tells
  // read_to_end that a turn was completed.
  runner._count_usage(totals, *usage);
  oj data = runtime_events::to_emit_data(*usage);
  data["cost_usd"] = 0;
  data["session_id"] = thread;
  runner._emit_turn_usage(std::move(data), currency, meta);
}

// Works in a fixed order: read the output to its end, end the child on a stop request, wait for
// its exit, collect the error output, then judge. Cancellation is judged before failure, as ending
// a child usually gives a non-zero code. Returns the reply text, or throws through fail() or for
// an empty run.
std::string CodexAgentRunner::Attempt::read_to_end() {
  // Read before the loop, because count_turn_usage needs both the model data and the currency
  // while lines are still arriving.
  meta = runner._get_metadata();
  currency = runner_currency(meta.model, *codex_runner_log());

  const std::shared_ptr<ChildProcess>& child = life.child();
  const int pid = life.pid();
  // The callbacks return true to keep reading. They break off by throwing from fail(), which skips
  // everything below.
  const AgentReadEnd end = read_agent_output(*child, {
      .log = *codex_runner_log(),
      .too_long_name = "Codex",
      .json_tool = "Codex",
      .drain_after_exit = runner.timings.drain_after_exit,
      .stop_requested = [this] { return runner.should_stop(); },
      .on_json =
          [this](oj& line) {
            handle_json(line);
            return true;
          },
      .on_text =
          [this](const std::string& line) {
            handle_plain(line);
            return true;
          },
  });
  if (end == AgentReadEnd::kStopped) {
    codex_runner_log()->info("收到停止请求，结束 Codex CLI 进程树 (pid={})", pid);
    end_agent_tree(child, "codex");
    stopped_by_request = true;
  }

  // The end of the output does not mean the process has gone: it can close its output and linger.
  // The wait is limited so that such a child cannot hold the run.
  std::optional<int> code = child->wait_for(runner.timings.exit_wait);
  if (!code) {
    codex_runner_log()->warn("Codex CLI 输出结束后 {} ms 仍未退出，终止进程组 (pid={})",
                             runner.timings.exit_wait.count(), pid);
    runner.stop();
    code = child->wait_for(runner.timings.kill_wait);
    // Not even ending the group produced an exit code. The -1 makes the attempt count as failed
    // unless it was cancelled or stopped.
    if (!code) code = -1;
  }
  // Collected before the outcome is judged, because the error text is the best description of a
  // non-zero exit.
  const std::string error_output = trim(collected_stderr());

  if (runner._turn_cancelled()) {
    // A cancelled interactive turn produces nothing after the cancel, whatever the exit.
    codex_runner_log()->info("Codex 交互轮已取消: returncode={}", *code);
    return final_text;
  }
  // The second part covers a stop that came while the output was already ending, so that the loop
  // did not see it. An exit code of 0 still counts as a finished run in that case.
  if (stopped_by_request || (*code != 0 && runner.should_stop())) {
    codex_runner_log()->info("Codex CLI stopped by cancellation: returncode={}", *code);
    // For a stopped run the plain lines are preferred when there are some; otherwise the messages
    // gathered so far are returned.
    const std::string plain = trim(plain_output);
    return plain.empty() ? final_text : plain;
  }
  if (*code != 0) {
    // Without error output the exit code becomes the text, so the classifier and the user still
    // get something definite.
    const std::string detail = error_output.empty() ? "Codex CLI exited with code " + std::to_string(*code) : error_output;
    fail(detail, detail);
  }

  // Done after the failure checks and before the test for an empty run, so that a tool which wrote
  // only plain lines counts as having answered.
  if (final_text.empty()) final_text = trim(plain_output);
  // The statistics go out before the empty-run test can throw, so the tokens used are reported for
  // such a run too.
  oj stats = runner._settle_run_stats(totals, meta.model, currency, started_at);
  runner_merge(stats, meta.to_json());
  runner._emit("agent_stats", std::move(stats));

  // Three conditions must hold: only blanks as text, no tool call, and at least one completed
  // turn. A run that merely called tools is a valid result without text.
  if (trim(final_text).empty() && tool_calls == 0 && totals.num_turns > 0) {
    std::string events = "[";
    for (size_t i = 0; i < event_types.size(); ++i) events += (i ? ", " : "") + event_types[i];
    if (event_types_dropped) events += ", ...(+" + std::to_string(event_types_dropped) + ")";
    events += "]";
    const std::string detail = "Codex CLI exited successfully but emitted no agent_message/tool output. events=" +
                               events + ", input_tokens=" + std::to_string(totals.input) + ", cache_read_tokens=" +
                               std::to_string(totals.cache_read) + ", output_tokens=" + std::to_string(totals.output);
    codex_runner_log()->warn("Codex CLI 本轮没有可展示的输出: {}", detail);
    runner._emit_attempt_failure("empty_output", kCodexEmptyOutputText, detail);
    // Thrown as an error although the exit code was 0, so that the caller does not take an empty
    // text for a reply.
    throw CodexAPIError("empty_output", kCodexEmptyOutputText, detail);
  }

  // An interactive turn gets no run result event from here; its text reaches the caller as the
  // return value.
  if (!runner._in_interactive_turn()) runner._emit_run_result(final_text, meta);
  return final_text;
}

std::string CodexAgentRunner::Attempt::collected_stderr() {
  // The reader thread writes stderr_keep, so it has to be finished before the text is read. The
  // time limit matters when a leftover process still holds the error pipe open.
  life.errors().finish(runner.timings.drain_after_exit);
  return stderr_keep.text();
}

// ---------------------------------------------------------------------------------------------
// The runner

CodexAgentRunner::CodexAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event,
                                   StopCallback should_stop, std::shared_ptr<RunState> project_state,
                                   std::string agent_type, std::optional<std::string> provider_instance_id,
                                   std::vector<std::string> fallback_provider_ids)
    : SimulatedInteractiveRunner(std::move(project_dir), std::move(on_event), std::move(should_stop),
                                 std::move(project_state), std::move(agent_type), std::move(provider_instance_id),
                                 std::move(fallback_provider_ids), "codex") {}

CodexAgentRunner::~CodexAgentRunner() {
  // Both calls stand in this destructor and not in the base class's, because virtual functions
  // reach this class only until it ends. The session is shut down first, so that it does not start
  // another child after the kill.
  _shut_down_interactive();
  _kill_process_tree();
}

std::string CodexAgentRunner::_find_cli() const {
  if (auto path = find_codex_cli()) return *path;
  throw CLINotFoundError(kCodexNotFoundText);
}

// Reads the settings anew at every call and keeps no copy. Arguments and environment are built for
// each try, so they follow a change of the runner's provider instance.
CodexProviderSettings CodexAgentRunner::_provider_settings() const {
  CodexProviderSettings settings;
  _read_tool_settings(settings, *codex_runner_log(), "Codex", [&settings](const nlohmann::json& record) {
    settings.reasoning_effort = text_field(record, "reasoning_effort");
  });
  return settings;
}

RunnerMetadata CodexAgentRunner::_get_metadata() const { return _tool_metadata(_provider_settings()); }

std::vector<std::string> CodexAgentRunner::custom_provider_args(const CodexProviderSettings& settings) const {
  try {
    return codex_custom_provider_args(settings.base_url);
  } catch (const InvalidInputError&) {
    // The log names the provider instance and leaves out the address. The exception goes on
    // unchanged, so an invalid address stops the start instead of falling back to the default
    // endpoint.
    codex_runner_log()->error("Codex 自定义端点地址无效，拒绝启动 (provider={})", settings.instance_id.value_or("-"));
    throw;
  }
}

std::vector<std::string> codex_custom_provider_args(const std::string& base_url) {
  if (!is_codex_custom_base_url(base_url)) return {};
  const std::string url = normalize_codex_base_url(base_url);
  // The address is placed between quotes without escaping below, so a quote or backslash in it
  // would change the meaning of the TOML value. The check has to come before the list is built.
  if (!is_safe_codex_override_url(url)) throw InvalidInputError(kCodexBadBaseUrlText);
  // env_key gives the name of the variable that holds the key, so the key itself does not appear
  // on the command line. _build_cli_env sets that variable.
  return {"-c", "model_provider=\"custom\"",
          "-c", "model_providers.custom.name=\"custom\"",
          "-c", "model_providers.custom.wire_api=\"responses\"",
          "-c", "model_providers.custom.requires_openai_auth=true",
          "-c", "model_providers.custom.env_key=\"OPENAI_API_KEY\"",
          "-c", "model_providers.custom.base_url=\"" + url + "\"",
          // One failed request costs the first try and MAX_API_RETRIES more: the tool would
          // otherwise retry each request 4 times within each of its 5 stream retries.
          "-c", "model_providers.custom.request_max_retries=0",
          "-c", "model_providers.custom.stream_max_retries=" + std::to_string(MAX_API_RETRIES)};
}

std::vector<std::string> CodexAgentRunner::add_mcp_servers(Environment& env) const {
  // Only a project the workspace rendered for the tool has servers for it.
  try {
    if (!system_files::exists(SystemPath::folder(project_dir_, ".codex", "config.toml"))) return {};
    CodexMcpOptions mcp = codex_mcp_options(runner_mcp_servers(project_dir_), env);
    // A server's value replaces one of the same name in the tool's environment. This happens after
    // codex_mcp_options has read `env`, so the "${NAME}" references see the earlier values.
    for (auto& [name, value] : mcp.env) env.insert_or_assign(name, std::move(value));
    // The move is needed to avoid a copy: a member of a local object is not moved from
    // automatically on return.
    return std::move(mcp.args);
  } catch (const std::exception& e) {
    // An unreadable configuration costs the MCP servers and not the run. env is changed after both
    // steps that read the configuration, so it is still as it was if they fail.
    codex_runner_log()->warn("读取项目 MCP 配置失败，Codex 本轮不带 MCP server: {}", e.what());
    return {};
  }
}

std::vector<std::string> CodexAgentRunner::_build_codex_exec_args(const std::string& cli,
                                                                  const CodexExecSpec& spec) const {
  const CodexProviderSettings settings = _provider_settings();
  const std::optional<std::string> session = session_id();
  // An empty session id counts as none; passed on, it would be an empty argument where the tool
  // expects an id.
  const bool resume = session && !session->empty();
  std::vector<std::string> argv;
  if (resume) {
    // "exec resume" takes no --sandbox option; the setting itself does the same.
    argv = {cli, "exec", "resume", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--skip-git-repo-check"};
    // Read-only is tested first and wins over skip_permissions, here as in the new-session branch,
    // so a read-only run does not get the bypass argument.
    if (spec.read_only) argv.insert(argv.end(), {"-c", "sandbox_mode=\"read-only\""});
    else if (spec.skip_permissions) argv.push_back(CODEX_BYPASS_APPROVALS_ARG);
  } else {
    // A new session is told its folder with -C and gets an explicit sandbox. With neither flag
    // set, it may write in the workspace: "--sandbox workspace-write".
    argv = {cli, "exec", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--skip-git-repo-check", "-C", project_dir_.string()};
    if (spec.read_only) argv.insert(argv.end(), {"--sandbox", "read-only"});
    else if (spec.skip_permissions) argv.push_back(CODEX_BYPASS_APPROVALS_ARG);
    else argv.insert(argv.end(), {"--sandbox", "workspace-write"});
  }
  if (spec.image_generation) argv.insert(argv.end(), {"--enable", "image_generation"});
  for (const auto& image : spec.image_paths) argv.insert(argv.end(), {"--image", image});
  if (!settings.model.empty()) argv.insert(argv.end(), {"-m", settings.model});
  if (const std::string& effort = settings.reasoning_effort; !effort.empty()) {
    // Only listed values go through, because the text is put into a quoted TOML string without
    // escaping. An unknown value is logged and dropped, so the tool uses its own default.
    if (std::find(CODEX_REASONING_EFFORTS.begin(), CODEX_REASONING_EFFORTS.end(), effort) !=
        CODEX_REASONING_EFFORTS.end())
      argv.insert(argv.end(), {"-c", "model_reasoning_effort=\"" + effort + "\""});
    else
      codex_runner_log()->warn("未知的 Codex reasoning_effort，已忽略: {}", std::string(utf8_prefix(effort, 40)));
  }
  // The session id is a positional argument of "exec resume" and stands before the "-" for the
  // prompt.
  if (resume) argv.push_back(*session);
  const std::vector<std::string> custom = custom_provider_args(settings);
  argv.insert(argv.end(), custom.begin(), custom.end());
  // The "-" makes the tool read the prompt from standard input, where Attempt::start writes it. It
  // must stay last: run_attempt inserts the MCP options just before the final argument.
  argv.push_back("-");
  return argv;
}

Environment CodexAgentRunner::_build_cli_env(const std::string& cli_path) const {
  Environment env =
      runner_tool_env(cli_path, runner_project_id(project_dir_, *codex_runner_log()), window_id());
  const CodexProviderSettings settings = _provider_settings();
  // The tool's own provider reads the key from CODEX_API_KEY (it ignores OPENAI_API_KEY there);
  // the custom provider of a base address reads OPENAI_API_KEY.
  if (!settings.api_key.empty()) {
    // Both names are set, because this method does not decide which provider the tool will use.
    // Without a key nothing is set, and whatever the base environment holds stays in force.
    env["CODEX_API_KEY"] = settings.api_key;
    env["OPENAI_API_KEY"] = settings.api_key;
  }
  // This changes the workspace and not the environment. It sits here because the environment is
  // built before every start, so the workspace is ready when the child reads it.
  if (!settings.base_url.empty()) prepare_codex_workspace_for_base_url(project_dir_, settings.base_url);
  inject_tap_proxy_env(env);
  return env;
}

// Joins the content into one text, one piece per line, and gathers its images in `images`. An
// image leaves a short marker at its place, so the model can tell where it belonged. One image
// that cannot be used does not fail the run: its marker says it is unreadable.
std::string CodexAgentRunner::_to_text_and_image_paths(const oj& content, CodexRunImages& images) const {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return json_text(content);
  std::vector<std::string> pieces;
  for (const auto& item : content) {
    if (item.is_string()) {
      pieces.push_back(item.get<std::string>());
      continue;
    }
    if (!item.is_object()) {
      pieces.push_back(json_text(item));
      continue;
    }
    const std::string type = text_field(item, "type");
    if (type == "text") {
      pieces.push_back(json_text(runner_field(item, "text")));
      continue;
    }
    // Blocks of other types leave no trace in the text, not even an empty line.
    if (type != "image") continue;
    bool attached = false;
    const oj& source = runner_field(item, "source");
    const std::string data = text_field(source, "data");
    if (text_field(source, "type") == "base64" && !data.empty()) {
      if (auto bytes = base64_decode(data)) {
        // A failed write, for instance on a full disk, is caught here: `attached` stays false and
        // the run goes on without the image.
        try {
          images.write(*bytes, codex_image_extension(text_field(source, "media_type", "image/png")));
          attached = true;
        } catch (const std::exception& e) {
          codex_runner_log()->warn("Codex image block decode failed: {}", e.what());
        }
      } else {
        codex_runner_log()->warn("Codex image block decode failed: {}", "invalid base64 data");
      }
    } else {
      // Without inline data the block may name a file, under `path` or else `file_path`. The file
      // is handed over in place and not copied.
      std::string named = text_field(item, "path");
      if (named.empty()) named = text_field(item, "file_path");
      if (auto file = codex_allowed_image_file(named, project_dir_)) {
        images.add(*file);
        attached = true;
      } else if (!named.empty()) {
        codex_runner_log()->warn("图片路径不在项目目录或图片缓存内，或不是文件，已忽略");
      }
    }
    // The number is the image's position in the path list, which is also the order of the --image
    // arguments. With two images attached before it, the next one reads as number 3.
    pieces.push_back(attached ? "[图片 " + std::to_string(images.paths().size()) + " 已作为 Codex --image 输入附加]"
                              : std::string(kCodexUnreadableImageText));
  }
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i ? "\n" : "") + pieces[i];
  return text;
}

// Checks and converts the input once, before any child starts, and then hands the same text and
// options to every try. Input problems are thrown from here directly and do not reach the provider
// loop.
std::string CodexAgentRunner::run_content(const oj& system_prompt, const oj& user_message, const RunOptions& options,
                                          const std::string& prompt) {
  // Lives until the run's last child has ended: the image files are the children's input.
  CodexRunImages images;
  std::string text;
  // A ready prompt replaces both contents, and images in them are then not looked at.
  if (!prompt.empty()) {
    text = prompt;
  } else {
    // The system prompt is converted in a statement of its own, because the order in which
    // function arguments are evaluated is not fixed. Its images must come first, or the markers
    // and numbers would vary.
    std::string system_text = _to_text_and_image_paths(system_prompt, images);
    text = runner_join_prompt(std::move(system_text), _to_text_and_image_paths(user_message, images));
  }
  if (trim(text).empty()) throw InvalidInputError(kCodexEmptyPromptText);
  // Counts characters and not bytes, so Chinese text is not cut short at a third of the limit. The
  // type is the one _classify_codex_error gives when the tool itself refuses the length.
  if (const size_t length = utf8_length(text); length > CODEX_CLI_KNOWN_MAX_INPUT_CHARS)
    throw CodexAPIError("context_length", kCodexInputTooLongText,
                        "Codex CLI turn/start payload length " + std::to_string(length) + " exceeds known limit " +
                            std::to_string(CODEX_CLI_KNOWN_MAX_INPUT_CHARS) + " characters.");
  CodexExecSpec spec;
  spec.skip_permissions = options.skip_permissions;
  spec.read_only = run_is_read_only(options);
  // Found anywhere in the text and in any case, including the system prompt, since both parts have
  // been joined by now.
  spec.image_generation = to_lower(text).find("$imagegen") != std::string::npos;
  spec.image_paths = images.paths();
  // Looked up once for all tries: a missing tool is the same for every provider, so the exception
  // ends the run at once.
  const std::string cli = _find_cli();

  // The runner's instance and its fallbacks, each while its breaker lets requests through;
  // a cancelled interactive turn moves on to no further instance.
  return _run_over_providers<CodexAPIError>({
      .log = *codex_runner_log(),
      .queue = [this] { return _provider_queue(); },
      .cross_type_refusal = [this](const std::string& provider) -> std::optional<std::string> {
        // Both types can run on this tool. For any other the returned text is the reason for the
        // refusal, and std::nullopt means there is none.
        const std::string type = _resolve_provider_type(provider);
        if (type == "codex" || type == "openai") return std::nullopt;
        return "Fallback 到非 codex 类型 provider " + provider + "，需要外层处理";
      },
      .attempt = [&] { return run_attempt(cli, text, spec); },
      .wait = [this](const CodexAPIError& error, int retry) { return wait_for_retry(error, retry); },
      .exhausted_text = kCodexAllProvidersExhaustedText,
      .stop_on_turn_cancel = true,
  });
}

bool CodexAgentRunner::wait_for_retry(const CodexAPIError& error, int retry) {
  return _wait_for_api_retry(error, retry, timings.retry_delay_unit, *codex_runner_log(), [&](int delay) {
    // Shortened and put on one line, because the detail can be the tool's whole error output and
    // would break up the log. The change is made on a copy, so the error keeps its full text.
    std::string detail(utf8_prefix(error.detail, 160));
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    std::replace(detail.begin(), detail.end(), '\r', ' ');
    // retry counts from 0, so the first repeat is logged as 1.
    codex_runner_log()->warn("Codex API 错误（{}），{}s 后重试 ({}/{}): {}", error.error_type, delay, retry + 1,
                             MAX_API_RETRIES, detail);
  });
}

// One try on the current provider: build the command, start the child, read it to its end. If
// resuming a session cannot even start, it is tried once more as a new session. Everything is
// built again at each call, so a retry sees current settings and the current session id.
std::string CodexAgentRunner::run_attempt(const std::string& cli, const std::string& prompt,
                                          const CodexExecSpec& spec) {
  // A cancelled interactive turn starts no further child (no retry, no other instance).
  if (_turn_cancelled()) throw InteractiveTurnCancelled();
  std::vector<std::string> argv = _build_codex_exec_args(cli, spec);
  Environment env = _build_cli_env(cli);
  // Comes after the environment is built, because the servers' "${NAME}" values are filled from it
  // and their own variables are added to it. The list is kept for a second start.
  const std::vector<std::string> mcp_args = add_mcp_servers(env);
  // Inserted before the final "-", which has to remain the last argument.
  argv.insert(argv.end() - 1, mcp_args.begin(), mcp_args.end());
  if (!_in_interactive_turn()) _emit_tool_start(_provider_settings());
  Attempt attempt(*this);
  // A copy taken before the start, so the handler below knows which form of command was tried.
  const std::optional<std::string> session = session_id();
  try {
    attempt.start(argv, env, prompt);
  } catch (const std::exception& first) {
    // A new session has nothing simpler to fall back to, so the failed start is reported as it is.
    if (!session || session->empty())
      throw CodexAPIError("cli_error", std::string("Codex CLI 启动失败: ") + first.what(), first.what());
    if (_turn_cancelled()) throw InteractiveTurnCancelled();
    codex_runner_log()->warn("codex exec resume 启动失败，清除 session_id 重试新会话: {}", first.what());
    // Cleared before the arguments are built again, because _build_codex_exec_args chooses between
    // "exec resume" and "exec" by the session id. The earlier conversation is not resumed in the
    // new session.
    set_session_id(std::nullopt);
    argv = _build_codex_exec_args(cli, spec);
    // The new list does not contain the MCP options, so they go in again. The environment still
    // holds their values and is used unchanged.
    argv.insert(argv.end() - 1, mcp_args.begin(), mcp_args.end());
    try {
      attempt.start(argv, env, prompt);
    } catch (const std::exception& second) {
      throw CodexAPIError("cli_error", std::string("Codex CLI 启动失败: ") + second.what(), second.what());
    }
  }
  // Outside the try block, so a failure while the tool is running is not mistaken for a failed
  // start and does not clear the session.
  return attempt.read_to_end();
}

std::vector<std::string> CodexAgentRunner::review_args(const std::string& cli, const CodexProviderSettings& settings,
                                                       const std::optional<std::string>& base_branch,
                                                       const std::optional<std::string>& custom_prompt) const {
  // A review reads the changes; it never writes or runs anything in the project.
  std::vector<std::string> argv = {cli, "exec", "review", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING,
                                   "-c", "sandbox_mode=\"read-only\""};
  // With neither value the review covers "--uncommitted"; with the base "main" it gets "--base
  // main". Instructions alone add just "-- text", and a base with instructions gets both.
  const bool instructions = custom_prompt && !custom_prompt->empty();
  // The tool takes its review's scope from one of them: a base branch, the uncommitted
  // changes, or the instructions alone (it refuses instructions beside --uncommitted).
  if (base_branch && !base_branch->empty()) argv.insert(argv.end(), {"--base", *base_branch});
  else if (!instructions) argv.push_back("--uncommitted");
  if (!settings.model.empty()) argv.insert(argv.end(), {"-m", settings.model});
  const std::vector<std::string> custom = custom_provider_args(settings);
  argv.insert(argv.end(), custom.begin(), custom.end());
  // After "--", instructions starting with "-" are still the prompt and not an option.
  if (instructions) argv.insert(argv.end(), {"--", *custom_prompt});
  return argv;
}

void CodexAgentRunner::emit_review_start(const CodexProviderSettings& settings, const std::vector<std::string>& argv) {
  oj start = oj::object();
  start["agent_type"] = "code_review";
  // An empty model means that no -m is passed, so the event says "default".
  start["model"] = settings.model.empty() ? "default" : settings.model;
  start["provider"] = "codex";
  start["mode"] = "review";
  _emit("agent_start", std::move(start));
  {
    std::string head;
    // The first six arguments end with the snapshot setting, so neither the instructions nor a
    // custom address reaches the log.
    for (size_t i = 0; i < argv.size() && i < 6; ++i) head += (i ? " " : "") + argv[i];
    codex_runner_log()->info("Codex review 启动: {}", head);
  }
}

// Runs one review to its end and returns its text with a success flag. A failed review is a return
// value and not an exception, while a missing tool, an invalid address or a failed start still
// throws. It has no retries and does not touch the session id.
CodexReviewResult CodexAgentRunner::run_review(const std::optional<std::string>& base_branch,
                                               const std::optional<std::string>& custom_prompt) {
  const std::string cli = _find_cli();
  const CodexProviderSettings settings = _provider_settings();
  const std::vector<std::string> argv = review_args(cli, settings, base_branch, custom_prompt);
  const Environment env = _build_cli_env(cli);
  emit_review_start(settings, argv);

  ChildOptions options = runner_child_options(project_dir_, env);
  // The instructions are on the command line, so there is nothing to send. With a null input the
  // child sees the end at once and cannot wait for more.
  options.stdin_mode = Stdio::kNull;
  // Written by the error-output reader, read once it has been joined.
  CodexStreamKeep stderr_keep(CODEX_STDERR_KEEP_BYTES);
  // Every way out of here leaves nothing of the review's group and no reader thread. The
  // review's child is not the runner's: a slot of its own. A review still running ends with
  // everything it started (SIGTERM first, agent_tree_end.h).
  AgentChildSlot review_slot;
  AgentChildAttempt life({
      .slot = review_slot,
      .tool = "codex",
      .log = *codex_runner_log(),
      .end = {.stop = [](const std::shared_ptr<ChildProcess>& c) { end_agent_tree_and_wait(*c, "codex"); },
              .group_wait = timings.kill_wait,
              .failure_words = "Codex 终止进程失败"},
  });
  life.start(argv, options);
  // Refers to the child held by `life`, so it is valid while `life` exists; both last to the end
  // of this method.
  ChildProcess& child = *life.child();
  life.read_errors([&stderr_keep](const std::string& line) { return codex_keep_stderr_line(stderr_keep, line, false); });

  std::string joined;
  bool limit_logged = false;
  read_agent_output(child, {
      .log = *codex_runner_log(),
      .drain_after_exit = timings.drain_after_exit,
      .on_text =
          [&](const std::string& text) {
            // The line break goes between texts and not before the first: "a" and "b" give "a\nb".
            // Texts past the limit are still emitted below.
            if (!runner_append_capped(joined, (joined.empty() ? "" : "\n") + text, CODEX_MAX_TEXT_BYTES) &&
                !limit_logged) {
              codex_runner_log()->warn("Codex review 输出超过 {} 字节，后续输出不再累积", CODEX_MAX_TEXT_BYTES);
              limit_logged = true;
            }
            _emit("agent_text", oj{{"text", text}});
            return true;
          },
  });
  std::optional<int> code = child.wait_for(timings.exit_wait);
  if (!code) {
    codex_runner_log()->warn("Codex review 输出结束后 {} ms 仍未退出，终止进程组", timings.exit_wait.count());
    // The output is complete by now, so the group is killed directly without a polite signal
    // first.
    child.signal_group(SIGKILL);
    code = child.wait_for(timings.kill_wait);
    if (!code) code = -1;
  }
  // The reads are ended before the join: a leftover process that holds the error pipe open would
  // otherwise keep the reader, and this thread, waiting.
  child.end_reads();
  life.errors().join();
  const std::string error_output = trim(stderr_keep.text());
  if (*code != 0) {
    codex_runner_log()->warn("Codex review 失败: {}", error_output);
    // The error output explains a failure best. Without it the review's own output is returned, so
    // the caller gets the text that is there.
    return {error_output.empty() ? joined : error_output, false};
  }
  oj result = oj::object();
  result["text"] = joined;
  result["mode"] = "review";
  // Sent for a successful review; after a failure the caller has the returned flag to go by.
  _emit("result", std::move(result));
  return {joined, true};
}

void CodexAgentRunner::stop() {
  // Does nothing without a living child, so it can be called repeatedly and from several paths, as
  // read_to_end and the attempt's own clean-up do.
  if (is_process_alive()) _end_child_tree("codex");
}

// ---- The simulated interactive session ----

std::string CodexAgentRunner::_interactive_turn_prompt(const std::string& system_prompt,
                                                       const std::string& history) const {
  std::string prompt;
  for (const std::string* piece : {&system_prompt, &history}) {
    // Empty parts are skipped together with their line break, so a first turn without history does
    // not end in an empty line.
    if (piece->empty()) continue;
    prompt += (prompt.empty() ? "" : "\n") + *piece;
  }
  return prompt;
}

std::string CodexAgentRunner::_run_interactive_turn(const std::string& prompt, const oj& message,
                                                    const InteractiveOptions& options) {
  RunOptions run_options;
  run_options.skip_permissions = options.skip_permissions;
  run_options.allowed_tools = options.allowed_tools;
  // The prompt goes in as the system part and the message as the user part, not as a ready prompt,
  // so images in the message are still converted. Options not copied above keep their defaults.
  return run_content(oj(prompt), message, run_options);
}


}  // namespace quorvanel
