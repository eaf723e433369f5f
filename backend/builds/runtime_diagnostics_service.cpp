/*
 * Checks which development tools, devices and writable folders the host offers and turns the
 * answers into one JSON report with install hints. table() lists the checks for the platform,
 * run_checks runs them in parallel, and run_item adds a debug record, taken from a history kept
 * per thread, to a check that is not ok. The check functions find tools through _find_binary or
 * collect_candidates and start them through _run_command. A full report is cached in a file, a
 * quick one over the four required ids in memory, and single_flight lets callers that arrive
 * during a check share its result. Tests can replace the tool search path, which both the lookups
 * and the child environment follow.
 */
#include "backend/builds/runtime_diagnostics_service.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/builds/install_plans.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel::runtime_diagnostics_service {

namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using std::chrono::seconds;

const NamedLogger doctor_log{"runtime_diagnostics_service"};

// Captured output of a check command beyond this is dropped from the front.
constexpr size_t kMaxCheckOutput = 256 * 1024;
// The excerpt in the debug record is taken from the end of the output, where command-line tools
// tend to print the error that stopped them.
constexpr size_t kOutputExcerptChars = 1200;
constexpr size_t kPathPreviewEntries = 12;
// These have to stay lower case, because shows_lost_working_folder lower-cases the output before
// it searches: "$PWD must be set" is found through "$pwd must be set".
constexpr const char* kCwdErrorPatterns[] = {"getcwd: cannot access parent directories", "$pwd must be set",
                                             "shell-init: error retrieving current directory",
                                             "no such file or directory: getcwd"};

// The answer of one check. `status` is "ok", "missing", "check_failed" or, for Node.js alone,
// "version_too_low". `version` is shown text rather than a strict version: it can hold a path, a
// device list or a count, and a failed check may fill it as well to show what was found before the
// failure.
struct CheckOutcome {
  std::string status;
  std::string version;
  std::string error;
};
CheckOutcome ok(std::string version) { return {"ok", std::move(version), ""}; }
CheckOutcome missing(std::string error) { return {"missing", "", std::move(error)}; }
CheckOutcome failed(std::string version, std::string error) { return {"check_failed", std::move(version), std::move(error)}; }

// ---- the tool search (tests replace the PATH) ----

struct ToolPathOverride {
  // Guards `path`, which the check threads read while a test may set it. An unset path means the
  // normal search; a set but empty one is still an override and finds nothing in its folders.
  std::mutex mutex;
  std::optional<std::string> path;
};
// The function-local static is built on first use and its construction is thread-safe, so check
// threads may get here at the same time.
ToolPathOverride& tool_path_override() {
  static ToolPathOverride value;
  return value;
}
// Returns a copy made under the lock, so callers can go on using the path after a test has
// replaced it.
std::optional<std::string> overridden_path() {
  auto& o = tool_path_override();
  std::lock_guard lock(o.mutex);
  return o.path;
}

