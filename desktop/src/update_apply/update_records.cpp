// desktop/src/update_apply/update_records.cpp
#include "desktop/src/update_apply/update_records.h"
#include "backend/utils/fs_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "backend/utils/utf8.h"
#include "desktop/src/toolkit/json_reader.h"
#include "desktop/src/toolkit/log.h"

namespace quorvanel::desktop {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct StatusText {
  UpdateStatus status;
  const char* json;
  const char* name;
};

constexpr StatusText kStatuses[] = {
    {UpdateStatus::None, "none", "None"},
    {UpdateStatus::Downloading, "downloading", "Downloading"},
    {UpdateStatus::Ready, "ready", "Ready"},
    {UpdateStatus::ApplyingMove, "applying_move", "ApplyingMove"},
    {UpdateStatus::Verifying, "verifying", "Verifying"},
    {UpdateStatus::Applied, "applied", "Applied"},
    {UpdateStatus::VerifyFailed, "verify_failed", "VerifyFailed"},
    {UpdateStatus::Failed, "failed", "Failed"},
    {UpdateStatus::Incompatible, "incompatible", "Incompatible"},
};

// Reads an optional string field into `out`; false with `error` set on a wrong type.
bool read_opt(const json& obj, const char* key, std::optional<std::string>& out,
              std::string& error) {
  auto r = json_reader::optional_string(obj, key);
  if (!r) {
    error = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

}  // namespace

const char* status_json_text(UpdateStatus status) {
  for (const auto& s : kStatuses)
    if (s.status == status) return s.json;
  return "none";
}

const char* status_name(UpdateStatus status) {
  for (const auto& s : kStatuses)
    if (s.status == status) return s.name;
  return "None";
}

std::optional<UpdateStatus> parse_status(std::string_view text) {
  for (const auto& s : kStatuses)
    if (text == s.json) return s.status;
  return std::nullopt;
}

Result<UpdateState> parse_update_state(std::string_view text) {
  auto parsed = json_reader::parse_record(text);
  if (!parsed) return err(parsed.error());
  const json& obj = *parsed;
  if (auto r = json_reader::expect_object(obj, "struct UpdateState"); !r) return err(r.error());
  UpdateState state;
  auto it = obj.find("status");
  if (it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return err("invalid type for `status`: expected a string");
    auto status = parse_status(it->get<std::string>());
    if (!status)
      return err("unknown variant `" + it->get<std::string>() +
                 "`, expected one of `none`, `downloading`, `ready`, `applying_move`, "
                 "`verifying`, `applied`, `verify_failed`, `failed`, `incompatible`");
    state.status = *status;
  }
  std::string error;
  if (!read_opt(obj, "pending_version", state.pending_version, error) ||
      !read_opt(obj, "previous_version", state.previous_version, error) ||
      !read_opt(obj, "current_version", state.current_version, error) ||
      !read_opt(obj, "phase", state.phase, error) ||
      !read_opt(obj, "staging_path", state.staging_path, error) ||
      !read_opt(obj, "target_path", state.target_path, error))
    return err(error);
  return state;
}

Result<ActiveRuntime> read_active_runtime(std::string_view text) {
  auto parsed = json_reader::parse_record(text);
  if (!parsed) return err(parsed.error());
  const json& obj = *parsed;
  if (auto r = json_reader::expect_object(obj, "struct ActiveRuntime"); !r) return err(r.error());
  ActiveRuntime rec;
  auto version = json_reader::required_string(obj, "version");
  if (!version) return err(version.error());
  auto path = json_reader::required_string(obj, "path");
  if (!path) return err(path.error());
  auto at = json_reader::required_string(obj, "activated_at");
  if (!at) return err(at.error());
  rec.version = *version;
  rec.path = *path;
  rec.activated_at = *at;
  std::string error;
  if (!read_opt(obj, "previous_version", rec.previous_version, error) ||
      !read_opt(obj, "previous_path", rec.previous_path, error))
    return err(error);
  return rec;
}

Result<RuntimeManifest> parse_runtime_manifest(std::string_view bytes) {
  auto parsed = json_reader::parse_record(bytes);
  if (!parsed) return err(parsed.error());
  const json& obj = *parsed;
  if (auto r = json_reader::expect_object(obj, "struct RuntimeManifest"); !r) return err(r.error());
  RuntimeManifest m;
  for (auto [key, out] : {std::pair{"version", &m.version}, std::pair{"platform", &m.platform},
                          std::pair{"update_type", &m.update_type},
                          std::pair{"sha256", &m.sha256}}) {
    auto v = json_reader::required_string(obj, key);
    if (!v) return err(v.error());
    *out = *v;
  }
  auto size = json_reader::required_u64(obj, "size");
  if (!size) return err(size.error());
  m.size = *size;
  return m;
}

std::string serialize_update_state(const UpdateState& s) {
  ordered_json o;
  o["status"] = status_json_text(s.status);
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  put("pending_version", s.pending_version);
  put("previous_version", s.previous_version);
  put("current_version", s.current_version);
  put("phase", s.phase);
  put("staging_path", s.staging_path);
  put("target_path", s.target_path);
  return dump_pretty(o);
}

std::string serialize_active_runtime(const ActiveRuntime& r) {
  ordered_json o;
  o["version"] = r.version;
  o["path"] = r.path;
  o["activated_at"] = r.activated_at;
  o["previous_version"] = r.previous_version ? ordered_json(*r.previous_version) : ordered_json();
  o["previous_path"] = r.previous_path ? ordered_json(*r.previous_path) : ordered_json();
  return dump_pretty(o);
}

std::string rfc3339_utc_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  if (secs > now) secs -= seconds(1);
  long long nanos = duration_cast<nanoseconds>(now - secs).count();
  time_t t = system_clock::to_time_t(secs);
  tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1000000 == 0) ::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0) ::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else ::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  out += "+00:00";
  return out;
}

}  // namespace quorvanel::desktop

