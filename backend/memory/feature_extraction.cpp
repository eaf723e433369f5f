/*
 * Decides whether an accepted task is worth a long-term memory entry, builds the prompts for it
 * and asks a model backend. The analysis goes from tool calls to changed files, then to tags and a
 * candidate type, and stops at the first reason against extraction. The extraction step takes
 * files and tags from its request, derives the type again from them, and may make a second call
 * for high-value changes. Classification is substring matching on lower-cased text against the
 * constant tables, so their entries have to be lower case.
 */
#include "backend/memory/feature_extraction.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/project_config.h"
#include "backend/memory/extraction_backends.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_extraction {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger feature_extraction_log{"memory_extraction.feature"};

// Looked for in the task description only, and ignored when a shared file was changed.
constexpr std::array<std::string_view, 11> kLowValueKeywords = {"文案", "样式", "css", "颜色", "间距", "按钮",
                                                                "icon", "图标", "copy", "文档", "readme"};
// One hit in the description or summary makes the task a "gotcha", ahead of the other two types.
constexpr std::array<std::string_view, 9> kGotchaKeywords = {"修复", "fix", "bug", "踩坑", "报错", "故障", "回退", "locked", "冲突"};
constexpr std::array<std::string_view, 7> kConventionKeywords = {"统一", "规范", "约定", "命名", "返回结构", "前缀", "格式"};
// An entry with a leading slash needs something before it in the path: "/api/" is found in
// "backend/api/user.py" but not in "api/user.py".
constexpr std::array<std::string_view, 16> kSharedPathHints = {
    "package.json", "pyproject.toml", "requirements.txt", "docker-compose", "vite.config", "tailwind.config",
    ".env",         "/api/",          "/routes/",         "/router",        "/auth",       "/schema",
    "/migrations",  "/config",        "/providers/",      "/components/ui/"};
// These don't make a path shared by themselves; they only count towards forcing, next to a hit in
// kSharedPathHints. "src/common/config/load.ts" has both, through "/common/" and "/config".
constexpr std::array<std::string_view, 8> kHighValueSharedPathHints = {"/common/", "/guards/", "/interceptors/",
                                                                       "/decorators/", "/dto/", "/middleware/",
                                                                       "/pipes/", "/shared/"};

struct KeywordTag {
  std::string_view tag;
  std::vector<std::string_view> keywords;
};
// Built once on first use. The order of the entries is the order in which tags appear in the
// result, and so in the prompt.
const std::vector<KeywordTag>& keyword_tags() {
  static const std::vector<KeywordTag> tags = {
      {"auth", {"auth", "login", "jwt", "token", "oauth", "认证", "权限", "refresh token"}},
      {"api", {"api", "endpoint", "controller", "/api/", "接口", "路由"}},
      {"database", {"sqlite", "postgres", "mysql", "schema", "migration", "sqlalchemy", "数据库", "并发写", "wal"}},
      {"frontend", {"react", "vue", "frontend", "组件", "页面", "表单", "前端"}},
      {"backend", {"fastapi", "backend", "服务", "后端"}},
      {"testing", {"test", "pytest", "playwright", "vitest", "jest", "测试", "验收", "smoke"}},
      {"build", {"build", "vite", "webpack", "lint", "编译", "构建"}},
      {"deployment", {"docker", "compose", "deploy", "deployment", "容器", "部署", "runtime"}},
      {"config", {"env", "配置", "settings", "config", ".env"}},
      {"pagination", {"pagination", "page_size", "分页"}},
      {"forms", {"form", "zod", "表单", "校验"}},
  };
  return tags;
}

// Tells the model to leave metadata out, because the backend adds source, date, risk and
// confidence when it turns the reply into canonical entries.
constexpr std::string_view kMarkdownOutputFormat =
    "\n每条记忆格式如下（严格遵守）：\n\n## [类型标签] 标题\n正文 1-3 句，描述具体决策或模式。\n> Why: 为什么这么做（1 句）\n\n"
    "类型标签可选：架构决策、工程约定、已验证的坑。\n不要输出里程碑总结、功能流水账或 source 元数据；系统会统一补齐元数据。\n";

// The text must already be lower case. The search is bytewise, which also works for the Chinese
// keywords, since a valid UTF-8 needle can't match in the middle of a character of valid text.
template <size_t N>
bool contains_any(std::string_view lower_text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return lower_text.find(n) != std::string_view::npos; });
}

