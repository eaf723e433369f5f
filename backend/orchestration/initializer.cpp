#include "backend/orchestration/initializer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "backend/agents/agent_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/foundation/stores/mcp_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/project_state.h"
#include "backend/orchestration/task_selector.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const NamedLogger initializer_log{"initializer"};

constexpr std::array<std::string_view, 20> kUploadTextExtensions = {
    ".txt", ".md", ".py", ".js", ".ts", ".java", ".go", ".rs", ".c", ".cpp",
    ".h", ".css", ".html", ".json", ".yaml", ".yml", ".toml", ".xml", ".sh", ".bash"};
constexpr std::array<std::string_view, 5> kUploadImageExtensions = {".png", ".jpg", ".jpeg", ".gif", ".webp"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string text_field(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The size an upload record states (a whole number of bytes), else 0.
std::string size_field(const ordered_json& record) {
  auto it = record.find("size");
  if (it == record.end()) return "0";
  if (it->is_number_unsigned() || it->is_number_integer()) return it->dump();
  if (it->is_number_float() && it->get<double>() >= 0) return std::to_string(static_cast<int64_t>(it->get<double>()));
  return "0";
}

std::string upload_body(const ordered_json& record) {
  const std::string name = text_field(record, "filename");
  const fs::path path = text_field(record, "path");
  const std::string ext = to_lower(fs::path(name.empty() ? path.filename().string() : name).extension().string());
  if (one_of(kUploadTextExtensions, ext)) {
    int error = 0;
    bool truncated = false;
    std::optional<std::string> text =
        path.empty() ? std::nullopt : read_file_prefix(path, INITIALIZER_UPLOAD_TEXT_LIMIT, &truncated, &error);
    if (!text) {
      const std::string reason = path.empty() ? "no path" : std::error_code(error, std::generic_category()).message();
      return "[无法读取文件内容: " + reason + "]";
    }
    std::string body = "```" + ext.substr(1) + "\n" + to_valid_utf8(*text);
    if (!body.empty() && body.back() != '\n') body += "\n";
    if (truncated) body += "...[truncated]\n";
    return body + "```";
  }
  if (one_of(kUploadImageExtensions, ext)) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) {
      const std::string reason = path.empty() ? "no path" : (ec ? ec.message() : "not a readable file");
      return "[无法读取图片: " + reason + "]";
    }
    return "[图片文件，已编码为 base64，将在消息中包含]";
  }
  if (ext == ".pdf") return "[PDF 文件，大小: " + size_field(record) + " bytes]\n提示：请用户提供 PDF 的文本摘要或关键内容";
  return "[二进制文件，大小: " + size_field(record) + " bytes]";
}

// Step 8: the written feature list's dependencies, logged only.
void check_feature_dependencies(const fs::path& project_dir) {
  const fs::path list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  std::error_code ec;
  if (!fs::exists(list, ec)) return;
  try {
    ordered_json tasks = task_lists::read_list_for_update(list);
    task_selector::Tasks records = task_selector::records_of(tasks);
    std::vector<std::string> problems = task_selector::validate_dependencies(records);
    if (!problems.empty()) {
      std::string joined;
      for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
      initializer_log()->warn("依赖验证警告: {}", joined);
    }
  } catch (const std::exception& e) {
    initializer_log()->warn("依赖验证失败: {}", e.what());
  }
}

// Step 9: the agent tool configuration; a failure skips the rest of the step.
void set_up_mcp(const fs::path& project_dir) {
  try {
    initialize_neutral_mcp(project_dir);
    create_mcp_readme(project_dir);
    add_mcp_to_gitignore(project_dir);
  } catch (const std::exception& e) {
    initializer_log()->warn("MCP 配置失败（不影响项目创建）: {}", e.what());
  }
}

std::string read_initializer_system_prompt() {
  const fs::path path = PROMPTS_DIR() / "initializer.md";
  std::optional<std::string> text = read_text_file(path);
  if (!text) throw std::runtime_error("the initializer prompt " + path.string() + " cannot be read");
  return to_valid_utf8(*text);
}

}  // namespace

std::string initializer_uploads_block(const ordered_json& uploaded_files) {
  if (!uploaded_files.is_array() || uploaded_files.empty()) return "无";
  std::vector<const ordered_json*> records;
  for (const ordered_json& item : uploaded_files)
    if (item.is_object()) records.push_back(&item);
  if (records.empty()) return "无";
  std::string out = "用户上传了 " + std::to_string(records.size()) + " 个文件：\n\n";
  for (const ordered_json* record : records) {
    std::string name = text_field(*record, "filename");
    if (name.empty()) name = fs::path(text_field(*record, "path")).filename().string();
    out += "### 文件: " + name + "\n" + upload_body(*record) + "\n\n";
  }
  return out;
}

