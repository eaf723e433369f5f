// backend/orchestration/verification/contracts.h: the file contracts: the shape of the JSON
// documents the agent skills hand on (the feature list, the project description) and of a
// stored test-run record, checked rule by rule.
//
// Each violation carries a rule id, a severity ("error" or "warning"), a message and, where it
// is about one place in the document, a location. A result passes when no violation is an
// error. The file contracts never throw: an unreadable file, a file that is not JSON and a null
// met where a rule reads into it become violations. The test-run contract checks a record in
// memory and throws std::invalid_argument for a record, summary or entry that is no object.
//
// Threads: any thread (the contracts hold only constant tables; file reads block).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/orchestration/engine_parts.h"

namespace quorvanel {

class TestReportContractCheck;

struct ContractViolation {
  std::string rule_id;
  std::string severity;  // "error" or "warning"
  std::string message;
  std::optional<std::string> location;

  nlohmann::ordered_json to_json() const;
};

struct ContractResult {
  bool passed = true;
  std::vector<ContractViolation> violations;

  std::vector<ContractViolation> errors() const;
  std::vector<ContractViolation> warnings() const;
  // {passed, errors: [...], warnings: [...]}, each violation {rule_id, severity, message, location}.
  nlohmann::ordered_json to_json() const;
  // A result whose `passed` follows its violations.
  static ContractResult of(std::vector<ContractViolation> violations);
};

class ContractValidator {
 public:
  virtual ~ContractValidator() = default;
  // The base refuses: std::logic_error.
  virtual ContractResult validate(const nlohmann::ordered_json& input) const;
};

class FeatureListContract : public ContractValidator {
 public:
  // `input`: the path of the feature-list file, as a JSON text.
  ContractResult validate(const nlohmann::ordered_json& input) const override;
  ContractResult validate_file(const std::filesystem::path& feature_list_path) const;
  // Whether the dependency graph of the features holds a cycle (an explicit stack: chains of
  // any length).
  static bool _has_circular_dependency(const nlohmann::ordered_json& features);
};

class ProjectMetaContract : public ContractValidator {
 public:
  ContractResult validate(const nlohmann::ordered_json& input) const override;
  ContractResult validate_file(const std::filesystem::path& project_meta_path) const;
};

class TestReportContract : public ContractValidator {
 public:
  // `input`: the test-run record itself.
  ContractResult validate(const nlohmann::ordered_json& test_run) const override;
};

class ContractRegistry : public ContractRegistryApi {
 public:
  ContractRegistry();

  // File name -> contract ("feature-list.json", "project-meta.json").
  const std::map<std::string, std::shared_ptr<const ContractValidator>>& contracts() const { return contracts_; }
  // The output files of a skill, in order (none for a skill that is not known).
  static std::vector<std::string> skill_outputs(const std::string& skill_name);

  // By the path's last component; a name without a contract passes and the file is not read.
  ContractResult validate_file(const std::filesystem::path& file_path) const;
  // For each output file of the skill that exists in `.kelvory`, in the skill's order.
  std::vector<std::pair<std::string, ContractResult>> validate_after_skill_results(
      const std::filesystem::path& project_path, const std::string& skill_name) const;
  // The same, as the engine reads it (file name -> ContractResult::to_json()).
  std::map<std::string, nlohmann::ordered_json> validate_after_skill(const std::filesystem::path& project_path,
                                                                     const std::string& skill_name) override;

 private:
  std::map<std::string, std::shared_ptr<const ContractValidator>> contracts_;
};

// The test-run contract in the form the test reporter calls (install it with
// set_test_report_contract at start-up).
std::shared_ptr<const TestReportContractCheck> make_test_report_contract_check();

}  // namespace quorvanel
