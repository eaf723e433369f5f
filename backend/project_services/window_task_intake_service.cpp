/*
 * Turns chat content or a project document into development tasks or issue records through a
 * background job shown in the task box. start_window_task_intake validates the request, creates or
 * finds the entry by its dedupe key, registers a cancel flag and spawns run_intake_job, then
 * answers without waiting for the analysis. The job reads its text on a worker, then follows the
 * target queue: feature text goes to add_requirement, issue text is split by AI and stored as
 * issues. One shared atomic flag links a cancel to the job, which polls it during the AI calls and
 * checks it again between stages.
 */
#include "backend/project_services/window_task_intake_service.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "backend/agents/structured_cli_call.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/issues/fixes/issue_intake.h"
#include "backend/project_services/cancel_flag_jobs.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/project_services/requirement_intake.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const NamedLogger intake_log{"window_task_intake_service"};

// The running jobs by task-box id, each with its cancel flag.
class WindowTaskIntakeRegistry : public CancelFlagJobs {};

WindowTaskIntakeRegistry& intake_registry() { return process_object<WindowTaskIntakeRegistry>(); }

// `found` tells an unknown project from a registered one whose record lacks a path or name.
struct IntakeProject {
  bool found = false;
  fs::path dir;
  std::string name;
};

// Reads the registry, so the caller runs it on a worker. An exception from the load is not caught
// here; start_window_task_intake turns it into a failure answer.
IntakeProject intake_project(const std::string& project_id) {
  IntakeProject out;
  const oj projects = project_data::load_projects();
  auto it = projects.find(project_id);
  if (it == projects.end() || !it->is_object()) return out;
  out.found = true;
  out.dir = text_field(*it, "path");
  out.name = text_field(*it, "name");
  if (out.name.empty()) out.name = project_id;
  return out;
}

// Everything the detached job needs, held by value. Copies captured by worker lambdas still see a
// cancel, because they share the flag through the pointer.
struct IntakeJob {
  std::string task_id;
  WindowTaskIntakeRequest request;
  IntakeProject project;
  std::shared_ptr<std::atomic<bool>> cancelled;
  TaskEventCallback on_event;
};

// The document's first characters, when it resolves inside the project folder; nullopt else.
std::optional<std::string> intake_document_text(const fs::path& project_dir, const std::string& doc_path) {
  std::error_code ec;
  // Both paths are resolved through symlinks and ".." before they are compared, so the containment
  // test looks at real locations. The weak form accepts a file that does not exist; that case ends
  // at the read below.
  const fs::path root = fs::weakly_canonical(project_dir, ec);
  if (ec || root.empty()) return std::nullopt;
  // Dropping the root makes "/docs/a.md" mean docs/a.md inside the project; joining an absolute
  // path directly would replace the project root.
  const fs::path relative = fs::path(doc_path).relative_path();
  const fs::path file = fs::weakly_canonical(root / relative, ec);
  // A path such as "../x" resolves outside the root and is refused, and so is one that resolves to
  // the project folder itself, such as ".".
  if (ec || file == root || !path_is_within(root, file)) {
    intake_log()->warn("document outside the project refused: {}", doc_path);
    return std::nullopt;
  }
  // Four bytes per character at most.
  std::optional<std::string> bytes = read_file_prefix(file, INTAKE_DOCUMENT_MAX_CHARS * 4);
  if (!bytes) return std::nullopt;
  // The byte limit can cut through the last character, so the text is made valid UTF-8 before
  // characters are counted.
  const std::string text = to_valid_utf8(*bytes);
  return std::string(utf8_prefix(text, INTAKE_DOCUMENT_MAX_CHARS));
}

