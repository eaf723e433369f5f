#include "backend/chat/window_store.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "backend/foundation/requests/trace_service.h"
#include "backend/chat/window_constants.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kWindowsLockTimeout{30000};
constexpr size_t kWindowPreviewChars = 50;

const NamedLogger window_store_log{"window_store"};

SystemPath windows_file_in(const SystemPath& module_dir) { return module_dir.child("windows.json"); }

SystemPath windows_backup_of(const SystemPath& file) { return file.sibling(file.name() + ".bak"); }

ojson empty_windows_data() { return ojson{{"windows", ojson::array()}, {"active_window_id", nullptr}}; }

bool is_blank(std::string_view text) { return trim(text).empty(); }

// A parsed list that holds a `windows` array (empty or not).
bool has_windows_array(const std::optional<ojson>& parsed) {
  return parsed && parsed->is_object() && parsed->contains("windows") && (*parsed)["windows"].is_array();
}

bool has_windows(const std::optional<ojson>& parsed) {
  return has_windows_array(parsed) && !(*parsed)["windows"].empty();
}

// Sets the current windows.json aside when it holds text that does not load as a window
// list, so that the write about to replace it loses nothing.
void set_aside_unloadable_windows_file(const SystemPath& file) {
  if (!system_files::exists(file)) return;
  auto text = system_files::read(file);
  if (text && is_blank(*text)) return;
  if (text && has_windows_array(parse_ordered_json(*text))) return;
  system_files::set_damaged_aside(file);
}

ojson new_window_record(std::string_view window_id, std::string_view title) {
  auto now = utc_iso_micros_offset();
  return ojson{{"id", window_id},
               {"title", title},
               {"session_id", ""},
               {"created_at", now},
               {"updated_at", now},
               {"message_count", 0},
               {"last_message_preview", ""},
               {"is_active", false},
               {"state", "inactive"},
               {"last_runner_pid", nullptr},
               {"last_active_at", nullptr},
               {"suspend_reason", ""},
               {"last_error", ""},
               {"force_history_context", false}};
}

std::string window_id_of(const ojson& record) { return text_field(record, "id"); }

// The first `kWindowPreviewChars` characters of a legacy message's text content.
std::string legacy_preview(const ojson& message) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end() || !it->is_string()) return {};
  return std::string(utf8_prefix(it->get_ref<const std::string&>(), kWindowPreviewChars));
}

std::string legacy_timestamp(const ojson& message) {
  auto ts = text_field(message, "timestamp");
  return ts.empty() ? utc_iso_micros_offset() : ts;
}

// The `conversations` array of a legacy conversation file; none when unreadable.
ojson read_legacy_messages(const SystemPath& file) {
  auto text = system_files::read(file);
  if (!text) return ojson::array();
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return ojson::array();
  auto it = parsed->find("conversations");
  if (it == parsed->end() || !it->is_array()) return ojson::array();
  return *it;
}

std::string read_legacy_session_id(const SystemPath& file) {
  try {
    auto text = system_files::read(file);
    if (!text) throw std::runtime_error("cannot read " + file.display());
    auto parsed = parse_ordered_json(*text);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("invalid JSON in " + file.display());
    return text_field(*parsed, "session_id");
  } catch (const std::exception& e) {
    window_store_log()->debug("读取旧会话 ID 失败: {}", e.what());
    return {};
  }
}

void write_empty_conversation_if_missing(const SystemPath& file) {
  auto lock = WindowStore::_lock_conversation_file(file);
  if (system_files::exists(file)) return;
  system_files::write(file, dump_pretty(ojson{{"conversations", ojson::array()}}), {.mode = 0600});
}

}  // namespace

SystemPath chat_module_dir(const fs::path& project_dir, std::string_view module) {
  return SystemPath::data(project_dir, require_chat_module(module));
}

bool window_file_name_ok(std::string_view window_id) { return is_plain_file_name(window_id); }

std::unique_ptr<ScopedFileLock> WindowStore::_lock_windows_file(const fs::path& project_dir,
                                                                std::string_view module) {
  return system_files::lock(windows_file_in(chat_module_dir(project_dir, module)), kWindowsLockTimeout);
}

