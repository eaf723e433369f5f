/*
 * Turns one finished test run into a JSON record, keeps the latest records of a project in a
 * single store file and renders each run as Markdown or HTML. A record is built in memory first;
 * saving then takes the store's lock, writes the optional list of failed tests, puts the record in
 * front of the older ones and clears the lists of runs that dropped out. Both renderers draw on
 * the same validated figures, so a record lacking a required field throws before any report text
 * exists. The run id ties everything together, since the store entry, the failed-tests file and
 * the report file are all found through it.
 */
#include "backend/issues/test_reporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <set>

#include "backend/issues/detail/test_run_text.h"
#include "backend/issues/test_report_contract.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/random_id.h"
#include "backend/utils/html_escape.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger test_reporter_log{"test_reporter"};

// Saves to one store queue up behind its lock; this bounds the wait to 30 seconds.
constexpr std::chrono::milliseconds kTestStoreLockWait{30000};

// Accepts a JSON number, or a string that is a finite number to its last character: "1.5" gives
// 1.5, while "1.5s", "inf" and every other kind of value give 0.0. A bad duration therefore costs
// only its own value, not the whole record.
double reporter_number(const ojson& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0' && !s.empty() && std::isfinite(d)) return d;
  }
  return 0.0;
}

// The summary counter of a record as a whole number; throws for a missing or non-number one.
int64_t summary_count(const ojson& summary, const char* key) {
  const ojson& v = summary.at(key);
  // A float is refused even when it has no fraction, so 3.0 throws where 3 passes.
  if (!v.is_number_integer()) throw std::invalid_argument(std::string("summary.") + key + " is not a whole number");
  return v.get<int64_t>();
}

