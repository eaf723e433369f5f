// backend/runtime/build_pipeline.h: the build pipelines' common interface, the records of one
// build, the process-wide registry of kinds, and what every pipeline shares: status, event
// delivery, the build log and the command runners.
//
// A pipeline instance runs one build at a time (`build` blocks its thread until the build
// ends); `status()` and `cancel()` may be called from other threads meanwhile. Build failures
// are results, never exceptions: whatever a pipeline's steps throw ends as "failed" with the
// error text, and the instance leaves "building". A cancelled status is final: a build that
// was cancelled returns "cancelled" whatever its steps then report. Every child of a build is
// the instance's current process while it runs (`cancel` terminates its process group:
// SIGTERM, 5 s, SIGKILL) and no step starts a child once the build is cancelled; the
// BuildSpec's `cancel_event` is looked at between steps.
//
// The build log goes to its file line by line as the build runs; memory keeps only a bounded
// tail (BUILD_LOG_TAIL_LINES lines, BUILD_LOG_TAIL_BYTES bytes), and a line longer than
// BUILD_LINE_MAX_BYTES is cut there.
//
// Registry: kinds map to factories in registration order; `get_pipeline` gives a new
// instance per call and registers the built-in pipelines when the kind is unknown.
//
// Threads: `build` on any thread but the event loop (it runs children and writes files); the
// registry functions from any thread (one lock).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/utils/child_process.h"
#include "backend/utils/thread_event.h"

namespace quorvanel {

enum class BuildStatus { idle, building, success, failed, cancelled };

// "idle", "building", "success", "failed", "cancelled".
std::string build_status_text(BuildStatus status);

struct BuildSpec {
  std::filesystem::path source_path;
  std::optional<std::filesystem::path> output_dir;
  nlohmann::json config = nlohmann::json::object();
  std::map<std::string, std::string> env_overrides;
  // Set by the caller to stop the build between steps; may be null.
  std::shared_ptr<ThreadEvent> cancel_event;
};

struct BuildResult {
  BuildStatus status = BuildStatus::failed;
  std::optional<std::string> artifact_path;
  double duration_seconds = 0.0;
  std::vector<std::string> warnings;
  std::optional<std::string> log_path;
  std::optional<std::string> message;
  nlohmann::json metadata = nlohmann::json::object();
};

struct BuildEvent {
  std::string kind;  // "build_progress" or "build_log"
  std::string stage;
  std::optional<int> progress_pct;
  std::optional<std::string> message;
  nlohmann::json metadata = nlohmann::json::object();
};

using BuildEventCallback = std::function<void(const BuildEvent&)>;

inline constexpr size_t BUILD_LOG_TAIL_LINES = 2000;
inline constexpr size_t BUILD_LOG_TAIL_BYTES = 1u << 20;
inline constexpr size_t BUILD_LINE_MAX_BYTES = 16u << 10;

// The newest lines within the tail bounds.
struct LineTail {
  std::deque<std::string> lines;
  size_t bytes = 0;
  void add(std::string line);
};

// One build's log: every line goes to the file once it is open (lines added before are
// written when it opens), and the newest lines stay in memory within the tail bounds. A file
// that cannot be opened or written leaves `finish` answering nullopt; the lines still count.
class BuildLog {
 public:
  // Called with every line added (after capping), on the thread that adds it.
  using Observer = std::function<void(const std::string& line)>;

  void set_observer(Observer observer);
  // Replaces the file at `path` (its folder must exist).
  void open(const std::filesystem::path& path);
  void add(std::string line);
  // Closes the file; its path when every line reached it, else nullopt.
  std::optional<std::string> finish();
  std::vector<std::string> tail() const;
  size_t line_count() const;

 private:
  mutable std::mutex mu_;
  LineTail tail_;
  size_t count_ = 0;
  std::optional<std::filesystem::path> path_;
  std::ofstream file_;
  bool file_failed_ = false;
  bool wrote_line_ = false;
  Observer observer_;
};

// How a command's output is treated.
enum class OutputMode {
  // Both streams as they come: empty lines dropped, trailing white space removed, every line
  // a "build_log" event.
  streaming,
  // Standard output as it comes, standard error (its newest lines) after it ends; empty lines
  // kept; no events.
  collecting,
  // As collecting, but standard-error lines go to the log as they come (trailing white space
  // removed); the `on_stdout` hook sees each standard-output line.
  staged,
};

struct CommandSpec {
  std::vector<std::string> argv;
  std::string display;  // the text after "$ " in the log
  std::optional<std::filesystem::path> cwd;
  Environment env;
  std::chrono::seconds timeout{600};
  OutputMode mode = OutputMode::streaming;
  std::string stage;
  // The log line written at a time-out ("{}" takes the seconds).
  std::string timeout_line = "ERROR: 命令超时 ({}s)";
  std::function<void(const std::string& line)> on_stdout;
  // Standard error goes where standard output goes (one stream, read as standard output).
  bool merge_stderr = false;
};

struct CommandOutcome {
  bool ok = false;
  int exit_code = -1;
  bool timed_out = false;
  bool start_failed = false;
  bool cancelled = false;
};

class BuildPipeline {
 public:
  virtual ~BuildPipeline();
  virtual std::string kind() const = 0;
  // A new idle instance of the same class (the registry stores classes, not instances).
  virtual std::unique_ptr<BuildPipeline> fresh() const = 0;

