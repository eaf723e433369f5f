// backend/system/log_service.h: the logs the front end reads: the tails of the backend's log
// (app.log), the desktop host's log (desktop-host.log) and the front-end error log
// (frontend.log), the recent traces, a project's agent.log, and the diagnosis of a failed
// add-requirement run. It also records front-end errors and empties the global logs.
//
// The global files live in the desktop log folder (_desktop_log_dir of the trace service).
// Their writers append while they are read or emptied; nothing is locked here. Tails read a
// bounded window from the end of the file (backend/utils/file_tail.h), so a 1 GB app.log costs
// at most `lines` x 300 bytes.
//
// Threads: any thread but the event loop (every function reads or writes files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel::log_service {

inline constexpr const char* kAppLog = "app.log";
inline constexpr const char* kHostLog = "desktop-host.log";
inline constexpr const char* kFrontendLog = "frontend.log";
// The most bytes of one field of a frontend.log line, after its cut in characters.
inline constexpr size_t kFrontendFieldMaxBytes = 8192;

// The last `lines` lines of a text file with their line ends (every line when `lines` is 0 or
// less and the file is read whole); "" for a missing or empty file; "[读取失败] <path>: <error>"
// when it can't be read. Undecodable bytes become U+FFFD.
std::string tail_text(const std::filesystem::path& path, int lines);

// {logs: [...]} for a registered project: the engine's recent log (SystemHooks) when it has
// one, else the JSON-lines tail of its agent.log; {error: "项目不存在"} for an unknown id.
nlohmann::ordered_json get_logs(std::string_view project_id, int lines = 500);
// {diagnosis: text}, {error: "项目不存在"} or {error: "日志文件不存在"}. Throws (HTTP 500) for an
// agent.log that is not UTF-8 or holds a JSON value that is not an object.
nlohmann::ordered_json diagnose_add_requirement(std::string_view project_id);
// Writes the diagnosis report of an existing agent.log into `sink` (throws as above).
void analyze_add_requirement_failure(const std::filesystem::path& agent_log, std::string& sink);

// {log_dir, traces (at most 60, each with at most min(lines, 400) events), files: {app.log,
// desktop-host.log, frontend.log: {path, exists, content}}}.
nlohmann::ordered_json get_global_logs(int lines = 500);
// target "backend", "host" or "all": {ok, cleared, errors, log_dir}; any other target
// {ok: false, error: "不支持的清空目标: <target>"} and nothing touched.
nlohmann::ordered_json clear_global_logs(std::string_view target);
// Records a front-end error report (trace_id, event, message, detail, url, user_agent, stack):
// one frontend.log line, an error log line and the trace event "frontend_error". {ok: true}.
nlohmann::ordered_json record_frontend_error(const nlohmann::ordered_json& report);

}  // namespace quorvanel::log_service
