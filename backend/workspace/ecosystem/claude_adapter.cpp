#include "backend/workspace/ecosystem/claude_adapter.h"

#include "backend/workspace/ecosystem/adapter_table.h"

namespace quorvanel {
namespace {

SkillMirrorLocks& claude_skill_locks() {
  static SkillMirrorLocks instance;
  return instance;
}

SkillMirrorOptions claude_skill_options() { return {.tool_folder = ".claude"}; }

}  // namespace

RenderedFile ClaudeAdapter::render_instructions(std::string_view content, const std::filesystem::path& project_dir,
                                                bool force) {
  return render_instructions_file(content, project_dir, kInstructionsFilename, force,
                                  {kInstructionsMarker, kLegacyInstructionsMarker});
}

std::vector<RenderedFile> ClaudeAdapter::render_skills(const std::filesystem::path& source_dir,
                                                       const std::filesystem::path& project_dir,
                                                       std::vector<std::string>& errors) {
  return mirror_skill_tree(claude_skill_locks(), source_dir, project_dir, claude_skill_options(), errors);
}

bool ClaudeAdapter::skills_up_to_date(const std::vector<SkillTreeEntry>& entries, const std::filesystem::path& project_dir) {
  return skill_mirror_up_to_date(claude_skill_locks(), entries, project_dir, claude_skill_options());
}

RenderedFile ClaudeAdapter::render_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                                       const nlohmann::json* /*runtime_config*/) {
  return render_settings_mcp(servers, project_dir, ".claude", "Claude");
}

PlatformStatus ClaudeAdapter::detect() const { return detect_program(kPlatformId, "claude"); }

void register_claude_adapter(PlatformAdapterRegistry& registry) {
  registry.add(std::string(ClaudeAdapter::kPlatformId), [] { return std::make_unique<ClaudeAdapter>(); });
}

}  // namespace quorvanel
