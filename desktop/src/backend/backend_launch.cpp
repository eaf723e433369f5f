// desktop/src/backend/backend_launch.cpp
#include "desktop/src/backend/backend_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "backend/utils/loopback_socket.h"
#include "backend/utils/utf8.h"
#include "desktop/src/backend/bundled_runtime.h"
#include "desktop/src/backend/readiness.h"
#include "desktop/src/main/app_state.h"
#include "desktop/src/toolkit/json_reader.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"

extern char** environ;

namespace quorvanel::desktop {

namespace fs = std::filesystem;
using platform::sys_error_text;

namespace {

constexpr int kPortFileChecks = 40;
constexpr auto kPortFilePause = std::chrono::milliseconds(50);
constexpr auto kLockRetryPause = std::chrono::milliseconds(50);

constexpr std::string_view kAntivirusPhrases[] = {
    "os error 225", "virus or potentially unwanted software", "potentially unwanted software",
    "文件包含病毒", "潜在的垃圾软件"};

std::string base_url_for(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The child's environment: the variables the host sets, in their order, then the host's own
// environment without those names.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool overridden = std::any_of(vars.begin(), vars.end(),
                                  [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.emplace_back(entry);
  }
  return env;
}

// Hands every line the backend writes on standard output or error to the log sink, so the lines
// always land in the current log file, also after it was moved aside.
void forward_child_output(int read_fd) {
  std::thread([read_fd] {
    platform::UniqueFd fd(read_fd);
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t last = pending.rfind('\n');
      if (last != std::string::npos) {
        hostlog::log_raw(std::string_view(pending).substr(0, last + 1));
        pending.erase(0, last + 1);
      } else if (pending.size() > 65536) {
        hostlog::log_raw(pending);
        pending.clear();
      }
    }
    if (!pending.empty()) hostlog::log_raw(pending + "\n");
  }).detach();
}

struct SpawnContext {
  const toolkit::AppHandle& app;
  std::uint16_t port;
  const std::optional<fs::path>& app_data;
  const std::optional<fs::path>& log_dir;
  const std::optional<fs::path>& port_file;
  const std::string& host_version;
};

Result<ChildProcess> spawn_backend(const SpawnContext& ctx, const RuntimeCandidate& l) {
  const fs::path& exe = l.exe_path;
  if (!exe.has_parent_path() || exe.parent_path().empty())
    return err("failed to resolve backend parent dir: " + exe.string());
  const fs::path work = exe.parent_path();

  hostlog::info("spawning backend: {}", exe.string());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return err("failed to create backend output pipe: " + sys_error_text(errno));
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);

  std::vector<std::pair<std::string, std::string>> vars = {
      {"KELVORY_DESKTOP_HOST", "1"},
      {"PWD", work.string()},
      {"KELVORY_PORT", std::to_string(ctx.port)},
      {"KELVORY_DESKTOP_BASE_URL", base_url_for(ctx.port)},
      {"KELVORY_ROOT", l.runtime_root.string()},
      {"KELVORY_RESOURCES_PATH", l.runtime_root.string()},
      {"DEPLOYMENT_MODE", "cloud"},
      {"APP_VERSION", l.version},
      {"SHELL_VERSION", ctx.host_version},
  };
  if (ctx.app_data) vars.emplace_back("KELVORY_APP_DATA", ctx.app_data->string());
  if (ctx.port_file) {
    fs::path dir = ctx.port_file->parent_path();
    if (auto ec = platform::create_dirs(dir))
      return err("failed to create backend port file dir " + dir.string() + ": " +
                 sys_error_text(ec));
    hostlog::debug("backend port file: {}", ctx.port_file->string());
    vars.emplace_back("KELVORY_BACKEND_PORT_FILE", ctx.port_file->string());
  }
  if (ctx.log_dir) vars.emplace_back("KELVORY_DESKTOP_LOG_DIR", ctx.log_dir->string());
  // The backend compares its parent with this pid at start: a different parent means the host
  // is already gone, and the backend does not start without it.
  vars.emplace_back("KELVORY_DESKTOP_HOST_PID", std::to_string(::getpid()));

