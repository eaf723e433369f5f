/*
 * Supplies the building blocks for turning a product conversation into structured development
 * data: JSON schemas and tool definitions, input gathering, prompts, clean-up of generated tasks,
 * and logging. read_conversion_inputs collects messages, attachments and documents;
 * run_architecture_analysis builds two prompts from them and a skill text, runs an agent on them
 * and returns its answer, which _build_conversion_prompt_v3 joins with the latest messages. Task
 * batches are then made consistent by dedupe_batch_ids and _assign_milestone_domains, which edit
 * the JSON in place. Exceptions from registry access, the analysis, artifact sync and event
 * delivery are caught and logged, so the caller carries on with less data.
 */
#include "backend/orchestration/conversion/conversion_inputs.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "backend/agents/agent_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/files/document_registry_service.h"
#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/product/product_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger conversion_log{"product_to_dev"};

// With no description the key is left out altogether, so the result is exactly {"type": "string"}.
oj conv_text(const char* description = nullptr) {
  oj s = {{"type", "string"}};
  if (description) s["description"] = description;
  return s;
}
// The doubled braces after "items" matter: nlohmann reads a list of [string, value] pairs as an
// object, while a single pair of braces would give the two-element array ["type", "string"].
oj conv_text_array() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }
// An empty required list is dropped from the schema, so a call with one argument makes every
// property optional.
oj conv_object(oj properties, oj required = oj::array()) {
  oj s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Reads a number leniently: a fraction is cut toward zero (3.7 gives 3), while a missing key, a
// numeric string such as "5" or a non-object gives the fallback.
int64_t conv_int(const oj& object, const char* key, int64_t fallback = 0) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return fallback;
}

// Renders one message as "[role]: content". Content that is not a string, such as a list of parts,
// is dumped as JSON so that it still shows up in the prompt, and the cut to the limit comes after
// that.
std::string conv_message_line(const oj& message, size_t chars) {
  std::string content = message.is_object() && message.contains("content") && message["content"].is_string()
                            ? message["content"].get<std::string>()
                            : (message.is_object() && message.contains("content") ? message["content"].dump() : "");
  return "[" + text_field(message, "role") + "]: " + std::string(utf8_prefix(content, chars));
}

// Returns the tail in its original order: with 7 messages and a count of 5, start is 2 and items 2
// to 6 are copied. Sizes are compared before subtracting because size_t would wrap around when
// there are fewer messages than count.
oj conv_last(const oj& messages, size_t count) {
  oj out = oj::array();
  if (!messages.is_array()) return out;
  size_t start = messages.size() > count ? messages.size() - count : 0;
  for (size_t i = start; i < messages.size(); ++i) out.push_back(messages[i]);
  return out;
}

// The result keeps its leading dot, so "docs/A.PDF" gives ".pdf"; the names it is compared with
// must be written the same way.
std::string conv_lower_ext(const std::string& path) { return to_lower(fs::path(path).extension().string()); }

}  // namespace

// ---- schemas ----