std::string normalize_changed_path(std::string_view raw) {
  std::string path = trim(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t at = path.find('/', from);
    parts.push_back(path.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  // A leading slash yields an empty first part that counts: "/a/b/c.py" has four parts and stays
  // as it is.
  if (parts.size() <= 4) return path;
  return join(std::vector<std::string>(parts.end() - 4, parts.end()), "/");
}

// Both conditions must hold, and "passes" must be a real JSON boolean: 1 or "true" is not
// accepted. The type checks come before get(), which would throw on another type.
bool task_is_accepted(const nlohmann::json& task) {
  if (!task.is_object()) return false;
  auto passes = task.find("passes");
  auto status = task.find("status");
  return passes != task.end() && passes->is_boolean() && passes->get<bool>() && status != task.end() &&
         status->is_string() && status->get<std::string>() == "completed";
}

std::string joined_lower_files(const std::vector<std::string>& files) { return to_lower(join(files, " ")); }

// Searches description, category, summary, paths and steps together, so a keyword in any one of
// them sets its tag.
std::vector<std::string> extract_tags(const nlohmann::json& task, std::string_view summary,
                                      const std::vector<std::string>& files) {
  std::vector<std::string> pieces{compact_text_at(task, "description"), compact_text_at(task, "category"),
                                  std::string(summary), join(files, " ")};
  // The contains check must stay before the indexing: operator[] on a const JSON object requires
  // that the key exists.
  if (task.is_object() && task.contains("steps") && task["steps"].is_array()) {
    for (const auto& step : task["steps"])
      pieces.push_back(step.is_string() ? step.get<std::string>()
                                        : dump_compact(step));
  }
  const std::string blob = to_lower(collapse_whitespace(join(pieces, " ")));
  const std::string file_text = joined_lower_files(files);
  std::vector<std::string> tags;
  auto add = [&](std::string_view tag) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
  };
  for (const auto& entry : keyword_tags()) {
    for (std::string_view k : entry.keywords) {
      if (blob.find(k) != std::string::npos || file_text.find(k) != std::string::npos) {
        add(entry.tag);
        // One keyword is enough for a tag; the remaining ones of this entry can't change the
        // result.
        break;
      }
    }
  }
  for (const auto& f : files) {
    if (f.rfind("frontend/", 0) == 0) add("frontend");
    if (f.rfind("backend/", 0) == 0) add("backend");
  }
  return tags;
}

// The order of the checks sets the priority. A task described as "fix login" also gets the "auth"
// tag, yet returns "gotcha" because that check comes first. With no match the answer is nullopt,
// which the analysis takes as nothing reusable.
std::optional<std::string> determine_type(const nlohmann::json& task, std::string_view summary,
                                          const std::vector<std::string>& files, const std::vector<std::string>& tags) {
  const std::string text = to_lower(compact_text_at(task, "description") + " " + std::string(summary));
  // A non-blank issue_id is enough by itself, whatever the text says.
  if (contains_any(text, kGotchaKeywords) || !trim(compact_text_at(task, "issue_id")).empty()) return "gotcha";
  auto has_tag = [&](std::string_view t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
  // Tags such as "frontend", "testing" or "forms" are left out: alone they don't show a pattern
  // worth keeping, and the task falls through to the convention check.
  if (is_shared_surface(files) || has_tag("auth") || has_tag("database") || has_tag("api") || has_tag("deployment") ||
      has_tag("build") || has_tag("config"))
    return "architecture_pattern";
  if (contains_any(text, kConventionKeywords)) return "engineering_convention";
  return std::nullopt;
}

}  // namespace

oj CandidateAnalysis::to_json() const {
  oj out{{"should_extract", should_extract}, {"reason", reason}, {"changed_files", changed_files}, {"tags", tags}};
  // Added separately so that a missing type appears as null instead of the key being absent.
  out["candidate_type"] = json_or_null<oj>(candidate_type);
  return out;
}

// Returns paths in the order first seen. Duplicates are compared after normalizing, so two files
// whose last four parts agree count as one.
std::vector<std::string> collect_changed_files(const nlohmann::json& tool_calls) {
  static const std::set<std::string> kFileTools = {"edit", "write", "create", "replace", "multiedit"};
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    std::string path = normalize_changed_path(raw);
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (!tool_calls.is_array()) return out;
  for (const auto& call : tool_calls) {
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) continue;
    // Tool names are compared in lower case, so "MultiEdit" and "multiedit" both count; calls of
    // other tools are skipped even if they carry a path.
    if (!kFileTools.count(to_lower(call["name"].get<std::string>()))) continue;
    auto input = call.find("input");
    if (input == call.end()) continue;
    if (input->is_string()) {
      const std::string text = trim(input->get<std::string>());
      // A plain string input is taken as the path itself. One that starts with a brace looks like
      // serialized JSON and is ignored, not parsed.
      if (!text.empty() && text[0] != '{') add(text);
      continue;
    }
    if (!input->is_object()) continue;
    // Every key that is present is read, not just the first; add() removes repeats.
    for (const char* key : {"file_path", "path", "filePath"}) {
      auto v = input->find(key);
      if (v != input->end() && v->is_string() && !trim(v->get<std::string>()).empty()) add(v->get<std::string>());
    }
    for (const char* key : {"files", "file_paths"}) {
      auto list = input->find(key);
      if (list == input->end() || !list->is_array()) continue;
      for (const auto& v : *list)
        if (v.is_string() && !trim(v.get<std::string>()).empty()) add(v.get<std::string>());
    }
  }
  return out;
}

