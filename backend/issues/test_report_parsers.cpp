/*
 * Turns the JSON output of two test tools into one common report shape, and adds readable titles
 * to finished runs. Both parsers build their test entries first, then fill the counts of a report
 * made by empty_report, preferring the tool's own totals where present. Helpers signal bad fields
 * by throwing, and each parser's catch block logs the reason and returns the empty report, so
 * partly collected tests are dropped. The docstring and title functions work separately on a raw
 * pytest report and on an already built run.
 */
#include "backend/issues/test_report_parsers.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

#include "backend/issues/detail/test_run_text.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger report_parsers_log{"test_report_parsers"};

// Stops at the lead byte of the first character beyond the limit, so a multi-byte character is
// never split. For "aéb" and a limit of 2 the loop breaks at byte 3 and returns "aé"; shorter text
// comes back whole.
std::string parsers_cut(const std::string& text, size_t chars) {
  // Characters, not bytes: step over UTF-8 continuation bytes.
  size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == chars) break;
      ++count;
    }
  }
  return text.substr(0, i);
}

// Counts the same way as parsers_cut, so a length check against 500 agrees with what the cut would
// remove.
size_t parsers_length(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

ojson empty_report() {
  ojson summary = ojson::object();
  summary["total"] = 0;
  summary["passed"] = 0;
  summary["failed"] = 0;
  summary["skipped"] = 0;
  summary["duration"] = 0.0;
  ojson out = ojson::object();
  out["summary"] = std::move(summary);
  out["tests"] = ojson::array();
  return out;
}

// Playwright's durations are milliseconds; anything that is no number counts as 0.
double playwright_seconds(const ojson& value) {
  if (!value.is_number()) return 0.0;
  double ms = value.get<double>();
  if (!std::isfinite(ms)) return 0.0;
  return detail::round_to(ms / 1000.0, 3);
}

// Objects give message, value and stack joined by newlines, with blank parts left out. Since the
// 500-character cut applies to the joined text, a long stack is shortened before the message is.
// Other values are taken as a string or as their JSON text.
std::string result_error(const ojson& error) {
  if (error.is_null()) return "";
  if (error.is_object()) {
    std::string joined;
    for (const char* key : {"message", "value", "stack"}) {
      std::string part = trim(compact_text_at(error, key));
      if (!part.empty()) joined += (joined.empty() ? "" : "\n") + part;
    }
    return parsers_cut(joined, 500);
  }
  std::string text = error.is_string() ? error.get<std::string>() : error.dump();
  return parsers_cut(text, 500);
}

bool is_failure_status(const std::string& status) {
  return status == "failed" || status == "timedOut" || status == "interrupted";
}

// A missing or null count is 0, while a value of the wrong kind throws and makes the calling
// parser return its empty report.
int64_t stat_count(const ojson& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::invalid_argument(std::string("stats.") + key + " is not a number");
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Converting a double outside the int64_t range is undefined, hence the bound before the cast.
    // The negated comparison also rejects NaN, for which a plain "greater or equal" test would be
    // false.
    if (!(std::fabs(d) < 9.0e18)) throw std::invalid_argument(std::string("stats.") + key + " is too large");
    return static_cast<int64_t>(d);
  }
  // JSON integers above INT64_MAX are held as unsigned and would turn negative if read as int64_t.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    throw std::invalid_argument(std::string("stats.") + key + " is too large");
  return it->get<int64_t>();
}

}  // namespace

