/*
 * Finds the processes still running for a removed stdio server and stops each with its
 * descendants. The cleanup first turns the configuration into identifiers and an argument vector,
 * then takes one scan of /proc and narrows it by user, command line and working folder. The
 * identifiers only decide whether to start at all and are reported back; the argument vector does
 * the matching. Each candidate is then opened as a process file descriptor, checked against the
 * start time from the scan, and signalled through that descriptor. The order scan, open, compare,
 * signal is what keeps a reused process id from being hit. Failures along the way become error
 * entries or log lines, and the remaining candidates are still handled.
 */
#include "backend/workspace/mcp_process_cleanup.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::mcp_process_cleanup {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Shared by the whole tree of one candidate, not granted to each process in it; the wait ends
// early once all have exited.
constexpr milliseconds kMcpCleanupTermWait{1500};
constexpr milliseconds kMcpCleanupKillWait{1000};
// One pause after the last candidate, taken only when something was stopped.
constexpr milliseconds kMcpCleanupSettle{200};
constexpr size_t kMcpCleanupCmdlineLimit = 128 * 1024;  // bytes read of one command line
constexpr size_t kMcpCleanupShownChars = 500;

const NamedLogger mcp_cleanup_log{"mcp_process_cleanup"};

// One process as /proc shows it.
struct McpProc {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: with the pid, the process's identity
  bool zombie = false;
  bool same_user = false;
  // Stays empty for zombies and for other users' processes, whose command line is not read; an
  // empty vector rules a process out as a candidate.
  std::vector<std::string> argv;
};

