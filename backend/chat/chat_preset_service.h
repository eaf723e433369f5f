// backend/chat/chat_preset_service.h: a project's reusable chat prompts ("常用问题").
//
// `.kelvory/chat-presets.json` holds {"presets": [preset, ...]}, newest first; a preset is
// {id "preset_" + 12 hex digits, title (1 to 120 characters), content (1 to 12000
// characters), created_at, updated_at (epoch seconds with fraction)}, at most 100 of them.
// Reading normalises what is stored: a missing or broken file, a top level that is no object
// or `presets` that is no list give no presets; entries that are no objects or lack a
// non-empty id, title or content are dropped; title and content are cut to their limits; the
// times become numbers (updated_at else created_at else 0); only the first 100 remain. Every
// change is one read-modify-write under the file's lock (`chat-presets.json.lock`), written
// atomically (2-space JSON, non-ASCII kept); a stored file that does not hold a preset list
// is set aside ("<name>.broken-<time>") before that write, never overwritten.
//
// The texts of the failures are the user's: InvalidInputError "标题 不能为空", "内容 不能超过
// 12000 字符", "常用问题最多保留 100 条"; NotFoundError "常用问题不存在".
//
// Threads: any thread but the event loop (the presets file).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

inline constexpr size_t MAX_PRESETS = 100;
inline constexpr size_t MAX_TITLE_CHARS = 120;
inline constexpr size_t MAX_CONTENT_CHARS = 12000;

SystemPath chat_presets_path(const std::filesystem::path& project_dir);

// {presets: the normalised list}. Creates no file.
nlohmann::ordered_json list_presets(const std::filesystem::path& project_dir);
// `payload` holds `title` and `content` (null or absent: empty); answers the new preset,
// which comes first in the list.
nlohmann::ordered_json create_preset(const std::filesystem::path& project_dir, const nlohmann::ordered_json& payload);
// Each of `title` and `content` that `payload` holds is checked and replaces the stored one;
// updated_at becomes now. Answers the preset.
nlohmann::ordered_json update_preset(const std::filesystem::path& project_dir, std::string_view preset_id,
                                     const nlohmann::ordered_json& payload);
// Removes the preset; answers {ok true, deleted_id}.
nlohmann::ordered_json delete_preset(const std::filesystem::path& project_dir, std::string_view preset_id);

}  // namespace quorvanel
