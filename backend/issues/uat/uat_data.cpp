/*
 * Keeps one project's acceptance plan and error reports as two JSON documents on disk. A change
 * takes the file's lock, reads and checks the content, edits it in memory and writes the whole
 * document back; writers given a guard ask it in between. Reading goes through read_uat_file,
 * which tells a missing file from an unreadable one: plain loads turn both into an empty result,
 * while report changes throw rather than overwrite. Plan edits end in uat_write_plan_locked, which
 * recounts the statistics, and status or analysis changes of a report go through
 * uat_change_report. Nothing is cached between calls, so the files and their locks are the only
 * shared state.
 */
#include "backend/issues/uat/uat_data.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "backend/utils/project_system_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/time_format.h"

namespace quorvanel::uat_data {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger uat_data_log{"uat_data"};

constexpr std::chrono::milliseconds kUatLockWait{30000};

// What reading a store file found.
struct UatRead {
  // Kept apart from `failure` because a writer may start a new document when the file is absent,
  // but must not replace one that exists and could not be read.
  bool missing = false;
  std::optional<ojson> value;  // parsed; nullopt with `failure` when unreadable
  std::string failure;
};

// Failures come back as data instead of exceptions, so each caller decides whether to log and
// carry on or to throw.
UatRead read_uat_file(const SystemPath& file) {
  UatRead read;
  if (!system_files::exists(file)) {
    read.missing = true;
    return read;
  }
  bool truncated = false;
  int err = 0;
  std::optional<std::string> text = system_files::read_prefix(file, kUatMaxFileBytes, &truncated, &err);
  if (!text) {
    read.failure = std::error_code(err, std::generic_category()).message();
  } else if (truncated) {
    // The text is only a prefix here, so it is rejected before parsing; the limit works out at
    // 33554432 bytes.
    read.failure = "file larger than " + std::to_string(kUatMaxFileBytes) + " bytes";
  } else {
    try {
      read.value = parse_ordered_json_or_throw(*text);
    } catch (const std::exception& e) {
      read.failure = e.what();
    }
  }
  return read;
}

// The reports of a parsed error file; nullopt when it does not hold them.
std::optional<ojson> uat_reports_of(const ojson& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("reports");
  // An object without the key counts as an empty list, so {} accepts a first report. A top-level
  // array or {"reports": null} gives nullopt instead, which stops writers from replacing it.
  if (it == value.end()) return ojson::array();
  if (!it->is_array()) return std::nullopt;
  return *it;
}

// An empty guard passes. Call this with the lock held: waiting for the lock can take long enough
// for the job to be stopped, so an answer obtained earlier could be out of date.
void uat_check_guard(const UatWriteGuard& guard) {
  if (guard && !guard()) throw UatJobStoppedError();
}

std::string uat_now() { return local_isoformat(); }

// A step that is not an object has the status "", which calculate_statistics ends up counting as
// pending.
std::string uat_steps_status(const ojson& step) { return step.is_object() ? text_field(step, "status") : ""; }

// Calls `fn` on every step object of the plan, in order.
template <class Plan, class F>
void uat_for_each_step(Plan& plan, F&& fn) {
  // Each level is checked before it is entered, so a malformed module or sub-module is skipped and
  // the walk goes on. `fn` gets references into the plan itself: it may edit a step, but must not
  // add or remove steps during the walk.
  if (!plan.is_object()) return;
  auto modules = plan.find("modules");
  if (modules == plan.end() || !modules->is_array()) return;
  for (auto& module : *modules) {
    if (!module.is_object()) continue;
    auto subs = module.find("sub_modules");
    if (subs == module.end() || !subs->is_array()) continue;
    for (auto& sub : *subs) {
      if (!sub.is_object()) continue;
      auto steps = sub.find("steps");
      if (steps == sub.end() || !steps->is_array()) continue;
      for (auto& step : *steps)
        if (step.is_object()) fn(step);
    }
  }
}

// The caller must hold the plan's lock and pass an object. The statistics are recounted here, just
// before the write, so a step edit cannot leave old totals in the file.
void uat_write_plan_locked(const fs::path& project_dir, ojson& plan) {
  plan["statistics"] = calculate_statistics(plan);
  plan["updated_at"] = uat_now();
  system_files::write_json(plan_file(project_dir), plan);
}

// Reads the error file for a change under its lock; `missing_message` for a missing file
// (empty: a missing file holds no reports).
ojson uat_reports_for_update(const SystemPath& file, const std::string& missing_message, const std::string& read_prefix) {
  // The strict counterpart of load_error_reports. The caller goes on to write the whole file, so
  // reading a damaged file as an empty list here would wipe out its reports. The caller keeps the
  // lock until that write is done.
  UatRead read = read_uat_file(file);
  if (read.missing) {
    if (!missing_message.empty()) throw UatStoreError(missing_message);
    return ojson::array();
  }
  if (!read.value) throw UatStoreError(read_prefix + read.failure);
  std::optional<ojson> reports = uat_reports_of(*read.value);
  if (!reports) throw UatStoreError(read_prefix + "reports is not a list");
  return *reports;
}

// The document is built anew with "reports" as its only key, so whatever must survive a change has
// to be stored inside a report.
void uat_write_reports(const SystemPath& file, ojson reports) {
  ojson doc = ojson::object();
  doc["reports"] = std::move(reports);
  system_files::write_json(file, doc);
}

// The pointer leads into `reports` and is valid only until that array grows or is moved from. With
// duplicate ids the first report wins.
ojson* uat_find_report(ojson& reports, const std::string& error_id) {
  for (auto& report : reports)
    if (report.is_object() && text_field(report, "id") == error_id) return &report;
  return nullptr;
}

// One locked change of the report `error_id` (written when `change` answers true); a failed write is
// logged with `write_failure_log`.
template <class F>
void uat_change_report(const fs::path& project_dir, const std::string& error_id, const std::string& read_prefix,
                   const char* write_failure_log, const UatWriteGuard& guard, F&& change) {
  const SystemPath file = errors_file(project_dir);
  // Held from before the read until the function returns, so no other change made under this lock
  // can fall between the read and the write and be lost.
  auto lock = system_files::lock(file, kUatLockWait);
  ojson reports = uat_reports_for_update(file, "错误报告文件不存在", read_prefix);
  ojson* report = uat_find_report(reports, error_id);
  if (!report) throw UatStoreError("错误 " + error_id + " 不存在");
  // Asked after the lookup, so an unknown id is reported as such even for a stopped job, and
  // before `change` touches the report.
  uat_check_guard(guard);
  if (!change(*report)) return;
  try {
    // `report` points into the array moved away here and must not be used afterwards.
    uat_write_reports(file, std::move(reports));
  } catch (const std::exception& e) {
    // The format text arrives as a variable, so fmt::runtime is needed to bypass the compile-time
    // format check. The exception is logged and passed on unchanged.
    uat_data_log()->error(fmt::runtime(write_failure_log), e.what());
    throw;
  }
}

}  // namespace

