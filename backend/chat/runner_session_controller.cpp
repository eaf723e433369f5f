/*
 * Starts, reuses, feeds and stops the agent runner behind a chat window, and decides which past
 * conversation a new runner carries on. A message goes to the live runner if there is one;
 * otherwise an activation settles the provider, reads the window record, chooses between a native
 * session, injected context text and an empty start, and starts a runner. Activations of one
 * window run one after another under a gate per key; registration takes a second gate per module
 * inside the first. Sessions saved in the window record after a turn or a stop are what the next
 * activation resumes from.
 */
#include "backend/chat/runner_session_controller.h"

#include <algorithm>
#include <cctype>

#include "backend/agents/runner_factory.h"
#include "backend/foundation/settings/config.h"
#include "backend/http/task.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/chat/context_resume_policy.h"
#include "backend/chat/window_constants.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Shown when a request carries a tool list with nothing in it; a request without a list is
// accepted.
constexpr const char* kEmptyToolsError = "allowed_tools 为空列表，当前状态禁止所有工具操作";
// The fallback text for a refused native restore, used when the compatibility record gives no
// reason of its own.
constexpr const char* kNativeRestoreRefused = "该检查点不能跨 CLI 原生恢复，请改用摘要或可见历史继续。";
// The official Anthropic API host: context for a Claude-type provider behind any other host
// goes in front of the first user message.
constexpr std::string_view kOfficialAnthropicHost = "api.anthropic.com";
constexpr size_t kInitialNoteChars = 2000;

const NamedLogger runner_session_log{"window_manager"};

// Blocking operations never run on the event loop: a stalled loop stalls every request.
void require_off_loop(const char* operation) {
  // The blocking entry points call this first, so a call from the loop thread fails before it has
  // changed a window or a runner.
  if (http::on_loop_thread())
    throw std::logic_error(std::string(operation) + " blocks and must not run on the event loop (use run_blocking)");
}

// No list and an empty list differ: with no list the runner gets default_window_tools(), while an
// empty one would leave it without a single tool and is refused.
void check_allowed_tools(const std::optional<std::vector<std::string>>& tools) {
  if (tools && tools->empty()) throw InvalidInputError(kEmptyToolsError);
}

// Provider ids travel through this code as plain strings with "" for "none"; this turns "" back
// into nullopt for the calls that take an optional.
std::optional<std::string> as_instance(std::string_view id) {
  return id.empty() ? std::nullopt : std::optional<std::string>(std::string(id));
}

std::string session_type_of(std::string_view instance) { return resolve_provider_type(as_instance(instance)); }

// Answers null for a record that is not an object, a missing key and a value that is not stored as
// an integer: 3 is taken, 3.0 and "3" are not.
std::optional<int64_t> session_int(const ojson& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The lower-case host of a base URL ("https://" assumed without a scheme); "" when none.
std::string base_url_host(std::string_view base_url) {
  // Example: "u@Host:8443/v1" gets a scheme put in front, the authority is cut at the slash to
  // "u@Host:8443", the user part goes to leave "Host:8443", then the port, and "host" is returned.
  std::string url(trim(base_url));
  if (url.empty()) return {};
  // Without a scheme the search for "://" below would find nothing, and the start offset computed
  // from it would be meaningless.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto start = url.find("://") + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user part, so an '@' inside a password does not end up in the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so the port cut at the first colon would truncate
  // it. "[a:b]:80" has its bracket at index 4, and three characters from index 1 give "a:b".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    authority = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = authority.find(':'); colon != std::string::npos) {
    authority = authority.substr(0, colon);
  }
  return to_lower(authority);
}

