/*
 * Keeps each window's messages in a JSON file, as an object with a `conversations` array, and
 * keeps the window's record in step on deletion and after a sent message. Changes to a
 * conversation file read, alter and rewrite it whole while holding that file's lock; the plain
 * readers take no lock. Deletion needs the windows lock as well and takes it first. Missing and
 * damaged files both read as empty, but a damaged one is set aside before a new list replaces it.
 */
#include "backend/chat/conversation_store.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "backend/chat/window_constants.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kConversationPreviewChars = 50;
constexpr size_t kAutoTitleChars = 20;

const NamedLogger conversation_log{"conversation_store"};

// `missing` and `damaged` are kept apart for the writers: a damaged file still has content to set
// aside, a missing one has not.
enum class ConversationFileState { missing, damaged, loaded };

struct ConversationFile {
  ConversationFileState state = ConversationFileState::missing;
  ojson data;  // when loaded: an object whose `conversations` is an array
};

ConversationFile read_conversation_file(const SystemPath& file) {
  if (!system_files::exists(file)) return {};
  auto text = system_files::read(file);
  if (!text) return {ConversationFileState::damaged, {}};
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return {ConversationFileState::damaged, {}};
  auto it = parsed->find("conversations");
  // An object without the key counts as loaded with an empty list, and its other fields survive
  // the next save. A key of another type makes the file damaged.
  if (it == parsed->end()) {
    (*parsed)["conversations"] = ojson::array();
  } else if (!it->is_array()) {
    return {ConversationFileState::damaged, {}};
  }
  return {ConversationFileState::loaded, std::move(*parsed)};
}

// The file's content for a change: as loaded, else a new list (a damaged file set aside).
ojson conversation_data_for_change(const SystemPath& file) {
  auto current = read_conversation_file(file);
  if (current.state == ConversationFileState::loaded) return std::move(current.data);
  if (current.state == ConversationFileState::damaged) {
    conversation_log()->warn("对话文件无法解析，已另存并新建: {}", file.display());
    system_files::set_damaged_aside(file);
  }
  return ojson{{"conversations", ojson::array()}};
}

void write_conversation_file(const SystemPath& file, const ojson& data) {
  system_files::write(file, dump_pretty(data), {.mode = 0600});
}

// For operations that must not silently do nothing: saving and clearing throw on a window ID that
// yields no file, whereas loading, counting and deleting answer with empty results.
SystemPath require_conversation_file(const std::optional<SystemPath>& file, std::string_view window_id) {
  if (!file)
    throw InvalidInputError("无效的窗口 ID: " + dump_line(nlohmann::json(std::string(window_id))));
  return *file;
}

// N of an id "msg_" + digits only, when it fits.
std::optional<int64_t> message_number(const ojson& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  if (id.size() <= 4 || id.compare(0, 4, "msg_") != 0) return std::nullopt;
  auto digits = std::string_view(id).substr(4);
  // Up to 18 digits fit in int64_t with room for the next number, so neither the conversion nor
  // the later increment overflows.
  if (!all_digits(digits) || digits.size() > 18) return std::nullopt;
  return std::stoll(std::string(digits));
}

// Counts on from the highest number, not from the list's length, so gaps left by deletion cause no
// duplicate: after msg_0001 and msg_0003 comes msg_0004. Ids of other forms are ignored. Four
// digits are a minimum width; 12345 is written in full.
std::string next_message_id(const ojson& messages) {
  int64_t highest = 0;
  for (const auto& m : messages)
    if (auto n = message_number(m)) highest = std::max(highest, *n);
  return fmt::format("msg_{:04d}", highest + 1);
}

std::string message_preview(const ojson& message) {
  if (!message.is_object() || !message.contains("content")) return {};
  return std::string(utf8_prefix(conversation_content_text(message["content"]), kConversationPreviewChars));
}

// Takes the first text block alone, unlike conversation_content_text, which joins every block. A
// message that is neither string nor array gives "".
std::string sent_message_text(const ojson& message) {
  if (message.is_string()) return message.get<std::string>();
  if (message.is_array()) {
    for (const auto& block : message)
      if (block.is_object() && text_field(block, "type") == "text") return text_field(block, "text");
    return {};
  }
  return {};
}

