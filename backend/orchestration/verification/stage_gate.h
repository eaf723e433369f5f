// backend/orchestration/verification/stage_gate.h: the stage gate, the platform-side check of a
// project at four points of its development run: after the initializer, after each coded
// feature, before a milestone and after its runtime starts. It reads project files and runs
// local commands only; it never calls an AI provider.
//
// Within an entry check the checks run one after another, each whatever the earlier ones
// gave. A gate passes when every blocking check passed; a failed warning check shows in
// all_issues without deciding. Checks that did not apply are listed by GateResult::not_run()
// and must be shown as not run, never as passed. A gate that would run no check at all (a
// milestone without smoke tests) says so with a failed warning check.
//
// A gate holds only the docker program found at construction (and its limits), so any
// number of gates are interchangeable and several may run on one project at once.
//
// Threads: the blocking operations on any thread but the event loop (they refuse the loop
// thread); the *_async forms on the event loop, which they leave free by running the
// blocking operation on the worker pool.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "backend/http/task.h"
#include "backend/orchestration/verification/check_result.h"
#include "backend/orchestration/verification/command_checks.h"
#include "backend/orchestration/verification/runtime_checks.h"
#include "backend/orchestration/verification/scope_check.h"
#include "backend/orchestration/verification/security_scan.h"

namespace quorvanel {

struct StageGateOptions {
  CommandCheckLimits commands;
  ScopeCheckOptions scope;
  SecurityScanLimits scan;
  // The readiness, docker and smoke checks (its docker program is the gate's).
  RuntimeCheckOptions runtime;
};

class StageGate {
 public:
  // The docker program: what _find_docker_executable finds, else "docker".
  StageGate();
  explicit StageGate(StageGateOptions options);

  const std::string& docker_path() const { return docker_; }

  // The ten checks of a newly initialized project.
  GateResult verify_after_initializer(const std::filesystem::path& project_dir) const;
  // The seven checks after a coded feature, and the scope check when the feature carries a
  // non-empty `exec_contract`.
  GateResult verify_after_coder(const std::filesystem::path& project_dir, const nlohmann::ordered_json& feature) const;
  // The readiness, smoke and end-to-end checks of a milestone ({domain, name, smoke_tests}).
  GateResult verify_before_milestone(const std::filesystem::path& project_dir,
                                     const nlohmann::ordered_json& milestone) const;
  // The docker images and containers checks, then the runtime smoke tests and the checkpoint
  // URLs as warnings.
  GateResult verify_after_runtime(const std::filesystem::path& project_dir, bool needs_runtime = true) const;

  http::Task<GateResult> verify_after_initializer_async(std::filesystem::path project_dir) const;
  http::Task<GateResult> verify_after_coder_async(std::filesystem::path project_dir, nlohmann::ordered_json feature) const;
  http::Task<GateResult> verify_before_milestone_async(std::filesystem::path project_dir,
                                                       nlohmann::ordered_json milestone) const;
  http::Task<GateResult> verify_after_runtime_async(std::filesystem::path project_dir, bool needs_runtime = true) const;

  // Single checks that the runtime step executor and the service launcher call.
  CheckResult _check_build_runnable(const std::filesystem::path& project_dir) const;
  CheckResult _check_build(const std::filesystem::path& project_dir) const;
  CheckResult _check_lint(const std::filesystem::path& project_dir) const;
  CheckResult _check_test(const std::filesystem::path& project_dir) const;
  bool _is_service_ready(const std::filesystem::path& project_dir) const;

 private:
  StageGateOptions options_;
  std::string docker_;
};

}  // namespace quorvanel
