// backend/runtime/failure_analysis/analyze_for_retry.h: the one entry point through which a
// runtime caller analyses a failed operation: the classification, the user's cancellation and
// mirror switch honoured, a retry profile and its plan when an automatic retry is safe, one
// metrics line, and the progress events to print.
//
// It never runs the retry: a caller that retries applies the plan itself, records a second
// metrics line with the retry's success, and every caller cleans a returned plan up
// (cleanup_retry_plan).
//
// The metrics file is runtime/failure-analysis-metrics.jsonl in the data folder: one JSON object
// per line (keys sorted, ", " and ": " between items and after keys, non-ASCII kept), appended
// with one write each, never trimmed.
//
// Threads: any thread but the event loop (a plan writes files, the metrics line is appended).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime/failure_analysis/failure_records.h"

namespace quorvanel {

struct RetryProfile;

struct AnalysisDecision {
  FailureAnalysis analysis;
  const RetryProfile* retry_profile = nullptr;  // one of the constant profiles, or none
  std::vector<LogEvent> events;                 // in order
};

// The four progress events.
LogEvent analysis_started(const std::string& operation_id);
LogEvent analysis_result(const std::string& operation_id, const FailureAnalysis& analysis);
LogEvent retry_started(const std::string& operation_id, const std::string& profile_id);
LogEvent retry_result(const std::string& operation_id, const std::string& profile_id, bool success,
                      const std::string& message);

// Throws only when the plan's folder or files cannot be made (std::system_error) or the
// template files are missing (std::runtime_error); a failed metrics write is logged and ignored.
AnalysisDecision analyze_for_retry(const FailureContext& context);

// Appends one metrics line; `duration_ms` nullopt: the analysis's own. Never throws.
void record_analysis_metric(const FailureContext& context, const FailureAnalysis& analysis,
                            std::optional<bool> retry_success = std::nullopt,
                            std::optional<std::int64_t> duration_ms = std::nullopt);

// The metrics file's path.
std::filesystem::path metrics_file();

}  // namespace quorvanel
