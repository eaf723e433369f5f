#include "backend/bridge/bridge_call_log.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <vector>

#include "backend/foundation/requests/auth.h"
#include "backend/http/admission.h"
#include "backend/http/query_reader.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::bridge {

namespace fs = std::filesystem;

namespace {

auto call_log_logger() { return get_logger("videru_call_log"); }

constexpr const char* kLoggedFlag = "_videru_logged";
// Error texts are cut to this many characters, so one record stays a short line.
constexpr size_t kCallLogErrorChars = 2000;
// Reading backwards: the block size, and the longest line taken (a longer one is skipped).
constexpr size_t kCallLogReadBlock = 64 * 1024;
constexpr size_t kCallLogMaxLine = 1u << 20;

std::vector<std::string_view> split_call_log_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string_view drop_trailing_slash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool ends_with_text(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

fs::path rotated_copy(const fs::path& file, int n) { return fs::path(file.string() + "." + std::to_string(n)); }

// Renames file -> .1 -> .2 ... up to `keep` copies; the oldest beyond them is removed.
void rotate_call_log_locked(const fs::path& file, int keep) {
  std::error_code ec;
  if (keep <= 0) {
    fs::remove(file, ec);
    return;
  }
  fs::remove(rotated_copy(file, keep), ec);
  for (int n = keep - 1; n >= 1; --n) {
    const fs::path from = rotated_copy(file, n);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, rotated_copy(file, n + 1), ec);
    if (ec) throw std::system_error(ec, "rotate " + from.string());
  }
  fs::rename(file, rotated_copy(file, 1), ec);
  if (ec) throw std::system_error(ec, "rotate " + file.string());
}

void append_call_log_line(const std::string& line) {
  const fs::path file = call_log_file();
  CallLog& log = call_log();
  std::lock_guard lock(log.mutex());
  fs::create_directories(file.parent_path());
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > 0 && size + line.size() > log.options().max_bytes) rotate_call_log_locked(file, log.options().keep);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  const bool ok = write_all(fd, line);
  const int saved = errno;
  ::close(fd);
  if (!ok) throw std::system_error(saved, std::generic_category(), file.string());
}

// Walks the file's complete lines from the last to the first, in blocks; `take` answers false
// to stop. A missing file holds none.
template <class Take>
bool walk_call_log_backwards(const fs::path& file, Take&& take) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return true;
  }
  off_t pos = st.st_size;
  std::string carry;  // the start of a line whose beginning lies in an earlier block
  bool overlong = false;
  std::string block;
  bool go_on = true;
  while (go_on && pos > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, kCallLogReadBlock));
    pos -= static_cast<off_t>(n);
    block.resize(n);
    const ssize_t got = ::pread(fd, block.data(), n, pos);
    if (got != static_cast<ssize_t>(n)) break;
    std::string data = block + carry;
    size_t end = data.size();
    while (go_on) {
      const size_t nl = end == 0 ? std::string::npos : data.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      if (!overlong) go_on = take(std::string_view(data).substr(nl + 1, end - nl - 1));
      overlong = false;
      end = nl;
    }
    carry.assign(data, 0, end);
    if (carry.size() > kCallLogMaxLine) {
      carry.clear();
      overlong = true;
    }
  }
  if (go_on && pos == 0 && !overlong && !carry.empty()) go_on = take(carry);
  ::close(fd);
  return go_on;
}

std::string scrub_token(std::string text, const std::string& raw_token) {
  if (raw_token.empty()) return text;
  for (size_t at = text.find(raw_token); at != std::string::npos; at = text.find(raw_token, at))
    text.replace(at, raw_token.size(), "***");
  return text;
}

// The parts of the record the wrapper fills in, before and after the route ran.
struct LoggedCall {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string method;
  std::string path;
  std::optional<std::string> bearer;
  bool failed = false;
  std::optional<std::string> error;
};

std::string error_of_http(const http::HttpError& e) {
  auto detail = parse_json(e.detail_json());
  if (detail && detail->is_string()) return detail->get<std::string>();
  return detail ? dump_line(*detail) : e.detail_json();
}

// Finds who called (the guard's TokenInfo, else the presented token verified as the guard
// does) and appends the record. Blocks on the token file and the log.
void record_logged_call(const http::Request& req, const LoggedCall& call) {
  if (auto flag = req.state_value<bool>(kLoggedFlag); flag && *flag) return;
  std::string name, source, scope;
  if (const auth::TokenInfo* info = auth::request_token(req)) {
    name = info->name;
    source = info->source_label;
    scope = info->scope;
  } else if (call.bearer) {
    auto record = auth::_verify_token(*call.bearer);
    if (!record) return;
    name = text_field(*record, "name");
    source = text_field(*record, "source_label");
    scope = text_field(*record, "scope");
  } else {
    return;
  }
  if (name.empty()) return;
  const std::string raw = call.bearer.value_or("");
  VideruCallLogRecord record;
  record.token_name = name;
  record.source = source;
  record.project_id = scrub_token(call_log_project_id(call.path), raw);
  record.action = scrub_token(call_log_action(call.method, call.path), raw);
  record.scope = scope;
  record.status = call.failed ? "failed" : "success";
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call.started).count();
  record.request_summary = scrub_token(call_log_request_summary(call.method, call.path), raw);
  if (call.error) record.error = scrub_token(*call.error, raw);
  log_videru_call(std::move(record));
}