// The source text with its conversation context (worker pool).
std::string intake_source_text(const IntakeJob& job) {
  const WindowTaskIntakeRequest& r = job.request;
  std::string text = trim(r.content);
  // The document is read only when the given content is blank. An empty result is not an error
  // here; run_intake_job fails the entry for it.
  if (text.empty() && !r.doc_path.empty()) text = trim(intake_document_text(job.project.dir, r.doc_path).value_or(""));
  if (text.empty()) return text;
  // Conversation context needs both a module and a window. A request with a document path gets
  // none, even when it also carries content.
  if (r.module.empty() || r.window_id.empty() || !r.doc_path.empty()) return text;
  try {
    const auto& load = project_service_hooks().windows.load_conversations;
    if (!load) return text;
    const oj all = load(job.project.dir, r.module, r.window_id);
    if (!all.is_array()) return text;
    oj last = oj::array();
    // Starts at the last INTAKE_CONTEXT_MESSAGES messages: three more than the limit start at
    // index 3, fewer start at 0. The comparison comes first because an unsigned subtraction below
    // zero would wrap.
    for (size_t i = all.size() > INTAKE_CONTEXT_MESSAGES ? all.size() - INTAKE_CONTEXT_MESSAGES : 0; i < all.size(); ++i)
      last.push_back(all[i]);
    const std::string context = window_conversation_context(last);
    if (context.empty()) return text;
    return "## 对话上下文\n" + context + "\n\n## 当前要处理的内容\n" + text;
  } catch (const std::exception& e) {
    // Context is optional, so a failed load falls back to the bare text instead of failing the
    // job.
    intake_log()->debug("conversation context not loaded: {}", e.what());
    return text;
  }
}

void intake_step(const std::string& task_id, const std::string& step, const std::string& status,
                 const std::string& message) {
  task_queue().update_task_step(task_id, step, status, message);
}

// The issue records of the analysed items, or the given existing ones (worker pool).
oj intake_issue_records(const IntakeJob& job, const oj& items) {
  const WindowTaskIntakeRequest& r = job.request;
  const fs::path& dir = job.project.dir;
  oj records = oj::array();
  std::vector<std::string> related;
  for (const auto& id : r.related_issue_ids)
    if (std::string t = trim(id); !t.empty()) related.push_back(t);
  // Given ids take precedence: if one non-blank id remains, the analysed items are ignored and no
  // issue is created. Ids without a stored issue are skipped, so there may be fewer records than
  // ids.
  if (!related.empty()) {
    for (const auto& id : related)
      if (auto issue = get_issue(dir, id)) records.push_back(*issue);
    return records;
  }
  for (const auto& item : items) {
    const std::string title = trim(text_field(item, "title"));
    const std::string severity = text_field(item, "severity").empty() ? "warning" : text_field(item, "severity");
    const std::string issue_code = text_field(item, "issue_code");
    std::string description = text_field(item, "description");
    if (description.empty()) description = title.empty() ? "待修复问题" : title;
    // Falls back to the item's own description, not the filled-in one, so the root cause can stay
    // empty while the description shows a placeholder.
    std::string root_cause = text_field(item, "actual_result");
    if (root_cause.empty()) root_cause = text_field(item, "description");
    oj entry = {{"source", r.module.empty() ? std::string("window_task_intake") : r.module},
                {"category", text_field(item, "category").empty() ? "other" : text_field(item, "category")},
                {"severity", severity},
                {"title", title.empty() ? "待修复问题" : title},
                {"description", description},
                {"fix_suggestion", text_field(item, "fix_suggestion")},
                {"fix_mode", "immediate"},
                {"status", "analyzed"},
                {"issue_code", issue_code},
                {"context",
                 {{"trigger", "window_task_intake"},
                  {"module", r.module},
                  {"window_id", r.window_id},
                  {"source_message_id", r.source_message_id},
                  {"doc_path", r.doc_path},
                  {"plan_id", r.plan_id},
                  {"issue_code", issue_code}}},
                {"ai_analysis",
                 {{"root_cause", root_cause},
                  {"fix_suggestion", text_field(item, "fix_suggestion")},
                  {"affected_files", oj::array()},
                  {"priority", severity},
                  {"impact_scope", text_field(item, "impact_scope")}}}};
    // Each item is submitted as a batch of one, which keeps the records in item order. A reported
    // duplicate contributes the issue it matched, so three items with one such duplicate can still
    // give three records.
    const oj report = create_issues_batch_with_report(dir, oj::array({entry}));
    for (const auto& created : report.value("created", oj::array())) records.push_back(created);
    for (const auto& dup : report.value("duplicates", oj::array()))
      if (auto existing = get_issue(dir, text_field(dup, "existing_issue_id"))) records.push_back(*existing);
  }
  return records;
}

