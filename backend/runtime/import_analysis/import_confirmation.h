// backend/runtime/import_analysis/import_confirmation.h: confirming an imported project's
// runtime analysis (import_analysis.h) as the project's runtime configuration.
//
// apply_analysis, under the project's import lock (import_files.h) from start to end:
//   1. completes the targets: an ESP-IDF service gets its "embedded-board" target (machine,
//      source_root, build_kind "embedded-espidf", embedded_profile {family, chip}); an Android
//      Gradle root its "android" target (source_root, build_kind "android-gradle") and, unless a
//      runtime service is "mobile" or "android" already, the runtime service "android";
//   2. allocates the project's service ports through the port manager: the requested ones of
//      `ports.allocated` re-allocated, else the ports reconciled with the runtime services.
//      A refusal (range, duplicate, foreign owner, port in use, a stored port registered to
//      another project) ends the confirmation before anything is written: InvalidInputError
//      for what the request asked, ConflictError for what the stored ports hold;
//   3. saves the analysis as "confirmed" with `ports.allocated` the allocation;
//   4. records `runtime_services` and `runtime_targets` (always) and `architecture`,
//      `tech_stack`, `structure`, `verification` (when absent) in `.kelvory/project-meta.json`
//      through modify_project_meta (a damaged file is set aside and replaced);
//   5. writes the run plan (run_plan.h).
//
// Threads: any thread but the event loop (files, the port index lock, socket probes).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel::import_confirmation {

// -> {analysis (as confirmed), project_meta (as written), run_plan}.
nlohmann::ordered_json apply_analysis(const std::string& project_id, const std::filesystem::path& project_dir,
                                      const nlohmann::ordered_json& analysis);

}  // namespace quorvanel::import_confirmation
