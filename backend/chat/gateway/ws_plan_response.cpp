/*
 * Turns the user's answer to a plan question into the window's next step. The answer is read
 * together with the open question and its choice is stored in the conversation. An approval that
 * has issue ids then goes to the execution hook; an approval without them restarts the runner in
 * normal mode when no runner is left or it is still in plan mode; a choice that continues planning
 * is sent as text to the live or restored runner. Socket state is changed on the loop, while
 * registry, session and file calls sit in lambdas run on the worker pool. The pending count,
 * bridges, error mark and open question of a window are reset together whenever its turn is closed
 * here.
 */
#include "backend/chat/gateway/ws_plan_response.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "backend/agents/agent_runner.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/ws_plan.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/gateway/ws_turn_events.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger plan_response_log{"chat.plan"};

// Adds one pending turn to those the window already has, so a count of 1 becomes 2. It has to run
// before the text goes to the runner, so that the client sees `agent_start` ahead of the events
// the answer causes.
void plan_ws_begin_response_turn(ChatSocket& s, const std::string& window_id, bool restored) {
  s.window_error_ended.erase(window_id);
  s.window_pending_turns[window_id] = s.pending(window_id) + 1;
  ojson start{{"window_id", window_id}};
  // The key is present only for a newly activated runner; for a live one it is left out, not sent
  // as false.
  if (restored) start["plan_response_recovered"] = true;
  s.send("agent_start", std::move(start));
}

// Closes the response for the client: the error first, then `agent_end` with the same reason. The
// count goes to 0 rather than down by one, so it also undoes the step of
// plan_ws_begin_response_turn when that already ran.
void plan_ws_fail_response(ChatSocket& s, const std::string& window_id, const std::string& message) {
  s.window_pending_turns[window_id] = 0;
  s.window_interleaved_bridges.erase(window_id);
  s.window_error_ended.erase(window_id);
  // With the open question gone, a later answer is read from its own payload alone.
  s.window_plan_questions.erase(window_id);
  s.send("error", {{"message", message}, {"error_type", "plan_response_error"}, {"window_id", window_id}});
  s.send("agent_end", {{"window_id", window_id}, {"reason", "plan_response_error"}});
  // A non-empty reason makes the queue pause the window's waiting messages instead of dispatching
  // the first one.
  queue_dispatch_after_turn(s, window_id, "plan_response_error");
}

// Points the registered runner's callbacks at `handler` (worker pool).
void plan_ws_bind(const ChatSocket& s, const std::string& window_id, const std::shared_ptr<AgentRunner>& runner,
                  const RunnerEventCallback& handler) {
  WindowManager& wm = window_manager();
  // The registry entry may have been replaced since `runner` was looked up, so the pointers are
  // compared; the callbacks of a different runner stay as they are.
  if (auto entry = wm.runners()._registered(RunnerRegistry::_runner_key(s.project_id(), s.module(), window_id));
      entry && entry->callbacks && entry->runner == runner)
    entry->callbacks->set(handler, [] { return false; });
}

// Shared by both ways of starting a runner: the restore passes "plan" as permission, the restart
// into execution passes nullopt and so leaves the mode without a value.
WindowActivation plan_ws_activation(const ChatSocket& s, const std::string& window_id, std::string system_prompt,
                                    RunnerEventCallback handler, std::optional<std::string> permission,
                                    std::optional<std::string> provider) {
  WindowActivation a;
  a.project_dir = s.project_dir();
  a.project_id = s.project_id();
  a.module = s.module();
  a.window_id = window_id;
  a.system_prompt = std::move(system_prompt);
  a.on_event = std::move(handler);
  a.should_stop = [] { return false; };
  a.allowed_tools = s.endpoint().allowed_tools;
  a.permission_mode = std::move(permission);
  // An empty provider id counts as none, and the field then keeps its default.
  if (provider && !provider->empty()) a.provider_instance_id = std::move(provider);
  return a;
}

