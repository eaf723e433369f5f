/*
 * Installs missing tools by running the commands of their install plans as background jobs, singly
 * or as a batch whose phases run in dependency order. A start call runs a forced runtime check,
 * claims a place in the jobs table, registers a kill slot, sends the first event and leaves the
 * rest to a detached thread. That thread starts the command with merged output, turns the output
 * into line and prompt events, and ends in finalize_job, which sets the final status, logs the
 * outcome and frees the slot. Every event passes through emit, which feeds the job's own log, the
 * bound task's log and the websocket. Job fields are shared under g_jobs_mutex, which is not
 * recursive, so emit must be called without it; an event's mirror_mu is taken first. Cancelling
 * sets a flag and kills the process group, and the worker thread then reports the end.
 */
#include "backend/builds/runtime_installer_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/agents/process_kill_runner.h"
#include "backend/builds/install_plans.h"
#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/runtime/runtime_task_cancel.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel::runtime_installer_service {

namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using install_plans::InstallPlan;

// Tests: the time limit of every plan in seconds (0: the plan's own).
std::atomic<int> g_timeout_override_sec{0};

const NamedLogger installer_log{"runtime_installer_service"};

// A pending line longer than this without a line break is handed out as a line.
constexpr size_t kMaxPendingLine = 64 * 1024;
// After the main process ended, what its descendants still write is read this long at most.
constexpr std::chrono::seconds kDrainAfterExit{2};
// How many of the newest task-log entries the failure analysis gets as the output tail.
constexpr size_t kAnalysisLogEntries = 80;

// One running process of a job: the child and the read end of its merged output.
struct RunningProcess {
  // Shared through shared_ptr by the job, the worker thread and whoever is killing or writing at
  // the moment, so the child object outlives its removal from the job.
  std::unique_ptr<ChildProcess> child;
  // Owned here; -1 stands for no descriptor.
  int output_fd = -1;
  bool killed = false;
  ~RunningProcess() {
    // Runs when the last holder lets go, so no thread can see the descriptor closed and its number
    // reused while it still reads.
    if (output_fd >= 0) ::close(output_fd);
  }
};

// The state of one install or one batch. Except for cancel, which is atomic, and mirror_mu, the
// fields that change after the start are read and written under g_jobs_mutex. A finished job stays
// readable until enough later ones push it out of the table.
struct Job {
  std::string job_id, dep_id, label, command;
  // Empty for a batch, whose phases each look up their own plan.
  std::optional<InstallPlan> plan;
  // The resolved program path followed by the plan's arguments; stays empty for a batch.
  std::vector<std::string> command_list;
  // Starts as "running" and ends once as "completed", "failed" or "cancelled"; finalize_job makes
  // that change.
  std::string status = "running";
  // Epoch seconds, kept beside the text form because the duration is computed from it.
  double started_at = 0;
  std::string started_at_iso;
  std::optional<double> finished_at;
  std::string finished_at_iso;
  std::optional<int> exit_code;
  std::string error;
  std::optional<int64_t> duration_ms;
  // The process that cancel and stdin calls reach. It is null before the first start, between the
  // phases of a batch and once finalize_job has begun.
  std::shared_ptr<RunningProcess> process;
  // Shared so that the watchdog, the kill slot and the run loops can look at it without the jobs
  // lock.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The newest INSTALL_TASK_LOG_LIMIT entries; older ones fall off the front.
  std::deque<oj> task_logs;
  // Empty until bind_task_queue_task names the task; while it is empty, emit stores events in
  // unbound_events.
  std::string task_id;
  // Events emitted before a task was bound (bounded as task_logs): the binding hands them to
  // the task's log, so a job that ends before its task is bound still shows every line there.
  std::deque<std::pair<std::string, oj>> unbound_events;
  // Held while an event is handed to the task box (emit, bind): the task's log keeps the
  // job's order. Taken before g_jobs_mutex.
  std::mutex mirror_mu;
  // Set at the first detected prompt and never cleared, so one job sends at most one
  // stdin_request, even across the phases of a batch.
  bool stdin_requested = false;
  bool is_batch = false;
  std::vector<std::string> phases, phase_labels;
  CliJob slot;
};

// The jobs table and every job's fields.
std::mutex g_jobs_mutex;
std::map<std::string, std::shared_ptr<Job>> g_jobs;
// Ids of finished jobs, oldest first. Running jobs are not listed here, so eviction cannot hit
// them.
std::deque<std::string> g_finished_order;

// Keeps the size check, the rename and the append of the install log together when several jobs
// end at once.
std::mutex g_log_mutex;

std::string now_iso() { return utc_iso_millis_z(); }

// The job as callers see it. The caller must hold g_jobs_mutex, since the worker thread changes
// these fields.
oj snapshot_locked(const Job& job) {
  oj s = oj::object();
  s["job_id"] = job.job_id;
  s["dep_id"] = job.dep_id;
  s["label"] = job.label;
  s["command"] = job.command;
  s["status"] = job.status;
  s["started_at"] = job.started_at_iso;
  // Null while the job runs, like exit_code and duration_ms below.
  s["finished_at"] = job.finished_at ? oj(job.finished_at_iso) : oj(nullptr);
  s["exit_code"] = json_or_null<oj>(job.exit_code);
  s["error"] = job.error;
  s["duration_ms"] = json_or_null<oj>(job.duration_ms);
  s["task_logs"] = oj(job.task_logs);
  if (job.is_batch) {
    s["phases"] = job.phases;
    s["phase_labels"] = job.phase_labels;
  }
  return s;
}

// The task-log entry of an event, or null.
oj task_log_entry(const std::string& type, const oj& data) {
  // A timestamp carried by the event wins over the present time.
  const std::string ts = data.contains("ts") && data["ts"].is_string() ? data["ts"].get<std::string>() : now_iso();
  // Gives the first of the keys whose text is not empty, else the fallback.
  auto first_of = [&](std::initializer_list<const char*> keys, const std::string& fallback) {
    for (const char* k : keys) {
      std::string v = text_field(data, k);
      if (!v.empty()) return v;
    }
    return fallback;
  };
  oj entry = oj::object();
  entry["ts"] = ts;
  if (type == "install_log") {
    entry["status"] = "running";
    entry["message"] = first_of({"line", "message"}, "");
  } else if (type == "install_started" || type == "batch_phase_started") {
    entry["status"] = "running";
    entry["description"] = first_of({"label"}, "安装开始");
    entry["command"] = text_field(data, "command");
  } else if (type == "stdin_request") {
    const std::string prompt = first_of({"prompt"}, "安装进程需要输入");
    entry["status"] = "stdin_request";
    entry["kind"] = "stdin_request";
    entry["prompt"] = prompt;
    entry["message"] = prompt;
  } else if (type == "install_completed") {
    entry["status"] = "success";
    // The completion event built in finalize_job has neither "error" nor "message", so its entry's
    // message becomes the type itself, "install_completed". The same fallback gives "cancelled"
    // below.
    entry["message"] = first_of({"error", "message"}, type);
  } else if (type == "install_failed" || type == "cancelled") {
    entry["status"] = type;
    entry["message"] = first_of({"error", "message"}, type);
  } else {
    // Other events, such as batch_phase_skipped or batch_phase_completed, leave no entry in the
    // job's log; they still go out over the websocket.
    return nullptr;
  }
  return entry;
}

