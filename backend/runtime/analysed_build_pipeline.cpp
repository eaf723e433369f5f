// What the Android and ESP-IDF pipelines share: commands, their own log lines, the failure
// analysis report and the repair hand-over.
#include <spdlog/spdlog.h>

#include "backend/runtime/analysed_build_pipeline.h"
#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/runtime_repair_candidates.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace {

const NamedLogger analysed_pipeline_log{"analysed_build_pipeline"};

}  // namespace

PipelineCommand PipelineCommand::shell_line(const std::string& line) { return {{"/bin/sh", "-c", line}, line}; }

PipelineCommand PipelineCommand::program(const std::vector<std::string>& argv, const std::string& text) {
  return {argv, text};
}

PipelineCommand PipelineCommand::with_args(const std::vector<std::string>& args) const {
  PipelineCommand out = *this;
  if (args.empty()) return out;
  // A shell line takes them as "$@": the line is "sh -c LINE" and becomes
  // "sh -c 'LINE "$@"' sh ARGS...".
  if (out.argv.size() >= 3 && out.argv[0] == "/bin/sh" && out.argv[1] == "-c") {
    if (out.argv.size() == 3) {
      out.argv[2] += " \"$@\"";
      out.argv.push_back("sh");
    }
  }
  for (const auto& a : args) {
    out.argv.push_back(a);
    out.text += " " + a;
  }
  // Trimmed as the log shows it.
  while (!out.text.empty() && out.text.back() == ' ') out.text.pop_back();
  return out;
}

void AnalysedBuildPipeline::note(const std::string& line, const std::string& stage, const std::string& stream,
                                 const std::string& command) {
  log().add(line);
  emit({.kind = "build_log", .stage = stage, .message = line, .metadata = {{"stream", stream}, {"command", command}}});
}

void AnalysedBuildPipeline::report_analysis(const AnalysisDecision& decision,
                                            const std::function<std::string(const std::string&)>& stage_of,
                                            const std::string& command) {
  for (const LogEvent& event : decision.events) {
    note("[" + event.tag + "] " + event.message, stage_of(event.tag), event.tag, command);
    auto evidence = event.details.is_object() ? event.details.find("evidence") : event.details.end();
    if (!event.details.is_object() || evidence == event.details.end() || !evidence->is_array()) continue;
    size_t shown = 0;
    for (const auto& item : *evidence) {
      if (shown++ == 3) break;
      note("[" + event.tag + "] 证据: " + (item.is_string() ? item.get<std::string>() : item.dump()), stage_of(event.tag),
           event.tag, command);
    }
  }
}

std::filesystem::path AnalysedBuildPipeline::repair_project_dir(const std::filesystem::path& source_path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(source_path, ec);
  if (!ec) {
    try {
      if (auto root = registered_project_holding(resolved)) return *root;
    } catch (const std::exception& e) {
      analysed_pipeline_log()->warn("project registry not read: {}", e.what());
    }
  }
  return source_path;
}

void AnalysedBuildPipeline::hand_over_repair(const RuntimeRepairCandidate& candidate,
                                             const std::filesystem::path& source_path, const std::string& stage,
                                             const std::string& command) {
  try {
    const std::filesystem::path project_dir = repair_project_dir(source_path);
    note(runtime_repair_log_line(enqueue_runtime_repair_candidate(project_dir, candidate)), stage, "repair", command);
  } catch (const std::exception& e) {
    analysed_pipeline_log()->debug("repair hand-over failed: {}", e.what());
    note(std::string("[repair][error] 创建开发修复任务失败: ") + e.what(), stage, "repair", command);
  }
}

std::string AnalysedBuildPipeline::log_tail_text(size_t n) {
  std::vector<std::string> lines = log().tail();
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}

}  // namespace quorvanel
