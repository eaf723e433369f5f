// backend/issues/test_child_run.h: one run of a project's test tool as a child process, for
// the testing socket and the rerun route.
//
// TestChildRun starts the tool (the project's port variables over the enriched environment,
// standard error merged, in a process group of its own, TESTING_RUN_TIMEOUT), reads it on a
// thread of its own (every line counted and kept within the bounds of TestOutputParser and
// TestOutputCollector), queues its lines for a reader (bounded: lines past the queue's room
// are counted as dropped) and ends its whole group on kill() or when the job is stopped. The
// tool is told to write its machine-readable report into a folder of the run
// (test_tool_reports.h), or keeps the JUnit report a project has pytest write by itself (read
// only when this run wrote it); what it wrote gives the counts and entries, the console
// parser's stand when it wrote nothing readable. Every process of the run carries a mark in its
// environment, and its descendants are looked for while it runs (RunDescendants), so that the
// run's end reaches what left the group (a helper started with setsid) even when it dropped the
// environment too. What a rerun asks for (pick_only) is what its counts hold: the tests its name
// pattern left out are not counted, and what it asked for that did not run (or could not be run:
// RerunPick::not_run) stays failed. pytest's tests are named as it printed them (its JUnit
// writer escapes some characters).
// build_console_run makes the TestRun of a finished run and its failed-tests list (a pytest run
// that collected no test is no failure: `no_tests_collected`).
//
// Threads: start, kill and finish block (any thread but the event loop); take from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/issues/test_reporter.h"
#include "backend/issues/test_tool_reports.h"
#include "backend/issues/testing_helpers.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

inline constexpr std::chrono::minutes TESTING_RUN_TIMEOUT{60};
// The lines waiting for a reader, at most.
inline constexpr size_t TESTING_LOG_QUEUE_LINES = 20000;
inline constexpr size_t TESTING_LOG_QUEUE_BYTES = 4 * 1024 * 1024;
// The variable that marks the processes of one run.
inline constexpr const char* TESTING_RUN_MARK = "QUORVANEL_TEST_RUN";

// The processes (but this one) whose environment holds `entry` ("NAME=value").
std::vector<int> processes_with_env_entry(const std::string& entry);
// Ends them: SIGTERM, then SIGKILL to those still there after `grace`. Returns how many it met.
size_t end_processes_with_env_entry(const std::string& entry, std::chrono::milliseconds grace);

// A fresh private folder for a run's report; empty when none can be made.
std::filesystem::path make_run_report_dir();

// How often a run's descendants are looked for, and how many are kept at most.
inline constexpr std::chrono::milliseconds TESTING_DESCENDANT_SAMPLE_INTERVAL{25};
inline constexpr size_t TESTING_SAMPLED_PROCESSES_MAX = 4096;

// The descendants of a run's tool as seen while it runs, each by pid and start time (a pid
// handed out again names another process), so that the run's end reaches those that have left
// its group, its session and its environment (a test's helper started with setsid and an
// environment of its own) after the tool that started them has gone. Looks on a thread of its
// own every TESTING_DESCENDANT_SAMPLE_INTERVAL (less often when a look takes long) from start()
// until stop() or end(); a process started and orphaned within one interval before the tool's
// end can be missed. end() sends SIGTERM to every one still there and to their descendants now,
// SIGKILL after `grace`. It only signals and never reaps: none of them is this process's child
// but the tool, which its ChildProcess reaps.
class RunDescendants {
 public:
  RunDescendants() = default;
  ~RunDescendants() { stop(); }
  RunDescendants(const RunDescendants&) = delete;
  RunDescendants& operator=(const RunDescendants&) = delete;

  void start(int tool_pid);
  void stop();
  // Stops the looking, then ends what it found; returns how many were still there.
  size_t end(std::chrono::milliseconds grace);

 private:
  void sample();
  std::vector<int> alive();

  std::mutex mu_;  // guards all below
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  int tool_pid_ = 0;
  unsigned long long tool_start_ = 0;
  std::map<int, unsigned long long> known_;
  bool full_logged_ = false;
  std::mutex end_mu_;  // one end at a time
};

// One test child: started, read on a thread of its own (every line counted and kept within the
// bounds), its lines queued for the socket, stopped with its whole group.
class TestChildRun {
 public:
  TestChildRun(TestFrameworkInfo info, std::filesystem::path project_dir, CliJob job)
      : info_(std::move(info)), project_dir_(std::move(project_dir)), job_(std::move(job)),
        parser_(info_.framework), collector_(TEST_RUN_MAX_OUTPUT_BYTES) {}
  ~TestChildRun() {
    stop_ = true;
    if (child_) child_->end_reads();
    if (reader_.joinable()) reader_.join();
    if (child_ && !swept_) {
      end_processes_with_env_entry(mark_, std::chrono::milliseconds(200));
      descendants_.end(std::chrono::milliseconds(200));
    }
    remove_report_dir();
  }
  TestChildRun(const TestChildRun&) = delete;
  TestChildRun& operator=(const TestChildRun&) = delete;