std::string configured_base_url(std::string_view instance) {
  if (instance.empty()) return {};
  // Settings that cannot be read count as "no base URL". The activation then goes on, with its
  // context placed in the system prompt, instead of failing.
  try {
    auto record = provider_instances().get_provider_config_by_id(instance);
    if (!record || !record->is_object()) return {};
    auto it = record->find("base_url");
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// Tells a session type key such as "claude" from an instance id among the keys of
// provider_sessions. The empty string is not letters only. The lambda takes unsigned char because
// std::isalpha is undefined for negative values.
bool letters_only(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

// Null while the runner has no process; otherwise the pid widened to the integer type the window
// store takes.
std::optional<int64_t> pid_of(const AgentRunner& runner) {
  auto pid = runner.process_pid();
  return pid ? std::optional<int64_t>(*pid) : std::nullopt;
}

// The context actions that begin a new context branch and so rule out going on with the running
// process. "fresh_start" is a resume mode as well, so it is recognised in either field.
const std::array<std::string_view, 4> kSwitchActions = {"restore_checkpoint_native", "compact_from_checkpoint",
                                                        "visible_history_from_checkpoint", "fresh_start"};

bool is_switch_action(std::string_view action) {
  return std::find(kSwitchActions.begin(), kSwitchActions.end(), action) != kSwitchActions.end();
}


// The rows of a saved session (`row`) and of a plan session this activation must not resume
// (`skipped_row`, with the summary injected for `skipped_reason`).
struct SavedSessionRows {
  // Call sites fill these by position: the row for a resumed session, the row for a skipped plan
  // session, then the reason logged with the summary.
  const char* row;
  const char* skipped_row;
  const char* skipped_reason;
};

// A saved session of permission mode `mode`: resumed with the new-conversation hint, unless it
// is a plan session and this activation is not in plan mode.
ResumePlan resume_saved_session(ResumePlan plan, const ResumeInputs& in, std::string session_id,
                                std::string_view mode, const SavedSessionRows& rows) {
  // An empty `mode` counts as not plan, so the session is resumed. In the skipped case session_id
  // stays unset, which is how the callers know that a new session starts and needs its context
  // injected.
  if (mode == "plan" && !in.plan_mode) {
    plan.row = rows.skipped_row;
    plan.inject = ResumePlan::Inject::summary;
    plan.inject_reason = rows.skipped_reason;
    plan.mark_plan_summary_branch = true;
    return plan;
  }
  plan.row = rows.row;
  plan.session_id = std::move(session_id);
  plan.new_conversation_hint = true;
  return plan;
}

}  // namespace

// The list is built once, on first use, and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& default_window_tools() {
  static const std::vector<std::string> tools = {"Read", "Write", "Edit", "Bash", "Grep", "Glob"};
  return tools;
}

// The first matching case wins, in this order: the native restore, the explicit resume modes, a
// session saved for this provider, a move to another provider type, the legacy session, nothing.
// Explicit requests come first so that a saved session cannot override what was asked for. `row`
// names the case for the caller's logging.
ResumePlan decide_window_resume(const ResumeInputs& in) {
  ResumePlan plan;
  using Inject = ResumePlan::Inject;
  if (in.context_action == "restore_checkpoint_native") {
    // A missing checkpoint is not an error here: the plan stays without session and injection, so
    // the caller logs a warning and starts a new session.
    if (!in.checkpoint) {
      plan.row = "restore_checkpoint_missing";
      return plan;
    }
    plan.row = "restore_checkpoint";
    ojson compat = checkpoint_native_compatibility(*in.checkpoint, in.provider_instance_id);
    // A refusal is returned in `error` rather than thrown; plan_window_resume turns it into an
    // InvalidInputError before a new runner is made.
    if (!json_truthy(compat["can_native_restore"])) {
      auto reason = text_field(compat, "compatibility_reason");
      plan.error = reason.empty() ? std::string(kNativeRestoreRefused) : reason;
      return plan;
    }
    // A compatible checkpoint without a native session id leaves session_id unset, so the runner
    // starts as a new session.
    auto session = text_field(*in.checkpoint, "native_session_id");
    if (!session.empty()) {
      plan.session_id = session;
      plan.new_conversation_hint = true;
    }
    return plan;
  }
  // Both history modes leave session_id unset: the runner starts a new session and the past
  // reaches it as text, taken from the checkpoint when there is one and built from the window's
  // conversation otherwise.
  if (in.resume_mode == "compact_resume") {
    plan.row = "compact_resume";
    plan.inject = in.checkpoint ? Inject::checkpoint_capsule : Inject::built_capsule;
    plan.inject_reason = "compact_resume";
    return plan;
  }
  if (in.resume_mode == "visible_history_resume") {
    plan.row = "visible_history_resume";
    plan.inject = in.checkpoint ? Inject::checkpoint_visible_history : Inject::built_visible_history;
    plan.inject_reason = "visible_history_resume";
    return plan;
  }
  if (in.resume_mode == "fresh_start") {
    plan.row = "fresh_start";
    return plan;
  }
  // This comes before the cross_type test, so a window that returns to a provider it used before
  // resumes the session saved there instead of getting a summary.
  if (in.saved_info && !text_field(*in.saved_info, "session_id").empty()) {
    auto mode = text_field(*in.saved_info, "permission_mode");
    // An entry saved without its own permission mode is judged by the window's last one, which
    // decides whether it counts as a plan session.
    if (mode.empty()) mode = in.last_permission_mode;
    return resume_saved_session(std::move(plan), in, text_field(*in.saved_info, "session_id"), mode,
                                {"saved_session", "plan_session_skipped", "跳过 Plan session resume"});
  }
  if (in.cross_type) {
    plan.row = "cross_type";
    plan.inject = Inject::summary;
    plan.inject_reason = "跨类型切换（无旧 session）";
    return plan;
  }
  // The legacy id is tried for the claude type alone; resume_inputs has already marked the
  // conversation cross_type for the others, so they were answered above.
  if (in.provider_type == "claude" && !in.legacy_session_id.empty())
    return resume_saved_session(std::move(plan), in, in.legacy_session_id, in.last_permission_mode,
                                {"legacy_session", "legacy_plan_skipped", "跳过 legacy Plan session resume"});
  plan.row = "none";
  return plan;
}

// One mutex per runner key. It sits behind a shared_ptr so that waiting threads keep it alive
// while the map holds a weak reference.
struct RunnerSessionController::ActivationGate {
  std::mutex mu;
};

// Returns the key's gate, making it on first use. The caller must keep the pointer as long as it
// holds or waits for the mutex: once the last owner lets go, the next call makes a new gate, which
// would not exclude a thread still inside the old one.
std::shared_ptr<RunnerSessionController::ActivationGate> RunnerSessionController::activation_gate(
    const RunnerKey& key) {
  std::lock_guard lock(gates_mu_);
  // Drops the gates nobody holds any longer, so the map does not grow with every window ever
  // opened.
  for (auto it = gates_.begin(); it != gates_.end();) it = it->second.expired() ? gates_.erase(it) : std::next(it);
  // A new slot is an empty weak pointer, so a key never seen and one whose gate has expired both
  // yield null from lock() and take the same path.
  auto& slot = gates_[key];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<ActivationGate>();
    slot = gate;
  }
  return gate;
}

bool RunnerSessionController::_should_prefix_context_to_user_message(std::string_view provider_type,
                                                                     std::string_view base_url) {
  // Only a claude type with a known host other than the official one gets its context before the
  // first user message. Without a base URL, or with one that cannot be read, the host is empty and
  // the system prompt is used.
  if (provider_type != "claude") return false;
  auto host = base_url_host(base_url);
  return !host.empty() && host != kOfficialAnthropicHost;
}

// Compares exact strings, so both arguments must be normalised first, as the callers here do.
bool RunnerSessionController::_is_context_switch_request(std::string_view mode, std::string_view action) {
  return mode == "compact_resume" || mode == "visible_history_resume" || mode == "fresh_start" ||
         is_switch_action(action);
}

// A non-null `hold` receives the runner's hold counter, and the caller must then fetch_sub(1) once
// its message is handed over. With null the hold ends with the activation and the runner may be
// evicted when idle.
std::shared_ptr<AgentRunner> RunnerSessionController::activate_window(const WindowActivation& request,
                                                                      std::shared_ptr<std::atomic<int>>* hold) {
  return activate_impl(request, hold != nullptr, hold);
}

std::shared_ptr<AgentRunner> RunnerSessionController::activate_impl(const WindowActivation& request,
                                                                    bool keep_hold,
                                                                    std::shared_ptr<std::atomic<int>>* hold) {
  // The checks stand before the first state change, so a request refused by them leaves the
  // window's state as it was.
  require_off_loop("activate_window");
  check_allowed_tools(request.allowed_tools);
  trace_context::current().project_id = request.project_id;
  // Written before the gate is taken: the window shows "activating" even while this call waits for
  // another activation of the same window.
  store_._transition_window_state(request.project_dir, request.project_id, request.module, request.window_id,
                                  "activating");
  const auto key = RunnerRegistry::_runner_key(request.project_id, request.module, request.window_id);
  auto gate = activation_gate(key);
  // Two simultaneous activations of a window would each start a process. Here the second waits,
  // then finds the first one's live runner and reuses it. `gate` is declared before the lock, so
  // the mutex outlives its unlocking.
  std::lock_guard serial(gate->mu);
  return activate_locked(request, key, keep_hold, hold);
}

