/*
 * Collects facts about a project, has an agent write an audit report from them, and reads stored
 * reports back. generate chains gather_context, build_user_message and the runner, then writes the
 * answer into the audit folder. list_reports and read_report start from that same folder and share
 * audit_entry, so a listed report and an opened one carry the same fields. No report is cached:
 * each call goes to the files again.
 */
#include "backend/system/audit_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "backend/agents/runner_factory.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger audit_log{"audit_service"};

constexpr const char* kAuditSystemPrompt = "你是一个资深代码审计专家。请通过读取项目文件，对项目进行深度审计。";
// Compared exactly with what path::extension returns, so the dot and the lower case matter:
// "view.d.ts" has the extension ".ts" and counts.
constexpr const char* kAuditCodeSuffixes[] = {".js",  ".py",   ".ts",   ".css", ".jsx",  ".sql", ".tsx",
                                              ".vue", ".yml", ".html", ".json", ".toml", ".yaml"};
// Matched against each folder name between the project root and a file, at any depth, not just at
// the top.
constexpr const char* kAuditSkippedFolders[] = {".git", ".next", ".venv", "dist", "build", "__pycache__",
                                                "node_modules", ".kelvory"};
// The order here is the order in which the names appear in the prompt's tech stack line.
constexpr const char* kAuditStackPackages[] = {"react", "vue", "next", "vite", "express", "fastify", "tailwindcss",
                                               "typescript"};

SystemPath audit_dir_of(const fs::path& project_path) { return SystemPath::data(project_path, "audit"); }

// Answers nullopt both for a file that gave no text and for text that is no JSON; the second case
// alone is logged, since an absent file is normal for a project.
std::optional<ojson> audit_parsed(const std::optional<std::string>& text, const std::string& shown) {
  if (!text) return std::nullopt;
  std::optional<ojson> value = parse_ordered_json(*text);
  if (!value) audit_log()->debug("读取 {} 失败", shown);
  return value;
}
std::optional<ojson> audit_read_json(const fs::path& path) { return audit_parsed(read_text_file(path), path.string()); }
std::optional<ojson> audit_read_json(const SystemPath& path) {
  return audit_parsed(system_files::read(path), path.display());
}

bool audit_is_test_name(const std::string& name) {
  return (name.starts_with("test_") && name.ends_with(".py")) || name.ends_with(".test.ts") ||
         name.ends_with(".test.tsx") || name.ends_with(".spec.ts");
}

// Lines of UTF-8 text with undecodable bytes dropped, as a line splitter counts them.
int64_t audit_count_lines(const std::string& text) {
  if (text.empty()) return 0;
  // "a\nb" has one newline and an unfinished last line, so it counts 2; "a\nb\n" has two newlines
  // and also counts 2.
  int64_t lines = std::count(text.begin(), text.end(), '\n');
  if (text.back() != '\n') ++lines;
  return lines;
}

// Builds the fields that the list and the single report have in common. The caller passes the text
// it has already read, so the file is not read a second time for the summary.
ojson audit_entry(const SystemPath& file, const std::string& text) {
  const std::string name = file.name();
  const std::string id = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
  ojson created;
  // Ids made by generate are epoch seconds, so "1700000000.md" gives created_at 1700000000 without
  // touching the file. A report with another name, such as "manual.md", takes its modification
  // time, or 0 when stat fails.
  if (all_digits(id)) {
    created = std::stoll(id);
  } else {
    struct stat st{};
    created = ::stat(file.resolved().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
  }
  return {{"id", id}, {"created_at", created}, {"summary", AuditService::summary_of(text)}, {"path", file.display()}};
}

// Unlike the context files, a report that can't be read is an error, and the message carries the
// reason from the system. Invalid bytes are repaired because nlohmann's dump throws on broken
// UTF-8 by default.
std::string audit_read_report_text(const SystemPath& file) {
  int error = 0;
  std::optional<std::string> text = system_files::read(file, &error);
  if (!text) throw std::runtime_error("读取审计报告失败: " + file.display() + ": " + std::strerror(error));
  return to_valid_utf8(*text);
}

}  // namespace

std::string AuditService::summary_of(std::string_view report) {
  size_t begin = 0;
  // The bound includes size() itself: after a final newline begin equals the size, substr still
  // accepts that and yields an empty line, and the missing newline then ends the loop.
  while (begin <= report.size()) {
    size_t nl = report.find('\n', begin);
    std::string_view raw = report.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin);
    const std::string line = trim(raw);
    // Length is measured in characters, not bytes, so Chinese text is judged like Latin text. In
    // "# Report\nGood work.\nThe code is well tested." the heading is passed over, "Good work."
    // has exactly 10 characters and is too short, and the third line becomes the summary.
    if (!line.empty() && line[0] != '#' && utf8_length(line) > 10) return std::string(utf8_prefix(line, 100));
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  return "审计报告";
}

