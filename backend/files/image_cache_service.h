// backend/files/image_cache_service.h: images that users paste or drop into a chat, kept
// in the data folder (~/.kelvory/image-cache) so that a message can name an image by its
// cache id and an agent turn can send the image itself.
//
// A cache id is 32 lower-case hexadecimal digits (a random UUID) and the image's lower-case
// suffix; it is also the file's name. Images older than MAX_AGE_SECONDS (by modification
// time) are removed after the next successful save anywhere in the cache; until then they
// stay readable.
//
// Threads: any thread but the event loop (files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::image_cache_service {

inline constexpr std::array<std::string_view, 6> ALLOWED_EXTENSIONS{".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"};
inline constexpr size_t MAX_FILE_SIZE = 10485760;  // 10 MiB
inline constexpr int64_t MAX_AGE_SECONDS = 604800;  // 7 days

// ~/.kelvory/image-cache (read afresh, so tests can move HOME).
std::filesystem::path cache_dir();

// The image MIME type of a file name's suffix (png, jpg/jpeg, gif, svg, webp; any case), or
// none for anything else.
std::optional<std::string> image_media_type(std::string_view name);

// Stores the bytes: {cache_id, url: "/api/image-cache/<cache_id>"}, or {error} for a suffix
// outside ALLOWED_EXTENSIONS ("不支持的图片类型: <ext>", checked first) or more than
// MAX_FILE_SIZE bytes ("文件大小超过限制 (10MB)"). Write failures reach the caller. After a
// save the expired images are removed (failures of that only logged).
nlohmann::ordered_json save(std::string_view data, std::string_view filename);

// The cached file of an id, or none: for an id that is empty, holds "/", "\", "..", a NUL
// byte, or names no regular file inside the cache folder. Age is not checked here.
std::optional<std::filesystem::path> get_path(std::string_view cache_id);

// {type: "image", source: {type: "base64", media_type, data}} of a cached image, or none.
std::optional<nlohmann::ordered_json> read_base64(std::string_view cache_id);

// Removes the regular files of the cache older than MAX_AGE_SECONDS (run by save()).
void _lazy_cleanup();

}  // namespace quorvanel::image_cache_service
