// backend/deliberation/enhanced_mode_service.h: enhanced mode, a tracked loop around one user
// question of a project: a deliberation on it, the execution of the adopted answer, a review,
// and from there a further loop. The front end drives the loop; this service keeps one
// session record per loop, moves it through its states and refuses every other move:
//
//   armed -> deliberating, executing     deliberating -> executing, armed
//   executing -> idle                    idle -> deliberating, armed
//
// Every entry to executing opens an execution round (1 "initial", later ones "fix"); every
// entry to idle closes the last one and, with a design document, finalises it there
// (enhanced_design_doc.h).
//
// Sessions: `.kelvory/enhanced-mode/<id>.json` of the project, ids "enhanced_" + 12 lower-case
// hex digits (any other id is "not found" before a path is made). The record is one JSON
// object in its field order (2-space JSON, non-ASCII kept), rewritten whole and atomically
// under its file lock after every change. Each session has one mutex: an operation works on
// a copy of the record and keeps it only when it succeeded, so a refused change, a path
// outside the project or a failed write leaves the session as it was. Paths a session
// stores (the design document, the plan document) are resolved against the folder the
// session file lies in, never against the stored `project_dir`, and are used only while they
// resolve (links followed) inside that folder.
//
// Errors: NotFoundError "增强模式 session 不存在: <id>" and "增强模式 session 不属于当前项目:
// <id>"; InvalidInputError for a refused move ("非法状态转换: a → b，允许的目标: ['x', 'y']"),
// "文档路径越界: <path>", "引用的设计文档不存在: <path>", "设计文档路径越界: <path>" and a
// contract with other keys or types than its five fields; std::runtime_error for a session
// file holding fields outside the record.
//
// Threads: any thread but the event loop (files, git).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

bool valid_enhanced_session_id(std::string_view session_id);
// The allowed next states of a state (empty for an unknown state).
const std::vector<std::string>& enhanced_next_states(std::string_view state);

// The five contract fields with their defaults filled in; InvalidInputError for a value that
// is not an object, another key or a wrong type.
nlohmann::ordered_json normalize_execution_contract(const nlohmann::ordered_json& contract);
// The contract as a section of a coder prompt ("## 执行合约（博弈约束）" and its lines).
std::string execution_contract_prompt_section(const nlohmann::ordered_json& contract);

struct EnhancedPlanDocUpdate {
  std::optional<std::string> plan_doc_path;
  std::optional<nlohmann::ordered_json> execution_contract;
  std::optional<std::string> adopted_provider_id;
};

class EnhancedModeService {
 public:
  EnhancedModeService();
  ~EnhancedModeService();
  EnhancedModeService(const EnhancedModeService&) = delete;
  EnhancedModeService& operator=(const EnhancedModeService&) = delete;

  nlohmann::ordered_json create_session(const std::string& project_id, const std::filesystem::path& project_dir,
                                        const std::string& question = {},
                                        const std::optional<std::string>& referenced_design_doc = std::nullopt,
                                        const std::optional<std::string>& source_window_id = std::nullopt);
  nlohmann::ordered_json promote_from_chat(const std::string& project_id, const std::filesystem::path& project_dir,
                                           const std::string& question, const std::string& window_id,
                                           const std::string& context_summary = {},
                                           const std::optional<std::string>& referenced_design_doc = std::nullopt);

  nlohmann::ordered_json get_session(const std::string& session_id);
  nlohmann::ordered_json get_by_project(const std::filesystem::path& project_dir, const std::string& session_id);
  nlohmann::ordered_json list_sessions(const std::string& project_id, const std::filesystem::path& project_dir);
  std::optional<nlohmann::ordered_json> get_by_window(const std::string& project_id,
                                                      const std::filesystem::path& project_dir,
                                                      const std::string& window_id);
  nlohmann::ordered_json delete_session(const std::string& session_id);

  nlohmann::ordered_json mark_deliberating(const std::string& session_id, const std::string& deliberation_session_id,
                                           const std::string& phase = "plan");
  nlohmann::ordered_json mark_executing(const std::string& session_id);
  nlohmann::ordered_json mark_idle(const std::string& session_id, const std::string& git_diff_summary = {});
  nlohmann::ordered_json back_to_armed(const std::string& session_id);
  nlohmann::ordered_json update_plan_doc(const std::string& session_id, const EnhancedPlanDocUpdate& update);
  // {review_question, session_id, plan_doc_path}.
  nlohmann::ordered_json get_review_context(const std::string& session_id);
  nlohmann::ordered_json advance_step(const std::string& session_id, const std::string& step, bool skipped = false);

  struct Slot;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide service (backend/utils/process_object.h), made on first use.
EnhancedModeService& enhanced_mode_service();

}  // namespace quorvanel