SystemPath uat_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, "uat"); }
SystemPath plan_file(const fs::path& project_dir) { return uat_dir(project_dir).child("acceptance-plan.json"); }
SystemPath errors_file(const fs::path& project_dir) { return uat_dir(project_dir).child("error-reports.json"); }
SystemPath screenshots_dir(const fs::path& project_dir) { return uat_dir(project_dir).child("screenshots"); }

SystemPath init_uat_dir(const fs::path& project_dir) {
  system_files::create_directories(screenshots_dir(project_dir));
  return uat_dir(project_dir);
}

// ---- the plan ----

std::optional<ojson> load_acceptance_plan(const fs::path& project_dir) {
  // Takes no lock, which lets the step operations call it while they hold the plan's lock. Other
  // readers manage without one because files are replaced atomically: they see the old plan or the
  // new one, not a mixture.
  UatRead read = read_uat_file(plan_file(project_dir));
  if (read.missing) return std::nullopt;
  if (!read.value || !read.value->is_object()) {
    uat_data_log()->error("加载验收计划失败: {}", read.value ? "not an object" : read.failure);
    return std::nullopt;
  }
  return std::move(*read.value);
}

void save_acceptance_plan(const fs::path& project_dir, ojson& plan, const UatWriteGuard& guard) {
  system_files::create_directories(uat_dir(project_dir));
  auto lock = system_files::lock(plan_file(project_dir), kUatLockWait);
  // A refusal throws before uat_write_plan_locked runs, so both the stored plan and the caller's
  // `plan` stay as they were.
  uat_check_guard(guard);
  uat_write_plan_locked(project_dir, plan);
}

