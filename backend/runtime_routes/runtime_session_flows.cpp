/*
 * Carries out the session actions a client sends as JSON messages: starting and stopping a session
 * directly, and background jobs that run an artifact, build one, or build and then run it. A job
 * handler reads the message, creates an operation with a shared SessionJobState and asks the
 * project's task slot to run a job coroutine. That coroutine awaits the work while a
 * SessionEventRelay forwards events to the client and the task box. Cancels reach the work through
 * the shared state and the operation. The relay is drained before an outcome is recorded, and
 * session_flow_close ends the job.
 */
#include "backend/runtime_routes/runtime_session_flows.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/http/loop_sync.h"
#include "backend/http/response.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime/runtime_verification_plan.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "backend/runtime_routes/runtime_session_routes.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace rsr = runtime_session_routes;

namespace {

const NamedLogger session_flows_log{"runtime_session_flows"};

// Ties the task-box entries made by session_flow_entry to the hook in
// register_runtime_build_cancel_hook: both must use the same type, or cancelling an entry would
// not find its operation. Run-artifact entries carry it too, although they build nothing.
constexpr const char* kRuntimeBuildTaskType = "runtime_build";
// The pause between two looks at the slot's stop flag, so a slot cancel is passed on after roughly
// this long at the latest, and the watch outlives its job by about as much.
constexpr auto kSessionJobWatch = 100ms;
constexpr auto kSessionDrainPause = 5ms;

// ---- frame fields ----

ojson session_frame_object(const json& message, const char* key) {
  // A missing key and a value of another type both give an empty object, so callers can overlay or
  // copy the result without checking it first.
  auto it = message.find(key);
  return it != message.end() && it->is_object() ? ojson(*it) : ojson::object();
}

// `over` laid over `base` (top-level keys).
ojson session_overlay(ojson base, const ojson& over) {
  // A base that is not an object counts as empty. Nested objects are replaced whole, not merged:
  // {"a":1,"b":{"x":1}} overlaid with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
  if (!base.is_object()) base = ojson::object();
  if (over.is_object())
    for (const auto& [key, value] : over.items()) base[key] = value;
  return base;
}

// The two JSON types keep their objects in different containers, so the value goes through its
// text form. Key order is lost on the way, and dump throws if a string is not valid UTF-8.
json plain_json(const ojson& value) { return json::parse(value.dump()); }

// The fields of a session job's frame, after the build defaults.
struct SessionJobInput {
  std::string provider_kind, target_id, build_kind, artifact_path, project_path, source_path, mirror;
  // Unset when the message gives no directory or an empty one, so that later code can tell "not
  // chosen" from a path.
  std::optional<std::string> output_dir;
  ojson build_config = ojson::object(), runtime_config = ojson::object(), env_overrides = ojson::object();

  static SessionJobInput read(const json& m) {
    SessionJobInput in;
    in.provider_kind = text_field(m, "provider_kind");
    in.target_id = text_field(m, "target_id");
    in.build_kind = text_field(m, "build_kind");
    in.artifact_path = text_field(m, "artifact_path");
    in.project_path = text_field(m, "project_path");
    in.source_path = text_field(m, "source_path");
    in.mirror = text_field(m, "runtime_mirror_strategy");
    if (std::string out = text_field(m, "output_dir"); !out.empty()) in.output_dir = out;
    in.build_config = session_frame_object(m, "build_config");
    in.runtime_config = session_frame_object(m, "runtime_config");
    in.env_overrides = session_frame_object(m, "env_overrides");
    return in;
  }
};

// ---- one job ----

// What a job and its forwarding share.
struct SessionJobState {
  SessionFlow flow = SessionFlow::artifact_run;
  std::string project_id, operation_id, provider_kind, target_id, build_kind, label;
  std::string task_id;  // the task-box entry, "" for a build only
  // Shared with the operation's record, so a cancel made through the registry shows up here
  // without any message to the job. It may be null, which cancelling() allows for.
  std::shared_ptr<std::atomic<bool>> cancel_event;
  // Set by the handle attached to the operation and by the slot watch. It is kept apart from
  // cancel_event so that a cancel is seen even when the event is missing or was not raised.
  std::atomic<bool> task_cancelled{false};
  // Set once, in session_flow_close. It ends the loop of session_flow_watch and makes the
  // operation's attached handle report itself finished.
  std::atomic<bool> done{false};

  // Returns a new object at each call, so callers can add their own fields and move it into a
  // message without touching the job's state.
  ojson ids() const {
    return ojson{{"operation_id", operation_id}, {"provider_kind", provider_kind}, {"target_id", target_id},
                 {"build_kind", build_kind}};
  }
  bool cancelling() const { return (cancel_event && cancel_event->load()) || task_cancelled.load(); }
};

// The FIFO of a job's build and session events and its one forwarding task.
class SessionEventRelay : public std::enable_shared_from_this<SessionEventRelay> {
 public:
  SessionEventRelay(RuntimeOutbox out, std::shared_ptr<SessionJobState> job) : out_(std::move(out)), job_(std::move(job)) {}

  // The forwarding coroutine holds a strong reference to the relay until stop() is called; a
  // started relay that is not stopped would wait on its signal and stay alive. The relay must
  // already be owned by a shared_ptr here, since shared_from_this throws otherwise.
  void start() { http::spawn(forward(shared_from_this())); }

  std::function<void(const BuildEvent&)> build_callback() {
    // The callback holds the relay weakly: a build that keeps it longer than the job lasts does
    // not extend the relay's life, and events that come after the relay is gone are ignored.
    std::weak_ptr<SessionEventRelay> weak = weak_from_this();
    return [weak](const BuildEvent& e) {
      if (auto self = weak.lock()) {
        // All five keys are written even when a value is absent, because on_build reads them
        // through a const operator[], which requires the key to exist.
        ojson event{{"kind", e.kind},
                    {"stage", e.stage},
                    {"progress_pct", json_or_null<ojson>(e.progress_pct)},
                    {"message", json_or_null<ojson>(e.message)},
                    {"metadata", ojson(e.metadata)}};
        self->report(true, std::move(event));
      }
    };
  }
  RuntimeEventCallback session_callback() {
    std::weak_ptr<SessionEventRelay> weak = weak_from_this();
    return [weak](const json& event) {
      if (auto self = weak.lock()) self->report(false, ojson(event));
    };
  }

  // Until every event reported so far has been handled.
  http::Task<void> drain() {
    while (!stopped_ && (!queue_.empty() || in_flight_->load() > 0)) co_await http::sleep_for(kSessionDrainPause);
  }
  // Later events are neither forwarded nor kept.
  void stop() {
    // The flag is set before the wake-up, so that a forward() waiting on the signal finds it on
    // its next pass and returns. Without the notify, a relay with an empty queue would keep its
    // coroutine and itself alive. A pending drain() also ends on this flag.
    stopped_ = true;
    queue_.clear();
    signal_.notify();
  }

 private:
  struct Item {
    bool build;
    ojson event;
  };

