// backend/builds/build_request_rule.h: what a caller may hand a build pipeline.
//
// Every way a build request reaches a pipeline's child processes (the build route, the runtime
// session routes and the runtime socket's session flows) passes its configuration and
// environment overrides through apply_build_request_rule before the pipeline runs:
// - the files the configuration names (`compose_file`, `tcl_script`, the constraint files,
//   `signing_project_path`, `sources`) must lie in the project (PermissionError), and
//   `target_name` must be a plain name (HttpError 400);
// - a bridge caller loses the overrides of PATH, LD_* and DYLD_*, and one whose token is below
//   "dangerous" also what a pipeline would run as a shell line or source as a script
//   (`build_cmd`, `dependency_install_cmd`, `idf_path`). A local caller (no token) keeps all.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel {

namespace auth {
struct TokenInfo;
}

// The rule above, applied in place. `source` is the build folder the relative file names are
// read against, `root` the project folder; `caller` null for a local caller.
void apply_build_request_rule(nlohmann::json& config, std::map<std::string, std::string>& env_overrides,
                              const std::filesystem::path& source, const std::filesystem::path& root,
                              const auth::TokenInfo* caller);

}  // namespace quorvanel
