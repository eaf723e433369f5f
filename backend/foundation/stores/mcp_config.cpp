/*
 * Writes and inspects a project's Claude MCP files: a fixed guide, ignore lines in .gitignore and
 * the server list in .claude/settings.json. initialize_project_mcp runs the writers one after
 * another, while get_mcp_status only reads. The two functions that edit an existing file take that
 * file's lock before reading it and hold it through the write, so callers sharing the lock cannot
 * overwrite each other's change. A file that exists but cannot be read raises an error in those
 * two instead of being replaced by fresh content.
 */
#include "backend/foundation/stores/mcp_config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

#include "backend/utils/file_lock.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger mcp_config_log{"mcp_config"};

constexpr std::chrono::seconds kMcpConfigLockTimeout{10};
// The version is part of the package name, so npx runs this release rather than the newest one.
constexpr const char* kMcpConfigFilesystemPackage = "@modelcontextprotocol/server-filesystem@2026.8.31";

// A raw string: line breaks, quotes and backticks reach the file as typed, and the text must not
// contain a closing parenthesis directly followed by a double quote, which would end it.
constexpr const char* kMcpGuide = R"(# Claude MCP 配置

本项目已配置 MCP（Model Context Protocol），Claude 可以直接读取和处理项目中的文件。

## 什么是 MCP

MCP 让 AI 可以：
- 读取和修改项目文件
- 执行命令
- 访问项目 API
- 使用项目工具

## 如何使用

### 1. 确保已安装 Claude CLI

```bash
claude --version
# 如未安装，请参考 Claude CLI 文档：https://docs.anthropic.com/en/docs/claude-code
```

### 2. 在项目目录中使用 Claude

```bash
cd {project_path}
claude  # 自动加载 .claude/settings.json 中的 MCP 配置

# 示例请求：
# "阅读 README.md 并总结项目结构"
# "在 src 目录下新建一个工具函数文件"
# "找出所有 TODO 注释并列成清单"
# "为当前模块补充单元测试"
```

### 3. 可用的 MCP Servers

#### Filesystem MCP
- 功能：读取和修改项目文件
- 自动加载：是

## 配置文件

MCP 配置位于 `.claude/settings.json`，其中 `mcpServers.filesystem` 为文件系统服务，其他项目服务也登记在 `mcpServers` 下。

## 注意事项

1. **安全性**：AI 可以修改文件，请先备份重要数据
2. **权限**：AI 只能访问项目目录内的文件
3. **版本控制**：建议使用 Git 跟踪所有修改

## 更多信息

- MCP 协议文档：https://modelcontextprotocol.io
- Claude CLI 文档：https://docs.anthropic.com/en/docs/claude-code
)";

// weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
// project folder that is not there yet still works. If resolving fails, the plain absolute path is
// used; that second call has no error code and can throw.
fs::path mcp_config_resolved(const fs::path& project_path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(fs::absolute(project_path, ec), ec);
  return ec ? fs::absolute(project_path) : resolved;
}

}  // namespace

// Takes no lock because the new content does not depend on the old: the guide is replaced as a
// whole, and edits made to it by hand are lost on the next call.
std::string create_mcp_readme(const fs::path& project_path) {
  const SystemPath readme = SystemPath::folder(project_path, ".claude", "README.md");
  system_files::write(readme, kMcpGuide, AtomicWriteOptions{.keep_existing_mode = true});
  return readme.display();
}

void add_mcp_to_gitignore(const fs::path& project_path) {
  // Through the file layer: a .gitignore that is a link out of the project is refused (409).
  const SystemPath file = SystemPath::project_file(project_path, ".gitignore");
  // Taken before the file is looked at; otherwise two callers could both find the marker missing
  // and append the lines twice.
  const auto lock = system_files::lock(file, kMcpConfigLockTimeout);
  std::string text;
  if (system_files::exists(file)) {
    int error = 0;
    auto read = system_files::read(file, &error);
    // Going on with an empty text here would replace the user's own ignore rules with just the
    // Claude lines.
    if (!read) throw std::system_error(error, std::generic_category(), "read " + file.display());
    text = *read;
  }
  // This one entry stands for the whole block, so a repeated call adds nothing.
  if (text.find(".claude/cache/") != std::string::npos) return;
  // The leading newline ends a last line that has none: "build/" becomes "build/", "# Claude MCP"
  // and so on. A file that already ends in a newline gets a blank line instead.
  text += "\n# Claude MCP\n.claude/cache/\n.claude/logs/\n";
  system_files::write(file, text, AtomicWriteOptions{.keep_existing_mode = true, .follow_links = true});
}

