// The Android Gradle pipeline and its release signing step.
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/failure_analysis/retry_profiles/mirror_health.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/runtime/kinds/android/android_gradle_pipeline.h"
#include "backend/runtime/kinds/android/android_release_signer.h"
#include "backend/runtime/kinds/android/signing_credentials.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/thread_event.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

const NamedLogger android_pipeline_log{"android_gradle_pipeline"};

constexpr const char* kHeartbeatPrefix = "Android Gradle 仍在运行";
constexpr size_t kGradleMarkerChars = 8000;
// The most entries a search of the source (or Gradle) folder looks at.
constexpr size_t kProjectWalkLimit = 200000;

// A whole number of seconds; absent, empty, zero or unreadable: the fallback.
std::chrono::seconds android_seconds(const nlohmann::json& config, const char* key, int fallback) {
  long value = 0;
  auto it = config.is_object() ? config.find(key) : config.end();
  if (it != config.end()) {
    if (it->is_number()) value = static_cast<long>(it->get<double>());
    if (it->is_string()) {
      try {
        value = std::stol(it->get<std::string>());
      } catch (const std::exception&) {
        value = 0;
      }
    }
  }
  return std::chrono::seconds(value > 0 ? value : fallback);
}

bool android_flag_or(const nlohmann::json& config, const char* key, bool fallback) {
  if (!config.is_object() || !config.contains(key) || config[key].is_null()) return fallback;
  return config_flag(config, key);
}

const std::set<std::string>& android_skipped_folders() {
  static const std::set<std::string> names = {".git", ".venv", "venv", "build", "__pycache__", "node_modules", ".kelvory"};
  return names;
}

const std::vector<std::string>& gradle_markers() {
  static const std::vector<std::string> names = {"settings.gradle", "settings.gradle.kts", "build.gradle",
                                                 "build.gradle.kts"};
  return names;
}

std::string android_operation_id(const nlohmann::json& config) {
  if (auto id = config_text(config, "operation_id"); id && !id->empty()) return *id;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "android-build-" + std::to_string(ms.count());
}

// The failure context of a Gradle build (the mirror's first attempt, the analysis).
FailureContext gradle_failure_context(const nlohmann::json& config, const std::string& operation_id,
                                      const fs::path& gradle_dir, const std::string& command, std::chrono::seconds timeout) {
  FailureContext context;
  context.project_id = config_text(config, "project_id").value_or("unknown");
  context.operation_id = operation_id;
  context.project_path = context.cwd = gradle_dir.string();
  context.runtime_kind = "android";
  context.operation = "build";
  context.command = {command};
  context.timeout_seconds = static_cast<int>(timeout.count());
  return context;
}

}  // namespace

// ---- project discovery ----

bool _is_gradle_android_dir(const fs::path& dir) {
  std::error_code ec;
  bool has_marker = false;
  for (const auto& m : gradle_markers()) has_marker = has_marker || fs::is_regular_file(dir / m, ec);
  if (!has_marker) return false;
  std::string text;
  for (const char* name : {"settings.gradle", "settings.gradle.kts", "build.gradle", "build.gradle.kts",
                           "app/build.gradle", "app/build.gradle.kts"}) {
    if (!fs::is_regular_file(dir / name, ec)) continue;
    auto content = read_file_prefix(dir / name, kGradleMarkerChars * 4);
    if (!content) continue;
    // The first characters (UTF-8), bad bytes left out.
    std::string kept;
    size_t chars = 0;
    for (size_t i = 0; i < content->size() && chars < kGradleMarkerChars; ++i) {
      unsigned char c = static_cast<unsigned char>((*content)[i]);
      if ((c & 0xC0) != 0x80) ++chars;
      kept += static_cast<char>(c);
    }
    text += (text.empty() ? "" : "\n") + kept;
  }
  text = to_lower(text);
  return text.find("com.android.application") != std::string::npos ||
         text.find("com.android.library") != std::string::npos || text.find("android {") != std::string::npos;
}

