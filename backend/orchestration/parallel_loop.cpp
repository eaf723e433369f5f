/*
 * Develops a project with several coding agents side by side, batch after batch, until its tasks
 * are finished, the run is paused or stopped, or an error ends it. start_project_parallel hands
 * run_parallel to the run services as the body of the run. That body prepares once, then loops:
 * run_verified_batch starts the agents through run_batch, waits for the last, and sends their
 * joined claims through one verification, after which check_batch decides whether another batch
 * follows. Agents share the run state, the feature lock and the job's slot, and their failures
 * stay within the batch, while cancellation and other errors are handled at the end of
 * run_parallel.
 */
#include "backend/orchestration/parallel_loop.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/error_store.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/loop_sync.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/orchestration/run_services.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The id ties an agent to its milestone: assign_milestone_agents stores the domain under it, and
// _run_parallel_agent looks the domain up by it. Both sides must build it here, with indexes from
// 0, so the first agent is "agent_0".
std::string parallel_agent_id(int index) { return "agent_" + std::to_string(index); }

// Pairs agents and milestones by position, without moving a milestone to another agent. With
// max_parallel 3 and two milestones, the second lacking a text domain, only agent_0 gets an entry:
// agent_1 uses up its position, and agent_2 has no milestone. An agent without an entry still
// runs, just without a domain of its own.
std::map<std::string, std::string> assign_milestone_agents(const std::vector<ordered_json>& available,
                                                           int max_parallel) {
  std::map<std::string, std::string> out;
  for (int index = 0; index < max_parallel && index < static_cast<int>(available.size()); ++index) {
    const ordered_json& milestone = available[static_cast<size_t>(index)];
    if (!milestone.is_object()) continue;
    auto domain = milestone.find("domain");
    if (domain != milestone.end() && domain->is_string()) out[parallel_agent_id(index)] = domain->get<std::string>();
  }
  return out;
}


namespace {

const NamedLogger parallel_log{"parallel_loop"};

// Ends a parallel run that failed after its events went out (the initializer phase).
struct ParallelRunFailed {};

// What an agent answers when its session raised.
SessionResult parallel_failure_result() { return SessionResult{}; }

// Wall-clock time since the epoch, with fractions of a second; check_batch passes it as the moment
// of a validation failure.
double parallel_epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An agent's model or provider error: recorded for the project and emitted with its agent.
void emit_parallel_model_error(EventBus& bus, const std::string& project_id, const CLIAPIError& e,
                               const std::string& agent_id) {
  // Recorded before the event is emitted, so a listener that looks up the project's errors on the
  // event can already find this one.
  push_error(project_id, "dev", e.error_type, e.what(), e.detail, e.retried);
  ordered_json data{{"source", "dev"},    {"error_type", e.error_type}, {"message", e.what()},          {"detail", e.detail},
                    {"retried", e.retried}, {"is_model_error", true},   {"agent_id", agent_id}};
  bus._emit(project_id, ordered_json{{"type", "api_error"}, {"data", std::move(data)}});
}

// The agents of one batch: their results by index, and the signal the last one to end gives.
struct ParallelBatch {
  // Sized for all agents before the first one starts and never resized while they run, so each
  // agent can write its own index in any order of ending.
  std::vector<SessionResult> results;
  // Counted down by the agents' coroutines, not inside their session threads.
  int remaining = 0;
  http::LoopSignal all_ended;
};

}  // namespace

http::Task<StartOutcome> ParallelRun::start_project_parallel(std::string project_id, fs::path project_dir,
                                                                   std::string user_prompt, std::string mode,
                                                                   int max_parallel) {
  // Keeps the count between one agent and the cap: 0 or a negative number becomes 1, and anything
  // above PARALLEL_MAX_AGENTS becomes that cap. The batch code relies on a positive count for its
  // vector size and its countdown.
  max_parallel = std::clamp(max_parallel, 1, PARALLEL_MAX_AGENTS);
  // The prompt, mode and agent count are captured by value because the body can run on after this
  // coroutine and its parameters are gone.
  RunServices::DevRun body = [this, user_prompt, mode, max_parallel](CliJob job, std::shared_ptr<ProjectState> state,
                                                                       std::string entry_id) {
    return run_parallel(std::move(job), std::move(state), std::move(entry_id), user_prompt, mode, max_parallel);
  };
  StartOutcome outcome =
      co_await services_._start_dev_run(project_id, project_dir, nullptr, true, "初始化中...", body);
  co_return outcome;
}

