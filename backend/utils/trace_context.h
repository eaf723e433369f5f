// backend/utils/trace_context.h: the trace context that follows each flow of work.
//
// Every thread holds the context of the flow it is running. Work handed elsewhere carries
// a copy (bind_context, the worker pool, the HTTP layer's tasks), so a change made there
// never flows back; threads the system starts itself begin from the defaults.
//
// Threads: each thread has a context of its own; every function acts on the calling thread's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel {

struct TraceContext {
  std::string project_id = "-";
  std::string agent_type = "-";
  std::string session_id = "-";
  std::string trace_id = "-";
  std::string window_id = "-";
  std::string task_type = "-";
  std::string runner_mode = "-";
  std::string source = "-";
  int64_t seq = 0;
};

// Values to apply; a field left empty (nullopt) is not touched.
struct ContextValues {
  std::optional<std::string> project_id, agent_type, session_id, trace_id, window_id, task_type,
      runner_mode, source;
  std::optional<int64_t> seq;
};

// One restore token per applied variable, in the order applied.
struct ContextToken {
  std::string name;
  std::string old_text;
  int64_t old_seq = 0;
};
using ContextTokens = std::vector<ContextToken>;

namespace trace_context {

// The calling thread's current context (mutable).
TraceContext& current();
// Replaces the calling thread's context wholesale.
void set_current(TraceContext ctx);

// prefix + "-" + 8 hex + "-" + 6 hex, from a secure random source.
std::string generate_trace_id(std::string_view prefix = "trc");
ContextTokens apply_context(const ContextValues& values);
// Restores what apply_context changed, the last applied first.
void reset_context(const ContextTokens& tokens);
// 0 without a trace; otherwise the incremented sequence number of this flow.
int64_t next_seq();
// trace_id, session_id, project_id, window_id, task_type, runner_mode, source, pid, parent_pid, seq.
nlohmann::ordered_json snapshot_context();

}  // namespace trace_context

// Installs a context for a scope and puts the previous one back at its end.
class ScopedTraceContext {
 public:
  explicit ScopedTraceContext(TraceContext ctx);
  ~ScopedTraceContext();
  ScopedTraceContext(const ScopedTraceContext&) = delete;
  ScopedTraceContext& operator=(const ScopedTraceContext&) = delete;

 private:
  TraceContext saved_;
};

// Wraps `fn` so it runs under a copy of the caller's current context.
template <class F>
auto bind_context(F&& fn) {
  return [ctx = trace_context::current(), fn = std::forward<F>(fn)](auto&&... args) mutable {
    ScopedTraceContext scope(ctx);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace quorvanel
