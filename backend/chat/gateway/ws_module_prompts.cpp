/*
 * Builds the system prompts of the product, assistant, issue and testing chats. The assistant and
 * testing prompts join a fixed text with sections about the project, each a list of lines that
 * starts with an empty one, so that a blank line separates it from the text before; an empty list
 * leaves the section out. The data sections look at the project's files on each call, so a prompt
 * shows the state at the moment it was built. Trouble with those files is logged and costs a
 * section or its details, not the whole prompt. Every builder ends in _maybe_append_plan_prompt.
 */
#include "backend/chat/gateway/ws_module_prompts.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/projects/plan_prompt_mixin.h"
#include "backend/product/product_agent_runner.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

const NamedLogger module_prompts_log{"ws_module_prompts"};

// Puts newlines between the lines but none at the end, so the plan prompt can add its own
// separator. {"a", "", "b"} becomes "a", a blank line and "b".
std::string join_prompt_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// A place that leads out of the project is, for a prompt, not there.
bool prompt_sees(const SystemPath& place, bool (*test)(const SystemPath&)) {
  // Since exceptions end here as false, the sections can test places outside any try block of
  // their own.
  try {
    return test(place);
  } catch (const std::exception& e) {
    module_prompts_log()->warn("项目数据不可用: {}: {}", place.display(), e.what());
    return false;
  }
}

bool prompt_path_exists(const SystemPath& place) { return prompt_sees(place, system_files::exists); }
bool prompt_is_dir(const SystemPath& place) { return prompt_sees(place, system_files::is_directory); }

// The rule both the assistant and the testing chat follow for long answers.
constexpr std::string_view kLongContentRule =
    "## 长内容规则\n"
    "- 不要在聊天中直接输出很长的文档、大段代码或完整文件内容\n"
    "- 长内容请使用 Write 工具写入文件，在聊天中只给出不超过 500 字的摘要和文件路径\n"
    "- 1000 字以内的简短问题直接回答即可";

// Ends with a blank line because kLongContentRule is appended to it directly; without that, the
// rule's heading would follow the last list item with no gap. kTestingPrompt ends the same way.
constexpr std::string_view kAssistantPrompt =
    "你是 Quorvanel 的项目助手，帮助用户了解和使用当前项目。\n"
    "\n"
    "## 你的职责\n"
    "1. 回答关于项目的问题：如何运行项目、项目的主要功能、使用的技术栈等\n"
    "2. 帮助用户解决项目中遇到的问题\n"
    "3. 提供使用建议和最佳实践\n"
    "4. 分析项目的代码和结构\n"
    "\n"
    "## 可用工具\n"
    "- Read：读取项目文件的内容\n"
    "- Grep：在项目中搜索代码和文本\n"
    "- Glob：按模式查找项目中的文件\n"
    "- Bash：执行命令查看项目状态（如目录结构、依赖、运行方式）\n"
    "\n"
    "## 回答规则\n"
    "- 基于项目的真实内容回答，不要臆测\n"
    "- 不确定时先用工具查看项目文件，再回答\n"
    "- 回答清晰、简洁\n"
    "- 需要时给出代码示例或命令示例\n"
    "\n";

// Used without further sections, so it ends without a newline; a plan prompt brings its own blank
// line.
constexpr std::string_view kIssuePrompt =
    "你是 Quorvanel 的问题管理助手，帮助用户分析和处理项目中的问题（Issue/Bug）。\n"
    "\n"
    "## 你的职责\n"
    "1. 分析问题的根本原因和影响范围\n"
    "2. 提出修复方案，并说明如何验证修复效果\n"
    "3. 用户可以在当前对话窗口中继续追问、补充信息，或确认如何执行修复\n"
    "\n"
    "## 执行规则\n"
    "- 修复必须进入受控执行，由 Harness/StageGate 负责执行与验收，不要在对话中直接宣布问题已修复\n"
    "- 基于问题描述、项目代码和项目上下文回答，不确定时先查看相关文件\n"
    "- 用户可以在同一窗口中新建、切换、重命名或删除对话\n"
    "- 你的分析不是最终修复结果；问题的最终状态由 Harness 的验收和用户的验证决定";

constexpr std::string_view kTestingPrompt =
    "你是 Quorvanel 的测试管理助手，帮助用户管理和改进项目的测试。\n"
    "\n"
    "## 你的职责\n"
    "1. 编写和管理测试用例\n"
    "2. 分析测试结果，定位失败原因\n"
    "3. 提供单元测试、集成测试和端到端测试的建议\n"
    "4. 帮助提高测试覆盖率\n"
    "5. 分析代码变更对测试的影响\n"
    "\n"
    "## 可用工具\n"
    "- Read：读取测试文件和源代码\n"
    "- Write：创建新的测试文件\n"
    "- Edit：修改已有的测试文件\n"
    "- Bash：运行测试命令\n"
    "- Grep：搜索测试用例和代码\n"
    "- Glob：按模式查找测试文件\n"
    "\n"
    "## 回答规则\n"
    "- 遵循项目实际使用的测试框架和已有的测试风格\n"
    "- 给出可以直接运行的测试代码\n"
    "\n";

