#include "backend/project_services/project_creation_service.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_detection.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/response.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/cancel_flag_jobs.h"
#include "backend/project_services/project_folders.h"
#include "backend/project_services/project_run_start.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/project_services/requirement_intake.h"
#include "backend/project_services/window_task_intake_service.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/workspace/skills_deployer.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::project_creation_service {
namespace {

const NamedLogger creation_log{"project_creation"};

constexpr const char* RUNTIME_ANALYSIS_TYPE = "runtime_import_analysis";

// The folder of a create flow, or the refusal.
struct CreateFolder {
  std::filesystem::path folder;
  std::string error;
};

std::filesystem::path absolute_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(expand_user(path), ec);
  return (ec ? expand_user(path) : abs).lexically_normal();
}

// A relative path would be taken against the server's own folder: refused (400).
void require_absolute_project_path(const std::string& path) {
  if (!expand_user(path).is_absolute()) throw http::HttpError(400, PROJECT_PATH_RELATIVE_MESSAGE);
}

// The request's path when one is given, else "<name>-<id>" inside the projects folder.
CreateFolder create_folder_for(const std::string& name, const std::optional<std::string>& path, const std::string& id) {
  if (path && !path->empty()) {
    require_absolute_project_path(*path);
    const std::filesystem::path folder = absolute_folder(*path);
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
      throw http::HttpError(400, PROJECT_PATH_NOT_FOLDER_MESSAGE);
    return {folder, ""};
  }
  if (!project_name_is_component(name)) return {{}, PROJECT_NAME_INVALID_MESSAGE};
  auto folder = child_project_folder(config().projects_dir(), name + "-" + id);
  if (!folder) return {{}, PROJECT_FOLDER_OUTSIDE_MESSAGE};
  return {absolute_folder(folder->string()), ""};
}

