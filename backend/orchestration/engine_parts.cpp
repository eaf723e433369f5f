/*
 * Adapts a stage gate to the engine's interface: each method forwards to the shared gate and
 * passes its result through engine_gate_json, so all four answers have one JSON form. The
 * constructor replaces a null gate with a default one, which is why the methods use gate_
 * unchecked.
 */
#include "backend/orchestration/engine_parts.h"

#include "backend/orchestration/verification/stage_gate.h"

namespace quorvanel {

using nlohmann::ordered_json;

// The diagnostics are set after to_json, so they replace a key of that name there.
ordered_json engine_gate_json(const GateResult& result) {
  ordered_json out = result.to_json();
  out["failed_diagnostics"] = result.failed_diagnostics();
  return out;
}

// ---- StageGatePart ----

StageGatePart::StageGatePart(std::shared_ptr<const StageGate> gate)
    : gate_(gate ? std::move(gate) : std::make_shared<const StageGate>()) {}

// The path is taken by value because the coroutine can outlive the caller's argument while
// suspended.
http::Task<ordered_json> StageGatePart::verify_after_initializer(std::filesystem::path project_dir) {
  GateResult result = co_await gate_->verify_after_initializer_async(std::move(project_dir));
  co_return engine_gate_json(result);
}
ordered_json StageGatePart::verify_after_coder(const std::filesystem::path& project_dir, const ordered_json& task) {
  return engine_gate_json(gate_->verify_after_coder(project_dir, task));
}
ordered_json StageGatePart::verify_before_milestone(const std::filesystem::path& project_dir,
                                                    const ordered_json& milestone) {
  return engine_gate_json(gate_->verify_before_milestone(project_dir, milestone));
}
ordered_json StageGatePart::verify_after_runtime(const std::filesystem::path& project_dir) {
  return engine_gate_json(gate_->verify_after_runtime(project_dir));
}

}  // namespace quorvanel