std::unique_ptr<ScopedFileLock> WindowStore::_lock_existing_windows_file(const fs::path& project_dir,
                                                                        std::string_view module) {
  if (!system_files::is_directory(chat_module_dir(project_dir, module))) return nullptr;
  return _lock_windows_file(project_dir, module);
}

bool WindowStore::_change_window(const fs::path& project_dir, std::string_view module, std::string_view window_id,
                                 const std::function<void(ojson& record)>& change) {
  auto lock = _lock_existing_windows_file(project_dir, module);
  if (!lock) return false;
  ojson data = _load_windows_data(project_dir, module);
  ojson* w = _find_window(data, window_id);
  if (!w) return false;
  change(*w);
  _save_windows_data(project_dir, module, data);
  return true;
}

std::unique_ptr<ScopedFileLock> WindowStore::_lock_conversation_file(const SystemPath& file) {
  return system_files::lock(file, kWindowsLockTimeout);
}

SystemPath WindowStore::_conversations_dir(const fs::path& project_dir, std::string_view module) {
  SystemPath dir = chat_module_dir(project_dir, module).child("conversations");
  try {
    system_files::create_directories(dir);
  } catch (const std::system_error&) {
    // the write that follows reports it
  }
  return dir;
}

std::optional<SystemPath> WindowStore::_conversation_file(const fs::path& project_dir,
                                                        std::string_view module,
                                                        std::string_view window_id) {
  require_chat_module(module);
  if (!window_file_name_ok(window_id)) return std::nullopt;
  return _conversations_dir(project_dir, module).child(std::string(window_id) + ".json");
}

ojson WindowStore::_window_defaults(std::string_view window_id) {
  return ojson{{"id", window_id},
               {"state", "inactive"},
               {"last_runner_pid", nullptr},
               {"last_active_at", nullptr},
               {"suspend_reason", ""},
               {"last_error", ""},
               {"is_active", false},
               {"force_history_context", false},
               {"context_resume_pending", false},
               {"context_resume_reason", ""},
               {"resume_context_preference", ""},
               {"context_state", ojson{{"current_branch_id", ""},
                                       {"branches", ojson::object()},
                                       {"checkpoints", ojson::object()}}}};
}

ojson WindowStore::_apply_window_defaults(const ojson& record) {
  ojson merged = _window_defaults(window_id_of(record));
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it) merged[it.key()] = it.value();
  auto& state = merged["context_state"];
  if (!state.is_object()) state = _window_defaults("")["context_state"];
  if (!state.contains("current_branch_id")) state["current_branch_id"] = "";
  if (!state.contains("branches")) state["branches"] = ojson::object();
  if (!state.contains("checkpoints")) state["checkpoints"] = ojson::object();
  return merged;
}

ojson* WindowStore::_find_window(ojson& data, std::string_view window_id) {
  if (!data.is_object()) return nullptr;
  auto it = data.find("windows");
  if (it == data.end() || !it->is_array()) return nullptr;
  for (auto& w : *it)
    if (w.is_object() && w.contains("id") && w["id"].is_string() && w["id"].get_ref<const std::string&>() == window_id)
      return &w;
  return nullptr;
}

const ojson* WindowStore::_find_window(const ojson& data, std::string_view window_id) {
  return _find_window(const_cast<ojson&>(data), window_id);
}

