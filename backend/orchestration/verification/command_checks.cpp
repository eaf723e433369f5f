#include "backend/orchestration/verification/command_checks.h"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/foundation/stores/project_meta.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/child_process.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// What is kept of the child's output streams: enough for the 500 characters of the issue.
constexpr size_t kStderrKeptBytes = 64 * 1024;
constexpr size_t kStderrTailChars = 500;

// The stops of each project folder so far (end_verification_commands): a command ends once
// its folder's count moved on after it started.
std::mutex command_stops_mu;
std::map<std::string, uint64_t> command_stops;

std::string command_stop_key(const fs::path& project_dir) { return project_dir.lexically_normal().string(); }

uint64_t command_stops_of(const std::string& key) {
  std::lock_guard lock(command_stops_mu);
  auto it = command_stops.find(key);
  return it == command_stops.end() ? 0 : it->second;
}

struct VerificationCommand {
  std::vector<std::string> argv;
  fs::path cwd;
};

std::vector<std::string> command_argv(const ordered_json& v, const std::string& key) {
  if (v.is_string()) return {"sh", "-c", v.get<std::string>()};
  if (!v.is_array()) throw std::runtime_error(key + " 必须是文本或参数数组，当前是 " + json_kind_word(v));
  std::vector<std::string> argv;
  for (const auto& arg : v) {
    if (!arg.is_string()) throw std::runtime_error(key + " 的参数必须是文本，当前是 " + json_kind_word(arg));
    argv.push_back(arg.get<std::string>());
  }
  return argv;
}

// The command of `key`, or nullopt when the project declares none. Throws with the error text.
std::optional<VerificationCommand> resolve_verification_command(const fs::path& project_dir, const std::string& key) {
  auto meta = read_json_file(kelvory_file(project_dir, "project-meta.json"));
  if (meta.kind == JsonFileRead::Kind::kAbsent) throw std::runtime_error("project-meta.json 不存在");
  if (!meta.ok()) throw std::runtime_error(meta.error);
  if (!meta.value.is_object()) throw std::runtime_error("project-meta.json 不是对象");
  ordered_json verification = meta.value.value("verification", ordered_json::object());
  if (verification.is_null()) verification = ordered_json::object();
  if (!verification.is_object()) throw std::runtime_error("verification 不是对象");
  if (auto it = verification.find(key); it != verification.end() && verification_command_given(*it))
    return VerificationCommand{command_argv(*it, key), project_dir};
  for (const char* role : {"frontend", "backend"}) {
    auto r = verification.find(role);
    if (r == verification.end() || !r->is_object()) continue;
    auto it = r->find(key);
    if (it == r->end() || !verification_command_given(*it)) continue;
    VerificationCommand command{command_argv(*it, std::string(role) + "." + key), project_dir};
    if (auto w = r->find("workdir"); w != r->end() && verification_command_given(*w)) {
      if (!w->is_string()) throw std::runtime_error(std::string(role) + ".workdir 必须是文本");
      auto folder = confined_path(project_dir, w->get<std::string>());
      if (!folder) throw std::runtime_error("workdir 不在项目目录内: " + w->get<std::string>());
      command.cwd = *folder;
    }
    return command;
  }
  return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

struct CommandOutcome {
  bool timed_out = false;
  bool stopped = false;
  int exit_code = 0;
  std::string stderr_tail;
  std::string stdout_tail;
};

// What a tool's report carries that changes from one run of the same failure to the next: a
// clock time or time stamp (group 1), a memory address (group 2), a run time such as "in
// 4.865s", "(12 ms)" or "Time: 1.2 s" (group 3), a run time without a unit after the key that
// names it (group 4): node's TAP and spec reporters ("duration_ms: 6.89", "# duration_ms 85.98",
// "ℹ duration_ms 85.98"), a JUnit report's `time="0.012"`, a JSON report's `"duration": 12.3`
// and `"time": 12`; a time stamp as a number after the key that names it (group 5): a JSON
// report's `"startTime"`, `"endTime"` and `"timestamp"` (jest's epoch milliseconds), a JUnit
// report's `timestamp="..."`. A number after no such key stays as it is. Tried only where a
// number starts.
const Pattern& volatile_output_pattern() {
  static const Pattern pattern(
      // group 1: clock time, with its date and zone when given
      R"(((?:\d{4}-\d{2}-\d{2}[T ])?\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?(?![0-9])))"
      // group 2: memory address
      R"(|(0[xX][0-9a-fA-F]{4,}(?![0-9A-Za-z])))"
      // group 3: run time
      R"(|(\d+(?:\.\d+)?[ ]?(?:ms|us|µs|ns|s|sec|secs|seconds?|m|min|mins|minutes?|h|hours?|毫秒|秒|分钟)(?![A-Za-z0-9])))"
      // group 4: run time named by its key
      R"(|((?<=duration_ms: |duration_ms |duration_ms=|time="|"duration":|"duration": |"time":|"time": ))"
      R"(\d+(?:\.\d+)?(?:[eE][+-]?\d+)?(?![0-9A-Za-z])))"
      // group 5: time stamp named by its key
      R"(|((?<="startTime":|"startTime": |"endTime":|"endTime": |"timestamp":|"timestamp": |timestamp="))"
      R"(\d+(?:\.\d+)?(?:[eE][+-]?\d+)?(?![0-9A-Za-z])))");
  return pattern;
}

