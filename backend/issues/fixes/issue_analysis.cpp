#include "backend/issues/fixes/issue_analysis.h"

#include <spdlog/spdlog.h>

#include "backend/agents/runner_factory.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/child_process.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger analysis_log{"issue_analysis"};

constexpr std::chrono::seconds kOutlineTimeout{5};
constexpr size_t kOutlineMaxLineBytes = 4096;

std::vector<std::string> analysis_files(const ojson& analysis) {
  std::vector<std::string> files;
  if (!analysis.is_object()) return files;
  if (auto it = analysis.find("affected_files"); it != analysis.end() && it->is_array())
    for (const auto& f : *it)
      if (std::string s = json_text(f); !s.empty()) files.push_back(s);
  return files;
}

http::Task<void> root_cause_set_status(const RootCauseRecordKind& kind, fs::path dir, std::string id,
                                       std::string status) {
  auto set = [&] { kind.update(dir, id, ojson{{"status", status}}); };
  co_await http::run_blocking(set);
}

std::string issue_analysis_message(const ojson& analysis) { return json_text_at(analysis, "message"); }

// An issue's run: "issue_update" {issue_id, status}, the issue store.
const RootCauseRecordKind kIssueRootCause{RootCauseSubject::issue, "issue_update", "issue_id", "issue",
                                          "issue_analysis", &update_issue, &issue_analysis_message};

}  // namespace

std::string root_cause_project_outline(const fs::path& project_dir) {
  try {
    ChildOptions options;
    options.cwd = project_dir;
    options.env = enriched_env();
    options.text = true;
    options.timeout = kOutlineTimeout;
    options.kill_grace = std::chrono::seconds(1);
    options.max_line_bytes = kOutlineMaxLineBytes;
    options.stderr_mode = Stdio::kNull;
    ChildProcess child({"find", ".", "-type", "d", "-not", "-path", "*/.*", "-not", "-path", "*/node_modules/*",
                        "-not", "-path", "*/__pycache__/*"},
                       options);
    const auto deadline = std::chrono::steady_clock::now() + kOutlineTimeout;
    std::vector<std::string> lines;
    bool cut = false;
    std::string line;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("timed out");
      ReadStatus status = child.read_line(ChildStream::kStdout, line, left);
      if (status == ReadStatus::kEof) break;
      if (status == ReadStatus::kTimeout) throw std::runtime_error("timed out");
      if (lines.empty() && trim(line).empty()) continue;  // the output is trimmed
      lines.push_back(line);
      if (lines.size() >= PROJECT_OUTLINE_MAX_LINES) {
        cut = true;
        break;
      }
    }
    if (cut) {
      child.kill_group();
    } else {
      auto code = child.wait_for(kOutlineTimeout);
      if (!code) throw std::runtime_error("timed out");
      if (*code != 0) throw std::runtime_error("exit status " + std::to_string(*code));
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    return trim(join(lines, "\n"));
  } catch (const std::exception& e) {
    analysis_log()->debug("获取项目结构失败: {}", e.what());
    return PROJECT_OUTLINE_FAILED;
  }
}

std::string root_cause_prompt(const ojson& record, RootCauseSubject subject, const std::string& outline) {
  std::string p;
  if (subject == RootCauseSubject::issue) {
    p = "你是一个代码分析专家。请分析以下问题报告，找出根本原因。\n\n## Issue 信息\n";
    p += "- Issue ID: " + json_text_at(record, "id") + "\n";
    p += "- 标题: " + json_text_at(record, "title") + "\n";
    p += "- 描述: " + json_text_at(record, "description") + "\n";
    p += "- 分类: " + json_text_at(record, "category") + "\n";
    p += "- 严重程度: " + json_text_at(record, "severity") + "\n";
  } else {
    p = "你是一个代码分析专家。请分析以下 bug 报告，找出根本原因。\n\n## Bug 信息\n";
    p += "- Bug ID: " + json_text_at(record, "id") + "\n";
    p += "- 标题: " + json_text_at(record, "title") + "\n";
    p += "- 描述: " + json_text_at(record, "description") + "\n";
    p += "- 来源: " + json_text_at(record, "source") + "\n";
  }
  p += "\n## 项目结构\n" + outline + "\n";
  p += "\n## 任务\n请使用 Read、Grep、Glob 工具读取相关源代码文件，分析问题根因。\n";
  p += "分析完成后，请输出以下 JSON 格式的分析结果（直接输出 JSON，不要用代码块）：\n";
  p += "{\n";
  p += "  \"root_cause\": \"问题根因的详细描述\",\n";
  p += "  \"affected_files\": [\"src/file1.py\", \"src/file2.ts\"],\n";
  p += "  \"fix_suggestion\": \"建议的修复方案描述\",\n";
  p += "  \"priority\": \"high\"\n";
  p += "}\n";
  p += "\n其中 priority: high | medium | low\n";
  p += "\n重要：你只能使用 Read、Grep、Glob 工具读取文件，不要修改任何代码。";
  return p;
}

