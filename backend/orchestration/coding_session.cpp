// backend/orchestration/coding_session.cpp: one coding session and its prompt.
#include "backend/orchestration/coding_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/agents/runner_history.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/issues/test_reporter.h"
#include "backend/issues/testing_helpers.h"
#include "backend/memory/memory_service.h"
#include "backend/orchestration/coder_prompt.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/utils/project_system_files.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/project_state.h"
#include "backend/orchestration/task_selector.h"
#include "backend/projects/validation_plan_service.h"
#include "backend/runtime/runtime_env.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const NamedLogger coding_session_log{"coding_session"};

// This name decides more than a label: tasks of this list are not run as test tasks, and a chat
// task from it is handed over even without being forced.
constexpr const char* kIssueListFile = "issue-task-list.json";
constexpr size_t kStructureLines = 100;
constexpr size_t kStructureChildren = 10;
// How deep the text of a tool result is looked into before the rest is shown as JSON.
constexpr int kResultTextDepth = 8;

// A value shown in the prompt: text as it is, null as "", anything else as JSON.
std::string field_display(const ordered_json& object, const char* key) {
  // A missing key and a holder that is not an object both give "", so prompt code can show fields
  // of odd records without a throw.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? std::string() : json_text(*it);
}

// The first `limit` code points of `text`, and `mark` after it when something was cut.
std::string cut_chars(const std::string& text, size_t limit, std::string_view mark) {
  // Length and cut count code points, so no multi-byte character is split. The mark comes on top
  // of the limit: a limit of 10 with a mark of 3 gives up to 13.
  if (utf8_length(text) <= limit) return text;
  return std::string(utf8_prefix(text, limit)) + std::string(mark);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

bool is_platform_status(std::string_view status) {
  return std::find(PLATFORM_CONTROLLED_TASK_STATUSES.begin(), PLATFORM_CONTROLLED_TASK_STATUSES.end(), status) !=
         PLATFORM_CONTROLLED_TASK_STATUSES.end();
}

bool is_test_task(const ordered_json& task, std::string_view feature_file_name) {
  // Tasks of the issue list get a single attempt whatever their category says, so they are ruled
  // out before the category is read.
  if (feature_file_name == kIssueListFile) return false;
  std::string category = text_field(task, "category");
  return category == "test" || category == "e2e";
}

// A listener that throws is only logged. Were the exception let through, it would end the session
// and CoderTaskRelease would put the task back because of a lost event.
void emit(const CoderOptions& options, const std::string& type, ordered_json data) {
  if (!options.on_event) return;
  try {
    options.on_event(ordered_json{{"type", type}, {"data", std::move(data)}});
  } catch (const std::exception& e) {
    coding_session_log()->warn("the {} event was not delivered: {}", type, e.what());
  }
}

bool stop_requested(const CoderOptions& options) { return options.should_stop && options.should_stop(); }

// ---- The project structure listing ----

// The `count` smallest names of a folder that pass `keep`, sorted (bounded however large the
// folder is).
std::vector<std::string> smallest_names(const fs::path& dir, size_t count, const std::function<bool(const std::string&)>& keep) {
  // Holds at most count + 1 names at any moment. With count 2 and the names d, b, a: d and b go
  // in, a goes in as it sorts before d, and then d is dropped, leaving a and b.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = to_valid_utf8(entry.path().filename().string());
    if (!keep(name)) continue;
    // A full set refuses names that sort after its largest one. The count must be at least 1, as
    // an empty set has no last element to compare with; the callers pass 100 and 10.
    if (names.size() == count && name >= *names.rbegin()) continue;
    names.insert(std::move(name));
    if (names.size() > count) names.erase(std::prev(names.end()));
  }
  return {names.begin(), names.end()};
}

bool listed_at_top(const std::string& name) {
  static const std::set<std::string> skipped = {"node_modules", ".venv", "dist", "__pycache__", "htmlcov", ".pytest_cache"};
  if (skipped.count(name)) return false;
  // Hidden names are left out except the project's own data folder. The test for an empty name
  // stands before name[0] is read.
  return name == ".kelvory" || name.empty() || name[0] != '.';
}

