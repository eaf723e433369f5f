// backend/chat/window_manager.h: the one window manager of the backend, through which
// every chat window is listed, changed, filled and read.
//
// WindowManager holds one part per job, each a class of its own module, reached through its
// accessor:
//   store()          the windows of each module (window_store.h)
//   conversations()  the visible conversation of each window (conversation_store.h)
//   payloads()       the context texts built from a conversation (context_payload_builder.h)
//   checkpoints()    the context branches and checkpoints (context_checkpoint.h)
//   runners()        the live runner of each window and the idle time-out (runner_registry.h)
//   sessions()       the life of a window's runner: activation, sends, stop, saved sessions
//                    (runner_session_controller.h)
// The parts reach each other through references given at construction; where a lower part
// needs a higher one (the store and the registry stop a window's runner, the store shows the
// live runners), the manager gives it hooks into that part.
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

class WindowManager {
 public:
  explicit WindowManager(WindowManagerOptions options = {});
  // Runs the queued stops and joins the background thread while every part is whole, then
  // drops the runners (each ends its tool's process).
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  WindowStore& store() { return store_; }
  ConversationStore& conversations() { return conversations_; }
  ContextPayloadBuilder& payloads() { return payloads_; }
  ContextCheckpointManager& checkpoints() { return checkpoints_; }
  RunnerRegistry& runners() { return runners_; }
  RunnerSessionController& sessions() { return sessions_; }

 private:
  // In the order they are built: each part is made after the parts it refers to.
  WindowStore store_;
  ConversationStore conversations_{store_};
  ContextPayloadBuilder payloads_{conversations_};
  ContextCheckpointManager checkpoints_{store_, conversations_, payloads_};
  RunnerRegistry runners_;
  RunnerSessionController sessions_{store_, conversations_, runners_, payloads_, checkpoints_};
};

// The process-wide window manager (backend/utils/process_object.h), made on first use.
WindowManager& window_manager();

}  // namespace quorvanel
