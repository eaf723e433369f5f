// The Compose runtime's docker commands: build, start, stop, down, status and logs, their log
// files, the configuration check before build and up, and the failure diagnosis.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "backend/foundation/settings/yaml_json.h"
#include "backend/http/loop_sync.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_guard.h"
#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const NamedLogger compose_commands_log{"compose_runtime"};

// Docker's own wording, looked for as a substring of command output. A match means the remembered
// daemon state is out of date, so the callers then invalidate the guard's cache for this docker
// path.
constexpr const char* kDaemonRefused = "Cannot connect to the Docker daemon";
constexpr const char* kMissingCompose = "docker-compose.yml 不存在，请先生成配置";
constexpr const char* kBuildInterrupted = "镜像构建已中断";
constexpr const char* kStartInterrupted = "容器启动已中断";
// Upper bound for one line read from a streamed command, so output without newlines cannot grow
// the read buffer without limit. The separate capture bound below applies to the short commands
// run through _run_docker.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kMaxCaptureBytes = 1024 * 1024;

using ComposeClock = std::chrono::steady_clock;

// A status answer with the time its computation began, not ended. An answer that took 2 s to
// compute is therefore reused for about 3 s more under the 5 s lifetime.
struct StatusEntry {
  json result;
  ComposeClock::time_point at;
};
// Both maps are keyed by the project path text and guarded by `mu`. That mutex is held for map
// access alone, never while docker runs, so a slow project does not hold up status reads of
// another.
struct StatusCache {
  std::mutex mu;
  std::map<std::string, StatusEntry> entries;
  // One computation per project at a time: a burst of readers waits for the first one's
  // result instead of running `ps` each.
  std::map<std::string, std::shared_ptr<std::mutex>> computing;
};
// A function-local static is built on first use, and its initialisation is thread-safe, so
// managers on different worker threads share one cache.
StatusCache& status_cache() {
  static StatusCache instance;
  return instance;
}
// Called after operations that change containers, so the next get_status asks docker instead of
// repeating an answer from before the change. Dropping a key that is not there does nothing.
void drop_status(const std::string& key) {
  auto& cache = status_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.entries.erase(key);
}

// What build, start, stop and down of one project share: the lock that serialises them and
// the count of interrupts. A stop or down bumps the count before it waits for the lock, so the
// build or start that holds it, and every one waiting for it, ends its command at once.
struct ComposeOperationSlot {
  // Held across the whole operation, including its suspensions, by the coroutine that runs it. It
  // is a loop-side lock, so waiting for it suspends the coroutine and does not block the event
  // loop thread.
  http::LoopMutex lock;
  // Atomic because the event loop increments it while worker threads compare it between output
  // lines. It only grows; what matters is whether it differs from the value an operation saw when
  // it began.
  std::atomic<uint64_t> interrupts{0};
};

// Every manager for the same path text gets the same slot, which is what makes the lock work
// across requests although each request has its own manager. Entries stay in the map for the life
// of the process, so a slot in use is never replaced by a second one with a separate lock.
std::shared_ptr<ComposeOperationSlot> operation_slot(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ComposeOperationSlot>> slots;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = slots[key];
  if (!slot) slot = std::make_shared<ComposeOperationSlot>();
  return slot;
}

// How long a stop or down waits for the lock once it has interrupted the holder, and how long
// a build or start waits behind another operation (a stop or down ends within its own command
// time-out; a build or start behind another build is refused rather than queued for half an hour).
constexpr auto kStopLockWait = 10s;
// Shorter than the 1800 s a build may take and longer than the 120 s limit of a down command. So a
// start queued behind a down normally gets its turn, while one behind a long build is answered
// with the busy text.
constexpr auto kOperationLockWait = 150s;
constexpr const char* kOperationBusy = "另一项 Docker 操作仍在进行，请稍后重试";

// The slot is taken by value so that the coroutine frame keeps it, and the lock inside it, alive
// while the request is pending, even if the caller has already given up waiting.
http::Task<http::LoopMutex::Held> take_operation_lock(std::shared_ptr<ComposeOperationSlot> slot) {
  co_return co_await slot->lock.lock();
}

// The lock within `limit`, else nothing (the late grant is released at once).
http::Task<std::optional<http::LoopMutex::Held>> hold_within(std::shared_ptr<ComposeOperationSlot> slot,
                                                           std::chrono::milliseconds limit) {
  // A free lock is taken at once, without setting up a bounded wait. Only a contended lock goes
  // through await_within, where an outcome without a value means the limit passed first.
  if (auto held = slot->lock.try_lock()) co_return std::move(*held);
  http::Task<http::LoopMutex::Held> take = take_operation_lock(slot);
  BoundedOutcome<http::LoopMutex::Held> outcome = co_await await_within(std::move(take), limit);
  if (!outcome.value) co_return std::nullopt;
  co_return std::move(*outcome.value);
}