// The returned reference points into `run`, so it must not outlive the record or a change to that
// field.
const std::string& record_text(const ojson& run, const char* key) {
  const ojson& v = run.at(key);
  if (!v.is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return v.get_ref<const std::string&>();
}

// "2025-01-31T14:05:09.123456" (optionally with a zone) shown as "2025-01-31 14:05:09".
std::string report_time(const ojson& run) {
  // Compiled once, on first use. The seconds, the fraction and the zone are optional; only the
  // date and the clock time are captured.
  static const Pattern iso(
      "^([0-9]{4}-[0-9]{2}-[0-9]{2})[T ]([0-9]{2}:[0-9]{2}(?::[0-9]{2})?)(?:\\.[0-9]{1,6})?(?:Z|[+-][0-9]{2}:?[0-9]{2})?$");
  const std::string& ts = record_text(run, "timestamp");
  auto m = iso.search(ts);
  if (!m) throw std::invalid_argument("timestamp is not ISO 8601: " + ts);
  std::string time = (*m)[2];
  // Without seconds the time is five characters long: "14:05" becomes "14:05:00". A zone is
  // dropped without conversion, so "14:05:09Z" is shown as 14:05:09.
  if (time.size() == 5) time += ":00";
  return (*m)[1] + " " + time;
}

// What both renderers need from a record. The counts come from its summary and the lists from its
// tests, and the two may differ when a long run lists only a part of its tests.
struct ReportFigures {
  int64_t total = 0, passed = 0, failed = 0, skipped = 0;
  double duration = 0.0;
  // A percentage from 0 to 100, not a fraction.
  double rate = 0.0;
  int64_t omitted = 0;  // counted but not listed (`tests_omitted`)
  // Pointers into the record's own `tests` array: they hold only while that record lives and is
  // not changed.
  std::vector<const ojson*> failed_tests, passed_tests, skipped_tests;
};

// A section's count: the summary's when more were counted than listed. Its note says how
// many of them the list holds ("" when it holds them all).
int64_t reporter_section_count(int64_t counted, size_t listed) { return std::max<int64_t>(counted, static_cast<int64_t>(listed)); }
// With 120 counted and 50 listed, the section count is 120 and the note says 50 are listed and 70
// are not. With 3 counted and 5 listed, the count is 5 and the note is empty.
std::string reporter_listed_note(int64_t counted, size_t listed) {
  if (counted <= static_cast<int64_t>(listed)) return "";
  return fmt::format("（列出其中 {} 个，其余 {} 个未列出）", listed, counted - static_cast<int64_t>(listed));
}

// Strict about what a report must show and lenient about the rest: a missing or mistyped counter,
// duration or test array throws, whereas `tests_omitted` is simply ignored when absent or not an
// integer.
ReportFigures report_figures(const ojson& run) {
  ReportFigures f;
  const ojson& summary = run.at("summary");
  f.total = summary_count(summary, "total");
  f.passed = summary_count(summary, "passed");
  f.failed = summary_count(summary, "failed");
  f.skipped = summary_count(summary, "skipped");
  const ojson& d = summary.at("duration");
  if (!d.is_number()) throw std::invalid_argument("summary.duration is not a number");
  f.duration = d.get<double>();
  // A run without tests gets 0.0 instead of a division by zero; 45 passed of 60 gives 75.0.
  f.rate = f.total > 0 ? static_cast<double>(f.passed) / static_cast<double>(f.total) * 100.0 : 0.0;
  if (auto it = run.find("tests_omitted"); it != run.end() && it->is_number_integer()) f.omitted = it->get<int64_t>();
  const ojson& tests = run.at("tests");
  if (!tests.is_array()) throw std::invalid_argument("tests is not an array");
  for (const ojson& t : tests) {
    // Statuses are matched exactly. A test with some other status joins none of the three lists,
    // although the record's builder counted it as skipped; the skipped section's note then reports
    // it as not listed.
    std::string status = text_field(t, "status");
    if (status == "failed") f.failed_tests.push_back(&t);
    else if (status == "passed") f.passed_tests.push_back(&t);
    else if (status == "skipped") f.skipped_tests.push_back(&t);
  }
  return f;
}


// The store read under its lock: the runs, or nullopt when the file holds no store.
std::optional<ojson> read_store_runs(const SystemPath& file) {
  // A project that has not stored a run yet is an empty store, not a damaged one.
  if (!system_files::exists(file)) return ojson::array();
  int error = 0;
  auto text = system_files::read(file, &error);
  // An unreadable file throws rather than returning nullopt. The save path sets a file aside on
  // nullopt, and a passing read error must not cost the project its history.
  if (!text) throw std::system_error(error, std::generic_category(), "cannot read " + file.display());
  auto store = parse_ordered_json(*text);
  if (!store || !store->is_object()) return std::nullopt;
  auto runs = store->find("runs");
  // An object without `runs` counts as an empty store; only a `runs` of the wrong type counts as
  // damage.
  if (runs == store->end()) return ojson::array();
  if (!runs->is_array()) return std::nullopt;
  return std::move(*runs);
}

// The failed-tests folder through the confined data folder: a link on the way out of the
// project is refused, never written through or cleared.
SystemPath failed_ids_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, "testing/failed-tests"); }

// Called with the store's lock held. The file name is derived from the id, but the id itself is
// written inside too, because the name alone cannot identify the run.
void write_failed_ids(const fs::path& project_dir, const std::string& run_id, const FailedTestIds& ids) {
  ojson tests = ojson::array();
  for (const auto& t : ids.tests) {
    ojson test = ojson{{"name", t.name}, {"file", t.file}};
    if (!t.project.empty()) test["project"] = t.project;
    tests.push_back(std::move(test));
  }
  ojson file = ojson::object();
  file["run_id"] = run_id;
  file["complete"] = ids.complete;
  file["tests"] = std::move(tests);
  system_files::write_json(failed_ids_dir(project_dir).child(report_file_name(run_id, "json")), file, -1);
}

// Removes the failed-tests files of runs the store no longer holds.
void prune_failed_ids(const fs::path& project_dir, const ojson& runs) {
  // Holds file names rather than ids: the mapping from id to name is not reversible, so files can
  // only be compared by the name each kept run would produce.
  std::set<std::string> kept;
  for (const auto& run : runs) {
    const std::string id = text_field(run, "id");
    // A run without an id has no file to keep, and report_file_name would throw for it.
    if (!id.empty()) kept.insert(report_file_name(id, "json"));
  }
  try {
    for (const auto& entry : system_files::list(failed_ids_dir(project_dir))) {
      if (kept.contains(entry.name)) continue;
      // One file that cannot be removed does not stop the others from going. It stays behind and
      // is tried again at the next save.
      try {
        system_files::remove(entry.path);
      } catch (const std::system_error&) {
      }
    }
  } catch (const ProjectFolderOutsideError&) {
    return;  // nothing of ours to clear behind a link out of the project
  }
}

}  // namespace

