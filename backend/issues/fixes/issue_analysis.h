// backend/issues/fixes/issue_analysis.h: the root-cause analysis of an issue (and, through the
// shared run, of a bug): a coding agent reads the project, read-only, and answers the root
// cause, the affected files, a fix suggestion and a priority as one JSON object, which is
// stored as the record's `ai_analysis`. For an issue in immediate fix mode a draft fix plan is
// made for the plan services.
//
// The run is read-only for every agent tool (RunOptions::read_only: Claude Code gets only
// Read, Grep and Glob, Codex its read-only sandbox, Gemini no automatic approvals). The answer
// is read linearly: the span from the first "{" to the last "}" parsed without exceptions;
// otherwise a fallback object holding the start of the answer.
//
//   ordered_json r = co_await analyze_issue(project_id, dir, issue_id);
//   r["analysis"]["root_cause"]; r["plan_id"];   // the latter in immediate mode
//
// Threads: analyze_issue and analyze_issue_in_background on the event loop; the run and the
// outline block (child processes): any thread but the event loop; the rest any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/task.h"

namespace quorvanel {

inline constexpr int ROOT_CAUSE_MAX_TURNS = 10;
inline constexpr size_t PROJECT_OUTLINE_MAX_LINES = 100;
inline constexpr size_t ROOT_CAUSE_FALLBACK_CHARS = 500;
inline constexpr const char* PROJECT_OUTLINE_FAILED = "（获取项目结构失败）";

// Receives (event type, data) in place of the engine's emit function.
using AnalysisEventCallback = std::function<void(const std::string& type, const nlohmann::ordered_json& data)>;

enum class RootCauseSubject { issue, bug };

// The outline of the project's folders (`find . -type d` without hidden, node_modules and
// __pycache__ folders, 5 s), its first PROJECT_OUTLINE_MAX_LINES lines; PROJECT_OUTLINE_FAILED
// when the command fails, times out or exits non-zero.
std::string root_cause_project_outline(const std::filesystem::path& project_dir);

// The analysis prompt of an issue or a bug record over the outline.
std::string root_cause_prompt(const nlohmann::ordered_json& record, RootCauseSubject subject,
                              const std::string& outline);

// The object of the answer, or the fallback {root_cause: the first 500 characters of the answer
// ("分析结果解析失败" when it is blank), affected_files [], fix_suggestion "请查看原始分析日志",
// priority "medium"}.
nlohmann::ordered_json parse_root_cause_answer(std::string_view answer);

// An analysis that marks a failed run: `type` "error" with a non-empty `error`.
bool is_error_analysis(const nlohmann::ordered_json& analysis);

// One read-only run over the record with the project's "verification" provider (agent type
// "issue_analyzer" or "bug_analyzer", at most 10 turns); runner events become usage records
// when a project id is given; `should_stop` may be empty. The runner's failures pass through.
nlohmann::ordered_json run_root_cause_analysis(const std::filesystem::path& project_dir,
                                               const nlohmann::ordered_json& record, RootCauseSubject subject,
                                               const std::string& project_id = "",
                                               std::function<bool()> should_stop = {});

// Sends {type, data}: to `callback` when given, else through the engine's emit hook. Failures
// are logged, never raised.
void emit_analysis_event(const AnalysisEventCallback& callback, const std::string& project_id,
                         const std::string& type, const nlohmann::ordered_json& data);

// A kind of record the root-cause run analyses, as the shared run over it needs it.
struct RootCauseRecordKind {
  RootCauseSubject subject;
  const char* event_type;   // the announcement of a status: "issue_update", "bug_update"
  const char* id_key;       // the id's key in it: "issue_id", "bug_id"
  const char* noun;         // the record in the log line of a status change that failed
  const char* logger_name;  // the log that line goes to
  // The store's merge of fields into the record (blocks: files).
  std::optional<nlohmann::ordered_json> (*update)(const std::filesystem::path& project_dir, const std::string& id,
                                                  const nlohmann::ordered_json& fields);
  // The text of an error analysis's `message` ("" for none).
  std::string (*message_of)(const nlohmann::ordered_json& analysis);
};

// Marks the record "failed"; a failure to do so is logged ("标记 <noun> 失败状态失败 ..."), never
// raised.
http::Task<void> mark_root_cause_failed(const RootCauseRecordKind& kind, std::filesystem::path project_dir,
                                        std::string id);

// The run over a record that was read: its status "analyzing", the read-only run, then
// "analyzed" with `ai_analysis`, each announced ({<id_key>: id, status[, ai_analysis]}). A
// failed run (or an error analysis, raised with its message, else "AI 分析失败") marks the
// record "failed", is announced and raised again. Answers the analysis. `kind` is a constant
// that outlives the run.
http::Task<nlohmann::ordered_json> run_record_root_cause(const RootCauseRecordKind& kind, std::string project_id,
                                                         std::filesystem::path project_dir, std::string id,
                                                         nlohmann::ordered_json record,
                                                         AnalysisEventCallback callback);

// The draft plan of an analysed issue ("[Issue修复] " + title, one step), made by the plan
// store. Blocks (files).
nlohmann::ordered_json generate_plan_for_issue(const std::filesystem::path& project_dir,
                                               const nlohmann::ordered_json& issue,
                                               const nlohmann::ordered_json& analysis);

// The analysis of one issue: {success, issue_id, analysis, plan_id (immediate mode)} or
// {success, issue_id, skipped} for a verification or runtime issue that has a fix suggestion.
// Throws InvalidInputError "Issue {id} 不存在"; a failed run marks the issue "failed" and is
// raised again.
http::Task<nlohmann::ordered_json> analyze_issue(std::string project_id, std::filesystem::path project_dir,
                                                 std::string issue_id, AnalysisEventCallback callback = {});

// analyze_issue whose failure is logged and marks the issue "failed". Never throws.
http::Task<void> analyze_issue_in_background(std::string project_id, std::filesystem::path project_dir,
                                             std::string issue_id);

}  // namespace quorvanel
