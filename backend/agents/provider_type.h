// backend/agents/provider_type.h: the provider type of a stored provider instance, which
// decides the agent tool that drives it ("claude", "codex", "openai", "gemini", ...).
//
// The runners ask it before they fall back to another instance (a runner never switches tools
// in the middle of a run); runner_factory.h asks it to pick the runner.
//
//   if (_resolve_provider_type(instance_id) == "gemini") ...
//
// Threads: any thread but the event loop (it reads the settings).
#pragma once

#include <optional>
#include <string>

namespace quorvanel {

// The stored instance's `type`: "claude" for no id, an unknown id, a record without a type,
// or a failure to read the settings (logged as a warning).
std::string resolve_provider_type(const std::optional<std::string>& provider_instance_id);
// The same, under the name the runners' fallback checks use.
std::string _resolve_provider_type(const std::optional<std::string>& provider_instance_id);
// Whether the instance's type is "codex" or "openai".
bool is_codex_provider(const std::optional<std::string>& provider_instance_id);

}  // namespace quorvanel
