/*
 * Turns a window's document into queued work, either executed at once or handed to a background
 * intake. Both entry points are coroutines with the same order: check the module and window id,
 * run a prepare function on the worker pool for the files, plans and queue choice, then call a
 * hook from WindowDocumentHooks with what was prepared. On the execute path the tasks exist before
 * the engine hook runs, so a refused start takes nothing back and is told in the answer. On the
 * intake path a hook that is unset or does not answer ok ends in an HTTP error.
 */
#include "backend/chat/window_document_execution.h"

#include <algorithm>
#include <array>
#include <optional>

#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/chat/chat_execution_service.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_document_service.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/response.h"
#include "backend/projects/plan_service.h"
#include "backend/projects/plan_to_tasks_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Characters of a document that go into a request.
constexpr size_t kWindowDocumentTextChars = 20000;

// The first name is also in CHAT_MODULES; the other three get through checked_window_module by
// this list alone.
constexpr std::array<std::string_view, 4> kDeliberationModules{"deliberation", "plan_deliberation",
                                                               "rescue_deliberation", "review_deliberation"};
constexpr std::array<std::string_view, 4> kIssueTargets{"issue", "issue-task", "issue-task-list",
                                                        "issue-task-list.json"};

const NamedLogger window_document_execution_log{"window_document_execution"};

// The target is trimmed and lower-cased first, so " Issue-Task " counts. An empty target is no
// issue target.
bool is_issue_target(std::string_view target) {
  const std::string t = to_lower(trim(target));
  return std::find(kIssueTargets.begin(), kIssueTargets.end(), t) != kIssueTargets.end();
}

// The project file of a document path (trimmed): inside the project folder and a regular file.
fs::path existing_window_document(const fs::path& project_dir, const std::string& doc_path) {
  fs::path file;
  // Only the path error is translated here; it becomes a fault of the request, and the text of the
  // original exception does not reach the client.
  try {
    file = safe_resolve(project_dir, doc_path);
  } catch (const UnsafePathError&) {
    throw InvalidInputError("路径不合法");
  }
  // With the error_code overload a failed lookup reads as "not a regular file" and gives the same
  // not-found answer, where the other overload would throw a filesystem error.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw NotFoundError("文档不存在");
  return file;
}

// The first characters of a document as UTF-8 text (undecodable bytes replaced).
std::string window_document_text(const fs::path& file) {
  int error = 0;
  // Each character takes at most four bytes, so this prefix holds the characters wanted.
  auto bytes = read_file_prefix(file, kWindowDocumentTextChars * 4, nullptr, &error);
  if (!bytes) throw http::HttpError(500, "读取文档失败: " + std::generic_category().message(error));
  // The byte prefix may end inside a character, and the conversion replaces that broken tail. It
  // does not show in valid text: a character cut at byte 80000 has at least 79997 bytes before it,
  // which is 20000 or more characters, so the cut below drops it. With three-byte characters the
  // prefix holds 26666 whole ones and 20000 are kept.
  const std::string text = to_valid_utf8(*bytes);
  return std::string(utf8_prefix(text, kWindowDocumentTextChars));
}

// What the worker pool prepared: the plan route's tasks, or the execute-now task.
struct PreparedExecution {
  // Selects which fields count: plan_id and plan_source are filled on the plan route, enqueued on
  // the other one. The fields tasks, source and queue serve both.
  bool plan_route = false;
  std::string plan_id;
  std::string plan_source;
  // Empty means that there is nothing to start, and execute_window_document then leaves the engine
  // alone.
  oj tasks = oj::array();
  oj enqueued;  // execute-now: enqueue_chat_execute_now's answer
  oj source = oj::object();
  std::string queue;  // the engine's queue: "issue" or another
};