  void report(bool build, ojson event) {
    // Events may be reported from worker threads, while the queue and its signal belong to the
    // loop thread. On the loop the event is queued at once; from elsewhere it is posted there,
    // which lets queue_, stopped_ and dropped_ do without a lock.
    if (http::on_loop_thread()) {
      accept(Item{build, std::move(event)});
      return;
    }
    // Events handed over but not yet taken count against the same bound as the FIFO.
    if (in_flight_->fetch_add(1) >= static_cast<int>(SESSION_EVENT_QUEUE_LIMIT)) {
      // fetch_add returned the count before this event, so with a limit of N the priors 0 to N-1
      // are let through and a prior of N is refused and taken back. Here the newest event is
      // dropped, whereas a full queue in accept() gives up its oldest.
      in_flight_->fetch_sub(1);
      // exchange returns the old value, so the warning is logged for the first dropped event
      // alone, even when several threads report at the same time.
      if (!warned_handover_.exchange(true))
        session_flows_log()->warn("operation {}: events arrive faster than the loop takes them, some dropped", job_->operation_id);
      return;
    }
    // The posted closure owns the relay, so an event already handed over still finds a live object
    // when the loop reaches it. After stop() that object discards the event in accept().
    auto self = shared_from_this();
    std::shared_ptr<std::atomic<int>> in_flight = in_flight_;
    http::post_to_loop([self, in_flight, item = Item{build, std::move(event)}]() mutable {
      self->accept(std::move(item));
      // The count falls after accept() has queued the event. An event is therefore either counted
      // in in_flight_ or held in queue_ until it is forwarded, and drain() relies on this when it
      // tests both.
      in_flight->fetch_sub(1);
    });
  }

  void accept(Item item) {
    // Events posted from another thread before stop() can still arrive after it, so the check is
    // needed here as well as in the forwarding loop.
    if (stopped_) return;
    // One event leaves for one that enters, so a full queue stays exactly at the limit and holds
    // the most recent events in their order.
    if (queue_.size() >= SESSION_EVENT_QUEUE_LIMIT) {
      queue_.pop_front();
      if (dropped_++ == 0) session_flows_log()->warn("operation {}: event queue full, oldest events dropped", job_->operation_id);
    }
    queue_.push_back(std::move(item));
    signal_.notify();
  }

  // Static with the relay as a by-value parameter, so that the coroutine frame itself keeps the
  // relay alive across its waits. A member coroutine would hold just a raw this.
  static http::Task<void> forward(std::shared_ptr<SessionEventRelay> self) {
    while (!self->stopped_) {
      // The queue is looked at again after each wake-up, so a signal that comes with nothing
      // queued does no harm.
      if (self->queue_.empty()) {
        co_await self->signal_.wait();
        continue;
      }
      // Nothing between taking the event and the end of its handling suspends the coroutine. When
      // drain() sees an empty queue on the loop thread, the last event has therefore been sent
      // already and is not still being worked on.
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      // A failure is contained to its event: it is logged and the loop goes on, since an exception
      // leaving this coroutine would end the forwarding and leave drain() waiting for a queue that
      // nobody empties.
      try {
        if (item.build) self->on_build(item.event);
        else self->on_session(item.event);
      } catch (const std::exception& e) {
        session_flows_log()->warn("operation {}: forwarding an event failed: {}", self->job_->operation_id, e.what());
      }
    }
  }

  ojson head() const {
    return ojson{{"provider_kind", job_->provider_kind}, {"operation_id", job_->operation_id},
                 {"target_id", job_->target_id}, {"build_kind", job_->build_kind}};
  }

  void on_build(const ojson& e) {
    ojson data = head();
    for (const char* key : {"kind", "stage", "progress_pct", "message", "metadata"}) data[key] = e[key];
    out_.send("session_build_progress", std::move(data));
    // A build alone has no task-box entry, so its progress goes to the client and stops here.
    if (job_->flow != SessionFlow::build_and_run || job_->task_id.empty()) return;
    const std::string stage = text_field(e, "stage");
    std::string text = text_field(e, "message");
    // The log text falls back from the message to the stage and then to a fixed phrase, so the
    // entry does not get an empty line.
    if (text.empty()) text = stage;
    if (text.empty()) text = "构建进度";
    TaskQueueManager& box = task_queue();
    ojson log_data = ojson{{"stage", stage}, {"operation_id", job_->operation_id}, {"provider_kind", job_->provider_kind},
                           {"target_id", job_->target_id}, {"build_kind", job_->build_kind}, {"metadata", e["metadata"]}};
    box.append_task_log(job_->task_id, to_lower(stage) == "error" ? "error" : "info", text, log_data);
    // The event counts in percent and the task box in fractions: 45 becomes 0.45. When the event
    // carries no number, the progress stays unset instead of being sent as 0.
    std::optional<double> progress;
    if (e["progress_pct"].is_number()) progress = e["progress_pct"].get<double>() / 100.0;
    // Only stage "done" marks the step as succeeded. An event of stage "error" is logged as an
    // error but leaves the step running; its failed or cancelled state is written by
    // build_and_run_job once the work has ended.
    box.update_task_step(job_->task_id, "build", stage == "done" ? "success" : "running", text, progress);
  }

  void on_session(const ojson& e) {
    if (!e.is_object()) return;
    const std::string type = text_field(e, "type");
    // An event that names no target belongs to the job's own target.
    std::string target = text_field(e, "target_id");
    if (target.empty()) target = job_->target_id;
    if (type == "flash_log" || type == "serial_log") {
      ojson data = head();
      data["target_id"] = target;
      // A log message has both fields in any case: a missing line becomes an empty string and a
      // missing stream becomes null, so the client sees one shape.
      data["line"] = e.contains("line") ? e["line"] : ojson("");
      data["stream"] = e.contains("stream") ? e["stream"] : ojson(nullptr);
      out_.send(type == "flash_log" ? "session_flash_log" : "session_serial_log", std::move(data));
      // The client has already been sent the line as it came. The task log takes the trimmed text
      // and skips blank lines, which would add entries without content.
      const std::string line = trim(text_field(e, "line"));
      if (!line.empty() && !job_->task_id.empty()) {
        task_queue().append_task_log(job_->task_id, "info", line,
                                     ojson{{"source", type == "flash_log" ? "flash" : "monitor"},
                                           {"operation_id", job_->operation_id},
                                           {"provider_kind", job_->provider_kind},
                                           {"target_id", target}});
      }
      return;
    }
    // Runtime events other than the two log types are passed on for a build-and-run job; for the
    // other flows they end here.
    if (job_->flow != SessionFlow::build_and_run) return;
    ojson data = head();
    data["target_id"] = target;
    // The event's fields are laid over the job's, so where both have a key the event wins,
    // target_id included.
    for (const auto& [key, value] : e.items()) data[key] = value;
    out_.send("session_runtime_event", std::move(data));
  }

