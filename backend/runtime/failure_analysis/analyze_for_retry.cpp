// backend/runtime/failure_analysis/analyze_for_retry.cpp
#include "backend/runtime/failure_analysis/analyze_for_retry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <spdlog/spdlog.h>

#include "backend/runtime/failure_analysis/failure_classifier.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"

namespace quorvanel {
namespace {

const NamedLogger failure_analysis_log{"runtime_failure_analysis"};

LogEvent failure_log_event(LogEventType type, const std::string& operation_id, std::string tag, std::string level,
                           std::string message, nlohmann::json details) {
  return LogEvent{.type = type,
                  .operation_id = operation_id,
                  .tag = std::move(tag),
                  .level = std::move(level),
                  .message = std::move(message),
                  .details = std::move(details)};
}

// Compact JSON with a blank after every ", " and ": ", keys sorted, non-ASCII kept (text that is
// not valid UTF-8 has its bad bytes replaced).
std::string metric_json_line(const nlohmann::json& object) {
  // The blanks are added by hand at the top level only; a nested value appears as dump_compact
  // renders it. An object with a = 1 and b = null becomes {"a": 1, "b": null} and a line break.
  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {  // a json object iterates its keys sorted
    if (!first) line += ", ";
    first = false;
    // Wrapping the key in a json value gets it quoted and escaped like any other string.
    line += dump_compact(nlohmann::json(key));
    line += ": ";
    line += dump_compact(value);
  }
  // The line break is part of the returned text, so that the record and its end go out in the same
  // write_all call.
  return line + "}\n";
}

// Seconds since the Unix epoch with a fraction. This is wall-clock time, unlike the steady clock
// that measures the analysis duration.
double metric_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

LogEvent analysis_started(const std::string& operation_id) {
  return failure_log_event(LogEventType::kAnalysisStarted, operation_id, "analysis", "info", "正在分析失败原因...",
                           nlohmann::json::object());
}

// The level follows the retry decision: "info" when an automatic retry is considered safe, "warn"
// when the user has to act.
LogEvent analysis_result(const std::string& operation_id, const FailureAnalysis& analysis) {
  return failure_log_event(LogEventType::kAnalysisResult, operation_id, "analysis",
                           analysis.safe_auto_retry ? "info" : "warn", "失败类型: " + analysis.user_message,
                           {{"category", analysis.category},
                            {"confidence", analysis.confidence},
                            {"evidence", analysis.evidence},
                            {"analysis_method", analysis_method_word(analysis.analysis_method)}});
}

LogEvent retry_started(const std::string& operation_id, const std::string& profile_id) {
  return failure_log_event(LogEventType::kRetryStarted, operation_id, "retry", "info", "使用 " + profile_id + " 重试",
                           {{"profile", profile_id}});
}

LogEvent retry_result(const std::string& operation_id, const std::string& profile_id, bool success,
                      const std::string& message) {
  return failure_log_event(LogEventType::kRetryResult, operation_id, "retry", success ? "done" : "error", message,
                           {{"profile", profile_id}, {"success", success}});
}

std::filesystem::path metrics_file() { return data_dir() / "runtime" / "failure-analysis-metrics.jsonl"; }

void record_analysis_metric(const FailureContext& context, const FailureAnalysis& analysis,
                            std::optional<bool> retry_success, std::optional<std::int64_t> duration_ms) {
  try {
    // An explicit duration takes precedence, so a caller recording a retry can pass that retry's
    // own time.
    std::optional<std::int64_t> duration = duration_ms ? duration_ms : analysis.duration_ms;
    // Missing optional values are written as null instead of being dropped, so every line has the
    // same keys.
    nlohmann::json line = {
        {"analysis_method", analysis_method_word(analysis.analysis_method)},
        {"cancelled", context.cancelled},
        {"category", analysis.category},
        {"confidence", analysis.confidence},
        {"duration_ms", json_or_null<nlohmann::json>(duration)},
        {"mirror_strategy", mirror_strategy_word(context.mirror_strategy)},
        {"operation", context.operation},
        {"operation_id", context.operation_id},
        {"outcome", failure_outcome_word(analysis.outcome)},
        {"project_id", context.project_id},
        {"retry_attempts", analysis.retry_attempts},
        {"retry_success", json_or_null<nlohmann::json>(retry_success)},
        {"runtime_kind", context.runtime_kind},
        {"safe_auto_retry", analysis.safe_auto_retry},
        {"selected_profile",
         analysis.selected_profile ? nlohmann::json(*analysis.selected_profile) : nlohmann::json(nullptr)},
        {"ts", metric_now()},
    };
    const std::filesystem::path path = metrics_file();
    std::filesystem::create_directories(path.parent_path());
    // O_APPEND places each write at the current end of the file, so other writers' lines are not
    // overwritten. O_CLOEXEC keeps the descriptor out of programs this process starts, and the
    // mode applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    bool written = write_all(fd, metric_json_line(line));
    // Saved before close(), which may change errno; the value is used only when the write failed.
    int saved = errno;
    ::close(fd);
    if (!written) throw std::system_error(saved, std::generic_category(), path.string());
  } catch (const std::exception& e) {
    // Metrics are best effort: a failure here must not disturb the analysis being recorded.
    failure_analysis_log()->debug("runtime failure analysis metric write failed: {}", e.what());
  }
}

AnalysisDecision analyze_for_retry(const FailureContext& context) {
  const auto started = std::chrono::steady_clock::now();
  AnalysisDecision decision;
  decision.events.push_back(analysis_started(context.operation_id));

  // A reference into `decision`, so everything set below is part of the returned value.
  FailureAnalysis& analysis = decision.analysis;
  // Checked before classification, so a cancelled operation is never classified and cannot receive
  // a profile or plan.
  if (context.cancelled) {
    analysis.category = "cancelled";
    analysis.confidence = 1.0;
    analysis.user_message = "用户已取消操作，不进入自动分析重试";
    analysis.safe_auto_retry = false;
    analysis.outcome = FailureOutcome::kCancelled;
  } else {
    analysis = classify_failure(context);
    // Comes before profile selection, so no plan is built while mirrors are off. The note is added
    // only if a retry would otherwise have been allowed; a failure that was unsafe to retry anyway
    // keeps its message.
    if (context.mirror_strategy == MirrorStrategy::kOff && analysis.safe_auto_retry) {
      analysis.safe_auto_retry = false;
      analysis.user_message += "；当前已关闭自动换源重试。";
      analysis.manual_actions.push_back("已关闭自动使用国内镜像源，可在运行时页面开启后重试。");
    } else if (analysis.safe_auto_retry) {
      // When no profile fits, safe_auto_retry stays true while retry_profile stays null, so a
      // caller has to test retry_profile before retrying.
      if (const RetryProfile* profile = select_retry_profile(analysis, context.runtime_kind, context.command)) {
        // An exception from build_plan leaves the function at this point, before the metrics line
        // is written and before any events are returned.
        analysis.retry_plan = profile->build_plan(context);
        analysis.selected_profile = profile->id;
        decision.retry_profile = profile;
      }
    }
  }

  // Has to be set before the metrics call, which is given no duration and falls back to this
  // field. It covers classification and plan building, but not the metrics write.
  analysis.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  record_analysis_metric(context, analysis);
  decision.events.push_back(analysis_result(context.operation_id, analysis));
  // Announces a retry that the caller is going to run, so it follows the result event and is left
  // out when there is no profile.
  if (decision.retry_profile) decision.events.push_back(retry_started(context.operation_id, decision.retry_profile->id));
  return decision;
}

}  // namespace quorvanel