// The last component of a folder ("/a/b/" -> "b").
std::string folder_display_name(const std::filesystem::path& folder) {
  std::filesystem::path p = folder.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

bool folder_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

void make_project_folders(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  system_files::create_directories(SystemPath::data(folder));  // a link out: the stores' 409
}

void add_registry_entry(const std::string& id, const ordered_json& record) {
  project_data::modify_projects([&](ordered_json& projects) {
    projects[id] = record;
    return true;
  });
}

ordered_json registry_entry(const std::string& name, const std::string& description, const std::filesystem::path& folder,
                            const std::string& mode, const std::string& status) {
  return {{"name", name}, {"description", description}, {"path", folder.string()}, {"mode", mode}, {"status", status}};
}

void sync_artifacts_tolerant(const std::filesystem::path& folder, const char* reason) {
  try {
    sync_project_artifacts(folder, reason);
  } catch (const std::exception& e) {
    creation_log()->warn("项目配置同步失败: {}", e.what());
  }
}

// ---- the runtime analysis jobs, by task-box id ----

// The running runtime analyses by task-box id.
class RuntimeAnalysisJobs : public CancelFlagJobs {};

RuntimeAnalysisJobs& runtime_analysis_jobs() { return process_object<RuntimeAnalysisJobs>(); }

http::Task<void> runtime_analysis_job(std::string task_id, std::string project_id, std::filesystem::path folder,
                                      CancelFlagJobs::Flag cancel) {
  TaskQueueManager& box = task_queue();
  box.update_task(task_id, {.status = "running", .progress = 0.1, .message = "正在扫描项目代码"});
  box.update_task_step(task_id, "scan", "running", std::string("正在扫描项目代码"), 0.1);
  CancelFlagEnd end;
  try {
    TaskEventCallback on_event = make_task_queue_event_handler(task_id);
    auto analyse = [project_id, folder, cancel, on_event] {
      return call_analyze_project_ai(project_id, folder, [cancel] { return cancel->load(); },
                                     [on_event](const ordered_json& event) { on_event(event); });
    };
    co_await http::run_on_own_thread(analyse);
  } catch (const std::exception& e) {
    end.threw(e);
  }
  end.settle(cancel);
  if (end.cancelled) {
    creation_log()->info("导入运行配置分析已取消: {}", task_id);
    box.cancel_task(task_id);
  } else if (!end.error.empty()) {
    creation_log()->error("导入运行配置分析失败: {}", end.error);
    box.fail_task(task_id, end.error);
  } else {
    box.update_task_step(task_id, "scan", "success", std::string("项目代码扫描完成"), 0.35);
    box.update_task_step(task_id, "infer", "success", std::string("运行配置分析完成"), 0.75);
    box.update_task(task_id, {.progress = 0.8, .message = "已生成待确认运行配置"});
    box.update_task_step(task_id, "write_draft", "success", std::string("已生成待确认运行配置"), 0.9);
    const std::string route = "/project/" + project_id + "/import-runtime-confirm";
    box.complete_task(task_id, {.status = "success",
                                .target = {{"route", route}},
                                .message = "项目运行配置分析已完成",
                                .requires_action = true,
                                .primary_action = {{"label", "确认运行配置"}, {"route", route}}});
  }
  runtime_analysis_jobs().forget(task_id);
}

// Creates (or reuses) the task-box entry and starts the job; answers the entry. The event loop.
ordered_json start_runtime_analysis(const std::string& project_id, const std::string& project_name,
                                    const std::filesystem::path& folder) {
  TaskCreation entry = task_queue().create_or_get_task(
      {.project_id = project_id, .project_name = project_name, .type = RUNTIME_ANALYSIS_TYPE, .cancelable = true});
  const std::string task_id = entry.id();
  CancelFlagJobs::Flag cancel = runtime_analysis_jobs().add(task_id);
  if (!cancel) return task_queue().get_task(task_id).value_or(entry.task);
  http::spawn(runtime_analysis_job(task_id, project_id, folder, cancel));
  return task_queue().get_task(task_id).value_or(entry.task);
}

bool provider_configured() { return config().is_configured(); }

ordered_json error_answer(const std::string& text) { return {{"error", text}}; }
ordered_json failure_answer(const std::string& text) { return {{"success", false}, {"error", text}}; }

// What the blocking part of an import answers the loop part.
struct ImportPrepared {
  ordered_json answer;  // the error answer, or the base of the answer
  std::string project_id;
  std::string project_name;
  std::filesystem::path folder;
};

const char* ANALYSIS_SYSTEM_PROMPT =
    "你是一名项目架构师和任务规划师。根据用户的项目描述设计项目架构，并把开发任务列表写入 "
    "`.kelvory/feature-list.json`。每个任务包含 id、category、description、priority、depends_on、steps 和 "
    "passes 字段。任务必须具体、可执行；依赖关系合理；priority 从 1（最高）到 5（最低）；所有 passes 均为 "
    "false；描述清晰。";

std::string analysis_user_message(const std::string& description) {
  return "请为以下项目设计架构并生成开发任务列表。\n\n## 项目描述\n" + description +
         "\n\n## 要求\n"
         "1. 分析需求并设计项目架构。\n"
         "2. 把任务列表写入 `.kelvory/feature-list.json`。\n"
         "3. 每个任务包含：id（从 1 开始编号）、category（如 \"基础设施\"、\"核心功能\"、\"UI\"）、description、"
         "priority（1-5）、depends_on（依赖的任务 id 列表）、steps（实现步骤列表）、passes（false）。\n"
         "4. 创建 `.kelvory/project-progress.json`，内容为 {\"status\": \"pending\", \"total_features\": 任务数, "
         "\"completed_features\": 0}。\n"
         "5. 不要创建任何项目文件，只生成任务列表。\n\n完成后简要说明生成的任务。";
}

bool run_uses_project(const std::string& project_id) {
  std::optional<std::string> status = orchestrator().get_project_status(project_id);
  if (status && (*status == "running" || *status == "initializing" || *status == "paused")) return true;
  for (const char* slot : {"dev", "issue-fix", "dev-bug-fix"})
    if (cli_task_manager().has_running_task(project_id, slot)) return true;
  return false;
}

}  // namespace