const oj& project_meta_schema() {
  // Built once, on the first call, by a lambda that is invoked at once; the static lets callers
  // hold the returned reference for the life of the program.
  static const oj schema = [] {
    oj runtime_target = conv_object(
        {{"kind", conv_text("目标类型: fpga-sim/fpga-board/embedded-qemu/embedded-board/android/ios/harmony/hardware")},
         {"id", conv_text("目标设备 ID（如 emulator-5554、xc7a35t:0、probe-xxx），用于 StageGate 就绪检查")},
         {"strategy", conv_text("auto/all-available/fixed")},
         {"capabilities", conv_text_array()},
         {"preferred_targets", conv_text_array()},
         {"tool", conv_text()},
         {"part", conv_text()},
         {"machine", conv_text()},
         {"arch", conv_text()},
         {"programmer", conv_text()}},
        oj::array({"kind"}));
    oj smoke_test = conv_object({{"name", conv_text()},
                                 {"description", conv_text()},
                                 {"endpoint", conv_text()},
                                 {"url", conv_text()},
                                 {"expected_element", conv_text()},
                                 {"e2e_flow", conv_text()},
                                 {"expected_status", {{"type", "integer"}}},
                                 {"payload", {{"type", "object"}}}},
                                oj::array({"name", "description"}));
    // Two of these fields are read again here: _assign_milestone_domains hands out feature_count
    // tasks per milestone in list order, and append_domain_list prints the first
    // required_features. Renaming either one means changing those functions too.
    oj milestone = conv_object({{"id", {{"type", "integer"}}},
                                {"name", conv_text()},
                                {"domain", conv_text("功能域唯一标识，snake_case")},
                                {"description", conv_text()},
                                {"feature_count", {{"type", "integer"}}},
                                {"required_features", conv_text_array()},
                                {"smoke_tests", {{"type", "array"}, {"items", smoke_test}}},
                                {"depends_on", conv_text_array()}},
                               oj::array({"id", "name", "domain", "description", "feature_count", "required_features",
                                          "smoke_tests"}));
    // A service role may be a single string or a list of strings. It sits under
    // additionalProperties because the service names are free keys, not a fixed set.
    oj role = {{"anyOf", oj::array({conv_text(), conv_text_array()})}};
    // Just the five names in the closing list are mandatory; services, platforms, runtime targets,
    // components and artifacts may be absent. The range of 3 to 6 milestones is stated in the
    // description text and is not a schema limit.
    return conv_object(
        {{"architecture",
          {{"type", "string"},
           {"enum", oj::array({"frontend-backend-separated", "monorepo", "backend-only", "frontend-only"})}}},
         {"runtime_services",
          {{"type", "object"},
           {"description", "运行时服务真源，声明项目实际依赖的服务，例如 frontend/backend/database/redis"},
           {"additionalProperties", conv_object({{"kind", conv_text()}, {"role", role}})}}},
         {"platforms", {{"type", "array"}, {"items", {{"type", "string"}}},
                        {"description", "产品交付目标平台，如 web/api/ios/android/fpga/embedded"}}},
         {"runtime_targets", {{"type", "array"}, {"items", runtime_target},
                              {"description", "非服务类运行时目标（FPGA、嵌入式、手机模拟器等），每项必须有 kind 字段"}}},
         {"tech_stack",
          conv_object({{"frontend", conv_object({{"framework", conv_text()}, {"build_tool", conv_text()},
                                                 {"ui_library", conv_text()}, {"state_management", conv_text()}})},
                       {"backend", conv_object({{"framework", conv_text()}, {"language", conv_text()},
                                                {"orm", conv_text()}, {"auth", conv_text()}})},
                       {"database", conv_object({{"type", conv_text()}, {"version", conv_text()}})}})},
         {"structure", conv_object({{"frontend_root", conv_text()}, {"backend_root", conv_text()},
                                    {"shared_modules", conv_text_array()}})},
         {"verification",
          conv_object({{"frontend", conv_object({{"workdir", conv_text()}, {"command", conv_text()},
                                                 {"dependencies", conv_text_array()}, {"test_command", conv_text()},
                                                 {"build_command", conv_text()}, {"dev_command", conv_text()}})},
                       {"backend", conv_object({{"workdir", conv_text()}, {"command", conv_text()},
                                                {"test_command", conv_text()}, {"lint_command", conv_text()}})}})},
         {"milestones", {{"type", "array"}, {"items", milestone}, {"description", "里程碑列表，3-6 个，按功能域划分"}}},
         {"reusable_components", {{"type", "array"}, {"items", {{"type", "object"}}}}},
         {"artifacts", {{"type", "object"},
                        {"description", "各平台构建产物路径配置"},
                        {"additionalProperties", {{"type", "object"}, {"additionalProperties", conv_text()}}}}}},
        oj::array({"architecture", "tech_stack", "structure", "verification", "milestones"}));
  }();
  return schema;
}

// All four top-level fields must be present, but the lists may be empty, and the three lists
// inside tech_requirements are optional.
const oj& product_summary_schema() {
  static const oj schema = conv_object(
      {{"target_users", conv_text()},
       {"core_features", conv_text_array()},
       {"tech_requirements",
        conv_object({{"frontend", conv_text_array()}, {"backend", conv_text_array()}, {"database", conv_text_array()}})},
       {"generated_requirement", conv_text()}},
      oj::array({"target_users", "core_features", "tech_requirements", "generated_requirement"}));
  return schema;
}

// Feeds the category enum of task_batch_schema, so an entry added here widens what that schema
// accepts.
const std::vector<std::string>& conversion_task_categories() {
  static const std::vector<std::string> categories = {"frontend", "backend", "fullstack", "test", "e2e"};
  return categories;
}