std::optional<fs::path> _resolve_project_dir(const fs::path& source_path) {
  std::error_code ec;
  if (fs::is_directory(source_path / "android", ec) && _is_gradle_android_dir(source_path / "android"))
    return source_path / "android";
  if (_is_gradle_android_dir(source_path)) return source_path;
  std::map<std::string, std::vector<fs::path>> hits;
  size_t seen = 0;
  fs::recursive_directory_iterator it(source_path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && seen < kProjectWalkLimit; it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (android_skipped_folders().count(name)) it.disable_recursion_pending();
      continue;
    }
    if (std::find(gradle_markers().begin(), gradle_markers().end(), name) != gradle_markers().end())
      hits[name].push_back(it->path());
  }
  for (const auto& marker : gradle_markers())
    for (const auto& hit : hits[marker])
      if (_is_gradle_android_dir(hit.parent_path())) return hit.parent_path();
  return std::nullopt;
}

fs::path _resolve_app_root(const fs::path& gradle_dir) {
  std::error_code ec;
  if (gradle_dir.filename() == "android" && fs::is_regular_file(gradle_dir.parent_path() / "package.json", ec))
    return gradle_dir.parent_path();
  return gradle_dir;
}

std::optional<std::string> _dependency_prepare_command(const fs::path& app_root, const nlohmann::json& config) {
  if (android_flag_or(config, "skip_dependency_install", false)) return std::nullopt;
  auto text = read_file_prefix(app_root / "package.json", 4u << 20);
  if (!text) return std::nullopt;
  nlohmann::json package = nlohmann::json::parse(*text, nullptr, false);
  if (package.is_discarded() || !package.is_object()) return std::nullopt;
  std::set<std::string> names;
  for (const char* key : {"dependencies", "devDependencies"})
    if (package.contains(key) && package[key].is_object())
      for (const auto& [name, version] : package[key].items()) names.insert(name);
  if (!names.count("expo") && !names.count("react-native")) return std::nullopt;
  std::vector<std::string> required = {"react-native"};
  if (names.count("expo")) required.push_back("expo");
  std::error_code ec;
  bool all_there = true;
  for (const auto& module : required) all_there = all_there && fs::exists(app_root / "node_modules" / module, ec);
  if (all_there) return std::nullopt;
  std::string command = trim(config_text(config, "dependency_install_cmd").value_or("npm install"));
  if (command.empty()) return std::nullopt;
  return command;
}

// ---- the APK ----

const std::vector<std::string>& apk_search_patterns(bool release) {
  static const std::vector<std::string> release_patterns = {
      "**/build/outputs/apk/release/**/*-release.apk", "**/build/outputs/apk/release/**/*-unsigned.apk",
      "**/build/outputs/apk/release/**/*.apk", "**/build/outputs/apk/**/*release*.apk"};
  static const std::vector<std::string> debug_patterns = {"**/build/outputs/apk/**/*debug*.apk",
                                                          "**/build/outputs/apk/**/*.apk"};
  return release ? release_patterns : debug_patterns;
}

namespace {

std::vector<std::string> android_split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool android_match_parts(const std::vector<std::string>& pat, size_t p, const std::vector<std::string>& parts, size_t s) {
  if (p == pat.size()) return s == parts.size();
  if (pat[p] == "**") {
    for (size_t k = s; k <= parts.size(); ++k)
      if (android_match_parts(pat, p + 1, parts, k)) return true;
    return false;
  }
  if (s == parts.size()) return false;
  if (::fnmatch(pat[p].c_str(), parts[s].c_str(), FNM_PERIOD) != 0) return false;
  return android_match_parts(pat, p + 1, parts, s + 1);
}

}  // namespace

bool apk_pattern_matches(const std::string& pattern, const std::string& relative) {
  return android_match_parts(android_split(pattern), 0, android_split(relative), 0);
}

