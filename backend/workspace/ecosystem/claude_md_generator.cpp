/*
 * Builds the Markdown instructions of a project, writes them to the Claude file and passes the
 * same text on to the other active adapters. With project metadata the text comes from
 * _build_content by way of cmg_metadata_text; without it, the scan functions infer stack, folders
 * and commands from files such as package.json. Sections append to one vector of lines that
 * cmg_join ties together with newlines, so an empty string there is a blank line. The metadata
 * accessors throw on a wrong type, and the callers that build the text catch this and either fall
 * back to the scan or report that nothing was written.
 */
#include "backend/workspace/ecosystem/claude_md_generator.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/tool_adapters.h"
#include "backend/workspace/ecosystem/platform_registry.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/memory/user_memory_service.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace claude_md_generator {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr size_t kRequirementPreviewChars = 200;
// The closing line of the feature section in _build_content spells out the number 20 in its text,
// so both must change together.
constexpr size_t kFeatureOverviewLimit = 20;
constexpr size_t kKeyFileCategoryLimit = 5;
constexpr size_t kImplementedFileLimit = 15;

const NamedLogger cmg_log{"claude_md_generator"};

// An error while probing, such as a folder that may not be entered, gives false and no exception.
bool cmg_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool cmg_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string cmg_join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// The object at `key` of a metadata object: an empty object when missing or null. A value of
// another type (or a parent that is no object) is an error: the caller falls back to the scan.
const ojson& cmg_obj(const ojson& parent, const char* key) {
  // The shared constant lets a missing key be returned by reference too. Otherwise the result
  // points into `parent`, so it must not outlive it.
  static const ojson empty = ojson::object();
  if (!parent.is_object()) throw std::runtime_error(std::string("元数据字段 ") + key + " 的上级不是对象");
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return empty;
  if (!it->is_object()) throw std::runtime_error(std::string("元数据字段 ") + key + " 应为对象");
  return *it;
}

// A text value of a metadata object: "" when missing or null, numbers and booleans as JSON
// text; lists and objects are an error.
std::string cmg_text(const ojson& parent, const char* key) {
  if (!parent.is_object()) throw std::runtime_error(std::string("元数据字段 ") + key + " 的上级不是对象");
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_structured()) throw std::runtime_error(std::string("元数据字段 ") + key + " 应为文本");
  return json_text(*it);
}

// Unlike cmg_obj and cmg_text this one never reports a wrong type: a parent that is no object
// simply gives false.
bool cmg_truthy_at(const ojson& parent, const char* key) {
  if (!parent.is_object()) return false;
  auto it = parent.find(key);
  return it != parent.end() && json_truthy(*it);
}

// Leaves out empty parts before joining, so no separator dangles: "React" and "" give "React",
// while "React" and "Vite" with " + " give "React + Vite".
std::string cmg_join_non_empty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    if (!p.empty()) kept.push_back(p);
  }
  return cmg_join(kept, sep);
}

std::optional<std::string> cmg_read(const fs::path& p) {
  std::error_code ec;
  // A folder or a missing file of that name is turned away here, so callers can take nullopt as
  // "the project doesn't have this file".
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return read_text_file(p);
}

std::optional<ojson> cmg_read_package_json(const fs::path& project_dir) {
  auto path = _find_package_json(project_dir);
  if (!path) return std::nullopt;
  auto text = cmg_read(*path);
  std::optional<ojson> parsed;
  if (text) parsed = parse_ordered_json(*text);
  // No package.json at all returns silently above; one that can't be read, can't be parsed or
  // holds no object is logged. Callers see nullopt in both cases and go on without frontend data.
  if (!parsed || !parsed->is_object()) {
    cmg_log()->debug("解析 package.json 失败: {}", path->string());
    return std::nullopt;
  }
  return parsed;
}

// The name a task is shown with: its name, else its title, else its id.
std::string cmg_feature_name(const ojson& feature) {
  if (!feature.is_object()) return "";
  for (const char* key : {"name", "title", "id"}) {
    // The order of the keys is the order of preference, and a null value is passed over: {"name":
    // null, "title": "Login"} is shown as Login.
    auto it = feature.find(key);
    if (it != feature.end() && json_truthy(*it)) return json_text(*it);
  }
  return "";
}

// `rel` is the path below the project folder with forward slashes; `mtime` keeps the nanoseconds
// because the newest-first sort in _scan_key_files compares them.
struct CmgSourceFile {
  std::string rel;
  struct timespec mtime{};
};

// Walks `root` and appends to `out` without clearing it, so several calls can fill one list. A
// file is taken when its name ends in one of `suffixes` and in none of `excluded`: "user.ts" is
// taken, "user.test.ts" matches ".ts" but is dropped by ".test.ts".
void cmg_collect_sources(const fs::path& project_dir, const fs::path& root,
                         const std::vector<std::string>& skip_dirs, const std::vector<std::string>& suffixes,
                         const std::vector<std::string>& excluded, std::vector<CmgSourceFile>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error when opening the root or stepping to the next entry ends the walk, and what was
  // gathered so far stays in `out`. Folders without read permission are skipped and don't count as
  // errors.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      // Skipped folders are matched by bare name at any depth. The call has to come before the
      // next increment, which is the step that would descend. Links to folders aren't entered
      // either, since the iterator is not told to follow them.
      if (std::find(skip_dirs.begin(), skip_dirs.end(), name) != skip_dirs.end()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(type_ec)) continue;
    bool wanted = std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return name.ends_with(s); });
    bool left_out = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& s) { return name.ends_with(s); });
    if (!wanted || left_out) continue;
    struct stat st{};
    // A file that vanished since it was listed has no time to sort by and is left out.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out.push_back({it->path().lexically_relative(project_dir).generic_string(), st.st_mtim});
  }
}

