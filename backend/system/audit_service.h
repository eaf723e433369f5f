// backend/system/audit_service.h: code audit reports of a project. An agent reads the project
// with reading tools only and answers a Markdown report, stored as <report id>.md (the id is
// the epoch second of its creation) in the folder audit of the project's .kelvory folder. The
// audit method is the agent skill `code-auditor`, which the prompt names.
//
//   AuditService service(provider_instance_id);
//   ojson result = service.generate(project_id, project_path);   // {ok, report_id, summary, path}
//
// Threads: any thread but the event loop (files, and generate runs the agent).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/agents/runner_event.h"

namespace quorvanel {

// What the prompt tells the agent of the project.
struct AuditContext {
  std::optional<nlohmann::ordered_json> project_meta;
  nlohmann::ordered_json features;  // an array
  int64_t file_count = 0;
  int64_t total_lines = 0;
  bool has_tests = false;
  bool has_docker = false;
  bool has_readme = false;
  std::vector<std::string> tech_stack;
};

class AuditService {
 public:
  explicit AuditService(std::optional<std::string> provider_instance_id = std::nullopt)
      : provider_instance_id_(std::move(provider_instance_id)) {}

  // Runs the agent once (at most 30 turns, Read, Grep and Glob only, read-only) and stores its
  // answer: {ok: true, report_id, summary, path}, or {ok: false, error} for an empty answer.
  nlohmann::ordered_json generate(std::string_view project_id, const std::filesystem::path& project_path,
                                  RunnerEventCallback on_event = {}) const;

  // The reports, newest first: [{id, created_at, summary, path}]. Throws when a report can't be
  // read.
  static nlohmann::ordered_json list_reports(const std::filesystem::path& project_path);
  // {id, created_at, summary, path, content} of one report; `report_id` must be one plain file
  // name (InvalidInputError "报告 ID 不合法" otherwise), a missing report is NotFoundError
  // "审计报告不存在".
  static nlohmann::ordered_json read_report(const std::filesystem::path& project_path, std::string_view report_id);

  static AuditContext gather_context(const std::filesystem::path& project_path);
  static std::string build_user_message(const AuditContext& context);
  // The first line that, trimmed, is not empty, does not begin with "#" and is longer than 10
  // characters, cut to 100 characters; "审计报告" when there is none.
  static std::string summary_of(std::string_view report);

 private:
  std::optional<std::string> provider_instance_id_;
};

}  // namespace quorvanel