// The activation's context text and where it goes.
struct RunnerSessionController::ContextInjection {
  // Selects the destination for inject: true collects text in first_prefix, false puts it in front
  // of system_prompt.
  bool first_message = false;
  std::string system_prompt;
  std::string first_prefix;
  bool injected = false;

  void inject(const std::string& text, std::string_view reason) {
    // The first non-empty text wins and later ones are dropped, so history is not given twice. An
    // empty text does not use up the chance: after an empty summary a later call can still inject.
    if (text.empty() || injected) return;
    injected = true;
    if (first_message) {
      first_prefix += text;
      runner_session_log()->info("{}：已暂存 {} 字符上下文到首条用户消息", reason, text.size());
    } else {
      system_prompt = text + system_prompt;
      runner_session_log()->info("{}：已注入 {} 字符上下文到 system prompt", reason, text.size());
    }
  }
};

// What the activation is aimed at. It is passed by reference because cross_type is filled in
// later: reuse_live_runner sets it when it stops a runner of another type, and resume_inputs may
// still turn it on from the saved record.
struct RunnerSessionController::ActivationTarget {
  std::string mode;    // normalised resume mode
  std::string action;  // normalised context action
  std::string checkpoint_id;
  bool switching = false;  // a context switch is asked for
  std::string instance;    // the provider instance of the window
  std::string type;        // its session type
  bool cross_type = false;  // the conversation moves to another provider type
};

RunnerSessionController::ActivationTarget RunnerSessionController::activation_target(
    const WindowActivation& request) {
  ActivationTarget target;
  target.mode = normalize_resume_mode(request.resume_mode);
  target.action = normalize_context_action(request.context_action);
  target.checkpoint_id = request.resume_checkpoint_id.value_or("");
  target.switching = _is_context_switch_request(target.mode, target.action);
  // An instance given as an empty string is still a given one and is kept as ""; the project
  // settings are read only when the field is absent.
  if (request.provider_instance_id) {
    target.instance = *request.provider_instance_id;
  } else {
    // A module without a stage asks the settings with nullopt, and no answer becomes "", the
    // "none" of this file.
    auto stage = chat_module_stage(request.module);
    target.instance = ProjectConfig(request.project_dir)
                          .get_effective_provider_instance_id(
                              stage ? std::optional<std::string>(std::string(*stage)) : std::nullopt)
                          .value_or("");
  }
  target.type = session_type_of(target.instance);
  return target;
}

// Returns the window's live runner bound to this request, or null when a new one must be started.
// On the way to null it may have stopped the old runner, so the caller must go on to start
// another.
std::shared_ptr<AgentRunner> RunnerSessionController::reuse_live_runner(const WindowActivation& request,
                                                                        const RunnerKey& key,
                                                                        ActivationTarget& target, bool keep_hold,
                                                                        std::shared_ptr<std::atomic<int>>* hold) {
  const auto& module = request.module;
  const auto& window_id = request.window_id;
  auto entry = runners_._registered(key);
  // A context switch needs a new process, since the running one still carries the conversation
  // being left.
  if (entry && entry->live() && target.switching) {
    runner_session_log()->info("{} requested: closing active runner before restart: {}/{}",
                               target.mode.empty() ? target.action : target.mode, module, window_id);
    // Whoever takes the entry out stops the runner. If another thread has removed or replaced it
    // meanwhile, _remove_runner answers nothing and the stop is left to that thread.
    if (runners_._remove_runner(key, entry->runner.get()))
      RunnerRegistry::_stop_runner_quietly(entry->runner, "停止旧 runner 失败: ");
    entry.reset();
  }
  if (!entry || !entry->live()) return nullptr;
  auto old = entry->runner->provider_instance_id().value_or("");
  // A different instance means a restart even within one type. Two instances that resolve to the
  // same type leave cross_type false; different types set it, which makes a summary the fallback
  // when no session is saved for the new provider.
  if (old != target.instance) {
    auto old_type = session_type_of(old);
    target.cross_type = old_type != target.type;
    runner_session_log()->info("Provider 切换: {}({}) → {}({})，{}，重启 runner: {}/{}", old, old_type, target.instance,
                               target.type, target.cross_type ? "跨类型" : "同类型", module, window_id);
    if (runners_._remove_runner(key, entry->runner.get()))
      RunnerRegistry::_stop_runner_quietly(entry->runner, "停止旧 runner 失败: ");
    return nullptr;
  }
  // The runner's own callbacks forward to this slot, so events reach the new caller without
  // touching the running process. Both are replaced here, also by empty ones, unlike in
  // runner_for_message.
  entry->callbacks->set(request.on_event, request.should_stop);
  // The result is null when the entry no longer holds this runner; the releases in the send
  // methods test for null before they count down.
  if (keep_hold && hold) *hold = runners_._hold_runner(key, entry->runner.get());
  runners_._reset_idle_timer(key, request.project_dir, request.project_id, module, window_id);
  store_._transition_window_state(request.project_dir, request.project_id, module, window_id, "active", std::nullopt,
                           pid_of(*entry->runner));
  return entry->runner;
}