// Describes a batch as an object with one "features" list rather than a bare array. The v3 append
// tool and the v4 feature schema both use it, so a change here reaches both.
const oj& task_batch_schema() {
  static const oj schema = [] {
    // No field of a step is required; level and target_policy are limited to their listed values
    // when they do appear.
    oj step = conv_object({{"id", conv_text()},
                           {"type", conv_text()},
                           {"level", {{"type", "string"}, {"enum", oj::array({"required", "optional"})}}},
                           {"target_policy", {{"type", "string"},
                                              {"enum", oj::array({"no_device", "simulator", "simulator_preferred",
                                                                  "physical_required"})}}},
                           {"capabilities", conv_text_array()}});
    // A task needs at least one step and must carry depends_on, which may be an empty list. The
    // status and verification fields are optional, and skill_type may be null. The keys of
    // verification_matrix are free, each holding its own list of steps.
    oj task = conv_object(
        {{"id", {{"type", "integer"}}},
         {"category", {{"type", "string"}, {"enum", conversion_task_categories()}}},
         {"description", conv_text()},
         {"steps", {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}}},
         {"depends_on", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
         {"milestone_domain", conv_text()},
         {"skill_type", {{"type", oj::array({"string", "null"})}}},
         {"priority", {{"type", "integer"}}},
         {"passes", {{"type", "boolean"}}},
         {"verification_status",
          {{"type", "string"},
           {"enum", oj::array({"pending", "passed", "failed", "warning", "verification-pending", "skipped-by-scope"})}}},
         {"verification_matrix",
          {{"type", "object"},
           {"description", "按 runtime/platform 生成的验证矩阵，key 如 android/ios/harmony/embedded-qemu/embedded-board/hardware"},
           {"additionalProperties", {{"type", "array"}, {"items", step}}}}},
         {"verification_results", {{"type", "array"}, {"items", {{"type", "object"}}}}}},
        oj::array({"id", "category", "description", "steps", "depends_on", "milestone_domain"}));
    return conv_object({{"features", {{"type", "array"}, {"items", task}}}}, oj::array({"features"}));
  }();
  return schema;
}

// Holds copies of both schemas, for an answer that gives the project description and the summary
// together. Because the parts come from function-local statics, calling them here builds them
// first, whatever the order of use.
const oj& v4_meta_summary_schema() {
  static const oj schema = conv_object({{"project_meta", project_meta_schema()}, {"summary", product_summary_schema()}},
                                       oj::array({"project_meta", "summary"}));
  return schema;
}

// Returns the very same object as task_batch_schema, not a copy.
const oj& v4_features_schema() { return task_batch_schema(); }

// The intended call order (project meta, then summary, then feature batches) is told to the model
// in the description texts, since the array itself carries no ordering rule. The schemas are
// copied in on the first call.
const oj& v3_tools() {
  static const oj tools = oj::array(
      {{{"name", "write_project_meta"},
        {"description", "写入项目架构设计到 project-meta.json，必须第一个调用，定义技术栈和里程碑"},
        {"input_schema", project_meta_schema()}},
       {{"name", "write_summary"},
        {"description", "写入产品总结到 summary.json，在 write_project_meta 之后调用"},
        {"input_schema", product_summary_schema()}},
       {{"name", "append_features"},
        {"description", "追加一批 feature，每次 5-10 条，按 write_project_meta 定义的 milestone domain 分配"},
        {"input_schema", task_batch_schema()}}});
  return tools;
}

// ---- inputs ----

std::string conversion_project_id(const fs::path& project_dir, const std::string& project_id) {
  // An id given by the caller wins and no lookup takes place.
  if (!project_id.empty()) return project_id;
  try {
    if (auto id = project_data::find_project_id(project_dir)) return *id;
  } catch (const std::exception& e) {
    conversion_log()->debug("registry lookup failed: {}", e.what());
  }
  // An empty id means "not registered". It is a normal result, also after a failed lookup, and
  // makes the document loader use the product listing.
  return "";
}

// Tries the registry first and uses the product listing when there is no id, when the registry
// throws, or when it returns no rows. Both ways are meant to feed the same readers, which look for
// name, path and generated_at.
oj _load_generated_files_prefer_registry(const fs::path& project_dir, const std::string& project_id) {
  const std::string id = conversion_project_id(project_dir, project_id);
  if (!id.empty()) {
    try {
      // The scan comes before the query, so the query runs against a registry that has just looked
      // at the project directory.
      document_registry_service().scan(project_dir, id);
      oj inputs = document_registry_service().get_codegen_inputs(id);
      // Accepts two shapes of reply: an object with the rows under "documents", or the rows
      // themselves.
      oj rows = inputs.is_object() && inputs.contains("documents") ? inputs["documents"] : inputs;
      if (rows.is_array() && !rows.empty()) {
        oj out = oj::array();
        for (const auto& doc : rows) {
          const std::string category = text_field(doc, "category");
          // Just these two categories count as conversion input; other registry rows are skipped.
          if (category != "product" && category != "dev-core") continue;
          const std::string path = text_field(doc, "path");
          std::string format = text_field(doc, "format");
          // Maps a registry row to the field names used by the rest of the code. updated_at is
          // stored as generated_at, the value by which _build_phase1_user_message later sorts.
          out.push_back({{"name", fs::path(path).filename().string()},
                         {"path", path},
                         {"size", conv_int(doc, "size")},
                         {"type", format.empty() ? "unknown" : format},
                         {"generated_at", text_field(doc, "updated_at")}});
        }
        // The fallback depends on the rows before filtering: three rows of other categories give
        // an empty list here, and the product listing is not consulted.
        return out;
      }
    } catch (const std::exception& e) {
      conversion_log()->debug("registry documents unavailable, using the product listing: {}", e.what());
    }
  }
  return product_files::list_generated_files(project_dir, id);
}