std::optional<fs::path> _locate_apk(const fs::path& gradle_dir, bool release, const std::optional<std::string>& artifact_path) {
  std::error_code ec;
  if (artifact_path && !artifact_path->empty()) {
    fs::path p = *artifact_path;
    if (p.is_relative()) p = gradle_dir / p;
    if (fs::exists(p, ec) && p.string().ends_with(".apk")) return p;
  }
  std::vector<std::pair<std::string, fs::path>> apks;  // relative path, full path
  size_t seen = 0;
  fs::recursive_directory_iterator it(gradle_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && seen < kProjectWalkLimit; it.increment(ec), ++seen) {
    std::error_code type_ec;
    if (it->path().extension() == ".apk" && it->is_regular_file(type_ec))
      apks.emplace_back(it->path().lexically_relative(gradle_dir).generic_string(), it->path());
  }
  for (const auto& pattern : apk_search_patterns(release)) {
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const auto& [relative, full] : apks) {
      if (!apk_pattern_matches(pattern, relative)) continue;
      auto t = fs::last_write_time(full, ec);
      if (ec) continue;
      if (!newest || t > newest_time) {
        newest = full;
        newest_time = t;
      }
    }
    if (newest) return newest;
  }
  return std::nullopt;
}

// ---- the build ----

CommandOutcome AndroidGradleBuildPipeline::run_with_heartbeat(const PipelineCommand& command, const fs::path& cwd,
                                                              const Environment& env, std::chrono::seconds timeout,
                                                              const std::string& stage) {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> last_output{Clock::now().time_since_epoch().count()};
  log().set_observer([&last_output](const std::string& line) {
    if (!line.starts_with(kHeartbeatPrefix)) last_output = Clock::now().time_since_epoch().count();
  });
  ThreadEvent ended;
  const std::string display = command.text + " (cwd=" + cwd.string() + ")";
  std::thread heartbeat([&] {
    while (!ended.wait_for(heartbeat_)) {
      const auto idle = Clock::now() - Clock::time_point(Clock::duration(last_output.load()));
      if (idle < heartbeat_) continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
      note(fmt::format("{}，可能正在配置项目或解析/下载依赖；已 {}s 没有新的命令输出...", kHeartbeatPrefix, seconds), stage,
           "heartbeat", command.text);
    }
  });
  // The heartbeat and the observer end with the command, however it ends.
  struct HeartbeatStop {
    ThreadEvent& ended;
    std::thread& heartbeat;
    BuildLog& log;
    ~HeartbeatStop() {
      ended.set();
      heartbeat.join();
      log.set_observer({});
    }
  } stop{ended, heartbeat, log()};
  return run({.argv = command.argv,
              .display = display,
              .cwd = cwd,
              .env = env,
              .timeout = timeout,
              .mode = OutputMode::streaming,
              .stage = stage});
}

