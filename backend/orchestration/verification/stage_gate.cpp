/*
 * Runs a fixed list of project checks at each of four points of a development run and folds the
 * results into one GateResult through gate_of. The verify_ methods block, so each first refuses
 * the event loop thread; each _async twin copies the gate and its arguments into a job for
 * http::run_blocking. Only the milestone gate can return early, when it has no smoke tests or what
 * they need isn't up; the others go through their whole list. The options kept from construction
 * carry the limits and the docker program handed to the checks.
 */
#include "backend/orchestration/verification/stage_gate.h"

#include <stdexcept>

#include "backend/foundation/stores/project_meta.h"
#include "backend/orchestration/verification/drift_checks.h"
#include "backend/orchestration/verification/project_file_checks.h"
#include "backend/orchestration/verification/runtime_checks.h"
#include "backend/runtime/docker_lookup.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// what is the method name for the message. A logic_error marks a caller's mistake: a blocking
// check on the loop thread would hold up everything else that runs there.
void refuse_loop_thread(const char* what) {
  if (http::on_loop_thread())
    throw std::logic_error(std::string("StageGate::") + what + " blocks: call it off the event loop (the _async form)");
}

// These two groups decide which readiness test a milestone needs; a type in neither group asks for
// none.
bool is_web_smoke(const std::string& type) { return type == "api" || type == "frontend"; }
bool is_device_smoke(const std::string& type) { return type == "serial" || type == "adb_shell" || type == "sim_result"; }

}  // namespace

StageGate::StageGate() : StageGate(StageGateOptions{}) {}

// The lookup fills docker_ first, then the body makes docker_ and options_.runtime.docker agree. A
// program given in the options wins over the one found, so docker_path() names the same program
// that the runtime checks receive.
StageGate::StageGate(StageGateOptions options)
    : options_(std::move(options)), docker_(_find_docker_executable().value_or("docker")) {
  if (options_.runtime.docker.empty()) options_.runtime.docker = docker_;
  else docker_ = options_.runtime.docker;
}

GateResult StageGate::verify_after_initializer(const fs::path& project_dir) const {
  refuse_loop_thread("verify_after_initializer");
  std::vector<CheckResult> checks;
  checks.push_back(check_project_meta_file(project_dir));
  checks.push_back(check_feature_list_file(project_dir));
  checks.push_back(check_port_consistency(project_dir));
  checks.push_back(check_runtime_service_drift(project_dir));
  checks.push_back(check_compose_port_semantics(project_dir));
  checks.push_back(check_milestone1_scope(project_dir));
  checks.push_back(check_dependency_files(project_dir));
  // Goes through the member so that this gate's command limits apply.
  checks.push_back(_check_build_runnable(project_dir));
  checks.push_back(check_gitignore(project_dir));
  checks.push_back(check_sensitive_files(project_dir));
  return gate_of(std::move(checks));
}

GateResult StageGate::verify_after_coder(const fs::path& project_dir, const ordered_json& feature) const {
  refuse_loop_thread("verify_after_coder");
  std::vector<CheckResult> checks;
  checks.push_back(_check_build(project_dir));
  checks.push_back(_check_lint(project_dir));
  checks.push_back(_check_test(project_dir));
  checks.push_back(check_runtime_service_drift(project_dir));
  checks.push_back(check_compose_port_semantics(project_dir));
  checks.push_back(check_security_patterns(project_dir, options_.scan));
  checks.push_back(check_compose_consistency(project_dir, feature));
  // A feature that isn't an object, or whose contract is absent, null, {} or [], adds no scope
  // check: {"exec_contract": {}} gives seven results, a filled contract eight. The comparison with
  // end() has to come before it is dereferenced.
  if (feature.is_object())
    if (auto it = feature.find("exec_contract"); it != feature.end() && !it->is_null() && !it->empty())
      checks.push_back(check_exec_contract_scope(project_dir, *it, options_.scope));
  return gate_of(std::move(checks));
}