std::optional<std::string> task_list_fault(const ordered_json& tasks) {
  if (!tasks.is_array()) return std::string("任务列表必须是任务对象数组");
  std::set<std::string> ids;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ordered_json& task = tasks[i];
    const std::string where = "第 " + std::to_string(i + 1) + " 个任务";
    if (!task.is_object()) return where + "不是对象";
    auto id = task.find("id");
    if (id == task.end() || !(id->is_number_integer() || (id->is_string() && !id->get_ref<const std::string&>().empty())))
      return where + "缺少有效的 id";
    if (!ids.insert(json_text(*id)).second) return where + "的 id 重复: " + json_text(*id);
  }
  return std::nullopt;
}

http::Task<ordered_json> create_only(std::string name, std::optional<std::string> path, std::string description) {
  auto job = [name, path, description]() -> ordered_json {
    const std::string id = new_project_id();
    CreateFolder target = create_folder_for(name, path, id);
    if (!target.error.empty()) return error_answer(target.error);
    make_project_folders(target.folder);
    product_data::init_product_dir(target.folder);
    initialize_project_skills(target.folder);
    add_registry_entry(id, registry_entry(name, description, target.folder, "create", "idle"));
    if (!description.empty()) call_seed_product_window(target.folder, description);
    return {{"project_id", id}, {"path", target.folder.string()}};
  };
  co_return co_await http::run_blocking(job);
}

http::Task<ordered_json> import_only(std::string path, std::string description) {
  auto job = [path, description]() -> ImportPrepared {
    require_absolute_project_path(path);
    const std::filesystem::path folder = absolute_folder(path);
    if (!folder_exists(folder)) return {error_answer(PROJECT_PATH_MISSING_MESSAGE)};
    const std::string id = new_project_id();
    std::optional<int> port = detect_project_port(folder);
    make_project_folders(folder);
    product_data::init_product_dir(folder);
    initialize_project_skills(folder);
    const std::string name = folder_display_name(folder);
    add_registry_entry(id, registry_entry(name, description, folder, "import", "idle"));
    sync_artifacts_tolerant(folder, "import_only");
    if (!description.empty()) call_seed_product_window(folder, description);
    ordered_json answer = {{"project_id", id},
                           {"path", folder.string()},
                           {"detected_port", json_or_null<ordered_json>(port)},
                           {"port_conflict", false}};
    return {answer, id, name, folder};
  };
  ImportPrepared prepared = co_await http::run_blocking(job);
  if (prepared.project_id.empty()) co_return prepared.answer;
  prepared.answer["task"] = start_runtime_analysis(prepared.project_id, prepared.project_name, prepared.folder);
  co_return prepared.answer;
}

http::Task<ordered_json> create_project(std::string name, std::string description, std::optional<std::string> path) {
  auto job = [name, description, path]() -> ordered_json {
    if (!provider_configured()) return error_answer(PROVIDER_NOT_CONFIGURED_MESSAGE);
    const std::string id = new_project_id();
    CreateFolder target = create_folder_for(name, path, id);
    if (!target.error.empty()) return error_answer(target.error);
    std::filesystem::create_directories(target.folder);
    add_registry_entry(id, registry_entry(name, description, target.folder, "create", "initializing"));
    git_ops::git_init(target.folder);
    return {{"project_id", id}, {"path", target.folder.string()}};
  };
  ordered_json answer = co_await http::run_blocking(job);
  if (answer.contains("error")) co_return answer;
  const std::string id = answer["project_id"];
  const std::filesystem::path folder = answer["path"].get<std::string>();
  start_run_detached(id, [id, folder, description](std::shared_ptr<RunReadySignal> ready) {
    return orchestrator().start_project(id, folder, description, "create", ready);
  });
  co_return answer;
}