// Gathers what decide_window_resume needs from the window record, the request and the target, and
// completes target.cross_type on the way.
ResumeInputs RunnerSessionController::resume_inputs(const ojson& record, const WindowActivation& request,
                                                    ActivationTarget& target) {
  const auto& instance = target.instance;
  const auto& type = target.type;
  // The record is const, and operator[] on a const JSON object requires the key to exist, so each
  // look-up is preceded by contains.
  const ojson* sessions = record.contains("provider_sessions") ? &record["provider_sessions"] : nullptr;
  const bool has_sessions = sessions && sessions->is_object() && !sessions->empty();
  // The single `session_id` counts as a legacy Claude Code session only on a record that
  // keeps no sessions per provider; otherwise it is the latest session of any provider.
  const auto legacy = has_sessions ? std::string() : text_field(record, "session_id");
  std::optional<ojson> saved_info;
  // The entry of the exact instance is preferred to that of its type. The type entry is the latest
  // session of any instance of that type, so a second claude instance without its own entry still
  // finds a session to resume.
  if (has_sessions) {
    if (!instance.empty() && sessions->contains(instance) && (*sessions)[instance].is_object())
      saved_info = (*sessions)[instance];
    else if (sessions->contains(type) && (*sessions)[type].is_object())
      saved_info = (*sessions)[type];
  }
  // A record with just the single session id belongs to claude, so any other type starting on it
  // has changed tools even though no live runner was replaced.
  if (!target.cross_type && !legacy.empty() && type != "claude") {
    target.cross_type = true;
    runner_session_log()->info("旧版 session 属于 Claude，切换到 {}，按跨类型处理: {}/{}", type, request.module,
                               request.window_id);
  }
  if (!target.cross_type && has_sessions && !saved_info) {
    // Only other providers' sessions are saved: the conversation moves to another tool.
    for (const auto& info : *sessions)
      if (info.is_object() && !text_field(info, "session_id").empty()) target.cross_type = true;
    if (target.cross_type)
      runner_session_log()->info("已保存的 session 属于其他 provider，切换到 {}，按跨类型处理: {}/{}", type,
                                 request.module, request.window_id);
  }
  ResumeInputs in{.resume_mode = target.mode,
                  .context_action = target.action,
                  .checkpoint_id = target.checkpoint_id,
                  .provider_instance_id = instance,
                  .provider_type = type,
                  .saved_info = saved_info,
                  .last_permission_mode = text_field(record, "last_permission_mode"),
                  .legacy_session_id = legacy,
                  .plan_mode = request.permission_mode.value_or("") == "plan",
                  .cross_type = target.cross_type};
  // Loaded only when an id was given. The optional stays empty otherwise, and the plan then
  // chooses built text over checkpoint text.
  if (!target.checkpoint_id.empty())
    in.checkpoint = checkpoints_.get_context_checkpoint(request.project_dir, request.module,
                                                                request.window_id, target.checkpoint_id, instance);
  return in;
}

void RunnerSessionController::inject_resume_context(const ResumePlan& plan, const ResumeInputs& in,
                                                    const WindowActivation& request,
                                                    ContextInjection& context) {
  const auto& project_dir = request.project_dir;
  const auto& module = request.module;
  const auto& window_id = request.window_id;
  // Bounds the texts built from the conversation; a checkpoint's stored texts are used as they
  // are.
  const auto up_to = request.resume_up_to_index;
  using Inject = ResumePlan::Inject;
  switch (plan.inject) {
    case Inject::none: break;
    // The two checkpoint cases dereference in.checkpoint without a test because
    // decide_window_resume chooses them only when it is set.
    case Inject::checkpoint_capsule: context.inject(text_field(*in.checkpoint, "capsule"), plan.inject_reason); break;
    case Inject::built_capsule:
      context.inject(payloads_.build_context_capsule(project_dir, module, window_id, 12, 10000, up_to),
                     plan.inject_reason);
      break;
    case Inject::checkpoint_visible_history:
      context.inject(text_field(*in.checkpoint, "visible_history_context"), plan.inject_reason);
      break;
    case Inject::built_visible_history:
      context.inject(payloads_.build_visible_history_context(project_dir, module, window_id, 80, 30000, up_to),
                     plan.inject_reason);
      break;
    // Serves the skipped plan sessions as well as the move to another type. Only the latter warns
    // about an empty summary, and inject then leaves the context untouched, so
    // add_new_session_context can still supply one.
    case Inject::summary: {
      auto summary = payloads_.build_context_summary(project_dir, module, window_id, 20, 8000, up_to);
      if (summary.empty() && plan.row == "cross_type")
        runner_session_log()->warn("跨类型切换但没有可注入的上下文: {}/{}", module, window_id);
      context.inject(summary, plan.inject_reason);
      break;
    }
  }
}

// Adds what a session without a native past must be told, so it is called only when no session id
// is resumed.
void RunnerSessionController::add_new_session_context(ojson& record, const WindowActivation& request,
                                                      const ActivationTarget& target,
                                                      ContextInjection& context) {
  // A fresh start must not receive history, and a context already injected makes building another
  // summary pointless. The operator[] here may add a null entry for a missing key; it changes the
  // local copy of the record, not the stored window.
  if (target.mode != "fresh_start" && !context.injected && json_truthy(record["force_history_context"])) {
    // When the record holds a message count the summary is bounded by it; without one, null is
    // passed and there is no such bound.
    auto count = session_int(record, "history_context_message_count");
    context.inject(
        payloads_.build_context_summary(request.project_dir, request.module, request.window_id, 20, 8000, count),
        "消息级上下文删除后新会话启动");
  }
  // The note goes at the end of the system prompt, whichever way the history went, and a fresh
  // start gets it too. A note of blanks adds nothing, not even the heading.
  auto note = text_field(record, "initial_context_note");
  if (!trim(note).empty()) {
    context.system_prompt +=
        "\n\n## 项目初始说明\n以下内容来自用户创建/导入项目时填写的说明，可能是项目背景、目标、备注或待处理需求。"
        "它是上下文线索，不一定代表当前代码事实；需要时请结合项目文件确认。\n\n" +
        std::string(utf8_prefix(note, kInitialNoteChars));
  }
}

