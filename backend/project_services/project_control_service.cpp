#include "backend/project_services/project_control_service.h"

#include <memory>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/loop_sync.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_folders.h"
#include "backend/project_services/project_run_start.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::project_control_service {
namespace {

namespace fs = std::filesystem;

const NamedLogger control_log{"project_control"};

constexpr std::array<const char*, 3> INLINE_CHAT_SLOTS = {"chat-inline", "chat-inline-feature", "chat-inline-issue"};

// The control locks by project id; made on first use, kept for the process. The loop only.
http::LoopMutex& control_lock(const std::string& project_id) {
  static std::map<std::string, std::unique_ptr<http::LoopMutex>> locks;
  auto& slot = locks[project_id];
  if (!slot) slot = std::make_unique<http::LoopMutex>();
  return *slot;
}

ordered_json control_refusal() { return {{"ok", false}, {"error", CONTROL_BUSY_MESSAGE}}; }
ordered_json control_error(const std::string& text) { return {{"error", text}}; }
ordered_json current_status(const std::string& status) { return {{"ok", true}, {"current_status", status}}; }

bool status_is_live(const std::optional<std::string>& status) {
  return status && (*status == "running" || *status == "initializing");
}

// Sets the registry path of a project; false when the entry is gone.
bool set_registry_path(const std::string& project_id, const fs::path& folder) {
  return project_data::modify_projects([&](ordered_json& projects) {
    auto it = projects.find(project_id);
    if (it == projects.end() || !it->is_object()) return false;
    (*it)["path"] = folder.string();
    return true;
  });
}

void rebuild_port_index_logged() {
  PortIndexRebuild rebuilt = rebuild_global_port_index();
  for (const std::string& warning : rebuilt.warnings) control_log()->warn("[port-index] {}", warning);
}

// The registry record and what restart and resume read of it before they start a run.
struct RunTarget {
  ordered_json answer;  // an error or milestone-pending answer: nothing is started
  fs::path folder;
  std::string description;
  std::string mode;
  std::string name;
};

RunTarget run_target(const std::string& project_id, bool provider_check) {
  if (provider_check && !config().is_configured()) return {control_error(PROVIDER_NOT_CONFIGURED_MESSAGE)};
  std::optional<ordered_json> record = registry_record(project_id);
  if (!record) return {control_error(PROJECT_UNKNOWN_MESSAGE)};
  RunTarget target;
  target.folder = text_field(*record, "path");
  target.description = text_field(*record, "description");
  target.mode = text_field(*record, "mode", "create");
  if (target.mode.empty()) target.mode = "create";
  target.name = text_field(*record, "name");
  if (auto pending = milestone_gate(target.folder)) target.answer = *pending;
  return target;
}

// Starts the run that fits the folder (resume coding with a feature list, else the full start)
// and waits for its readiness.
http::Task<RunStartReport> start_fitting_run(std::string project_id, RunTarget target, bool resume_when_listed) {
  auto listed = [folder = target.folder] { return has_feature_list(folder); };
  const bool has_list = resume_when_listed && co_await http::run_blocking(listed);
  const fs::path folder = target.folder;
  if (has_list) {
    // Named first: a capturing temporary inside co_await is destroyed twice by g++ 12.
    RunStart start = [project_id, folder](std::shared_ptr<RunReadySignal> ready) {
      return orchestrator().resume_coding(project_id, folder, ready);
    };
    co_return co_await start_run_and_report(project_id, start);
  }
  const std::string description = target.description;
  const std::string mode = target.mode;
  RunStart start = [project_id, folder, description, mode](std::shared_ptr<RunReadySignal> ready) {
    return orchestrator().start_project(project_id, folder, description, mode, ready);
  };
  co_return co_await start_run_and_report(project_id, start);
}

// The answer of a restart or resume after its start: "running" while the start goes on or
// has begun the run; a refused start is reported with its reason.
ordered_json started_answer(const RunStartReport& report) {
  if (!report.ready || report.started) return current_status("running");
  return {{"ok", false}, {"error", report.error.empty() ? std::string(RUN_NOT_STARTED_MESSAGE) : report.error}};
}

std::optional<ordered_json> active_dev_task(const std::string& project_id) {
  try {
    if (auto id = task_queue().find_active_task_id(project_id, "dev_execution")) return task_queue().get_task(*id);
  } catch (const std::exception& e) {
    control_log()->debug("查找开发任务失败: {}", e.what());
  }
  return std::nullopt;
}

// ---- move ----

struct MoveTotals {
  std::vector<fs::path> files;
  uintmax_t bytes = 0;
};

MoveTotals list_move_files(const fs::path& root) {
  MoveTotals totals;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) {
      totals.files.push_back(it->path());
      std::error_code ec;
      if (!it->is_symlink() && it->is_regular_file()) totals.bytes += it->file_size(ec);
    }
  }
  return totals;
}

