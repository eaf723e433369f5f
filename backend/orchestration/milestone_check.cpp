#include "backend/orchestration/milestone_check.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> milestone_log() {
  static auto instance = get_logger("milestone_check");
  return instance;
}

}  // namespace

MilestoneMixin::MilestoneMixin(PipelineHost& engine) : engine_(engine) {}

ordered_json MilestoneMixin::_harness_event(const std::string& type, ordered_json data) {
  return ordered_json{{"type", type}, {"origin", "harness"}, {"data", std::move(data)}};
}

http::Task<void> MilestoneMixin::_validate_milestone(std::string project_id, fs::path, ordered_json milestone, CliJob) {
  milestone_log()->warn("milestone validation is not available: milestone {} of {} stays unpassed",
                        milestone.value("domain", ordered_json()).dump(), project_id);
  co_return;
}

http::Task<void> MilestoneMixin::_execute_fix_actions(std::string project_id, fs::path, ordered_json, ordered_json,
                                                      CliJob) {
  milestone_log()->warn("fix actions are not available for {}", project_id);
  co_return;
}

http::Task<void> MilestoneMixin::_run_skill(std::string, fs::path, std::string skill, ordered_json, CliJob) {
  throw std::runtime_error(skill + " is not available");
  co_return;
}

std::string MilestoneMixin::_build_skill_prompt(const std::string& skill, const ordered_json&) {
  throw std::invalid_argument("未知的 skill: " + skill);
}

ordered_json MilestoneMixin::_milestone_coverage(const fs::path&, const std::string&, const ordered_json&) {
  return ordered_json::object();
}

}  // namespace quorvanel
