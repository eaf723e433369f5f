/*
 * Sets up the shared ToolAdapter with the names and markers of the Claude platform and puts a
 * factory for it into a registry.
 */
#include "backend/workspace/ecosystem/claude_adapter.h"

#include "backend/workspace/ecosystem/adapter_table.h"

namespace quorvanel {
namespace {

// Each ClaudeAdapter is constructed with this one object, which is created on first use.
SkillMirrorLocks& claude_skill_locks() {
  static SkillMirrorLocks instance;
  return instance;
}

}  // namespace

ClaudeAdapter::ClaudeAdapter()
    : ToolAdapter(
          {
              .platform_id = kPlatformId,
              .instructions_filename = kInstructionsFilename,
              .generated_markers = {kInstructionsMarker, kLegacyInstructionsMarker},
              .skills = {.tool_folder = ".claude"},
              .program = "claude",
              .settings_label = "Claude",
          },
          claude_skill_locks()) {}

void register_claude_adapter(PlatformAdapterRegistry& registry) {
  // Each make() call runs this and hands the caller its own adapter.
  registry.add(std::string(ClaudeAdapter::kPlatformId), [] { return std::make_unique<ClaudeAdapter>(); });
}

}  // namespace quorvanel
