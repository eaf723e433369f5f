// backend/runtime/verification_steps.h: the verification step record and its normalisation.
//
// A step proves a feature on one runtime (a build, unit or API tests, an emulator smoke run, a
// board flash, a serial exchange). Steps reach a feature's `verification_matrix` from product
// conversion, agents and users in several shapes, bare step ids of older lists included; these
// functions bring each into one shape: {id, type, level, target_policy[, capabilities]}, other
// keys kept as written.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel::verification_steps {

// Step types that run on the host and need no target.
inline constexpr std::array<std::string_view, 7> NO_DEVICE_TYPES = {
    "api", "unit", "build", "health", "adb_shell", "sim_result", "integration"};
// Step types that need a simulator, emulator or simulation target.
inline constexpr std::array<std::string_view, 3> SIMULATOR_TYPES = {"emulator", "simulator", "simulation"};
// Step types that need a real phone, board, probe, serial or network device.
inline constexpr std::array<std::string_view, 6> PHYSICAL_TYPES = {"flash",    "serial",   "program",
                                                                   "physical", "protocol", "discovery"};

// "no_device", "simulator", "simulator_preferred" or "physical_required" for a step type
// (compared in lower case; an empty type counts as "smoke").
std::string infer_target_policy(std::string_view step_type);

// The type a bare or typeless step gets from its id.
std::string _type_from_legacy_id(std::string_view step_id);

// One step in the normalised shape: a text is a bare id; an object is copied and completed;
// anything else becomes "{runtime_kind}_step_{index + 1}", type "smoke", level "optional".
nlohmann::json normalize_verification_step(const nlohmann::json& raw, std::string_view runtime_kind, size_t index = 0);

// Every member of a list, numbered from 0; anything that is not a list gives [].
nlohmann::json normalize_verification_steps(const nlohmann::json& raw, std::string_view runtime_kind);

// True when any (normalised) step has policy "physical_required".
bool requires_physical(const nlohmann::json& steps);

}  // namespace quorvanel::verification_steps
