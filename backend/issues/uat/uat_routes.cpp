/*
 * Turns HTTP requests into calls on the acceptance store, and analysed reports into fix work. The
 * plain handlers resolve the project directory, run their store call inside uat_call so that
 * failures become status codes, and wrap the result with "ok". Saving a report and creating a fix
 * task are coroutines: they push file work to the worker pool and then start the analysis queue or
 * a detached requirement addition. Fix work is gathered once by uat_prepare_fix into a UatFixWork,
 * which the three ways of filing it then share.
 */
#include "backend/issues/uat/uat_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/json_reader.h"
#include "backend/http/multipart.h"
#include "backend/http/query_reader.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/issues/testing_route_support.h"
#include "backend/issues/uat/uat_data.h"
#include "backend/issues/uat/uat_jobs.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger uat_routes_log{"uat_routes"};

// Entries are lower case and keep the dot, because uat_screenshot_extension compares them with the
// lower-cased extension of the file name.
constexpr std::array<std::string_view, 5> kUatScreenshotExtensions = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
// Room for the multipart framing around the largest screenshot.
constexpr size_t kUatScreenshotBodySlack = 64 * 1024;

std::vector<http::Guard> uat_operate() { return {auth::RequireVideruTokenOrLocalOnly("operate")}; }

http::Response uat_answer(const ojson& body) { return http::Response::ordered_json(body); }

// Runs a store call: a missing plan, step or report answers 404, a refused input 400, any
// other failure 500 with its text; HTTP errors and service errors pass as they are.
template <class F>
auto uat_call(F&& fn) {
  // The order of the handlers matters: HttpError and ServiceError are rethrown first so that the
  // broad std::exception handler at the end cannot turn them into a 500. The return type is
  // deduced from fn, so a callback that returns nothing works too.
  try {
    return fn();
  } catch (const http::HttpError&) {
    throw;
  } catch (const ServiceError&) {
    throw;
  } catch (const uat_data::UatNotFoundError& e) {
    throw http::HttpError(404, e.what());
  } catch (const std::invalid_argument& e) {
    throw http::HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, e.what());
  }
}

// ---- request bodies ----

struct UpdateTestStepRequest {
  bool passed = false;
  std::optional<std::string> notes;
  void read(http::JsonReader& r) {
    r.required("passed", passed);
    r.optional("notes", notes);
  }
};

struct BatchUpdateStepsRequest {
  std::vector<std::string> step_ids;
  std::string action;
  void read(http::JsonReader& r) {
    r.required("step_ids", step_ids);
    r.required("action", action);
  }
};

// The same content may arrive under two names: user_description or description, and error_logs or
// error_log. uat_report_of decides which one is stored, so the optionals stay unmerged here.
struct ReportErrorRequest {
  std::string step_id;
  std::optional<std::string> module_id, sub_module_id, step_description, user_description;
  std::optional<std::string> error_type;
  std::optional<std::string> description, error_logs, error_log;
  void read(http::JsonReader& r) {
    r.required("step_id", step_id);
    r.optional("module_id", module_id);
    r.optional("sub_module_id", sub_module_id);
    r.optional("step_description", step_description);
    r.optional("user_description", user_description);
    r.optional("error_type", error_type);
    r.optional("description", description);
    r.optional("error_logs", error_logs);
    r.optional("error_log", error_log);
  }
};

struct CreateFixTaskRequest {
  // This default also serves a request with an empty body, which uat_create_fix_task accepts
  // without parsing.
  std::string fix_mode = "immediate";
  std::optional<std::string> scheduled_at;
  void read(http::JsonReader& r) {
    r.optional("fix_mode", fix_mode);
    r.optional("scheduled_at", scheduled_at);
  }
};

std::string uat_text_or_empty(const std::optional<std::string>& value) { return value.value_or(""); }

// ---- reading routes ----

http::Response uat_status(http::Request& req) {
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  return uat_call([&] {
    std::optional<ojson> plan = uat_data::load_acceptance_plan(dir);
    ojson body = ojson::object();
    body["ok"] = true;
    body["has_plan"] = plan.has_value();
    // Progress is null without a plan, and the statistics are not asked for in that case.
    body["progress"] = plan ? uat_data::get_progress_stats(dir) : ojson(nullptr);
    // Counts reports of every status, since no status filter is passed.
    body["error_count"] = uat_data::load_error_reports(dir).size();
    return uat_answer(body);
  });
}

