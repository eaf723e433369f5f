/*
 * Lets a model write a project's plan, or extend it, by answering its tool calls over a vendor
 * API. One blocking worker converts the product chat into meta, summary and task list; the other
 * appends tasks for a single requirement. Both resolve a provider, fill a LoopState and pass it to
 * run_tool_loop, which alternates vendor calls with tool executions that write files and gather
 * the new tasks in that state. Afterwards the workers check the outcome, complete the tasks'
 * fields and save them again. The coroutines at the end hand the workers to run_conversion and
 * run_append.
 */
#include <variant>

#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/foundation/stores/task_verification.h"
#include "backend/orchestration/conversion/product_to_dev.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using nj = nlohmann::json;
namespace fs = std::filesystem;

// A round is one vendor call plus the tool calls in its reply, so one round can write several
// batches.
constexpr int kGenerateRounds = 60;
constexpr int kAppendRounds = 30;
constexpr int kLoopMaxTokens = 8096;

// The provider instance of a tool loop, or the failure to answer.
struct LoopProvider {
  std::string id, name, type, model, key, base_url;
  // True when the key came from the record's auth_token; it travels to the vendor request as
  // key_is_bearer.
  bool bearer = false;
};

// The form of a key that may go into the log: a 20-character key shows its first 8 and last 4
// characters. A key of 12 characters or fewer, the empty one included, is logged as 未设置.
std::string loop_mask(const std::string& key) {
  if (key.size() > 12) return key.substr(0, 8) + "..." + key.substr(key.size() - 4);
  return "未设置";
}

// Answers either a usable provider or the finished failure object, which callers return unchanged.
// With key_check_first a missing key is refused before the provider is logged, otherwise just
// after; the failure is the same.
std::variant<LoopProvider, oj> loop_provider(const std::optional<std::string>& given, const fs::path& project_dir,
                                             const std::string& prefix, bool key_check_first) {
  // An empty given id counts as none and falls back to the selected instance of the configuration.
  std::optional<std::string> id = given && !given->empty() ? given : config().selected_custom_id();
  if (!id || id->empty()) return oj{{"success", false}, {"error", "平台未配置 provider，请先在平台设置中配置模型"}};
  std::optional<nj> record = provider_instances().get_provider_config_by_id(*id);
  if (!record || !record->is_object()) return oj{{"success", false}, {"error", "provider 实例 " + *id + " 不存在"}};
  LoopProvider p;
  p.id = *id;
  p.name = record->value("name", std::string());
  p.type = record->value("type", std::string("claude"));
  p.model = record->value("model", std::string());
  // Checked apart from the lookup above, because a stored but empty model also needs the default.
  if (p.model.empty()) p.model = "claude-sonnet-4-6";
  p.base_url = record->value("base_url", std::string());
  p.key = record->value("api_key", std::string());
  // api_key wins when both are set; auth_token is read only when api_key is absent or empty.
  if (p.key.empty()) {
    p.key = record->value("auth_token", std::string());
    p.bearer = !p.key.empty();
  }
  const oj no_key = {{"success", false}, {"error", "该 provider 实例未配置 API Key"}};
  if (key_check_first && p.key.empty()) return no_key;
  _write_log(project_dir, "info",
             prefix + " provider: " + (p.name.empty() ? std::string("未命名") : p.name) + " id=" + p.id + " type=" +
                 p.type + " model=" + p.model + " base_url=" +
                 (p.base_url.empty() ? std::string("(默认 Anthropic)") : p.base_url) + " key=" + loop_mask(p.key));
  if (p.key.empty()) return no_key;
  // The tool rounds speak to the instance's own vendor; a type without a tool API is refused
  // rather than sending its key to another vendor.
  if (!vendor_type_supports_tools(p.type))
    return oj{{"success", false}, {"error", "provider 类型 " + p.type + " 不支持工具调用，请改用 Claude 或 OpenAI 兼容的实例"}};
  return p;
}