std::string initializer_user_message(const std::string& user_prompt, const std::string& mode,
                                     const std::string& uploads_block) {
  if (mode == "create") {
    return "请根据以下需求初始化一个全新的项目。\n\n"
           "## 项目需求\n" + user_prompt + "\n\n"
           "## 上传的文件\n" + uploads_block + "\n\n"
           "## 当前状态\n"
           "项目目录是空的，所有内容都需要从零开始构建。当前工作目录就是项目根目录。\n\n"
           "## 要求\n"
           "1. 立即开始创建文件和目录，不要先探索或查看现有文件。\n"
           "2. 将功能列表写入 `.kelvory/feature-list.json`，每个功能包含 `id`、`category`、`description`、"
           "`priority`、`depends_on`、`steps` 和 `passes`，所有 `passes` 都为 false。"
           "每个功能域的最后一个功能之后，添加一个冒烟测试功能，它是一个 JSON 对象："
           "`id`（下一个编号）、`category` 为 \"test\"、`skill_type` 为 \"test-engineer\"、"
           "`description` 以 \"冒烟测试：\" 开头并写明功能域名称和要检查可访问的内容、`priority` 为 1、"
           "`depends_on`（该功能域所有功能的 id）、`passes` 为 false、`milestone_domain`（该功能域的名称）。"
           "冒烟测试依赖其功能域的所有功能，并与它们属于同一个 milestone_domain。\n"
           "3. 创建 `init.sh`，用于安装依赖并启动开发服务器。\n"
           "4. 初始化 `.kelvory/project-progress.json`。\n"
           "5. 完成后提交代码，提交信息为 \"feat: 初始化项目\"。\n\n"
           "**重要**：不要读取不存在的文件，立即开始构建，所有 `passes` 保持为 false。\n";
  }
  return "这是一个已有的项目。请先理解项目结构，再根据以下需求制定增量功能列表。\n\n"
         "## 修改需求\n" + user_prompt + "\n\n"
         "## 上传的文件\n" + uploads_block + "\n\n"
         "## 要求\n"
         "1. 先阅读项目结构和关键文件。\n"
         "2. 将增量功能列表写入 `.kelvory/feature-list.json`。\n"
         "3. 创建或更新 `init.sh`。\n"
         "4. 初始化 `.kelvory/project-progress.json`。\n"
         "5. 不要修改现有代码。\n"
         "6. 完成后提交代码。\n\n"
         "当前工作目录就是项目根目录。\n";
}

ordered_json run_initializer(const fs::path& project_dir, const std::string& user_prompt, const std::string& mode,
                             InitializerOptions options) {
  fs::create_directories(project_dir);
  system_files::create_directories(SystemPath::data(project_dir));
  std::error_code ec;
  if (!fs::exists(project_dir / ".git", ec)) {
    const std::string outcome = git_ops::git_init(project_dir);
    initializer_log()->info("git init of {}: {}", project_dir.string(), outcome);
  }
  if (!fs::exists(project_dir / ".gitignore", ec)) {
    write_file_atomic(project_dir / ".gitignore", INITIALIZER_DEFAULT_GITIGNORE);
  }

  const std::string system_prompt = read_initializer_system_prompt();
  const std::string message =
      initializer_user_message(user_prompt, mode, initializer_uploads_block(options.uploaded_files));

  RunnerEventCallback on_event;
  if (options.on_event) {
    auto forward = options.on_event;
    on_event = [forward](const RunnerEvent& event) { forward(event.to_json()); };
  }
  // The agent tool of the provider's type (Claude Code, Codex or Gemini).
  std::shared_ptr<AgentRunner> runner = get_runner(project_dir, options.provider_instance_id, on_event,
                                                   options.should_stop, options.project_state, "initializer");
  if (options.on_runner_created) options.on_runner_created(runner);
  RunOptions run_options;
  run_options.allowed_tools = std::vector<std::string>{"Read", "Write", "Bash", "Glob", "Grep"};
  run_options.skip_permissions = true;
  const std::string summary = runner->run(system_prompt, message, run_options);
  // A stopped agent leaves with what it wrote so far: that is no initialized project.
  if (options.should_stop && options.should_stop()) {
    initializer_log()->warn("the initializer of {} was stopped before it finished", project_dir.string());
    return ordered_json{{"success", false}, {"stopped", true}, {"tokens_used", runner->tokens_used()},
                        {"summary", summary}};
  }

  check_feature_dependencies(project_dir);
  set_up_mcp(project_dir);
  try {
    sync_project_artifacts(project_dir, "initializer");
  } catch (const std::exception& e) {
    initializer_log()->error("项目配置同步失败: {}", e.what());
  }
  return ordered_json{{"success", true}, {"tokens_used", runner->tokens_used()}, {"summary", summary}};
}

}  // namespace quorvanel