ojson parse_root_cause_answer(std::string_view answer) {
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    if (auto parsed = parse_ordered_json(answer.substr(open, close - open + 1)); parsed && parsed->is_object())
      return *parsed;
  }
  std::string head(utf8_prefix(answer, ROOT_CAUSE_FALLBACK_CHARS));
  if (trim(head).empty()) head = "分析结果解析失败";
  return ojson{{"root_cause", head},
               {"affected_files", ojson::array()},
               {"fix_suggestion", "请查看原始分析日志"},
               {"priority", "medium"}};
}

bool is_error_analysis(const ojson& analysis) {
  return analysis.is_object() && json_text_at(analysis, "type") == "error" && analysis.contains("error") &&
         json_truthy(analysis["error"]);
}

ojson run_root_cause_analysis(const fs::path& project_dir, const ojson& record, RootCauseSubject subject,
                              const std::string& project_id, std::function<bool()> should_stop) {
  const std::string prompt = root_cause_prompt(record, subject, root_cause_project_outline(project_dir));
  const auto provider = ProjectConfig(project_dir).get_effective_provider_instance_id("verification");
  RunnerEventCallback on_event;
  if (!project_id.empty())
    on_event = [project_id](const RunnerEvent& event) { usage_db::record_event(project_id, event.to_json()); };
  StopCallback stop = should_stop ? StopCallback(std::move(should_stop)) : StopCallback([] { return false; });
  auto runner = get_runner(project_dir, provider, on_event, stop, {},
                           subject == RootCauseSubject::issue ? "issue_analyzer" : "bug_analyzer");
  RunOptions options;
  options.max_turns = ROOT_CAUSE_MAX_TURNS;
  options.allowed_tools = std::vector<std::string>{"Read", "Grep", "Glob"};
  options.skip_permissions = true;
  options.read_only = true;
  const std::string answer = runner->run("", prompt, options);
  return parse_root_cause_answer(answer);
}

void emit_analysis_event(const AnalysisEventCallback& callback, const std::string& project_id, const std::string& type,
                         const ojson& data) {
  if (callback) {
    try {
      callback(type, data);
    } catch (const std::exception& e) {
      analysis_log()->error("emit 失败: {}", e.what());
    }
    return;
  }
  try {
    const auto& emit = issue_engine_hooks().emit;
    if (!emit) throw std::runtime_error("the development engine is not available");
    emit(project_id, ojson{{"type", type}, {"data", data}});
  } catch (const std::exception& e) {
    analysis_log()->debug("发送事件到 orchestrator 失败: {}", e.what());
  }
}

ojson generate_plan_for_issue(const fs::path& project_dir, const ojson& issue, const ojson& analysis) {
  const std::string title = json_text_at(issue, "title");
  const std::string description = json_text_at(issue, "description");
  const std::string root_cause = json_text_at(analysis, "root_cause");
  std::vector<std::string> parts;
  if (!description.empty()) parts.push_back("问题描述: " + description);
  if (!root_cause.empty()) parts.push_back("根因分析: " + root_cause);
  std::string suggestion = json_text_at(analysis, "fix_suggestion");
  if (suggestion.empty()) suggestion = json_text_at(issue, "fix_suggestion");
  std::vector<std::string> step_lines;
  if (!suggestion.empty()) step_lines.push_back(suggestion);
  if (auto files = analysis_files(analysis); !files.empty()) step_lines.push_back("涉及文件: " + join(files, ", "));
  std::string step_description = join(step_lines, "\n");
  if (step_description.empty()) step_description = description;
  NewPlan plan;
  plan.title = trim("[Issue修复] " + title);
  plan.description = join(parts, "\n\n");
  plan.steps = ojson::array(
      {{{"step_id", "s1"}, {"title", title.empty() ? std::string("修复") : title}, {"description", step_description}}});
  plan.source = "issue";
  plan.source_type = "issue";
  plan.source_ref = json_text_at(issue, "id");
  return create_plan(project_dir, plan);
}