// A missing or non-numeric count reads as 0, which _update_window_after_message takes for a window
// without messages. A float is truncated, so 4.0 reads as 4.
int64_t stored_count(const ojson& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

}  // namespace

// Flattens content to text with one line break between blocks: "a" followed by an image block
// gives "a", a break and "[image]". Null gives "". A lone object and blocks of unknown type are
// written as JSON rather than dropped.
std::string conversation_content_text(const ojson& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return {};
  if (!content.is_array()) return dump_line(content);
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    if (!first) out += '\n';
    first = false;
    if (block.is_string()) {
      out += block.get_ref<const std::string&>();
    } else if (block.is_object() && text_field(block, "type") == "text") {
      out += json_text(block.contains("text") ? block["text"] : ojson(""));
    } else if (block.is_object() && text_field(block, "type") == "image") {
      out += "[image]";
    } else {
      out += dump_line(block);
    }
  }
  return out;
}

ojson ConversationStore::save_conversation(const fs::path& project_dir, std::string_view module,
                                           std::string_view window_id, ojson message) {
  auto file = require_conversation_file(store_._conversation_file(project_dir, module, window_id), window_id);
  if (!message.is_object()) throw InvalidInputError("对话消息必须是 JSON 对象");
  // Held until return, so that choosing the next id, appending and writing form one step. Two
  // saves at once could otherwise pick the same id or overwrite each other's message.
  auto lock = WindowStore::_lock_conversation_file(file);
  ojson data = conversation_data_for_change(file);
  auto& messages = data["conversations"];
  // An id the caller supplies is kept without a check for duplicates; an absent or falsy one is
  // filled in. The returned message carries the id and timestamp as stored.
  if (!message.contains("id") || !json_truthy(message["id"])) message["id"] = next_message_id(messages);
  if (!message.contains("timestamp") || !json_truthy(message["timestamp"]))
    message["timestamp"] = utc_iso_micros_offset();
  messages.push_back(message);
  write_conversation_file(file, data);
  return message;
}

ojson ConversationStore::load_conversations(const fs::path& project_dir, std::string_view module,
                                            std::string_view window_id, int64_t offset, int64_t limit) {
  auto file = store_._conversation_file(project_dir, module, window_id);
  if (!file) return ojson::array();
  auto current = read_conversation_file(*file);
  if (current.state != ConversationFileState::loaded) return ojson::array();
  auto& messages = current.data["conversations"];
  // Without a positive limit the whole list is returned and `offset` is ignored.
  if (limit <= 0) return std::move(messages);
  auto total = static_cast<int64_t>(messages.size());
  // `offset` counts back from the newest message. With 10 messages, offset 3 and limit 4, end is 7
  // and start is 3, giving indexes 3 to 6, oldest first. An offset of 10 or more gives an empty
  // page.
  int64_t end = offset > 0 ? total - offset : total;
  if (end <= 0) return ojson::array();
  int64_t start = std::max<int64_t>(0, end - limit);
  ojson page = ojson::array();
  for (int64_t i = start; i < end; ++i) page.push_back(std::move(messages[static_cast<size_t>(i)]));
  return page;
}

int64_t ConversationStore::conversations_total(const fs::path& project_dir, std::string_view module,
                                               std::string_view window_id) {
  auto file = store_._conversation_file(project_dir, module, window_id);
  if (!file) return 0;
  auto current = read_conversation_file(*file);
  if (current.state != ConversationFileState::loaded) return 0;
  return static_cast<int64_t>(current.data["conversations"].size());
}

// Leaves a file with an empty list rather than removing it. The window's record in windows.json is
// not changed here.
void ConversationStore::clear_conversations(const fs::path& project_dir, std::string_view module,
                                            std::string_view window_id) {
  auto file = require_conversation_file(store_._conversation_file(project_dir, module, window_id), window_id);
  auto lock = WindowStore::_lock_conversation_file(file);
  if (read_conversation_file(file).state == ConversationFileState::damaged) system_files::set_damaged_aside(file);
  write_conversation_file(file, ojson{{"conversations", ojson::array()}});
}