// Rewrites an install event as a task_log event with a level and a readable message for the bound
// task. Without a task, or for a type not handled here, it does nothing. Callers hold the job's
// mirror_mu so that entries arrive in the job's order.
void mirror_to_task_box(const std::string& task_id, const std::string& type, const oj& data) {
  if (task_id.empty()) return;
  std::string level = "info", message;
  // The most readable name the event has: label, then dep_id, then job_id.
  auto name = [&] {
    for (const char* k : {"label", "dep_id", "job_id"}) {
      std::string v = text_field(data, k);
      if (!v.empty()) return v;
    }
    return std::string();
  };
  if (type == "install_log") {
    message = trim(text_field(data, "line"));
    if (message.empty()) return;
  } else if (type == "install_started") {
    message = "安装开始: " + name();
  } else if (type == "batch_phase_started") {
    message = "安装阶段开始: " + name();
  } else if (type == "install_completed") {
    message = "安装完成";
  } else if (type == "install_failed") {
    level = "error";
    message = text_field(data, "error");
    if (message.empty()) message = "安装失败";
  } else if (type == "stdin_request") {
    level = "warning";
    message = text_field(data, "prompt");
    if (message.empty()) message = "安装进程需要输入";
  } else if (type == "cancelled") {
    level = "warning";
    message = "安装已取消";
  } else {
    return;
  }
  // Missing keys become null, so the inner object has the same five keys for each event type.
  auto field = [&](const char* k) { return data.contains(k) ? data[k] : oj(nullptr); };
  oj inner = {{"job_id", field("job_id")}, {"event_type", type}, {"dep_id", field("dep_id")},
              {"exit_code", field("exit_code")}, {"duration_ms", field("duration_ms")}};
  append_event_to_task_threadsafe(task_id, oj{{"type", "task_log"}, {"data", {{"level", level}, {"message", message}, {"data", inner}}}});
}

// Records an event in the job and then hands it on. The lock order is mirror_mu, then
// g_jobs_mutex. The jobs lock is released before the outside calls, so a slow receiver holds up
// this job's events but not the whole table. Calling this with g_jobs_mutex held would deadlock.
void emit(const std::shared_ptr<Job>& job, const std::string& type, oj data = oj::object()) {
  oj event = {{"type", type}, {"data", data}};
  std::string task_id, job_id;
  std::lock_guard mirror(job->mirror_mu);
  {
    std::lock_guard lock(g_jobs_mutex);
    oj entry = task_log_entry(type, data);
    if (!entry.is_null()) {
      job->task_logs.push_back(std::move(entry));
      while (job->task_logs.size() > INSTALL_TASK_LOG_LIMIT) job->task_logs.pop_front();
    }
    // Reading the task id and storing the event happen under one lock, with mirror_mu held outside
    // it. An event is therefore either kept for the later binding or mirrored now, not both and
    // not neither.
    task_id = job->task_id;
    job_id = job->job_id;
    if (task_id.empty()) {
      job->unbound_events.emplace_back(type, data);
      while (job->unbound_events.size() > INSTALL_TASK_LOG_LIMIT) job->unbound_events.pop_front();
    }
  }
  // Forwarding is best effort. Each target has its own try block, so a failing task log does not
  // stop the websocket event, and neither failure reaches the install itself.
  try {
    mirror_to_task_box(task_id, type, data);
  } catch (const std::exception& e) {
    installer_log()->debug("mirroring an install event failed: {}", e.what());
  }
  try {
    // Cached before it is sent, so a failing send leaves the event in the cache.
    cli_task_manager().cache_event(job_id, INSTALL_TASK_TYPE, event);
    cli_task_manager().send_to_websocket(job_id, INSTALL_TASK_TYPE, event);
  } catch (const std::exception& e) {
    installer_log()->debug("forwarding an install event failed: {}", e.what());
  }
}

void emit_line(const std::shared_ptr<Job>& job, const std::string& line) { emit(job, "install_log", {{"line", line}}); }

// ---- output cleaning and prompt detection ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r'; }

// "[====   ] 45%" -> "45%"; runs of blanks -> one blank.
std::vector<std::string> normalize_output_chunk(const std::string& chunk) {
  std::string text = chunk;
  // A carriage return counts as a line break, so each redraw of a progress bar becomes its own
  // line. The empty piece that "\r\n" produces is skipped below.
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::vector<std::string> lines;
  for (std::string_view raw : split_views(text, '\n')) {
    std::string piece = trim(raw);
    if (piece.empty()) continue;
    std::string cleaned;
    for (size_t i = 0; i < piece.size();) {
      if (piece[i] == '[') {
        // Drops a bracket only when it holds nothing but '=' and blanks, together with the blanks
        // after it. "[y/n]" stays whole, and "[=>  ] 45%" keeps its bracket because of the '>',
        // ending as "[=> ] 45%" once its two blanks are joined.
        size_t j = i + 1;
        while (j < piece.size() && (piece[j] == '=' || is_space(piece[j]))) ++j;
        if (j < piece.size() && piece[j] == ']') {
          i = j + 1;
          while (i < piece.size() && is_space(piece[i])) ++i;
          continue;
        }
      }
      if (is_space(piece[i])) {
        size_t j = i;
        while (j < piece.size() && is_space(piece[j])) ++j;
        // A single blank is kept as it is, even a tab; two or more become one space.
        cleaned += (j - i >= 2) ? std::string(" ") : std::string(1, piece[i]);
        i = j;
        continue;
      }
      cleaned += piece[i++];
    }
    cleaned = trim(cleaned);
    if (!cleaned.empty()) lines.push_back(std::move(cleaned));
  }
  return lines;
}

