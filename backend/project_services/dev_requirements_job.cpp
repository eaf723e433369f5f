/*
 * Turns a project's product documents into development requirements, as a background job that can
 * be polled and cancelled. generate_dev_requirements looks the project up, then either awaits the
 * converter directly (strategy "auto") or opens a task-box task and starts dev_requirements_body
 * in the project's CLI slot. The body gives the converter callbacks that feed progress, phase,
 * runner and cancel token into a State shared by project id, and stores the outcome there.
 * get_dev_requirements_result reads that State and uses the outcome up; cancel_dev_requirements
 * marks it cancelled before it stops the slot.
 */
#include "backend/project_services/dev_requirements_job.h"

#include <filesystem>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/orchestration/conversion/product_to_dev.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_run_start.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// What a job keeps of its own; every field under `mu`.
struct DevRequirementsJobs::State {
  std::mutex mu;
  oj progress;                                // the last "gen_progress" data, or null
  std::optional<std::string> phase;           // the last "phase_change" phase
  std::shared_ptr<AgentRunner> runner;        // the runner the converter uses now
  std::shared_ptr<ConversionCancelToken> token;  // the tool loop's cancel token
  std::optional<oj> result;                   // kept until one poll read it
  std::string task_id;                        // the task-box task of the running job
  bool cancelled = false;                     // a cancel reached the running job
};

// Creates the entry on first use. mu_ covers only the lookup; the State has its own mutex, so a
// job writing its progress doesn't hold up lookups for other projects.
std::shared_ptr<DevRequirementsJobs::State> DevRequirementsJobs::state(const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto& slot = states_[project_id];
  if (!slot) slot = std::make_shared<State>();
  return slot;
}

// Unlike state(), adds no entry, so polling a project that had no job leaves the map as it was.
std::shared_ptr<DevRequirementsJobs::State> DevRequirementsJobs::find(const std::string& project_id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(project_id);
  return it == states_.end() ? nullptr : it->second;
}

DevRequirementsJobs& dev_requirements_jobs() { return process_object<DevRequirementsJobs>(); }

