#include "backend/system/update_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/foundation/remote/cloud_http.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/system/os_integration_service.h"
#include "backend/system/runtime_update_executor.h"
#include "backend/system/system_hooks.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger update_service_log{"update_service"};

constexpr double kCacheTtl = 1800;
constexpr double kFailureBackoff = 60;
constexpr double kWarningEvery = 600;

bool falsy(const ojson& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v.get<double>() == 0) || (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// artifact_size as a whole number: a number loses its fraction, a text must hold an integer.
std::optional<long long> whole_number(const ojson& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = trim(v.get<std::string>());
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18 || !all_digits(digits)) return std::nullopt;
  return std::stoll(t);
}

bool is_web_address(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

ojson ok_answer() { return ojson{{"ok", true}}; }
ojson refusal(const std::string& error) { return ojson{{"ok", false}, {"error", error}}; }

ojson open_download(const std::string& requested) {
  const ojson status = update_service().get_status();
  std::vector<std::string> announced;
  for (const char* key : {"download_page", "download_url"}) {
    const std::string url = compact_text(status.value(key, ojson()));
    if (!url.empty() && is_web_address(url)) announced.push_back(url);
  }
  std::string url;
  if (!requested.empty()) {
    // Only an address the update check announced is opened, never one a caller made up.
    if (std::find(announced.begin(), announced.end(), requested) == announced.end())
      return refusal("url is not the announced download address");
    url = requested;
  } else if (!announced.empty()) {
    url = announced.front();
  } else if (const std::string web = cloud_web_url(); !web.empty()) {
    url = web + "/download";
  }
  if (url.empty()) return ok_answer();
  const auto& hooks = system_hooks();
  if (hooks.open_external) {
    hooks.open_external(url);
  } else {
    ojson opened = system_service::open_external(url);
    if (opened.value("success", false) != true)
      update_service_log()->warn("the download address was not opened: {}", opened.value("error", ""));
  }
  return ok_answer();
}

ojson start_runtime_download() {
  const ojson status = update_service().get_status();
  if (status.value("has_update", ojson()) != true) return refusal("no update available");
  if (status.value("update_type", ojson()) != "runtime") return refusal("not runtime update, use open-download");
  std::vector<std::string> missing;
  for (const char* key :
       {"artifact_url", "artifact_sha256", "artifact_size", "manifest_url", "manifest_sig_url", "latest_version"})
    if (falsy(status.value(key, ojson()))) missing.push_back(key);
  if (!missing.empty()) return refusal("missing fields: " + join(missing, ", "));
  const auto size = whole_number(status["artifact_size"]);
  if (!size || *size <= 0 || static_cast<unsigned long long>(*size) > kUpdateArtifactMaxBytes)
    return refusal("invalid artifact_size");
  DownloadRequest request{.version = compact_text(status["latest_version"]),
                          .artifact_url = compact_text(status["artifact_url"]),
                          .artifact_sha256 = compact_text(status["artifact_sha256"]),
                          .artifact_size = static_cast<std::uint64_t>(*size),
                          .manifest_url = compact_text(status["manifest_url"]),
                          .manifest_sig_url = compact_text(status["manifest_sig_url"])};
  const std::string version = request.version;
  if (!runtime_update_executor().start_download(std::move(request)))
    return refusal("download already in progress or version invalid");
  return ojson{{"ok", true}, {"version", version}};
}

ojson progress_answer() {
  const ojson p = runtime_update_executor().get_progress();
  if (p.empty()) return ojson{{"status", "idle"}};
  const ojson downloaded = p.value("downloaded_bytes", ojson(0));
  const ojson total = p.value("total_bytes", ojson(0));
  double pct = 0;
  if (total.is_number() && total.get<double>() > 0 && downloaded.is_number())
    pct = std::round(downloaded.get<double>() / total.get<double>() * 1000.0) / 10.0;
  ojson out = {{"status", p.value("status", ojson("idle"))},
               {"version", p.value("version", ojson())},
               {"downloaded_bytes", downloaded},
               {"total_bytes", total},
               {"progress_pct", pct},
               {"error", p.value("error", ojson())}};
  if (pct == 0) out["progress_pct"] = 0;
  return out;
}

ojson ready_answer() {
  const bool apply_enabled = config().update_apply_enabled();
  const auto state = runtime_update::_read_update_state(runtime_update::get_app_data_dir());
  if (!state) return ojson{{"ready", false}, {"version", nullptr}, {"state", "none"}, {"apply_enabled", apply_enabled}};
  return ojson{{"ready", state->value("status", ojson()) == "ready"},
               {"version", state->value("pending_version", ojson())},
               {"state", state->value("status", ojson("none"))},
               {"apply_enabled", apply_enabled}};
}

ojson confirm_restart() {
  if (!config().update_apply_enabled())
    return ojson{{"ok", false}, {"code", "apply_not_available"}, {"message", "update apply not yet implemented"}};
  const fs::path app_data = runtime_update::get_app_data_dir();
  const auto state = runtime_update::_read_update_state(app_data);
  if (!state || state->value("status", ojson()) != "ready")
    return ojson{{"ok", false}, {"code", "not_ready"}, {"message", "no update in ready state"}};
  fs::create_directories(app_data);
  const fs::path marker = app_data / "restart-requested";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + marker.string());
  ::futimens(fd, nullptr);  // an existing marker gets a new modification time
  ::close(fd);
  return ok_answer();
}

