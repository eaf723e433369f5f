// backend/workspace/ecosystem/gemini_adapter.h: rendering for the Gemini tool: GEMINI.md,
// .gemini/skills and the "mcpServers" of .gemini/settings.json.
//
// Threads: any (see platform_adapter.h).
#pragma once

#include "backend/workspace/ecosystem/platform_adapter.h"

namespace quorvanel {

class PlatformAdapterRegistry;

class GeminiAdapter final : public AgentPlatformAdapter {
 public:
  static constexpr std::string_view kPlatformId = "gemini";
  static constexpr std::string_view kInstructionsFilename = "GEMINI.md";

  std::string_view platform_id() const override { return kPlatformId; }
  std::string_view instructions_filename() const override { return kInstructionsFilename; }

  // The marker rule with the current marker line only.
  RenderedFile render_instructions(std::string_view content, const std::filesystem::path& project_dir,
                                   bool force) override;
  // The skill mirror into .gemini/skills; each folder removal is a single try.
  std::vector<RenderedFile> render_skills(const std::filesystem::path& source_dir,
                                          const std::filesystem::path& project_dir,
                                          std::vector<std::string>& errors) override;
  // Whether render_skills of such a source would write nothing.
  bool skills_up_to_date(const std::vector<SkillTreeEntry>& entries,
                         const std::filesystem::path& project_dir) override;
  // Only "mcpServers" of .gemini/settings.json is replaced; a file that is not a JSON object
  // is kept and AgentFileError raised.
  RenderedFile render_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                          const nlohmann::json* runtime_config) override;
  // The program `gemini` on the backend's PATH.
  PlatformStatus detect() const override;
  // GEMINI_API_KEY from `api_key`, GOOGLE_GEMINI_BASE_URL from `base_url`.
  std::map<std::string, std::string> build_runner_env(const nlohmann::json& provider) const override;
};

void register_gemini_adapter(PlatformAdapterRegistry& registry);

}  // namespace quorvanel
