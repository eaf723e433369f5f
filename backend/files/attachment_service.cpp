/*
 * Stores, lists, looks up and deletes the files in a project's channel folders, answering with
 * JSON objects. An operation first turns the project id into a folder and the channel into a
 * ChannelDir; lookup and delete then go through channel_file, which checks the name. Where `data`
 * is set the place belongs to the data folder and is reached through system_files, else the plain
 * path is used with ordinary file calls. Refusals travel as exceptions and become the `error` text
 * of the answer, while ProjectFolderOutsideError is rethrown to the caller.
 */
#include "backend/files/attachment_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/http/request.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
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

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// resolution of SystemTime allows.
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

// A channel's folder, created: the product channel's below the project folder (made and
// resolved by safe_make_dirs), the others below the data folder through the file layer.
struct ChannelDir {
  std::string folder;              // as the answers name it, relative to the project folder
  std::optional<SystemPath> data;  // a channel of the data folder
  fs::path plain;                  // the product channel
};

ChannelDir channel_dir(const fs::path& project_dir, std::string_view channel) {
  const ChannelPath* c = channel_path(channel);
  if (!c) throw AttachmentFailure("不支持的 channel: " + std::string(channel));
  ChannelDir out;
  // The optional holds a value here: channel_folder searches the same table in which channel_path
  // has just found the channel.
  out.folder = std::string(*channel_folder(channel));
  if (c->in_data_folder) {
    // c->folder is relative to the data folder here, whereas out.folder is relative to the
    // project; the two must not be mixed up when building paths.
    out.data = SystemPath::data(project_dir, c->folder);
    system_files::create_directories(*out.data);
  } else {
    out.plain = safe_make_dirs(project_dir, c->folder, "attachment folder");
  }
  return out;
}

// A file of a channel: a place of the data folder, or a resolved path below the product folder.
struct ChannelFile {
  // channel_file fills exactly one of `data` and `plain`; `data` being set decides which file
  // calls apply.
  std::optional<SystemPath> data;
  fs::path plain;
  fs::path path() const { return data ? data->resolved() : plain; }
};

// The regular file `filename` names in the channel's folder; AttachmentFailure("路径不合法") for a
// name that leaves the folder (or, in the data folder, names a link), AttachmentFailure(`missing`)
// for one that is not a regular file.
ChannelFile channel_file(std::string_view project_id, std::string_view channel, std::string_view filename,
                         const char* missing) {
  const ChannelDir dir = channel_dir(project_folder(project_id), channel);
  ChannelFile out;
  try {
    // Both branches check the name before anything touches the file; whichever exception the check
    // raises, the caller gets the same answer.
    if (dir.data) out.data = dir.data->child(safe_relative_path(filename, "filename"));
    else out.plain = safe_join_relative(dir.plain, filename, "filename");
  } catch (const UnsafePathError&) {
    throw AttachmentFailure("路径不合法");
  } catch (const InvalidInputError&) {
    throw AttachmentFailure("路径不合法");
  }
  std::error_code ec;
  // symlink_status looks at the name itself and not at what it leads to, so a link is refused even
  // when its target is a regular file. A name that does not exist is no link and goes on to the
  // `missing` answer.
  if (out.data && fs::is_symlink(fs::symlink_status(out.data->resolved(), ec))) throw AttachmentFailure("路径不合法");
  const bool regular = out.data ? system_files::is_regular_file(*out.data) : fs::is_regular_file(out.plain, ec);
  if (!regular) throw AttachmentFailure(missing);
  return out;
}

// `path` is relative to the project folder: "a.pdf" in the product channel gives
// "docs/attachments/a.pdf".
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
  // Only the last dot counts: "a.tar.gz" gives ".gz", while ".env" and "notes." give an empty
  // suffix.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return to_lower(name.substr(dot));
}