// The tool names and their order here must agree with the branches of _execute_tool_v3, which
// knows tools by these exact names. The hint goes last, as a section of its own, and an empty hint
// adds nothing.
std::string loop_system_prompt(const std::string& hint) {
  return "你是一名软件架构师，已经完成了架构分析，分析结果在用户消息里。上游的文档和计划只是参考。\n\n"
         "请按照分析中的技术栈、里程碑功能域名称和功能清单，按顺序调用工具：\n"
         "1. write_project_meta 一次\n2. write_summary 一次\n"
         "3. append_features，按里程碑功能域每批 5-10 个任务，直到全部写完\n\n"
         "## project meta 规则\n"
         "- 不要写 ports 键。\n"
         "- 冒烟测试不写完整 URL 或端口：type api 只写接口，例如 \"GET /api/health\"；type frontend 只写路径，例如 \"/\"。\n"
         "- 冒烟测试的 type 可以是 api、frontend、serial、sim_result、adb_shell。\n"
         "- 第 1 个里程碑至少 2 个冒烟测试（后端健康检查和前端首页，不涉及登录和业务接口）；每个业务里程碑至少 3 个"
         "（核心接口、页面、关键操作）；最后一个里程碑至少 1 个端到端流程；每个冒烟测试有 type、name、description、expected_status。\n\n"
         "## 任务规则\n"
         "- milestone_domain 必须正好是 project meta 中的一个功能域。\n"
         "- 每个功能域的任务之后紧跟一个冒烟测试（category test，skill_type test-engineer）。\n"
         "- Web 项目的关键用户流程加端到端测试（category e2e，skill_type playwright-skill）；每个功能域至少一个 test 和一个 e2e。\n"
         "- Android（构建、模拟器冒烟、真机能力）、iOS（构建、模拟器冒烟、真机能力）、HarmonyOS（hvigor 构建、模拟器冒烟、"
         "真机能力）、嵌入式（构建、QEMU 或 Renode 仿真、烧录、串口）或硬件（发现、协议握手、数据校验）项目的任务写 "
         "verification_matrix，每一步是含 id、type、level、target_policy 的对象；真机能力步骤 level 为 required"
         "（缺少设备时由运行时报告为 pending-env，任务不因此删除）。\n"
         "- depends_on 是整数 id。\n"
         "- 功能任务数：简单项目 15-25，中等 25-45，复杂 45-65；测试任务占 15%-30%。" +
         (hint.empty() ? std::string() : "\n\n## 用户的特别要求\n\n" + hint + "\n\n选择范围和内容时必须严格遵守这个要求。");
}

// next_id is only a request to the model: append_to_feature_list makes the ids unique at writing,
// whatever the model numbers them.
std::string loop_append_system_prompt(const std::string& tech, const std::string& domains, int64_t next_id) {
  return "你是软件架构师的助手，负责把新需求拆成任务，追加到已有的任务列表。\n\n## 项目技术栈\n\n" +
         (tech.empty() ? std::string("（未知）") : tech) + "\n\n## 可用的里程碑功能域（照原样使用，不要新造）\n\n" + domains +
         "\n\n## 工作流程\n"
         "1. 分析新需求。\n"
         "2. 调用 append_features，每批 5-10 个，id 从 " + std::to_string(next_id) +
         " 开始递增，milestone_domain 只用上面列表中的功能域。\n"
         "3. 每个功能域最后一个普通任务之后加冒烟测试（category \"test\"，skill_type \"test-engineer\"）；需求涉及关键用户流程时"
         "再加端到端测试（category \"e2e\"，skill_type \"playwright-skill\"）。\n\n"
         "## 每个任务的字段\n"
         "id（从 " + std::to_string(next_id) + " 开始）、category（frontend/backend/fullstack/test/e2e）、skill_type（null、"
         "\"test-engineer\" 或 \"playwright-skill\"）、description、priority（1）、depends_on（整数 id）、passes（false）、"
         "milestone_domain（来自列表）。\n\n"
         "## 注意\n- 不要修改已有任务。\n- 需求已经被覆盖时不要添加任务。\n- 输入不是真正的功能需求（问候、闲聊）时不要添加任务。";
}

