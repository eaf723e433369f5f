// backend/orchestration/engine_parts.h: the verifiers the development engine holds, each
// behind a small interface, so that a test can hand the engine its own.
//
// The stage gate, the output contracts, the AI evaluator and the container health monitor
// are handed to the engine when it is made (OrchestratorOptions); one left out is the real
// one (the stage gate through StageGatePart, the contract registry, the independent evaluator,
// the process-wide container monitor). Results are plain JSON in the forms the engine reads:
//   gate result     {passed, checks: [{name, passed, status, issues, severity, details}],
//                    all_issues, not_run, failed_diagnostics: [{name, issues, details}]}
//   contract result {passed, errors: [{rule_id, severity, message, location}], warnings}
//   evaluation      {passed, score, issues, suggestions, details, fix_actions, issue_codes}
//
// Threads: the gate's verify_after_initializer is awaited on the event loop; every other
// call blocks (any thread but the event loop).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

// The failure of a run whose engine was made without a part it needs (a test's options).
inline constexpr const char* ENGINE_PART_NOT_BUILT = "is not built: nothing was verified";

class StageGateApi {
 public:
  virtual ~StageGateApi() = default;
  virtual http::Task<nlohmann::ordered_json> verify_after_initializer(std::filesystem::path project_dir) = 0;
  virtual nlohmann::ordered_json verify_after_coder(const std::filesystem::path& project_dir,
                                                    const nlohmann::ordered_json& task) = 0;
  virtual nlohmann::ordered_json verify_before_milestone(const std::filesystem::path& project_dir,
                                                         const nlohmann::ordered_json& milestone) = 0;
  virtual nlohmann::ordered_json verify_after_runtime(const std::filesystem::path& project_dir) = 0;
};

class ContractRegistryApi {
 public:
  virtual ~ContractRegistryApi() = default;
  // File name -> contract result, for the contracts of the skill.
  virtual std::map<std::string, nlohmann::ordered_json> validate_after_skill(
      const std::filesystem::path& project_dir, const std::string& skill) = 0;
};

class IndependentEvaluatorApi {
 public:
  virtual ~IndependentEvaluatorApi() = default;
  virtual nlohmann::ordered_json evaluate_feature(const std::filesystem::path& project_dir,
                                                  const nlohmann::ordered_json& task, const std::string& project_id) = 0;
  virtual nlohmann::ordered_json evaluate_milestone(const std::filesystem::path& project_dir,
                                                    const nlohmann::ordered_json& milestone,
                                                    const nlohmann::ordered_json& completed,
                                                    const nlohmann::ordered_json& failed,
                                                    const std::string& project_id) = 0;
};

class ContainerMonitorApi {
 public:
  virtual ~ContainerMonitorApi() = default;
  // Answers whether a monitor now runs for the project.
  virtual bool start_monitoring(const std::string& project_id, const std::filesystem::path& project_dir,
                                std::function<void(const nlohmann::ordered_json& event)> on_event) = 0;
  virtual void stop_monitoring(const std::string& project_id) = 0;
};

class StageGate;
struct GateResult;

// A gate result of the stage gate's kind in the engine's form (above).
nlohmann::ordered_json engine_gate_json(const GateResult& result);

// The stage gate as the engine's gate: the verification after the initializer runs on the
// worker pool, the others block as the gate's do (and refuse the event loop).
class StageGatePart : public StageGateApi {
 public:
  // Null: a stage gate with its defaults.
  explicit StageGatePart(std::shared_ptr<const StageGate> gate = nullptr);

  http::Task<nlohmann::ordered_json> verify_after_initializer(std::filesystem::path project_dir) override;
  nlohmann::ordered_json verify_after_coder(const std::filesystem::path& project_dir,
                                            const nlohmann::ordered_json& task) override;
  nlohmann::ordered_json verify_before_milestone(const std::filesystem::path& project_dir,
                                                 const nlohmann::ordered_json& milestone) override;
  nlohmann::ordered_json verify_after_runtime(const std::filesystem::path& project_dir) override;

 private:
  std::shared_ptr<const StageGate> gate_;
};

}  // namespace quorvanel