void update_step_status(const fs::path& project_dir, const std::string& step_id, bool passed,
                        const std::string& notes) {
  system_files::create_directories(uat_dir(project_dir));
  auto lock = system_files::lock(plan_file(project_dir), kUatLockWait);
  std::optional<ojson> plan = load_acceptance_plan(project_dir);
  if (!plan) throw UatNotFoundError("验收计划不存在");
  ojson* found = nullptr;
  uat_for_each_step(*plan, [&](ojson& step) {
    // The walk cannot be broken off, so `!found` is what keeps the first match when several steps
    // share the id.
    if (!found && text_field(step, "id") == step_id) found = &step;
  });
  if (!found) throw UatNotFoundError("步骤 " + step_id + " 不存在");
  (*found)["status"] = passed ? "passed" : "failed";
  (*found)["tested_at"] = uat_now();
  (*found)["notes"] = notes;
  uat_write_plan_locked(project_dir, *plan);
}

int batch_update_steps(const fs::path& project_dir, const std::vector<std::string>& step_ids,
                       const std::string& action) {
  // Checked before the disk is touched, so a wrong action creates no folder and takes no lock.
  if (action != "pass" && action != "fail" && action != "reset")
    throw std::invalid_argument("action 必须是 pass/fail/reset");
  system_files::create_directories(uat_dir(project_dir));
  auto lock = system_files::lock(plan_file(project_dir), kUatLockWait);
  std::optional<ojson> plan = load_acceptance_plan(project_dir);
  if (!plan) throw UatNotFoundError("验收计划不存在");
  // Repeated ids collapse in the set, and the result counts steps rather than ids: {"A", "A"}
  // gives 1 when one step has the id A, and 2 when two steps share it.
  const std::set<std::string> wanted(step_ids.begin(), step_ids.end());
  // Taken once, so all steps marked by this call carry the same `tested_at`.
  const std::string now = uat_now();
  int matched = 0;
  uat_for_each_step(*plan, [&](ojson& step) {
    if (!wanted.count(text_field(step, "id"))) return;
    ++matched;
    if (action == "reset") {
      step["status"] = "pending";
      step["tested_at"] = nullptr;
      step["notes"] = "";
    } else {
      // Passing or failing a batch leaves existing `notes` alone; only "reset" clears them.
      step["status"] = action == "pass" ? "passed" : "failed";
      step["tested_at"] = now;
    }
  });
  uat_write_plan_locked(project_dir, *plan);
  return matched;
}

bool delete_acceptance_plan(const fs::path& project_dir) {
  const SystemPath file = plan_file(project_dir);
  // An absent plan is answered without waiting for the lock. The file may still disappear before
  // the lock is obtained, so the final answer is the one `remove` gives.
  if (!system_files::exists(file)) return false;
  auto lock = system_files::lock(file, kUatLockWait);
  try {
    return system_files::remove(file);
  } catch (const std::system_error& e) {
    // Keeps the original error code, so callers can still tell the cause, and puts a readable
    // message in front.
    throw std::system_error(e.code(), "删除验收计划失败");
  }
}

// Counts array elements whatever their type, whereas uat_for_each_step visits only objects. An
// entry that is not an object therefore adds to the totals although no step operation can mark it.
ojson calculate_statistics(const ojson& plan) {
  long long modules = 0, subs = 0, steps = 0, passed = 0, failed = 0;
  if (plan.is_object() && plan.contains("modules") && plan["modules"].is_array()) {
    for (const auto& module : plan["modules"]) {
      ++modules;
      if (!module.is_object() || !module.contains("sub_modules") || !module["sub_modules"].is_array()) continue;
      for (const auto& sub : module["sub_modules"]) {
        ++subs;
        if (!sub.is_object() || !sub.contains("steps") || !sub["steps"].is_array()) continue;
        for (const auto& step : sub["steps"]) {
          ++steps;
          const std::string status = uat_steps_status(step);
          if (status == "passed") ++passed;
          else if (status == "failed") ++failed;
        }
      }
    }
  }
  double rate = 0.0;
  // Without this check an empty plan would divide zero by zero and yield NaN, which JSON cannot
  // represent.
  if (steps > 0) {
    // "%.2f" rounds the double's exact value half to even, as Python's round(x, 2) does.
    char text[32];
    // The rate is a fraction from 0 to 1, not a percentage: 2 passed of 3 gives "0.67", and 1 of
    // 8, exactly 0.125, gives "0.12".
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(passed) / static_cast<double>(steps));
    rate = std::strtod(text, nullptr);
  }
  ojson stats = ojson::object();
  stats["total_modules"] = modules;
  stats["total_sub_modules"] = subs;
  stats["total_steps"] = steps;
  stats["passed_steps"] = passed;
  stats["failed_steps"] = failed;
  // Taken as the remainder, so a missing or unknown status counts as pending and the three counts
  // add up to `total_steps`. With 4 steps, 1 passed and 1 failed, this is 2.
  stats["pending_steps"] = steps - passed - failed;
  stats["completion_rate"] = rate;
  return stats;
}

