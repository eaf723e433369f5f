// backend/issues/test_reporter.h: the record of one test run (TestRun), the project's store of
// the latest runs and the report written for each run.
//
// Every test run of a user's project, whoever started it (the testing socket, the rerun
// route, a coding session, the stage gate), is one JSON object:
//   {id, timestamp, framework, target, summary {total, passed, failed, skipped, duration},
//    tests [{name, status, file, duration?, error?, display_name?}], output, ...extra fields}
// The store is `.kelvory/testing/test-runs.json` of the project ({"runs": [...]}, newest
// first, at most 50); reports are `.kelvory/testing/reports/<run id>.md|.html|.json`.
//
// Beside the store, `.kelvory/testing/failed-tests/<run id>.json` holds every failed test of a
// console run (name and file, up to TEST_FAILED_IDS_MAX of them within TEST_FAILED_IDS_MAX_BYTES,
// or a note that more failed), apart from the record's test list, whose budget lists only a
// part of a long run: the rerun runs the failures from there. Files of runs the store no longer
// holds are removed with each save.
//
// Bounds: a run keeps at most TEST_RUN_MAX_OUTPUT_BYTES of output (its head and tail around a
// marker), so the 50 runs of a store stay within what the testing chat reads. A store that does
// not load is set aside once ("test-runs.json.broken-<stamp>") and a new one started: recording
// never stops because an old file was damaged.
//
// Threads: build_standard_test_run, make_test_run_id, the report renderers and
// cap_test_output from any thread; everything that touches files from any thread but the event
// loop. Saves to one store are serialised by the store's lock (one per file, across threads and
// processes) from the read through the atomic replace.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

inline constexpr size_t TEST_RUNS_KEPT = 50;
inline constexpr size_t TEST_RUN_MAX_OUTPUT_BYTES = 512 * 1024;
// The failed tests of one run named for a rerun, at most; past either bound the list only says
// that more failed (a rerun then runs the whole suite).
inline constexpr size_t TEST_FAILED_IDS_MAX = 2000;
inline constexpr size_t TEST_FAILED_IDS_MAX_BYTES = 256 * 1024;

// One failed test as its tool takes it back: the name (pytest node id, vitest or jest full
// name) and its file.
struct FailedTestId {
  std::string name, file;
  // The project of a vitest or jest set-up of several that ran it ("" for none): `name` then
  // starts with it and " > ".
  std::string project;
};
// Every failed test of a run, when `complete`; otherwise more failed than the list holds.
struct FailedTestIds {
  std::vector<FailedTestId> tests;
  bool complete = true;
};

// The store file exists but does not hold a store ({"runs": [...]}); nothing was changed.
class TestRunStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StandardTestRunArgs {
  std::string run_id;
  std::string framework;
  std::string target;
  // Raw test objects: name, status, file, duration, error, display_name (all optional).
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  std::optional<std::string> timestamp;
  // The run's duration in seconds; none: the sum of the tests' durations.
  std::optional<double> duration;
  std::string output;
  // Fields written onto the record last (source, feature_id, attempt_count, milestone, ...).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// The TestRun of the given parts; writes nothing. Status "passed" and "failed" count as such,
// any other (kept as given) as skipped.
nlohmann::ordered_json build_standard_test_run(const StandardTestRunArgs& args);

// `prefix` + local time "%Y%m%d_%H%M%S" + "_" + milliseconds (3 digits) + "_" + 4 random hex
// digits: two runs in the same second never share an id (nor a report file).
std::string make_test_run_id(std::string_view prefix = "run_");

// The output of a run within TEST_RUN_MAX_OUTPUT_BYTES: longer text keeps its head and tail
// (each cut at a character boundary) around a line that says how many bytes were left out.
std::string cap_test_output(std::string text, size_t limit = TEST_RUN_MAX_OUTPUT_BYTES);

// `.kelvory/testing` of the project, created with its parents.
SystemPath _get_testing_dir(const std::filesystem::path& project_dir);
SystemPath test_runs_file(const std::filesystem::path& project_dir);

// The store; {"runs": []} when the file does not exist. Throws TestRunStoreError for a file
// that holds no store (readers never change the file).
nlohmann::ordered_json _load_test_runs(const std::filesystem::path& project_dir);

// Puts the run first (its output capped), keeps 50, replaces the file atomically, all under
// the store's lock. A damaged store is set aside with a warning and a new one started. Other
// failures (the lock, the disk) reach the caller.
// With `failed_ids`, the run's failed-tests file is written first, under the same lock.
void _save_test_run(const std::filesystem::path& project_dir, const nlohmann::ordered_json& run,
                    const FailedTestIds* failed_ids = nullptr);

// The failed-tests file of the run; nullopt when the run has none (it was stored without, or is
// no longer in the store) or it cannot be read.
std::optional<FailedTestIds> load_failed_test_ids(const std::filesystem::path& project_dir, std::string_view run_id);

// Stores the run, checks it with the test report contract (the result is only logged) and
// writes its report ("html", else Markdown). {"report_path": path text or null}; never throws.
nlohmann::ordered_json persist_test_run_and_report(const std::filesystem::path& project_dir,
                                                   const nlohmann::ordered_json& run,
                                                   const std::string& format = "markdown");

// Renders and saves the run's report; its path, or nullopt (logged) on any failure.
std::optional<std::filesystem::path> auto_generate_report(const std::filesystem::path& project_dir,
                                                          const nlohmann::ordered_json& run,
                                                          const std::string& format = "markdown");

// The report texts. Throw (std::exception) for a record missing a field they show, or whose
// timestamp is not an ISO 8601 date and time.
std::string generate_markdown_report(const nlohmann::ordered_json& run);
std::string generate_html_report(const nlohmann::ordered_json& run);

// The file name of a report: characters outside [A-Za-z0-9._-] become "_"; an empty name or
// one starting with "." is refused (std::invalid_argument).
std::string report_file_name(std::string_view run_id, std::string_view extension);

// Writes reports/<run id>.<extension> (replacing an earlier one) and returns its full path;
// the path is checked to stay inside the reports folder.
std::filesystem::path save_report(const std::filesystem::path& project_dir, std::string_view run_id,
                                  std::string_view content, std::string_view extension);

}  // namespace quorvanel
