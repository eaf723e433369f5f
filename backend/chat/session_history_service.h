// backend/chat/session_history_service.h: the context history, the earlier contexts a chat
// window can continue from.
//
// The items are every checkpoint of every window of the project's chat modules
// (context_checkpoint.h) and the visible conversation of every other window that has
// messages. Each is described for people (module, window title, provider, time, cost, a short
// preview, whether it can be restored natively) and named by an opaque item id: its key object
// as compact JSON in URL-safe Base64 without padding,
//   {"source":"checkpoint","module":..,"window_id":..,"checkpoint_id":..}
//   {"source":"window_visible_history","module":..,"window_id":..}
// so no native session id, capsule or visible-history text ever reaches the front end.
//
// The lists go through the process-wide window manager (window_manager.h), which may repair
// and save a module's window list while it is read.
//
// Threads: any thread but the event loop (the window files are read).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel {

inline constexpr std::array<std::string_view, 5> SUPPORTED_HISTORY_MODULES = {"qa", "product", "uat_chat",
                                                                              "issue_chat", "testing_chat"};

// {items, total, limit, has_more}: the newest items first, at most `limit` (0 or less: 5; at
// most 20). A module outside SUPPORTED_HISTORY_MODULES counts as "qa".
nlohmann::ordered_json list_context_history(const std::filesystem::path& project_dir, std::string_view module,
                                            std::string_view current_window_id = {},
                                            std::string_view provider_instance_id = {}, int64_t limit = 5);

// {source, module, window_id, checkpoint (in full, or null for a window item)}, or nothing for
// an id that does not decode to a key object, names an unsupported module, has no window id,
// or names a checkpoint that no longer exists.
std::optional<nlohmann::ordered_json> resolve_history_item(const std::filesystem::path& project_dir,
                                                           std::string_view item_id,
                                                           std::string_view current_provider_instance_id = {});

// (resume mode, context action) of a history action; ("", "") for one it does not know. The
// action names the items offer ("restore_native", "switch_provider_restore_native",
// "compact_resume", "visible_history_resume") and those of the context actions
// ("restore_history_native", ...) are both accepted.
std::pair<std::string, std::string> action_for_history_context_action(std::string_view history_action);

// The item id of a key object, and back (nothing unless it decodes to a JSON object).
std::string encode_history_item_id(const nlohmann::ordered_json& key);
std::optional<nlohmann::ordered_json> decode_history_item_id(std::string_view item_id);

}  // namespace quorvanel