// Never changes the request's outcome: a failure here is only logged.
void finish_logged_call(const http::Request& req, const LoggedCall& call) noexcept {
  try {
    record_logged_call(req, call);
  } catch (const std::exception& e) {
    call_log_logger()->warn("Failed to write videru call log: {}", e.what());
  } catch (...) {
    call_log_logger()->warn("Failed to write videru call log: unknown error");
  }
}

// Records why the route failed: an HTTP error's detail (its text, else its JSON), any other
// error's text.
void note_call_failure(LoggedCall& call, std::exception_ptr failure) {
  call.failed = true;
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpError& e) {
    call.error = error_of_http(e);
  } catch (const std::exception& e) {
    call.error = e.what();
  } catch (...) {
    call.error = "unknown error";
  }
}

using GuardList = std::vector<http::Guard>;

http::SyncHandler logged_sync(GuardList guards, http::SyncHandler handler) {
  return [guards = std::move(guards), handler = std::move(handler)](http::Request& req) -> http::Response {
    if (skips_call_log(req.method, req.path)) {
      for (const auto& guard : guards) guard(req);
      http::admit(req);
      return handler(req);
    }
    LoggedCall call{.method = req.method, .path = req.path, .bearer = auth::_extract_bearer(req)};
    req.state[kLoggedFlag] = false;
    std::optional<http::Response> response;
    try {
      for (const auto& guard : guards) guard(req);
      http::admit(req);
      response = handler(req);
      call.failed = response->status >= 400;
    } catch (...) {
      note_call_failure(call, std::current_exception());
      finish_logged_call(req, call);
      throw;
    }
    finish_logged_call(req, call);
    return std::move(*response);
  };
}

http::AsyncHandler logged_async(GuardList guards, http::AsyncHandler handler) {
  return [guards = std::move(guards), handler = std::move(handler)](http::Request& req) -> http::Task<http::Response> {
    if (skips_call_log(req.method, req.path)) {
      for (const auto& guard : guards) guard(req);
      http::admit(req);
      co_return co_await handler(req);
    }
    LoggedCall call{.method = req.method, .path = req.path, .bearer = auth::_extract_bearer(req)};
    req.state[kLoggedFlag] = false;
    std::optional<http::Response> response;
    std::exception_ptr failure;
    try {
      for (const auto& guard : guards) guard(req);
      http::admit(req);
      response = co_await handler(req);
      call.failed = response->status >= 400;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) note_call_failure(call, failure);
    // The token file and the log are read and written off the event loop.
    const http::Request* request = &req;
    const LoggedCall* logged = &call;
    try {
      co_await http::run_blocking([request, logged] { finish_logged_call(*request, *logged); });
    } catch (const std::exception& e) {
      call_log_logger()->warn("Failed to write videru call log: {}", e.what());  // the pool refused it
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*response);
  };
}

}  // namespace

CallLog::CallLog(CallLogOptions options) : options_(options) {}
CallLog& call_log() { return process_object<CallLog>(); }

fs::path call_log_file() { return data_dir() / "videru_call_logs.jsonl"; }

std::string call_log_line(const VideruCallLogRecord& r) {
  nlohmann::ordered_json related = nlohmann::ordered_json::object();
  for (const auto& [key, value] : r.related_ids) related[key] = value;
  nlohmann::ordered_json line{{"id", r.id},
                              {"time", r.time},
                              {"token_name", r.token_name},
                              {"source", r.source.empty() ? std::string("unknown") : r.source},
                              {"project_id", r.project_id},
                              {"channel", r.channel},
                              {"action", r.action},
                              {"scope", r.scope},
                              {"status", r.status},
                              {"duration_ms", r.duration_ms},
                              {"request_summary", r.request_summary},
                              {"result_summary", r.result_summary},
                              {"operation_id", r.operation_id},
                              {"related_ids", std::move(related)},
                              {"error", r.error ? nlohmann::ordered_json(std::string(utf8_prefix(*r.error, kCallLogErrorChars)))
                                                : nlohmann::ordered_json(nullptr)}};
  return dump_line(line) + "\n";
}

