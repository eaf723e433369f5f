// backend/orchestration/verification/evaluator.h: the independent evaluator, a small model
// outside the coding agent that scores a finished top-priority feature (code quality, tests,
// documentation, completeness) and a milestone (completeness, integration, tests,
// documentation), and turns a low score into fix actions that each name a skill to run.
//
// It is advisory: a feature outside its priority, a missing key, an exhausted retry schedule
// and an unreadable reply give a result that passes ("not evaluated", score -1, no fix
// actions), so only the model's own verdict can fail a result. A result passes when the
// reply says so AND its score reaches the threshold; scores are clamped to 0..100.
//
// The key goes only to the vendor it belongs to: the project's "verification" provider
// instance lends it when that instance speaks the Messages API (type "claude", or an
// instance whose base_url names an Anthropic-compatible endpoint: a path segment
// "anthropic"); any other instance gives the "not available" result without a request. The
// key travels in a request header only and never shows in a log line or a result.
//
//   IndependentEvaluator evaluator;                    // one for the whole engine
//   EvaluationResult r = evaluator.evaluate_feature(project_dir, feature, project_id);
//   if (!r.passed) for (const auto& fix : r.fix_actions) run_skill(fix.skill, fix.params);
//
// Threads: evaluate_* on any thread but the event loop (they block for the request and its
// retries); the *_async forms on the event loop. Calls share nothing, so any number run at once.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/orchestration/engine_parts.h"

namespace quorvanel {

struct FixAction {
  std::string skill;
  std::string reason;
  int priority = 1;  // 1 runs first
  nlohmann::ordered_json params = nlohmann::ordered_json::object();

  nlohmann::ordered_json to_json() const;
};

struct EvaluationResult {
  bool passed = true;
  // 0..100 as the model gave it (clamped); -1 not evaluated; 100 skipped by priority.
  double score = 0.0;
  std::vector<std::string> issues;
  std::vector<std::string> suggestions;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  std::vector<FixAction> fix_actions;
  std::vector<std::string> issue_codes;

  // Whether the model gave no usable score (skipped for a failure or an unreadable reply).
  bool not_evaluated() const { return score < 0; }
  // {passed, score, issues, suggestions, details, fix_actions, issue_codes}.
  nlohmann::ordered_json to_dict() const;
};

inline constexpr const char* kEvaluatorModel = "claude-haiku-4-5-20251001";
inline constexpr const char* kEvaluatorNoKey = "未配置 API Key，请在项目设置中配置 provider";

struct EvaluatorOptions {
  // The key given at construction (the backend gives none: the project's provider lends it).
  std::optional<std::string> api_key;
  // The endpoint used with that key ("" for the vendor's own address).
  std::string base_url;
  // Waits after failed attempts (2, 4, 8, 16, 32 s: at most six attempts).
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                      std::chrono::seconds(8), std::chrono::seconds(16),
                                                      std::chrono::seconds(32)};
  // How a wait is spent (tests record it); default: sleep on the steady clock.
  std::function<void(std::chrono::milliseconds)> wait;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  // Bounds of the directory walks that find changed and test files.
  size_t max_walk_entries = 200000;
};

class IndependentEvaluator {
 public:
  IndependentEvaluator();
  explicit IndependentEvaluator(EvaluatorOptions options);

  const std::string& model() const { return model_; }

  // Scores a feature of priority "P0" (or the integer 1); any other gives the priority skip.
  EvaluationResult evaluate_feature(const std::filesystem::path& project_dir, const nlohmann::ordered_json& feature,
                                    const std::string& project_id = "") const;
  EvaluationResult evaluate_milestone(const std::filesystem::path& project_dir, const nlohmann::ordered_json& milestone,
                                      const nlohmann::ordered_json& completed_features = nlohmann::ordered_json::array(),
                                      const nlohmann::ordered_json& failed_features = nlohmann::ordered_json::array(),
                                      const std::string& project_id = "") const;

  // The same on the event loop: the whole evaluation (files, request, retry waits) runs on the
  // worker pool and the loop stays free.
  http::Task<EvaluationResult> evaluate_feature_async(std::filesystem::path project_dir, nlohmann::ordered_json feature,
                                                      std::string project_id = "") const;
  http::Task<EvaluationResult> evaluate_milestone_async(std::filesystem::path project_dir,
                                                        nlohmann::ordered_json milestone,
                                                        nlohmann::ordered_json completed_features,
                                                        nlohmann::ordered_json failed_features,
                                                        std::string project_id = "") const;

  // The pieces, open for tests.
  nlohmann::ordered_json _gather_feature_context(const std::filesystem::path& project_dir) const;
  nlohmann::ordered_json _gather_milestone_context(const std::filesystem::path& project_dir,
                                                   const nlohmann::ordered_json& milestone) const;
  static std::string _build_feature_evaluation_prompt(const nlohmann::ordered_json& feature,
                                                      const nlohmann::ordered_json& context);
  static std::string _build_milestone_evaluation_prompt(const nlohmann::ordered_json& milestone,
                                                        const nlohmann::ordered_json& completed,
                                                        const nlohmann::ordered_json& failed,
                                                        const nlohmann::ordered_json& context);
  static EvaluationResult _parse_evaluation_response(const std::string& reply);
  // Throws std::runtime_error for sub-scores that are not numbers (below the threshold).
  static std::vector<FixAction> _generate_fix_actions(const EvaluationResult& result,
                                                      const nlohmann::ordered_json& feature);
  static std::vector<FixAction> _generate_fix_actions_for_milestone(const EvaluationResult& result,
                                                                    const nlohmann::ordered_json& milestone);
  // The reply's text; throws on no key, exhausted retries or a reply without text.
  std::string _call_api_with_retry(const std::string& prompt, const std::filesystem::path& project_dir,
                                   const std::string& project_id) const;

 private:
  EvaluatorOptions options_;
  std::string model_ = kEvaluatorModel;
};

// The threshold of a feature's priority: "P0" 70, "P1" 50, anything else 70.
double priority_threshold(const nlohmann::ordered_json& priority);

// The evaluator in the form the development engine holds.
std::unique_ptr<IndependentEvaluatorApi> make_engine_evaluator(std::shared_ptr<const IndependentEvaluator> evaluator);

}  // namespace quorvanel
