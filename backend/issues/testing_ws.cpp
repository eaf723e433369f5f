#include "backend/issues/testing_ws.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/issues/test_reporter.h"
#include "backend/issues/testing_helpers.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> testing_ws_log() { return get_logger("testing_ws"); }

constexpr const char* kTestingSlot = "testing";

bool send_message(const http::WebSocket& ws, const std::string& type, ojson data) {
  ojson message = ojson::object();
  message["type"] = type;
  message["data"] = std::move(data);
  if (ws.send_text(message.dump(-1, ' ', false, ojson::error_handler_t::replace))) return true;
  testing_ws_log()->debug("testing socket took no {} message (gone)", type);
  return false;
}

ojson error_data(const std::string& message) {
  ojson data = ojson::object();
  data["message"] = message;
  return data;
}

// One test child: started, read on a thread of its own (every line counted and kept within the
// bounds), its lines queued for the socket, stopped with its whole group.
class TestChildRun {
 public:
  TestChildRun(TestFrameworkInfo info, fs::path project_dir, CliJob job)
      : info_(std::move(info)), project_dir_(std::move(project_dir)), job_(std::move(job)),
        parser_(info_.framework), collector_(TEST_RUN_MAX_OUTPUT_BYTES) {}
  ~TestChildRun() {
    stop_ = true;
    if (child_) child_->end_reads();
    if (reader_.joinable()) reader_.join();
  }
  TestChildRun(const TestChildRun&) = delete;
  TestChildRun& operator=(const TestChildRun&) = delete;

  // Blocks: the spawn. Throws SpawnError when the tool cannot be started.
  void start() {
    fs::path cwd = info_.cwd.value_or(project_dir_);
    EnvMap env = build_project_port_env(project_dir_, current_environment());
    ChildOptions options = subprocess_options({.env = Environment(env.begin(), env.end()), .cwd = cwd});
    options.stdout_mode = Stdio::kPipe;
    options.stderr_mode = Stdio::kToStdout;
    options.text = true;
    options.max_line_bytes = TEST_OUTPUT_MAX_LINE_BYTES;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(TESTING_RUN_TIMEOUT);
    options.kill_grace = 5s;
    child_ = std::make_unique<ChildProcess>(info_.command, options);
    reader_ = std::thread([this] { read_loop(); });
  }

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

  // Blocks: ends the child's group and the reading.
  void kill() {
    stop_ = true;
    if (child_) child_->kill_group();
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
    return exit;
  }

  // After finish().
  const TestOutputParser& parser() const { return parser_; }
  std::string output() const { return collector_.text(); }
  const TestFrameworkInfo& info() const { return info_; }

