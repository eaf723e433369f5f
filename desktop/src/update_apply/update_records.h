// desktop/src/update_apply/update_records.h: the runtime update records shared with the backend
// (update-state.json, active-runtime.json, a staged manifest.json) and their exact JSON forms.
//
// Threads: any thread but the main thread (the record files are read and written at once); the
// start-up task and the restart watcher use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/toolkit/platform.h"
#include "desktop/src/toolkit/result.h"

namespace quorvanel::desktop {

enum class UpdateStatus {
  None,
  Downloading,
  Ready,
  ApplyingMove,
  Verifying,
  Applied,
  VerifyFailed,
  Failed,
  Incompatible,
};

// "applying_move": the form in the file.
const char* status_json_text(UpdateStatus status);
// "ApplyingMove": the form in messages.
const char* status_name(UpdateStatus status);
std::optional<UpdateStatus> parse_status(std::string_view json_text);

struct UpdateState {
  UpdateStatus status = UpdateStatus::None;
  std::optional<std::string> pending_version;
  std::optional<std::string> previous_version;
  std::optional<std::string> current_version;
  std::optional<std::string> phase;
  std::optional<std::string> staging_path;
  std::optional<std::string> target_path;
};

struct ActiveRuntime {
  std::string version;
  std::string path;
  std::string activated_at;
  std::optional<std::string> previous_version;
  std::optional<std::string> previous_path;
};

struct RuntimeManifest {
  std::string version;
  std::string platform;
  std::string update_type;
  std::string sha256;
  std::uint64_t size = 0;
};

inline constexpr const char* kUpdateStateFile = "update-state.json";
inline constexpr const char* kActiveRuntimeFile = "active-runtime.json";
inline constexpr const char* kUpdateLockFile = "update.lock";

// Strict readers: unknown keys are ignored, a missing or null optional field is absent; a key
// given twice, a wrong type or a status outside the nine make the whole text unreadable.
Result<UpdateState> parse_update_state(std::string_view text);
Result<ActiveRuntime> read_active_runtime(std::string_view text);
Result<RuntimeManifest> parse_runtime_manifest(std::string_view bytes);

// Writers: one member per line, two-space indent, keys in field order, no final line feed.
// UpdateState writes only present fields; ActiveRuntime writes absent previous fields as null.
std::string serialize_update_state(const UpdateState& state);
std::string serialize_active_runtime(const ActiveRuntime& record);

// ---- The update lock and the record files -------------------------------------------------

// Holds the exclusive advisory lock on update.lock; closing the descriptor releases it.
class UpdateLock {
 public:
  explicit UpdateLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// Takes update.lock in `app_data` without waiting: "update lock held by another process" when
// the backend or another host has it.
Result<UpdateLock> acquire_update_lock(const std::filesystem::path& app_data);
// Retries for up to `timeout`; on time-out the error "update lock timeout".
Result<UpdateLock> acquire_update_lock_waiting(const std::filesystem::path& app_data,
                                               std::chrono::milliseconds timeout);

// How long the writes that run beside a live backend wait for update.lock.
inline constexpr std::chrono::milliseconds kUpdateLockWriteWait{10000};

Result<UpdateState> read_update_state(const std::filesystem::path& path);

// Atomic writes of the two record files. Every write holds update.lock (the guard proves it),
// goes to a temporary name unique to this process, is flushed to disk and renamed over the
// target, and the folder is flushed after the rename.
Result<void> write_update_state(const std::filesystem::path& path, const UpdateState& state,
                                const UpdateLock& held);
Result<void> write_active_runtime(const std::filesystem::path& path, const ActiveRuntime& record,
                                  const UpdateLock& held);

// "update-state.json.tmp": the temporary name the backend writes through.
std::filesystem::path shared_tmp_path(const std::filesystem::path& path);

// Restores a record that an interrupted write left only in a temporary file, and removes
// temporary files that are of no use. Run under update.lock.
void recover_from_tmp(const std::filesystem::path& path);

// Status failed, every other field kept; success without a readable record. Waits (bounded)
// for update.lock.
Result<void> mark_update_failed(const std::filesystem::path& app_data);

// The current UTC time in RFC 3339 with "+00:00" and 3, 6 or 9 fraction digits (none when zero).
std::string rfc3339_utc_now();

}  // namespace quorvanel::desktop