// Works in stages, each of which can end the gate: no smoke tests, then device targets that aren't
// ready, then a missing web service. The smoke and end-to-end tests start only after these, so a
// target that is down is reported as such and not as a row of failed tests.
GateResult StageGate::verify_before_milestone(const fs::path& project_dir, const ordered_json& milestone) const {
  refuse_loop_thread("verify_before_milestone");
  // value() throws on JSON that isn't an object, hence the test; such a milestone is treated like
  // one without the key.
  const ordered_json tests =
      normalize_smoke_tests(milestone.is_object() ? milestone.value("smoke_tests", ordered_json()) : ordered_json());
  if (tests.empty()) {
    CheckResult none = CheckResult::of("Smoke tests", {"里程碑没有配置 smoke_tests，未运行任何检查"});
    none.severity = "warning";
    return gate_of({std::move(none)});
  }
  // One milestone can need both: tests of type "serial" and "api" set both flags, and the device
  // targets are then looked at before the web service.
  bool web = false, device = false;
  for (const auto& t : tests) {
    const std::string type = t.is_object() && t.contains("type") && t["type"].is_string() ? t["type"].get<std::string>() : "";
    web = web || is_web_smoke(type);
    device = device || is_device_smoke(type);
  }
  const ordered_json targets = get_runtime_targets(project_dir);
  // With no runtime targets listed, device tests go ahead without a readiness test.
  if (device && !targets.empty()) {
    std::vector<std::string> issues;
    for (const auto& target : targets) {
      if (!target.is_object()) continue;
      const std::string kind = target.contains("kind") ? json_as_text(target["kind"]) : "";
      auto id = target.find("id");
      // id may be dereferenced only after the comparison with end(), so the order of these tests
      // matters. Docker targets and targets without a usable id are passed over and can't hold up
      // the gate here.
      if (kind == "docker" || id == target.end() || id->is_null() || (id->is_string() && id->get<std::string>().empty()))
        continue;
      // Targets that aren't ready are collected first and returned together, so one run names them
      // all.
      if (!runtime_target_ready(project_dir, target, options_.runtime))
        issues.push_back("运行时目标 " + json_as_text(*id) + " (kind=" + kind + ") 未就绪");
    }
    if (!issues.empty()) return gate_of({CheckResult::of("运行时目标就绪检查", std::move(issues))});
  }
  // The service is looked for only when a web test asks for it; a milestone with device tests
  // alone goes on without one.
  if (web && !_is_service_ready(project_dir))
    return gate_of({CheckResult::of("运行时服务就绪检查",
                                    {"里程碑配置了 api/frontend 类型的 smoke 测试，但未检测到运行中的服务。请确保项目服务已启动"
                                     "（Docker 容器 或 本地 dev server），然后重新触发里程碑验证。"})});
  std::vector<CheckResult> checks;
  checks.push_back(check_smoke_tests(project_dir, milestone, options_.runtime));
  checks.push_back(check_e2e_tests(project_dir, milestone, options_.runtime));
  return gate_of(std::move(checks));
}

GateResult StageGate::verify_after_runtime(const fs::path& project_dir, bool needs_runtime) const {
  refuse_loop_thread("verify_after_runtime");
  std::vector<CheckResult> checks;
  checks.push_back(check_docker_images(project_dir, needs_runtime, options_.runtime));
  checks.push_back(check_docker_containers(project_dir, needs_runtime, options_.runtime));
  // Both checks have run by the time the loop starts. The elements of a braced list are const, so
  // each result is copied before its severity is overwritten, which keeps a failure here from
  // blocking the gate.
  for (CheckResult warning : {check_runtime_smoke_tests(project_dir), check_checkpoint_urls(project_dir)}) {
    warning.severity = "warning";
    checks.push_back(std::move(warning));
  }
  return gate_of(std::move(checks));
}

http::Task<GateResult> StageGate::verify_after_initializer_async(fs::path project_dir) const {
  // The job holds copies of the gate and the arguments, so while it runs on a worker thread it
  // depends on no object of the caller. The gate must still exist when this body starts, because
  // *this is read here.
  auto job = [gate = *this, project_dir] { return gate.verify_after_initializer(project_dir); };
  co_return co_await http::run_blocking(job);
}

http::Task<GateResult> StageGate::verify_after_coder_async(fs::path project_dir, ordered_json feature) const {
  auto job = [gate = *this, project_dir, feature] { return gate.verify_after_coder(project_dir, feature); };
  co_return co_await http::run_blocking(job);
}

http::Task<GateResult> StageGate::verify_before_milestone_async(fs::path project_dir, ordered_json milestone) const {
  auto job = [gate = *this, project_dir, milestone] { return gate.verify_before_milestone(project_dir, milestone); };
  co_return co_await http::run_blocking(job);
}

http::Task<GateResult> StageGate::verify_after_runtime_async(fs::path project_dir, bool needs_runtime) const {
  auto job = [gate = *this, project_dir, needs_runtime] { return gate.verify_after_runtime(project_dir, needs_runtime); };
  co_return co_await http::run_blocking(job);
}

CheckResult StageGate::_check_build_runnable(const fs::path& project_dir) const {
  return check_build_runnable(project_dir, options_.commands);
}
// This method and the next two differ only in the two names they pass; the limits are the gate's.
CheckResult StageGate::_check_build(const fs::path& project_dir) const {
  return run_verification_command(project_dir, "build_command", "build", options_.commands);
}
CheckResult StageGate::_check_lint(const fs::path& project_dir) const {
  return run_verification_command(project_dir, "lint_command", "lint", options_.commands);
}
CheckResult StageGate::_check_test(const fs::path& project_dir) const {
  return run_verification_command(project_dir, "test_command", "test", options_.commands);
}
// Like the single checks above, this doesn't test the thread, so the caller has to keep it off the
// event loop.
bool StageGate::_is_service_ready(const fs::path& project_dir) const { return runtime_services_ready(project_dir, options_.runtime); }

}  // namespace quorvanel
