/*
 * Downloads an update on a worker thread and leaves it in a staging folder, with its status in
 * update-state.json for whoever installs it. start_download checks the request and starts run(),
 * which fetches the artifact, compares its hash, adds the manifest and signature and marks the
 * state ready; failure or cancellation goes through clean_up instead. Progress and the running
 * flag are shared with callers under mu_, while cancel_ carries the stop request to the worker.
 * recover_incomplete resets what an interrupted process left behind, so it belongs before the
 * first download.
 */
#include "backend/system/runtime_update_executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/utils/curl_client.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger update_executor_log{"runtime_update_executor"};

constexpr int kTransferAttempts = 3;
constexpr const char* kArtifactName = "artifact.tar.gz";

// A transfer failure that no further attempt would cure.
class FinalTransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "https://host..." always; "http://" only to 127.0.0.1 and only when allowed.
bool download_url_allowed(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!allow_loopback_http || !url.starts_with("http://127.0.0.1")) return false;
  std::string_view after = url.substr(16);
  return after.empty() || after[0] == ':' || after[0] == '/';
}

// Settings shared by the artifact and the small files. No total time limit is set, so a large
// artifact may take as long as it needs while data keeps coming; fetch_small adds its own limit.
CurlRequest download_request(const std::string& url, const RuntimeUpdateOptions& options) {
  CurlRequest req;
  req.url = url;
  req.protocols = options.allow_loopback_http ? "http,https" : "https";
  req.follow_redirects = true;
  req.proxy = "";
  req.no_proxy = "*";
  req.connect_timeout = options.request_timeout;
  req.idle_timeout = options.request_timeout;
  return req;
}

// Replaces the file and returns once fsync has succeeded; any failure throws.
void write_file_bytes(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::system_error(err, std::generic_category(), "write " + path.string());
}

// Hashes in pieces of 64 KiB, so that memory use does not grow with the artifact.
std::string file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  Sha256 digest;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is no error and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path.string());
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return digest.finish_hex();
}

ojson downloading_progress(const DownloadRequest& request) {
  return {{"status", "downloading"},
          {"version", request.version},
          {"downloaded_bytes", 0},
          {"total_bytes", request.artifact_size},
          {"error", nullptr}};
}

}  // namespace

namespace runtime_update {

// An unset variable and one holding just blanks both give "", so callers need a single test.
std::string trimmed_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? trim(value) : std::string();
}

fs::path get_app_data_dir() {
  const std::string value = trimmed_env("KELVORY_APP_DATA");
  if (!value.empty()) return fs::path(value);
  return home_dir() / ".kelvory";
}

// The version becomes the name of a folder that is later removed with all its contents, so it must
// stay one plain path component. "1.2.0-rc1" passes; "a/b", ".hidden" and "1..2" do not.
bool valid_staging_version(std::string_view version) {
  if (version.empty() || version.size() > 64 || !is_alnum(version[0])) return false;
  if (version.find("..") != std::string_view::npos) return false;
  for (char c : version)
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Accepts three groups of digits and an optional suffix after "-". In "1.2.3-rc.1" the loop stops
// at index 5, the "-", and the rest is checked character by character; "1.2", "v1.2.3" and
// "1.2.3-" are refused.
bool is_version_text(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != '-' || i + 1 == text.size()) return false;
  for (++i; i < text.size(); ++i)
    if (!is_alnum(text[i]) && text[i] != '.' && text[i] != '-') return false;
  return true;
}

std::string current_runtime_version() {
  const std::string value = trimmed_env("APP_VERSION");
  return is_version_text(value) ? value : "0.0.0";
}

