// backend/files/attachment_service.h: the files users (or the outside agent) attach to a
// project's chats, one folder per channel inside the project.
//
// Every operation takes a registered project id (its folder is the `path` of its record in
// projects.json) and a channel of CHANNEL_PATHS, and answers a result object; none throws.
// A channel's folder is created by every operation that touches it and must resolve inside
// the project (a folder that is a link out of it is refused). Uploads claim their name
// exclusively (the next free "_n" name when it is taken) and write through a temporary file,
// so two uploads of one name at once keep both and no reader sees half a file.
//
// Threads: any thread but the event loop (files, projects.json).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel::attachment_service {

struct ChannelPath {
  std::string_view channel;
  // Relative to the project folder, or (in_data_folder) to its data folder, which is reached
  // only through the project's file layer.
  std::string_view folder;
  bool in_data_folder = false;
};

// In this order (the preview pages search the folders in it).
inline constexpr std::array<ChannelPath, 4> CHANNEL_PATHS{{
    {"product", "docs/attachments"},
    {"assistant", "assistant/attachments", true},
    {"testing", "testing/attachments", true},
    {"uat", "uat/attachments", true},
}};

inline constexpr size_t MAX_FILE_SIZE = 10485760;  // 10 MiB per file

// The allowed suffixes, lower case.
inline constexpr std::array<std::string_view, 67> ALLOWED_TYPES{
    ".bash", ".bat", ".c", ".cfg", ".conf", ".cpp", ".cs", ".css", ".csv", ".diff", ".doc",
    ".dockerfile", ".docx", ".env", ".gif", ".go", ".graphql", ".h", ".hcl", ".html", ".ini",
    ".java", ".jpeg", ".jpg", ".js", ".json", ".jsx", ".kt", ".less", ".log", ".lua", ".md",
    ".patch", ".pdf", ".php", ".pl", ".png", ".ppt", ".pptx", ".properties", ".ps1", ".py", ".r",
    ".rb", ".rs", ".rst", ".scala", ".scss", ".sh", ".sql", ".svelte", ".svg", ".swift", ".tex",
    ".tf", ".toml", ".ts", ".tsv", ".tsx", ".txt", ".vue", ".webp", ".xls", ".xlsx", ".xml",
    ".yaml", ".yml"};

// The MIME type reported per lower-case suffix; every other suffix is application/octet-stream.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> MIME_TYPES{{
    {".pdf", "application/pdf"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xls", "application/vnd.ms-excel"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
}};

// Raised inside upload (and answered by it): the content is too large, or its suffix is not
// allowed.
class FileSizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class FileTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The suffix of a name from its last dot, lower case; "" when there is no dot or the only
// one opens or ends the name (Dockerfile, .env).
std::string file_suffix(std::string_view name);
// MIME_TYPES for the name's suffix.
std::string_view mime_type_of(std::string_view name);
// The folder of a channel relative to the project folder, or none for an unknown channel.
std::optional<std::string_view> channel_folder(std::string_view channel);
// The channel of that name, or none.
const ChannelPath* channel_path(std::string_view channel);

// {success: true, file: {name, path, size, type, uploaded_at}} or {success: false, error}.
nlohmann::ordered_json upload(std::string_view project_id, std::string_view file_content, std::string_view filename,
                              std::string_view channel = "product");
// {success: true, attachments: [...], generated: []} or {success: false, error}.
nlohmann::ordered_json list_files(std::string_view project_id, std::string_view channel = "product");
// {file_path, file_ext, encoded_filename} or {error}; `filename` may name a file in a
// subfolder of the channel folder.
nlohmann::ordered_json get_download_info(std::string_view project_id, std::string_view filename,
                                         std::string_view channel = "product");
// The delete of the attachment functions: {success: true} or {success: false, error}.
nlohmann::ordered_json delete_file(std::string_view project_id, std::string_view filename,
                                   std::string_view channel = "product");

}  // namespace quorvanel::attachment_service
