#include "backend/workspace/ecosystem/gemini_adapter.h"

#include "backend/workspace/ecosystem/adapter_table.h"

namespace quorvanel {
namespace {

SkillMirrorLocks& gemini_skill_locks() {
  static SkillMirrorLocks instance;
  return instance;
}

}  // namespace

GeminiAdapter::GeminiAdapter()
    : ToolAdapter(
          {
              .platform_id = kPlatformId,
              .instructions_filename = kInstructionsFilename,
              .generated_markers = {kInstructionsMarker},
              .skills = {.tool_folder = ".gemini", .removal_tries = 1},
              .program = "gemini",
              .settings_label = "Gemini",
              .runner_env = {{"api_key", "GEMINI_API_KEY"}, {"base_url", "GOOGLE_GEMINI_BASE_URL"}},
          },
          gemini_skill_locks()) {}

void register_gemini_adapter(PlatformAdapterRegistry& registry) {
  registry.add(std::string(GeminiAdapter::kPlatformId), [] { return std::make_unique<GeminiAdapter>(); });
}

}  // namespace quorvanel
