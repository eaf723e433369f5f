// backend/deliberation/enhanced_design_doc.h: the design document of an enhanced-mode loop, a
// Markdown file that gathers the adopted plan, later deliberation results, the execution
// rounds, review findings and decisions, a status line ("> 状态: ...") and one metadata block:
//
//   ```json:plan-metadata
//   {"plan_id": ..., "iteration": 1, "status": "进行中", "progress": 0.0, "files_to_touch": [],
//    "requires_code_changes": true, "open_findings": [], "resolved_findings": [], ...}
//   ```
//
// A document made here is `plan/design-<safe name>.md` at the project root; an existing file
// is never replaced (the name gets "-" and the session id's first 8 characters, then a
// counter). Every operation that takes a project folder checks the document path first: it
// is joined to the folder (an absolute path stays) and resolved, links followed; outside the
// folder is InvalidInputError "设计文档路径越界: <path>", a path that does not exist makes the
// operation a no-op. Each change is one read-modify-write under this module's lock, written
// atomically.
//
// Threads: any thread but the event loop (files).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// "design-" + this + ".md": the first 50 characters of the question trimmed, white-space runs
// as "-", only CJK ideographs, letters and digits of any script, "_" and "-" kept, at most 60
// characters; "untitled" when nothing is left.
std::string design_doc_safe_name(std::string_view user_question);

// The resolved document, nothing for no path or a path that does not exist; throws
// InvalidInputError "设计文档路径越界: <path>" outside the project folder.
std::optional<std::filesystem::path> checked_design_doc(const std::filesystem::path& project_dir,
                                                        const std::string& doc_path);

// The metadata block of a document; nothing for a missing file, no block or a block that is no
// JSON (logged).
std::optional<nlohmann::ordered_json> read_metadata(const std::filesystem::path& doc);
// Replaces the first block, else inserts one after the first empty line (else appends it).
// Nothing for a missing file.
void write_metadata(const std::filesystem::path& doc, const nlohmann::ordered_json& metadata);
// The readable metadata, else a default block written now (plan id as given, else the file
// name without extension); nothing for a missing file.
std::optional<nlohmann::ordered_json> ensure_metadata(const std::filesystem::path& doc,
                                                      const std::optional<std::string>& plan_id = std::nullopt,
                                                      int64_t iteration = 1);
void update_metadata_findings(const std::filesystem::path& doc,
                              const std::optional<nlohmann::ordered_json>& open_findings,
                              const std::optional<nlohmann::ordered_json>& resolved_findings);

// Writes a new document and answers its path. `created_at`: epoch seconds.
std::filesystem::path create_design_doc(const std::filesystem::path& project_dir, const std::string& session_id,
                                        const std::string& user_question, double created_at,
                                        const std::string& adoption_content);
// Appends a loop's deliberation result and sets the metadata's iteration.
void update_design_doc(const std::filesystem::path& doc, const std::string& new_content,
                       const std::string& user_question, int64_t loop_number);
void append_execution_history(const std::filesystem::path& project_dir, const std::string& doc_path,
                              int64_t loop_number, int64_t round_num, const std::string& round_type,
                              const std::string& git_diff_summary);
// The end of an execution round: its history entry, the status line and the metadata's
// status, progress and last_execution_* fields.
void finalize_execution_doc(const std::filesystem::path& project_dir, const std::string& doc_path,
                            int64_t loop_number, int64_t round_num, const std::string& round_type,
                            const std::string& git_diff_summary = {}, const std::string& status = "已完成",
                            double progress = 1.0);
// A review's findings (objects with severity, category, description, file_path, line,
// selected_for_fix, suggested_fix) and the user's action ("accept", "fix", ...).
void append_review_to_design_doc(const std::filesystem::path& project_dir, const std::string& doc_path,
                                 const std::string& action,
                                 const nlohmann::ordered_json& findings = nlohmann::ordered_json::array());

}  // namespace quorvanel
