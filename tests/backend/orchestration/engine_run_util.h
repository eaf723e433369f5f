// tests/backend/orchestration/engine_run_util.h: what the engine-run tests share: verifier
// parts that answer what the test gives them (given_engine_parts.h), an event log of one
// project's run, and the agent runner of a coding session that drives the fake agent.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/agents/cli_runner.h"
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

// The runner of a coding session on the fake agent, in the session's "dev" slot (so pause, resume
// and stop reach it), its events handed to the session, with short waits for a test.
inline std::shared_ptr<quorvanel::CLIAgentRunner> session_coder_runner(const quorvanel::SessionContext& ctx) {
  using namespace std::chrono_literals;
  auto runner = std::make_shared<quorvanel::CLIAgentRunner>(
      ctx.project_dir,
      [ctx](const quorvanel::RunnerEvent& e) { ctx.on_event(nlohmann::ordered_json{{"type", e.type}, {"data", e.data}}); },
      ctx.should_stop, ctx.state, "coder");
  runner->timings.resume_wait_slice = 100ms;
  runner->timings.watchdog_interval = 100ms;
  runner->timings.drain_after_exit = 300ms;
  ctx.set_runner(runner);
  return runner;
}

}  // namespace qvtest
