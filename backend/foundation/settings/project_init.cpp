/*
 * Has an agent write a project's architecture file when the project has none. The work is one
 * pass: build a system prompt from the skill text and fixed format rules, build a message from
 * what is known of the product, and run the agent through the factory in the process-wide hooks.
 * The agent's result is judged by the file on disk, not by its reply. A file that names no
 * runnable verification command gets one more run with the problem quoted in the message. Failures
 * during generation are logged and reported as false.
 */
#include "backend/foundation/settings/project_init.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "backend/utils/logger_config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/utils/paths.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/process_object.h"
#include "backend/utils/utf8.h"
#include "backend/utils/paths.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger init_log{"project_init"};

// What the architect's file must hold and the forms the platform's readers accept: the
// stage gate runs the verification commands after every task and skips a key it does not
// know, so the keys and the example are the ones it reads.
constexpr const char* ARCHITECT_META_KEYS_TEXT =
    "`architecture`、`tech_stack`、`structure`、`runtime_services`、`platforms`、`verification`、`milestones`"
    "（格式见下文“文件格式”）。";

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// text must not contain that pair. Placeholders such as ${FRONTEND_PORT} are plain text that
// nothing here expands. Keep the example's counts consistent when editing: milestone 1 has 2 tasks
// and ends at position 2, milestone 2 has 3 and ends at 2 + 3 = 5.
constexpr const char* ARCHITECT_META_FORMAT_TEXT = R"(## 文件格式

- `architecture`："frontend-backend-separated"、"monorepo"、"backend-only"、"frontend-only" 之一。
- `tech_stack`：按部分写技术栈，如 {"frontend": {"framework": ...}, "backend": {"framework": ...}, "database": {"type": ...}}；项目没有的部分不写。
- `structure`：{"frontend_root": "<目录>", "backend_root": "<目录>", "shared_modules": [...]}。
- `runtime_services`：项目需要的服务名，如 ["frontend", "backend", "database"]；端口由平台分配，不写端口号。
- `platforms`：交付平台，如 ["web", "api"]。
- `verification`：平台在每个任务完成后亲自运行这些命令，命令失败的任务会被退回。平台只认下面这些键，别的键（如 install、build、test）一律不认，写了等于没有验证：
  - `build_command`、`lint_command`、`test_command` 写在 `verification` 顶层，每个都是参数数组：第一个元素是程序，其余是参数，不经过 shell 直接运行，例如 ["npm", "run", "build"]、["python3", "-m", "pytest", "-q"]。需要 shell（多个步骤、`&&`、`cd`）时把 shell 作为程序：["sh", "-c", "cd frontend && npm run build"]。不要写成多条命令的列表 ["npm install", "npm run build"]：平台会去找名为 "npm install" 的程序。项目不会有的命令就不写，但至少写一个。
  - 前后端分开构建时也可以写在 `frontend` 或 `backend` 之下（只在顶层没有同名键时才用，而且每个键只运行找到的第一个）：{"workdir": "web", "build_command": "npm run build"}；`workdir` 是相对项目目录的文件夹。
  - `dev_command`：{"frontend_url": ..., "backend_url": ...}，给人看的访问地址。
- `milestones`：至少 2 个，按交付顺序排列。每个里程碑是 {"id": <整数，第一个为 1>, "name": ..., "domain": <snake_case 功能域>, "description": ..., "feature_count": <任务数>, "deadline_feature_index": <它最后一个任务在任务列表中的位置，从 1 数>, "required_features": [...], "depends_on": [<必须先通过的里程碑的 domain>], "smoke_tests": [...]}。第一个里程碑只让项目能启动（脚手架、依赖、健康检查），不含业务逻辑。冒烟测试不写端口：接口写成 {"type": "api", "endpoint": "GET /api/health"}，页面写成 {"type": "frontend", "path": "/"}。

## 示例

一个前后端分离的待办项目。按同样的格式写你自己项目的内容：