ojson parse_playwright_json_report(std::string_view output, const std::string& default_file) {
  auto report = parse_ordered_json(output);
  if (!report || !report->is_object()) {
    report_parsers_log()->warn("解析 Playwright JSON 报告失败: {}", "not a JSON object");
    return empty_report();
  }
  try {
    ojson tests = ojson::array();
    // Declared as a std::function before it is assigned so that the lambda can call itself for
    // nested suites.
    std::function<void(const ojson&, const std::vector<std::string>&, const std::string&)> walk;
    walk = [&](const ojson& suite, const std::vector<std::string>& parents, const std::string& inherited) {
      if (!suite.is_object()) return;
      // A copy per suite keeps sibling suites from seeing each other's titles.
      std::vector<std::string> titles = parents;
      std::string title = trim(compact_text_at(suite, "title"));
      if (!title.empty()) titles.push_back(title);
      std::string suite_file = compact_text_at(suite, "file");
      // A suite without a file takes its parent's, and the default applies when the parent has
      // none either.
      if (suite_file.empty()) suite_file = !inherited.empty() ? inherited : default_file;
      for (const ojson& spec : json_array_at(suite, "specs")) {
        std::string spec_title = compact_text_at(spec, "title");
        if (spec_title.empty()) spec_title = "unnamed-spec";
        std::string name;
        // Titles "login.spec.ts" and "Login" with spec "works" give "login.spec.ts > Login >
        // works".
        for (const auto& t : titles) name += t + " > ";
        name += spec_title;
        std::string file = compact_text_at(spec, "file");
        if (file.empty()) file = suite_file;
        if (file.empty()) file = default_file;
        if (file.empty()) file = "playwright";
        // One entry per test and project: Playwright runs each test file once in each project.
        auto add_entry = [&](const ojson* test) {
          // Starts as passed and is lowered by the results below. A spec with no tests keeps this
          // value, with duration 0.
          std::string status = "passed";
          double duration = 0.0;
          std::vector<std::string> errors;
          std::string test_status, project;
          if (test) {
            test_status = compact_text_at(*test, "status");
            project = trim(compact_text_at(*test, "projectName"));
            const ojson& results = json_array_at(*test, "results");
            // Without results the test's own status is the one source for the outcome.
            if (results.empty()) {
              if (is_failure_status(test_status)) status = "failed";
              else if (test_status == "skipped") status = "skipped";
            }
            for (const ojson& result : results) {
              std::string result_status = compact_text_at(result, "status");
              if (result_status.empty()) result_status = !test_status.empty() ? test_status : "unknown";
              // Retries add up: runs of 1200 and 800 ms give a duration of 2.0 seconds.
              if (result.is_object() && result.contains("duration")) duration += playwright_seconds(result["duration"]);
              if (is_failure_status(result_status)) {
                status = "failed";
                if (result.is_object() && result.contains("error")) {
                  std::string e = result_error(result["error"]);
                  if (!e.empty()) errors.push_back(e);
                }
              } else if (result_status == "skipped" && status == "passed") {
                // Replaces passed alone, so a skipped result after a failed one does not hide the
                // failure.
                status = "skipped";
              }
            }
            // The test's outcome over its retries, as Playwright's exit status counts it: one
            // that passed on a retry (flaky) passed, one expected to fail that failed too.
            if (test_status == "expected" || test_status == "flaky") status = status == "skipped" ? "skipped" : "passed";
            else if (test_status == "unexpected") status = "failed";
            else if (test_status == "skipped") status = "skipped";
          }
          ojson entry = ojson::object();
          entry["name"] = project.empty() ? name : project + " > " + name;
          entry["status"] = status;
          entry["file"] = file;
          entry["duration"] = detail::round_to(duration, 3);
          // Errors are reported for a final status of failed. A flaky test whose first run failed
          // has collected an error by now, but ends as passed and carries none.
          if (!errors.empty() && status == "failed") {
            std::string joined;
            for (const auto& e : errors) joined += (joined.empty() ? "" : "\n\n") + e;
            entry["error"] = parsers_cut(joined, 500);
          }
          tests.push_back(std::move(entry));
        };
        const ojson& spec_tests = json_array_at(spec, "tests");
        if (spec_tests.empty()) add_entry(nullptr);
        for (const ojson& test : spec_tests) add_entry(&test);
      }
      // Children receive the extended titles and the resolved file, which is how both reach deeper
      // levels.
      for (const ojson& child : json_array_at(suite, "suites")) walk(child, titles, suite_file);
    };
    for (const ojson& suite : json_array_at(*report, "suites")) walk(suite, {}, "");

    ojson out = empty_report();
    ojson& summary = out["summary"];
    const ojson stats = report->contains("stats") && (*report)["stats"].is_object() ? (*report)["stats"] : ojson::object();
    // A test that passed on a retry (flaky) passed.
    int64_t passed = stat_count(stats, "expected") + stat_count(stats, "flaky"), failed = stat_count(stats, "unexpected"),
            skipped = stat_count(stats, "skipped");
    // The tool's own statistics win when they hold any count. Expected 5, flaky 1, unexpected 2
    // and skipped 1 give total 9, passed 6, failed 2, skipped 1.
    if (passed + failed + skipped > 0) {
      summary["total"] = passed + failed + skipped;
      summary["passed"] = passed;
      summary["failed"] = failed;
      summary["skipped"] = skipped;
      summary["duration"] = stats.contains("duration") ? playwright_seconds(stats["duration"]) : 0.0;
    } else {
      // With no usable statistics the counts and the duration are derived from the collected
      // entries, whose status is always passed, failed or skipped.
      int64_t p = 0, f = 0, s = 0;
      double sum = 0.0;
      for (const ojson& t : tests) {
        const std::string& st = t["status"].get_ref<const std::string&>();
        if (st == "passed") ++p;
        else if (st == "failed") ++f;
        else ++s;
        sum += t["duration"].get<double>();
      }
      summary["total"] = p + f + s;
      summary["passed"] = p;
      summary["failed"] = f;
      summary["skipped"] = s;
      summary["duration"] = detail::round_to(sum, 2);
    }
    out["tests"] = std::move(tests);
    return out;
  } catch (const std::exception& e) {
    report_parsers_log()->warn("解析 Playwright JSON 报告失败: {}", e.what());
    return empty_report();
  }
}