  RuntimeOutbox out_;
  std::shared_ptr<SessionJobState> job_;
  std::deque<Item> queue_;
  // Counts events handed to the loop but not yet accepted. It is atomic because reporting threads
  // raise it while the loop lowers it, and shared so that a posted closure holds its own reference
  // to it.
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  http::LoopSignal signal_;
  bool stopped_ = false;
  size_t dropped_ = 0;
  std::atomic<bool> warned_handover_{false};
};

// ---- shared steps of the jobs ----

http::Task<std::optional<ojson>> session_flow_project(std::string project_id) {
  auto lookup = [project_id] { return get_project_by_id(project_id); };
  co_return co_await http::run_blocking(lookup);
}

// Jobs report the bare text of a failure. The inline start and stop use session_inline_failure
// instead, which puts an HTTP status in front.
std::string session_flow_detail(const std::exception& e) { return e.what(); }

// The text of an inline action's failure: an HTTP error as "{status}: {detail}".
std::string session_inline_failure(const std::exception& e) {
  if (auto http_error = dynamic_cast<const http::HttpError*>(&e)) return std::to_string(http_error->status()) + ": " + e.what();
  return e.what();
}

// The task-box entry of a run or a build-and-run, set running at once when new.
std::string session_flow_entry(const SessionJobState& job, const std::string& project_name, ojson steps, ojson metadata) {
  NewTask request;
  request.project_id = job.project_id;
  request.project_name = project_name;
  request.type = kRuntimeBuildTaskType;
  // For label "构建烧录" and provider "embedded-board" the title reads "构建烧录: embedded-board"; without
  // a provider the generic word stands in its place.
  request.title = job.label + ": " + (job.provider_kind.empty() ? std::string("运行时") : job.provider_kind);
  request.cancelable = true;
  request.target = ojson{{"route", "/project/" + job.project_id}, {"tab", "runtime"}};
  // The operation's id makes the key differ between operations, so two runs of the same target get
  // separate entries.
  request.dedupe_key = job.operation_id;
  request.display = ojson{{"group", "运行时"}, {"tone", "info"}};
  request.steps = std::move(steps);
  request.metadata = std::move(metadata);
  TaskCreation created = task_queue().create_or_get_task(request);
  // An entry that already existed keeps its status and progress. A new one is shown as running at
  // 0.01 while the job waits to begin; session_flow_entry_running raises that to 0.05.
  if (created.created) {
    TaskUpdate update;
    update.status = "running";
    update.progress = 0.01;
    update.message = "等待" + job.label + "开始";
    task_queue().update_task(created.id(), update);
  }
  return created.id();
}

void session_flow_entry_end(const std::string& task_id, const std::string& status, const std::string& message) {
  TaskCompletion completion;
  completion.status = status;
  completion.message = message;
  task_queue().complete_task(task_id, completion);
}

// The operation's task as a cancel sees it: the cancel is noticed by the job at its next
// check (the build and the session wait look at the cancel event meanwhile).
void session_flow_attach(const std::shared_ptr<SessionJobState>& job) {
  auto handle = std::make_shared<RuntimeTaskHandle>();
  std::weak_ptr<SessionJobState> weak = job;
  // The handle holds the state weakly, so the registry does not prolong the job's life. A state
  // that is gone counts as finished.
  handle->finished = [weak] {
    auto state = weak.lock();
    return !state || state->done.load();
  };
  handle->cancel = [weak] {
    if (auto state = weak.lock()) state->task_cancelled = true;
  };
  runtime_operations().attach_task(job->operation_id, std::move(handle));
}

// A cancel of the slot ("cancel" on the socket) goes through the operation, so that the
// build's child and the session wait stop too.
http::Task<void> session_flow_watch(CliJob slot_job, std::shared_ptr<SessionJobState> job) {
  try {
    while (!job->done) {
      // The second condition keeps the cancel from being requested again at each pass while the
      // job is still winding down, and skips it when the cancel already came through the
      // operation.
      if (slot_job.should_stop() && !job->cancelling()) {
        (void)co_await runtime_operations().cancel(job->operation_id);
        // Set after the cancel has been awaited and whatever it answered, so that cancelling() is
        // true from here on even if the operation's own event was not raised.
        job->task_cancelled = true;
      }
      co_await http::sleep_for(kSessionJobWatch);
    }
  } catch (const http::Cancelled&) {
    // The loop is stopping; the job ends with it.
  }
}

// The build request of a build job: the mirror strategy is "off" or "auto".
rsr::BuildAndRunRequest session_build_request(const std::string& project_id, const SessionJobInput& in) {
  rsr::BuildAndRunRequest r;
  r.project_id = project_id;
  r.provider_kind = in.provider_kind;
  r.target_id = in.target_id;
  r.build_kind = in.build_kind;
  r.source_path = in.source_path;
  r.output_dir = in.output_dir;
  r.build_config = plain_json(in.build_config);
  // Written after the build configuration is copied, so it replaces a strategy given inside that
  // configuration. An empty or unknown value becomes "auto"; "off" has to be asked for by name.
  r.build_config["runtime_mirror_strategy"] = in.mirror == "off" || in.mirror == "auto" ? in.mirror : "auto";
  r.runtime_config = plain_json(in.runtime_config);
  r.env_overrides = plain_json(in.env_overrides);
  return r;
}

// The job's pipeline instance, its cancel made the operation's cancel callback (the pipeline's
// cancel waits for the child's group, so it runs on the worker pool); null without a pipeline.
std::shared_ptr<BuildPipeline> session_flow_pipeline(const SessionJobState& job) {
  std::shared_ptr<BuildPipeline> pipeline;
  try {
    pipeline = std::shared_ptr<BuildPipeline>(get_pipeline(job.build_kind));
  } catch (const PipelineNotRegisteredError&) {
    // With no pipeline for the kind, no cancel callback is registered and the build options carry
    // a null pipeline. The operation's cancel event still reaches the build.
    return nullptr;
  }
  // The registry's callback must not own the pipeline; the build options do. When a cancel
  // arrives, the strong reference taken inside the callback keeps the pipeline alive while
  // cancel() runs on the worker pool, and a pipeline already gone makes the callback a no-op.
  std::weak_ptr<BuildPipeline> weak = pipeline;
  runtime_operations().set_cancel_callback(job.operation_id, [weak]() -> http::Task<void> {
    std::shared_ptr<BuildPipeline> held = weak.lock();
    if (!held) co_return;
    auto cancel = [held] { held->cancel(); };
    co_await http::run_blocking(cancel);
  });
  return pipeline;
}

// The build options of a build job: its pipeline (the operation's cancel reaches it) and the
// operation's cancel event.
rsr::ArtifactBuildOptions session_build_options(const SessionJobState& job, const RuntimeOutbox& out) {
  rsr::ArtifactBuildOptions options;
  options.caller = out.caller();
  options.pipeline = session_flow_pipeline(job);
  options.cancel_event = job.cancel_event;
  return options;
}

// The end of every path of a job.
void session_flow_close(const std::shared_ptr<SessionJobState>& job, const std::shared_ptr<SessionEventRelay>& relay,
                        const CliJob& slot_job) {
  // The callback goes first, so that a late cancel no longer reaches the pipeline of a finished
  // job. Stopping the relay releases its forwarding coroutine, and done then ends the slot watch
  // at its next look. The slot is cleaned up last, after the job's own parts have been told to
  // stop.
  runtime_operations().set_cancel_callback(job->operation_id, nullptr);
  relay->stop();
  job->done = true;
  cli_task_manager().cleanup_task(slot_job);
}

// The build defaults laid under the frame's fields (build flows); false after the
// missing-pipeline answer.
http::Task<bool> session_flow_defaults(const RuntimeOutbox& out, SessionJobInput& in) {
  std::optional<ojson> project = co_await session_flow_project(out.project_id());
  // A project that is not found gives an empty folder, which skips the defaults. The message then
  // has to name a build kind itself.
  const std::string folder = project ? text_field(*project, "path") : std::string();
  // Defaults are looked up when the message leaves the kind open, by omission or as "default". A
  // message with an explicit kind keeps all its fields as sent, its empty source path included.
  if (!folder.empty() && (in.build_kind.empty() || in.build_kind == "default")) {
    const std::string kind = in.provider_kind;
    auto defaults_of = [folder, kind] { return _build_session_defaults(folder, kind); };
    ojson defaults = co_await http::run_blocking(defaults_of);
    if (!text_field(defaults, "build_kind").empty()) in.build_kind = text_field(defaults, "build_kind");
    // The source path is taken from the message, else from the defaults, else it is the project
    // folder itself.
    if (in.source_path.empty()) in.source_path = text_field(defaults, "source_path");
    if (in.source_path.empty()) in.source_path = folder;
    // The client's values win key by key over the defaults: defaults {"a":1,"b":2} with a message
    // of {"b":3} give {"a":1,"b":3}.
    in.build_config = session_overlay(defaults.value("build_config", ojson::object()), in.build_config);
    in.runtime_config = session_overlay(defaults.value("runtime_config", ojson::object()), in.runtime_config);
  }
  // The kind can still be open when no rule fitted the provider. The answer goes out before any
  // operation or task-box entry exists, so the caller can simply return.
  if (in.build_kind.empty() || in.build_kind == "default") {
    out.send("session_error", ojson{{"provider_kind", in.provider_kind},
                                    {"target_id", in.target_id},
                                    {"build_kind", in.build_kind},
                                    {"error", (in.provider_kind.empty() ? std::string("当前运行时") : in.provider_kind) +
                                                  " 暂无可用构建管线，请先导入/补齐运行时配置"}});
    co_return false;
  }
  co_return true;
}

std::shared_ptr<SessionJobState> session_flow_state(const RuntimeOutbox& out, SessionFlow flow, const SessionJobInput& in,
                                                    const char* kind) {
  auto job = std::make_shared<SessionJobState>();
  job->flow = flow;
  job->project_id = out.project_id();
  job->provider_kind = in.provider_kind;
  job->target_id = in.target_id;
  job->build_kind = in.build_kind;
  job->label = operation_label(flow, in.provider_kind);
  // The operation is created before the job has a slot, because the job and its messages need the
  // operation's id. A refused start must therefore complete it, as session_flow_start does.
  RuntimeOperation op = runtime_operations().create(out.project_id(), kind, in.target_id);
  job->operation_id = op.id;
  job->cancel_event = op.cancel_event;
  return job;
}

// Starts the job in the slot; on a refusal the operation fails and false is answered.
bool session_flow_start(const RuntimeOutbox& out, const std::shared_ptr<SessionJobState>& job, const char* action,
                        std::function<http::Task<void>(CliJob)> run) {
  CLITaskManager& slots = cli_task_manager();
  if (!slots.run_background_task(out.project_id(), RUNTIME_TASK_TYPE, std::move(run))) {
    runtime_operations().complete(job->operation_id, "failed", "任务已在运行");
    return false;
  }
  // The handle is attached once the slot has taken the job; a refused job has nothing to cancel
  // and its operation is already recorded as failed.
  session_flow_attach(job);
  slots.set_extra(out.project_id(), RUNTIME_TASK_TYPE, "runtime_action", action);
  slots.set_extra(out.project_id(), RUNTIME_TASK_TYPE, "runtime_services", ojson::array());
  return true;
}

// Sent by the handlers after session_flow_start has answered false. Flows with a task-box entry
// fail that entry first, so a client that reads it on this message finds the end recorded.
void session_flow_refused(const RuntimeOutbox& out, const SessionJobState& job) {
  ojson data = job.ids();
  data["error"] = "任务已在运行";
  out.send("session_error", std::move(data));
}

// The session message of a job's end by the record's state.
ojson session_flow_result(const SessionJobState& job, const ojson& record, const std::string& message) {
  ojson data{{"operation_id", job.operation_id}, {"build_kind", job.build_kind}, {"operation_label", job.label},
             {"message", message}};
  // The session record is laid over the job's fields, so a key found in both, such as build_kind,
  // takes the record's value.
  for (const auto& [key, value] : record.items()) data[key] = value;
  return data;
}

// The start of every job: its event relay, and the watch of the slot's cancel.
std::shared_ptr<SessionEventRelay> session_flow_begin(const CliJob& slot_job, const RuntimeOutbox& out,
                                                      const std::shared_ptr<SessionJobState>& job) {
  http::spawn(session_flow_watch(slot_job, job));
  // The relay is created but not started. The work starts it after sending its own opening
  // message, and events reported before that wait in the queue, so progress cannot overtake that
  // message.
  return std::make_shared<SessionEventRelay>(out, job);
}

// The entry and its step once the job's work begins.
void session_flow_entry_running(const SessionJobState& job, const std::string& step, double step_progress) {
  TaskUpdate started;
  started.status = "running";
  started.progress = 0.05;
  started.message = job.label + "已开始";
  task_queue().update_task(job.task_id, started);
  task_queue().update_task_step(job.task_id, step, "running", job.label + "已开始", step_progress);
}

// The job's entry with `step` failed for `error`, and the entry failed.
void session_flow_task_failed(const SessionJobState& job, const std::string& step, const std::string& error) {
  task_queue().update_task_step(job.task_id, step, "failed", error);
  task_queue().fail_task(job.task_id, error);
}

// A job whose session came up (or is coming up): the operation completes, the entry's session
// step succeeds with `step_text` and the entry ends.
void session_flow_session_up(const SessionJobState& job, const std::string& step_text) {
  runtime_operations().complete(job.operation_id, "completed", job.label + "完成");
  task_queue().update_task_step(job.task_id, "session", "success", step_text, 1.0);
  session_flow_entry_end(job.task_id, "success", job.label + "完成");
}

// A job whose session ended in error: `recorded` fails the operation and the entry, `shown`
// goes with the session_error message.
void session_flow_session_error(const RuntimeOutbox& out, const SessionJobState& job, const ojson& record,
                                const std::string& recorded, const std::string& shown) {
  runtime_operations().complete(job.operation_id, "failed", recorded);
  session_flow_task_failed(job, "session", recorded);
  out.send("session_error", session_flow_result(job, record, shown));
}

// The operation of a cancelled job and its operation_cancelled message.
void session_flow_cancelled(const RuntimeOutbox& out, const SessionJobState& job, const std::string& text) {
  // The record is closed before the message goes out, so a client that queries the operation on
  // receiving the message sees its final state. The same order holds for failures.
  runtime_operations().complete(job.operation_id, "cancelled", text);
  ojson data = job.ids();
  data["message"] = text;
  out.send("operation_cancelled", std::move(data));
}

// The operation of a failed job and its session_error message.
void session_flow_failed(const RuntimeOutbox& out, const SessionJobState& job, const std::string& detail) {
  runtime_operations().complete(job.operation_id, "failed", detail);
  ojson data = job.ids();
  data["error"] = detail;
  out.send("session_error", std::move(data));
}

// ---- the jobs ----

// How a job's work ended.
enum class SessionWorkEnd { done, cancelled, failed };

// Awaits a job's work, then every event it reported, so that the job's last message follows
// its last report (a cancelled build's "构建已取消" at its step). A failure while the job is
// being cancelled counts as its cancel; the failure's detail is left in `failure`.
http::Task<SessionWorkEnd> session_flow_await(http::Task<void> work, const SessionJobState& job,
                                              SessionEventRelay& relay, std::string& failure) {
  // The outcome is kept in flags because C++ does not allow co_await inside a catch handler, and
  // the relay has to be drained after a failure as well as after a success.
  bool cancelled = false;
  bool failed = false;
  try {
    co_await std::move(work);
  } catch (const rsr::SessionFlowCancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    failure = session_flow_detail(e);
    failed = true;
  }
  co_await relay.drain();
  // Stopping a build often surfaces as an ordinary error from the interrupted step, so a failure
  // during a cancel is reported as the cancel. Work that ended normally is not reclassified here;
  // the work coroutines check cancelling() themselves before recording success.
  if (cancelled || (failed && job.cancelling())) co_return SessionWorkEnd::cancelled;
  co_return failed ? SessionWorkEnd::failed : SessionWorkEnd::done;
}

// A run-artifact job's work: the session on a built artifact. A cancel or a failure is thrown.
http::Task<void> run_artifact_work(RuntimeOutbox out, std::shared_ptr<SessionJobState> job,
                                   std::shared_ptr<SessionEventRelay> relay, rsr::CreateSessionRequest request,
                                   std::chrono::milliseconds wait) {
  RuntimeOperationRegistry& ops = runtime_operations();
  TaskQueueManager& box = task_queue();
  // The reference stays valid across the awaits because the coroutine frame holds the shared state
  // that owns the string.
  const std::string& label = job->label;
  ops.update(job->operation_id, "running", label + "运行中");
  ojson queued = job->ids();
  queued["message"] = label + "任务已入队";
  out.send("session_build_queued", std::move(queued));
  relay->start();
  session_flow_entry_running(*job, "session", 0.1);
  RuntimeEventCallback on_session = relay->session_callback();
  // The session wait takes seconds as a double, so a setting of 1500 ms becomes 1.5 and its
  // fraction is kept.
  const double timeout_s = std::chrono::duration<double>(wait).count();
  ojson record = co_await rsr::create_session_and_wait(std::move(request), on_session, job->cancel_event, timeout_s);
  // Drained before the state is looked at, so the log lines of the start reach the client ahead of
  // the message that announces its result.
  co_await relay->drain();
  // A cancel can arrive while the session call is returning normally. Throwing here sends it down
  // the same path as an interrupted wait, and nothing has been recorded as completed yet.
  if (job->cancelling()) throw rsr::SessionFlowCancelled();
  const std::string state = text_field(record, "state");
  // The operation and the entry are recorded before the message, so that a client reading
  // them on the message sees the end.
  if (state == "running") {
    session_flow_session_up(*job, label + "完成");
    out.send("session_started", session_flow_result(*job, record, label + "完成"));
  } else if (state == "error") {
    std::string error = text_field(record, "error");
    if (error.empty()) error = label + "失败";
    session_flow_session_error(out, *job, record, error, label + "失败");
  } else {
    // Neither running nor failed within the wait: the operation and the entry are left running,
    // the step at 0.8, and the client is told that the session is still coming up.
    ops.update(job->operation_id, "running", "session 启动中");
    box.update_task_step(job->task_id, "session", "running", "session 启动中", 0.8);
    out.send("session_starting", session_flow_result(*job, record, label + "已开始，session 启动中"));
  }
}

http::Task<void> run_artifact_job(CliJob slot_job, RuntimeOutbox out, std::shared_ptr<SessionJobState> job,
                                  rsr::CreateSessionRequest request, std::chrono::milliseconds wait) {
  auto relay = session_flow_begin(slot_job, out, job);
  // The work gets its own copies of the outbox and the shared pointers, so its coroutine frame
  // does not depend on variables of this one.
  http::Task<void> work = run_artifact_work(out, job, relay, std::move(request), wait);
  std::string failure;
  const SessionWorkEnd end = co_await session_flow_await(std::move(work), *job, *relay, failure);
  if (end == SessionWorkEnd::cancelled) {
    // The step is marked before the entry, then the operation is closed and the client told last.
    const std::string text = job->label + "已取消";
    task_queue().update_task_step(job->task_id, "session", "cancelled", text);
    task_queue().cancel_task(job->task_id);
    session_flow_cancelled(out, *job, text);
  } else if (end == SessionWorkEnd::failed) {
    session_flow_task_failed(*job, "session", failure);
    session_flow_failed(out, *job, failure);
  }
  // Reached after success, cancel and failure alike, since session_flow_await turns the work's
  // exceptions into a result instead of letting them through.
  session_flow_close(job, relay, slot_job);
}

// A build-artifact job's work: the build alone. A cancel or a failure is thrown.
http::Task<void> build_artifact_work(RuntimeOutbox out, std::shared_ptr<SessionJobState> job,
                                     std::shared_ptr<SessionEventRelay> relay, SessionJobInput in) {
  RuntimeOperationRegistry& ops = runtime_operations();
  ops.update(job->operation_id, "running", "构建运行中");
  rsr::BuildAndRunRequest request = session_build_request(out.project_id(), in);
  // Creating the options also registers the pipeline's cancel callback, so from here a cancel of
  // the operation can stop the build.
  rsr::ArtifactBuildOptions options = session_build_options(*job, out);
  out.send("session_build_started", job->ids());
  relay->start();
  options.on_build_event = relay->build_callback();
  ojson built = co_await rsr::build_runtime_artifact(std::move(request), std::move(options));
  co_await relay->drain();
  // A cancel that comes in after the build succeeded but before this check still wins: the
  // operation is recorded as cancelled and no artifact is announced.
  if (job->cancelling()) throw rsr::SessionFlowCancelled();
  ops.complete(job->operation_id, "completed", "构建完成");
  ojson data = job->ids();
  // The result is a mutable object, so reading a key it lacks yields null rather than failing.
  // Metadata that is not an object is sent as {}, which gives clients one type to expect.
  data["artifact_path"] = built["artifact_path"];
  data["artifact_metadata"] = built["metadata"].is_object() ? built["metadata"] : ojson::object();
  data["project_path"] = built["project_path"];
  data["message"] = "构建完成";
  out.send("session_build_completed", std::move(data));
}

http::Task<void> build_artifact_job(CliJob slot_job, RuntimeOutbox out, std::shared_ptr<SessionJobState> job,
                                    SessionJobInput in) {
  auto relay = session_flow_begin(slot_job, out, job);
  http::Task<void> work = build_artifact_work(out, job, relay, std::move(in));
  std::string failure;
  const SessionWorkEnd end = co_await session_flow_await(std::move(work), *job, *relay, failure);
  if (end == SessionWorkEnd::cancelled) {
    // A build alone has no task-box entry to update, so the operation and the message are the
    // whole record of its end.
    session_flow_cancelled(out, *job, "构建已取消");
  } else if (end == SessionWorkEnd::failed) {
    session_flow_failed(out, *job, failure);
  }
  session_flow_close(job, relay, slot_job);
}

// A build-and-run job's work: the build, then the session on its artifact. A cancel or a
// failure is thrown.
http::Task<void> build_and_run_work(RuntimeOutbox out, std::shared_ptr<SessionJobState> job,
                                    std::shared_ptr<SessionEventRelay> relay, SessionJobInput in,
                                    std::chrono::milliseconds wait) {
  RuntimeOperationRegistry& ops = runtime_operations();
  TaskQueueManager& box = task_queue();
  const std::string& label = job->label;
  ops.update(job->operation_id, "running", "构建烧录运行中");
  // Checked before a pipeline is created, so that a job cancelled while it waited for its slot
  // ends without announcing a build.
  if (job->cancelling()) throw rsr::SessionFlowCancelled();
  rsr::BuildAndRunRequest request = session_build_request(out.project_id(), in);
  rsr::ArtifactBuildOptions options = session_build_options(*job, out);
  out.send("session_build_started", job->ids());
  session_flow_entry_running(*job, "build", 0.05);
  relay->start();
  options.on_build_event = relay->build_callback();
  RuntimeEventCallback on_session = relay->session_callback();
  const double timeout_s = std::chrono::duration<double>(wait).count();
  ojson record = co_await rsr::build_and_run_session(std::move(request), std::move(options), on_session, true, timeout_s);
  co_await relay->drain();
  if (job->cancelling()) throw rsr::SessionFlowCancelled();
  // Written after the drain, because on_build sets this step to running for late progress events
  // and would otherwise undo the success.
  box.update_task_step(job->task_id, "build", "success", label + "完成", 0.9);
  ojson completed = job->ids();
  completed["artifact_path"] = record["artifact_path"];
  completed["artifact_metadata"] = record["artifact_metadata"].is_object() ? record["artifact_metadata"] : ojson::object();
  completed["project_path"] = record["project_path"];
  out.send("session_build_completed", std::move(completed));
  const std::string state = text_field(record, "state");
  if (state == "error") {
    // A session's own error text is used both for the record and for the message. Without one, the
    // record says that the session failed to start while the client gets the label, for example
    // "构建烧录失败".
    const std::string error = text_field(record, "error");
    session_flow_session_error(out, *job, record, error.empty() ? std::string("session 启动失败") : error,
                               error.empty() ? label + "失败" : error);
  } else {
    // Here a session that is still starting also completes the operation and the entry; the state
    // decides which message the client gets. run_artifact_work differs and leaves both running in
    // that case.
    session_flow_session_up(*job, "session 已启动");
    out.send(state == "running" ? "session_started" : "session_starting",
             session_flow_result(*job, record, state == "running" ? label + "完成" : label + "已开始，session 启动中"));
  }
}

http::Task<void> build_and_run_job(CliJob slot_job, RuntimeOutbox out, std::shared_ptr<SessionJobState> job,
                                   SessionJobInput in, std::chrono::milliseconds wait) {
  auto relay = session_flow_begin(slot_job, out, job);
  http::Task<void> work = build_and_run_work(out, job, relay, std::move(in), wait);
  std::string failure;
  const SessionWorkEnd end = co_await session_flow_await(std::move(work), *job, *relay, failure);
  if (end == SessionWorkEnd::cancelled) {
    const std::string text = job->label + "已取消";
    task_queue().update_task_step(job->task_id, "build", "cancelled", text);
    session_flow_entry_end(job->task_id, "cancelled", text);
    session_flow_cancelled(out, *job, "构建烧录已取消");
  } else if (end == SessionWorkEnd::failed) {
    // An exception from the work is recorded on the build step. A session that came back in state
    // "error" has already been recorded on the session step by the work, which then ends normally.
    session_flow_task_failed(*job, "build", failure);
    session_flow_failed(out, *job, failure);
  }
  session_flow_close(job, relay, slot_job);
}

// ---- build defaults ----

ojson session_flow_object(const ojson& owner, const char* key) {
  if (!owner.is_object()) return ojson::object();
  auto it = owner.find(key);
  return it != owner.end() && it->is_object() ? *it : ojson::object();
}

// The `root` of the first service of one of the kinds that names one.
std::optional<std::string> session_service_root(const ojson& meta, std::initializer_list<const char*> kinds) {
  // Services are tried in their stored order, and that order decides, not the order of kinds: for
  // {"mobile","android"} an "android" service listed first is taken. A matching service without a
  // root is passed over.
  const ojson services = meta.is_object() ? meta.value("runtime_services", ojson()) : ojson();
  for (const ojson& svc : runtime_service_objects(services)) {
    const std::string kind = text_field(svc, "kind");
    const std::string root = text_field(svc, "root");
    if (root.empty()) continue;
    for (const char* k : kinds)
      if (kind == k) return root;
  }
  return std::nullopt;
}

std::vector<std::string> session_target_kinds(const ojson& target) {
  // Collects the raw names from kind, machine and preferred_targets; text_field's empty results
  // are filtered out below.
  std::vector<std::string> values;
  for (const char* key : {"kind", "machine"}) values.push_back(text_field(target, key));
  if (auto preferred = target.find("preferred_targets"); preferred != target.end() && preferred->is_array())
    for (const auto& p : *preferred)
      if (p.is_string()) values.push_back(p.get<std::string>());
  std::vector<std::string> kinds;
  for (std::string v : values) {
    v = to_lower(trim(v));
    if (v.empty()) continue;
    // A family name stands for both its simulated and its physical variant: " Embedded " is
    // trimmed and lowered, then yields "embedded-qemu" and "embedded-board". Other names count if
    // they have a canonical runtime kind. Duplicates may remain, which is harmless because the
    // caller just searches the list.
    if (v == "embedded") {
      kinds.insert(kinds.end(), {"embedded-qemu", "embedded-board"});
    } else if (v == "fpga") {
      kinds.insert(kinds.end(), {"fpga-sim", "fpga-board"});
    } else if (std::optional<std::string> canonical = canonical_runtime_kind(v); canonical && !canonical->empty()) {
      kinds.push_back(*canonical);
    }
  }
  // A mobile target is told apart by its id, so {"kind":"mobile","id":"android"} also serves the
  // provider "android".
  const std::string id = text_field(target, "id");
  if (text_field(target, "kind") == "mobile" && (id == "android" || id == "ios" || id == "harmony")) kinds.push_back(id);
  return kinds;
}

ojson session_defaults(const std::string& kind, std::string source, ojson build_config, ojson runtime_config) {
  return ojson{{"build_kind", kind}, {"source_path", std::move(source)}, {"build_config", std::move(build_config)},
               {"runtime_config", std::move(runtime_config)}};
}

}  // namespace