```json
{
  "architecture": "frontend-backend-separated",
  "tech_stack": {
    "frontend": {"framework": "react", "build_tool": "vite"},
    "backend": {"framework": "fastapi", "language": "python"},
    "database": {"type": "postgresql"}
  },
  "structure": {"frontend_root": "frontend", "backend_root": "backend", "shared_modules": []},
  "runtime_services": ["frontend", "backend", "database"],
  "platforms": ["web", "api"],
  "verification": {
    "build_command": ["sh", "-c", "cd frontend && npm run build"],
    "test_command": ["sh", "-c", "cd backend && python3 -m pytest -q"],
    "dev_command": {"frontend_url": "http://localhost:${FRONTEND_PORT}", "backend_url": "http://localhost:${BACKEND_PORT}"}
  },
  "milestones": [
    {"id": 1, "name": "可启动", "domain": "scaffold", "description": "前后端能启动，健康检查和首页可访问",
     "feature_count": 2, "deadline_feature_index": 2, "required_features": ["健康检查接口", "首页"], "depends_on": [],
     "smoke_tests": [{"type": "api", "endpoint": "GET /api/health"}, {"type": "frontend", "path": "/"}]},
    {"id": 2, "name": "待办管理", "domain": "todos", "description": "待办事项的新建、查看和完成",
     "feature_count": 3, "deadline_feature_index": 5, "required_features": ["待办列表", "新建待办", "完成待办"],
     "depends_on": ["scaffold"],
     "smoke_tests": [{"type": "api", "endpoint": "GET /api/todos"}, {"type": "frontend", "path": "/todos"}]}
  ]
}
```
)";

// The search resumes after the inserted text, so a replacement that contains the searched text
// does not loop: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty, since
// an empty one matches at every position.
void replace_all_in(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Looks under the project root first and then under its _internal folder. A file that exists but
// cannot be read does not end the search.
std::optional<std::string> read_architect_skill() {
  auto root = project_root();
  for (const auto& base : {root, root / "_internal"}) {
    auto path = base / ".claude" / "skills" / "dev" / "architect" / "SKILL.md";
    // With an error code, a path that cannot be examined counts as "not a file" and does not
    // throw.
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
      if (auto text = read_text_file(path)) return text;
  }
  return std::nullopt;
}

// The order of the keys is their priority. {"name": "", "title": "Login"} gives "Login", because
// null and empty values are passed over.
std::string first_non_empty(const ojson& entry, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    auto text = json_text(*it);
    if (!text.empty()) return text;
  }
  return {};
}

std::string feature_context(const fs::path& dir) {
  const SystemPath path = SystemPath::data(dir, "feature-list.json");
  // A project without a feature list is normal and gives no warning; a list that exists but cannot
  // be read or parsed is logged below.
  if (!system_files::exists(path)) return {};
  auto text = system_files::read(path);
  std::optional<ojson> list;
  if (text) list = parse_ordered_json(*text);
  if (!text || !list) {
    init_log()->warn("[ProjectInit] 读取 feature-list.json 失败: {}", path.display());
    return {};
  }
  // Valid JSON that is not an array, or an empty array, adds nothing to the message, not even the
  // heading.
  if (!list->is_array() || list->empty()) return {};
  std::string out = "已有功能需求（前 8 条）：\n";
  size_t n = std::min<size_t>(list->size(), 8);
  for (size_t i = 0; i < n; ++i) {
    const auto& entry = (*list)[i];
    std::string name = entry.is_object() ? first_non_empty(entry, {"name", "title", "feature"}) : "";
    // An entry with none of the name keys, or one that is not an object, is represented by its own
    // text, so the numbering stays in step with the list.
    if (name.empty()) name = json_text(entry, "null");
    std::string line = std::to_string(i + 1) + ". " + name;
    if (entry.is_object()) {
      auto desc = first_non_empty(entry, {"description", "desc"});
      if (!desc.empty()) line += ": " + desc;
    }
    out += line + "\n";
  }
  // build_architect_message puts a blank line between parts, so a trailing newline here would
  // widen that gap.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string product_summary(const fs::path& dir) {
  std::optional<SystemPath> first;
  for (const auto& entry : system_files::list(SystemPath::data(dir, "product/generated"))) {
    if (entry.name.ends_with(".md") && system_files::is_regular_file(entry.path)) {
      first = entry.path;  // the first in name order
      break;
    }
  }
  // Only the first match is read. If that file cannot be read, the summary is empty and no later
  // file is tried.
  if (!first) return {};
  auto text = system_files::read(*first);
  return text ? std::string(utf8_prefix(*text, 2000)) : std::string();
}

