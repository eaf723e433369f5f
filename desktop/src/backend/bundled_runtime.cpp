// desktop/src/backend/bundled_runtime.cpp
#include "desktop/src/backend/bundled_runtime.h"
#include "backend/utils/fs_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/utils/hash.h"
#include "backend/utils/utf8.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"

namespace quorvanel::desktop {

namespace fs = std::filesystem;
using platform::sys_error_text;

namespace {

constexpr const char* kCachedEntries[] = {"backend-dist", "platform-skills", "docs", "resources",
                                          ".claude", "skills2quorvanel", "version.txt"};

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

Result<void> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return err(sys_error_text(ec));
  return success();
}

Result<void> copy_file_with_mode(const fs::path& src, const fs::path& dst, mode_t mode) {
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return err(sys_error_text(errno));
  platform::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
  if (!out.valid()) return err(sys_error_text(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(sys_error_text(errno));
    }
    if (n == 0) break;
    if (!quorvanel::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))))
      return err(sys_error_text(errno));
  }
  if (::fchmod(out.get(), mode & 07777) != 0) return err(sys_error_text(errno));
  return success();
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return err("failed to read metadata for " + source.string() + ": " + sys_error_text(errno));
  if (S_ISREG(st.st_mode)) {
    if (destination.has_parent_path() && !destination.parent_path().empty()) {
      if (auto ec = platform::create_dirs(destination.parent_path()))
        return err("failed to create parent directory " + destination.parent_path().string() +
                   ": " + sys_error_text(ec));
    }
    if (auto r = copy_file_with_mode(source, destination, st.st_mode); !r)
      return err("failed to copy file " + source.string() + " -> " + destination.string() +
                 ": " + r.error());
    return success();
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto ec = platform::create_dirs(destination))
      return err("failed to create directory " + destination.string() + ": " + sys_error_text(ec));
    DIR* dir = ::opendir(source.c_str());
    if (!dir)
      return err("failed to read directory " + source.string() + ": " + sys_error_text(errno));
    struct DirGuard {
      DIR* d;
      ~DirGuard() { ::closedir(d); }
    } guard{dir};
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0)
          return err("failed to read directory entry in " + source.string() + ": " +
                     sys_error_text(errno));
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto r = copy_dir_recursive(source / name, destination / name); !r) return r;
    }
    return success();
  }
  return err("unsupported runtime cache entry: " + source.string());
}

Result<void> chmod_backend_binary(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0)
    return err("failed to chmod backend binary " + path.string() + ": " + sys_error_text(errno));
  return success();
}

Result<std::string> runtime_cache_key(const RuntimeCandidate& c) {
  struct stat st {};
  if (::stat(c.exe_path.c_str(), &st) != 0)
    return err("failed to stat bundled backend binary " + c.exe_path.string() + ": " +
               sys_error_text(errno));
  std::string material = to_valid_utf8(c.runtime_root.native());
  material += '\0';
  material += c.version;
  material += '\0';
  put_u64_le(material, static_cast<std::uint64_t>(st.st_size));
  if (st.st_mtim.tv_sec >= 0) {
    put_u64_le(material, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    put_u32_le(material, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  }
  // The first 12 bytes of the digest.
  return sha256_hex(material).substr(0, 24);
}

Result<RuntimeCandidate> prepare_bundled_runtime(const RuntimeCandidate& c,
                                                 const std::optional<fs::path>& app_data) {
  if (!app_data) {
    hostlog::warn("app data dir unavailable; bundled backend will launch from resource dir: {}",
                  c.exe_path.string());
    return c;
  }
  const fs::path cache_root = *app_data / kRuntimeCacheDir;
  auto key = runtime_cache_key(c);
  if (!key) return err(key.error());
  const std::string v = sanitize_version(c.version);
  const fs::path final_dir = cache_root / ("bundled-" + v + "-" + *key);
  auto launch = [&] {
    return RuntimeCandidate{backend_binary_path(final_dir), final_dir, c.version,
                            RuntimeSource::Bundled};
  };

  if (exists_following_links(backend_binary_path(final_dir)) &&
      exists_following_links(final_dir / kRuntimeCacheMarker)) {
    hostlog::info("using cached bundled backend runtime: {}", final_dir.string());
    return launch();
  }
  if (auto ec = platform::create_dirs(cache_root))
    return err("failed to create bundled runtime cache dir " + cache_root.string() + ": " +
               sys_error_text(ec));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    if (auto r = remove_tree(final_dir); !r)
      return err("failed to remove incomplete bundled runtime cache " + final_dir.string() + ": " +
                 r.error());
  }
  const fs::path tmp =
      cache_root / (".bundled-" + v + "-" + *key + "-" + std::to_string(::getpid()) + ".tmp");
  if (fs::exists(fs::symlink_status(tmp, ec))) {
    if (auto r = remove_tree(tmp); !r)
      return err("failed to remove stale bundled runtime temp dir " + tmp.string() + ": " +
                 r.error());
  }
  if (auto e = platform::create_dirs(tmp))
    return err("failed to create bundled runtime temp dir " + tmp.string() + ": " +
               sys_error_text(e));
  for (const char* name : kCachedEntries) {
    fs::path src = c.runtime_root / name;
    if (!exists_following_links(src)) continue;
    fs::path dst = tmp / name;
    if (auto r = copy_dir_recursive(src, dst); !r)
      return err("failed to cache bundled runtime entry " + src.string() + " -> " + dst.string() +
                 ": " + r.error());
  }
  if (!exists_following_links(backend_binary_path(tmp))) {
    (void)remove_tree(tmp);
    return err("cached bundled runtime missing backend binary: " +
               backend_binary_path(tmp).string());
  }
  if (!exists_following_links(tmp / "version.txt")) {
    platform::UniqueFd fd(
        ::open((tmp / "version.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid() || !quorvanel::write_all(fd.get(), c.version + "\n"))
      return err("failed to write cached version.txt: " + sys_error_text(errno));
  }
  if (auto r = chmod_backend_binary(backend_binary_path(tmp)); !r) return err(r.error());
  {
    platform::UniqueFd fd(::open((tmp / kRuntimeCacheMarker).c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    std::string marker = "{\"version\":\"" + json_escape(c.version) + "\",\"cache_key\":\"" +
                         *key + "\"}\n";
    if (!fd.valid() || !quorvanel::write_all(fd.get(), marker))
      return err("failed to write bundled runtime ready marker: " + sys_error_text(errno));
  }
  if (::rename(tmp.c_str(), final_dir.c_str()) != 0) {
    int e = errno;
    (void)remove_tree(tmp);
    return err("failed to activate bundled runtime cache " + final_dir.string() + ": " +
               sys_error_text(e));
  }
  hostlog::info("cached bundled backend runtime for stable launch: {}", final_dir.string());
  return launch();
}

}  // namespace quorvanel::desktop