// Thrown inside a job when its cancel flag ended the AI call.
struct IntakeCancelled {};

// The job reference stays valid across the awaits because run_intake_job holds the job in its own
// frame until this returns.
http::Task<oj> intake_feature(const IntakeJob& job, std::string text) {
  const WindowTaskIntakeRequest& r = job.request;
  intake_step(job.task_id, "analyze", "running", "正在分析需求");
  const std::string requirement = "请根据以下来源内容拆分并追加开发需求。\n\n来源模块: " + r.module +
                                  "\n来源文档: " + r.doc_path + "\nPlan: " + r.plan_id + "\n\n" + text;
  auto flag = job.cancelled;
  std::function<bool()> stop = [flag] { return flag->load(); };
  const oj answer =
      co_await project_creation_service::add_requirement(r.project_id, requirement, nullptr, stop, job.on_event);
  // Checked before the answer is read: a stopped analysis may come back as an error, and the entry
  // must then end cancelled, not failed.
  if (job.cancelled->load()) throw IntakeCancelled{};
  // Either `ok` or `success` marks success; a missing key reads as null, which counts as false.
  if (!json_truthy(answer.value("ok", oj())) && !json_truthy(answer.value("success", oj()))) {
    std::string error = text_field(answer, "error");
    throw std::runtime_error(error.empty() ? INTAKE_REQUIREMENT_FAILED_MESSAGE : error);
  }
  // A missing or non-array list counts as zero features, and the entry still completes.
  const oj features = answer.contains("new_features") && answer["new_features"].is_array() ? answer["new_features"] : oj::array();
  const std::string done = project_creation_service::finish_requirement_steps(job.task_id, features.size());
  TaskCompletion end;
  end.message = done;
  end.metadata = oj{{"route", "feature"}, {"created_count", features.size()}, {"created_tasks", features}};
  task_queue().complete_task(job.task_id, end);
  co_return oj();
}

http::Task<oj> intake_issue(const IntakeJob& job, std::string text) {
  const WindowTaskIntakeRequest& r = job.request;
  // The source text was already read by run_intake_job, so this step is closed at once.
  intake_step(job.task_id, "read_source", "success", "来源读取完成");
  intake_step(job.task_id, "analyze", "running", "正在分析问题");
  task_queue().append_task_log(job.task_id, "info", "开始 AI 结构化拆解问题记录",
                               oj{{"module", r.module}, {"doc_path", r.doc_path}});
  IssueIntakeRequest call{.project_id = r.project_id,
                          .project_dir = job.project.dir,
                          .text = std::move(text),
                          .module = r.module,
                          .doc_path = r.doc_path,
                          .source_message_id = r.source_message_id,
                          .plan_id = r.plan_id};
  auto flag = job.cancelled;
  call.should_stop = [flag] { return flag->load(); };
  call.on_event = job.on_event;
  oj items;
  try {
    items = co_await analyze_issue_intake(std::move(call));
  } catch (const StructuredCallCancelled&) {
    // Translated so that run_intake_job has one exception to recognise as a cancel, whichever
    // route raised it.
    throw IntakeCancelled{};
  }
  // Last check before the issues are stored. A cancel arriving later does not stop the write, and
  // the entry completes if the write succeeds.
  if (job.cancelled->load()) throw IntakeCancelled{};
  auto write = [job, items] { return intake_issue_records(job, items); };
  const oj records = co_await http::run_blocking(write);
  const std::string count = std::to_string(records.size());
  intake_step(job.task_id, "analyze", "success", "问题分析完成");
  intake_step(job.task_id, "write_issue", "success", "已生成 " + count + " 条问题记录");
  task_queue().append_task_log(job.task_id, "info", "AI 拆解完成，生成 " + count + " 条问题记录");
  TaskCompletion end;
  end.message = "已生成 " + count + " 条问题记录";
  end.metadata = oj{{"route", "issue"}, {"created_count", records.size()}, {"created_issues", records}};
  task_queue().complete_task(job.task_id, end);
  co_return oj();
}

