/*
 * Answers whether a project's runtime is up by running command-line tools, asking the session
 * registry and trying loopback ports. run_probe is the common way to a tool and reports failure in
 * its result instead of throwing. The Docker checks first call ensure_docker_for_check, then
 * compare docker-compose.yml with what `compose ps` or `images` prints. Work that belongs to the
 * event loop is posted there and awaited through a promise, so these functions must run on another
 * thread.
 */
#include "backend/orchestration/verification/runtime_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "backend/foundation/settings/yaml_json.h"
#include "backend/http/task.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/orchestration/verification/runtime_probes.h"
#include "backend/runtime/docker_guard.h"
#include "backend/runtime/session_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/loopback_socket.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const NamedLogger readiness_log{"stage_gate_runtime"};

// Upper bound, 1 MiB, on the tool output a probe keeps.
constexpr size_t kProbeCaptureBytes = 1u << 20;

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Keeps empty pieces: "a\nb\n" gives "a", "b" and "". Callers have to pass over blank lines
// themselves.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Runs the coroutine's outcome into the promise, exceptions included, so the waiting thread sees
// the same error. Options come by value and the promise is shared, because the waiter may have
// given up and returned before this finishes.
http::Task<void> ensure_docker_on_loop(EnsureDockerOptions options, std::shared_ptr<std::promise<void>> done) {
  try {
    co_await ensure_docker_daemon(options);
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Same bridge as above for serial logs. The shared pointer keeps the session alive until the read
// ends, even if the registry drops it meanwhile.
http::Task<void> serial_logs_on_loop(std::shared_ptr<RuntimeSession> session,
                                     std::shared_ptr<std::promise<std::vector<std::string>>> done) {
  try {
    auto lines = co_await session->logs(std::string("serial"), 100);
    done->set_value(std::move(lines));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Waits for a promise that work on the loop fulfils; throws when the loop does not answer.
template <class T>
T wait_for_loop(std::future<T> future, milliseconds limit, const char* what) {
  // A timeout ends only the wait, and the work on the loop goes on. Called on the loop's own
  // thread this would block the work it waits for until the limit passes. The message shows whole
  // seconds: 1500 ms reads "1s".
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error(std::string(what) + " 未在 " + std::to_string(limit.count() / 1000) + "s 内完成");
  // Rethrows an exception the coroutine stored.
  return future.get();
}

// A probe of one tool; "not ready" when it does not start or passes its limit.
bool probe_output_has(const std::vector<std::string>& argv, milliseconds limit, const std::vector<std::string>& needles,
                      const std::optional<std::string>& input = std::nullopt, bool with_stderr = false) {
  ProbeRun run = run_probe(argv, limit, input);
  // A tool that started and then ran out of time has both flags set, so both are tested. The exit
  // code plays no part; the text found decides.
  if (!run.started || run.timed_out) return false;
  const std::string text = with_stderr ? run.out + run.err : run.out;
  // Empty needles are passed over because find("") succeeds on any text, which would make a target
  // without an id look ready.
  for (const auto& needle : needles)
    if (!needle.empty() && text.find(needle) != std::string::npos) return true;
  return false;
}

bool adb_device_ready(const std::string& id) {
  ProbeRun run = run_probe({"adb", "devices"}, seconds(5));
  if (!run.started || run.timed_out) return false;
  for (const auto& raw : output_lines(run.out)) {
    const std::string line = trim(raw);
    const size_t tab = line.find('\t');
    // A device line has exactly one tab, as in "emulator-5554\tdevice". The heading line has none
    // and is dropped here.
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
    // The state must be "device"; a listed device that is "offline" or "unauthorized" is not
    // ready.
    if (line.substr(0, tab) == id && line.substr(tab + 1) == "device") return true;
  }
  return false;
}

bool qemu_ready(const std::string& id) {
  // The id becomes part of a regular expression for pgrep, so only word characters and hyphens are
  // let through. An empty id fails too, as it would otherwise match any qemu process.
  static const Pattern safe_id(R"(^[\w-]+$)");
  if (!safe_id.search(id)) return false;
  // -f matches the full command line: for "board-1" the pattern is "qemu.*board-1".
  ProbeRun run = run_probe({"pgrep", "-f", "qemu.*" + id}, seconds(5));
  return run.ok() && !trim(run.out).empty();
}

bool jtag_ready(const std::string& id) {
  if (!on_own_path("openFPGALoader")) return false;
  // Only the text before the first colon is searched for: "part:1" gives "part". Without a colon
  // find returns npos and the whole id is used.
  const std::string part = id.substr(0, id.find(':'));
  // The last argument has the tool's error output searched along with its standard output.
  return probe_output_has({"openFPGALoader", "--detect"}, seconds(10), {part}, std::nullopt, true);
}

bool board_ready(const std::string& id) {
  // "probe-123" is looked up both as written and as "123", since either form may show in a tool's
  // list.
  const std::string normalised = id.starts_with("probe-") ? id.substr(6) : id;
  // A pyocd that is missing or does not list the board is no final answer; the J-Link tools are
  // asked next.
  if (on_own_path("pyocd") && probe_output_has({"pyocd", "list"}, seconds(5), {id, normalised})) return true;
  for (const char* jlink : {"JLinkExe", "JLinkExeCL"}) {
    if (!on_own_path(jlink)) continue;
    // The commander reads its commands from standard input: list the emulators, then quit. The
    // first of the two programs found on PATH decides, and the other is not tried.
    return probe_output_has({jlink, "-AutoConnect", "0", "-NoGui", "1"}, seconds(10), {id, normalised},
                            std::string("ShowEmuList\nq\n"));
  }
  return false;
}

// A container without a text State counts as not running. Letter case is ignored.
bool compose_service_running(const ordered_json& container) {
  return container.is_object() && container.contains("State") && container["State"].is_string() &&
         to_lower(container["State"].get<std::string>()) == "running";
}

// The compose services of the project without a running container.
std::vector<std::string> services_not_running(const ordered_json& services, const std::vector<ordered_json>& containers) {
  // One running container is enough for its service, so a scaled service is missing only when none
  // of its containers runs.
  std::set<std::string> running;
  for (const auto& c : containers)
    if (compose_service_running(c)) running.insert(text_field(c, "Service"));
  std::vector<std::string> missing;
  for (const auto& [service, _] : services.items())
    if (!running.count(service)) missing.push_back(service);
  return missing;
}

std::string docker_of(const RuntimeCheckOptions& options) { return options.docker.empty() ? "docker" : options.docker; }

// The "preflight" detail lets a reader of the result tell a daemon that is down from a fault in
// the project's own containers.
CheckResult preflight_failure(const char* name, const std::string& message) {
  return CheckResult::of(name, {"Docker daemon 未运行: " + message}, ordered_json{{"type", "preflight"}});
}

}  // namespace

// ---- shared probes ----

ProbeRun run_probe(const std::vector<std::string>& argv, milliseconds limit, const std::optional<std::string>& input,
                   const std::optional<Environment>& env, const std::optional<fs::path>& cwd) {
  // The result has three outcomes: run_command threw (`started` false, `error` set), the limit
  // passed (`timed_out`, `error` set), or the tool ended and `exit_code` counts.
  ProbeRun run;
  ChildOptions options;
  options.env = env;
  options.cwd = cwd;
  options.timeout = limit;
  options.kill_grace = milliseconds(1000);
  options.text = true;
  options.input = input;
  options.max_capture_bytes = kProbeCaptureBytes;
  try {
    CommandResult r = run_command(argv, options);
    // Set only after run_command has returned, so false means that it threw.
    run.started = true;
    run.timed_out = r.timed_out;
    run.exit_code = r.exit_code;
    run.out = std::move(r.stdout_text);
    run.err = std::move(r.stderr_text);
    if (run.timed_out) run.error = argv[0] + " 超时（" + std::to_string(limit.count() / 1000) + "s）";
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  return run;
}

// Searches the PATH of this process, not the environment that enriched_env builds for the docker
// commands.
bool on_own_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // An empty PATH entry would mean the current folder, and is skipped.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      // Folders can carry the execute bit as well, so the candidate must also be a regular file.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    // The last entry has no colon after it, so the search ends only once that entry has been
    // tried.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Callers can tell apart no file, a file that is not a readable object, and a readable one in
// which a given port may still be absent.
AllocatedPorts read_allocated_ports(const fs::path& project_dir) {
  AllocatedPorts ports;
  const fs::path file = kelvory_file(project_dir, "allocated-ports.json");
  if (!exists_quietly(file)) return ports;
  ports.file_exists = true;
  JsonFileRead read = read_json_file(file);
  if (!read.ok() || !read.value.is_object()) {
    ports.readable = false;
    return ports;
  }
  // Takes an integer or a string of digits, from 1 to 65535: 3000 and "3000" give the same port,
  // while 0, "65536" and "30a" give none.
  auto port_of = [&](const char* key) -> std::optional<int> {
    if (!read.value.contains(key)) return std::nullopt;
    const auto& v = read.value[key];
    if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() < 65536) return static_cast<int>(v.get<int64_t>());
    if (v.is_string()) {
      const std::string text = trim(v.get<std::string>());
      // The digit test and the five-character limit come before stoi, which therefore can neither
      // throw nor overflow.
      if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(text);
        if (n > 0 && n < 65536) return n;
      }
    }
    return std::nullopt;
  };
  ports.frontend = port_of("frontend");
  ports.backend = port_of("backend");
  return ports;
}

// A supplied `ensure_docker` replaces everything below. Otherwise the daemon is checked on this
// thread first, and only if that fails and `auto_start` is set is a start posted to the event
// loop. Returning normally means the daemon answered.
void ensure_docker_for_check(const RuntimeCheckOptions& options, double cache_ttl, bool auto_start) {
  if (options.ensure_docker) return options.ensure_docker(docker_of(options), cache_ttl, auto_start);
  try {
    ensure_docker_daemon_sync(docker_of(options), cache_ttl);
    return;
  } catch (const DockerDaemonNotAvailableError&) {
    if (!auto_start) throw;
  }
  // Starting the daemon is serialised by the guard on the event loop.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  EnsureDockerOptions ensure;
  ensure.docker_path = docker_of(options);
  ensure.cache_ttl = cache_ttl;
  ensure.auto_start = true;
  // Captured by value, since this function may already have left after a timeout when the loop
  // runs the lambda.
  http::post_to_loop([ensure, done] { http::spawn(ensure_docker_on_loop(ensure, done)); });
  try {
    wait_for_loop(std::move(future), options.loop_wait, "Docker daemon 启动");
  } catch (const DockerDaemonNotAvailableError&) {
    throw;
  } catch (const std::exception& e) {
    // Other failures, such as the wait running out, are turned into the daemon error, because the
    // Docker checks catch only that type around this call.
    throw DockerDaemonNotAvailableError(std::string("Docker daemon 未运行，自动启动失败: ") + e.what(), docker_of(options));
  }
}

// nullopt means there is no such session; an empty vector means a session without serial lines. A
// failed or late read is thrown.
std::optional<std::vector<std::string>> runtime_session_serial_logs(const std::string& session_id, milliseconds limit) {
  auto entry = get_session_registry().get(session_id);
  if (!entry || !entry->session) return std::nullopt;
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto future = done->get_future();
  http::post_to_loop([session = entry->session, done] { http::spawn(serial_logs_on_loop(session, done)); });
  return wait_for_loop(std::move(future), limit, "读取会话串口日志");
}

ComposePs compose_ps(const fs::path& project_dir, const RuntimeCheckOptions& options) {
  ComposePs ps;
  // Runs in the project folder so that compose picks up that project's file.
  ProbeRun run = run_probe({docker_of(options), "compose", "ps", "--format", "json"}, options.docker_timeout, std::nullopt,
                           enriched_env(), project_dir);
  if (!run.started || run.timed_out) {
    ps.error = run.error;
    return ps;
  }
  if (run.exit_code != 0) {
    ps.error = trim(run.err);
    return ps;
  }
  // From here on the command itself has succeeded. `ok` with no containers means that compose
  // listed none.
  ps.ok = true;
  for (const auto& line : output_lines(trim(run.out))) {
    if (trim(line).empty()) continue;
    try {
      // A line that is not JSON, such as a printed warning, throws and is dropped alone; the other
      // lines still count.
      auto value = ordered_json::parse(line);
      // Some compose versions print one array of every container.
      if (value.is_array()) {
        for (auto& item : value)
          if (item.is_object()) ps.containers.push_back(std::move(item));
      } else if (value.is_object()) {
        ps.containers.push_back(std::move(value));
      }
    } catch (const std::exception&) {
    }
  }
  return ps;
}

// Retry pauses go through here so that a supplied `wait` can take the place of real sleeping.
void pause_for(const RuntimeCheckOptions& options, milliseconds delay) {
  if (options.wait) return options.wait(delay);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
}

// ---- readiness ----

bool runtime_target_ready(const fs::path&, const ordered_json& target, const RuntimeCheckOptions&) {
  const std::string kind = target.is_object() && target.contains("kind") ? json_as_text(target["kind"]) : "";
  const std::string id = target.is_object() && target.contains("id") ? json_as_text(target["id"]) : "";
  try {
    // A running session registered under the id settles the question for any kind, before a tool
    // is started.
    if (!id.empty() && get_session_registry().has_running_session(id)) return true;
  } catch (const std::exception& e) {
    // A failed registry lookup is only logged, and the probe for the kind still decides.
    readiness_log()->debug("查询运行时会话失败: {}", e.what());
  }
  // These two kinds have no device to look for here, so they count as ready without a probe.
  if (kind == "docker" || kind == "fpga-sim") return true;
  if (kind == "android") return adb_device_ready(id);
  if (kind == "embedded-qemu") return qemu_ready(id);
  if (kind == "fpga-board") return jtag_ready(id);
  if (kind == "embedded-board") return board_ready(id);
  // The -j output lists booted simulators only, so finding the id anywhere in it is enough.
  if (kind == "ios") return probe_output_has({"xcrun", "simctl", "list", "devices", "booted", "-j"}, seconds(5), {id});
  if (kind == "harmony") return probe_output_has({"hdc", "list", "targets"}, seconds(5), {id});
  // An empty kind, or a target that is no object, ends here as well and is not ready.
  readiness_log()->warn("未知 target kind: {}, 默认视为未就绪", kind);
  return false;
}

// A yes-or-no view of the containers: any failure on the way, from a stopped daemon to a malformed
// compose file, is logged and answered with false.
bool compose_containers_running(const fs::path& project_dir, const RuntimeCheckOptions& options) {
  try {
    // Auto-start is off, so merely asking for the state does not launch Docker.
    ensure_docker_for_check(options, 30, false);
    auto compose = load_compose(project_dir);
    if (!compose) return false;
    const ordered_json services = compose_services(*compose);
    ComposePs ps = compose_ps(project_dir, options);
    if (!ps.ok || ps.containers.empty()) return false;
    // With no services named there is nothing to match, and one running container is enough.
    // Otherwise each service needs one.
    if (services.empty()) return std::any_of(ps.containers.begin(), ps.containers.end(), compose_service_running);
    return services_not_running(services, ps.containers).empty();
  } catch (const std::exception& e) {
    readiness_log()->debug("检查容器运行状态失败: {}", e.what());
    return false;
  }
}

bool runtime_services_ready(const fs::path& project_dir, const RuntimeCheckOptions& options) {
  if (compose_containers_running(project_dir, options)) return true;
  const AllocatedPorts ports = read_allocated_ports(project_dir);
  if (!ports.file_exists || !ports.readable) return false;
  // Either port answering is enough, so a project with only a backend passes. A port that is not
  // allocated is passed over.
  for (const auto& port : {ports.frontend, ports.backend})
    if (port && loopback_port_answers(*port, seconds(1))) return true;
  return false;
}

// ---- docker checks ----

CheckResult check_docker_containers(const fs::path& project_dir, bool needs_runtime, const RuntimeCheckOptions& options) {
  const char* name = "Docker 容器状态";
  if (!exists_quietly(project_dir / "docker-compose.yml")) {
    // Without compose something must still answer where the runtime is needed.
    if (!needs_runtime || runtime_services_ready(project_dir, options))
      return CheckResult::of(name, {}, ordered_json{{"skipped", "未使用 docker-compose"}});
    return CheckResult::of(name, {"未使用 docker-compose，且未检测到运行中的服务（allocated-ports.json 中的 frontend/backend 端口均无响应）"});
  }
  try {
    // The daemon is started on demand only when the runtime is needed. A failure here returns at
    // once, outside the retry loop below.
    ensure_docker_for_check(options, 30, needs_runtime);
  } catch (const DockerDaemonNotAvailableError& e) {
    return preflight_failure(name, e.what());
  }
  // At least one attempt is made even when the option is zero or negative.
  const int attempts = std::max(1, options.container_attempts);
  std::vector<std::string> issues;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Cleared each time so that the final result holds only the last attempt's issues.
    issues.clear();
    try {
      // The compose file is read again on each attempt, so an edit made during the pauses takes
      // effect.
      const ordered_json services = compose_services(load_compose(project_dir).value_or(ordered_json::object()));
      ComposePs ps = compose_ps(project_dir, options);
      if (!ps.ok) {
        issues.push_back("docker compose ps 失败: " + ps.error);
      } else {
        // Looks from both sides: listed containers that do not run, then services without a
        // running one. A service whose only container is "restarting" gets both issues. `compose
        // ps` leaves out stopped containers by default, so those are noticed through their
        // service.
        for (const auto& c : ps.containers)
          if (!compose_service_running(c))
            issues.push_back("容器 " + text_field(c, "Name") + " 状态异常: " + text_field(c, "State"));
        // An empty list gives this one issue instead of one for each service.
        if (ps.containers.empty()) issues.push_back("docker compose ps 未列出任何容器");
        else
          for (const auto& service : services_not_running(services, ps.containers))
            issues.push_back("服务 " + service + " 没有运行中的容器");
      }
    } catch (const std::exception& e) {
      issues.push_back(std::string("Docker 状态检查失败: ") + e.what());
    }
    if (issues.empty()) return CheckResult::of(name, {});
    // There is no pause after the last attempt: three attempts mean two pauses.
    if (attempt < attempts) {
      const auto pause = options.container_pause;
      readiness_log()->info("[StageGate] 容器尚未全部就绪 (第 {}/{} 次)，{}s 后重试: {}", attempt, attempts,
                            pause.count() / 1000, join_comma(issues));
      pause_for(options, pause);
    }
  }
  return CheckResult::of(name, std::move(issues));
}

// Compares the images that the compose services name or build with the local image list. Nothing
// is pulled or built here.
CheckResult check_docker_images(const fs::path& project_dir, bool needs_runtime, const RuntimeCheckOptions& options) {
  const char* name = "Docker 镜像检查";
  if (!exists_quietly(project_dir / "docker-compose.yml"))
    return CheckResult::of(name, {}, ordered_json{{"skipped", "未使用 docker-compose"}});
  try {
    ensure_docker_for_check(options, 30, needs_runtime);
  } catch (const DockerDaemonNotAvailableError& e) {
    return preflight_failure(name, e.what());
  }
  std::vector<std::string> issues;
  try {
    const ordered_json services = compose_services(load_compose(project_dir).value_or(ordered_json::object()));
    ProbeRun run = run_probe({docker_of(options), "images", "--format", "{{.Repository}}:{{.Tag}}"}, options.docker_timeout,
                             std::nullopt, enriched_env());
    if (!run.ok())
      return CheckResult::of(name, {"docker images 命令失败: " + (run.started && !run.timed_out ? trim(run.err) : run.error)});
    std::vector<std::string> available;
    for (const auto& line : output_lines(run.out))
      if (!trim(line).empty()) available.push_back(trim(line));
    // A path with a trailing slash has an empty filename: for "/work/shop/" the parent's name,
    // "shop", is taken.
    const std::string project = project_dir.filename().empty() ? project_dir.parent_path().filename().string()
                                                                : project_dir.filename().string();
    auto any_line = [&](const std::function<bool(const std::string&)>& test) {
      return std::any_of(available.begin(), available.end(), test);
    };
    for (const auto& [service, spec] : services.items()) {
      if (!spec.is_object()) continue;
      const std::string image = spec.contains("image") && spec["image"].is_string() ? spec["image"].get<std::string>() : "";
      // A built service is found by its `image` name when it has one, otherwise by the names
      // compose gives it, with a hyphen or an underscore: "shop-web" or "shop_web".
      if (spec.contains("build")) {
        std::vector<std::string> candidates;
        if (!image.empty()) candidates.push_back(image);
        else candidates = {project + "-" + service, project + "_" + service};
        const bool built = any_line([&](const std::string& line) {
          // A substring match, because the listed lines carry a tag: "shop-web" is found in
          // "shop-web:latest".
          return std::any_of(candidates.begin(), candidates.end(),
                             [&](const std::string& c) { return line.find(c) != std::string::npos; });
        });
        // Names the first candidate only, which is the explicit image or else the hyphen form.
        if (!built) issues.push_back("服务 " + service + " 的镜像未构建: " + candidates[0]);
      } else if (!image.empty()) {
        // The tag is cut off: "redis:7" gives "redis", and a local line starting with "redis:"
        // satisfies it whatever its tag.
        const std::string base = image.substr(0, image.find(':'));
        const bool pulled =
            any_line([&](const std::string& line) { return line.starts_with(base + ":") || line == base || line == image; });
        if (!pulled) issues.push_back("服务 " + service + " 的镜像未拉取: " + image);
      }
    }
  } catch (const std::exception& e) {
    issues.push_back(std::string("Docker 镜像检查失败: ") + e.what());
  }
  return CheckResult::of(name, std::move(issues));
}

}  // namespace quorvanel