// Runs one agent's session on its own thread and turns a failure into an event and a default
// result, so one failing agent does not take the batch down with it.
http::Task<SessionResult> ParallelRun::_run_parallel_agent(CliJob job, std::string project_id, fs::path project_dir,
                                                                 std::string agent_id,
                                                                 std::shared_ptr<FeatureLock> lock_manager,
                                                                 std::shared_ptr<ProjectState> state,
                                                                 std::optional<std::string> provider_id,
                                                                 std::vector<std::string> fallback_provider_ids) {
  RunServices& engine = services_;
  SessionContext ctx;
  ctx.project_id = project_id;
  ctx.project_dir = project_dir;
  ctx.state = state;
  // The event arrives as const, so a copy gets the tag; an event that is no JSON object goes out
  // untagged. The strings are captured by value because the callback is stored in the context and
  // used from the session.
  ctx.on_event = [&bus = engine.bus(), project_id, agent_id](const ordered_json& event) {
    ordered_json tagged = event;
    if (tagged.is_object()) tagged["agent_id"] = agent_id;
    bus._emit(project_id, tagged);
  };
  // Two sources of a stop are joined: the project's run state, and the cancellation of the slot
  // this job holds. Checking only one would let an agent work on after the other had ended the
  // run.
  ctx.should_stop = [state, job] { return state->stop_requested() || job.should_stop(); };
  // Every runner the agent starts stays in the slot until the agent ends, so pause, resume and
  // stop reach it beside the other agents'.
  auto runners = std::make_shared<std::vector<std::shared_ptr<AgentRunner>>>();
  // The session adds runners from its own thread, so the list needs a lock, and both are shared
  // with the callback, which is copied along with the context.
  auto runners_mu = std::make_shared<std::mutex>();
  ctx.set_runner = [job, runners, runners_mu](std::shared_ptr<AgentRunner> runner) {
    if (!runner) return;
    {
      std::lock_guard lock(*runners_mu);
      runners->push_back(runner);
    }
    cli_task_manager().add_runner(job, std::move(runner));
  };
  // A snapshot of the map made before the first batch. An agent without an entry keeps the
  // context's default domain.
  auto domains = state->milestone_agent_map();
  if (auto it = domains.find(agent_id); it != domains.end()) ctx.my_milestone_domain = it->second;
  ctx.agent_id = agent_id;
  ctx.lock_manager = std::move(lock_manager);
  // Read anew for each session, so a milestone that passed during an earlier batch is known here,
  // although the agent's own domain stays the same for the whole run.
  ctx.passed_milestone_domains = state->passed_milestone_domains();
  ctx.mode = "parallel";
  ctx.provider_id = std::move(provider_id);
  ctx.fallback_provider_ids = std::move(fallback_provider_ids);

  // The lambda takes its own copy of the context, so the session thread does not depend on this
  // coroutine's local.
  auto run_session = [&engine, ctx] { return engine.run_coding_session(ctx); };
  // Stays in place when the session throws, and the batch then adds up this default-constructed
  // result like any other.
  SessionResult result = parallel_failure_result();
  try {
    result = co_await http::run_on_own_thread(run_session);
  } catch (const CLIAPIError& e) {
    // A provider error is caught ahead of the general handler because it also goes into the
    // project's error record and is emitted as api_error; other exceptions become agent_error.
    // Both paths continue to the runner removal below.
    emit_parallel_model_error(engine.bus(), project_id, e, agent_id);
  } catch (const std::exception& e) {
    parallel_log()->warn("agent {} of {} failed: {}", agent_id, project_id, e.what());
    engine.emit_type(project_id, "agent_error", ordered_json{{"agent_id", agent_id}, {"error", e.what()}});
  }
  {
    // Takes out each runner this agent added, not just the last, after success and failure alike.
    // A leftover would be treated as live by pause and stop while later batches run.
    std::lock_guard lock(*runners_mu);
    for (const auto& runner : *runners) cli_task_manager().remove_runner(job, runner);
  }
  co_return result;
}