void cmg_append_tech_stack_metadata(std::vector<std::string>& lines, const ojson& meta) {
  const ojson& tech = cmg_obj(meta, "tech_stack");
  const std::string architecture = cmg_text(meta, "architecture");
  const bool has_services = cmg_truthy_at(meta, "runtime_services");
  // One of the three is enough for the section to appear; with none of them not even the heading
  // is written.
  if (!json_truthy(tech) && architecture.empty() && !has_services) return;
  lines.push_back("## 技术栈");
  lines.push_back("");
  if (!architecture.empty()) lines.push_back("- 架构: " + architecture);
  const ojson& frontend = cmg_obj(tech, "frontend");
  const std::string fe = cmg_join_non_empty({cmg_text(frontend, "framework"), cmg_text(frontend, "build_tool")}, " + ");
  if (!fe.empty()) lines.push_back("- 前端: " + fe);
  const ojson& backend = cmg_obj(tech, "backend");
  const std::string be_framework = cmg_text(backend, "framework");
  const std::string be_language = cmg_text(backend, "language");
  if (!be_framework.empty()) {
    // The language appears only in brackets after a framework, as in "FastAPI (Python)"; a
    // language alone adds no line.
    lines.push_back("- 后端: " + be_framework + (be_language.empty() ? "" : " (" + be_language + ")"));
  }
  const std::string db = cmg_text(cmg_obj(tech, "database"), "type");
  if (!db.empty()) lines.push_back("- 数据库: " + db);
  // find() is fine on `meta` here, because cmg_obj at the top has already thrown for anything but
  // an object.
  auto services = meta.find("runtime_services");
  if (services != meta.end() && services->is_object() && !services->empty()) {
    std::vector<std::string> names;
    // Only the keys are listed, in the order the metadata has them; the settings of each service
    // stay out of the text.
    for (auto it = services->begin(); it != services->end(); ++it) names.push_back(it.key());
    lines.push_back("- 运行时服务: " + cmg_join(names, ", "));
  }
  lines.push_back("");
}

// Fixed text. The empty strings around the tables matter: Markdown ends a table at a blank line,
// and without one the next paragraph would become a table row.
void cmg_append_document_rules(std::vector<std::string>& lines) {
  lines.insert(lines.end(), {
      "## 文档目录规范",
      "",
      "项目文档必须放在以下指定目录，不得随意新建目录或散放文件：",
      "",
      "| 目录 | 用途 | 示例 |",
      "|------|------|------|",
      "| `docs/` | 产品文档（PRD、架构、竞品分析、需求文档等） | `docs/prd/prd.md` |",
      "| `docs/attachments/` | 用户上传的附件 | `docs/attachments/wireframe.png` |",
      "| `plan/` | Plan 模式规划文档 | `plan/feature-auth.md` |",
      "",
      "以下目录为平台内部元数据，agent 不得直接写入：",
      "",
      "| 目录 | 用途（平台内部） |",
      "|------|------|",
      "| `.kelvory/deliberation/` | 多模型博弈文档 |",
      "| `.kelvory/testing/` | 测试用例和报告 |",
      "| `.kelvory/uat/` | 验收测试数据 |",
      "| `.kelvory/memory/` | 用户记忆文件 |",
      "| `.kelvory/product/` | 产品阶段内部数据 |",
      "",
      "**重要规则**：",
      "- 所有产品文档、需求文档、设计文档必须写入 `docs/` 目录（按子目录分类：`docs/prd/`、`docs/architecture/`、`docs/analysis/` 等）",
      "- `.kelvory/` 目录是平台内部元数据目录，agent 不得直接写入",
      "- 如果已有相关文档，应更新现有文档而非创建新文档",
      "- **严禁**在项目根目录或其他位置随意创建文档文件",
      "",
  });
}

// The scan's tech stack section; `with_language_and_database` for the CLAUDE.md written from
// a scan (the frontend language as a third part, and the database line).
void cmg_append_scanned_tech_stack(std::vector<std::string>& lines, const ojson& stack, bool with_language_and_database) {
  // `stack` is const, and operator[] on a const JSON object needs the key to exist.
  // _scan_project_tech_stack creates "frontend", "backend" and "database" in every result, which
  // this relies on.
  const ojson& fe = stack["frontend"];
  const ojson& be = stack["backend"];
  // A database found without a frontend or backend doesn't open the section.
  if (fe.empty() && be.empty()) return;
  lines.push_back("## 技术栈");
  lines.push_back("");
  const std::string fe_text =
      with_language_and_database
          ? cmg_join_non_empty({text_field(fe, "framework"), text_field(fe, "build_tool"), text_field(fe, "language")}, " + ")
          : cmg_join_non_empty({text_field(fe, "framework"), text_field(fe, "build_tool")}, " + ");
  if (!fe_text.empty()) lines.push_back("- 前端: " + fe_text);
  // Here a language stands on its own when no framework was found: a plain requirements.txt gives
  // "Python", one naming fastapi gives "FastAPI + Python".
  const std::string be_text = cmg_join_non_empty({text_field(be, "framework"), text_field(be, "language")}, " + ");
  if (!be_text.empty()) lines.push_back("- 后端: " + be_text);
  if (with_language_and_database) {
    const std::string db = text_field(stack["database"], "type");
    if (!db.empty()) lines.push_back("- 数据库: " + db);
  }
  lines.push_back("");
}