// Takes the job by value because it is spawned and outlives the call that started it. Both routes
// complete the entry themselves; cancels and failures are closed here.
http::Task<void> run_intake_job(IntakeJob job) {
  TaskQueueManager& box = task_queue();
  try {
    auto read = [job] { return intake_source_text(job); };
    std::string text = co_await http::run_blocking(read);
    if (text.empty()) throw std::runtime_error(INTAKE_NO_CONTENT_MESSAGE);
    // Catches a cancel that arrived during the read, before the entry is set to running or any AI
    // call starts.
    if (job.cancelled->load()) throw IntakeCancelled{};
    box.update_task(job.task_id, TaskUpdate{.status = "running", .message = "正在读取来源..."});
    if (job.request.target_queue == "feature")
      (void)co_await intake_feature(job, std::move(text));
    else
      (void)co_await intake_issue(job, std::move(text));
  } catch (const IntakeCancelled&) {
    // IntakeCancelled does not derive from std::exception, so the handler below would not catch
    // it.
    box.cancel_task(job.task_id);
  } catch (const std::exception& e) {
    // An exception raised while the flag is set is taken as a result of the cancel, so the entry
    // does not show a failure.
    if (job.cancelled->load()) {
      box.cancel_task(job.task_id);
    } else {
      intake_log()->warn("window task intake {} failed: {}", job.task_id, e.what());
      box.fail_task(job.task_id, e.what());
    }
  }
  // Comes after the entry is closed, so the flag stays registered for as long as the job works.
  intake_registry().forget(job.task_id);
}

oj intake_failure(const std::string& error) { return oj{{"ok", false}, {"error", error}}; }

std::string intake_source_title(const WindowTaskIntakeRequest& r) {
  if (!r.doc_path.empty()) {
    // "docs/plan.md" gives "plan.md"; a path ending in a slash has no filename, so the whole path
    // is used.
    std::string name = fs::path(r.doc_path).filename().string();
    return name.empty() ? r.doc_path : name;
  }
  if (!r.source_message_id.empty()) return r.source_message_id;
  return "聊天内容";
}

}  // namespace

// Names the source by document path, else message id, else the first 16 hex digits of the
// content's hash. Target "issue", module "m", window "w1" and document "a.md" give
// "issue:m:w1:a.md". Content is ignored when one of the first two is set, so edited text from the
// same message keeps its key.
std::string window_task_intake_dedupe_key(const WindowTaskIntakeRequest& r) {
  std::string source = r.doc_path;
  if (source.empty()) source = r.source_message_id;
  if (source.empty()) source = sha1_hex(r.content).substr(0, 16);
  return r.target_queue + ":" + r.module + ":" + r.window_id + ":" + source;
}

// Formats messages as role-labelled paragraphs in their given order. No message or a single one
// gives an empty string, and intake_source_text then sends the text without headings.
std::string window_conversation_context(const oj& messages) {
  if (!messages.is_array() || messages.size() <= 1) return "";
  std::string joined;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const oj& raw = m.contains("content") ? m["content"] : oj();
    // Structured content is kept as compact JSON; null or missing content becomes empty and the
    // message is skipped.
    std::string content = raw.is_string() ? raw.get<std::string>() : raw.is_null() ? std::string() : dump_compact(raw);
    if (content.empty()) continue;
    if (utf8_length(content) > INTAKE_CONTEXT_MESSAGE_MAX_CHARS)
      content = std::string(utf8_prefix(content, INTAKE_CONTEXT_MESSAGE_MAX_CHARS)) + "...(截断)";
    if (!joined.empty()) joined += "\n\n";
    joined += (text_field(m, "role") == "user" ? "用户" : "AI") + std::string(": ") + content;
  }
  // Keeps the end of the text, so the newest messages survive and the cut may fall inside one. The
  // marker is added on top of the limit.
  if (utf8_length(joined) > INTAKE_CONTEXT_MAX_CHARS)
    joined = "...(更早的对话已省略)\n" + std::string(utf8_suffix(joined, INTAKE_CONTEXT_MAX_CHARS));
  return joined;
}