// The window's live plan runner for this socket: the live one rebound, else a new one in plan
// mode on the window's recorded provider. `restored` tells which.
http::Task<std::shared_ptr<AgentRunner>> plan_ws_restore_runner(std::shared_ptr<ChatSocket> s, std::string window_id,
                                                               bool* restored) {
  // The lock covers lookup and activation as one step. Without it two answers to the same window
  // could both find no runner and each start one. It is released when this coroutine ends, before
  // handle_plan_response may call the restart, which takes the same lock.
  std::shared_ptr<http::LoopMutex> lock = s->window_lock(window_id);
  auto held = co_await lock->lock();
  RunnerEventCallback handler = make_on_event(s, window_id);
  // `restored` points into the caller's frame, which stays alive because the caller awaits this
  // task.
  auto job = [s, window_id, handler, restored]() -> std::shared_ptr<AgentRunner> {
    WindowManager& wm = window_manager();
    // Looked up again under the lock, as a runner may have appeared since the caller's own look. A
    // live one keeps its process and mode and only gets this socket's handler.
    if (auto live = wm.runners().get_runner(s->project_id(), s->module(), window_id)) {
      plan_ws_bind(*s, window_id, live, handler);
      return live;
    }
    *restored = true;
    // The argument true goes with the plan mode used below; the restart into execution passes
    // false.
    std::string prompt = s->endpoint().system_prompt(s->project_dir(), true);
    auto provider = wm.sessions().get_window_provider_instance_id(s->project_dir(), s->module(), window_id);
    // A Codex or Gemini runner has no process between turns: the runner the activation
    // answers is the window's.
    return wm.sessions().activate_window(
        plan_ws_activation(*s, window_id, prompt, handler, std::string("plan"), provider));
  };
  // An exception from the activation passes through to handle_plan_response, which turns it into a
  // failed response.
  co_return co_await http::run_blocking(job);
}

