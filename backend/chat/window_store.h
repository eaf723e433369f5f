// backend/chat/window_store.h: the window list of each chat module of a project.
//
// Files, in the module folder <project>/.kelvory/<module>:
//   windows.json       {windows: [ChatWindow...] in display order, active_window_id}
//   windows.json.bak   the previous content of windows.json that held windows
//   conversations/     one <window id>.json per window (conversation_store.h)
// windows.json is replaced atomically (temporary file in the same folder, fsync, rename).
// A windows.json that does not load is restored from the backup, else rebuilt from the
// conversation files; the damaged text is set aside (".broken-<time>") before it would be
// overwritten, never lost.
//
// Every read-modify-write of one module's windows.json holds that file's lock
// (windows.json.lock, shared by every thread and process, re-entrant for its holder). A
// thread holding it may take a conversation file's lock, never the reverse; and it never
// waits for the window manager's lock: what the store needs of the runners is read before.
// A plain read of a list that loads whole takes no lock (the file is only ever replaced by a
// rename), so readers never wait for writers; only a repair takes it.
//
// The module name is checked first (require_chat_module); a window id that is not a plain
// file name (window_file_name_ok) never becomes a path.
//
// WindowStore is the window manager's store (window_manager.h), the one the other parts of the
// manager read and write windows through; what it needs of the runners (which windows have a
// live runner, stopping a window's runner) it asks of the hooks the manager gives it.
//
// Threads: any thread but the event loop (every operation reads and rewrites files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/utils/file_lock.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

// <project>/.kelvory/<module>, for a module of CHAT_MODULES (else InvalidInputError).
SystemPath chat_module_dir(const std::filesystem::path& project_dir, std::string_view module);

// True when `window_id` can name a file of its own: not empty, not "." or "..", and no
// "/", "\" or NUL in it.
bool window_file_name_ok(std::string_view window_id);

// A live runner of a window, as the runner registry sees it.
struct LiveWindowRunner {
  std::string window_id;
  std::optional<int64_t> pid;  // the runner's process, when it has one
};

// What the store asks of the runners. Unset hooks: no window has a live runner, and there is
// no runner to stop.
struct WindowRunnerHooks {
  // The live runners of this module whose project folder is the one given, read under the
  // window manager's lock.
  std::function<std::vector<LiveWindowRunner>(const std::filesystem::path& project_dir, std::string_view module)>
      live_runners;
  // Stops the window's live runner and saves its session (deactivate_window of the runner
  // sessions).
  std::function<void(std::string_view project_id, std::string_view module, std::string_view window_id)> deactivate;
};

class WindowStore {
 public:
  WindowStore() = default;
  WindowStore(const WindowStore&) = delete;
  WindowStore& operator=(const WindowStore&) = delete;

  // Set once by the window manager, before the store is shared.
  void set_runner_hooks(WindowRunnerHooks hooks) { hooks_ = std::move(hooks); }

  // {windows, active_window_id}: every window with the defaults applied, live runners shown
  // as "active"; a missing or stale active id becomes the first window's (and is saved).
  nlohmann::ordered_json list_windows(const std::filesystem::path& project_dir, std::string_view module);
  // A new window ("新对话" when the title is empty) at the front, made active, with an empty
  // conversation file.
  nlohmann::ordered_json create_window(const std::filesystem::path& project_dir, std::string_view module,
                                       std::string_view title = {});
  // The window of that id, added at the end ("内部窗口" when the title is empty) when new;
  // the active window and the conversation files are left alone.
  nlohmann::ordered_json register_window(const std::filesystem::path& project_dir, std::string_view module,
                                         std::string_view window_id, std::string_view title = {});
  // Deactivates the window's runner, removes the window (the first remaining one becomes
  // active when it was) and its conversation file. Always true.
  bool delete_window(const std::filesystem::path& project_dir, std::string_view project_id,
                     std::string_view module, std::string_view window_id);
  // False for an unknown window.
  bool rename_window(const std::filesystem::path& project_dir, std::string_view module,
                     std::string_view window_id, std::string_view title);
  // Stored as given, unchecked (the next list repairs a dangling id).
  void set_active_window(const std::filesystem::path& project_dir, std::string_view module,
                         std::string_view window_id);
  // `initial_context_note` of an existing window.
  void set_window_initial_context(const std::filesystem::path& project_dir, std::string_view module,
                                  std::string_view window_id, std::string_view note);
  // Moves the module's single legacy conversation into the window "win_default", once:
  // nothing happens when windows.json exists.
  void migrate_if_needed(const std::filesystem::path& project_dir, std::string_view module);

  // Used by the other parts of the window manager.

  // The module's list as stored (restored or rebuilt when damaged); {windows [],
  // active_window_id null} when there is none. Takes the file's lock.
  nlohmann::ordered_json _load_windows_data(const std::filesystem::path& project_dir, std::string_view module);
  // Rewrites windows.json whole (backup of the previous list first). Throws on failure,
  // leaving the previous file as it was. Takes the file's lock.
  void _save_windows_data(const std::filesystem::path& project_dir, std::string_view module,
                          const nlohmann::ordered_json& data);
  // Held around a load, a change and a save that must not interleave with another writer.
  std::unique_ptr<ScopedFileLock> _lock_windows_file(const std::filesystem::path& project_dir,
                                                     std::string_view module);
  // The same lock when the module folder exists; none otherwise (there is no list to change
  // then, and an operation that only reads leaves nothing behind).
  std::unique_ptr<ScopedFileLock> _lock_existing_windows_file(const std::filesystem::path& project_dir,
                                                              std::string_view module);
  // Under the existing file's lock: loads the list, applies `change` to the window's record and
  // saves the list. False, and nothing written, for an unknown window or module folder.
  bool _change_window(const std::filesystem::path& project_dir, std::string_view module, std::string_view window_id,
                      const std::function<void(nlohmann::ordered_json& record)>& change);
  // The first window of `data` with that id, or null.
  static nlohmann::ordered_json* _find_window(nlohmann::ordered_json& data, std::string_view window_id);
  static const nlohmann::ordered_json* _find_window(const nlohmann::ordered_json& data,
                                                    std::string_view window_id);
  // The record of a window rebuilt from its conversation file.
  static nlohmann::ordered_json _window_defaults(std::string_view window_id);
  // The default record of the record's id overlaid with every stored key; `context_state`
  // made an object holding `current_branch_id`, `branches` and `checkpoints`.
  static nlohmann::ordered_json _apply_window_defaults(const nlohmann::ordered_json& record);
  // Changes a window's state (unknown window: nothing) and records the trace event
  // `window_state_transition`.
  void _transition_window_state(const std::filesystem::path& project_dir, std::string_view project_id,
                                std::string_view module, std::string_view window_id,
                                std::string_view new_state, std::optional<std::string> reason = std::nullopt,
                                std::optional<int64_t> pid = std::nullopt);
  // The module's `conversations` folder, created (with its parents) when missing.
  SystemPath _conversations_dir(const std::filesystem::path& project_dir, std::string_view module);
  // The window's conversation file (<conversations>/<window id>.json), or nothing for an id
  // that is not a plain file name (no folder is made then).
  std::optional<SystemPath> _conversation_file(const std::filesystem::path& project_dir,
                                                          std::string_view module, std::string_view window_id);
  // Held around every read-modify-write of one conversation file. Taken after the module's
  // windows.json lock when both are needed, never before it.
  static std::unique_ptr<ScopedFileLock> _lock_conversation_file(const SystemPath& file);

 private:
  WindowRunnerHooks hooks_;
};

}  // namespace quorvanel
