// backend/issues/testing_helpers.h: which test tool a project runs, and what its console
// output says.
//
// _detect_test_framework picks the tool from the project's marker files and a target;
// TestOutputParser counts a tool's console output line by line (the fallback when the tool
// left no machine-readable report, test_tool_reports.h), so that a run of any length is
// counted exactly while only a bounded part of its text and test list is kept;
// TestOutputCollector keeps that part of the text (TEST_RUN_MAX_OUTPUT_BYTES, head and tail).
// apply_exit_status makes the exit of the tool count: a run that exited non-zero, was killed
// or timed out is never reported as passed.
//
// Threads: _detect_test_framework, playwright_root_dir and pytest_interpreter any thread but
// the event loop (they read package.json or the config, look the interpreter up on the
// enriched PATH);
// the rest any thread, one thread at a time per object.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/issues/test_reporter.h"

namespace quorvanel {

// Output lines are cut here (the rest of a longer line is dropped).
inline constexpr size_t TEST_OUTPUT_MAX_LINE_BYTES = 64 * 1024;
// Test entries kept per run, in bytes of their texts, one share per status: failed ones have
// the largest (the ones a reader needs), skipped ones their own so that passes never crowd
// them out; entries past a share are counted but not listed (`tests_omitted`).
inline constexpr size_t TEST_ITEMS_FAILED_BUDGET = 48 * 1024;
inline constexpr size_t TEST_ITEMS_OTHER_BUDGET = 16 * 1024;
inline constexpr size_t TEST_ITEMS_SKIPPED_BUDGET = 8 * 1024;
// The failures' error texts have a share of their own: past it a failure is still listed, with
// the log's pointer ("查看详细日志") for its error.
inline constexpr size_t TEST_ITEMS_ERRORS_BUDGET = 32 * 1024;
// Names and files of parsed entries are cut to this many bytes, errors to 500 characters.
inline constexpr size_t TEST_ITEM_MAX_TEXT_BYTES = 1024;
// A failed test whose name or file is longer than this cannot be named for a rerun.
inline constexpr size_t TEST_FAILED_ID_MAX_BYTES = 8 * 1024;

struct TestFrameworkInfo {
  std::string framework;              // "pytest", "vitest", "playwright" or "npm-test"
  std::vector<std::string> command;   // run without a shell
  std::string command_str;            // the command joined by blanks
  std::string type;                   // "backend", "unit", "e2e" or "frontend"
  std::optional<std::filesystem::path> cwd;  // the frontend folder for npm; none: the project
  // The tool that runs the tests in the end: "pytest", or what the npm script runs ("vitest",
  // "jest", "node", "playwright"); empty when the script runs something else.
  std::string tool;
  // The npm script's command line as package.json gives it ("" for pytest): the options the
  // project gives its tool itself, read before any of ours are added.
  std::string script;
};

// Target "all", "backend", "frontend", "unit" or "e2e"; nullopt when nothing fits. pytest runs
// with the interpreter found on the children's PATH ("python3", else "python"); an npm script
// gets the arguments its tool accepts ("--run" for vitest only).
std::optional<TestFrameworkInfo> _detect_test_framework(const std::filesystem::path& project_dir,
                                                        const std::string& target);

// What the last command of an npm script runs: "vitest", "jest", "node" (node --test),
// "playwright" (playwright test) or "".
std::string script_test_tool(std::string_view script);
// The words of an npm script's last command (the one the arguments npm appends reach), quotes
// removed.
std::vector<std::string> script_command_words(std::string_view script);

// Playwright's root folder as its config file in `cwd` names it (the top-level `testDir`, a
// string), relative to `cwd`: "e2e"; "" when it is `cwd` itself, or the config names none
// that can be read this way.
std::string playwright_root_dir(const std::filesystem::path& cwd);

// The Python interpreter for pytest: "python3" when the enriched PATH has it, else "python"
// when it has that, else "python3" (whose start then fails with a clear message).
std::string pytest_interpreter();

struct ParsedTestOutput {
  int64_t total = 0, passed = 0, failed = 0, skipped = 0;
  double duration = 0.0;
  // {name, status, file[, error][, display_name][, duration]} entries, within the budgets above.
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  // Entries counted but not kept in `tests`.
  int64_t tests_omitted = 0;
  // Every failed test's name and file (apart from `tests`), within the bounds of
  // TEST_FAILED_IDS_MAX and TEST_FAILED_IDS_MAX_BYTES; a name longer than
  // TEST_FAILED_ID_MAX_BYTES cannot be named and leaves the list incomplete too.
  FailedTestIds failed_ids;
};

// The entries of one run as they come: each counted by its status ("passed", "failed",
// anything else as skipped) and kept while its status's share has room.
class TestEntryList {
 public:
  struct Entry {
    std::string name, status, file, error, display_name;
    std::optional<double> duration;
    // The project of a set-up of several that ran it: the entry is named "<project> > <name>".
    std::string project;
  };
  void add(Entry entry);
  // Gives the kept failed entry named `name` that has no message of its own the message
  // `error` (within the errors' share); false when there is none such.
  bool set_error(std::string_view name, std::string_view error);
  // The counts and the kept entries (duration 0.0, total = the sum of the counts).
  ParsedTestOutput result() const;
  int64_t added() const { return parsed_.passed + parsed_.failed + parsed_.skipped; }