http::Task<ojson> analyze_issue(std::string project_id, fs::path project_dir, std::string issue_id,
                                AnalysisEventCallback callback) {
  auto read = [&] { return get_issue(project_dir, issue_id); };
  std::optional<ojson> issue = co_await http::run_blocking(read);
  if (!issue) throw InvalidInputError("Issue " + issue_id + " 不存在");
  const std::string source = json_text_at(*issue, "source");
  if ((source == "verification" || source == "runtime") && !trim(json_text_at(*issue, "fix_suggestion")).empty()) {
    auto mark = [&] { update_issue(project_dir, issue_id, ojson{{"status", "analyzed"}}); };
    co_await http::run_blocking(mark);
    emit_analysis_event(callback, project_id, "issue_update", ojson{{"issue_id", issue_id}, {"status", "analyzed"}});
    co_return ojson{{"success", true}, {"issue_id", issue_id}, {"skipped", true}};
  }
  const ojson analysis =
      co_await run_record_root_cause(kIssueRootCause, project_id, project_dir, issue_id, *issue, callback);
  ojson result = {{"success", true}, {"issue_id", issue_id}, {"analysis", analysis}};
  if (json_text_at(*issue, "fix_mode") == "immediate") {
    std::string plan_error;
    ojson plan;
    try {
      const ojson record = *issue;
      auto make = [&] {
        ojson made = generate_plan_for_issue(project_dir, record, analysis);
        update_issue(project_dir, issue_id, ojson{{"plan_id", made.value("plan_id", ojson(""))}});
        return made;
      };
      plan = co_await http::run_blocking(make);
    } catch (const std::exception& e) {
      plan_error = e.what();
    }
    if (!plan_error.empty()) {
      analysis_log()->error("Issue {} 自动生成 Plan 失败: {}", issue_id, plan_error);
    } else {
      result["plan_id"] = plan.value("plan_id", ojson(""));
      emit_analysis_event(callback, project_id, "plan_created",
                          ojson{{"plan_id", result["plan_id"]},
                                {"title", plan.value("title", ojson(""))},
                                {"source", "issue"},
                                {"source_ref", issue_id},
                                {"status", plan.value("status", ojson(""))}});
    }
  }
  co_return result;
}

http::Task<void> analyze_issue_in_background(std::string project_id, fs::path project_dir, std::string issue_id) {
  std::string error;
  try {
    co_await analyze_issue(project_id, project_dir, issue_id);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) co_return;
  analysis_log()->error("AI 分析失败 {}: {}", issue_id, error);
  co_await mark_root_cause_failed(kIssueRootCause, project_dir, issue_id);
}

http::Task<void> mark_root_cause_failed(const RootCauseRecordKind& kind, fs::path project_dir, std::string id) {
  try {
    co_await root_cause_set_status(kind, project_dir, id, "failed");
  } catch (const std::exception& e) {
    get_logger(kind.logger_name)->error("标记 {} 失败状态失败 {}: {}", kind.noun, id, e.what());
  }
}

http::Task<ojson> run_record_root_cause(const RootCauseRecordKind& kind, std::string project_id, fs::path project_dir,
                                        std::string id, ojson record, AnalysisEventCallback callback) {
  co_await root_cause_set_status(kind, project_dir, id, "analyzing");
  emit_analysis_event(callback, project_id, kind.event_type, ojson{{kind.id_key, id}, {"status", "analyzing"}});

  ojson analysis;
  std::exception_ptr failure;
  try {
    auto run = [&] { return run_root_cause_analysis(project_dir, record, kind.subject, project_id); };
    analysis = co_await http::run_on_own_thread(run);
    if (is_error_analysis(analysis)) {
      std::string message = kind.message_of(analysis);
      throw std::runtime_error(message.empty() ? "AI 分析失败" : message);
    }
    auto store = [&] { kind.update(project_dir, id, ojson{{"status", "analyzed"}, {"ai_analysis", analysis}}); };
    co_await http::run_blocking(store);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await mark_root_cause_failed(kind, project_dir, id);
    emit_analysis_event(callback, project_id, kind.event_type, ojson{{kind.id_key, id}, {"status", "failed"}});
    std::rethrow_exception(failure);
  }
  emit_analysis_event(callback, project_id, kind.event_type,
                      ojson{{kind.id_key, id}, {"status", "analyzed"}, {"ai_analysis", analysis}});
  co_return analysis;
}

}  // namespace quorvanel