void copy_one_file(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  if (fs::is_symlink(from)) {
    fs::copy_symlink(from, to);
    return;
  }
  fs::copy_file(from, to);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

ordered_json move_error(const std::string& text) { return {{"status", "error"}, {"error", text}}; }
ordered_json move_done(const fs::path& folder) { return {{"status", "done"}, {"path", folder.string()}}; }

// The copy of a move across volumes; the last message it sends is "done" or "error".
void copy_project_tree(const std::string& project_id, const fs::path& old_folder, const fs::path& new_folder,
                       const std::function<bool(const ordered_json&)>& send) {
  try {
    MoveTotals totals = list_move_files(old_folder);
    send({{"status", "started"}, {"total_files", totals.files.size()}, {"total_bytes", totals.bytes}});
    uintmax_t copied_bytes = 0;
    for (size_t i = 0; i < totals.files.size(); ++i) {
      const fs::path relative = totals.files[i].lexically_relative(old_folder);
      copy_one_file(totals.files[i], new_folder / relative);
      std::error_code ec;
      if (!fs::is_symlink(totals.files[i]) && fs::is_regular_file(totals.files[i])) copied_bytes += fs::file_size(totals.files[i], ec);
      if ((i + 1) % MOVE_PROGRESS_EVERY == 0 || i + 1 == totals.files.size())
        send({{"status", "progress"},
              {"copied_files", i + 1},
              {"copied_bytes", copied_bytes},
              {"total_files", totals.files.size()},
              {"total_bytes", totals.bytes},
              {"current_file", relative.string()}});
    }
    for (auto it = fs::recursive_directory_iterator(old_folder); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink() && it->is_directory()) fs::create_directories(new_folder / it->path().lexically_relative(old_folder));
  } catch (const std::exception& e) {
    control_log()->error("移动项目 {} 失败: {}", project_id, e.what());
    std::error_code ec;
    fs::remove_all(new_folder, ec);
    send(move_error(std::string("移动失败: ") + e.what()));
    return;
  }
  // The registry points at the complete copy before the old tree goes.
  if (!set_registry_path(project_id, new_folder)) {
    std::error_code ec;
    fs::remove_all(new_folder, ec);
    send(move_error(std::string("移动失败: ") + PROJECT_UNKNOWN_MESSAGE));
    return;
  }
  rebuild_port_index_logged();
  std::error_code ec;
  fs::remove_all(old_folder, ec);
  std::error_code left_ec;
  if (ec || fs::exists(old_folder, left_ec)) {
    // The registry stays on the complete copy (the old tree may be half removed); the answer
    // says what was left behind.
    const std::string reason = ec ? ec.message() : std::string("目录仍存在");
    control_log()->warn("移动项目 {} 后删除原目录 {} 失败: {}", project_id, old_folder.string(), reason);
    ordered_json done = move_done(new_folder);
    done["warning"] = "项目已移动，但原目录未能删除，请手动删除: " + old_folder.string() + "（" + reason + "）";
    send(done);
    return;
  }
  send(move_done(new_folder));
}

ordered_json port_answer(const PortAllocation& ports, const std::vector<std::string>& services) {
  ordered_json by_service = ordered_json::object();
  for (const auto& [service, port] : ports) by_service[service] = port;
  return {{"ok", true}, {"ports", by_service}, {"services", services}};
}

// The folder of a project for the port operations, or the error answer.
struct PortTarget {
  ordered_json error;
  fs::path folder;
  std::vector<std::string> services;
};

PortTarget port_target(const std::string& project_id) {
  std::optional<ordered_json> record = registry_record(project_id);
  if (!record) return {control_error(PROJECT_UNKNOWN_MESSAGE)};
  const std::string path = text_field(*record, "path");
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return {control_error(PROJECT_PATH_MISSING_MESSAGE)};
  std::vector<std::string> services = resolve_project_required_services(path);
  if (services.empty()) return {control_error("无法确定项目所需服务，尚未生成可分配端口的项目元数据")};
  return {nullptr, path, services};
}

}  // namespace