 private:
  void read_loop() {
    std::string line;
    int idle_after_exit = 0;
    for (;;) {
      ReadStatus status = child_->read_line(ChildStream::kStdout, line, 200ms);
      if (status == ReadStatus::kEof) break;
      if (status == ReadStatus::kTimeout) {
        if (stop_ || job_.should_stop()) {
          child_->kill_group();
          child_->end_reads();
        } else if (child_->poll() && ++idle_after_exit > 10) {
          // The tool has ended but something it left outside its group holds the pipe.
          child_->end_reads();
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

  const TestFrameworkInfo info_;
  const fs::path project_dir_;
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

ojson build_console_run(const TestChildRun& run, const std::string& target, const TestToolExit& exit) {
  ParsedTestOutput parsed = run.parser().result();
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
  apply_exit_status(record, run.info().command.front(), exit);
  return record;
}

// Sends the batch's lines, waiting for room in the socket's queue between them; a socket that
// has gone gets nothing more.
http::Task<void> send_log_lines(http::WebSocket ws, TestChildRun::Batch& batch, bool& socket_gone) {
  for (auto& line : batch.lines) {
    if (socket_gone) break;
    if (!ws.has_send_room()) co_await ws.send_room();
    ojson data = ojson::object();
    data["line"] = std::move(line);
    if (!send_message(ws, "test_log", std::move(data))) socket_gone = true;
  }
  if (batch.dropped > 0 && !socket_gone) {
    ojson data = ojson::object();
    data["line"] = "[输出过快，已省略 " + std::to_string(batch.dropped) + " 行日志]";
    data["dropped"] = batch.dropped;
    if (!send_message(ws, "test_log", std::move(data))) socket_gone = true;
  }
}

http::Task<void> testing_job(CliJob job, http::WebSocket ws, fs::path project_dir, TestFrameworkInfo info,
                             std::string target) {
  ojson started = ojson::object();
  started["framework"] = info.framework;
  started["target"] = target;
  send_message(ws, "test_started", std::move(started));
  auto run = std::make_shared<TestChildRun>(info, project_dir, job);
  std::optional<std::string> failure;
  try {
    auto start = [run] { run->start(); };
    co_await http::run_blocking(start);
    bool socket_gone = false;
    for (;;) {
      if (job.should_stop()) {
        auto kill = [run] { run->kill(); };
        co_await http::run_blocking(kill);
        testing_ws_log()->info("测试运行已取消: {}", project_dir.string());
        co_return;  // the cancel freed the slot; its socket says "test_stopped"
      }
      TestChildRun::Batch batch = run->take();
      const bool finished = batch.finished;
      if (batch.lines.empty() && batch.dropped == 0) {
        if (finished) break;
        co_await http::sleep_for(20ms);
        continue;
      }
      co_await send_log_lines(ws, batch, socket_gone);
      if (finished) break;
    }
    auto finish = [run, target] {
      TestToolExit exit = run->finish();
      ojson record = build_console_run(*run, target, exit);
      return record;
    };
    ojson record = co_await http::run_blocking(finish);
    auto store = [project_dir, record] {
      _save_test_run(project_dir, record);
      auto_generate_report(project_dir, record, "markdown");
    };
    co_await http::run_blocking(store);
    if (!ws.has_send_room()) co_await ws.send_room();
    send_message(ws, "test_completed", std::move(record));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  cli_task_manager().cleanup_task(job, failure ? std::optional<std::string>("failed") : std::nullopt);
  if (failure) {
    testing_ws_log()->error("测试执行失败: {}", *failure);
    send_message(ws, "error", error_data("测试执行失败: " + *failure));
  }
}

http::Task<void> handle_testing_message(http::WebSocket ws, std::string project_id, nlohmann::json message) {
  if (!message.is_object() || text_field(message, "action") != "run_tests") co_return;
  std::string target = "all";
  if (auto it = message.find("target"); it != message.end() && it->is_string()) target = it->get<std::string>();
  auto lookup = [project_id] { return project_data::get_project(project_id); };
  std::optional<ojson> project = co_await http::run_blocking(lookup);
  if (!project || !project->is_object() || text_field(*project, "path").empty()) {
    send_message(ws, "error", error_data("项目不存在"));
    co_return;
  }
  fs::path project_dir = text_field(*project, "path");
  auto detect = [project_dir, target] { return _detect_test_framework(project_dir, target); };
  std::optional<TestFrameworkInfo> info = co_await http::run_blocking(detect);
  if (!info) {
    send_message(ws, "error", error_data("未检测到 " + target + " 测试框架"));
    co_return;
  }
  bool started = cli_task_manager().run_background_task(
      project_id, kTestingSlot, [ws, project_dir, info = *info, target](CliJob job) {
        return testing_job(std::move(job), ws, project_dir, info, target);
      });
  if (!started) send_message(ws, "error", error_data("任务已在运行"));
}

http::Task<void> send_test_stopped(http::WebSocket ws) {
  send_message(ws, "test_stopped", ojson::object());
  co_return;
}

http::Task<void> testing_socket(http::WebSocket ws) {
  if (!auth::require_ws_local_or_videru(ws, "operate")) co_return;
  co_await ws.accept();
  std::string project_id = ws.request().path_param("project_id");
  CLITaskManager::ConversationLoopOptions options;
  options.cancel_actions = {"cancel", "stop"};
  options.send_cached_events = false;
  options.on_cancel = [ws](std::string) { return send_test_stopped(ws); };
  // Named before the co_await (g++ 12 destroys such temporaries twice).
  std::function<http::Task<void>(nlohmann::json)> on_message = [ws, project_id](nlohmann::json message) {
    return handle_testing_message(ws, project_id, std::move(message));
  };
  std::string slot = kTestingSlot;
  co_await cli_task_manager().run_conversation_loop(project_id, slot, ws, std::move(on_message), std::move(options));
}

}  // namespace

http::Router testing_ws_router() {
  http::Router r;
  r.websocket("/ws/testing/{project_id}", testing_socket);
  return r;
}

}  // namespace quorvanel