bool is_folder(const fs::path& path) {
  // The overload with an error code makes a path that can't be examined count as a file instead of
  // ending the listing.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ---- The verification commands of the prompt ----

// A command given as text, or as a list of words (written as one shell command line).
std::string command_text(const ordered_json& value) {
  // A text is taken as a finished shell line and only trimmed. A list is quoted word by word, so
  // that an argument with spaces, as in ["npm", "run", "my task"], stays one argument.
  if (value.is_string()) return trim(value.get<std::string>());
  if (!value.is_array()) return "";
  std::vector<std::string> words;
  for (const auto& word : value)
    if (word.is_string()) words.push_back(shell_quote(word.get<std::string>()));
  return join(words, " ");
}

std::string meta_command(const ordered_json& meta, const char* key) {
  auto verification = meta.find("verification");
  if (verification == meta.end() || !verification->is_object()) return "";
  // A set, so a command given more than once is listed once. The order is that of the texts, not
  // frontend before backend.
  std::set<std::string> commands;
  for (const char* side : {"frontend", "backend"}) {
    auto part = verification->find(side);
    if (part == verification->end() || !part->is_object()) continue;
    std::string command = part->contains(key) ? command_text((*part)[key]) : "";
    if (command.empty()) continue;
    std::string workdir = text_field(*part, "workdir");
    commands.insert(workdir.empty() ? command : "cd " + shell_quote(workdir) + " && " + command);
  }
  if (verification->contains(key)) {
    std::string top = command_text((*verification)[key]);
    if (!top.empty()) commands.insert(top);
  }
  return join({commands.begin(), commands.end()}, " && ");
}

struct VerificationCommands {
  std::string build, lint, test;
};

// The project's validation settings come first, and the project meta fills in build and lint where
// they gave nothing. The test command has no such second source. If the settings throw half way,
// the commands already read are kept.
VerificationCommands verification_commands(const fs::path& project_dir) {
  VerificationCommands out;
  try {
    ordered_json config = ProjectConfig(project_dir).get_validation_config();
    if (config.is_object()) {
      if (config.contains("build_command")) out.build = command_text(config["build_command"]);
      if (config.contains("lint_command")) out.lint = command_text(config["lint_command"]);
      if (config.contains("test_command")) out.test = command_text(config["test_command"]);
    }
  } catch (const std::exception& e) {
    coding_session_log()->warn("the validation settings of {} were not read: {}", project_dir.string(), e.what());
  }
  if (out.build.empty() || out.lint.empty()) {
    std::optional<ordered_json> meta = load_project_meta(project_dir);
    if (meta && meta->is_object()) {
      if (out.build.empty()) out.build = meta_command(*meta, "build_command");
      if (out.lint.empty()) out.lint = meta_command(*meta, "lint_command");
    }
  }
  return out;
}

// ---- Prompt sections ----

std::string project_state_section(const fs::path& project_dir) {
  std::string out =
      "## 项目状态\n当前工作目录就是项目根目录。project-meta.json 中的 backend_root 和 frontend_root 都是相对于项目根目录"
      "的路径，请直接按原样使用，不要在它们下面再嵌套一层同名目录。";
  std::optional<ordered_json> meta = load_project_meta(project_dir);
  // Without a readable meta the section is just its fixed text, and the agent gets no root folders
  // named.
  if (meta && meta->is_object()) {
    for (const char* key : {"backend_root", "frontend_root"}) {
      std::string root = text_field(*meta, key);
      if (!root.empty()) out += "\n- " + std::string(key) + ": " + root;
    }
  }
  return out;
}

std::string task_detail(const ordered_json& task, const std::string& task_label) {
  std::vector<std::string> lines;
  lines.push_back("### " + task_label + " #" + task_lists::task_id_text(task.value("id", ordered_json())) + ": " +
                  field_display(task, "description"));
  std::string priority = field_display(task, "priority");
  // A task without a priority is shown with priority 1.
  lines.push_back("Priority: " + (priority.empty() ? std::string("1") : priority));
  auto deps = task.find("depends_on");
  if (deps != task.end() && deps->is_array() && !deps->empty()) {
    std::vector<std::string> ids;
    for (const auto& dep : *deps) ids.push_back("#" + task_lists::task_id_text(dep));
    lines.push_back("依赖: " + join(ids, ", ") + " (已完成)");
  }
  auto steps = task.find("steps");
  if (steps != task.end() && steps->is_array() && !steps->empty()) {
    // Steps are shown as text, so a step that is an object appears as its JSON rather than being
    // dropped.
    lines.push_back("验收步骤:");
    for (const auto& step : *steps) lines.push_back("  - " + json_text(step));
  }
  return join(lines, "\n");
}

std::string memory_block(const CoderPromptInput& input) {
  try {
    // The memory service takes the plain json type, hence the conversion of the ordered record. An
    // error anywhere in this step costs the prompt its memory section but not the session.
    std::string block = memory_service::build_prompt_block(input.project_dir, nlohmann::json(input.task));
    if (!block.empty() && input.on_event) {
      input.on_event(ordered_json{{"type", "memory_injection"},
                                  {"data",
                                   {{"feature_id", input.task.value("id", ordered_json())},
                                    {"content_length", utf8_length(block)},
                                    {"agent_type", "memory"}}}});
    }
    return block;
  } catch (const std::exception& e) {
    coding_session_log()->warn("the memory block of the prompt was left out: {}", e.what());
    return "";
  }
}

// ---- Agent test run ----

bool is_test_command(const std::string& lower_command, bool e2e) {
  // Plain substrings of the lower-cased command. The last line adds one word by kind: "python
  // run_smoke.py" counts as a test run for a smoke task but not for an e2e task, which looks for
  // "e2e" instead.
  if (contains_any(lower_command, {"pytest", "playwright", "vitest", "jest", "npm test", "pnpm test", "yarn test",
                                   "test:e2e", "test:unit", "test --"}))
    return true;
  return lower_command.find(e2e ? "e2e" : "smoke") != std::string::npos;
}

std::string test_framework(const std::string& lower_command, bool e2e) {
  // The first match wins, and an e2e task gives "playwright" whatever it ran: "pytest tests/e2e"
  // is "playwright" for an e2e task and "pytest" for any other.
  if (lower_command.find("playwright") != std::string::npos || lower_command.find("test:e2e") != std::string::npos || e2e)
    return "playwright";
  if (lower_command.find("pytest") != std::string::npos) return "pytest";
  if (lower_command.find("vitest") != std::string::npos) return "vitest";
  if (contains_any(lower_command, {"npm test", "pnpm test", "yarn test", "jest"})) return "npm-test";
  return "agent-test";
}

// Unwraps nested results down to their text. {"content": [{"type": "text", "text": "ok"}]} is
// followed through content and the list to "ok". The depth grows with each level, so a deeply
// nested result ends as JSON instead of deep recursion.
std::string result_text_at(const ordered_json& result, int depth) {
  if (result.is_null()) return "";
  if (result.is_string()) return result.get<std::string>();
  if (depth >= kResultTextDepth) return json_text(result);
  if (result.is_object()) {
    // The presence of the key decides, and "result" goes before "content" when both are there.
    if (auto it = result.find("result"); it != result.end()) return result_text_at(*it, depth + 1);
    if (auto it = result.find("content"); it != result.end()) return result_text_at(*it, depth + 1);
    std::vector<std::string> parts;
    for (const char* key : {"stdout", "stderr", "text", "message"}) {
      std::string part = text_field(result, key);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    // An object with none of the known texts is shown whole as JSON, so that nothing of an
    // unfamiliar result is lost without a trace.
    return parts.empty() ? json_text(result) : join(parts, "\n");
  }
  if (result.is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : result) {
      // A text block gives its text directly; any other item is unwrapped like a result of its
      // own. Items that give no text leave no blank line.
      std::string part = item.is_object() && text_field(item, "type") == "text" ? field_display(item, "text")
                                                                             : result_text_at(item, depth + 1);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    return join(parts, "\n");
  }
  return json_text(result);
}

// The test fix's message after an attempt of a test task that did not pass.
std::string test_fix_prompt(const ordered_json& task, const std::string& summary) {
  // The category picks the words for the kind of test, used both in the heading and in the closing
  // request. The agent is told not to run the tests again because the attempt loop does that
  // itself.
  const bool e2e = text_field(task, "category") == "e2e";
  const std::string kind = e2e ? "E2E 测试" : "冒烟测试";
  return "## " + kind + "未通过\n\n任务: " + field_display(task, "description") + "\n\n上一轮执行的总结与测试输出:\n" +
         summary +
         "\n\n请分析失败原因，判断问题出在前端还是后端，直接修复相关代码。修复后不要再次运行测试，平台会自动重新执行" + kind +
         "。";
}

// ---- The task list ----

// One change of the session's task under the list's lock, the other tasks as they are now:
// restores the task's platform state (unless `active_status` is empty), then `change` (may be
// empty) changes it further; the list is written when either changed something. Answers the
// record after it (null when the task is gone).
ordered_json update_task(const SystemPath& file, const ordered_json& id, const std::string& active_status,
                         const std::function<bool(ordered_json& task)>& change) {
  ordered_json found;
  task_lists::modify_list(file, [&](ordered_json& tasks) {
    // A task removed meanwhile changes nothing: false leaves the list unwritten, and the null
    // record tells the caller that it is gone.
    ordered_json* task = task_lists::find_task(tasks, id);
    if (!task) return false;
    // The restoring comes first, so that `change` sees a status the platform knows. Both steps run
    // even if the first already changed something, and either one is enough for a write.
    bool changed = !active_status.empty() && restore_platform_task_state(*task, active_status);
    if (change && change(*task)) changed = true;
    // Copied while the list is locked, so the answer is the record as this change left it and not
    // a later state.
    found = *task;
    return changed;
  });
  return found;
}

// A session that ends by an error (a model error after its runner's retries and fallbacks, a
// task file it could not read) leaves its task to be taken again: back to pending, or to
// pending_retry with its retry count when verification had sent it back, as the registry's
// clean-up at start-up leaves a task it finds in progress. Nothing is changed once a stop was
// asked: a stopped session keeps its task in progress, and the next run resumes it first.
class CoderTaskRelease {
 public:
  // Keeps references to the path and the options, so both must outlive this object; in run_coder
  // they live in the same function.
  CoderTaskRelease(const SystemPath& file, ordered_json id, std::string status_before, const CoderOptions& options)
      : file_(file), id_(std::move(id)), status_before_(std::move(status_before)), options_(options) {}
  ~CoderTaskRelease() {
    // Acts only while an exception that began after the constructor unwinds the stack. With 0
    // counted at the start, a normal return finds 0 and does nothing, while an error finds 1.
    // Comparing counts, rather than testing for more than 0, keeps this right when the session
    // itself runs during another unwinding.
    if (std::uncaught_exceptions() <= exceptions_ || stop_requested(options_)) return;
    // A task that was already in progress, taken up from a stopped run, goes back to pending like
    // a fresh one.
    const std::string status = status_before_ == "pending_retry" ? "pending_retry" : "pending";
    // An exception that left the destructor during unwinding would end the program, so a failed
    // write is only logged.
    try {
      // The empty active status skips the restoring of the platform state, as the status is set
      // here in any case.
      update_task(file_, id_, "", [&](ordered_json& stored) {
        // Handed over to verification already; anything else the agent may have written of
        // its task during the failed session is no verdict.
        if (task_lists::task_status(stored) == "awaiting_verification") return false;
        stored["status"] = status;
        stored["passes"] = false;
        return true;
      });
    } catch (const std::exception& e) {
      coding_session_log()->warn("task {}: left in progress after the failed session: {}", json_text(id_), e.what());
    }
  }
  CoderTaskRelease(const CoderTaskRelease&) = delete;
  CoderTaskRelease& operator=(const CoderTaskRelease&) = delete;

 private:
  const SystemPath& file_;
  ordered_json id_;
  std::string status_before_;
  const CoderOptions& options_;
  int exceptions_ = std::uncaught_exceptions();
};

// Clears current_feature_id of the run state when the session ends in any way.
class CurrentFeatureScope {
 public:
  CurrentFeatureScope(std::shared_ptr<ProjectState> state, const ordered_json& id) : state_(std::move(state)) {
    // The state may be null for a session without a run state; then neither end does anything.
    if (state_) state_->set_current_feature_id(id);
  }
  ~CurrentFeatureScope() {
    if (state_) state_->set_current_feature_id(nullptr);
  }
  CurrentFeatureScope(const CurrentFeatureScope&) = delete;
  CurrentFeatureScope& operator=(const CurrentFeatureScope&) = delete;

 private:
  std::shared_ptr<ProjectState> state_;
};

RunnerEventCallback forward_events(const std::function<void(const ordered_json&)>& on_event) {
  // Passes "no listener" on as such. A wrapper around an empty function would look usable to the
  // runner and throw at the first event.
  if (!on_event) return {};
  return [on_event](const RunnerEvent& event) { on_event(event.to_json()); };
}

// The session on the runner: a Claude Code runner runs persistently (the engine can pause it),
// the other tools have one mode.
std::string run_session(AgentRunner& runner, const std::string& system_prompt, const std::string& message,
                        const RunOptions& options) {
  if (auto* cli = dynamic_cast<CLIAgentRunner*>(&runner)) return cli->run_persistent(system_prompt, message, options);
  return runner.run(system_prompt, message, options);
}

// The same tools and permissions for the coding runs and for the fix runs between test attempts.
RunOptions coder_run_options() {
  RunOptions options;
  options.allowed_tools = std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Grep", "Glob"};
  options.skip_permissions = true;
  return options;
}

// `success` says that the session ended in order, not that a task was done: no task to take and a
// lost lock are successes with an empty features_completed. The key cost_usd is left out when no
// cost is known.
ordered_json session_result(bool success, int64_t tokens, std::optional<double> cost, ordered_json completed,
                            std::string summary, ordered_json attempted, bool lock_conflict) {
  ordered_json out{{"success", success}, {"tokens_used", tokens}};
  if (cost) out["cost_usd"] = *cost;
  out["features_completed"] = std::move(completed);
  out["summary"] = std::move(summary);
  out["attempted_feature_id"] = std::move(attempted);
  out["lock_conflict"] = lock_conflict;
  return out;
}

}  // namespace

// ---- Building blocks ----

std::pair<std::string, std::string> task_labels(std::string_view feature_file_name) {
  if (feature_file_name == kIssueListFile) return {"Issue 修复任务", "Issue 任务列表"};
  return {"Feature", "Feature 列表"};
}

// Guards the status field against the agent: only a text from the platform's own list stays. A
// missing status, null, a number or an unknown word is replaced by `active_status`, and passes is
// withdrawn with it. Answers whether the record was changed, which update_task turns into a write.
bool restore_platform_task_state(ordered_json& task, const std::string& active_status) {
  if (!task.is_object()) return false;
  auto it = task.find("status");
  const bool is_text = it != task.end() && it->is_string();
  // Only for the log line: a number is shown as its JSON, and a missing or null status as "empty".
  std::string found = is_text ? it->get<std::string>()
                              : (it == task.end() || it->is_null() ? std::string() : json_text(*it));
  if (is_text && is_platform_status(found)) return false;
  coding_session_log()->warn("task {}: the agent left status {}; restored to {}",
                             task_lists::task_id_text(task.value("id", ordered_json())),
                             found.empty() ? std::string("empty") : found, active_status);
  task["status"] = active_status;
  task["passes"] = false;
  return true;
}

std::string get_project_structure(const fs::path& project_dir) {
  try {
    std::vector<std::string> lines;
    // Names are taken in sorted order and files and folders are mixed, so the listing is the same
    // for the same folder whatever order the file system gives.
    for (const std::string& name : smallest_names(project_dir, kStructureLines, listed_at_top)) {
      if (lines.size() >= kStructureLines) break;
      fs::path path = project_dir / name;
      if (!is_folder(path)) {
        lines.push_back("📄 " + name);
        continue;
      }
      lines.push_back("📁 " + name + "/");
      std::vector<std::string> children;
      try {
        // The names are picked before those with a leading dot are left out below, so a folder
        // with 3 dotted names among its first 10 shows 7 lines.
        children = smallest_names(path, kStructureChildren, [](const std::string&) { return true; });
      } catch (const std::exception&) {
        continue;  // an unreadable folder adds nothing
      }
      for (const std::string& child : children) {
        if (child.empty() || child[0] == '.') continue;
        lines.push_back(is_folder(path / child) ? "  📁 " + child + "/" : "  📄 " + child);
      }
    }
    // The loop tests the limit only between top-level names: with 99 lines a folder may add itself
    // and ten children, making 110, which are cut back to 100 here.
    if (lines.size() > kStructureLines) lines.resize(kStructureLines);
    return "项目结构:\n" + join(lines, "\n");
  } catch (const std::exception& e) {
    // An unreadable project folder becomes a sentence in the prompt; the session goes on without
    // the listing.
    return "（无法获取项目结构: " + to_valid_utf8(e.what()) + "）";
  }
}

std::string build_chat_context_block(const fs::path& project_dir, const ordered_json& task) {
  // Only a task started from a chat window has a discussion to show. Each reason for having none
  // gives "", and the prompt then leaves the section out.
  if (text_field(task, "source_type") != "chat_execute_now") return "";
  const std::string module = text_field(task, "origin_module");
  const std::string window_id = text_field(task, "origin_window_id");
  if (module.empty() || window_id.empty()) return "";
  // Both become parts of a path in the window store: one component each, or nothing is read.
  if (!is_plain_file_name(module) || !is_plain_file_name(window_id)) {
    coding_session_log()->warn("task {}: the chat origin {}/{} names no window; no chat context",
                               task_lists::task_id_text(task.value("id", ordered_json())), module, window_id);
    return "";
  }
  try {
    const auto* hooks = find_process_object<RunnerHistoryHooks>();
    // The conversation store is reached through hooks of the process; where none are registered
    // there is no chat context.
    if (!hooks || !hooks->load_conversations) return "";
    // One more than shown: whether earlier messages exist.
    ordered_json messages = hooks->load_conversations(project_dir, module, window_id, CODER_CHAT_MESSAGES + 1);
    if (!messages.is_array()) return "";
    bool left_out = false;
    size_t first = 0;
    if (messages.size() > static_cast<size_t>(CODER_CHAT_MESSAGES)) {
      // If one message more than the limit came, first is 1: the oldest is skipped, and its
      // existence sets the mark at the end.
      first = messages.size() - static_cast<size_t>(CODER_CHAT_MESSAGES);
      left_out = true;
    }
    std::vector<std::string> lines;
    for (size_t i = first; i < messages.size(); ++i) {
      const ordered_json& message = messages[i];
      // Messages without usable text are passed over, so fewer lines than messages may remain.
      if (!message.is_object() || !message.contains("content")) continue;
      std::string content = result_text_at(message["content"], 1);
      if (content.empty()) continue;
      const std::string who = text_field(message, "role") == "user" ? "用户" : "AI";
      // The newline at the end, together with the one put before each line later, leaves an empty
      // line between messages.
      lines.push_back("**" + who + "**: " + cut_chars(content, CODER_CHAT_MESSAGE_MAX_CHARS, "...(截断)") + "\n");
    }
    if (lines.empty()) return "";
    const std::string heading = "## 对话上下文（用户在聊天窗口中的完整讨论）";
    const std::string mark = "\n...(更早的对话已省略)";
    // The newest lines that fit beside the heading and the mark, in their order.
    const size_t budget = CODER_CHAT_BLOCK_MAX_CHARS - utf8_length(heading) - utf8_length(mark);
    size_t used = 0;
    size_t keep_from = lines.size();
    // Walks back from the newest line and stops at the first that does not fit. With a budget of
    // 100 and lengths 40, 30 and 50 from old to new, the costs 51 and 31 make 82; the next 41
    // would make 123, so keep_from ends at 1 and the oldest is left out.
    while (keep_from > 0) {
      size_t cost = utf8_length(lines[keep_from - 1]) + 1;  // the line and the newline before it
      if (used + cost > budget) break;
      used += cost;
      --keep_from;
    }
    if (keep_from > 0) left_out = true;
    std::string block = heading;
    for (size_t i = keep_from; i < lines.size(); ++i) block += "\n" + lines[i];
    if (left_out) block += mark;
    return block;
  } catch (const std::exception& e) {
    coding_session_log()->warn("the chat context of window {} was not read: {}", window_id, e.what());
    return "";
  }
}

std::string shell_command_text(const ordered_json& input) {
  if (input.is_object()) {
    // The keys are tried in this order, and an empty value moves on to the next. If none gives a
    // text, the whole input is shown as JSON, so a record's command still tells what was asked.
    for (const char* key : {"command", "cmd", "script", "text"}) {
      auto it = input.find(key);
      if (it == input.end()) continue;
      // A command given as a list of words is written as one shell line, the same form that the
      // verification commands use.
      std::string text = it->is_array() ? command_text(*it) : json_text(*it);
      if (!text.empty()) return text;
    }
    return json_text(input);
  }
  return json_text(input);
}

std::string tool_result_text(const ordered_json& result) { return result_text_at(result, 0); }

ToolCallRecorder::ToolCallRecorder(std::function<void(const ordered_json& event)> on_event)
    : on_event_(std::move(on_event)) {}

// Keeps each tool call as a record and, for shell calls, waits for the result. records_ holds the
// calls in order, and waiting_ the indexes of shell calls without a result yet, oldest first. The
// mutex guards both, as events and the readers of records() may come from different threads.
void ToolCallRecorder::handle(const RunnerEvent& event) {
  if (event.type == "tool_call" && event.data.is_object()) {
    ordered_json input = event.data.contains("input") ? event.data["input"] : ordered_json();
    // Only texts directly in the input are shortened, measured in code points; nested values stay
    // whole. The event passed on at the end is not touched, as this works on a copy.
    if (input.is_object())
      for (auto& [key, value] : input.items())
        if (value.is_string() && utf8_length(value.get_ref<const std::string&>()) > CODER_TOOL_INPUT_TEXT_MAX_CHARS)
          value = std::string(utf8_prefix(value.get_ref<const std::string&>(), CODER_TOOL_INPUT_TEXT_MAX_CHARS)) + "...";
    ordered_json record{{"name", event.data.contains("name") ? event.data["name"] : ordered_json()},
                        {"input", std::move(input)}};
    std::string name = record["name"].is_string() ? to_lower(record["name"].get<std::string>()) : std::string();
    std::lock_guard lock(mu_);
    // Keeps memory bounded in a long session: once the limit is reached, each new call pushes out
    // the oldest.
    if (records_.size() >= CODER_MAX_TOOL_CALL_RECORDS) {
      // The oldest goes; a shell call still waiting for its result no longer waits.
      records_.erase(records_.begin());
      // The indexes rise from front to back, so only the first can refer to the dropped record. It
      // must go before the shift below, because 0 - 1 would wrap around.
      if (!waiting_.empty() && waiting_.front() == 0) waiting_.erase(waiting_.begin());
      // Every later record has moved up by one place: waiting indexes 0, 4 and 7 become 3 and 6.
      for (size_t& index : waiting_) --index;
    }
    // Only shell calls get a command and a result field; build_agent_test_run later finds its
    // candidates by the presence of the command.
    if (name == "bash") {
      record["command"] = shell_command_text(record["input"]);
      record["result"] = "";
      // The size before the push is the index the record is about to get. This has to come after
      // the oldest record was dropped, or the index would be one too high.
      waiting_.push_back(records_.size());
    }
    records_.push_back(std::move(record));
  } else if (event.type == "tool_result") {
    std::lock_guard lock(mu_);
    if (!waiting_.empty()) {
      // A result is given to the shell call that has waited longest. When none waits, the result
      // is only forwarded.
      size_t index = waiting_.front();
      waiting_.erase(waiting_.begin());
      records_[index]["result"] = cap_test_output(tool_result_text(event.data), CODER_TOOL_RESULT_MAX_BYTES);
    }
  }
  // Called after the lock is released, so a listener may read records() without blocking itself.
  // It gets the event as it came, without the cuts made for the records.
  if (on_event_) on_event_(event.to_json());
}

ordered_json ToolCallRecorder::records() const {
  // The answer is a copy made under the lock, so the caller can read it while further events
  // arrive.
  std::lock_guard lock(mu_);
  return records_;
}

void ToolCallRecorder::clear() {
  std::lock_guard lock(mu_);
  // Both go together: an index left in waiting_ would point into the emptied list, and the next
  // result would be written to the wrong record.
  records_ = ordered_json::array();
  waiting_.clear();
}

ordered_json build_agent_test_run(const ordered_json& task, const ordered_json& tool_calls, const std::string& summary,
                                  bool task_passed, int attempt_count) {
  std::string category = text_field(task, "category");
  const bool e2e = category == "e2e";
  const ordered_json id = task.value("id", ordered_json());
  const std::string id_text = task_lists::task_id_text(id);

  // Points into tool_calls and is moved on at each match, so the last test command of the attempt
  // counts: an earlier failing run followed by a passing one is reported by the latter.
  const ordered_json* last = nullptr;
  if (tool_calls.is_array())
    for (const auto& call : tool_calls)
      if (call.is_object() && call.contains("command") && is_test_command(to_lower(text_field(call, "command")), e2e))
        last = &call;
  std::string command = last ? text_field(*last, "command") : std::string();
  std::string output = last ? text_field(*last, "result") : std::string();
  // Without recorded output the agent's summary stands in, and test results named in it can still
  // be parsed.
  if (output.empty()) output = summary;

  const std::string lower = to_lower(command);
  const std::string framework = test_framework(lower, e2e);
  ParsedTestOutput parsed;
  // The parser is given "npm-test" for playwright output, while the report keeps "playwright" as
  // its framework.
  if (!output.empty()) parsed = _parse_test_output(output, framework == "playwright" ? "npm-test" : framework);

  ordered_json tests = parsed.tests;
  // When no single test could be read from the output, the whole run is reported as one test,
  // named after the command, else the task's description. Its status follows the task's verdict,
  // not the output.
  if (tests.empty()) {
    std::string name = command;
    if (name.empty()) name = field_display(task, "description");
    if (name.empty()) name = "agent-test";
    ordered_json test{{"name", name},
                      {"status", task_passed ? "passed" : "failed"},
                      {"file", "feature-" + (id_text.empty() ? std::string("unknown") : id_text)}};
    // The error text is cut by code points, so that a long output does not fill the report's error
    // field; the full output is kept in args.output.
    if (!task_passed)
      test["error"] = std::string(utf8_prefix(output.empty() ? std::string("测试执行失败") : output, CODER_TEST_ERROR_MAX_CHARS));
    tests = ordered_json::array({test});
  }

  StandardTestRunArgs args;
  // Category, task id and local time to the second make the run id, for example
  // "agent_e2e_feature_12_" followed by the time. The task id goes in as it stands, which is why
  // save_coder_test_run looks at the finished id before using it.
  args.run_id = "agent_" + (category.empty() ? std::string("test") : category) + "_feature_" + id_text + "_" +
                format_local(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  args.framework = framework;
  args.target = category.empty() ? std::string("test") : category;
  args.tests = std::move(tests);
  args.duration = parsed.duration;
  args.output = output;
  args.extra = ordered_json{{"source", "agent"}, {"feature_id", id}, {"attempt_count", attempt_count}};
  return build_standard_test_run(args);
}

// Puts the prompt together as a list of sections joined by blank lines. The memory, chat and
// contract sections are added only when they have content, so an absent one leaves no gap. The
// tool names come from the provider instance, as the coding tools name their file and search
// functions differently.
std::string build_coder_user_message(const CoderPromptInput& input) {
  const auto [task_label, file_label] = task_labels(input.feature_file_name);
  const std::string task_file = ".kelvory/" + input.feature_file_name;
  const std::string id_text = task_lists::task_id_text(input.task.value("id", ordered_json()));
  const ToolInstructions tools = get_tool_instructions(input.provider_instance_id);
  std::vector<std::string> sections;

  sections.push_back("开始新的编码 session。");
  sections.push_back(project_state_section(input.project_dir));
  sections.push_back("## 重要文件路径\n- " + file_label + ": `" + task_file + "`\n- 项目进度: `.kelvory/project-progress.json`");
  sections.push_back("## 项目结构（主要目录）\n```\n" +
                     cut_chars(get_project_structure(input.project_dir), CODER_STRUCTURE_MAX_CHARS, "\n... (更多文件省略)") +
                     "\n```");

  // Counts the whole list, not just what this agent could take: 12 tasks with 5 passed show 7
  // remaining.
  size_t total = 0, done = 0;
  if (input.tasks.is_array())
    for (const auto& task : input.tasks) {
      ++total;
      if (task_lists::task_passes(task)) ++done;
    }
  sections.push_back("## 当前进度\n- 任务总数: " + std::to_string(total) + "\n- 已完成: " + std::to_string(done) +
                     "\n- 剩余: " + std::to_string(total - done));

  // Building the memory block also reports it by an event, so it is built once here and then moved
  // into the prompt.
  if (std::string memory = memory_block(input); !memory.empty()) sections.push_back(std::move(memory));
  if (std::string chat = build_chat_context_block(input.project_dir, input.task); !chat.empty())
    sections.push_back(std::move(chat));

  // The selector's explanation goes first, so the agent reads why it got this task before the
  // details.
  sections.push_back("## 本次要实现的任务\n" + input.selection_explanation + "\n\n" + task_detail(input.task, task_label));

  sections.push_back(
      "## 请开始工作：\n"
      "1. 立即开始实现（项目结构已在上面给出，不需要再探索目录）\n"
      "2. 只读取与任务相关的文件（" + tools.read_file + "，或用 " + tools.search_file + " 定位）\n"
      "3. 实现任务要求的功能（" + tools.edit_file + "）\n"
      "4. 不要过度验证：实现完成前不要反复检查\n"
      "5. 实现完成后运行一次测试（" + tools.run_command + "）\n"
      "6. 不要修改 " + task_file + " 中该任务的 `status` 或 `passes` 字段：完成状态由平台写入，并经过 StageGate 验证\n"
      "7. 提交代码（" + tools.git_commit + "）");

  sections.push_back("**重要提示**：\n"
                     "- 你是 " + input.agent_id + "，负责 " + task_label + " #" + id_text + "\n"
                     "- 禁止修改 " + file_label + "中任务的状态字段（status、passes）；完成情况和验证命令的结果只写在最终回答中\n"
                     "- 不要继续探索项目，不要重复读取已经读过的文件\n"
                     "- 大文件（超过 20 KB）请用 " + tools.search_file + " 查找需要的部分，不要整体读取\n"
                     "- 已读取的文件内容已经在对话中，可以直接引用");

  sections.push_back("## TIP 文件读取成本提示\n"
                     "- 整体读取一个 34 KB 的文件约需 8,500 tokens（每次约 $0.13）\n"
                     "- 按需读取（" + tools.search_read_tip + "）约需 1,000 tokens（约 $0.015）\n"
                     "- 可节省约 88% 的成本");

  // Commands that neither the settings nor the meta give are left out one by one; the rules for
  // failures stay even when no command is known.
  const VerificationCommands commands = verification_commands(input.project_dir);
  std::string verify = "## 验证与自动修复（必须遵守）";
  if (!commands.build.empty()) verify += "\n- **构建验证**：`" + commands.build + "`";
  if (!commands.lint.empty()) verify += "\n- **Lint 检查**：`" + commands.lint + "`";
  if (!commands.test.empty()) verify += "\n- **测试**：`" + commands.test + "`";
  verify +=
      "\n\n命令失败时：\n"
      "1. 分析错误输出，定位出错的文件和行号\n"
      "2. 修复问题，不要引入新的错误\n"
      "3. 重新运行上述命令\n"
      "4. 最多自动修复 3 轮\n"
      "5. 全部通过后，在最终回答中报告完成情况（不要修改任务文件的 `status` 或 `passes`），并提交代码";
  sections.push_back(std::move(verify));

  if (input.task.is_object() && input.task.contains("exec_contract") && input.task["exec_contract"].is_object())
    sections.push_back(format_exec_contract_section(input.task["exec_contract"]));

  // The joined text is used unchanged for each attempt and for each fallback provider of the
  // session.
  return join(sections, "\n\n");
}

// ---- The session ----

namespace {

// The task a session takes, locked for its agent.
struct CoderChoice {
  ordered_json task;
  // Null until a round has picked a task. choose_coder_task uses this to tell "nothing to take"
  // from "everything taken by others meanwhile".
  ordered_json id;
  std::string id_text;
  std::string explanation;
  // The lock lives as long as the choice does, so run_coder keeps the choice around for the whole
  // session.
  FeatureLock::Held held;
};

// 3. The task, and 4. its lock. Agents that start together read the same list: one that
// finds its choice locked meanwhile takes the next task rather than giving up its session
// (a forced task is that task or none). Each round adds one id to the locked ones, so the
// rounds end. Answers the session's result when no task was locked.
std::optional<ordered_json> choose_coder_task(const fs::path& project_dir, const CoderOptions& options,
                                              const std::string& task_label, ordered_json& remaining,
                                              const task_selector::Ids& completed_ids, task_selector::Ids locked_ids,
                                              FeatureLock& locks, CoderChoice& choice) {
  const bool forced = !options.forced_feature_id.is_null();
  ordered_json* chosen = nullptr;
  // These are pointers into `remaining`, so that array must not grow or shrink while the rounds
  // run.
  task_selector::Tasks open = task_selector::records_of(remaining);
  for (size_t round = 0;; ++round) {
    // Cleared in each round: in forced mode the search only sets it on a match, and a pointer from
    // the round before would be taken for one.
    chosen = nullptr;
    if (forced) {
      const std::string wanted = task_lists::task_id_text(options.forced_feature_id);
      // Only tasks that have not passed are searched, so a forced task that is already done is
      // answered the same way as an unknown one. Whether other agents hold it shows later, when
      // its lock is asked for.
      for (ordered_json* candidate : open)
        if (task_lists::same_task_id(candidate->value("id", ordered_json()), options.forced_feature_id)) {
          chosen = candidate;
          break;
        }
      choice.explanation = chosen ? "[Agent " + options.agent_id + "] 立即执行指定任务 #" + wanted + ": " +
                                        field_display(*chosen, "description")
                                  : "指定任务 #" + wanted + " 不存在或已完成";
    } else if (options.mode == "parallel" && options.my_milestone_domain) {
      // Used only when the agent has a milestone domain of its own; a parallel agent without one
      // chooses by the general rule below.
      std::tie(chosen, choice.explanation) = task_selector::get_next_feature_for_parallel_agent(
          open, completed_ids, locked_ids, options.agent_id, options.my_milestone_domain, options.passed_milestone_domains);
    } else {
      std::tie(chosen, choice.explanation) = task_selector::get_next_feature_for_agent(
          open, completed_ids, locked_ids, options.agent_id, options.active_milestone_domain);
    }
    if (!chosen) {
      // Every task this agent could take was locked by others while it chose.
      if (!choice.id.is_null())
        return session_result(true, 0, std::nullopt, ordered_json::array(),
                              "[" + options.agent_id + "] " + task_label + " #" + choice.id_text + " 已被其他 agent 锁定",
                              choice.id, true);
      return session_result(true, 0, std::nullopt, ordered_json::array(), choice.explanation, nullptr, false);
    }
    // A copy, because the record is used for the rest of the session, long after the list of
    // candidates has served its purpose.
    choice.task = *chosen;
    choice.id = choice.task.value("id", ordered_json());
    choice.id_text = task_lists::task_id_text(choice.id);

    // An id that cannot name a lock file is refused, not run unlocked.
    if (!locks.lock_file(choice.id)) {
      coding_session_log()->error("task {} of {}: its id names no lock file; not run", choice.id_text,
                                  project_dir.string());
      return session_result(true, 0, std::nullopt, ordered_json::array(),
                            "[" + options.agent_id + "] " + task_label + " #" + choice.id_text +
                                " 的 id 无法用作锁名，未执行",
                            choice.id, false);
    }
    // An empty result means that another agent got the lock first. The lock list was read earlier,
    // so this moment, not that list, decides who has the task.
    choice.held = locks.acquire(choice.id, options.agent_id);
    if (choice.held) return std::nullopt;
    // A forced task has no substitute, so its lock conflict is answered at once. The count of
    // rounds is a second limit: with 3 open tasks the loop gives up in the round with index 3 at
    // the latest.
    if (forced || round >= open.size())
      return session_result(true, 0, std::nullopt, ordered_json::array(),
                            "[" + options.agent_id + "] " + task_label + " #" + choice.id_text + " 已被其他 agent 锁定",
                            choice.id, true);
    coding_session_log()->info("task {} was locked by another agent meanwhile; {} takes the next", choice.id_text,
                               options.agent_id);
    // Makes the selector skip this task in the next round. The ids were passed by value, so the
    // caller's list stays as it was read.
    locked_ids.push_back(choice.id);
  }
}

// 2. The tasks of the list: all, those not passed, the passed ids, and the ids other agents
// hold locks on.
struct CoderTaskPool {
  ordered_json tasks;
  // Copies of the records that have not passed; changing them does not reach the file, which is
  // only changed through update_task.
  ordered_json remaining = ordered_json::array();
  task_selector::Ids completed_ids;
  task_selector::Ids locked_ids;
};

CoderTaskPool load_coder_task_pool(const SystemPath& file, FeatureLock& locks, const std::string& agent_id) {
  CoderTaskPool pool;
  pool.tasks = task_lists::load_features(file);
  for (const auto& task : pool.tasks) {
    if (task_lists::task_passes(task)) {
      // The selector is given these ids along with the locked ones, to judge which open tasks can
      // be taken.
      pool.completed_ids.push_back(task.value("id", ordered_json()));
    } else {
      pool.remaining.push_back(task);
    }
  }
  // Locks under this agent's own id don't count as taken, so it can come back to a task it held
  // before.
  for (const auto& lock : locks.get_all_locks())
    if (lock.is_object() && text_field(lock, "agent_id") != agent_id && lock.contains("feature_id"))
      pool.locked_ids.push_back(lock["feature_id"]);
  return pool;
}

// 5. The task in progress, with the commit its work starts from; answers the record.
ordered_json mark_coder_task_in_progress(const fs::path& project_dir, const SystemPath& file, const ordered_json& id) {
  // Read before the list is locked, so that asking git does not keep other agents waiting for the
  // task file.
  const std::optional<std::string> head_sha = git_ops::head_commit_sha(project_dir);
  return update_task(file, id, "", [&](ordered_json& stored) {
    stored["status"] = "in_progress";
    if (head_sha) {
      stored["lock_head_sha"] = *head_sha;
    } else {
      // Without a commit, a value from an earlier session must go, or the work would seem to start
      // from a commit that does not belong to this session.
      stored.erase("lock_head_sha");
    }
    return true;
  });
}

// What the attempts of a session left.
struct CoderAttempts {
  // Counts runs that came back, stopped ones included. It stays 0 when the stop came before the
  // first run, and then no test report is written.
  int attempts = 0;
  bool stopped = false;
  std::string summary;
  // The record after the last attempt; null when the task or its file is gone.
  ordered_json record;
  // The fix runs have runners of their own, so their use is kept here and added to that of
  // CoderRunners at the end.
  int64_t fix_tokens = 0;
  double fix_cost = 0;
};

// 7. The attempts: one for a task, up to CODER_MAX_ATTEMPTS for a test task (with a fix run
// between the first ones); each attempt's session id saved on the task.
// The session's coding runner, made without fallbacks of its own. A session whose run fails
// with a model error once its runner has done its retries starts again, unless a stop was
// asked, on the next instance of the fallback list (those of the primary's type): a new
// runner, so a new session of the tool, with the same prompt. Its `provider_fallback` event
// names the instance that takes the task on. (Inside a run the tools differ: Claude Code's
// persistent run stays on its instance; here all three go the same way.)
class CoderRunners {
 public:
  CoderRunners(const fs::path& project_dir, const CoderOptions& options, std::shared_ptr<ToolCallRecorder> recorder,
               ordered_json task_id, const std::string& saved_session)
      : project_dir_(project_dir),
        options_(options),
        recorder_(std::move(recorder)),
        task_id_(std::move(task_id)),
        fallbacks_(same_type_fallback_ids(options.provider_instance_id, options.fallback_provider_ids)) {
    // Only the first runner continues a saved session; an empty text starts a new one.
    runner_ = make(options.provider_instance_id, saved_session);
  }

  AgentRunner& current() const { return *runner_; }
  // The instance of the current runner (none: the globally selected one).
  const std::optional<std::string>& provider() const { return provider_; }
  // The failed runners' use is in spent_tokens_ and the current one's in its own counter, so the
  // sum covers the whole session. The cost is kept in the same way.
  int64_t tokens_used() const { return spent_tokens_ + runner_->tokens_used(); }
  double cost_usd() const { return spent_cost_ + runner_->cost_usd(); }

  // Tries the prompt on the current runner and moves along the fallback list after each model
  // error. next_ grows with each move, so with two fallbacks there are at most three tries before
  // the last error is thrown. Any other error leaves at once. The runner that finished stays
  // current for later attempts, which do not go back to the primary.
  std::string run(const std::string& system_prompt, const std::string& message) {
    for (;;) {
      try {
        return run_session(*runner_, system_prompt, message, coder_run_options());
      } catch (const CLIAPIError& e) {
        // Thrown on unchanged: in run_coder this unwinds through CoderTaskRelease, which makes the
        // task available again unless a stop was asked.
        if (next_ >= fallbacks_.size() || stop_requested(options_)) throw;
        move_on(e);
      }
    }
  }

 private:
  std::shared_ptr<AgentRunner> make(const std::optional<std::string>& provider, const std::string& saved_session) {
    // The callback holds the recorder by a shared pointer of its own, so it does not depend on
    // this object for as long as the runner may send events.
    std::shared_ptr<ToolCallRecorder> recorder = recorder_;
    std::shared_ptr<AgentRunner> runner =
        get_runner(project_dir_, provider, [recorder](const RunnerEvent& event) { recorder->handle(event); },
                   options_.should_stop, options_.project_state, "coder");
    if (!saved_session.empty()) runner->set_session_id(saved_session);
    provider_ = provider;
    // Told of each runner, the fallback ones included, so that the owner can act on the one now at
    // work.
    if (options_.on_runner_created) options_.on_runner_created(runner);
    return runner;
  }

  void move_on(const CLIAPIError& error) {
    // The instance is read before make() below replaces it; an empty text stands for the globally
    // selected one.
    const std::string failed = provider_.value_or("");
    const std::string next = fallbacks_[next_++];
    coding_session_log()->warn("task {}: the session could not run on provider {} ({}: {}); it starts again on {}",
                               json_text(task_id_), failed, error.error_type, error.message(), next);
    // Must be added before the runner is replaced, or what the failed try used would be lost from
    // the totals.
    spent_tokens_ += runner_->tokens_used();
    spent_cost_ += runner_->cost_usd();
    // The next runner starts the task afresh. A shell call of the failed run still waiting for its
    // result would otherwise be given the first result of the new one.
    recorder_->clear();
    ordered_json data = ordered_json::object();
    data["agent_id"] = options_.agent_id;
    data["feature_id"] = task_id_;
    data["provider_instance_id"] = next;
    data["failed_provider_instance_id"] = failed;
    // next_ was already moved on, so the first fallback has index 1; with two fallbacks the total
    // is 3, the primary counted.
    data["fallback_index"] = next_;
    data["total_providers"] = fallbacks_.size() + 1;
    data["reason"] = error.error_type;
    data["message"] = "provider " + failed + " 未能完成编码会话（" + error.message() + "），改由 fallback provider " +
                      next + " 以新会话重新开始";
    emit(options_, "provider_fallback", std::move(data));
    // No session id is passed: the saved one belongs to the failed instance's session.
    runner_ = make(next, "");
  }

  fs::path project_dir_;
  const CoderOptions& options_;
  std::shared_ptr<ToolCallRecorder> recorder_;
  ordered_json task_id_;
  std::vector<std::string> fallbacks_;
  size_t next_ = 0;
  std::optional<std::string> provider_;
  std::shared_ptr<AgentRunner> runner_;
  int64_t spent_tokens_ = 0;
  double spent_cost_ = 0;
};

CoderAttempts run_coder_attempts(const fs::path& project_dir, const CoderOptions& options, const SystemPath& file,
                                 const ordered_json& task, const ordered_json& id, const std::string& active_status,
                                 bool test_task, CoderRunners& runners, ToolCallRecorder& recorder,
                                 const std::string& system_prompt, const std::string& message) {
  const int max_attempts = test_task ? CODER_MAX_ATTEMPTS : 1;
  CoderAttempts out;
  // Starts from the record as given, so a stop before the first run still leaves a usable one.
  out.record = task;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    // Asked before each attempt, after each run and again before a fix run, since each of these
    // can take long and a stop may come during any of them.
    if (stop_requested(options)) {
      out.stopped = true;
      break;
    }
    // The test report reads the recorder after the loop, so it must hold the calls of the last
    // attempt only.
    recorder.clear();
    out.summary = runners.run(system_prompt, message);
    out.attempts = attempt + 1;
    // A stopped run keeps its summary and its count, but the task record is not touched here;
    // hand_coder_task_over decides what becomes of it.
    if (stop_requested(options)) {
      out.stopped = true;
      break;
    }
    // Asked of the current runner, which may be a fallback by now, so the saved id fits the
    // session that did the work.
    const std::optional<std::string> session_id = runners.current().session_id();
    // The earlier record is dropped first: if the task file has vanished, an old state must not be
    // taken for the result.
    out.record = nullptr;
    if (system_files::exists(file)) {
      out.record = update_task(file, id, active_status, [&](ordered_json& stored) {
        if (!session_id || session_id->empty()) return false;
        // An id that is already stored leaves the record alone, which spares a write of the whole
        // list.
        if (stored.contains("session_id") && stored["session_id"] == *session_id) return false;
        stored["session_id"] = *session_id;
        return true;
      });
    }
    // An ordinary task ends after one run whatever its record says; a test task goes on until it
    // passes or the attempts are used up.
    if (!test_task || task_lists::task_passes(out.record)) break;
    // No fix follows the last attempt, as nothing would test it, and none after the second fix.
    // With three attempts there are fixes after the first and the second; with two, only after the
    // first.
    if (attempt + 1 < max_attempts && attempt < 2) {
      if (stop_requested(options)) {
        out.stopped = true;
        break;
      }
      const bool e2e = text_field(task, "category") == "e2e";
      // Uses the instance that the coding run ended on. Its events go straight to the listener and
      // not to the recorder, so the fixer's commands don't show up as the agent's test run.
      std::unique_ptr<AgentRunner> fixer =
          get_runner(project_dir, runners.provider(), forward_events(options.on_event), options.should_stop,
                     options.project_state, e2e ? "frontend-engineer" : "backend-engineer", {});
      // This runner is outside CoderRunners::run, so a model error here does not move to a
      // fallback but ends the session.
      fixer->run(system_prompt, test_fix_prompt(task, out.summary), coder_run_options());
      out.fix_tokens += fixer->tokens_used();
      out.fix_cost += fixer->cost_usd();
    }
  }
  return out;
}

// 9. The test report of the attempts, saved with the test run (unless its id is no file name).
void save_coder_test_run(const fs::path& project_dir, const ordered_json& task, const ordered_json& tool_calls,
                         const CoderAttempts& run, const std::string& id_text) {
  // The verdict comes from the task's record after the last attempt and the output from the
  // recorded calls, so both describe the same attempt.
  ordered_json test_run =
      build_agent_test_run(task, tool_calls, run.summary, task_lists::task_passes(run.record), run.attempts);
  std::string run_id = text_field(test_run, "id");
  if (is_plain_file_name(run_id)) {
    persist_test_run_and_report(project_dir, test_run);
  } else {
    coding_session_log()->warn("task {}: the test run id {} is no file name; the run is not saved", id_text, run_id);
  }
}

// 10-12. Hand-over to verification, on the record as it is now: answers the record after it
// (null when the task is gone).
ordered_json hand_coder_task_over(const SystemPath& file, const ordered_json& id, std::string& active_status,
                                  bool stopped, bool chat_now) {
  if (!system_files::exists(file)) return ordered_json();
  // The lambda works on the stored record, not on the session's copy, as the agent may have edited
  // the file meanwhile. update_task has put back a platform status before it runs.
  return update_task(file, id, active_status, [&](ordered_json& stored) {
    bool changed = false;
    const bool passes = task_lists::task_passes(stored);
    const bool awaiting = task_lists::task_status(stored) == "awaiting_verification";
    // A session that ran to its end hands its task over even without a claim of success. A stopped
    // one leaves it in progress for the next run, unless it is a task started from a chat, which
    // is handed over all the same.
    if (!passes && !awaiting && (!stopped || chat_now)) {
      stored["status"] = "awaiting_verification";
      stored["passes"] = false;
      active_status = "awaiting_verification";
      changed = true;
    } else if (passes) {
      // The agent's claim goes through verification like every other.
      stored["status"] = "awaiting_verification";
      // The claim is withdrawn even when the session was stopped, so passes is not left true
      // without verification.
      stored["passes"] = false;
      changed = true;
    }
    // A task already awaiting verification without a claim is not written again, but the caller
    // still counts it as handed over.
    return changed;
  });
}

}  // namespace

// The options are taken by value, and CoderRunners and CoderTaskRelease keep references to this
// copy, so it must stay in place until the function ends.
ordered_json run_coder(const fs::path& project_dir, CoderOptions options) {
  // 1. The task file.
  const std::string& file_name = options.feature_file_name;
  // The name becomes part of a path, so it is tested for being a plain file name before the file
  // is looked for. This is the one answer with success false; later failures leave as exceptions.
  if (!is_plain_file_name(file_name) || !system_files::exists(SystemPath::data(project_dir, file_name)))
    return session_result(false, 0, std::nullopt, ordered_json::array(), file_name + " 不存在", nullptr, false);
  const SystemPath file = SystemPath::data(project_dir, file_name);
  const auto [task_label, file_label] = task_labels(file_name);
  (void)file_label;

  // 2. The tasks and the locks of other agents.
  std::shared_ptr<FeatureLock> locks = options.lock_manager ? options.lock_manager : std::make_shared<FeatureLock>(project_dir);
  // The pool is a snapshot from before the lock. Its list gives the prompt the progress counts,
  // while the task itself is read again once it is marked.
  CoderTaskPool pool = load_coder_task_pool(file, *locks, options.agent_id);
  const ordered_json& tasks = pool.tasks;

  // 3.-4. The task and its lock.
  CoderChoice choice;
  if (std::optional<ordered_json> refused = choose_coder_task(project_dir, options, task_label, pool.remaining,
                                                              pool.completed_ids, pool.locked_ids, *locks, choice))
    return std::move(*refused);
  // Only the record is moved out. The choice itself stays, because it holds the lock.
  ordered_json task = std::move(choice.task);
  const ordered_json id = choice.id;
  const std::string id_text = choice.id_text;
  const bool forced = !options.forced_feature_id.is_null();

  // 5. In progress.
  emit(options, "feature_locked",
       {{"agent_id", options.agent_id}, {"feature_id", id}, {"description", task.value("description", ordered_json())}});
  std::string active_status = "in_progress";
  // Taken before the task is marked; afterwards it would read in_progress and a task sent back by
  // verification could no longer be told apart.
  const std::string status_before = task_lists::task_status(task);
  // The record as stored now replaces the copy from the pool. If the task has vanished from the
  // list, the session goes on with that copy.
  if (ordered_json locked_record = mark_coder_task_in_progress(project_dir, file, id); locked_record.is_object())
    task = locked_record;
  // Locals are destroyed in reverse order: on an error the task's status is put back first, then
  // the current feature is cleared, and the choice with its lock goes after both. So no other
  // agent can lock the task before it is open again.
  CurrentFeatureScope current(options.project_state, id);
  CoderTaskRelease release_on_error(file, id, status_before, options);

  // 6. The prompt and the coding runner.
  const std::string system_prompt = read_coder_system_prompt();
  // The system prompt was read after the guards above were set up, so an unreadable prompt file
  // also gives the task back. The same holds for errors while this message is built.
  CoderPromptInput prompt_input;
  prompt_input.project_dir = project_dir;
  prompt_input.task = task;
  prompt_input.tasks = tasks;
  prompt_input.selection_explanation = choice.explanation;
  prompt_input.feature_file_name = file_name;
  prompt_input.agent_id = options.agent_id;
  prompt_input.provider_instance_id = options.provider_instance_id;
  prompt_input.on_event = options.on_event;
  const std::string message = build_coder_user_message(prompt_input);

  auto recorder = std::make_shared<ToolCallRecorder>(options.on_event);
  // A session id saved on the task by an earlier run lets the first runner continue that
  // conversation.
  CoderRunners runners(project_dir, options, recorder, id, text_field(task, "session_id"));

  // 7. The attempts.
  const bool test_task = is_test_task(task, file_name);
  // Called with the recorder that the runners also hold, so the calls of the last attempt are
  // still there for the test report and the result.
  CoderAttempts run = run_coder_attempts(project_dir, options, file, task, id, active_status, test_task, runners,
                                         *recorder, system_prompt, message);

  // 9. The test report of a test task. A validation task of any list (the issue list's included,
  // though it gets one session only) leaves one too: its acceptance reads nothing else.
  if ((test_task || task_is_validation_task(task)) && run.attempts > 0)
    save_coder_test_run(project_dir, task, recorder->records(), run, id_text);

  // 10-12. Hand-over to verification.
  const bool chat_now = (forced || file_name == kIssueListFile) && text_field(task, "source_type") == "chat_execute_now";
  // The stored record decides from here on: what the agent says in its summary does not make the
  // task complete.
  ordered_json final_record = hand_coder_task_over(file, id, active_status, run.stopped, chat_now);
  // A task deleted during the session gives null. The session still answers success, with nothing
  // completed, and the event shows a null status.
  const bool found = final_record.is_object();
  const bool handed_over = found && task_lists::task_status(final_record) == "awaiting_verification";
  emit(options, "feature_unlocked",
       {{"agent_id", options.agent_id},
        {"feature_id", id},
        {"status", found && final_record.contains("status") ? final_record["status"] : ordered_json()},
        {"passes", found && task_lists::task_passes(final_record)}});

  ordered_json completed = ordered_json::array();
  if (handed_over) {
    completed.push_back(id);
    // The hand-over is already written, so a failed sync is only logged and does not undo it.
    try {
      sync_project_artifacts(project_dir, "feature_complete");
    } catch (const std::exception& e) {
      coding_session_log()->warn("the artifacts of {} were not synced: {}", project_dir.string(), e.what());
    }
  }
  // Released only after the new status is stored and the artifacts are synced, so another agent
  // that gets the lock finds the task already handed over. The early returns and errors leave this
  // to the end of `choice`.
  choice.held.release();

  // The totals cover the failed fallback tries and the fix runs as well, so the cost shown is that
  // of the whole session and not of its last run.
  ordered_json out = session_result(true, runners.tokens_used() + run.fix_tokens, runners.cost_usd() + run.fix_cost,
                                    completed, run.summary, id, false);
  // What the memory extraction reads once verification has accepted the task.
  if (handed_over) out["tool_calls"] = recorder->records();
  return out;
}

}  // namespace quorvanel