std::string operation_label(SessionFlow flow, const std::string& kind) {
  // For example, artifact_run on "android" gives "安装" and build_and_run on "embedded-board" gives
  // "构建烧录". "fpga-board" is a flashing target when an artifact is run, but in build_and_run it
  // takes the general "构建运行".
  const bool mobile = kind == "ios" || kind == "android" || kind == "harmony";
  switch (flow) {
    case SessionFlow::artifact_run:
      if (kind == "fpga-board" || kind == "embedded-board") return "烧录";
      return mobile ? "安装" : "启动";
    case SessionFlow::build_only:
      return "构建";
    case SessionFlow::build_and_run:
      if (mobile) return "构建安装";
      return kind == "embedded-board" ? "构建烧录" : "构建运行";
  }
  // Reached by a value outside the enumerators, which the switch does not cover; the function must
  // still return a label.
  return "启动";
}

std::string _join_project_path(const fs::path& project_dir, const ojson& child) {
  // A child that is not a string counts as ".", the project folder. With project /p, null gives
  // /p, "fw" gives /p/fw and the absolute /opt/fw is returned unchanged.
  const std::string text = trim(child.is_string() ? child.get<std::string>() : std::string("."));
  if (text.empty() || text == ".") return project_dir.string();
  const fs::path path = text;
  if (path.is_absolute()) return text;
  return (project_dir / path).string();
}

