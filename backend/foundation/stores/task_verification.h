// backend/foundation/stores/task_verification.h: the default verification fields of task records: the
// runtime kinds a project has, the default verification steps of each kind, and the matrix
// a new task gets from its description.
//
// A `VerificationStep` is {`id`, `type`, `level` ("required" or "optional"), `target_policy`
// ("no_device", "simulator", "simulator_preferred" or "physical_required"), and for device
// capability steps `capabilities` (lower case, sorted)}; a task's `verification_matrix` maps
// runtime kinds (android, ios, harmony, embedded-qemu, embedded-board, hardware, fpga-sim,
// fpga-board, docker, or a kind the project meta names) to lists of them.
//
// Threads: any thread; _load_runtime_profile and _ensure_feature_verification_fields read a
// file, so not the event loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvanel::task_verification {

// `.kelvory/product/runtime-profile.json` of the project: an object; {} when the file is
// missing, unreadable or not an object. Fields used: `platforms`, `runtimes`, `hardware`
// (an object of flags), `capabilities`.
nlohmann::ordered_json _load_runtime_profile(const std::filesystem::path& project_dir);

// The project's runtime kinds, without repeats, in ascending order: the `kind` of each
// `runtime_targets` entry of the meta, plus the kinds its platforms (meta and profile), the
// profile's runtimes and hardware flags and the meta's `runtime_services` imply.
std::vector<std::string> _runtime_kinds_from_meta(const nlohmann::ordered_json& meta,
                                                  const nlohmann::ordered_json& profile);

// The profile's non-empty `capabilities`, in lower case.
std::set<std::string> runtime_capabilities(const nlohmann::ordered_json& profile);

// The default steps of one runtime kind; the physical capability steps of android, ios and
// harmony come only with a non-empty capability set; any other kind gets one optional
// "<kind>_smoke" step.
nlohmann::ordered_json _verification_steps_for_kind(const std::string& kind, const std::set<std::string>& capabilities);

// Fills, in place and in list order, the verification fields of every task object of
// `tasks`: `verification_status` "pending" and `verification_results` [] where absent, and a
// `verification_matrix` for each task that has none (or an empty one): the project's kinds
// (from `meta`, nothing counting as {}, and the project's runtime profile), narrowed by the
// task's description unless its category is test or e2e, each with its default steps.
void _ensure_feature_verification_fields(nlohmann::ordered_json& tasks, const std::filesystem::path& project_dir,
                                         const std::optional<nlohmann::ordered_json>& meta);

}  // namespace quorvanel::task_verification