// ---- Lock, atomic writes, recovery ------------------------------------------------------------

namespace quorvanel::desktop {

namespace fs = std::filesystem;
using platform::sys_error_text;

Result<UpdateLock> acquire_update_lock(const fs::path& app_data) {
  if (auto ec = platform::create_dirs(app_data))
    return err("create app_data dir: " + sys_error_text(ec));
  platform::UniqueFd fd(
      ::open((app_data / kUpdateLockFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return err("open update.lock: " + sys_error_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return err("update lock held by another process");
  return UpdateLock(std::move(fd));
}

Result<UpdateLock> acquire_update_lock_waiting(const fs::path& app_data,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = acquire_update_lock(app_data);
    if (lock || lock.error() != "update lock held by another process") return lock;
    if (std::chrono::steady_clock::now() >= deadline) {
      hostlog::warn("update.lock timeout while writing state");
      return err("update lock timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<UpdateState> read_update_state(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return err("read update-state.json: " + text.error());
  if (!is_valid_utf8(*text))
    return err("read update-state.json: stream did not contain valid UTF-8");
  auto state = parse_update_state(*text);
  if (!state) return err("parse update-state.json: " + state.error());
  return state;
}

fs::path shared_tmp_path(const fs::path& path) {
  return path.parent_path() / (path.filename().string() + ".tmp");
}

namespace {

// "update-state.json.<pid>.tmp"
fs::path own_tmp_path(const fs::path& path) {
  return path.parent_path() /
         (path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
}

// Temporary files of this or another host process: "<name>.<digits>.tmp".
bool is_host_tmp_name(const std::string& name, const std::string& target) {
  const std::string head = target + ".";
  const std::string tail = ".tmp";
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void fsync_folder(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

Result<void> atomic_write(const fs::path& path, const std::string& data) {
  const fs::path tmp = own_tmp_path(path);
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return err("write tmp failed: " + sys_error_text(errno));
  if (!quorvanel::write_all(fd.get(), data) || ::fsync(fd.get()) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return err("write tmp failed: " + sys_error_text(e));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err("atomic rename failed: " + sys_error_text(e));
  }
  fsync_folder(path.parent_path());
  return success();
}

bool readable_text(const fs::path& p) {
  auto r = platform::read_file(p);
  return r && is_valid_utf8(*r);
}

// Steps for one temporary file once the target is known to be missing or unreadable.
void recover_one(const fs::path& path, const fs::path& tmp) {
  auto text = platform::read_file(tmp);
  if (text && is_valid_utf8(*text) && json_reader::parse_record(*text)) {
    hostlog::info("recovering from tmp: {}", tmp.string());
    ::rename(tmp.c_str(), path.c_str());
    return;
  }
  if (text) hostlog::warn("tmp file is not valid JSON, removing: {}", tmp.string());
  ::unlink(tmp.c_str());
}

}  // namespace

Result<void> write_update_state(const fs::path& path, const UpdateState& state, const UpdateLock&) {
  return atomic_write(path, serialize_update_state(state));
}

Result<void> write_active_runtime(const fs::path& path, const ActiveRuntime& record,
                                  const UpdateLock&) {
  return atomic_write(path, serialize_active_runtime(record));
}

void recover_from_tmp(const fs::path& path) {
  // The temporary name the backend writes through.
  const fs::path shared = shared_tmp_path(path);
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && !readable_text(path)) recover_one(path, shared);

  // Leftovers of host writes that never reached their rename (this process holds the lock, so
  // no other writer is using them now).
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (const auto& e : fs::directory_iterator(path.parent_path(), ec))
    if (is_host_tmp_name(e.path().filename().string(), path.filename().string()))
      leftovers.push_back(e.path());
  std::sort(leftovers.begin(), leftovers.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code e1, e2;
    return fs::last_write_time(a, e1) > fs::last_write_time(b, e2);
  });
  for (const auto& tmp : leftovers) {
    if (readable_text(path)) {
      ::unlink(tmp.c_str());
      continue;
    }
    recover_one(path, tmp);
  }
}

Result<void> mark_update_failed(const fs::path& app_data) {
  const fs::path path = app_data / kUpdateStateFile;
  auto state = read_update_state(path);
  if (!state) return success();
  auto lock = acquire_update_lock_waiting(app_data, kUpdateLockWriteWait);
  if (!lock) return err(lock.error());
  // Read again under the lock: the backend may have written meanwhile.
  state = read_update_state(path);
  if (!state) return success();
  state->status = UpdateStatus::Failed;
  return write_update_state(path, *state, *lock);
}

}  // namespace quorvanel::desktop