ResumePlan RunnerSessionController::plan_window_resume(const WindowActivation& request,
                                                       ActivationTarget& target, ContextInjection& context) {
  const auto& project_dir = request.project_dir;
  const auto& module = request.module;
  const auto& window_id = request.window_id;
  // Each call reads the store again and returns a copy with the defaults filled in, independent of
  // the loaded data that goes out of scope.
  auto load_record = [&]() -> std::optional<ojson> {
    ojson data = store_._load_windows_data(project_dir, module);
    const ojson* w = WindowStore::_find_window(data, window_id);
    if (!w) return std::nullopt;
    return WindowStore::_apply_window_defaults(*w);
  };
  auto record = load_record();
  ResumePlan plan;
  // Preparing the branch works on the stored window, so the record is read again afterwards;
  // deciding from the first copy could miss what was just written.
  if (record && target.switching) {
    checkpoints_.prepare_context_branch_for_send(project_dir, module, window_id, target.instance, target.mode,
                                                         target.action, target.checkpoint_id,
                                                         request.resume_up_to_index, request.anchor_label,
                                                         request.anchor_detail);
    record = load_record();
  }
  // A window without a record gets an empty plan: no resume, no injection, no initial note, just
  // the system prompt of the request.
  if (!record) return plan;
  ResumeInputs in = resume_inputs(*record, request, target);
  plan = decide_window_resume(in);
  // Thrown before the new runner exists, though a live runner that stood in the way of the switch
  // has already been stopped by then.
  if (plan.error) throw InvalidInputError(*plan.error);
  inject_resume_context(plan, in, request, context);
  if (plan.row == "restore_checkpoint_missing")
    runner_session_log()->warn("恢复检查点失败，checkpoint 不存在: {}", target.checkpoint_id);
  else if (plan.row == "fresh_start")
    runner_session_log()->info("fresh_start：跳过旧 session 和历史上下文注入");
  else if (plan.row == "plan_session_skipped")
    runner_session_log()->info("命中旧 Plan session，但当前不是 Plan 模式，跳过 resume 并改用上下文注入");
  else if (plan.row == "none" && !in.legacy_session_id.empty())
    runner_session_log()->info("旧版 session 字段不适用于 {} provider，跳过 resume: {}/{}", target.type, module,
                               window_id);
  if (plan.mark_plan_summary_branch)
    checkpoints_.mark_plan_summary_context_branch(project_dir, module, window_id, target.instance);
  // A resumed session brings its own history, so the history summary and the project note are left
  // out for it.
  if (!plan.session_id) add_new_session_context(*record, request, target, context);
  return plan;
}

// Makes, registers and starts the runner that the plan describes. The caller holds the window's
// gate, so no second start for the same window runs at the same time.
std::shared_ptr<AgentRunner> RunnerSessionController::start_window_runner(
    const WindowActivation& request, const RunnerKey& key, const ActivationTarget& target, const ResumePlan& plan,
    const ContextInjection& context, bool keep_hold, std::shared_ptr<std::atomic<int>>* hold) {
  const auto& project_dir = request.project_dir;
  const auto& module = request.module;
  const auto& window_id = request.window_id;
  // The new runner, registered before it starts (a failed start stays registered without a
  // process until the next look-up drops it). The limit is applied and the runner registered
  // under the module's registration lock, held while it starts, so that concurrent
  // activations in one module count each other.
  auto callbacks = std::make_shared<WindowCallbackSlot>();
  callbacks->set(request.on_event, request.should_stop);
  std::shared_ptr<AgentRunner> runner;
  // Starts at 1, so the entry counts as live from its registration on. At 0, a look-up before the
  // process runs would find a runner that is not live and drop it.
  auto holds = std::make_shared<std::atomic<int>>(1);
  {
    // The empty window id makes a key shared by the whole module. The order is window gate first,
    // module gate second; taking them the other way round elsewhere could deadlock. The module
    // gate is released before start_interactive, and the hold makes the new runner count from then
    // on.
    auto module_gate = activation_gate(RunnerRegistry::_runner_key(request.project_id, module, ""));
    std::lock_guard registration(module_gate->mu);
    // Runs before the registration, so the limit makes room for the new runner without counting
    // it.
    runners_._enforce_active_limit(request.project_id, module, project_dir);
    // The lambdas own the callback slot through the captured shared_ptr, so it stays valid for as
    // long as the runner keeps them, even after the entry has left the registry.
    runner = runners_._options().runner_factory(
        project_dir, as_instance(target.instance), [callbacks](const RunnerEvent& e) { callbacks->emit(e); },
        [callbacks] { return callbacks->should_stop(); }, request.project_state, module + "_interactive");
    // Session, window id, hint and prefix are set before the runner is visible to other threads
    // and before it starts.
    if (plan.session_id) runner->set_session_id(*plan.session_id);
    runner->set_window_id(window_id);
    runner->set_task_type(module + "_chat");
    if (plan.session_id && plan.new_conversation_hint) runner->set_new_conversation_hint(true);
    if (!context.first_prefix.empty()) runner->set_pending_first_user_prefix(context.first_prefix);
    // Throws once a shutdown has begun; the runner has not been started at that point, so no
    // process is left behind.
    runners_._put_runner(key, RegisteredRunner{.runner = runner,
                                      .callbacks = callbacks,
                                      .compact_resume_active = target.mode == "compact_resume",
                                      .visible_history_resume_active = target.mode == "visible_history_resume",
                                      .holds = holds});
  }
  // Released when the activation ends, unless the caller keeps it for its send.
  struct Release {
    // Null when the caller takes the hold over. Otherwise the destructor lets go on every way out,
    // including a start that throws.
    std::shared_ptr<std::atomic<int>> holds;
    ~Release() {
      if (holds) holds->fetch_sub(1);
    }
  } release{keep_hold && hold ? nullptr : holds};
  // Handed over before the start, so that if start_interactive throws, the caller's own release
  // still counts the hold down.
  if (keep_hold && hold) *hold = holds;

  runner->start_interactive(context.system_prompt,
                            InteractiveOptions{.allowed_tools = request.allowed_tools.value_or(default_window_tools()),
                                               .skip_permissions = request.skip_permissions,
                                               .permission_mode = request.permission_mode});

  // The idle time and the "active" state begin after the start has returned, when the pid of the
  // new process can be read.
  runners_._reset_idle_timer(key, project_dir, request.project_id, module, window_id);
  store_._transition_window_state(project_dir, request.project_id, module, window_id, "active",
                           std::string(plan.session_id ? "resume" : "spawn"), pid_of(*runner));
  runner_session_log()->info("窗口已激活: {}/{} project={} resumed={}", module, window_id, request.project_id,
                             plan.session_id.has_value());
  return runner;
}

// The steps of an activation: the provider, a live runner reused (or stopped), the resume
// decision and its context, the new runner started.
std::shared_ptr<AgentRunner> RunnerSessionController::activate_locked(const WindowActivation& request,
                                                                      const RunnerKey& key, bool keep_hold,
                                                                      std::shared_ptr<std::atomic<int>>* hold) {
  // The order matters: reuse_live_runner records in `target` whether the provider type changed,
  // and plan_window_resume reads it. The injection target depends on the base URL of the instance
  // chosen in the first step.
  ActivationTarget target = activation_target(request);
  if (auto live = reuse_live_runner(request, key, target, keep_hold, hold)) return live;
  ContextInjection context{
      .first_message = _should_prefix_context_to_user_message(target.type, configured_base_url(target.instance)),
      .system_prompt = request.system_prompt};
  ResumePlan plan = plan_window_resume(request, target, context);
  return start_window_runner(request, key, target, plan, context, keep_hold, hold);
}