void cmg_append_scanned_structure(std::vector<std::string>& lines, const ojson& structure) {
  if (structure.empty()) return;
  lines.push_back("## 项目结构");
  lines.push_back("");
  // Each root is present only when the scan found a matching folder, so contains() decides about
  // the line.
  if (structure.contains("frontend_root")) lines.push_back("- 前端目录: " + text_field(structure, "frontend_root"));
  if (structure.contains("backend_root")) lines.push_back("- 后端目录: " + text_field(structure, "backend_root"));
  lines.push_back("");
}

void cmg_append_scanned_commands(std::vector<std::string>& lines, const ojson& commands) {
  if (commands.empty()) return;
  lines.push_back("## 构建与验证命令");
  lines.push_back("");
  // The contains() checks also guard the subscripts below, which on a const object need an
  // existing key.
  if (commands.contains("frontend")) {
    lines.push_back("### 前端");
    lines.push_back("");
    _append_verification_lines(lines, commands["frontend"], "frontend");
  }
  if (commands.contains("backend")) {
    lines.push_back("### 后端");
    lines.push_back("");
    _append_verification_lines(lines, commands["backend"], "backend");
  }
}

// The shorter of the two scan texts: no README summary, no database line, no memory block and no
// footer. cmg_scan_claude_md builds the longer one.
std::string cmg_scan_text(const fs::path& project_dir) {
  std::vector<std::string> lines{"# 项目概述", ""};
  cmg_append_scanned_tech_stack(lines, _scan_project_tech_stack(project_dir), false);
  cmg_append_scanned_structure(lines, _scan_project_structure(project_dir));
  cmg_append_scanned_commands(lines, _scan_verification_commands(project_dir));
  _append_efficiency_rules(lines);
  return cmg_join(lines, "\n");
}

// Each hit is erased and nothing is put in its place. The search goes on at the same position,
// because the text behind the hit has moved there. `from` must not be empty: it would match again
// and again without the text getting shorter.
void cmg_replace_all(std::string& text, std::string_view from) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) text.erase(pos, from.size());
}

// The metadata-based text with the older marker lines taken out. Throws when it can't be
// built.
std::string cmg_metadata_text(const fs::path& project_dir, const ojson& meta) {
  std::optional<ojson> summary = product_data::load_product_summary(project_dir);
  // The product's own feature list, which nothing of the development stage writes; the task
  // list of .kelvory/feature-list.json is not shown here.
  ojson features = ojson::array();
  // A feature list that can't be loaded costs only its own section: `features` stays an empty
  // array, which _build_content leaves out. Errors from the summary above or the build below go to
  // the caller.
  try {
    features = task_lists::load_features(product_data::product_dir(project_dir).child("feature-list.json"));
  } catch (const std::exception& e) {
    cmg_log()->debug("读取产品功能列表失败: {}", e.what());
  }
  std::string text = _build_content(project_dir, meta, summary, features);
  const std::string marker(kLegacyInstructionsMarker);
  // _build_content starts with the marker and an empty line, so the text begins with marker,
  // newline, newline. The longer pattern has to go first; the other way round the blank line would
  // be left at the top.
  cmg_replace_all(text, marker + "\n\n");
  cmg_replace_all(text, marker + "\n");
  return text;
}

// Passes the finished text to the other platforms on a best-effort basis: a failing adapter is
// logged and the next one still gets its turn, and the caller's result doesn't depend on any of
// it.
void cmg_sync_instructions_to_other_platforms(const std::string& content, const fs::path& project_dir) {
  std::vector<std::unique_ptr<AgentPlatformAdapter>> adapters;
  try {
    adapters = get_active_adapters();
  } catch (const std::exception& e) {
    cmg_log()->debug("多平台指令同步跳过: {}", e.what());
    return;
  }
  for (auto& adapter : adapters) {
    // The callers have already written the Claude file themselves.
    if (adapter->platform_id() == ClaudeAdapter::kPlatformId) continue;
    try {
      // The last argument is `force`; it is false here even when generate_claude_md was called
      // with true.
      adapter->render_instructions(content, project_dir, false);
    } catch (const std::exception& e) {
      cmg_log()->warn("同步指令到 {} 失败: {}", adapter->platform_id(), e.what());
    }
  }
}

}  // namespace

