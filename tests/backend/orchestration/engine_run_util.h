// tests/backend/orchestration/engine_run_util.h: what the engine-run tests share: verifier
// parts that answer what the test gives them, and an event log of one project's run.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/orchestrator.h"

namespace qvtest {

// An initializer gate and contract registry that answer what the test gives them.
struct GivenGate : quorvanel::StageGateApi {
  explicit GivenGate(nlohmann::ordered_json answer) : answer(std::move(answer)) {}
  quorvanel::http::Task<nlohmann::ordered_json> verify_after_initializer(std::filesystem::path) override {
    co_return answer;
  }
  nlohmann::ordered_json verify_after_coder(const std::filesystem::path&, const nlohmann::ordered_json&) override {
    return answer;
  }
  nlohmann::ordered_json verify_before_milestone(const std::filesystem::path&, const nlohmann::ordered_json&) override {
    return answer;
  }
  nlohmann::ordered_json verify_after_runtime(const std::filesystem::path&) override { return answer; }
  nlohmann::ordered_json answer;
};
struct GivenContracts : quorvanel::ContractRegistryApi {
  explicit GivenContracts(std::map<std::string, nlohmann::ordered_json> answer) : answer(std::move(answer)) {}
  std::map<std::string, nlohmann::ordered_json> validate_after_skill(const std::filesystem::path&,
                                                                     const std::string&) override {
    return answer;
  }
  std::map<std::string, nlohmann::ordered_json> answer;
};

// Every event the engine emits for one project, from any thread.
class DevEventLog {
 public:
  DevEventLog(quorvanel::Orchestrator& engine, const std::string& project_id)
      : registration_(engine.listener_context(project_id, [this](const nlohmann::ordered_json& e) {
          std::lock_guard lock(mu_);
          events_.push_back(e);
        })) {}
  std::vector<nlohmann::ordered_json> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> of_type(const std::string& type) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events())
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> events_;
  quorvanel::EventBus::ListenerRegistration registration_;
};

}  // namespace qvtest