// Works from files alone and treats each source as optional: a missing or malformed one leaves its
// field at the default instead of failing the audit.
AuditContext AuditService::gather_context(const fs::path& project_path) {
  AuditContext context;
  const SystemPath data = SystemPath::data(project_path);
  context.project_meta = audit_read_json(data.child("project-meta.json"));
  // Metadata that parses but is no object is dropped, so the message falls back to its default
  // project name.
  if (context.project_meta && !context.project_meta->is_object()) context.project_meta.reset();
  context.features = ojson::array();
  // Two shapes are accepted, a bare array or an object with an array under "features". Anything
  // else leaves the empty array set above, which build_user_message relies on when it loops.
  if (std::optional<ojson> list = audit_read_json(data.child("feature-list.json"))) {
    if (list->is_array())
      context.features = *list;
    else if (list->is_object() && list->contains("features") && (*list)["features"].is_array())
      context.features = (*list)["features"];
  }

  std::error_code ec;
  fs::recursive_directory_iterator it(project_path, fs::directory_options::skip_permission_denied, ec);
  // The error_code forms keep the walk from throwing. An error in ec ends it, and the counts
  // gathered so far are kept.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // A separate error code, so that an entry whose type can't be read does not end the whole walk
    // through ec.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (audit_is_test_name(name)) context.has_tests = true;
    const std::string suffix = path.extension().string();
    if (std::find(std::begin(kAuditCodeSuffixes), std::end(kAuditCodeSuffixes), suffix) == std::end(kAuditCodeSuffixes))
      continue;
    bool skipped = false;
    // Only the part below the project root is compared. For the project /srv/build/app, the file
    // src/a.ts yields the single part "src", so the "build" above the root does not exclude it;
    // parent_path drops the file's own name.
    for (const auto& part : path.lexically_relative(project_path).parent_path())
      if (std::find(std::begin(kAuditSkippedFolders), std::end(kAuditSkippedFolders), part.string()) !=
          std::end(kAuditSkippedFolders))
        skipped = true;
    if (skipped) continue;
    // The file counts even when its text can't be read; in that case it adds no lines.
    ++context.file_count;
    if (std::optional<std::string> text = read_text_file(path))
      context.total_lines += audit_count_lines(*text);
    else
      audit_log()->debug("无法统计行数: {}", path.string());
  }

  context.has_docker = fs::exists(project_path / "docker-compose.yml", ec) || fs::exists(project_path / "Dockerfile", ec);
  context.has_readme = fs::exists(project_path / "README.md", ec);
  if (std::optional<ojson> package = audit_read_json(project_path / "package.json"); package && package->is_object()) {
    auto has = [&package](const char* key, const char* dep) {
      // Checking that the section is an object first lets a package.json with a missing or odd
      // "dependencies" value count as having no packages.
      auto it = package->find(key);
      return it != package->end() && it->is_object() && it->contains(dep);
    };
    // One push for both sections together, so a package listed in dependencies and devDependencies
    // appears once.
    for (const char* dep : kAuditStackPackages)
      if (has("dependencies", dep) || has("devDependencies", dep)) context.tech_stack.push_back(dep);
  }
  if (fs::exists(project_path / "pyproject.toml", ec) || fs::exists(project_path / "requirements.txt", ec))
    context.tech_stack.push_back("python");
  if (fs::exists(project_path / "go.mod", ec)) context.tech_stack.push_back("go");
  return context;
}