http::Task<std::vector<SessionResult>> ParallelRun::run_batch(CliJob job, std::shared_ptr<ProjectState> state,
                                                                    std::shared_ptr<FeatureLock> lock_manager,
                                                                    int max_parallel,
                                                                    std::optional<std::string> provider_id,
                                                                    std::vector<std::string> fallback_provider_ids) {
  // Shared between this coroutine and the spawned agents, so the results and the signal exist as
  // long as one of them still uses them.
  auto batch = std::make_shared<ParallelBatch>();
  batch->results.assign(static_cast<size_t>(max_parallel), parallel_failure_result());
  // The full count is set before the first spawn. If it were raised agent by agent, a first agent
  // that ended at once could bring it to zero and end the wait while others had yet to start.
  batch->remaining = max_parallel;
  for (int index = 0; index < max_parallel; ++index) {
    // The lambda captures nothing on purpose: a coroutine's parameters are copied into its frame,
    // but captures live in the lambda object, which is gone at the end of this loop pass while the
    // coroutine may still be suspended.
    auto agent = [](ParallelRun* self, std::shared_ptr<ParallelBatch> b, int i, CliJob j,
                    std::shared_ptr<ProjectState> s, std::shared_ptr<FeatureLock> locks,
                    std::optional<std::string> provider, std::vector<std::string> fallbacks) -> http::Task<void> {
      // An exception must not skip the countdown below, or run_batch would wait forever for an
      // agent that has already ended. The slot in results then keeps its default value.
      try {
        b->results[static_cast<size_t>(i)] = co_await self->_run_parallel_agent(
            j, s->project_id(), s->project_dir(), parallel_agent_id(i), locks, s, provider, fallbacks);
      } catch (const std::exception& e) {
        parallel_log()->warn("agent {} of {} ended without a result: {}", parallel_agent_id(i), s->project_id(), e.what());
      }
      // Only the last agent signals: with three agents the count goes 2, 1, 0, and the
      // notification comes at 0.
      if (--b->remaining == 0) b->all_ended.notify();
    };
    http::spawn(agent(this, batch, index, job, state, lock_manager, provider_id, fallback_provider_ids));
  }
  while (batch->remaining > 0) co_await batch->all_ended.wait();
  // By now each agent has written its result and counted down, so the vector can be moved out
  // instead of copied.
  co_return std::move(batch->results);
}

// What a parallel run reads and sets up before its first batch.
struct ParallelRunSetup {
  CodingProviders coding;
  // The number of the first batch: 1, or 2 when the initializer phase ran and took number 1.
  int64_t first_session = 1;
  RunLimits limits;
  // One lock manager serves all agents of all batches, so they compete for tasks through the same
  // object.
  std::shared_ptr<FeatureLock> lock_manager;
};

// What one batch did: its tokens and cost, the tasks its agents claimed and those accepted.
struct ParallelBatchTally {
  int64_t tokens = 0;
  double cost = 0;
  // Both lists start as arrays, so a batch without tasks reports [] in its event rather than null.
  ordered_json claimed = ordered_json::array();
  ordered_json accepted = ordered_json::array();
};