ojson get_progress_stats(const fs::path& project_dir) {
  std::optional<ojson> plan = load_acceptance_plan(project_dir);
  if (!plan) {
    ojson zeros = ojson::object();
    // This zero result has no `total_modules` or `total_sub_modules`, which stored statistics do
    // carry, so callers should not rely on those two keys.
    for (const char* key : {"total_steps", "passed_steps", "failed_steps", "pending_steps"}) zeros[key] = 0;
    zeros["completion_rate"] = 0.0;
    return zeros;
  }
  auto it = plan->find("statistics");
  // Returned as stored, without a recount; it is current as long as plan changes go through
  // uat_write_plan_locked.
  return it != plan->end() ? *it : ojson::object();
}

// ---- error reports ----

ojson load_error_reports(const fs::path& project_dir, const std::optional<std::string>& status) {
  UatRead read = read_uat_file(errors_file(project_dir));
  if (read.missing) return ojson::array();
  std::optional<ojson> reports = read.value ? uat_reports_of(*read.value) : std::nullopt;
  if (!reports) {
    uat_data_log()->error("加载错误报告失败: {}", read.value ? "reports is not a list" : read.failure);
    return ojson::array();
  }
  // Unfiltered, the array may contain entries that are not objects, which is why callers test
  // is_object() again. The status filter below drops them.
  if (!status) return *reports;
  ojson picked = ojson::array();
  for (const auto& report : *reports)
    if (report.is_object() && report.contains("status") && report["status"] == *status) picked.push_back(report);
  return picked;
}

std::optional<ojson> find_error_report(const fs::path& project_dir, const std::string& error_id) {
  for (const auto& report : load_error_reports(project_dir))
    if (report.is_object() && text_field(report, "id") == error_id) return report;
  return std::nullopt;
}

std::string save_error_report(const fs::path& project_dir, ojson report) {
  if (!report.is_object()) throw std::invalid_argument("error report is not an object");
  system_files::create_directories(uat_dir(project_dir));
  const SystemPath file = errors_file(project_dir);
  auto lock = system_files::lock(file, kUatLockWait);
  // The empty message makes a missing file count as no reports, so the first report creates the
  // file.
  ojson reports = uat_reports_for_update(file, "", "读取错误报告文件失败: ");
  std::set<std::string> taken;
  for (const auto& r : reports)
    if (r.is_object()) taken.insert(text_field(r, "id"));
  std::string id;
  // With 2 stored reports the search starts at ERR_003 and moves to ERR_004 if that is taken; the
  // thousandth becomes ERR_1000. It ends because there are no more taken ids than reports.
  // Choosing the id under the lock keeps two simultaneous saves from getting the same one.
  for (size_t n = reports.size() + 1;; ++n) {
    char text[32];
    std::snprintf(text, sizeof text, "ERR_%03zu", n);
    id = text;
    if (!taken.count(id)) break;
  }
  // Replaces any `id` or `created_at` the caller supplied, while a supplied `status` is kept.
  report["id"] = id;
  report["created_at"] = uat_now();
  if (!report.contains("status")) report["status"] = "pending";
  reports.push_back(std::move(report));
  try {
    uat_write_reports(file, std::move(reports));
  } catch (const std::exception& e) {
    uat_data_log()->error("保存错误报告失败: {}", e.what());
    throw;
  }
  return id;
}

namespace {

void uat_apply_status(ojson& report, const std::string& status, const ErrorStatusFields& fields) {
  report["status"] = status;
  if (fields.ai_analysis) report["ai_analysis"] = *fields.ai_analysis;
  if (fields.fix_description) report["fix_description"] = *fields.fix_description;
  if (fields.modified_files) report["modified_files"] = *fields.modified_files;
  if (fields.test_result) report["test_result"] = *fields.test_result;
  if (fields.extra.is_object())
    for (auto it = fields.extra.begin(); it != fields.extra.end(); ++it) report[it.key()] = it.value();
  // Depends on the `status` argument and is not removed by later changes, so a report moved back
  // to another status keeps its earlier `fixed_at`.
  if (status == "fixed" || status == "failed") report["fixed_at"] = uat_now();
}

}  // namespace