// True once a stop came after `seen` was read, or the caller's own stop flag is set.
std::function<bool()> interrupt_check(const std::shared_ptr<ComposeOperationSlot>& slot, std::function<bool()> should_stop) {
  // The count is read when the check is made, so callers must make it before they wait for the
  // lock. Example: a build sees 4 and queues; a stop raises the count to 5; the build's check now
  // answers true. A build that begins after that stop sees 5 and runs normally.
  const uint64_t seen = slot->interrupts.load();
  return [slot, seen, should_stop = std::move(should_stop)] {
    // The count is compared first, so a stop is noticed whatever the caller's flag says. An empty
    // `should_stop` is allowed and counts as not set.
    return slot->interrupts.load() != seen || (should_stop && should_stop());
  };
}

bool mentions_daemon_refusal(const std::string& text) { return text.find(kDaemonRefused) != std::string::npos; }

std::string tail_chars(const std::string& text, size_t n) { return text.size() <= n ? text : text.substr(text.size() - n); }

// Used by stop and down when no daemon runs. The text is under "message" rather than "error",
// although "success" is false, because there is nothing to stop.
json daemon_down_answer(const std::string& message) { return json{{"success", false}, {"message", message}}; }

}  // namespace

// Output lines pass through here while a command is being read. An exception escaping the callback
// would unwind the read loop and turn a running build into a failure, so it is logged and dropped.
void emit_runtime_text(const RuntimeEventCallback& on_event, const std::string& text) {
  if (!on_event) return;
  try {
    on_event(json{{"type", "agent_text"}, {"data", {{"text", text}}}});
  } catch (const std::exception& e) {
    compose_commands_log()->debug("event callback failed: {}", e.what());
  }
}

// Clears the answers but keeps the per-project computing mutexes, since a thread may be inside one
// and a replacement would let a second computation start beside it.
void reset_compose_status_cache() {
  auto& cache = status_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.entries.clear();
}

// One operation log file, opened exclusively under a name no other operation gets.
struct RuntimeManager::OperationLog {
  // -1 means there is no log. Operations go on without one: append then does nothing, and the
  // empty path is reported as an empty "build_log_file".
  int fd = -1;
  fs::path path;
  OperationLog() = default;
  // The struct owns the descriptor and closes it in its destructor; a copy would close the same
  // number twice, possibly after the system had given it to another file.
  OperationLog(const OperationLog&) = delete;
  OperationLog& operator=(const OperationLog&) = delete;
  ~OperationLog() {
    if (fd >= 0) ::close(fd);
  }
  void append(const std::string& line) {
    if (fd < 0) return;
    if (!write_all(fd, line + "\n")) compose_commands_log()->debug("log write failed: {}", path.string());
  }
  // Always returns an object, so callers can use it without a null check. A failure to create the
  // folder or the file is logged and leaves a log that swallows its lines, because a build must
  // not fail for want of a log file.
  static std::unique_ptr<OperationLog> open(const fs::path& project, const std::string& first_line) {
    auto log = std::make_unique<OperationLog>();
    try {
      const SystemPath dir = SystemPath::data(project);
      system_files::create_directories(dir);
      const auto now = std::chrono::system_clock::now();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      // A name that already exists (EEXIST) gets a new random part and another try, at most 5 in
      // all; any other error ends the attempt at once. The milliseconds are padded to three
      // digits, 7 becoming 007, so that name order follows time order, which the rotation relies
      // on.
      for (int attempt = 0; attempt < 5 && log->fd < 0; ++attempt) {
        // Checked now and opened at once: a new name, never through a link.
        log->path = dir.child(fmt::format("docker-build-{}-{:03d}-{}.log", format_local(now, "%Y%m%dT%H%M%S"),
                                          static_cast<int>(ms), random_hex(3)))
                        .resolved();
        // O_EXCL makes creation fail if the name exists, so two operations cannot share a file.
        // O_CLOEXEC keeps the descriptor from being inherited by the docker commands started
        // later.
        log->fd = ::open(log->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (log->fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), log->path.string());
      }
      if (log->fd < 0) throw std::runtime_error("no free log file name");
      log->append(first_line);
      // Runs after the new file exists, so the current log counts among the files kept.
      _rotate_build_logs(dir);
    } catch (const std::exception& e) {
      compose_commands_log()->warn("[RuntimeManager] WARN 初始化日志文件失败: {}", e.what());
      log->path.clear();
    }
    return log;
  }
};

std::vector<std::string> RuntimeManager::_compose_args(const fs::path& file) const {
  std::vector<std::string> args = {docker_path_, "compose", "-f", file.string()};
  // Compose takes the folder of the first file as its project directory by default. The generated
  // loopback copy lies in the data folder, so without this option relative paths such as ./src
  // would be resolved there instead of in the project.
  if (file.parent_path() != project_path_) args.insert(args.end(), {"--project-directory", project_path_.string()});
  return args;
}

CommandResult RuntimeManager::_run_docker(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv = args;
  // Accepts both forms used here: the argument lists from _compose_args already begin with the
  // docker path, while {"image", "prune", "-f"} does not and gets it put in front.
  if (argv.empty() || argv.front() != docker_path_) argv.insert(argv.begin(), docker_path_);
  ChildOptions options{.env = env_,
                       .cwd = project_path_,
                       .timeout = timeout,
                       .kill_grace = 1s,
                       .text = true,
                       .max_capture_bytes = kMaxCaptureBytes};
  return run_command(argv, subprocess_options(options));
}