http::Task<ordered_json> create_project_parallel(std::string name, std::string description,
                                                 std::optional<std::string> parent, int max_parallel) {
  auto job = [name, description, parent, max_parallel]() -> ordered_json {
    if (parent && !parent->empty()) require_absolute_project_path(*parent);
    if (!provider_configured()) return error_answer(PROVIDER_NOT_CONFIGURED_MESSAGE);
    if (!parent || parent->empty()) return error_answer(PARALLEL_PARENT_REQUIRED_MESSAGE);
    if (!project_name_is_component(name)) return error_answer(PROJECT_NAME_INVALID_MESSAGE);
    const std::string id = new_project_id();
    auto child = child_project_folder(absolute_folder(*parent), name);
    if (!child) return error_answer(PROJECT_FOLDER_OUTSIDE_MESSAGE);
    const std::filesystem::path folder = absolute_folder(child->string());
    std::filesystem::create_directories(folder);
    ordered_json record = registry_entry(name, description, folder, "create", "initializing");
    record["parallel"] = true;
    record["max_parallel"] = max_parallel;
    add_registry_entry(id, record);
    git_ops::git_init(folder);
    return {{"project_id", id}, {"path", folder.string()}, {"parallel", true}};
  };
  ordered_json answer = co_await http::run_blocking(job);
  if (answer.contains("error")) co_return answer;
  const std::string id = answer["project_id"];
  const std::filesystem::path folder = answer["path"].get<std::string>();
  start_run_detached(id, [id, folder, description, max_parallel](std::shared_ptr<RunReadySignal>) {
    return orchestrator().start_project_parallel(id, folder, description, "create", max_parallel);
  });
  co_return answer;
}

http::Task<ordered_json> import_project(std::string path, std::string description) {
  auto job = [path, description]() -> ImportPrepared {
    require_absolute_project_path(path);
    if (!provider_configured()) return {error_answer(PROVIDER_NOT_CONFIGURED_MESSAGE)};
    const std::filesystem::path folder = absolute_folder(path);
    if (!folder_exists(folder)) return {error_answer(PROJECT_PATH_MISSING_MESSAGE)};
    const std::string id = new_project_id();
    const std::string name = folder_display_name(folder);
    add_registry_entry(id, registry_entry(name, description, folder, "import", "initializing"));
    sync_artifacts_tolerant(folder, "import_project");
    return {{{"project_id", id}, {"path", folder.string()}}, id, name, folder};
  };
  ImportPrepared prepared = co_await http::run_blocking(job);
  if (prepared.project_id.empty()) co_return prepared.answer;
  const std::string id = prepared.project_id;
  const std::filesystem::path folder = prepared.folder;
  start_run_detached(id, [id, folder, description](std::shared_ptr<RunReadySignal> ready) {
    return orchestrator().start_project(id, folder, description, "import", ready);
  });
  prepared.answer["task"] = start_runtime_analysis(id, prepared.project_name, folder);
  co_return prepared.answer;
}

void run_task_planner(const std::filesystem::path& project_dir, const std::string& system_prompt,
                      const std::string& user_message) {
  CLIAgentRunner runner(project_dir, {}, {}, nullptr, "task_planner");
  RunOptions options;
  options.allowed_tools = std::vector<std::string>{"Write"};
  options.skip_permissions = true;
  runner.run(system_prompt, user_message, options);
}

http::Task<ordered_json> create_with_analysis(std::string name, std::string description, std::optional<std::string> path) {
  auto prepare = [name, path]() -> ordered_json {
    if (!provider_configured()) return error_answer(PROVIDER_NOT_CONFIGURED_MESSAGE);
    const std::string id = new_project_id();
    CreateFolder target = create_folder_for(name, path, id);
    if (!target.error.empty()) return error_answer(target.error);
    make_project_folders(target.folder);
    return {{"project_id", id}, {"path", target.folder.string()}};
  };
  ordered_json prepared = co_await http::run_blocking(prepare);
  if (prepared.contains("error")) co_return prepared;
  const std::string id = prepared["project_id"];
  const std::filesystem::path folder = prepared["path"].get<std::string>();
  try {
    auto plan = [folder, description] { call_plan_task_list(folder, ANALYSIS_SYSTEM_PROMPT, analysis_user_message(description)); };
    co_await http::run_on_own_thread(plan);
    auto finish = [id, name, description, folder]() -> ordered_json {
      const auto list_file = task_lists::list_path(folder, task_lists::TaskList::feature);
      std::error_code ec;
      if (!std::filesystem::exists(list_file, ec)) return failure_answer("任务列表生成失败");
      ordered_json tasks = read_json_file_or_throw(list_file);
      add_registry_entry(id, registry_entry(name, description, folder, "create", "pending"));
      return {{"success", true},
              {"project_id", id},
              {"path", folder.string()},
              {"tasks", tasks},
              {"message", "任务列表已生成，请确认后开始执行"}};
    };
    co_return co_await http::run_blocking(finish);
  } catch (const http::ClientDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    creation_log()->error("创建项目失败: {}", e.what());
    co_return failure_answer(e.what());
  }
}