ojson build_standard_test_run(const StandardTestRunArgs& args) {
  ojson tests = ojson::array();
  int64_t passed = 0, failed = 0, skipped = 0;
  double sum = 0.0;
  // The conditional yields a temporary in either case, and binding it to the reference keeps it
  // alive through the loop. Anything but an array is treated as no tests.
  const ojson& raw_tests = args.tests.is_array() ? args.tests : ojson::array();
  for (const ojson& raw : raw_tests) {
    if (!raw.is_object()) continue;
    // A test that does not say how it ended counts as skipped, so it can inflate neither the
    // passes nor the failures.
    std::string status = raw.contains("status") && !raw["status"].is_null() ? compact_text(raw["status"]) : "skipped";
    double duration = raw.contains("duration") ? reporter_number(raw["duration"]) : 0.0;
    ojson entry = ojson::object();
    std::string name = raw.contains("name") && !raw["name"].is_null() ? compact_text(raw["name"]) : "";
    entry["name"] = name.empty() ? "unnamed-test" : name;
    entry["status"] = status;
    std::string file = raw.contains("file") ? compact_text(raw["file"]) : "";
    // Falls back to the test's given name, then to "unknown". It tests `name` and not the entry's
    // name, so the placeholder "unnamed-test" never ends up as a file.
    entry["file"] = !file.empty() ? file : (!name.empty() ? name : "unknown");
    entry["duration"] = detail::round_to(duration, 3);
    // Empty values are left out altogether: the renderers show their "unknown error" text only
    // when the `error` key is absent.
    for (const char* key : {"error", "display_name"})
      if (raw.contains(key)) {
        std::string value = compact_text(raw[key]);
        if (!value.empty()) entry[key] = value;
      }
    // Each entry raises exactly one counter, so passed + failed + skipped equals the total.
    if (status == "passed") ++passed;
    else if (status == "failed") ++failed;
    else ++skipped;
    // Adds the unrounded value. A thousand tests of 0.0004 s each are listed as 0.0, yet the
    // summary still shows 0.4.
    sum += duration;
    tests.push_back(std::move(entry));
  }
  ojson summary = ojson::object();
  summary["total"] = tests.size();
  summary["passed"] = passed;
  summary["failed"] = failed;
  summary["skipped"] = skipped;
  summary["duration"] = detail::round_to(args.duration ? *args.duration : sum, 2);
  ojson run = ojson::object();
  run["id"] = args.run_id;
  // An empty timestamp is treated like a missing one, since the reports would refuse it.
  run["timestamp"] = args.timestamp && !args.timestamp->empty() ? *args.timestamp : local_isoformat();
  run["framework"] = args.framework;
  run["target"] = args.target;
  run["summary"] = std::move(summary);
  run["tests"] = std::move(tests);
  run["output"] = cap_test_output(args.output);
  // Written last, so an extra field replaces a standard one of the same name, even `id` or
  // `summary`. Fields such as `tests_omitted` and `no_tests_collected`, which the reports look
  // for, can enter the record this way.
  if (args.extra.is_object())
    for (const auto& [key, value] : args.extra.items()) run[key] = value;
  return run;
}

std::string make_test_run_id(std::string_view prefix) {
  // A random start, then one step per id: ids of this process differ in their last part for
  // 65536 ids in a row; another process starts elsewhere.
  static std::atomic<uint32_t> sequence{static_cast<uint32_t>(std::stoul(random_hex(2), nullptr, 16))};
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Gives ids shaped like "run_20250131_140509_123_0a4f". The counter is atomic, so threads asking
  // within the same millisecond get different endings, and the mask wraps ffff round to 0000 to
  // keep four digits. It also separates ids when the local clock is set back.
  return fmt::format("{}{}_{:03d}_{:04x}", prefix, format_local(now, "%Y%m%d_%H%M%S"), millis,
                     sequence.fetch_add(1) & 0xFFFFu);
}