// Endings that mark a question, compared with the lower-cased text. "password" and "passphrase"
// also need a colon on the same line, because these words are common in ordinary output.
constexpr const char* kLowerMarkers[] = {"password", "passphrase", "do you accept", "accept?", "agree?", "continue?",
                                         "[y/n]",    "(y/n)",      "[yes/no]",      "(yes/no)"};
// Compared with the text as it came; these need no colon.
constexpr const char* kRawMarkers[] = {"请输入", "输入密码"};

// Prompt detection over the pending partial line, kept incremental: after every byte only the
// end of the text is looked at.
struct PromptScan {
  // The bytes since the last line break, with a lower-cased copy of the same length beside it.
  std::string pending;
  std::string lower;
  bool marker = false;
  bool password = false;
  bool colon = false;

  // Starts again with the given text by replaying it, so the flags match what the text contains.
  void reset(const std::string& text) {
    pending.clear();
    lower.clear();
    marker = password = colon = false;
    for (char c : text) add(c);
  }
  static bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
  }
  // Each marker is noticed at the moment its last byte arrives, and the flags then stay set until
  // reset. With "Password:", the 'd' sets marker and password but is_prompt stays false; the ':'
  // sets colon and makes it true. The full-width colon takes several bytes and matches on its last
  // one.
  void add(char c) {
    pending += c;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == ':' || ends_with(pending, "：")) colon = true;
    for (const char* m : kLowerMarkers) {
      if (ends_with(lower, m)) {
        marker = true;
        if (!std::strcmp(m, "password") || !std::strcmp(m, "passphrase")) password = true;
      }
    }
    for (const char* m : kRawMarkers)
      if (ends_with(pending, m)) marker = true;
  }
  // A password word without a colon does not count as a prompt.
  bool is_prompt() const { return marker && !(password && !colon); }
};

// The flag is tested and set under one lock, so the request goes out once. The lock is released
// before emit, which takes it again.
void maybe_request_stdin(const std::shared_ptr<Job>& job, const std::string& text) {
  std::string job_id;
  {
    std::lock_guard lock(g_jobs_mutex);
    if (job->stdin_requested) return;
    job->stdin_requested = true;
    job_id = job->job_id;
  }
  emit(job, "stdin_request", {{"job_id", job_id}, {"reason", "installer_prompt"}, {"prompt", text}});
}

// Reads the merged output until it ends (or, once the process has exited, for a short while
// more), emitting lines as they complete and asking for input when a prompt shows.
void forward_process_output(const std::shared_ptr<Job>& job, const std::shared_ptr<RunningProcess>& proc) {
  PromptScan scan;
  // One raw line can give several clean ones, or none when it was only blanks or an empty progress
  // bar.
  auto flush_lines = [&](const std::string& text) {
    for (const auto& line : normalize_output_chunk(text)) emit_line(job, line);
  };
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char buf[4096];
  for (;;) {
    pollfd p{proc->output_fd, POLLIN, 0};
    // The 200 ms limit wakes the loop during silence, so that the exit of the process can be
    // noticed below.
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // A descendant left behind can keep the write end open after the main process has ended, and
      // end of file would then not come. The first silent poll after the exit starts a countdown,
      // and a silent poll past its end leaves the loop.
      if (!drain_until && !proc->child->running()) drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
      if (drain_until && std::chrono::steady_clock::now() >= *drain_until) break;
      continue;
    }
    ssize_t n = ::read(proc->output_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that all write ends are closed; any other read error ends the loop too.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      scan.add(c);
      // The length limit bounds memory and keeps text flowing for programs that never break their
      // lines.
      if (c == '\n' || c == '\r' || scan.pending.size() >= kMaxPendingLine) {
        // Everything up to the break is whole lines; what follows stays pending.
        std::string done = scan.pending;
        // Resetting also clears the prompt flags, so a marker in a finished line does not count
        // for the next one.
        scan.reset("");
        flush_lines(done);
        continue;
      }
      // Checked byte by byte because a prompt usually waits at the end of a line that has no break
      // yet.
      if (scan.is_prompt()) maybe_request_stdin(job, scan.pending);
    }
  }
  // Output may end without a line break; the rest is still shown.
  if (!scan.pending.empty()) flush_lines(scan.pending);
}

// Kills the whole process group, which start_process made possible by giving the child its own
// session. If the group cannot be signalled, only the child is. A null process is accepted, since
// a job may have none at this moment.
void kill_process_tree(const std::shared_ptr<RunningProcess>& proc) {
  if (!proc || !proc->child) return;
  try {
    if (!proc->child->signal_group(SIGKILL)) proc->child->send_signal(SIGKILL);
    proc->killed = true;
  } catch (const std::exception& e) {
    installer_log()->warn("kill 进程树失败: {}", e.what());
  }
}

// Hands out a shared owner taken under the lock, so the process object stays alive while the
// caller signals it, even if the job drops it meanwhile.
std::shared_ptr<RunningProcess> current_process(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(g_jobs_mutex);
  return job->process;
}

// Builds the environment in rising priority: emplace adds the defaults only where the variable is
// absent, so a CI value already set stays, while the plan's overrides replace whatever is there.
Environment install_env(const InstallPlan& plan) {
  Environment env = runtime_diagnostics_service::_runtime_env();
  for (const char* var : {"CI", "NO_COLOR"}) env.emplace(var, "1");
  env.emplace("FORCE_COLOR", "0");
  for (const auto& [k, v] : plan.env_override) env[k] = v;
  return env;
}