// Reads merged output on the calling thread until the stream ends, the deadline passes or
// `interrupted` answers true. After a time-out or an interrupt the exit code stays -1, so callers
// must look at those two flags before the code. An exception from `on_line` passes to the caller.
StreamingResult RuntimeManager::_run_streaming_process(const std::vector<std::string>& cmd,
                                                       std::chrono::milliseconds timeout,
                                                       const std::function<void(const std::string&)>& on_line,
                                                       const std::function<bool()>& interrupted) const {
  StreamingResult out;
  ChildOptions options{.env = env_,
                       .cwd = project_path_,
                       .stdout_mode = Stdio::kPipe,
                       .stderr_mode = Stdio::kToStdout,
                       .text = true,
                       .max_line_bytes = kMaxLineBytes};
  ChildProcess child(cmd, subprocess_options(options));
  const auto deadline = ComposeClock::now() + timeout;
  std::string line;
  for (;;) {
    // The deadline is fixed once and the rest recomputed on every turn, so steady output cannot
    // extend the run. It is tested before the interrupt, so when both hold the result says timed
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ComposeClock::now());
    if (left <= 0ms) {
      child.kill_group();
      out.timed_out = true;
      return out;
    }
    if (interrupted && interrupted()) {
      child.kill_group();
      out.interrupted = true;
      return out;
    }
    // Waiting in slices of at most 200 ms lets a silent command, such as one stuck on a download,
    // still be stopped promptly. A time-out here just means no line came in this slice, and the
    // loop goes round to check again.
    const auto status = child.read_line(ChildStream::kStdout, line, std::min<std::chrono::milliseconds>(left, 200ms));
    if (status == ReadStatus::kTimeout) continue;
    if (status == ReadStatus::kEof) break;
    std::string text = trim(line);
    if (text.empty()) continue;
    // Counted after blank lines are dropped and before the ring discards anything. With 2500
    // non-empty lines the count is 2500 while `lines` holds the last 2000.
    ++out.line_count;
    out.lines.push_back(std::move(text));
    if (out.lines.size() > kComposeOutputRingLines) out.lines.pop_front();
    if (on_line) on_line(out.lines.back());
  }
  // End of output does not prove the process has ended, since it may close its stream and carry
  // on. It gets the rest of the deadline but at most 5 s, after which its group is killed and the
  // run is reported as timed out.
  const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ComposeClock::now()));
  auto code = child.wait_for(std::min<std::chrono::milliseconds>(left, 5s));
  if (!code) {
    child.kill_group();
    out.timed_out = true;
    return out;
  }
  out.exit_code = *code;
  return out;
}

// File names carry their time from the largest unit to the smallest, so sorting puts the oldest
// first. Other files in the folder are left alone because both the prefix and the suffix must
// match.
void RuntimeManager::_rotate_build_logs(const SystemPath& log_dir, size_t keep) {
  std::vector<std::string> names;
  for (const auto& entry : system_files::list(log_dir))
    if (entry.name.rfind("docker-build-", 0) == 0 && entry.name.ends_with(".log")) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  // With 7 names and a `keep` of 5, indexes 0 and 1 are removed. Adding to `i` instead of
  // subtracting from the size avoids unsigned wrap-around when there are fewer files than `keep`.
  // A file that cannot be removed does not stop the others.
  for (size_t i = 0; i + keep < names.size(); ++i) {
    try {
      system_files::remove(log_dir.child(names[i]));
    } catch (const std::exception& e) {
      compose_commands_log()->warn("old build log not removed: {}", e.what());
    }
  }
}

// The first non-zero integer PublishedPort wins. Compose reports 0 for a port that is exposed but
// not published, so publishers with 0 and then 8080 give 8080. Missing or oddly shaped data gives
// no port rather than an error.
std::optional<int> RuntimeManager::_extract_port(const json& container) {
  if (!container.is_object() || !container.contains("Publishers") || !container["Publishers"].is_array()) return std::nullopt;
  for (const auto& publisher : container["Publishers"]) {
    if (!publisher.is_object() || !publisher.contains("PublishedPort")) continue;
    const auto& port = publisher["PublishedPort"];
    if (port.is_number_integer() && port.get<int>() != 0) return port.get<int>();
  }
  return std::nullopt;
}