void update_error_status(const fs::path& project_dir, const std::string& error_id, const std::string& status,
                         const ErrorStatusFields& fields, const UatWriteGuard& guard) {
  uat_change_report(project_dir, error_id, "读取错误报告文件失败: ", "更新错误状态失败: {}", guard,
                    [&](ojson& report) {
                      uat_apply_status(report, status, fields);
                      return true;
                    });
}

bool update_error_status_if(const fs::path& project_dir, const std::string& error_id, const std::string& expected,
                            const std::string& status, const ErrorStatusFields& fields) {
  bool changed = false;
  uat_change_report(project_dir, error_id, "读取错误报告文件失败: ", "更新错误状态失败: {}", {}, [&](ojson& report) {
    // Compared under the same lock as the write, so the status cannot change in between. A stopper
    // moving "analyzing" back to "pending" thus leaves alone a report that has meanwhile become
    // "analyzed". An unknown id still throws instead of answering false.
    if (text_field(report, "status") != expected) return false;
    uat_apply_status(report, status, fields);
    return changed = true;
  });
  return changed;
}

void update_error_analysis(const fs::path& project_dir, const std::string& error_id, const ojson& analysis,
                           const UatWriteGuard& guard) {
  uat_change_report(project_dir, error_id, "读取错误报告失败: ", "保存分析结果失败: {}", guard, [&](ojson& report) {
    // The three fields go out in one write, so a reader does not find "analyzed" before the
    // analysis it refers to.
    report["status"] = "analyzed";
    report["ai_analysis"] = analysis;
    report["analyzed_at"] = uat_now();
    return true;
  });
}

// Does its own locked change instead of using uat_change_report, because a missing file or report
// is an ordinary false here and not an exception. A failed write still throws.
bool add_error_screenshot(const fs::path& project_dir, const std::string& error_id, const std::string& relative_path) {
  const SystemPath file = errors_file(project_dir);
  auto lock = system_files::lock(file, kUatLockWait);
  UatRead read = read_uat_file(file);
  std::optional<ojson> reports = read.value ? uat_reports_of(*read.value) : std::nullopt;
  if (!reports) {
    if (!read.missing) uat_data_log()->error("加载错误报告失败: {}", read.value ? "reports is not a list" : read.failure);
    return false;
  }
  ojson* report = uat_find_report(*reports, error_id);
  if (!report) return false;
  // A missing or wrongly typed value becomes an empty list first, since push_back would throw on,
  // say, a string.
  if (!report->contains("screenshots") || !(*report)["screenshots"].is_array()) (*report)["screenshots"] = ojson::array();
  (*report)["screenshots"].push_back(relative_path);
  uat_write_reports(file, std::move(*reports));
  return true;
}

// Only looks and does not claim the report: repeated calls return the same one until its status
// changes.
std::optional<ojson> get_next_pending_error(const fs::path& project_dir) {
  std::vector<ojson> pending;
  for (const auto& report : load_error_reports(project_dir, std::string("pending"))) pending.push_back(report);
  if (pending.empty()) return std::nullopt;
  // Comparing the ISO texts gives time order because their parts have fixed widths from year down
  // to second. A time without microseconds is a prefix of the later ones in the same second, so it
  // sorts first.
  std::stable_sort(pending.begin(), pending.end(), [](const ojson& a, const ojson& b) {
    return text_field(a, "created_at") < text_field(b, "created_at");
  });
  return pending.front();
}

ojson get_error_summary(const fs::path& project_dir) {
  const ojson reports = load_error_reports(project_dir);
  ojson fixed = ojson::array(), pending = ojson::array();
  for (const auto& report : reports) {
    const std::string status = report.is_object() ? text_field(report, "status") : "";
    // A report queued for a fix counts as fixed, while "fixing", "failed" and other statuses go in
    // neither list. Reports with the statuses fixed, fixing and analyzed give a total of 3 but
    // counts of 1 and 1.
    if (status == "fixed" || status == "queued_for_fix") fixed.push_back(report);
    else if (status == "pending" || status == "analyzing" || status == "analyzed") pending.push_back(report);
  }
  // Read before the arrays are moved into `out`, as they no longer hold their reports after that.
  const size_t fixed_count = fixed.size(), pending_count = pending.size();
  ojson out = ojson::object();
  out["fixed_errors"] = std::move(fixed);
  out["pending_errors"] = std::move(pending);
  out["total_errors"] = reports.size();
  out["fixed_count"] = fixed_count;
  out["pending_count"] = pending_count;
  return out;
}

}  // namespace quorvanel::uat_data