// Starts one command of a run; nullopt (with the log line and `code`) when it could not start.
std::shared_ptr<RunningProcess> start_process(const std::shared_ptr<Job>& job, const std::vector<std::string>& argv,
                                              const Environment& env, bool stdin_pipe, int& code,
                                              const std::shared_ptr<std::string>& error) {
  // fds[0] is the reading end and goes to the RunningProcess; fds[1] goes to the child. Once the
  // start has succeeded or failed, this process closes its own copy of fds[1], because an open
  // copy would keep the reader from ever seeing end of file.
  int fds[2];
  // Close-on-exec keeps other children, started by other threads at the same time, from inheriting
  // these ends and holding the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    emit_line(job, std::string("[错误] 启动失败：") + std::strerror(errno));
    code = 1;
    return nullptr;
  }
  auto proc = std::make_shared<RunningProcess>();
  // From here the object owns the reading end, so the early return after a failed spawn closes it
  // too.
  proc->output_fd = fds[0];
  ChildOptions options;
  options.env = env;
  // Without a pipe the child reads from the null device and gets end of file at once instead of
  // waiting for input that nobody sends.
  options.stdin_mode = stdin_pipe ? Stdio::kPipe : Stdio::kNull;
  options.stdout_mode = Stdio::kDescriptor;
  options.stderr_mode = Stdio::kDescriptor;
  // Both streams share one descriptor, so errors and normal output arrive in the order they were
  // written.
  options.stdout_fd = fds[1];
  options.stderr_fd = fds[1];
  // Makes the child the leader of its own group; without it, signal_group could not reach the
  // programs an installer starts.
  options.new_session = true;
  options.cwd = safe_working_dir();
  try {
    proc->child = std::make_unique<ChildProcess>(argv, options);
  } catch (const SpawnError& e) {
    ::close(fds[1]);
    // Exit code 127 follows the shell's convention for a command that was not found; other start
    // failures give 1.
    const bool not_found = e.code().value() == ENOENT;
    emit_line(job, std::string(not_found ? "[错误] 未找到命令：" : "[错误] 启动失败：") + e.what());
    {
      std::lock_guard lock(g_jobs_mutex);
      *error = e.what();
    }
    code = not_found ? 127 : 1;
    return nullptr;
  }
  ::close(fds[1]);
  return proc;
}

int wait_exit_code(RunningProcess& proc) {
  const int code = proc.child->wait();
  return code;
}

// The blocking runner of one plan: the main command under the watchdog, then the post-install
// commands. Events go to `job`; the running process is stored in `job` (and in `also`, the
// batch of a phase). `error` is the run's error text (guarded by the jobs lock).
int run_install_process(const std::shared_ptr<Job>& job, const std::shared_ptr<Job>& also, const InstallPlan& plan,
                        const std::vector<std::string>& command_list, const std::string& display,
                        const std::shared_ptr<std::atomic<bool>>& cancel, const std::shared_ptr<std::string>& error) {
  // One environment serves the main command and the post-install commands.
  const Environment env = install_env(plan);
  // Publishes the process under the lock, so that cancel and stdin calls reach the command running
  // now.
  auto set_process = [&](std::shared_ptr<RunningProcess> p) {
    std::lock_guard lock(g_jobs_mutex);
    job->process = p;
    if (also) also->process = p;
  };
  // start_process writes the code only when it fails; it is then the result of the whole run.
  int code = 0;
  auto proc = start_process(job, command_list, env, true, code, error);
  if (!proc) return code;
  set_process(proc);
  emit_line(job, "$ " + display);

  // The watchdog: once a second, the cancel flag and the deadline.
  std::mutex wd_mutex;
  std::condition_variable wd_cv;
  bool wd_stop = false;
  // A positive test override replaces the plan's limit.
  const int timeout_sec = g_timeout_override_sec.load() > 0 ? g_timeout_override_sec.load() : plan.timeout_sec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
  const std::string job_id = job->job_id;
  // Captures this function's locals by reference, so it must be joined before they go out of
  // scope.
  std::thread watchdog([&] {
    std::unique_lock lock(wd_mutex);
    while (!wd_stop) {
      // Wakes at least once a second, or at once when the main thread has set wd_stop; an early
      // wake-up only repeats the checks.
      wd_cv.wait_for(lock, std::chrono::seconds(1));
      if (wd_stop) break;
      // Looked at before the deadline, so a cancelled run does not also get a timeout text.
      if (cancel->load()) {
        installer_log()->info("watchdog: 安装 job {} 被取消", job_id);
        kill_process_tree(proc);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        installer_log()->warn("watchdog: 安装 job {} 超时 ({}s)", job_id, timeout_sec);
        {
          std::lock_guard jobs(g_jobs_mutex);
          *error = "安装超时（" + std::to_string(timeout_sec) + "s）";
        }
        // The error text is stored before the kill, so it is in place when the reader sees the end
        // of the output and the run returns.
        kill_process_tree(proc);
        break;
      }
    }
  });
  // Read to the end before waiting: a child that fills the pipe with nobody reading would block
  // and never exit.
  forward_process_output(job, proc);
  code = wait_exit_code(*proc);
  {
    // Set under the watchdog's mutex so that the notification cannot fall between its test and its
    // wait.
    std::lock_guard lock(wd_mutex);
    wd_stop = true;
  }
  wd_cv.notify_all();
  watchdog.join();
  // Whatever the leader left in its group goes with it.
  if (proc->child->signal_group(0)) proc->child->signal_group(SIGKILL);
  // Post-install commands run only after a main command that ended with 0.
  if (code != 0 || plan.post_install_commands.empty()) return code;

  for (size_t i = 0; i < plan.post_install_commands.size(); ++i) {
    if (cancel->load()) return -1;
    const auto& post = plan.post_install_commands[i];
    if (post.empty()) continue;
    auto program = runtime_diagnostics_service::_find_binary(post.front());
    // An entry written as a path is taken as it stands when the lookup by name fails, provided it
    // can be executed.
    if (!program && post.front().find('/') != std::string::npos && ::access(post.front().c_str(), X_OK) == 0)
      program = post.front();
    if (!program) {
      emit_line(job, "[错误] 未找到命令：" + post.front());
      return 127;
    }
    std::string shown;
    for (const auto& a : post) shown += (shown.empty() ? "" : " ") + a;
    emit_line(job, "$ " + shown);
    std::vector<std::string> argv = post;
    // The resolved path replaces the name only in what is run; the "$ " line shows the plan's own
    // words.
    argv[0] = *program;
    // Inputs belong to commands by index. With two commands and one input, the second command has
    // no input and is started without a stdin pipe.
    const std::optional<std::string> input = i < plan.post_install_inputs.size() ? plan.post_install_inputs[i] : std::nullopt;
    int post_code = 0;
    auto post_proc = start_process(job, argv, env, input.has_value(), post_code, error);
    if (!post_proc) return post_code;
    set_process(post_proc);
    if (input) {
      post_proc->child->write_stdin(*input);
      // Closing gives the program its end of file; one that reads until the end would otherwise
      // hang.
      post_proc->child->close_stdin();
    }
    forward_process_output(job, post_proc);
    post_code = wait_exit_code(*post_proc);
    // The first failing command ends the run, and the later ones are not started.
    if (post_code != 0) return post_code;
  }
  return 0;
}

