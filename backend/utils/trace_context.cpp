/*
 * Holds one context per thread and offers two ways to change it for a while: single fields, undone
 * with the tokens that apply_context returns, or the whole context, swapped by a scope object.
 * Either way the undo must run on the thread that made the change, and nested changes must be
 * undone innermost first. A text field of "-" means no value.
 */
#include "backend/utils/trace_context.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/utils/random_id.h"

namespace quorvanel {
namespace {

thread_local TraceContext tls_context;

// Null for a name that is not a text field, "seq" included, since that one is a number.
std::string* context_text_field(TraceContext& c, std::string_view name) {
  if (name == "project_id") return &c.project_id;
  if (name == "agent_type") return &c.agent_type;
  if (name == "session_id") return &c.session_id;
  if (name == "trace_id") return &c.trace_id;
  if (name == "window_id") return &c.window_id;
  if (name == "task_type") return &c.task_type;
  if (name == "runner_mode") return &c.runner_mode;
  if (name == "source") return &c.source;
  return nullptr;
}

}  // namespace

namespace trace_context {

TraceContext& current() { return tls_context; }
void set_current(TraceContext ctx) { tls_context = std::move(ctx); }

std::string generate_trace_id(std::string_view prefix) {
  return std::string(prefix) + "-" + random_hex(4) + "-" + random_hex(3);
}

ContextTokens apply_context(const ContextValues& v) {
  ContextTokens tokens;
  auto& c = tls_context;
  auto apply = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    std::string* field = context_text_field(c, name);
    // The old value is saved before it is overwritten. An empty string is still a value and is
    // applied; only nullopt leaves the field alone.
    tokens.push_back({name, *field, 0});
    *field = *value;
  };
  apply("project_id", v.project_id);
  apply("agent_type", v.agent_type);
  apply("session_id", v.session_id);
  apply("trace_id", v.trace_id);
  apply("window_id", v.window_id);
  apply("task_type", v.task_type);
  apply("runner_mode", v.runner_mode);
  apply("source", v.source);
  if (v.seq) {
    tokens.push_back({"seq", {}, c.seq});
    c.seq = *v.seq;
  }
  return tokens;
}

void reset_context(const ContextTokens& tokens) {
  auto& c = tls_context;
  // Going backwards matters when tokens of several calls are joined: the oldest value of a
  // repeated name is then written last and stays.
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->name == "seq") c.seq = it->old_seq;
    else if (std::string* field = context_text_field(c, it->name)) *field = it->old_text;
  }
}

int64_t next_seq() {
  auto& c = tls_context;
  // Without a trace the counter is left untouched, so the first number after a trace begins from
  // seq 0 is 1.
  if (c.trace_id == "-") return 0;
  return ++c.seq;
}

nlohmann::ordered_json snapshot_context() {
  const auto& c = tls_context;
  nlohmann::ordered_json j;
  j["trace_id"] = c.trace_id;
  j["session_id"] = c.session_id;
  j["project_id"] = c.project_id;
  j["window_id"] = c.window_id;
  j["task_type"] = c.task_type;
  j["runner_mode"] = c.runner_mode;
  j["source"] = c.source;
  j["pid"] = static_cast<int64_t>(::getpid());
  j["parent_pid"] = static_cast<int64_t>(::getppid());
  j["seq"] = c.seq;
  return j;
}

}  // namespace trace_context

// The move leaves the thread's fields unspecified until the body assigns the new context.
ScopedTraceContext::ScopedTraceContext(TraceContext ctx) : saved_(std::move(tls_context)) {
  tls_context = std::move(ctx);
}

// Drops whatever was changed inside the scope, sequence numbers included.
ScopedTraceContext::~ScopedTraceContext() { tls_context = std::move(saved_); }

}  // namespace quorvanel
