// backend/chat/window_manager.h: the one window manager of the backend, through which
// every chat window is listed, changed, filled and read.
//
// WindowManager is one class composed of one part per concern, each of its own module: the
// window store (window_store.h), the runner sessions (runner_session_controller.h), the
// runner registry and idle time-out (runner_registry.h) and the conversation store
// (conversation_store.h), its base classes; the runner sessions hold the context texts
// (context_payload_builder.h) and the context branches and checkpoints (context_checkpoint.h),
// reached through payloads() and checkpoints(). The base parts derive virtually from the
// store, so they share one store and a part can supply what another asks of it by overriding
// its hooks (the runner parts supply the live runners and the deactivation).
//
// Threads: see the parts; the registry's look-ups from any thread, everything that reads
// files or starts, stops or sends to a runner from any thread but the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/chat/context_checkpoint.h"
#include "backend/chat/context_payload_builder.h"
#include "backend/chat/conversation_store.h"
#include "backend/chat/runner_registry.h"
#include "backend/chat/runner_session_controller.h"
#include "backend/chat/window_store.h"

namespace quorvanel {

class WindowManager : public virtual WindowStoreMixin,
                      public RunnerSessionControllerMixin,
                      public virtual RunnerRegistryMixin,
                      public virtual ConversationStoreMixin {
 public:
  explicit WindowManager(WindowManagerOptions options = {});
  // Runs the queued stops and joins the background thread while every part is whole, then
  // drops the runners (each ends its tool's process).
  ~WindowManager() override;

  // The context texts built from the windows' conversations (context_payload_builder.h).
  ContextPayloadBuilder& payloads() { return _payloads; }
  // The context branches and checkpoints of the windows (context_checkpoint.h).
  ContextCheckpointManager& checkpoints() { return _context_checkpoints; }
};

// The process-wide window manager (backend/utils/process_object.h), made on first use.
WindowManager& window_manager();

}  // namespace quorvanel
