// backend/runtime_routes/runtime_dependency_install_routes.h: installing a missing
// dependency of a runtime kind as a task-box task ("runtime_install") with
// steps, progress, a detail panel, install logs and cancellation.
//
//   POST /api/runtime/providers/{kind}/install {dependency_id, project_id?,
//   project_name?}
//        read + operate   {success, message, fallback_url, fallback_mode, task}
//
// The kind's own install plans come first: the requested dependency with its
// prerequisites as a tree, or, for "__missing__" / "__all_missing__", every
// automatically installable dependency the provider's capability check reports
// missing. Each plan command runs on a thread of its own through the runtime
// installer (its child group ends on cancel); the provider's capability check
// is run again afterwards, and a dependency it still reports missing ends the
// task "needs_attention". A dependency only the desktop dependency installer
// knows runs as that installer's job (started on a worker thread), which a
// follower polls into the task every 2 s (steps, progress, the job's snapshot
// and logs, the panel with the job id) and ends by the job's end and, for a
// completed job, the provider's re-check; without a provider to ask, or
// without its answer, nothing proves the install and the task needs
// attention. Until the job's id is in the task's detail a cancel through the
// task box reaches the job through the handler registered under the task id
// (it cancels the job as soon as it started); from then on the task box
// cancels the job by that id. Neither way having a plan answers 404
// "未找到依赖 '{dependency_id}' 的安装计划" before any task exists.
//
// Threads: the route, the runs and the task-box work on the event loop; plan
// commands on threads of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/router.h"
#include "backend/http/task.h"
#include "backend/runtime/runtime_installer.h"

namespace quorvanel::runtime_dependency_install {

http::Router router();

// Install log entries of a kind-plan run kept in the task, at most.
inline constexpr size_t KIND_INSTALL_LOG_LIMIT = 120;

// The label of a batch install of the kind ("Android 缺失依赖", ..., "{kind}
// 缺失依赖").
std::string missing_batch_label(std::string_view kind);

using AfterInstall = std::function<http::Task<void>()>;
// Whether the dependency is installed already; a throwing test counts as "no".
using InstalledTest =
    std::function<http::Task<bool>(std::string dependency_id)>;

// (loop) Installs one dependency after its prerequisites. `visiting` holds the
// ids under visit in order (cycle detection), `done` what this request has
// finished; plan commands and checks run off the loop. Throws
// runtime_install::InstallCancelledError when cancelled.
http::Task<runtime_install::InstallResult> install_runtime_plan_tree(
    std::string dependency_id,
    const std::map<std::string, runtime_install::InstallPlan> &plans,
    std::shared_ptr<runtime_install::RuntimeInstaller> installer,
    std::vector<std::string> &visiting, std::set<std::string> &done,
    AfterInstall after_install = {}, InstalledTest is_installed = {});

} // namespace quorvanel::runtime_dependency_install
