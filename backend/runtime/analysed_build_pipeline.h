// backend/runtime/analysed_build_pipeline.h: what the pipelines whose failed builds go
// through the runtime failure analysis share (kinds/android/android_gradle_pipeline.h,
// kinds/embedded/espidf_pipeline.h):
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

#include "backend/runtime/build_pipeline.h"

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
  // The last `n` log lines joined by line feeds.
  std::string log_tail_text(size_t n);
};

}  // namespace quorvanel
