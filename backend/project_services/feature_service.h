// backend/project_services/feature_service.h: edits of a project's feature list outside a
// development session: change a description, mark a feature complete by hand, move it to
// another milestone domain, list, delete and insert.
//
// While a development run uses the list (running, initializing or paused, or a job in the
// "dev" slot), ids never change and are not given twice: a deletion leaves the other features'
// ids as they are, and an inserted feature takes a number above every id of the list and every
// id an edit gave out or removed during runs (`.kelvory/feature-id-mark.json`,
// {"highest_id": n}, written under the list's lock; a mark that can't be read is left alone and
// the list's largest id used). The engine names the task it works on by id, so renumbering, or
// a deleted feature's id coming back, would put a running task's result onto another feature.
// While no run uses the list, a deletion or insertion numbers the list 1..n in its order.
//
// Features are found by an integer `id` equal to the one asked for. Every edit is one
// read-modify-write of the list under its lock (task_lists::modify_list, written atomically),
// so an edit and the engine's own writes never lose each other's changes; a damaged list is
// never written (TaskListDamagedError). Description changes, deletions and insertions are
// committed to the project repository (a failure is logged and ignored); a description change
// is also emitted as the project event `feature_updated`. Every refusal is {error text}.
//
// Threads: any thread but the event loop (files and git).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorvanel::feature_service {

using nlohmann::ordered_json;

ordered_json update_description(const std::string& project_id, int64_t feature_id, const std::string& description);
ordered_json mark_complete(const std::string& project_id, int64_t feature_id);
ordered_json update_milestone_domain(const std::string& project_id, int64_t feature_id, const std::string& domain);
ordered_json get_features(const std::string& project_id);
ordered_json delete_feature(const std::string& project_id, int64_t feature_id);
// `position` "before" or "after" the anchor feature.
ordered_json insert_feature(const std::string& project_id, int64_t anchor_id, const std::string& position,
                            const std::string& description);

}  // namespace quorvanel::feature_service