bool is_shared_surface(const std::vector<std::string>& changed_files) {
  return std::any_of(changed_files.begin(), changed_files.end(),
                     [](const std::string& f) { return contains_any(to_lower(f), kSharedPathHints); });
}

// Each early return leaves the later fields at their defaults: an unaccepted task has no changed
// files in its result, and a low-value one has files but no tags.
CandidateAnalysis analyze_extraction_candidate(const nlohmann::json& task, std::string_view summary,
                                               const nlohmann::json& tool_calls) {
  CandidateAnalysis a;
  if (!task_is_accepted(task)) {
    a.reason = "feature_not_completed";
    return a;
  }
  a.changed_files = collect_changed_files(tool_calls);
  const bool shared = is_shared_surface(a.changed_files);
  // A shared file overrides the low-value words. "调整按钮样式" is rejected when only
  // "src/pages/home.tsx" changed, but goes on when "src/components/ui/button.tsx" did.
  if (!shared && contains_any(to_lower(compact_text_at(task, "description")), kLowValueKeywords)) {
    a.reason = "low_value_feature";
    return a;
  }
  a.tags = extract_tags(task, summary, a.changed_files);
  a.candidate_type = determine_type(task, summary, a.changed_files, a.tags);
  if (!a.candidate_type) {
    a.reason = "no_reusable_pattern_detected";
    return a;
  }
  a.should_extract = true;
  a.reason = "eligible";
  return a;
}