// Answers the live runner for a message, or null when one must be activated. The provider check
// compares with the project's choice for the module, so it is skipped for plan mode and for an
// explicit instance, which may differ from that choice.
std::shared_ptr<AgentRunner> RunnerSessionController::runner_for_message(const WindowActivation& a) {
  const bool skip_check = a.permission_mode.value_or("") == "plan" || a.provider_instance_id.has_value();
  auto runner = runners_.get_runner(a.project_id, a.module, a.window_id, a.project_dir, skip_check);
  if (!runner) return runner;
  // The entry is compared with the runner found, so callbacks are not bound to one registered in
  // between. A callback left out of the request keeps the one already set.
  if (auto entry = runners_._registered(RunnerRegistry::_runner_key(a.project_id, a.module, a.window_id));
      entry && entry->runner == runner) {
    if (a.on_event) entry->callbacks->set_on_event(a.on_event);
    if (a.should_stop) entry->callbacks->set_should_stop(a.should_stop);
  }
  return runner;
}

// Hands the message to the window's runner without waiting for the reply, and returns what the
// conversation store answers after recording the message.
std::optional<std::string> RunnerSessionController::send_message_nowait(const WindowSend& request) {
  require_off_loop("send_message_nowait");
  const auto& a = request.activation;
  check_allowed_tools(a.allowed_tools);
  trace_context::current().project_id = a.project_id;
  const auto mode = normalize_resume_mode(a.resume_mode);
  const auto action = normalize_context_action(a.context_action);
  const auto key = RunnerRegistry::_runner_key(a.project_id, a.module, a.window_id);
  const auto instance = a.provider_instance_id.value_or("");

  // Takes out whichever runner is registered, so the look-up below finds none and a new one is
  // activated. A failure to create the branch is logged only; the message still goes out.
  if (request.force_new) {
    if (auto removed = runners_._remove_runner(key))
      RunnerRegistry::_stop_runner_quietly(removed->runner, "停止旧 runner 失败: ");
    try {
      checkpoints_.create_fresh_branch(a.project_dir, a.module, a.window_id, instance, false);
    } catch (const std::exception& e) {
      runner_session_log()->debug("创建新上下文分支失败: {}", e.what());
    }
  }
  if (_is_context_switch_request(mode, action)) {
    checkpoints_.prepare_context_branch_for_send(a.project_dir, a.module, a.window_id, instance, mode, action,
                                                         a.resume_checkpoint_id.value_or(""), a.resume_up_to_index,
                                                         a.anchor_label, a.anchor_detail);
    // The old runner is stopped here because runner_for_message below would otherwise find it live
    // and send the message into the old context.
    if (auto entry = runners_._registered(key)) {
      // A runner already started for a compact or visible-history resume is kept, so a follow-up
      // message repeating such a mode continues in it instead of restarting each time. Mode
      // "compact_resume" with no action and either flag set gives keep = true; a fresh start or
      // any switch action gives false.
      const bool keep = !(mode == "fresh_start" || is_switch_action(action)) &&
                        (entry->compact_resume_active || entry->visible_history_resume_active);
      if (!keep && runners_._remove_runner(key, entry->runner.get()))
        RunnerRegistry::_stop_runner_quietly(entry->runner, "停止旧 runner 失败: ");
    }
  }

  // The runner is held from here until the message is handed to it: the active limit of
  // another activation never evicts it in between.
  std::shared_ptr<std::atomic<int>> hold;
  // Refers to `hold` by reference, so it releases a counter assigned further down, on normal
  // return and on an exception alike.
  struct Release {
    std::shared_ptr<std::atomic<int>>& holds;
    ~Release() {
      if (holds) holds->fetch_sub(1);
    }
  } release{hold};
  auto runner = runner_for_message(a);
  // Null when the runner was removed between look-up and hold; the activation below then supplies
  // a runner together with its hold.
  if (runner) hold = runners_._hold_runner(key, runner.get());
  if (!hold) runner = activate_impl(a, true, &hold);
  runners_._reset_idle_timer(key, a.project_dir, a.project_id, a.module, a.window_id);
  store_._transition_window_state(a.project_dir, a.project_id, a.module, a.window_id, "active",
                                  std::string("message sent"), pid_of(*runner));
  // Must come before the send, since it applies to the next turn.
  runner->set_next_turn_image_count(request.image_count);
  runner->send_message_nowait(request.message);
  // Reached only if the hand-over did not throw, so a message the runner refused is not recorded
  // through this call.
  return conversations_._update_window_after_message(a.project_dir, a.module, a.window_id, request.message);
}

// The waiting counterpart of send_message_nowait: it returns the runner's reply and the title
// answered by the conversation store. It handles no context switch, so resume fields in the
// request have no effect here.
std::pair<std::string, std::optional<std::string>> RunnerSessionController::send_message(
    const WindowActivation& request, const ojson& message) {
  require_off_loop("send_message");
  check_allowed_tools(request.allowed_tools);
  trace_context::current().project_id = request.project_id;
  const auto key = RunnerRegistry::_runner_key(request.project_id, request.module, request.window_id);
  std::shared_ptr<std::atomic<int>> hold;  // released once the turn was handed over
  struct Release {
    std::shared_ptr<std::atomic<int>>& holds;
    ~Release() {
      if (holds) holds->fetch_sub(1);
    }
  } release{hold};
  auto runner = runners_.get_runner(request.project_id, request.module, request.window_id, request.project_dir);
  if (runner) hold = runners_._hold_runner(key, runner.get());
  if (!hold) {
    // Only the basic fields are copied; resume mode, checkpoint, provider instance and permission
    // mode keep their defaults, so the provider comes from the project settings.
    WindowActivation plain{.project_dir = request.project_dir,
                           .project_id = request.project_id,
                           .module = request.module,
                           .window_id = request.window_id,
                           .system_prompt = request.system_prompt,
                           .on_event = request.on_event,
                           .should_stop = request.should_stop,
                           .allowed_tools = request.allowed_tools,
                           .project_state = request.project_state};
    runner = activate_impl(plain, true, &hold);
  }
  runners_._reset_idle_timer(key, request.project_dir, request.project_id, request.module, request.window_id);
  store_._transition_window_state(request.project_dir, request.project_id, request.module, request.window_id, "active",
                           std::string("message sent"), pid_of(*runner));
  auto reply = runner->send_interactive_message(message);
  // Saved after every turn that has a session id, so the conversation can be resumed even if the
  // runner later ends without deactivate_window.
  if (auto session = runner->session_id(); session && !session->empty())
    _save_session_id_to_window(request.project_dir, request.module, request.window_id, *session,
                               runner->provider_instance_id().value_or(""), runner->_permission_mode());
  auto title =
      conversations_._update_window_after_message(request.project_dir, request.module, request.window_id, message);
  return {reply, title};
}