// The settings, the initializer phase of a project without a feature list, the run's meta,
// the status running, the limits and the milestone-agent map (once for the whole run).
// Throws ParallelRunFailed when the initializer or the meta failed.
http::Task<ParallelRunSetup> ParallelRun::prepare_parallel_run(CliJob job, std::shared_ptr<ProjectState> state,
                                                                     std::string user_prompt, std::string mode,
                                                                     int max_parallel) {
  RunServices& engine = services_;
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  SessionContext ctx = engine.session_context(job, state);
  auto read_settings = [project_dir] { return read_run_start_settings(project_dir); };
  RunStartSettings settings = co_await http::run_blocking(read_settings);
  // The context gets the provider before the initializer phase, which receives this context; the
  // batches later take theirs from setup.coding.
  ctx.provider_id = settings.coding.provider;
  ctx.fallback_provider_ids = settings.coding.fallbacks;
  ParallelRunSetup setup;
  setup.coding = settings.coding;
  if (!settings.initialized) {
    bool initialized = co_await engine._run_initializer_phase(job, state, ctx, user_prompt, mode, true);
    // The initializer phase has already reported its failure, so this exception only leads
    // run_parallel to the failed status, without another error event.
    if (!initialized) throw ParallelRunFailed{};
    setup.first_session = 2;
  }
  if (!co_await engine._ensure_run_meta(job, state)) throw ParallelRunFailed{};

  // Reached only after the initializer and the meta succeeded, so a run that fails in preparation
  // is never announced as running.
  state->set_status(RunStatus::running);
  engine.emit_type(project_id, "status", std::string(run_status_name(RunStatus::running)));
  engine.emit_type(project_id, "parallel_mode",
                   ordered_json{{"max_parallel", max_parallel},
                                {"message", "启动 " + std::to_string(max_parallel) + " 个并行 agents"}});
  auto read_limits = [project_dir] { return run_limits(project_dir); };
  setup.limits = co_await http::run_blocking(read_limits);

  auto passed = state->passed_milestone_domains();
  auto available_of = [project_dir, passed] { return get_available_milestones(project_dir, passed); };
  std::vector<ordered_json> available = co_await http::run_blocking(available_of);
  // Milestones are handed out once, from those available now. Later batches keep this map, so an
  // agent stays with its domain.
  for (const auto& [agent, domain] : assign_milestone_agents(available, max_parallel))
    state->set_milestone_agent(agent, domain);
  setup.lock_manager = std::make_shared<FeatureLock>(project_dir);
  co_return setup;
}

// One batch: its agents side by side, their claims verified together by one pipeline call,
// the statistics and `session_end`. Throws http::Cancelled once the slot was cancelled.
http::Task<ParallelBatchTally> ParallelRun::run_verified_batch(CliJob job, std::shared_ptr<ProjectState> state,
                                                                     const ParallelRunSetup& setup, int64_t session,
                                                                     int max_parallel) {
  RunServices& engine = services_;
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  std::vector<SessionResult> results = co_await run_batch(job, state, setup.lock_manager, max_parallel,
                                                          setup.coding.provider, setup.coding.fallbacks);
  ParallelBatchTally tally;
  // What the agents did, for the memory of the tasks verification accepts.
  std::string summary;
  ordered_json tool_calls = ordered_json::array();
  for (const SessionResult& result : results) {
    tally.tokens += result.tokens_used;
    tally.cost += result.cost_usd;
    // A result may carry something other than an array here, such as null from a failed session,
    // which adds no claims.
    if (result.features_completed.is_array())
      for (const auto& id : result.features_completed) tally.claimed.push_back(id);
    // Empty summaries leave no gap: "A", "" and "B" become "A", a blank line and "B".
    if (!result.summary.empty()) summary += (summary.empty() ? "" : "\n\n") + result.summary;
    if (result.tool_calls.is_array())
      for (const auto& call : result.tool_calls) tool_calls.push_back(call);
  }
  // Added before the cancellation test, so tokens already spent count in the run state even when
  // the batch is dropped.
  state->add_tokens(tally.tokens);
  // A cancelled run leaves before verification, so its claims are not judged and no session_end
  // follows.
  if (job.should_stop()) throw http::Cancelled();

  // Without claims there is nothing to verify, and accepted stays empty. Otherwise the claims of
  // all agents go into one combined result, so verification runs once for the batch and not once
  // per agent.
  if (!tally.claimed.empty()) {
    SessionResult combined;
    combined.tokens_used = tally.tokens;
    combined.cost_usd = tally.cost;
    combined.features_completed = tally.claimed;
    combined.summary = summary;
    combined.tool_calls = tool_calls;
    PipelineInput input{project_id, project_dir, state, combined, feature_list};
    PipelineOutcome verified = co_await engine._verify_session(job, std::move(input), setup.coding.provider);
    tally.accepted = std::move(verified.accepted_completed_ids);
  }

  const int64_t tokens = tally.tokens;
  // Counts the whole batch as one session, however many agents took part.
  auto count = [project_dir, tokens] { return dev_data::increment_session(project_dir, tokens); };
  ordered_json stats = co_await http::run_blocking(count);
  // If the statistics lack the total, the state keeps the number it already has.
  state->set_total_sessions(stats.value("total_sessions", state->total_sessions()));
  engine.emit_type(project_id, "session_end",
                   ordered_json{{"session", session},
                                {"tokens_used", tally.tokens},
                                {"cost_usd", tally.cost},
                                {"total_tokens", state->total_tokens()},
                                {"total_sessions", state->total_sessions()},
                                {"features_completed", tally.accepted},
                                {"parallel", true}});
  // Tested again because a stop may have arrived during verification; the event above has then
  // already reported the finished batch.
  if (job.should_stop()) throw http::Cancelled();
  co_return tally;
}