// Picks the changes for which an empty answer is doubted: the prompts become stricter and
// extract_patterns_md may ask a second time.
bool should_force_extract_memory(const std::optional<std::string>& candidate_type,
                                 const std::vector<std::string>& changed_files, const std::vector<std::string>& tags,
                                 bool shared_surface) {
  // An empty optional compares unequal to the text, so a task without a type is never forced.
  if (candidate_type != "architecture_pattern") return false;
  auto has_tag = [&](std::string_view t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
  const bool high_value = std::any_of(changed_files.begin(), changed_files.end(), [](const std::string& f) {
    return contains_any(to_lower(f), kHighValueSharedPathHints);
  });
  // The "auth" tag suffices alone, while "api" needs a shared file too. Without either tag, the
  // paths must hit both hint tables.
  return (shared_surface && high_value) || has_tag("auth") || (has_tag("api") && shared_surface);
}

// Asks for an empty reply when nothing is worth keeping; the backends treat that as an answer, not
// a failure. The limit of 2 entries matches what they keep of a reply.
std::string memory_extraction_system_prompt(bool forced) {
  std::string prompt =
      "你负责从已完成的开发任务中提取可长期复用的项目记忆，并只用纯 Markdown 回答。只有三类内容值得记录：架构决策（包括技术选型）、"
      "工程约定、已验证的坑及其修复模式；功能流水账、临时调试步骤、一次性的实现细节、纯界面或文案调整、里程碑总结都不需要。"
      "如果没有值得保留的内容，就返回空内容，不要输出任何文字。最多提取 2 条记忆，不要输出 JSON，也不要使用 Markdown 代码块。";
  if (forced) {
    prompt +=
        "认证、API 契约和共享基础设施的变更默认属于高价值候选。只有在确定没有形成任何跨 feature 可复用模式时，才可以返回空内容。";
  }
  return prompt;
}

std::string memory_extraction_user_message(const nlohmann::json& feature, std::string_view summary,
                                           const std::vector<std::string>& changed_files,
                                           const std::vector<std::string>& tags, std::string_view existing_patterns_md,
                                           bool forced) {
  // Shared surface and type are worked out again from the arguments, so pass the same files and
  // tags as the analysis gave, or the prompt may name another type.
  const bool shared = is_shared_surface(changed_files);
  const std::optional<std::string> type = determine_type(feature, summary, changed_files, tags);
  std::vector<std::string> pieces;
  std::string header = "请根据以下已完成 feature 的上下文，提取最多 2 条长期可复用项目记忆。";
  if (forced) header += " 这是高价值候选的复核提取，除非确认完全没有跨 feature 可复用模式，否则不要返回空。";
  pieces.push_back(std::move(header));
  // Empty pieces become blank lines in the final join.
  pieces.emplace_back();
  pieces.emplace_back(kMarkdownOutputFormat);
  const std::string existing = trim(existing_patterns_md);
  // A file that holds nothing but its title has no memories to compare with, so the section is
  // left out.
  if (!existing.empty() && existing != "# Project Patterns") {
    pieces.emplace_back("=== 已有记忆（如果新提取的内容与已有重复，请跳过） ===");
    pieces.push_back(existing);
    pieces.emplace_back();
  }
  pieces.emplace_back("=== Feature Context ===");
  // The id goes through text because the feature is plain json and the payload ordered_json. This
  // keeps its type, number or string; a missing id becomes null.
  oj feature_part{{"id", feature.is_object() && feature.contains("id") ? oj::parse(feature["id"].dump()) : oj(nullptr)},
                  {"description", compact_text_at(feature, "description")},
                  {"category", compact_text_at(feature, "category")}};
  // Only the list shown to the model is cut; the type and the shared flag above used all files.
  // The min keeps the end iterator in range for short lists.
  const std::vector<std::string> files(changed_files.begin(),
                                       changed_files.begin() + std::min(changed_files.size(), kMaxPromptChangedFiles));
  oj payload{{"feature", std::move(feature_part)},
             {"summary", std::string(utf8_prefix(collapse_whitespace(summary), kMaxPromptSummaryChars))},
             {"candidate_type", json_or_null<oj>(type)},
             {"shared_surface_change", shared},
             {"changed_files", files},
             {"candidate_tags", tags}};
  // Non-ASCII text stays readable instead of being escaped, and invalid UTF-8 bytes are replaced,
  // where the default handler would throw.
  pieces.push_back(payload.dump(2, ' ', false, oj::error_handler_t::replace));
  return join(pieces, "\n");
}

// A non-empty id from the caller wins over the project's settings. If those give none or can't be
// read, the caller's value comes back unchanged, either unset or empty.
std::optional<std::string> get_extraction_provider(const fs::path& project_dir,
                                                   const std::optional<std::string>& provider_instance_id) {
  if (provider_instance_id && !provider_instance_id->empty()) return provider_instance_id;
  try {
    ProjectConfig config(project_dir);
    // The verification stage is asked first; the coding stage's provider is used only when that
    // gives no id.
    for (const char* stage : {"verification", "coding"}) {
      auto id = config.get_effective_provider_instance_id(std::string(stage));
      if (id && !id->empty()) return id;
    }
  } catch (const std::exception& e) {
    feature_extraction_log()->debug("the extraction provider of {} was not read: {}", project_dir.string(), e.what());
  }
  return provider_instance_id;
}

std::optional<std::string> extract_patterns_md(const FeatureExtractionRequest& r) {
  // Stands in for a missing feature, so the code below can work with a reference; being static, it
  // outlives the call.
  static const nlohmann::json kNoFeature = nlohmann::json::object();
  const nlohmann::json& feature = r.feature ? *r.feature : kNoFeature;
  const bool shared = is_shared_surface(r.changed_files);
  const std::optional<std::string> type = determine_type(feature, r.summary, r.changed_files, r.tags);
  const bool forced = should_force_extract_memory(type, r.changed_files, r.tags, shared);
  const std::string system = memory_extraction_system_prompt(forced);
  const std::string user = memory_extraction_user_message(feature, r.summary, r.changed_files, r.tags,
                                                          r.existing_patterns_md, forced);
  const std::string combined = system + "\n\n---\n\n" + user;
  // Without a lookup function in the request, the id is used as given and the project's settings
  // are not consulted.
  const std::optional<std::string> provider =
      r.get_extraction_provider ? r.get_extraction_provider(r.project_dir, r.provider_instance_id) : r.provider_instance_id;
  ExtractionBackends& backends = extraction_backends();
  std::optional<std::string> md = backends.extract_by_provider(r.project_dir, provider, system, user, combined);
  // A failed call (nullopt) and a blank reply are treated alike. The second attempt needs a
  // provider and happens at most once.
  if ((!md || trim(*md).empty()) && forced && provider) {
    feature_extraction_log()->info("强制提取模式下首次失败，尝试 Runner 回退");
    // The result replaces the first one even if it is nullopt, so a blank first answer can end as
    // a failure here.
    md = backends.extract_via_runner(r.project_dir, system, combined, provider);
  }
  return md;
}

}  // namespace quorvanel::memory_extraction