http::Response uat_plan(http::Request& req) {
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  std::optional<ojson> plan = uat_call([&] { return uat_data::load_acceptance_plan(dir); });
  // A missing plan is an empty optional rather than an exception, so the 404 has to be raised
  // here; uat_status treats the same case as a normal answer.
  if (!plan) throw http::HttpError(404, "验收计划不存在");
  return uat_answer(ojson{{"ok", true}, {"data", *plan}});
}

http::Response uat_errors(http::Request& req) {
  http::QueryReader q(req);
  std::optional<std::string> status = q.text("status");
  q.check();
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  ojson reports = uat_call([&] { return uat_data::load_error_reports(dir, status); });
  // Taken before the answer is built, because the braces are evaluated from left to right and
  // reports has already been moved from when "count" is reached.
  const size_t count = reports.size();
  return uat_answer(ojson{{"ok", true}, {"data", std::move(reports)}, {"count", count}});
}

http::Response uat_summary(http::Request& req) {
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  return uat_answer(ojson{{"ok", true}, {"data", uat_call([&] { return uat_data::get_error_summary(dir); })}});
}

// ---- steps and plan ----

http::Response uat_batch_steps(http::Request& req) {
  auto body = req.json_as<BatchUpdateStepsRequest>();
  // Both checks come before the project lookup, so a bad action answers 400 even when the project
  // is unknown.
  if (body.action != "pass" && body.action != "fail" && body.action != "reset")
    throw http::HttpError(400, "action 必须是 pass/fail/reset");
  if (body.step_ids.empty()) throw http::HttpError(400, "step_ids 不能为空");
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  const int updated = uat_call([&] { return uat_data::batch_update_steps(dir, body.step_ids, body.action); });
  return uat_answer(ojson{{"ok", true}, {"updated", updated}});
}

http::Response uat_update_step(http::Request& req) {
  auto body = req.json_as<UpdateTestStepRequest>();
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  const std::string step_id = req.path_param("step_id");
  // Absent notes reach the store as an empty string, the same as notes sent empty.
  uat_call([&] { uat_data::update_step_status(dir, step_id, body.passed, uat_text_or_empty(body.notes)); });
  return uat_answer(ojson{{"ok", true}, {"message", "步骤状态更新成功"}});
}

http::Response uat_delete_plan(http::Request& req) {
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  uat_call([&] { uat_data::delete_acceptance_plan(dir); });
  return uat_answer(ojson{{"ok", true}, {"message", "验收计划删除成功"}});
}

// ---- error reports ----

ojson uat_report_of(const ReportErrorRequest& body) {
  // Optional texts become empty strings, so the stored report has the same keys whatever the
  // client sent.
  ojson report = ojson::object();
  report["module_id"] = uat_text_or_empty(body.module_id);
  report["sub_module_id"] = uat_text_or_empty(body.sub_module_id);
  report["step_id"] = body.step_id;
  report["step_description"] = uat_text_or_empty(body.step_description);
  // The default applies when the field is absent; an empty error_type is kept as it is.
  report["error_type"] = body.error_type.value_or("general");
  std::string words = uat_text_or_empty(body.user_description);
  if (words.empty()) words = uat_text_or_empty(body.description);
  report["user_description"] = words;
  // An empty value counts as absent when choosing: error_logs "" with error_log "trace" stores
  // "trace". When both are empty or absent, the report holds null instead of an empty string.
  const std::string logs = !uat_text_or_empty(body.error_logs).empty() ? *body.error_logs : uat_text_or_empty(body.error_log);
  report["error_logs"] = logs.empty() ? ojson(nullptr) : ojson(logs);
  report["screenshots"] = ojson::array();
  return report;
}

http::Task<http::Response> uat_report_error(http::Request& req) {
  auto body = req.json_as<ReportErrorRequest>();
  std::string project_id = req.path_param("project_id");
  struct Saved {
    fs::path dir;
    std::string id;
  };
  // The lambda owns copies of the id and the report, and it resolves the project directory itself
  // so that this lookup also runs on the worker pool.
  auto save = [project_id, report = uat_report_of(body)] {
    Saved saved;
    saved.dir = testing_project_dir(project_id);
    saved.id = uat_call([&] { return uat_data::save_error_report(saved.dir, report); });
    return saved;
  };
  Saved saved = co_await http::run_blocking(save);
  // The report must be saved before this call, because the queue picks its work by reading pending
  // reports from the store. When the slot is busy nothing is started, the report stays stored, and
  // the client gets the same answer.
  co_await start_uat_analysis_queue(project_id, saved.dir);
  co_return uat_answer(ojson{{"ok", true}, {"error_id", saved.id}, {"message", "问题已记录，正在后台分析..."}});
}