// Runs on the worker pool as the plan half of prepare_execution. The order matters: approve the
// draft, convert it, and only then write the deliberation source, because that step needs the ids
// of the tasks just created.
PreparedExecution prepare_plan_execution(const fs::path& project_dir, const WindowDocumentExecuteRequest& request,
                                         const std::string& doc_path, std::string plan_id) {
  PreparedExecution out;
  out.plan_route = true;
  // The plan is read again by its id, since the caller passes the id alone; a plan that is gone by
  // now is refused.
  std::optional<oj> plan = get_plan(project_dir, plan_id);
  if (!plan) throw NotFoundError("Plan 不存在");
  if (text_field(*plan, "status") == "draft") {
    // When the approval answers nothing, the plan as read stays in use, and the conversion below
    // decides whether it can go on.
    if (auto approved = approve_plan(project_dir, plan_id)) plan = std::move(approved);
  }
  out.plan_id = plan_id;
  out.plan_source = text_field(*plan, "source");
  const std::string target = trim(request.target_queue);
  try {
    // An empty target is passed as "none given", not as an empty name.
    out.tasks = convert_plan_to_tasks(project_dir, plan_id, target.empty() ? std::nullopt : std::optional(target));
  } catch (const InvalidInputError& e) {
    // A plan in no state to convert is no fault of the request's shape.
    throw std::runtime_error(e.what());
  }
  out.source = window_document_deliberation_source(request.deliberation_source, request.module, request.window_id,
                                                   plan_id, doc_path);
  std::vector<std::string> created;
  // The ids are turned into text here, and a task without an id takes part as a null value instead
  // of throwing.
  for (const auto& task : out.tasks) created.push_back(task_lists::task_id_text(task.value("id", oj())));
  if (!out.source.empty())
    attach_deliberation_source_to_plan_tasks(project_dir, out.source, target, out.plan_source, created, doc_path);
  // The run that works the list the tasks landed in.
  out.queue = resolve_target_queue(target).value_or(out.plan_source == "issue" ? "issue" : "feature");
  return out;
}

// Decides between the two routes. A plan id that ends up non-empty means the plan route; otherwise
// the document's text becomes the message of a single task. The document must exist on both
// routes, so it is checked before any plan is looked up.
PreparedExecution prepare_execution(const fs::path& project_dir, const WindowDocumentExecuteRequest& request) {
  const std::string doc_path = trim(request.doc_path);
  if (doc_path.empty()) throw InvalidInputError("缺少 doc_path");
  const fs::path file = existing_window_document(project_dir, doc_path);

  std::string plan_id = trim(request.plan_id);
  // An unknown plan id is not refused here, unlike in prepare_intake; the document's own plan
  // takes its place. If the request names "p-9", which does not exist, and the document belongs to
  // "p-2", then "p-2" runs. Without such a plan the id is emptied, and the execute-now route
  // follows.
  std::optional<oj> plan = plan_id.empty() ? std::nullopt : get_plan(project_dir, plan_id);
  if (!plan) {
    plan = find_plan_by_doc_path(project_dir, doc_path);
    plan_id = plan ? text_field(*plan, "plan_id") : "";
  }
  if (!plan_id.empty()) return prepare_plan_execution(project_dir, request, doc_path, plan_id);

  PreparedExecution out;
  const std::string text = window_document_text(file);
  ChatExecuteRequest execute;
  execute.module = request.module;
  execute.window_id = request.window_id;
  execute.message = "请根据当前窗口关联文档执行修复/实现，并完成必要验证。\n\n文档: " + doc_path + "\n\n" + text;
  // The document path stands in for a message id, as no chat message started this task.
  execute.message_id = doc_path;
  execute.target_queue = window_document_execute_queue(request);
  execute.execution_mode = request.execution_mode;
  // Issue ids go along only with the issue queue; for the chat queue they are left out even when
  // the request has some.
  if (execute.target_queue == "issue") execute.issue_ids = request.related_issue_ids;
  // The plan id is empty because this route is reached only without one.
  out.source = window_document_deliberation_source(request.deliberation_source, request.module, request.window_id,
                                                   "", doc_path);
  execute.deliberation_source = out.source;
  execute.feedback_from.clear();  // reported below, once the engine was asked to start
  out.enqueued = enqueue_chat_execute_now(project_dir, execute);
  out.queue = text_field(out.enqueued, "target_queue");
  // The one task is wrapped in the list, so both routes start the engine from the same field. An
  // answer without a task object leaves the list empty, and no start follows.
  if (auto task = out.enqueued.find("task"); task != out.enqueued.end() && task->is_object())
    out.tasks.push_back(*task);
  return out;
}