std::vector<std::string> project_path_section(const fs::path& project_dir) {
  return {"", "## 项目路径", "项目根目录: `" + project_dir.string() + "`"};
}

// Lists only what is really there, so that the prompt does not send the agent to files it cannot
// open.
std::vector<std::string> project_data_section(const fs::path& project_dir) {
  const SystemPath meta = SystemPath::data(project_dir);
  if (!prompt_is_dir(meta)) return {};
  struct Entry {
    std::string_view name;
    bool folder;
    std::string_view description;
  };
  static constexpr Entry kEntries[] = {
      {"project-meta.json", false, "项目元信息"}, {"feature-list.json", false, "功能列表"},
      {"uat", true, "验收测试数据"},             {"testing", true, "测试运行数据"},
      {"docs", true, "项目文档"},
  };
  std::vector<std::string> lines;
  for (const Entry& entry : kEntries) {
    const SystemPath path = meta.child(entry.name);
    // The kind must match as well: a plain file named "docs" is not listed as a folder.
    if (entry.folder ? !prompt_is_dir(path) : !prompt_path_exists(path)) continue;
    lines.push_back("- `" + path.display() + (entry.folder ? "/" : "") + "` — " + std::string(entry.description));
  }
  if (lines.empty()) return {};
  // The heading is added last, once at least one entry is known to exist. With only
  // feature-list.json and docs present, the result is an empty line, the heading and two entries.
  lines.insert(lines.begin(), {"", "## 项目数据文件"});
  return lines;
}

// A JSON value as the summary shows it; `fallback` when it is missing or null.
std::string run_value(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string(fallback);
  return json_text(*it);
}

std::vector<std::string> latest_run_lines(const nlohmann::json& runs, const std::string& file) {
  // The last element is taken as the latest run; timestamps are not compared, so the order in the
  // file matters. The list must not be empty, which test_runs_section checks before the call.
  const nlohmann::json& latest = runs.back();
  if (!latest.is_object()) throw std::runtime_error("the latest run is not an object");
  const auto summary_it = latest.find("summary");
  // A missing summary, or one that is not an object, becomes an empty object, so the four counts
  // below show 0 and the run is still described.
  const nlohmann::json summary =
      summary_it != latest.end() && summary_it->is_object() ? *summary_it : nlohmann::json::object();
  std::vector<std::string> lines{
      "文件路径: `" + file + "`",
      "共 " + std::to_string(runs.size()) + " 次运行记录",
      "",
      "最近一次运行 (" + run_value(latest, "timestamp", "未知") + "):",
      "- 框架: " + run_value(latest, "framework", "未知"),
      "- 总计: " + run_value(summary, "total", "0") + ", 通过: " + run_value(summary, "passed", "0") +
          ", 失败: " + run_value(summary, "failed", "0") + ", 跳过: " + run_value(summary, "skipped", "0"),
      "- 耗时: " + run_value(latest, "duration", "未知"),
  };
  const auto tests = latest.find("tests");
  if (tests == latest.end() || !tests->is_array()) return lines;
  std::vector<std::string> failed;
  size_t failed_count = 0;
  for (const auto& test : *tests) {
    if (!test.is_object() || text_field(test, "status") != "failed") continue;
    // Counts only failed tests and stops at the first one over the limit, so at most
    // TESTING_PROMPT_FAILED_TESTS are listed. The total above comes from the summary and can be
    // higher than the number listed.
    if (++failed_count > TESTING_PROMPT_FAILED_TESTS) break;
    const std::string error = text_field(test, "error");
    // The cut is made in characters, so a long message in Chinese is not split inside a character.
    failed.push_back("- " + run_value(test, "name", "未知") + ": " +
                     std::string(utf8_prefix(error, TESTING_PROMPT_ERROR_CHARS)));
  }
  if (failed.empty()) return lines;
  lines.push_back("失败的测试:");
  lines.insert(lines.end(), failed.begin(), failed.end());
  return lines;
}