// Appends one JSON object per line. A failure is only written to the debug log, because the
// outcome of the job must not depend on its log file.
void append_install_log(const oj& line) {
  std::lock_guard lock(g_log_mutex);
  try {
    const fs::path path = data_dir() / INSTALL_LOG_FILE;
    fs::create_directories(path.parent_path());
    std::error_code ec;
    // Rotation comes before the append and keeps one older file, since the rename replaces an
    // existing ".1". If the rename fails, its error is ignored and the line goes to the current
    // file.
    if (fs::exists(path, ec) && fs::file_size(path, ec) > INSTALL_LOG_ROTATE_BYTES) {
      fs::rename(path, path.string() + ".1", ec);
    }
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << dump_compact(line) << "\n";
    if (!out) throw std::runtime_error("write failed");
  } catch (const std::exception& e) {
    installer_log()->debug("写入 install-log 失败: {}", e.what());
  }
}

// The kernel's own name, such as "Linux" or "Darwin"; "Linux" also when uname fails.
std::string os_name() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.sysname : "Linux";
}

// Sends the analysis of a failed job as further log lines. It copies what it needs under the lock
// and analyses after releasing it, because emit_line takes the same lock. A cancelled job gets no
// analysis, and an error in the analysis is logged and goes no further.
void emit_failure_analysis(const std::shared_ptr<Job>& job) {
  FailureContext context;
  {
    std::lock_guard lock(g_jobs_mutex);
    if (job->cancel->load()) return;
    context.project_id = job->dep_id.empty() ? "runtime-install" : job->dep_id;
    context.operation_id = job->job_id;
    context.runtime_kind = job->dep_id.empty() ? "install" : job->dep_id;
    context.operation = "install";
    context.command = job->command_list;
    context.exit_code = job->exit_code;
    // Index of the first entry to use: with 100 entries and a limit of 80 it is 20, with 50
    // entries it is 0.
    const size_t from = job->task_logs.size() > kAnalysisLogEntries ? job->task_logs.size() - kAnalysisLogEntries : 0;
    for (size_t i = from; i < job->task_logs.size(); ++i) {
      const oj& e = job->task_logs[i];
      std::string text = text_field(e, "message");
      // Start entries have a description instead of a message.
      if (text.empty()) text = text_field(e, "description");
      context.stdout_tail += (context.stdout_tail.empty() ? "" : "\n") + text;
    }
    context.stderr_tail = job->error;
    if (job->plan && !job->is_batch) context.timeout_seconds = job->plan->timeout_sec;
  }
  try {
    AnalysisDecision decision = analyze_for_retry(context);
    for (const auto& event : decision.events) {
      emit_line(job, "[" + event.tag + "] " + event.message);
      auto evidence = event.details.find("evidence");
      if (evidence == event.details.end() || !evidence->is_array()) continue;
      // At most three pieces of evidence per event, to keep the log readable.
      for (size_t i = 0; i < evidence->size() && i < 3; ++i) {
        if ((*evidence)[i].is_string()) emit_line(job, "[" + event.tag + "] 证据: " + (*evidence)[i].get<std::string>());
      }
    }
    if (decision.retry_profile && decision.analysis.selected_profile) {
      emit_line(job, "[retry] 已识别可用 profile: " + *decision.analysis.selected_profile +
                         "。安装任务不会自动重跑，请确认日志后手动重试。");
    }
    // The plan is not run here, so it is passed on to its cleanup straight away.
    if (decision.analysis.retry_plan) cleanup_retry_plan(*decision.analysis.retry_plan);
  } catch (const std::exception& e) {
    installer_log()->warn("安装失败分析出错: {}", e.what());
  }
}

// The caller holds g_jobs_mutex. Dropping an id removes only the table's share of the job; threads
// that still hold it can go on.
void remember_finished_locked(const std::string& job_id) {
  g_finished_order.push_back(job_id);
  while (g_finished_order.size() > INSTALL_FINISHED_JOBS_KEPT) {
    g_jobs.erase(g_finished_order.front());
    g_finished_order.pop_front();
  }
}

// The single end of every job, called once by its worker thread. Exit data comes first, then the
// status, then the final event, the log file and the slot. The status stays "running" during the
// recheck, so the same install cannot be started again before the result is known.
void finalize_job(const std::shared_ptr<Job>& job, int code) {
  const double finished = epoch_seconds();
  std::string dep_id, job_id;
  int64_t duration = 0;
  {
    std::lock_guard lock(g_jobs_mutex);
    job->exit_code = code;
    job->finished_at = finished;
    job->finished_at_iso = now_iso();
    duration = static_cast<int64_t>((finished - job->started_at) * 1000.0);
    job->duration_ms = duration;
    // From here send_stdin finds no process and returns false.
    job->process.reset();
    dep_id = job->dep_id;
    job_id = job->job_id;
  }
  // A separate short lock, because the emit that follows takes the same one. The status is set
  // before the event, so a client that asks after receiving the event sees the final state.
  auto set_status = [&](const std::string& status) {
    std::lock_guard lock(g_jobs_mutex);
    job->status = status;
  };
  auto job_error = [&] {
    std::lock_guard lock(g_jobs_mutex);
    return job->error;
  };
  // Tested before the exit code, because a killed installer also ends with a non-zero code and
  // would count as failed.
  if (job->cancel->load()) {
    set_status("cancelled");
    emit(job, "cancelled", {{"job_id", job_id}, {"dep_id", dep_id}, {"duration_ms", duration}});
  } else if (code == 0) {
    oj report = nullptr;
    std::string status, detail;
    try {
      // An exit code of 0 alone is not enough: the forced check looks whether the tool can now be
      // found and used.
      report = runtime_diagnostics_service::get_runtime_check(true);
      for (const auto& dep : report["dependencies"]) {
        if (dep["id"] != dep_id) continue;
        status = dep.value("status", "");
        detail = dep.value("error", "");
        // When the row has no error text, its version explains the status, for example with
        // "version_too_low".
        if (detail.empty()) detail = dep.value("version", "");
      }
    } catch (const std::exception& e) {
      installer_log()->debug("完成后重新检测运行环境失败: {}", e.what());
      report = nullptr;
    }
    // An empty status means that the report has no row with this id, or that the check threw
    // before reaching it. The job then counts as completed, with dependency_status "unknown".
    if (!status.empty() && status != "ok") {
      {
        std::lock_guard lock(g_jobs_mutex);
        job->error = "安装命令已执行，但环境复检未通过：" + status + (detail.empty() ? "" : " (" + detail + ")");
        job->status = "failed";
      }
      // The analysis goes out before the final event, so its lines do not arrive after the job has
      // been declared over.
      emit_failure_analysis(job);
      emit(job, "install_failed",
           {{"job_id", job_id}, {"dep_id", dep_id}, {"exit_code", code}, {"error", job_error()}, {"duration_ms", duration},
            {"runtime_check", report}, {"dependency_status", status}});
    } else {
      set_status("completed");
      emit(job, "install_completed",
           {{"job_id", job_id}, {"dep_id", dep_id}, {"duration_ms", duration}, {"runtime_check", report},
            {"dependency_status", status.empty() ? "unknown" : status}});
    }
  } else {
    set_status("failed");
    emit_failure_analysis(job);
    emit(job, "install_failed",
         {{"job_id", job_id}, {"dep_id", dep_id}, {"exit_code", code}, {"error", job_error()}, {"duration_ms", duration}});
  }
  // The log record is filled under the lock but written after it, so that disk access does not
  // hold up the table.
  oj line = oj::object();
  CliJob slot;
  std::string final_status;
  {
    std::lock_guard lock(g_jobs_mutex);
    line["ts"] = now_iso();
    line["job_id"] = job->job_id;
    line["dep_id"] = job->dep_id;
    line["label"] = job->label;
    line["command"] = job->command;
    line["status"] = job->status;
    line["exit_code"] = code;
    line["duration_ms"] = duration;
    line["platform"] = os_name();
    slot = job->slot;
    final_status = job->status;
    // The job can be evicted from now on; everything needed below has already been copied.
    remember_finished_locked(job->job_id);
  }
  append_install_log(line);
  try {
    cli_task_manager().cleanup_task(slot, final_status);
  } catch (const std::exception& e) {
    installer_log()->debug("cleanup_task 失败: {}", e.what());
  }
}