// The modules whose requests go to the issue queue unless a target is named.
constexpr std::array<std::string_view, 6> kIssueIntakeModules{"qa", "uat", "testing", "assistant", "issue_chat",
                                                              "diagnostics"};
// The modules an enqueue may name beyond the chat and deliberation modules (their windows
// have no conversation files; the intake finds none).
constexpr std::array<std::string_view, 3> kOtherIntakeModules{"uat", "testing", "diagnostics"};

// One sign is enough: the source, the source type or a non-empty list of issue ids. For example,
// {source: "chat", source_type: "fix"} is true, while {source: "chat", issue_ids: []} is false.
bool plan_made_from_issues(const oj& plan) {
  if (!plan.is_object()) return false;
  if (text_field(plan, "source") == "issue") return true;
  const std::string type = text_field(plan, "source_type");
  if (type == "bug" || type == "fix" || type == "issue") return true;
  auto ids = plan.find("issue_ids");
  return ids != plan.end() && ids->is_array() && !ids->empty();
}

// What the worker pool prepared for an enqueue.
struct PreparedIntake {
  std::string doc_path;
  std::string plan_id;
  std::string content;
  std::string queue;
};

// Collects what the intake needs and refuses bad requests before the hook is called. A given plan
// id must exist, while a plan found through the document is a bonus whose absence is no error.
PreparedIntake prepare_intake(const fs::path& project_dir, const WindowTaskIntakeRequest& request) {
  PreparedIntake out;
  out.doc_path = trim(request.doc_path);
  out.plan_id = trim(request.plan_id);
  fs::path file;
  if (!out.doc_path.empty()) file = existing_window_document(project_dir, out.doc_path);
  // Null stands for "no plan" in window_document_intake_queue, which tests for an object.
  oj plan = nullptr;
  if (!out.plan_id.empty()) {
    auto found = get_plan(project_dir, out.plan_id);
    if (!found) throw NotFoundError("Plan 不存在");
    plan = std::move(*found);
  } else if (!out.doc_path.empty()) {
    if (auto found = find_plan_by_doc_path(project_dir, out.doc_path)) {
      plan = std::move(*found);
      out.plan_id = text_field(plan, "plan_id");
    }
  }
  // The queue is settled before the document is read, so a deliberation without a target is
  // refused without loading any text.
  out.queue = window_document_intake_queue(request, plan);
  out.content = trim(request.content);
  // Content made of blanks counts as none and is replaced by the document's text. An empty
  // document still passes the next check, since its path alone is enough.
  if (out.content.empty() && !out.doc_path.empty()) out.content = window_document_text(file);
  if (out.content.empty() && out.doc_path.empty()) throw InvalidInputError("缺少 doc_path 或 content");
  return out;
}

// Three outcomes fit in here: triggered, refused with an error, and neither of the two when there
// was no task to start.
struct WindowDocumentRunStart {
  bool triggered = false;
  std::optional<std::string> error;
};

}  // namespace

bool is_deliberation_module(std::string_view module) {
  const std::string m = to_lower(trim(module));
  return std::find(kDeliberationModules.begin(), kDeliberationModules.end(), m) != kDeliberationModules.end();
}

// Only the deliberation names ignore case: "Plan_Deliberation" passes and is returned with its
// capitals, but "QA" is refused. The alias is replaced before the check because "assistant" is in
// neither list.
std::string checked_window_module(std::string_view module, std::string_view window_id) {
  std::string m = trim(module);
  if (m == "assistant") m = "qa";
  if (!is_chat_module(m) && !is_deliberation_module(m))
    throw InvalidInputError("未知的聊天模块: " + dump_line(nlohmann::json(m)));
  // An empty window id is accepted; the check is for ids that could name something other than a
  // plain file.
  if (!window_id.empty() && !is_plain_file_name(window_id)) throw InvalidInputError("Invalid window_id");
  return m;
}