// The no-progress cap of the parallel run: paused, its pause reason and `retry_exhausted`.
http::Task<void> ParallelRun::pause_for_parallel_no_progress(std::shared_ptr<ProjectState> state, int64_t count,
                                                             int64_t cap) {
  std::string message = "并行模式连续 " + std::to_string(count) + " 轮无任务完成，项目已暂停（安全上限 " +
                        std::to_string(cap) + "）";
  parallel_log()->warn("{}", message);
  // Only the status is set here. Its event is emitted by run_parallel after the loop, once the
  // pause reason has been saved.
  state->set_status(RunStatus::paused);
  ordered_json detail{{"type", "no_progress_limit"}, {"consecutive_no_progress", count}, {"limit", cap}};
  const fs::path project_dir = state->project_dir();
  auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
  co_await http::run_blocking(save);
  services_.emit_type(state->project_id(), "retry_exhausted", ordered_json{{"message", message}, {"retries", count}});
}

ParallelRun::BatchCheck ParallelRun::check_batch(const std::shared_ptr<ProjectState>& state,
                                                 const ParallelBatchTally& batch, int64_t& no_progress,
                                                 const RunLimits& limits) {
  const std::string project_id = state->project_id();
  // A single accepted task resets the counter, even if other claims of the batch were rejected.
  if (!batch.accepted.empty()) {
    no_progress = 0;
  } else {
    ++no_progress;
    // Only a batch that claimed tasks and had none accepted counts as a validation failure; one
    // without claims raises just the no-progress counter. The order of the conditions matters,
    // because the call on the right records the failure.
    if (!batch.claimed.empty() && state->record_validation_failure(parallel_epoch_seconds())) {
      parallel_log()->error("{}: {} batches without an accepted task within 300 s; the run is paused", project_id,
                            state->validation_failure_count());
      services_.emit_type(project_id, "global_fuse_triggered",
                          ordered_json{{"reason", "validation_failures_exceeded"},
                                       {"failure_count", state->validation_failure_count()}});
      state->set_status(RunStatus::paused);
      services_.emit_type(project_id, "status", std::string(run_status_name(RunStatus::paused)));
      return BatchCheck::fused;
    }
  }
  // With max_retries 3, the first two batches in a row without an accepted task go on and the
  // third pauses the run.
  if (no_progress < limits.max_retries) return BatchCheck::go_on;
  state->set_status(RunStatus::paused);
  services_.emit_type(project_id, "retry_exhausted",
                      ordered_json{{"feature_id", nullptr},
                                   {"retries", no_progress},
                                   {"max_retries", limits.max_retries},
                                   {"summary", ""},
                                   {"message", "并行模式连续 " + std::to_string(no_progress) + " 轮无任务完成，项目已暂停"}});
  services_.emit_type(project_id, "status", std::string(run_status_name(RunStatus::paused)));
  return BatchCheck::paused;
}