ConversionInputs read_conversion_inputs(const fs::path& project_dir, const std::string& project_id,
                                        const std::string& window_id, bool absolute_paths) {
  ConversionInputs in;
  // An empty window id selects the project's conversations as a whole; otherwise just those of the
  // one window are loaded.
  in.messages = window_id.empty() ? product_data::load_conversations(project_dir)
                                  : product_data::load_window_conversations(project_dir, window_id);
  // Guarantees callers an array, so an unexpected value behaves like a project without messages.
  if (!in.messages.is_array()) in.messages = oj::array();
  in.attachments = product_files::list_attachments(project_dir);
  // The files the conversion replaces are no input of it: the inputs are read before the old
  // ones are moved aside.
  static const std::set<std::string> replaced = {".kelvory/feature-list.json", ".kelvory/project-meta.json",
                                                 ".kelvory/milestone-status.json"};
  for (auto& doc : _load_generated_files_prefer_registry(project_dir, project_id)) {
    std::string path = text_field(doc, "path");
    // Brings absolute paths into the relative form used in the set: with project /p/app,
    // "/p/app/.kelvory/project-meta.json" becomes ".kelvory/project-meta.json". The added slash
    // keeps a sibling such as /p/app2 from matching. Only this local copy is shortened; the
    // document keeps the path it came with.
    if (path.starts_with(project_dir.string() + "/")) path = path.substr(project_dir.string().size() + 1);
    if (!replaced.count(path)) in.documents.push_back(doc);
  }
  if (absolute_paths) {
    // Rewrites both lists in place through pointers, after the filter above has done its
    // comparison on relative paths.
    for (oj* list : {&in.attachments, &in.documents})
      for (auto& entry : *list) {
        const std::string path = text_field(entry, "path");
        // Empty paths are left empty, because joining one to the project directory would yield the
        // directory itself and make an unknown path look real.
        if (!path.empty() && path[0] != '/') entry["path"] = (project_dir / path).string();
      }
  }
  return in;
}

// Joins the full text of the user's messages, leaving out the assistant's, and mentions
// attachments and documents by their number only. It reads the project's conversations directly,
// so no window selection applies.
std::string _build_requirement_from_conversations(const fs::path& project_dir, const std::string& project_id) {
  std::string text = "以下是产品阶段讨论确定的需求，请全部实现：\n\n";
  const oj messages = product_data::load_conversations(project_dir);
  std::vector<std::string> parts;
  for (const auto& m : messages)
    if (text_field(m, "role") == "user") parts.push_back(text_field(m, "content"));
  text += join(parts, "\n\n");
  const oj attachments = product_files::list_attachments(project_dir);
  if (!attachments.empty()) text += "\n\n用户上传了 " + std::to_string(attachments.size()) + " 个附件。";
  const oj documents = _load_generated_files_prefer_registry(project_dir, project_id);
  if (!documents.empty()) text += "\n已生成 " + std::to_string(documents.size()) + " 份产品文档。";
  return text;
}

// ---- architecture analysis ----

std::string _load_architect_skill_content() {
  const fs::path path = resolve_resource_dir({".claude", "skills", "dev", "architect"}) / "SKILL.md";
  std::ifstream in(path, std::ios::binary);
  // A skill file that can't be opened gives an empty text, and the analysis then runs on the task
  // section alone.
  if (!in) return "";
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return to_valid_utf8(text);
}

// The stage rules follow the skill text so that they narrow it: the answer is prose and no files
// are written. The rule that only Read may be used matches allowed_tools in
// run_architecture_analysis, so the two must be changed together.
std::string _build_phase1_system_prompt(const std::string& skill_text) {
  return skill_text +
         "\n\n---\n\n"
         "## 本阶段的任务：架构分析\n\n"
         "你是架构分析师，按上面技能的工作流分析这个产品。本阶段不写任何文件：把完整的分析作为详细的文字回答，"
         "交给下一阶段使用。\n\n"
         "只允许使用 Read 工具读取文件；禁止使用 Task、Bash、Write、Edit、TodoWrite 以及任何其他工具。\n"
         "技能里提到的 reference/ 文件不在本项目中，不要去读，用你自己的知识代替。\n\n"
         "请按顺序给出：\n"
         "1. 技术选型及理由\n"
         "2. 里程碑规划（3-6 个，按功能域划分，每个里程碑写明冒烟测试）\n"
         "3. 目录结构\n"
         "4. 端口分配\n"
         "5. 验证策略\n"
         "6. 可复用组件\n";
}