// The first matching rule wins, in the order target, deliberation, issue ids, module, plan. For
// example, module "product" with issue id "12" gives "issue", but with target "feature" as well it
// gives "feature". A target in neither list is no error; the later rules decide as if none was
// given.
std::string window_document_intake_queue(const WindowTaskIntakeRequest& request, const oj& plan) {
  const std::string target = to_lower(trim(request.target_queue));
  for (std::string_view name : {"feature", "product", "feature-list", "feature-list.json"})
    if (target == name) return "feature";
  for (std::string_view name : {"bug", "fix", "issue", "issue-task", "issue-task-list", "issue-task-list.json"})
    if (target == name) return "issue";
  const std::string module = trim(request.module);
  // This stands before the issue ids on purpose of order: a deliberation with related issues but
  // no known target is still refused, not sent to the issue queue.
  if (is_deliberation_module(module))
    throw ConflictError("博弈文档进入任务列表需要选择开发任务队列或问题修复队列");
  if (std::any_of(request.related_issue_ids.begin(), request.related_issue_ids.end(),
                  [](const std::string& id) { return !trim(id).empty(); }))
    return "issue";
  if (std::find(kIssueIntakeModules.begin(), kIssueIntakeModules.end(), module) != kIssueIntakeModules.end())
    return "issue";
  // For a request checked by enqueue_window_document_tasks, only testing_chat and uat_chat get
  // past this line, so the plan rule below is in effect theirs.
  if (module == "product") return "feature";
  // A plan is development work unless it was made from issues; a bare message is a report.
  if (plan.is_object()) return plan_made_from_issues(plan) ? "issue" : "feature";
  return "issue";
}

// The issue queue needs a non-blank issue id, a module that does not deliberate, and an issue
// target or the module "issue_chat". With ids ["12"] and module "qa", the target "issue-task"
// gives "issue" and an empty target gives "chat"; ids [" "] give "chat" in either case.
std::string window_document_execute_queue(const WindowDocumentExecuteRequest& request) {
  const bool has_issues = std::any_of(request.related_issue_ids.begin(), request.related_issue_ids.end(),
                                      [](const std::string& id) { return !trim(id).empty(); });
  if (!has_issues || is_deliberation_module(request.module)) return "chat";
  return is_issue_target(request.target_queue) || trim(request.module) == "issue_chat" ? "issue" : "chat";
}

// The arguments are taken by value because the coroutine uses them after its suspensions, when a
// caller's originals may be gone.
http::Task<nlohmann::ordered_json> enqueue_window_document_tasks(std::string project_id, fs::path project_dir,
                                                                 WindowTaskIntakeRequest request) {
  const std::string module = trim(request.module);
  if (std::find(kOtherIntakeModules.begin(), kOtherIntakeModules.end(), module) != kOtherIntakeModules.end()) {
    // These modules skip checked_window_module, which would refuse their names, so the window id
    // gets its check here.
    if (!trim(request.window_id).empty() && !is_plain_file_name(trim(request.window_id)))
      throw InvalidInputError("Invalid window_id");
    request.module = module;
  } else {
    request.module = checked_window_module(request.module, trim(request.window_id));
  }
  request.window_id = trim(request.window_id);
  // The lambda owns copies, so the worker shares nothing with this frame, and the request can
  // still be moved from once the wait is over.
  auto prepare = [project_dir, request] { return prepare_intake(project_dir, request); };
  PreparedIntake prepared = co_await http::run_blocking(prepare);

  WindowTaskIntakeRequest intake = std::move(request);
  intake.project_id = project_id;
  // The prepared values replace the raw ones: trimmed paths, a plan id perhaps found through the
  // document, and a queue that is now "feature" or "issue".
  intake.doc_path = prepared.doc_path;
  intake.plan_id = prepared.plan_id;
  intake.source_message_id = trim(intake.source_message_id);
  intake.content = prepared.content;
  intake.target_queue = prepared.queue;
  oj result = oj::object();
  const WindowDocumentHooks* hooks = find_process_object<WindowDocumentHooks>();
  // Both tests are needed, as the record may be absent or present with this function unset. In
  // either case the result stays an empty object and fails the check below.
  if (hooks && hooks->start_task_intake) {
    result = co_await hooks->start_task_intake(std::move(intake));
  } else {
    window_document_execution_log()->warn("window task intake is not available for project {}", project_id);
  }
  // The type is tested first because value() throws on JSON that is not an object.
  if (!result.is_object() || !result.value("ok", false)) {
    std::string error = result.is_object() ? text_field(result, "error") : "";
    throw http::HttpError(400, error.empty() ? std::string("进入任务列表失败") : error);
  }
  oj answer = oj::object();
  // A key the hook left out is answered as null, so the answer has the same keys each time.
  for (const char* key : {"ok", "task_id", "task", "existing", "route"}) answer[key] = result.value(key, oj());
  // The plan wins over the document: a request with only a doc_path is reported as "plan" when a
  // plan was found for that path.
  answer["source"] = !prepared.plan_id.empty() ? "plan" : !prepared.doc_path.empty() ? "document" : "message";
  answer["message"] = "已创建后台分析任务，请在任务盒查看进度。";
  co_return answer;
}

