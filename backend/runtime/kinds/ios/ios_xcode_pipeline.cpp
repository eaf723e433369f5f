/*
 * Finds an Xcode project below a source folder and builds its Debug version for the simulator with
 * xcodebuild. Wrong folders, absent projects and physical targets end early, before any process
 * starts. Otherwise a version probe runs first and the build second, and the outcome is turned
 * into a result with a message and, if one is found, the .app path. The directory searches use
 * error codes, so an unreadable or absent folder counts as nothing found.
 */
#include <spdlog/spdlog.h>

#include "backend/runtime/kinds/ios/ios_xcode_pipeline.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> ios_pipeline_log() {
  static auto instance = get_logger("ios_xcode_pipeline");
  return instance;
}

// Tells whether a folder between the entry and the root is named Pods. For root /src and entry
// /src/ios/Pods/Pods.xcodeproj the first parent already matches. The last loop test stops at the
// file system root, whose parent is itself.
bool below_pods(const fs::path& root, const fs::path& entry) {
  for (fs::path p = entry.parent_path(); !p.empty() && p != root && p != p.parent_path(); p = p.parent_path())
    if (p.filename() == "Pods") return true;
  return false;
}

// Returns the folder that holds the match, not the match. Directory order is unspecified, so among
// several projects the one found first is not fixed.
std::optional<fs::path> first_entry_with(const fs::path& root, const char* ext) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ext) continue;
    if (below_pods(root, it->path())) continue;
    return it->path().parent_path();
  }
  return std::nullopt;
}

std::optional<fs::path> direct_entry_with(const fs::path& folder, const char* ext) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ext) return it->path();
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> _find_xcode_project(const fs::path& source_path) {
  // A workspace at any depth wins over a project file, in line with run_build(), which tries
  // -workspace first.
  if (auto found = first_entry_with(source_path, ".xcworkspace")) return found;
  if (auto found = first_entry_with(source_path, ".xcodeproj")) return found;
  const fs::path ios = source_path / "ios";
  if (direct_entry_with(ios, ".xcworkspace") || direct_entry_with(ios, ".xcodeproj")) return ios;
  return std::nullopt;
}

void iOSXcodeBuildPipeline::cancel() {
  BuildPipeline::cancel();
  mark_cancelled();
}

BuildResult iOSXcodeBuildPipeline::run_build(const BuildSpec& spec) {
  std::error_code ec;
  const std::string requested = spec.source_path.string();
  if (!fs::is_directory(spec.source_path, ec)) return early_failure("源码目录不存在: " + requested);
  const auto project = _find_xcode_project(spec.source_path);
  if (!project)
    return early_failure("未找到 Xcode 项目: " + requested + "。请确认目录内存在 .xcodeproj 或 .xcworkspace 文件");
  if (config_text(spec.config, "target_type").value_or("simulator") == "physical") {
    BuildResult r = early_failure(
        "iOS 真机构建需要在 Xcode 中完成（需要签名证书和 provisioning profile）。\n"
        "请点击「在 Xcode 中构建并安装」按钮，我们会帮你打开 Xcode 项目。");
    // Lets a caller tell this case, where the user has to act in Xcode, from an ordinary build
    // failure.
    r.metadata = {{"user_action_required", true}};
    return r;
  }
  const Environment env = current_environment();
  try {
    progress("prepare", 10, "检查 Xcode 环境");
    // Shows that xcodebuild exists and answers before the long build; a cancel during it is
    // reported as cancelled, not as a missing tool.
    CommandOutcome version = run({.argv = {"xcodebuild", "-version"},
                                  .display = "xcodebuild -version",
                                  .env = env,
                                  .timeout = std::chrono::seconds(60),
                                  .mode = OutputMode::collecting});
    if (!version.ok) {
      if (version.cancelled) return finish(BuildStatus::cancelled, "构建已取消");
      return finish(BuildStatus::failed, "未找到 xcodebuild 命令，请先安装 Xcode");
    }
    progress("building", 30, "正在构建 iOS 模拟器版本...");
    std::vector<std::string> argv = {"xcodebuild"};
    // The workspace comes first because it also covers the projects it refers to, such as the
    // CocoaPods ones, which the project file alone would leave out.
    if (auto workspace = direct_entry_with(*project, ".xcworkspace")) {
      argv.insert(argv.end(), {"-workspace", workspace->string()});
    } else if (auto xcodeproj = direct_entry_with(*project, ".xcodeproj")) {
      argv.insert(argv.end(), {"-project", xcodeproj->string()});
    }
    argv.insert(argv.end(), {"-scheme", config_text(spec.config, "scheme").value_or(""), "-destination",
                             "generic/platform=iOS Simulator", "-configuration", "Debug", "build"});
    // Taken before the run, so that the later difference gives the number of lines this run added.
    const size_t first_line = log().line_count();
    CommandOutcome built = run({.argv = argv,
                                .display = shell_join(argv),
                                .cwd = *project,
                                .env = env,
                                .timeout = build_timeout_,
                                .mode = OutputMode::collecting,
                                .merge_stderr = true});
    if (built.timed_out) return finish(BuildStatus::failed, "构建超时（10分钟）");
    if (!built.ok) {
      // The tool's own output (the lines after the command line) and its last 500 characters.
      std::vector<std::string> tail = log().tail();
      const size_t own = log().line_count() - first_line;
      std::string output;
      // Skips the log lines from before this run and the command line itself. With 8 lines added
      // and a tail of 15, the copy starts at index 8 and takes the last 7.
      for (size_t i = tail.size() > own - 1 ? tail.size() - (own - 1) : 0; i < tail.size(); ++i)
        output += (output.empty() ? "" : "\n") + tail[i];
      // Characters, not bytes: the tail never starts inside a character.
      size_t cut = 0, count = 0;
      for (size_t i = output.size(); i > 0 && count < 500; --i) {
        // UTF-8 continuation bytes have the top bits 10, so any other byte starts a character. For
        // 600 characters of 3 bytes each, the 500th from the end starts at byte 300, and cut
        // becomes 300.
        if ((static_cast<unsigned char>(output[i - 1]) & 0xC0) != 0x80) {
          ++count;
          cut = i - 1;
        }
      }
      if (count < 500) cut = 0;
      return finish(BuildStatus::failed, "xcodebuild 构建失败\n" + output.substr(cut));
    }
    std::optional<std::string> app;
    const fs::path products = *project / "build" / "Build" / "Products" / "Debug-iphonesimulator";
    // If this folder holds no .app, the build still succeeds, with no artifact path.
    if (auto found = direct_entry_with(products, ".app")) app = found->string();
    progress("success", 100, "构建成功");
    BuildResult r = finish(BuildStatus::success, "iOS 模拟器版本构建成功");
    r.artifact_path = app;
    return r;
  } catch (const std::exception& e) {
    ios_pipeline_log()->error("iOS build failed: {}", e.what());
    return finish(BuildStatus::failed, std::string("构建异常: ") + e.what());
  }
}

}  // namespace quorvanel