// Works with two readings of the configuration: the safety check prefers the one docker resolved,
// while the loopback copy is made from the user's own file. Build and start must run their command
// with the returned path, since that may be the generated copy.
fs::path RuntimeManager::_checked_compose_file(const std::function<void(const std::string&)>& emit) const {
  const fs::path file = compose_file();
  ordered_json resolved;
  // The configuration as compose resolves it (extends, includes, variables), else the file.
  try {
    auto args = _compose_args(file);
    args.push_back("config");
    auto result = _run_docker(args, 30s);
    // Output cut at the capture limit could still parse as YAML while missing its last services,
    // so it is ignored. `resolved` then stays null and the check falls back to the project's file.
    if (!result.timed_out && result.exit_code == 0 && !result.stdout_truncated) resolved = parse_yaml_ordered(result.stdout_text);
  } catch (const std::exception& e) {
    compose_commands_log()->debug("compose config unavailable: {}", e.what());
  }
  ordered_json own;
  try {
    own = parse_yaml_ordered(read_text_file(file).value_or(""));
  } catch (const std::exception& e) {
    // A file this parser cannot read is fatal only when docker gave no resolved configuration
    // either, because then there would be nothing to check.
    if (!resolved.is_object()) throw std::runtime_error(std::string("docker-compose.yml 解析失败: ") + e.what());
  }
  const auto report = check_compose_safety(resolved.is_object() ? resolved : own, project_path_);
  // Warnings are sent before the refusal is thrown, so the user sees them even when the operation
  // goes no further.
  for (const auto& warning : report.warnings) emit("[安全提示] " + warning);
  if (!report.errors.empty()) throw std::runtime_error("Compose 配置被拒绝: " + join(report.errors, "; "));
  auto loopback = bind_compose_ports_to_loopback(own);
  if (!loopback) return file;
  const SystemPath generated = SystemPath::data(project_path_, "docker-compose.loopback.yml");
  // Rewritten on each call that needs it, so it follows edits to the user's file. The round trip
  // through text turns the ordered document into a plain json value, whose keys come out sorted.
  system_files::write(generated, "# Generated from docker-compose.yml: published ports bound to 127.0.0.1.\n" +
                                     dump_block_yaml(json::parse(loopback->dump())));
  return generated.resolved();  // handed to docker compose as it is
}

// Reports to the user and the log but never alters the operation's answer: exceptions from the
// analysis end in the catch below. The caller must keep `log` open until this returns.
void RuntimeManager::_emit_failure_analysis(const std::string& operation, const std::vector<std::string>& cmd,
                                            const StreamingResult& result, OperationLog& log,
                                            const RuntimeEventCallback& on_event) const {
  auto line_out = [&](const std::string& text) {
    emit_runtime_text(on_event, text);
    log.append(text);
  };
  try {
    FailureContext context;
    context.project_id = project_path_.filename().string();
    context.operation_id = fmt::format("{}-{}", operation, static_cast<long long>(epoch_seconds() * 1000));
    context.project_path = project_path_.string();
    context.cwd = project_path_.string();
    context.runtime_kind = "docker";
    context.operation = operation;
    context.command = cmd;
    context.exit_code = 1;
    std::vector<std::string> tail;
    // Keeps the last 200 lines, since errors tend to come at the end. With 450 lines `skip` is
    // 250; with 80 it is 0 and all are used.
    const size_t skip = result.lines.size() > 200 ? result.lines.size() - 200 : 0;
    for (size_t i = skip; i < result.lines.size(); ++i) tail.push_back(result.lines[i]);
    context.stdout_tail = join(tail, "\n");
    // The command ran with standard error merged into standard output, so the two cannot be told
    // apart and both fields get the same text.
    context.stderr_tail = context.stdout_tail;
    auto decision = analyze_for_retry(context);
    for (const auto& event : decision.events) {
      line_out(fmt::format("[{}] {}", event.tag, event.message));
      if (event.details.contains("evidence") && event.details["evidence"].is_array()) {
        size_t n = 0;
        for (const auto& item : event.details["evidence"]) {
          // At most three pieces of evidence per event are shown; `n` is compared before it grows,
          // so the fourth item ends the loop.
          if (n++ == 3) break;
          line_out(fmt::format("[{}] 证据: {}", event.tag, item.is_string() ? item.get<std::string>() : item.dump()));
        }
      }
    }
    if (decision.analysis.category == "network.docker_registry")
      line_out("[analysis] Docker 镜像源失败。setup/install 阶段会配置 registry mirrors；如已配置，请重启 Docker Desktop 后重试。");
    // The plan is not carried out here, so whatever it holds is released straight away.
    if (decision.analysis.retry_plan) cleanup_retry_plan(*decision.analysis.retry_plan);
  } catch (const std::exception& e) {
    compose_commands_log()->warn("[RuntimeManager] failure analysis failed: {}", e.what());
  }
}

// Blocks for as long as the build runs, so build_images sends it to the worker pool while holding
// the operation lock. Failures of each kind, a refused configuration included, come back as an
// answer with "success" false.
json RuntimeManager::_build_images_sync(const RuntimeEventCallback& on_event, const std::function<bool()>& interrupted) {
  auto log = OperationLog::open(project_path_, "正在构建镜像...");
  auto out = [&](const std::string& text) {
    emit_runtime_text(on_event, text);
    log->append(text);
  };
  try {
    const fs::path file = _checked_compose_file(out);
    auto cmd = _compose_args(file);
    cmd.push_back("build");
    bool refused = false;
    auto result = _run_streaming_process(
        cmd, 1800s,
        [&](const std::string& line) {
          // Once set it stays set, because later lines need not repeat the message. The cache is
          // invalidated after the command ends, whatever its result.
          refused = refused || mentions_daemon_refusal(line);
          out(line);
        },
        interrupted);
    if (refused) invalidate_cache_sync(docker_path_);
    // The interrupt and the time-out are handled before the exit code, which is -1 in both cases
    // and would otherwise be reported as an ordinary build failure and analysed.
    if (result.interrupted) {
      out(kBuildInterrupted);
      return json{{"success", false}, {"error", kBuildInterrupted}, {"build_log_file", log->path.string()}};
    }
    if (result.timed_out) return json{{"success", false}, {"error", "构建超时（超过 30 分钟）"}};
    if (result.exit_code == 0) {
      try {
        // Rebuilding leaves the replaced images untagged, and this removes such dangling images.
        // The build has already succeeded, so a failed clean-up is ignored.
        _run_docker({"image", "prune", "-f"}, 30s);
      } catch (const std::exception&) {
      }
      return json{{"success", true}, {"message", "镜像构建完成"}, {"build_log_file", log->path.string()}};
    }
    _emit_failure_analysis("docker_build", cmd, result, *log, on_event);
    return json{{"success", false},
                {"error", fmt::format("镜像构建失败 (exit code: {})", result.exit_code)},
                {"build_log_file", log->path.string()}};
  } catch (const std::exception& e) {
    return json{{"success", false}, {"error", e.what()}};
  }
}