// The preparation has already created the tasks when the engine is asked to start. A refusal is
// therefore data in the answer and in the deliberation report, and the coroutine still returns
// normally.
http::Task<nlohmann::ordered_json> execute_window_document(std::string project_id, fs::path project_dir,
                                                           WindowDocumentExecuteRequest request) {
  request.module = checked_window_module(request.module, trim(request.window_id));
  request.window_id = trim(request.window_id);
  auto prepare = [project_dir, request] { return prepare_execution(project_dir, request); };
  PreparedExecution prepared = co_await http::run_blocking(prepare);

  // Nothing to start for a plan without open steps: not triggered, no error.
  WindowDocumentRunStart started;
  if (!prepared.tasks.empty()) {
    const WindowDocumentHooks* hooks = find_process_object<WindowDocumentHooks>();
    if (hooks && hooks->start_queue_run) {
      // The hook answers with the refusal text, so an empty optional means that the run was
      // started.
      started.error = co_await hooks->start_queue_run(project_id, project_dir, prepared.queue, prepared.tasks);
    } else {
      window_document_execution_log()->warn("development engine start is not available for project {}", project_id);
      started.error = WINDOW_DOCUMENT_ENGINE_UNAVAILABLE;
    }
    started.triggered = !started.error;
  }

  const std::string doc_path = trim(request.doc_path);
  // A plan may yield several tasks, so its report carries the plan id and an empty task id.
  const std::string task_id =
      prepared.plan_route ? "" : task_lists::task_id_text(prepared.enqueued.value("task_id", oj()));
  if (!prepared.source.empty()) {
    ChatDeliberationReport report{.status = started.triggered ? "execution_started" : "execution_failed",
                                  .task_id = task_id,
                                  .plan_id = prepared.plan_id,
                                  .doc_path = doc_path,
                                  .failure_summary = started.error.value_or(""),
                                  .received_from = prepared.plan_route ? "window_documents.plan"
                                                                       : "window_documents.execute_now"};
    // The report is a side matter: if it cannot be queued, that is logged at debug level and the
    // answer stays the same.
    if (!report_chat_deliberation_feedback(project_dir, prepared.source, report)) {
      if (prepared.plan_route)
        window_document_execution_log()->debug("记录 Videru 调用失败: {}", "report not queued");
      else
        window_document_execution_log()->debug("记录 Videru 调用失败（execute_now）: {}", "report not queued");
    }
  }

  oj answer = oj::object();
  // Null when no refusal was given, which includes the case where there was nothing to start.
  const oj error = json_or_null<oj>(started.error);
  if (prepared.plan_route) {
    answer["route"] = "plan";
    answer["plan_id"] = prepared.plan_id;
    answer["created_tasks"] = prepared.tasks.size();
    answer["tasks"] = prepared.tasks;
    answer["execution_triggered"] = started.triggered;
    answer["execution_error"] = error;
    answer["message"] = "Plan 已转入受控执行队列";
  } else {
    answer["route"] = "execute_now";
    answer["task_id"] = prepared.enqueued.value("task_id", oj());
    answer["target_queue"] = prepared.queue;
    answer["execution_mode"] = prepared.enqueued.value("execution_mode", oj(""));
    answer["execution_triggered"] = started.triggered;
    answer["execution_error"] = error;
    // Only the file name is shown: "docs/a/login.md" appears as "login.md".
    answer["message"] = "文档 " + fs::path(doc_path).filename().string() + " 已转入受控执行队列";
  }
  co_return answer;
}

}  // namespace quorvanel