// Yields a short preview for the prompt. A file that can't be previewed gives a bracketed note
// instead of an error, so one bad entry doesn't stop the whole message from being built.
std::string _read_file_summary(const fs::path& project_dir, const std::string& path) {
  if (path.empty()) return "（路径未知）";
  // If path is already absolute, as read_conversion_inputs can make it, the filesystem join
  // discards project_dir and uses the path alone.
  const fs::path file = project_dir / path;
  std::error_code ec;
  // The error_code overload reports a missing or unreachable file as false instead of throwing.
  if (!fs::is_regular_file(file, ec)) return "（文件不存在）";
  const std::string ext = conv_lower_ext(path);
  static const std::set<std::string> images = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".ico", ".svg"};
  if (images.count(ext)) return "（图片文件）";
  if (ext == ".pdf") return "（PDF 文件，需用 Read 工具读取）";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "（无法读取摘要）";
  // Reading is capped at 4096 bytes, so a huge document costs no more than a small one.
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A short file ends the read early and sets the stream's fail state, but gcount still holds the
  // bytes received: a 100-byte file leaves 100 here, without the padding zeros.
  head.resize(static_cast<size_t>(in.gcount()));
  // Undecodable bytes are dropped (a cut character at the end included).
  std::string valid;
  // Works by filtering out U+FFFD, so a replacement character that the file really contains
  // disappears as well.
  for (char32_t c : utf8_decode(to_valid_utf8(head)))
    if (c != 0xFFFD) valid += utf8_encode(std::u32string(1, c));
  std::string text = trim(utf8_prefix(valid, 300));
  std::string out;
  size_t lines = 0;
  // Copies at most 8 lines, with a newline before each one but the first. For "a\nb" the first
  // pass adds "a" and moves start to 2, the second finds no further newline, adds "b" and stops.
  // An empty text passes once and stays empty.
  for (size_t start = 0; start <= text.size() && lines < 8; ++lines) {
    size_t end = text.find('\n', start);
    out += (lines ? "\n" : "") + text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string _build_phase1_user_message(const fs::path& project_dir, const ConversionInputs& inputs,
                                       const std::string& hint, size_t min_documents) {
  struct Doc {
    std::string label, name, path, time;
  };
  // Attachments are added before generated documents, and this order survives among entries with
  // equal times because the sort below is stable.
  std::vector<Doc> docs;
  for (const auto& a : inputs.attachments)
    docs.push_back({"上传", text_field(a, "name"), text_field(a, "path"), text_field(a, "uploaded_at")});
  for (const auto& d : inputs.documents)
    docs.push_back({"生成", text_field(d, "name"), text_field(d, "path"), text_field(d, "generated_at")});
  // Newest first. The times are compared as plain strings, which matches real time as long as the
  // stamps share one sortable format; entries without a time end up last.
  std::stable_sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return a.time > b.time; });
  // Placed at the very end of the message in both branches, after the closing request, since it
  // limits the scope of everything above it.
  const std::string hint_section =
      hint.empty() ? "" : "\n\n## 用户的特别要求\n\n" + hint + "\n\n请把分析范围限定在这个要求之内。";
  const std::string closing = "\n\n请给出详细的架构方案。";
  // The conversation is used just when there are no documents: the last 20 messages, each cut at
  // 500. Once a single document exists, the message is built from documents alone.
  if (docs.empty()) {
    std::vector<std::string> lines;
    for (const auto& m : conv_last(inputs.messages, 20)) lines.push_back(conv_message_line(m, 500));
    return "## 产品对话\n\n" + join(lines, "\n\n") + closing + hint_section;
  }
  std::string text = "## 项目文档（共 " + std::to_string(docs.size()) + " 份）\n\n";
  // Every document is listed with its preview, whatever the reading rules below say; those rules
  // and min_documents only tell the agent which files to open in full.
  for (size_t i = 0; i < docs.size(); ++i) {
    const Doc& d = docs[i];
    text += std::to_string(i + 1) + ". [" + d.label + "] " + d.name + "\n   路径: " + d.path + "\n   时间: " + d.time +
            "\n   预览:\n```\n" + _read_file_summary(project_dir, d.path) + "\n```\n\n";
  }
  text += "## 阅读规则\n\n"
          "- 必读文档不论多少都要全部读完：文件名含 PRD、需求 或 requirement 的；含 architecture 或 架构 的；"
          "含 development-plan、开发计划 或 milestone 的；原型参考包 .kelvory/product/prototype-reference/ 里的每个文件"
          "（manifest.json、page.spec.md、interaction.spec.md、state.spec.md、design-tokens.md、design-context.json 和截图）；"
          "以及存在时的 DESIGN.md。\n"
          "- docs/prototypes/ 下的 HTML 原型只是预览，不要读取、复制或当作实现模板。\n"
          "- 必读文档不足 " + std::to_string(min_documents) + " 份时，按时间从新到旧补读其他文档，直到读满 " +
          std::to_string(min_documents) + " 份；必读文档达到 " + std::to_string(min_documents) + " 份或更多时不再补读。\n"
          "- 用 Read 工具按相对项目根目录的路径读取。\n"
          "- 先说明选择了哪些文件以及原因。";
  return text + closing + hint_section;
}