// Runs `up -d` for the named services, or for the whole project when the list is empty. Unlike the
// build step it puts its failure text under "message", which start_answer and start_service move
// to "error". Each failure branch sets `message` and falls through to the common return at the
// end.
json RuntimeManager::_start_containers(bool build, const RuntimeEventCallback& on_event,
                                       const std::vector<std::string>& services,
                                       const std::function<bool()>& interrupted) {
  auto log = OperationLog::open(project_path_, "正在启动容器...");
  auto out = [&](const std::string& text) {
    emit_runtime_text(on_event, text);
    log->append(text);
  };
  std::string message;
  try {
    const fs::path file = _checked_compose_file(out);
    auto cmd = _compose_args(file);
    cmd.insert(cmd.end(), {"up", "-d"});
    if (build) cmd.push_back("--build");
    if (!services.empty()) {
      // Ends the options, so that a service name beginning with a dash cannot be read as one.
      cmd.push_back("--");
      cmd.insert(cmd.end(), services.begin(), services.end());
    }
    bool refused = false;
    auto result = _run_streaming_process(
        cmd, build ? 1800s : 600s,
        [&](const std::string& line) {
          refused = refused || mentions_daemon_refusal(line);
          compose_commands_log()->debug("{}", line);
          out(line);
        },
        interrupted);
    if (refused) invalidate_cache_sync(docker_path_);
    if (result.interrupted) {
      message = kStartInterrupted;
      out("\n❌ " + message);
    } else if (result.timed_out) {
      message = fmt::format("启动超时（超过 {} 分钟），请检查网络连接或 Docker 配置", build ? 30 : 10);
      out("\n❌ " + message);
    } else if (result.exit_code == 0) {
      out("\nOK 容器启动成功");
      if (build) {
        try {
          _run_docker({"image", "prune", "-f"}, 30s);
        } catch (const std::exception&) {
        }
      }
      return json{{"success", true}, {"message", "容器启动完成"}, {"build_log_file", log->path.string()}};
    } else {
      message = fmt::format("容器启动失败 (exit code: {})", result.exit_code);
      out("\n❌ " + message);
      _emit_failure_analysis("docker_start", cmd, result, *log, on_event);
    }
  } catch (const std::exception& e) {
    message = std::string("启动异常: ") + e.what();
    out("\n❌ " + message);
  }
  return json{{"success", false}, {"message", message}, {"build_log_file", log->path.string()}};
}

namespace {

// The guard with automatic start and progress lines; throws its failure.
http::Task<void> ensure_daemon_for(std::string docker_path, RuntimeEventCallback on_event) {
  EnsureDockerOptions options;
  options.docker_path = docker_path;
  options.cache_ttl = 30;
  options.auto_start = true;
  options.on_progress = [on_event](const std::string& message, double, double) { emit_runtime_text(on_event, ">>> " + message); };
  co_await ensure_docker_daemon(options);
}

// The daemon (started when needed) and docker-compose.yml: the failure answer, else nullopt.
http::Task<std::optional<json>> compose_preconditions(std::string docker_path, fs::path compose, RuntimeEventCallback on_event) {
  try {
    co_await ensure_daemon_for(docker_path, on_event);
    std::error_code ec;
    if (!fs::exists(compose, ec)) throw std::runtime_error(kMissingCompose);
  } catch (const std::exception& e) {
    co_return json{{"success", false}, {"error", e.what()}};
  }
  co_return std::nullopt;
}

// Nests the raw start result and lifts its failure text to "error". "port_reassignments" is null
// rather than an empty array when no port was moved.
json start_answer(const json& start, const json& reassignments) {
  const bool ok = start.value("success", false);
  return json{{"success", ok},
              {"start_result", start},
              {"port_reassignments", reassignments.empty() ? json(nullptr) : reassignments},
              {"error", ok ? json(nullptr) : start.value("message", json("未知错误"))}};
}

void emit_reassignments(const RuntimeEventCallback& on_event, const json& reassignments) {
  for (const auto& r : reassignments)
    emit_runtime_text(on_event, fmt::format("[端口重分配] {}: {} → {}（原端口被外部进程占用）", r["service"].get<std::string>(),
                                    r["old_port"].get<int>(), r["new_port"].get<int>()));
}

}  // namespace

