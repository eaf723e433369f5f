#include "backend/files/attachment_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/http/request.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel::attachment_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger attachment_log{"attachment_service"};

// A failure answered as {success: false, error}.
class AttachmentFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

oj failure(std::string_view error) {
  oj out = oj::object();
  out["success"] = false;
  out["error"] = error;
  return out;
}

SystemTime mtime_point(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The project's folder; AttachmentFailure("项目不存在") for an unknown id.
fs::path project_folder(std::string_view project_id) {
  auto record = project_data::get_project(project_id);
  if (!record) throw AttachmentFailure("项目不存在");
  return fs::path(text_field(*record, "path"));
}

// The channel's folder, created and checked to lie inside the project.
std::pair<fs::path, std::string> channel_dir(const fs::path& project_dir, std::string_view channel) {
  auto folder = channel_folder(channel);
  if (!folder) throw AttachmentFailure("不支持的 channel: " + std::string(channel));
  return {safe_make_dirs(project_dir, *folder, "attachment folder"), std::string(*folder)};
}

// The regular file `filename` names in the channel's folder; AttachmentFailure("路径不合法") for a
// name that leaves the folder, AttachmentFailure(`missing`) for one that is not a regular file.
fs::path channel_file(std::string_view project_id, std::string_view channel, std::string_view filename,
                      const char* missing) {
  const fs::path dir = channel_dir(project_folder(project_id), channel).first;
  fs::path target;
  try {
    target = safe_join_relative(dir, filename, "filename");
  } catch (const UnsafePathError&) {
    throw AttachmentFailure("路径不合法");
  }
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw AttachmentFailure(missing);
  return target;
}

oj attachment_record(const std::string& name, const std::string& folder, int64_t size, const std::string& when) {
  oj file = oj::object();
  file["name"] = name;
  file["path"] = folder + "/" + name;
  file["size"] = size;
  file["type"] = mime_type_of(name);
  file["uploaded_at"] = when;
  return file;
}

}  // namespace

std::string file_suffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return to_lower(name.substr(dot));
}

std::string_view mime_type_of(std::string_view name) {
  const std::string suffix = file_suffix(name);
  for (const auto& [ext, type] : MIME_TYPES)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

std::optional<std::string_view> channel_folder(std::string_view channel) {
  for (const auto& c : CHANNEL_PATHS)
    if (c.channel == channel) return c.folder;
  return std::nullopt;
}

oj upload(std::string_view project_id, std::string_view file_content, std::string_view filename,
          std::string_view channel) {
  std::string name;
  try {
    fs::path project_dir;
    try {
      project_dir = project_folder(project_id);
    } catch (const AttachmentFailure& e) {
      return failure(e.what());
    }
    name = sanitize_filename(filename, "upload");
    if (file_content.size() > MAX_FILE_SIZE)
      throw FileSizeError(fmt::format("文件大小 {:.2f}MB 超过限制 {}MB", file_content.size() / 1024.0 / 1024.0,
                                      MAX_FILE_SIZE / 1024 / 1024));
    const std::string suffix = file_suffix(name);
    if (std::find(ALLOWED_TYPES.begin(), ALLOWED_TYPES.end(), suffix) == ALLOWED_TYPES.end())
      throw FileTypeError("不支持的文件类型 " + suffix);
    auto [dir, folder] = channel_dir(project_dir, channel);
    // Report.PDF, then Report_1.pdf, Report_2.pdf, ...
    const std::string stem = suffix.empty() ? name : name.substr(0, name.size() - suffix.size());
    fs::path written = write_new_file(
        dir, [&](size_t n) { return n == 0 ? name : stem + "_" + std::to_string(n) + suffix; }, file_content);
    oj out = oj::object();
    out["success"] = true;
    out["file"] = attachment_record(written.filename().string(), folder, static_cast<int64_t>(file_content.size()),
                                    local_isoformat(std::chrono::system_clock::now()));
    return out;
  } catch (const FileSizeError& e) {
    return failure(e.what());
  } catch (const FileTypeError& e) {
    return failure(e.what());
  } catch (const std::exception& e) {
    attachment_log()->error("upload failed for {}: {}", name, e.what());
    return failure(std::string("上传失败: ") + e.what());
  }
}

oj list_files(std::string_view project_id, std::string_view channel) {
  try {
    fs::path project_dir = project_folder(project_id);
    auto [dir, folder] = channel_dir(project_dir, channel);
    struct Entry {
      std::string name;
      int64_t size;
      SystemTime mtime;
    };
    std::vector<Entry> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
      struct stat st{};
      if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      entries.push_back({entry.path().filename().string(), static_cast<int64_t>(st.st_size), mtime_point(st)});
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    oj attachments = oj::array();
    for (const auto& e : entries)
      attachments.push_back(attachment_record(e.name, folder, e.size, local_isoformat(e.mtime)));
    oj out = oj::object();
    out["success"] = true;
    out["attachments"] = std::move(attachments);
    out["generated"] = oj::array();
    return out;
  } catch (const AttachmentFailure& e) {
    return failure(e.what());
  } catch (const std::exception& e) {
    attachment_log()->error("list_files failed for {}: {}", project_id, e.what());
    return failure(e.what());
  }
}

oj get_download_info(std::string_view project_id, std::string_view filename, std::string_view channel) {
  auto error_only = [](std::string_view text) {
    oj out = oj::object();
    out["error"] = text;
    return out;
  };
  try {
    const fs::path target = channel_file(project_id, channel, filename, "文件不存在");
    size_t dot = filename.rfind('.');
    oj out = oj::object();
    out["file_path"] = target.string();
    out["file_ext"] = to_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
    out["encoded_filename"] = http::url_encode(filename, true);
    return out;
  } catch (const AttachmentFailure& e) {
    return error_only(e.what());
  } catch (const std::exception& e) {
    attachment_log()->error("get_download_info failed for {}/{}: {}", project_id, filename, e.what());
    return error_only(e.what());
  }
}

oj delete_file(std::string_view project_id, std::string_view filename, std::string_view channel) {
  try {
    const fs::path target = channel_file(project_id, channel, filename, "文件不存在或已被删除");
    fs::remove(target);
    oj out = oj::object();
    out["success"] = true;
    return out;
  } catch (const AttachmentFailure& e) {
    return failure(e.what());
  } catch (const std::exception& e) {
    attachment_log()->error("delete failed for {}/{}: {}", project_id, filename, e.what());
    return failure(e.what());
  }
}

}  // namespace quorvanel::attachment_service
