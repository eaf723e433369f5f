// backend/builds/mobile_build_pipelines.h: the pipelines whose failed builds go through the
// runtime failure analysis:
//
//   android-gradle   assembleDebug / assembleRelease through the project's Gradle wrapper (or
//                    gradle), script dependencies installed first when a React Native or Expo
//                    app lacks them, the regional Maven/Google mirror laid over the first
//                    attempt or one mirror retry after a failed one, the newest APK, release
//                    builds aligned and signed
//   embedded-espidf  idf.py in the environment ESP-IDF's export.sh sets up (set-target when
//                    the project is configured for another chip, optional fullclean), the
//                    application image and the flashing argument file
//
// A failure that the analysis puts on the project's own code is filed as a repair issue and
// routed to development (runtime_repair_candidates.h). A configured `build_cmd` (and the
// Android `dependency_install_cmd`) is a command line the shell runs; everything else is an
// argument list, extra arguments included ("$@" of the shell line).
//
// Threads: as build_pipeline.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/builds/build_pipeline.h"

namespace quorvanel {

struct AnalysisDecision;
struct RuntimeRepairCandidate;

// A command of these pipelines: an argument list, or a shell line with arguments after it.
struct PipelineCommand {
  std::vector<std::string> argv;
  std::string text;  // as the log shows it
  // The command with `args` after it (passed as arguments, never as shell text).
  PipelineCommand with_args(const std::vector<std::string>& args) const;
  static PipelineCommand shell_line(const std::string& line);
  static PipelineCommand program(const std::vector<std::string>& argv, const std::string& text);
};

// What the two pipelines share: their own log lines, the analysis report and the repair
// hand-over.
class AnalysedBuildPipeline : public BuildPipeline {
 protected:
  // A line of ours: to the log and as a "build_log" event with `stream` and `command`.
  void note(const std::string& line, const std::string& stage, const std::string& stream, const std::string& command);
  // The decision's events ("[tag] message", up to three "[tag] 证据: line"), at the stage
  // `stage_of(tag)`.
  void report_analysis(const AnalysisDecision& decision, const std::function<std::string(const std::string&)>& stage_of,
                       const std::string& command);
  // Files the candidate in the project of `source_path` and routes its fix; the outcome is a
  // "[repair]" line.
  void hand_over_repair(const RuntimeRepairCandidate& candidate, const std::filesystem::path& source_path,
                        const std::string& stage, const std::string& command);
  // Where a build's repair issues go: the registered project that holds the source folder (an
  // app's `android` folder is not a project of its own), else the source folder.
  static std::filesystem::path repair_project_dir(const std::filesystem::path& source_path);
  // The cancellation report and result of a cooperative cancellation point.
  BuildResult cancelled_at(const std::string& stage);
  // The last `n` log lines joined by line feeds.
  std::string log_tail_text(size_t n);
};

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

class EspIdfBuildPipeline : public AnalysedBuildPipeline {
 public:
  std::string kind() const override { return "embedded-espidf"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<EspIdfBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;

 protected:
  BuildResult run_build(const BuildSpec& spec) override;

 private:
  CommandOutcome run_step(const PipelineCommand& command, const std::filesystem::path& cwd, const Environment& env,
                          std::chrono::seconds timeout, const std::string& stage);
};

// The ESP-IDF folder found by discovery (toolchain registry, IDF_PATH, ~/esp), or nullopt.
std::optional<std::filesystem::path> _find_idf_path();
// The environment export.sh of the folder sets up (`idf_path` given: that folder only), or
// nullopt; `warning` receives the reason of a failed capture.
std::optional<Environment> _resolve_idf_env(const std::optional<std::filesystem::path>& idf_path,
                                            std::string* warning = nullptr);
// CONFIG_IDF_TARGET of `source_path`/sdkconfig, or nullopt.
std::optional<std::string> _read_idf_target(const std::filesystem::path& source_path);
// The first `project(name)` of `source_path`/CMakeLists.txt, or nullopt.
std::optional<std::string> _idf_project_name(const std::filesystem::path& source_path);
// The application image in `source_path`/build, or nullopt.
std::optional<std::filesystem::path> _locate_idf_image(const std::filesystem::path& source_path);

}  // namespace quorvanel