// Cancels the running turn but keeps the runner registered. Without a live runner nothing happens,
// and the window is not marked either.
void RunnerSessionController::cancel_message(std::string_view project_id, std::string_view module,
                                             std::string_view window_id) {
  require_off_loop("cancel_message");
  auto runner = runners_.get_runner(project_id, module, window_id);
  if (!runner) return;
  runner->cancel_interactive();
  // Leaves a note in the window record that get_context_resume_state reports until
  // clear_context_resume_pending resets it.
  mark_context_resume_pending(runner->project_dir(), module, window_id, "cancelled");
}

void RunnerSessionController::deactivate_window(std::string_view project_id, std::string_view module,
                                                std::string_view window_id, std::string_view final_state,
                                                std::optional<int64_t> session_msg_index) {
  require_off_loop("deactivate_window");
  const auto key = RunnerRegistry::_runner_key(project_id, module, window_id);
  if (const auto& check = runners_._options().before_deactivate) check(key);
  std::optional<RegisteredRunner> entry;
  {
    // Timer and entry go in one locked step, so no other thread sees one without the other. The
    // calls inside take the same lock again, which is why it is re-entrant. The stop follows after
    // the block.
    std::lock_guard lock(runners_._lock);
    runners_._cancel_idle_timer(key);
    entry = runners_._remove_runner(key);
  }
  // Nothing registered means nothing to save and no state change, so a second call for the same
  // window only runs the hook and cancels a timer.
  if (!entry) return;
  auto& runner = *entry->runner;
  // Mode, instance and pid are read while the runner is still running, so the saved session and
  // the state change describe the process being stopped.
  const auto permission_mode = runner._permission_mode();
  const auto instance = runner.provider_instance_id().value_or("");
  const auto pid = pid_of(runner);
  auto session = runner.stop_interactive();
  const bool saved = session && !session->empty();
  if (saved)
    _save_session_id_to_window(runner.project_dir(), module, window_id, *session, instance, permission_mode,
                               session_msg_index);
  // `final_state` applies only when a session was saved. With "suspended" asked for but no session
  // id returned, the window becomes "closed", as there is nothing to come back to.
  store_._transition_window_state(runner.project_dir(), project_id, module, window_id,
                                  saved ? final_state : std::string_view("closed"), std::string("manual deactivate"),
                                  pid);
  runner_session_log()->info("窗口已关闭: {}/{}", module, window_id);
}

// Unlike deactivate_window, this discards the session id of the stopped runner: the window is to
// begin a fresh branch, so the old session must not be saved for resuming.
void RunnerSessionController::reset_window_runtime_context(const fs::path& project_dir,
                                                           std::string_view project_id, std::string_view module,
                                                           std::string_view window_id) {
  require_off_loop("reset_window_runtime_context");
  const auto key = RunnerRegistry::_runner_key(project_id, module, window_id);
  std::optional<RegisteredRunner> entry;
  {
    std::lock_guard lock(runners_._lock);
    runners_._cancel_idle_timer(key);
    entry = runners_._remove_runner(key);
  }
  if (entry) RunnerRegistry::_stop_runner_quietly(entry->runner, "停止 runner 失败: ");
  ojson data = store_._load_windows_data(project_dir, module);
  const ojson* w = WindowStore::_find_window(data, window_id);
  // A window that is not in the store has no branch to create, but its runner has been stopped all
  // the same.
  if (!w) return;
  checkpoints_.create_fresh_branch(project_dir, module, window_id, text_field(*w, "last_provider_instance_id"),
                                           true);
}

void RunnerSessionController::_save_session_id_to_window(const fs::path& project_dir, std::string_view module,
                                                         std::string_view window_id, std::string_view session_id,
                                                         std::string_view provider_instance_id,
                                                         std::string_view permission_mode,
                                                         std::optional<int64_t> message_index) {
  // A session saved without an instance is filed under the claude type, matching how the legacy
  // single id is read.
  const auto type = provider_instance_id.empty() ? std::string("claude") : session_type_of(provider_instance_id);
  store_._change_window(project_dir, module, window_id, [&](ojson& w) {
    w["session_id"] = session_id;
    // The window now has a native session with its own history, so a pending request to inject
    // history into a new session is dropped.
    w.erase("force_history_context");
    w.erase("history_context_message_count");
    // A given index is clamped, so -1 becomes 0; without one the session is taken to reach to the
    // current end of the conversation.
    const int64_t index = message_index ? std::max<int64_t>(0, *message_index)
                                        : conversations_.conversations_total(project_dir, module, window_id);
    ojson info{{"session_id", session_id}, {"last_msg_index", index}, {"permission_mode", permission_mode}};
    w["last_permission_mode"] = permission_mode;
    // Replaces a missing or malformed value, so the assignments below work on an object.
    if (!w.contains("provider_sessions") || !w["provider_sessions"].is_object())
      w["provider_sessions"] = ojson::object();
    // Filed under the type and, when known, under the instance too. resume_inputs looks for the
    // instance first, then the type, so another instance of the same type can pick this session
    // up.
    w["provider_sessions"][type] = info;
    if (!provider_instance_id.empty()) {
      w["provider_sessions"][std::string(provider_instance_id)] = info;
      w["last_provider_instance_id"] = provider_instance_id;
    }
    checkpoints_.ensure_native_branch_for_window(project_dir, module, w, provider_instance_id, type,
                                                         session_id, index);
  });
}

// Takes the same arguments as RunnerSessionHooks::save_session, with no message index, so the
// index saved is the conversation's current total.
void RunnerSessionController::save_runner_session(const fs::path& project_dir, std::string_view module,
                                                  std::string_view window_id, std::string_view session_id,
                                                  std::string_view provider_instance_id,
                                                  std::string_view permission_mode) {
  _save_session_id_to_window(project_dir, module, window_id, session_id, provider_instance_id, permission_mode);
}