// A variable that is not set and one that is set to nothing both come back as "", so callers
// cannot tell the two apart.
std::string env_value(const Environment& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

// Splits at ":" and drops empty entries: "/a::/b" gives "/a" and "/b", and an empty PATH gives no
// entries. The loop ends because the last piece moves `start` to one past the size.
std::vector<std::string> path_entries(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// stat follows symbolic links, so a link to a program counts and a dangling one does not. The
// regular-file test is needed because access(X_OK) also succeeds on a folder that may be entered.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The backend's own PATH (sdkmanager, idf.py and esptool.py are looked up there).
std::optional<std::string> find_on_own_path(const std::string& name) {
  if (auto path = overridden_path()) return find_program_on_path(name, std::string_view(*path));
  return find_program_on_path(name);
}

// Every place of `name`: the command environment's PATH first, then the platform's usual
// folders that hold an executable file; no trial starts, no duplicates.
std::vector<std::string> collect_candidates(const std::string& name) {
  std::vector<std::string> out;
  // The PATH comes from _runtime_env, the same environment _run_command gives its children by
  // default, so the first candidate is the one a command started by name would use.
  const std::string path = env_value(_runtime_env(), "PATH");
  if (auto hit = find_program_on_path(name, std::string_view(path))) out.push_back(*hit);
  std::vector<std::string> places;
  // With a test path the candidates come from its folders alone. The host's usual folders are left
  // out, so a tool installed on the test machine cannot appear in the result.
  if (auto path_override = overridden_path()) {
    for (const auto& folder : path_entries(*path_override)) places.push_back(folder + "/" + name);
  } else {
    places = _binary_candidates(name);
  }
  {
    for (const auto& candidate : places) {
      // The PATH hit normally turns up again among the usual folders, hence the duplicate test. It
      // compares path text, so two links to the same program remain two candidates.
      if (is_executable_file(candidate) && std::find(out.begin(), out.end(), candidate) == out.end())
        out.push_back(candidate);
    }
  }
  return out;
}

// Trimming first skips blank lines at the top; without a line feed, find gives npos and the whole
// text is kept. The second trim removes blanks left at the end of the line.
std::string first_line(const std::string& text) {
  const std::string trimmed = trim(text);
  return trim(trimmed.substr(0, trimmed.find('\n')));
}

// Used where a tool prints one device or target per line, so that blank lines do not count as
// entries.
std::vector<std::string> nonempty_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view raw : split_views(text, '\n')) {
    std::string line = trim(raw);
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// ---- the debug history of the thread running a check ----

thread_local std::vector<oj> t_command_history;

// Describes the surroundings a command ran in. Only the first 12 PATH entries are listed, while
// `path_count` gives the full number, so a PATH of 30 folders shows 12 of them and the count 30.
// Without a given folder the safe working folder is reported.
oj environment_info(const Environment& env, const std::optional<fs::path>& cwd) {
  auto entries = path_entries(env_value(env, "PATH"));
  oj preview = oj::array();
  for (size_t i = 0; i < entries.size() && i < kPathPreviewEntries; ++i) preview.push_back(entries[i]);
  oj info = oj::object();
  info["cwd"] = cwd ? cwd->string() : safe_working_dir().string();
  info["pwd"] = env_value(env, "PWD");
  info["home"] = env_value(env, "HOME");
  info["shell"] = env_value(env, "SHELL");
  info["path_preview"] = std::move(preview);
  info["path_count"] = entries.size();
  return info;
}

bool shows_lost_working_folder(const std::string& output) {
  const std::string lower = to_lower(output);
  for (const char* pattern : kCwdErrorPatterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

// Runs a command once, records it in the thread's history and returns its outcome. A standard
// exception from the start of the command becomes a failed outcome with its text, so checks handle
// a program that cannot start like one that exits with an error.
CommandOutcome run_once(const std::vector<std::string>& argv, seconds timeout, const Environment& base_env, int attempt) {
  ChildOptions options = subprocess_options(
      {.env = base_env, .timeout = timeout, .kill_grace = seconds(1), .max_capture_bytes = kMaxCheckOutput});
  // Read back from the options rather than taken from `base_env`, so that the record describes the
  // environment handed to the child, with whatever subprocess_options made of it.
  const Environment& env = options.env ? *options.env : base_env;
  oj record = oj::object();
  record["command"] = argv;
  // This lookup serves the record only; the command itself runs with `argv` as given. When nothing
  // is found the record repeats argv[0], and an empty `argv` gives "".
  auto resolved = argv.empty() ? std::nullopt : find_program_on_path(argv[0], std::string_view(env_value(env, "PATH")));
  record["resolved_executable"] = resolved ? *resolved : (argv.empty() ? "" : argv[0]);
  const oj info = environment_info(env, options.cwd);
  for (auto it = info.begin(); it != info.end(); ++it) record[it.key()] = it.value();
  record["attempt"] = attempt;
  CommandOutcome outcome;
  try {
    CommandResult r = run_command(argv, options);
    std::string out = trim(r.stdout_text);
    // Standard error is used only when standard output is blank. Tools that print their version to
    // standard error are covered this way, and a failed command without normal output still
    // explains itself.
    outcome.output = out.empty() ? trim(r.stderr_text) : out;
    if (r.timed_out) {
      const std::string text = "command timed out after " + std::to_string(timeout.count()) + " s";
      doctor_log()->debug("{}: {}", join(argv, " "), text);
      record["exception"] = text;
      // Whatever the command printed before the timeout is kept as the more useful text; a silent
      // command that ran into a 5 second limit gives "command timed out after 5 s".
      outcome = {false, outcome.output.empty() ? text : outcome.output};
    } else {
      outcome.ok = r.exit_code == 0;
      record["returncode"] = r.exit_code;
    }
  } catch (const std::exception& e) {
    doctor_log()->debug("{}: {}", join(argv, " "), e.what());
    record["exception"] = e.what();
    outcome = {false, e.what()};
  }
  if (!outcome.output.empty()) {
    const std::string& o = outcome.output;
    // Keeps the tail: from 5000 bytes of output the first 3800 are cut and the last 1200 stay.
    record["output_excerpt"] = o.size() > kOutputExcerptChars ? o.substr(o.size() - kOutputExcerptChars) : o;
  }
  // Successful commands are recorded too, since a check can fail at a later step and its debug
  // record should show the steps before it. A retry adds a second record with `attempt` 2.
  t_command_history.push_back(std::move(record));
  return outcome;
}

// ---- the checks ----

// find NAME; NAME ARGS (timeout); ok with the first line (or the path), else the texts given.
CheckOutcome command_check(const std::string& name, std::vector<std::string> args = {"--version"},
                           const std::string& missing_message = "", seconds timeout = seconds(10)) {
  auto path = _find_binary(name);
  if (!path) return missing(missing_message.empty() ? "未检测到 " + name + " 命令" : missing_message);
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = _run_command(argv, timeout);
  // The path goes into the version field here, so that the report shows which file was found
  // although it could not be run properly.
  if (!r.ok) return failed(*path, r.output.empty() ? "无法执行 " + name : r.output);
  // A tool that exits with 0 but prints nothing is still present, so its path stands in for the
  // version.
  return ok(r.output.empty() ? *path : first_line(r.output));
}

// find NAME; NAME --version (5 s); the version text is the first line or the whole output.
CheckOutcome version_check(const std::string& name, const std::string& missing_message, const std::string& failure,
                           bool whole_output) {
  auto path = _find_binary(name);
  if (!path) return missing(missing_message);
  auto r = _run_command({*path, "--version"}, seconds(5));
  // Unlike command_check, a failure here leaves the version empty and reports the tool's own
  // output, or the caller's `failure` text when there was none.
  if (!r.ok) return failed("", r.output.empty() ? failure : r.output);
  return ok(whole_output ? trim(r.output) : first_line(r.output));
}

// python3 goes first because plain "python" may be absent or an older interpreter. The install
// hints use the same choice, so a pip hint names the interpreter that module_check imports with.
std::optional<std::string> python_interpreter() {
  if (auto p = _find_binary("python3")) return p;
  return _find_binary("python");
}

// Lets the interpreter import the module, which shows that it can be used from that Python and not
// merely that some package folder exists. Any failure, a timeout included, counts as missing
// rather than as a failed check. `module` is pasted into Python source, so it has to be a plain
// module name such as "serial".
CheckOutcome module_check(const std::string& module, const std::string& label) {
  auto python = python_interpreter();
  if (!python) return missing("未检测到 " + label);
  auto r = _run_command({*python, "-c", "import " + module + "; print('ok')"}, seconds(10));
  if (!r.ok) return missing("未检测到 " + label);
  return ok(r.output.empty() ? "ok" : r.output);
}

// The first manager found settles the answer. It is "ok" even when its --version fails; the
// manager's name is then shown instead of a version line.
CheckOutcome package_manager_status() {
  for (const char* manager : {"apt-get", "dnf", "yum"}) {
    auto path = _find_binary(manager);
    if (!path) continue;
    auto r = _run_command({*path, "--version"}, seconds(5));
    return ok(r.ok && !r.output.empty() ? first_line(r.output) : manager);
  }
  return missing("未检测到 apt-get / dnf / yum");
}

// Compared through tie(), major first, then minor, then patch, so 22.1.0 ranks above 20.19.5.
// Absent parts stay 0.
struct NodeVersion {
  int major = 0, minor = 0, patch = 0;
  auto tie() const { return std::tie(major, minor, patch); }
};

// "v22.3.1" (lower-cased, one leading "v" dropped, three parts at most, digits kept).
std::optional<NodeVersion> parse_node_version(const std::string& text) {
  std::string t = to_lower(trim(text));
  if (!t.empty() && t[0] == 'v') t.erase(0, 1);
  int parts[3] = {0, 0, 0};
  size_t start = 0;
  // Missing parts are allowed: "v22" ends after the first round as 22.0.0. A part without any
  // digit makes the whole text unreadable, so an error message is not taken for version 0.
  for (int i = 0; i < 3 && start <= t.size(); ++i) {
    size_t end = t.find('.', start);
    std::string piece = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string digits;
    for (char c : piece)
      if (c >= '0' && c <= '9') digits += c;
    // The limit of six digits keeps std::stoi inside the range of int, where it would otherwise
    // throw.
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    parts[i] = std::stoi(digits);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return NodeVersion{parts[0], parts[1], parts[2]};
}

// ".../.nvm/versions/node/v22.1.0/..." -> 22.1.0, without running anything.
std::optional<NodeVersion> nvm_folder_version(const std::string& path) {
  const std::string marker = "/.nvm/versions/node/v";
  size_t at = path.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + marker.size();
  size_t slash = path.find('/', start);
  // A slash must follow the version, because the folder name is the text between the marker and
  // that slash.
  if (slash == std::string::npos) return std::nullopt;
  std::string text = path.substr(start, slash - start);
  int parts[3];
  char tail = 0;
  // `tail` catches anything after the third number: "22.1.0" converts three values and is
  // accepted, "22.1.0-rc" converts four and "22.1" two, and both are refused. best_node_status
  // then asks the program itself.
  if (std::sscanf(text.c_str(), "%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &tail) != 3) return std::nullopt;
  return NodeVersion{parts[0], parts[1], parts[2]};
}

std::string version_text(const NodeVersion& v) {
  return "v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// Looks through the candidates for a Node.js that is new enough, since an old one early on the
// PATH may hide a newer one elsewhere. The first candidate that reaches the minimum major version
// ends the search; without one, the highest version found is reported as too low.
CheckOutcome best_node_status() {
  auto candidates = collect_candidates("node");
  if (candidates.empty()) return missing("未检测到 node 命令");
  std::optional<std::pair<NodeVersion, std::string>> best;
  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    // The version in an nvm folder name saves starting the program, which matters when many
    // versions are installed. Candidates outside nvm are asked with "node -v".
    std::optional<NodeVersion> version = nvm_folder_version(candidate);
    if (!version) {
      auto r = _run_command({candidate, "-v"}, seconds(3));
      if (!r.ok) {
        failures.push_back(candidate + ": " + (r.output.empty() ? "无法执行 node -v" : r.output));
        continue;
      }
      version = parse_node_version(r.output);
      if (!version) {
        failures.push_back(candidate + ": 无法解析版本 " + trim(r.output));
        continue;
      }
    }
    // The strict comparison keeps the earlier candidate when versions are equal. A version that
    // reaches the minimum is certain to become `best`, because the earlier ones all had a smaller
    // major number, or the loop would have ended there.
    if (!best || version->tie() > best->first.tie()) best = std::make_pair(*version, candidate);
    if (version->major >= MIN_NODE_MAJOR_VERSION) break;
  }
  // Reached when no candidate gave a version. The first failure is shown, which belongs to the
  // candidate that ranks highest in the search order.
  if (!best) return failed("", failures.empty() ? "无法执行 node -v" : failures.front());
  const std::string text = version_text(best->first) + " (" + best->second + ")";
  // With 18.20.0 and 20.1.0 installed and a minimum above 20, `best` is 20.1.0 and the report
  // names that version, its path and the requirement.
  if (best->first.major < MIN_NODE_MAJOR_VERSION) {
    return {"version_too_low", text,
            "当前最高可用版本 " + version_text(best->first) + "，需要 Node.js " + install_plans::NODE_VERSION_REQUIREMENT};
  }
  return ok(text);
}

// Tries the candidates in order until one prints a version, so a broken installation early on the
// PATH does not hide a working one. An exit code of 0 with no output counts as a failure here.
CheckOutcome claude_status() {
  auto candidates = collect_candidates("claude");
  if (candidates.empty()) return missing("未检测到 Claude Code CLI");
  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    auto r = _run_command({candidate, "--version"}, seconds(5));
    if (r.ok && !r.output.empty()) return ok(first_line(r.output));
    failures.push_back(candidate + ": " + (r.output.empty() ? "无法执行" : r.output));
  }
  return failed("", failures.empty() ? "无法执行 claude --version" : failures.front());
}

// An empty variable is treated like an unset one, which is also the rule of the XDG folder
// variables.
std::string env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback.string();
}

// Tests each folder by writing to it, because permission bits do not tell about read-only mounts
// or a full disk. The check has an effect of its own: folders that do not exist are created and
// stay. One writable folder is enough for "ok"; the version text lists those that passed.
CheckOutcome writable_dir_status() {
  const fs::path home = env_or("HOME", "/");
  std::vector<fs::path> folders;
  if (const char* log_dir = std::getenv("KELVORY_DESKTOP_LOG_DIR"); log_dir && !trim(log_dir).empty())
    folders.push_back(trim(log_dir));
  switch (host_platform()) {
    case HostPlatform::kMacOS:
      folders.push_back(home / "Library/Logs/com.kelvory.desktop");
      folders.push_back(home / "Library/Application Support/com.kelvory.desktop");
      break;
    case HostPlatform::kWindows:
      folders.push_back(fs::path(env_or("APPDATA", home / "AppData/Roaming")) / "com.kelvory.desktop");
      folders.push_back(fs::path(env_or("LOCALAPPDATA", home / "AppData/Local")) / "com.kelvory.desktop");
      break;
    case HostPlatform::kLinux:
      folders.push_back(fs::path(env_or("XDG_STATE_HOME", home / ".local/state")) / "com.kelvory.desktop");
      folders.push_back(fs::path(env_or("XDG_DATA_HOME", home / ".local/share")) / "com.kelvory.desktop");
      break;
  }
  folders.push_back(home / ".kelvory");
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  // The temporary folder is optional here: when the system names none, or gives a relative path,
  // the other folders decide alone.
  if (!ec && temp.is_absolute()) folders.push_back(temp / "Quorvanel");
  std::vector<std::string> writable;
  for (const auto& folder : folders) {
    try {
      fs::create_directories(folder);
      const fs::path probe = folder / ".write-test";
      {
        std::FILE* f = std::fopen(probe.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + probe.string());
        const bool written = std::fputs("ok", f) >= 0;
        // The result of fclose counts because the two bytes sit in the stream's buffer until then,
        // so a write error may show up only at the close. fclose stands first in the condition so
        // that the file is closed even after a failed write.
        if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + probe.string());
      }
      fs::remove(probe);
      writable.push_back(folder.string());
    } catch (const std::exception& e) {
      // A folder that fails is only logged and the loop goes on, as a single unusable folder does
      // not decide the check.
      doctor_log()->debug("writable folder probe {} failed: {}", folder.string(), e.what());
    }
  }
  if (writable.empty()) return failed("", "未找到可写运行目录，请检查系统权限设置");
  return ok(join(writable, ", "));
}

CheckOutcome docker_status() {
  auto docker = _find_binary("docker");
  if (!docker) return missing("未检测到 docker 命令");
  // "docker info" has to reach the engine, while "docker --version" answers from the client alone.
  // Running both lets the report show the client's version although the engine is stopped.
  auto info = _run_command({*docker, "info"}, seconds(8));
  auto version = _run_command({*docker, "--version"}, seconds(5));
  const std::string version_line = version.ok ? first_line(version.output) : "";
  if (!info.ok) {
    return failed(version_line,
                  info.output.empty() ? "检测到 docker 命令，但 Docker Desktop / Docker Engine 未启动" : info.output);
  }
  return ok(version_line.empty() ? "docker 已就绪" : version_line);
}

// Looks for an installed Chromium in the browser caches first. When one is there the result is
// "ok" even without a working npx; otherwise the answer depends on whether "npx playwright
// --version" runs.
CheckOutcome playwright_status() {
  const fs::path home = env_or("HOME", "/");
  // The optional is empty when there is no npx at all, which the end of the check reports
  // differently from an npx that cannot run Playwright.
  auto npx_version = [&]() -> std::optional<CommandOutcome> {
    auto npx = _find_binary("npx");
    if (!npx) return std::nullopt;
    return _run_command({*npx, "playwright", "--version"}, seconds(10));
  };
  for (const fs::path& cache : {home / "Library/Caches/ms-playwright", home / ".cache/ms-playwright"}) {
    std::error_code ec;
    // The caches of macOS and Linux are both tried on every platform; the one that does not exist
    // is simply passed over.
    if (!fs::is_directory(cache, ec)) continue;
    std::vector<std::string> chromium;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("chromium-", 0) == 0) chromium.push_back(name);
    }
    if (chromium.empty()) continue;
    std::sort(chromium.begin(), chromium.end());
    auto r = npx_version();
    if (r && r->ok && !r->output.empty()) return ok(first_line(r->output));
    // Sorting makes the name shown independent of the order in which the folder is read. It is
    // used when npx is absent or gives no version.
    return ok("浏览器已安装 (" + chromium.front() + ")");
  }
  auto r = npx_version();
  if (!r) return missing("未检测到 npx，无法检查 Playwright");
  if (!r->ok) return missing("未检测到 Playwright，请运行 npx playwright install");
  return ok(r->output.empty() ? "已安装" : first_line(r->output));
}

// Takes the first existing folder, the environment variables before the usual places. Only the
// folder's existence is tested, not what it contains. A found sdkmanager is accepted as the last
// resort.
CheckOutcome android_sdk_status() {
  const fs::path home = env_or("HOME", "/");
  std::vector<std::string> places;
  for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (const char* v = std::getenv(var); v && *v) places.push_back(v);
  }
  places.push_back((home / "Library/Android/sdk").string());
  places.push_back((home / "Android/Sdk").string());
  places.push_back("/usr/local/share/android-commandlinetools");
  places.push_back("/opt/homebrew/share/android-commandlinetools");
  for (auto place : places) {
    // A variable set outside a shell can still hold a literal "~/", which the file system does not
    // expand: "~/Android/Sdk" becomes the same path below the home folder.
    if (place.rfind("~/", 0) == 0) place = (home / place.substr(2)).string();
    std::error_code ec;
    if (fs::is_directory(place, ec)) return ok(place);
  }
  if (find_on_own_path("sdkmanager")) return ok("sdkmanager available");
  return missing("未检测到 Android SDK；可通过 brew install android-commandlinetools 自动安装");
}

CheckOutcome avd_status() {
  auto emulator = _find_binary("emulator");
  if (!emulator) return missing("未检测到 emulator，无法枚举 AVD");
  auto r = _run_command({*emulator, "-list-avds"}, seconds(10));
  if (!r.ok) return failed("", r.output.empty() ? "无法执行 emulator -list-avds" : r.output);
  auto avds = nonempty_lines(r.output);
  if (avds.empty()) return missing("未检测到 Android 虚拟设备 AVD");
  // At most three names are shown, while the count covers them all; the min keeps the end iterator
  // inside a shorter list.
  std::vector<std::string> shown(avds.begin(), avds.begin() + std::min<size_t>(3, avds.size()));
  return ok(std::to_string(avds.size()) + " 个 AVD: " + join(shown, ", "));
}

CheckOutcome android_device_status() {
  auto adb = _find_binary("adb");
  if (!adb) return missing("未检测到 adb，无法发现 Android 真机");
  auto r = _run_command({*adb, "devices"}, seconds(10));
  if (!r.ok) return failed("", r.output.empty() ? "无法执行 adb devices" : r.output);
  auto lines = nonempty_lines(r.output);
  if (!lines.empty()) lines.erase(lines.begin());  // "List of devices attached"
  if (lines.empty()) return missing("未发现 Android 真机；连接设备后需开启 USB 调试");
  // The device lines have the form serial, tab, state. Searching for the tab together with the
  // state keeps a serial that happens to contain a word like "device" from matching.
  auto with = [&](const std::string& state) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find("\t" + state) != std::string::npos) out.push_back(l);
    return out;
  };
  // Unauthorized devices are reported before offline ones, and both before any success, so a
  // single phone waiting for its USB debugging prompt makes the check fail even when another one
  // is ready.
  if (auto unauthorized = with("unauthorized"); !unauthorized.empty())
    return failed(join(unauthorized, "; "), "Android 真机已连接但未授权 USB 调试");
  if (auto offline = with("offline"); !offline.empty()) return failed(join(offline, "; "), "Android 真机 ADB 状态 offline");
  return ok(std::to_string(with("device").size()) + " 台已授权 Android 真机");
}

