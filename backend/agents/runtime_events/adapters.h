// backend/agents/runtime_events/adapters.h: one adapter per agent tool that maps the tool's raw
// records of tool calls, tool results and usage into the neutral records of schema.h.
//
// Adapters only map fields: they start nothing, keep no state and add nothing up. Each
// runner takes its adapter once, when it is made:
//
//   const auto& adapter = get_runtime_event_adapter("claude");
//   if (auto call = adapter.normalize_tool_call(block)) emit("tool_call", to_emit_data(*call));
//
// Threads: any thread (the adapters are shared, stateless and made once).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "backend/agents/runtime_events/schema.h"

namespace quorvanel::runtime_events {

class RuntimeEventAdapter {
 public:
  explicit RuntimeEventAdapter(std::string provider) : provider(std::move(provider)) {}
  virtual ~RuntimeEventAdapter() = default;
  RuntimeEventAdapter(const RuntimeEventAdapter&) = delete;
  RuntimeEventAdapter& operator=(const RuntimeEventAdapter&) = delete;

  // Each given the tool's raw record; nullopt when the record gives nothing to report.
  virtual std::optional<NormalizedToolCall> normalize_tool_call(const nlohmann::ordered_json& raw) const = 0;
  virtual std::optional<NormalizedToolResult> normalize_tool_result(const nlohmann::ordered_json& raw) const = 0;
  virtual std::optional<NormalizedUsage> normalize_usage(const nlohmann::ordered_json& raw) const = 0;

  // "claude", "codex", "gemini" or "unknown".
  const std::string provider;
};

// Claude Code's stream JSON: tool_use and tool_result content blocks, usage objects (the
// input count already leaves the cache out).
class ClaudeRuntimeEventAdapter final : public RuntimeEventAdapter {
 public:
  ClaudeRuntimeEventAdapter() : RuntimeEventAdapter("claude") {}
  std::optional<NormalizedToolCall> normalize_tool_call(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedToolResult> normalize_tool_result(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedUsage> normalize_usage(const nlohmann::ordered_json& raw) const override;
};

// The Codex runner's flattened items of `codex exec --json` (the item's fields with its type
// under `item_type`); a call and its result carry the item's `id`, and Codex counts the cache
// into its input.
class CodexRuntimeEventAdapter final : public RuntimeEventAdapter {
 public:
  CodexRuntimeEventAdapter() : RuntimeEventAdapter("codex") {}
  std::optional<NormalizedToolCall> normalize_tool_call(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedToolResult> normalize_tool_result(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedUsage> normalize_usage(const nlohmann::ordered_json& raw) const override;
};

// The Gemini tool's stream JSON lines; it counts the cache into its input too.
class GeminiRuntimeEventAdapter final : public RuntimeEventAdapter {
 public:
  GeminiRuntimeEventAdapter() : RuntimeEventAdapter("gemini") {}
  std::optional<NormalizedToolCall> normalize_tool_call(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedToolResult> normalize_tool_result(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedUsage> normalize_usage(const nlohmann::ordered_json& raw) const override;
};

// For a provider no adapter knows: every operation logs a warning and gives nothing.
class NullRuntimeEventAdapter final : public RuntimeEventAdapter {
 public:
  NullRuntimeEventAdapter() : RuntimeEventAdapter("unknown") {}
  std::optional<NormalizedToolCall> normalize_tool_call(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedToolResult> normalize_tool_result(const nlohmann::ordered_json& raw) const override;
  std::optional<NormalizedUsage> normalize_usage(const nlohmann::ordered_json& raw) const override;
};

// The adapter of a provider type, looked up in lower case: "claude" and "anthropic" give the
// Claude adapter, "codex" and "openai" the Codex one, "gemini" the Gemini one (one instance
// per key; the "anthropic" and "openai" ones report "claude" and "codex"); anything else
// logs a warning and gives the one null adapter.
const RuntimeEventAdapter& get_runtime_event_adapter(std::string_view provider_type);

}  // namespace quorvanel::runtime_events