std::string cap_test_output(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // The 128 bytes held back from the two halves leave room for the marker, so the result stays
  // within the limit and capping it again changes nothing. With a limit of 1000 and 2000 bytes of
  // ASCII, each half is 436 bytes and the marker reports 1128 left out.
  const size_t half = limit / 2 - 64;
  size_t head = detail::utf8_cut_at(text, half);
  // The loop below steps forward over UTF-8 continuation bytes, so the tail begins with a whole
  // character and may be a little shorter than `half`.
  size_t tail_start = text.size() - half;
  while (tail_start < text.size() && (static_cast<unsigned char>(text[tail_start]) & 0xC0) == 0x80) ++tail_start;
  // Counted from the actual cut points, so bytes dropped to reach a character boundary are
  // included.
  std::string marker = fmt::format("\n… [{} bytes of output left out] …\n", tail_start - head);
  std::string out;
  out.reserve(head + marker.size() + (text.size() - tail_start));
  out.append(text, 0, head);
  out += marker;
  out.append(text, tail_start, std::string::npos);
  return out;
}

// Creates the folder on every call. Even loading the store goes through here and leaves the folder
// behind.
SystemPath _get_testing_dir(const fs::path& project_dir) {
  SystemPath dir = SystemPath::data(project_dir, "testing");
  system_files::create_directories(dir);
  return dir;
}

SystemPath test_runs_file(const fs::path& project_dir) { return _get_testing_dir(project_dir).child("test-runs.json"); }

ojson _load_test_runs(const fs::path& project_dir) {
  const SystemPath file = test_runs_file(project_dir);
  auto runs = read_store_runs(file);
  // Loading leaves a damaged file where it is; only a save moves it aside.
  if (!runs) throw TestRunStoreError("test-runs.json is damaged: " + file.display());
  ojson store = ojson::object();
  store["runs"] = std::move(*runs);
  return store;
}

// The order matters: failed-tests file, then store, then pruning. If the store cannot be written,
// the exception leaves before anything is pruned, so the runs still in the old store keep their
// files.
void _save_test_run(const fs::path& project_dir, const ojson& run, const FailedTestIds* failed_ids) {
  const SystemPath file = test_runs_file(project_dir);
  // Held until the function returns. Without it two savers could read the same list and the later
  // write would drop the other's run.
  auto lock = system_files::lock(file, kTestStoreLockWait);
  // Without its file a rerun takes the run's own list (and the whole suite when that is short).
  if (failed_ids && run.is_object()) {
    try {
      write_failed_ids(project_dir, text_field(run, "id"), *failed_ids);
    } catch (const std::exception& e) {
      // Only a warning: the run itself is worth storing even when its list of failures is not.
      test_reporter_log()->warn("失败测试列表未能保存: {}", e.what());
    }
  }
  auto runs = read_store_runs(file);
  if (!runs) {
    // Must come before the write below, which would otherwise replace the damaged file and lose
    // its content.
    const SystemPath aside = system_files::set_damaged_aside(file);
    test_reporter_log()->warn("test-runs.json 已损坏，已移至 {}，新建测试运行记录", aside.display());
    runs = ojson::array();
  }
  // The caller's record stays uncapped, so a report made from it afterwards sees it unchanged.
  ojson capped = run;
  if (capped.is_object()) {
    if (auto output = capped.find("output"); output != capped.end() && output->is_string() &&
                                             output->get_ref<const std::string&>().size() > TEST_RUN_MAX_OUTPUT_BYTES)
      *output = cap_test_output(output->get<std::string>());
  }
  // The new run goes first and the older ones follow in their order, so the oldest fall off the
  // end. Ids are not compared: saving the same run twice stores it twice.
  ojson kept = ojson::array();
  kept.push_back(std::move(capped));
  for (auto& old : *runs) {
    // The new run is already counted, so at most 49 of the old ones stay when 50 are kept.
    if (kept.size() >= TEST_RUNS_KEPT) break;
    kept.push_back(std::move(old));
  }
  ojson store = ojson::object();
  store["runs"] = std::move(kept);
  system_files::write_json(file, store, 2);
  // Works from the list just written, which includes the new run, so the failed-tests file written
  // above survives.
  prune_failed_ids(project_dir, store["runs"]);
}