fs::path mcp_proc_dir(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Parent, state and start time from /proc/<pid>/stat (the fields after the command name,
// which is in parentheses and may itself hold blanks and parentheses).
bool mcp_read_stat(pid_t pid, McpProc& out, int* error) {
  auto text = read_text_file(mcp_proc_dir(pid) / "stat", error);
  if (!text) return false;
  // The last ")" is the end of the name, whatever the name holds: in "42 (a) b) S 7 ..." the first
  // one would make "b)" look like the state.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) {
    if (error) *error = EINVAL;
    return false;
  }
  std::vector<std::string> fields;
  size_t p = close + 1;
  while (p < text->size()) {
    while (p < text->size() && (*text)[p] == ' ') ++p;
    const size_t start = p;
    while (p < text->size() && (*text)[p] != ' ' && (*text)[p] != '\n') ++p;
    if (p > start) fields.push_back(text->substr(start, p - start));
    // The stat file is one line, so the newline ends the fields.
    if (p < text->size() && (*text)[p] == '\n') break;
  }
  // fields[0] is the state (field 3 of the file), fields[1] the parent (4), fields[19] the start time (22).
  if (fields.size() < 20) {
    if (error) *error = EINVAL;
    return false;
  }
  // "Z" is a zombie and "X" a dead process; both have ended, so there is nothing left to signal.
  out.zombie = fields[0] == "Z" || fields[0] == "X";
  out.ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  out.start_time = std::strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

// Whether the real and effective user ids in /proc/<pid>/status are ours.
bool mcp_read_same_user(pid_t pid, bool& same, int* error) {
  auto text = read_text_file(mcp_proc_dir(pid) / "status", error);
  if (!text) return false;
  // The leading newline ties the match to the start of a line, so a process name that contains
  // "Uid:" is not taken for the field.
  const size_t at = text->find("\nUid:");
  if (at == std::string::npos) {
    if (error) *error = EINVAL;
    return false;
  }
  // Skips the 5 characters of "\nUid:". strtoul then passes over the tab itself, and `end` leaves
  // the second call at the effective id.
  const char* p = text->c_str() + at + 5;
  char* end = nullptr;
  const unsigned long real = std::strtoul(p, &end, 10);
  const unsigned long effective = std::strtoul(end, nullptr, 10);
  same = real == ::getuid() && effective == ::geteuid();
  return true;
}

// Elements end with a NUL, so "node\0a.js\0" gives {"node", "a.js"}. Empty arguments are kept, as
// "a\0\0b\0" gives {"a", "", "b"}, because matching compares by position. A last piece without a
// NUL still counts.
std::vector<std::string> mcp_split_cmdline(const std::string& raw) {
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// Processes may end at any moment of a scan: opening a file under /proc/<pid> then gives ENOENT,
// and reading one already open gives ESRCH. Callers treat both as normal and don't report them.
bool mcp_gone(int error) { return error == ENOENT || error == ESRCH; }

std::string mcp_error_text(int error) { return std::strerror(error); }

// Every visible process, in /proc order; the command line only of this user's processes.
// nullopt when /proc can't be listed.
std::optional<std::vector<McpProc>> mcp_list_processes(std::vector<std::string>* errors) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<McpProc> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // /proc also holds entries such as "meminfo" and "self"; only all-digit names are processes.
    if (name.empty() || !all_digits(name)) continue;
    McpProc proc;
    proc.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    int error = 0;
    if (!mcp_read_stat(proc.pid, proc, &error) || !mcp_read_same_user(proc.pid, proc.same_user, &error)) {
      if (!mcp_gone(error) && errors) errors->push_back("scan:" + name + ":" + mcp_error_text(error));
      continue;
    }
    // Processes of other users stay in the list without arguments, because the parent and child
    // links of the tree are built from them too.
    if (proc.same_user && !proc.zombie) {
      auto raw = read_file_prefix(mcp_proc_dir(proc.pid) / "cmdline", kMcpCleanupCmdlineLimit, nullptr, &error);
      if (!raw) {
        if (!mcp_gone(error) && errors) errors->push_back("scan:" + name + ":" + mcp_error_text(error));
        continue;
      }
      proc.argv = mcp_split_cmdline(*raw);
    }
    out.push_back(std::move(proc));
  }
  return out;
}

// The backend and its ancestors: never stopped, and where the search for a process's
// working folder ends.
std::set<pid_t> mcp_self_and_ancestors() {
  std::set<pid_t> out;
  pid_t pid = ::getpid();
  // The id is inserted before its stat is read, so the backend is protected even if /proc can't be
  // read. The walk ends at parent 0, at an id already seen, or after 4096 steps.
  for (int guard = 0; pid > 0 && guard < 4096 && out.insert(pid).second; ++guard) {
    McpProc p;
    if (!mcp_read_stat(pid, p, nullptr)) break;
    pid = p.ppid;
  }
  return out;
}

// The kernel gives this link as an absolute path with symbolic links resolved, which is why the
// folders it is compared with go through mcp_resolved first.
std::optional<fs::path> mcp_working_dir(pid_t pid) {
  std::error_code ec;
  fs::path cwd = fs::read_symlink(mcp_proc_dir(pid) / "cwd", ec);
  if (ec) return std::nullopt;
  return cwd;
}

// Folders that no longer exist are allowed: the existing part is resolved and the rest appended.
// On failure the path comes back as given.
fs::path mcp_resolved(const fs::path& dir) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  return ec ? dir : out;
}

// Whether the process, or one of its ancestors below the backend, works inside `dirs`.
bool mcp_works_in(pid_t pid, const std::vector<fs::path>& dirs, const std::map<pid_t, pid_t>& parents,
                  const std::set<pid_t>& stop) {
  // Process 1 and the members of `stop` are never asked for their folder; otherwise the backend's
  // own working folder would count for everything it started.
  for (int guard = 0; pid > 1 && guard < 4096 && !stop.count(pid); ++guard) {
    // An unreadable folder is not an answer; the search goes on with the parent.
    if (auto cwd = mcp_working_dir(pid)) {
      for (const auto& d : dirs)
        if (path_is_within(d, *cwd)) return true;
    }
    auto it = parents.find(pid);
    if (it == parents.end()) break;
    pid = it->second;
  }
  return false;
}

