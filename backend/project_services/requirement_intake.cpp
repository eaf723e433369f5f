#include "backend/project_services/requirement_intake.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "backend/agents/cli_manager.h"
#include "backend/http/loop_sync.h"
#include "backend/foundation/settings/config.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/cancel_flag_jobs.h"
#include "backend/project_services/project_run_start.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::project_creation_service {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger requirement_intake_log{"requirement_intake"};

// How much of a requirement's text its log line carries.
constexpr size_t MAX_LOGGED_REQUIREMENT_CHARS = 2000;

oj requirement_failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The registry record's folder and display name, or nullopt for an unknown project.
struct RegisteredProject {
  fs::path folder;
  std::string name;
};
std::optional<RegisteredProject> registered_project(const std::string& project_id) {
  std::optional<oj> record = registry_record(project_id);
  if (!record) return std::nullopt;
  return RegisteredProject{text_field(*record, "path"), text_field(*record, "name", project_id)};
}

// Why the project cannot take a requirement now: the provider is not set up, or a run that is
// going (or still setting up) owns the feature list. A paused run takes one.
std::optional<std::string> requirement_refusal(const std::string& project_id) {
  if (!config().is_configured()) return std::string(PROVIDER_NOT_CONFIGURED_MESSAGE);
  if (std::optional<std::string> status = orchestrator().get_project_status(project_id)) {
    if (*status == "running") return std::string(REQUIREMENT_RUN_BUSY_MESSAGE);
    if (*status == "initializing") return std::string(REQUIREMENT_INITIALIZING_MESSAGE);
  }
  return std::nullopt;
}

// ---- the requirement jobs, by task-box id ----

// The running requirement jobs by task-box id; an entry lives from the job's registration
// (before its uploads are stored) until the job ends.
class AddRequirementTasks : public CancelFlagJobs {};

AddRequirementTasks& _add_requirement_tasks() { return process_object<AddRequirementTasks>(); }

http::Task<void> requirement_job(std::string task_id, std::string project_id, std::string requirement,
                                 oj uploaded_files, CancelFlagJobs::Flag cancel) {
  TaskQueueManager& box = task_queue();
  oj answer;
  CancelFlagEnd end;
  end.settle(cancel);  // a cancel that came while the uploads were stored
  if (!end.cancelled) {
    box.update_task(task_id, {.status = "running", .message = "正在分析需求..."});
    box.update_task_step(task_id, "analyze", "running", std::string("正在分析需求"));
    std::function<bool()> stop = [cancel] { return cancel->load(); };
    TaskEventCallback on_event = make_task_queue_event_handler(task_id);
    try {
      answer = co_await add_requirement(project_id, requirement, uploaded_files, stop, on_event);
    } catch (const std::exception& e) {
      end.threw(e);
    }
    end.settle(cancel);
    // A stop of the project ended the analysis: the entry is cancelled, as by its own cancel.
    if (end.error.empty() && text_field(answer, "error") == REQUIREMENT_CANCELLED_MESSAGE) end.cancelled = true;
  }
  if (end.cancelled) {
    requirement_intake_log()->info("追加需求任务已取消: {}", task_id);
    box.cancel_task(task_id);
  } else if (!end.error.empty()) {
    requirement_intake_log()->error("追加需求任务异常 {}: {}", task_id, end.error);
    box.fail_task(task_id, end.error);
  } else if (json_truthy(answer.value("ok", oj())) || json_truthy(answer.value("success", oj()))) {
    const oj features = answer.value("new_features", oj::array());
    const std::string count = finish_requirement_steps(task_id, features.is_array() ? features.size() : 0);
    box.complete_task(task_id, {.status = "success", .message = count});
  } else {
    box.fail_task(task_id, text_field(answer, "error", "追加需求失败"));
  }
  _add_requirement_tasks().forget(task_id);
}

// ---- the chat lock of each project ----

// The chat locks by project id, the event loop only. A chat waits for its project's lock on the
// loop, holding no thread; a lock nobody holds or waits for is forgotten.
class ProjectChatLocks {
 public:
  std::map<std::string, std::shared_ptr<http::LoopMutex>> by_project;
};

std::shared_ptr<http::LoopMutex> project_chat_lock(const std::string& project_id) {
  auto& locks = process_object<ProjectChatLocks>().by_project;
  for (auto it = locks.begin(); it != locks.end();)
    it = it->second.use_count() == 1 && !it->second->locked() ? locks.erase(it) : std::next(it);
  std::shared_ptr<http::LoopMutex>& lock = locks[project_id];
  if (!lock) lock = std::make_shared<http::LoopMutex>();
  return lock;
}