// The uploaded file name contributes nothing but its extension: "Shot.PNG" gives ".png". No file
// name at all falls back to ".png", while a name without an extension, such as "shot", is refused.
std::string uat_screenshot_extension(const http::UploadedFile& file) {
  if (file.filename.empty()) return ".png";
  std::string ext = to_lower(fs::path(file.filename).extension().string());
  if (std::find(kUatScreenshotExtensions.begin(), kUatScreenshotExtensions.end(), ext) == kUatScreenshotExtensions.end())
    throw http::HttpError(400, "不支持的截图类型");
  return ext;
}

size_t uat_screenshots_so_far(const SystemPath& dir, const std::string& prefix) {
  size_t count = 0;
  // The prefix ends in "_", so counting for error "12" does not pick up "123_1.png". rfind with
  // position 0 tests the start of the name alone.
  for (const auto& entry : system_files::list(dir))
    if (entry.name.rfind(prefix, 0) == 0) ++count;
  return count;
}

http::Response uat_upload_screenshot(http::Request& req) {
  std::string error_id;
  try {
    // Checked before anything else because the id becomes part of a file name further down.
    // Whatever reason the check gives, the client sees the same 400.
    error_id = safe_path_component(req.path_param("error_id"), "error id");
  } catch (const std::exception&) {
    throw http::HttpError(400, "非法错误 ID");
  }
  const fs::path dir = testing_project_dir(req.path_param("project_id"));
  const http::Form form = http::parse_form(req);
  // Points into form, so form has to outlive each use of file, including the one inside the lambda
  // below.
  const http::UploadedFile* file = form.file("file");
  if (!file) {
    throw http::HttpError::with_json(
        422, nlohmann::json::array({{{"type", "missing"}, {"loc", {"body", "file"}}, {"msg", "Field required"}, {"input", nullptr}}}));
  }
  const std::string ext = uat_screenshot_extension(*file);
  // A file of exactly the maximum size is accepted. This measures the file itself, whereas the
  // route's body limit covers the whole multipart body.
  if (file->data.size() > UAT_SCREENSHOT_MAX_BYTES) throw http::HttpError(413, "截图过大");
  return uat_call([&] {
    uat_data::init_uat_dir(dir);
    const SystemPath shots = uat_data::screenshots_dir(dir);
    const std::string prefix = error_id + "_";
    const size_t so_far = uat_screenshots_so_far(shots, prefix);
    // With two screenshots stored for "e7", attempt 0 proposes "e7_3.png" and attempt 1 proposes
    // "e7_4.png".
    const SystemPath written = system_files::write_new(
        shots, [&](size_t attempt) { return prefix + std::to_string(so_far + 1 + attempt) + ext; }, file->data);
    // Built from the name that was really claimed, which can differ from the first proposal, and
    // used both for the report and for the answer.
    const std::string relative = "screenshots/" + written.name();
    uat_data::add_error_screenshot(dir, error_id, relative);
    return uat_answer(ojson{{"ok", true}, {"screenshot_path", relative}, {"message", "截图上传成功"}});
  });
}

// ---- fix tasks ----

struct UatFixWork {
  fs::path dir;
  ojson report;
  ojson analysis;
  std::string requirement;
};

// Gives an empty string when affected_files is missing or is not an array, so callers need no
// check of their own.
std::string uat_files_text(const ojson& analysis) {
  std::vector<std::string> files;
  if (auto it = analysis.find("affected_files"); it != analysis.end() && it->is_array())
    for (const auto& f : *it) files.push_back(json_text(f));
  return join(files, ", ");
}