ojson parse_pytest_json_report(const fs::path& report_file) {
  std::error_code ec;
  if (!fs::exists(report_file, ec)) {
    report_parsers_log()->warn("pytest JSON 报告不存在: {}", report_file.string());
    return empty_report();
  }
  try {
    auto text = read_text_file(report_file);
    // Thrown rather than returned, so that unreadable and malformed files share the logging and
    // the empty result of the catch block.
    if (!text) throw std::runtime_error("unreadable: " + report_file.string());
    auto report = parse_ordered_json(*text);
    if (!report || !report->is_object()) throw std::runtime_error("not a JSON object: " + report_file.string());
    ojson tests = ojson::array();
    for (const ojson& t : json_array_at(*report, "tests")) {
      if (!t.is_object()) continue;
      std::string nodeid = compact_text_at(t, "nodeid");
      std::string outcome = compact_text_at(t, "outcome");
      // Outcomes other than these three, such as pytest's xfailed, are stored as skipped, which
      // keeps the entry's status within the three values of the common shape.
      std::string status = outcome == "passed" || outcome == "failed" || outcome == "skipped" ? outcome : "skipped";
      ojson entry = ojson::object();
      entry["name"] = nodeid;
      entry["status"] = status;
      // "tests/test_a.py::test_x" gives "tests/test_a.py". An id without "::" is kept whole,
      // because find then returns npos.
      entry["file"] = nodeid.substr(0, nodeid.find("::"));
      entry["duration"] = t.contains("duration") && t["duration"].is_number() ? detail::round_to(t["duration"].get<double>(), 3) : 0.0;
      if (status == "failed" && t.contains("call")) {
        std::string longrepr = compact_text_at(t["call"], "longrepr");
        // Shortened text ends in "...", so it can reach 503 characters; text of exactly 500 is
        // left untouched.
        if (!longrepr.empty()) entry["error"] = parsers_length(longrepr) > 500 ? parsers_cut(longrepr, 500) + "..." : longrepr;
      }
      tests.push_back(std::move(entry));
    }
    const ojson summary_in =
        report->contains("summary") && (*report)["summary"].is_object() ? (*report)["summary"] : ojson::object();
    ojson out = empty_report();
    ojson& summary = out["summary"];
    // The number of collected entries stands in when the summary has no total. The other counts
    // have no such fallback and become 0.
    summary["total"] = summary_in.contains("total") ? stat_count(summary_in, "total") : static_cast<int64_t>(tests.size());
    summary["passed"] = stat_count(summary_in, "passed");
    summary["failed"] = stat_count(summary_in, "failed");
    // Deselected tests count as skipped: 2 skipped and 3 deselected give 5.
    summary["skipped"] = stat_count(summary_in, "skipped") + stat_count(summary_in, "deselected");
    const ojson& d = report->contains("duration") ? (*report)["duration"] : ojson();
    summary["duration"] = d.is_number() ? detail::round_to(d.get<double>(), 2) : 0.0;
    out["tests"] = std::move(tests);
    return out;
  } catch (const std::exception& e) {
    report_parsers_log()->warn("解析 pytest JSON 报告失败: {}", e.what());
    return empty_report();
  }
}

ojson extract_test_docstrings(const ojson& report) {
  ojson docs = ojson::object();
  for (const ojson& collector : json_array_at(report, "collectors"))
    for (const ojson& item : json_array_at(collector, "result")) {
      std::string nodeid = compact_text_at(item, "nodeid");
      std::string doc = compact_text_at(item, "doc");
      // When a node id appears under several collectors, the last non-empty docstring stays.
      if (!nodeid.empty() && !doc.empty()) docs[nodeid] = trim(doc);
    }
  return docs;
}

// Takes the run by value and returns it, so the caller's own object changes only if it was moved
// in. Tests without a number in their name, or whose number has no named task, get no
// display_name.
ojson enrich_smoke_test_titles(ojson run, const fs::path& project_dir) {
  auto text = system_files::read(SystemPath::data(project_dir, "feature-list.json"));
  if (!text) return run;
  auto features = parse_ordered_json(*text);
  if (!features || !features->is_array()) return run;
  std::map<std::string, std::string> names;
  for (const ojson& f : *features) {
    if (!f.is_object() || !f.contains("index") || f["index"].is_null()) continue;
    std::string name = compact_text_at(f, "name");
    // Keyed by the index as text; if two tasks share an index, the later name replaces the
    // earlier.
    if (!name.empty()) names[compact_text_at(f, "index")] = name;
  }
  if (!run.is_object() || !run.contains("tests") || !run["tests"].is_array()) return run;
  static const Pattern numbered("test_(?:feature|smoke)_([0-9]+)");
  for (ojson& test : run["tests"]) {
    auto m = numbered.search(compact_text_at(test, "name"));
    if (!m) continue;
    std::string digits = (*m)[1];
    // Leading zeros are stripped because the lookup compares text: "test_smoke_007" looks up "7",
    // and "000" becomes "0". Staying with strings also means a very long number cannot overflow.
    size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    if (auto it = names.find(digits); it != names.end()) test["display_name"] = it->second;
  }
  return run;
}

}  // namespace quorvanel
