// backend/project_services/project_control_service.h: what a user does to a whole project from
// outside its run: pause, stop, restart and resume development, delete, rename, move (a
// progress stream), relink, and align or reallocate its service ports.
//
// Pause, stop, restart and resume of one project exclude each other through the project's
// control lock (a second call while one runs is refused with "操作进行中，请稍后", never
// queued); restart and resume apply the milestone gate. Stop also ends a requirement
// addition of the project (its architect, initializer or converter), which leaves the run
// idle while it works, and answers "stopped". Delete force-stops the project's run
// first (nothing of it outlives its folder) and never removes the root, the home folder, the
// projects folder or the data folder. Move is refused while any run, slot or paused run of the
// project is live, and into its own tree; after a copy the registry points at the new copy
// first, then the old tree goes (a failure there is only a warning). Registry changes are
// read-modify-writes under the registry lock (project_data::modify_projects).
//
// Threads: pause, stop, restart, resume and delete on the event loop (their file work on the
// pool); the others block (the pool, or the stream's own thread).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel::project_control_service {

using nlohmann::ordered_json;

inline constexpr const char* CONTROL_BUSY_MESSAGE = "操作进行中，请稍后";
inline constexpr const char* MOVE_WHILE_RUNNING_MESSAGE = "项目正在运行中，请先停止项目再移动";
// Move progress is sent after every this many files (and after the last).
inline constexpr size_t MOVE_PROGRESS_EVERY = 20;

http::Task<ordered_json> pause(std::string project_id);
http::Task<ordered_json> stop(std::string project_id);
http::Task<ordered_json> restart(std::string project_id);
http::Task<ordered_json> resume(std::string project_id);
http::Task<ordered_json> delete_project(std::string project_id, bool delete_files);

ordered_json rename(const std::string& project_id, const std::string& name);
// Sends each message of the move to `send` (false: the client left; the move goes on to its
// end all the same, nothing half-done is left for a vanished reader). A copy across volumes
// whose old folder cannot be removed afterwards keeps the registry on the copy and ends with
// "done" and a `warning` naming the old folder left behind.
void move_stream(const std::string& project_id, const std::string& target_dir,
                 const std::function<bool(const ordered_json&)>& send);
ordered_json relink(const std::string& project_id, const std::string& new_path);
ordered_json reconcile_ports(const std::string& project_id);
ordered_json reallocate_ports(const std::string& project_id, const std::optional<std::map<std::string, int>>& ports);

// The milestone gate of restart and resume on the project folder: nullopt to go on (a
// triggered milestone in execution mode "auto" is marked passed), else the milestone-pending
// answer. Blocking.
std::optional<ordered_json> milestone_gate(const std::filesystem::path& project_dir);

// Whether any run, paused run or CLI slot of the project is live (the engine's status
// initializing, running or paused, or a running slot of the development, test, issue-fix,
// inline chat or product conversion types). Any thread.
bool project_has_live_work(const std::string& project_id);

}  // namespace quorvanel::project_control_service