  // Blocks: the spawn. Throws SpawnError when the tool cannot be started.
  void start() {
    cwd_ = info_.cwd.value_or(project_dir_);
    EnvMap env = build_project_port_env(project_dir_, current_environment());
    Environment child_env(env.begin(), env.end());
    const std::string token = random_hex(12);
    child_env[TESTING_RUN_MARK] = token;
    mark_ = std::string(TESTING_RUN_MARK) + "=" + token;
    report_dir_ = make_run_report_dir();
    TestFrameworkInfo told = info_;
    // No report then: the console output counts.
    if (report_dir_.empty() || (told.tool == "node" && !node_has_junit_reporter(enriched_env(child_env))))
      told.tool.clear();
    ToolReportSetup setup = with_tool_report(told, report_dir_, cwd_, std::move(child_env));
    report_kind_ = setup.kind;
    report_file_ = setup.report_file;
    // The project's own report may be left from an earlier run: only what this run writes counts.
    if (setup.project_file) {
      std::error_code ec;
      own_report_before_ = std::filesystem::last_write_time(report_file_, ec);
      if (ec) own_report_before_.reset();
    }
    parser_ = TestOutputParser(info_.framework,
                               {.cwd = cwd_, .playwright_root = info_.tool == "playwright" ? playwright_root_dir(cwd_) : ""});
    // Whatever the tests started, however it left the tool's tree, ends with the run.
    ChildOptions options = project_command_options(subprocess_options({.env = std::move(setup.env), .cwd = cwd_}));
    options.stdout_mode = Stdio::kPipe;
    options.stderr_mode = Stdio::kToStdout;
    options.text = true;
    options.max_line_bytes = TEST_OUTPUT_MAX_LINE_BYTES;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(TESTING_RUN_TIMEOUT);
    options.kill_grace = std::chrono::seconds(5);
    child_ = std::make_unique<ChildProcess>(setup.command, options);
    descendants_.start(child_->pid());
    reader_ = std::thread([this] { read_loop(); });
  }

  // Before start(): what a rerun asks for (vitest, jest), and what it could not run.
  void pick_only(RerunPick pick) { pick_ = std::move(pick); }

  struct Batch {
    std::vector<std::string> lines;
    uint64_t dropped = 0;
    bool finished = false;
  };
  // The lines queued so far (never blocks).
  Batch take() {
    std::lock_guard lock(mu_);
    Batch batch;
    batch.lines.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    queued_bytes_ = 0;
    batch.dropped = std::exchange(dropped_, 0);
    batch.finished = finished_;
    return batch;
  }

  // Blocks: ends the child's group, what left it, and the reading.
  void kill() {
    stop_ = true;
    if (child_) child_->kill_group();
    sweep();
    if (reader_.joinable()) reader_.join();
  }

  // Blocks: the reading has ended (take() said finished); how the tool ended.
  TestToolExit finish() {
    if (reader_.joinable()) reader_.join();
    TestToolExit exit;
    child_->wait();
    auto status = child_->collected_status();
    if (status && status->raw >= 0) {
      int code = status->code();
      if (code >= 0) exit.exit_code = code;
      else exit.signal = -code;
    }
    exit.timed_out = child_->timed_out();
    exit.timeout_seconds = std::chrono::duration<double>(TESTING_RUN_TIMEOUT).count();
    sweep();
    std::error_code ec;
    const bool fresh =
        !own_report_before_ || std::filesystem::last_write_time(report_file_, ec) != *own_report_before_;
    report_written_ = !report_kind_.empty() && std::filesystem::exists(report_file_, ec) && fresh;
    if (fresh) report_ = read_tool_report(report_kind_, report_file_, cwd_, pick_.empty() ? nullptr : &pick_);
    // pytest's JUnit writer escapes some characters of a name: the name is the one it printed.
    if (report_ && report_kind_ == "pytest-junit") name_pytest_tests_as_printed(*report_, parser_.result());
    remove_report_dir();
    return exit;
  }

  // After finish(): the counts and entries of the run, from the tool's report when it wrote
  // one, else from its console output.
  // A rerun by name counted from the console: the tool's skipped count holds the tests the
  // pattern left out, so at most the picked tests that neither passed nor failed count as
  // skipped. Not so when the tool wrote no report it was told to write: the command line did
  // not reach it (a script that wraps it), and the whole suite ran as it counts it.
  ParsedTestOutput parsed() const {
    ParsedTestOutput out = counted();
    for (const auto& [name, file] : pick_.not_run) {
      out.tests.push_back({{"name", name}, {"status", "failed"}, {"file", file}, {"error", TEST_RERUN_NOT_RUN}});
      out.failed_ids.tests.push_back({name, file});
      ++out.failed;
      ++out.total;
    }
    return out;
  }
  bool counted_from_report() const { return report_.has_value(); }
  const TestOutputParser& parser() const { return parser_; }
  std::string output() const { return collector_.text(); }
  const TestFrameworkInfo& info() const { return info_; }

