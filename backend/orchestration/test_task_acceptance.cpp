/*
 * Judges a test task by evidence already on disk: it finds the run stored for the task, turns the
 * run's counts into issues and wraps them as a gate of one check, so no test is started here. The
 * gate function calls the run lookup, which reads the store afresh each time, filters by id text
 * and ranks matches by time. Trouble with the store shrinks to nullopt on the way up, and the gate
 * turns that into a failed check. Counts and times may be stored as numbers or as texts.
 */
#include "backend/orchestration/test_task_acceptance.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/verification/check_result.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

const NamedLogger test_acceptance_log{"test_task_acceptance"};

// The lower-case text of a text field; "" for anything else.
std::string lower_text_field(const nlohmann::ordered_json& task, const char* key) {
  return to_lower(text_field(task, key));
}

// A whole number of a summary field: an integer, a number (its whole part) or a text of one;
// 0 for anything else.
long long summary_count(const nlohmann::ordered_json& summary, const char* key) {
  if (!summary.is_object()) return 0;
  auto it = summary.find(key);
  if (it == summary.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double value = it->get<double>();
    // The bound comes before the cast because converting a double beyond the range of long long is
    // undefined: 3.9 gives 3, 1e16 gives 0.
    if (!std::isfinite(value) || std::fabs(value) > 1e15) return 0;
    return static_cast<long long>(value);
  }
  if (it->is_string()) {
    std::string text = trim(it->get_ref<const std::string&>());
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be used up: " 12 " gives 12, but "12.0" stops at the dot and
    // ends as 0, as does a number too large for long long.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  return 0;
}

// A number written as the whole text ("1718000000", "1.5e9"), else nullopt.
std::optional<double> number_text(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", hence the finite test. The end test keeps dates out:
  // "2024-05-01" would otherwise be taken as 2024 and never reach the ISO reading.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Whether the time part of an ISO date-time names its zone ("Z" or an offset).
bool names_zone(const std::string& text) {
  // Index 10 lies just past "YYYY-MM-DD", so the hyphens of the date are not mistaken for the sign
  // of an offset.
  size_t time_start = text.find_first_of("T ", 10);
  if (time_start == std::string::npos) return false;
  return text.find_first_of("Zz+-", time_start) != std::string::npos;
}

// An ISO 8601 date-time in epoch seconds; one without a zone is local time.
std::optional<double> iso_time(const std::string& text) {
  // A text without a zone is first read as UTC, then split back into its written clock fields,
  // which mktime reads as local time. At UTC+8, "1970-01-02T00:00:00.5" gives 86400.5 first and
  // 57600.5 in the end.
  std::optional<double> as_utc = parse_iso_epoch(text);
  if (!as_utc || names_zone(text)) return as_utc;
  double whole = std::floor(*as_utc);
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm broken{};
  if (!gmtime_r(&t, &broken)) return std::nullopt;
  // Lets mktime find out whether daylight saving applied on that date; the 0 left by gmtime_r
  // would claim standard time and shift summer times.
  broken.tm_isdst = -1;
  std::time_t local = std::mktime(&broken);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(local) + (*as_utc - whole);
}

std::optional<nlohmann::ordered_json> read_runs(const fs::path& project_dir) {
  const SystemPath file = SystemPath::data(project_dir, "testing/test-runs.json");
  if (!system_files::exists(file)) return std::nullopt;
  bool truncated = false;
  std::optional<std::string> text = system_files::read_prefix(file, TEST_RUN_STORE_MAX_BYTES, &truncated);
  if (!text || truncated) {
    test_acceptance_log()->warn("test-runs.json of {} is unreadable or too large", project_dir.string());
    return std::nullopt;
  }
  std::optional<nlohmann::ordered_json> store = parse_ordered_json(*text);
  if (!store || !store->is_object()) return std::nullopt;
  auto runs = store->find("runs");
  if (runs == store->end() || !runs->is_array()) return std::nullopt;
  return std::move(*runs);
}

// The number 0 is an id. The test is applied to the task and to the stored runs alike, so a run
// without an id never matches a task without one.
bool has_task_id(const nlohmann::ordered_json& id) {
  return !id.is_null() && !(id.is_string() && id.get_ref<const std::string&>().empty());
}

}  // namespace

bool is_test_verification_task(const nlohmann::ordered_json& task) {
  std::string category = lower_text_field(task, "category");
  std::string skill = lower_text_field(task, "skill_type");
  return category == "e2e" || category == "test" || skill == "test-engineer" || skill == "playwright-skill";
}

bool is_e2e_task(const nlohmann::ordered_json& task) {
  return lower_text_field(task, "category") == "e2e" || lower_text_field(task, "skill_type") == "playwright-skill";
}

std::optional<double> test_run_time(const nlohmann::ordered_json& run) {
  if (!run.is_object()) return std::nullopt;
  // The order is precedence, not a search for the latest: completed_at 100 with timestamp 900
  // gives 100. A null, blank, unparsable or non-finite value passes on to the next key.
  for (const char* key : {"completed_at", "finished_at", "created_at", "started_at", "timestamp"}) {
    auto it = run.find(key);
    if (it == run.end()) continue;
    if (it->is_number()) {
      double value = it->get<double>();
      if (std::isfinite(value)) return value;
      continue;
    }
    if (!it->is_string()) continue;
    std::string text = trim(it->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (auto number = number_text(text)) return number;
    if (auto iso = iso_time(text)) return iso;
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> latest_test_run_for_feature(const fs::path& project_dir,
                                                                  const nlohmann::ordered_json& task_id) {
  if (!has_task_id(task_id)) return std::nullopt;
  std::optional<nlohmann::ordered_json> runs;
  try {
    runs = read_runs(project_dir);
  } catch (const std::exception& e) {
    test_acceptance_log()->warn("test-runs.json of {} was not read: {}", project_dir.string(), e.what());
    return std::nullopt;
  }
  if (!runs) return std::nullopt;
  const std::string wanted = task_lists::task_id_text(task_id);
  // Both pointers refer into `runs`, which must stay unchanged until the chosen run is copied out
  // on return.
  const nlohmann::ordered_json* first = nullptr;
  const nlohmann::ordered_json* best = nullptr;
  double best_time = -std::numeric_limits<double>::infinity();
  for (const auto& run : *runs) {
    if (!run.is_object()) continue;
    auto feature = run.find("feature_id");
    if (feature == run.end() || !has_task_id(*feature) || task_lists::task_id_text(*feature) != wanted) continue;
    if (!first) first = &run;
    std::optional<double> at = test_run_time(run);
    // Strictly greater keeps the earlier entry on a tie: times 100, 300, 300 pick the second run.
    // A run without a time can win only through `first`, when no match has one.
    if (at && (!best || *at > best_time)) {
      best = &run;
      best_time = *at;
    }
  }
  if (best) return *best;
  if (first) return *first;
  return std::nullopt;
}

nlohmann::ordered_json verify_test_task_result(const fs::path& project_dir, const nlohmann::ordered_json& task) {
  const std::string check_name = is_e2e_task(task) ? "E2E 测试报告" : "冒烟测试报告";
  // value() throws on anything but an object, hence the test; the null id it leaves finds no run,
  // so the check fails.
  nlohmann::ordered_json task_id = task.is_object() ? task.value("id", nlohmann::ordered_json()) : nlohmann::ordered_json();
  std::optional<nlohmann::ordered_json> run = latest_test_run_for_feature(project_dir, task_id);
  if (!run) {
    return engine_gate_json(gate_of({CheckResult::of(check_name, {"未找到该测试任务的测试运行报告"},
                                                     nlohmann::ordered_json{{"feature_id", task_id}})}));
  }
  nlohmann::ordered_json summary = run->value("summary", nlohmann::ordered_json::object());
  long long total = summary_count(summary, "total");
  long long passed = summary_count(summary, "passed");
  long long failed = summary_count(summary, "failed");
  std::vector<std::string> issues;
  // One reason at most is reported, in this order. The total is not compared with the other
  // counts: total 5, passed 3, failed 0 leaves no issue and is accepted. A missing or malformed
  // summary counts as total 0.
  if (total <= 0) {
    issues.push_back("测试报告没有记录任何用例");
  } else if (failed > 0) {
    issues.push_back("测试报告仍有 " + std::to_string(failed) + " 个失败用例");
  } else if (passed <= 0) {
    issues.push_back("测试报告没有通过用例");
  }
  nlohmann::ordered_json details{
      {"feature_id", task_id}, {"test_run_id", run->value("id", nlohmann::ordered_json())}, {"summary", summary}};
  return engine_gate_json(gate_of({CheckResult::of(check_name, std::move(issues), std::move(details))}));
}

// Taken by value because the coroutine may be suspended after the caller's arguments are gone; the
// lambda holds copies of its own for the worker.
http::Task<nlohmann::ordered_json> verify_test_task_result_async(fs::path project_dir, nlohmann::ordered_json task) {
  auto verify = [project_dir, task] { return verify_test_task_result(project_dir, task); };
  co_return co_await http::run_blocking(verify);
}

}  // namespace quorvanel
