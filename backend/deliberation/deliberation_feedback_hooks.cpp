/*
 * Adapts three callers' report types to the one feedback bridge by copying each report field by
 * field into DeliberationFeedbackArgs and handing the bridge's bool back unchanged. The lambdas
 * capture nothing, so the hooks share no state and can be copied and called in any order.
 */
#include "backend/deliberation/deliberation_feedback_hooks.h"

#include "backend/deliberation/deliberation_feedback_bridge.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// An empty vector becomes an absent value, so the bridge sees no list rather than an empty one;
// {"a", "b"} becomes the JSON array ["a", "b"].
std::optional<oj> list_or_absent(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  return oj(items);
}

}  // namespace

DevDeliberationHooks deliberation_dev_hooks() {
  return DevDeliberationHooks{
      .source_from_task = [](const oj& task) { return source_from_task(task); },
      .record = [](const std::filesystem::path& project_dir, const oj& source, const std::string& status,
                   const DeliberationFeedback& feedback) {
        // Designated initialisers must follow the declaration order of DeliberationFeedbackArgs.
        // test_commands and files_changed are not named here and so stay absent.
        return post_deliberation_feedback(project_dir, source, status,
                                          DeliberationFeedbackArgs{.task_id = feedback.task_id,
                                                                   .plan_id = feedback.plan_id,
                                                                   .doc_path = feedback.doc_path,
                                                                   .passed = list_or_absent(feedback.passed),
                                                                   .failed = list_or_absent(feedback.failed),
                                                                   .failure_summary = feedback.failure_summary,
                                                                   .received_from = feedback.received_from});
      }};
}

// No document path is passed on, so a report with an empty source can find its session by plan_id
// alone; with that empty too, record_feedback answers false without reading anything.
DeliberationFeedbackHook deliberation_task_box_feedback() {
  return [](const DeliberationFeedbackRequest& request) {
    return record_feedback(request.project_dir, request.source, request.status,
                           DeliberationFeedbackArgs{.task_id = request.task_id,
                                                    .plan_id = request.plan_id,
                                                    .failure_summary = request.failure_summary,
                                                    .received_from = request.received_from});
  };
}

// Chat reports carry no test lists: passed and failed stay absent, and failure_summary is the one
// field that tells what went wrong.
ChatDeliberationHooks deliberation_chat_hooks() {
  return ChatDeliberationHooks{.report = [](const std::filesystem::path& project_dir, const oj& source,
                                            const ChatDeliberationReport& report) {
    return post_deliberation_feedback(project_dir, source, report.status,
                                      DeliberationFeedbackArgs{.task_id = report.task_id,
                                                               .plan_id = report.plan_id,
                                                               .doc_path = report.doc_path,
                                                               .failure_summary = report.failure_summary,
                                                               .received_from = report.received_from});
  }};
}

}  // namespace quorvanel
