// The ESP-IDF pipeline.
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/runtime/kinds/embedded/espidf_pipeline.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> espidf_pipeline_log() {
  static auto instance = get_logger("espidf_pipeline");
  return instance;
}

constexpr size_t kIdfEnvBytes = 4u << 20;
// Sources export.sh (given as $1, never as script text) quietly, then prints the environment.
constexpr const char* kIdfEnvScript = ". \"$1\" >/dev/null 2>&1 && env -0";

bool espidf_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool espidf_holds_export(const fs::path& dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_regular_file(dir / "export.sh", ec);
}

std::string espidf_file_text(const fs::path& path) {
  // Read as UTF-8 with bad bytes ignored: the patterns looked for are ASCII.
  return read_file_prefix(path, 8u << 20).value_or("");
}

}  // namespace

std::optional<fs::path> _find_idf_path() {
  if (auto record = get_toolchain_registry().get("embedded-esp-idf"); record && record->is_object()) {
    std::string root;
    if (record->contains("install_root") && (*record)["install_root"].is_string())
      root = (*record)["install_root"].get<std::string>();
    if (root.empty() && record->contains("env") && (*record)["env"].is_object() &&
        (*record)["env"].contains("IDF_PATH") && (*record)["env"]["IDF_PATH"].is_string())
      root = (*record)["env"]["IDF_PATH"].get<std::string>();
    if (espidf_holds_export(root)) return fs::path(root);
  }
  if (const char* own = std::getenv("IDF_PATH"); own && espidf_holds_export(own)) return fs::path(own);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  const fs::path esp = fs::path(home) / "esp";
  if (!fs::is_directory(esp, ec)) return std::nullopt;
  for (fs::directory_iterator it(esp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    for (const fs::path& candidate : {it->path(), it->path() / "esp-idf"})
      if (espidf_holds_export(candidate) && fs::is_directory(candidate / "components", type_ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<Environment> _resolve_idf_env(const std::optional<fs::path>& idf_path, std::string* warning) {
  const std::optional<fs::path> root = idf_path ? idf_path : _find_idf_path();
  if (!root || !espidf_holds_export(*root)) return std::nullopt;
  auto warn = [&](const std::string& text) {
    espidf_pipeline_log()->warn("{}", text);
    if (warning) *warning = text;
    return std::nullopt;
  };
  CommandResult r;
  try {
    r = run_command({"bash", "-c", kIdfEnvScript, "bash", (*root / "export.sh").string()},
                    {.env = pipeline_env({"embedded-esp-idf", "embedded-esp-idf-env"}, {}),
                     .timeout = std::chrono::seconds(30),
                     .kill_grace = std::chrono::milliseconds(2000),
                     .max_capture_bytes = kIdfEnvBytes});
  } catch (const std::exception& e) {
    return warn(std::string("ESP-IDF 环境解析失败: ") + e.what());
  }
  if (r.timed_out) return warn("ESP-IDF 环境解析失败: timeout");
  if (r.exit_code != 0) return warn("ESP-IDF export.sh 执行失败");
  if (r.stdout_truncated) return warn("ESP-IDF 环境解析失败: environment too large");
  Environment env;
  size_t start = 0;
  const std::string& out = r.stdout_text;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    const std::string piece = out.substr(start, end - start);
    if (size_t eq = piece.find('='); eq != std::string::npos) env[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = end + 1;
  }
  if (env.empty()) return std::nullopt;
  return env;
}

std::optional<std::string> _read_idf_target(const fs::path& source_path) {
  const std::string text = espidf_file_text(source_path / "sdkconfig");
  const std::string name = "CONFIG_IDF_TARGET";
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    size_t i = at + name.size();
    // The name itself, not a longer one (CONFIG_IDF_TARGET_ESP32S3=y).
    if (i < text.size() && espidf_word_char(text[i])) continue;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    size_t j = ++i;
    while (j < text.size() && espidf_word_char(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    return text.substr(i, j - i);
  }
  return std::nullopt;
}

std::optional<std::string> _idf_project_name(const fs::path& source_path) {
  const std::string cmake = espidf_file_text(source_path / "CMakeLists.txt");
  for (size_t at = cmake.find("project("); at != std::string::npos; at = cmake.find("project(", at + 1)) {
    size_t i = at + 8, j = i;
    while (j < cmake.size() && espidf_word_char(cmake[j])) ++j;
    if (j == i || j >= cmake.size() || cmake[j] != ')') continue;
    return cmake.substr(i, j - i);
  }
  return std::nullopt;
}

std::optional<fs::path> _locate_idf_image(const fs::path& source_path) {
  std::error_code ec;
  const fs::path build = source_path / "build";
  if (!fs::is_directory(build, ec)) return std::nullopt;
  if (auto name = _idf_project_name(source_path)) {
    const fs::path named = build / (*name + ".bin");
    if (fs::exists(named, ec)) return named;
  }
  for (fs::directory_iterator it(build, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    std::string lower = it->path().filename().string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->path().extension() != ".bin" || !it->is_regular_file(type_ec)) continue;
    if (lower.find("bootloader") != std::string::npos || lower.find("partition") != std::string::npos) continue;
    return it->path();
  }
  return std::nullopt;
}

std::pair<bool, std::vector<std::string>> EspIdfBuildPipeline::check_capability() {
  if (_find_idf_path()) return {true, {}};
  return {false, {"esp-idf"}};
}

CommandOutcome EspIdfBuildPipeline::run_step(const PipelineCommand& command, const fs::path& cwd, const Environment& env,
                                             std::chrono::seconds timeout, const std::string& stage) {
  return run({.argv = command.argv,
              .display = command.text + " (cwd=" + cwd.string() + ")",
              .cwd = cwd,
              .env = env,
              .timeout = timeout,
              .mode = OutputMode::streaming,
              .stage = stage});
}

BuildResult EspIdfBuildPipeline::run_build(const BuildSpec& spec) {
  std::error_code ec;
  const fs::path source = spec.source_path;
  if (!fs::is_directory(source, ec)) return early_failure("源码目录不存在: " + source.string());
  if (cancel_requested()) return cancelled_at("env");
  progress("env", 5, "解析 ESP-IDF 环境变量");
  std::optional<fs::path> idf_path;
  if (auto given = config_text(spec.config, "idf_path"); given && !given->empty()) idf_path = fs::path(*given);
  std::optional<Environment> captured = _resolve_idf_env(idf_path);
  if (cancel_requested()) return cancelled_at("env");
  if (!captured) return early_failure("未找到 ESP-IDF 安装，请设置 IDF_PATH 或安装到 ~/esp/");
  Environment env = *captured;
  for (const auto& [k, v] : spec.env_overrides) env[k] = v;

  fs::create_directories(source / "build", ec);
  log().open(source / "build" / "espidf.build.log");
  auto failed = [&](const std::string& message) { return finish(BuildStatus::failed, message); };

  const std::optional<std::string> chip = config_text(spec.config, "chip");
  const std::optional<std::string> current = _read_idf_target(source);
  if (chip && !chip->empty() && current != chip) {
    if (cancel_requested()) return cancelled_at("set-target");
    progress("set-target", 15, "设置目标芯片: " + *chip);
    CommandOutcome set = run_step(PipelineCommand::program({"idf.py", "set-target", *chip}, "idf.py set-target " + *chip),
                                  source, env, std::chrono::seconds(300), "set-target");
    if (cancel_requested()) return cancelled_at("set-target");
    if (!set.ok) return failed("idf.py set-target " + *chip + " 失败");
  }
  if (config_flag(spec.config, "clean_build")) {
    if (cancel_requested()) return cancelled_at("clean");
    progress("clean", 20, "执行 fullclean");
    run_step(PipelineCommand::program({"idf.py", "fullclean"}, "idf.py fullclean"), source, env, std::chrono::seconds(300),
             "clean");
    if (cancel_requested()) return cancelled_at("clean");
  }
  const std::optional<std::string> configured = config_text(spec.config, "build_cmd");
  const PipelineCommand build = configured && !configured->empty()
                                    ? PipelineCommand::shell_line(*configured)
                                    : PipelineCommand::program({"idf.py", "build"}, "idf.py build");
  progress("compile", 30, "执行构建: " + build.text);
  CommandOutcome built = run_step(build, source, env, std::chrono::seconds(600), "compile");
  if (cancel_requested()) return cancelled_at("compile");
  if (!built.ok) {
    FailureContext context;
    context.project_id = config_text(spec.config, "project_id").value_or("unknown");
    context.operation_id = config_text(spec.config, "operation_id").value_or("");
    if (context.operation_id.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      context.operation_id = "espidf-build-" + std::to_string(ms.count());
    }
    context.project_path = context.cwd = source.string();
    context.runtime_kind = "embedded-board";
    context.operation = "build";
    context.command = {build.text};
    context.exit_code = 1;
    context.stdout_tail = context.stderr_tail = log_tail_text(200);
    context.cancelled = spec.cancel_event && spec.cancel_event->is_set();
    try {
      AnalysisDecision decision = analyze_for_retry(context);
      report_analysis(decision, [](const std::string&) { return std::string("compile"); }, build.text);
      if (decision.analysis.harness_repair_candidate)
        hand_over_repair(*decision.analysis.harness_repair_candidate, source, "compile", build.text);
      if (decision.analysis.retry_plan) cleanup_retry_plan(*decision.analysis.retry_plan);
    } catch (const std::exception& e) {
      espidf_pipeline_log()->warn("ESP-IDF failure analysis failed: {}", e.what());
    }
    return failed("构建失败，查看日志了解详情");
  }
  std::optional<fs::path> image = _locate_idf_image(source);
  if (!image) return failed("构建完成但未找到 .bin 产物");
  nlohmann::json metadata = {{"chip", chip && !chip->empty() ? *chip : current.value_or("esp32")},
                             {"build_dir", (source / "build").string()}};
  if (fs::is_regular_file(source / "build" / "flash_args", ec))
    metadata["flash_args_path"] = (source / "build" / "flash_args").string();
  progress("done", 100, "构建完成");
  BuildResult r = finish(BuildStatus::success, std::nullopt);
  r.artifact_path = image->string();
  r.metadata = std::move(metadata);
  return r;
}

}  // namespace quorvanel
