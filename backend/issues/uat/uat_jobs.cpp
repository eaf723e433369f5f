/*
 * Runs one acceptance action as a coroutine in the project's slot and reports how it ended.
 * start_uat_job hands the request to the task manager, which calls back with a CliJob; uat_job
 * then runs the action through the runner and leaves by one of three exits: stopped, failed or
 * finished. Each exit calls cleanup_task before it sends its closing messages. A finished analysis
 * goes through uat_start_next_analysis back to start_uat_job, and this chain ends when no report
 * is pending, the slot is taken, or a job fails or is stopped.
 */
#include "backend/issues/uat/uat_jobs.h"

#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/issues/uat/uat_agent_runner.h"
#include "backend/issues/uat/uat_data.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger uat_jobs_log{"uat_jobs"};

// With cache set, the message is recorded for replay before it is sent. The cancelled form of
// "agent_end" is sent with cache off, so it is not recorded.
void uat_send(const std::string& project_id, const std::string& type, ojson data, bool cache) {
  ojson message = ojson::object();
  message["type"] = type;
  message["data"] = std::move(data);
  if (cache) cli_task_manager().cache_event(project_id, UAT_SLOT, message);
  cli_task_manager().send_to_websocket(project_id, UAT_SLOT, message);
}

struct UatJobLogTexts {
  const char* cancelled;
  const char* failed;
};

UatJobLogTexts uat_log_texts(const std::string& action) {
  if (action == "generate_plan") return {"生成计划任务被取消: {}", "生成计划任务出错: {}"};
  if (action == "analyze_error") return {"分析错误任务被取消: {}", "分析错误任务出错: {}"};
  return {"修复错误任务被取消: {}", "修复错误任务出错: {}"};
}

bool uat_is_cancel_text(const std::string& text) {
  return text.find(UAT_CANCELLED_TEXT) != std::string::npos ||
         text.find("I/O operation on closed file") != std::string::npos ||
         to_lower(text).find("closed file") != std::string::npos;
}

// An analysis result is spread beside "action", while the other two results sit under a single
// key: {"root_cause": "x"} becomes {"action": "analyze_error", "root_cause": "x"}. A key "action"
// inside the result would overwrite the first one.
ojson uat_done_data(const std::string& action, const ojson& result) {
  if (action == "generate_plan") return ojson{{"plan", result}};
  if (action == "analyze_error") {
    ojson data = ojson{{"action", "analyze_error"}};
    for (auto it = result.begin(); it != result.end(); ++it) data[it.key()] = it.value();
    return data;
  }
  return ojson{{"fix_result", result}};
}

// Puts back the report a stopped job had taken, unless something else changed it since.
void uat_put_back_report(const fs::path& project_dir, const std::string& action, const std::string& error_id) {
  // A plan job takes no report, so it has nothing to put back.
  if (error_id.empty() || action == "generate_plan") return;
  // A store failure ends in the log here, so uat_job still reaches cleanup_task afterwards.
  try {
    if (action == "analyze_error") {
      uat_data::ErrorStatusFields fields;
      fields.ai_analysis = "分析失败: " + std::string(UAT_CANCELLED_TEXT);
      uat_data::update_error_status_if(project_dir, error_id, "analyzing", "pending", fields);
    } else {
      uat_data::update_error_status_if(project_dir, error_id, "fixing", "pending");
    }
  } catch (const std::exception& e) {
    uat_jobs_log()->error("恢复错误状态失败: {}", e.what());
  }
}

// Declared ahead because it and uat_job depend on each other: a finished analysis starts the next
// one, which is a uat_job again.
http::Task<void> uat_start_next_analysis(UatJobRequest done);