// Shared by the metadata text and both scan texts, so a change here reaches all three. The closing
// empty string separates the section from whatever follows.
void _append_efficiency_rules(std::vector<std::string>& lines) {
  lines.insert(lines.end(), {
      "## 行为规范",
      "",
      "### 先思考再动手",
      "- 行动前先思考，写代码前先阅读现有文件",
      "- 有不确定的地方先问，不要默默假设然后跑偏",
      "- 存在多种理解时列出选项，不要自己悄悄挑一个",
      "- 如果有更简单的方案，主动说出来",
      "",
      "### 最小化实现",
      "- 只实现被要求的功能，不加额外特性、配置项、抽象层",
      "- 单次使用的逻辑不要抽象；三行重复好过一个过早的抽象",
      "- 不要为不可能发生的场景加错误处理或兜底逻辑",
      "- 保持方案简单直接",
      "",
      "### 精准修改",
      "- 只改与任务直接相关的代码，不要顺手重构、改注释、调格式",
      "- 优先编辑而非重写整个文件",
      "- 匹配现有代码风格，发现无关问题提一句即可，不要动手改",
      "- 自己改动产生的孤儿代码要清理，已有的不要动",
      "",
      "### 目标驱动执行",
      "- 修 bug：先写复现测试 → 修复 → 验证通过",
      "- 加功能：先定义验收标准 → 实现 → 逐条验证",
      "- 重构：确保前后测试全部通过",
      "- 完成前先测试代码",
      "",
      "### 效率",
      "- 输出简洁，推理彻底，不要废话",
      "- 不要重复阅读已经读过的文件",
      "- 不要有奉承的开场白或结束语废话",
      "- 用户指令始终优先",
      "",
  });
}

// Writes one line per command that is set and closes with a blank line. `verification` must be an
// object, otherwise cmg_text throws and the whole build is given up by its caller.
void _append_verification_lines(std::vector<std::string>& lines, const ojson& verification, std::string_view side) {
  const std::string workdir = cmg_text(verification, "workdir");
  if (!workdir.empty()) lines.push_back("- 工作目录: " + workdir);
  // Doesn't depend on the data: a frontend gets this line even when it has no command at all.
  if (side == "frontend") lines.push_back("- 安装依赖: npm install");
  const std::string dev = cmg_text(verification, "dev_command");
  if (!dev.empty()) lines.push_back("- 开发服务器: " + dev);
  const std::string build = cmg_text(verification, "build_command");
  if (!build.empty()) lines.push_back("- 构建: " + build);
  const std::string test = cmg_text(verification, "test_command");
  if (!test.empty()) lines.push_back("- 测试: " + test);
  // "command" has precedence over "lint_command". The scan stores the lint script under "command",
  // so its results are found by the first lookup.
  std::string lint = cmg_text(verification, "command");
  if (lint.empty()) lint = cmg_text(verification, "lint_command");
  if (!lint.empty()) lines.push_back("- Lint: " + lint);
  lines.push_back("");
}

// Gives an empty vector when there are no switches, when the memory entry isn't installed, or when
// reading the settings fails. Callers append the result as it is, so in these cases nothing is
// added, not even a blank line.
std::vector<std::string> _build_user_memory_entry_block_if_installed(const fs::path& project_dir) {
  try {
    auto switches = read_memory_entry_switches(project_dir);
    if (!switches || !switches->installed()) return {};
  } catch (const std::exception& e) {
    cmg_log()->debug("Failed to read memory settings while generating CLAUDE.md: {}", e.what());
    return {};
  }
  std::vector<std::string> lines = memory_entry_block_lines();
  lines.push_back("");
  return lines;
}