BuildResult AndroidGradleBuildPipeline::run_build(const BuildSpec& spec) {
  std::error_code ec;
  const std::string requested = spec.source_path.string();
  if (!fs::is_directory(spec.source_path, ec)) return early_failure("源码目录不存在: " + requested);
  std::optional<fs::path> found = _resolve_project_dir(spec.source_path);
  if (!found) {
    android_pipeline_log()->warn("no Android Gradle project under {}", requested);
    return early_failure("未找到 Android Gradle 项目入口: " + requested +
                         "。请确认该目录内存在 settings.gradle/build.gradle 或 android 子目录");
  }
  const fs::path gradle_dir = *found;
  fs::create_directories(gradle_dir / "build", ec);
  log().open(gradle_dir / "build" / "android-gradle.build.log");
  const nlohmann::json build_dir_meta = {{"build_dir", gradle_dir.string()}};
  auto failed = [&](const std::string& message, nlohmann::json metadata) {
    BuildResult r = finish(BuildStatus::failed, message);
    r.metadata = std::move(metadata);
    return r;
  };
  if (cancel_requested()) return cancelled_at("prepare");

  operation_id_ = android_operation_id(spec.config);
  Environment env = pipeline_env({"android-jdk", "android-sdk", "android-platform-tools"}, spec.env_overrides);
  const fs::path app_root = _resolve_app_root(gradle_dir);
  if (auto prepare = _dependency_prepare_command(app_root, spec.config)) {
    progress("prepare", 5, "安装移动端项目依赖: " + *prepare);
    CommandOutcome prepared = run_with_heartbeat(PipelineCommand::shell_line(*prepare), app_root, env,
                                                 android_seconds(spec.config, "dependency_timeout_seconds", 1800), "prepare");
    if (cancel_requested()) return cancelled_at("prepare");
    if (!prepared.ok) {
      nlohmann::json meta = build_dir_meta;
      meta["app_root"] = app_root.string();
      return failed("移动端项目依赖安装失败，查看构建日志了解详情", meta);
    }
  }

  const std::string variant = to_lower(trim(config_text(spec.config, "build_variant").value_or("debug")));
  const bool release = variant == "release";
  const std::string task = release ? "assembleRelease" : "assembleDebug";
  PipelineCommand command;
  const std::string build_cmd = trim(config_text(spec.config, "build_cmd").value_or(""));
  if (!build_cmd.empty()) {
    command = PipelineCommand::shell_line(build_cmd);
  } else if (fs::is_regular_file(gradle_dir / "gradlew", ec)) {
    const std::string wrapper = (gradle_dir / "gradlew").string();
    command = PipelineCommand::program({wrapper, task}, "\"" + wrapper + "\" " + task);
  } else {
    command = PipelineCommand::program({"gradle", task}, "gradle " + task);
  }
  const std::chrono::seconds timeout = android_seconds(spec.config, "timeout_seconds", 1800);
  const std::string strategy = config_text(spec.config, "runtime_mirror_strategy").value_or("auto");

  // The mirror over the first attempt.
  std::optional<RetryPlan> mirror;
  PipelineCommand first = command;
  Environment first_env = env;
  if (strategy == "auto" && android_flag_or(spec.config, "android_proactive_mirror", true)) {
    const FailureContext context = gradle_failure_context(spec.config, operation_id_, gradle_dir, command.text, timeout);
    try {
      mirror = GRADLE_MAVEN_PROFILE().build_plan(context);
      for (const auto& [k, v] : mirror->env_overrides) first_env[k] = v;
      first = command.with_args(mirror->append_args);
      note("[retry] 已启用国内 Maven/Google 镜像，本次构建直接使用 mirror init script", "retry", "retry", first.text);
    } catch (const std::exception& e) {
      android_pipeline_log()->warn("mirror init script not prepared: {}", e.what());
      if (mirror) cleanup_retry_plan(*mirror);
      mirror.reset();
      first = command;
      first_env = env;
    }
  }
  progress("compile", 10, "执行 Android 构建: " + first.text);
  CommandOutcome built = run_with_heartbeat(first, gradle_dir, first_env, timeout, "compile");
  if (mirror) cleanup_retry_plan(*mirror);
  if (cancel_requested()) return cancelled_at("compile");

  if (!built.ok) {
    bool retried = false;
    try {
      retried = maybe_retry(command, gradle_dir, env, timeout, mirror.has_value());
    } catch (const std::exception& e) {
      android_pipeline_log()->warn("Android retry build unexpected error: {}", e.what());
      note(std::string("[retry][error] 重试流程异常退出: ") + e.what(), "retry", "retry", command.text);
    }
    if (cancel_requested()) return cancelled_at("compile");
    if (!retried) return failed("Android Gradle 构建失败，查看构建日志了解详情", build_dir_meta);
  }

  std::optional<fs::path> apk = _locate_apk(gradle_dir, release, config_text(spec.config, "artifact_path"));
  if (!apk) return failed("构建完成但未找到 APK 产物", build_dir_meta);
  nlohmann::json metadata = {{"build_dir", gradle_dir.string()}, {"package_type", "apk"}, {"build_variant", variant}};
  fs::path artifact = *apk;
  if (release) {
    auto [signed_apk, signing] = sign_release(*apk, env);
    if (!signed_apk) {
      nlohmann::json meta = build_dir_meta;
      meta.update(signing);
      std::string message = signing.value("error", std::string());
      return failed(message.empty() ? "Release APK 签名失败" : message, meta);
    }
    artifact = *signed_apk;
    metadata.update(signing);
  }
  progress("done", 100, "Android 构建完成");
  BuildResult r = finish(BuildStatus::success, std::nullopt);
  r.artifact_path = artifact.string();
  r.metadata = std::move(metadata);
  return r;
}