ojson WindowStore::_load_windows_data(const fs::path& project_dir, std::string_view module) {
  auto module_dir = chat_module_dir(project_dir, module);
  auto file = windows_file_in(module_dir);
  // Without the module folder there is no list, and a read leaves no trace behind.
  if (!system_files::is_directory(module_dir)) return empty_windows_data();
  // A whole list needs no lock: windows.json is only ever replaced by a rename, so a reader
  // never waits for writers (each write syncs to disk). Repairs below take the lock.
  if (auto quick = system_files::read(file); quick && !is_blank(*quick)) {
    auto parsed_quick = parse_ordered_json(*quick);
    if (has_windows_array(parsed_quick)) return std::move(*parsed_quick);
  }
  auto lock = _lock_windows_file(project_dir, module);
  if (!system_files::exists(file)) return empty_windows_data();

  int read_error = 0;
  auto text = system_files::read(file, &read_error);
  std::optional<ojson> parsed;
  if (text && !is_blank(*text)) parsed = parse_ordered_json(*text);
  if (has_windows_array(parsed)) return std::move(*parsed);

  bool damaged = !text || (!is_blank(*text) && (!parsed || !parsed->is_object()));
  if (damaged) {
    std::string err = !text ? std::string(std::strerror(read_error)) : !parsed ? "invalid JSON" : "not a JSON object";
    window_store_log()->warn("windows.json 损坏，尝试从备份恢复: {} module={} err={}", project_dir.string(),
                                module, err);
    try {
      auto backup_text = system_files::read(windows_backup_of(file));
      if (backup_text && !is_blank(*backup_text)) {
        auto backup = parse_ordered_json(*backup_text);
        if (has_windows(backup)) {
          set_aside_unloadable_windows_file(file);
          system_files::write(file, *backup_text, {.mode = 0600});
          window_store_log()->info("从 .bak 恢复 windows.json 成功");
          return std::move(*backup);
        }
      }
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      window_store_log()->debug("windows.json 备份恢复失败: {}", e.what());
    }
  }

  // Rebuild from the conversation files, in file-name order.
  std::vector<std::string> ids;
  for (const auto& entry : system_files::list(_conversations_dir(project_dir, module))) {
    const std::string& name = entry.name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (name[0] == '.' || name[0] == '_') continue;
    ids.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  if (ids.empty()) return empty_windows_data();
  ojson data{{"windows", ojson::array()}, {"active_window_id", ids.front()}};
  for (const auto& id : ids) data["windows"].push_back(_window_defaults(id));
  window_store_log()->info("从对话文件重建 {} 个窗口: module={}", ids.size(), module);
  _save_windows_data(project_dir, module, data);
  return data;
}

void WindowStore::_save_windows_data(const fs::path& project_dir, std::string_view module,
                                     const ojson& data) {
  auto module_dir = chat_module_dir(project_dir, module);
  fs::create_directories(project_dir);  // the project folder itself; what lies below through the layer
  system_files::create_directories(module_dir);
  auto text = dump_pretty(data);
  auto file = windows_file_in(module_dir);
  auto lock = _lock_windows_file(project_dir, module);
  if (system_files::exists(file)) {
    auto current = system_files::read(file);
    if (current && has_windows(parse_ordered_json(*current))) {
      try {
        system_files::write(windows_backup_of(file), *current, {.mode = 0600});
      } catch (const ProjectFolderOutsideError&) {
        throw;
      } catch (const std::exception& e) {
        window_store_log()->debug("windows.json 备份失败: {}", e.what());
      }
    } else {
      set_aside_unloadable_windows_file(file);
    }
  }
  system_files::write(file, text, {.mode = 0600});
}

ojson WindowStore::list_windows(const fs::path& project_dir, std::string_view module) {
  // Read the registry first: the manager's lock is never awaited while windows.json is held.
  std::vector<LiveWindowRunner> live;
  if (hooks_.live_runners) live = hooks_.live_runners(project_dir, module);
  auto shown = [&](ojson data) {
    for (auto& w : data["windows"]) {
      if (!w.is_object()) continue;
      w = _apply_window_defaults(w);
      w["is_active"] = false;
    }
    for (const auto& runner : live) {
      auto* w = _find_window(data, runner.window_id);
      if (!w) continue;
      (*w)["is_active"] = true;
      (*w)["state"] = "active";
      if (runner.pid) (*w)["last_runner_pid"] = *runner.pid;
      (*w)["last_active_at"] = utc_iso_micros_offset();
    }
    return data;
  };
  // The first window's id when the active id names no window (and there are windows).
  auto repaired_active = [&](const ojson& data) -> std::optional<std::string> {
    const auto& windows = data["windows"];
    if (windows.empty()) return std::nullopt;
    auto active = data.contains("active_window_id") ? data["active_window_id"] : ojson(nullptr);
    if (active.is_string() && !active.get_ref<const std::string&>().empty() &&
        _find_window(data, active.get_ref<const std::string&>()) != nullptr)
      return std::nullopt;
    for (const auto& w : windows)
      if (w.is_object()) return window_id_of(w);
    return std::string();
  };
  // Most lists need no repair, and are read without the file's lock.
  ojson data = shown(_load_windows_data(project_dir, module));
  if (!repaired_active(data)) return data;
  auto lock = _lock_existing_windows_file(project_dir, module);
  data = shown(_load_windows_data(project_dir, module));
  if (auto first = repaired_active(data)) {
    data["active_window_id"] = *first;
    _save_windows_data(project_dir, module, data);
  }
  return data;
}

ojson WindowStore::create_window(const fs::path& project_dir, std::string_view module,
                                 std::string_view title) {
  auto lock = _lock_windows_file(project_dir, module);
  ojson data = _load_windows_data(project_dir, module);
  auto id = "win_" + random_hex(6);
  ojson record = new_window_record(id, title.empty() ? std::string_view("新对话") : title);
  auto& windows = data["windows"];
  windows.insert(windows.begin(), record);
  data["active_window_id"] = id;
  _save_windows_data(project_dir, module, data);
  if (auto file = _conversation_file(project_dir, module, id)) write_empty_conversation_if_missing(*file);
  return record;
}

ojson WindowStore::register_window(const fs::path& project_dir, std::string_view module,
                                   std::string_view window_id, std::string_view title) {
  auto lock = _lock_windows_file(project_dir, module);
  ojson data = _load_windows_data(project_dir, module);
  if (const auto* existing = _find_window(data, window_id)) return *existing;
  ojson record = new_window_record(window_id, title.empty() ? std::string_view("内部窗口") : title);
  data["windows"].push_back(record);
  if (!data.contains("active_window_id")) data["active_window_id"] = nullptr;
  _save_windows_data(project_dir, module, data);
  return record;
}

bool WindowStore::delete_window(const fs::path& project_dir, std::string_view project_id,
                                std::string_view module, std::string_view window_id) {
  require_chat_module(module);
  if (hooks_.deactivate) hooks_.deactivate(project_id, module, window_id);
  auto lock = _lock_existing_windows_file(project_dir, module);
  if (!lock) return true;  // no module folder: no window and no conversation file
  ojson data = _load_windows_data(project_dir, module);
  auto& windows = data["windows"];
  auto before = windows.size();
  ojson kept = ojson::array();
  for (auto& w : windows)
    if (!(w.is_object() && window_id_of(w) == window_id)) kept.push_back(std::move(w));
  windows = std::move(kept);
  if (windows.size() != before) {
    auto active = data.contains("active_window_id") ? data["active_window_id"] : ojson(nullptr);
    if (active.is_string() && active.get_ref<const std::string&>() == window_id) {
      data["active_window_id"] = nullptr;
      for (const auto& w : windows)
        if (w.is_object()) {
          data["active_window_id"] = window_id_of(w);
          break;
        }
    }
    _save_windows_data(project_dir, module, data);
  }
  if (auto file = _conversation_file(project_dir, module, window_id)) {
    auto conversation_lock = _lock_conversation_file(*file);
    try {
      system_files::remove(*file);
    } catch (const std::system_error& e) {
      window_store_log()->debug("删除对话文件失败: {}", e.what());
    }
  }
  return true;
}

bool WindowStore::rename_window(const fs::path& project_dir, std::string_view module,
                                std::string_view window_id, std::string_view title) {
  return _change_window(project_dir, module, window_id, [&](ojson& w) { w["title"] = title; });
}

void WindowStore::set_active_window(const fs::path& project_dir, std::string_view module,
                                    std::string_view window_id) {
  auto lock = _lock_windows_file(project_dir, module);
  ojson data = _load_windows_data(project_dir, module);
  data["active_window_id"] = window_id;
  _save_windows_data(project_dir, module, data);
}

void WindowStore::set_window_initial_context(const fs::path& project_dir, std::string_view module,
                                             std::string_view window_id, std::string_view note) {
  _change_window(project_dir, module, window_id, [&](ojson& w) { w["initial_context_note"] = note; });
}

void WindowStore::migrate_if_needed(const fs::path& project_dir, std::string_view module) {
  auto module_dir = chat_module_dir(project_dir, module);
  auto file = windows_file_in(module_dir);
  if (system_files::exists(file)) return;
  auto lock = _lock_windows_file(project_dir, module);
  if (system_files::exists(file)) return;  // another thread migrated meanwhile

  const SystemPath legacy = module_dir.child(module == "qa" ? ".kelvory/product/conversations.json" : "conversations.json");
  ojson messages = read_legacy_messages(legacy);
  std::string session_id;
  if (module == "product") session_id = read_legacy_session_id(module_dir.child("session.json"));

  if (messages.empty()) {
    _save_windows_data(project_dir, module, empty_windows_data());
    return;
  }

  // The messages go first: should a later step fail, the legacy file is still in place and
  // the migration runs again on the next call.
  auto conversation = *_conversation_file(project_dir, module, "win_default");
  {
    auto conversation_lock = _lock_conversation_file(conversation);
    system_files::write(conversation, dump_pretty(ojson{{"conversations", messages}}), {.mode = 0600});
  }
  ojson record{{"id", "win_default"},
               {"title", "默认对话"},
               {"session_id", session_id},
               {"created_at", legacy_timestamp(messages.front())},
               {"updated_at", legacy_timestamp(messages.back())},
               {"message_count", messages.size()},
               {"last_message_preview", legacy_preview(messages.back())},
               {"state", "inactive"},
               {"last_runner_pid", nullptr},
               {"last_active_at", nullptr},
               {"suspend_reason", ""},
               {"last_error", ""}};
  _save_windows_data(project_dir, module,
                     ojson{{"windows", ojson::array({record})}, {"active_window_id", "win_default"}});

  const SystemPath backup = legacy.sibling(legacy.name() + ".bak");
  if (!system_files::exists(backup)) {
    try {
      system_files::rename(legacy, backup);
    } catch (const std::system_error& e) {
      window_store_log()->warn("旧对话文件改名失败: {}: {}", legacy.display(), e.what());
    }
  }
  window_store_log()->info("已迁移 {} 对话到多窗口格式 ({} 条消息)", module, messages.size());
}

void WindowStore::_transition_window_state(const fs::path& project_dir, std::string_view project_id,
                                           std::string_view module, std::string_view window_id,
                                           std::string_view new_state, std::optional<std::string> reason,
                                           std::optional<int64_t> pid) {
  std::string previous;
  {
    auto lock = _lock_existing_windows_file(project_dir, module);
    ojson data = _load_windows_data(project_dir, module);
    auto* w = _find_window(data, window_id);
    if (!w) return;
    ojson merged = _apply_window_defaults(*w);
    for (auto it = merged.begin(); it != merged.end(); ++it) (*w)[it.key()] = it.value();
    previous = json_text((*w)["state"]);
    if (previous.empty()) previous = "inactive";
    bool live = new_state == "activating" || new_state == "active";
    (*w)["state"] = new_state;
    (*w)["is_active"] = live;
    if (live) (*w)["last_active_at"] = utc_iso_micros_offset();
    if (pid) (*w)["last_runner_pid"] = *pid;
    if (reason) {
      if (new_state == "suspended") (*w)["suspend_reason"] = *reason;
      if (new_state == "closed") (*w)["last_error"] = *reason;
    }
    _save_windows_data(project_dir, module, data);
  }
  record_event("window_state_transition",
               ojson{{"module", module},
                     {"window_id", window_id},
                     {"from", previous},
                     {"to", new_state},
                     {"reason", json_or_null<ojson>(reason)}},
               TraceFields{.source = "backend",
                           .project_id = std::string(project_id),
                           .window_id = std::string(window_id),
                           .task_type = std::string(module) + "_window",
                           .runner_mode = "interactive"});
}

}  // namespace quorvanel
