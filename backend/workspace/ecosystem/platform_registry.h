// backend/workspace/ecosystem/platform_registry.h: which agent platform adapters exist, which are
// active, and the mapping from provider types to platforms.
//
// The table of adapters (adapter_table.h) is filled by explicit registration calls, one per
// adapter, made in one place (register_platform_adapters) in the order "claude", "codex",
// "gemini". The process-wide table is built on first use and never changes; tests build their
// own.
//
// Threads: any. Which platforms are active is worked out anew on every call from the current
// provider settings, so a new Codex or Gemini provider instance counts at the next sync.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/workspace/ecosystem/adapter_table.h"
#include "backend/workspace/ecosystem/platform_adapter.h"

namespace quorvanel {

// The one place where the adapters are registered: Claude Code, Codex, Gemini.
void register_platform_adapters(PlatformAdapterRegistry& registry);

// The process-wide table (register_platform_adapters on first use).
const PlatformAdapterRegistry& platform_adapter_registry();

// "codex" and "openai" -> "codex", "gemini" -> "gemini", anything else (also "claude" and
// unknown types) -> "claude".
std::string _normalize_provider_type(std::string_view provider_type);

// {"claude"} plus the platform of every provider instance of the global settings (an
// instance without a `type` counts as "claude"). When the settings can't be read: the
// warning "读取 provider 配置失败，仅激活 Claude: ..." and {"claude"}.
std::set<std::string> get_active_platforms();

// One new adapter per active platform, in ascending order of the id.
std::vector<std::unique_ptr<AgentPlatformAdapter>> get_active_adapters();

// A new adapter for a platform id or a provider type (normalised first, so an unknown value
// gives the Claude Code adapter).
std::unique_ptr<AgentPlatformAdapter> get_adapter(std::string_view platform_or_provider_type);

// One new adapter of every registered platform, in table order.
std::vector<std::unique_ptr<AgentPlatformAdapter>> get_all_adapters();

}  // namespace quorvanel
