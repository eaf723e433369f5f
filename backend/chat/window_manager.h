// backend/chat/window_manager.h: the one window manager of the backend, through which
// every chat window is listed, changed, filled and read.
//
// WindowManager is one class composed of one part per concern, each a base class of its own
// module: the window store (window_store.h), the runner sessions (runner_session_controller.h),
// the runner registry and idle time-out (runner_registry.h), the conversation store
// (conversation_store.h) and the context texts (context_payload_builder.h); it owns the
// context branches and checkpoints (context_checkpoint.h, through the runner sessions). The
// parts derive virtually from the store, so they share one store and a part can supply what
// another asks of it by overriding its hooks (the runner parts supply the live runners and
// the deactivation). Its own operations forward to the parts under their public names.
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
                      public virtual ConversationStoreMixin,
                      public virtual ContextPayloadBuilderMixin {
 public:
  explicit WindowManager(WindowManagerOptions options = {});
  // Runs the queued stops and joins the background thread while every part is whole, then
  // drops the runners (each ends its tool's process).
  ~WindowManager() override;

  std::string build_context_summary(const std::filesystem::path& project_dir, std::string_view module,
                                    std::string_view window_id, int64_t max_messages = 20, int64_t max_chars = 8000,
                                    std::optional<int64_t> up_to_index = std::nullopt);
  std::string build_context_capsule(const std::filesystem::path& project_dir, std::string_view module,
                                    std::string_view window_id, int64_t max_messages = 12,
                                    int64_t max_chars = 10000, std::optional<int64_t> up_to_index = std::nullopt);
  std::string build_visible_history_context(const std::filesystem::path& project_dir, std::string_view module,
                                            std::string_view window_id, int64_t max_messages = 80,
                                            int64_t max_chars = 30000,
                                            std::optional<int64_t> up_to_index = std::nullopt);
  // The summary with its default budgets.
  std::string get_context_summary(const std::filesystem::path& project_dir, std::string_view module,
                                  std::string_view window_id);

  // The context branches and checkpoints of the windows (context_checkpoint.h).
  ContextCheckpointManager& checkpoints() { return _context_checkpoints; }
};

// The process-wide window manager (backend/utils/process_object.h), made on first use.
WindowManager& window_manager();

}  // namespace quorvanel
