// tests/backend/orchestration/given_engine_parts.h: a stage gate and a contract registry that
// answer what the test gives them, for the engine tests that run the initializer's checks.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "backend/http/task.h"
#include "backend/orchestration/engine_parts.h"

namespace qvtest {

struct GivenGate : quorvanel::StageGateApi {
  using ordered_json = nlohmann::ordered_json;
  explicit GivenGate(ordered_json answer) : answer(std::move(answer)) {}
  quorvanel::http::Task<ordered_json> verify_after_initializer(std::filesystem::path) override { co_return answer; }
  ordered_json verify_after_coder(const std::filesystem::path&, const ordered_json&) override { return answer; }
  ordered_json verify_before_milestone(const std::filesystem::path&, const ordered_json&) override { return answer; }
  ordered_json verify_after_runtime(const std::filesystem::path&) override { return answer; }
  ordered_json answer;
};

struct GivenContracts : quorvanel::ContractRegistryApi {
  explicit GivenContracts(std::map<std::string, nlohmann::ordered_json> answer) : answer(std::move(answer)) {}
  std::map<std::string, nlohmann::ordered_json> validate_after_skill(const std::filesystem::path&,
                                                                     const std::string&) override {
    return answer;
  }
  std::map<std::string, nlohmann::ordered_json> answer;
};

}  // namespace qvtest
