#include "backend/orchestration/engine_parts.h"

#include "backend/orchestration/verification/stage_gate.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

auto engine_parts_log() {
  static auto logger = get_logger("engine_parts");
  return logger;
}

std::string not_built_text(const std::string& what) { return what + " " + ENGINE_PART_NOT_BUILT; }

// The gate's result in the engine's form.
ordered_json engine_gate_json(const GateResult& result) {
  ordered_json out = result.to_json();
  out["failed_diagnostics"] = result.failed_diagnostics();
  return out;
}

}  // namespace

// ---- StageGatePart ----

StageGatePart::StageGatePart(std::shared_ptr<const StageGate> gate)
    : gate_(gate ? std::move(gate) : std::make_shared<const StageGate>()) {}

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

// ---- The stand-ins ----

std::map<std::string, ordered_json> ContractRegistryStandIn::validate_after_skill(const std::filesystem::path&,
                                                                                 const std::string& skill) {
  ordered_json violation;
  violation["rule_id"] = "NOT_BUILT";
  violation["severity"] = "error";
  violation["message"] = not_built_text("the output contracts of " + skill);
  violation["location"] = "";
  ordered_json result;
  result["passed"] = false;
  result["errors"] = ordered_json::array({violation});
  result["warnings"] = ordered_json::array();
  return {{"feature-list.json", result}};
}

ordered_json IndependentEvaluatorStandIn::evaluate_feature(const std::filesystem::path&, const ordered_json&,
                                                           const std::string&) {
  return ordered_json{{"passed", false},
                      {"score", 0},
                      {"issues", ordered_json::array({not_built_text("the independent evaluator")})},
                      {"suggestions", ordered_json::array()},
                      {"details", ordered_json{{"not_built", true}}},
                      {"fix_actions", ordered_json::array()},
                      {"issue_codes", ordered_json::array({"evaluator_not_built"})}};
}

ordered_json IndependentEvaluatorStandIn::evaluate_milestone(const std::filesystem::path& project_dir,
                                                             const ordered_json& milestone, const ordered_json&,
                                                             const ordered_json&, const std::string& project_id) {
  return evaluate_feature(project_dir, milestone, project_id);
}

bool ContainerMonitorStandIn::start_monitoring(const std::string& project_id, const std::filesystem::path&,
                                               std::function<void(const ordered_json&)>) {
  engine_parts_log()->warn("the container health monitor {} (project {})", ENGINE_PART_NOT_BUILT, project_id);
  return false;
}

void ContainerMonitorStandIn::stop_monitoring(const std::string&) {}

}  // namespace quorvanel