void log_videru_call(VideruCallLogRecord record) {
  if (record.id.empty()) record.id = "hlog_" + random_hex(6);
  if (record.time.empty()) record.time = utc_iso_seconds_z();
  try {
    append_call_log_line(call_log_line(record));
  } catch (const std::exception& e) {
    call_log_logger()->warn("Failed to write videru call log: {}", e.what());
  }
}

nlohmann::ordered_json read_call_logs(int limit, std::string_view project_id, std::string_view channel) {
  nlohmann::ordered_json logs = nlohmann::ordered_json::array();
  const fs::path file = call_log_file();
  // Under the log's lock, so that a rotation never shows a record twice or not at all.
  std::lock_guard lock(call_log().mutex());
  const int keep = call_log().options().keep;
  // The filters as the writer spells them: a line without them is passed over unparsed.
  const std::string project_needle = project_id.empty() ? "" : "\"project_id\": " + dump_line(nlohmann::ordered_json(project_id));
  const std::string channel_needle = channel.empty() ? "" : "\"channel\": " + dump_line(nlohmann::ordered_json(channel));
  auto take = [&](std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
    if (!project_needle.empty() && line.find(project_needle) == std::string_view::npos) return true;
    if (!channel_needle.empty() && line.find(channel_needle) == std::string_view::npos) return true;
    auto record = parse_ordered_json(line);
    if (!record || !record->is_object()) return true;
    if (!project_id.empty() && text_field(*record, "project_id") != project_id) return true;
    if (!channel.empty() && text_field(*record, "channel") != channel) return true;
    logs.push_back(std::move(*record));
    return static_cast<long long>(logs.size()) < std::max(limit, 1);
  };
  if (!walk_call_log_backwards(file, take)) return logs;
  for (int n = 1; n <= keep; ++n)
    if (!walk_call_log_backwards(rotated_copy(file, n), take)) break;
  return logs;
}

void clear_call_logs() {
  const fs::path file = call_log_file();
  CallLog& log = call_log();
  std::lock_guard lock(log.mutex());
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::strerror(errno));
  }
  for (int n = 1; n <= std::max(log.options().keep, 0); ++n) {
    fs::remove(rotated_copy(file, n), ec);
    if (ec) throw std::system_error(ec);
  }
}

void mark_call_logged(http::Request& req) { req.state[kLoggedFlag] = true; }

std::string call_log_project_id(std::string_view path) {
  const auto parts = split_call_log_path(path);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "projects") continue;
    const std::string_view next = parts[i + 1];
    return next.empty() || next == "status" ? std::string() : std::string(next);
  }
  return {};
}

bool is_dynamic_segment(std::string_view segment) {
  const size_t underscore = segment.find('_');
  if (underscore != std::string_view::npos && segment.size() > 4 && underscore >= 1 && underscore <= 5) {
    const std::string_view head = segment.substr(0, underscore);
    if (std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isalpha(c); })) return true;
  }
  if (segment.size() >= 8 && std::all_of(segment.begin(), segment.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == '-';
      }))
    return true;
  const bool has_digit = std::any_of(segment.begin(), segment.end(), [](unsigned char c) { return std::isdigit(c); });
  return has_digit && segment != "v1" && segment != "v2";
}