  // The backend leads a process group of its own (the host's stop signals that group), keeps the
  // host's standard input, and writes its output and errors into the one pipe. It is created on
  // the lasting spawn thread: the start-up task that asks for it is a short-lived thread.
  ChildOptions options;
  options.env_entries = child_environment(vars);
  options.cwd = work;
  options.stdin_mode = Stdio::kInherit;
  options.stdout_mode = Stdio::kDescriptor;
  options.stderr_mode = Stdio::kDescriptor;
  options.stdout_fd = write_end.get();
  options.stderr_fd = write_end.get();
  options.spawn_on_lasting_thread = true;
  std::optional<ChildProcess> child;
  try {
    child.emplace(std::vector<std::string>{exe.string()}, options);
  } catch (const SpawnError& e) {
    return err("failed to start backend at " + exe.string() + ": " +
               sys_error_text(e.code().value()));
  }
  write_end.reset();
  forward_child_output(read_end.release());
  return std::move(*child);
}

}  // namespace

bool is_antivirus_block(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (auto phrase : kAntivirusPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string spawn_failure_message(const std::string& error,
                                  const std::optional<fs::path>& backend_path) {
  if (!is_antivirus_block(error)) return error;
  std::string out = error;
  if (backend_path) out += "\n后端路径 / Backend path: " + backend_path->string();
  out +=
      "\n\nWindows 安全中心或杀毒软件拦截了 Quorvanel 后端程序（server.exe）。请在“Windows 安全中心 > "
      "病毒和威胁防护 > 保护历史记录”中恢复/允许该文件，或删除安装目录下的 _up_ 更新目录后重启 "
      "Quorvanel。";
  return out;
}

Result<std::uint16_t> parse_backend_port_file(std::string_view text) {
  auto parsed = json_reader::parse_record(text);
  if (!parsed) return err(parsed.error());
  if (auto r = json_reader::expect_object(*parsed, "struct BackendPortFile"); !r) return err(r.error());
  auto port = json_reader::required_u64(*parsed, "port");
  if (!port) return err(port.error());
  if (*port > 65535)
    return err("invalid value: integer `" + std::to_string(*port) + "`, expected u16");
  return static_cast<std::uint16_t>(*port);
}

Result<void> port_bind_test(std::uint16_t port) {
  int error = 0;
  if (!loopback_port_bindable(port, {.reuse_address = true, .listen_backlog = 128}, &error))
    return err(sys_error_text(error));
  return success();
}

namespace {

const char* const kHostStoppingError = "backend start cancelled: the host is shutting down";

// The start-up lock in the app data folder (the temp folder without one): one host starts its
// backend at a time; another waits for it, giving up only when this host ends.
Result<platform::UniqueFd> acquire_backend_start_lock(const toolkit::AppHandle& app,
                                                      const std::optional<fs::path>& data) {
  const fs::path lock_dir = data ? *data : app.path().temp_dir() / "Quorvanel";
  if (auto ec = platform::create_dirs(lock_dir))
    return err("failed to create backend startup lock dir " + lock_dir.string() + ": " +
               sys_error_text(ec));
  const fs::path lock_path = lock_dir / kBackendStartupLock;
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid())
    return err("failed to open backend startup lock " + lock_path.string() + ": " +
               sys_error_text(errno));
  hostlog::debug("acquiring backend startup lock: {}", lock_path.string());
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK)
      return err("failed to acquire backend startup lock " + lock_path.string() + ": " +
                 sys_error_text(e));
    if (!app.sleep_for(kLockRetryPause))
      return err("failed to acquire backend startup lock " + lock_path.string() +
                 ": the host is shutting down");
  }
  hostlog::debug("backend startup lock acquired");
  return lock;
}