// Off macOS the check is not called, so no Apple tool is searched for or started there.
CheckOutcome macos_only(const std::string& message, const std::function<CheckOutcome()>& check) {
  if (host_platform() != HostPlatform::kMacOS) return missing(message);
  return check();
}

CheckOutcome ios_simulator_status() {
  auto xcrun = _find_binary("xcrun");
  if (!xcrun) return missing("未检测到 xcrun");
  auto r = _run_command({*xcrun, "simctl", "list", "runtimes"}, seconds(10));
  if (!r.ok) return failed("", r.output.empty() ? "无法检测 iOS Simulator Runtime" : r.output);
  // simctl succeeds with an empty list too, so the exit code is not enough; the output must name
  // an iOS runtime.
  if (r.output.find("iOS") == std::string::npos) return missing("未检测到 iOS Simulator Runtime");
  return ok("已检测到 iOS Simulator Runtime");
}

CheckOutcome deveco_status() {
  const fs::path home = env_or("HOME", "/");
  for (const fs::path& place : {fs::path("/Applications/DevEco-Studio.app"), home / "Applications/DevEco-Studio.app"}) {
    std::error_code ec;
    if (fs::exists(place, ec)) return ok(place.string());
  }
  return missing("未检测到 DevEco Studio");
}

CheckOutcome harmony_device_status() {
  auto hdc = _find_binary("hdc");
  if (!hdc) return missing("未检测到 hdc，无法发现 HarmonyOS 设备");
  auto r = _run_command({*hdc, "list", "targets"}, seconds(10));
  if (!r.ok) return failed("", r.output.empty() ? "无法执行 hdc list targets" : r.output);
  auto targets = nonempty_lines(r.output);
  if (targets.empty()) return missing("未发现 HarmonyOS 模拟器或真机");
  return ok(std::to_string(targets.size()) + " 个 HDC target");
}

