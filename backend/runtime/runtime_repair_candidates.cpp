#include "backend/runtime/runtime_repair_candidates.h"

#include <algorithm>
#include <stdexcept>

#include "backend/foundation/stores/issue_data.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kDescribedItems = 8;

std::string joined_items(const std::vector<std::string>& items, const std::string& sep, size_t limit) {
  return join(std::vector<std::string>(items.begin(), items.begin() + static_cast<long>(std::min(limit, items.size()))), sep);
}

}  // namespace

std::string runtime_repair_issue_code(const RuntimeRepairCandidate& c) {
  return "RUNTIME_REPAIR:" + c.runtime_kind + ":" + c.operation + ":" + c.error_category + ":" + c.raw_log_ref.value_or("");
}

std::string runtime_repair_description(const RuntimeRepairCandidate& c) {
  std::vector<std::string> lines;
  lines.push_back("运行时 " + c.runtime_kind + " " + c.operation + " 失败，已判断为需要开发修复的问题。");
  lines.push_back("");
  lines.push_back("错误类型: " + c.error_category);
  std::string root = c.source_root && !c.source_root->empty() ? *c.source_root : c.cwd && !c.cwd->empty() ? *c.cwd : "未知";
  lines.push_back("源码目录: " + root);
  lines.push_back("复现命令: " + (c.command.empty() ? std::string("未知") : join(c.command, " ")));
  lines.push_back("疑似文件: " + (c.suspected_files.empty() ? std::string("未提取到明确文件")
                                                              : joined_items(c.suspected_files, ", ", kDescribedItems)));
  lines.push_back("日志引用: " + (c.raw_log_ref && !c.raw_log_ref->empty() ? *c.raw_log_ref : std::string("无")));
  lines.push_back("");
  lines.push_back("关键证据:");
  if (c.evidence.empty()) lines.push_back("- 无");
  for (size_t i = 0; i < c.evidence.size() && i < kDescribedItems; ++i) lines.push_back("- " + c.evidence[i]);
  return join(lines, "\n");
}

std::optional<ojson> create_issue_from_runtime_repair_candidate(const fs::path& project_dir,
                                                                const RuntimeRepairCandidate& c) {
  const std::string code = runtime_repair_issue_code(c);
  ojson context = {{"trigger", "runtime_failure_analysis"},
                   {"runtime_kind", c.runtime_kind},
                   {"operation", c.operation},
                   {"error_category", c.error_category},
                   {"source_root", json_or_null<ojson>(c.source_root)},
                   {"cwd", json_or_null<ojson>(c.cwd)},
                   {"exit_code", json_or_null<ojson>(c.exit_code)},
                   {"raw_log_ref", json_or_null<ojson>(c.raw_log_ref)},
                   {"suspected_files", c.suspected_files},
                   {"evidence", c.evidence},
                   {"issue_code", code}};
  ojson item = {{"source", "runtime_repair"},
                {"category", "runtime"},
                {"severity", "error"},
                {"title", "运行时构建失败需修复: " + c.error_category},
                {"description", runtime_repair_description(c)},
                {"fix_suggestion", c.suggested_prompt},
                {"status", "analyzed"},
                {"issue_code", code},
                {"context", context}};
  ojson created = create_issues_batch(project_dir, ojson::array({item}));
  if (!created.is_array() || created.empty()) return std::nullopt;
  return created.front();
}

ojson enqueue_runtime_repair_candidate(const fs::path& project_dir, const RuntimeRepairCandidate& c) {
  std::optional<ojson> issue = create_issue_from_runtime_repair_candidate(project_dir, c);
  if (!issue) {
    const std::string code = runtime_repair_issue_code(c);
    for (const auto& record : list_issues(project_dir, std::string("runtime_repair"))) {
      std::string stored = text_field(record, "issue_code");
      if (stored.empty() && record.contains("context")) stored = text_field(record["context"], "issue_code");
      if (stored == code) {
        issue = record;
        break;
      }
    }
  }
  if (!issue) throw std::runtime_error("未能创建或定位 runtime repair issue");
  ojson route = route_issue_fix(project_dir, {text_field(*issue, "id")});
  return {{"issue", *issue}, {"route", route}};
}

std::string runtime_repair_log_line(const ojson& enqueued) {
  std::string line = "[repair] 已进入开发修复: Issue";
  const std::string id = enqueued.contains("issue") ? text_field(enqueued["issue"], "id") : "";
  if (!id.empty()) line += " " + id;
  std::string task;
  if (enqueued.contains("route") && enqueued["route"].is_object() && enqueued["route"].contains("execute_now"))
    task = text_field(enqueued["route"]["execute_now"], "task_id");
  if (!task.empty()) line += "，任务 " + task;
  return line;
}

}  // namespace quorvanel
