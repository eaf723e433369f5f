/*
 * Takes a chat task from a request to its execution. A websocket frame and an approved plan are
 * both turned into the same request, which is checked, written to a task list, announced to the
 * window and then either run inline in a background slot or handed to the orchestrator. An inline
 * run sends the task, then the validation tasks queued behind it, through coder and pipeline; the
 * rounds share one event scope and one holder of agent processes. Blocking work is awaited off the
 * event loop, and the closing messages are posted to the loop so they arrive behind the run's
 * bridged events. The task is written before anything starts, so a busy slot does not lose it.
 */
#include "backend/chat/gateway/ws_execute_now.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <mutex>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/chat/chat_execution_service.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/ws_harness_bridge.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/coding_session.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/runtime/preflight/runtime_preflight.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger execute_now_log{"chat_ws_execute_now"};

// A queue other than "issue" and "chat", the empty one included, falls back to the feature list;
// chat_inline_slot has the same fallback, and the two must agree.
std::string execute_now_queue_file(const std::string& queue) {
  if (queue == "issue") return std::string(task_lists::file_name(task_lists::TaskList::issue));
  if (queue == "chat") return std::string(task_lists::file_name(task_lists::TaskList::chat));
  return std::string(task_lists::file_name(task_lists::TaskList::feature));
}

