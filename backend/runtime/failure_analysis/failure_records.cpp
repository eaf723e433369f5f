// backend/runtime/failure_analysis/failure_records.cpp
#include "backend/runtime/failure_analysis/failure_records.h"

#include <stdexcept>

namespace quorvanel {

// Converts the record enums to their serialised words, parses the mirror strategy back, and joins
// the two output tails into the text that gets classified. The switches have no default branch;
// the return after each one serves values outside the enumerators.
std::string_view mirror_strategy_word(MirrorStrategy strategy) {
  return strategy == MirrorStrategy::kOff ? "off" : "auto";
}

std::string_view analysis_method_word(AnalysisMethod method) {
  switch (method) {
    case AnalysisMethod::kRules: return "rules";
    case AnalysisMethod::kLlmAssisted: return "llm_assisted";
    case AnalysisMethod::kManual: return "manual";
  }
  return "rules";
}

std::string_view failure_outcome_word(FailureOutcome outcome) {
  switch (outcome) {
    case FailureOutcome::kNotRetried: return "not_retried";
    case FailureOutcome::kRetrySuccess: return "retry_success";
    case FailureOutcome::kRetryFailed: return "retry_failed";
    case FailureOutcome::kCancelled: return "cancelled";
    case FailureOutcome::kTimedOut: return "timed_out";
    case FailureOutcome::kSentToHarness: return "sent_to_harness";
  }
  return "not_retried";
}

std::string_view log_event_type_word(LogEventType type) {
  switch (type) {
    case LogEventType::kAnalysisStarted: return "analysis_started";
    case LogEventType::kAnalysisResult: return "analysis_result";
    case LogEventType::kRetryStarted: return "retry_started";
    case LogEventType::kRetryResult: return "retry_result";
  }
  return "analysis_started";
}

// The comparison is exact, so "Auto" or an empty word throws too, with the rejected text quoted in
// the message.
MirrorStrategy parse_mirror_strategy(std::string_view word) {
  if (word == "auto") return MirrorStrategy::kAuto;
  if (word == "off") return MirrorStrategy::kOff;
  throw std::invalid_argument("mirror_strategy must be \"auto\" or \"off\", not \"" + std::string(word) + "\"");
}

// Standard output goes first, so its lines also come first when evidence is picked. The added line
// break keeps its last line from fusing with the first error line; two empty tails give an empty
// string.
std::string FailureContext::combined_output() const {
  if (stdout_tail.empty()) return stderr_tail;
  if (stderr_tail.empty()) return stdout_tail;
  return stdout_tail + "\n" + stderr_tail;
}

}  // namespace quorvanel