// Maps each dependency id to its status, using a forced check that bypasses the cached report. It
// blocks while child processes run, so do not call it with g_jobs_mutex held.
std::map<std::string, std::string> fresh_statuses() {
  std::map<std::string, std::string> statuses;
  const oj report = runtime_diagnostics_service::get_runtime_check(true);
  for (const auto& dep : report["dependencies"]) statuses[dep.value("id", "")] = dep.value("status", "");
  return statuses;
}

std::string short_hex() { return to_lower(random_hex(4)); }

// Puts the job in the table and takes its CLI task slot, whose kill reaches whatever process
// the job runs at that moment.
void register_job(const std::shared_ptr<Job>& job) {
  // Held weakly, so that the kill slot does not keep a job alive after the table has dropped it.
  std::weak_ptr<Job> weak = job;
  auto runner = std::make_shared<ProcessKillRunner>([weak] {
    if (auto j = weak.lock()) {
      // The flag is set before the kill: the kill ends the output, and the worker must then find
      // the flag set or it would report a failure.
      j->cancel->store(true);
      kill_process_tree(current_process(j));
    }
  });
  CliJob slot = cli_task_manager().create_runner(job->job_id, INSTALL_TASK_TYPE, runner);
  cli_task_manager().register_task(job->job_id, INSTALL_TASK_TYPE, std::nullopt, "install", "-", "running");
  // Starts the job with an empty event cache. This is why callers send install_started only after
  // registering.
  cli_task_manager().clear_cached_events(job->job_id, INSTALL_TASK_TYPE);
  std::lock_guard lock(g_jobs_mutex);
  job->slot = slot;
  // The start functions have already stored this same pointer as their claim; storing it again
  // changes nothing.
  g_jobs[job->job_id] = job;
}

// Takes the start time twice, as a number for the duration and as text for clients.
std::shared_ptr<Job> new_job(std::string job_id, std::string dep_id, std::string label, std::string command) {
  auto job = std::make_shared<Job>();
  job->job_id = std::move(job_id);
  job->dep_id = std::move(dep_id);
  job->label = std::move(label);
  job->command = std::move(command);
  job->started_at = epoch_seconds();
  job->started_at_iso = now_iso();
  return job;
}

void run_batch(const std::shared_ptr<Job>& batch);

}  // namespace

// Carries the missing ids beside the fixed message, so that a caller can name them.
PrerequisiteMissingError::PrerequisiteMissingError(std::vector<std::string> ids)
    : std::runtime_error("前置依赖未就绪"), missing(std::move(ids)) {}

// Describes each plan and whether its prerequisites are met. Given statuses are used as they are;
// without them a forced check runs, which is slow. A prerequisite that the map does not contain
// counts as missing.
nlohmann::ordered_json list_plans(const std::optional<std::map<std::string, std::string>>& statuses) {
  const std::map<std::string, std::string> status_of = statuses ? *statuses : fresh_statuses();
  oj out = oj::array();
  for (const auto& plan : install_plans::install_plans()) {
    oj missing = oj::array();
    for (const auto& p : plan.prereq_dep_ids) {
      auto it = status_of.find(p);
      if (it == status_of.end() || it->second != "ok") missing.push_back(p);
    }
    oj item = oj::object();
    item["dep_id"] = plan.dep_id;
    item["label"] = plan.label;
    item["description"] = plan.description;
    item["command"] = install_plans::display_command(plan);
    item["timeout_sec"] = plan.timeout_sec;
    item["prereq_dep_ids"] = plan.prereq_dep_ids;
    item["prerequisites_ok"] = missing.empty();
    item["missing_prerequisites"] = std::move(missing);
    out.push_back(std::move(item));
  }
  return out;
}

