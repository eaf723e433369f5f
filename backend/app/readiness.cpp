#include "backend/app/readiness.h"

#include <nlohmann/json.hpp>

#include "backend/utils/time_format.h"

namespace quorvanel::app_shell {
namespace {

struct Readiness {
  nlohmann::ordered_json checks = initial_checks();
  bool ready = false;

  static nlohmann::ordered_json initial_checks() {
    nlohmann::ordered_json c;
    c["startup"] = "booting";
    c["routes"] = "ok";
    c["issue_scheduler"] = "pending";
    c["config"] = "ok";
    return c;
  }
};

Readiness& readiness() {
  static Readiness r;
  return r;
}

}  // namespace

const nlohmann::ordered_json& boot_checks() { return readiness().checks; }

void set_boot_check(const std::string& name, const std::string& state) { readiness().checks[name] = state; }

bool backend_ready() { return readiness().ready; }

void set_backend_ready(bool ready) { readiness().ready = ready; }

void reset_readiness() { readiness() = Readiness{}; }

bool degraded(const nlohmann::ordered_json& checks) {
  for (const auto& [name, state] : checks.items()) {
    std::string s = state.is_string() ? state.get<std::string>() : std::string();
    if (s != "ready" && s != "warming" && s != "ok" && s != "running") return true;
  }
  return false;
}

nlohmann::ordered_json readiness_record(const std::string& status) {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["degraded"] = degraded(boot_checks());
  out["checks"] = boot_checks();
  out["ts"] = utc_iso_millis_z();
  return out;
}

}  // namespace quorvanel::app_shell