http::Task<ordered_json> confirm_tasks(std::string project_id, ordered_json tasks) {
  auto job = [project_id, tasks]() -> ordered_json {
    std::optional<ordered_json> record = registry_record(project_id);
    if (!record) return failure_answer(PROJECT_UNKNOWN_MESSAGE);
    if (auto fault = task_list_fault(tasks)) return failure_answer(*fault);
    if (run_uses_project(project_id)) return failure_answer(TASK_LIST_BUSY_MESSAGE);
    const std::filesystem::path folder = text_field(*record, "path");
    task_lists::save_list(folder, task_lists::TaskList::feature, tasks);
    std::string deploy_error;
    try {
      ordered_json deployed = deploy_skills_to_project(folder, text_field(*record, "name"), "web", nullptr);
      if (!deployed.value("success", false)) deploy_error = text_field(deployed, "error", "未知错误");
    } catch (const ProjectFolderOutsideError& e) {
      throw ProjectFolderOutsideError(std::string("Skills 部署失败: ") + e.what());  // the stores' 409
    } catch (const std::exception& e) {
      deploy_error = e.what();
    }
    if (!deploy_error.empty()) return failure_answer("Skills 部署失败: " + deploy_error);
    project_data::update_project(project_id, {{"status", "idle"}, {"skills_deployed", true}});
    return {{"success", true}, {"message", "任务列表已确认，项目 skills 已部署，可以开始执行"}};
  };
  co_return co_await http::run_blocking(job);
}

http::Task<ordered_json> start_execution(std::string project_id) {
  auto lookup = [project_id]() -> ordered_json {
    if (!provider_configured()) return error_answer(PROVIDER_NOT_CONFIGURED_MESSAGE);
    std::optional<ordered_json> record = registry_record(project_id);
    if (!record) return failure_answer(PROJECT_UNKNOWN_MESSAGE);
    return {{"path", text_field(*record, "path")}};
  };
  ordered_json found = co_await http::run_blocking(lookup);
  if (found.contains("error")) co_return found;
  const std::filesystem::path folder = found["path"].get<std::string>();
  // Named first: a capturing temporary inside co_await is destroyed twice by g++ 12.
  RunStart start = [project_id, folder](std::shared_ptr<RunReadySignal> ready) {
    return orchestrator().resume_coding(project_id, folder, ready);
  };
  // A refused start (another run holds the project) is reported, never answered as started.
  RunStartReport report = co_await start_run_and_report(project_id, start);
  if (report.ready && !report.started)
    co_return failure_answer(report.error.empty() ? std::string(RUN_NOT_STARTED_MESSAGE) : report.error);
  ordered_json answer = {{"success", true}, {"message", "任务执行已启动"}};
  try {
    if (auto id = task_queue().find_active_task_id(project_id, "dev_execution"))
      if (auto task = task_queue().get_task(*id)) answer["task"] = *task;
  } catch (const std::exception& e) {
    creation_log()->debug("查找开发任务失败: {}", e.what());
  }
  co_return answer;
}

bool cancel_import_runtime_analysis_task(const std::string& task_id) { return runtime_analysis_jobs().cancel(task_id); }

size_t runtime_analysis_job_count() { return runtime_analysis_jobs().size(); }

void register_job_hooks() {
  task_job_hooks().register_cancel_hook(RUNTIME_ANALYSIS_TYPE, [](ordered_json task) -> http::Task<bool> {
    co_return cancel_import_runtime_analysis_task(text_field(task, "id"));
  });
  // An "add_requirement" entry is either a job of the requirement route or a chat window's
  // feature intake; the one hook of the type asks both, and whichever holds the id stops it.
  task_job_hooks().register_cancel_hook(ADD_REQUIREMENT_TASK_TYPE, [](ordered_json task) -> http::Task<bool> {
    const std::string id = text_field(task, "id");
    const bool requirement_job = cancel_add_requirement_task(id);
    const bool window_intake = cancel_window_task_intake(id);
    co_return requirement_job || window_intake;
  });
}

}  // namespace quorvanel::project_creation_service