// Starts the install of one dependency and returns its first snapshot. Plan, prerequisites and
// program are checked before the job enters the table, so these exceptions leave nothing behind.
// The checks start child processes, so the call blocks for a while.
nlohmann::ordered_json start_install(const std::string& dep_id) {
  auto plan = install_plans::get_plan(dep_id);
  if (!plan) throw UnknownInstallPlanError("未知依赖: " + dep_id);
  const auto statuses = fresh_statuses();
  std::vector<std::string> missing;
  for (const auto& p : plan->prereq_dep_ids) {
    auto it = statuses.find(p);
    if (it == statuses.end() || it->second != "ok") missing.push_back(p);
  }
  if (!missing.empty()) throw PrerequisiteMissingError(missing);
  auto program = runtime_diagnostics_service::_find_binary(plan->command_bin);
  // The lookup gives a full path, which becomes the first word of the command list.
  if (!program) throw InstallProgramMissingError("未找到可执行文件 " + plan->command_bin + "，请先确认 Node.js 已就绪");

  auto job = new_job("install-" + dep_id + "-" + short_hex(), dep_id, plan->label, install_plans::display_command(*plan));
  job->plan = *plan;
  job->command_list = {*program};
  job->command_list.insert(job->command_list.end(), plan->command_args.begin(), plan->command_args.end());
  {
    std::lock_guard lock(g_jobs_mutex);
    // The search and the claim share one lock. Two simultaneous starts of the same dependency
    // therefore cannot both pass; the second one throws.
    for (const auto& [id, other] : g_jobs) {
      if (!other->is_batch && other->dep_id == dep_id && other->status == "running")
        throw InstallAlreadyRunningError(plan->label + " 正在安装中");
    }
    g_jobs[job->job_id] = job;  // claimed before the slot, so a second start meets it
  }
  register_job(job);
  // Sent before the thread starts, so it precedes every output line.
  emit(job, "install_started",
       {{"job_id", job->job_id}, {"dep_id", dep_id}, {"label", plan->label}, {"command", job->command},
        {"timeout_sec", plan->timeout_sec}});
  installer_log()->info("启动安装 job: {} ({})", job->job_id, job->command);
  // The thread is detached and keeps the job alive through its own shared pointer.
  std::thread([job] {
    // Stays 1 if the run throws before it can return a code.
    int code = 1;
    auto error = std::make_shared<std::string>();
    try {
      code = run_install_process(job, nullptr, *job->plan, job->command_list, job->command, job->cancel, error);
    } catch (const std::exception& e) {
      installer_log()->warn("安装 job {} 异常: {}", job->job_id, e.what());
      std::lock_guard lock(g_jobs_mutex);
      *error = e.what();
    }
    {
      std::lock_guard lock(g_jobs_mutex);
      // The run's text is copied only if there is one, such as a timeout or a failed start.
      if (!error->empty()) job->error = *error;
    }
    finalize_job(job, code);
  }).detach();
  // A quick job may already have finished here, so the snapshot need not say "running".
  std::lock_guard lock(g_jobs_mutex);
  return snapshot_locked(*job);
}

// Gives nullopt for an unknown id and for a finished job that has been evicted.
std::optional<nlohmann::ordered_json> get_job(const std::string& job_id) {
  std::lock_guard lock(g_jobs_mutex);
  auto it = g_jobs.find(job_id);
  if (it == g_jobs.end()) return std::nullopt;
  return snapshot_locked(*it->second);
}

// Asks a running job to stop and returns without waiting. True means that the request was made;
// the status changes later, in finalize_job. Unknown and finished jobs give false.
bool cancel_install(const std::string& job_id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(g_jobs_mutex);
    auto it = g_jobs.find(job_id);
    if (it == g_jobs.end() || it->second->status != "running") return false;
    job = it->second;
    job->cancel->store(true);
  }
  // Outside the lock above, because current_process takes it again.
  kill_process_tree(current_process(job));
  return true;
}

// Sends one line to the running process, adding the line break. It returns false when the job is
// not running or has no process just then, for example between two phases.
bool send_stdin(const std::string& job_id, const std::string& text) {
  std::shared_ptr<RunningProcess> proc;
  {
    std::lock_guard lock(g_jobs_mutex);
    auto it = g_jobs.find(job_id);
    if (it == g_jobs.end() || it->second->status != "running") return false;
    proc = it->second->process;
  }
  if (!proc || !proc->child) return false;
  // Written without the jobs lock, since a full pipe could make the write wait and block every
  // other job.
  return proc->child->write_stdin(text + "\n");
}

// Ties a job to a task and replays what it sent before. Finished jobs can be bound too while they
// are still in the table; an unknown id is ignored.
void bind_task_queue_task(const std::string& job_id, const std::string& task_id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(g_jobs_mutex);
    if (auto it = g_jobs.find(job_id); it != g_jobs.end()) job = it->second;
  }
  if (!job) return;
  // Held until the replay is done, so a new event waits in emit and cannot overtake the earlier
  // ones.
  std::lock_guard mirror(job->mirror_mu);
  std::deque<std::pair<std::string, oj>> earlier;
  {
    std::lock_guard lock(g_jobs_mutex);
    // Setting the id and taking the stored events under one lock leaves no moment in which an
    // event could be stored after the swap and be forgotten.
    job->task_id = task_id;
    earlier.swap(job->unbound_events);
  }
  for (const auto& [type, data] : earlier) {
    // One try per event, so a single failure does not lose the rest.
    try {
      mirror_to_task_box(task_id, type, data);
    } catch (const std::exception& e) {
      installer_log()->debug("mirroring an earlier install event failed: {}", e.what());
    }
  }
}

// Chooses what a batch installs, then orders it. First it collects eligible plans that are not
// ready, with their direct prerequisites that are not ready and have a plan; then a depth-first
// walk puts prerequisites first. If B needs A, neither is ready and B comes first in the table,
// visiting B adds A before B, giving [A, B].
std::vector<std::string> compute_auto_setup_phases() {
  const auto statuses = fresh_statuses();
  auto not_ok = [&](const std::string& id) {
    auto it = statuses.find(id);
    // An id without a status counts as not ready.
    return it == statuses.end() || it->second != "ok";
  };
  std::set<std::string> wanted;
  for (const auto& plan : install_plans::install_plans()) {
    if (std::find(AUTO_SETUP_ELIGIBLE.begin(), AUTO_SETUP_ELIGIBLE.end(), plan.dep_id) == AUTO_SETUP_ELIGIBLE.end())
      continue;
    if (!not_ok(plan.dep_id)) continue;
    wanted.insert(plan.dep_id);
    for (const auto& prereq : plan.prereq_dep_ids)
      if (not_ok(prereq) && install_plans::get_plan(prereq)) wanted.insert(prereq);
  }
  std::vector<std::string> order;
  std::set<std::string> visited;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    // Marked as visited before its prerequisites are walked, so a circular dependency ends the
    // recursion instead of repeating it.
    if (visited.count(id) || !wanted.count(id)) return;
    visited.insert(id);
    if (auto plan = install_plans::get_plan(id))
      for (const auto& prereq : plan->prereq_dep_ids) visit(prereq);
    order.push_back(id);
  };
  // Between independent plans the order of the plan table decides.
  for (const auto& plan : install_plans::install_plans()) visit(plan.dep_id);
  return order;
}