CheckOutcome jlink_status() {
  for (const char* name : {"JLinkExe", "JLinkExeCL"}) {
    if (auto path = _find_binary(name)) return ok(*path);
  }
  return missing("未检测到 J-Link 工具");
}

// Searches from the explicit to the conventional: IDF_PATH, then idf.py on the backend's own PATH,
// then ~/esp. None of the steps starts a program.
CheckOutcome esp_idf_status() {
  const fs::path home = env_or("HOME", "/");
  std::error_code ec;
  if (const char* idf = std::getenv("IDF_PATH"); idf && *idf && fs::is_directory(idf, ec)) return ok(idf);
  if (auto idf_py = find_on_own_path("idf.py")) return ok(*idf_py);
  if (fs::is_directory(home / "esp", ec)) {
    std::vector<std::string> found;
    glob_t g{};
    // Finds versioned layouts such as ~/esp/v5.3/esp-idf; the plain ~/esp/esp-idf has one level
    // less and is added separately below.
    if (::glob((home / "esp" / "*" / "esp-idf").c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) found.push_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    if (fs::is_directory(home / "esp/esp-idf", ec)) found.push_back((home / "esp/esp-idf").string());
    // Sorting through reverse iterators gives descending order by text, so ~/esp/v5.3/esp-idf is
    // tried before ~/esp/v5.1/esp-idf.
    std::sort(found.rbegin(), found.rend());
    for (const auto& folder : found) {
      // A folder with the right name is not enough: tools/idf.py must be there, which passes over
      // an empty or partial checkout.
      if (fs::exists(fs::path(folder) / "tools/idf.py", ec)) return ok(folder);
    }
  }
  // This folder is where the ESP-IDF installer puts its tools. Its presence without a usable
  // ESP-IDF gets a message of its own, as the remedy is to set up the shell rather than to
  // install.
  if (fs::exists(home / ".espressif", ec))
    return missing("检测到 ~/.espressif 但 $IDF_PATH 未设置，请在 shell profile 中 source export.sh");
  return missing("未检测到 ESP-IDF ($IDF_PATH 未设置且 idf.py 不在 PATH 中)");
}

// The name is chosen once: when esptool.py is on the PATH, the result of that command stands and
// plain "esptool" is not tried.
CheckOutcome esptool_status() {
  if (find_on_own_path("esptool.py")) return command_check("esptool.py", {"version"}, "未检测到 esptool");
  return command_check("esptool", {"version"}, "未检测到 esptool");
}

// Lists device nodes without opening any, so a port that is busy or not permitted still counts as
// found.
CheckOutcome serial_target_status() {
  std::vector<std::string> devices;
  for (const char* pattern : {"/dev/cu.*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/tty.*"}) {
    // Starting from a zeroed structure lets globfree run after a glob without matches as well as
    // after a successful one.
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) devices.push_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  if (devices.empty()) return missing("未发现串口设备");
  // Five names at most go into the text; the min means resize can only shorten the list.
  devices.resize(std::min<size_t>(devices.size(), 5));
  return ok(join(devices, ", "));
}

// ---- the table ----

struct Row {
  // The id ties the row to the other tables: hint_row, install_hints and the install plans are
  // searched by it. An id unknown to the hint table gives an empty help page and no hints.
  const char* id;
  const char* name;
  bool required;
  const char* description;
  const char* group;  // "" when none
  const char* scope;
  std::vector<std::string> required_by;
  // Runs on a thread of its own, at the same time as the other rows, so it must not rely on
  // another check having finished.
  std::function<CheckOutcome()> check;
};

// Builds the rows afresh at each call, the platform's package manager first and then the common
// rows. Their order is the order of the report and of dependency_ids.
std::vector<Row> table(HostPlatform platform) {
  std::vector<Row> rows;
  switch (platform) {
    case HostPlatform::kMacOS:
      rows.push_back({"homebrew", "Homebrew", false, "macOS 包管理器，用于自动安装 Git 和 Node.js。", "", "", {},
                      [] { return version_check("brew", "未检测到 Homebrew", "无法执行 brew --version", false); }});
      break;
    case HostPlatform::kWindows:
      rows.push_back({"winget", "winget (App Installer)", false, "Windows 包管理器，用于自动安装 Git 和 Node.js。", "", "",
                      {}, [] {
                        return version_check("winget", "未检测到 winget（需要 Windows 10 1709+ 或 App Installer）",
                                             "无法执行 winget --version", false);
                      }});
      break;
    case HostPlatform::kLinux:
      rows.push_back({"pkg_manager", "系统包管理器", false,
                      "Linux 系统包管理器（apt/dnf/yum），用于自动安装 Git 和 Node.js。", "", "", {}, package_manager_status});
      break;
  }
  auto command = [](std::string name, std::vector<std::string> args, std::string missing_message) {
    // Captures by value, because the check runs later on another thread, when the parameters of
    // this lambda are long gone.
    return [=] { return command_check(name, args, missing_message); };
  };
  // These rows exist on every platform. Those for Apple tools stay in the list elsewhere and
  // answer "missing" through macos_only, so the report has the same common entries everywhere.
  const std::vector<Row> common = {
      {"git", "Git", true, "项目创建、代码操作和版本管理依赖 Git。", "", "", {},
       [] { return version_check("git", "未检测到 git 命令", "无法执行 git --version", true); }},
      {"node", "Node.js", true, "Claude CLI 和部分 Skills 运行需要 Node.js 22+。", "", "", {}, best_node_status},
      {"claude_cli", "Claude Code CLI", true, "Quorvanel 通过 Claude CLI 执行 AI 代理任务。", "", "", {}, claude_status},
      {"writable_dirs", "运行目录权限", true, "Quorvanel 需要可写目录来保存日志、会话与缓存。", "", "", {},
       writable_dir_status},
      {"docker", "Docker Desktop / Docker Engine", false, "运行部署、容器化和部分工程能力建议安装 Docker。", "container",
       "base", {"docker.base"}, docker_status},
      {"playwright", "Playwright", false, "E2E 测试与自动化浏览器能力依赖 Playwright。", "", "", {}, playwright_status},
      {"codex_cli", "OpenAI Codex CLI", false, "Codex 代码审查和任务委派能力（可选）。", "", "", {},
       [] {
         return version_check("codex", "未检测到 Codex CLI（可选，用于 Codex 代码审查和任务委派）", "无法执行 codex --version",
                              true);
       }},
      {"gemini_cli", "Google Gemini CLI", false, "Gemini 模型任务执行能力（可选）。", "", "", {},
       [] {
         return version_check("gemini", "未检测到 Gemini CLI（可选，用于 Gemini 模型任务执行）", "无法执行 gemini --version",
                              true);
       }},
      {"android-sdk", "Android SDK (Command-Line Tools)", false, "Android SDK 命令行工具；模拟器和真机验证都依赖 SDK。",
       "android", "base", {"android.base", "android.simulator", "android.physical"}, android_sdk_status},
      {"android-platform-tools", "Android Debug Bridge (adb)", false,
       "Android base 依赖；模拟器控制、APK 安装、真机发现和授权状态都需要 adb。", "android", "base",
       {"android.simulator", "android.physical"},
       command("adb", {"version"}, "未检测到 adb；模拟器和真机调试都需要 Android Platform-Tools")},
      {"android-emulator", "Android Emulator", false, "Android 模拟器执行环境。", "android", "simulator",
       {"android.simulator"}, command("emulator", {"-version"}, "未检测到 Android emulator")},
      {"android-avd", "Android 虚拟设备 (AVD)", false, "至少一个可启动的 Android 模拟器目标。", "android", "simulator",
       {"android.simulator"}, avd_status},
      {"android-physical-device", "Android 真机调试", false, "Android 真机连接、USB 调试和授权状态。", "android",
       "physical", {"android.physical"}, android_device_status},
      {"xcode", "Xcode", false, "iOS 基础开发环境；Simulator 和真机调试都需要完整 Xcode。", "ios", "base",
       {"ios.base", "ios.simulator", "ios.physical"},
       [] {
         return macos_only("iOS 开发环境仅支持 macOS", [] { return command_check("xcodebuild", {"-version"}, "未检测到完整 Xcode"); });
       }},
      {"ios-simulator-runtime", "iOS Simulator Runtime", false, "iOS 模拟器运行时。", "ios", "simulator", {"ios.simulator"},
       [] { return macos_only("iOS Simulator 仅支持 macOS", ios_simulator_status); }},
      {"ios-physical-device", "iOS 真机调试", false, "iOS 真机发现、信任电脑和 Developer Mode 状态。", "ios", "physical",
       {"ios.physical"},
       [] {
         return macos_only("iOS 真机调试仅支持 macOS",
                           [] { return command_check("xcrun", {"devicectl", "list", "devices"}, "未检测到 devicectl"); });
       }},
      {"deveco-studio", "DevEco Studio", false, "HarmonyOS 基础开发环境。", "harmony", "base",
       {"harmony.base", "harmony.simulator", "harmony.physical"}, deveco_status},
      {"hdc", "HDC (HarmonyOS Device Connector)", false, "HarmonyOS 模拟器和真机连接工具。", "harmony", "base",
       {"harmony.simulator", "harmony.physical"},
       command("hdc", {"version"}, "未检测到 hdc；HarmonyOS 模拟器和真机都需要 HDC")},
      {"harmony-device", "HarmonyOS 模拟器 / 真机", false, "HDC 可发现的 HarmonyOS 模拟器或真机目标。", "harmony",
       "physical", {"harmony.simulator", "harmony.physical"}, harmony_device_status},
      {"embedded-qemu", "QEMU", false, "嵌入式仿真运行时。", "embedded", "simulator", {"embedded.simulator"},
       command("qemu-system-arm", {"--version"}, "未检测到 qemu-system-arm")},
      {"embedded-pyocd", "pyOCD", false, "嵌入式真板 CMSIS-DAP/DAPLink 调试和烧录工具。", "embedded", "board",
       {"embedded.board"}, [] { return module_check("pyocd", "pyOCD"); }},
      {"embedded-openocd", "OpenOCD", false, "嵌入式真板 OpenOCD 调试和烧录工具。", "embedded", "board", {"embedded.board"},
       command("openocd", {"--version"}, "未检测到 OpenOCD")},
      {"embedded-jlink", "SEGGER J-Link", false, "嵌入式真板 J-Link 探针工具。", "embedded", "board", {"embedded.board"},
       jlink_status},
      {"embedded-esp-idf", "ESP-IDF", false, "ESP32 系列芯片开发框架。", "embedded", "board", {"embedded.board.esp32"},
       esp_idf_status},
      {"embedded-esptool", "esptool", false, "ESP32 系列芯片烧录工具。", "embedded", "board", {"embedded.board.esp32"},
       esptool_status},
      {"embedded-arm-gcc", "arm-none-eabi-gcc", false, "ARM Cortex-M 交叉编译工具链，STM32/RP2040 必需。", "embedded",
       "board", {"embedded.board.stm32", "embedded.board.rp2040"},
       command("arm-none-eabi-gcc", {"--version"}, "未检测到 arm-none-eabi-gcc")},
      {"embedded-picotool", "picotool", false, "Raspberry Pi Pico (RP2040) 烧录和调试工具。", "embedded", "board",
       {"embedded.board.rp2040"}, command("picotool", {"version"}, "未检测到 picotool")},
      {"embedded-west", "west (Zephyr meta-tool)", false, "Zephyr RTOS 构建系统元工具，nRF52 开发必需。", "embedded",
       "board", {"embedded.board.nrf52"}, command("west", {"--version"}, "未检测到 west")},
      {"embedded-nrfjprog", "nrfjprog", false, "Nordic 官方烧录工具，nRF52 开发必需。", "embedded", "board",
       {"embedded.board.nrf52"}, command("nrfjprog", {"--version"}, "未检测到 nrfjprog")},
      {"hardware-pyserial", "pyserial", false, "嵌入式真板和真实硬件串口访问能力。", "hardware", "protocol",
       {"embedded.board", "hardware.serial"}, [] { return module_check("serial", "pyserial"); }},
      {"hardware-serial-target", "串口真实硬件目标", false, "本机可发现的串口设备，用于真板日志或真实硬件协议验证。",
       "hardware", "physical", {"hardware.serial", "embedded.board"}, serial_target_status},
  };
  rows.insert(rows.end(), common.begin(), common.end());
  return rows;
}

// The ids of the quick check. They match the rows marked as required; a new required row has to be
// added here too, or the quick report can say "ready" without having looked at it.
const char* const kRequiredIds[] = {"git", "node", "claude_cli", "writable_dirs"};

// ---- install hints and help pages ----

oj hint_command(const char* label, const std::string& command) { return {{"label", label}, {"command", command}}; }
oj hint_url(const char* label, const char* url) { return {{"label", label}, {"url", url}}; }

constexpr const char* kNodeHome = "https://nodejs.org/";
constexpr const char* kDockerDesktop = "https://www.docker.com/products/docker-desktop/";
constexpr const char* kDockerEngineInstall = "https://docs.docker.com/engine/install/";
constexpr const char* kPipMirror = "https://pypi.tuna.tsinghua.edu.cn/simple";
constexpr const char* kDevEcoDownload = "https://developer.huawei.com/consumer/cn/download/";
constexpr const char* kNpmClaude = "npm install -g @anthropic-ai/claude-code";

// Falls back to the bare name when no interpreter is found, so that the hint still shows a
// complete command.
std::string python_for_hints() {
  auto python = python_interpreter();
  return python ? *python : "python3";
}

// Uses the same order as package_manager_status, so the hints are written for the manager that the
// report shows.
std::optional<std::string> linux_manager() {
  for (const char* m : {"apt-get", "dnf", "yum"}) {
    if (_find_binary(m)) return m;
  }
  return std::nullopt;
}

// Hints of the four ids whose commands depend on the platform. Any other id gives an empty array.
// On Linux they depend on the package manager as well, which is searched for at each call.
oj core_hints(const std::string& id, HostPlatform platform) {
  oj hints = oj::array();
  if (platform == HostPlatform::kMacOS) {
    if (id == "git") hints = {hint_command("Homebrew", "brew install git"), hint_command("Xcode CLT", "xcode-select --install")};
    if (id == "node") hints = {hint_command("Homebrew", "brew install node"), hint_url("官网", kNodeHome)};
    if (id == "claude_cli") hints = {hint_command("Homebrew", "brew install anthropics/claude/claude-code"), hint_command("npm", kNpmClaude)};
    if (id == "docker") hints = {hint_command("Homebrew", "brew install --cask docker"), hint_url("官网", kDockerDesktop)};
    return hints;
  }
  if (platform == HostPlatform::kWindows) {
    if (id == "git") hints = {hint_command("winget", "winget install --id Git.Git -e"), hint_url("官网", "https://git-scm.com/download/win")};
    if (id == "node") hints = {hint_command("winget", "winget install --id OpenJS.NodeJS.LTS -e"), hint_url("官网", kNodeHome)};
    if (id == "claude_cli") hints = {hint_command("npm", kNpmClaude)};
    if (id == "docker") hints = {hint_command("winget", "winget install --id Docker.DockerDesktop -e"), hint_url("Docker Desktop", kDockerDesktop)};
    return hints;
  }
  const auto manager = linux_manager();
  if (id == "git") {
    // Comparing the optional with a string is fine when it is empty: the result is simply unequal.
    // With dnf the next branch gives the label "dnf" and the command "sudo dnf install -y git";
    // with no manager both common variants are offered.
    if (manager == std::string("apt-get")) hints = {hint_command("apt", "sudo apt-get install -y git")};
    else if (manager) hints = {hint_command(manager->c_str(), "sudo " + *manager + " install -y git")};
    else hints = {hint_command("apt", "sudo apt-get install -y git"), hint_command("yum", "sudo yum install -y git")};
  }
  if (id == "node") {
    if (manager == std::string("apt-get")) {
      hints = {hint_command("NodeSource", "curl -fsSL https://deb.nodesource.com/setup_22.x | sudo -E bash - && sudo apt-get install -y nodejs"),
               hint_url("官网", kNodeHome)};
    } else if (manager) {
      hints = {hint_command("NodeSource", "curl -fsSL https://rpm.nodesource.com/setup_22.x | sudo bash - && sudo " + *manager +
                                              " install -y nodejs"),
               hint_url("官网", kNodeHome)};
    } else {
      hints = {hint_url("官网", kNodeHome)};
    }
  }
  if (id == "claude_cli") hints = {hint_command("npm", kNpmClaude)};
  if (id == "docker") hints = {hint_url("Docker", kDockerEngineInstall)};
  return hints;
}

// `hints` is a function so that texts naming the Python interpreter are made when asked for and
// not frozen in the static table. It is null for the ids that core_hints answers, whose rows are
// here for the help page alone.
struct HintRow {
  const char* id;
  std::function<oj()> hints;
  const char* help_url;
};

// Built once and never changed, which is why hint_row can hand out pointers into it and several
// threads can read it without a lock.
const std::vector<HintRow>& hint_rows() {
  static const std::vector<HintRow> rows = {
      {"homebrew",
       [] { return oj{hint_command("官方安装脚本", "/bin/bash -c \"$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"")}; },
       "https://brew.sh/"},
      {"winget", [] { return oj{hint_url("Microsoft Store", "https://apps.microsoft.com/detail/9nblggh4nns1")}; },
       "https://learn.microsoft.com/windows/package-manager/winget/"},
      {"pkg_manager", [] { return oj::array(); }, ""},
      {"git", nullptr, "https://git-scm.com/downloads"},
      {"node", nullptr, kNodeHome},
      {"claude_cli", nullptr, "https://docs.anthropic.com/"},
      {"writable_dirs", [] { return oj::array(); }, ""},
      {"docker", nullptr, kDockerDesktop},
      {"playwright", [] { return oj{hint_command("npx", "npx --yes playwright install chromium")}; }, "https://playwright.dev/docs/intro"},
      {"codex_cli", [] { return oj{hint_command("npm", "npm install -g @openai/codex")}; }, "https://github.com/openai/codex"},
      {"gemini_cli", [] { return oj{hint_command("npm", "npm install -g @google/gemini-cli")}; },
       "https://github.com/google-gemini/gemini-cli"},
      {"android-sdk",
       [] {
         return oj{hint_command("Homebrew", "brew install android-commandlinetools"),
                   hint_url("官网", "https://developer.android.com/studio#command-line-tools-only")};
       },
       "https://developer.android.com/studio#command-line-tools-only"},
      {"android-platform-tools",
       [] { return oj{hint_command("Homebrew", "brew install android-platform-tools"), hint_command("sdkmanager", "sdkmanager 'platform-tools'")}; },
       "https://developer.android.com/tools/adb"},
      {"android-emulator", [] { return oj{hint_command("sdkmanager", "sdkmanager 'emulator'")}; },
       "https://developer.android.com/studio/run/emulator"},
      {"android-avd",
       [] {
         return oj{hint_command("avdmanager", "avdmanager create avd -n Quorvanel_Default -k "
                                              "'system-images;android-34;google_apis;x86_64' -d 'pixel_7' --force")};
       },
       "https://developer.android.com/studio/run/managing-avds"},
      {"android-physical-device", [] { return oj{hint_command("设备设置", "adb devices")}; },
       "https://developer.android.com/studio/debug/dev-options"},
      {"xcode",
       [] { return oj{hint_command("Mac App Store CLI", "mas get 497799835"), hint_url("App Store", "https://apps.apple.com/app/xcode/id497799835")}; },
       "https://developer.apple.com/xcode/"},
      {"ios-simulator-runtime", [] { return oj{hint_command("xcodebuild", "xcodebuild -downloadPlatform iOS")}; },
       "https://developer.apple.com/documentation/xcode/installing-additional-simulator-runtimes"},
      {"ios-physical-device", [] { return oj{hint_command("devicectl", "xcrun devicectl list devices")}; },
       "https://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device"},
      {"deveco-studio", [] { return oj{hint_url("华为开发者官网", kDevEcoDownload)}; }, kDevEcoDownload},
      {"hdc", [] { return oj{hint_url("华为开发者官网", kDevEcoDownload)}; }, kDevEcoDownload},
      {"harmony-device", [] { return oj{hint_command("HDC", "hdc list targets")}; }, kDevEcoDownload},
      {"embedded-qemu", [] { return oj{hint_command("Homebrew", "brew install qemu"), hint_command("apt", "sudo apt-get install -y qemu-system-arm")}; },
       "https://www.qemu.org/download/"},
      {"embedded-pyocd",
       [] { return oj{hint_command("pip", python_for_hints() + " -m pip install -i " + kPipMirror + " pyocd")}; },
       "https://pyocd.io/"},
      {"embedded-openocd",
       [] { return oj{hint_command("Homebrew", "brew install openocd"), hint_command("apt", "sudo apt-get install -y openocd")}; },
       "https://openocd.org/"},
      {"embedded-jlink",
       [] { return oj{hint_command("Homebrew", "brew install --cask segger-jlink"), hint_url("SEGGER 官网", "https://www.segger.com/downloads/jlink/")}; },
       "https://www.segger.com/downloads/jlink/"},
      {"embedded-esp-idf",
       [] { return oj{hint_command("官方文档", "open https://docs.espressif.com/projects/esp-idf/en/latest/esp32/get-started/")}; },
       "https://docs.espressif.com/projects/esp-idf/en/latest/esp32/get-started/"},
      {"embedded-esptool", [] { return oj{hint_command("pip", python_for_hints() + " -m pip install esptool")}; },
       "https://github.com/espressif/esptool"},
      {"embedded-arm-gcc",
       [] { return oj{hint_command("Homebrew", "brew install arm-none-eabi-gcc"), hint_command("apt", "sudo apt-get install -y gcc-arm-none-eabi")}; },
       "https://developer.arm.com/downloads/-/arm-gnu-toolchain-downloads"},
      {"embedded-picotool",
       [] { return oj{hint_command("Homebrew", "brew install picotool"), hint_command("apt", "sudo apt-get install -y picotool")}; },
       "https://github.com/raspberrypi/picotool"},
      {"embedded-west", [] { return oj{hint_command("pip", python_for_hints() + " -m pip install west")}; },
       "https://docs.zephyrproject.org/latest/develop/west/index.html"},
      {"embedded-nrfjprog",
       [] {
         return oj{hint_command("官方下载", "open https://www.nordicsemi.com/Products/Development-tools/nRF-Command-Line-Tools/Download")};
       },
       "https://www.nordicsemi.com/Products/Development-tools/nRF-Command-Line-Tools"},
      {"hardware-pyserial",
       [] { return oj{hint_command("pip", python_for_hints() + " -m pip install -i " + kPipMirror + " pyserial")}; },
       "https://pythonhosted.org/pyserial/"},
      {"hardware-serial-target", [] { return oj{hint_command("检查串口", "ls /dev/cu.* /dev/ttyUSB* /dev/ttyACM*")}; }, ""},
  };
  return rows;
}

// Compares the text, not the pointers, since the id is a std::string. Null means the id has no
// row, and callers have to test for it.
const HintRow* hint_row(const std::string& id) {
  for (const auto& row : hint_rows())
    if (id == row.id) return &row;
  return nullptr;
}

// ---- one run of checks ----

struct ItemResult {
  // `debug` is set only when the status is not "ok", which keeps the reports of healthy tools
  // short.
  CheckOutcome outcome;
  std::optional<oj> debug;
};

// Clears the thread's history before the check and again at the end, so that records of one check
// cannot end up in another one's debug part. It must run on the same thread as the check's
// commands, because the history is thread-local.
ItemResult run_item(const Row& row) {
  t_command_history.clear();
  ItemResult result;
  try {
    result.outcome = row.check();
  } catch (const std::exception& e) {
    doctor_log()->warn("检查 {} 异常: {}", row.id, e.what());
    // A check that throws costs only its own entry: it becomes "check_failed" with the exception's
    // text, and the other rows go on.
    result.outcome = failed("", e.what());
    t_command_history.clear();
  }
  if (result.outcome.status != "ok") {
    oj debug = oj::object();
    debug["commands"] = oj(t_command_history);
    // Builds the options a check command would get now, so the environment and the working folder
    // are reported even when the check started no command at all.
    const ChildOptions now = subprocess_options({.env = _runtime_env()});
    debug["environment"] = environment_info(now.env ? *now.env : Environment{}, now.cwd);
    result.debug = std::move(debug);
  }
  t_command_history.clear();
  return result;
}

// Runs the rows and builds the report from them. The waiting time is roughly that of the slowest
// check rather than the sum of all. Hints and plans are looked up afterwards on the calling
// thread, once every status is known.
oj run_checks(const std::vector<Row>& rows) {
  std::vector<ItemResult> results(rows.size());
  {
    std::vector<std::thread> workers;
    workers.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      // Each thread writes only its own element of a vector that does not change size, so no lock
      // is needed. `i` is captured by value because the loop goes on changing it; the references
      // stay valid until the joins below.
      workers.emplace_back([&, i] { results[i] = run_item(rows[i]); });
    }
    for (auto& w : workers) w.join();
  }
  // Collected before the entries are built, because a row's prerequisite may stand later in the
  // table.
  std::map<std::string, std::string> status_of;
  for (size_t i = 0; i < rows.size(); ++i) status_of[rows[i].id] = results[i].outcome.status;

  const HostPlatform platform = host_platform();
  oj dependencies = oj::array();
  int required_total = 0, required_ok = 0, optional_total = 0, optional_ok = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const CheckOutcome& out = results[i].outcome;
    oj item = oj::object();
    item["id"] = row.id;
    item["name"] = row.name;
    item["required"] = row.required;
    item["description"] = row.description;
    item["status"] = out.status;
    item["version"] = out.version;
    item["error"] = out.error;
    item["install"] = install_hints(row.id, platform);
    const HintRow* hints = hint_row(row.id);
    item["help_url"] = hints ? hints->help_url : "";
    auto plan = install_plans::get_plan(row.id);
    oj missing_prereqs = oj::array();
    if (plan) {
      for (const auto& prereq : plan->prereq_dep_ids) {
        auto it = status_of.find(prereq);
        // Only "ok" satisfies a prerequisite: if a plan needs "node", a status of
        // "version_too_low" blocks it as well. A prerequisite whose row is not part of this run
        // also counts as missing.
        if (it == status_of.end() || it->second != "ok") missing_prereqs.push_back(prereq);
      }
    }
    // Offered only when there is something to install, a plan for it and nothing else to be
    // installed first. The ids that block it are listed in `missing_prerequisites`.
    item["auto_installable"] = plan && out.status != "ok" && missing_prereqs.empty();
    item["install_plan_id"] = plan ? oj(plan->dep_id) : oj(nullptr);
    item["missing_prerequisites"] = std::move(missing_prereqs);
    // The table writes an absent group or scope as "", which the report turns into null.
    item["runtime_group"] = *row.group ? oj(row.group) : oj(nullptr);
    item["runtime_scope"] = *row.scope ? oj(row.scope) : oj(nullptr);
    item["required_by"] = row.required_by;
    if (results[i].debug) item["debug"] = std::move(*results[i].debug);
    const bool is_ok = out.status == "ok";
    if (row.required) {
      ++required_total;
      required_ok += is_ok;
    } else {
      ++optional_total;
      optional_ok += is_ok;
    }
    dependencies.push_back(std::move(item));
  }
  oj report = oj::object();
  report["platform"] = host_platform_label(platform);
  // Optional tools do not matter here: with 4 of 4 required checks ok the report is ready, even if
  // no optional one passed.
  report["ready"] = required_ok == required_total;
  report["dependencies"] = std::move(dependencies);
  report["summary"] = {{"required_total", required_total}, {"required_ok", required_ok},
                       {"optional_total", optional_total}, {"optional_ok", optional_ok}};
  return report;
}

// ---- one check in flight at a time ----

struct Flight {
  std::mutex mutex;
  std::optional<std::shared_future<oj>> running;
};

// The first caller does the work on its own thread, and callers that arrive meanwhile wait for its
// future and get the same report, or the same exception. `work` must not enter the same flight
// again, since it would wait for itself.
oj single_flight(Flight& flight, const std::function<oj()>& work) {
  std::unique_lock lock(flight.mutex);
  if (flight.running) {
    auto shared = *flight.running;
    // Released before waiting. The running caller needs this mutex to finish, so waiting with the
    // lock held would block both for good.
    lock.unlock();
    return shared.get();
  }
  std::promise<oj> promise;
  flight.running = promise.get_future().share();
  lock.unlock();
  try {
    oj result = work();
    lock.lock();
    // The slot is cleared before the result is published, so a waiter that wakes up and asks again
    // starts a new check instead of joining the finished one.
    flight.running.reset();
    lock.unlock();
    promise.set_value(result);
    return result;
  } catch (...) {
    lock.lock();
    // Clearing the slot on failure matters just as much: otherwise each later caller would be
    // given this old exception and no check would ever run again.
    flight.running.reset();
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
}

// The full and the quick check have separate flights, so a quick request does not wait for a full
// check that is under way.
Flight& full_flight() {
  static Flight f;
  return f;
}
Flight& quick_flight() {
  static Flight f;
  return f;
}

// `at` has a meaning only while `result` is set. It uses the steady clock, so a change of the
// system time neither extends nor shortens the life of the report.
struct QuickMemory {
  std::mutex mutex;
  std::optional<oj> result;
  std::chrono::steady_clock::time_point at;
};
QuickMemory& quick_memory() {
  static QuickMemory m;
  return m;
}

fs::path cache_file() { return data_dir() / "cache" / "runtime_check.json"; }

// Gives the cached report, or nothing when the file is absent, too large, unreadable, of another
// cache version or too old. Each of these leads to a new check and not to an error.
std::optional<oj> read_cache() {
  try {
    const fs::path path = cache_file();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > 16 * 1024 * 1024) return std::nullopt;
    std::string text;
    {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) return std::nullopt;
      text.resize(size);
      const size_t n = std::fread(text.data(), 1, size, f);
      std::fclose(f);
      // Cut to what was really read, in case the file became shorter after its size was taken.
      text.resize(n);
    }
    // The third argument lets a syntax error throw, and the handler below turns that into "no
    // cache". An empty file ends the same way.
    oj cached = oj::parse(text, nullptr, true, false);
    if (!cached.is_object() || cached.value("version", "") != RUNTIME_CHECK_CACHE_VERSION) return std::nullopt;
    // On a non-const object, [] adds a null for an absent key, so a missing field fails the type
    // test here instead of throwing.
    if (!cached["cached_at"].is_number() || !cached["result"].is_object()) return std::nullopt;
    // Uses wall-clock time because the file outlives the process, while a steady clock's reading
    // means nothing after a restart.
    const double age = epoch_seconds() - cached["cached_at"].get<double>();
    if (age > RUNTIME_CHECK_TTL_SECONDS) return std::nullopt;
    return cached["result"];
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_cache(const oj& report) {
  try {
    fs::create_directories(cache_file().parent_path());
    oj cached = oj::object();
    cached["version"] = RUNTIME_CHECK_CACHE_VERSION;
    cached["cached_at"] = epoch_seconds();
    cached["result"] = report;
    atomic_write_json(cache_file(), cached, -1);
  } catch (const std::exception& e) {
    // A cache that cannot be written is no reason to fail: the caller still gets the report, and
    // the next call checks again.
    doctor_log()->debug("持久化诊断缓存失败: {}", e.what());
  }
}

// Keeps the order of the table, not that of `ids`, and skips ids the platform does not have. The
// rows can be moved out because table() returns a temporary.
std::vector<Row> rows_of(const std::vector<std::string>& ids) {
  std::vector<Row> out;
  for (auto& row : table(host_platform())) {
    if (std::find(ids.begin(), ids.end(), row.id) != ids.end()) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Builds the table only to read the ids; no check runs.
std::vector<std::string> dependency_ids(HostPlatform platform) {
  std::vector<std::string> ids;
  for (const auto& row : table(platform)) ids.push_back(row.id);
  return ids;
}

nlohmann::ordered_json install_hints(const std::string& dep_id, HostPlatform platform) {
  if (dep_id == "git" || dep_id == "node" || dep_id == "claude_cli" || dep_id == "docker") return core_hints(dep_id, platform);
  const HintRow* row = hint_row(dep_id);
  // An unknown id gives an empty array, as does a row without a hint function.
  return row && row->hints ? row->hints() : oj::array();
}

// `force` skips the cached file but not the flight: a forced call that arrives during a running
// check gets that check's report. The result of each run is stored, so a forced check also renews
// the cache for later calls.
nlohmann::ordered_json get_runtime_check(bool force) {
  if (!force) {
    if (auto cached = read_cache()) return *cached;
  }
  return single_flight(full_flight(), [] {
    oj report = run_checks(table(host_platform()));
    // Written inside the flight, before the slot is cleared, so that a caller arriving after the
    // flight can already find the file.
    write_cache(report);
    return report;
  });
}

// Covers only the required ids and keeps its report in memory for QUICK_CHECK_TTL_SECONDS. It
// neither reads nor writes the cache file, so its shorter report cannot be taken for a full one.
nlohmann::ordered_json get_runtime_check_quick() {
  auto& memory = quick_memory();
  {
    std::lock_guard lock(memory.mutex);
    if (memory.result && std::chrono::steady_clock::now() - memory.at < seconds(QUICK_CHECK_TTL_SECONDS))
      return *memory.result;
  }
  return single_flight(quick_flight(), [&memory] {
    oj report = run_checks(rows_of({std::begin(kRequiredIds), std::end(kRequiredIds)}));
    // This lock is taken after the checks are done, so callers looking at the remembered report
    // are not held up while tools run.
    std::lock_guard lock(memory.mutex);
    memory.result = report;
    memory.at = std::chrono::steady_clock::now();
    return report;
  });
}

// With a test path the environment is used as it is, apart from PATH. enrich_env_for_cli is passed
// by in that case, so its additions cannot bring the host's tools back into the search.
Environment _runtime_env(const std::optional<Environment>& base) {
  if (auto path = overridden_path()) {
    Environment env = base ? *base : current_environment();
    env["PATH"] = *path;
    return env;
  }
  return enrich_env_for_cli(base);
}

std::optional<std::string> _find_binary(const std::string& name) {
  if (auto path = overridden_path()) {
    auto hit = find_program_on_path(name, std::string_view(*path));
    // Only the first hit on the test path is probed; when it does not pass, the tool counts as not
    // found and later folders are not searched.
    if (hit && _probe_executable(*hit)) return hit;
    return std::nullopt;
  }
  // The qualified name is needed: without it the call would find this very function and recurse
  // without end.
  return quorvanel::_find_binary(name);
}

CommandOutcome _run_command(const std::vector<std::string>& argv, seconds timeout, const std::optional<Environment>& env) {
  CommandOutcome first = run_once(argv, timeout, env ? *env : _runtime_env(), 1);
  // Only a failed command is tried again, and only when its output shows that the working folder
  // was lost, so ordinary failures do not run twice. The second outcome is returned whatever it
  // is, which limits a command to two runs and at worst about twice the timeout.
  if (first.ok || !shows_lost_working_folder(first.output)) return first;
  doctor_log()->info("Retrying {} after transient cwd/PWD error", join(argv, " "));
  // Without a given environment it is built anew for the second attempt instead of reusing the one
  // that failed.
  return run_once(argv, timeout, env ? *env : _runtime_env(), 2);
}

// Also drops the remembered quick report, as it was made with the previous path. A full report
// cached on disk stays, so a test that wants a full check with the new path has to force it.
void set_tool_path_for_tests(std::optional<std::string> path) {
  {
    auto& o = tool_path_override();
    std::lock_guard lock(o.mutex);
    o.path = std::move(path);
  }
  reset_quick_check_for_tests();
}

void reset_quick_check_for_tests() {
  auto& memory = quick_memory();
  std::lock_guard lock(memory.mutex);
  // Clearing the result is enough, because the time stamp is looked at only when a result is
  // present.
  memory.result.reset();
}

}  // namespace quorvanel::runtime_diagnostics_service
