#include <set>
#include <variant>

#include "backend/agents/cli_runner.h"
#include "backend/agents/structured_cli_call.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/foundation/stores/task_verification.h"
#include "backend/orchestration/conversion/product_to_dev.h"
#include "backend/utils/atomic_json.h"
#include "backend/product/design_matcher.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

int64_t schema_int(const oj& object, const char* key, int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

std::string hint_section(const std::string& hint) {
  return hint.empty() ? "" : "\n\n## 用户的特别要求\n\n" + hint + "\n\n选择范围和内容时必须严格遵守这个要求。";
}

std::string _build_meta_summary_prompt(const std::string& hint) {
  return "你是一名软件架构师，已经完成了对这个产品的架构分析。上游的文档和计划只是参考。\n\n"
         "请输出一个 JSON 对象，只有两个键：project_meta 和 summary。\n\n"
         "## project_meta\n"
         "- architecture、runtime_services、platforms、runtime_targets、tech_stack、structure、verification、"
         "milestones、reusable_components、artifacts，字段按 schema 填写。\n"
         "- runtime_services 必须列出项目需要的每一个运行时服务，包括 Redis、消息队列、对象存储等中间件。\n"
         "- 不要写 ports 键，端口由系统分配。\n"
         "- 冒烟测试不写完整 URL 或端口：type 为 api 时只写接口，例如 \"GET /api/health\"；type 为 frontend 时只写路径，例如 \"/\"。\n"
         "- 里程碑的 feature_count 之和：简单项目 15-25，中等项目 25-45，复杂项目 45-65。\n\n"
         "## 冒烟测试规则\n"
         "- 第 1 个里程碑（基础设施）至少 2 个：后端健康检查 GET /api/health 和前端首页；不涉及登录和业务接口。\n"
         "- 每个业务里程碑至少 3 个：该功能域的核心接口、页面和一个关键操作。\n"
         "- 最后一个里程碑至少 1 个端到端流程。\n"
         "- 每个冒烟测试都有 type（api 或 frontend）、name、description 和 expected_status。\n\n"
         "## summary\n"
         "- target_users、core_features、tech_requirements（frontend/backend/database）、generated_requirement。" +
         hint_section(hint);
}

std::string _build_features_prompt(const std::string& domain, const std::string& name, int64_t planned,
                                   const oj& required, int64_t first_id, const std::string& hint) {
  std::string text = "你是一名软件架构师，现在要为里程碑功能域 \"" + domain + "\"（" + name + "）生成开发任务列表。\n\n"
                     "- 计划约 " + std::to_string(planned) + " 个任务，需要时可以多一些或少一些。\n"
                     "- id 从 " + std::to_string(first_id) + " 开始递增。\n"
                     "- category 只能是 frontend、backend、fullstack、test、e2e 之一。\n"
                     "- milestone_domain 必须正好是 \"" + domain + "\"。\n"
                     "- depends_on 是整数 id，可以指向本批次内的任务。\n"
                     "- steps 是至少一项的实现步骤数组。\n"
                     "- 功能任务之后加一个冒烟测试任务（category test，skill_type test-engineer）。\n"
                     "- 关键用户流程加端到端测试（category e2e，skill_type playwright-skill）。\n"
                     "- 有 Android、iOS、HarmonyOS、嵌入式或硬件目标的项目，为任务写 verification_matrix，覆盖模拟器或仿真检查"
                     "以及真机、开发板或硬件检查；每一步是含 id、type、level、target_policy 的对象，target_policy 按 type："
                     "build、api、health、unit 为 no_device；emulator、simulator、simulation 为 simulator；smoke 为 "
                     "simulator_preferred；physical、serial、protocol、discovery、flash 为 physical_required。\n"
                     "- 测试任务（test 和 e2e）占功能任务的 15% 到 30%，每个功能域至少一个 test 和一个 e2e 任务。\n\n"
                     "## 本功能域必须包含的功能\n\n";
  std::vector<std::string> lines;
  if (required.is_array())
    for (const auto& f : required)
      if (f.is_string()) lines.push_back("- " + f.get<std::string>());
  text += lines.empty() ? "（没有列出必须的功能，请根据功能域名称规划）" : join(lines, "\n");
  return text + hint_section(hint);
}

std::string features_user_message(const std::string& advice, const std::string& domain, const std::string& name,
                                  int64_t first_id) {
  return "## 架构师的建议\n\n" + (advice.empty() ? std::string("（没有架构建议，请根据功能域名称规划）") : advice) +
         "\n\n---\n\n请生成功能域 \"" + domain + "\"（" + name + "）的任务，id 从 " + std::to_string(first_id) + " 开始。";
}

std::string _build_append_system_prompt_v4(const std::string& tech, const std::string& domains, int64_t next_id) {
  return "你是软件架构师的助手，负责把新需求拆成任务，追加到已有的任务列表。请输出一个 JSON 对象，其中 features 是新任务数组。\n\n"
         "## 项目技术栈\n\n" + (tech.empty() ? std::string("（未知）") : tech) +
         "\n\n## 可用的里程碑功能域（照原样使用，不要新造）\n\n" + domains +
         "\n\n## 每个任务的字段\n"
         "- id：从 " + std::to_string(next_id) + " 开始\n"
         "- category：frontend、backend、fullstack、test、e2e 之一\n"
         "- skill_type：null、\"test-engineer\" 或 \"playwright-skill\"\n"
         "- description、priority（1）、depends_on（整数 id）、passes（false）、milestone_domain（来自上面的列表）\n"
         "- verification_matrix：按运行时或平台；真机能力步骤保持 required，缺少设备时由运行时报告为 pending-env；"
         "每一步是含 id、type、level、target_policy 的对象，不能是纯文本\n\n"
         "## 注意\n"
         "- 每个功能域的最后加一个冒烟测试，关键用户流程加端到端测试。\n"
         "- 需求已经被现有任务覆盖，或者输入不是有效的功能需求（问候、闲聊）时，features 为空数组。";
}

StructuredCallOptions schema_call_options(const std::optional<std::string>& provider, const std::function<bool()>& stop,
                                          const std::string& project_id, const ConversionEventCallback& on_event,
                                          const ConversionCallTuning& tuning) {
  StructuredCallOptions o;
  o.provider_instance_id = provider;
  o.should_stop = stop;
  o.project_id = project_id;
  o.on_event = on_event;
  o.timeout = tuning.structured_timeout;
  if (tuning.fallback_waits) {
    o.fallback_waits = *tuning.fallback_waits;
    o.fallback_client_retries = {};
  }
  return o;
}

bool schema_stop(const std::function<bool()>& stop) { return stop && stop(); }

// Whether the Claude Code tool can be found at all: checked before anything is replaced.
void require_claude_cli(const fs::path& project_dir, const std::optional<std::string>& provider) {
  CLIAgentRunner probe(project_dir, {}, {}, {}, "product_gen", provider);
  (void)probe._find_cli();
}

void write_meta_file(const fs::path& project_dir, const oj& meta) { save_project_meta(project_dir, meta); }

oj meta_object(oj value, const fs::path& project_dir, const char* key) {
  if (value.is_array()) {
    _write_log(project_dir, "warning", std::string("[v4] ") + key + " 是数组，取第一个元素");
    value = value.empty() ? oj::object() : oj(value[0]);
  }
  return value.is_object() ? value : oj::object();
}

std::vector<std::string> meta_problems(const oj& meta) {
  std::vector<std::string> problems;
  const oj milestones = meta.value("milestones", oj::array());
  if (!milestones.is_array() || milestones.empty()) problems.push_back("milestones 为空");
  if (!meta.contains("tech_stack") || meta["tech_stack"].empty()) problems.push_back("缺少 tech_stack");
  if (text_field(meta, "architecture").empty()) problems.push_back("缺少 architecture");
  std::set<std::string> seen;
  if (milestones.is_array()) {
    for (size_t i = 0; i < milestones.size(); ++i) {
      const oj& m = milestones[i];
      const std::string n = "Milestone #" + std::to_string(i);
      const std::string domain = text_field(m, "domain");
      if (domain.empty()) problems.push_back(n + ": 缺少 domain");
      else if (!seen.insert(domain).second) problems.push_back(n + ": domain '" + domain + "' 重复");
      if (text_field(m, "name").empty()) problems.push_back(n + ": 缺少 name");
      if (!m.is_object() || !m.contains("smoke_tests") || !m["smoke_tests"].is_array() || m["smoke_tests"].empty())
        problems.push_back(n + " (" + domain + "): 缺少 smoke_tests");
    }
  }
  return problems;
}

void align_ports(const fs::path& project_dir, const std::string& project_id, const oj& meta, const std::string& prefix) {
  if (project_id.empty()) return;
  PortAllocation ports = reconcile_project_ports(project_id, project_dir, get_required_services_from_meta(meta));
  if (ports.empty()) return;
  std::string text;
  for (const auto& [service, port] : ports) text += (text.empty() ? "" : ", ") + service + "=" + std::to_string(port);
  _write_log(project_dir, "info", prefix + " 端口分配: " + text);
}

void write_features(const fs::path& project_dir, const oj& tasks) {
  task_lists::save_list(task_lists::list_path(project_dir, task_lists::TaskList::feature), tasks);
}

// What Step A leaves for the rest of the conversion.
struct SchemaMetaStep {
  oj meta;
  oj summary;
  oj milestones;
};

void throw_cancelled_if_stopped(const ConversionOptions& o) {
  if (schema_stop(o.should_stop)) throw ConversionCancelled();
}

int64_t schema_cost_tokens(const oj& cost) {
  return cost["input_tokens"].get<int64_t>() + cost["output_tokens"].get<int64_t>();
}

// Step A: the project meta and the product summary in one call, checked and written.
SchemaMetaStep schema_meta_step(const fs::path& project_dir, const std::string& project_id, const ConversionOptions& o,
                                const ConversionInputs& in, const std::string& advice, const StructuredCallOptions& call,
                                oj& cost) {
  StructuredCallResult step_a;
  try {
    step_a = _run_cli_json_schema(project_dir, _build_meta_summary_prompt(o.hint),
                                  _build_conversion_prompt_v3(advice, in.messages), v4_meta_summary_schema(), call);
  } catch (const StructuredCallCancelled&) {
    throw ConversionCancelled();
  }
  _merge_cost_info(cost, step_a.cost);
  {
    std::vector<std::string> keys;
    for (const auto& [k, v] : step_a.output.items()) keys.push_back(k);
    _write_log(project_dir, "info",
               "[v4] Step A 返回 " + std::string(step_a.output.type_name()) + " keys=[" + join(keys, ", ") + "]: " +
                   std::string(utf8_prefix(step_a.output.dump(), 500)));
  }
  SchemaMetaStep step;
  step.meta = meta_object(step_a.output.value("project_meta", oj::object()), project_dir, "project_meta");
  step.summary = meta_object(step_a.output.value("summary", oj::object()), project_dir, "summary");

  write_meta_file(project_dir, step.meta);
  MetaValidation validation = validate_project_meta(project_dir);
  for (const auto& e : validation.errors) _write_log(project_dir, "warning", "[v4] project-meta 校验: " + e);
  for (const auto& w : validation.warnings) _write_log(project_dir, "info", "[v4] project-meta 提示: " + w);
  step.milestones = step.meta.value("milestones", oj::array());
  if (!step.milestones.is_array()) step.milestones = oj::array();
  {
    std::vector<std::string> domains;
    for (const auto& m : step.milestones) domains.push_back(text_field(m, "domain"));
    _write_log(project_dir, "info",
               "[v4] 里程碑 " + std::to_string(step.milestones.size()) + " 个: " + join(domains, ", "));
  }
  align_ports(project_dir, project_id, step.meta, "[v4]");

  if (auto problems = meta_problems(step.meta); !problems.empty()) {
    for (const auto& p : problems) _write_log(project_dir, "error", "[v4] " + p);
    std::vector<std::string> first(problems.begin(), problems.begin() + std::min<size_t>(5, problems.size()));
    throw std::runtime_error("[v4] project-meta.json 校验失败（" + std::to_string(problems.size()) +
                             " 个问题），请重新生成: " + join(first, "; "));
  }

  system_files::write_json(product_data::product_dir(project_dir).child("summary.json"), step.summary, 2);
  emit_conversion_event(o.on_event, "gen_progress",
                        {{"turn", 1}, {"features_count", 0}, {"tokens_used", schema_cost_tokens(cost)},
                         {"tools_called", oj::array({"write_project_meta", "write_summary"})}});
  return step;
}

// Step B: one call per milestone domain; a domain whose call fails is skipped.
oj schema_features_step(const fs::path& project_dir, const ConversionOptions& o, const std::string& advice,
                        const oj& milestones, const StructuredCallOptions& call, oj& cost) {
  oj all = oj::array();
  std::vector<int64_t> taken;
  int64_t next_id = 1;
  for (size_t index = 0; index < milestones.size(); ++index) {
    throw_cancelled_if_stopped(o);
    const oj& m = milestones[index];
    const std::string domain = text_field(m, "domain");
    const std::string name = text_field(m, "name");
    const int64_t planned = schema_int(m, "feature_count", 10);
    const oj required = m.value("required_features", oj::array());
    _write_log(project_dir, "info",
               "[v4] domain " + std::to_string(index + 1) + "/" + std::to_string(milestones.size()) + " " + domain +
                   ": 计划 " + std::to_string(planned) + " 个, 起始 id " + std::to_string(next_id));
    StructuredCallResult step_b;
    try {
      step_b = _run_cli_json_schema(project_dir, _build_features_prompt(domain, name, planned, required, next_id, o.hint),
                                    features_user_message(advice, domain, name, next_id), v4_features_schema(), call);
    } catch (const StructuredCallCancelled&) {
      throw ConversionCancelled();
    } catch (const std::exception& e) {
      _write_log(project_dir, "warning",
                 "[v4] domain=" + domain + " 失败（含 LLM fallback 重试），跳过: " + e.what());
      continue;
    }
    _merge_cost_info(cost, step_b.cost);
    oj batch = step_b.output.value("features", oj::array());
    dedupe_batch_ids(batch, taken, next_id);
    fill_task_defaults(batch, true, domain);
    int64_t largest = 0;
    for (const auto& t : batch) {
      largest = std::max(largest, t["id"].get<int64_t>());
      all.push_back(t);
    }
    if (!batch.empty()) next_id = std::max(next_id + planned, largest + 1);
    write_features(project_dir, all);
    emit_conversion_event(o.on_event, "gen_progress",
                          {{"turn", index + 2},
                           {"features_count", all.size()},
                           {"tokens_used", schema_cost_tokens(cost)},
                           {"tools_called", oj::array({"append_features"})},
                           {"domain_name", domain},
                           {"domain_index", index + 1},
                           {"domain_total", milestones.size()},
                           {"batch_count", batch.size()}});
  }
  return all;
}

// Logs (and, when far short, warns the user) how many features came back against the milestones' plan.
void report_feature_shortfall(const fs::path& project_dir, const ConversionOptions& o, const oj& milestones,
                              const oj& all) {
  int64_t planned_total = 0;
  for (const auto& m : milestones) planned_total += schema_int(m, "feature_count", 0);
  const int64_t count = static_cast<int64_t>(all.size());
  if (planned_total > 0 && count * 5 < planned_total) {
    const int64_t percent = count * 100 / planned_total;
    _write_log(project_dir, "warning",
               "[v4] feature 数量严重不足: 预期 " + std::to_string(planned_total) + "，实际 " + std::to_string(count) + " (" +
                   std::to_string(percent) + "%)，部分批次可能失败");
    emit_conversion_event(o.on_event, "warning",
                          {{"message", "生成结果不完整：预期 " + std::to_string(planned_total) + " 个任务，实际生成 " +
                                           std::to_string(count) + " 个 (" + std::to_string(percent) +
                                           "%)，部分批次生成失败"}});
  } else if (count < planned_total) {
    _write_log(project_dir, "info",
               "[v4] feature 数量: 预期 " + std::to_string(planned_total) + "，实际 " + std::to_string(count));
  }
}

// Checks every feature; features without a known milestone domain are given one in milestone order.
void check_and_repair_features(const fs::path& project_dir, const oj& milestones, oj& all) {
  std::set<std::string> valid_domains;
  std::vector<std::string> domain_list;
  for (const auto& m : milestones)
    if (auto d = text_field(m, "domain"); !d.empty() && valid_domains.insert(d).second) domain_list.push_back(d);
  const auto& categories = conversion_task_categories();
  std::vector<std::string> problems;
  bool needs_repair = false;
  for (const auto& t : all) {
    const std::string id = t.contains("id") ? t["id"].dump() : "?";
    if (text_field(t, "description").empty()) problems.push_back("Feature #" + id + ": 缺少 description");
    const std::string domain = text_field(t, "milestone_domain");
    if (domain.empty()) {
      problems.push_back("Feature #" + id + ": 缺少 milestone_domain");
      needs_repair = true;
    } else if (!valid_domains.count(domain)) {
      problems.push_back("Feature #" + id + ": milestone_domain '" + domain + "' 不在 project-meta 里程碑中 [" +
                         join(domain_list, ", ") + "]");
      needs_repair = true;
    }
    if (!t.contains("steps") || !t["steps"].is_array() || t["steps"].empty())
      problems.push_back("Feature #" + id + ": 缺少 steps");
    if (t.contains("category")) {
      const std::string category = text_field(t, "category");
      if (std::find(categories.begin(), categories.end(), category) == categories.end())
        problems.push_back("Feature #" + id + ": category '" + (t["category"].is_string() ? category : t["category"].dump()) +
                           "' 非法");
    }
  }
  if (problems.empty()) return;
  std::vector<std::string> first(problems.begin(), problems.begin() + std::min<size_t>(10, problems.size()));
  _write_log(project_dir, "warning",
             "[v4] feature 校验发现 " + std::to_string(problems.size()) + " 个问题: " + join(first, "; "));
  if (!needs_repair || milestones.empty()) return;
  _write_log(project_dir, "info", "[v4] 按里程碑顺序修复 milestone_domain");
  _assign_milestone_domains(all, milestones);
  write_features(project_dir, all);
  size_t left = 0;
  for (const auto& t : all)
    if (!valid_domains.count(text_field(t, "milestone_domain"))) ++left;
  if (left) throw std::runtime_error("[v4] 修复后仍有 " + std::to_string(left) + " 个 feature 未关联里程碑，请重新生成");
}

// Saves the summary with its sources, copies a matching DESIGN.md and syncs the agent configuration.
void finish_schema_project_files(const fs::path& project_dir, const ConversionInputs& in, oj& summary) {
  summary["source_conversations"] = in.messages.size();
  summary["source_attachments"] = in.attachments.size();
  summary["source_documents"] = in.documents.size();
  product_data::save_product_summary(project_dir, summary);

  std::error_code ec;
  if (!fs::exists(project_dir / "DESIGN.md", ec)) {
    try {
      const std::string description = text_field(summary, "product_name") + " " + text_field(summary, "description");
      if (copy_design_to_project(project_dir, description)) _write_log(project_dir, "info", "[v4] 已复制 DESIGN.md");
    } catch (const std::exception& e) {
      _write_log(project_dir, "warning", std::string("[v4] 复制 DESIGN.md 失败: ") + e.what());
    }
  }
  sync_conversion_artifacts(project_dir, "prd_to_dev", "[v4]");
}

// The blocking part of an "overwrite" (or unknown-strategy) conversion.
oj convert_by_schema(const fs::path& project_dir, const std::string& project_id, const ConversionOptions& o) {
  const std::string strategy = o.strategy;
  ConversionInputs in = read_conversion_inputs(project_dir, project_id, o.window_id, true);
  _write_log(project_dir, "info",
             "[v4] 输入: 对话 " + std::to_string(in.messages.size()) + " 条, 附件 " + std::to_string(in.attachments.size()) +
                 " 个, 文档 " + std::to_string(in.documents.size()) + " 个" +
                 (o.window_id.empty() ? "" : " (window " + o.window_id + ")"));
  if (in.empty()) throw std::runtime_error("没有对话历史和文档，无法生成开发需求");
  require_claude_cli(project_dir, o.provider_instance_id);

  ConversionBackup backup(project_dir, strategy == "overwrite", "[v4]");
  product_data::init_product_dir(project_dir);

  std::string advice;
  if (!o.tuning.skip_analysis) {
    AnalysisOptions analysis{o.provider_instance_id, o.should_stop, o.on_event, o.on_runner_ready, o.hint};
    advice = run_architecture_analysis(project_dir, in, analysis, "[v4]");
  }
  throw_cancelled_if_stopped(o);

  emit_conversion_event(o.on_event, "phase_change", {{"phase", "generating"}});
  emit_conversion_event(o.on_event, "agent_start", {{"strategy", strategy}});
  const StructuredCallOptions call =
      schema_call_options(o.provider_instance_id, o.should_stop, project_id, o.on_event, o.tuning);
  oj cost = structured_cost_record();
  SchemaMetaStep step = schema_meta_step(project_dir, project_id, o, in, advice, call, cost);

  oj all = schema_features_step(project_dir, o, advice, step.milestones, call, cost);
  _write_log(project_dir, "info", "[v4] 共生成 " + std::to_string(all.size()) + " 个 feature");
  if (all.empty()) throw std::runtime_error("[v4] 未生成任何 feature，所有批次均失败，请重试");

  task_verification::_ensure_feature_verification_fields(all, project_dir, step.meta);
  write_features(project_dir, all);
  report_feature_shortfall(project_dir, o, step.milestones, all);
  check_and_repair_features(project_dir, step.milestones, all);
  finish_schema_project_files(project_dir, in, step.summary);

  const int64_t input = cost["input_tokens"].get<int64_t>();
  const int64_t output = cost["output_tokens"].get<int64_t>();
  oj stats = conversion_stats(text_field(cost, "model"), input, output, cost["total_cost_usd"].get<double>(), "claude",
                              "product_gen");
  emit_conversion_event(o.on_event, "agent_stats", stats);
  backup.commit();
  _write_log(project_dir, "info",
             "[v4] 转换完成: " + std::to_string(all.size()) + " 个 feature, tokens " + std::to_string(input + output));
  return oj{{"success", true},
            {"features_count", all.size()},
            {"summary", step.summary},
            {"tokens_used", input + output},
            {"cost_usd", stats["cost_usd"]}};
}

oj append_by_schema(const fs::path& project_dir, const oj& given_context, const std::string& requirement,
                    const oj& uploaded_files, const AppendOptions& o) {
  auto begun = begin_append(project_dir, given_context, requirement, o, "[append_v4]");
  if (auto* failure = std::get_if<oj>(&begun)) return *failure;
  const auto& [meta, existing, context, next_id] = std::get<AppendBasis>(begun);
  const std::string system =
      _build_append_system_prompt_v4(append_tech_line(meta), append_domain_list(meta), next_id);
  const std::string user = append_user_message(project_dir, context, requirement, uploaded_files, false);
  emit_conversion_event(o.on_event, "agent_start", {{"mode", "append"}});
  _write_log(project_dir, "info", "[append_v4] 结构化调用");
  StructuredCallResult answer;
  try {
    answer = _run_cli_json_schema(project_dir, system, user, v4_features_schema(),
                                  schema_call_options(o.provider_instance_id, o.should_stop,
                                                      text_field(context, "project_id"), o.on_event, o.tuning));
  } catch (const StructuredCallCancelled&) {
    throw ConversionCancelled();
  }
  oj batch = answer.output.value("features", oj::array());
  _write_log(project_dir, "info", "[append_v4] 新任务 " + std::to_string(batch.is_array() ? batch.size() : 0) + " 个");
  fill_task_defaults(batch, true);
  task_verification::_ensure_feature_verification_fields(batch, project_dir, meta);
  if (schema_stop(o.should_stop)) throw ConversionCancelled();
  if (batch.is_array() && !batch.empty()) {
    batch = append_to_feature_list(project_dir, batch, next_id);
    _write_log(project_dir, "info", "[append_v4] 合并写入: 追加 " + std::to_string(batch.size()) + " 个");
  }
  const int64_t input = answer.cost.value("input_tokens", int64_t{0});
  const int64_t output = answer.cost.value("output_tokens", int64_t{0});
  emit_conversion_event(o.on_event, "agent_stats",
                        conversion_stats(text_field(answer.cost, "model"), input, output,
                                         answer.cost.value("total_cost_usd", 0.0), "claude", "product_append"));
  sync_conversion_artifacts(project_dir, "append_features", "[append_v4]");
  _write_log(project_dir, "info", "[append_v4] 完成");
  return oj{{"success", true}, {"tokens_used", input + output}, {"new_features", batch.is_array() ? batch : oj::array()}};
}

}  // namespace

http::Task<oj> generate_dev_requirements_v4(fs::path project_dir, std::string project_id, ConversionOptions options) {
  co_return co_await run_conversion(std::move(project_dir), std::move(project_id), "[v4]", std::move(options), convert_by_schema);
}

http::Task<oj> append_dev_requirements_v4(fs::path project_dir, oj context, std::string requirement,
                                          oj uploaded_files, AppendOptions options) {
  co_return co_await run_append(std::move(project_dir), std::move(context), std::move(requirement),
                                std::move(uploaded_files), std::move(options), append_by_schema);
}

}  // namespace quorvanel