// What a scoped event of an inline run gets; the task id changes while a validation task runs.
// Shared with the coder's threads.
class InlineScope {
 public:
  InlineScope(std::string scope, std::string window_id, std::string target_queue, ojson task_id)
      : fields_{{"execution_scope", std::move(scope)},
                {"window_id", std::move(window_id)},
                {"target_queue", std::move(target_queue)},
                {"task_id", std::move(task_id)}} {}
  // Hands out a copy made under the lock, so a caller can walk the fields while set_task_id
  // changes the original on another thread.
  ojson fields() const {
    std::lock_guard lock(mu_);
    return fields_;
  }
  void set_task_id(ojson id) {
    std::lock_guard lock(mu_);
    fields_["task_id"] = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  ojson fields_;
};

// The scoped emitter of an inline run: the event's data with the scope's fields added where
// missing, through the engine; the window's activity noted. Any thread.
std::function<void(const ojson&)> inline_emitter(std::string project_id, std::string module,
                                                 std::shared_ptr<InlineScope> scope) {
  return [project_id = std::move(project_id), module = std::move(module), scope](const ojson& event) {
    if (!event.is_object()) return;
    ojson scoped = event;
    const ojson raw = event.value("data", ojson());
    // The scope's fields need an object to go into, so any other payload is wrapped: "x" becomes
    // {"value": "x"}, and an event without data gets {"value": null}.
    ojson data = raw.is_object() ? raw : ojson{{"value", raw}};
    // Kept in a named local because items() refers to the object it walks; a temporary could be
    // gone before the loop ends.
    const ojson fields = scope->fields();
    // Fields the event already has win, so an event that names its own task_id keeps it whatever
    // task the scope currently names.
    for (const auto& [key, value] : fields.items())
      if (!data.contains(key)) data[key] = value;
    // The type is tested first because value() with a string default throws when the stored value
    // has another type. It must also be read before data is moved into the event.
    const std::string window_id = data.value("window_id", ojson("")).is_string() ? data.value("window_id", "") : "";
    scoped["data"] = std::move(data);
    orchestrator()._emit(project_id, scoped);
    if (!window_id.empty()) window_manager().runners().note_window_activity(project_id, module, window_id);
  };
}

// Holds the coder's runner of an inline run, so every way out ends its process.
struct InlineRunner {
  // Guards the list, since the coder adds its runner from its own thread while the run may be
  // ending the earlier ones.
  std::mutex mu;
  std::vector<std::shared_ptr<AgentRunner>> runners;
  void add(std::shared_ptr<AgentRunner> runner) {
    std::lock_guard lock(mu);
    runners.push_back(std::move(runner));
  }
  // Blocking: kills what is still alive.
  void end_all() {
    // The list is swapped out under the lock and the processes are killed outside it, so a slow
    // kill does not block add(). It also makes a second call harmless: it finds an empty list.
    std::vector<std::shared_ptr<AgentRunner>> held;
    {
      std::lock_guard lock(mu);
      held.swap(runners);
    }
    for (const auto& runner : held) {
      // Caught per runner, so one that cannot be killed does not keep the others alive.
      try {
        if (runner && runner->is_process_alive()) runner->_kill_process_tree();
      } catch (const std::exception& e) {
        execute_now_log()->warn("the coder of an inline run could not be ended: {}", e.what());
      }
    }
  }
};

// Hands a message to the loop behind the bridged events already handed over, so the window
// sees the run's end after its events.
void send_after_bridged(const std::shared_ptr<ChatSocket>& s, ojson message, std::string dispatch_window = {}) {
  // The posted message does not keep the socket alive; if the socket is gone by the time the loop
  // gets here, both the message and the queue dispatch are dropped.
  std::weak_ptr<ChatSocket> weak = s;
  http::post_to_loop([weak, message = std::move(message), dispatch_window = std::move(dispatch_window)] {
    auto socket = weak.lock();
    if (!socket) return;
    socket->safe_send(message);
    // Done in the same loop callback as the send, so the window's next queued message is
    // dispatched only after the end of this turn was sent.
    if (!dispatch_window.empty()) queue_dispatch_after_turn(*socket, dispatch_window);
  });
}

// What one coder round of an inline run is given.
struct InlineRound {
  // Held by value or shared pointer, so the same round can be run again for each validation task;
  // what changes between rounds is the forced id, passed separately.
  std::string project_id;
  fs::path project_dir;
  std::shared_ptr<ProjectState> state;
  std::function<void(const ojson&)> emit;
  CliJob job;
  std::shared_ptr<InlineRunner> runner;
  std::string feature_file_name;
  SystemPath task_file;
  // The key under which the task manager holds this run's information; the validation rounds
  // update its task_id there.
  std::string slot;
  CodingProviders providers;
};

// Steps 5 and 6 for one task: the coder (own thread), its agent ended, its result corrected from
// the task file, its tokens counted, then the pipeline. Answers (coder result, accepted ids); nothing more
// once the slot was cancelled.
http::Task<std::pair<ojson, ojson>> inline_round(InlineRound round, ojson forced_id) {
  CoderOptions options;
  options.on_event = round.emit;
  std::shared_ptr<ProjectState> state = round.state;
  CliJob job = round.job;
  // Two independent signals stop the coder: a stop of the whole project and a cancel of this slot.
  options.should_stop = [state, job] { return state->stop_requested() || job.should_stop(); };
  options.project_state = state;
  std::shared_ptr<InlineRunner> holder = round.runner;
  options.on_runner_created = [job, holder](std::shared_ptr<AgentRunner> runner) {
    // The runner goes to two places: the holder, which kills it when the round or the run ends,
    // and the task manager, which ties it to the job. The holder takes its copy first because the
    // next line moves the pointer away.
    holder->add(runner);
    cli_task_manager().bind_runner(job, std::move(runner));
  };
  options.feature_file_name = round.feature_file_name;
  options.provider_instance_id = round.providers.provider;
  options.fallback_provider_ids = round.providers.fallbacks;
  options.forced_feature_id = forced_id;
  const SystemPath task_file = round.task_file;
  const fs::path dir = round.project_dir;
  // Mutable because the options are moved into run_coder; the callable is therefore good for one
  // run. The correction from the task file is done on the same thread, as it reads a file too.
  auto code = [dir, options = std::move(options), task_file, forced_id]() mutable {
    ojson result = run_coder(dir, std::move(options));
    return ensure_coder_completed_from_task_file(result, task_file.resolved(), forced_id);
  };
  // If the coder throws, the kill below is skipped; chat_inline_run then ends the held runners
  // itself.
  ojson result = co_await http::run_on_own_thread(code);
  // The session is over: its agent goes now, not when the slot lets its runner go.
  auto end_runner = [holder] { holder->end_all(); };
  co_await http::run_blocking(end_runner);
  // Counted before the cancel test, so the tokens of a cancelled round still reach the project's
  // total. A value that is no integer is ignored.
  const ojson tokens = result.value("tokens_used", ojson(0));
  if (tokens.is_number_integer()) state->add_tokens(tokens.get<int64_t>());
  // A cancelled round skips the pipeline and answers with no accepted ids, so it cannot count as
  // accepted in the caller.
  if (job.should_stop()) co_return std::pair<ojson, ojson>{result, ojson::array()};

  PipelineRunArgs args;
  args.project_id = round.project_id;
  args.project_dir = dir;
  args.state = state;
  // Only these three fields of the coder's result are passed on, each with an empty default, so a
  // partial result still makes a complete session record.
  args.session_result = ojson{{"features_completed", result.value("features_completed", ojson::array())},
                              {"summary", result.value("summary", ojson(""))},
                              {"tool_calls", result.value("tool_calls", ojson::array())}};
  auto task_path = [task_file] { return task_file.resolved(); };
  args.task_file = co_await http::run_blocking(task_path);
  // An inline run repairs failures through the fix loop but leaves out the AI evaluation, the
  // cross review and the milestone check.
  args.enable_fix_loop = true;
  args.enable_ai_eval = false;
  args.enable_cross_review = false;
  args.enable_milestone_check = false;
  args.provider_instance_id = round.providers.provider;
  // Read anew in each round, after inline_validation_rounds has put the current validation task's
  // id into the slot.
  args.task_info = cli_task_manager().get_task_info(round.project_id, round.slot);
  args.job = job;
  PipelineOutcome piped = co_await orchestrator().pipeline.run(std::move(args));
  co_return std::pair<ojson, ojson>{result, std::move(piped.accepted_completed_ids)};
}

// The validation tasks the task's validation plan queued: the list's tasks named in its
// task_ids that still wait (pending, in_progress, awaiting_verification), and the task's own
// record. A list that cannot be read gives none.
std::pair<ojson, std::vector<ojson>> inline_validation_tasks(const SystemPath& task_file, const ojson& task_id) {
  // The first half stays null when the list cannot be read or the task is not in it; the caller
  // tests for that before taking the title.
  std::pair<ojson, std::vector<ojson>> out{ojson(), {}};
  ojson tasks;
  try {
    tasks = task_lists::read_list_for_update(task_file);
  } catch (const std::exception& e) {
    execute_now_log()->warn("the validation tasks of {} could not be read: {}", task_file.display(), e.what());
    return out;
  }
  if (!tasks.is_array()) return out;
  const ojson* task = task_lists::find_task(tasks, task_id);
  if (!task || !task->is_object()) return out;
  // Filled before the plan is examined, so the task's own record is returned even when no
  // validation is queued.
  out.first = *task;
  const ojson plan = task->value("validation_plan", ojson());
  if (!plan.is_object() || plan.value("status", ojson()) != "queued") return out;
  const ojson ids = plan.value("task_ids", ojson::array());
  if (!ids.is_array()) return out;
  // Walks the list, not the plan's ids. With task_ids [9, 7] and a list holding 7, 8, 9 the result
  // is 7, then 9; an id named twice gives one round, and an id missing from the list gives none.
  for (const auto& candidate : tasks) {
    if (!candidate.is_object() || !candidate.contains("id")) continue;
    bool named = false;
    for (const auto& id : ids) named = named || task_lists::same_task_id(id, candidate["id"]);
    if (!named) continue;
    // A task without a status counts as pending. A status that is no string becomes empty text and
    // matches none of the waiting states below.
    const std::string status = candidate.value("status", ojson("pending")).is_string()
                                   ? candidate.value("status", std::string("pending"))
                                   : std::string();
    if (status == "pending" || status == "in_progress" || status == "awaiting_verification")
      out.second.push_back(candidate);
  }
  return out;
}

// Step 7: a round for each validation task queued behind the task (the slot and the scope
// name each in turn, then the task again). Whether any round accepted a task.
http::Task<bool> inline_validation_rounds(InlineRound& round, InlineScope& scope, const ojson& task_id,
                                          const std::string& queue) {
  // The parameters are references into the caller's coroutine frame, which is sound as long as the
  // caller awaits this task directly, as chat_inline_run does.
  bool any_accepted = false;
  auto find = [task_file = round.task_file, task_id] { return inline_validation_tasks(task_file, task_id); };
  // Read once, after the task's own round. Validation tasks that a later round adds to the list
  // are not picked up by this run.
  auto [original, validations] = co_await http::run_blocking(find);
  for (const ojson& validation : validations) {
    // Leaves the loop instead of returning, so the slot and the scope still get the original task
    // id back below.
    if (round.job.should_stop() || round.state->stop_requested()) break;
    const ojson vid = validation["id"];
    std::string title = text_field(validation, "validation_subject");
    if (title.empty()) title = text_field(validation, "description");
    // The slot and the scope are switched before the round starts, so the coder's events that
    // carry no task_id of their own are labelled with the validation task.
    cli_task_manager().set_extra(round.project_id, round.slot, "task_id", vid);
    scope.set_task_id(vid);
    round.emit(PostCoderPipeline::_harness_event(
        "harness_event", {{"event", "[harness] validation_task_start"},
                          {"message", "[harness] 开始验证交付结果"},
                          {"task_id", vid},
                          {"validation_task_id", vid},
                          {"task_title", title},
                          {"validation_subject", validation.value("validation_subject", ojson())},
                          {"original_task_id", task_id},
                          {"original_task_title", original.is_object() ? original.value("description", ojson()) : ojson()},
                          {"target_queue", queue}}));
    auto [vresult, vaccepted] = co_await inline_round(round, vid);
    // One accepted task is enough; a later round that accepts nothing does not undo it.
    any_accepted = any_accepted || (vaccepted.is_array() && !vaccepted.empty());
  }
  // A round that throws skips this reset. The failure event names the original task in its own
  // data, which the scope's fields do not overwrite.
  cli_task_manager().set_extra(round.project_id, round.slot, "task_id", task_id);
  scope.set_task_id(task_id);
  co_return any_accepted;
}

// Step 9: a failed run told to the log, the deliberation that sent the task, the event
// stream and the window.
void inline_report_failure(const std::shared_ptr<ChatSocket>& s, const std::function<void(const ojson&)>& emit,
                           const fs::path& dir, const ojson& deliberation_source, const ojson& task_id,
                           const std::string& queue, const std::string& failure) {
  // Called after the coder's processes were ended. The window hears of the failure both as a
  // harness event and as an "error" message, the latter posted behind the bridged events.
  execute_now_log()->error("立即执行失败: project={}, task={}: {}", s->project_id(), task_lists::task_id_text(task_id), failure);
  report_chat_deliberation_feedback(dir, deliberation_source,
                                    {.status = "execution_failed",
                                     .task_id = task_lists::task_id_text(task_id),
                                     .failure_summary = failure,
                                     .received_from = "ws.inline"});
  emit(PostCoderPipeline::_harness_event("harness_event", {{"event", "[harness] failed"},
                                                           {"message", "[harness] 立即执行失败: " + failure},
                                                           {"task_id", task_id},
                                                           {"target_queue", queue}}));
  send_after_bridged(s, ojson{{"type", "error"}, {"data", "立即执行失败: " + failure}});
}

// Step 10: the coder's summary stored as the window's answer and sent to it.
http::Task<void> inline_store_summary(std::shared_ptr<ChatSocket> s, std::string window_id, std::string summary) {
  // A run that failed or was cancelled before its first round returned has no summary, so no empty
  // answer is stored or sent.
  if (summary.empty() || window_id.empty()) co_return;
  auto store = [s, window_id, summary]() -> ojson {
    // A storage failure costs only the stored copy: it is logged, null is returned, and the
    // message below still goes out with a null id.
    try {
      return window_manager().conversations().save_conversation(s->project_dir(), s->module(), window_id,
                                                ojson{{"role", "assistant"}, {"content", summary}});
    } catch (const std::exception& e) {
      execute_now_log()->warn("the summary of an inline run in window {} was not stored: {}", window_id, e.what());
      return nullptr;
    }
  };
  ojson stored = co_await http::run_blocking(store);
  send_after_bridged(s, ojson{{"type", "assistant_message"},
                              {"data",
                               {{"id", stored.is_object() ? stored.value("id", ojson()) : ojson()},
                                {"role", "assistant"},
                                {"content", summary},
                                {"window_id", window_id}}}});
}

// Owns its copy of the record, because the background run outlives the call that started it.
struct InlineRunInput {
  std::string window_id;
  ojson record;
};

// A failure and a cancel are both caught and continue into the closing steps, so the window gets
// its "agent_end" and the slot is cleaned up on those ways out too. The closing steps stand behind
// the try because a catch block cannot contain co_await.
http::Task<void> chat_inline_run(CliJob job, std::shared_ptr<ChatSocket> s, InlineRunInput input) {
  const std::string project_id = s->project_id();
  const fs::path dir = s->project_dir();
  // Refers into the by-value parameter, which lives in the coroutine frame for the whole run.
  const ojson& record = input.record;
  const std::string window_id = input.window_id;
  std::string queue = text_field(record, "target_queue");
  if (queue.empty()) queue = "feature";
  // The record's own file name wins; the queue's list is the fallback.
  std::string file_name = text_field(record, "feature_file_name");
  if (file_name.empty()) file_name = execute_now_queue_file(queue);
  const ojson task_id = record.value("task_id", ojson());
  const ChatInlineSlot slot = chat_inline_slot(queue);
  const ojson deliberation_source = record.value("deliberation_source", ojson::object());

  // 3. The slot's information, the run state.
  cli_task_manager().register_task(project_id, slot.slot, std::nullopt, "-", window_id, "running");
  cli_task_manager().set_extra(project_id, slot.slot, "window_id", window_id);
  cli_task_manager().set_extra(project_id, slot.slot, "task_id", task_id);
  cli_task_manager().set_extra(project_id, slot.slot, "target_queue", queue);
  cli_task_manager().set_extra(project_id, slot.slot, "execution_scope", slot.scope);
  // Shared by the emitter and the validation rounds: changing the task id here relabels later
  // events without building a new emitter.
  auto scope = std::make_shared<InlineScope>(slot.scope, window_id, queue, task_id);
  auto emit = inline_emitter(project_id, s->module(), scope);
  auto runner = std::make_shared<InlineRunner>();
  // Stays null when ensure_project throws, which is why step 12 tests it before touching the
  // status.
  std::shared_ptr<ProjectState> state;
  // The status step 12 puts back. A previous running or initializing is not restored but becomes
  // idle, and a status that is no longer running by then, because something else changed it, is
  // left alone.
  RunStatus previous = RunStatus::idle;
  EventBus::ListenerRegistration bridge;
  // Stays an empty object unless the first round returns, so step 10 then finds no summary.
  ojson coder_result = ojson::object();
  // Empty means the run did not fail. A cancel leaves it empty, so a cancelled run is closed
  // without a failure report.
  std::string failure;
  try {
    const SystemPath task_file = SystemPath::data(dir, file_name);
    auto ensure = [project_id, dir] { return orchestrator().ensure_project(project_id, dir); };
    state = co_await http::run_blocking(ensure);
    // Must be read before the status is set to running below, or the old value would be lost.
    previous = state->run_status();
    // 4. The bridge for the whole run; the run starts.
    bridge = register_harness_bridge(s, window_id, execution_bridge_types());
    // Comes after the bridge is registered, so the start event below can already reach the window
    // through it.
    state->set_status(RunStatus::running);
    // Names neither window nor scope; the emitter adds window_id and execution_scope.
    emit(ojson{{"type", "harness_event"},
               {"origin", "coder"},
               {"data",
                {{"event", "[coder] started"},
                 {"message", "[coder] 聊天立即执行已启动；执行完成后进入 StageGate 验证"},
                 {"task_id", task_id},
                 {"target_queue", queue}}}});
    auto read_providers = [dir] { return coding_providers(dir); };
    CodingProviders providers = co_await http::run_blocking(read_providers);
    InlineRound round{.project_id = project_id,
                      .project_dir = dir,
                      .state = state,
                      .emit = emit,
                      .job = job,
                      .runner = runner,
                      .feature_file_name = file_name,
                      .task_file = task_file,
                      .slot = slot.slot,
                      .providers = providers};
    // 5-6. The coder and the pipeline.
    auto [result, accepted] = co_await inline_round(round, task_id);
    // Kept before the validation rounds, so the task's summary is still delivered if one of those
    // throws. Their own summaries are not stored as the window's answer.
    coder_result = result;
    // In the validation step below the awaited call stands to the left of ||, so the rounds run
    // even when this is already true; the other way round, an accepted task would skip its
    // validation.
    bool any_accepted = accepted.is_array() && !accepted.empty();
    // 7. The validation tasks.
    if (!job.should_stop())
      any_accepted = co_await inline_validation_rounds(round, *scope, task_id, queue) || any_accepted;
    // 8. Through the stage gate.
    if (any_accepted && !job.should_stop()) {
      // Sent once for the whole run and under the original task, even if the accepted one was a
      // validation task.
      emit(PostCoderPipeline::_harness_event("harness_event",
                                             {{"event", "[harness] awaiting_verification"},
                                              {"message", "[harness] 立即执行已通过 StageGate，等待用户验证"},
                                              {"task_id", task_id},
                                              {"target_queue", queue}}));
    }
  } catch (const http::Cancelled&) {
    // A cancel of the slot stops the run; the window's cancel has already ended its turn.
    execute_now_log()->info("the inline run of task {} was cancelled", task_lists::task_id_text(task_id));
  } catch (const std::exception& e) {
    failure = e.what();
    // An exception with empty text would otherwise look like a successful run, as step 9 tests the
    // string.
    if (failure.empty()) failure = "unknown error";
  }
  // Nothing of the coder outlives the run.
  auto end_runner = [runner] { runner->end_all(); };
  // Also covers the coder that threw, whose round did not reach its own clean-up. After a normal
  // round the holder is already empty.
  co_await http::run_blocking(end_runner);
  // 9. The failure.
  if (!failure.empty()) inline_report_failure(s, emit, dir, deliberation_source, task_id, queue, failure);
  // 10. The coder's summary as the window's answer.
  co_await inline_store_summary(s, window_id, text_field(coder_result, "summary"));
  // 11. The end of the window's turn.
  send_after_bridged(s,
                     ojson{{"type", "agent_end"},
                           {"data",
                            {{"window_id", window_id},
                             {"reason", "harness_complete"},
                             {"task_id", task_id},
                             {"target_queue", queue}}}},
                     window_id);
  // 12. The run state, the slot, the bridge.
  if (state && state->run_status() == RunStatus::running)
    state->set_status(previous == RunStatus::running || previous == RunStatus::initializing ? RunStatus::idle : previous);
  cli_task_manager().cleanup_task(job, "completed");
  // Released last, so the failure event of step 9 is still emitted while the bridge is registered.
  bridge.reset();
}

// Starts the inline run in its slot; a busy slot keeps the task in its list.
void start_inline_run(const std::shared_ptr<ChatSocket>& s, const std::string& window_id, const ojson& record) {
  std::string queue = text_field(record, "target_queue");
  if (queue.empty()) queue = "feature";
  const ChatInlineSlot slot = chat_inline_slot(queue);
  // The closure below owns this copy and the socket pointer, and chat_inline_run takes both by
  // value, so the run depends on nothing in this call.
  InlineRunInput input{window_id, record};
  const bool started = cli_task_manager().run_background_task(
      s->project_id(), slot.slot, [s, input](CliJob job) { return chat_inline_run(std::move(job), s, input); });
  // The start can be refused although the conflicts were checked earlier: the preflight, the write
  // and the announcements are awaited in between, and another run may have taken the slot.
  if (started) return;
  // The task was already written by execute_now_enqueue, so a refused start is told as a queued
  // task and not as an error.
  send_harness_event(*s, "harness", {{"event", "[harness] queued"},
                                     {"message", "[harness] 当前已有聊天立即执行在运行，本次已保留在任务队列"},
                                     {"task_id", record.value("task_id", ojson())},
                                     {"target_queue", queue}});
}

http::Task<void> execute_now_issue_fix_run(std::shared_ptr<ChatSocket> s, std::string window_id) {
  // Lives in this coroutine's frame, so the window is bridged for as long as the awaited run
  // lasts.
  auto bridge = register_harness_bridge(s, window_id, execution_bridge_types());
  // The run is spawned and nobody awaits it, so a failure has to be caught and logged here.
  try {
    co_await orchestrator().resume_bug_fix(s->project_id(), s->project_dir());
  } catch (const std::exception& e) {
    execute_now_log()->error("the issue-fix run of project {} failed: {}", s->project_id(), e.what());
  }
}

http::Task<void> execute_now_resume_coding(std::string project_id, fs::path dir) {
  try {
    // A refused start arrives as an outcome and not as an exception, hence the two log lines.
    // Neither is reported to the socket, which this function does not have.
    StartOutcome outcome = co_await orchestrator().resume_coding(project_id, dir);
    if (!outcome.started) execute_now_log()->warn("resume_coding of project {} did not start: {}", project_id, outcome.error);
  } catch (const std::exception& e) {
    execute_now_log()->error("resume_coding of project {} failed: {}", project_id, e.what());
  }
}

// The hook of the client action: the user's message joins the window's conversation.
http::Task<void> execute_now_store_user_message(std::shared_ptr<ChatSocket> s, std::string window_id, std::string message,
                                                std::string client_message_id, std::vector<std::string> frame_issue_ids,
                                                ojson record) {
  if (window_id.empty() || trim(message).empty()) co_return;
  // The ids in the record take precedence; those sent with the frame are used only when the record
  // has none.
  std::vector<std::string> related = issue_id_texts(record.value("issue_ids", ojson::array()));
  if (related.empty()) related = frame_issue_ids;
  ojson stored{{"role", "user"}, {"content", message}};
  // Keeps the client's own id for the message when it sent one; otherwise the id is left to the
  // store.
  if (!client_message_id.empty()) stored["id"] = client_message_id;
  if (!related.empty()) stored["related_issue_ids"] = related;
  auto save = [s, window_id, stored] {
    // Caught here because chat_execute_now awaits this hook before it starts an inline run; an
    // exception would leave the written task without a start.
    try {
      window_manager().conversations().save_conversation(s->project_dir(), s->module(), window_id, stored);
    } catch (const std::exception& e) {
      execute_now_log()->warn("the execute-now message of window {} was not stored: {}", window_id, e.what());
    }
  };
  co_await http::run_blocking(save);
}

http::Task<bool> execute_approved_plan(std::shared_ptr<ChatSocket> s, PlanExecutionRequest plan) {
  // No deliberation source and no hook are passed on, so this path does not store the plan's
  // message in the conversation.
  ChatExecuteNowRequest request;
  request.window_id = plan.window_id;
  request.message = plan.message;
  request.message_id = plan.source_message_id;
  request.target_queue = plan.target_queue;
  request.execution_mode = plan.execution_mode;
  request.issue_ids = plan.issue_ids;
  request.runtime_validation = plan.runtime_validation;
  request.route_label = plan.route_label;
  std::optional<ojson> record = co_await chat_execute_now(s, std::move(request));
  // True means the task was written and announced. It says nothing about the run's outcome, and it
  // is also true when the inline slot turned out to be busy.
  co_return record.has_value();
}

}  // namespace