// The order matters: interrupt check first, then the lock, then the daemon. `held` lives in the
// coroutine frame, so the lock is released only after the blocking job has finished. The job
// captures `this`, so the manager must outlive the task.
http::Task<json> RuntimeManager::build_images(RuntimeEventCallback on_event, std::function<bool()> should_stop) {
  auto slot = operation_slot(project_path_.string());
  std::function<bool()> interrupted = interrupt_check(slot, should_stop);
  std::optional<http::LoopMutex::Held> held = co_await hold_within(slot, kOperationLockWait);
  if (!held) co_return json{{"success", false}, {"error", kOperationBusy}};
  // A stop may have come while this build was waiting. Without this second look it would take the
  // lock after the stop and start the daemon and the command all the same.
  if (interrupted()) co_return json{{"success", false}, {"error", kBuildInterrupted}};
  const fs::path compose = compose_file();
  std::optional<json> failed = co_await compose_preconditions(docker_path_, compose, on_event);
  if (failed) co_return *failed;
  auto job = [this, on_event, interrupted] { return _build_images_sync(on_event, interrupted); };
  co_return co_await http::run_blocking(job);
}

http::Task<json> RuntimeManager::start_containers_only(RuntimeEventCallback on_event, std::function<bool()> should_stop) {
  co_return co_await start_services_impl(false, false, on_event, should_stop);
}

http::Task<json> RuntimeManager::start_services(bool force_regenerate, RuntimeEventCallback on_event,
                                                std::function<bool()> should_stop) {
  co_return co_await start_services_impl(true, force_regenerate, on_event, should_stop);
}

// Shared path of start_containers_only and start_services. Configuration, port conflicts and `up`
// happen under one hold of the lock, so no other locked operation can change the project between
// the port check and the start.
http::Task<json> RuntimeManager::start_services_impl(bool may_generate, bool force_regenerate, RuntimeEventCallback on_event,
                                                     std::function<bool()> should_stop) {
  auto slot = operation_slot(project_path_.string());
  std::function<bool()> interrupted = interrupt_check(slot, should_stop);
  std::optional<http::LoopMutex::Held> held = co_await hold_within(slot, kOperationLockWait);
  if (!held) co_return json{{"success", false}, {"error", kOperationBusy}};
  if (interrupted()) co_return json{{"success", false}, {"error", kStartInterrupted}};
  json reassignments = json::array();
  try {
    co_await ensure_daemon_for(docker_path_, on_event);
    std::error_code ec;
    // Generation runs when it is forced or when the file is missing, and never for
    // start_containers_only, which then fails on the missing file below. The combined check is
    // passed on, so a stop can end the generation too.
    if (may_generate && (force_regenerate || !fs::exists(compose_file(), ec))) {
      json generated = co_await generate_config("dev", "create", on_event, interrupted);
      if (!generated.value("success", false)) {
        std::string error = generated.contains("error") && generated["error"].is_string() ? generated["error"].get<std::string>() : "";
        throw std::runtime_error("Docker 配置生成失败: " + (error.empty() ? std::string("未知错误") : error));
      }
    }
    if (!fs::exists(compose_file(), ec)) throw std::runtime_error(kMissingCompose);
    // Must come after generation, since it examines the file that was just written. It blocks,
    // hence the worker pool, and its exceptions carry the user message that becomes "error".
    auto check = [this] { return _check_and_resolve_port_conflicts(compose_file()); };
    reassignments = co_await http::run_blocking(check);
  } catch (const std::exception& e) {
    co_return json{{"success", false}, {"error", e.what()}};
  }
  emit_reassignments(on_event, reassignments);
  // A forced regeneration may have changed the build inputs, so existing images must be rebuilt.
  // In the other cases `up` runs without --build and uses the images that exist.
  const bool build = may_generate && force_regenerate;
  auto start = [this, on_event, build, interrupted] { return _start_containers(build, on_event, {}, interrupted); };
  json result = co_await http::run_blocking(start);
  // Done for failed starts as well, because `up` may have created or started some containers
  // before it failed.
  drop_status(project_path_.string());
  co_return start_answer(result, reassignments);
}

http::Task<json> RuntimeManager::start_service(json services, bool build, RuntimeEventCallback on_event,
                                               std::function<bool()> should_stop) {
  // Names are checked before the lock is asked for, so a mistaken request is answered at once
  // instead of waiting behind a running build.
  if (auto error = validate_services(services)) co_return json{{"success", false}, {"error", *error}};
  auto slot = operation_slot(project_path_.string());
  std::function<bool()> interrupted = interrupt_check(slot, should_stop);
  std::optional<http::LoopMutex::Held> held = co_await hold_within(slot, kOperationLockWait);
  if (!held) co_return json{{"success", false}, {"error", kOperationBusy}};
  if (interrupted()) co_return json{{"success", false}, {"error", kStartInterrupted}};
  const fs::path compose = compose_file();
  std::optional<json> failed = co_await compose_preconditions(docker_path_, compose, on_event);
  if (failed) co_return *failed;
  std::vector<std::string> names = services.get<std::vector<std::string>>();
  auto start = [this, on_event, build, names, interrupted] { return _start_containers(build, on_event, names, interrupted); };
  json result = co_await http::run_blocking(start);
  drop_status(project_path_.string());
  const bool ok = result.value("success", false);
  co_return json{{"success", ok}, {"start_result", result}, {"error", ok ? json(nullptr) : result["message"]}};
}