constexpr const char* kChatSystemPrompt =
    "你是这个项目的项目助手，工作目录就是项目文件夹。你的职责：\n"
    "1. 回答关于项目的问题（如何运行、主要功能、技术栈等）\n"
    "2. 帮助解决项目中遇到的问题\n"
    "3. 提供使用建议\n"
    "4. 分析项目的代码和结构\n\n"
    "你可以使用 Read、Grep、Glob 和 Bash 工具查看项目文件。\n"
    "请基于项目的实际内容回答，不确定时先查看相关文件；回答要清晰简洁，必要时给出代码或命令示例。";

std::string chat_text(const std::string& message, const oj& files) {
  std::string text = message;
  if (!files.is_array() || files.empty()) return text;
  text += "\n\n附件内容:\n";
  for (const auto& f : files)
    text += "\n--- " + text_field(f, "name") + " ---\n" + text_field(f, "content") + "\n";
  return text;
}

}  // namespace

std::string _safe_upload_filename(const std::optional<std::string>& filename) {
  if (!filename) return "upload";
  std::string name = *filename;
  std::erase(name, '\0');  // dropped, not refused: "ev\0il.txt" is stored as "evil.txt"
  name = sanitize_filename(name);
  if (name.size() > MAX_UPLOAD_FILENAME_BYTES) {
    // Keep a short extension; cut the stem on a character boundary.
    std::string ext;
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16)
      ext = name.substr(dot);
    size_t keep = MAX_UPLOAD_FILENAME_BYTES - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = trim(name.substr(0, keep) + ext);
  }
  if (name.empty() || name == "." || name == "..") return "upload";
  return name;
}

http::Task<oj> store_uploads(std::string project_id, std::vector<IncomingFile> files) {
  const std::string upload_id = uuid4().substr(0, 8);
  if (files.empty()) co_return nullptr;
  auto store = [&]() -> oj {
    std::optional<RegisteredProject> project = registered_project(project_id);
    if (!project) return nullptr;
    const SystemPath folder = SystemPath::data(project->folder, "uploads").child(upload_id);
    system_files::create_directories(folder);
    std::map<std::string, oj> by_name;  // a later file of the same name replaces the earlier
    std::vector<std::string> order;
    for (const IncomingFile& f : files) {
      const std::string name = _safe_upload_filename(f.filename);
      const SystemPath target = folder.child(name);
      if (f.spooled) place_file_atomic(f.spooled->path(), target.resolved());
      else system_files::write(target, f.data);
      const uint64_t size = f.spooled ? f.spooled->size() : f.data.size();
      if (!by_name.count(name)) order.push_back(name);
      by_name[name] = {{"filename", name}, {"path", target.display()}, {"size", size},
                       {"content_type", f.content_type}};
    }
    oj records = oj::array();
    for (const auto& name : order) records.push_back(by_name[name]);
    return records;
  };
  co_return co_await http::run_blocking(store);
}

http::Task<oj> add_requirement(std::string project_id, std::string requirement, oj uploaded_files,
                               std::function<bool()> should_stop,
                               std::function<void(const oj&)> on_event) {
  auto lookup = [&]() -> std::optional<RegisteredProject> { return registered_project(project_id); };
  if (!config().is_configured()) co_return requirement_failure(PROVIDER_NOT_CONFIGURED_MESSAGE);
  std::optional<RegisteredProject> project = co_await http::run_blocking(lookup);
  if (!project) co_return requirement_failure(PROJECT_UNKNOWN_MESSAGE);
  if (std::optional<std::string> refusal = requirement_refusal(project_id)) co_return requirement_failure(*refusal);
  // The text as far as a log line should carry it.
  requirement_intake_log()->info("项目 {} 添加需求 (路径 {}): {}", project_id, project->folder.string(),
                     utf8_prefix(requirement, MAX_LOGGED_REQUIREMENT_CHARS));
  AddRequirementOptions options;
  options.should_stop = std::move(should_stop);
  options.on_event = std::move(on_event);
  oj files = uploaded_files.is_array() ? uploaded_files : oj::array();
  oj result = co_await orchestrator().add_requirement(project_id, project->folder, requirement, files, options);
  if (result.is_object() && json_truthy(result.value("success", oj()))) {
    oj features = result.value("new_features", oj::array());
    const oj tokens = result.value("tokens_used", oj(0));
    requirement_intake_log()->info("项目 {} 新增 {} 个任务, tokens {}", project_id, features.size(), tokens.dump());
    co_return oj{{"ok", true}, {"new_features", features}, {"tokens_used", tokens}, {"auto_started", false}};
  }
  const std::string error = text_field(result, "error", ADD_REQUIREMENT_FAILED_MESSAGE);
  requirement_intake_log()->warn("项目 {} 添加需求失败: {}", project_id, error);
  co_return requirement_failure(error.empty() ? std::string(ADD_REQUIREMENT_FAILED_MESSAGE) : error);
}

