// backend/workspace/ecosystem/gemini_adapter.h: rendering for the Gemini tool: GEMINI.md,
// .gemini/skills and the "mcpServers" of .gemini/settings.json.
//
// Threads: any (see platform_adapter.h).
#pragma once

#include "backend/workspace/ecosystem/platform_adapter.h"

namespace quorvanel {

class PlatformAdapterRegistry;

// The instructions: the marker rule with the current marker line only. The skill mirror into
// .gemini/skills, each folder removal a single try. Only "mcpServers" of .gemini/settings.json
// is replaced; a file that is not a JSON object is kept and AgentFileError raised. The
// program `gemini` on the backend's PATH; GEMINI_API_KEY from `api_key` and
// GOOGLE_GEMINI_BASE_URL from `base_url`.
class GeminiAdapter final : public ToolAdapter {
 public:
  static constexpr std::string_view kPlatformId = "gemini";
  static constexpr std::string_view kInstructionsFilename = "GEMINI.md";

  GeminiAdapter();
};

void register_gemini_adapter(PlatformAdapterRegistry& registry);

}  // namespace quorvanel