 private:
  ParsedTestOutput parsed_;
  size_t failed_bytes_ = 0, passed_bytes_ = 0, skipped_bytes_ = 0, error_bytes_ = 0, failed_id_bytes_ = 0;
  // The kept failures without a message of their own, by name: their places in the list.
  std::map<std::string, std::deque<size_t>> awaiting_message_;
};

// Where the tool ran, for the paths its console output names.
struct TestOutputContext {
  // The tool's working folder: absolute paths below it are named relative to it.
  std::filesystem::path cwd;
  // Playwright's root folder relative to `cwd` ("e2e"; empty: `cwd` itself): its JSON report
  // names a test by its file relative to that folder, its console relative to `cwd`.
  std::string playwright_root;
};

// Counts a tool's console output one line at a time (lines without their "\n", colour codes
// removed by clean_test_line). pytest: the verbose lines in either order, every outcome word
// (ERROR as failed, XFAIL as skipped, XPASS as passed), a status word on a later line (-s),
// the short summary's node ids when no verbose line came (-q), the failures' messages (the
// "E" lines of their tracebacks, else the short summary's text), and the closing summary in
// any order of its parts for the counts and the duration. Any other framework: the closing
// lines of vitest, jest, node --test (spec and TAP) and Playwright, and the tests they name:
// every test of node's TAP (nested subtests with their parents' names, the message of a
// failure), the failed ones of the others; Playwright's named as its JSON report names them.
// The tests counted but not listed are `tests_omitted`. Never throws.
class TestOutputParser {
 public:
  explicit TestOutputParser(std::string framework, TestOutputContext context = {});
  void feed_line(std::string_view line);
  ParsedTestOutput result() const;
  // The title paths of the describe() blocks node's TAP named (bounded), in order.
  const std::vector<std::vector<std::string>>& tap_suites() const { return tap_suites_; }

 private:
  void feed_pytest(std::string_view line);
  void feed_js(std::string_view line);
  // node's TAP; true when the line was one of it
  bool feed_tap(std::string_view line);
  void finish_tap_point();
  std::string take_failure_message(const std::string& node);

  std::string framework_;
  TestOutputContext context_;
  TestEntryList entries_;
  // pytest
  bool verbose_seen_ = false, in_short_summary_ = false;
  // The "E" lines of each traceback of the failures section, by its heading, in order (bounded).
  std::string failure_heading_;
  bool in_failures_ = false, failure_open_ = false;
  std::map<std::string, std::deque<std::string>> failure_messages_;
  size_t failure_messages_count_ = 0, failure_message_bytes_ = 0;
  std::optional<std::string> pending_node_;  // a node id whose status word has not come yet
  std::optional<std::array<int64_t, 3>> pytest_summary_;  // passed, failed, skipped
  double pytest_duration_ = 0.0;
  // JS tools: the last closing counts of each (passed, failed, skipped), and its seconds
  std::map<std::string, std::array<int64_t, 3>> js_summaries_;
  std::map<std::string, double> js_durations_;
  std::string js_file_;          // the file of the failures that follow (jest "FAIL <file>")
  bool pw_seen_ = false;          // Playwright said how many tests it runs
  bool pw_failed_block_ = false;  // inside Playwright's list of failed tests
  bool node_failing_block_ = false;  // inside node's "failing tests" list
  bool jest_summary_block_ = false;  // inside jest's repeated list of the failures
  std::array<int64_t, 3> node_counts_{};
  // node's TAP: the names of the open subtests by depth, the test point whose YAML block may
  // follow
  bool tap_seen_ = false;
  std::vector<std::string> tap_subtests_;
  struct TapPoint {
    std::vector<std::string> titles;
    std::string status;
    size_t indent = 0;
    bool in_yaml = false, suite = false, has_children = false, file_wrapper = false;
    std::string location, error, error_name;
    std::optional<size_t> block_indent;  // the lines of a "|-" block scalar under "error:"
  };
  std::optional<TapPoint> tap_point_;
  std::vector<bool> tap_children_;  // per depth: whether a test point came below the open subtest
  std::string tap_file_;  // node 18: the file whose wrapper subtest is open
  std::vector<std::vector<std::string>> tap_suites_;
};

// The whole output at once (split at "\n", each line cleaned).
ParsedTestOutput _parse_test_output(std::string_view output, std::string_view framework);

// The text of a run's output within a byte limit: every line until the head is full, then the
// newest lines up to the same amount, with a marker between saying how much was left out.
class TestOutputCollector {
 public:
  explicit TestOutputCollector(size_t limit_bytes);
  void add_line(std::string_view line);
  std::string text() const;
  uint64_t total_bytes() const { return total_bytes_; }
  uint64_t lines() const { return lines_; }

 private:
  size_t head_limit_, tail_limit_;
  std::string head_;
  std::deque<std::string> tail_;
  size_t tail_bytes_ = 0;
  uint64_t dropped_bytes_ = 0, dropped_lines_ = 0;
  uint64_t total_bytes_ = 0, lines_ = 0;
};

// A line cut to TEST_OUTPUT_MAX_LINE_BYTES at a character boundary, terminal escape sequences
// (colours, cursor moves) and a trailing carriage-return redraw removed, trailing white space
// removed.
std::string clean_test_line(std::string_view line);
// The text without terminal escape sequences (CSI, OSC and two-byte ones); other control
// characters but tab, line feed and carriage return removed too.
std::string strip_terminal_codes(std::string_view text);

// How the tool ended.
struct TestToolExit {
  std::optional<int> exit_code;  // the exit status; none when a signal ended it
  std::optional<int> signal;
  bool timed_out = false;
  double timeout_seconds = 0.0;
};

// Writes `exit_code` (the status, or minus the signal) onto the run and, when the tool exited
// non-zero, was ended by a signal or timed out while no failed entry says so, adds one failed
// entry ("<tool> exited with <n>", "<tool> was ended by signal <n>", "<tool> timed out after
// <s>s") and counts it in the summary.
void apply_exit_status(nlohmann::ordered_json& run, const std::string& tool, const TestToolExit& exit);

}  // namespace quorvanel
