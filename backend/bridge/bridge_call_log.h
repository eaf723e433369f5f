// backend/bridge/bridge_call_log.h: the bridge's call log and its logging route wrapper.
//
// Every bridge request that carries a valid bridge token leaves one JSON line in
// videru_call_logs.jsonl in the data folder (the settings panel shows it, the outside agent
// may read it back). Records are appended whole, one line each, under one lock; the file is
// rotated when it passes CallLogOptions::max_bytes (the current file becomes ".1", ".1"
// becomes ".2", ...), so it never grows without bound. No raw token is ever written.
//
// The logging wrapper (logged_routes) runs a route's guards and handler and then appends
// the record; a route that writes a record of its own (the chat road) calls
// mark_call_logged() so the wrapper adds none.
//
// Threads: log_videru_call(), read_call_logs() and clear_call_logs() block on the file: any
// thread but the event loop. The wrapper runs where its route runs and moves its file work to
// the worker pool when that is the event loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/http/router.h"

namespace quorvanel::bridge {

// One call-log record. `id` and `time` are filled by log_videru_call when empty.
struct VideruCallLogRecord {
  std::string id;
  std::string time;
  std::string token_name;
  std::string source;  // the token's source label ("unknown" when empty)
  std::string project_id;
  std::string channel;
  std::string action;
  std::string scope;
  std::string status;  // "success" or "failed"
  long long duration_ms = 0;
  std::string request_summary;
  std::string result_summary;
  std::string operation_id;
  std::map<std::string, std::string> related_ids;
  std::optional<std::string> error;
};

struct CallLogOptions {
  size_t max_bytes = 10u << 20;  // rotate once the file reaches this size
  int keep = 2;                  // rotated copies kept (".1" .. ".keep")
};

// The process-wide call log (made on first use with the defaults; tests make it with a
// small cap). Holds the lock every append, rotation and clear takes.
class CallLog {
 public:
  explicit CallLog(CallLogOptions options = {});
  const CallLogOptions& options() const { return options_; }
  std::mutex& mutex() { return mu_; }

 private:
  CallLogOptions options_;
  std::mutex mu_;
};
CallLog& call_log();

// videru_call_logs.jsonl in the data folder (read afresh, so tests can move HOME).
std::filesystem::path call_log_file();

// The record as its JSON line (keys in the record's order, non-ASCII kept, ", " and ": ").
std::string call_log_line(const VideruCallLogRecord& record);

// Appends one record (rotating first when the file is full). A write failure is logged as a
// warning and otherwise ignored.
void log_videru_call(VideruCallLogRecord record);

// The newest records first, at most `limit` (at least one when any matches), filtered by
// project id and channel when those are non-empty. Reads the current file and then the
// rotated copies backwards in blocks, so only what the answer needs is read.
nlohmann::ordered_json read_call_logs(int limit, std::string_view project_id, std::string_view channel);

// Empties the log (the current file truncated, rotated copies removed). Throws on a write
// failure.
void clear_call_logs();

// Tells the wrapper that this request's record was written by the route itself.
void mark_call_logged(http::Request& req);

// The parts of a record the wrapper takes from the path.
std::string call_log_project_id(std::string_view path);
bool is_dynamic_segment(std::string_view segment);
std::string call_log_action(std::string_view method, std::string_view path);
std::string call_log_request_summary(std::string_view method, std::string_view path);
// True for the requests the wrapper leaves unlogged (health, skills, help, call logs,
// operation reads).
bool skips_call_log(std::string_view method, std::string_view path);

// GET and DELETE /call-logs (paths below the bridge prefix).
http::Router bridge_call_log_routes();

// The routes of `joined` in their order, every plain HTTP route replaced by one whose guards
// and handler run inside the logging wrapper (same path, methods and body limit); sockets are
// kept as they are.
http::Router logged_routes(const http::Router& joined);

}  // namespace quorvanel::bridge
