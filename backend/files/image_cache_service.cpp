/*
 * Stores images as files in one cache folder and finds them again by file name, with the folder
 * itself as the only index. save() checks suffix and size, writes under a fresh random name and
 * then clears expired files. get_path() is the gate from an id to a file, and read_base64() goes
 * through it before wrapping the bytes as an image block.
 */
#include "backend/files/image_cache_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/utils/base64.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"

namespace quorvanel::image_cache_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger image_cache_log{"image_cache_service"};

// The suffix from the last dot, lower case ("" when none, or when the dot opens the name).
std::string image_suffix(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  // "photo.", ".png" and "photo" all give "", while "a/B.PNG" gives ".png".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return to_lower(name.substr(dot));
}

oj error_answer(const std::string& text) {
  oj out = oj::object();
  out["error"] = text;
  return out;
}

}  // namespace

fs::path cache_dir() { return data_dir() / "image-cache"; }

std::optional<std::string> image_media_type(std::string_view name) {
  const std::string ext = image_suffix(name);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".webp") return "image/webp";
  return std::nullopt;
}

oj save(std::string_view data, std::string_view filename) {
  const std::string ext = image_suffix(filename);
  // The suffix is already lower case, so "X.JPG" passes; the empty suffix is not in the list and
  // is refused here. Exactly MAX_FILE_SIZE bytes still pass the next check.
  if (std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), ext) == ALLOWED_EXTENSIONS.end())
    return error_answer("不支持的图片类型: " + ext);
  if (data.size() > MAX_FILE_SIZE)
    return error_answer("文件大小超过限制 (" + std::to_string(MAX_FILE_SIZE / 1024 / 1024) + "MB)");
  const fs::path dir = cache_dir();
  fs::create_directories(dir);
  // The 32 hexadecimal digits of a random UUID; a new one for the (unlikely) name taken.
  auto fresh_id = [&](size_t) {
    std::string id = uuid4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id + ext;
  };
  const fs::path written = write_new_file(dir, fresh_id, data);
  // Runs after the write, so the folder exists, and the new file's fresh modification time keeps
  // it from being removed.
  _lazy_cleanup();
  const std::string cache_id = written.filename().string();
  oj out = oj::object();
  out["cache_id"] = cache_id;
  out["url"] = "/api/image-cache/" + cache_id;
  return out;
}

std::optional<fs::path> get_path(std::string_view cache_id) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (cache_id.empty() || cache_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      cache_id.find("..") != std::string_view::npos)
    return std::nullopt;
  const fs::path dir = cache_dir();
  const fs::path candidate = dir / std::string(cache_id);
  std::error_code ec;
  // Resolves symbolic links and fails for a missing file, so the test below sees where the id
  // really leads.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // The folder is resolved as well: if the data folder is itself reached through a link, an
  // unresolved root would not match the resolved file.
  const fs::path root = fs::canonical(dir, ec);
  if (ec || !path_is_within(root, resolved) || resolved == root || !fs::is_regular_file(resolved, ec))
    return std::nullopt;
  return candidate;
}

std::optional<oj> read_base64(std::string_view cache_id) {
  auto path = get_path(cache_id);
  if (!path) return std::nullopt;
  auto bytes = read_text_file(*path);
  if (!bytes) return std::nullopt;
  oj source = oj::object();
  source["type"] = "base64";
  source["media_type"] = image_media_type(cache_id).value_or("image/png");
  source["data"] = base64_encode(*bytes);
  oj block = oj::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

void _lazy_cleanup() {
  // Nothing derived from std::exception leaves this function, so a failed cleanup cannot turn a
  // finished save into an error.
  try {
    const auto now = std::chrono::system_clock::now();
    const double limit = std::chrono::duration<double>(now.time_since_epoch()).count() - MAX_AGE_SECONDS;
    size_t removed = 0;
    for (const auto& entry : fs::directory_iterator(cache_dir())) {
      struct stat st{};
      // lstat does not follow links, so links and subfolders are skipped and only regular files
      // age out.
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      // At a clock of 1000000 s the limit is 395200: a file from 395199 is removed, one from
      // exactly 395200 stays.
      if (mtime < limit) {
        fs::remove(entry.path());
        ++removed;
      }
    }
    if (removed > 0) image_cache_log()->info("[ImageCache] 清理 {} 个过期缓存文件", removed);
  } catch (const std::exception& e) {
    image_cache_log()->warn("[ImageCache] 清理缓存出错: {}", e.what());
  }
}

}  // namespace quorvanel::image_cache_service