std::vector<std::string> test_runs_section(const fs::path& project_dir) {
  const SystemPath file = SystemPath::data(project_dir, "testing/test-runs.json");
  // The blank line and the heading stay in every outcome, including a failed read; the catch block
  // relies on there being exactly these two.
  std::vector<std::string> lines{"", "## 测试运行结果"};
  if (!prompt_path_exists(file)) {
    lines.push_back("暂无测试运行记录。");
    return lines;
  }
  const std::string shown = file.display();
  try {
    bool truncated = false;
    int error = 0;
    const auto text = system_files::read_prefix(file, kMaxTestRunsFileBytes, &truncated, &error);
    // The checks in this block throw so that an unreadable, oversized or malformed file takes one
    // common way out: a log line and a hint to open the file with a tool.
    if (!text) throw std::runtime_error("read failed, errno " + std::to_string(error));
    // A file cut at the limit is refused outright, since the beginning of a JSON document cannot
    // be parsed on its own.
    if (truncated) throw std::runtime_error("larger than " + std::to_string(kMaxTestRunsFileBytes) + " bytes");
    // Invalid bytes are replaced first, so a stray byte in a test's output reaches neither the
    // parser nor the prompt.
    const nlohmann::json data = parse_json_or_throw(to_valid_utf8(*text));
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    const auto runs = data.find("runs");
    // A missing, null or empty list is a normal state without runs; any other value that is not a
    // list is an error. This test has to come before latest_run_lines, which reads the last
    // element.
    if (runs == data.end() || runs->is_null() || (runs->is_array() && runs->empty())) {
      lines.push_back("文件路径: `" + shown + "`");
      lines.push_back("暂无运行记录。");
      return lines;
    }
    if (!runs->is_array()) throw std::runtime_error("runs is not a list");
    const auto run_lines = latest_run_lines(*runs, shown);
    lines.insert(lines.end(), run_lines.begin(), run_lines.end());
  } catch (const std::exception& e) {
    module_prompts_log()->warn("读取测试运行记录失败: {}: {}", shown, e.what());
    // Back to the blank line and the heading, dropping whatever else was added before the failure.
    lines.resize(2);
    lines.push_back("文件路径: `" + shown + "`（读取失败，请用 Read 工具查看）");
  }
  return lines;
}

std::vector<std::string> test_reports_section(const fs::path& project_dir) {
  const SystemPath folder = SystemPath::data(project_dir, "testing/reports");
  if (!prompt_is_dir(folder)) return {};
  std::optional<SystemPath> newest;
  fs::file_time_type newest_time{};
  try {
    for (const auto& entry : system_files::list(folder)) {
      // A file named just ".md" is not taken for a report, and neither is a folder whose name ends
      // in .md.
      if (!entry.name.ends_with(".md") || entry.name == ".md" || entry.type != fs::file_type::regular) continue;
      const auto time = system_files::last_write_time(entry.path);
      if (!time) continue;
      // The first candidate is accepted without comparing times: a default file_time_type is the
      // clock's epoch, not its smallest value, and real file times may lie before it. On equal
      // times the one listed first stays.
      if (!newest || *time > newest_time) {
        newest = entry.path;
        newest_time = *time;
      }
    }
  } catch (const std::exception& e) {
    module_prompts_log()->warn("读取测试报告目录失败: {}: {}", folder.display(), e.what());
    // A listing that fails halfway drops the section, even if a report was already found, because
    // a newer one might not have been seen yet.
    return {};
  }
  if (!newest) return {};
  return {"", "## 测试报告", "报告目录: `" + folder.display() + "`",
          "最新报告: `" + newest->display() + "`（需要时用 Read 工具查看详情）"};
}

void append_lines(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

}  // namespace

const std::array<std::string_view, 2>& _project_mcp_tools() { return PRODUCT_PROJECT_MCP_TOOLS; }

// Without a plan the prompt is returned unchanged; with one, a blank line separates the two texts.
std::string _maybe_append_plan_prompt(std::string prompt, bool include_plan, const fs::path& project_dir) {
  if (!include_plan) return prompt;
  return prompt + "\n\n" + build_plan_mode_prompt(project_dir);
}

std::string build_product_system_prompt(const fs::path& project_dir, bool include_plan) {
  return _maybe_append_plan_prompt(product_management_system_prompt(project_dir), include_plan, project_dir);
}

std::string build_assistant_system_prompt(const fs::path& project_dir, bool include_plan) {
  std::vector<std::string> lines{std::string(kAssistantPrompt) + std::string(kLongContentRule)};
  append_lines(lines, project_path_section(project_dir));
  append_lines(lines, project_data_section(project_dir));
  return _maybe_append_plan_prompt(join_prompt_lines(lines), include_plan, project_dir);
}

// The project folder matters only for the plan part here; the issue text itself is the same for
// all projects.
std::string build_issue_system_prompt(const fs::path& project_dir, bool include_plan) {
  return _maybe_append_plan_prompt(std::string(kIssuePrompt), include_plan, project_dir);
}

std::string build_testing_system_prompt(const fs::path& project_dir, bool include_plan) {
  // The fixed text goes in as one element with its own line breaks; join_prompt_lines only adds
  // the break before the next section.
  std::vector<std::string> lines{std::string(kTestingPrompt) + std::string(kLongContentRule)};
  append_lines(lines, project_path_section(project_dir));
  append_lines(lines, test_runs_section(project_dir));
  append_lines(lines, test_reports_section(project_dir));
  return _maybe_append_plan_prompt(join_prompt_lines(lines), include_plan, project_dir);
}

}  // namespace quorvanel