 private:
  ParsedTestOutput counted() const {
    if (report_) return *report_;
    ParsedTestOutput out = parser_.result();
    if (!pick_.names.empty() && !(!report_kind_.empty() && !report_written_)) {
      const int64_t ran = out.passed + out.failed;
      out.skipped = std::clamp<int64_t>(static_cast<int64_t>(pick_.names.size()) - ran, 0, out.skipped);
      out.total = ran + out.skipped;
      // Only what ran can be counted but not listed.
      out.tests_omitted =
          std::clamp<int64_t>(out.total - static_cast<int64_t>(out.tests.size()), 0, out.tests_omitted);
    }
    return out;
  }

  void read_loop() {
    std::string line;
    int idle_after_exit = 0;
    for (;;) {
      ReadStatus status = child_->read_line(ChildStream::kStdout, line, std::chrono::milliseconds(200));
      if (status == ReadStatus::kEof) break;
      if (status == ReadStatus::kTimeout) {
        if (stop_ || job_.should_stop()) {
          child_->kill_group();
          child_->end_reads();
        } else if (child_->poll()) {
          // The tool has ended but something it left outside its group holds the pipe: the
          // run's end reaches it, and the reading ends soon after.
          if (idle_after_exit == 0) sweep();
          if (++idle_after_exit > 3) child_->end_reads();
        }
        continue;
      }
      std::string clean = clean_test_line(line);
      parser_.feed_line(clean);
      collector_.add_line(clean);
      std::lock_guard lock(mu_);
      if (queue_.size() >= TESTING_LOG_QUEUE_LINES || queued_bytes_ + clean.size() > TESTING_LOG_QUEUE_BYTES) {
        ++dropped_;
        continue;
      }
      queued_bytes_ += clean.size();
      queue_.push_back(std::move(clean));
    }
    std::lock_guard lock(mu_);
    finished_ = true;
  }

  void sweep() {
    if (mark_.empty()) return;
    swept_ = true;
    size_t n = end_processes_with_env_entry(mark_, std::chrono::milliseconds(500));
    n += descendants_.end(std::chrono::milliseconds(500));
    if (n > 0) get_logger("testing")->info("测试运行结束，终止了 {} 个脱离进程组的进程", n);
  }
  void remove_report_dir() {
    if (report_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(report_dir_, ec);
    report_dir_.clear();
  }

  const TestFrameworkInfo info_;
  const std::filesystem::path project_dir_;
  std::filesystem::path cwd_, report_dir_, report_file_;
  std::string report_kind_, mark_;
  std::atomic<bool> swept_{false};
  bool report_written_ = false;
  std::optional<std::filesystem::file_time_type> own_report_before_;
  std::optional<ParsedTestOutput> report_;
  RerunPick pick_;
  RunDescendants descendants_;
  const CliJob job_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  // The reader's own until it has been joined.
  TestOutputParser parser_;
  TestOutputCollector collector_;
  std::mutex mu_;  // guards the queue
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool finished_ = false;
};

// `failed_ids` (when given) receives the run's failed tests for its failed-tests file: complete
// only when it names as many as the run counted failed.
inline nlohmann::ordered_json build_console_run(const TestChildRun& run, const std::string& target, const TestToolExit& exit,
                                                FailedTestIds* failed_ids = nullptr) {
  ParsedTestOutput parsed = run.parsed();
  if (failed_ids) {
    *failed_ids = std::move(parsed.failed_ids);
    if (static_cast<int64_t>(failed_ids->tests.size()) < parsed.failed) *failed_ids = FailedTestIds{{}, false};
  }
  using ojson = nlohmann::ordered_json;
  ojson summary = ojson::object();
  summary["total"] = parsed.total;
  summary["passed"] = parsed.passed;
  summary["failed"] = parsed.failed;
  summary["skipped"] = parsed.skipped;
  summary["duration"] = parsed.duration;
  ojson record = ojson::object();
  record["id"] = make_test_run_id("run_");
  record["timestamp"] = local_isoformat();
  record["framework"] = run.info().framework;
  record["target"] = target;
  record["summary"] = std::move(summary);
  record["tests"] = std::move(parsed.tests);
  record["output"] = run.output();
  if (parsed.tests_omitted > 0) record["tests_omitted"] = parsed.tests_omitted;
  // pytest's exit 5 says it collected no test: what happened, not a failure.
  if (run.info().tool == "pytest" && exit.exit_code == 5 && !exit.timed_out && parsed.total == 0) {
    record["exit_code"] = 5;
    record["no_tests_collected"] = true;
    return record;
  }
  apply_exit_status(record, run.info().command.front(), exit);
  return record;
}


}  // namespace quorvanel
