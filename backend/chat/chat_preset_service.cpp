#include "backend/chat/chat_preset_service.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "backend/utils/atomic_json.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

constexpr std::chrono::seconds kChatPresetsLockTimeout{10};

const NamedLogger chat_presets_log{"chat_preset_service"};

// The stored entries, and whether the file holds something that is not a preset list.
struct StoredPresets {
  oj entries = oj::array();
  bool damaged = false;
};

StoredPresets read_presets_file(const SystemPath& file) {
  StoredPresets out;
  if (auto fault = read_json_list_file(file.resolved(), "presets", false, "内容不是常用问题列表", out.entries)) {
    chat_presets_log()->warn("读取常用问题失败: {}: {}", file.display(), *fault);
    out.damaged = true;
  }
  return out;
}

// A value as trimmed text; null and absent as "".
std::string preset_text(const oj& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : trim(json_text(*it));
}

std::optional<double> preset_time(const oj& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = trim(it->get<std::string>());
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end && *end == '\0') return v;
  }
  return std::nullopt;
}

oj normalized_presets(const oj& entries) {
  oj out = oj::array();
  for (const auto& entry : entries) {
    if (out.size() >= MAX_PRESETS) break;
    if (!entry.is_object()) continue;
    const std::string id = preset_text(entry, "id");
    const std::string title = preset_text(entry, "title");
    const std::string content = preset_text(entry, "content");
    if (id.empty() || title.empty() || content.empty()) continue;
    const double created = preset_time(entry, "created_at").value_or(0.0);
    oj preset = oj::object();
    preset["id"] = id;
    preset["title"] = std::string(utf8_prefix(title, MAX_TITLE_CHARS));
    preset["content"] = std::string(utf8_prefix(content, MAX_CONTENT_CHARS));
    preset["created_at"] = created;
    preset["updated_at"] = preset_time(entry, "updated_at").value_or(created);
    out.push_back(std::move(preset));
  }
  return out;
}

// The checked text of a title or content: trimmed, not empty, within the limit.
std::string checked_preset_text(const oj& value, const char* field_name, size_t limit) {
  const std::string text = trim(json_text(value));
  if (text.empty()) throw InvalidInputError(std::string(field_name) + " 不能为空");
  if (utf8_length(text) > limit)
    throw InvalidInputError(std::string(field_name) + " 不能超过 " + std::to_string(limit) + " 字符");
  return text;
}

oj payload_value(const oj& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? oj(nullptr) : *it;
}

std::string new_preset_id() {
  std::string hex;
  for (char c : uuid4())
    if (c != '-') hex += c;
  return "preset_" + hex.substr(0, 12);
}

// One read-modify-write of the presets under the file's lock; `change` gets the normalised
// list and answers whether to write it.
template <class Change>
void modify_presets(const fs::path& project_dir, Change&& change) {
  const SystemPath file = chat_presets_path(project_dir);
  auto lock = system_files::lock(file, kChatPresetsLockTimeout);
  StoredPresets stored = read_presets_file(file);
  oj presets = normalized_presets(stored.entries);
  if (!change(presets)) return;
  if (stored.damaged) system_files::set_damaged_aside(file);
  system_files::write_json(file, oj{{"presets", presets}});
}

}  // namespace

SystemPath chat_presets_path(const fs::path& project_dir) { return SystemPath::data(project_dir, "chat-presets.json"); }

nlohmann::ordered_json list_presets(const fs::path& project_dir) {
  return oj{{"presets", normalized_presets(read_presets_file(chat_presets_path(project_dir)).entries)}};
}

nlohmann::ordered_json create_preset(const fs::path& project_dir, const oj& payload) {
  oj preset;
  modify_presets(project_dir, [&](oj& presets) {
    if (presets.size() >= MAX_PRESETS)
      throw InvalidInputError("常用问题最多保留 " + std::to_string(MAX_PRESETS) + " 条");
    const double now = epoch_seconds();
    preset = oj::object();
    preset["id"] = new_preset_id();
    preset["title"] = checked_preset_text(payload_value(payload, "title"), "标题", MAX_TITLE_CHARS);
    preset["content"] = checked_preset_text(payload_value(payload, "content"), "内容", MAX_CONTENT_CHARS);
    preset["created_at"] = now;
    preset["updated_at"] = now;
    presets.insert(presets.begin(), preset);
    return true;
  });
  return preset;
}

nlohmann::ordered_json update_preset(const fs::path& project_dir, std::string_view preset_id, const oj& payload) {
  oj preset;
  modify_presets(project_dir, [&](oj& presets) {
    for (auto& p : presets) {
      if (text_field(p, "id") != preset_id) continue;
      if (payload.is_object() && payload.contains("title"))
        p["title"] = checked_preset_text(payload["title"], "标题", MAX_TITLE_CHARS);
      if (payload.is_object() && payload.contains("content"))
        p["content"] = checked_preset_text(payload["content"], "内容", MAX_CONTENT_CHARS);
      p["updated_at"] = epoch_seconds();
      preset = p;
      return true;
    }
    throw NotFoundError("常用问题不存在");
  });
  return preset;
}

nlohmann::ordered_json delete_preset(const fs::path& project_dir, std::string_view preset_id) {
  modify_presets(project_dir, [&](oj& presets) {
    oj kept = oj::array();
    for (auto& p : presets)
      if (text_field(p, "id") != preset_id) kept.push_back(std::move(p));
    if (kept.size() == presets.size()) throw NotFoundError("常用问题不存在");
    presets = std::move(kept);
    return true;
  });
  oj out = oj::object();
  out["ok"] = true;
  out["deleted_id"] = std::string(preset_id);
  return out;
}

}  // namespace quorvanel