ojson _build_session_defaults(const fs::path& project_dir, const std::string& provider_kind) {
  if (std::optional<ojson> plan = load_run_plan(project_dir); plan && plan->is_object()) {
    // The plan's routes come first; a missing, empty or wrongly typed list falls back to its
    // entrypoints.
    ojson routes = plan->value("routes", ojson());
    if (!routes.is_array() || routes.empty()) routes = plan->value("entrypoints", ojson());
    if (routes.is_array()) {
      for (const auto& route : routes) {
        if (!route.is_object() || text_field(route, "provider") != provider_kind) continue;
        const std::string kind = text_field(route, "build_kind");
        // A route for the right provider but without a build kind does not end the search, so a
        // later route or the project metadata can still supply one.
        if (kind.empty()) continue;
        // The profile is the base and the route's build_config lies on top, so a key set in both
        // takes the value from build_config.
        return session_defaults(kind, _join_project_path(project_dir, route.value("source_root", ojson())),
                                session_overlay(session_flow_object(route, "embedded_profile"),
                                                session_flow_object(route, "build_config")),
                                session_flow_object(route, "runtime_config"));
      }
    }
  }
  const ojson meta = load_project_meta(project_dir).value_or(ojson::object());
  // These roots serve twice: as the source folder of a target that names none, and in the
  // fallbacks at the end when no target fits.
  const std::optional<std::string> embedded_root = session_service_root(meta, {"embedded"});
  const std::optional<std::string> android_root = session_service_root(meta, {"mobile", "android"});
  // The iterator falls back to end() for metadata that is not an object, and the condition repeats
  // the object test before using it, so the loop runs over a real array.
  if (auto targets = meta.is_object() ? meta.find("runtime_targets") : meta.end();
      meta.is_object() && targets != meta.end() && targets->is_array()) {
    for (const auto& target : *targets) {
      if (!target.is_object()) continue;
      const std::vector<std::string> kinds = session_target_kinds(target);
      if (std::find(kinds.begin(), kinds.end(), provider_kind) == kinds.end()) continue;
      const ojson profile = session_flow_object(target, "embedded_profile");
      std::string kind = text_field(target, "build_kind");
      // A target that names no build kind gets one from its provider. A provider without a rule
      // here, such as "embedded-qemu", leaves the kind empty and the target is skipped below.
      if (kind.empty()) {
        if (provider_kind == "android") kind = "android-gradle";
        else if (provider_kind == "ios") kind = "ios-xcode";
        else if (provider_kind == "docker") kind = "docker-compose";
        else if (provider_kind == "fpga-sim" || provider_kind == "fpga-board") kind = "fpga-yosys";
        else if (provider_kind == "embedded-board") {
          std::string machine = text_field(target, "machine");
          if (machine.empty()) machine = text_field(profile, "family");
          if (machine.empty()) machine = text_field(profile, "chip");
          // One sign is enough: an embedded service root, a name starting with "esp32" in any
          // case, or a non-empty profile. "ESP32-S3" gives "embedded-espidf"; "stm32f4" with no
          // profile and no embedded root gives "embedded-gcc".
          const bool esp = embedded_root || to_lower(trim(machine)).starts_with("esp32") || !profile.empty();
          kind = esp ? "embedded-espidf" : "embedded-gcc";
        }
      }
      if (kind.empty()) continue;
      ojson source = target.value("source_root", ojson());
      // A missing or blank source folder is replaced by the matching service root. If there is
      // none, _join_project_path resolves the blank to the project folder.
      if (!source.is_string() || trim(source.get<std::string>()).empty()) {
        if (provider_kind == "android" && android_root) source = *android_root;
        else if (provider_kind == "embedded-board" && embedded_root) source = *embedded_root;
      }
      return session_defaults(kind, _join_project_path(project_dir, source),
                              session_overlay(profile, session_flow_object(target, "build_config")),
                              session_flow_object(target, "runtime_config"));
    }
  }
  // Used when neither the plan nor a target decided. Without a root, a null is passed on and
  // _join_project_path answers with the project folder; both configurations stay empty.
  auto fallback = [&](const std::string& kind, const std::optional<std::string>& root) {
    return session_defaults(kind, _join_project_path(project_dir, root ? ojson(*root) : ojson()), ojson::object(),
                            ojson::object());
  };
  if (provider_kind == "android") return fallback("android-gradle", android_root);
  if (provider_kind == "ios") return fallback("ios-xcode", std::nullopt);
  if (provider_kind == "docker") return fallback("docker-compose", std::nullopt);
  if (provider_kind == "embedded-board")
    return embedded_root ? fallback("embedded-espidf", embedded_root) : fallback("embedded-gcc", std::nullopt);
  if (provider_kind == "fpga-sim" || provider_kind == "fpga-board") return fallback("fpga-yosys", std::nullopt);
  // No build kind is known for this provider. session_flow_defaults reads the empty object as a
  // missing kind and answers that no pipeline is available.
  return ojson::object();
}