std::string create_mcp_config(const fs::path& project_path, const ojson& mcp_servers, bool include_filesystem,
                              bool include_project_tools) {
  // The resolved path is written into the server arguments below, where a relative one would
  // depend on the folder the server is started in.
  const fs::path root = mcp_config_resolved(project_path);
  const SystemPath settings = SystemPath::folder(root, ".claude", "settings.json");
  system_files::create_directories(settings.parent());
  const auto lock = system_files::lock(settings, kMcpConfigLockTimeout);

  ojson data = ojson::object();
  if (system_files::exists(settings)) {
    int error = 0;
    auto text = system_files::read(settings, &error);
    if (!text) throw std::system_error(error, std::generic_category(), "read " + settings.display());
    auto parsed = parse_ordered_json(*text);
    if (!parsed || !parsed->is_object()) {
      // Thrown before anything is written; starting over from an empty object would erase the
      // user's other settings.
      throw std::runtime_error("无法解析 " + settings.display() + "，未修改该文件");
    }
    data = std::move(*parsed);
  }

  // Built from scratch, not from the file's current `mcpServers`: a server registered earlier
  // stays only if it is added again here or passed in `mcp_servers`.
  ojson servers = ojson::object();
  if (include_filesystem) {
    servers["filesystem"] = ojson{{"command", "npx"},
                                  {"args", ojson::array({"-y", kMcpConfigFilesystemPackage, root.string()})}};
  }
  const fs::path tools = root / "tools" / "mcp-server" / "dist" / "index.js";
  // Registered only once the script has been built, since node could not start an entry whose file
  // is missing.
  if (include_project_tools && fs::exists(tools)) {
    servers["project-tools"] = ojson{{"command", "node"},
                                     {"args", ojson::array({tools.string()})},
                                     {"env", ojson{{"PROJECT_ROOT", root.string()}}}};
  }
  if (mcp_servers.is_object()) {
    // Runs last so the caller's entries win. The whole entry is replaced: a passed "filesystem"
    // with only a `command` loses the default `args`.
    for (auto it = mcp_servers.begin(); it != mcp_servers.end(); ++it) servers[it.key()] = it.value();
  }
  data["mcpServers"] = std::move(servers);
  system_files::write(settings, dump_pretty(data), AtomicWriteOptions{.keep_existing_mode = true});
  return settings.display();
}

ojson initialize_project_mcp(const fs::path& project_path, bool create_readme, bool update_gitignore) {
  ojson result = ojson::object();
  // Null adds no servers beyond the defaults. This step comes first, so an unusable settings file
  // throws before the guide or .gitignore is touched.
  result["settings"] = create_mcp_config(project_path, nullptr);
  if (create_readme) result["readme"] = create_mcp_readme(project_path);
  if (update_gitignore) {
    add_mcp_to_gitignore(project_path);
    result["gitignore"] = "updated";
  }
  return result;
}

// Problems with the settings file are logged, not thrown. `configured` tells only that the file
// exists, so a file with invalid JSON gives true together with an empty `mcp_servers`.
ojson get_mcp_status(const fs::path& project_path) {
  const SystemPath settings = SystemPath::folder(project_path, ".claude", "settings.json");
  const SystemPath readme = SystemPath::folder(project_path, ".claude", "README.md");
  const bool configured = system_files::exists(settings);
  ojson servers = ojson::array();
  if (configured) {
    int error = 0;
    auto text = system_files::read(settings, &error);
    auto parsed = text ? parse_ordered_json(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) {
      mcp_config_log()->warn("Failed to read MCP settings {}: {}", settings.display(),
                             text ? "invalid JSON" : std::generic_category().message(error));
    } else if (parsed->contains("mcpServers") && (*parsed)["mcpServers"].is_object()) {
      for (auto it = (*parsed)["mcpServers"].begin(); it != (*parsed)["mcpServers"].end(); ++it) servers.push_back(it.key());
    }
  }
  // A default-constructed ojson is null, which is how a missing file shows up in the two path
  // fields.
  return ojson{{"configured", configured},
               {"settings_file", configured ? ojson(settings.display()) : ojson()},
               {"readme_file", system_files::exists(readme) ? ojson(readme.display()) : ojson()},
               {"mcp_servers", std::move(servers)}};
}

}  // namespace quorvanel