http::Task<void> ParallelRun::run_parallel(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id,
                                           std::string user_prompt, std::string mode, int max_parallel) {
  RunServices& engine = services_;
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  auto emit_status = [&](RunStatus status) { engine.emit_type(project_id, "status", std::string(run_status_name(status))); };
  try {
    ParallelRunSetup setup = co_await prepare_parallel_run(job, state, user_prompt, mode, max_parallel);
    const RunLimits& limits = setup.limits;
    auto progress_of = [project_dir] { return project_progress(project_dir); };
    // The loop raises the number before using it, so a first_session of 2 starts at 1 here and the
    // first batch is session 2.
    int64_t session = setup.first_session - 1;
    int64_t no_progress = 0;
    BatchCheck check = BatchCheck::go_on;
    bool nothing_taken = false;  // the last batch's agents took and spent nothing
    for (;;) {
      ++session;
      // Compares batches in a row without progress, not the session number. As check_batch already
      // pauses at max_retries, this cap acts after a batch only when it is the smaller: with
      // max_sessions 2 and max_retries 5, the third pass ends here.
      if (no_progress >= limits.max_sessions) {
        co_await pause_for_parallel_no_progress(state, no_progress, limits.max_sessions);
        break;
      }
      // A cancelled slot leaves by exception to the cancellation handler, whereas a stop set in
      // the run state just ends the loop with the status it finds.
      if (job.should_stop()) throw http::Cancelled();
      if (state->stop_requested()) {
        emit_status(state->run_status());
        break;
      }
      state->set_current_session(session);
      engine.emit_type(project_id, "session_start", ordered_json{{"session", session}, {"parallel", true}});
      ordered_json progress = co_await http::run_blocking(progress_of);
      // Five of five tasks done ends the run before any agent starts. The test for a positive
      // total keeps an empty list, 0 of 0, from counting as finished at this point.
      if (progress["total"].get<int64_t>() > 0 && progress["done"].get<int64_t>() >= progress["total"].get<int64_t>()) {
        end_run_finished(*state, progress);
        emit_status(state->run_status());
        break;
      }
      auto lock_manager = setup.lock_manager;
      // Done between batches, so tasks whose locks have expired can be claimed by the agents
      // started next.
      auto clean_expired = [lock_manager] { lock_manager->cleanup_expired_locks(); };
      co_await http::run_blocking(clean_expired);

      ParallelBatchTally batch = co_await run_verified_batch(job, state, setup, session, max_parallel);
      // Another batch would meet the same task list and most likely idle again, so the loop ends
      // without touching the no-progress counter. A batch that used tokens but had nothing
      // accepted goes on to check_batch instead.
      if (batch.tokens == 0 && batch.accepted.empty()) {
        parallel_log()->debug("batch {} of {}: no agent used tokens or got a task accepted", session, project_id);
        nothing_taken = true;
        break;
      }
      check = check_batch(state, batch, no_progress, limits);
      if (check != BatchCheck::go_on) break;
    }
    // The fused case has already set and emitted its paused status, so it skips the closing work.
    if (check != BatchCheck::fused) {
      // Still running means that no earlier step decided the outcome, as after a batch that took
      // nothing. The progress is read afresh, since the last verification may have changed it.
      if (state->run_status() == RunStatus::running) {
        ordered_json progress = co_await http::run_blocking(progress_of);
        if (progress["done"].get<int64_t>() >= progress["total"].get<int64_t>()) {
          end_run_finished(*state, progress);
        } else if (nothing_taken && waiting_on_failed_only(progress)) {
          // What is left waits on failed tasks: a pause would only repeat this batch.
          end_run_finished(*state, progress, progress["feature_waiting_on_failed"].get<int64_t>());
        } else {
          // Open tasks remain that do not merely wait on failed ones, so the run is paused and can
          // be resumed later.
          state->set_status(RunStatus::paused);
        }
      }
      emit_status(state->run_status());
    }
  } catch (const http::Cancelled&) {
    // This handler and those below each settle the final status, and none rethrows, so the closing
    // steps after the try block follow every kind of ending.
    engine._end_cancelled(state, PARALLEL_CANCELLED_MESSAGE);
  } catch (const CLIAPIError& e) {
    engine._end_api_error(state, e);
  } catch (const ParallelRunFailed&) {
    state->set_status(RunStatus::failed);
  } catch (const std::exception& e) {
    engine._end_error(state, job, e.what(), PARALLEL_CANCELLED_MESSAGE);
  }
  // Closes the run's task entry while the job still holds its slot. Releasing the slot comes last,
  // because a new start could claim it as soon as it is free.
  engine._finish_dev_run(entry_id, state);
  cli_task_manager().cleanup_task(job);
}

}  // namespace quorvanel
