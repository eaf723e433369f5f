// tests/backend/orchestration/engine_test_util.h: what the engine tests share: the Messages
// API answer of the evaluator's model, and an engine with the real stage gate (short command
// limits) and the evaluator on a loopback Messages server.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/verification/evaluator.h"
#include "backend/orchestration/verification/stage_gate.h"

namespace qvtest {

// The answer of the evaluator's model holding `verdict` in a fenced JSON block.
inline std::string evaluator_verdict_answer(const nlohmann::ordered_json& verdict) {
  return nlohmann::ordered_json({{"id", "msg_1"},
                                 {"model", quorvanel::kEvaluatorModel},
                                 {"content", {{{"type", "text"}, {"text", "```json\n" + verdict.dump() + "\n```"}}}},
                                 {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}})
      .dump();
}

// The evaluator of the engine, asking the Messages server at `messages_url` and never waiting
// between its retries.
inline std::shared_ptr<quorvanel::IndependentEvaluatorApi> loopback_evaluator(const std::string& messages_url) {
  quorvanel::EvaluatorOptions evaluator;
  evaluator.api_key = "sk-test";
  evaluator.base_url = messages_url;
  evaluator.wait = [](std::chrono::milliseconds) {};
  return std::shared_ptr<quorvanel::IndependentEvaluatorApi>(
      quorvanel::make_engine_evaluator(std::make_shared<quorvanel::IndependentEvaluator>(evaluator)));
}

// An engine with the real stage gate (30 s command limits) and the loopback evaluator.
inline std::unique_ptr<quorvanel::Orchestrator> make_test_engine(const std::string& messages_url) {
  quorvanel::StageGateOptions gate;
  gate.commands = {.runnable = std::chrono::seconds(30), .verification = std::chrono::seconds(30),
                   .kill_grace = std::chrono::seconds(1)};
  quorvanel::OrchestratorOptions options;
  options.stage_gate =
      std::make_shared<quorvanel::StageGatePart>(std::make_shared<quorvanel::StageGate>(gate));
  options.independent_evaluator = loopback_evaluator(messages_url);
  return std::make_unique<quorvanel::Orchestrator>(std::move(options));
}

}  // namespace qvtest
