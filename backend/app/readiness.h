// backend/app/readiness.h: the backend's readiness: the boot checks and whether start-up has
// finished, as the health routes answer them (implemented in readiness.cpp). The shell's
// start-up and shutdown frames and the start-up steps set them.
//
// Threads: the event loop only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quorvanel::app_shell {

// The boot checks in their order: startup, routes, issue_scheduler, config.
const nlohmann::ordered_json& boot_checks();
void set_boot_check(const std::string& name, const std::string& state);
bool backend_ready();
// Set by the shell once the start-up steps finished, cleared when the shutdown begins.
void set_backend_ready(bool ready);
// Back to the load-time values (startup "booting", issue_scheduler "pending", not ready).
void reset_readiness();
// True when any check is in a state other than "ready", "warming", "ok" or "running".
bool degraded(const nlohmann::ordered_json& checks);
// {status, degraded, checks, ts}.
nlohmann::ordered_json readiness_record(const std::string& status);

}  // namespace quorvanel::app_shell