http::Task<void> runtime_start_session(RuntimeOutbox out, json message) {
  rsr::CreateSessionRequest request;
  request.project_id = out.project_id();
  request.provider_kind = text_field(message, "provider_kind");
  request.target_id = text_field(message, "target_id");
  request.project_path = text_field(message, "project_path");
  if (std::string artifact = text_field(message, "artifact_path"); !artifact.empty()) request.artifact_path = artifact;
  request.build_config = plain_json(session_frame_object(message, "build_config"));
  std::optional<std::string> failure;
  try {
    // Runs within the handler, without a slot, an operation or a task-box entry, so the client's
    // messages are the one trace this function itself leaves.
    ojson view = co_await rsr::create_session(std::move(request));
    out.send("session_starting", std::move(view));
  } catch (const std::exception& e) {
    failure = session_inline_failure(e);
  }
  if (failure) out.send("session_error", ojson{{"error", *failure}});
}

http::Task<void> runtime_stop_session(RuntimeOutbox out, json message) {
  // Read before the call so that an error answer can name the session it concerns.
  const std::string session_id = text_field(message, "session_id");
  std::optional<std::string> failure;
  try {
    ojson stopped = co_await rsr::stop_session_entry(session_id);
    out.send("session_stopped", std::move(stopped));
  } catch (const std::exception& e) {
    failure = session_inline_failure(e);
  }
  if (failure) out.send("session_error", ojson{{"error", *failure}, {"session_id", session_id}});
}