// Takes no lock: writers replace the file by rename, so a reader meets either the old or the new
// text. A missing, unparsable or non-object file gives nullopt.
std::optional<ojson> _read_update_state(const fs::path& dir) {
  auto text = read_file_prefix(dir / "update-state.json", kUpdateSmallFileMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// False means that the lock was not obtained in time; file errors throw. Callers have to expect
// both.
bool write_update_state(const fs::path& dir, const ojson& state, std::chrono::milliseconds lock_wait) {
  fs::create_directories(dir);
  // The temporary file has a fixed name, so the lock must be held before it is written, or two
  // processes would write into the same file.
  auto lock = FileLock::acquire(dir / "update.lock", lock_wait);
  if (!lock) {
    update_executor_log()->warn("update.lock timeout while writing state");
    return false;
  }
  const fs::path target = dir / "update-state.json";
  const fs::path tmp = dir / "update-state.json.tmp";
  write_file_bytes(tmp, dump_pretty(state));
  // The new text is already synced to disk, so the rename never puts a half-written state in
  // place.
  fs::rename(tmp, target);
  return true;
}

}  // namespace runtime_update

using namespace runtime_update;

RuntimeUpdateExecutor::RuntimeUpdateExecutor(RuntimeUpdateOptions options) : options_(std::move(options)) {
  // The variable can switch loopback downloads on, but does not switch off what the options
  // already allow.
  if (!options_.allow_loopback_http && trimmed_env(kUpdateLoopbackHttpTestVar) == "1") {
    options_.allow_loopback_http = true;
    update_executor_log()->warn("{}=1: update downloads from http://127.0.0.1 are allowed (tests only)",
                                kUpdateLoopbackHttpTestVar);
  }
  // Waiting on the cancel event rather than sleeping lets a cancellation end the pause at once.
  if (!options_.retry_wait)
    options_.retry_wait = [](std::chrono::seconds wait, ThreadEvent& cancel) { cancel.wait_for(wait); };
}

// The worker uses this object's members, so it must have ended before they go; the cancel request
// shortens that wait.
RuntimeUpdateExecutor::~RuntimeUpdateExecutor() {
  cancel_.set();
  if (worker_.joinable()) worker_.join();
}

// True means accepted, not finished: the outcome appears in get_progress(). The request is checked
// before any state changes, so a refused one leaves the earlier progress as it was.
bool RuntimeUpdateExecutor::start_download(DownloadRequest request) {
  auto log = update_executor_log();
  if (!valid_staging_version(request.version)) {
    log->error("version 安全校验失败: '{}'", request.version);
    return false;
  }
  for (const std::string* url : {&request.artifact_url, &request.manifest_url, &request.manifest_sig_url}) {
    if (!download_url_allowed(*url, options_.allow_loopback_http)) {
      log->error("下载地址不是 https，拒绝: '{}'", *url);
      return false;
    }
  }
  if (request.artifact_size == 0 || request.artifact_size > options_.max_artifact_bytes) {
    log->error("artifact_size 超出范围: {}", request.artifact_size);
    return false;
  }
  std::lock_guard lock(mu_);
  if (running_) {
    log->info("下载已在进行中，跳过");
    return false;
  }
  // Joining with mu_ held cannot deadlock: run() clears running_ in its last locked section, and
  // needs the mutex no more after that.
  if (worker_.joinable()) worker_.join();  // the last download has finished
  // Both events still hold the result of the previous download and must be cleared before the new
  // thread looks at them.
  cancel_.clear();
  finished_.clear();
  running_ = true;
  // The progress shows the download from the moment it is accepted: a poll right after the
  // start never reads the record of an earlier download or "idle".
  progress_ = std::make_unique<ojson>(downloading_progress(request));
  worker_ = std::thread([this, request = std::move(request)]() mutable { run(std::move(request)); });
  return true;
}

// Just delivers the request. The worker notices it later, cleans up and then reports "cancelled".
bool RuntimeUpdateExecutor::cancel_download() {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  cancel_.set();
  return true;
}

// Returns a copy, as the worker goes on changing the record. It is an empty object when there is
// no record, as after recover_incomplete().
ojson RuntimeUpdateExecutor::get_progress() const {
  std::lock_guard lock(mu_);
  return progress_ ? *progress_ : ojson::object();
}

void RuntimeUpdateExecutor::set_progress(ojson value) {
  std::lock_guard lock(mu_);
  progress_ = std::make_unique<ojson>(std::move(value));
}

// Gives up after five minutes, so a return does not prove that the worker has ended.
void RuntimeUpdateExecutor::wait_idle() { finished_.wait_for(std::chrono::minutes(5)); }

// The body of the worker thread. Errors from the steps below are exceptions that end in one
// handler, so each step may rely on the one before it.
void RuntimeUpdateExecutor::run(DownloadRequest request) {
  auto log = update_executor_log();
  const fs::path app_data = get_app_data_dir();
  const fs::path staging = app_data / "staging" / request.version;
  try {
    fs::create_directories(staging);
    const ojson downloading = {{"status", "downloading"},
                               {"pending_version", request.version},
                               {"current_version", current_runtime_version()},
                               {"staging_path", "staging/" + request.version}};
    // Recorded before the first byte is fetched: if the process dies during the download,
    // recover_incomplete() finds this entry and knows which folder to remove.
    if (!write_update_state(app_data, downloading, options_.lock_wait)) throw std::runtime_error("update lock timeout");
    transfer(request, staging / kArtifactName);
    // transfer() also returns normally after a cancellation, when the artifact may be partial or
    // absent, so this test must precede the hash.
    if (cancel_.is_set()) {
      clean_up(app_data, staging, true, "");
    } else {
      // Lowercased so that a digest given in capitals still matches.
      const std::string expected = to_lower(request.artifact_sha256);
      const std::string actual = file_sha256(staging / kArtifactName);
      if (actual != expected)
        throw std::runtime_error("SHA-256 校验失败: expected=" + request.artifact_sha256 + ", actual=" + actual);
      write_file_bytes(staging / "manifest.json", fetch_small(request.manifest_url));
      write_file_bytes(staging / "manifest.sig", fetch_small(request.manifest_sig_url));
      ojson ready = downloading;
      ready["status"] = "ready";
      // Written last, when artifact, manifest and signature are all in the folder, because "ready"
      // tells a reader that the set is complete.
      if (!write_update_state(app_data, ready, options_.lock_wait)) throw std::runtime_error("update lock timeout");
      {
        // Follows the write to disk, so a caller who polls "ready" finds the state file already
        // updated. The byte counts stay in the record.
        std::lock_guard lock(mu_);
        if (progress_) (*progress_)["status"] = "ready";
      }
      log->info("更新 v{} 下载完成，状态已写入 ready", request.version);
    }
  } catch (const std::exception& e) {
    clean_up(app_data, staging, false, e.what());
  }
  // running_ falls after the final progress is set; otherwise a new download could start and have
  // its record overwritten by this worker.
  std::lock_guard lock(mu_);
  running_ = false;
  finished_.set();
}

// The folder goes first and the state second: a crash in between leaves "downloading" on disk, and
// recovery repeats the work. Errors in either step do not stop the final progress from being set.
void RuntimeUpdateExecutor::clean_up(const fs::path& app_data, const fs::path& staging, bool cancelled,
                                     const std::string& error) {
  auto log = update_executor_log();
  if (cancelled) log->info("下载已取消");
  else log->error("下载失败: {}", error);
  std::error_code ec;
  fs::remove_all(staging, ec);
  try {
    write_update_state(app_data, ojson{{"status", "none"}}, options_.lock_wait);
  } catch (const std::exception& e) {
    log->warn("写入 update-state.json 失败: {}", e.what());
  }
  set_progress(cancelled ? ojson{{"status", "cancelled"}, {"error", nullptr}}
                         : ojson{{"status", "failed"}, {"error", error}});
}

// Makes up to three attempts, each from the first byte. Returning means a complete file or a
// cancellation, which the caller must tell apart; every other end throws.
void RuntimeUpdateExecutor::transfer(const DownloadRequest& request, const fs::path& file) {
  auto log = update_executor_log();
  static constexpr int kWaits[] = {5, 15};
  std::string last_error;
  for (int attempt = 1; attempt <= kTransferAttempts; ++attempt) {
    int fd = -1;
    std::uint64_t written = 0;
    bool stopped_for_cancel = false, too_long = false, write_failed = false;
    int write_errno = 0;
    CurlRequest req = download_request(request.artifact_url, options_);
    // Returning false stops the transfer. The client cannot know why, so the flags keep the reason
    // for the checks after perform().
    req.on_body = [&](long status, std::string_view chunk) {
      if (status < 200 || status > 299) return false;  // the status decides; the body is not needed
      if (cancel_.is_set()) {
        stopped_for_cancel = true;
        return false;
      }
      // Tested before writing, so the file never exceeds the declared size: with 1000 declared and
      // 900 written, a chunk of 200 stops the transfer.
      if (written + chunk.size() > request.artifact_size) {
        too_long = true;
        return false;
      }
      // Opened at the first accepted chunk, so an error page creates no file; O_TRUNC drops what
      // an earlier attempt left.
      if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || !write_all(fd, chunk)) {
        write_failed = true;
        write_errno = errno;
        return false;
      }
      written += chunk.size();
      std::lock_guard lock(mu_);
      // `written` starts at 0 in each attempt, so the reported count drops back after a retry.
      if (progress_) (*progress_)["downloaded_bytes"] = written;
      return true;
    };
    req.keep_going = [this] { return !cancel_.is_set(); };
    CurlClient client;
    const CurlResponse r = client.perform(req);
    if (fd >= 0) ::close(fd);
    // Comes before the error checks, so that a transfer stopped on request is not reported as a
    // failure or tried again.
    if (stopped_for_cancel || cancel_.is_set()) return;
    // A 4xx answer will not change by asking again. The status is tested before r.ok(), because
    // the callback itself broke off the body.
    if (r.status >= 400 && r.status <= 499)
      throw FinalTransferError("下载失败 (HTTP " + std::to_string(r.status) + ")，不重试: " + request.artifact_url);
    if (too_long)
      throw FinalTransferError("下载内容超过声明大小 (" + std::to_string(request.artifact_size) +
                               " 字节)，不重试: " + request.artifact_url);
    if (write_failed) last_error = "写入 " + file.string() + " 失败: " + std::generic_category().message(write_errno);
    else if (!r.ok()) last_error = r.message();
    else if (r.status < 200 || r.status > 299) last_error = "HTTP " + std::to_string(r.status);
    else if (written < request.artifact_size)
      last_error = "下载内容不完整: " + std::to_string(written) + "/" + std::to_string(request.artifact_size) + " 字节";
    else {
      if (written == 0) write_file_bytes(file, "");
      return;
    }
    if (attempt == kTransferAttempts) break;
    // 5 seconds after the first attempt and 15 after the second; the third has left the loop by
    // now.
    const int wait = kWaits[attempt - 1];
    log->warn("下载重试 {}/{} (等待 {}s): {}", attempt, kTransferAttempts, wait, last_error);
    options_.retry_wait(std::chrono::seconds(wait), cancel_);
    if (cancel_.is_set()) return;
  }
  throw std::runtime_error("下载失败（已重试 " + std::to_string(kTransferAttempts) + " 次）: " + last_error);
}

