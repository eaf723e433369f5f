// backend/runtime/import_analysis/import_analysis.h: how an imported code folder could be run,
// proposed before anything in it changes.
//
// A rule scan of the folder (a ProjectTree: bounded, no links followed, dependency and build
// folders skipped) finds the services (web front ends from `package.json`, Python back ends
// from `pyproject.toml` / `requirements.txt`, ESP-IDF firmware, the containers of compose
// files), their language, framework, commands and declared ports, and the runtime targets
// that apply (Docker, Android, iOS, HarmonyOS, QEMU, an embedded board, FPGA simulation).
// The AI refinement then asks the agent tool, through the structured call, to correct that
// analysis from a summary of the project's build files; any failure of it falls back to the
// rule scan. The result is `.kelvory/import-runtime-analysis.json`:
//
//   {schema_version 1, project_id, status, architecture, services [...], runtime_services {...},
//    runtime_targets [...], ports {declared, allocated}, confidence {services, ports},
//    warnings [...], source "heuristic" | "ai"}
//
// with the status "pending-confirmation" (analysis), "draft" (saved edits), "confirmed"
// (import_confirmation.h) or "dismissed". Writes hold the project's import lock
// (import_files.h).
//
// Threads: any thread but the event loop (everything walks, reads or writes the project's
// files; analyze_project_ai also runs the agent tool and waits for it); chip_to_family,
// take_unique_id, runtime_service_kind and architecture_for from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel {

class SystemPath;

class ProjectTree;

namespace import_analysis {

inline constexpr const char* NO_SERVICE_WARNING = "未识别到明确的可运行服务，请手动补充";

// <project_dir>/.kelvory/import-runtime-analysis.json.
SystemPath analysis_file(const std::filesystem::path& project_dir);
// The same place, checked now (for tests and messages).
std::filesystem::path analysis_path(const std::filesystem::path& project_dir);

// The rule scan: writes the analysis ("pending-confirmation", source "heuristic") and answers it.
nlohmann::ordered_json analyze_project(const std::string& project_id, const std::filesystem::path& project_dir);

// The rule scan, then the AI refinement; answers the analysis written last. Throws
// StructuredCallCancelled when `should_stop` says stop (before the agent runs, or while it
// runs); the rule-scan file stays then. `on_event` gets the structured call's progress events.
nlohmann::ordered_json analyze_project_ai(const std::string& project_id, const std::filesystem::path& project_dir,
                                          const std::function<bool()>& should_stop,
                                          const std::function<void(const nlohmann::ordered_json&)>& on_event);

// The stored analysis, or nullopt when there is none; a damaged file throws std::runtime_error.
std::optional<nlohmann::ordered_json> load_analysis(const std::filesystem::path& project_dir);
// Writes a copy of `analysis` (an object; anything else counts as an empty one) with `status`
// and answers the copy.
nlohmann::ordered_json save_analysis(const std::filesystem::path& project_dir, const nlohmann::ordered_json& analysis,
                                     const std::string& status);
// The stored analysis (or {schema_version 1}) saved as "dismissed"; answers it. A damaged file
// throws (nothing written).
nlohmann::ordered_json dismiss_analysis(const std::filesystem::path& project_dir);

// The chip family the front end selects chips by: "esp..." -> "esp32", "stm32..." -> "stm32",
// "nrf..." -> "nrf52", "rp2..." -> "rp2040", "riscv"/"risc-v" anywhere -> "riscv",
// "avr..."/"atmega..." -> "avr", "msp..." -> "ti-msp"; anything else lower-cased.
std::string chip_to_family(const std::string& chip);

// ---- rules the confirmation and the run plan share ----

// The compose files: those of the project folder itself ("docker-compose.yml",
// "docker-compose.yaml", "compose.yml", "compose.yaml" in this order), then those of
// sub-folders in walking order; at most 20. Relative paths.
std::vector<std::string> compose_files(const ProjectTree& tree);
// The Android Gradle root ("android", ".", else the folder of the first marker file below
// that is one), relative; nullopt when there is none.
std::optional<std::string> android_project_root(ProjectTree& tree);
// "frontend" -> "web", "backend" -> "api"; every other kind unchanged.
std::string runtime_service_kind(const std::string& service_kind);
// "frontend-backend-separated", "frontend-only", "backend-only" or "unknown" by the kinds of
// the service objects.
std::string architecture_for(const nlohmann::ordered_json& services);
// The first service object of the analysis whose framework is "esp-idf", or null.
nlohmann::ordered_json first_esp_idf_service(const nlohmann::ordered_json& analysis);
// The value at `key` of `object` when it is there and not empty (json_truthy), else `fallback`.
nlohmann::ordered_json given_or(const nlohmann::ordered_json& object, const char* key,
                                const nlohmann::ordered_json& fallback);
// `wanted` when it is not in `taken`, else the first free of "<wanted>-2", "<wanted>-3", ...;
// the answer is added to `taken`.
std::string take_unique_id(const std::string& wanted, std::set<std::string>& taken);

}  // namespace import_analysis
}  // namespace quorvanel