// Starts one job that works through all the phases needed. It throws when nothing is left to
// install or another batch is running, in both cases before a new job is stored.
nlohmann::ordered_json start_batch_install() {
  const auto phases = compute_auto_setup_phases();
  std::string shown;
  for (const auto& p : phases) shown += (shown.empty() ? "" : ", ") + p;
  installer_log()->info("auto-setup phases: [{}]", shown);
  if (phases.empty()) throw NothingToInstallError("所有可自动安装的依赖已就绪，无需安装");
  std::vector<std::string> labels;
  // Every phase id has a plan, because compute_auto_setup_phases only collects ids that do; the
  // result can be used without a test.
  for (const auto& p : phases) labels.push_back(install_plans::get_plan(p)->label);
  std::string command;
  for (const auto& l : labels) command += (command.empty() ? "" : " → ") + l;
  auto batch = new_job("batch-setup-" + short_hex(), "auto-setup", "一键配置环境", command);
  batch->is_batch = true;
  batch->phases = phases;
  batch->phase_labels = labels;
  {
    std::lock_guard lock(g_jobs_mutex);
    // The search and the claim below share the lock, so only one batch can be running.
    for (const auto& [id, other] : g_jobs)
      if (other->is_batch && other->status == "running") throw InstallAlreadyRunningError("已有批量安装任务在运行中");
    g_jobs[batch->job_id] = batch;
  }
  // Must come before the emit, since registering clears the cached events.
  register_job(batch);
  emit(batch, "install_started",
       {{"job_id", batch->job_id}, {"dep_id", "auto-setup"}, {"label", "一键配置环境"}, {"command", command},
        {"is_batch", true}, {"phases", phases}, {"phase_labels", labels}, {"total_phases", phases.size()}});
  installer_log()->info("启动批量安装 job: {}, phases=[{}]", batch->job_id, shown);
  std::thread([batch] { run_batch(batch); }).detach();
  std::lock_guard lock(g_jobs_mutex);
  return snapshot_locked(*batch);
}

namespace {

// The worker of a batch. Phases run one after another and the first failure ends the batch,
// because later phases may need the earlier ones. Exceptions become exit code 1.
void run_batch(const std::shared_ptr<Job>& batch) {
  int code = 0;
  const size_t total = batch->phases.size();
  try {
    for (size_t i = 0; i < total; ++i) {
      // Catches a cancel that arrived between two phases, when there was no process to kill.
      if (batch->cancel->load()) {
        code = -1;
        break;
      }
      const std::string dep_id = batch->phases[i];
      const InstallPlan plan = *install_plans::get_plan(dep_id);
      // Checked again for each phase, as an earlier one may have brought this tool along.
      const auto statuses = fresh_statuses();
      if (auto it = statuses.find(dep_id); it != statuses.end() && it->second == "ok") {
        emit(batch, "batch_phase_skipped",
             {{"phase_index", i}, {"total_phases", total}, {"dep_id", dep_id}, {"label", plan.label}, {"reason", "已就绪，跳过"}});
        continue;
      }
      // Looked up now and not at the start of the batch, since the program may have been installed
      // by the phase before.
      auto program = runtime_diagnostics_service::_find_binary(plan.command_bin);
      if (!program) {
        emit_line(batch, "[错误] 未找到命令 " + plan.command_bin + "，跳过 " + plan.label);
        std::lock_guard lock(g_jobs_mutex);
        batch->error = "未找到 " + plan.command_bin;
        code = 127;
        break;
      }
      const std::string display = install_plans::display_command(plan);
      emit(batch, "batch_phase_started",
           {{"phase_index", i}, {"total_phases", total}, {"dep_id", dep_id}, {"label", plan.label}, {"command", display}});
      std::vector<std::string> command_list = {*program};
      command_list.insert(command_list.end(), plan.command_args.begin(), plan.command_args.end());
      auto phase_error = std::make_shared<std::string>();
      const int phase_code = run_install_process(batch, nullptr, plan, command_list, display, batch->cancel, phase_error);
      {
        std::lock_guard lock(g_jobs_mutex);
        // The finished process must not receive a cancel or input meant for the next phase.
        batch->process.reset();
      }
      // Comes before the exit code, because the kill makes the phase fail as well.
      if (batch->cancel->load()) {
        code = -1;
        break;
      }
      if (phase_code != 0) {
        std::string err;
        {
          std::lock_guard lock(g_jobs_mutex);
          // Holds the text of a failed start or a timeout; it is empty when the command simply
          // ended with an error code.
          err = *phase_error;
        }
        emit(batch, "batch_phase_failed",
             {{"phase_index", i}, {"total_phases", total}, {"dep_id", dep_id}, {"label", plan.label},
              {"exit_code", phase_code}, {"error", err}});
        std::lock_guard lock(g_jobs_mutex);
        // This text becomes the batch's error, naming the phase and its exit code; the lock ends
        // with the break, before finalize_job takes it.
        batch->error = plan.label + " 安装失败（退出码 " + std::to_string(phase_code) + "）";
        code = phase_code;
        break;
      }
      emit(batch, "batch_phase_completed", {{"phase_index", i}, {"total_phases", total}, {"dep_id", dep_id}, {"label", plan.label}});
    }
  } catch (const std::exception& e) {
    installer_log()->warn("批量安装 job {} 异常: {}", batch->job_id, e.what());
    std::lock_guard lock(g_jobs_mutex);
    batch->error = e.what();
    code = 1;
  }
  // Reached on every way out of the loop; a batch left at "running" would block all later ones.
  finalize_job(batch, code);
}

}  // namespace

// Hands the cancel and stdin functions to the code that manages installer jobs, which can then
// call them by job id.
void register_installer_job_handlers() {
  set_installer_job_handlers({.cancel = [](const std::string& job_id) { return cancel_install(job_id); },
                              .send_stdin = [](const std::string& job_id, const std::string& input) {
                                return send_stdin(job_id, input);
                              }});
}

// No value stores 0, which means the plan's own limit.
void set_install_timeout_for_tests(std::optional<int> seconds) { g_timeout_override_sec = seconds.value_or(0); }

// Empties the tables and restores the plans' time limits. It does not stop worker threads; they
// keep their jobs through their own pointers.
void reset_jobs_for_tests() {
  g_timeout_override_sec = 0;
  std::lock_guard lock(g_jobs_mutex);
  g_jobs.clear();
  g_finished_order.clear();
}

}  // namespace quorvanel::runtime_installer_service
