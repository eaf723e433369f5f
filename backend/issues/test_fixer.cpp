/*
 * Matches failure text against fixed substrings to build an analysis, then stores that analysis as
 * a new task in the project's feature list. The batch entry point takes each object in the given
 * array, analyses it, and passes the result straight to the task writer, so a task's description
 * and numeric priority both derive from the analysis fields. Id selection and appending happen
 * together inside the list's modify callback. Nothing is kept between calls apart from one
 * compiled pattern.
 */
#include "backend/issues/test_fixer.h"

#include <algorithm>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_import_error(std::string_view error) { return has(error, "ImportError") || has(error, "ModuleNotFoundError"); }

std::string generic_cause(std::string_view error) {
  return "测试失败: " + std::string(utf8_prefix(error, 100));
}

// The first match wins, so the order of the tests is part of the result: text holding both
// "AssertionError" and "KeyError" is reported as an assertion failure. Matching is case-sensitive
// except for the timeout test, where "Timeout 30000ms exceeded" matches through the lowered copy.
// Text that matches nothing falls back to a cause quoting the start of the error.
std::string root_cause_of(std::string_view error) {
  if (has(error, "AssertionError")) return "断言失败，实际结果与预期不符";
  if (has(error, "AttributeError")) return "属性或方法不存在";
  if (has(error, "TypeError")) return "类型错误，参数类型不匹配";
  if (has(error, "ValueError")) return "值错误，参数值不合法";
  if (is_import_error(error)) return "模块导入失败，依赖缺失";
  if (has(error, "KeyError")) return "字典键不存在";
  if (has(error, "IndexError")) return "列表索引越界";
  if (has(error, "TimeoutError") || has(utf8_lower(error), "timeout")) return "操作超时";
  return generic_cause(error);
}

std::string suggestion_of(std::string_view error) {
  if (has(error, "AssertionError")) return "1. 检查测试的预期值是否正确\n2. 验证被测试代码的实现逻辑\n3. 确认测试数据是否符合预期";
  if (has(error, "AttributeError")) return "1. 检查对象是否正确初始化\n2. 确认属性或方法名称拼写正确\n3. 验证对象类型是否符合预期";
  if (is_import_error(error)) return "1. 检查依赖是否已安装\n2. 确认模块路径是否正确\n3. 验证 Python 环境配置";
  if (has(error, "TypeError")) return "1. 检查函数参数类型\n2. 确认参数数量是否正确\n3. 验证返回值类型";
  return "1. 查看完整的错误堆栈\n2. 检查相关代码逻辑\n3. 验证测试环境配置";
}

// The words match as substrings of the lowered text, so "CRITICAL" and "critically" both give
// high. Import errors are high as well; the rest is medium.
std::string priority_of(std::string_view error) {
  const std::string lower = utf8_lower(error);
  for (const char* word : {"crash", "fatal", "critical", "security"})
    if (has(lower, word)) return "high";
  return is_import_error(error) ? "high" : "medium";
}

// The test file goes in first so that it survives the cut to five. Absolute paths are skipped and
// repeats dropped, in order of first appearance: test file "tests/a.py" with trace files
// "/usr/lib/x.py", "src/b.py", "src/b.py" gives ["tests/a.py", "src/b.py"].
ojson affected_files_of(std::string_view stack_trace, std::string_view test_file) {
  static const Pattern file_pattern(R"re(File "([^"]+\.py)")re");
  std::vector<std::string> files;
  if (!test_file.empty()) files.emplace_back(test_file);
  for (const auto& match : file_pattern.find_all(stack_trace)) {
    const std::string& path = match[1];
    if (path.empty() || path[0] == '/') continue;
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  if (files.size() > 5) files.resize(5);
  return ojson(files);
}

// Ids may be stored as numbers or as digit strings. Anything else, such as "task-7" or a missing
// id, counts as 0 and so never raises the maximum.
int64_t numeric_id(const ojson& task) {
  auto it = task.find("id");
  if (it == task.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    // At most 18 digits pass, which always fit in int64_t, so stoll cannot throw out_of_range
    // here.
    if (!text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), ::isdigit)) return std::stoll(text);
  }
  return 0;
}

std::string fix_description(std::string_view test_name, const ojson& analysis) {
  std::string text = "修复测试失败: " + std::string(test_name) + "\n\n**根本原因**: " + text_field(analysis, "root_cause") +
                     "\n\n**受影响文件**:\n";
  if (auto it = analysis.find("affected_files"); it != analysis.end() && it->is_array())
    for (const auto& file : *it) text += "- " + json_text(file) + "\n";
  text += "\n**修复建议**:\n" + text_field(analysis, "fix_suggestion") + "\n";
  return text;
}

}  // namespace

ojson analyze_test_failure(const fs::path&, std::string_view, std::string_view error, std::string_view stack_trace,
                           std::string_view test_file) {
  ojson analysis = ojson::object();
  analysis["root_cause"] = root_cause_of(error);
  analysis["affected_files"] = affected_files_of(stack_trace, test_file);
  analysis["fix_suggestion"] = suggestion_of(error);
  analysis["priority"] = priority_of(error);
  return analysis;
}

ojson create_fix_feature(const fs::path& project_dir, std::string_view test_name, const ojson& analysis) {
  ojson task;
  task_lists::modify_list(project_dir, task_lists::TaskList::feature, [&](ojson& tasks) {
    // The scan has to stay inside the callback: with the id chosen before the lock is taken, two
    // callers could pick the same one. Ids 3, "7" and "x" give 8; an empty list gives 1.
    int64_t largest = 0;
    for (const auto& entry : tasks) largest = std::max(largest, numeric_id(entry));
    task = ojson::object();
    task["id"] = largest + 1;
    task["description"] = fix_description(test_name, analysis);
    task["passes"] = false;
    task["priority"] = text_field(analysis, "priority") == "high" ? 1 : 2;
    task["status"] = "pending";
    task["type"] = "bug_fix";
    task["related_test"] = std::string(test_name);
    task["ai_analysis"] = analysis;
    // Pushes a copy, because the captured task is also the return value.
    tasks.push_back(task);
    return true;
  });
  return task;
}

ojson auto_fix_failed_tests(std::string_view project_id, const fs::path& project_dir, const ojson& failed_tests) {
  ojson features = ojson::array();
  for (const auto& test : failed_tests) {
    if (!test.is_object()) continue;
    const std::string name = text_field(test, "name");
    ojson analysis = analyze_test_failure(project_dir, name, text_field(test, "error"), text_field(test, "stack_trace"),
                                          text_field(test, "file"));
    features.push_back(create_fix_feature(project_dir, name, analysis));
  }
  get_logger("test_fixer")->info("为项目 {} 创建了 {} 个修复任务", project_id, features.size());
  ojson result = ojson::object();
  result["success"] = true;
  // The count must be read before the array is moved into the result.
  result["features_created"] = features.size();
  result["features"] = std::move(features);
  return result;
}

}  // namespace quorvanel