// The first port of the backend range that binds.
Result<std::uint16_t> select_backend_port() {
  std::optional<std::uint16_t> selected;
  for (int p = kBackendPortStart; p <= kBackendPortEnd; ++p) {
    auto r = port_bind_test(static_cast<std::uint16_t>(p));
    if (r) {
      selected = static_cast<std::uint16_t>(p);
      break;
    }
    hostlog::debug("backend port {} unavailable: {}", p, r.error());
  }
  if (!selected)
    return err("Quorvanel 后端启动失败：端口 " + std::to_string(kBackendPortStart) + "-" +
               std::to_string(kBackendPortEnd) +
               " 均已被占用。请关闭其他 Quorvanel 实例或释放这些端口后重试。");
  if (*selected != kBackendPortStart)
    hostlog::warn("default backend port {} is unavailable, using fallback port {}",
                  kBackendPortStart, *selected);
  hostlog::info("selected backend port: {}", *selected);
  return *selected;
}

struct BackendStartPaths {
  std::optional<fs::path> app_data;
  std::optional<fs::path> log_dir;
  std::optional<fs::path> port_file;  // removed here when a stale one is left
};

BackendStartPaths backend_start_paths(const toolkit::AppHandle& app,
                                      const std::optional<fs::path>& data) {
  BackendStartPaths paths;
  if (data) paths.app_data = *data;
  if (auto logs = app.path().app_log_dir()) paths.log_dir = *logs;
  else if (paths.app_data) paths.log_dir = *paths.app_data / "logs";
  if (paths.app_data) paths.port_file = *paths.app_data / kBackendPortFile;
  if (paths.port_file) {
    if (::unlink(paths.port_file->c_str()) != 0 && errno != ENOENT)
      hostlog::warn("failed to remove stale backend port file {}: {}", paths.port_file->string(),
                    sys_error_text(errno));
  }
  return paths;
}

struct LaunchedBackend {
  ChildProcess child;
  const RuntimeCandidate* candidate = nullptr;
};

// Tries the candidates in order; a bundled runtime that cannot be prepared, or a spawn that
// security software blocked, falls back to the next one while there is one.
Result<LaunchedBackend> launch_first_candidate(const toolkit::AppHandle& app,
                                               const std::vector<RuntimeCandidate>& candidates,
                                               const SpawnContext& ctx) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    const RuntimeCandidate& c = candidates[i];
    const bool more = i + 1 < candidates.size();
    if (i > 0)
      hostlog::warn("trying fallback backend path: {} ({})", c.exe_path.string(),
                    source_name(c.source));
    RuntimeCandidate launch = c;
    if (c.source == RuntimeSource::Bundled) {
      auto prepared = prepare_bundled_runtime(c, ctx.app_data);
      if (!prepared) {
        if (more) {
          hostlog::warn("backend runtime preparation failed; falling back: {}", prepared.error());
          continue;
        }
        return err(spawn_failure_message(prepared.error(), c.exe_path));
      }
      launch = *prepared;
    }
    if (host_shutting_down(app)) return err(kHostStoppingError);
    auto spawned = spawn_backend(ctx, launch);
    if (!spawned) {
      if (is_antivirus_block(spawned.error()) && more) {
        hostlog::warn("backend may have been blocked by Windows security; falling back: {}",
                      spawned.error());
        continue;
      }
      return err(spawn_failure_message(spawned.error(), c.exe_path));
    }
    return LaunchedBackend{std::move(*spawned), &c};
  }
  return err("no backend runtime could be started");
}