// Runs the analysis to its end and returns the agent's text. Any standard exception, including one
// from on_runner_ready, is logged as a warning and gives an empty string, which
// _build_conversion_prompt_v3 turns into a note that there is no advice.
std::string run_architecture_analysis(const fs::path& project_dir, const ConversionInputs& inputs,
                                      const AnalysisOptions& options, const std::string& prefix) {
  try {
    const std::string system_prompt = _build_phase1_system_prompt(_load_architect_skill_content());
    const std::string user_message = _build_phase1_user_message(project_dir, inputs, options.hint);
    // Drops the last character of prefix, expected to be its closing bracket, so that the phase
    // goes inside: "[conv]" becomes "[conv/phase1]".
    const std::string event_prefix = prefix.substr(0, prefix.size() - 1) + "/phase1] CLI 事件: ";
    auto on_event = options.on_event;
    // Captures by value, because the runner is shared with the caller and may keep this callback
    // after the function has returned.
    RunnerEventCallback forward = [project_dir, on_event, event_prefix](const RunnerEvent& event) {
      oj as_json = event.to_json();
      _write_log(project_dir, "debug", event_prefix + event.type, {{"event", as_json}});
      if (on_event) {
        // A subscriber that throws must not end the agent's run, so its failure is only logged.
        // The event has already been written to the log by then.
        try {
          on_event(conversion_event(event.type, event.data));
        } catch (const std::exception& e) {
          conversion_log()->debug("analysis event not delivered: {}", e.what());
        }
      }
    };
    // Calling an empty std::function throws, so a missing stop callback is replaced by one that
    // says "go on".
    StopCallback stop = options.should_stop ? options.should_stop : StopCallback([] { return false; });
    std::shared_ptr<AgentRunner> runner =
        get_runner(project_dir, options.provider_instance_id, forward, stop, {}, "architect");
    // Handed over before run is called, so the caller already holds the runner while the analysis
    // is in progress.
    if (options.on_runner_ready) options.on_runner_ready(runner);
    emit_conversion_event(options.on_event, "phase_change", {{"phase", "analyzing"}});
    RunOptions run_options;
    run_options.allowed_tools = std::vector<std::string>{"Read"};
    run_options.skip_permissions = true;
    return runner->run(system_prompt, user_message, run_options);
  } catch (const std::exception& e) {
    _write_log(project_dir, "warning", prefix + " Phase 1 失败，降级为无架构建议模式: " + e.what());
    return "";
  }
}

// Quotes only the last 5 messages, cut at 150 each, as a reminder next to the advice. Empty advice
// is replaced by a sentence telling the model to judge from the conversation.
std::string _build_conversion_prompt_v3(const std::string& advice, const oj& messages) {
  std::vector<std::string> lines;
  for (const auto& m : conv_last(messages, 5)) lines.push_back(conv_message_line(m, 150));
  return "## 架构师的建议\n\n" +
         (advice.empty() ? std::string("（没有架构建议，请根据产品对话自行判断）") : advice) +
         "\n\n---\n\n## 最近的产品对话\n\n" + join(lines, "\n\n") +
         "\n\n请按照架构建议中的技术栈和里程碑规划，生成结构化数据。";
}

// ---- task clean-up ----