namespace {

using JobState = std::shared_ptr<DevRequirementsJobs::State>;

const NamedLogger dev_gen_log{"dev_requirements"};

// Stored both by the job's own end and by cancel_dev_requirements; a poll then answers {"status":
// "done", "success": false, "error": "已取消"}.
const oj kDevGenCancelled = {{"success", false}, {"error", "已取消"}};

// What the job needs of the project, read off the loop.
struct DevGenProject {
  bool found = false;
  fs::path dir;
  std::string name;
  std::optional<std::string> provider_instance_id;
  bool claude = false;
};

// A missing or non-object record leaves `found` false and the rest at its defaults. An empty name
// falls back to the project id.
DevGenProject dev_gen_project(const std::string& project_id) {
  DevGenProject out;
  std::optional<oj> record = project_data::get_project(project_id);
  if (!record || !record->is_object()) return out;
  out.found = true;
  out.dir = text_field(*record, "path");
  out.name = text_field(*record, "name");
  if (out.name.empty()) out.name = project_id;
  auto [id, claude] = product_gen_provider(out.dir);
  out.provider_instance_id = id;
  out.claude = claude;
  return out;
}

// A failed write is only logged, since the caller also puts the profile into the hint.
// ProjectFolderOutsideError has its own handler first, because the general one would swallow it.
void write_runtime_profile(const fs::path& project_dir, const oj& profile) {
  try {
    system_files::write_json(product_data::product_dir(project_dir).child("runtime-profile.json"), profile, 2);
  } catch (const ProjectFolderOutsideError&) {
    throw;
  } catch (const std::exception& e) {
    dev_gen_log()->warn("保存 runtime-profile.json 失败: {}", e.what());
  }
}

// Takes its arguments by value: they live in the coroutine frame and so outlast any suspension.
http::Task<oj> run_converter(bool claude, fs::path dir, std::string project_id, ConversionOptions options) {
  if (claude) co_return co_await generate_dev_requirements_v4(std::move(dir), std::move(project_id), std::move(options));
  co_return co_await generate_dev_requirements_v3(std::move(dir), std::move(project_id), std::move(options));
}

void set_step_threadsafe(const std::string& task_id, const std::string& step, const std::string& message,
                         std::optional<double> progress) {
  // The strings are captured by copy, as the closure may run after the caller's references are
  // gone.
  task_queue().run_threadsafe([task_id, step, message, progress](TaskQueueManager& box) {
    return box.update_task_step(task_id, step, "running", message, progress);
  });
}

// The event mapping: task log, usage database, the job's progress and phase, the task box.
ConversionEventCallback dev_gen_event_mapping(JobState state, std::string task_id, std::string project_id) {
  // The callback holds the State by shared_ptr, so a late event still has somewhere valid to
  // write.
  return [state, task_id, project_id](const oj& event) {
    append_event_to_task_threadsafe(task_id, event);
    // The database write goes to the worker pool so that the converter isn't held up by it. A full
    // pool or a failed write costs that one record, not the job.
    const bool posted = worker_pool().post([project_id, event] {
      try {
        usage_db::record_event(project_id, event);
      } catch (const std::exception& e) {
        dev_gen_log()->error("product_gen on_event SQLite 写入失败: {}", e.what());
      }
    });
    if (!posted) dev_gen_log()->error("product_gen on_event SQLite 写入失败: worker pool busy");
    // A non-object event has been logged and recorded by now, but has no type to map.
    if (!event.is_object()) return;
    const std::string type = text_field(event, "type");
    const oj data = event.value("data", oj::object());
    if (type == "gen_progress") {
      {
        std::lock_guard lock(state->mu);
        state->progress = data;
      }
      double value = 0;
      // Percent becomes a fraction: 40 gives 0.4. A missing or non-numeric percent gives 0.
      if (data.is_object() && data.contains("percent") && data["percent"].is_number() && data["percent"].get<double>() != 0)
        value = data["percent"].get<double>() / 100.0;
      const std::string message = data.is_object() ? text_field(data, "message") : std::string();
      // What is left after the two erases goes along as detail; percent and message already travel
      // in fields of their own.
      oj detail = data.is_object() ? data : oj::object();
      detail.erase("percent");
      detail.erase("message");
      task_queue().update_task_threadsafe(
          task_id, {{"status", "running"}, {"progress", value}, {"message", message}, {"detail", detail}});
      // The step follows from progress alone: 24 percent is still "analyze", 25 gives 0.25 and is
      // "generate".
      set_step_threadsafe(task_id, value >= 0.25 ? "generate" : "analyze", message, value);
    } else if (type == "phase_change") {
      const std::string phase = data.is_object() ? text_field(data, "phase") : std::string();
      {
        std::lock_guard lock(state->mu);
        state->phase = phase;
      }
      const std::string lowered = to_lower(phase);
      // The English word is sought in the lowered text, so "Write_Tasks" selects write_feature;
      // the Chinese character has no case and is sought in the original.
      const bool writing = lowered.find("write") != std::string::npos || phase.find("写") != std::string::npos;
      const std::string message = "阶段: " + phase;
      task_queue().update_task_threadsafe(task_id, {{"status", "running"}, {"message", message}});
      // A phase event carries no percentage, so no progress value is passed.
      set_step_threadsafe(task_id, writing ? "write_feature" : "generate", message, std::nullopt);
    }
  };
}

// Triggers the runtime preparation; the step tells what became of it.
http::Task<void> dev_gen_prepare_runtime(std::string task_id, std::string project_id, fs::path dir) {
  // Whatever goes wrong here ends up in the state of the runtime_prepare step and isn't thrown on,
  // so the caller can still complete the task.
  TaskQueueManager& box = task_queue();
  const auto& hook = project_service_hooks().prepare_runtime;
  if (!hook) {
    dev_gen_log()->warn("触发 runtime prepare 失败: project={}, error={}", project_id, RUNTIME_PREPARE_UNAVAILABLE_MESSAGE);
    box.update_task_step(task_id, "runtime_prepare", "warning", std::string(RUNTIME_PREPARE_UNAVAILABLE_MESSAGE));
    co_return;
  }
  std::string error;
  try {
    oj started = co_await hook(project_id, dir);
    // An answer without "scheduled" is no failure: both branches leave `error` empty and the step
    // becomes "success".
    if (started.value("scheduled", false)) dev_gen_log()->info("已后台触发 runtime prepare: project={}", project_id);
    else dev_gen_log()->info("runtime prepare 已存在或未重复触发: project={}", project_id);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) {
    box.update_task_step(task_id, "runtime_prepare", "success", std::string("已触发运行时准备"));
  } else {
    dev_gen_log()->warn("触发 runtime prepare 失败: project={}, error={}", project_id, error);
    box.update_task_step(task_id, "runtime_prepare", "failed", "触发运行时准备失败: " + error);
  }
}

// Held by value, because the request coroutine that fills it returns once the job is started.
struct DevGenJobInput {
  std::string task_id;
  std::string project_id;
  DevGenProject project;
  DevRequirementsRequest request;
  JobState state;
};

void store_result(const JobState& state, oj result) {
  std::lock_guard lock(state->mu);
  state->result = std::move(result);
}

// Runs the converter, then settles the outcome in a fixed order: cancelled, thrown error, returned
// result. Each way stores a result for the poll and ends the task-box task.
http::Task<void> dev_requirements_body(CliJob job, DevGenJobInput in) {
  TaskQueueManager& box = task_queue();
  const std::string task_id = in.task_id;
  box.update_task(task_id, {.status = "running"});
  box.update_task_step(task_id, "analyze", "running", std::string("正在分析产品文档"));

  ConversionOptions options;
  options.strategy = in.request.strategy;
  options.should_stop = cli_task_manager().get_should_stop_callback(job);
  JobState state = in.state;
  // Runs whenever the converter has a runner ready. The lock is let go before the task manager is
  // called, so state->mu isn't held during foreign code.
  options.on_runner_ready = [job, state](std::shared_ptr<AgentRunner> runner) {
    {
      std::lock_guard lock(state->mu);
      state->runner = runner;
    }
    cli_task_manager().bind_runner(job, std::move(runner));
  };
  options.on_cancel_token = [job, state](std::shared_ptr<ConversionCancelToken> token) {
    {
      std::lock_guard lock(state->mu);
      state->token = token;
    }
    // A stop requested before the converter handed over its token found nothing to cancel; this
    // check passes it on.
    if (job.should_stop()) token->cancel();
  };
  options.provider_instance_id = in.project.provider_instance_id;
  options.on_event = dev_gen_event_mapping(state, task_id, in.project_id);
  options.window_id = in.request.window_id.value_or("");
  options.hint = in.request.hint.value_or("");
  options.tuning = in.request.tuning;

  oj result;
  std::string error;
  try {
    result = co_await run_converter(in.project.claude, in.project.dir, in.project_id, options);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Looked at before `error`, so that an exception brought about by the stop is reported as a
  // cancel and not as a failure. A converter that finished in spite of the cancel counts as
  // cancelled too.
  bool cancelled = job.should_stop();
  {
    std::lock_guard lock(state->mu);
    cancelled = cancelled || state->cancelled;
    // Drops the State's hold on both, so a later cancel can't reach work that has ended.
    state->runner.reset();
    state->token.reset();
  }
  if (cancelled) {
    dev_gen_log()->info("开发需求生成已取消: project={}", in.project_id);
    store_result(state, kDevGenCancelled);
    box.cancel_task(task_id);
  } else if (!error.empty()) {
    dev_gen_log()->error("开发需求生成失败: project={}, error={}", in.project_id, error);
    store_result(state, oj{{"success", false}, {"error", error}});
    box.fail_task(task_id, error);
  } else {
    dev_gen_log()->info("开发需求生成结果: project={}, result={}", in.project_id, result.dump());
    store_result(state, result);
    if (result.value("success", false) == true) {
      box.update_task_step(task_id, "generate", "success", std::string("开发任务已生成"));
      box.update_task_step(task_id, "write_feature", "success", std::string("任务列表已写入"));
      // Awaited before complete_task, so its step is settled while the task is still open. If the
      // preparation fails, the task still ends as a success, because the requirements are written.
      co_await dev_gen_prepare_runtime(task_id, in.project_id, in.project.dir);
      box.complete_task(task_id, {.status = "success", .message = "开发任务已生成"});
    } else {
      const std::string text = result.is_object() ? text_field(result, "error") : std::string();
      box.fail_task(task_id, text.empty() ? "生成失败" : text);
    }
  }
  // Comes last because polls read the stored result only when the slot is no longer running. Were
  // the slot given up first, a poll in between would answer "idle".
  cli_task_manager().cleanup_task(job);
}

}  // namespace

// Uses state() and not find(), since the mapping needs a State to write to even when no job has
// run yet.
ConversionEventCallback dev_requirements_event_handler(const std::string& project_id, const std::string& task_id) {
  return dev_gen_event_mapping(dev_requirements_jobs().state(project_id), task_id, project_id);
}

std::string hint_with_runtime_profile(const std::string& hint, const oj& profile) {
  // The replace handler turns invalid UTF-8 in the profile into replacement characters; the
  // default handler would make dump throw.
  return hint +
         "\n\n## 产品阶段运行时确认\n"
         "以下是用户在生成前确认的目标平台、开发语言、运行时与硬件能力。写 project-meta.json 和 feature-list.json "
         "时必须据此声明 platforms 与 runtime_targets，并为每个相关任务给出 verification_matrix。\n" +
         profile.dump(2, ' ', false, oj::error_handler_t::replace);
}

// Lookup errors and the "auto" probe answer with "success". The job path answers with "ok", plus
// "existing" to tell a new task from one already there.
http::Task<oj> generate_dev_requirements(std::string project_id, DevRequirementsRequest request) {
  dev_gen_log()->info("生成开发需求: project={}, strategy={}, window={}", project_id, request.strategy,
                      request.window_id.value_or("-"));
  auto lookup = [project_id] { return dev_gen_project(project_id); };
  DevGenProject project;
  try {
    project = co_await http::run_blocking(lookup);
  } catch (const http::ClientDisconnected&) {
    throw;
  } catch (const ProjectFolderOutsideError&) {
    throw;
  } catch (const std::exception& e) {
    dev_gen_log()->error("生成开发需求失败: project={}, error={}", project_id, e.what());
    co_return oj{{"success", false}, {"error", e.what()}};
  }
  if (!project.found) co_return oj{{"success", false}, {"error", "项目不存在"}};

  // An empty object counts as no profile: nothing is written and the hint stays as it came.
  if (request.runtime_profile && request.runtime_profile->is_object() && !request.runtime_profile->empty()) {
    const oj profile = *request.runtime_profile;
    const fs::path dir = project.dir;
    auto write = [dir, profile] { write_runtime_profile(dir, profile); };
    // Awaited, so the write has been tried before any converter starts.
    co_await http::run_blocking(write);
    request.hint = hint_with_runtime_profile(request.hint.value_or(""), profile);
  }

  // This path stays within the request: it opens no task, takes no slot and leaves the State
  // alone, so polls and cancels don't see it.
  if (request.strategy == "auto") {
    ConversionOptions options;
    options.strategy = "auto";
    options.provider_instance_id = project.provider_instance_id;
    options.window_id = request.window_id.value_or("");
    options.hint = request.hint.value_or("");
    options.tuning = request.tuning;
    try {
      co_return co_await run_converter(project.claude, project.dir, project_id, options);
    } catch (const http::ClientDisconnected&) {
      throw;
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      dev_gen_log()->error("开发需求探测失败: project={}, error={}", project_id, e.what());
      co_return oj{{"success", false}, {"error", e.what()}};
    }
  }

  // Checked before the task is created, so a refusal leaves no task behind.
  if (dev_run_live(project_id)) {
    dev_gen_log()->warn("开发运行中，拒绝生成开发需求: project={}", project_id);
    co_return oj{{"ok", false}, {"error", DEV_RUN_LIVE_MESSAGE}};
  }

  TaskQueueManager& box = task_queue();
  NewTask entry;
  entry.project_id = project_id;
  entry.project_name = project.name;
  entry.type = DEV_REQUIREMENTS_TASK_TYPE;
  // A cancelled job must end its task, whatever the definition file says.
  entry.cancelable = true;
  entry.variables = oj{{"project_id", project_id}, {"project_name", project.name}};
  TaskCreation creation = box.create_or_get_task(entry);
  const std::string task_id = creation.id();
  // A task that already exists has its own job, so its id is handed back and nothing is started or
  // reset.
  if (!creation.created) co_return oj{{"ok", true}, {"task_id", task_id}, {"task", creation.task}, {"existing", true}};

  // A busy slot belongs to another job: its state is left as it is.
  if (cli_task_manager().has_running_task(project_id, DEV_REQUIREMENTS_SLOT)) {
    // The task was just created and has no job to end it, so it must be failed here; a refused
    // start below needs the same.
    box.fail_task(task_id, DEV_REQUIREMENTS_BUSY_MESSAGE);
    co_return oj{{"ok", false}, {"error", DEV_REQUIREMENTS_BUSY_MESSAGE}};
  }
  JobState state = dev_requirements_jobs().state(project_id);
  {
    // Clears the last run before the new job can write. A `cancelled` left true, for example,
    // would make the new job's success end as "已取消".
    std::lock_guard lock(state->mu);
    state->progress = nullptr;
    state->phase.reset();
    state->runner.reset();
    state->token.reset();
    state->result.reset();
    state->cancelled = false;
    state->task_id = task_id;
  }
  DevGenJobInput input{task_id, project_id, project, std::move(request), state};
  // The slot may be taken after the check above, so this answer decides. The lambda only calls the
  // coroutine, which takes job and input by value and so doesn't depend on the lambda's captures.
  const bool started = cli_task_manager().run_background_task(
      project_id, DEV_REQUIREMENTS_SLOT, [input](CliJob job) { return dev_requirements_body(job, input); });
  if (!started) {
    box.fail_task(task_id, DEV_REQUIREMENTS_BUSY_MESSAGE);
    co_return oj{{"ok", false}, {"error", DEV_REQUIREMENTS_BUSY_MESSAGE}};
  }
  co_return oj{{"ok", true}, {"task_id", task_id}, {"task", creation.task}, {"existing", false}};
}

oj get_dev_requirements_result(const std::string& project_id) {
  JobState state = dev_requirements_jobs().find(project_id);
  // Running wins over a stored result, because a cancel can store one while the slot is still
  // busy. Until the first phase_change the phase reads "analyzing".
  if (cli_task_manager().has_running_task(project_id, DEV_REQUIREMENTS_SLOT)) {
    oj progress = oj::object();
    std::string phase = "analyzing";
    if (state) {
      std::lock_guard lock(state->mu);
      if (state->progress.is_object()) progress = state->progress;
      if (state->phase) phase = *state->phase;
    }
    return {{"status", "running"}, {"progress", progress}, {"phase", phase}};
  }
  if (state) {
    std::lock_guard lock(state->mu);
    if (state->result) {
      oj answer = {{"status", "done"}};
      // The result's fields are laid beside the status: {"success": true} is answered as
      // {"status": "done", "success": true}.
      if (state->result->is_object())
        for (const auto& [key, value] : state->result->items()) answer[key] = value;
      // The next poll answers "idle".
      state->result.reset();
      return answer;
    }
  }
  return {{"status", "idle"}};
}

http::Task<bool> cancel_dev_requirements(std::string project_id) {
  if (!cli_task_manager().has_running_task(project_id, DEV_REQUIREMENTS_SLOT)) co_return false;
  JobState state = dev_requirements_jobs().state(project_id);
  std::string task_id;
  {
    std::lock_guard lock(state->mu);
    // Set before the slot is stopped, so a body that ends during the wait below already finds the
    // mark.
    state->cancelled = true;
    if (state->token) state->token->cancel();
    // Copied out because the lock must not be held across the co_await.
    task_id = state->task_id;
  }
  const bool cancelled = co_await cli_task_manager().cancel_task(project_id, DEV_REQUIREMENTS_SLOT);
  // A job that has not ended within the slot's wait is answered cancelled all the same; its
  // own end then changes nothing of the cancelled task.
  if (!task_id.empty()) task_queue().cancel_task(task_id);
  {
    std::lock_guard lock(state->mu);
    // Fills the result only when the body has not stored its own by now, so the next poll after
    // the slot is free has an outcome to report.
    if (!state->result) state->result = kDevGenCancelled;
  }
  co_return cancelled;
}

}  // namespace quorvanel
