// backend/deliberation/deliberation_feedback_hooks.h: the feedback bridge
// (deliberation_feedback_bridge.h) as the hooks of the lower libraries that report to it:
// the development engine's post-coding pipeline (DevDeliberationHooks), the task box's plan
// write-back (TaskQueueOptions::deliberation_feedback) and chat execution and window
// documents (ChatDeliberationHooks). backend/app/service_wiring.cpp fills them at start-up.
//
// The engine's and chat's reports are queued on the worker pool (their hooks answer whether
// the report was queued); the task box calls its hook on the pool already, so that one
// records at once and answers whether a ledger took the report.
//
// Threads: the main thread makes them; the hooks run on any thread.
#pragma once

#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/orchestration/dev_hooks.h"
#include "backend/projects/task_queue_service.h"

namespace quorvanel {

DevDeliberationHooks deliberation_dev_hooks();
DeliberationFeedbackHook deliberation_task_box_feedback();
ChatDeliberationHooks deliberation_chat_hooks();

}  // namespace quorvanel