std::optional<FailedTestIds> load_failed_test_ids(const fs::path& project_dir, std::string_view run_id) {
  if (run_id.empty()) return std::nullopt;
  bool truncated = false;
  std::optional<std::string> text;
  try {
    // Reads at most four times the byte bound of a list, which is 1 MiB.
    text = system_files::read_prefix(failed_ids_dir(project_dir).child(report_file_name(run_id, "json")),
                                     4 * TEST_FAILED_IDS_MAX_BYTES, &truncated);
  } catch (const ProjectFolderOutsideError&) {
    return std::nullopt;  // never read through a link out of the project
  }
  // A cut-off list must not pass for a full one, so it counts as no list at all.
  if (!text || truncated) return std::nullopt;
  auto file = parse_ordered_json(*text);
  // Two ids may give one file name: the file says whose it is.
  if (!file || !file->is_object() || text_field(*file, "run_id") != run_id) return std::nullopt;
  FailedTestIds ids;
  auto complete = file->find("complete");
  // Only a boolean true counts; a missing or mistyped flag makes the list incomplete, so failures
  // are not overlooked.
  ids.complete = complete != file->end() && complete->is_boolean() && complete->get<bool>();
  for (const auto& t : json_array_at(*file, "tests")) {
    // Exactly 2000 entries can still be complete. The 2001st is not added but clears the flag.
    if (ids.tests.size() >= TEST_FAILED_IDS_MAX) {
      ids.complete = false;
      break;
    }
    ids.tests.push_back({text_field(t, "name"), text_field(t, "file"), text_field(t, "project")});
  }
  return ids;
}

// Saving, checking and reporting are independent: a failure in one is logged and the next still
// runs, so a report can exist for a run that was not stored.
ojson persist_test_run_and_report(const fs::path& project_dir, const ojson& run, const std::string& format) {
  try {
    // Passes no failed-test list, so this path writes no failed-tests file for the run.
    _save_test_run(project_dir, run);
  } catch (const std::exception& e) {
    test_reporter_log()->error("保存测试运行记录失败: {}", e.what());
  }
  try {
    TestReportCheckResult check = test_report_contract()->validate(run);
    // Errors matter only when the contract was really checked, and even then they change neither
    // the stored record nor the report.
    if (check.checked && !check.errors.empty()) {
      std::string joined;
      for (const auto& message : check.errors) joined += (joined.empty() ? "" : "; ") + message;
      test_reporter_log()->warn("test_run 契约验证失败: {}", joined);
    }
  } catch (const std::exception& e) {
    test_reporter_log()->debug("test_run 契约验证异常: {}", e.what());
  }
  ojson out = ojson::object();
  auto path = auto_generate_report(project_dir, run, format);
  out["report_path"] = path ? ojson(path->string()) : ojson(nullptr);
  return out;
}

std::optional<fs::path> auto_generate_report(const fs::path& project_dir, const ojson& run, const std::string& format) {
  try {
    // The match is exact: every other value, "HTML" included, gives Markdown with the extension
    // "md".
    const bool html = format == "html";
    std::string content = html ? generate_html_report(run) : generate_markdown_report(run);
    fs::path path = save_report(project_dir, record_text(run, "id"), content, html ? "html" : "md");
    test_reporter_log()->info("自动生成测试报告: {}", path.string());
    return path;
  } catch (const std::exception& e) {
    test_reporter_log()->error("自动生成测试报告失败: {}", e.what());
    return std::nullopt;
  }
}