bool AndroidGradleBuildPipeline::maybe_retry(const PipelineCommand& command, const fs::path& gradle_dir,
                                             const Environment& env, std::chrono::seconds timeout, bool used_mirror) {
  const nlohmann::json& config = spec_->config;
  FailureContext context = gradle_failure_context(config, operation_id_, gradle_dir, command.text, timeout);
  context.exit_code = 1;
  context.stdout_tail = context.stderr_tail = log_tail_text(200);
  context.cancelled = cancelled() || (spec_->cancel_event && spec_->cancel_event->is_set());
  context.mirror_strategy = config_text(config, "runtime_mirror_strategy").value_or("auto") == "off" ? MirrorStrategy::kOff
                                                                                                       : MirrorStrategy::kAuto;
  AnalysisDecision decision = analyze_for_retry(context);
  struct PlanCleanup {
    std::optional<RetryPlan>& plan;
    ~PlanCleanup() {
      if (plan) cleanup_retry_plan(*plan);
    }
  } cleanup{decision.analysis.retry_plan};

  report_analysis(decision, [](const std::string& tag) { return tag == "analysis" ? std::string("analysis") : std::string("retry"); },
                  command.text);
  if (decision.analysis.harness_repair_candidate)
    hand_over_repair(*decision.analysis.harness_repair_candidate, spec_->source_path, "analysis", command.text);
  if (!decision.analysis.retry_plan || !decision.retry_profile) return false;
  const RetryPlan& plan = *decision.analysis.retry_plan;
  if (used_mirror) {
    note("[retry][error] 构建已使用国内 Maven/Google 镜像，跳过重复重试", "retry", "retry", command.text);
    return false;
  }
  if (spec_->cancel_event && spec_->cancel_event->is_set()) return false;

  if (!plan.health_checks.empty()) {
    std::string joined;
    for (const auto& url : plan.health_checks) joined += (joined.empty() ? "" : ", ") + url;
    note("[retry] 检查镜像源可用性: " + joined, "retry", "retry", command.text);
    struct CheckState {
      ThreadEvent done;
      std::mutex mu;
      std::optional<std::string> healthy;
      std::optional<std::string> error;
    };
    auto state = std::make_shared<CheckState>();
    MirrorCheck check = mirror_check_ ? mirror_check_ : [](const std::vector<std::string>& urls) -> std::optional<std::string> {
      auto found = first_healthy_mirror(urls, std::chrono::milliseconds(2000));
      if (!found) return std::nullopt;
      return found->url;
    };
    auto job = [state, check, urls = plan.health_checks] {
      try {
        auto healthy = check(urls);
        std::lock_guard lock(state->mu);
        state->healthy = healthy;
      } catch (const std::exception& e) {
        std::lock_guard lock(state->mu);
        state->error = e.what();
      }
      state->done.set();
    };
    if (!worker_pool().post(job)) {
      std::lock_guard lock(state->mu);
      state->error = "worker pool stopped";
      state->done.set();
    }
    std::optional<std::string> healthy;
    if (!state->done.wait_for(mirror_bound_)) {
      note("[retry][error] 镜像源健康检查超时，跳过自动重试", "retry", "retry", command.text);
    } else {
      std::lock_guard lock(state->mu);
      healthy = state->healthy;
      if (state->error) note("[retry][error] 镜像源健康检查异常: " + *state->error, "retry", "retry", command.text);
    }
    if (!healthy) {
      decision.analysis.retry_attempts += 1;
      decision.analysis.outcome = FailureOutcome::kRetryFailed;
      record_analysis_metric(context, decision.analysis, false);
      if (log_tail_text(5).find("镜像源健康检查超时") == std::string::npos)
        note("[retry][error] 镜像源健康检查失败，跳过自动重试: " + joined, "retry", "retry", command.text);
      return false;
    }
    note("[retry] 镜像源健康检查通过: " + *healthy, "retry", "retry", command.text);
  }

  Environment retry_env = env;
  for (const auto& [k, v] : plan.env_overrides) retry_env[k] = v;
  const PipelineCommand retry = command.with_args(plan.append_args);
  note("[retry] 重试命令: " + retry.text, "retry", "retry", retry.text);
  progress("retry", 15, "执行 Android 重试构建: " + retry.text);
  const auto window = plan.retry_window_seconds ? std::chrono::seconds(*plan.retry_window_seconds) : timeout;
  CommandOutcome retried = run_with_heartbeat(retry, gradle_dir, retry_env, window, "retry");
  decision.analysis.retry_attempts += 1;
  decision.analysis.outcome = retried.ok ? FailureOutcome::kRetrySuccess : FailureOutcome::kRetryFailed;
  record_analysis_metric(context, decision.analysis, retried.ok);
  note(retried.ok ? "[retry] 重试成功" : "[retry][error] 重试失败", "retry", "retry", retry.text);
  return retried.ok;
}

