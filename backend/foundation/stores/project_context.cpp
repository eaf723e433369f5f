#include "backend/foundation/stores/project_context.h"

#include <algorithm>
#include <vector>

#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

const NamedLogger project_context_log{"project_context"};

struct ProjectTreeEntry {
  std::string name;
  fs::path path;
  bool is_dir = false;
};

void project_tree_list(const fs::path& dir, const std::string& prefix, int depth, int max_depth,
                       const std::set<std::string>& ignored, std::vector<std::string>& lines) {
  if (depth >= max_depth) return;
  std::vector<ProjectTreeEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    project_context_log()->debug("Permission denied reading directory {}: {}", dir.string(), ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(".") || ignored.count(name)) continue;
    std::error_code type_ec;
    entries.push_back({std::move(name), it->path(), it->is_directory(type_ec)});
  }
  if (ec) {
    project_context_log()->debug("Permission denied reading directory {}: {}", dir.string(), ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const ProjectTreeEntry& a, const ProjectTreeEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool last = i + 1 == entries.size();
    const auto& e = entries[i];
    lines.push_back(prefix + (last ? "└── " : "├── ") + e.name + (e.is_dir ? "/" : ""));
    if (e.is_dir) project_tree_list(e.path, prefix + (last ? "    " : "│   "), depth + 1, max_depth, ignored, lines);
  }
}

}  // namespace

const std::set<std::string>& default_tree_ignored_names() {
  static const std::set<std::string> names = {
      ".git", ".tox", ".eggs", ".next", ".venv", ".DS_Store", ".mypy_cache", ".pytest_cache", "skill-template",
      "refer-templates", "dist", "eggs", "venv", "build", "htmlcov", "coverage", "__pycache__", "node_modules"};
  return names;
}

std::string generate_project_tree(const fs::path& folder, int max_depth, const std::optional<std::set<std::string>>& ignored) {
  fs::path root = fs::absolute(folder).lexically_normal();
  if (root.filename().empty()) root = root.parent_path();
  std::vector<std::string> lines{root.filename().string() + "/"};
  project_tree_list(folder, "", 0, max_depth, ignored ? *ignored : default_tree_ignored_names(), lines);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string get_project_context(const fs::path& project_dir) {
  const std::string tree = generate_project_tree(project_dir, 3);
  const std::string text = "## 项目结构\n\n当前项目的目录结构如下（最多显示 3 层）：\n\n```\n" + tree +
                           "\n```\n\n"
                           "## 文件路径说明\n\n"
                           "- 所有文件路径都是**相对于项目根目录**的相对路径\n"
                           "- 例如：`backend/main.py`, `frontend/src/App.tsx`\n"
                           "- 使用 `list_files` 可以查看任何目录的详细内容\n"
                           "- 使用 `read_file` 可以读取任何文件的内容\n\n"
                           "## 常用目录（kelvory 平台自身代码）\n\n"
                           "- `backend/` - 后端代码\n"
                           "  - `backend/agents/` - Agent 相关代码\n"
                           "  - `backend/tools/` - 工具函数\n"
                           "- `frontend/` - 前端代码\n"
                           "  - `frontend/src/` - 源代码\n"
                           "  - `frontend/src/components/` - React 组件\n"
                           "  - `frontend/src/pages/` - 页面组件\n"
                           "- `tests/` - 测试文件\n";
  return trim(text);
}

}  // namespace quorvanel
