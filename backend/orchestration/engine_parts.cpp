#include "backend/orchestration/engine_parts.h"

#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

auto engine_parts_log() {
  static auto logger = get_logger("engine_parts");
  return logger;
}

std::string not_built_text(const std::string& what) { return what + " " + ENGINE_PART_NOT_BUILT; }

}  // namespace

ordered_json not_built_gate_result(const std::string& name, const std::string& what) {
  std::string issue = not_built_text(what);
  ordered_json check;
  check["name"] = name;
  check["passed"] = false;
  check["issues"] = ordered_json::array({issue});
  check["severity"] = "error";
  check["details"] = ordered_json{{"not_built", true}};
  ordered_json result;
  result["passed"] = false;
  result["checks"] = ordered_json::array({check});
  result["all_issues"] = ordered_json::array({"[" + name + "] " + issue});
  result["failed_diagnostics"] =
      ordered_json::array({ordered_json{{"name", name}, {"issues", check["issues"]}, {"details", check["details"]}}});
  return result;
}

http::Task<ordered_json> StageGateStandIn::verify_after_initializer(std::filesystem::path) {
  co_return not_built_gate_result("After initializer", "the stage gate");
}
ordered_json StageGateStandIn::verify_after_coder(const std::filesystem::path&, const ordered_json&) {
  return not_built_gate_result("After coder", "the stage gate");
}
ordered_json StageGateStandIn::verify_before_milestone(const std::filesystem::path&, const ordered_json&) {
  return not_built_gate_result("Before milestone", "the stage gate");
}
ordered_json StageGateStandIn::verify_after_runtime(const std::filesystem::path&) {
  return not_built_gate_result("After runtime", "the stage gate");
}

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
