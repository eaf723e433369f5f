// tests/backend/orchestration/engine_run_util.h: what the engine-run tests share: verifier
// parts that answer what the test gives them (given_engine_parts.h), and an event log of one
// project's run.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/orchestrator.h"
#include "tests/backend/orchestration/given_engine_parts.h"

namespace qvtest {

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
