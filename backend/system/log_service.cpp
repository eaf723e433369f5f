/*
 * Reads, diagnoses and empties the log files, and records errors sent by the front end. Project
 * functions first look up the registered folder and then work on its agent.log; global functions
 * work on fixed file names in the desktop log folder. Expected failures come back as data (an
 * {error} object, a text in place of the content, an errors list), so one bad file does not cost
 * the rest of the answer; only the agent.log diagnosis throws on damaged content. No state is kept
 * between calls, and text from raw files is made valid UTF-8 before it goes into JSON.
 */
#include "backend/system/log_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/trace_service.h"
#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/system/system_hooks.h"
#include "backend/utils/file_tail.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

// A hook may be unset: get_logs and the runtime-check routes test one before calling it.
const SystemHooks& system_hooks() { return process_object<SystemHooks>(); }

namespace log_service {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger log_service_log{"log_service"};

// Where the last `count` lines of `text` begin (0 for all of them); a line ends with "\n",
// "\r\n" or "\r".
size_t start_of_last_lines(std::string_view text, size_t count) {
  // A start is added only when text follows the line end, so a final newline opens no empty last
  // line. For "a\nb\nc\n" the starts are 0, 2 and 4, and a count of 2 returns 2, the tail
  // "b\nc\n".
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    // Steps over the second half of "\r\n", so that the pair ends one line and not two.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (i + 1 < text.size()) starts.push_back(i + 1);
  }
  return count == 0 || starts.size() <= count ? 0 : starts[starts.size() - count];
}

// The registered project's folder; nullopt for an unknown id ("" for a record without path).
std::optional<fs::path> registered_project_dir(std::string_view project_id) {
  std::optional<ojson> record = project_data::get_project(project_id);
  if (!record) return std::nullopt;
  return fs::path(text_field(*record, "path"));
}

SystemPath agent_log_of(const fs::path& project_dir) { return SystemPath::data(project_dir, "agent.log"); }

// Text cut to `chars` code points, then to at most kFrontendFieldMaxBytes bytes (never inside
// a sequence).
std::string frontend_field(std::string_view text, size_t chars) {
  // Repairing the text comes first: the cut in code points and the byte cut below both rely on
  // well-formed sequences.
  std::string valid = to_valid_utf8(text);
  std::string_view cut = utf8_prefix(valid, chars);
  if (cut.size() > kFrontendFieldMaxBytes) {
    // Steps back while the byte at the cut is a continuation byte (10xxxxxx). A stack of 6000
    // three-byte characters is 18000 bytes long; byte 8192 is the third byte of a character, so
    // the end moves back to 8190, where that character starts.
    size_t end = kFrontendFieldMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut = cut.substr(0, end);
  }
  return std::string(cut);
}

// Drops ASCII white space anywhere in the text, not just at its ends, so that a trace id stays one
// token in the log line.
std::string without_whitespace(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  return out;
}