// What one loop keeps while it runs.
struct LoopState {
  fs::path project_dir;
  std::string project_id;
  bool append = false;
  // The first id free for new tasks. It starts at 1 for a generation and at the basis's next_id
  // for an append, and rises after each written batch.
  int64_t next_id = 1;
  // Holds only tasks whose write succeeded, with their final ids, so its size is the count told to
  // the model and in the progress events.
  oj collected = oj::array();  // the new tasks
  // Stays empty in append mode, where ids are checked against the stored list instead.
  std::vector<int64_t> taken;  // ids of the generating loop's list
  // The first failed write of a batch: the loop goes on (the model is told), the answer
  // reports it.
  std::string write_error;
};

// Only for log lines and tool answers: domains A and B give "[A, B]", and a meta without a
// milestones array gives "[]".
std::string loop_domains_text(const oj& meta) {
  std::vector<std::string> domains;
  if (meta.is_object() && meta.contains("milestones") && meta["milestones"].is_array())
    for (const auto& m : meta["milestones"]) domains.push_back(text_field(m, "domain"));
  return "[" + join(domains, ", ") + "]";
}

// One tool call; never throws.
std::string _execute_tool_v3(const std::string& name, const oj& input, LoopState& state) {
  const fs::path& dir = state.project_dir;
  // Every failure in a tool becomes text in its result, so the model can correct its call in the
  // next round and the loop is not broken off.
  try {
    if (!input.is_object()) throw std::runtime_error("工具参数不是对象");
    // Only append_features is offered in append mode, but the model may still name another tool;
    // refusing it here keeps the project meta and the summary of an existing project untouched.
    if (state.append && name != "append_features") {
      _write_log(dir, "warning", "[append_v3] 拒绝工具调用: " + name);
      return "工具 " + name + " 在追加模式下不可用";
    }
    if (name == "write_project_meta") {
      save_project_meta(dir, input);
      _write_log(dir, "info", "[v3] 写入 project-meta.json, 里程碑: " + loop_domains_text(input));
      // The prompt forbids a ports key, so ports are assigned here, after the meta is saved, from
      // the services the meta requires. Without a project id this step is skipped.
      if (!state.project_id.empty()) {
        PortAllocation ports = reconcile_project_ports(state.project_id, dir, get_required_services_from_meta(input));
        if (!ports.empty()) _write_log(dir, "info", "[v3] 端口分配完成: " + std::to_string(ports.size()) + " 个服务");
      }
      return "project-meta.json 写入成功，里程碑: " + loop_domains_text(input);
    }
    if (name == "write_summary") {
      system_files::write_json(product_data::product_dir(dir).child("summary.json"), input, 2);
      return "summary.json 写入成功";
    }
    if (name == "append_features") {
      oj batch = input.value("features", oj::array());
      // Nothing is written and no error is recorded; the model just reads that the batch was
      // skipped.
      if (!batch.is_array() || batch.empty()) return "features 为空，跳过";
      try {
        if (state.append) {
          // The batch is replaced by what was really written. Ids may have been renumbered, and
          // the final merge of append_by_tool_loop finds the tasks by these ids.
          batch = append_to_feature_list(dir, batch, state.next_id);
        } else {
          // The work is done on copies, and the state takes them over only after the save. If 8
          // tasks are collected and saving a batch of 5 throws, collected and taken still describe
          // the 8, and the model can send the batch again.
          std::vector<int64_t> taken = state.taken;
          dedupe_batch_ids(batch, taken, state.next_id);
          oj all = state.collected;
          for (const auto& t : batch) all.push_back(t);
          // Writes the whole list of this run each time, not just the batch, so the first batch
          // replaces a list that was there before.
          task_lists::save_list(task_lists::list_path(dir, task_lists::TaskList::feature), all);
          state.taken = std::move(taken);
        }
      } catch (const std::exception& e) {
        // Keeps the first error for the caller; the rethrow goes to the outer catch, which tells
        // the model.
        if (state.write_error.empty()) state.write_error = e.what();
        throw;
      }
      // With next_id 4 and a batch of ids 4, 5 and 9, next_id becomes 10; max keeps it from
      // falling when a batch has lower ids.
      for (int64_t id : task_ids(batch)) state.next_id = std::max(state.next_id, id + 1);
      for (const auto& t : batch) state.collected.push_back(t);
      _write_log(dir, "info", "[v3] 追加 " + std::to_string(batch.size()) + " 个 feature");
      return "已追加 " + std::to_string(batch.size()) + " 个 feature，当前共 " + std::to_string(state.collected.size()) + " 个";
    }
    return "未知工具: " + name;
  } catch (const std::exception& e) {
    _write_log(dir, "error", "[v3] 工具执行失败: " + name + " - " + e.what());
    return "工具执行失败: " + std::string(e.what());
  }
}