// Returns the slot's name and the execution_scope its events carry. Each queue has its own slot,
// yet two inline runs still exclude each other through chat_inline_conflicting_slots.
ChatInlineSlot chat_inline_slot(std::string_view queue) {
  if (queue == "issue") return {"chat-inline-issue", "issue_chat_inline"};
  if (queue == "chat") return {"chat-inline", "chat_inline"};
  return {"chat-inline-feature", "feature_chat_inline"};
}

// Both lists hold the same six slots, so a task running in any of them blocks an inline run of any
// queue. Only the order differs, and it decides which busy slot is reported when several are. A
// new inline slot belongs in both.
const std::vector<std::string>& chat_inline_conflicting_slots(std::string_view queue) {
  static const std::vector<std::string> issue{"issue-fix",         "dev-bug-fix",         "dev",
                                              "chat-inline-issue", "chat-inline-feature", "chat-inline"};
  static const std::vector<std::string> other{"dev",                 "issue-fix",         "dev-bug-fix",
                                              "chat-inline-feature", "chat-inline-issue", "chat-inline"};
  return queue == "issue" ? issue : other;
}

std::string chat_execute_queued_message(std::string_view label, std::string_view queue, std::string_view task_id,
                                        const std::vector<std::string>& issue_ids) {
  const std::string kind = queue == "issue" ? "Issue 修复" : queue == "chat" ? "聊天执行" : "开发";
  std::string issues;
  // Issue ids are shown for the issue queue alone; ids "12" and "15" add "，Issue：12, 15" behind
  // the task id.
  if (queue == "issue" && !issue_ids.empty()) {
    issues = "，Issue：";
    for (size_t i = 0; i < issue_ids.size(); ++i) issues += (i ? ", " : "") + issue_ids[i];
  }
  return "[coder] " + std::string(label) + "已启动 Coder 执行（" + kind + "，执行任务 " + std::string(task_id) + issues +
         "），执行完成后进入 StageGate 验证。";
}