// Sends the answer to the runner: natively to the tool's question, else as a user message.
// False (and the response failed) when that fails.
http::Task<bool> plan_ws_send_response(std::shared_ptr<ChatSocket> s, std::string window_id,
                                       std::shared_ptr<AgentRunner> runner, bool native, std::string tool_use_id,
                                       std::string text) {
  std::string failure;
  // Capturing by reference works because this coroutine stays suspended, with its parameters
  // alive, until the job is done.
  auto job = [&] {
    // Only the native way is tied to a question of the tool through its id. The other way is a
    // plain user message, which is why plan_ws_continue_text writes the question id into the text.
    if (native) runner->respond_to_ask_user(tool_use_id, text);
    else runner->send_message_nowait(ojson(text));
  };
  try {
    co_await http::run_blocking(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return true;
  plan_ws_fail_response(*s, window_id, "Plan 确认已收到，但发送给 CLI 失败：" + failure);
  co_return false;
}

// First message of the restarted runner. That runner starts from a summary of the plan
// conversation, so it is told outright that planning is over.
std::string plan_ws_approval_prompt(const std::string& choice) {
  return "用户已批准方案（选择: " + choice + "）。你现在处于执行模式，请不要重新规划，基于已确认方案开始执行。";
}

// For question "q1" and choice "B" the first line reads "[用户选择] q1: B"; the second asks the runner
// to go on planning and not to execute yet.
std::string plan_ws_continue_text(const std::string& question_id, const std::string& choice) {
  return "[用户选择] " + question_id + ": " + choice + "\n请基于该选择继续规划；在最终确认前不要开始执行。";
}

}  // namespace

namespace {

// What an answer to a plan question says, with the open question it answers.
struct PlanAnswer {
  std::string window_id;
  std::string choice;
  std::string question_id;
  ojson stored;  // the open question it answers, or null
  std::string intent;
  bool native_question = false;
  // Falls back to `question_id` when the open question names no tool id or was discarded.
  std::string tool_use_id;
  // The id quoted in texts for the runner: the answer's question id, else the tool's.
  std::string shown_id;
  bool approved = false;  // approves the final execution
  std::vector<std::string> issue_ids;
  // The message the plan came from; its stored issue ids are looked up when nothing else names
  // any.
  std::string source_id;
};

// Steps 1 to 4 of an answer: the open question (unless the answer is about another one), the
// intent, nativeness and the tool's question id, the approval, the issues the plan is about.
PlanAnswer plan_answer_read(const ChatSocket& s, const ojson& payload) {
  PlanAnswer a;
  a.window_id = compact_text_at(payload, "window_id");
  a.choice = compact_text_at(payload, "choice");
  a.question_id = compact_text_at(payload, "question_id");
  // 1. The open question, unless the answer is about another one.
  if (auto it = s.window_plan_questions.find(a.window_id); it != s.window_plan_questions.end()) a.stored = it->second;
  if (a.stored.is_object()) {
    // A question without its own id is compared by its tool id.
    std::string stored_id = compact_text_at(a.stored, "question_id");
    if (stored_id.empty()) stored_id = compact_text_at(a.stored, "tool_use_id");
    // With "q1" open and an answer to "q2", the copy is dropped and the answer stands on its
    // payload; the socket's entry is not touched here. If either id is empty, the answer is taken
    // to belong to the open question.
    if (!stored_id.empty() && !a.question_id.empty() && stored_id != a.question_id) a.stored = nullptr;
  }
  const ojson& stored = a.stored;
  // 2. Intent, nativeness and the tool's question id.
  a.intent = compact_text_at(stored, "intent");
  // The open question's intent outranks the payload's, which counts only when the question is gone
  // or names none.
  if (a.intent.empty()) a.intent = compact_text_at(payload, "intent");
  // An unknown or missing intent becomes "decision", which can never count as an approval, since
  // that needs "final_execute".
  if (std::find(VALID_PLAN_QUESTION_INTENTS.begin(), VALID_PLAN_QUESTION_INTENTS.end(), a.intent) ==
      VALID_PLAN_QUESTION_INTENTS.end())
    a.intent = "decision";
  // The open question's flag wins when present, even if it is false. The const reference keeps the
  // conditional's temporary alive.
  const ojson& native_flag = stored.is_object() && stored.contains("native") ? stored["native"]
                                                                              : payload.value("native", ojson(false));
  // Only the JSON value true counts; 1 or "true" make the question non-native.
  a.native_question = native_flag == ojson(true);
  a.tool_use_id = compact_text_at(stored, "tool_use_id");
  if (a.tool_use_id.empty()) a.tool_use_id = a.question_id;
  a.shown_id = a.question_id.empty() ? a.tool_use_id : a.question_id;
  // 3. Approval of the final execution.
  a.approved = a.intent == "final_execute" && is_plan_execution_approval(a.choice);
  // 4. The issues the plan is about.
  const ojson* source = plan_ws_source(s, a.window_id);
  // The first source that yields an id wins and lists are not merged: payload, the question's
  // `issue_ids`, its `related_issue_ids`, then the window's plan source. An empty payload list
  // with ["12", " 12 ", "15"] on the question gives 12 and 15.
  a.issue_ids = plan_ws_ids(payload.value("issue_ids", ojson()));
  if (a.issue_ids.empty()) a.issue_ids = plan_ws_ids(stored.is_object() ? stored.value("issue_ids", ojson()) : ojson());
  if (a.issue_ids.empty())
    a.issue_ids = plan_ws_ids(stored.is_object() ? stored.value("related_issue_ids", ojson()) : ojson());
  if (a.issue_ids.empty() && source) a.issue_ids = plan_ws_ids(source->value("related_issue_ids", ojson()));
  // If this stays empty after both fallbacks, the conversation is not searched for issues later.
  a.source_id = compact_text_at(stored, "source_message_id");
  if (a.source_id.empty()) a.source_id = compact_text_at(stored, "target_message_id");
  if (a.source_id.empty() && source) a.source_id = compact_text_at(*source, "source_message_id");
  return a;
}

// Step 6: the choice joins the conversation; the conversation may also name the issues, which
// are answered (without repeats) when the answer named none.
http::Task<std::vector<std::string>> plan_answer_store(std::shared_ptr<ChatSocket> s, PlanAnswer a) {
  // The job takes copies of just the fields it needs. `need_ids` is settled beforehand, so the
  // conversation is searched only when neither answer, question nor plan source named an issue.
  auto store = [s, window_id = a.window_id, choice = a.choice, source_id = a.source_id,
                need_ids = a.issue_ids.empty()]() -> std::vector<std::string> {
    WindowManager& wm = window_manager();
    if (!choice.empty()) {
      // A choice that can't be stored is logged and the answer still goes on, since the runner can
      // act on it without the stored copy.
      try {
        wm.conversations().save_conversation(s->project_dir(), s->module(), window_id,
                                             ojson{{"role", "user"}, {"content", choice}});
      } catch (const std::exception& e) {
        plan_response_log()->warn("the plan answer of window {} was not stored: {}", window_id, e.what());
      }
    }
    if (!need_ids || source_id.empty()) return {};
    try {
      return plan_ws_issue_ids_from_conversation(s->project_dir(), s->module(), window_id, source_id);
    } catch (const std::exception& e) {
      // Unreadable issues count as none, so an approval then takes the restart instead of the
      // execution hook.
      plan_response_log()->warn("the issues of a plan of window {} could not be read: {}", window_id, e.what());
      return {};
    }
  };
  // Awaited before any runner is sent the choice, so the user's message is saved ahead of the
  // reply to it.
  std::vector<std::string> from_conversation = co_await http::run_blocking(store);
  if (a.issue_ids.empty()) a.issue_ids = std::move(from_conversation);
  co_return plan_ws_unique(std::move(a.issue_ids));
}

// Step 7: an approved issue plan goes to controlled execution; once it started, the window's
// turn ends and its runner stops.
http::Task<void> plan_answer_execute_issues(std::shared_ptr<ChatSocket> s, PlanAnswer a) {
  // A reference into the by-value parameter, which lives in the coroutine frame and so outlasts
  // each await below.
  const std::string& window_id = a.window_id;
  PlanExecutionRequest request;
  request.window_id = window_id;
  request.message = "用户已批准方案（选择: " + a.choice + "）。请按已确认 Plan 修复关联 Issue。";
  request.source_message_id = a.source_id;
  request.issue_ids = a.issue_ids;
  request.route_label = "聊天确认执行";
  bool started = false;
  const auto& hooks = process_object<PlanExecutionHooks>();
  if (hooks.execute) {
    started = co_await hooks.execute(s, request);
  } else {
    s->send_error(window_id, std::string(PLAN_EXECUTION_UNAVAILABLE_TEXT));
  }
  // A refused hand-off changes nothing here: the runner keeps running and the question stays open,
  // so the user can answer again.
  if (!started) co_return;
  // Cleared before the await below, because the loop may run other work for this window while the
  // runner is being stopped.
  s->window_pending_turns[window_id] = 0;
  s->window_interleaved_bridges.erase(window_id);
  s->window_error_ended.erase(window_id);
  s->window_plan_questions.erase(window_id);
  auto deactivate = [s, window_id] {
    window_manager().sessions().deactivate_window(s->project_id(), s->module(), window_id);
  };
  // Execution has already started at this point, so a failed stop is only logged and the client
  // still gets its `agent_end`.
  try {
    co_await http::run_blocking(deactivate);
  } catch (const std::exception& e) {
    plan_response_log()->warn("window {} was not deactivated for execution: {}", window_id, e.what());
  }
  s->send("agent_end", {{"window_id", window_id}, {"reason", "plan_execute_harness"}});
  queue_dispatch_after_turn(*s, window_id);
}

// Steps 10 and 11: the text the runner is sent for an answer that does not approve (a runner
// still in plan mode, or one that already left it).
std::string plan_answer_text(const PlanAnswer& a, bool in_plan_mode, bool native) {
  // Rejection is tested before nativeness, so in plan mode a rejected native question gets the
  // full instruction to revise instead of the bare word. Other native answers are sent as the
  // choice alone: "B" stays "B", while a non-native "B" is wrapped by plan_ws_continue_text.
  if (in_plan_mode)
    return is_negative_plan_choice(a.choice)
               ? "用户拒绝了当前方案（选择: " + a.choice +
                     "）。请不要执行代码，继续停留在规划模式，根据用户反馈修订方案，并再次向用户提出可选择的 plan 问题。"
           : native ? a.choice
                    : plan_ws_continue_text(a.shown_id, a.choice);
  // Outside plan mode no permission mode holds the runner back, so the text itself has to say that
  // execution must wait.
  return a.intent == "final_execute" ? "[用户选择] " + a.shown_id + ": " + a.choice +
                                           "\n用户暂未批准执行，请根据反馈继续调整规划；在获得明确最终确认前不要开始执行。"
         : native                    ? a.choice
                                     : plan_ws_continue_text(a.shown_id, a.choice);
}

}  // namespace

// Steps are numbered as in the helpers above, and the order matters: the answer is read first,
// refused if tools are forbidden, stored, and only then routed. Each early return either leaves
// the question open for another try or goes through a helper that closes the turn. A payload
// without a window id is dropped silently, as there is no window to report to.
http::Task<void> handle_plan_response(std::shared_ptr<ChatSocket> s, ojson payload) {
  if (compact_text_at(payload, "window_id").empty()) co_return;
  // Runs before the first await, so the question and the plan source are read from the same state
  // of the socket.
  PlanAnswer answer = plan_answer_read(*s, payload);
  const std::string window_id = answer.window_id;
  // 5. A state that forbids every tool.
  if (s->endpoint().allowed_tools.empty()) {
    // Refused before anything is stored or cleared, so the question can be answered once tools are
    // allowed again.
    s->send("error", "当前增强模式状态不允许操作，请先完成确认步骤");
    co_return;
  }
  answer.issue_ids = co_await plan_answer_store(s, answer);
  // Issues take precedence: an approval that has any never restarts the chat runner itself.
  if (answer.approved && !answer.issue_ids.empty()) {
    co_await plan_answer_execute_issues(s, std::move(answer));
    co_return;
  }

  // 8. The runner that takes the answer.
  const std::string response_source = "plan_response";
  auto look = [s, window_id] {
    return window_manager().runners().get_runner(s->project_id(), s->module(), window_id);
  };
  std::shared_ptr<AgentRunner> runner = co_await http::run_blocking(look);
  bool restored = false;
  // With no runner left, an approval goes straight to the restart; a plan runner restored first
  // would only be stopped again.
  if (!runner && answer.approved) {
    co_await _restart_plan_runner_and_execute(s, window_id, plan_ws_approval_prompt(answer.choice), response_source);
    co_return;
  }
  std::string failure;
  // Also needed when the look found a runner, because the restore points that runner's callbacks
  // at this socket.
  try {
    runner = co_await plan_ws_restore_runner(s, window_id, &restored);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    plan_ws_fail_response(*s, window_id, "Plan 确认已收到，但恢复会话失败：" + failure);
    co_return;
  }
  if (!runner) {
    plan_ws_fail_response(*s, window_id, "Plan 确认已收到，但继续会话启动失败");
    co_return;
  }
  // 9. Natively to the tool's own question when it asked one.
  const bool native = answer.native_question && !restored;
  // 10 and 11.
  const bool in_plan_mode = runner->_permission_mode() == "plan";
  // The mode is asked of the runner, as a live one may already have left plan mode.
  if (in_plan_mode && answer.approved) {
    co_await _restart_plan_runner_and_execute(s, window_id, plan_ws_approval_prompt(answer.choice), response_source);
    co_return;
  }
  // `native` is false for a restored runner: the new process never asked the tool's question, so
  // it gets the choice as a text that names it.
  std::string text = plan_answer_text(answer, in_plan_mode, native);
  plan_ws_begin_response_turn(*s, window_id, restored);
  if (!co_await plan_ws_send_response(s, window_id, runner, native, answer.tool_use_id, text)) co_return;
  // Forgotten only once the runner took the answer; on failure plan_ws_fail_response has removed
  // it already.
  s->window_plan_questions.erase(window_id);
}

// Works in a fixed order: stop the plan runner and build the summary, reset the window's state,
// start the normal runner, announce it, send the prompt. Both pool jobs run under one hold of the
// window's lock, so no other holder can put a runner in between. Exceptions from each of these
// steps meet in one failure end at the bottom.
http::Task<void> _restart_plan_runner_and_execute(std::shared_ptr<ChatSocket> s, std::string window_id,
                                                  std::string prompt, std::string source) {
  if (s->endpoint().allowed_tools.empty()) {
    s->send("error", "当前增强模式状态不允许操作，请先完成确认步骤");
    s->send("agent_end", {{"window_id", window_id}, {"reason", "plan_execute_blocked"}});
    co_return;
  }
  std::string failure;
  try {
    std::shared_ptr<http::LoopMutex> lock = s->window_lock(window_id);
    auto held = co_await lock->lock();
    WindowManager& wm = window_manager();
    struct Stopped {
      bool moved_on = false;  // the window's runner is no longer in plan mode
      bool had_runner = false;
      // Carried over so that the new runner uses the same provider as the planning one.
      std::optional<std::string> provider;
      std::string summary;
    };
    auto stop = [s, window_id, &wm]() -> Stopped {
      Stopped out;
      const std::string detail = "Plan 已批准并切回普通执行模式；为避免恢复规划权限 session，已用可见摘要接续。";
      if (auto runner = wm.runners().get_runner_runtime(s->project_id(), s->module(), window_id)) {
        // Covers an approval sent twice: the second waits for the lock, finds the runner already
        // in normal mode and leaves without starting or sending anything.
        if (runner->_permission_mode() != "plan") {
          out.moved_on = true;
          return out;
        }
        out.had_runner = true;
        // Taken from the runner before it is deactivated; without a runner the recorded provider
        // of the window is used.
        out.provider = runner->provider_instance_id();
        wm.sessions().deactivate_window(s->project_id(), s->module(), window_id);
      } else {
        out.provider = wm.sessions().get_window_provider_instance_id(s->project_dir(), s->module(), window_id);
      }
      // The stored session belongs to the plan permissions. It is cleared before the new
      // activation so that this one continues from the summary instead of resuming it.
      wm.sessions().clear_window_session(s->project_dir(), s->module(), window_id, out.provider.value_or(""));
      wm.checkpoints().mark_plan_summary_context_branch(s->project_dir(), s->module(), window_id,
                                                        out.provider.value_or(""), "plan_approved_execute", detail);
      out.summary = wm.payloads().build_context_summary(s->project_dir(), s->module(), window_id);
      return out;
    };
    Stopped stopped = co_await http::run_blocking(stop);
    if (stopped.moved_on) co_return;
    // Closes the turn the client still sees running. The count must be read before it is reset
    // below; with no runner or a count of 0 there is nothing to end.
    if (stopped.had_runner && s->pending(window_id) > 0)
      s->send("agent_end", {{"window_id", window_id}, {"reason", "plan_restart"}});
    s->window_pending_turns[window_id] = 0;
    s->window_interleaved_bridges.erase(window_id);
    s->window_error_ended.erase(window_id);
    s->window_plan_questions.erase(window_id);
    RunnerEventCallback handler = make_on_event(s, window_id);
    auto start = [s, window_id, handler, &wm, &stopped]() -> std::shared_ptr<AgentRunner> {
      std::string system_prompt = s->endpoint().system_prompt(s->project_dir(), false);
      // The summary goes in front of the normal system prompt; an empty one leaves the prompt
      // unchanged.
      if (!stopped.summary.empty()) system_prompt = stopped.summary + "\n\n" + system_prompt;
      return wm.sessions().activate_window(
          plan_ws_activation(*s, window_id, system_prompt, handler, std::nullopt, stopped.provider));
    };
    std::shared_ptr<AgentRunner> runner = co_await http::run_blocking(start);
    // No `agent_start` was sent yet and the count is already 0, so only the error and the end are
    // reported.
    if (!runner) {
      s->send_error(window_id, "Plan 已批准，但执行 runner 启动失败");
      s->send("agent_end", {{"window_id", window_id}, {"reason", "plan_execute_failed"}});
      co_return;
    }
    // Cleared a second time because the loop could handle other events while the runner was
    // starting.
    s->window_error_ended.erase(window_id);
    // Adds to the current count instead of setting 1, so a turn counted during the start is kept.
    s->window_pending_turns[window_id] = s->pending(window_id) + 1;
    s->send("agent_start", {{"window_id", window_id}, {"plan_transition", "approved_execute"}, {"source", source}});
    auto send = [runner, prompt] { runner->send_message_nowait(ojson(prompt)); };
    co_await http::run_blocking(send);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  // The exception may come before or after the count was raised, so the state is reset whichever
  // step failed.
  s->window_pending_turns[window_id] = 0;
  s->window_interleaved_bridges.erase(window_id);
  s->window_error_ended.erase(window_id);
  s->send_error(window_id, "Plan 已批准，但自动进入执行模式失败：" + failure);
  s->send("agent_end", {{"window_id", window_id}, {"reason", "plan_execute_failed"}});
}

}  // namespace quorvanel