// Token totals summed over all rounds of a loop.
struct LoopOutcome {
  int64_t input = 0;
  int64_t output = 0;
};

// The rounds of one loop. Throws ConversionCancelled and the vendor's errors.
LoopOutcome run_tool_loop(const LoopProvider& p, const std::string& system, const std::string& user, const oj& tools,
                          int max_rounds, LoopState& state, const std::function<bool()>& stop,
                          const std::shared_ptr<ConversionCancelToken>& token, const ConversionEventCallback& on_event,
                          const ConversionCallTuning& tuning, const std::string& prefix) {
  // One request serves all rounds: its message list grows by the assistant's reply and the tool
  // results, so each call sends the whole conversation so far.
  VendorToolRequest request{.type = p.type, .model = p.model, .api_key = p.key, .key_is_bearer = p.bearer,
                            .base_url = p.base_url, .system = system};
  // The tools are built as ordered_json while the request holds plain json; dumping and parsing
  // converts between the two types.
  request.tools = nj::parse(tools.dump());
  request.max_tokens = kLoopMaxTokens;
  request.retry_delays = tuning.api_retry_delays;
  if (tuning.api_wait) request.wait = tuning.api_wait;
  request.messages.push_back({{"role", "user"}, {"content", user}});
  LoopOutcome out;
  for (int round = 1; round <= max_rounds; ++round) {
    // Cancellation is looked at only between rounds: a vendor call or tool execution already
    // running finishes first. Both the token and the stop function may be absent.
    if ((token && token->cancelled()) || (stop && stop())) throw ConversionCancelled();
    VendorToolReply reply = call_vendor_tools(request);
    out.input += reply.input_tokens;
    out.output += reply.output_tokens;
    // The reply must stand in the history before its tool results, since each result refers to a
    // tool_use block of the preceding assistant message.
    request.messages.push_back({{"role", "assistant"}, {"content", reply.content}});
    if (reply.stop_reason == "end_turn") {
      _write_log(state.project_dir, "info",
                 prefix + " 模型结束: " + std::to_string(round) + " 轮, tokens " + std::to_string(out.input + out.output));
      emit_conversion_event(on_event, "gen_progress",
                            {{"turn", round}, {"features_count", state.collected.size()},
                             {"tokens_used", out.input + out.output}});
      return out;
    }
    // Any other stop reason ends the loop without an exception and without running tool calls in
    // that reply. Whether enough was written is for the caller to judge.
    if (reply.stop_reason != "tool_use") {
      _write_log(state.project_dir, "warning", prefix + " 意外的 stop_reason: " + reply.stop_reason);
      return out;
    }
    nj results = nj::array();
    oj called = oj::array();
    // Text blocks are passed over. Each tool_use block is run in order and gets exactly one
    // result, tied to it by its id; a later call sees the state the earlier ones left.
    for (const auto& block : reply.content) {
      if (!block.is_object() || block.value("type", "") != "tool_use") continue;
      const std::string name = block.value("name", "");
      // A call without input becomes an empty object, and the round trip through text gives the
      // ordered type that the tools write to disk.
      const oj input = oj::parse(block.value("input", nj::object()).dump());
      called.push_back(name);
      results.push_back({{"type", "tool_result"},
                         {"tool_use_id", block.value("id", "")},
                         {"content", _execute_tool_v3(name, input, state)}});
    }
    request.messages.push_back({{"role", "user"}, {"content", results}});
    emit_conversion_event(on_event, "gen_progress",
                          {{"turn", round}, {"features_count", state.collected.size()},
                           {"tokens_used", out.input + out.output}, {"tools_called", called}});
  }
  // Using up the rounds is not an error here: the tasks gathered so far stay in the state and the
  // caller checks them.
  return out;
}

