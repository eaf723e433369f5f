// backend/runtime/runtime_step_executor.h: runs the runtime verification steps that the plan
// marks runnable, for one feature or a whole project, and records what happened.
//
// Steps that need no device run the host's build or test check; physical steps only check
// that their device can be leased (nothing is flashed here); every other step starts a
// provider session on its target and reads its health. A step whose target waits for the
// user is re-planned every poll until the target changes or the wait runs out; a wait that
// runs out files one runtime issue (a rerun finds it open and files none more). Every run is
// appended to `.kelvory/runtime/step-execution.json`, every step event to `step-logs.jsonl`
// (set aside as `step-logs.jsonl.1` when it grows past its limit), and, when persisting, the
// results are merged into the feature list, where a failed step takes back a completed
// feature.
//
// A step that did not run is never "passed": steps of types the host does not run stay
// "scheduled", and a host check that is not wired in or did not apply is "skipped"; a
// feature's `verification_status` is "passed" only when all its results passed.
//
// Threads: execute_runtime_steps on the event loop; runs of one project take turns (one loop
// mutex per project), and the files are read and written on the worker pool under their
// locks. load_step_execution and load_step_logs block (worker pool).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime/runtime_verification_plan.h"

namespace quorvanel {

// The host checks of steps that need no device, filled at start-up with the stage gate's
// build and test checks. Each returns the check's result as an object: `name`, `passed`,
// `issues`, `severity`, and `details` (with `skipped` when the check did not apply). Called
// on a worker thread. An empty function leaves its steps "skipped".
struct RuntimeHostChecks {
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir)> build;
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir)> test;
};

// Called with {"type": "runtime_target_waiting", "data": ...} while a step waits for the user.
using RuntimeStepEventCallback = std::function<void(const nlohmann::ordered_json& event)>;

struct RuntimeStepOptions {
  RuntimeResolverOptions resolver;
  // The step log is set aside once it reaches this size.
  std::size_t log_limit_bytes = 5 * 1024 * 1024;
};

// {status, plan, run}. Errors of planning, of writing the files or of the merge reach the
// caller; errors of a step become its result.
http::Task<nlohmann::ordered_json> execute_runtime_steps(std::string project_path, std::string project_id,
                                                         std::optional<std::string> feature_id = std::nullopt,
                                                         RuntimeStepEventCallback on_event = {}, bool persist = true,
                                                         RuntimeStepOptions options = {});
// The same, persisting and without a callback: steps pending before run now when their
// environment became ready.
http::Task<nlohmann::ordered_json> rerun_pending_runtime_steps(std::string project_path, std::string project_id,
                                                               std::optional<std::string> feature_id = std::nullopt,
                                                               RuntimeStepOptions options = {});

// The execution file, or {status: "idle", runs: []} when missing, unreadable or not an object.
nlohmann::ordered_json load_step_execution(const std::filesystem::path& project_path);
// The parsed objects of the last max(1, tail) lines of the step log (lines that do not parse
// are skipped); [] when there is none.
nlohmann::ordered_json load_step_logs(const std::filesystem::path& project_path, int tail = 200);

}  // namespace quorvanel
