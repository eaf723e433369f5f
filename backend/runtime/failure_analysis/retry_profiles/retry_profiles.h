// backend/runtime/failure_analysis/retry_profiles/retry_profiles.h: fixed recipes for retrying
// a network failure of one package ecosystem once against regional mirrors, and the retry plans
// made from them for one failed operation.
//
// A plan's files live in a folder of its own under the temporary folder,
// "quorvanel-runtime-{project}-{operation}-{32 hex digits}"; whoever receives a plan removes it
// with cleanup_retry_plan, which deletes only folders of that shape.
//
// The texts of the template files (`gradle_mirror.init.gradle`, `maven_settings.xml`,
// `rust_config.toml`) are read once from the resource folder retry_profiles/templates when the
// profiles are first needed; a missing one throws std::runtime_error from there.
//
// Threads: any thread but the event loop (plans write files; the first use reads templates).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/runtime/failure_analysis/failure_records.h"

namespace quorvanel {

struct RetryProfile {
  std::string id;
  std::vector<std::string> ecosystems;
  std::vector<std::string> match_categories;
  std::map<std::string, std::string> env_overrides;
  std::map<std::string, std::string> template_files;  // file name -> text
  // Appended to the failed command; "{" + file name + "}" stands for the written file's path.
  std::vector<std::string> append_args;
  int max_attempts = 1;
  std::optional<int> retry_window_seconds;
  std::vector<std::string> ordered_mirrors;
  std::vector<std::string> health_checks;
  std::vector<std::string> rollback_actions;
  bool requires_user_confirmation = false;

  // A plan for this failure whose files exist: a new folder (in `root`, else the system's
  // temporary folder) holding the template files, the arguments with their paths filled in.
  // Throws std::system_error when the folder or a file cannot be made.
  RetryPlan build_plan(const FailureContext& context,
                       const std::optional<std::filesystem::path>& root = std::nullopt) const;
};

// The six profiles.
const RetryProfile& GRADLE_MAVEN_PROFILE();  // "java-gradle-maven-cn-mirrors"
const RetryProfile& NODE_PROFILE();          // "node-npmmirror"
const RetryProfile& PYTHON_PROFILE();        // "python-tuna-pip"
const RetryProfile& GO_PROFILE();            // "go-goproxy-cn"
const RetryProfile& RUST_PROFILE();          // "rust-rsproxy"
const RetryProfile& PHP_RUBY_PROFILE();      // "php-ruby-cn-mirrors"
// All six, in that order.
const std::vector<const RetryProfile*>& retry_profiles();

// A new folder for one plan, its parents made as needed; an existing folder of the name, or
// one that cannot be made, throws std::system_error.
std::filesystem::path build_operation_temp_dir(const FailureContext& context,
                                               const std::optional<std::filesystem::path>& root = std::nullopt);

// Deletes the folders named by the plan's "remove_dir:" actions that are plan folders (an
// absolute path whose name has the plan folder's shape); anything else named there is left
// alone. Never throws.
void cleanup_retry_plan(const RetryPlan& plan) noexcept;

// The profile serving the analysis's category, or nullptr. "network.mirror_missing" is served
// by the Gradle/Maven, Node or Python profile, whichever serves the runtime kind or the
// ecosystem of the command's program (gradle, gradlew, mvn, npm, npx, pnpm, yarn, node, pip,
// python, ...); nullptr when none does.
const RetryProfile* select_retry_profile(const FailureAnalysis& analysis, std::string_view runtime_kind,
                                         const std::vector<std::string>& command);

}  // namespace quorvanel