bool project_has_live_work(const std::string& project_id) {
  std::optional<std::string> status = orchestrator().get_project_status(project_id);
  if (status_is_live(status) || status == "paused") return true;
  for (std::string_view slot : FORCE_STOP_SLOT_TYPES)
    if (cli_task_manager().has_running_task(project_id, std::string(slot))) return true;
  return cli_task_manager().has_running_task(project_id, "product_gen");
}

std::optional<ordered_json> milestone_gate(const fs::path& project_dir) {
  std::set<std::string> passed = get_passed_domains(project_dir);
  ordered_json features = task_lists::load_features(task_lists::list_path(project_dir, task_lists::TaskList::feature));
  std::optional<ordered_json> triggered = get_triggered_milestone(project_dir, features, passed);
  if (!triggered) return std::nullopt;
  const std::string domain = text_field(*triggered, "domain");
  if (ProjectConfig(project_dir).execution_mode() == "auto") {
    mark_milestone_passed(project_dir, domain);
    return std::nullopt;
  }
  return ordered_json{{"milestone_pending", true},
                      {"triggered_milestone", {{"domain", domain}, {"name", text_field(*triggered, "name")}}}};
}

http::Task<ordered_json> pause(std::string project_id) {
  auto held = control_lock(project_id).try_lock();
  if (!held) co_return control_refusal();
  std::optional<std::string> status = orchestrator().get_project_status(project_id);
  if (status_is_live(status)) {
    orchestrator().pause_project(project_id);
    co_return current_status("paused");
  }
  co_return current_status(status.value_or("idle"));
}

http::Task<ordered_json> stop(std::string project_id) {
  auto held = control_lock(project_id).try_lock();
  if (!held) co_return control_refusal();
  bool inline_running = false;
  for (const char* slot : INLINE_CHAT_SLOTS) inline_running = inline_running || cli_task_manager().has_running_task(project_id, slot);
  std::optional<std::string> status = orchestrator().get_project_status(project_id);
  // A requirement addition (its architect, initializer or converter) leaves the run idle while
  // its agents work: without a live run the stop ends the additions alone, and says so.
  auto end_additions = [&project_id](std::string otherwise) {
    return current_status(orchestrator().stop_requirement_additions(project_id) > 0 ? std::string("stopped")
                                                                                   : std::move(otherwise));
  };
  if (!status) {
    if (inline_running)
      for (const char* slot : INLINE_CHAT_SLOTS) co_await cli_task_manager().cancel_task(project_id, slot);
    co_return end_additions("idle");
  }
  if ((*status == "stopped" || *status == "idle") && !inline_running) co_return end_additions(*status);
  co_await orchestrator().force_stop(project_id);
  co_return current_status("stopped");
}

http::Task<ordered_json> restart(std::string project_id) {
  auto held = control_lock(project_id).try_lock();
  if (!held) co_return control_refusal();
  auto read = [project_id] { return run_target(project_id, true); };
  RunTarget target = co_await http::run_blocking(read);
  if (!target.answer.is_null()) co_return target.answer;
  std::optional<std::string> status = orchestrator().get_project_status(project_id);
  if (status && *status != "stopped" && *status != "failed") co_await orchestrator().force_stop(project_id);
  orchestrator().remove_project(project_id);
  task_queue().reset_project_tasks(project_id, "dev_execution",
                                   {"failed", "pending", "running", "cancelled", "needs_attention"},
                                   "正在重启执行引擎...");
  RunStartReport report = co_await start_fitting_run(project_id, target, true);
  co_return started_answer(report);
}