http::Task<void> runtime_run_session_artifact(RuntimeOutbox out, json message) {
  SessionJobInput in = SessionJobInput::read(message);
  // The kind may come in the message or inside its build_config; the message's own field takes
  // precedence.
  if (in.build_kind.empty()) in.build_kind = text_field(in.build_config, "build_kind");
  // Refused before anything is created, so there is no operation or entry to clean up.
  if (in.artifact_path.empty()) {
    out.send("session_error", ojson{{"provider_kind", in.provider_kind},
                                    {"target_id", in.target_id},
                                    {"build_kind", in.build_kind},
                                    {"error", "未提供构建产物路径"}});
    co_return;
  }
  std::optional<ojson> project = co_await session_flow_project(out.project_id());
  std::string project_name = project ? text_field(*project, "name") : std::string();
  if (project_name.empty()) project_name = out.project_id();
  // The order matters: the operation supplies the id used as the entry's key and metadata, and the
  // entry must exist before the job starts, because the job updates it by task_id.
  auto job = session_flow_state(out, SessionFlow::artifact_run, in, "session_run_artifact");
  job->task_id = session_flow_entry(*job, project_name,
                                    ojson::array({ojson{{"id", "session"}, {"label", job->label}, {"status", "pending"}, {"progress", 0}}}),
                                    ojson{{"operation_id", job->operation_id}, {"provider_kind", in.provider_kind},
                                          {"target_id", in.target_id}, {"build_kind", in.build_kind},
                                          {"artifact_path", in.artifact_path}});
  rsr::CreateSessionRequest request;
  request.project_id = out.project_id();
  request.provider_kind = in.provider_kind;
  request.target_id = in.target_id;
  request.project_path = in.project_path;
  request.artifact_path = in.artifact_path;
  request.build_config = plain_json(in.build_config);
  const auto wait = runtime_flow_settings().options().session_start_wait;
  // The lambda is not a coroutine itself: it passes copies into run_artifact_job, whose frame then
  // owns them. The job therefore stays valid when the slot discards the std::function after
  // calling it.
  auto run = [out, job, request, wait](CliJob slot_job) { return run_artifact_job(slot_job, out, job, request, wait); };
  // On a refusal session_flow_start has failed the operation; the entry made above is failed here,
  // or it would stay in the box as running.
  if (!session_flow_start(out, job, "session_run_artifact", run)) {
    session_flow_task_failed(*job, "session", "任务已在运行");
    session_flow_refused(out, *job);
  }
}