// The nullopt marks that no cost was reported, so the stats price the tokens by the model.
oj loop_agent_stats(const LoopProvider& p, const LoopOutcome& out, const std::string& agent_type) {
  oj stats = conversion_stats(p.model, out.input, out.output, std::nullopt, p.type, agent_type);
  return stats;
}

// Provider problems come back as a failure object, while empty inputs and incomplete results
// throw. The order matters: inputs, provider, backup, analysis, loop, checks, final save, commit.
oj convert_by_tool_loop(const fs::path& project_dir, const std::string& project_id, const ConversionOptions& o) {
  const std::string strategy = o.strategy;
  ConversionInputs in = read_conversion_inputs(project_dir, project_id, o.window_id, false);
  _write_log(project_dir, "info",
             "[v3] 输入: 对话 " + std::to_string(in.messages.size()) + " 条, 附件 " + std::to_string(in.attachments.size()) +
                 " 个, 文档 " + std::to_string(in.documents.size()) + " 个");
  if (in.empty()) throw std::runtime_error("没有对话历史和文档，无法生成开发需求");
  // The provider is checked before anything is replaced.
  auto provider = loop_provider(o.provider_instance_id, project_dir, "[v3]", false);
  if (auto* failure = std::get_if<oj>(&provider)) return *failure;
  const LoopProvider& p = std::get<LoopProvider>(provider);

  // From here on, leaving the function without commit() puts the old files back, also when the
  // loop throws ConversionCancelled.
  ConversionBackup backup(project_dir, strategy == "overwrite", "[v3]");
  product_data::init_product_dir(project_dir);
  std::string advice;
  // When the analysis is skipped, advice stays empty and the prompt is built from the messages
  // alone.
  if (!o.tuning.skip_analysis) {
    AnalysisOptions analysis{o.provider_instance_id, o.should_stop, o.on_event, o.on_runner_ready, o.hint};
    advice = run_architecture_analysis(project_dir, in, analysis, "[v3]");
  }
  // The token exists only for the tool loop; a stop during the analysis has to come through
  // should_stop or the runner handed to on_runner_ready.
  auto token = std::make_shared<ConversionCancelToken>();
  if (o.on_cancel_token) o.on_cancel_token(token);
  emit_conversion_event(o.on_event, "phase_change", {{"phase", "generating"}});
  emit_conversion_event(o.on_event, "agent_start", {{"strategy", strategy}});

  LoopState state;
  state.project_dir = project_dir;
  state.project_id = conversion_project_id(project_dir, project_id);
  const SystemPath summary_path = product_data::product_dir(project_dir).child("summary.json");
  // A summary from before this conversion does not count as written by it.
  std::error_code ec;
  // The backup leaves the old summary in place, so its existence proves nothing later; a changed
  // write time does. A missing file counts as the default time.
  const auto summary_before = system_files::last_write_time(summary_path).value_or(fs::file_time_type{});
  LoopOutcome out = run_tool_loop(p, loop_system_prompt(o.hint), _build_conversion_prompt_v3(advice, in.messages),
                                  v3_tools(), kGenerateRounds, state, o.should_stop, token, o.on_event, o.tuning, "[v3]");

  // One failed batch fails the conversion even when later batches were saved, because the first
  // error is never cleared.
  if (!state.write_error.empty())
    throw std::runtime_error("[v3] 写入 feature-list.json 失败: " + state.write_error);
  if (!fs::exists(project_meta_path(project_dir), ec)) throw std::runtime_error("[v3] 未生成 project-meta.json，请重试");
  // The file alone is not enough, as a strategy that clears nothing can leave an older list;
  // collected must also hold tasks of this run.
  if (!fs::exists(task_lists::list_path(project_dir, task_lists::TaskList::feature), ec) || state.collected.empty())
    throw std::runtime_error("[v3] 未生成 feature-list.json，请重试");
  if (!system_files::exists(summary_path) || system_files::last_write_time(summary_path) == summary_before)
    throw std::runtime_error("[v3] 未生成 summary.json，请重试");

  // Read back from disk because the model wrote it through a tool during the loop; the
  // verification fields are filled with it at hand.
  const std::optional<oj> meta = load_project_meta(project_dir);
  fill_task_defaults(state.collected, false);
  task_verification::_ensure_feature_verification_fields(state.collected, project_dir, meta);
  // The loop saved the batches as the model gave them; this second save replaces them with the
  // completed tasks.
  task_lists::save_list(task_lists::list_path(project_dir, task_lists::TaskList::feature), state.collected);

  oj summary = oj::object();
  // The counts are added to the summary the model wrote; if that is not an object, a new one is
  // started.
  if (auto stored = product_data::load_product_summary(project_dir); stored && stored->is_object()) summary = *stored;
  summary["source_conversations"] = in.messages.size();
  summary["source_attachments"] = in.attachments.size();
  summary["source_documents"] = in.documents.size();
  product_data::save_product_summary(project_dir, summary);
  _write_log(project_dir, "info", "[v3] 转换完成: " + std::to_string(state.collected.size()) + " 个 feature");
  sync_conversion_artifacts(project_dir, "prd_to_dev_v3", "[v3]");
  oj stats = loop_agent_stats(p, out, "product_gen");
  emit_conversion_event(o.on_event, "agent_stats", stats);
  // Comes last, so a failure in the summary, the sync or the stats above still restores the old
  // files.
  backup.commit();
  return oj{{"success", true},
            {"features_count", state.collected.size()},
            {"summary", summary},
            {"tokens_used", out.input + out.output},
            {"cost_usd", stats["cost_usd"]}};
}