std::string_view mime_type_of(std::string_view name) {
  const std::string suffix = file_suffix(name);
  for (const auto& [ext, type] : MIME_TYPES)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

// The pointer leads into the constexpr table CHANNEL_PATHS, so it stays valid and is not the
// caller's to free.
const ChannelPath* channel_path(std::string_view channel) {
  for (const auto& c : CHANNEL_PATHS)
    if (c.channel == channel) return &c;
  return nullptr;
}

// The answer is a view into a static table that is filled on the first call and runs parallel to
// CHANNEL_PATHS, index by index. The view therefore outlives the call; a table local to each call
// would leave it dangling.
std::optional<std::string_view> channel_folder(std::string_view channel) {
  // The data folder's channels as the file layer names them below the project.
  static const std::array<std::string, CHANNEL_PATHS.size()> names = [] {
    std::array<std::string, CHANNEL_PATHS.size()> out;
    // The names are computed once, with "/" as the project folder, and then serve every project,
    // so relative() must not depend on that folder.
    for (size_t i = 0; i < CHANNEL_PATHS.size(); ++i)
      out[i] = CHANNEL_PATHS[i].in_data_folder ? SystemPath::data("/", CHANNEL_PATHS[i].folder).relative()
                                               : std::string(CHANNEL_PATHS[i].folder);
    return out;
  }();
  for (size_t i = 0; i < CHANNEL_PATHS.size(); ++i)
    if (CHANNEL_PATHS[i].channel == channel) return names[i];
  return std::nullopt;
}

oj upload(std::string_view project_id, std::string_view file_content, std::string_view filename,
          std::string_view channel) {
  // Declared outside the try so that the last handler can log it; it is still empty when the
  // failure comes before the name is sanitised.
  std::string name;
  try {
    fs::path project_dir;
    // An unknown project is answered here with its plain text; in the outer handler it would be
    // logged and get the "上传失败: " prefix.
    try {
      project_dir = project_folder(project_id);
    } catch (const AttachmentFailure& e) {
      return failure(e.what());
    }
    // Sanitising comes before the suffix check, so the suffix that is checked is that of the name
    // to be stored.
    name = sanitize_filename(filename, "upload");
    // A file of exactly MAX_FILE_SIZE bytes passes. One of 11534336 bytes is refused with "文件大小
    // 11.00MB 超过限制 10MB".
    if (file_content.size() > MAX_FILE_SIZE)
      throw FileSizeError(fmt::format("文件大小 {:.2f}MB 超过限制 {}MB", file_content.size() / 1024.0 / 1024.0,
                                      MAX_FILE_SIZE / 1024 / 1024));
    // A name without a suffix is refused as well, because the empty suffix is not in
    // ALLOWED_TYPES.
    const std::string suffix = file_suffix(name);
    if (std::find(ALLOWED_TYPES.begin(), ALLOWED_TYPES.end(), suffix) == ALLOWED_TYPES.end())
      throw FileTypeError("不支持的文件类型 " + suffix);
    // The channel folder is created only now, so an upload refused for its size or type creates no
    // folder.
    const ChannelDir dir = channel_dir(project_dir, channel);
    // Report.PDF, then Report_1.pdf, Report_2.pdf, ...
    const std::string stem = suffix.empty() ? name : name.substr(0, name.size() - suffix.size());
    const NewFileName name_for = [&](size_t n) { return n == 0 ? name : stem + "_" + std::to_string(n) + suffix; };
    const std::string written = dir.data ? system_files::write_new(*dir.data, name_for, file_content).name()
                                         : write_new_file(dir.plain, name_for, file_content).filename().string();
    oj out = oj::object();
    out["success"] = true;
    // The record carries `written`, the name really claimed, which may have a number added. The
    // time is the clock's; list_files reports the file's modification time instead, so the two can
    // differ slightly.
    out["file"] = attachment_record(written, dir.folder, static_cast<int64_t>(file_content.size()),
                                    local_isoformat(std::chrono::system_clock::now()));
    return out;
  } catch (const FileSizeError& e) {
    return failure(e.what());
  } catch (const FileTypeError& e) {
    return failure(e.what());
  } catch (const ProjectFolderOutsideError&) {
    throw;
  } catch (const std::exception& e) {
    // An unsupported channel ends here too, since AttachmentFailure has its own handler only
    // around project_folder; its text follows the "上传失败: " prefix.
    attachment_log()->error("upload failed for {}: {}", name, e.what());
    return failure(std::string("上传失败: ") + e.what());
  }
}

oj list_files(std::string_view project_id, std::string_view channel) {
  try {
    fs::path project_dir = project_folder(project_id);
    const ChannelDir dir = channel_dir(project_dir, channel);
    struct Entry {
      std::string name;
      int64_t size;
      SystemTime mtime;
    };
    std::vector<Entry> entries;
    if (dir.data) {
      // A file of the data folder that is a link is no attachment (never followed).
      for (const auto& entry : system_files::list(*dir.data)) {
        // lstat supplies size and time and checks the type once more on the name itself; a file
        // that vanished since the listing is passed over.
        struct stat st{};
        if (entry.type != fs::file_type::regular || ::lstat(entry.path.resolved().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
          continue;
        entries.push_back({entry.name, static_cast<int64_t>(st.st_size), mtime_point(st)});
      }
    } else {
      for (const auto& entry : fs::directory_iterator(dir.plain)) {
        struct stat st{};
        // stat follows links, so a link to a regular file is listed with the size and time of its
        // target. Subfolders are skipped and not searched.
        if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        entries.push_back({entry.path().filename().string(), static_cast<int64_t>(st.st_size), mtime_point(st)});
      }
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    oj attachments = oj::array();
    for (const auto& e : entries)
      attachments.push_back(attachment_record(e.name, dir.folder, e.size, local_isoformat(e.mtime)));
    oj out = oj::object();
    out["success"] = true;
    out["attachments"] = std::move(attachments);
    out["generated"] = oj::array();
    return out;
  } catch (const AttachmentFailure& e) {
    return failure(e.what());
  } catch (const ProjectFolderOutsideError&) {
    throw;
  } catch (const std::exception& e) {
    attachment_log()->error("list_files failed for {}: {}", project_id, e.what());
    return failure(e.what());
  }
}

oj get_download_info(std::string_view project_id, std::string_view filename, std::string_view channel) {
  // Unlike failure(), this answer has no `success` key; a caller tells the two outcomes apart by
  // `error`.
  auto error_only = [](std::string_view text) {
    oj out = oj::object();
    out["error"] = text;
    return out;
  };
  try {
    const ChannelFile target = channel_file(project_id, channel, filename, "文件不存在");
    size_t dot = filename.rfind('.');
    oj out = oj::object();
    out["file_path"] = target.path().string();
    // Not the same rule as file_suffix: the dot is left out and a name without a dot is answered
    // whole, so "Report.PDF" gives "pdf", ".env" gives "env" and "Dockerfile" gives "dockerfile".
    out["file_ext"] = to_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
    out["encoded_filename"] = http::url_encode(filename, true);
    return out;
  } catch (const AttachmentFailure& e) {
    return error_only(e.what());
  } catch (const ProjectFolderOutsideError&) {
    throw;
  } catch (const std::exception& e) {
    attachment_log()->error("get_download_info failed for {}/{}: {}", project_id, filename, e.what());
    return error_only(e.what());
  }
}

oj delete_file(std::string_view project_id, std::string_view filename, std::string_view channel) {
  try {
    const ChannelFile target = channel_file(project_id, channel, filename, "文件不存在或已被删除");
    // In the product channel, a file that disappears between the check in channel_file and this
    // call still counts as deleted: fs::remove answers false for a missing file and does not
    // throw.
    if (target.data) system_files::remove(*target.data);
    else fs::remove(target.plain);
    oj out = oj::object();
    out["success"] = true;
    return out;
  } catch (const AttachmentFailure& e) {
    return failure(e.what());
  } catch (const ProjectFolderOutsideError&) {
    throw;
  } catch (const std::exception& e) {
    attachment_log()->error("delete failed for {}/{}: {}", project_id, filename, e.what());
    return failure(e.what());
  }
}

}  // namespace quorvanel::attachment_service
