// backend/services/window_manager.h: the one window manager of the backend, through which
// every chat window is listed, changed, filled and read.
//
// WindowManager is one class composed of one part per concern, each a base class of its own
// module: the window store (window_store.h), the conversation store (conversation_store.h)
// and the context texts (context_payload_builder.h). The parts derive virtually from the
// store, so they share one store and a part can supply what another asks of it by overriding
// its hooks (the runner parts supply the live runners and the deactivation). Its own
// operations forward to the parts under their public names.
//
// Threads: any thread but the event loop (see the parts); the manager itself holds no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/services/context_payload_builder.h"
#include "backend/services/conversation_store.h"
#include "backend/services/window_store.h"

namespace quorvanel {

class WindowManager : public virtual WindowStoreMixin,
                      public virtual ConversationStoreMixin,
                      public ContextPayloadBuilderMixin {
 public:
  WindowManager() = default;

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
};

// The process-wide window manager (backend/utils/process_object.h), made on first use.
WindowManager& window_manager();

}  // namespace quorvanel