// For the manifest and its signature, with limits on size and total time. There is a single
// attempt: a failure here makes run() discard the artifact too.
std::string RuntimeUpdateExecutor::fetch_small(const std::string& url) const {
  CurlRequest req = download_request(url, options_);
  req.max_body = kUpdateSmallFileMaxBytes;
  req.total_timeout = options_.request_timeout;
  CurlClient client;
  CurlResponse r = client.perform(req);
  // Tested ahead of the general failure to give the size limit as the reason.
  if (r.failure == CurlFailure::kBodyTooLarge) throw std::runtime_error("文件超过 64 KiB: " + url);
  if (!r.ok()) throw std::runtime_error("获取 " + url + " 失败: " + r.message());
  if (r.status < 200 || r.status > 299)
    throw std::runtime_error("获取 " + url + " 失败 (HTTP " + std::to_string(r.status) + ")");
  return std::move(r.body);
}

// Acts just on a leftover "downloading" state; "ready" and "none" stay untouched. It does not look
// at running_, so it must not be called during a download, whose folder it would remove.
void RuntimeUpdateExecutor::recover_incomplete() {
  auto log = update_executor_log();
  const fs::path app_data = get_app_data_dir();
  auto state = _read_update_state(app_data);
  if (!state || state->value("status", ojson()) != "downloading") return;
  const ojson pending = state->value("pending_version", ojson());
  // The name comes from a file on disk, so it is checked again before it selects a folder to
  // delete. With an unusable name no folder is removed, but the state is still reset.
  if (pending.is_string() && valid_staging_version(pending.get<std::string>())) {
    const fs::path folder = app_data / "staging" / pending.get<std::string>();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      log->info("清理残留 staging: {}", folder.string());
      fs::remove_all(folder, ec);
    }
  }
  try {
    if (!write_update_state(app_data, ojson{{"status", "none"}}, options_.lock_wait))
      log->warn("recover_incomplete: 无法获取锁写状态");
  } catch (const std::exception& e) {
    log->warn("recover_incomplete: {}", e.what());
  }
  std::lock_guard lock(mu_);
  progress_.reset();
}

RuntimeUpdateExecutor& runtime_update_executor() { return process_object<RuntimeUpdateExecutor>(); }

}  // namespace quorvanel