// Builds the text top to bottom and writes nothing to disk. A result section appears when tests
// are listed or merely counted, so failures that were all left out of the list still show.
std::string generate_markdown_report(const ojson& run) {
  ReportFigures f = report_figures(run);
  std::string md;
  // Called without text it adds an empty line, which Markdown needs around headings and tables.
  auto line = [&md](std::string_view text = {}) {
    md += text;
    md += '\n';
  };
  line("# 测试报告");
  line();
  // This is the run's own timestamp; the moment of rendering appears only in the last line.
  line("**生成时间**: " + report_time(run));
  line("**测试框架**: " + record_text(run, "framework"));
  line("**测试目标**: " + record_text(run, "target"));
  line();
  line("## 📊 测试概览");
  line();
  line("| 指标 | 数值 |");
  line("|------|------|");
  line(fmt::format("| 总用例数 | {} |", f.total));
  line(fmt::format("| ✅ 通过 | {} ({:.1f}%) |", f.passed, f.rate));
  line(fmt::format("| ❌ 失败 | {} |", f.failed));
  line(fmt::format("| ⏭️ 跳过 | {} |", f.skipped));
  line(fmt::format("| ⏱️ 执行时间 | {:.2f}s |", f.duration));
  if (f.omitted > 0) line(fmt::format("| 📋 未列出 | {} |", f.omitted));
  line();
  // Only a JSON true matches; the number 1 or the text "true" does not.
  if (auto it = run.find("no_tests_collected"); it != run.end() && *it == true) {
    line("⚠️ 本次运行未收集到任何测试。");
    line();
  }
  if (!f.failed_tests.empty() || f.failed > 0) {
    line();
    line("## ❌ 失败用例详情");
    line();
    line(fmt::format("共 {} 个用例失败：{}", reporter_section_count(f.failed, f.failed_tests.size()),
                     reporter_listed_note(f.failed, f.failed_tests.size())));
    line();
    int n = 0;
    for (const ojson* t : f.failed_tests) {
      line();
      line(fmt::format("### {}. {}", ++n, text_field(*t, "name")));
      line();
      line("**文件**: `" + text_field(*t, "file") + "`");
      line("**错误**: " + (t->contains("error") ? text_field(*t, "error") : std::string("未知错误")));
      line();
    }
  }
  if (!f.passed_tests.empty() || f.passed > 0) {
    line();
    line("## ✅ 通过用例");
    line();
    line(fmt::format("共 {} 个用例通过。{}", reporter_section_count(f.passed, f.passed_tests.size()),
                     reporter_listed_note(f.passed, f.passed_tests.size())));
    line();
    line("<details>");
    line("<summary>点击查看详情</summary>");
    // The blank line ends the raw HTML block, so the list that follows is rendered as Markdown
    // inside the fold.
    line();
    for (const ojson* t : f.passed_tests) line("- `" + text_field(*t, "name") + "`");
    line();
    line("</details>");
  }
  if (!f.skipped_tests.empty() || f.skipped > 0) {
    line();
    line("## ⏭️ 跳过用例");
    line();
    line(fmt::format("共 {} 个用例被跳过。{}", reporter_section_count(f.skipped, f.skipped_tests.size()),
                     reporter_listed_note(f.skipped, f.skipped_tests.size())));
    line();
    for (const ojson* t : f.skipped_tests) line("- `" + text_field(*t, "name") + "`");
  }
  line();
  line("---");
  line();
  line("*报告生成于 " + format_local(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + "*");
  return md;
}

// Text taken from the record goes through html_escape before it is joined in, and any field added
// here needs the same. Numbers are formatted directly, and the notes contain only fixed words and
// counts.
std::string generate_html_report(const ojson& run) {
  ReportFigures f = report_figures(run);
  const std::string id = html_escape(record_text(run, "id"));
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  h += "<title>测试报告 - " + id + "</title>\n";
  // Appended as it is rather than through fmt::format, which would read the braces of the style
  // rules as placeholders. The styles are inline, so the page needs no other file.
  h += R"(<style>
* { box-sizing: border-box; }
body { margin: 0; padding: 2rem; background: #0f172a; color: #e2e8f0;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.container { max-width: 1200px; margin: 0 auto; }
h1 { color: #f1f5f9; }
.meta { color: #94a3b8; margin-bottom: 2rem; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 1rem; margin-bottom: 2rem; }
.card { background: #1e293b; border: 1px solid #334155; border-radius: 8px; padding: 1.5rem; }
.card-title { color: #cbd5e1; font-size: 0.875rem; }
.card-value { font-size: 2rem; font-weight: bold; }
.passed { color: #10b981; }
.failed { color: #ef4444; }
.skipped { color: #94a3b8; }
.progress { height: 8px; background: #334155; border-radius: 4px; overflow: hidden; margin-top: 0.5rem; }
.progress-fill { height: 100%; background: linear-gradient(to right, #10b981, #059669); transition: width 0.3s; }
.test-item { background: #1e293b; border: 1px solid #334155; border-radius: 8px; padding: 1rem; margin-bottom: 1rem; }
.test-item.failed-item { border-color: #ef4444; background: #1e1b1b; }
.test-file { color: #94a3b8; font-size: 0.875rem; }
.error-box { background: #2d1a1a; border-left: 3px solid #ef4444; color: #fca5a5; font-family: monospace;
  font-size: 0.875rem; padding: 0.75rem; margin-top: 0.5rem; white-space: pre-wrap; word-break: break-word; }
summary { cursor: pointer; padding: 1rem; background: #1e293b; border-radius: 8px; margin-bottom: 1rem; }
</style>
</head>
<body>
<div class="container">
<h1>🧪 测试报告</h1>
)";
  h += "<div class=\"meta\"><div>生成时间: " + html_escape(report_time(run)) + "</div><div>测试框架: " +
       html_escape(record_text(run, "framework")) + " | 测试目标: " + html_escape(record_text(run, "target")) +
       "</div></div>\n";
  h += "<div class=\"grid\">\n";
  h += fmt::format("<div class=\"card\"><div class=\"card-title\">总用例数</div><div class=\"card-value\">{}</div></div>\n",
                   f.total);
  // The pass rate doubles as the width of the bar: 45 of 60 passed fills 75.0% of it.
  h += fmt::format(
      "<div class=\"card\"><div class=\"card-title\">✅ 通过</div><div class=\"card-value passed\">{}</div>"
      "<div class=\"progress\"><div class=\"progress-fill\" style=\"width: {:.1f}%\"></div></div></div>\n",
      f.passed, f.rate);
  h += fmt::format(
      "<div class=\"card\"><div class=\"card-title\">❌ 失败</div><div class=\"card-value failed\">{}</div></div>\n",
      f.failed);
  h += fmt::format(
      "<div class=\"card\"><div class=\"card-title\">⏱️ 执行时间</div><div class=\"card-value\">{:.2f}s</div></div>\n",
      f.duration);
  h += "</div>\n";
  if (!f.failed_tests.empty() || f.failed > 0) {
    h += fmt::format("<h2 class=\"failed\">❌ 失败用例 ({})</h2>\n", reporter_section_count(f.failed, f.failed_tests.size()));
    if (auto note = reporter_listed_note(f.failed, f.failed_tests.size()); !note.empty()) h += "<p class=\"meta\">" + note + "</p>\n";
    for (const ojson* t : f.failed_tests)
      h += "<div class=\"test-item failed-item\"><div>" + html_escape(text_field(*t, "name")) +
           "</div><div class=\"test-file\">" + html_escape(text_field(*t, "file")) + "</div><div class=\"error-box\">" +
           html_escape(t->contains("error") ? text_field(*t, "error") : std::string("未知错误")) + "</div></div>\n";
  }
  if (!f.passed_tests.empty() || f.passed > 0) {
    h += fmt::format("<h2 class=\"passed\">✅ 通过用例 ({})</h2>\n", reporter_section_count(f.passed, f.passed_tests.size()));
    if (auto note = reporter_listed_note(f.passed, f.passed_tests.size()); !note.empty()) h += "<p class=\"meta\">" + note + "</p>\n";
    h += "<details>\n<summary>点击查看详情</summary>\n";
    for (const ojson* t : f.passed_tests)
      h += "<div class=\"test-item\"><div>" + html_escape(text_field(*t, "name")) + "</div><div class=\"test-file\">" +
           html_escape(text_field(*t, "file")) + "</div></div>\n";
    h += "</details>\n";
  }
  h += "</div>\n</body>\n</html>\n";
  return h;
}

// Works byte by byte, so a non-ASCII character becomes several underscores. Different ids can
// share a name: "a b" and "a_b" both give "a_b.json", which is why readers of such a file check
// the id stored in it.
std::string report_file_name(std::string_view run_id, std::string_view extension) {
  std::string name;
  for (char c : std::string(run_id) + "." + std::string(extension)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    name += ok ? c : '_';
  }
  // The dot before the extension means `name` has at least one character, so front() is valid.
  // Refusing a leading dot rules out hidden files and names starting with "..".
  if (run_id.empty() || name.front() == '.') throw std::invalid_argument("invalid report name: " + std::string(run_id));
  return name;
}

fs::path save_report(const fs::path& project_dir, std::string_view run_id, std::string_view content,
                     std::string_view extension) {
  // A plain name (child() refuses anything else), written only below the checked folders.
  const SystemPath file = _get_testing_dir(project_dir).child("reports").child(report_file_name(run_id, extension));
  // The extension is part of the name, so a run can have a Markdown and an HTML report side by
  // side; saving the same kind again replaces it.
  system_files::write(file, content);
  return file.display();
}

}  // namespace quorvanel
