// backend/orchestration/cross_review.h: the cross-model review. When a project binds its
// "code_review" stage to another provider instance than its "coding" stage, a second model
// reviews the work of the first: an accepted top-priority task (from the post-coder pipeline)
// and each evaluated milestone. A task review below CROSS_REVIEW_PASS_SCORE is followed by up
// to two fix rounds of a coding agent and a fresh review each; after that it is only a
// warning. A review never changes a task's acceptance or a milestone's outcome: its traces are
// its events (cross_review_*) and the fixes' changes.
//
// A Codex-type reviewer runs the tool's own review. It reviews the task's changes since the
// commit recorded when the task was locked (`lock_head_sha`), else since the plan's
// `exec_contract.baseline_sha`: the coding agent commits its work, so the uncommitted changes
// alone would be empty. The tool's review takes a branch or a single commit, not a starting
// commit, so the bounded `git diff <sha>` goes into the review instructions, with the answer
// format. Without either commit it reviews the uncommitted changes. Any other reviewer reads
// the project with Read, Grep and Glob only.
//
// Reviews and fix sessions run on threads of their own (they last minutes), never on the
// worker pool; the flow waits for them on the event loop, one at a time.
//
// Threads: the coroutines on the event loop; _should_cross_review any thread but the event
// loop (it reads the project's settings); _parse_review_result any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/task.h"
#include "backend/orchestration/project_state.h"

namespace quorvanel {

class EventBus;
class ProjectState;

inline constexpr int CROSS_REVIEW_PASS_SCORE = 70;
inline constexpr int CROSS_REVIEW_MAX_FIX_ROUNDS = 2;
// The longest diff put into a review's instructions (with its file summary, at most 16 KiB,
// they stay one command-line argument below Linux's 128 KiB limit for one), and the most
// issues and suggestions kept of one answer.
inline constexpr size_t CROSS_REVIEW_DIFF_BYTES = 60 * 1024;
inline constexpr size_t CROSS_REVIEW_MAX_ITEMS = 50;

// The system prompt of a review: the reviewer's role, the five dimensions, read-only tools
// and the answer format.
const std::string& cross_review_system_prompt();

// A model's answer as a review result {score (0..100), summary, issues [{severity, file,
// line, description}], suggestions [text]}. A fenced answer is unwrapped; an answer with
// other text around the object is scanned by hand for it (the first "{" before a "score" key
// to the last "}", then each object holding a "score" key). A score may be a number or a
// numeric text; a fraction is cut, and the score is clamped to 0..100; missing: 50. Without
// a readable object: score 0, summary "审查结果解析失败，需要重新审查". Throws
// std::invalid_argument for an answer that is JSON but no object.
nlohmann::ordered_json _parse_review_result(std::string_view answer);

// The commit a task's review starts from: `lock_head_sha`, else `exec_contract.baseline_sha`,
// each only when it is 7 to 40 hexadecimal digits.
std::optional<std::string> review_base_commit(const nlohmann::ordered_json& task);
// The text of the last agent message of the Codex tool's JSON event lines; the output as it
// is when it holds none.
std::string codex_review_answer(const std::string& output);

// The review as a part of the engine: it emits through the engine's bus and counts its fixes'
// tokens in the project's run state (`run_state`; empty: none is counted).
class CrossReview {
 public:
  explicit CrossReview(EventBus& bus, RunStateLookup run_state = {});
  CrossReview(const CrossReview&) = delete;
  CrossReview& operator=(const CrossReview&) = delete;

  // Whether the "code_review" stage has an instance and it differs from the "coding" one.
  bool _should_cross_review(const std::filesystem::path& project_dir) const;
  http::Task<void> _cross_review_feature(std::string project_id, std::filesystem::path project_dir,
                                         nlohmann::ordered_json task, int max_fix_rounds = CROSS_REVIEW_MAX_FIX_ROUNDS);
  http::Task<void> _cross_review_milestone(std::string project_id, std::filesystem::path project_dir,
                                           nlohmann::ordered_json milestone, nlohmann::ordered_json completed);
  // One review; a failure is the result {score 0, summary "审查执行失败: " + error}.
  http::Task<nlohmann::ordered_json> _execute_review(std::filesystem::path project_dir, std::string review_instance_id,
                                                     nlohmann::ordered_json task);
  // One fix round; failures are logged.
  http::Task<void> _fix_review_issues(std::string project_id, std::filesystem::path project_dir,
                                      nlohmann::ordered_json task, nlohmann::ordered_json issues);

 private:
  // The project's run state, or null.
  std::shared_ptr<ProjectState> _review_run_state(const std::string& project_id) const;

  void emit_review(const std::string& project_id, const std::string& type, nlohmann::ordered_json data);
  // The review instance, read on the pool.
  http::Task<std::optional<std::string>> review_instance(std::filesystem::path project_dir) const;

  EventBus& engine_;
  RunStateLookup run_state_;
};

}  // namespace quorvanel