// Truncates in place instead of deleting, so a process that has the log open for appending goes on
// writing to the same file. A missing file is created empty. A folder that can't be created is not
// reported by itself: it shows up as the failure of open.
bool empty_file(const fs::path& path, std::string& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string tail_text(const fs::path& path, int lines) {
  int error = 0;
  // The window only bounds how much is read; start_of_last_lines makes the exact cut afterwards. A
  // window with fewer lines than asked for is returned whole.
  std::optional<std::string> window = read_tail_window(path, lines > 0 ? static_cast<size_t>(lines) : 0, &error);
  if (!window) {
    const std::string reason = std::strerror(error);
    log_service_log()->error("读取日志失败 {}: {}", path.string(), reason);
    // The failure is returned as the text itself, so get_global_logs can still deliver the other
    // files.
    return "[读取失败] " + path.string() + ": " + reason;
  }
  // Line ends are ASCII, so the lines are found in the raw bytes and only the part returned is
  // decoded.
  const std::string_view raw(*window);
  return to_valid_utf8(raw.substr(start_of_last_lines(raw, lines > 0 ? static_cast<size_t>(lines) : 0)));
}

ojson get_logs(std::string_view project_id, int lines) {
  std::optional<fs::path> dir = registered_project_dir(project_id);
  if (!dir) return {{"error", "项目不存在"}};
  const size_t count = lines > 0 ? static_cast<size_t>(lines) : 0;
  std::vector<ojson> entries;
  // Entries from the hook win. An unset hook or an empty result falls back to agent.log, and a
  // project recorded without a path then gives an empty list, not an error.
  if (const auto& hook = system_hooks().recent_logs) entries = hook(std::string(project_id), count);
  if (entries.empty() && !dir->empty()) entries = tail_jsonl_file(agent_log_of(*dir).resolved(), count);
  ojson list = ojson::array();
  for (auto& entry : entries) list.push_back(std::move(entry));
  return {{"logs", std::move(list)}};
}

ojson diagnose_add_requirement(std::string_view project_id) {
  std::optional<fs::path> dir = registered_project_dir(project_id);
  if (!dir) return {{"error", "项目不存在"}};
  // The empty folder is tested first, so that no log path is built from a record without one.
  if (dir->empty() || !system_files::is_regular_file(agent_log_of(*dir))) return {{"error", "日志文件不存在"}};
  std::string report;
  analyze_add_requirement_failure(agent_log_of(*dir).resolved(), report);
  return {{"diagnosis", std::move(report)}};
}

// The log is read and parsed completely before the first report line is written, so an exception
// over unreadable, non-UTF-8 or non-object content leaves `sink` as it was.
void analyze_add_requirement_failure(const fs::path& agent_log, std::string& sink) {
  int error = 0;
  std::optional<std::string> text = read_text_file(agent_log, &error);
  if (!text) throw std::runtime_error("读取日志失败: " + agent_log.string() + ": " + std::strerror(error));
  require_utf8(*text, agent_log);

  std::vector<ojson> entries;
  size_t begin = 0;
  // The last line needs no "\n". A line that doesn't parse, such as a half-written one at the end,
  // is skipped, whereas a parsed value that is not an object ends the diagnosis.
  while (begin < text->size()) {
    size_t nl = text->find('\n', begin);
    std::string_view line = std::string_view(*text).substr(begin, nl == std::string::npos ? std::string::npos : nl - begin);
    begin = nl == std::string::npos ? text->size() : nl + 1;
    std::optional<ojson> entry = parse_ordered_json(line);
    if (!entry) continue;
    if (!entry->is_object()) throw std::runtime_error("agent.log 的条目不是 JSON 对象");
    entries.push_back(std::move(*entry));
  }

  // From the newest entry back to the latest analysis_complete: the first of each kind met,
  // and the agent's texts and tool calls in between (kept in log order).
  const ojson* analysis = nullptr;
  const ojson* features = nullptr;
  std::vector<const ojson*> outputs;
  // For the log analysis_complete, agent_text, tool_call, features_extracted, the walk notes the
  // features, collects the tool call and the text, and stops at the analysis. Entries before it
  // belong to earlier work and stay out of the report.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string type = text_field(*it, "type");
    if (type == "requirement_complete") continue;
    if (type == "features_extracted") {
      // Walking backwards, the first one met is the newest; an older one must not replace it.
      if (!features) features = &*it;
    } else if (type == "analysis_complete") {
      analysis = &*it;
      break;
    } else if (type == "agent_text" || type == "tool_call") {
      outputs.push_back(&*it);
    }
  }
  std::reverse(outputs.begin(), outputs.end());

  const std::string rule(100, '=');
  const std::string thin(100, '-');
  auto line = [&sink](std::string_view text) {
    sink += text;
    sink += '\n';
  };
  // A missing or non-object "data" reads as an empty object, so the sections below need no test of
  // their own. The result is a copy: keep it in a local variable while iterators into it are in
  // use.
  auto data_of = [](const ojson& entry) -> ojson {
    auto it = entry.find("data");
    return it != entry.end() && it->is_object() ? *it : ojson::object();
  };
  line(rule);
  line("添加需求失败诊断");
  line(rule);
  line("");
  // Without this event nothing marks where the last run begins, and the collected outputs could
  // come from several runs, so the report ends here.
  if (!analysis) {
    line("❌ 未找到 analysis_complete 事件，可能日志不完整");
    return;
  }
  line("1. AI 收到的消息:");
  line(thin);
  const ojson analysis_data = data_of(*analysis);
  if (auto it = analysis_data.find("user_message"); it != analysis_data.end()) line(json_text(*it, "None"));
  line("");

  line("2. AI 的思考和输出:");
  line(thin);
  bool any_text = false;
  for (const ojson* entry : outputs) {
    if (text_field(*entry, "type") != "agent_text") continue;
    any_text = true;
    const ojson data = data_of(*entry);
    // contains() has to come first: `data` is const, and operator[] of a const JSON object is
    // undefined for a missing key.
    const std::string said = data.contains("text") ? json_text(data["text"]) : "";
    if (said.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    line(said);
    line("");
  }
  if (!any_text) line("(无文本输出)");
  line("");

  line("3. AI 调用的工具:");
  line(thin);
  bool any_tool = false;
  for (const ojson* entry : outputs) {
    if (text_field(*entry, "type") != "tool_call") continue;
    any_tool = true;
    const ojson data = data_of(*entry);
    const std::string name = data.contains("name") ? json_text(data["name"], "None") : "None";
    const ojson input = data.contains("input") ? data["input"] : ojson::object();
    line("  - " + name + ": " + dump_line(input));
  }
  if (!any_tool) line("(无工具调用)");
  line("");

  line("4. Features 提取结果:");
  line(thin);
  const ojson feature_data = features ? data_of(*features) : ojson::object();
  auto count_text = [&feature_data](const char* key) {
    auto it = feature_data.find(key);
    return it == feature_data.end() ? std::string("0") : json_text(*it, "None");
  };
  if (features) {
    line("  总 features: " + count_text("total_features"));
    line("  新增 features: " + count_text("new_features_count"));
    line("  期望起始 ID: " + count_text("expected_start_id"));
    if (auto it = feature_data.find("diagnosis"); it != feature_data.end() && json_truthy(*it)) {
      line("");
      line("  诊断信息:");
      line(json_text(*it));
    }
  } else {
    line("(未找到 features_extracted 事件)");
  }
  line("");

  line("5. 诊断总结:");
  line(thin);
  if (features) {
    auto it = feature_data.find("new_features_count");
    // A missing count means nothing new, just like zero; reading the number as a double lets 0 and
    // 0.0 count alike.
    const bool none_new = it == feature_data.end() || (it->is_number() && it->get<double>() == 0);
    if (none_new) {
      for (const char* text : {"❌ AI 没有创建新 features", "", "可能原因:", "  1. AI 认为需求已经被现有 features 覆盖",
                               "  2. AI 没有正确理解需要创建新 features", "  3. AI 写入了错误的 feature ID（小于期望的起始 ID）",
                               "  4. AI 在分析过程中遇到了错误", "", "建议:", "  - 检查 AI 的文本输出，看是否有解释",
                               "  - 检查 feature-list.json 的实际内容", "  - 尝试更明确地描述需求"})
        line(text);
    } else {
      line("OK AI 成功创建了 " + count_text("new_features_count") + " 个新 features");
    }
  }
  line(rule);
}

ojson get_global_logs(int lines) {
  const fs::path dir = _desktop_log_dir();
  // Bounds the events per trace only: 500 becomes 400 and -1 becomes 0. The file tails below still
  // get `lines` as given.
  const size_t events = static_cast<size_t>(std::clamp(lines, 0, 400));
  ojson files = ojson::object();
  for (const char* name : {kAppLog, kHostLog, kFrontendLog}) {
    const fs::path path = dir / name;
    std::error_code ec;
    // Reported separately because the content is "" for a missing file as well as for an empty
    // one.
    const bool exists = fs::exists(path, ec);
    files[name] = {{"path", path.string()}, {"exists", exists}, {"content", tail_text(path, lines)}};
  }
  return {{"log_dir", dir.string()}, {"traces", list_recent_traces(60, events)}, {"files", std::move(files)}};
}

ojson clear_global_logs(std::string_view target) {
  if (target != "all" && target != "host" && target != "backend")
    return {{"ok", false}, {"error", "不支持的清空目标: " + std::string(target)}};
  const fs::path dir = _desktop_log_dir();
  ojson cleared = ojson::array();
  ojson errors = ojson::array();
  // Chosen by exclusion: "backend" covers app.log and the traces, "host" covers desktop-host.log,
  // and "all" covers the three together. No target touches frontend.log.
  std::vector<const char*> names;
  if (target != "host") names.push_back(kAppLog);
  if (target != "backend") names.push_back(kHostLog);
  for (const char* name : names) {
    std::string error;
    if (empty_file(dir / name, error))
      cleared.push_back(name);
    else
      errors.push_back(std::string(name) + ": " + error);
  }
  if (target != "host") {
    const fs::path traces = dir / "traces";
    std::error_code ec;
    if (fs::is_directory(traces, ec)) {
      // Pending events are flushed first, so that they land in files about to be deleted and don't
      // bring some back afterwards.
      flush_trace_events();
      try {
        // The paths are collected before anything is removed, because it is unspecified whether a
        // directory iterator notices deletions made during its walk. The folders themselves stay.
        std::vector<fs::path> doomed;
        for (auto it = fs::recursive_directory_iterator(traces); it != fs::recursive_directory_iterator(); ++it)
          if (it->path().extension() == ".jsonl" && !it->is_directory()) doomed.push_back(it->path());
        for (const auto& path : doomed) fs::remove(path);
        cleared.push_back("traces/*.jsonl");
      } catch (const std::exception& e) {
        // Files removed before the exception stay removed; the entry in `errors` makes `ok` false.
        errors.push_back(std::string("traces: ") + e.what());
      }
    }
  }
  const bool ok = errors.empty();
  return {{"ok", ok}, {"cleared", std::move(cleared)}, {"errors", std::move(errors)}, {"log_dir", dir.string()}};
}

ojson record_frontend_error(const ojson& report) {
  const std::string trace_id =
      frontend_field(without_whitespace(json_text_at(report, "trace_id")), kFrontendFieldMaxBytes);
  std::string event = json_text_at(report, "event");
  if (event.empty()) event = "frontend_error";
  std::string message = json_text_at(report, "message");
  if (message.empty()) message = json_text_at(report, "detail");
  ojson entry = {
      {"ts", utc_iso_millis_z()},
      {"trace_id", trace_id.empty() ? "-" : trace_id},
      {"event", frontend_field(event, 120)},
      {"message", frontend_field(message, 4000)},
      {"url", frontend_field(json_text_at(report, "url"), 1000)},
      {"user_agent", frontend_field(json_text_at(report, "user_agent"), 300)},
      {"stack", frontend_field(json_text_at(report, "stack"), 6000)},
  };
  log_service_log()->error("frontend_error trace_id={} event={} url={} message={}", entry["trace_id"].get<std::string>(),
                           entry["event"].get<std::string>(), entry["url"].get<std::string>(),
                           entry["message"].get<std::string>());
  // The trace event gets the id as cleaned, possibly empty; the "-" stands only in the log line
  // and in `entry`.
  record_event("frontend_error", entry, {.source = "frontend", .trace_id = trace_id});

  const fs::path path = _desktop_log_dir() / kFrontendLog;
  try {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Opened anew for each report, so after a rotation the line goes to the new file and not to
    // the renamed copy. O_APPEND places each write at the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    const std::string line = dump_line(entry) + "\n";
    const bool written = write_all(fd, line);
    // close() may change errno, so the error of the write is kept before it.
    const int saved = errno;
    ::close(fd);
    if (!written) throw std::system_error(saved, std::generic_category(), path.string());
  } catch (const std::exception& e) {
    // By now the report is in the backend log and handed to the trace service, so a failed write
    // here costs only the frontend.log line and the answer stays ok.
    log_service_log()->debug("写入 frontend.log 失败: {}", e.what());
  }
  return {{"ok", true}};
}

}  // namespace log_service
}  // namespace quorvanel