// Paths are compared as exact strings, so another spelling of the same folder, such as one with a
// trailing slash, does not match. Without a match the architect still runs, but its usage is not
// recorded.
std::optional<std::string> registered_project_id(const fs::path& dir) {
  auto projects = project_data::load_projects();
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    // value() throws on anything but an object, hence the check first; the null default then fails
    // is_string() and the entry is skipped.
    auto path = it.value().is_object() ? it.value().value("path", ojson(nullptr)) : ojson(nullptr);
    if (path.is_string() && path.get<std::string>() == dir.string()) return it.key();
  }
  return std::nullopt;
}

// One architect run; `earlier_problem`: what was wrong with the file its first run wrote.
bool run_architect(const fs::path& dir, const std::optional<std::string>& requirement, std::function<bool()> should_stop,
                   const std::optional<std::string>& earlier_problem) {
  const ProjectInitHooks& hooks = process_object<ProjectInitHooks>();
  ProjectMetaRunnerFactory factory = hooks.runner_factory;
  ArchitectUsageRecorder recorder = hooks.usage_recorder;
  // Both prompts are built outside the try block below, so an exception here reaches the handler
  // in ensure_project_meta_exists.
  auto system_prompt = build_architect_system_prompt(dir);
  auto message = build_architect_message(dir, requirement, earlier_problem);

  ArchitectRunOptions options;
  options.project_dir = dir;
  // The architect has no stage of its own and runs on the instance that serves "coding", with the
  // same fallback to the project's and the global selection.
  options.provider_instance_id = ProjectConfig(dir).get_effective_provider_instance_id("coding");
  options.project_id = registered_project_id(dir);
  options.allowed_tools = {"Read", "Write", "Glob", "Grep"};
  options.skip_permissions = true;
  // Calling an empty std::function throws, so a missing callback is replaced by one that never
  // asks to stop.
  options.should_stop = should_stop ? should_stop : [] { return false; };
  // The id and the recorder are captured by value, so the callback stays valid however long the
  // runner keeps its options.
  options.on_event = [project_id = options.project_id, recorder](const ojson& event) {
    auto type = event.is_object() ? event.value("type", ojson("")) : ojson("");
    init_log()->info("[Architect] event={} {}", json_text(type, "null"), utf8_prefix(dump_line(event), 120));
    if (project_id && recorder) {
      // Recording usage is secondary: an exception from the recorder is logged and must not break
      // off the agent's run.
      try {
        recorder(*project_id, event);
      } catch (const std::exception& e) {
        init_log()->debug("[Architect] 记录用量失败: {}", e.what());
      }
    }
  };

  try {
    // A missing factory and a factory that returns no runner end the same way, as a logged failure
    // and false.
    if (!factory) throw std::runtime_error("没有可用的 agent runner");
    auto runner = factory(options);
    if (!runner) throw std::runtime_error("没有可用的 agent runner");
    runner->run(system_prompt, message);
    // True means only that the run ended without an exception. Whether a file was written is for
    // the caller to check.
    return true;
  } catch (const std::exception& e) {
    init_log()->error("运行 architect 失败: {}", e.what());
    return false;
  }
}

}  // namespace

std::string build_architect_system_prompt(const fs::path& project_dir) {
  // absolute() and lexically_normal() work on the path alone, so the file need not exist yet. The
  // agent is given the full path because the instructions forbid relative ones.
  auto target = fs::absolute(project_meta_path(project_dir)).lexically_normal().string();
  std::string prompt;
  if (auto skill = read_architect_skill()) {
    prompt = *skill;
    // These replacements match the skill's wording exactly. If SKILL.md is reworded they change
    // nothing and report nothing, so the two must be edited together.
    replace_all_in(prompt, "使用 Write 工具创建 `.kelvory/project-meta.json`，包含：",
                "输出 JSON 内容到 `.kelvory/project-meta.json`，包含：");
    replace_all_in(prompt, "必须使用 Write 工具创建文件，路径为 `.kelvory/project-meta.json`",
                "必须将文件保存到 `.kelvory/project-meta.json`");
  } else {
    init_log()->warn("[ProjectInit] architect SKILL.md 未找到，使用最小 fallback prompt");
    prompt = "你是架构设计师，负责生成项目的架构设计文档（project-meta.json）。";
  }
  // Appended to the skill text and to the short fallback alike, so the no-questions rule, the
  // target path and the file format are present either way.
  prompt +=
      "\n\n---\n\n## 自动化任务指令\n\n"
      "- 禁止向用户提出任何问题，也不要等待任何确认。\n"
      "- 根据已提供的信息自行做出全部架构决策。\n"
      "- 本流程里没有下一步替你整理文字：你的架构方案就是一个文件。"
      "输出 JSON 内容到 `.kelvory/project-meta.json`，包含：" + std::string(ARCHITECT_META_KEYS_TEXT) + "\n"
      "- 必须将文件保存到 `.kelvory/project-meta.json`：使用 Write 工具把文件写入绝对路径：" + target + "\n"
      "- 禁止使用相对路径。\n"
      "- 这是自动化流程，没有人会回答你的问题。\n\n" +
      std::string(ARCHITECT_META_FORMAT_TEXT);
  return prompt;
}