// ---- release signing ----

std::pair<std::optional<std::string>, nlohmann::json> AndroidGradleBuildPipeline::sign_release(const fs::path& apk,
                                                                                               const Environment& env) {
  const nlohmann::json& config = spec_->config;
  auto fail = [](const std::string& error) {
    return std::pair<std::optional<std::string>, nlohmann::json>{std::nullopt, {{"error", error}}};
  };
  progress("sign", 90, "开始对 Release APK 签名");
  auto env_value = [&](const char* name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  };
  std::string sdk = env_value("ANDROID_HOME");
  if (sdk.empty()) sdk = env_value("ANDROID_SDK_ROOT");
  if (sdk.empty()) return fail("未检测到 ANDROID_HOME，无法签名");

  const std::string project_text = [&] {
    std::string given = trim(config_text(config, "signing_project_path").value_or(""));
    return normalize_project_path_text(given.empty() ? spec_->source_path.string() : given);
  }();
  std::string keystore = trim(config_text(config, "keystore_path").value_or(""));
  std::string alias = trim(config_text(config, "keystore_alias").value_or(""));
  if (keystore.empty() || alias.empty()) {
    const SystemPath dir = signing_folder(project_text);
    try {
      if (!system_files::exists(dir.child("release.keystore")) || !system_files::exists(dir.child("alias.txt")))
        return fail("缺少 keystore 或 alias，请先在签名配置中上传证书");
      keystore = dir.child("release.keystore").resolved().string();  // handed to the signing tool
      alias = trim(system_files::read(dir.child("alias.txt")).value_or(""));
    } catch (const ProjectFolderOutsideError& e) {
      return fail(e.what());
    }
    if (alias.empty()) return fail("缺少 keystore 或 alias，请先在签名配置中上传证书");
  }
  std::string ks_password = config_text(config, "ks_password").value_or("");
  std::string key_password = config_text(config, "key_password").value_or("");
  const bool typed = !ks_password.empty();
  SigningCredentialStore store(project_text);
  if (!typed) {
    auto saved = store.load();
    if (!saved) return fail("未提供 keystore 密码，且无已保存的密码，请输入密码");
    ks_password = saved->ks_password;
    if (key_password.empty()) key_password = saved->key_password;
  }
  AndroidReleaseSigner signer(sdk, env);
  SignResult signed_result = signer.sign(apk, keystore, alias, ks_password,
                                         key_password.empty() ? std::nullopt : std::optional<std::string>(key_password));
  for (const auto& line : signed_result.log_lines) note(line, "sign", "sign", "apksigner");
  if (!signed_result.success) return fail(signed_result.message.empty() ? "Release APK 签名失败" : signed_result.message);
  if (typed && android_flag_or(config, "remember_password", true)) {
    try {
      store.save(ks_password, config_text(config, "key_password").value_or(""));
    } catch (const std::exception& e) {
      android_pipeline_log()->warn("保存签名密码失败: {}", e.what());
    }
  }
  return {signed_result.signed_apk_path,
          {{"signed", true},
           {"fingerprint", json_or_null<nlohmann::json>(signed_result.fingerprint)}}};
}

}  // namespace quorvanel
