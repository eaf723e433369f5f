#include "backend/orchestration/cross_review.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "backend/agents/cli_runner.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/coder_prompt.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/project_state.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const NamedLogger cross_review_log{"cross_review"};

constexpr const char* kReviewParseFailed = "审查结果解析失败，需要重新审查";
constexpr std::string_view kReviewFence = "```";

ordered_json review_result(int score, std::string summary) {
  return ordered_json{{"score", score},
                      {"summary", std::move(summary)},
                      {"issues", ordered_json::array()},
                      {"suggestions", ordered_json::array()}};
}

// A score as the model wrote it: a number, or a text that starts with one. Cut to an integer
// and clamped to 0..100; nullopt when it is neither.
std::optional<int> review_score(const ordered_json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  number = std::trunc(number);
  if (number < 0) return 0;
  if (number > 100) return 100;
  return static_cast<int>(number);
}

// A line number as a number or a text of digits.
std::optional<int64_t> review_line(const ordered_json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = trim(value.get<std::string>());
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(text);
}

ordered_json review_issue(const ordered_json& item) {
  if (item.is_string()) return ordered_json{{"severity", "medium"}, {"file", ""}, {"line", nullptr}, {"description", item}};
  if (!item.is_object()) return nullptr;
  std::string severity = to_lower(trim(text_field(item, "severity")));
  if (severity != "high" && severity != "medium" && severity != "low") severity = "medium";
  ordered_json line = nullptr;
  if (auto it = item.find("line"); it != item.end())
    if (auto n = review_line(*it)) line = *n;
  return ordered_json{{"severity", severity},
                      {"file", text_field(item, "file")},
                      {"line", line},
                      {"description", text_field(item, "description")}};
}

// The review result of a parsed object; nullopt when it holds no usable score.
std::optional<ordered_json> review_of_object(const ordered_json& object) {
  if (!object.is_object()) return std::nullopt;
  int score = 50;
  if (auto it = object.find("score"); it != object.end()) {
    auto parsed = review_score(*it);
    if (!parsed) return std::nullopt;
    score = *parsed;
  }
  ordered_json out = review_result(score, text_field(object, "summary"));
  if (auto it = object.find("issues"); it != object.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (out["issues"].size() >= CROSS_REVIEW_MAX_ITEMS) break;
      ordered_json issue = review_issue(item);
      if (!issue.is_null()) out["issues"].push_back(std::move(issue));
    }
  }
  if (auto it = object.find("suggestions"); it != object.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (out["suggestions"].size() >= CROSS_REVIEW_MAX_ITEMS) break;
      if (item.is_string()) out["suggestions"].push_back(item);
    }
  }
  return out;
}

std::optional<ordered_json> review_of_text(std::string_view text) {
  auto parsed = parse_ordered_json(text, kMaxJsonDepth);
  if (!parsed) return std::nullopt;
  return review_of_object(*parsed);
}

// The end of the object that opens at `start` (strings and escapes skipped), or npos.
size_t review_object_end(std::string_view text, size_t start) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return std::string_view::npos;
    }
    else if (c == '}' || c == ']') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return c == '}' ? i : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The object in text with words around it, found without a pattern: first the span from the
// first "{" before a "score" key to the last "}", then each balanced object holding one.
std::optional<ordered_json> scan_review_object(std::string_view text) {
  constexpr std::string_view key = "\"score\"";
  const size_t first_open = text.find('{');
  const size_t last_close = text.rfind('}');
  if (first_open == std::string_view::npos || last_close == std::string_view::npos || last_close < first_open)
    return std::nullopt;
  const size_t first_key = text.find(key, first_open);
  if (first_key == std::string_view::npos || first_key > last_close) return std::nullopt;
  if (auto whole = review_of_text(text.substr(first_open, last_close - first_open + 1))) return whole;
  // Prose with braces of its own around the object: try the objects that open before a
  // score key, at most 64 openings (each costs a pass over the rest of the text).
  const size_t last_key = text.rfind(key);
  int openings = 0;
  for (size_t open = text.find('{'); open != std::string_view::npos && open < last_key && openings < 64;
       open = text.find('{', open + 1), ++openings) {
    const size_t end = review_object_end(text, open);
    if (end == std::string_view::npos) continue;
    const std::string_view candidate = text.substr(open, end - open + 1);
    if (candidate.find(key) == std::string_view::npos) continue;
    if (auto found = review_of_text(candidate)) return found;
  }
  return std::nullopt;
}