// Leaves `root` itself out and lists a parent before its children. The list is not an atomic
// snapshot, so reused ids could form a loop; `seen` makes sure the walk still ends.
std::vector<pid_t> mcp_descendants(pid_t root, const std::vector<McpProc>& procs) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& p : procs) children.emplace(p.ppid, p.pid);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(next);
    for (auto it = b; it != e; ++it) {
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// A process file descriptor that refers to the process `pid` started at `start_time`, or -1
// (with errno) when that process is gone.
int mcp_open_process(pid_t pid, unsigned long long start_time) {
  // The descriptor is opened before the start time is compared. If the time still matches
  // afterwards, the id can't have changed hands in between, so the descriptor refers to the
  // scanned process. The other order would leave a gap for reuse.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  McpProc now;
  if (!mcp_read_stat(pid, now, nullptr) || now.start_time != start_time || now.zombie) {
    ::close(fd);
    // Set after close(), which may change errno itself; the caller turns this value into its error
    // text.
    errno = ESRCH;
    return -1;
  }
  return fd;
}

// 0, or the errno value of the failure.
int mcp_signal(int pidfd, int sig) {
  // With no siginfo and no flags this acts like kill(), but on the process behind the descriptor,
  // not on whatever now has its id.
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

// A process being stopped: its id and a process file descriptor of it.
struct McpHandle {
  pid_t pid = 0;
  // Copies of a handle share this descriptor and none closes it on its own;
  // cleanup_stdio_mcp_processes does that once all waiting is over.
  int fd = -1;
};

// A process descriptor becomes readable when its process ends. This also works for processes that
// are not children of the backend, where waitpid can't be used. The zero time-out makes it a plain
// check.
bool mcp_exited(const McpHandle& h) {
  pollfd p{h.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits until every process has exited or `limit` has passed; answers those still alive.
std::vector<McpHandle> mcp_wait_exit(const std::vector<McpHandle>& handles, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<McpHandle> alive = handles;
  while (true) {
    // Runs before the deadline check, so processes that ended during the last poll are not
    // reported as alive.
    std::erase_if(alive, mcp_exited);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (alive.empty() || left.count() <= 0) return alive;
    std::vector<pollfd> fds;
    // poll returns as soon as one process ends and otherwise after at most 50 ms, or the time left
    // if that is shorter.
    for (const auto& h : alive) fds.push_back({h.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

std::string mcp_cmdline_text(const std::vector<std::string>& argv) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) text += ' ';
    text += argv[i];
  }
  // Made valid UTF-8 before the cut, because arguments can hold any bytes and nlohmann::json by
  // default throws when it serializes invalid UTF-8.
  return std::string(utf8_prefix(to_valid_utf8(text), kMcpCleanupShownChars));
}

// Splits at both "/" and "\". Text without either comes back whole, and text ending in one gives
// an empty string.
std::string mcp_last_component(std::string_view text) {
  const size_t slash = text.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool mcp_is_generic(std::string_view token) {
  return std::find(GENERIC_TOKENS.begin(), GENERIC_TOKENS.end(), token) != GENERIC_TOKENS.end();
}

// Programs a "#!" line names, whose options may come before a script's path.
bool mcp_is_interpreter(std::string_view program) {
  const std::string name = mcp_last_component(program);
  static const std::set<std::string, std::less<>> known = {"sh",   "bash", "dash", "zsh",  "ksh",    "fish", "env",
                                                           "node", "nodejs", "bun", "deno", "ruby", "perl", "php"};
  // The prefixes cover versioned names such as "python3.11" and "pypy3".
  return known.count(name) || name.starts_with("python") || name.starts_with("pypy");
}

// Process arguments are strings, so a number or boolean in the configuration is compared by its
// JSON text.
std::string mcp_arg_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : json_text(v); }

// The command and arguments the agent tool starts the server with; empty without a command.
std::vector<std::string> mcp_server_argv(const ojson* config) {
  std::vector<std::string> argv;
  if (!config || !config->is_object()) return argv;
  auto command = config->find("command");
  if (command == config->end() || !command->is_string() || command->get<std::string>().empty()) return argv;
  argv.push_back(command->get<std::string>());
  auto args = config->find("args");
  if (args != config->end() && args->is_array())
    for (const auto& a : *args) argv.push_back(mcp_arg_text(a));
  return argv;
}

// How `npx [options] <package>[@version] [args...]` (or `npx --package=<package> <bin> args`)
// names the package and, with --package, the program.
struct McpNpxRun {
  std::string package;
  std::string bin;  // empty: the package's own
  std::vector<std::string> args;
};

std::optional<McpNpxRun> mcp_npx_run(const std::vector<std::string>& server_argv) {
  if (server_argv.empty() || mcp_last_component(server_argv[0]) != "npx") return std::nullopt;
  McpNpxRun run;
  size_t i = 1;
  for (; i < server_argv.size(); ++i) {
    const std::string& a = server_argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("-")) break;
    // Takes the next element as the option's value, so that it isn't read as the first positional
    // argument.
    if ((a == "-p" || a == "--package") && i + 1 < server_argv.size()) run.package = server_argv[++i];
    else if (a.starts_with("--package=")) run.package = a.substr(10);
  }
  if (i >= server_argv.size()) return std::nullopt;
  // The first positional argument is the package, unless an option already named one; then it is
  // the program to run.
  if (run.package.empty()) run.package = server_argv[i];
  else run.bin = server_argv[i];
  run.args.assign(server_argv.begin() + static_cast<long>(i) + 1, server_argv.end());
  // "@scope/name@1.2.3" -> "@scope/name", "name@latest" -> "name".
  const size_t at = run.package.find('@', run.package.starts_with("@") ? 1 : 0);
  // The search starts after a leading "@", which marks a scope and not a version.
  if (at != std::string::npos) run.package.resize(at);
  if (run.package.empty() || run.package == "@" ) return std::nullopt;
  return run;
}

constexpr size_t kMcpPackageJsonLimit = 256 * 1024;

// Whether the package.json of `package` in the cache folder `cache_dir` (".../_npx/<hash>")
// names `bin` as one of its programs.
bool mcp_npx_package_has_bin(const fs::path& cache_dir, const McpNpxRun& run, const std::string& bin) {
  if (!run.bin.empty() && run.bin != bin) return false;
  auto text = read_file_prefix(cache_dir / "node_modules" / fs::path(run.package) / "package.json", kMcpPackageJsonLimit);
  if (!text) return false;
  const ojson pkg = ojson::parse(*text, nullptr, false);
  // A parse failure gives a discarded value, which is not an object, so broken JSON ends here as
  // no match.
  if (!pkg.is_object() || text_field(pkg, "name") != run.package) return false;
  auto entry = pkg.find("bin");
  if (entry == pkg.end()) return false;
  // With a plain string as "bin", npm names the program after the package without its scope:
  // "@scope/name" installs "name".
  if (entry->is_string()) return mcp_last_component(run.package) == bin;
  return entry->is_object() && entry->contains(bin) && (*entry)[bin].is_string();
}

ojson mcp_not_attempted(std::string_view reason) {
  return ojson{{"attempted", false}, {"reason", std::string(reason)}, {"terminated", ojson::array()}};
}

}  // namespace

std::string _normalize(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char ch : text) {
    const char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A gap is written only when another kept character follows, so none remains at the end, and
      // `out` being non-empty rules out one at the start. Bytes of non-ASCII characters count as
      // gap.
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

std::vector<std::string> _identifier_tokens(std::string_view name, const ojson* config) {
  std::set<std::string> tokens{_normalize(name)};
  if (config && config->is_object()) {
    auto command = config->find("command");
    if (command != config->end() && command->is_string() && !command->get<std::string>().empty())
      tokens.insert(_normalize(mcp_last_component(command->get<std::string>())));
    auto args = config->find("args");
    if (args != config->end() && args->is_array()) {
      for (const auto& a : *args) {
        const std::string text = mcp_arg_text(a);
        if (text.empty() || text.starts_with("-")) continue;
        tokens.insert(_normalize(text));
        tokens.insert(_normalize(mcp_last_component(text)));
        const size_t slash = text.find('/');
        if (text.starts_with("@") && slash != std::string::npos) tokens.insert(_normalize(text.substr(slash + 1)));
      }
    }
  }
  std::set<std::string> expanded;
  for (const auto& t : tokens) {
    expanded.insert(t);
    if (t.starts_with("server-")) expanded.insert("mcp-" + t);
    if (!t.starts_with("mcp-server-") && !mcp_is_generic(t)) expanded.insert("mcp-server-" + t);
  }
  std::vector<std::string> out;
  // Filtering comes after the expansion, so a short name can survive in its long form: "gh" is
  // dropped but "mcp-server-gh" stays. Generic words were never expanded, so "npx" leaves nothing.
  for (const auto& t : expanded)
    if (!mcp_is_generic(t) && t.size() >= 3) out.push_back(t);
  return out;
}

bool _matches_server_argv(const std::vector<std::string>& process_argv, const std::vector<std::string>& server_argv) {
  if (server_argv.empty() || server_argv[0].empty() || process_argv.size() < server_argv.size()) return false;
  // Number of elements before the server's own command. For process {"/bin/sh", "/usr/bin/srv",
  // "--x"} and server {"srv", "--x"} it is 1: "--x" matches, "/usr/bin/srv" ends in "srv", and
  // "/bin/sh" passes as the interpreter. The size check above keeps the subtraction from wrapping.
  const size_t k = process_argv.size() - server_argv.size();
  for (size_t i = 1; i < server_argv.size(); ++i)
    if (process_argv[k + i] != server_argv[i]) return false;
  const std::string& command = server_argv[0];
  const std::string& program = process_argv[k];
  if (command.find('/') != std::string::npos) {
    if (program != command) return false;
  } else if (k == 0 ? mcp_last_component(program) != command
                    : (program.find('/') == std::string::npos || mcp_last_component(program) != command)) {
    // Started through a "#!" line, the program element is the path the command was found at.
    return false;
  }
  if (k == 0) return true;
  if (!mcp_is_interpreter(process_argv[0])) return false;
  // Only options and further interpreters may stand in between, as in "/usr/bin/env node". A
  // script there, as in {"python3", "other.py", "/x/srv"}, means that script is running and merely
  // has the command among its arguments.
  for (size_t i = 1; i < k; ++i)
    if (!process_argv[i].starts_with("-") && !mcp_is_interpreter(process_argv[i])) return false;
  return true;
}

bool _matches_npx_cache_run(const std::vector<std::string>& process_argv, const std::vector<std::string>& server_argv) {
  const auto run = mcp_npx_run(server_argv);
  if (!run || process_argv.size() < run->args.size() + 1) return false;
  // Index of the program when the server's arguments are lined up with the end of the vector; the
  // size check above guarantees it is not negative.
  const size_t k = process_argv.size() - run->args.size() - 1;
  for (size_t i = 0; i < run->args.size(); ++i)
    if (process_argv[k + 1 + i] != run->args[i]) return false;
  // <cache>/_npx/<hash>/node_modules/.bin/<program>
  const fs::path program(process_argv[k]);
  if (!program.is_absolute()) return false;
  const fs::path bin_dir = program.parent_path();
  const fs::path modules = bin_dir.parent_path();
  const fs::path cache_dir = modules.parent_path();
  if (bin_dir.filename() != ".bin" || modules.filename() != "node_modules" || cache_dir.parent_path().filename() != "_npx")
    return false;
  // Comes after the path checks, so package.json is read from disk only for programs that lie in
  // an npx cache folder.
  if (!mcp_npx_package_has_bin(cache_dir, *run, program.filename().string())) return false;
  if (k == 0) return true;
  if (!mcp_is_interpreter(process_argv[0])) return false;
  for (size_t i = 1; i < k; ++i)
    if (!process_argv[i].starts_with("-") && !mcp_is_interpreter(process_argv[i])) return false;
  return true;
}

ojson cleanup_stdio_mcp_processes(std::string_view name, const ojson* config, const CleanupScope& scope) {
  std::string type = config && config->is_object() ? text_field(*config, "type") : "";
  // A missing type counts as stdio. A null config gets this far too and ends below as
  // "no_safe_identifier", since it yields no command.
  type = to_lower(type.empty() ? "stdio" : type);
  if (type == "streamable-http" || type == "sse" || type == "http" || type == "streamable_http")
    return mcp_not_attempted("remote_mcp_server");
  const std::vector<std::string> identifiers = _identifier_tokens(name, config);
  const std::vector<std::string> server_argv = mcp_server_argv(config);
  if (identifiers.empty() || server_argv.empty()) return mcp_not_attempted("no_safe_identifier");

  ojson errors = ojson::array();
  std::vector<std::string> scan_errors;
  auto listed = mcp_list_processes(&scan_errors);
  if (!listed) {
    mcp_cleanup_log()->debug("进程列表不可用，跳过 MCP 进程清理: {}", std::string(name));
    return mcp_not_attempted("process_listing_unavailable");
  }
  for (auto& e : scan_errors) errors.push_back(std::move(e));

  const std::set<pid_t> protected_pids = mcp_self_and_ancestors();
  std::map<pid_t, pid_t> parents;
  // Taken from the same scan as the candidates, so the ancestor walks use one consistent set of
  // links, while working folders are read live.
  for (const auto& p : *listed) parents[p.pid] = p.ppid;
  std::vector<fs::path> project_dirs;
  if (scope.project_dir) project_dirs.push_back(mcp_resolved(*scope.project_dir));
  std::vector<fs::path> excluded;
  for (const auto& d : scope.excluded_dirs) excluded.push_back(mcp_resolved(d));

  std::vector<const McpProc*> candidates;
  for (const auto& p : *listed) {
    if (!p.same_user || p.argv.empty() || protected_pids.count(p.pid)) continue;
    if (!_matches_server_argv(p.argv, server_argv) && !_matches_npx_cache_run(p.argv, server_argv)) continue;
    // With a project folder set, a process whose folder can't be determined is left alone.
    if (!project_dirs.empty() && !mcp_works_in(p.pid, project_dirs, parents, protected_pids)) continue;
    // Exclusion is tested separately, so it also wins over a match with the project folder.
    if (!excluded.empty() && mcp_works_in(p.pid, excluded, parents, protected_pids)) continue;
    candidates.push_back(&p);
  }

  ojson terminated = ojson::array();
  for (const McpProc* c : candidates) {
    const std::string cmdline = mcp_cmdline_text(c->argv);
    const int root = mcp_open_process(c->pid, c->start_time);
    // Also reached when a candidate has ended since the scan, for instance as a descendant of one
    // stopped earlier in this loop; it then gets an error entry with the ESRCH text.
    if (root < 0) {
      errors.push_back("terminate:" + std::to_string(c->pid) + ":" + mcp_error_text(errno));
      continue;
    }
    std::vector<McpHandle> tree;
    // Listed afresh because the tree may have changed since the first scan. It must happen before
    // any signal: once a parent exits, its children are given a new parent and can no longer be
    // found through it.
    auto now = mcp_list_processes(nullptr);
    for (pid_t d : now ? mcp_descendants(c->pid, *now) : std::vector<pid_t>{}) {
      if (protected_pids.count(d)) continue;
      auto it = std::find_if(now->begin(), now->end(), [d](const McpProc& p) { return p.pid == d; });
      // A descendant that has already gone is simply left out of the tree.
      const int fd = it == now->end() ? -1 : mcp_open_process(d, it->start_time);
      if (fd >= 0) tree.push_back({d, fd});
    }
    // Captures `tree` by reference, so it closes whatever the tree holds when called: without the
    // root on the early exit below, with it at the end.
    auto close_all = [&tree] {
      for (const auto& h : tree) ::close(h.fd);
    };
    for (const auto& h : tree) {
      if (int err = mcp_signal(h.fd, SIGTERM); err && err != ESRCH)
        mcp_cleanup_log()->debug("终止子进程失败 {}: {}", h.pid, mcp_error_text(err));
    }
    if (int err = mcp_signal(root, SIGTERM); err) {
      errors.push_back("terminate:" + std::to_string(c->pid) + ":" + mcp_error_text(err));
      close_all();
      ::close(root);
      continue;
    }
    // From here on the root is waited for, killed and closed together with its descendants.
    tree.push_back({c->pid, root});
    const std::vector<McpHandle> alive = mcp_wait_exit(tree, kMcpCleanupTermWait);
    if (!alive.empty()) {
      for (const auto& h : alive) {
        if (int err = mcp_signal(h.fd, SIGKILL); err && err != ESRCH)
          mcp_cleanup_log()->debug("强制杀死进程失败 {}: {}", h.pid, mcp_error_text(err));
      }
      // The descriptors in `alive` are the ones in `tree`, so they must stay open until this wait
      // returns.
      mcp_wait_exit(alive, kMcpCleanupKillWait);
    }
    close_all();
    terminated.push_back(ojson{{"pid", c->pid}, {"cmdline", cmdline}});
  }
  if (!terminated.empty()) std::this_thread::sleep_for(kMcpCleanupSettle);
  return ojson{{"attempted", true},
               {"identifiers", identifiers},
               {"terminated", terminated},
               {"errors", errors}};
}

}  // namespace quorvanel::mcp_process_cleanup