// The port the backend really bound, from its port file; the selected one when the file does
// not come, cannot be read, or the backend ended first.
std::uint16_t read_bound_port(const toolkit::AppHandle& app, const std::optional<fs::path>& port_file,
                              std::uint16_t selected, ChildProcess& child) {
  std::uint16_t port = selected;
  if (!port_file) return port;
  for (int check = 1; check <= kPortFileChecks; ++check) {
    struct stat st {};
    if (::stat(port_file->c_str(), &st) != 0) {
      // A backend that already ended writes nothing more; the readiness wait reports it.
      if (child.exit_status()) break;
      if (host_shutting_down(app)) break;
      app.sleep_for(kPortFilePause);
      if (check == kPortFileChecks)
        hostlog::debug("backend port file {} was not written, using selected port {}",
                       port_file->string(), selected);
      continue;
    }
    auto text = platform::read_file(*port_file);
    std::string problem;
    if (!text || !is_valid_utf8(*text)) {
      problem = "failed to read backend port file: " +
                (text ? std::string("stream did not contain valid UTF-8") : text.error());
    } else if (auto parsed = parse_backend_port_file(*text); !parsed) {
      problem = "invalid backend port file: " + parsed.error();
    } else {
      if (*parsed != selected)
        hostlog::warn("backend bound fallback port {} instead of selected port {}", *parsed,
                      selected);
      port = *parsed;
    }
    if (!problem.empty())
      hostlog::warn("failed to read backend port file {}, using selected port {}: {}",
                    port_file->string(), selected, problem);
    break;
  }
  return port;
}

// Stores the child in the host's slot, unless the host began to stop meanwhile: then it goes
// away now.
Result<void> store_backend_child(AppState& state, std::optional<ChildProcess>& child) {
  bool stopping = false;
  bool stored = state.backend_child.with([&](BackendSlot& slot) {
    if (slot.stopping) {
      stopping = true;
      return;
    }
    slot.child.reset();  // an older backend still held here is killed
    slot.child = std::move(child);
  });
  if (!stored || stopping) {
    child.reset();
    return err(stopping ? kHostStoppingError : "failed to lock backend child state");
  }
  return success();
}

// The readiness wait's hooks: a backend that ended meanwhile ends the wait with its exit status.
ReadinessHooks backend_readiness_hooks(const toolkit::AppHandle& app, AppState& state) {
  ReadinessHooks hooks;
  hooks.sleep = [app](std::chrono::milliseconds d) { return app.sleep_for(d); };
  hooks.child_exited = [&state]() -> std::optional<std::string> {
    std::optional<std::string> out;
    bool ok = state.backend_child.with([&](BackendSlot& slot) {
      if (!slot.child) {
        out = "the backend process was stopped";
        return;
      }
      if (auto st = slot.child->exit_status()) out = st->text();
    });
    if (!ok) out = "backend child state unavailable";
    return out;
  };
  return hooks;
}

}  // namespace

Result<BackendStart> start_backend(const toolkit::AppHandle& app, const LaunchOptions& options) {
  // 1. Candidates.
  auto resolved = resolve_backend_runtime(app);
  if (!resolved) return err(resolved.error());
  const auto& candidates = *resolved;
  hostlog::info("resolved backend path: {} ({})", candidates.front().exe_path.string(),
                source_name(candidates.front().source));

  // 2. Start-up lock, held until this function returns.
  auto data = app.path().app_data_dir();
  std::optional<fs::path> data_dir;
  if (data) data_dir = *data;
  auto lock = acquire_backend_start_lock(app, data_dir);
  if (!lock) return err(lock.error());

  // 3. Port.
  auto selected = select_backend_port();
  if (!selected) return err(selected.error());

  // 4. Paths for this start.
  const BackendStartPaths paths = backend_start_paths(app, data_dir);

  // 5. Candidate loop.
  auto& state = app.state<AppState>();
  const std::string host_version = app.config().version;
  SpawnContext ctx{app, *selected, paths.app_data, paths.log_dir, paths.port_file, host_version};
  auto launched = launch_first_candidate(app, candidates, ctx);
  if (!launched) return err(launched.error());
  const RuntimeCandidate* started = launched->candidate;
  std::optional<ChildProcess> child = std::move(launched->child);

  // 6. The port the backend really bound.
  const std::uint16_t port = read_bound_port(app, paths.port_file, *selected, *child);

  // 7-8. Store the child, unless the host began to stop meanwhile.
  if (auto stored = store_backend_child(state, child); !stored) return err(stored.error());

  // 9. Readiness.
  if (auto ready = wait_for_backend_ready(port, backend_readiness_hooks(app, state), options.probe); !ready)
    return err(ready.error());

  return BackendStart{base_url_for(port), started->version, port, started->source};
}

}  // namespace quorvanel::desktop