std::string call_log_action(std::string_view method, std::string_view path) {
  std::string lower_method(method);
  std::transform(lower_method.begin(), lower_method.end(), lower_method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto parts = split_call_log_path(drop_trailing_slash(path));
  std::vector<std::string_view> kept;
  auto v1 = std::find(parts.begin(), parts.end(), std::string_view("v1"));
  if (v1 != parts.end()) kept.assign(v1 + 1, parts.end());
  else kept.assign(parts.size() >= 2 ? parts.end() - 2 : parts.begin(), parts.end());
  if (kept.empty()) return lower_method;
  std::vector<std::string> resources;
  for (auto seg : kept)
    if (!seg.empty() && !is_dynamic_segment(seg)) resources.emplace_back(seg);
  if (resources.empty()) return lower_method;

  std::string verb = lower_method;
  if (method == "GET") verb = "get";
  else if (method == "POST") verb = "send";
  else if (method == "PUT" || method == "PATCH") verb = "update";
  else if (method == "DELETE") verb = "delete";

  if (resources.size() == 1 && resources[0] == "projects") {
    if (method == "GET") return kept.size() >= 2 && is_dynamic_segment(kept[1]) ? "projects.get" : "projects.list";
    if (method == "POST") return "projects.create";
    if (method == "DELETE") return "projects.delete";
    return "projects." + verb;
  }
  if (resources[0] == "projects" && resources.size() >= 2) {
    if (resources.size() >= 3) return resources[1] + "." + resources.back();
    return resources[1] + "." + verb;
  }
  if (resources.size() == 1) {
    if (method == "GET") return resources[0] + ".list";
    if (method == "POST") return resources[0] + ".create";
    if (method == "DELETE") return resources[0] + ".delete";
    return resources[0] + "." + verb;
  }
  return resources.front() + "." + resources.back();
}

std::string call_log_request_summary(std::string_view method, std::string_view path) {
  struct Summary {
    std::string_view method, segment, text;
  };
  static constexpr Summary kSummaries[] = {
      {"GET", "projects", "列出项目"},          {"GET", "project", "查看项目详情"},
      {"GET", "snapshot", "查看开发快照"},      {"GET", "features", "查看功能列表"},
      {"GET", "logs", "查看项目日志"},          {"POST", "pause", "暂停项目"},
      {"POST", "resume", "恢复项目"},           {"POST", "stop", "停止项目"},
      {"POST", "restart", "重启项目"},          {"POST", "start", "启动项目"},
      {"POST", "confirm-tasks", "确认任务"},    {"POST", "requirements", "添加需求"},
      {"DELETE", "project", "删除项目"},        {"GET", "stages", "查看产品阶段"},
      {"PUT", "current", "设置当前阶段"},       {"POST", "complete", "完成阶段"},
      {"POST", "reset", "重置阶段"},            {"GET", "result", "查看需求生成结果"},
      {"POST", "generate", "生成开发需求"},     {"POST", "cancel", "取消操作"},
      {"GET", "conversations", "查看对话历史"}, {"GET", "status", "查看状态"},
      {"GET", "pending", "查看待处理附件"},     {"POST", "attachments", "上传附件"},
      {"POST", "scan", "扫描文档"},             {"GET", "documents", "查看文档列表"},
      {"GET", "search", "搜索文档"},            {"GET", "preview", "预览文档"},
      {"GET", "providers", "查看博弈模型"},     {"GET", "deliberation", "查看博弈会话"},
      {"POST", "deliberation", "创建博弈会话"}, {"POST", "critique", "运行批评"},
      {"POST", "cross-analyze", "交叉分析"},    {"POST", "followup", "追问"},
      {"POST", "adopt", "采纳方案"},
  };
  const auto parts = split_call_log_path(drop_trailing_slash(path));
  const std::string_view last = parts.back();
  for (const auto& s : kSummaries)
    if (s.method == method && s.segment == last) return std::string(s.text);
  const std::string_view before = parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view();
  if (method == "GET" && before == "projects") return "查看项目详情";
  std::string tail = parts.size() >= 2 ? std::string(before) + "/" + std::string(last) : std::string(last);
  return std::string(method) + " " + tail;
}

bool skips_call_log(std::string_view method, std::string_view path) {
  for (std::string_view suffix : {"/health", "/skills", "/help", "/call-logs", "/operations/status"})
    if (ends_with_text(path, suffix)) return true;
  return method == "GET" && path.find("/operations") != std::string_view::npos;
}

http::Router logged_routes(const http::Router& joined) {
  http::Router out;
  for (const http::RouteDef& route : joined.routes()) {
    switch (route.kind) {
      case http::RouteDef::Kind::http:
        if (auto* sync = std::get_if<http::SyncHandler>(&route.handler))
          out.add_route(route.methods, route.path, logged_sync(route.guards, *sync), {});
        else
          out.add_route(route.methods, route.path, logged_async(route.guards, std::get<http::AsyncHandler>(route.handler)), {});
        break;
      case http::RouteDef::Kind::websocket:
        out.websocket(route.path, route.ws_handler, route.guards);
        break;
      case http::RouteDef::Kind::static_files:
        throw std::logic_error("the bridge serves no static files: " + route.path);
    }
    if (route.body_limit) out.body_limit(*route.body_limit);
    if (route.kind == http::RouteDef::Kind::http && !route.guards.empty())
      out.header_checks({auth::header_phase_check(route.guards)});  // a refusal before the body
  }
  return out;
}

http::Router bridge_call_log_routes() {
  http::Router router;
  router.get(
      "/call-logs",
      [](http::Request& req) {
        http::QueryReader q(req);
        const int limit = q.integer("limit", 100, INT_MIN, 500);
        q.check();
        const std::string project_id = q.text("project_id").value_or("");
        const std::string channel = q.text("channel").value_or("");
        return http::Response::ordered_json({{"logs", read_call_logs(limit, project_id, channel)}});
      },
      {auth::RequireVideruTokenOrLocal("read")});
  router.del(
      "/call-logs",
      [](http::Request&) {
        try {
          clear_call_logs();
        } catch (const std::exception& e) {
          throw http::HttpError(500, std::string("Failed to clear logs: ") + e.what());
        }
        return http::Response::ordered_json({{"ok", true}});
      },
      {auth::RequireVideruToken("dangerous")});
  return router;
}

}  // namespace quorvanel::bridge