http::Task<oj> start_window_task_intake(WindowTaskIntakeRequest request) {
  if (request.target_queue != "feature" && request.target_queue != "issue") co_return intake_failure("未知的目标队列");
  // Module and window id may both be empty; they are checked only when given. All three checks run
  // before an entry exists, so a rejected request leaves nothing in the task box.
  if (!request.module.empty() && !call_is_chat_module(request.module)) co_return intake_failure("未知的模块");
  if (!request.window_id.empty() && !is_plain_file_name(request.window_id)) co_return intake_failure("无效的窗口 ID");

  const std::string project_id = request.project_id;
  auto lookup = [project_id] { return intake_project(project_id); };
  IntakeProject project;
  try {
    project = co_await http::run_blocking(lookup);
  } catch (const http::ClientDisconnected&) {
    // A disconnect is passed on and not answered as an unreadable registry.
    throw;
  } catch (const std::exception& e) {
    intake_log()->error("project registry not readable: {}", e.what());
    co_return intake_failure(e.what());
  }
  if (!project.found) co_return intake_failure("项目不存在");

  // Route, key and metadata are taken from the request here, before it is moved into the job.
  const std::string route = request.target_queue;
  const std::string key = window_task_intake_dedupe_key(request);
  NewTask entry;
  entry.project_id = project_id;
  entry.project_name = project.name;
  // The type also decides which cancel hook serves the entry; feature intakes share theirs with
  // the requirement route.
  entry.type = route == "feature" ? "add_requirement" : "issue_intake";
  entry.cancelable = true;
  entry.variables = oj{{"project_id", project_id}, {"project_name", project.name}, {"source_title", intake_source_title(request)}};
  entry.dedupe_key = key;
  entry.metadata = oj{{"dedupe_key", key},
                      {"route", route},
                      {"origin_module", request.module},
                      {"origin_window_id", request.window_id},
                      {"origin_message_id", request.source_message_id},
                      {"origin_doc_path", request.doc_path},
                      {"plan_id", request.plan_id}};
  TaskCreation creation = task_queue().create_or_get_task(entry);
  const std::string task_id = creation.id();
  // An entry found by its key already has its own work, so no second job is spawned and the caller
  // receives that entry's id.
  if (!creation.created)
    co_return oj{{"ok", true}, {"task_id", task_id}, {"task", creation.task}, {"existing", true}, {"route", route}};

  // Registered before the spawn, so a cancel that comes before the job's first step already finds
  // the flag. Without a flag no job is started and the entry is answered as existing.
  CancelFlagJobs::Flag flag = intake_registry().add(task_id);
  if (!flag)
    co_return oj{{"ok", true}, {"task_id", task_id}, {"task", creation.task}, {"existing", true}, {"route", route}};
  IntakeJob job{task_id, std::move(request), std::move(project), flag, make_task_queue_event_handler(task_id)};
  http::spawn(run_intake_job(std::move(job)));
  co_return oj{{"ok", true}, {"task_id", task_id}, {"task", creation.task}, {"existing", false}, {"route", route}};
}

bool cancel_window_task_intake(const std::string& task_id) { return intake_registry().cancel(task_id); }

size_t window_task_intake_running_count() { return intake_registry().size(); }

void register_window_task_intake_job_hooks() {
  // "add_requirement" entries have one hook for both of their owners (the requirement route's
  // jobs and these): project_creation_service::register_job_hooks.
  task_job_hooks().register_cancel_hook("issue_intake", [](oj task) -> http::Task<bool> {
    co_return cancel_window_task_intake(text_field(task, "id"));
  });
}

}  // namespace quorvanel