std::vector<std::string> _assign_milestone_domains(oj& tasks, const oj& milestones) {
  // Assigns by position: one cursor moves through the tasks, and each milestone takes the next
  // feature_count of them. With counts 3 and 2 and six tasks lacking a domain, tasks 0 to 2 get
  // the first domain, 3 and 4 the second, and task 5 becomes "unassigned". The returned warnings
  // are texts for the user.
  std::vector<std::string> warnings;
  if (!tasks.is_array()) return warnings;
  size_t cursor = 0;
  if (milestones.is_array()) {
    for (const auto& milestone : milestones) {
      const int64_t count = conv_int(milestone, "feature_count");
      // A missing, zero or negative count takes no tasks, so the next milestone starts at the same
      // position.
      if (count <= 0) continue;
      const std::string domain = text_field(milestone, "domain");
      for (int64_t i = 0; i < count; ++i) {
        // Once the tasks run out, this milestone warns once and stops; later ones with a positive
        // count find the cursor at the end and warn as well.
        if (cursor >= tasks.size()) {
          warnings.push_back("⚠️ 里程碑 " + domain + " 预估 " + std::to_string(count) + " 个 feature，但实际生成的 features 不足");
          break;
        }
        // The cursor moves on even if the task already has a domain. Such a task keeps its own
        // value but still uses up one of the milestone's places.
        oj& task = tasks[cursor++];
        if (task.is_object() && text_field(task, "milestone_domain").empty()) task["milestone_domain"] = domain;
      }
    }
  }
  size_t unassigned = 0;
  // Covers the tasks beyond the sum of the counts; those that came with a domain are neither
  // changed nor counted.
  for (size_t i = cursor; i < tasks.size(); ++i)
    if (tasks[i].is_object() && text_field(tasks[i], "milestone_domain").empty()) {
      tasks[i]["milestone_domain"] = "unassigned";
      ++unassigned;
    }
  if (unassigned)
    warnings.push_back("⚠️ 有 " + std::to_string(unassigned) + " 个 features 未分配到里程碑（标记为 unassigned），请在前端手动分配");
  return warnings;
}

// Collects integer ids in task order, in the form that dedupe_batch_ids expects for taken; tasks
// without such an id are skipped.
std::vector<int64_t> task_ids(const oj& tasks) {
  std::vector<int64_t> ids;
  if (!tasks.is_array()) return ids;
  for (const auto& t : tasks)
    if (t.is_object() && t.contains("id") && t["id"].is_number_integer()) ids.push_back(t["id"].get<int64_t>());
  return ids;
}

// Makes the ids in batch unique against taken and within itself, then adds them to taken for the
// next batch; returns how many were changed. With taken {1, 2}, next_id 1 and batch ids 2, 3, 3,
// the first free id is 4: the batch becomes 4, 3, 5, the result is 2, and a dependency on 2 inside
// the batch now points to 4.
size_t dedupe_batch_ids(oj& batch, std::vector<int64_t>& taken, int64_t next_id) {
  if (!batch.is_array()) {
    batch = oj::array();
    return 0;
  }
  oj kept = oj::array();
  // Entries that are not objects are dropped first, since the code below reads and writes "id" on
  // each entry.
  for (auto& t : batch)
    if (t.is_object()) kept.push_back(std::move(t));
  batch = std::move(kept);
  std::set<int64_t> used(taken.begin(), taken.end());
  // Raises next_id above the taken ids and then above those in the batch. Without the second step
  // a fresh id could equal one that a later task of the same batch rightly carries.
  for (int64_t id : taken) next_id = std::max(next_id, id + 1);
  for (const auto& t : batch)
    if (t.contains("id") && t["id"].is_number_integer()) next_id = std::max(next_id, t["id"].get<int64_t>() + 1);
  std::map<int64_t, int64_t> renamed;  // the model's id -> the id given
  size_t renumbered = 0;
  for (auto& t : batch) {
    const bool has_int = t.contains("id") && t["id"].is_number_integer();
    const int64_t wanted = has_int ? t["id"].get<int64_t>() : 0;
    // An id is kept if it is a positive integer not seen so far; a missing, textual, zero or
    // negative one is replaced.
    if (has_int && wanted > 0 && !used.count(wanted)) {
      used.insert(wanted);
      continue;
    }
    const int64_t fresh = next_id++;
    // The batch's own references to a repeated id mean the first task that carried it, so
    // only a colliding id that the batch had not used before is followed.
    if (has_int && !renamed.count(wanted) && std::find(taken.begin(), taken.end(), wanted) != taken.end())
      renamed[wanted] = fresh;
    t["id"] = fresh;
    used.insert(fresh);
    ++renumbered;
  }
  // Dependencies are rewritten in a second pass because a task may depend on one that comes later
  // in the batch, whose new id is not known during the first.
  if (!renamed.empty()) {
    for (auto& t : batch) {
      if (!t.contains("depends_on") || !t["depends_on"].is_array()) continue;
      for (auto& dep : t["depends_on"])
        if (dep.is_number_integer())
          if (auto it = renamed.find(dep.get<int64_t>()); it != renamed.end()) dep = it->second;
    }
  }
  // By now every task has an integer id, kept or fresh, so reading it can't fail.
  for (const auto& t : batch) taken.push_back(t["id"].get<int64_t>());
  return renumbered;
}