http::Task<oj> start_add_requirement_task(std::string project_id, std::string requirement,
                                          std::vector<IncomingFile> files) {
  auto lookup = [&]() -> std::optional<RegisteredProject> { return registered_project(project_id); };
  std::optional<RegisteredProject> project = co_await http::run_blocking(lookup);
  if (!project) co_return requirement_failure(PROJECT_UNKNOWN_MESSAGE);
  // What add_requirement would refuse is refused here, before an entry says it was taken.
  if (std::optional<std::string> refusal = requirement_refusal(project_id)) co_return requirement_failure(*refusal);
  TaskCreation entry = task_queue().create_or_get_task(
      {.project_id = project_id, .project_name = project->name, .type = ADD_REQUIREMENT_TASK_TYPE, .cancelable = true});
  const std::string task_id = entry.id();
  // The running entry answers; this requirement is not taken, and the answer says so.
  if (!entry.created)
    co_return oj{{"ok", false}, {"task_id", task_id}, {"task", entry.task}, {"existing", true},
                 {"error", REQUIREMENT_TASK_ACTIVE_MESSAGE}};
  // Registered before the uploads are stored, so a cancel meanwhile reaches the job.
  CancelFlagJobs::Flag cancel = _add_requirement_tasks().add(task_id);
  if (!cancel) co_return oj{{"ok", false}, {"task_id", task_id}, {"task", entry.task}, {"existing", true},
                            {"error", REQUIREMENT_TASK_ACTIVE_MESSAGE}};
  oj uploaded;
  try {
    uploaded = co_await store_uploads(project_id, std::move(files));
  } catch (const std::exception& e) {
    // The entry would stay active with no job behind it.
    _add_requirement_tasks().forget(task_id);
    task_queue().fail_task(task_id, std::string("保存上传文件失败: ") + e.what());
    throw;
  }
  http::spawn(requirement_job(task_id, project_id, requirement, uploaded, cancel));
  co_return oj{{"ok", true}, {"task_id", task_id}, {"task", entry.task}, {"existing", false}};
}

std::string finish_requirement_steps(const std::string& task_id, size_t new_features) {
  const std::string count = "已新增 " + std::to_string(new_features) + " 个开发任务";
  TaskQueueManager& box = task_queue();
  box.update_task_step(task_id, "analyze", "success", std::string("需求分析完成"));
  box.update_task_step(task_id, "plan", "success", std::string("任务变更已生成"));
  box.update_task_step(task_id, "write_feature", "success", count);
  return count;
}

bool cancel_add_requirement_task(const std::string& task_id) { return _add_requirement_tasks().cancel(task_id); }

size_t add_requirement_job_count() { return _add_requirement_tasks().size(); }

http::Task<oj> project_chat(std::string project_id, std::string message, std::optional<oj> files) {
  if (!config().is_configured()) co_return oj{{"error", PROVIDER_NOT_CONFIGURED_MESSAGE}};
  auto lookup = [&]() -> std::optional<RegisteredProject> { return registered_project(project_id); };
  std::optional<RegisteredProject> project = co_await http::run_blocking(lookup);
  if (!project) co_return oj{{"success", false}, {"error", PROJECT_UNKNOWN_MESSAGE}};
  const std::string text = chat_text(message, files.value_or(oj(nullptr)));
  const fs::path folder = project->folder;
  // One chat of the project at a time: the kept runner, its callbacks and its session are the
  // project's, and the next chat continues the session.
  std::shared_ptr<http::LoopMutex> chat_lock = project_chat_lock(project_id);
  http::LoopMutex::Held held = co_await chat_lock->lock();
  auto chat = [&]() -> oj {
    try {
      auto runner = cli_manager().get_project_cli(folder, project_id);
      const std::vector<std::string> tools = {"Read", "Write", "Edit", "Bash", "Grep", "Glob"};
      std::string reply = cli_manager().run_cli(runner, text, std::string(kChatSystemPrompt), tools, true);
      return {{"success", true}, {"response", reply}};
    } catch (const std::exception& e) {
      requirement_intake_log()->error("项目 {} 聊天失败: {}", project_id, e.what());
      return {{"success", false}, {"error", std::string("聊天失败: ") + e.what()}};
    }
  };
  co_return co_await http::run_on_own_thread(chat);
}

}  // namespace quorvanel::project_creation_service