namespace {

// Steps 1 and 2 of an execute-now: no running task in a slot the inline run would take, and a
// runtime preflight that passes when the request asks for one. False (the socket told why)
// when the execution must not start.
http::Task<bool> execute_now_may_start(std::shared_ptr<ChatSocket> s, ChatExecuteNowRequest request) {
  const std::string project_id = s->project_id();
  const fs::path dir = s->project_dir();
  // Only an inline request is tested for conflicts; a queued one goes on to the orchestrator's own
  // start.
  const bool inline_mode = normalize_execution_mode(request.execution_mode) == "inline";
  // 1. Conflicts.
  if (inline_mode) {
    // The request's queue is still as the caller gave it, since the record with the stored queue
    // does not exist yet; hence the normalisation with the socket's module.
    const std::string expected = normalize_target_queue(request.target_queue, s->module());
    for (const auto& slot : chat_inline_conflicting_slots(expected)) {
      if (!cli_task_manager().has_running_task(project_id, slot)) continue;
      // Nothing has been written at this point, so a refusal here leaves no task behind, unlike a
      // busy slot found in start_inline_run.
      s->safe_send(ojson{{"type", "error"}, {"data", EXECUTE_NOW_BUSY_TEXT}, {"blocking_task", slot}});
      co_return false;
    }
  }
  // 2. The runtime preflight.
  if (request.runtime_validation) {
    // Stays empty when the check throws, and an empty result is treated like a failed preflight: a
    // check that could not run does not let the execution through.
    std::optional<RuntimePreflightResult> result;
    try {
      result = co_await RuntimePreflightService().check(dir);
    } catch (const std::exception& e) {
      execute_now_log()->warn("the runtime preflight of project {} failed: {}", project_id, e.what());
    }
    if (!result || !result->can_run_e2e()) {
      std::string message = result ? result->user_message() : "";
      // Used both when the check threw and when its result has no text for the user.
      if (message.empty()) message = EXECUTE_NOW_PREFLIGHT_TEXT;
      s->safe_send(ojson{{"type", "error"}, {"data", message}, {"preflight", result ? result->to_dict() : ojson()}});
      co_return false;
    }
  }
  co_return true;
}

// Step 3: the task (the service reports the start and a failure to the deliberation); its
// record, or nothing (the socket told why).
http::Task<std::optional<ojson>> execute_now_enqueue(std::shared_ptr<ChatSocket> s, ChatExecuteNowRequest request) {
  const fs::path dir = s->project_dir();
  // A reference into the by-value request in this coroutine's frame, so it stays valid across the
  // await.
  const std::string& window_id = request.window_id;
  ChatExecuteRequest enqueue;
  enqueue.module = s->module();
  enqueue.window_id = window_id;
  enqueue.message = request.message;
  enqueue.message_id = request.message_id;
  enqueue.target_queue = request.target_queue;
  enqueue.execution_mode = request.execution_mode;
  enqueue.issue_ids = request.issue_ids;
  enqueue.runtime_validation = request.runtime_validation;
  enqueue.deliberation_source = request.deliberation_source;
  enqueue.feedback_from = "ws.execute_now";
  ojson record;
  std::string failure;
  // Captures copies because the write runs on another thread.
  auto write = [dir, enqueue] { return enqueue_chat_execute_now(dir, enqueue); };
  try {
    record = co_await http::run_blocking(write);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    execute_now_log()->warn("execute_now of window {} was not queued: {}", window_id, failure);
    // The window is told here, so the caller only has to stop when it gets nothing back.
    s->safe_send(ojson{{"type", "error"}, {"data", "execute_now 入队失败: " + failure}});
    co_return std::nullopt;
  }
  co_return record;
}

// Steps 4 to 7: the window learns the route, the queued task is announced, and so are the
// issues it executes.
http::Task<void> execute_now_announce(std::shared_ptr<ChatSocket> s, ChatExecuteNowRequest request, ojson record) {
  const fs::path dir = s->project_dir();
  const std::string& window_id = request.window_id;
  // 4-5. The window learns the route.
  const ojson task_id = record.value("task_id", ojson());
  // Queue, mode, ids and the validation flag come from the record and not from the request, so the
  // window is told what was stored.
  const std::string queue = text_field(record, "target_queue");
  const std::string mode = text_field(record, "execution_mode");
  const std::vector<std::string> issue_ids = issue_id_texts(record.value("issue_ids", ojson::array()));
  // Only a JSON true counts; the string "true" or the number 1 gives false.
  const bool runtime_validation = record.value("runtime_validation", ojson(false)) == ojson(true);
  s->send("chat_execute_routed", {{"route", "execute_now"},
                                  {"task_id", task_id},
                                  {"target_queue", queue},
                                  {"execution_mode", mode},
                                  {"issue_ids", issue_ids},
                                  {"runtime_validation", runtime_validation},
                                  {"window_id", window_id}});
  // 6. Queued.
  send_harness_event(*s, "harness",
                     {{"event", "[harness] queued"},
                      {"message", chat_execute_queued_message(request.route_label, queue,
                                                              task_lists::task_id_text(task_id), issue_ids)},
                      {"task_id", task_id},
                      {"target_queue", queue},
                      {"execution_mode", mode},
                      {"issue_ids", issue_ids},
                      {"runtime_validation", runtime_validation}});
  // 7. The issues.
  if (queue == "issue" && !issue_ids.empty()) {
    // The issues are read off the event loop, one by one, in the order of the ids.
    auto titles = [dir, issue_ids] {
      IssueTitles out;
      for (const auto& id : issue_ids) {
        std::optional<ojson> issue;
        try {
          issue = get_issue(dir, id);
        } catch (const std::exception& e) {
          execute_now_log()->debug("issue {} could not be read: {}", id, e.what());
        }
        // An issue that is missing or unreadable keeps its place with an empty title, so it is
        // still announced.
        out.emplace_back(id, issue ? text_field(*issue, "title") : "");
      }
      return out;
    };
    announce_issues_executing(*s, co_await http::run_blocking(titles), window_id);
  }
}

}  // namespace