// Takes no lock itself; stop_locked is the variant that does. Absent or null `services` stops the
// whole project. A missing daemon is answered without trying the command, while every outcome of
// the command itself goes through `answer`, so the cached status is dropped in each case.
json RuntimeManager::stop_services(const std::optional<json>& services, std::chrono::milliseconds timeout) {
  if (services && !services->is_null()) {
    if (auto error = validate_services(*services)) return json{{"success", false}, {"error", *error}};
  }
  try {
    ensure_docker_daemon_sync(docker_path_, 10);
  } catch (const DockerDaemonNotAvailableError&) {
    return daemon_down_answer("Docker daemon 未运行，无需停止");
  }
  json answer;
  try {
    auto args = _compose_args(compose_file());
    args.push_back("stop");
    if (services && services->is_array() && !services->empty()) {
      args.push_back("--");
      for (const auto& s : *services) args.push_back(s.get<std::string>());
    }
    auto result = _run_docker(args, timeout);
    if (mentions_daemon_refusal(result.stderr_text)) invalidate_cache_sync(docker_path_);
    if (result.timed_out) answer = json{{"success", false}, {"error", "停止超时"}};
    else if (result.exit_code == 0) answer = json{{"success", true}, {"output", result.stdout_text}};
    else answer = json{{"success", false}, {"error", result.stderr_text}};
  } catch (const std::exception& e) {
    answer = json{{"success", false}, {"error", e.what()}};
  }
  drop_status(project_path_.string());
  return answer;
}

// Destructive: -v deletes the project's volumes with the data in them, and --remove-orphans also
// removes containers of services no longer in the file. Like stop_services it takes no lock;
// down_locked does.
json RuntimeManager::down_with_volumes() {
  try {
    ensure_docker_daemon_sync(docker_path_, 10);
  } catch (const DockerDaemonNotAvailableError&) {
    return daemon_down_answer("Docker daemon 未运行，无需停止");
  }
  try {
    auto args = _compose_args(compose_file());
    args.insert(args.end(), {"down", "-v", "--remove-orphans"});
    auto result = _run_docker(args, 120s);
    if (mentions_daemon_refusal(result.stderr_text)) invalidate_cache_sync(docker_path_);
    if (result.timed_out) return json{{"success", false}, {"error", "操作超时"}};
    drop_status(project_path_.string());
    if (result.exit_code == 0) return json{{"success", true}, {"output", result.stdout_text}};
    return json{{"success", false}, {"error", result.stderr_text}};
  } catch (const std::exception& e) {
    return json{{"success", false}, {"error", e.what()}};
  }
}

http::Task<json> RuntimeManager::stop_locked(std::optional<json> services, std::chrono::milliseconds timeout) {
  auto slot = operation_slot(project_path_.string());
  // Must come before the wait. The holder of the lock is then told to end its command and gives
  // the lock up; incremented afterwards, this call would wait its 10 s behind a build that knows
  // nothing of the stop.
  ++slot->interrupts;
  std::optional<http::LoopMutex::Held> held = co_await hold_within(slot, kStopLockWait);
  if (!held) co_return json{{"success", false}, {"error", kOperationBusy}};
  auto job = [this, services, timeout] { return stop_services(services, timeout); };
  co_return co_await http::run_blocking(job);
}

http::Task<json> RuntimeManager::down_locked() {
  auto slot = operation_slot(project_path_.string());
  ++slot->interrupts;
  std::optional<http::LoopMutex::Held> held = co_await hold_within(slot, kStopLockWait);
  if (!held) co_return json{{"success", false}, {"error", kOperationBusy}};
  co_return co_await http::run_blocking([this] { return down_with_volumes(); });
}

// Looks in the cache, then queues on the project's computing mutex and looks again. Of ten readers
// arriving together after expiry, one runs docker and the rest normally find its answer on the
// second look.
json RuntimeManager::get_status() {
  const std::string key = project_path_.string();
  auto& cache = status_cache();
  auto fresh = [&]() -> std::optional<json> {
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && ComposeClock::now() - it->second.at < std::chrono::duration<double>(_STATUS_CACHE_TTL))
      return it->second.result;
    return std::nullopt;
  };
  if (auto hit = fresh()) return *hit;
  std::shared_ptr<std::mutex> computing;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    auto& slot = cache.computing[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    // The pointer is copied out so that the map's mutex is released before the wait on the
    // project's mutex. Waiting with both held would block status reads for every project, and the
    // thread computing could not store its result.
    computing = slot;
  }
  std::lock_guard<std::mutex> one(*computing);
  if (auto hit = fresh()) return *hit;
  // Taken before docker is asked, so the age of the entry covers the time the command itself took.
  const auto began = ComposeClock::now();
  json result = _get_status_inner();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.entries[key] = StatusEntry{result, began};
  return result;
}