// Makes the window forget its native session for one provider; sessions filed under other
// providers stay.
void RunnerSessionController::clear_window_session(const fs::path& project_dir, std::string_view module,
                                                   std::string_view window_id,
                                                   std::string_view provider_instance_id) {
  store_._change_window(project_dir, module, window_id, [&](ojson& w) {
    w.erase("session_id");
    if (w.contains("provider_sessions") && w["provider_sessions"].is_object()) {
      auto& sessions = w["provider_sessions"];
      if (!provider_instance_id.empty()) {
        // Both keys must go: with the instance entry alone removed, resume_inputs would fall back
        // to the type entry and resume the same session.
        sessions.erase(std::string(provider_instance_id));
        sessions.erase(session_type_of(provider_instance_id));
      } else {
        sessions.erase("claude");
      }
      // An empty object is removed, so the record reads as one that keeps no sessions per
      // provider.
      if (sessions.empty()) w.erase("provider_sessions");
    }
    // The window's last mode stands in for sessions saved without one. A leftover "plan" would
    // make such a session count as a plan session and be skipped.
    if (text_field(w, "last_permission_mode") == "plan") w.erase("last_permission_mode");
  });
}

// Tells from the stored record alone whether a session id is kept for this provider. It applies
// the look-up rules of resume_inputs without asking a runner.
bool RunnerSessionController::has_native_resume_context(const fs::path& project_dir, std::string_view module,
                                                        std::string_view window_id,
                                                        std::string_view provider_instance_id) {
  ojson data = store_._load_windows_data(project_dir, module);
  const ojson* w = WindowStore::_find_window(data, window_id);
  if (!w) return false;
  const auto type = provider_instance_id.empty() ? std::string() : session_type_of(provider_instance_id);
  if (w->contains("provider_sessions") && (*w)["provider_sessions"].is_object()) {
    const auto& sessions = (*w)["provider_sessions"];
    // Instance first, then type. Both are "" when no instance is given, so the loop skips them and
    // only the legacy field decides.
    for (const auto& k : {std::string(provider_instance_id), type}) {
      if (k.empty() || !sessions.contains(k)) continue;
      if (!text_field(sessions[k], "session_id").empty()) return true;
    }
  }
  // The single `session_id` is a legacy Claude Code session only on a record without sessions
  // per provider (otherwise it is the latest session of any provider).
  const bool per_provider = w->contains("provider_sessions") && (*w)["provider_sessions"].is_object() &&
                            !(*w)["provider_sessions"].empty();
  return !per_provider && !text_field(*w, "session_id").empty() && (provider_instance_id.empty() || type == "claude");
}

// Looks in order at a live runner, the instance last saved, and the keys of the saved sessions;
// null when none of them names one.
std::optional<std::string> RunnerSessionController::get_window_provider_instance_id(const fs::path& project_dir,
                                                                                        std::string_view module,
                                                                                        std::string_view window_id) {
  // The list also has runners whose process has ended, hence the is_live test. The caller gives no
  // project id, so the project is matched by its folder.
  for (const auto& [key, runner] : runners_.iter_active_runners()) {
    if (key.module != module || key.window_id != window_id || runner->project_dir() != project_dir) continue;
    if (runner->is_live()) return runner->provider_instance_id();
  }
  ojson data = store_._load_windows_data(project_dir, module);
  const ojson* w = WindowStore::_find_window(data, window_id);
  if (!w) return std::nullopt;
  auto last = text_field(*w, "last_provider_instance_id");
  if (!last.empty()) return last;
  // Type keys share this object with instance ids, so keys of letters only are passed over: with
  // "claude" and "claude-2" the answer is "claude-2".
  if (w->contains("provider_sessions") && (*w)["provider_sessions"].is_object())
    for (auto it = (*w)["provider_sessions"].begin(); it != (*w)["provider_sessions"].end(); ++it)
      if (!it.key().empty() && !letters_only(it.key())) return it.key();
  return std::nullopt;
}

void RunnerSessionController::mark_context_resume_pending(const fs::path& project_dir, std::string_view module,
                                                          std::string_view window_id, std::string_view reason) {
  store_._change_window(project_dir, module, window_id, [&](ojson& w) {
    // Defaults are filled in first, so an older record gains the full set of fields along with the
    // change.
    w = WindowStore::_apply_window_defaults(w);
    w["context_resume_pending"] = true;
    w["context_resume_reason"] = reason;
  });
}

void RunnerSessionController::clear_context_resume_pending(const fs::path& project_dir, std::string_view module,
                                                           std::string_view window_id) {
  store_._change_window(project_dir, module, window_id, [&](ojson& w) {
    w = WindowStore::_apply_window_defaults(w);
    w["context_resume_pending"] = false;
    w["context_resume_reason"] = "";
  });
}

// Goes through _change_window, so the defaults are applied to the window being changed and not
// just to a copy. If the callback is not run, the answer is an empty object without the three
// keys.
ojson RunnerSessionController::get_context_resume_state(const fs::path& project_dir, std::string_view module,
                                                        std::string_view window_id) {
  ojson out = ojson::object();
  store_._change_window(project_dir, module, window_id, [&](ojson& w) {
    w = WindowStore::_apply_window_defaults(w);
    out = ojson{{"pending", json_truthy(w["context_resume_pending"])},
                {"reason", text_field(w, "context_resume_reason")},
                {"preference", text_field(w, "resume_context_preference")}};
  });
  return out;
}

// Trims, translates and checks the value before the window is touched; an unknown one is ignored
// without an error.
void RunnerSessionController::set_resume_context_preference(const fs::path& project_dir, std::string_view module,
                                                            std::string_view window_id,
                                                            std::string_view preference) {
  auto value = trim(preference);
  // Translated before the check, so " full_resume " is stored as "native_resume" although the
  // accepted list does not contain it.
  if (value == "full_resume") value = "native_resume";
  static const std::array<std::string_view, 6> accepted = {"native_resume", "compact_resume", "visible_history_resume",
                                                           "fresh_start",   "ask",            ""};
  if (std::find(accepted.begin(), accepted.end(), value) == accepted.end()) return;
  // Accepted but stored as "", so neither becomes a standing preference of the window.
  if (value == "ask" || value == "fresh_start") value.clear();
  store_._change_window(project_dir, module, window_id, [&](ojson& w) {
    w = WindowStore::_apply_window_defaults(w);
    w["resume_context_preference"] = value;
  });
}

}  // namespace quorvanel