http::Task<ordered_json> resume(std::string project_id) {
  auto held = control_lock(project_id).try_lock();
  if (!held) co_return control_refusal();
  if (status_is_live(orchestrator().get_project_status(project_id))) co_return current_status("running");
  if (orchestrator().resume_in_place(project_id)) {
    std::optional<std::string> reactivated = task_queue().reactivate_task(project_id, "dev_execution");
    if (reactivated) {
      auto progress = [project_id] { return orchestrator().get_project_state(project_id); };
      std::optional<ordered_json> state = co_await http::run_blocking(progress);
      if (state && state->contains("total")) {
        const double total = state->value("total", 0.0);
        const double done = state->value("done", 0.0);
        task_queue().update_task(*reactivated, {.progress = total > 0 ? done / total : 0.0,
                                                .message = "已完成 " + json_text((*state)["done"]) + "/" +
                                                           json_text((*state)["total"])});
      }
    } else {
      auto name = [project_id] {
        auto record = registry_record(project_id);
        return record ? text_field(*record, "name") : std::string();
      };
      const std::string project_name = co_await http::run_blocking(name);
      auto [entry_id, created] = orchestrator()._ensure_dev_execution_task(project_id, project_name);
      if (!entry_id.empty()) task_queue().update_task(entry_id, {.status = "running", .message = "执行中"});
    }
    ordered_json answer = current_status("running");
    if (auto task = active_dev_task(project_id)) answer["task"] = *task;
    co_return answer;
  }
  // The paused run still holds the "dev" slot (its agent has ended, its verification goes on):
  // it goes on, and no second run is started.
  if (orchestrator().resume_held_run(project_id)) {
    ordered_json answer = current_status("running");
    if (auto task = active_dev_task(project_id)) answer["task"] = *task;
    co_return answer;
  }
  auto read = [project_id] { return run_target(project_id, false); };
  RunTarget target = co_await http::run_blocking(read);
  if (!target.answer.is_null()) co_return target.answer;
  RunStartReport report = co_await start_fitting_run(project_id, target, false);
  co_return started_answer(report);
}

http::Task<ordered_json> delete_project(std::string project_id, bool delete_files) {
  // Refuse a protected folder, and a data folder that leads out of the project (the ports'
  // release reads it: ProjectFolderOutsideError, 409), before anything is stopped or removed.
  auto check = [project_id, delete_files]() -> ordered_json {
    std::optional<ordered_json> record = registry_record(project_id);
    if (!record) return nullptr;
    const std::string path = text_field(*record, "path");
    if (path.empty()) return nullptr;
    if (delete_files)
      if (auto reason = protected_folder_reason(path)) return control_error(*reason);
    (void)SystemPath::data(path, "allocated-ports.json").resolved();  // a link out: the stores' 409
    return nullptr;
  };
  ordered_json refused = co_await http::run_blocking(check);
  if (!refused.is_null()) co_return refused;
  // Nothing of the run may outlive its folder: a paused agent is stopped, not only paused.
  if (orchestrator().find_project(project_id) || project_has_live_work(project_id))
    co_await orchestrator().force_stop(project_id);
  else
    orchestrator().pause_project(project_id);
  auto remove = [project_id, delete_files]() -> ordered_json {
    ordered_json removed;
    project_data::modify_projects([&](ordered_json& projects) {
      auto it = projects.find(project_id);
      if (it == projects.end()) return false;
      removed = *it;
      projects.erase(it);
      return true;
    });
    if (removed.is_null()) return control_error(PROJECT_UNKNOWN_MESSAGE);
    orchestrator().remove_project(project_id);
    const std::string path = removed.is_object() ? text_field(removed, "path") : std::string();
    release_project_ports(project_id, path.empty() ? std::nullopt : std::optional<fs::path>(path));
    std::error_code ec;
    if (delete_files && !path.empty() && fs::exists(path, ec)) {
      fs::remove_all(path, ec);
      if (ec) control_log()->warn("删除项目目录 {} 失败: {}", path, ec.message());
    }
    return {{"ok", true}, {"deleted_files", delete_files}};
  };
  co_return co_await http::run_blocking(remove);
}