http::Task<std::optional<ojson>> chat_execute_now(std::shared_ptr<ChatSocket> s, ChatExecuteNowRequest request,
                                                  ChatExecuteNowHook hook) {
  const std::string project_id = s->project_id();
  const fs::path dir = s->project_dir();
  // Stays valid to the end because the helpers below are given copies of the request and it is
  // never moved from.
  const std::string& window_id = request.window_id;
  // The order is check, write, announce, start. Only the first two can stop the execution; once
  // the task is written, its record is returned whatever the start does.
  if (!co_await execute_now_may_start(s, request)) co_return std::nullopt;
  std::optional<ojson> queued = co_await execute_now_enqueue(s, request);
  if (!queued) co_return std::nullopt;
  const ojson record = std::move(*queued);
  co_await execute_now_announce(s, request, record);
  const std::string queue = text_field(record, "target_queue");
  // Taken from the record, so the stored mode decides the branch. Anything but "queued" runs
  // inline.
  const std::string mode = text_field(record, "execution_mode");
  // 8. Inline: the hook, then the run.
  if (mode != "queued") {
    // Awaited before the run starts, so the user's message is stored ahead of the summary the
    // coder will add to the same window.
    if (hook) co_await hook(s, record);
    start_inline_run(s, window_id, record);
    // Returns as soon as the run was handed to its slot; the result reaches the window through
    // events.
    co_return record;
  }
  // 9. Queued: the engine's run.
  if (queue == "issue") http::spawn(execute_now_issue_fix_run(s, window_id));
  else http::spawn(execute_now_resume_coding(project_id, dir));
  // On this path the run has already been spawned, so the hook does not hold it back.
  if (hook) co_await hook(s, record);
  co_return record;
}