// Turns the context into the Markdown prompt without reading any file, so the same context gives
// the same text.
std::string AuditService::build_user_message(const AuditContext& context) {
  auto yes_no = [](bool flag) { return flag ? "是" : "否"; };
  std::string name = "未命名项目";
  if (context.project_meta && context.project_meta->contains("name")) name = json_text((*context.project_meta)["name"], "None");
  std::string out;
  out += "请对当前项目进行深度代码审计，按照 code-auditor skill 定义的六大维度和报告结构执行。\n\n";
  out += "## 项目基本信息\n\n";
  out += "- **项目名称**: " + name + "\n";
  out += "- **技术栈**: " + (context.tech_stack.empty() ? std::string("未检测到") : join(context.tech_stack, ", ")) + "\n";
  out += "- **文件总数**: " + std::to_string(context.file_count) + "\n";
  out += "- **代码总行数**: " + std::to_string(context.total_lines) + "\n";
  out += std::string("- **有测试**: ") + yes_no(context.has_tests) + "\n";
  out += std::string("- **有 Docker**: ") + yes_no(context.has_docker) + "\n";
  out += std::string("- **有 README**: ") + yes_no(context.has_readme) + "\n\n";
  out += "## Feature 列表\n\n";
  if (context.features.empty()) {
    out += "（无 feature 数据）";
  } else {
    size_t shown = 0;
    for (const auto& feature : context.features) {
      // The counter is compared before it grows: items 0 to 29 are written, and the 31st ends the
      // loop. This bounds the prompt for projects with long feature lists.
      if (shown++ == 30) break;
      std::string description;
      if (feature.is_object()) {
        description = text_field(feature, "description");
        // "desc" is the fallback when "description" is empty. An entry that is no object still
        // gets a line, with status "unknown" and no text.
        if (description.empty()) description = text_field(feature, "desc");
      }
      out += "  - [" + (feature.is_object() ? text_field(feature, "status", "unknown") : std::string("unknown")) + "] " +
             description + "\n";
    }
  }
  out += "\n\n";
  out += "## 任务\n\n";
  out += "请使用 Read、Grep、Glob 工具主动读取项目中的关键文件，按 skill 中定义的工作流程（项目探索 → 逐维度分析 → "
         "生成报告）执行审计，输出完整的 Markdown 审计报告。";
  return out;
}

ojson AuditService::generate(std::string_view project_id, const fs::path& project_path, RunnerEventCallback on_event) const {
  const std::string message = build_user_message(gather_context(project_path));
  // The runner is handed a callable in either case, so a caller without interest in events may
  // leave the callback out.
  if (!on_event) on_event = [](const RunnerEvent&) {};
  auto runner = get_runner(project_path, provider_instance_id_, std::move(on_event), {}, {}, "audit");
  // Reading tools only; the tools that take no tool list (Codex, Gemini) run read-only too.
  const std::string answer = runner->run(kAuditSystemPrompt, message,
                                         RunOptions{.max_turns = 30,
                                                    .allowed_tools = std::vector<std::string>{"Read", "Grep", "Glob"},
                                                    .skip_permissions = true,
                                                    .read_only = true});
  // A blank answer returns before the write, so a failed run leaves no empty report in the list.
  if (trim(answer).empty()) return {{"ok", false}, {"error", "审计报告生成失败：CLI 未返回结果"}};
  const std::string report_id = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  const SystemPath file = audit_dir_of(project_path).child(report_id + ".md");
  system_files::write(file, answer);
  audit_log()->info("项目 {} 的审计报告已生成: {}", project_id, file.display());
  return {{"ok", true}, {"report_id", report_id}, {"summary", summary_of(answer)}, {"path", file.display()}};
}

ojson AuditService::list_reports(const fs::path& project_path) {
  ojson reports = ojson::array();
  std::vector<SystemPath> files;
  for (const auto& entry : system_files::list(audit_dir_of(project_path))) {
    // A report that is a link is no report of this project's (never followed).
    if (entry.name.ends_with(".md") && entry.type == fs::file_type::regular) files.push_back(entry.path);
  }
  // Epoch second ids have the same number of digits, so rising name order is rising time order:
  // 1700000000.md comes before 1700000100.md. The reversal gives newest first as long as the
  // listing comes in rising name order.
  std::reverse(files.begin(), files.end());  // newest name first
  for (const SystemPath& file : files) reports.push_back(audit_entry(file, audit_read_report_text(file)));
  return reports;
}

ojson AuditService::read_report(const fs::path& project_path, std::string_view report_id) {
  std::string name(report_id);
  // The suffix is optional, so "1700000000" and "1700000000.md" open the same report. It is
  // removed before the check, which therefore sees the bare name.
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  // Must stay ahead of child(): the id comes from the request and becomes part of a path on the
  // next line.
  if (!is_plain_file_name(name)) throw InvalidInputError("报告 ID 不合法");
  const SystemPath file = audit_dir_of(project_path).child(name + ".md");
  // A report is a file of the audit folder itself: a link, wherever it leads, names none.
  std::error_code ec;
  // symlink_status looks at the entry itself, where status would follow the link and show its
  // target. A missing file is no link either, so it passes here and is reported as not found by
  // the next check.
  if (fs::is_symlink(fs::symlink_status(file.resolved(), ec))) throw InvalidInputError("报告 ID 不合法");
  if (!system_files::is_regular_file(file)) throw NotFoundError("审计报告不存在");
  // Read once and used for both the summary and the content, so the two agree even if the file
  // changes meanwhile.
  const std::string text = audit_read_report_text(file);
  ojson entry = audit_entry(file, text);
  entry["content"] = text;
  return entry;
}

}  // namespace quorvanel
