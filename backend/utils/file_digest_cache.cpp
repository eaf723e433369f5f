/*
 * Finds a digest by path and variant and accepts it while a fresh stat equals the stamp stored
 * beside it; otherwise the caller's compute runs and its result may take the entry's place. The
 * table's lock covers the lookup and the store but not compute, so threads that miss the same key
 * at once each compute, and the last store stays.
 */
#include "backend/utils/file_digest_cache.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <unordered_map>

#include "backend/utils/hash.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

struct FileDigestStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime{};
  struct timespec ctime{};

  bool operator==(const FileDigestStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct FileDigestKept {
  FileDigestStamp stamp;
  std::string digest;
};

}  // namespace

struct FileDigestCache::Impl {
  mutable std::mutex mu;
  std::unordered_map<std::string, FileDigestKept> kept;
};

FileDigestCache::FileDigestCache() : impl_(std::make_unique<Impl>()) {}
FileDigestCache::~FileDigestCache() = default;

std::string FileDigestCache::digest(const std::filesystem::path& file, std::string_view variant,
                                    const std::function<std::string()>& compute) {
  struct stat st{};
  // A missing file or a directory bypasses the table, so compute alone decides what it yields or
  // throws.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return compute();
  const FileDigestStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  std::string key = file.string();
  // A path cannot contain NUL, so path and variant never run together: "a" with "bc" and "ab" with
  // "c" stay two keys.
  key.push_back('\0');
  key.append(variant);
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->kept.find(key);
    if (it != impl_->kept.end() && it->second.stamp == stamp) return it->second.digest;
  }
  std::string value = compute();  // read after the stamp was taken: a write meanwhile moves the stamp
  const time_t now = ::time(nullptr);
  // With kRacySeconds 2 and now 100, a stamp of 98 or later, even one in the future, is not kept;
  // 97 is.
  const bool racy = st.st_mtim.tv_sec >= now - kRacySeconds || st.st_ctim.tv_sec >= now - kRacySeconds;
  if (!racy) {
    std::lock_guard lock(impl_->mu);
    if (impl_->kept.size() >= kMaxEntries) impl_->kept.clear();
    impl_->kept[std::move(key)] = FileDigestKept{stamp, value};
  }
  return value;
}

std::string FileDigestCache::sha256_file(const std::filesystem::path& file) {
  return digest(file, "sha256", [&] { return sha256_file_hex(file); });
}

size_t FileDigestCache::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kept.size();
}

FileDigestCache& file_digest_cache() { return process_object<FileDigestCache>(); }

}  // namespace quorvanel
