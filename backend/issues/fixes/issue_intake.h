// backend/issues/fixes/issue_intake.h: issue intake: free text sent to the issue queue (test
// feedback, a diagnostic report, acceptance feedback, a chat conclusion, a plan document) split
// into structured issues by one structured agent call with a JSON schema, each answer
// normalised. The window task intake's "issue_intake" job stores the results as issues.
//
// The call is read-only: the agent may read the project but neither change it nor run
// commands (StructuredCallOptions::read_only). Only the first ISSUE_INTAKE_MAX_TEXT_CHARS
// characters of the text go into the prompt.
//
//   IssueIntakeRequest r{.project_id = id, .project_dir = dir, .text = text, .module = "qa"};
//   nlohmann::ordered_json issues = co_await analyze_issue_intake(std::move(r));
//
// Threads: analyze_issue_intake on the event loop (the agent runs on a thread of its own);
// the rest from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backend/agents/structured_cli_call.h"
#include "backend/http/task.h"

namespace quorvanel {

inline constexpr size_t ISSUE_INTAKE_MAX_TEXT_CHARS = 30000;
inline constexpr size_t ISSUE_INTAKE_MAX_TITLE_CHARS = 120;

inline constexpr std::array<std::string_view, 8> INTAKE_CATEGORIES{
    "bug", "regression", "test_failure", "runtime", "ux", "performance", "security", "other"};
inline constexpr std::array<std::string_view, 4> INTAKE_SEVERITIES{"critical", "error", "warning", "info"};

inline constexpr const char* ISSUE_INTAKE_SYSTEM_PROMPT =
    "你是 Quorvanel 的问题任务拆解专家。你的职责是把测试反馈、诊断报告、UAT 反馈、聊天结论或 Plan "
    "文档拆成可执行的问题修复任务。只输出符合 JSON schema 的结构化结果。";

struct IssueIntakeRequest {
  std::string project_id;
  std::filesystem::path project_dir;
  std::string text;
  std::string module;
  std::string doc_path;
  std::string source_message_id;
  std::string plan_id;
  std::function<bool()> should_stop;  // true cancels the call; may be empty
  StructuredEventCallback on_event;   // the agent's progress; may be empty
};

// The JSON schema sent to the agent.
nlohmann::ordered_json issue_intake_schema();

// The value as trimmed lower-case text (absent or null: ""), when it is one of `allowed`; else
// `fallback`.
std::string intake_one_of(const nlohmann::ordered_json& value, std::span<const std::string_view> allowed,
                          std::string_view fallback);

// One answered issue in its stored form (title, description, category, severity,
// reproduction_steps, expected_result, actual_result, impact_scope, fix_suggestion,
// validation_suggestion, issue_code).
nlohmann::ordered_json normalize_intake_issue(const nlohmann::ordered_json& raw);
// The issues of the structured output: throws std::runtime_error "AI 未拆解出问题任务" when
// `issues` is no non-empty list; elements that are no objects are dropped.
nlohmann::ordered_json normalize_intake_output(const nlohmann::ordered_json& output);

// The user message (the text trimmed and cut to ISSUE_INTAKE_MAX_TEXT_CHARS characters).
std::string issue_intake_user_message(const IssueIntakeRequest& request);

// The intake (see above). Throws InvalidInputError "缺少可分析的内容" for blank text before
// any call, "AI 未拆解出问题任务", and the structured call's failures (StructuredCallCancelled
// after a stop) unchanged.
http::Task<nlohmann::ordered_json> analyze_issue_intake(IssueIntakeRequest request);

}  // namespace quorvanel
