// backend/issues/testing_helpers.h: which test tool a project runs, and what its console
// output says.
//
// _detect_test_framework picks the tool from the project's marker files and a target;
// TestOutputParser counts a tool's output line by line, so that a run of any length is
// counted exactly while only a bounded part of its text and test list is kept;
// TestOutputCollector keeps that part of the text (TEST_RUN_MAX_OUTPUT_BYTES, head and tail).
// apply_exit_status makes the exit of the tool count: a run that exited non-zero, was killed
// or timed out is never reported as passed.
//
// Threads: _detect_test_framework any thread but the event loop (it reads package.json);
// the rest any thread, one thread at a time per object.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// Output lines are cut here (the rest of a longer line is dropped).
inline constexpr size_t TEST_OUTPUT_MAX_LINE_BYTES = 64 * 1024;
// Test entries kept per run, in bytes of their texts: failed ones have the larger share (the
// ones a reader needs); entries past a share are counted but not listed (`tests_omitted`).
inline constexpr size_t TEST_ITEMS_FAILED_BUDGET = 48 * 1024;
inline constexpr size_t TEST_ITEMS_OTHER_BUDGET = 16 * 1024;
// Names and files of parsed entries are cut to this many bytes.
inline constexpr size_t TEST_ITEM_MAX_TEXT_BYTES = 1024;

struct TestFrameworkInfo {
  std::string framework;              // "pytest", "vitest", "playwright" or "npm-test"
  std::vector<std::string> command;   // run without a shell
  std::string command_str;            // the command joined by blanks
  std::string type;                   // "backend", "unit", "e2e" or "frontend"
  std::optional<std::filesystem::path> cwd;  // the frontend folder for npm; none: the project
};

// Target "all", "backend", "frontend", "unit" or "e2e"; nullopt when nothing fits.
std::optional<TestFrameworkInfo> _detect_test_framework(const std::filesystem::path& project_dir,
                                                        const std::string& target);

struct ParsedTestOutput {
  int64_t total = 0, passed = 0, failed = 0, skipped = 0;
  double duration = 0.0;
  // {name, status, file[, error]} entries (pytest only), within the budgets above.
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  // Entries counted but not kept in `tests`.
  int64_t tests_omitted = 0;
};

// Counts a tool's output one line at a time (lines without their "\n"). Never throws: a
// summary whose duration is no number gives 0.0, one whose counts are too large to hold is no
// summary.
class TestOutputParser {
 public:
  explicit TestOutputParser(std::string framework);
  void feed_line(std::string_view line);
  ParsedTestOutput result() const;

 private:
  void add_entry(std::string name, const char* status, std::string file);

  std::string framework_;
  ParsedTestOutput parsed_;
  size_t failed_bytes_ = 0, other_bytes_ = 0;
  std::optional<std::pair<int64_t, int64_t>> summary_counts_;
  double summary_duration_ = 0.0;
};

// The whole output at once (split at "\n").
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

// A line cut to TEST_OUTPUT_MAX_LINE_BYTES at a character boundary, trailing white space
// removed.
std::string clean_test_line(std::string_view line);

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