// ---- log ----

void _write_log(const fs::path& project_dir, const std::string& level, const std::string& message, const oj& extra) {
  // An unknown level goes to the process logger as info, while the agent.log entry below keeps the
  // level exactly as it was passed.
  const std::string known = (level == "debug" || level == "warning" || level == "error") ? level : "info";
  // The message is passed as an argument to "{}" and not as the format itself, so braces in it,
  // common in JSON, are printed literally.
  if (known == "debug") conversion_log()->debug("{}", message);
  else if (known == "warning") conversion_log()->warn("{}", message);
  else if (known == "error") conversion_log()->error("{}", message);
  else conversion_log()->info("{}", message);
  try {
    oj entry = {{"timestamp", local_isoformat()}, {"level", level}, {"source", "ProductToDev"}, {"message", message}};
    // Extra fields are merged at the top level of the entry, so one named "message" or "level"
    // replaces the standard value.
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
    write_agent_log(SystemPath::data(project_dir, "agent.log").resolved(), entry);
  } catch (const std::exception& e) {
    // Reports through the logger directly; calling _write_log from here would try the same failing
    // write again.
    conversion_log()->error("agent.log line not written: {}", e.what());
  }
}

// A failed sync is reduced to a warning, so the caller's work goes on without the refreshed agent
// configuration.
void sync_conversion_artifacts(const fs::path& project_dir, const std::string& trigger, const std::string& prefix) {
  try {
    sync_project_artifacts(project_dir, trigger);
  } catch (const std::exception& e) {
    _write_log(project_dir, "warning", prefix + " 同步 agent 配置失败: " + e.what());
  }
}

// Builds one prompt line per milestone that has a domain, with its name and at most three required
// features. For domain "auth", name "Login" and features a, b, c, d, the line lists a, b and c. If
// no line results, a note tells the model to name the domains itself.
std::string append_domain_list(const std::optional<oj>& meta) {
  std::vector<std::string> lines;
  if (meta && meta->is_object() && meta->contains("milestones") && (*meta)["milestones"].is_array()) {
    for (const auto& m : (*meta)["milestones"]) {
      const std::string domain = text_field(m, "domain");
      if (domain.empty()) continue;
      std::vector<std::string> required;
      if (m.contains("required_features") && m["required_features"].is_array())
        for (const auto& f : m["required_features"]) {
          if (required.size() == 3) break;
          if (f.is_string()) required.push_back(f.get<std::string>());
        }
      lines.push_back("- " + domain + ": " + text_field(m, "name") + "（" + join(required, ", ") + "）");
    }
  }
  if (lines.empty()) return "（project-meta.json 未生成，请根据功能域自行命名）";
  return join(lines, "\n");
}

// Shows only the parts of the stack that are filled in, joined by " | ": a frontend and a database
// without a backend give two parts and a single separator. Missing metadata gives an empty string.
std::string append_tech_line(const std::optional<oj>& meta) {
  if (!meta || !meta->is_object()) return "";
  const oj stack = meta->value("tech_stack", oj::object());
  std::vector<std::string> parts;
  if (auto s = text_field(stack.value("frontend", oj::object()), "framework"); !s.empty()) parts.push_back("前端: " + s);
  if (auto s = text_field(stack.value("backend", oj::object()), "framework"); !s.empty()) parts.push_back("后端: " + s);
  if (auto s = text_field(stack.value("database", oj::object()), "type"); !s.empty()) parts.push_back("数据库: " + s);
  return join(parts, " | ");
}

// The common envelope for events, used both for forwarded agent events and for those sent through
// emit_conversion_event, so subscribers can always read "type" and "data".
oj conversion_event(const std::string& type, oj data) { return oj{{"type", type}, {"data", std::move(data)}}; }

// Does nothing without a subscriber, and a standard exception thrown by one is logged at debug
// level instead of reaching the conversion.
void emit_conversion_event(const ConversionEventCallback& on_event, const std::string& type, oj data) {
  if (!on_event) return;
  try {
    on_event(conversion_event(type, std::move(data)));
  } catch (const std::exception& e) {
    conversion_log()->debug("event {} not delivered: {}", type, e.what());
  }
}

}  // namespace quorvanel
