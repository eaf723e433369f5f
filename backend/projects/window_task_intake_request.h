// backend/projects/window_task_intake_request.h: what a chat window hands to the window task
// intake (a document, a plan or a message of the window, for the feature or the issue queue).
// The chat library builds it and the project services run it; both only include this.
#pragma once

#include <string>
#include <vector>

namespace quorvanel {

struct WindowTaskIntakeRequest {
  std::string project_id;
  std::string module;
  std::string window_id;
  std::string doc_path;  // relative to the project folder
  std::string plan_id;
  std::string source_message_id;
  std::string content;
  std::string target_queue = "auto";  // as requested; the intake is given "feature" or "issue"
  std::vector<std::string> related_issue_ids;
};

}  // namespace quorvanel