// Both parameters are taken by value so that they live in the coroutine frame across its
// suspensions.
http::Task<void> uat_job(CliJob job, UatJobRequest req) {
  const bool socket = req.origin == UatJobOrigin::socket;
  auto on_event = cli_task_manager().create_on_event(job, socket ? CliEventFilter(uat_socket_event) : CliEventFilter{});
  auto should_stop = cli_task_manager().get_should_stop_callback(job);
  uat_data::UatWriteGuard may_write = [job] { return uat_job_may_write(job); };
  std::optional<ojson> result;
  std::string failure;
  try {
    auto runner = std::make_shared<UATAgentRunner>(req.project_dir, on_event, should_stop, may_write);
    cli_task_manager().bind_runner(job, runner);
    if (socket) uat_send(req.project_id, "agent_start", ojson::object(), true);
    // The thread works on its own copies and a shared runner, not on references into req.
    auto work = [runner, action = req.action, error_id = req.error_id, domain = req.milestone_domain]() -> ojson {
      if (action == "generate_plan") return runner->generate_acceptance_plan(domain);
      if (action == "analyze_error") return runner->analyze_error(error_id);
      return runner->analyze_and_fix_error(error_id);
    };
    result = co_await http::run_on_own_thread(work);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const UatJobLogTexts texts = uat_log_texts(req.action);
  // The stop flag is tested before the result, so a run that finished just as the stop came in
  // counts as cancelled and its result is dropped.
  if (job.should_stop()) {
    uat_jobs_log()->warn(fmt::runtime(texts.cancelled), failure.empty() ? std::string(UAT_CANCELLED_TEXT) : failure);
    auto put_back = [dir = req.project_dir, action = req.action, id = req.error_id] {
      uat_put_back_report(dir, action, id);
    };
    co_await http::run_blocking(put_back);
    cli_task_manager().cleanup_task(job);
    if (socket) uat_send(req.project_id, "agent_end", ojson{{"cancelled", true}}, false);
    co_return;
  }
  if (!result) {
    if (socket) uat_jobs_log()->error(fmt::runtime(texts.failed), failure);
    else uat_jobs_log()->error("分析任务出错: {}", failure);
    cli_task_manager().cleanup_task(job, "failed");
    if (socket) {
      // The stop flag is not set here, yet a text such as "write to closed file" still counts as a
      // cancellation and goes out as "agent_end" instead of "error".
      if (uat_is_cancel_text(failure)) uat_send(req.project_id, "agent_end", ojson{{"cancelled", true}}, false);
      else uat_send(req.project_id, "error", failure, true);
    }
    co_return;
  }
  // The slot must be released before the next analysis is started below, since start_uat_job
  // returns false while a job holds it.
  cli_task_manager().cleanup_task(job);
  if (socket) {
    uat_send(req.project_id, "done", uat_done_data(req.action, *result), true);
    uat_send(req.project_id, "agent_end", ojson::object(), true);
  }
  if (req.action == "analyze_error") co_await uat_start_next_analysis(std::move(req));
}

http::Task<void> uat_start_next_analysis(UatJobRequest done) {
  auto next = [dir = done.project_dir] { return uat_data::get_next_pending_error(dir); };
  std::optional<ojson> report = co_await http::run_blocking(next);
  if (!report) co_return;
  // A copy, because done.origin and done.project_id are still read after request has been moved
  // from.
  UatJobRequest request = done;
  request.error_id = text_field(*report, "id");
  if (!start_uat_job(std::move(request)) && done.origin == UatJobOrigin::socket)
    uat_send(done.project_id, "error", "任务已在运行", true);
}

}  // namespace

bool uat_job_may_write(const CliJob& job) {
  // A job holding generation 4 while the slot reports 5 has been replaced and may not write, even
  // though its own stop flag was never set.
  return job && !job.should_stop() &&
         cli_task_manager().get_task_info(job.key(), job.task_type()).generation == job.generation();
}

// A tool call without a name becomes {"type": "log", "data": "[工具调用] unknown"}.
std::optional<ojson> uat_socket_event(const ojson& event) {
  const std::string type = text_field(event, "type");
  const ojson data = event.value("data", ojson::object());
  if (type == "agent_text") return ojson{{"type", "log"}, {"data", text_field(data, "text")}};
  if (type == "tool_call") return ojson{{"type", "log"}, {"data", "[工具调用] " + text_field(data, "name", "unknown")}};
  if (type == "error") return ojson{{"type", "error"}, {"data", text_field(data, "message")}};
  return std::nullopt;
}

bool start_uat_job(UatJobRequest request) {
  // Copied first because request is moved into the lambda within the same call, and the order in
  // which the arguments are evaluated is not fixed.
  const std::string project_id = request.project_id;
  return cli_task_manager().run_background_task(project_id, UAT_SLOT, [request = std::move(request)](CliJob job) {
    return uat_job(std::move(job), request);
  });
}

http::Task<void> start_uat_analysis_queue(std::string project_id, fs::path project_dir) {
  // Spares the file read when the slot is busy. The binding test is the result of start_uat_job,
  // since another job can take the slot while the read is under way.
  if (cli_task_manager().has_running_task(project_id, UAT_SLOT)) co_return;
  UatJobRequest request;
  request.project_id = std::move(project_id);
  request.project_dir = std::move(project_dir);
  request.action = "analyze_error";
  request.origin = UatJobOrigin::routes;
  co_await uat_start_next_analysis(std::move(request));
}

}  // namespace quorvanel