// Whether a number may start at `i`: not inside a word, a longer number, or the parameters of
// a terminal colour sequence ("\x1b[1;31m", which would read as a run time).
bool number_starts_at(const std::string& text, size_t i) {
  if (i == 0) return true;
  const char c = text[i - 1];
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.') return false;
  if (c == ';') return false;
  return !(c == '[' && i >= 2 && text[i - 2] == '\x1b');
}

// The output with its run times, clock times and memory addresses blanked, so that the issue of
// one failure reads the same at every attempt (the issue store keeps one open issue per text).
std::string stable_output(const std::string& text) {
  const Pattern& pattern = volatile_output_pattern();
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' || !number_starts_at(text, i)) continue;
    std::optional<std::vector<Pattern::Span>> spans = pattern.match_spans_at(text, i, true);
    if (!spans) continue;
    out.append(text, copied, i - copied);
    if ((*spans)[1].begin != std::string_view::npos || (*spans)[5].begin != std::string_view::npos) out += "<time>";
    else if ((*spans)[2].begin != std::string_view::npos) out += "<address>";
    else out += "<duration>";
    copied = (*spans)[0].end;
    i = copied - 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string stable_tail(const std::string& captured) {
  return std::string(utf8_suffix(stable_output(to_valid_utf8(captured)), kStderrTailChars));
}

CommandOutcome run_verification_child(const fs::path& project_dir, const VerificationCommand& command,
                                      std::chrono::milliseconds limit, std::chrono::milliseconds kill_grace) {
  ChildOptions options;
  options.cwd = command.cwd;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  options.timeout = limit;
  options.kill_grace = kill_grace;
  options.text = false;
  options.max_capture_bytes = kStderrKeptBytes;
  const std::string key = command_stop_key(project_dir);
  const uint64_t stops = command_stops_of(key);
  options.cancel_requested = [key, stops] { return command_stops_of(key) != stops; };
  auto result = run_command(command.argv, subprocess_options(options));
  return {result.timed_out, result.cancelled, result.exit_code, stable_tail(result.stderr_text),
          stable_tail(result.stdout_text)};
}

std::string joined_argv(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? " " : "") + argv[i];
  return out;
}

}  // namespace

void end_verification_commands(const fs::path& project_dir) {
  std::lock_guard lock(command_stops_mu);
  ++command_stops[command_stop_key(project_dir)];
}

CheckResult check_build_runnable(const fs::path& project_dir, const CommandCheckLimits& limits) {
  const std::string name = "build 命令可执行性";
  try {
    auto command = resolve_verification_command(project_dir, "build_command");
    if (!command) return CheckResult::skipped_because(name, "未配置 build_command");
    auto outcome = run_verification_child(project_dir, *command, limits.runnable, limits.kill_grace);
    if (outcome.stopped) return CheckResult::of(name, {std::string(VERIFICATION_COMMAND_STOPPED)});
    if (outcome.timed_out)
      return CheckResult::of(name, {"build 命令执行超时（超过 " + seconds_text(limits.runnable) + " 秒）"});
    if (outcome.exit_code == 0) return CheckResult::of(name, {});
    return CheckResult::of(name, {"build 命令执行失败 (exit code " + std::to_string(outcome.exit_code) + "):\n命令: " +
                                  joined_argv(command->argv) + "\nstderr: " + outcome.stderr_tail});
  } catch (const std::exception& e) {
    return CheckResult::of(name, {std::string("build 命令检查失败: ") + e.what()});
  }
}

CheckResult run_verification_command(const fs::path& project_dir, const std::string& command_key,
                                     const std::string& short_name, const CommandCheckLimits& limits) {
  const std::string name = short_name + " 验证";
  try {
    auto command = resolve_verification_command(project_dir, command_key);
    if (!command) return CheckResult::skipped_because(name, "未配置 " + command_key);
    auto outcome = run_verification_child(project_dir, *command, limits.verification, limits.kill_grace);
    if (outcome.stopped) return CheckResult::of(name, {short_name + " " + VERIFICATION_COMMAND_STOPPED});
    if (outcome.timed_out)
      return CheckResult::of(name, {short_name + " 执行超时（超过 " + seconds_text(limits.verification) + " 秒）"});
    if (outcome.exit_code == 0) return CheckResult::of(name, {});
    // Many tools (compilers, linters, test runners) report on standard output alone: its tail
    // follows the specified text on a line of its own.
    return CheckResult::of(name, {short_name + " 失败 (exit code " + std::to_string(outcome.exit_code) +
                                  "):\nstderr: " + outcome.stderr_tail + "\nstdout: " + outcome.stdout_tail});
  } catch (const std::exception& e) {
    return CheckResult::of(name, {short_name + " 检查失败: " + e.what()});
  }
}

}  // namespace quorvanel
