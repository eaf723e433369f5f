// backend/system/codex_tool_service.h: the Codex CLI run directly on a project, outside the
// chat runners: a review, an adversarial review, or a "rescue" that hands it a task to carry
// out. Each job is a task (in memory only), run in the foreground or on a thread of its own;
// its JSONL output becomes text and usage events, and at most 20 finished tasks per project
// are kept.
//
// Inputs that reach the command line are checked first (InvalidInputError): a base branch
// follows git's branch-name rules, a resumed session may not start with "-", a reasoning
// effort is one of CODEX_EFFORTS. Output is bounded (line length, collected text, standard
// error). Every codex child leads its own process group; the service ends every group still
// running when it goes (SIGTERM, 5 s, SIGKILL) and joins its threads.
//
// Threads: any thread but the event loop (a foreground run and a cancel block).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvanel {

inline constexpr std::array<const char*, 4> CODEX_EFFORTS = {"minimal", "low", "medium", "high"};
inline constexpr size_t CODEX_FINISHED_TASKS_KEPT = 20;

// Receives every event of a run (type, data) on the run's thread.
using CodexEventSink = std::function<void(const std::string& type, const nlohmann::ordered_json& data)>;

struct CodexReviewRequest {
  std::string project_dir;
  std::optional<std::string> base_branch;
  bool adversarial = false;
  std::string focus;
  CodexEventSink on_event;
  bool background = false;
};

struct CodexRescueRequest {
  std::string project_dir;
  std::string task_description;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> resume_session;
  CodexEventSink on_event;
  bool background = true;
};

class CodexToolService {
 public:
  CodexToolService();
  ~CodexToolService();
  CodexToolService(const CodexToolService&) = delete;
  CodexToolService& operator=(const CodexToolService&) = delete;

  // {available, cli_path, version, [error], default_provider_type}.
  nlohmann::ordered_json check_available();
  // Background: {task_id, state}; foreground: the task result. Throws InvalidInputError for
  // a refused input, std::runtime_error when the CLI is missing (the task stays "pending").
  nlohmann::ordered_json review(const CodexReviewRequest& request);
  nlohmann::ordered_json rescue(const CodexRescueRequest& request);
  nlohmann::ordered_json status(const std::string& project_dir, const std::optional<std::string>& task_id);
  nlohmann::ordered_json result(const std::string& project_dir, const std::optional<std::string>& task_id);
  nlohmann::ordered_json cancel(const std::string& project_dir, const std::optional<std::string>& task_id);
  // Ends every running codex group (SIGTERM, 5 s, SIGKILL) and joins the background threads;
  // later starts are refused.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

CodexToolService& codex_tool_service();

// Whether `effort` is one of CODEX_EFFORTS.
bool is_codex_effort(const std::string& effort);

}  // namespace quorvanel