// Takes no backup: each batch goes straight into the live list, so batches written before a stop
// or a vendor error are not taken back here.
oj append_by_tool_loop(const fs::path& project_dir, const oj& given_context, const std::string& requirement,
                       const oj& uploaded_files, const AppendOptions& o) {
  auto begun = begin_append(project_dir, given_context, requirement, o, "[append_v3]");
  if (auto* failure = std::get_if<oj>(&begun)) return *failure;
  // These names refer into begun, which must therefore live as long as they are used.
  const auto& [meta, existing, context, next_id] = std::get<AppendBasis>(begun);
  auto provider = loop_provider(o.provider_instance_id, project_dir, "[append_v3]", true);
  if (auto* failure = std::get_if<oj>(&provider)) return *failure;
  const LoopProvider& p = std::get<LoopProvider>(provider);
  emit_conversion_event(o.on_event, "agent_start", {{"mode", "append"}});

  LoopState state;
  state.project_dir = project_dir;
  state.project_id = text_field(context, "project_id");
  state.append = true;
  state.next_id = next_id;
  // Depends on the order of v3_tools(): index 2 has to be append_features, the only tool
  // _execute_tool_v3 accepts in append mode.
  oj append_tools = oj::array({v3_tools()[2]});
  // No cancel token is handed out for an append, hence the nullptr; only should_stop can end it
  // between rounds.
  LoopOutcome out = run_tool_loop(p, loop_append_system_prompt(append_tech_line(meta), append_domain_list(meta), next_id),
                                  append_user_message(project_dir, context, requirement, uploaded_files, true),
                                  append_tools, kAppendRounds, state, o.should_stop, nullptr, o.on_event, o.tuning,
                                  "[append_v3]");
  // Returns the failure instead of throwing, so that the caller also receives the tasks of the
  // batches that did get written.
  if (!state.write_error.empty()) {
    _write_log(project_dir, "error", "[append_v3] 写入失败: " + state.write_error);
    return oj{{"success", false},
              {"error", "写入 feature-list.json 失败: " + state.write_error},
              {"new_features", state.collected},
              {"tokens_used", out.input + out.output}};
  }
  // The defaults and verification fields of the new tasks, written in place.
  if (!state.collected.empty()) {
    fill_task_defaults(state.collected, false);
    task_verification::_ensure_feature_verification_fields(state.collected, project_dir, meta);
    std::map<std::string, oj> by_id;
    // The key is the id as JSON text, so the number 7 and the string "7" stay different.
    for (const auto& t : state.collected) by_id[t["id"].dump()] = t;
    try {
      // Works on the list as it is now, not on the copy from the start. If tasks 31 and 32 were
      // added and 32 has since been removed, only 31 is replaced; 32 does not come back and the
      // other tasks keep their changes.
      task_lists::modify_list(task_lists::list_path(project_dir, task_lists::TaskList::feature), [&](oj& tasks) {
        for (auto& t : tasks)
          if (t.is_object() && t.contains("id"))
            if (auto it = by_id.find(t["id"].dump()); it != by_id.end()) t = it->second;
        return true;
      });
    } catch (const std::exception& e) {
      _write_log(project_dir, "error", std::string("[append_v3] 写入失败: ") + e.what());
      return oj{{"success", false},
                {"error", std::string("写入 feature-list.json 失败: ") + e.what()},
                {"new_features", state.collected},
                {"tokens_used", out.input + out.output}};
    }
    // The old count comes from the basis read at the start: 12 existing and 3 new are logged as
    // 15, whatever else has changed the list meanwhile.
    _write_log(project_dir, "info",
               "[append_v3] 合并写入: 原有 " + std::to_string(existing.size()) + ", 新增 " +
                   std::to_string(state.collected.size()) + ", 共 " + std::to_string(existing.size() + state.collected.size()));
  }
  emit_conversion_event(o.on_event, "agent_stats", loop_agent_stats(p, out, "product_append"));
  sync_conversion_artifacts(project_dir, "append_features_v3", "[append_v3]");
  _write_log(project_dir, "info", "[append_v3] 完成");
  return oj{{"success", true}, {"tokens_used", out.input + out.output}, {"new_features", state.collected}};
}

}  // namespace

// The arguments are taken by value and moved on, so the coroutine owns them while it is suspended.
// The worker itself only sees strategies other than "auto" and "merge".
http::Task<oj> generate_dev_requirements_v3(fs::path project_dir, std::string project_id, ConversionOptions options) {
  co_return co_await run_conversion(std::move(project_dir), std::move(project_id), "[v3]", std::move(options), convert_by_tool_loop);
}

http::Task<oj> append_dev_requirements_v3(fs::path project_dir, oj context, std::string requirement,
                                          oj uploaded_files, AppendOptions options) {
  co_return co_await run_append(std::move(project_dir), std::move(context), std::move(requirement),
                                std::move(uploaded_files), std::move(options), append_by_tool_loop);
}

}  // namespace quorvanel