// The uncached computation behind get_status. Problems are described in the answer's fields
// instead of being thrown where they are foreseen: no configuration file, no daemon, a time-out or
// unreadable output.
json RuntimeManager::_get_status_inner() {
  std::optional<fs::path> file;
  std::error_code ec;
  // The first name that exists wins, so docker-compose.yml takes precedence when several are
  // present.
  for (const char* name : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"})
    if (fs::exists(project_path_ / name, ec)) {
      file = project_path_ / name;
      break;
    }
  if (!file)
    return json{{"hasDocker", false}, {"hasComposeConfig", false}, {"containers", json::array()}, {"message", "Docker 配置文件不存在"}};
  try {
    ensure_docker_daemon_sync(docker_path_, 60);
  } catch (const DockerDaemonNotAvailableError& e) {
    return json{{"status", "daemon_unavailable"},
                {"hasDocker", false},
                {"hasComposeConfig", true},
                {"daemonRunning", false},
                {"containers", json::array()},
                {"message", "Docker daemon 未运行"},
                {"hint", "请启动 Docker Desktop 或运行 sudo systemctl start docker"},
                {"error", e.what()}};
  }
  json answer{{"hasDocker", true}, {"hasComposeConfig", true}, {"daemonRunning", true}, {"containers", json::array()}};
  try {
    auto args = _compose_args(*file);
    args.insert(args.end(), {"ps", "-a", "--format", "json"});
    auto result = _run_docker(args, 2s);
    if (result.timed_out) {
      answer["error"] = "获取状态超时";
      return answer;
    }
    if (mentions_daemon_refusal(result.stderr_text)) {
      invalidate_cache_sync(docker_path_);
      return json{{"status", "daemon_unavailable"}, {"hasDocker", false},          {"hasComposeConfig", true},
                  {"daemonRunning", false},          {"containers", json::array()}, {"message", "Docker daemon 未运行"}};
    }
    if (result.exit_code != 0 || result.stdout_text.empty()) return answer;
    json containers = json::array();
    size_t start = 0;
    const std::string& text = result.stdout_text;
    // The output is read as one JSON object per line. A line that is not JSON, such as a notice,
    // is skipped; a line that is JSON but not an object throws, and the catch below then empties
    // the list and sets "error".
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = trim(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (line.empty()) continue;
      json c = json::parse(line, nullptr, false);
      if (c.is_discarded()) continue;
      if (!c.is_object()) throw std::runtime_error("ps 输出不是对象: " + line.substr(0, 200));
      auto text_of = [&](const char* k) { return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : std::string(); };
      std::string name = text_of("Service");
      if (name.empty()) name = text_of("Name");
      if (name.empty()) name = "unknown";
      const std::string state = text_of("State");
      // Folds docker's states into three: "restarting" and "dead" become "error", and anything
      // else but "running", for example "exited", "created" or an absent state, becomes "stopped".
      const char* status = state == "running" ? "running" : (state == "restarting" || state == "dead") ? "error" : "stopped";
      auto port = _extract_port(c);
      containers.push_back({{"name", name}, {"status", status}, {"port", json_or_null<json>(port)}, {"uptime", text_of("RunningFor")}});
    }
    answer["containers"] = containers;
  } catch (const std::exception& e) {
    answer["containers"] = json::array();
    answer["error"] = e.what();
  }
  return answer;
}

json RuntimeManager::get_logs(const std::optional<std::string>& container, int tail) {
  const json down{{"logs", ""}, {"error", "Docker daemon 未运行"}, {"hint", "请启动 Docker Desktop"}};
  try {
    ensure_docker_daemon_sync(docker_path_, 30);
  } catch (const DockerDaemonNotAvailableError&) {
    return down;
  }
  std::error_code ec;
  if (!fs::exists(compose_file(), ec)) return json{{"success", false}, {"error", "Docker 配置文件不存在"}};
  // The name goes onto a command line, so an empty one, one with a leading dash and one with a
  // slash are refused before docker is called. Without a container the logs of the whole project
  // are returned.
  if (container && (container->empty() || container->front() == '-' || container->find('/') != std::string::npos))
    return json{{"success", false}, {"error", "非法服务名: " + *container}};
  try {
    auto args = _compose_args(compose_file());
    args.insert(args.end(), {"logs", "--tail", std::to_string(tail)});
    if (container) args.insert(args.end(), {"--", *container});
    auto result = _run_docker(args, 10s);
    if (result.timed_out) return json{{"success", false}, {"error", "获取日志超时"}};
    if (mentions_daemon_refusal(result.stderr_text)) {
      invalidate_cache_sync(docker_path_);
      return down;
    }
    // A failed `logs` (an unknown service, a broken configuration) is a failure with what
    // docker said.
    if (result.exit_code != 0) return json{{"success", false}, {"error", tail_chars(result.stderr_text, 2000)}};
    return json{{"success", true}, {"logs", result.stdout_text}};
  } catch (const std::exception& e) {
    return json{{"success", false}, {"error", e.what()}};
  }
}

}  // namespace quorvanel