struct OpenDownloadBody {
  std::string url;
  void read(http::JsonReader& r) { r.optional("url", url); }
};

}  // namespace

namespace update_check {

std::string platform_value() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? to_lower(u.machine) : std::string("x86_64");
#if defined(__APPLE__)
  return machine == "arm64" ? "macos_arm64" : "macos_x64";
#elif defined(_WIN32)
  return "windows";
#else
  if (machine == "amd64") machine = "x86_64";
  return "linux_" + machine;
#endif
}

std::string current_version() {
  const std::string env = runtime_update::trimmed_env("APP_VERSION");
  if (runtime_update::is_version_text(env)) return env;
  std::error_code ec;
  for (const fs::path& dir : {executable_dir().parent_path(), executable_dir(), fs::current_path(ec)}) {
    if (dir.empty()) continue;
    auto text = read_file_prefix(dir / "version.txt", 256);
    if (text && runtime_update::is_version_text(trim(*text))) return trim(*text);
  }
  return "0.1.0";
}

}  // namespace update_check

UpdateService::UpdateService(UpdateServiceOptions options) : options_(std::move(options)) {}

UpdateService::~UpdateService() { stop(); }

double UpdateService::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void UpdateService::start() {
  auto log = update_service_log();
  if (runtime_update::trimmed_env("KELVORY_DESKTOP_HOST").empty()) {
    log->info("非桌面端环境，跳过更新检查");
    return;
  }
  std::lock_guard lock(mu_);
  if (loop_.joinable()) {
    log->debug("更新检查服务已在运行，跳过重复启动");
    return;
  }
  stop_.clear();
  loop_ = std::thread([this] { loop(); });
  log->info("更新检查服务已启动（间隔 {} 分钟）",
            std::chrono::duration_cast<std::chrono::minutes>(options_.interval).count());
}

void UpdateService::stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    loop.swap(loop_);
  }
  if (!loop.joinable()) return;
  stop_.set();
  loop.join();
}

bool UpdateService::running() const {
  std::lock_guard lock(mu_);
  return loop_.joinable();
}

void UpdateService::loop() {
  if (stop_.wait_for(options_.first_delay)) return;
  refresh(false);
  while (!stop_.wait_for(options_.interval)) refresh(false);
}

void UpdateService::dismiss() {
  std::lock_guard lock(mu_);
  dismissed_ = true;
}

void UpdateService::refresh(bool must_wait) {
  std::unique_lock check(check_mu_, std::defer_lock);
  if (must_wait) check.lock();
  else if (!check.try_lock()) return;
  {
    std::lock_guard lock(mu_);
    const double t = now();
    if (cached_ && t - last_check_ <= kCacheTtl) return;
    if (last_attempt_ != 0 && t - last_attempt_ <= kFailureBackoff) return;
  }
  check_once();
}

