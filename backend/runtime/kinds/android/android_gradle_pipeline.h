// backend/runtime/kinds/android/android_gradle_pipeline.h: the build pipeline of kind "android-gradle"
// (analysed_build_pipeline.h describes its steps).
//
// Threads: as build_pipeline.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/analysed_build_pipeline.h"

namespace quorvanel {

class AndroidGradleBuildPipeline : public AnalysedBuildPipeline {
 public:
  // The first healthy address of the list, or nullopt; may throw.
  using MirrorCheck = std::function<std::optional<std::string>(const std::vector<std::string>& urls)>;

  std::string kind() const override { return "android-gradle"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<AndroidGradleBuildPipeline>(); }

  // Tests: the heartbeat slice (15 s), the mirror health check (first_healthy_mirror, 2 s per
  // address) and its bound (5 s).
  void set_heartbeat_interval(std::chrono::milliseconds interval) { heartbeat_ = interval; }
  void set_mirror_check(MirrorCheck check) { mirror_check_ = std::move(check); }
  void set_mirror_check_bound(std::chrono::milliseconds bound) { mirror_bound_ = bound; }

 protected:
  BuildResult run_build(const BuildSpec& spec) override;

 private:
  CommandOutcome run_with_heartbeat(const PipelineCommand& command, const std::filesystem::path& cwd,
                                    const Environment& env, std::chrono::seconds timeout, const std::string& stage);
  bool maybe_retry(const PipelineCommand& command, const std::filesystem::path& project_dir, const Environment& env,
                   std::chrono::seconds timeout, bool used_mirror);
  // The signed APK, or the failure text with the signing metadata.
  std::pair<std::optional<std::string>, nlohmann::json> sign_release(const std::filesystem::path& apk, const Environment& env);

  std::chrono::milliseconds heartbeat_{15000};
  MirrorCheck mirror_check_;
  std::chrono::milliseconds mirror_bound_{5000};
  std::string operation_id_;  // of the running build
};

// The Gradle Android folder of a source folder, or nullopt.
std::optional<std::filesystem::path> _resolve_project_dir(const std::filesystem::path& source_path);
bool _is_gradle_android_dir(const std::filesystem::path& dir);
// The parent of an `android` folder holding package.json, else the folder itself.
std::filesystem::path _resolve_app_root(const std::filesystem::path& gradle_dir);
// The dependency preparation command line, or nullopt.
std::optional<std::string> _dependency_prepare_command(const std::filesystem::path& app_root, const nlohmann::json& config);
// The APK search patterns of a variant, in order.
const std::vector<std::string>& apk_search_patterns(bool release);
// Whether a relative path ("/"-separated) matches a pattern whose "**" stands for any number of
// folders and whose other parts are shell wildcards.
bool apk_pattern_matches(const std::string& pattern, const std::string& relative);
// The explicit `artifact_path`, else the newest file of the first pattern that matches.
std::optional<std::filesystem::path> _locate_apk(const std::filesystem::path& gradle_dir, bool release,
                                                 const std::optional<std::string>& artifact_path);

}  // namespace quorvanel
