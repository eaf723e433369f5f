/*
 * Carries out desktop actions by starting other programs: a folder dialog whose output is awaited,
 * and an editor or xdg-open that is started and left running. Paths are resolved first, then
 * checked for existence and for lying in a registered project, and the resolved form is what gets
 * launched. Public functions turn the exceptions of a launch into {success: false, error}. The one
 * shared state is an atomic count that limits the programs still running.
 */
#include "backend/system/os_integration_service.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/stores/project_data.h"
#include "backend/utils/child_process.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"

namespace quorvanel::system_service {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger os_log{"system_service"};

constexpr const char* kPickerTitle = "选择文件夹";
constexpr auto kPickerTimeout = std::chrono::seconds(60);
// Programs started detached (opener, editor launcher) still waited for by a reaper thread.
constexpr int kMaxDetachedChildren = 16;
// Each reserved slot must be given back exactly once: by the reaper thread after the child ends,
// or by launch_detached when the start fails.
std::atomic<int> g_detached_children{0};

ojson failure(const std::string& error) { return ojson{{"success", false}, {"error", error}}; }

// Starts argv with its output discarded and hands the child to a thread that reaps it; throws
// SpawnError when it cannot be started, std::runtime_error when too many are still running.
void launch_detached(const std::vector<std::string>& argv) {
  // Reserving before testing keeps two callers from both taking the last slot. fetch_add returns
  // the old count: 15 gets the sixteenth slot, while 16 is refused and the reservation undone.
  if (g_detached_children.fetch_add(1) >= kMaxDetachedChildren) {
    g_detached_children.fetch_sub(1);
    throw std::runtime_error("too many programs started and still running");
  }
  try {
    ChildProcess child(argv, subprocess_options({.stdin_mode = Stdio::kNull, .stdout_mode = Stdio::kNull,
                                                 .stderr_mode = Stdio::kNull}));
    // Waiting on a separate thread lets the request return at once and still reaps the child,
    // which would otherwise remain as a zombie. The closure owns the child, since this function
    // returns before the program ends.
    std::thread([c = std::move(child)]() mutable {
      c.wait();
      g_detached_children.fetch_sub(1);
    }).detach();
  } catch (...) {
    // Reached when the program can't be started and also when the thread can't be created; in both
    // cases no reaper will release the slot.
    g_detached_children.fetch_sub(1);
    throw;
  }
}

// "~" expanded, absolute, every link resolved where the path exists.
fs::path resolved_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(expand_user(fs::path(path)), ec);
  if (ec) p = fs::path(path);
  // weakly_canonical resolves the part that exists and normalizes the rest, so a missing path gets
  // through to the existence check. A link inside a project that leads elsewhere is thus judged by
  // its destination.
  fs::path canonical = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

// Whether `p` (resolved) lies inside the folder of a registered project.
bool inside_registered_project(const fs::path& p) {
  // Doubt counts as outside: an unreadable list, a record that is not an object, an empty path or
  // a folder that can't be resolved never matches.
  ojson projects;
  try {
    projects = project_data::load_projects();
  } catch (const std::exception& e) {
    os_log()->warn("读取项目列表失败: {}", e.what());
    return false;
  }
  if (!projects.is_object()) return false;
  for (const auto& [id, record] : projects.items()) {
    if (!record.is_object()) continue;
    const std::string root = text_field(record, "path");
    if (root.empty()) continue;
    std::error_code ec;
    // Both sides of the comparison have their links resolved. canonical() fails for a folder that
    // no longer exists, so such a project admits nothing.
    const fs::path root_path = fs::canonical(expand_user(fs::path(root)), ec);
    if (!ec && path_is_within(root_path, p)) return true;
  }
  return false;
}

// The error of a path the editor or the file manager may not open, nullopt when it may.
std::optional<std::string> refused_path(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "路径不存在: " + p.string();
  if (!inside_registered_project(p)) return "路径不在已登记的项目中: " + p.string();
  return std::nullopt;
}

std::optional<std::string> find_editor() {
  // The search uses the PATH of the enriched environment; the fixed locations are tried only when
  // it yields nothing.
  const Environment env = enriched_env();
  const auto path_it = env.find("PATH");
  if (auto found = find_program_on_path("code", path_it == env.end() ? std::optional<std::string_view>()
                                                                      : std::optional<std::string_view>(path_it->second)))
    return found;
  for (const fs::path& candidate : {fs::path("/usr/bin/code"), fs::path("/usr/local/bin/code"),
                                   fs::path("/snap/bin/code"), home_dir() / ".local/bin/code"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

bool allowed_link(const std::string& target) {
  const std::string lower = to_lower(target.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

}  // namespace

std::string desktop_base_url() {
  // An unset and an empty variable both give the default. Trailing slashes go because
  // open_external appends a target that starts with one.
  const char* env = std::getenv("KELVORY_DESKTOP_BASE_URL");
  std::string base = env && *env ? std::string(env) : std::string("http://127.0.0.1:38000");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

ojson select_folder() {
  try {
    const std::vector<std::vector<std::string>> tools = {
        {"zenity", "--file-selection", "--directory", std::string("--title=") + kPickerTitle},
        {"kdialog", "--getexistingdirectory", ".", kPickerTitle},
        {"yad", "--file-selection", "--directory", std::string("--title=") + kPickerTitle},
    };
    for (const auto& argv : tools) {
      CommandResult r;
      try {
        r = run_command(argv, subprocess_options({.timeout = kPickerTimeout, .text = true,
                                                  .max_capture_bytes = 64 * 1024}));
      } catch (const SpawnError&) {
        continue;  // not installed
      }
      // A dialog left open until the timeout ends the search, so that no second tool opens another
      // one.
      if (r.timed_out) return failure("选择超时");
      const std::string path = trim(r.stdout_text);
      if (r.exit_code == 0 && !path.empty()) return ojson{{"success", true}, {"path", path}};
    }
    return failure("未找到文件选择工具。请安装 zenity、kdialog 或 yad，或手动输入路径。");
  } catch (const std::exception& e) {
    os_log()->error("选择文件夹时发生意外错误: {}", e.what());
    return failure(e.what());
  }
}

ojson open_in_vscode(const std::string& path) {
  const fs::path p = resolved_path(path);
  if (auto refused = refused_path(p)) return failure(*refused);
  const std::optional<std::string> editor = find_editor();
  if (!editor)
    return ojson{{"success", false},
                 {"not_installed", true},
                 {"error", "未检测到 VS Code，请先安装并确保 `code` 命令可用。"}};
  try {
    launch_detached({*editor, p.string()});
    // Success means that the editor was started; its exit code is not looked at.
    return ojson{{"success", true}};
  } catch (const std::exception& e) {
    os_log()->error("启动 VS Code 失败: {}", e.what());
    return failure(std::string("启动 VS Code 失败: ") + e.what());
  }
}

ojson open_external(const std::string& given) {
  std::string target = trim(given);
  if (target.empty()) return failure("目标地址为空");
  if (target.starts_with("/")) {
    target = desktop_base_url() + target;
  } else if (!allowed_link(target)) {
    os_log()->warn("拒绝打开外部链接: {}", target);
    return failure("打开失败: 只允许 http、https 和 mailto 地址");
  }
  try {
    launch_detached({"xdg-open", target});
    return ojson{{"success", true}, {"target", target}};
  } catch (const std::exception& e) {
    os_log()->error("打开外部链接失败: {}", e.what());
    return failure(std::string("打开失败: ") + e.what());
  }
}

ojson open_path(const std::string& path) {
  const fs::path p = resolved_path(path);
  if (auto refused = refused_path(p)) return failure(*refused);
  try {
    std::error_code ec;
    // For a file its parent folder is opened, since xdg-open on the file would start the program
    // tied to its type. The answer still names the file.
    const fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
    launch_detached({"xdg-open", folder.string()});
    return ojson{{"success", true}, {"path", p.string()}};
  } catch (const std::exception& e) {
    os_log()->error("打开路径失败: {}", e.what());
    return failure(std::string("打开路径失败: ") + e.what());
  }
}

}  // namespace quorvanel::system_service
