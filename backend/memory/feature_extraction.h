// backend/memory/feature_extraction.h: what a finished task may teach the project memory: a
// cheap rule-based gate over the task record, the agent's summary and its file-changing tool
// calls (no model, no file, no process), and then one model call for at most two entries.
//
//   CandidateAnalysis a = analyze_extraction_candidate(task, summary, tool_calls);
//   if (a.should_extract) md = extract_patterns_md({.project_dir = dir, .feature = task, ...});
//
// Only an accepted task (passes true, status "completed") is a candidate.
//
// Threads: any thread; extract_patterns_md blocks for the model call (never the event loop).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::memory_extraction {

inline constexpr size_t kMaxPromptSummaryChars = 2500;
inline constexpr size_t kMaxPromptChangedFiles = 30;

struct CandidateAnalysis {
  bool should_extract = false;
  // "feature_not_completed", "low_value_feature", "no_reusable_pattern_detected", "eligible".
  std::string reason;
  std::vector<std::string> changed_files;
  std::vector<std::string> tags;
  // "architecture_pattern", "engineering_convention", "gotcha"; nullopt unless eligible.
  std::optional<std::string> candidate_type;
  nlohmann::ordered_json to_json() const;
};

// The paths a record's file tools (edit, write, create, replace, multiedit) changed: trimmed,
// "\" -> "/", the last four components kept, first-seen order, no repeats.
std::vector<std::string> collect_changed_files(const nlohmann::json& tool_calls);
CandidateAnalysis analyze_extraction_candidate(const nlohmann::json& task, std::string_view summary,
                                               const nlohmann::json& tool_calls);
bool is_shared_surface(const std::vector<std::string>& changed_files);
bool should_force_extract_memory(const std::optional<std::string>& candidate_type,
                                 const std::vector<std::string>& changed_files, const std::vector<std::string>& tags,
                                 bool shared_surface);

std::string memory_extraction_system_prompt(bool forced);
std::string memory_extraction_user_message(const nlohmann::json& feature, std::string_view summary,
                                           const std::vector<std::string>& changed_files,
                                           const std::vector<std::string>& tags, std::string_view existing_patterns_md,
                                           bool forced);

// (project folder, the caller's provider) -> the provider to use, or nullopt.
using ProviderChoice = std::function<std::optional<std::string>(const std::filesystem::path& project_dir,
                                                                const std::optional<std::string>& provider_instance_id)>;

// The caller's provider, else the project's verification-stage one, else its coding-stage
// one; any failure reading the configuration gives the caller's (none).
std::optional<std::string> get_extraction_provider(const std::filesystem::path& project_dir,
                                                   const std::optional<std::string>& provider_instance_id);

struct FeatureExtractionRequest {
  std::filesystem::path project_dir;
  const nlohmann::json* feature = nullptr;
  std::string summary;
  std::vector<std::string> changed_files;
  std::vector<std::string> tags;
  std::string existing_patterns_md;
  std::optional<std::string> provider_instance_id;
  ProviderChoice get_extraction_provider;
};

// The normalised Markdown of 0 to 2 entries, or nullopt when no backend answered. A forced
// extraction whose first answer is empty tries the runner backend once more.
std::optional<std::string> extract_patterns_md(const FeatureExtractionRequest& request);

}  // namespace quorvanel::memory_extraction