// Loads the report and builds what each way of filing the fix needs, without changing the store.
// The caller updates the status afterwards.
UatFixWork uat_prepare_fix(const std::string& project_id, const std::string& error_id) {
  UatFixWork work;
  work.dir = testing_project_dir(project_id);
  std::optional<ojson> report = uat_call([&] { return uat_data::find_error_report(work.dir, error_id); });
  if (!report) throw http::HttpError(404, "错误 " + error_id + " 不存在");
  const std::string status = text_field(*report, "status");
  // Creating a fix moves the report to "queued_for_fix", so a later request for the same report is
  // refused here.
  if (status != "analyzed") throw http::HttpError(400, "错误状态为 " + status + "，只有 analyzed 状态可以创建修复任务");
  work.report = *report;
  const ojson stored = report->value("ai_analysis", ojson(nullptr));
  // The stored analysis may be something other than an object, such as plain text. It is then
  // wrapped as root_cause, so the code below can read fields from work.analysis in either case.
  if (stored.is_object()) work.analysis = stored;
  else work.analysis = ojson{{"root_cause", json_text(stored)}};
  std::vector<std::string> lines = {
      "[UAT修复] " + text_field(work.report, "step_description"),
      "问题描述: " + text_field(work.report, "user_description"),
      "根因分析: " + json_text(work.analysis.value("root_cause", ojson(""))),
      "修复方案: " + json_text(work.analysis.value("suggested_fix", ojson(""))),
  };
  // The line is left out when no file is named, unlike the steps of a bug task, which include it
  // even when empty.
  if (const std::string files = uat_files_text(work.analysis); !files.empty()) lines.push_back("涉及文件: " + files);
  work.requirement = join(lines, "\n");
  return work;
}

// Appends the fix task to bug-task-list.json under the list's lock.
void uat_write_fix_task(const UatFixWork& work) {
  const std::string root_cause = json_text(work.analysis.value("root_cause", ojson("")));
  task_lists::modify_list(work.dir, task_lists::TaskList::bug, [&](ojson& tasks) {
    ojson task = ojson::object();
    // The id is derived from the list passed into the callback, so it is computed under the same
    // lock that covers the append.
    task["id"] = task_lists::next_numeric_id(tasks);
    task["category"] = "bugfix";
    task["description"] = "[UAT修复] " + text_field(work.report, "step_description") + ": " + root_cause;
    task["priority"] = 1;
    task["passes"] = false;
    task["status"] = "pending";
    task["source"] = "uat";
    task["error_id"] = text_field(work.report, "id");
    task["steps"] = ojson::array({"问题描述: " + text_field(work.report, "user_description"), "根因分析: " + root_cause,
                                  "修复方案: " + json_text(work.analysis.value("suggested_fix", ojson(""))),
                                  "涉及文件: " + uat_files_text(work.analysis)});
    tasks.push_back(std::move(task));
    return true;
  });
}

// The deferred issue the deferred-fix scheduler triggers at `scheduled_at`; returns its id.
std::string uat_file_deferred_issue(const UatFixWork& work, const std::string& scheduled_at) {
  NewIssue issue;
  issue.source = "uat";
  const std::string step = text_field(work.report, "step_description");
  // A report without a step description still gets a title, for example "UAT 错误 e7".
  issue.title = step.empty() ? "UAT 错误 " + text_field(work.report, "id") : step;
  issue.description = work.requirement;
  issue.category = "bug";
  issue.fix_suggestion = work.analysis.value("suggested_fix", ojson(nullptr));
  issue.fix_mode = "deferred";
  issue.scheduled_at = scheduled_at;
  issue.screenshots = work.report.value("screenshots", ojson::array());
  issue.status = "queued_for_fix";
  ojson analysis = work.analysis;
  // The analysis is stored with its text under both keys, suggested_fix and fix_suggestion. An
  // existing fix_suggestion is not overwritten.
  if (analysis.contains("suggested_fix") && !analysis.contains("fix_suggestion"))
    analysis["fix_suggestion"] = analysis["suggested_fix"];
  issue.ai_analysis = analysis;
  ojson record = create_issue(work.dir, issue);
  return text_field(record, "id");
}