http::Task<void> chat_ws_execute_now(std::shared_ptr<ChatSocket> s, ojson payload) {
  ChatExecuteNowRequest request;
  request.window_id = compact_text_at(payload, "window_id");
  request.message = compact_text_at(payload, "message");
  request.message_id = compact_text_at(payload, "message_id");
  request.target_queue = compact_text_at(payload, "target_queue");
  // A frame without the key means inline. A key that is present but empty is passed on as it is,
  // for the service to settle.
  request.execution_mode = payload.contains("execution_mode") ? compact_text_at(payload, "execution_mode") : "inline";
  request.issue_ids = issue_id_texts(payload.value("issue_ids", ojson::array()));
  request.runtime_validation = payload.value("runtime_validation", ojson(false)) == ojson(true);
  request.route_label = "聊天立即执行";
  // Anything but an object is ignored and leaves the request's default in place.
  if (payload.contains("deliberation_source") && payload["deliberation_source"].is_object())
    request.deliberation_source = payload["deliberation_source"];
  const std::string client_message_id = compact_text_at(payload, "client_message_id");
  // These copies must be taken before the request is moved into chat_execute_now at the end; the
  // hook uses them later.
  const std::vector<std::string> frame_ids = request.issue_ids;
  const std::string window_id = request.window_id;
  const std::string message = request.message;
  // The record is known only once the task is written, so it comes as an argument, while the
  // frame's values are captured by copy.
  ChatExecuteNowHook hook = [window_id, message, client_message_id, frame_ids](std::shared_ptr<ChatSocket> socket,
                                                                              ojson record) {
    return execute_now_store_user_message(std::move(socket), window_id, message, client_message_id, frame_ids,
                                          std::move(record));
  };
  co_await chat_execute_now(s, std::move(request), std::move(hook));
}

// Lets the plan approval code start an execution through the same checks and announcements as a
// frame. The answer of the hook is that of execute_approved_plan: whether the task was queued.
PlanExecutionHooks chat_plan_execution_hooks() {
  return PlanExecutionHooks{.execute = [](std::shared_ptr<ChatSocket> socket, PlanExecutionRequest request) {
    return execute_approved_plan(std::move(socket), std::move(request));
  }};
}

}  // namespace quorvanel