  // Runs one build. Never throws for a build failure.
  BuildResult build(const BuildSpec& spec, const BuildEventCallback& on_event = {});
  BuildStatus status() const;
  // Terminates the current child's process group (SIGTERM, 5 s, SIGKILL) and turns
  // "building" into "cancelled"; never throws, any number of times.
  virtual void cancel();
  // (ready, missing tool names); by default ready.
  virtual std::pair<bool, std::vector<std::string>> check_capability();
  // The pid of the running child, if any.
  std::optional<int> current_pid() const;

  // Tests: the grace between SIGTERM and SIGKILL when cancelling.
  void set_kill_grace(std::chrono::milliseconds grace) { kill_grace_ = grace; }

 protected:
  virtual BuildResult run_build(const BuildSpec& spec) = 0;

  void emit(const BuildEvent& event);
  void progress(const std::string& stage, std::optional<int> pct, const std::string& message);
  // True (and the instance cancelled) when the BuildSpec's cancel event is set or cancel() ran.
  bool cancel_requested();
  bool cancelled() const;
  // "cancelled" whatever the status was.
  void mark_cancelled();
  BuildLog& log() { return *log_; }
  // Runs one command as the build's current child; its lines go to the log.
  CommandOutcome run(const CommandSpec& command);
  // A result with the log finished and the duration since the start of the build.
  BuildResult finish(BuildStatus status, std::optional<std::string> message);
  BuildResult early_failure(std::string message);
  // The cancellation report ("build_progress" at `stage`, no percentage, "构建已取消") and the
  // cancelled result of a build stopped at `stage`.
  BuildResult cancelled_at(const std::string& stage);
  double elapsed() const;

  const BuildSpec* spec_ = nullptr;

 private:
  mutable std::mutex mu_;
  BuildStatus status_ = BuildStatus::idle;
  std::shared_ptr<ChildProcess> child_;
  std::mutex emit_mu_;
  BuildEventCallback on_event_;
  std::unique_ptr<BuildLog> log_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::milliseconds kill_grace_{5000};
};

// The kind is not registered (also after registering the built-in pipelines).
class PipelineNotRegisteredError : public std::runtime_error {
 public:
  explicit PipelineNotRegisteredError(const std::string& kind);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

using PipelineFactory = std::function<std::unique_ptr<BuildPipeline>()>;

// First registration wins unless `force`; an instance registers its class.
void register_pipeline(const std::string& kind, PipelineFactory factory, bool force = false);
void register_pipeline(const std::string& kind, const BuildPipeline& instance, bool force = false);
std::unique_ptr<BuildPipeline> get_pipeline(const std::string& kind);
std::vector<std::string> list_pipelines();
void reset_pipelines();
// Registers the built-in pipelines, without force, in their built-in order.
void _register_builtin_pipelines();
// The start-up registration (every built-in pipeline but "ios-xcode", by instance).
void register_startup_pipelines();

// The resolved folder of the registered project that holds `resolved` (a resolved path), or
// nullopt: builds, their artifacts and their repair issues stay inside registered projects.
// Reads the project registry.
std::optional<std::filesystem::path> registered_project_holding(const std::filesystem::path& resolved);

// Helpers the pipelines share.
// ['a', 'b'] (single-quoted names joined by ", " in brackets).
std::string quoted_list(const std::vector<std::string>& names);
// A text value of `config` at `key` (nullopt when absent, null or not text).
std::optional<std::string> config_text(const nlohmann::json& config, const char* key);
std::vector<std::string> config_texts(const nlohmann::json& config, const char* key);
// A value taken as a boolean (true, non-zero numbers, non-empty text other than "false"/"0").
bool config_flag(const nlohmann::json& config, const char* key);
// The arguments quoted for a POSIX shell where needed, joined by blanks.
std::string shell_join(const std::vector<std::string>& argv);
// The runtime environment of the dependency ids over the backend's own, then the overrides.
Environment pipeline_env(const std::vector<std::string>& dependency_ids,
                         const std::map<std::string, std::string>& overrides);
// `name` on the PATH of `env`.
std::optional<std::string> find_on_env_path(const std::string& name, const Environment& env);
// `name` on the backend's own PATH.
bool found_on_own_path(const std::string& name);
// Matches ^[A-Za-z_][A-Za-z0-9_$]*$.
bool valid_hdl_identifier(const std::string& name);

}  // namespace quorvanel