ojson ConversationStore::delete_conversation_messages(const fs::path& project_dir, std::string_view module,
                                                      std::string_view window_id,
                                                      const std::vector<std::string>& message_ids) {
  auto answer = [](int64_t deleted, int64_t total) { return ojson{{"deleted", deleted}, {"total", total}}; };
  auto file = store_._conversation_file(project_dir, module, window_id);
  if (!file || !system_files::exists(*file)) return answer(0, 0);
  // windows.json first, then the conversation file: the order every writer keeps.
  auto windows_lock = store_._lock_windows_file(project_dir, module);
  auto lock = WindowStore::_lock_conversation_file(*file);
  // Read again under the locks, because the existence check above ran without them. A damaged file
  // is left untouched here and answers zeros.
  auto current = read_conversation_file(*file);
  if (current.state != ConversationFileState::loaded) return answer(0, 0);
  auto& messages = current.data["conversations"];
  auto count = static_cast<int64_t>(messages.size());

  std::set<std::string> ids;
  for (const auto& id : message_ids)
    if (!id.empty()) ids.insert(id);
  // Comes after the read so that a request without usable ids still reports the true total.
  if (ids.empty()) return answer(0, count);
  ojson kept = ojson::array();
  for (auto& m : messages) {
    bool drop = m.is_object() && m.contains("id") && ids.count(json_text(m["id"])) > 0;
    // Kept messages are moved out, which leaves emptied values in `messages`. The array must not
    // be written until `kept` takes its place; the return for an unchanged count skips the write
    // for that reason.
    if (!drop) kept.push_back(std::move(m));
  }
  auto remaining = static_cast<int64_t>(kept.size());
  if (remaining == count) return answer(0, count);
  messages = std::move(kept);
  write_conversation_file(*file, current.data);

  ojson windows = store_._load_windows_data(project_dir, module);
  // The record takes its count and preview from the messages that remain. If the window has no
  // record, the deletion still stands. Removing 2 of 5 messages answers deleted 2, total 3.
  if (auto* w = WindowStore::_find_window(windows, window_id)) {
    (*w)["message_count"] = remaining;
    (*w)["last_message_preview"] = messages.empty() ? std::string() : message_preview(messages.back());
    (*w)["updated_at"] = utc_iso_micros_offset();
    store_._save_windows_data(project_dir, module, windows);
  }
  return answer(count - remaining, remaining);
}

// Call once per sent message, as each call adds 2 to the stored count. The returned title is the
// one newly set; an unknown window and an unchanged title both give nullopt.
std::optional<std::string> ConversationStore::_update_window_after_message(const fs::path& project_dir,
                                                                           std::string_view module,
                                                                           std::string_view window_id,
                                                                           const ojson& message) {
  auto text = sent_message_text(message);
  auto lock = store_._lock_windows_file(project_dir, module);
  ojson data = store_._load_windows_data(project_dir, module);
  // Points into `data`, so the edits below take effect when `data` is saved.
  auto* w = WindowStore::_find_window(data, window_id);
  if (!w) return std::nullopt;
  auto old_count = stored_count(*w, "message_count");
  (*w)["updated_at"] = utc_iso_micros_offset();
  (*w)["message_count"] = old_count + 2;
  (*w)["last_message_preview"] = std::string(utf8_prefix(text, kConversationPreviewChars));
  std::optional<std::string> title;
  auto trimmed = trim(text);
  // The title is set while the old count is 0, so later messages leave it alone. It uses the
  // trimmed text, the preview the untrimmed one. A text of 25 characters becomes its first 20 plus
  // "...", a blank one sets no title.
  if (old_count == 0 && !trimmed.empty()) {
    title = std::string(utf8_prefix(trimmed, kAutoTitleChars));
    if (utf8_length(trimmed) > kAutoTitleChars) *title += "...";
    (*w)["title"] = *title;
  }
  store_._save_windows_data(project_dir, module, data);
  return title;
}

}  // namespace quorvanel