http::Task<void> runtime_build_session_artifact(RuntimeOutbox out, json message) {
  SessionJobInput in = SessionJobInput::read(message);
  if (!co_await session_flow_defaults(out, in)) co_return;
  auto job = session_flow_state(out, SessionFlow::build_only, in, "session_build_artifact");
  auto run = [out, job, in](CliJob slot_job) { return build_artifact_job(slot_job, out, job, in); };
  if (!session_flow_start(out, job, "session_build_artifact", run)) {
    session_flow_refused(out, *job);
    co_return;
  }
  // Here the handler announces the queued job, after the slot has accepted it. For a run-artifact
  // job the work coroutine sends that message itself.
  out.send("session_build_queued", job->ids());
}

http::Task<void> runtime_build_and_run_session(RuntimeOutbox out, json message) {
  SessionJobInput in = SessionJobInput::read(message);
  if (!co_await session_flow_defaults(out, in)) co_return;
  std::optional<ojson> project = co_await session_flow_project(out.project_id());
  std::string project_name = project ? text_field(*project, "name") : std::string();
  if (project_name.empty()) project_name = out.project_id();
  auto job = session_flow_state(out, SessionFlow::build_and_run, in, "session_build_and_run");
  // The step ids "build" and "session" are the names by which the relay and the work update their
  // steps, so they must stay the same in all these places. The session step starts with null
  // progress, as nothing is measured until the build is over.
  job->task_id = session_flow_entry(
      *job, project_name,
      ojson::array({ojson{{"id", "build"}, {"label", job->label}, {"status", "pending"}, {"progress", 0}},
                    ojson{{"id", "session"}, {"label", "启动 session"}, {"status", "pending"}, {"progress", nullptr}}}),
      ojson{{"operation_id", job->operation_id}, {"provider_kind", in.provider_kind}, {"target_id", in.target_id},
            {"build_kind", in.build_kind}});
  const auto wait = runtime_flow_settings().options().session_start_wait;
  auto run = [out, job, in, wait](CliJob slot_job) { return build_and_run_job(slot_job, out, job, in, wait); };
  if (!session_flow_start(out, job, "session_build_and_run", run)) {
    session_flow_task_failed(*job, "build", "任务已在运行");
    session_flow_refused(out, *job);
    co_return;
  }
  out.send("session_build_queued", job->ids());
}

void register_runtime_build_cancel_hook() {
  task_job_hooks().register_cancel_hook(kRuntimeBuildTaskType, [](ojson task) -> http::Task<bool> {
    // The id was stored in the metadata by session_flow_entry's callers. An entry without one has
    // no operation to cancel, and the hook answers false for it.
    const std::string operation_id = text_field(task.value("metadata", ojson::object()), "operation_id");
    if (operation_id.empty()) co_return false;
    // An operation whose job has ended is recorded cancelled by the cancel itself.
    co_return co_await runtime_operations().cancel(operation_id);
  });
}

}  // namespace quorvanel
