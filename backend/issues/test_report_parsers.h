// backend/issues/test_report_parsers.h: the JSON reports of test tools as TestRun parts.
//
// parse_playwright_json_report reads the standard output of the Playwright tool run with its
// JSON reporter, parse_pytest_json_report the report file of the pytest JSON plug-in; both give
// {"summary": {total, passed, failed, skipped, duration}, "tests": [TestRunItem...]} and never
// throw: a report that cannot be read or has fields of the wrong kind is logged and gives the
// empty result (zero counts, no tests), which the callers treat as "no tests reported".
// Playwright reports its durations in milliseconds; they are always divided by 1000. A
// Playwright spec gives one entry per project it ran in ("<project> > <file> > <titles>", the
// project left out when it has no name), its status the test's over its retries: one that
// passed on a retry (flaky) passed, and counts so, as Playwright's exit status counts it.
//
// Threads: parse_pytest_json_report and enrich_smoke_test_titles any thread but the event loop
// (they read files); the others any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel {

nlohmann::ordered_json parse_playwright_json_report(std::string_view output, const std::string& default_file = "");
nlohmann::ordered_json parse_pytest_json_report(const std::filesystem::path& report_file);
// Node id -> trimmed docstring of every collected item that has both.
nlohmann::ordered_json extract_test_docstrings(const nlohmann::ordered_json& report);
// Sets `display_name` of tests named test_feature_<n> or test_smoke_<n> from the task list's
// entry with that index; returns the run (unchanged when the task list cannot be read).
nlohmann::ordered_json enrich_smoke_test_titles(nlohmann::ordered_json run, const std::filesystem::path& project_dir);

}  // namespace quorvanel