ordered_json rename(const std::string& project_id, const std::string& name) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) return control_error("项目名称不能为空");
  bool found = project_data::modify_projects([&](ordered_json& projects) {
    auto it = projects.find(project_id);
    if (it == projects.end() || !it->is_object()) return false;
    (*it)["name"] = trimmed;
    return true;
  });
  if (!found) return control_error(PROJECT_UNKNOWN_MESSAGE);
  return {{"ok", true}, {"name", trimmed}};
}

void move_stream(const std::string& project_id, const std::string& target_dir,
                 const std::function<bool(const ordered_json&)>& send) {
  std::optional<ordered_json> record = registry_record(project_id);
  if (!record) return (void)send(move_error(PROJECT_UNKNOWN_MESSAGE));
  if (project_has_live_work(project_id)) return (void)send(move_error(MOVE_WHILE_RUNNING_MESSAGE));
  const fs::path old_folder = expand_user(text_field(*record, "path")).lexically_normal();
  const fs::path parent = expand_user(target_dir).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return (void)send(move_error("目标路径不存在: " + parent.string()));
  fs::path name = old_folder.filename().empty() ? old_folder.parent_path().filename() : old_folder.filename();
  const fs::path new_folder = parent / name;
  if (!fs::exists(old_folder, ec)) {
    if (!fs::exists(new_folder, ec))
      return (void)send(move_error("原路径 " + old_folder.string() + " 和目标路径 " + new_folder.string() + " 均不存在"));
    if (!set_registry_path(project_id, new_folder)) return (void)send(move_error(PROJECT_UNKNOWN_MESSAGE));
    rebuild_port_index_logged();
    return (void)send(move_done(new_folder));
  }
  if (fs::exists(new_folder, ec)) return (void)send(move_error("目标位置已存在同名目录: " + new_folder.string()));
  // A copy into its own tree would never end.
  if (folder_is_within(parent, old_folder))
    return (void)send(move_error("目标路径位于项目目录内: " + parent.string()));
  fs::rename(old_folder, new_folder, ec);
  if (!ec) {
    if (!set_registry_path(project_id, new_folder)) {
      std::error_code back;
      fs::rename(new_folder, old_folder, back);
      return (void)send(move_error(PROJECT_UNKNOWN_MESSAGE));
    }
    rebuild_port_index_logged();
    return (void)send(move_done(new_folder));
  }
  copy_project_tree(project_id, old_folder, new_folder, send);
}

ordered_json relink(const std::string& project_id, const std::string& new_path) {
  if (!registry_record(project_id)) return control_error(PROJECT_UNKNOWN_MESSAGE);
  const fs::path folder = expand_user(new_path);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return control_error("路径不存在或不是目录: " + new_path);
  if (!set_registry_path(project_id, folder)) return control_error(PROJECT_UNKNOWN_MESSAGE);
  rebuild_port_index_logged();
  return {{"ok", true}, {"path", folder.string()}};
}

ordered_json reconcile_ports(const std::string& project_id) {
  PortTarget target = port_target(project_id);
  if (!target.error.is_null()) return target.error;
  return port_answer(reconcile_project_ports(project_id, target.folder, target.services), target.services);
}

ordered_json reallocate_ports(const std::string& project_id, const std::optional<std::map<std::string, int>>& ports) {
  PortTarget target = port_target(project_id);
  if (!target.error.is_null()) return target.error;
  try {
    PortAllocation allocation =
        reallocate_project_ports(project_id, target.folder, target.services, ports.value_or(std::map<std::string, int>{}));
    return port_answer(allocation, target.services);
  } catch (const std::invalid_argument& e) {
    return control_error(e.what());
  }
}

}  // namespace quorvanel::project_control_service
