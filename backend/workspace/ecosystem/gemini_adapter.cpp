#include "backend/workspace/ecosystem/gemini_adapter.h"

#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/adapter_table.h"

namespace quorvanel {
namespace {

SkillMirrorLocks& gemini_skill_locks() {
  static SkillMirrorLocks instance;
  return instance;
}

SkillMirrorOptions gemini_skill_options() { return {.tool_folder = ".gemini", .removal_tries = 1}; }

}  // namespace

RenderedFile GeminiAdapter::render_instructions(std::string_view content, const std::filesystem::path& project_dir,
                                                bool force) {
  return render_instructions_file(content, project_dir, kInstructionsFilename, force, {kInstructionsMarker});
}

std::vector<RenderedFile> GeminiAdapter::render_skills(const std::filesystem::path& source_dir,
                                                       const std::filesystem::path& project_dir,
                                                       std::vector<std::string>& errors) {
  return mirror_skill_tree(gemini_skill_locks(), source_dir, project_dir, gemini_skill_options(), errors);
}

bool GeminiAdapter::skills_up_to_date(const std::vector<SkillTreeEntry>& entries, const std::filesystem::path& project_dir) {
  return skill_mirror_up_to_date(gemini_skill_locks(), entries, project_dir, gemini_skill_options());
}

RenderedFile GeminiAdapter::render_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                                       const nlohmann::json* /*runtime_config*/) {
  return render_settings_mcp(servers, project_dir, ".gemini", "Gemini");
}

PlatformStatus GeminiAdapter::detect() const { return detect_program(kPlatformId, "gemini"); }

std::map<std::string, std::string> GeminiAdapter::build_runner_env(const nlohmann::json& provider) const {
  std::map<std::string, std::string> env;
  if (auto key = provider_text_field(provider, "api_key"); !key.empty()) env["GEMINI_API_KEY"] = key;
  if (auto url = provider_text_field(provider, "base_url"); !url.empty()) env["GOOGLE_GEMINI_BASE_URL"] = url;
  return env;
}

void register_gemini_adapter(PlatformAdapterRegistry& registry) {
  registry.add(std::string(GeminiAdapter::kPlatformId), [] { return std::make_unique<GeminiAdapter>(); });
}

}  // namespace quorvanel
