// backend/system/runtime_update_executor.h: the backend's half of a runtime update: downloads
// the announced artifact, its manifest and the manifest's signature into staging/<version> of
// the host data folder, checks the artifact's SHA-256 and records the outcome in
// update-state.json (written only under the host's update.lock). Verification, installation
// and rollback are the desktop host's; nothing here creates restart-requested.
//
//   runtime_update_executor().start_download({.version = "2.0.1", .artifact_url = ...});
//   runtime_update_executor().get_progress();  // {status, version, downloaded_bytes, ...}
//
// Addresses (and redirects) must be https; http://127.0.0.1 only with allow_loopback_http (which
// the environment variable QUORVANEL_TEST_UPDATE_LOOPBACK_HTTP=1 turns on, for the end-to-end
// tests and the benchmark against a plain loopback server; off by default). The
// artifact stops at its announced size (longer: refused at once; shorter: a failed attempt),
// and the manifest and signature at 64 KiB.
//
// Threads: any thread. A download runs on a thread of its own (never the event loop), which
// also takes update.lock; the object's destructor cancels it and waits for it.
// recover_incomplete blocks (up to the lock wait): call it off the event loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/utils/thread_event.h"

namespace quorvanel {

inline constexpr std::uint64_t kUpdateArtifactMaxBytes = 2ull << 30;  // 2 GiB
inline constexpr std::size_t kUpdateSmallFileMaxBytes = 64u * 1024u;

// "1" lets an executor made with the default options download from http://127.0.0.1 (tests).
inline constexpr const char* kUpdateLoopbackHttpTestVar = "QUORVANEL_TEST_UPDATE_LOOPBACK_HTTP";

struct RuntimeUpdateOptions {
  // Lets http://127.0.0.1 addresses through (tests).
  bool allow_loopback_http = false;
  // The wait before a retry; the default waits on the cancel flag (a cancel ends it early).
  std::function<void(std::chrono::seconds wait, ThreadEvent& cancel)> retry_wait;
  std::chrono::milliseconds lock_wait{10000};
  std::chrono::milliseconds request_timeout{30000};
  std::uint64_t max_artifact_bytes = kUpdateArtifactMaxBytes;
};

struct DownloadRequest {
  std::string version;
  std::string artifact_url;
  std::string artifact_sha256;
  std::uint64_t artifact_size = 0;
  std::string manifest_url;
  std::string manifest_sig_url;
};

namespace runtime_update {
// The environment variable's value without surrounding white space ("" when unset).
std::string trimmed_env(const char* name);
// KELVORY_APP_DATA trimmed, else ~/.kelvory.
std::filesystem::path get_app_data_dir();
// Not empty, at most 64 characters, first an ASCII letter or digit, then letters, digits,
// ".", "_" or "-", and no "..".
bool valid_staging_version(std::string_view version);
// Three dot-separated numbers, optionally "-" and letters, digits, "." or "-".
bool is_version_text(std::string_view text);
// APP_VERSION without white space when it is a version text, else "0.0.0".
std::string current_runtime_version();
// The parsed update-state.json of `dir`; nullopt when missing, unreadable or not JSON. No lock.
std::optional<nlohmann::ordered_json> _read_update_state(const std::filesystem::path& dir);
// Writes `state` (2-space indent, no final line end) through update-state.json.tmp under
// update.lock, waiting up to `lock_wait`; false on a lock time-out (logged). Throws on file
// errors.
bool write_update_state(const std::filesystem::path& dir, const nlohmann::ordered_json& state,
                        std::chrono::milliseconds lock_wait);
}  // namespace runtime_update

class RuntimeUpdateExecutor {
 public:
  explicit RuntimeUpdateExecutor(RuntimeUpdateOptions options = {});
  ~RuntimeUpdateExecutor();
  RuntimeUpdateExecutor(const RuntimeUpdateExecutor&) = delete;
  RuntimeUpdateExecutor& operator=(const RuntimeUpdateExecutor&) = delete;

  // True when a download started; false (logged) for an invalid version or a running download.
  bool start_download(DownloadRequest request);
  // False when no download runs; else sets the cancel flag (without waiting).
  bool cancel_download();
  // A copy of the progress record ({} before the first download and after the recovery).
  nlohmann::ordered_json get_progress() const;
  // Discards a download an earlier process left "downloading".
  void recover_incomplete();
  // Waits for the running download to end (tests).
  void wait_idle();

 private:
  void run(DownloadRequest request);
  void transfer(const DownloadRequest& request, const std::filesystem::path& file);
  std::string fetch_small(const std::string& url) const;
  void set_progress(nlohmann::ordered_json value);
  void clean_up(const std::filesystem::path& app_data, const std::filesystem::path& staging, bool cancelled,
                const std::string& error);

  RuntimeUpdateOptions options_;
  mutable std::mutex mu_;  // guards progress_, worker_ and running_
  std::unique_ptr<nlohmann::ordered_json> progress_;
  std::thread worker_;
  bool running_ = false;
  ThreadEvent cancel_;
  ThreadEvent finished_{true};
};

// The process-wide executor (made on first use with the default options).
RuntimeUpdateExecutor& runtime_update_executor();

}  // namespace quorvanel