// Puts background first and instructions last, and leaves out parts that have no content.
std::string build_architect_message(const fs::path& project_dir, const std::optional<std::string>& requirement,
                                    const std::optional<std::string>& earlier_problem) {
  auto target = fs::absolute(project_meta_path(project_dir)).lexically_normal().string();
  std::vector<std::string> parts;
  auto summary = product_summary(project_dir);
  if (!summary.empty()) parts.push_back("产品摘要：\n" + summary);
  auto context = feature_context(project_dir);
  if (!context.empty()) parts.push_back(context);
  if (requirement && !requirement->empty()) parts.push_back("额外需求说明：\n" + *requirement);
  // Set only for the rewrite run. It quotes the problem and asks for the whole file again, not for
  // a patch.
  if (earlier_problem)
    parts.push_back("**上一次写入的 project-meta.json 不能用：**\n" + *earlier_problem +
                    "\n平台只运行 verification 中的 build_command、lint_command、test_command（也可写在 frontend、"
                    "backend 之下），别的键一律不认。请按系统提示中的格式重写整个文件：" + target);
  // Added unconditionally, so the message is never empty even for a project with no documents,
  // features or requirement.
  parts.push_back(
      "**重要指令：**\n"
      "1. 不要提问，直接做出决策。\n"
      "2. 如果技术栈不明确，请根据任务描述推断；Web 应用默认 React + Node.js/FastAPI + PostgreSQL。\n"
      "3. 立即使用 Write 工具将文件写入绝对路径：" + target + "，不要使用相对路径。\n"
      "4. 这是自动化流程，没有人可以回答你的问题。");
  std::string out;
  // The separator goes before every part but the first: A, B and C become A, blank line, B, blank
  // line, C.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

bool ensure_project_meta_exists(const fs::path& project_dir, const std::optional<std::string>& requirement,
                                std::function<bool()> should_stop) {
  std::error_code ec;
  // An existing file is accepted as it stands; the check for verification commands applies only to
  // a file generated by this call.
  if (fs::exists(project_meta_path(project_dir), ec)) return true;
  init_log()->info("[ProjectInit] project-meta.json 不存在，调用 architect skill 生成");
  try {
    bool ok = run_architect(project_dir, requirement, should_stop, std::nullopt);
    // Both tests are needed, since a run can end normally without writing the file. An error while
    // looking for the file counts as absent.
    if (!ok || !fs::exists(project_meta_path(project_dir), ec)) {
      init_log()->error("[ProjectInit] architect 执行完成但文件未生成");
      return false;
    }
    init_log()->info("[ProjectInit] project-meta.json 生成成功");
    // A file whose verification names no command the stage gate runs would let every task
    // pass unchecked: the architect is asked once more, with what was wrong.
    std::optional<std::string> problem = missing_verification_commands(load_project_meta(project_dir));
    // should_stop may be empty and is tested before the call. A stop request at this point keeps
    // the first file and still returns true.
    if (!problem || (should_stop && should_stop())) return true;
    init_log()->warn("[ProjectInit] project-meta.json 没有可运行的验证命令，请 architect 重写一次: {}", *problem);
    // The result is not used: if the rewrite fails, the file from the first run may still be
    // there, and the check for its existence decides.
    run_architect(project_dir, requirement, should_stop, problem);
    // The second check only logs. There is no third run, and a file still without commands returns
    // true as long as it exists.
    if (auto still = missing_verification_commands(load_project_meta(project_dir)))
      init_log()->warn("[ProjectInit] 重写后 project-meta.json 仍没有可运行的验证命令: {}", *still);
    return fs::exists(project_meta_path(project_dir), ec);
  } catch (const std::exception& e) {
    init_log()->error("[ProjectInit] 生成 project-meta.json 失败: {}", e.what());
    return false;
  }
}

}  // namespace quorvanel