std::optional<fs::path> _find_package_json(const fs::path& project_dir) {
  // The first regular file wins and the others are not merged: with a package.json in the root,
  // one in "frontend" is never read.
  for (const fs::path& candidate : {project_dir / "package.json", project_dir / "frontend" / "package.json",
                                   project_dir / "client" / "package.json"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ojson _scan_project_tech_stack(const fs::path& project_dir) {
  // All three keys exist from the start, empty or not, because cmg_append_scanned_tech_stack
  // subscripts them on a const object.
  ojson stack{{"frontend", ojson::object()}, {"backend", ojson::object()}, {"database", ojson::object()}};
  if (auto pkg = cmg_read_package_json(project_dir)) {
    ojson deps = ojson::object();
    for (const char* key : {"dependencies", "devDependencies"}) {
      auto it = pkg->find(key);
      if (it == pkg->end() || !it->is_object()) continue;
      // Both lists go into one object, so it makes no difference below whether a package is a
      // normal or a development dependency. A name in both keeps its devDependencies version.
      for (auto d = it->begin(); d != it->end(); ++d) deps[d.key()] = d.value();
    }
    // The reference stays valid because "frontend" already exists and no key is added to `stack`
    // afterwards. ordered_json keeps its members in a vector, where a new key could move the
    // others.
    ojson& fe = stack["frontend"];
    // The first match decides: a project that depends on both react and vue is reported as React.
    if (deps.contains("react")) {
      fe["framework"] = "React";
    } else if (deps.contains("vue")) {
      fe["framework"] = "Vue";
    } else if (deps.contains("@angular/core")) {
      fe["framework"] = "Angular";
    }
    // The search over the dumped text catches every plugin with this prefix, such as
    // "@vitejs/plugin-react", without listing them. Vite is tested first and so wins over webpack.
    if (dump_line(deps).find("@vitejs/plugin") != std::string::npos || deps.contains("vite")) {
      fe["build_tool"] = "Vite";
    } else if (deps.contains("webpack")) {
      fe["build_tool"] = "Webpack";
    }
    // Set for any package.json that parses, so the frontend part is never empty then, even without
    // a known framework.
    fe["language"] = deps.contains("typescript") ? "TypeScript" : "JavaScript";
  }
  ojson& be = stack["backend"];
  std::optional<std::string> python = cmg_read(project_dir / "pyproject.toml");
  // Only a fallback: with a pyproject.toml present, requirements.txt isn't looked at.
  if (!python) python = cmg_read(project_dir / "requirements.txt");
  if (python) {
    be["language"] = "Python";
    if (python->find("fastapi") != std::string::npos) {
      be["framework"] = "FastAPI";
    } else if (python->find("django") != std::string::npos) {
      be["framework"] = "Django";
    } else if (python->find("flask") != std::string::npos) {
      be["framework"] = "Flask";
    }
  }
  // The checks run in order and later ones overwrite earlier ones: a project with requirements.txt
  // and go.mod ends up as Go.
  if (cmg_exists(project_dir / "go.mod")) {
    be["framework"] = "Go";
    be["language"] = "Go";
  }
  if (auto pom = cmg_read(project_dir / "pom.xml")) {
    be["language"] = "Java";
    if (pom->find("spring-boot") != std::string::npos) be["framework"] = "Spring Boot";
  }
  static const std::pair<const char*, const char*> kDatabases[] = {
      {"postgres", "PostgreSQL"}, {"mysql", "MySQL"}, {"mongodb", "MongoDB"}, {"redis", "Redis"}, {"sqlite", "SQLite"}};
  for (const char* name : {"docker-compose.yml", "docker-compose.yaml", ".env", ".env.example"}) {
    auto text = cmg_read(project_dir / name);
    if (!text) continue;
    // Lower case lets a variable such as POSTGRES_DB match "postgres".
    const std::string lower = to_lower(*text);
    for (const auto& [needle, type] : kDatabases) {
      if (lower.find(needle) != std::string::npos) {
        stack["database"]["type"] = type;
        // Leaves only the inner loop. Within one file the table order decides, so postgres beside
        // redis gives PostgreSQL; a later file with a match then sets the type anew.
        break;
      }
    }
  }
  return stack;
}

ojson _scan_project_structure(const fs::path& project_dir) {
  ojson structure = ojson::object();
  // The order is the preference, since the loop stops at the first folder that exists: with "src"
  // and "web" both present the root is "src". Without any of them the key is left out.
  for (const char* name : {"frontend", "client", "app", "src", "web"}) {
    if (cmg_is_dir(project_dir / name)) {
      structure["frontend_root"] = name;
      break;
    }
  }
  for (const char* name : {"backend", "server", "api"}) {
    if (cmg_is_dir(project_dir / name)) {
      structure["backend_root"] = name;
      break;
    }
  }
  return structure;
}

// Returns an object with "frontend" and "backend" only where something was found. Commands that
// weren't found are empty strings inside them, which _append_verification_lines skips.
ojson _scan_verification_commands(const fs::path& project_dir) {
  ojson commands = ojson::object();
  if (auto pkg = cmg_read_package_json(project_dir)) {
    auto scripts = pkg->find("scripts");
    if (scripts != pkg->end() && scripts->is_object() && !scripts->empty()) {
      // Takes the first key with a non-empty text, so "lint" comes before "lint:fix".
      auto script = [&](std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
          std::string value = text_field(*scripts, key);
          if (!value.empty()) return value;
        }
        return std::string();
      };
      // The values are the script bodies, not npm calls: {"dev": "vite"} gives the dev command
      // "vite".
      commands["frontend"] = ojson{{"dev_command", script({"dev", "dev:dev"})},
                                   {"build_command", script({"build"})},
                                   {"test_command", script({"test"})},
                                   {"command", script({"lint", "lint:fix"})}};
    }
  }
  // Only pyproject.toml is read here. A project with just a requirements.txt is shown as Python in
  // the stack section but has no backend commands.
  if (auto pyproject = cmg_read(project_dir / "pyproject.toml")) {
    commands["backend"] =
        ojson{{"dev_command", pyproject->find("fastapi") != std::string::npos ? "python -m uvicorn" : ""},
              {"build_command", ""},
              {"test_command", pyproject->find("pytest") != std::string::npos ? "pytest" : ""}};
  }
  return commands;
}

// Collects two kinds of entries: patterns for well-known subfolders that exist, and the paths of
// source files changed last. `meta` supplies the root folders; a "structure" of the wrong type
// throws.
KeyFiles _scan_key_files(const fs::path& project_dir, const ojson& meta) {
  KeyFiles files;
  const ojson& structure = cmg_obj(meta, "structure");
  std::string frontend_root = cmg_text(structure, "frontend_root");
  std::string backend_root = cmg_text(structure, "backend_root");
  // Metadata without a root falls back to the usual folder name; if that folder doesn't exist
  // either, the checks below leave the side out.
  if (frontend_root.empty()) frontend_root = "frontend";
  if (backend_root.empty()) backend_root = "backend";
  const fs::path backend = project_dir / backend_root;
  const fs::path frontend = project_dir / frontend_root;
  if (cmg_is_dir(backend)) {
    for (const char* sub : {"routes", "api", "controllers", "services", "models", "middleware"}) {
      if (cmg_is_dir(backend / sub)) files.backend.push_back(backend_root + "/" + sub + "/*.ts / *.js / *.py");
    }
  }
  if (cmg_is_dir(frontend)) {
    for (const char* sub : {"pages", "views", "components", "api", "services", "hooks"}) {
      // Frontend subfolders are looked for below "src", the backend ones directly below their
      // root.
      if (cmg_is_dir(frontend / "src" / sub)) files.frontend.push_back(frontend_root + "/src/" + sub + "/*.tsx / *.jsx");
    }
  }
  // Both walks fill this one list, so the limit applies to the two sides together. Their suffix
  // sets don't overlap, so no file is listed twice even if both roots name the same folder.
  std::vector<CmgSourceFile> sources;
  if (cmg_is_dir(backend)) {
    cmg_collect_sources(project_dir, backend, {"node_modules", "__pycache__", ".git", "dist", "build"},
                        {".ts", ".js", ".py"}, {".test.ts", ".spec.js"}, sources);
  }
  if (cmg_is_dir(frontend)) {
    cmg_collect_sources(project_dir, frontend, {"node_modules", ".git", "dist", "build"}, {".tsx", ".jsx"},
                        {".test.tsx", ".spec.jsx"}, sources);
  }
  // Newest first. The path as last criterion gives files with equal times a fixed order, which
  // std::sort alone doesn't promise.
  std::sort(sources.begin(), sources.end(), [](const CmgSourceFile& a, const CmgSourceFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.rel < b.rel;
  });
  for (size_t i = 0; i < sources.size() && i < kImplementedFileLimit; ++i) files.implemented.push_back(sources[i].rel);
  return files;
}

// Builds the full text from the metadata, section by section; a section without data is mostly
// left out with its heading. The first line is the older marker, which cmg_metadata_text takes out
// again. A field of the wrong type throws and ends the build.
std::string _build_content(const fs::path& project_dir, const ojson& meta, const std::optional<ojson>& summary,
                           const ojson& features) {
  std::vector<std::string> lines{std::string(kLegacyInstructionsMarker), ""};

  lines.insert(lines.end(), {"# 项目概述", ""});
  if (summary) {
    const std::string requirement = cmg_text(*summary, "generated_requirement");
    if (!requirement.empty()) {
      std::string shown = std::string(utf8_prefix(requirement, kRequirementPreviewChars));
      // The dots appear only when something was cut: a text of exactly 200 characters is shown
      // whole, one of 201 loses its last character and gets them.
      if (utf8_length(requirement) > kRequirementPreviewChars) shown += "...";
      lines.push_back(shown);
      lines.push_back("");
    }
    const std::string users = cmg_text(*summary, "target_users");
    if (!users.empty()) {
      lines.push_back("目标用户: " + users);
      lines.push_back("");
    }
  }

  cmg_append_tech_stack_metadata(lines, meta);

  const ojson& structure = cmg_obj(meta, "structure");
  if (!structure.empty()) {
    lines.insert(lines.end(), {"## 项目结构", ""});
    const std::string fe = cmg_text(structure, "frontend_root");
    const std::string be = cmg_text(structure, "backend_root");
    if (!fe.empty()) lines.push_back("- 前端目录: " + fe);
    if (!be.empty()) lines.push_back("- 后端目录: " + be);
    lines.push_back("");
  }

  const ojson& verification = cmg_obj(meta, "verification");
  // These flags also guard the subscripts below: `verification` is const, so a missing key must
  // not be reached.
  const bool has_fe = cmg_truthy_at(verification, "frontend");
  const bool has_be = cmg_truthy_at(verification, "backend");
  if (has_fe || has_be) {
    lines.insert(lines.end(), {"## 构建与验证命令", ""});
    if (has_fe) {
      lines.insert(lines.end(), {"### 前端", ""});
      _append_verification_lines(lines, verification["frontend"], "frontend");
    }
    if (has_be) {
      lines.insert(lines.end(), {"### 后端", ""});
      _append_verification_lines(lines, verification["backend"], "backend");
    }
  }

  // The text names the file and copies no port from it, so it stays right when the ports change.
  if (auto ports = load_project_allocated_ports(project_dir); ports && !ports->empty()) {
    lines.insert(lines.end(), {"## 端口来源", "", "- 端口唯一来源: `.kelvory/allocated-ports.json`",
                               "- 使用 frontend/backend/database/redis 端口前，先读取该文件",
                               "- 禁止硬编码 3000、5173、8000 等默认端口", ""});
  }

  if (features.is_array() && !features.empty()) {
    const std::string count = std::to_string(features.size());
    lines.insert(lines.end(), {"## 功能列表概览", "", "共 " + count + " 个功能需求：", ""});
    // A feature without a usable name gets no line but still counts towards the limit and the
    // total.
    for (size_t i = 0; i < features.size() && i < kFeatureOverviewLimit; ++i) {
      const std::string name = cmg_feature_name(features[i]);
      if (!name.empty()) lines.push_back("- " + name);
    }
    if (features.size() > kFeatureOverviewLimit) lines.push_back("- ...（共 " + count + " 个，仅展示前 20 个）");
    lines.push_back("");
  }

  const KeyFiles key_files = _scan_key_files(project_dir, meta);
  lines.insert(lines.end(), {"## 关键文件路径", "", "### 目录结构", ""});
  // Pointers avoid copying the two lists; `key_files` is a named local and outlives the loop.
  for (const auto& [category, paths] : {std::pair{"后端", &key_files.backend}, std::pair{"前端", &key_files.frontend}}) {
    if (paths->empty()) continue;
    lines.push_back(std::string("**") + category + ":**");
    // Each side can have up to six patterns, so the limit of five drops the last one, "middleware"
    // or "hooks", when all the folders exist.
    for (size_t i = 0; i < paths->size() && i < kKeyFileCategoryLimit; ++i) lines.push_back("- " + (*paths)[i]);
    lines.push_back("");
  }
  if (!key_files.implemented.empty()) {
    lines.insert(lines.end(), {"### 已实现的关键文件", ""});
    for (const auto& path : key_files.implemented) lines.push_back("- " + path);
    lines.push_back("");
  }

  lines.insert(lines.end(), {"## 开发规范", ""});
  if (cmg_exists(project_dir / "DESIGN.md")) {
    lines.insert(lines.end(), {"## Design System", "",
                               "本项目有设计规范文件 DESIGN.md，所有前端代码必须遵循其中的颜色、字体、组件样式定义。",
                               "写前端代码前先读取 DESIGN.md。", ""});
  }
  lines.push_back("- 修改代码后先运行对应模块的 lint 命令验证");
  // has_fe must come first, as it makes the subscript valid.
  if (has_fe && cmg_truthy_at(verification["frontend"], "build_command")) lines.push_back("- 前端修改后确保 build 通过");
  lines.push_back("- 每个功能完成后运行测试命令确认不引入回归");
  lines.push_back("");

  cmg_append_document_rules(lines);
  _append_efficiency_rules(lines);
  for (auto& line : _build_user_memory_entry_block_if_installed(project_dir)) lines.push_back(std::move(line));
  return cmg_join(lines, "\n");
}

// The last resort of build_instructions_content: if the scan throws too, a fixed short text is
// returned, so the caller still has something to show.
std::string _build_scan_content(const fs::path& project_dir) {
  try {
    return cmg_scan_text(project_dir);
  } catch (const std::exception& e) {
    cmg_log()->warn("代码扫描构建指令失败: {}", e.what());
    return "# 项目概述\n\n已导入到系统管理。\n";
  }
}

}  // namespace claude_md_generator

namespace {

namespace fs = std::filesystem;
namespace cmg = claude_md_generator;
using ojson = nlohmann::ordered_json;

// The first two non-empty lines of the README (README.md, else readme.md) that are no heading
// and no image, joined by a blank; "" without them.
std::string cmg_readme_summary(const fs::path& project_dir) {
  std::optional<std::string> text;
  for (const char* name : {"README.md", "readme.md"}) {
    std::error_code ec;
    if (fs::is_regular_file(project_dir / name, ec)) {
      text = read_text_file(project_dir / name);
      break;
    }
  }
  if (!text) return "";
  std::vector<std::string> picked;
  size_t start = 0;
  // Stops after two picked lines. "# App", an image line, "Fast notes." and "Runs offline." give
  // "Fast notes. Runs offline."
  while (start < text->size() && picked.size() < 2) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = trim(std::string_view(*text).substr(start, end - start));
    if (!line.empty() && !line.starts_with("#") && !line.starts_with("!")) picked.push_back(std::move(line));
    // After a last line without a newline this is one past the size; the loop condition then ends
    // before the position is used.
    start = end + 1;
  }
  // cmg_join lives in the unnamed namespace within claude_md_generator; a qualified name reaches
  // it from anywhere in this translation unit.
  return cmg::cmg_join(picked, " ");
}

// Compares in lower case, so "ReadMe.md" counts as well, while cmg_readme_summary opens just two
// spellings.
bool cmg_has_any_readme(const fs::path& project_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(project_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (to_lower(it->path().filename().string()) == "readme.md" && it->is_regular_file(type_ec)) return true;
  }
  return false;
}

std::string cmg_scan_claude_md(const fs::path& project_dir, const std::string& description) {
  std::vector<std::string> lines{"# 项目概述", ""};
  // A given description has precedence, and the README is then not read at all.
  if (!description.empty()) {
    lines.insert(lines.end(), {description, ""});
  } else if (std::string readme = cmg_readme_summary(project_dir); !readme.empty()) {
    lines.insert(lines.end(), {readme, ""});
  }
  // The stock sentence needs both to be missing. A README made up of headings alone yields no
  // summary, but it suppresses this sentence too.
  if (description.empty() && !cmg_has_any_readme(project_dir)) lines.insert(lines.end(), {"已有项目，已导入到系统管理。", ""});

  cmg::cmg_append_scanned_tech_stack(lines, cmg::_scan_project_tech_stack(project_dir), true);
  cmg::cmg_append_scanned_structure(lines, cmg::_scan_project_structure(project_dir));
  const ojson commands = cmg::_scan_verification_commands(project_dir);
  cmg::cmg_append_scanned_commands(lines, commands);
  // The empty object stands in for a missing frontend, so that the lookups below simply find no
  // text.
  const ojson fe = commands.contains("frontend") ? commands["frontend"] : ojson::object();
  lines.insert(lines.end(), {"## 开发规范", ""});
  if (!text_field(fe, "command").empty()) lines.push_back("- 修改代码后先运行 lint 命令验证");
  if (!text_field(fe, "build_command").empty()) lines.push_back("- 前端修改后确保 build 通过");
  lines.insert(lines.end(), {"- 每个功能完成后运行测试命令确认不引入回归", ""});
  cmg::_append_efficiency_rules(lines);
  for (auto& line : cmg::_build_user_memory_entry_block_if_installed(project_dir)) lines.push_back(std::move(line));
  lines.push_back("---");
  // Because of the time stamp, two scans of an unchanged project can give different texts.
  lines.push_back("* 此文件由系统自动扫描生成于 " + format_local(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M") + " *");
  lines.push_back("* Claude Code 会在后续会话中自动更新此文件 *");
  return cmg::cmg_join(lines, "\n");
}

}  // namespace

// Always answers with a text and writes nothing. Without metadata it uses the scan at once; the
// inner handler covers a failed build and the outer one a failed load, and both end at the scan
// below.
std::string build_instructions_content(const fs::path& project_dir) {
  try {
    std::optional<ojson> meta = load_project_meta(project_dir);
    if (!meta) return cmg::_build_scan_content(project_dir);
    try {
      return cmg::cmg_metadata_text(project_dir, *meta);
    } catch (const std::exception& e) {
      cmg::cmg_log()->warn("构建指令内容失败: {}", e.what());
    }
  } catch (const std::exception& e) {
    cmg::cmg_log()->warn("构建指令内容失败: {}", e.what());
  }
  return cmg::_build_scan_content(project_dir);
}

// True means that the file was written. Missing metadata, a failed build and a file that was left
// alone all give false; unlike build_instructions_content this doesn't turn to the scan.
bool generate_claude_md(const fs::path& project_dir, bool force) {
  std::string text;
  try {
    std::optional<ojson> meta = load_project_meta(project_dir);
    if (!meta) return false;
    text = cmg::cmg_metadata_text(project_dir, *meta);
  } catch (const std::exception& e) {
    cmg::cmg_log()->warn("构建指令内容失败: {}", e.what());
    return false;
  }
  try {
    ClaudeAdapter adapter;
    const RenderedFile rendered = adapter.render_instructions(text, project_dir, force);
    // When the adapter leaves the Claude file alone, the other platforms aren't touched either.
    if (rendered.written) cmg::cmg_sync_instructions_to_other_platforms(text, project_dir);
    return rendered.written;
  } catch (const std::exception& e) {
    cmg::cmg_log()->warn("ClaudeAdapter 渲染失败，回退到直接写入: {}", e.what());
  }
  // Reached only after an exception from the adapter. This path writes the Claude file alone; the
  // other platforms are not updated.
  const fs::path file = project_dir / ClaudeAdapter::kInstructionsFilename;
  const std::string marker(kLegacyInstructionsMarker);
  try {
    std::error_code ec;
    if (fs::exists(file, ec) && !force) {
      auto current = read_text_file(file);
      // Without `force`, only a file that carries the marker is replaced. One that can't be read
      // is treated like one without it and kept.
      if (!current || current->find(marker) == std::string::npos) return false;
    }
    // The marker was taken out of `text` earlier and has to go back on top, or the check above
    // would refuse the file on the next run.
    write_file_atomic(file, marker + "\n\n" + text, {.mode = 0644, .keep_existing_mode = true});
    return true;
  } catch (const std::exception& e) {
    cmg::cmg_log()->warn("Failed to write CLAUDE.md to {}: {}", file.string(), e.what());
    return false;
  }
}

bool generate_claude_md_from_scan(const fs::path& project_dir, const std::string& description) {
  std::error_code ec;
  const fs::path file = project_dir / ClaudeAdapter::kInstructionsFilename;
  // symlink_status looks at the link itself, so even a link to a missing target counts as an
  // existing file and isn't replaced.
  if (!fs::is_directory(project_dir, ec) || fs::exists(fs::symlink_status(file, ec))) return false;
  std::string text;
  try {
    text = cmg_scan_claude_md(project_dir, description);
    write_file_atomic(file, text, {.mode = 0644});
  } catch (const std::exception& e) {
    cmg::cmg_log()->warn("Failed to write CLAUDE.md to {}: {}", file.string(), e.what());
    return false;
  }
  // Runs after the write, so a failed write reaches no other platform, and a failure here no
  // longer changes the result.
  cmg::cmg_sync_instructions_to_other_platforms(text, project_dir);
  return true;
}

// Metadata decides between the two generators; `trigger` goes only to the log. load_project_meta
// is called outside any handler, so an exception from it reaches the caller.
bool maybe_generate_claude_md(const fs::path& project_dir, std::string_view trigger) {
  const bool has_meta = load_project_meta(project_dir).has_value();
  cmg::cmg_log()->info("maybe_generate_claude_md: trigger={}, dir={}", trigger, project_dir.string());
  return has_meta ? generate_claude_md(project_dir) : generate_claude_md_from_scan(project_dir);
}

}  // namespace quorvanel