std::string review_unfence(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (trim(line).rfind(kReviewFence, 0) != 0) {
      out.append(line);
      out.push_back('\n');
    }
    start = end + 1;
  }
  return trim(out);
}

bool review_is_commit_sha(const std::string& text) {
  if (text.size() < 7 || text.size() > 40) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string review_task_id(const ordered_json& task) {
  if (!task.is_object() || !task.contains("id") || task["id"].is_null()) return "unknown";
  return task_lists::task_id_text(task["id"]);
}

std::string review_task_description(const ordered_json& task) {
  if (!task.is_object()) return {};
  auto it = task.find("description");
  if (it == task.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string review_user_message(const ordered_json& task) {
  return "请审查以下 feature 的代码实现：\n\nFeature ID: " + review_task_id(task) + "\n描述: " + review_task_description(task) +
         "\n\n请使用 Read、Grep、Glob 工具读取项目代码，进行全面审查。";
}

// `git diff <sha>` of the project, its file summary first, at most CROSS_REVIEW_DIFF_BYTES of
// the diff itself; nullopt when git cannot give it (no git, no repository, unknown commit).
std::optional<std::string> review_diff_since(const fs::path& project_dir, const std::string& sha) {
  auto stat = git_ops::git_diff_text(project_dir, {"--stat", sha, "--"}, 16 * 1024);
  if (!stat) return std::nullopt;
  auto diff = git_ops::git_diff_text(project_dir, {sha, "--"}, CROSS_REVIEW_DIFF_BYTES);
  if (!diff) return std::nullopt;
  std::string text = diff->text;
  std::string note;
  if (diff->truncated) {
    // Only the last bytes were kept: start at a whole line.
    if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    note = "（diff 超过 " + std::to_string(CROSS_REVIEW_DIFF_BYTES / 1024) + " KB，以下只保留其末尾部分；完整变更请用 git diff " +
           sha + " 查看）\n";
  }
  return "变更文件：\n" + trim(stat->text) + "\n\n" + note + text;
}

std::string review_codex_instructions(const ordered_json& task, const std::string& sha, const std::string& diff) {
  return cross_review_system_prompt() + "\n\n请审查以下 feature 的代码实现：\n\nFeature ID: " + review_task_id(task) +
         "\n描述: " + review_task_description(task) + "\n\n该 feature 的变更为提交 " + sha + " 之后的全部改动（git diff " + sha +
         "）：\n\n```diff\n" + diff + "\n```\n\n可以只读地查看项目文件以确认上下文，然后按上面的输出要求直接给出 JSON 对象。";
}

std::string review_fix_prompt(const ordered_json& task, const ordered_json& issues) {
  std::string lines;
  if (issues.is_array()) {
    for (const auto& issue : issues) {
      if (!issue.is_object()) continue;
      std::string severity = text_field(issue, "severity");
      if (severity.empty()) severity = "medium";
      lines += "- [" + severity + "] " + text_field(issue, "file") + ": " + text_field(issue, "description") + "\n";
    }
  }
  return "跨模型 Code Review 发现以下问题，请修复：\n\nFeature: " + review_task_id(task) + "\n\n问题列表：\n" + lines +
         "\n请逐一修复以上问题。";
}

// The data of a result event: what was reviewed, then the review's four fields.
ordered_json review_result_data(const char* key, const std::string& reviewed, const ordered_json& result) {
  return ordered_json{{key, reviewed},
                      {"score", result.value("score", 0)},
                      {"summary", result.value("summary", "")},
                      {"issues", result.value("issues", ordered_json::array())},
                      {"suggestions", result.value("suggestions", ordered_json::array())}};
}

}  // namespace

const std::string& cross_review_system_prompt() {
  static const std::string prompt =
      "你是一名资深代码审查员，正在对另一位开发者刚完成的代码变更做独立审查。\n"
      "\n"
      "## 审查维度\n"
      "1. 正确性：逻辑是否正确，边界条件是否处理\n"
      "2. 安全性：注入、XSS、敏感数据泄露等问题\n"
      "3. 可维护性：命名、结构、复杂度\n"
      "4. 性能：明显的低效实现或资源浪费\n"
      "5. 可测试性：关键逻辑是否有测试，测试是否依赖脆弱的假设\n"
      "\n"
      "## 规则\n"
      "- 只能使用 Read、Grep、Glob 工具读取代码，不得修改任何文件\n"
      "\n"
      "## 输出要求\n"
      "直接输出 JSON 对象，不要使用代码块包裹，格式如下：\n"
      "{\"score\": 0-100 的整数, \"summary\": \"一句话总结\", "
      "\"issues\": [{\"severity\": \"high|medium|low\", \"file\": \"文件路径\", \"line\": 行号, \"description\": \"问题描述\"}], "
      "\"suggestions\": [\"改进建议\"]}\n";
  return prompt;
}

ordered_json _parse_review_result(std::string_view answer) {
  std::string text = trim(answer);
  if (text.rfind(kReviewFence, 0) == 0) text = review_unfence(text);
  if (auto parsed = parse_ordered_json(text, kMaxJsonDepth)) {
    if (!parsed->is_object()) throw std::invalid_argument("审查结果不是 JSON 对象");
    if (auto review = review_of_object(*parsed)) return *review;
  }
  if (auto found = scan_review_object(text)) return *found;
  cross_review_log()->warn("review answer without a readable result ({} bytes)", text.size());
  return review_result(0, kReviewParseFailed);
}

std::optional<std::string> review_base_commit(const ordered_json& task) {
  if (!task.is_object()) return std::nullopt;
  if (auto it = task.find("lock_head_sha"); it != task.end() && it->is_string() && review_is_commit_sha(it->get<std::string>()))
    return it->get<std::string>();
  auto contract = task.find("exec_contract");
  if (contract == task.end() || !contract->is_object()) return std::nullopt;
  if (auto it = contract->find("baseline_sha");
      it != contract->end() && it->is_string() && review_is_commit_sha(it->get<std::string>()))
    return it->get<std::string>();
  return std::nullopt;
}

std::string codex_review_answer(const std::string& output) {
  std::optional<std::string> last;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    auto event = parse_ordered_json(line, kMaxJsonDepth);
    if (!event || !event->is_object() || text_field(*event, "type") != "item.completed") continue;
    auto item = event->find("item");
    if (item == event->end() || !item->is_object() || text_field(*item, "type") != "agent_message") continue;
    last = text_field(*item, "text");
  }
  return last ? *last : output;
}

// ---- CrossReview ----

CrossReview::CrossReview(EventBus& bus, RunStateLookup run_state) : engine_(bus), run_state_(std::move(run_state)) {}

std::shared_ptr<ProjectState> CrossReview::_review_run_state(const std::string& project_id) const {
  return run_state_ ? run_state_(project_id) : nullptr;
}

void CrossReview::emit_review(const std::string& project_id, const std::string& type, ordered_json data) {
  engine_._emit(project_id, ordered_json{{"type", type}, {"data", std::move(data)}});
}

bool CrossReview::_should_cross_review(const fs::path& project_dir) const {
  ProjectConfig config(project_dir);
  const std::optional<std::string> review = config.get_effective_provider_instance_id("code_review");
  if (!review || review->empty()) return false;
  return review != config.get_effective_provider_instance_id("coding");
}

http::Task<std::optional<std::string>> CrossReview::review_instance(fs::path project_dir) const {
  auto read = [project_dir] { return ProjectConfig(project_dir).get_effective_provider_instance_id("code_review"); };
  co_return co_await http::run_blocking(read);
}

http::Task<ordered_json> CrossReview::_execute_review(fs::path project_dir, std::string review_instance_id,
                                                           ordered_json task) {
  auto review = [project_dir, review_instance_id, task]() -> ordered_json {
    const std::optional<std::string> instance = review_instance_id;
    std::unique_ptr<AgentRunner> runner = get_runner(project_dir, instance, {}, {}, nullptr, "code_review");
    if (is_codex_provider(instance)) {
      auto* codex = dynamic_cast<CodexAgentRunner*>(runner.get());
      if (!codex) throw std::runtime_error("Codex 审查需要 Codex runner");
      std::optional<std::string> instructions;
      if (auto sha = review_base_commit(task)) {
        if (auto diff = review_diff_since(project_dir, *sha)) instructions = review_codex_instructions(task, *sha, *diff);
        else cross_review_log()->warn("no diff since {} in {}: the uncommitted changes are reviewed", *sha, project_dir.string());
      }
      CodexReviewResult result = codex->run_review(std::nullopt, instructions);
      if (!result.success) throw std::runtime_error("Codex review 失败: " + result.output.substr(0, 2000));
      return _parse_review_result(codex_review_answer(result.output));
    }
    RunOptions options;
    options.max_turns = 15;
    options.allowed_tools = std::vector<std::string>{"Read", "Grep", "Glob"};
    options.skip_permissions = true;
    return _parse_review_result(runner->run(cross_review_system_prompt(), review_user_message(task), options));
  };
  std::optional<std::string> error;
  try {
    co_return co_await http::run_on_own_thread(review);
  } catch (const std::exception& e) {
    error = e.what();
  }
  cross_review_log()->error("cross review of {} failed: {}", review_task_id(task), *error);
  co_return review_result(0, "审查执行失败: " + *error);
}

http::Task<void> CrossReview::_fix_review_issues(std::string project_id, fs::path project_dir, ordered_json task,
                                                      ordered_json issues) {
  std::shared_ptr<ProjectState> state = _review_run_state(project_id);
  EventBus* engine = &engine_;
  auto fix = [engine, project_id, project_dir, state, prompt = review_fix_prompt(task, issues)]() -> int64_t {
    RunnerEventCallback on_event = [engine, project_id](const RunnerEvent& event) { engine->_emit(project_id, event.to_json()); };
    StopCallback should_stop = [state] {
      if (!state) return false;
      const RunStatus status = state->run_status();
      return status == RunStatus::paused || status == RunStatus::stopped;
    };
    CLIAgentRunner runner(project_dir, on_event, should_stop, state, "coder", std::nullopt);
    RunOptions options;
    options.allowed_tools = std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Grep", "Glob"};
    options.skip_permissions = true;
    runner.run(read_coder_system_prompt(), prompt, options);
    return runner.tokens_used();
  };
  std::optional<std::string> error;
  try {
    const int64_t tokens = co_await http::run_on_own_thread(fix);
    if (state) state->add_tokens(tokens);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) cross_review_log()->error("[{}] cross review fix of {} failed: {}", project_id, review_task_id(task), *error);
}

http::Task<void> CrossReview::_cross_review_feature(std::string project_id, fs::path project_dir, ordered_json task,
                                                         int max_fix_rounds) {
  const std::optional<std::string> instance = co_await review_instance(project_dir);
  if (!instance || instance->empty()) {
    cross_review_log()->info("[{}] no code_review instance: no cross review", project_id);
    co_return;
  }
  const std::string feature_id = review_task_id(task);
  emit_review(project_id, "cross_review_start", ordered_json{{"feature_id", feature_id}, {"provider_instance_id", *instance}});
  const int rounds = std::max(0, max_fix_rounds);
  for (int attempt = 1; attempt <= rounds + 1; ++attempt) {
    ordered_json result = co_await _execute_review(project_dir, *instance, task);
    const int score = result.value("score", 0);
    ordered_json data = review_result_data("feature_id", feature_id, result);
    data["attempt"] = attempt;
    emit_review(project_id, "cross_review_result", std::move(data));
    if (score >= CROSS_REVIEW_PASS_SCORE) co_return;
    if (attempt <= rounds) {
      emit_review(project_id, "cross_review_fix_start",
                  ordered_json{{"feature_id", feature_id}, {"attempt", attempt}, {"score", score}});
      co_await _fix_review_issues(project_id, project_dir, task, result.value("issues", ordered_json::array()));
      continue;
    }
    emit_review(project_id, "cross_review_warning",
                ordered_json{{"feature_id", feature_id},
                             {"score", score},
                             {"message", "跨模型审查 " + std::to_string(rounds) + " 次修复后仍未通过，已降级为警告"}});
  }
}

http::Task<void> CrossReview::_cross_review_milestone(std::string project_id, fs::path project_dir,
                                                           ordered_json milestone, ordered_json completed) {
  const std::optional<std::string> instance = co_await review_instance(project_dir);
  if (!instance || instance->empty()) {
    cross_review_log()->info("[{}] no code_review instance: no milestone cross review", project_id);
    co_return;
  }
  std::string domain = milestone.is_object() ? text_field(milestone, "domain") : std::string();
  if (domain.empty()) domain = "unknown";
  emit_review(project_id, "cross_review_milestone_start", ordered_json{{"milestone", domain}, {"provider_instance_id", *instance}});
  std::string description = "里程碑 " + domain + " 包含以下 feature:";
  if (completed.is_array())
    for (const auto& t : completed) description += "\n- [" + review_task_id(t) + "] " + review_task_description(t);
  const ordered_json synthetic = {{"id", "milestone_" + domain}, {"description", description}};
  ordered_json result = co_await _execute_review(project_dir, *instance, synthetic);
  const int score = result.value("score", 0);
  emit_review(project_id, "cross_review_milestone_result", review_result_data("milestone", domain, result));
  if (score < CROSS_REVIEW_PASS_SCORE)
    cross_review_log()->warn("[{}] milestone {} cross review score {} is below {}", project_id, domain, score,
                             CROSS_REVIEW_PASS_SCORE);
}

}  // namespace quorvanel