void UpdateService::check_once() {
  auto log = update_service_log();
  const std::string version = update_check::current_version();
  const std::string base = options_.cloud_base_url ? *options_.cloud_base_url : cloud_base_url();
  if (base.empty()) {
    std::lock_guard lock(mu_);
    cached_ = std::make_unique<ojson>(ojson{{"has_update", false}, {"current_version", version}});
    last_check_ = now();
    return;
  }
  const std::string platform = update_check::platform_value();
  const std::string url = base + "/updates/check";
  CloudRequest request{.method = "GET", .url = url};
  request.query = {{"current_version", version}, {"platform", platform}};
  if (const std::string shell = runtime_update::trimmed_env("SHELL_VERSION"); !shell.empty()) {
    request.query.emplace_back("runtime_version", version);
    request.query.emplace_back("shell_version", shell);
  }
  log->info("更新检查: {}?current_version={}&platform={}", url, version, platform);
  auto failed = [this] {
    std::lock_guard lock(mu_);
    last_attempt_ = now();
  };
  try {
    const CloudRequestResult result = sync_cloud_request(request, {.timeout = std::chrono::seconds(10),
                                                                   .max_body = 1024 * 1024});
    if (result.response.status != 200) {
      failed();
      log->warn("更新检查返回 {}: {}", result.response.status, result.response.body.substr(0, 200));
      return;
    }
    ojson answer = ojson::parse(result.response.body);
    if (!answer.is_object()) throw std::runtime_error("update check answer is not a JSON object");
    answer["current_version"] = version;
    const bool has_update = answer.value("has_update", ojson()) == true;
    const std::string latest = compact_text(answer.value("latest_version", ojson()));
    {
      std::lock_guard lock(mu_);
      const std::string previous = cached_ ? compact_text(cached_->value("latest_version", ojson())) : std::string();
      if (!latest.empty() && latest != previous) dismissed_ = false;
      cached_ = std::make_unique<ojson>(std::move(answer));
      last_check_ = now();
      last_attempt_ = 0;
    }
    if (has_update) log->info("发现新版本: {} (transport={})", latest, result.transport);
    else log->info("当前已是最新版本 ({}, transport={})", version, result.transport);
  } catch (const CloudRequestError& e) {
    std::lock_guard lock(mu_);
    last_attempt_ = now();
    if (last_attempt_ - last_warning_ > kWarningEvery) {
      log->warn("更新检查失败（云端连接不可用，已按配置尝试代理回退）: {}", describe_cloud_error(e));
      last_warning_ = last_attempt_;
    } else {
      log->info("更新检查暂时不可用（重复失败已降噪）: {}", describe_cloud_error(e));
    }
  } catch (const std::exception& e) {
    failed();
    log->warn("更新检查异常: {}", e.what());
  }
}

ojson UpdateService::get_status() {
  bool need = false, stale = false;
  {
    std::lock_guard lock(mu_);
    const double t = now();
    const bool backing_off = last_attempt_ != 0 && t - last_attempt_ <= kFailureBackoff;
    if (!cached_) need = !backing_off;
    else stale = t - last_check_ > kCacheTtl && !backing_off;
  }
  if (need) refresh(true);
  else if (stale) refresh(false);
  std::lock_guard lock(mu_);
  if (!cached_) return ojson{{"has_update", false}, {"current_version", update_check::current_version()}};
  ojson out = *cached_;
  out["dismissed"] = dismissed_;
  return out;
}

UpdateService& update_service() { return process_object<UpdateService>(); }

http::Router update_routes() {
  http::Router r;
  const auto operate = [] { return std::vector<http::Guard>{auth::RequireVideruTokenOrLocalOnly("operate")}; };
  r.get("/api/updates/status", [](http::Request&) { return http::Response::ordered_json(update_service().get_status()); });
  r.post("/api/updates/dismiss", [](http::Request&) {
    update_service().dismiss();
    return http::Response::ordered_json(ok_answer());
  }, operate());
  r.post("/api/updates/open-download", [](http::Request& req) {
    OpenDownloadBody body;
    if (!req.body.empty()) body = req.json_as<OpenDownloadBody>();
    return http::Response::ordered_json(open_download(body.url));
  }, operate());
  r.post("/api/updates/download",
         [](http::Request&) { return http::Response::ordered_json(start_runtime_download()); }, operate());
  r.get("/api/updates/progress", [](http::Request&) { return http::Response::ordered_json(progress_answer()); });
  r.post("/api/updates/cancel", [](http::Request&) {
    return http::Response::ordered_json(runtime_update_executor().cancel_download() ? ok_answer()
                                                                                  : refusal("no download in progress"));
  }, operate());
  r.get("/api/updates/ready", [](http::Request&) { return http::Response::ordered_json(ready_answer()); });
  r.post("/api/updates/restart",
         [](http::Request&) { return http::Response::ordered_json(confirm_restart()); }, operate());
  return r;
}

}  // namespace quorvanel