// Runs detached from the request that started it, so it takes the id by value and shares ownership
// of the work. No client waits for its outcome, which is why failures end in the log.
http::Task<void> uat_add_requirement(std::string project_id, std::shared_ptr<UatFixWork> work) {
  // Failures are recorded here and handled after the try block, because C++ does not allow
  // co_await inside a catch handler and the fallback write needs one.
  std::optional<std::string> failure;
  bool errored = false;
  try {
    const auto& add = issue_engine_hooks().add_requirement;
    if (!add) {
      failure = "add_requirement is not available";
    } else {
      ojson result = co_await add(project_id, work->requirement);
      // An addition can also fail without throwing, by returning an object with "error". That case
      // is logged as a warning, an exception as an error, and both go on to the direct write.
      if (result.is_object() && result.contains("error")) {
        failure = json_text(result["error"]);
      } else {
        const ojson features = result.value("new_features", ojson::array());
        uat_routes_log()->info("UAT 修复需求已添加: {} 个新功能, auto_started={}", features.is_array() ? features.size() : 0,
                               json_text(result.value("auto_started", ojson(false))));
        // Leaving here is what keeps a requirement that was added from being written to the bug
        // list as well.
        co_return;
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
    errored = true;
  }
  if (errored) uat_routes_log()->error("add_requirement 异常，fallback 直写: {}", *failure);
  else uat_routes_log()->warn("add_requirement 失败，fallback 直写: {}", *failure);
  auto write = [work] { uat_write_fix_task(*work); };
  try {
    co_await http::run_blocking(write);
  } catch (const std::exception& e) {
    uat_routes_log()->error("UAT 修复任务直写失败: {}", e.what());
  }
}

http::Task<http::Response> uat_create_fix_task(http::Request& req) {
  CreateFixTaskRequest body;
  // A blank body is allowed and keeps the defaults, so it means an immediate fix.
  if (!trim(req.body).empty()) body = req.json_as<CreateFixTaskRequest>();
  std::string project_id = req.path_param("project_id");
  std::string error_id = req.path_param("error_id");
  auto prepare = [project_id, error_id] { return uat_prepare_fix(project_id, error_id); };
  // Runs before scheduled_at is checked, so an unknown or not yet analysed report is the error the
  // client sees first. The shared pointer lets the work outlive this handler in the detached case.
  auto work = std::make_shared<UatFixWork>(co_await http::run_blocking(prepare));

  // Any other fix_mode value falls through to the immediate path.
  if (body.fix_mode == "deferred") {
    if (!body.scheduled_at || trim(*body.scheduled_at).empty()) throw http::HttpError(400, "延迟修复需要提供 scheduled_at");
    // A time without a zone, such as 2026-01-02T03:04:05, is refused.
    if (!parse_zoned_iso_time(*body.scheduled_at))
      throw http::HttpError(400, "scheduled_at 必须是带时区的 ISO 8601 时间（如 2026-01-02T03:04:05Z）");
    auto defer = [work, error_id, at = *body.scheduled_at] {
      uat_call([&] {
        // The issue is filed first because the report's update has to carry its id.
        const std::string issue_id = uat_file_deferred_issue(*work, at);
        uat_data::ErrorStatusFields fields;
        fields.extra = ojson{{"fix_mode", "deferred"}, {"scheduled_at", at}, {"issue_id", issue_id}};
        uat_data::update_error_status(work->dir, error_id, "queued_for_fix", fields);
      });
    };
    co_await http::run_blocking(defer);
    co_return uat_answer(ojson{{"ok", true},
                               {"message", "延迟修复任务已安排，将于 " + *body.scheduled_at + " 触发"},
                               {"dev_running", false}});
  }

  // The status is set before the work is handed on, so the report already reads "queued_for_fix"
  // when the detached addition starts.
  auto queue = [work, error_id] { uat_call([&] { uat_data::update_error_status(work->dir, error_id, "queued_for_fix"); }); };
  co_await http::run_blocking(queue);
  if (!cli_task_manager().has_running_task(project_id, "dev")) {
    http::spawn(uat_add_requirement(project_id, work));
    co_return uat_answer(
        ojson{{"ok", true}, {"message", "修复任务已提交，正在后台拆分任务并启动开发..."}, {"dev_running", false}});
  }
  // Here the request waits for the write, so a failure reaches the client through uat_call instead
  // of ending in the log.
  auto write = [work] { uat_call([&] { uat_write_fix_task(*work); }); };
  co_await http::run_blocking(write);
  co_return uat_answer(
      ojson{{"ok", true}, {"message", "修复任务已创建，当前开发任务运行中，待完成后将自动执行"}, {"dev_running", true}});
}

}  // namespace

http::Router uat_routes() {
  http::Router r("/api/uat/{project_id}");
  r.get("/status", uat_status);
  r.get("/plan", uat_plan);
  r.get("/errors", uat_errors);
  r.get("/summary", uat_summary);
  r.post("/steps/batch", uat_batch_steps, uat_operate());
  r.post("/steps/{step_id}", uat_update_step, uat_operate());
  r.post("/errors", uat_report_error, uat_operate());
  r.post("/errors/{error_id}/screenshot", uat_upload_screenshot, uat_operate());
  // The sum is 10,551,296 bytes. It leaves a file of the full 10 MiB room for its framing, and a
  // slightly larger file still reaches the handler's own 413.
  r.body_limit(UAT_SCREENSHOT_MAX_BYTES + kUatScreenshotBodySlack);
  r.post("/errors/{error_id}/create-fix-task", uat_create_fix_task, uat_operate());
  r.del("/plan", uat_delete_plan, uat_operate());
  return r;
}

}  // namespace quorvanel
