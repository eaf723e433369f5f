// backend/runtime/failure_analysis/failure_records.h: the records of runtime failure analysis:
// what a caller knows of one failed operation (FailureContext), what the analysis makes of it
// (FailureAnalysis), a prepared mirror retry (RetryPlan), a failure judged to be the project's
// own (RuntimeRepairCandidate) and the progress lines callers print (LogEvent).
//
// Threads: any thread (plain values).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel {

// Whether automatic mirror retries are allowed for an operation.
enum class MirrorStrategy { kAuto, kOff };
enum class AnalysisMethod { kRules, kLlmAssisted, kManual };
enum class FailureOutcome { kNotRetried, kRetrySuccess, kRetryFailed, kCancelled, kTimedOut, kSentToHarness };
enum class LogEventType { kAnalysisStarted, kAnalysisResult, kRetryStarted, kRetryResult };

// The words the records serialise as: "auto"/"off"; "rules", "llm_assisted", "manual";
// "not_retried", "retry_success", "retry_failed", "cancelled", "timed_out", "sent_to_harness";
// "analysis_started", "analysis_result", "retry_started", "retry_result".
std::string_view mirror_strategy_word(MirrorStrategy strategy);
std::string_view analysis_method_word(AnalysisMethod method);
std::string_view failure_outcome_word(FailureOutcome outcome);
std::string_view log_event_type_word(LogEventType type);
// "auto" or "off"; any other text throws std::invalid_argument (a context cannot carry it).
MirrorStrategy parse_mirror_strategy(std::string_view word);

struct FailureContext {
  std::string project_id;  // "unknown", a dependency id or "runtime-install" without a project
  std::string operation_id;
  std::optional<std::string> project_path;
  std::string runtime_kind;  // "android", "docker", ... or, for installs, the dependency id
  std::string operation;     // "build", "start", "install", ...
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::optional<int> exit_code;
  std::string stdout_tail;
  std::string stderr_tail;
  std::map<std::string, std::string> env_summary;  // carried, not read
  nlohmann::json dependency_status = nlohmann::json::object();
  nlohmann::json device_status = nlohmann::json::object();
  int attempt = 1;
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
  std::optional<int> timeout_seconds;
  bool cancelled = false;
  MirrorStrategy mirror_strategy = MirrorStrategy::kAuto;

  // stdout_tail and stderr_tail, the empty ones left out, joined by one line break.
  std::string combined_output() const;
};

struct RetryPlan {
  std::string profile;
  std::map<std::string, std::string> env_overrides;
  std::map<std::string, std::string> temp_files;  // file name -> path written for this retry
  std::optional<std::vector<std::string>> command_override;
  std::vector<std::string> append_args;  // file placeholders already replaced
  int max_attempts = 1;
  std::optional<int> retry_window_seconds;
  std::vector<std::string> health_checks;  // URLs to probe before retrying
  std::vector<std::string> rollback_actions;
  std::vector<std::string> changed_files;
  std::vector<std::string> backup_refs;
  std::vector<std::string> cleanup_actions;  // "remove_dir:" + folder
  bool requires_user_confirmation = false;
};

struct RuntimeRepairCandidate {
  std::string project_id;
  std::string runtime_kind;
  std::string operation;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::optional<int> exit_code;
  std::optional<std::string> source_root;
  std::string error_category;  // "dependency_conflict" or "compile_error"
  std::vector<std::string> evidence;
  std::vector<std::string> suspected_files;
  std::optional<std::string> raw_log_ref;  // "runtime:{project_id}:{operation_id}"
  std::string suggested_prompt;
};

struct FailureAnalysis {
  std::string category;  // dotted category, "unknown" or "cancelled"
  double confidence = 0.0;
  std::vector<std::string> evidence;  // at most six output lines
  std::string user_message;
  bool safe_auto_retry = false;
  std::optional<RetryPlan> retry_plan;
  std::vector<std::string> manual_actions;
  std::optional<RuntimeRepairCandidate> harness_repair_candidate;
  AnalysisMethod analysis_method = AnalysisMethod::kRules;
  FailureOutcome outcome = FailureOutcome::kNotRetried;
  std::vector<std::string> matched_patterns;
  std::optional<std::string> selected_profile;
  int retry_attempts = 0;
  std::optional<std::int64_t> duration_ms;
  bool false_positive = false;
};

// One progress line: callers print "[{tag}] {message}" and up to three evidence lines of
// `details` as "[{tag}] 证据: {line}".
struct LogEvent {
  LogEventType type = LogEventType::kAnalysisStarted;
  std::string operation_id;
  std::string tag;            // "analysis" or "retry"
  std::string level = "info";  // "info", "warn", "error" or "done"
  std::string message;
  nlohmann::json details = nlohmann::json::object();
};

}  // namespace quorvanel
