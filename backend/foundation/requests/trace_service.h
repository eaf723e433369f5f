// backend/foundation/requests/trace_service.h: the trace store (one JSONL file per trace per UTC day).
//
// Events go to <desktop log folder>/traces/<UTC date>/<trace id>.jsonl, one JSON line each
// (separators ", " and ": ", non-ASCII kept), only ever appended. An event is written only
// when its trace id can name a file: [A-Za-z0-9_-]{1,64} and not "-" (the unset value).
// Writers name only what differs from the calling thread's trace context:
//
//   record_event("request_started", {{"method", "GET"}, {"path", path}});
//   record_event("state_transition", {{"from", a}, {"to", b}}, {.trace_id = slot_trace_id});
//
// Appends never touch the file system on the calling thread: the event is rendered and handed
// to the process's one background TraceWriter (trace_writer.h), which appends it shortly
// after; when its queue is full the event is dropped and counted. Tracing never fails the
// traced work. The readers below flush the writer first, so they see every event appended
// before they were called; anything else that reads trace files calls flush_trace_events().
// The shutdown steps call stop_trace_writer().
//
// Threads: any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/foundation/requests/trace_writer.h"

namespace quorvanel {

// Values of an event that differ from the trace context; an empty field takes the context's.
struct TraceFields {
  std::string source;
  std::string trace_id;
  std::string session_id;
  std::string project_id;
  std::string window_id;
  std::string task_type;
  std::string runner_mode;
};

// True for [A-Za-z0-9_-]{1,64} other than "-".
bool is_usable_trace_id(std::string_view trace_id);

// The event {trace_id, session_id, project_id, window_id, task_type, runner_mode, source, pid,
// parent_pid, seq, ts, event_type, payload}; `seq` is the flow's next number when the context
// has a trace id (0 otherwise), `ts` UTC with milliseconds and "Z", a null payload becomes {}.
// Writes nothing.
nlohmann::ordered_json build_trace_event(std::string_view event_type, const nlohmann::ordered_json& payload,
                                         const TraceFields& fields = {});
// Queues the event for its trace file of today (UTC) when its trace id is usable. Never throws
// and never waits; file-system failures are logged at DEBUG by the writer, a full queue drops
// the event (counted, logged at WARNING at most every 10 s).
void append_trace_event(const nlohmann::ordered_json& event) noexcept;
// Builds, appends and returns the event: the one entry point of the writers.
nlohmann::ordered_json record_event(std::string_view event_type, const nlohmann::ordered_json& payload,
                                    const TraceFields& fields = {});

// A request the access guard refused writes no trace file of its own (any page could make
// one per request); it is counted in the day's summary <traces>/<UTC date>/refused-requests.summary
// instead: one JSON line {ts, refused_today, since_last_line, by_status, last: {method, path,
// status}} for each of the day's first kRefusedRequestsListed refusals, then at most one per
// kRefusedRequestsInterval. Never throws and never waits.
inline constexpr std::string_view kRefusedRequestsSummary = "refused-requests.summary";
inline constexpr uint64_t kRefusedRequestsListed = 100;
inline constexpr std::chrono::seconds kRefusedRequestsInterval{10};
void record_refused_request(std::string_view method, std::string_view path, int status) noexcept;

// A day's trace files are bounded: at most kTraceDayMaxFiles files and kTraceDayMaxBytes bytes,
// the oldest removed first (TraceWriterOptions); tests may set other bounds.
inline constexpr size_t kTraceDayMaxFiles = 20000;
inline constexpr uint64_t kTraceDayMaxBytes = 200ull << 20;
void set_trace_day_limits(size_t max_files, uint64_t max_bytes);

// Waits, at most `timeout`, until every event appended before the call is in its file; false
// on time-out. Any thread; it blocks, so not the event loop.
bool flush_trace_events(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Flushes (at most `timeout`) and ends the writer thread; for the shutdown. An event appended
// later starts the writer again. False when the flush timed out.
bool stop_trace_writer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Counts of the process's trace writer.
TraceWriterStats trace_writer_stats();

// {trace_id, path, events}: the newest day's file of the trace, events in file order
// (malformed lines skipped); path "" and no events when there is none or the id is unusable.
nlohmann::ordered_json get_trace(std::string_view trace_id);
// Traces of today, yesterday and the day before (UTC), newest file first, at most
// `limit_traces`, each [{trace_id, path, events (its last `limit_events`), updated_at}],
// sorted by updated_at (the ts of the last event) descending.
nlohmann::ordered_json list_recent_traces(size_t limit_traces = 40, size_t limit_events = 200);
// Removes the day folders dated before (today - retention_days) and answers
// {removed: [names], errors: ["name: error"]}; other entries are left alone.
nlohmann::ordered_json cleanup_old_traces(int retention_days = 7,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The desktop log folder (the folder of app.log: KELVORY_DESKTOP_LOG_DIR, ~/.kelvory/logs,
// <tmp>/Quorvanel/logs, else the working folder).
std::filesystem::path _desktop_log_dir();
// <desktop log folder>/traces, created when missing.
std::filesystem::path trace_root();

}  // namespace quorvanel
