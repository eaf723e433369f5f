/*
 * Runs an install plan's steps as shell commands and reports progress as events. install() picks
 * the guided or the automatic path; both go through run_step and run_step_command, which spawns a
 * shell, pumps its output through StepOutputLines and then ends the process group. The running
 * child sits in running_ under mutex_, so that cancel_current_process, send_stdin and current_pid
 * can reach it from other threads while the install thread reads. Secrets typed into send_stdin
 * are kept in secrets_ under the same mutex and masked out of later output. A set cancel event
 * leaves install() as InstallCancelledError, while ordinary failures come back as an
 * InstallResult.
 */
#include "backend/runtime/runtime_installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "backend/runtime/runtime_env.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::runtime_install {

namespace {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const NamedLogger installer_log{"runtime_installer"};

constexpr const char* kSudoPrompt = "[sudo] password:";
constexpr const char* kMasked = "******";
constexpr size_t kOutputTailChars = 4000;
// A line longer than this is handed on in pieces; prompts are looked for in the first bytes.
constexpr size_t kPendingLimit = 16384;
// Detection runs again after nearly every byte of an unfinished line, so its cost grows with the
// square of the length; past 1024 bytes a line is no longer offered.
constexpr size_t kPromptScanLimit = 1024;
constexpr size_t kSecretsKept = 16;

// Reads the password into an unexported variable of the step's shell, validates it with
// `sudo -S -v` through a pipe of that shell, forgets it and closes the input for the rest.
constexpr const char* kSudoPrelude =
    "IFS= read -r qv_sudo_pw || exit 1; "
    "printf '%s\\n' \"$qv_sudo_pw\" | sudo -S -p '[sudo] password: ' -v; qv_sudo_rc=$?; "
    "qv_sudo_pw=; unset qv_sudo_pw; "
    "[ \"$qv_sudo_rc\" -eq 0 ] || { echo 'sudo 验证失败' >&2; exit \"$qv_sudo_rc\"; }; "
    "exec </dev/null; ";

// Characters that, standing before "sudo", make it part of a longer word or path: "pseudo" and
// "/usr/bin/sudo" are therefore left alone by rewrite_sudo_noninteractive.
bool installer_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '/' || c == '-';
}

bool installer_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string installer_tail(const std::string& text, size_t count) {
  return std::string(utf8_suffix(text, count));
}

// Replaces from left to right and goes on after the inserted text, so a replacement that contains
// the searched text is not replaced again.
std::string installer_replace_all(std::string text, std::string_view from, const std::string& to) {
  // An empty search text matches at every position and would keep the loop below from ending.
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first http(s) address of a text, without trailing "。", ".", "，" or ",".
std::optional<std::string> installer_first_address(const std::string& text) {
  size_t at = std::string::npos;
  for (const char* scheme : {"http://", "https://"}) {
    size_t found = text.find(scheme);
    // The earlier of the two schemes wins, whichever is tried first.
    if (found != std::string::npos && (at == std::string::npos || found < at)) at = found;
  }
  if (at == std::string::npos) return std::nullopt;
  size_t end = at;
  while (end < text.size() && !installer_space(text[end])) ++end;
  std::string address = text.substr(at, end - at);
  // Repeats until a whole pass cuts nothing, because the suffixes are tried in a fixed order: for
  // an ending "。." the first pass removes "." and only the second finds "。".
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view suffix : {"。", "，", ".", ","}) {
      if (address.size() >= suffix.size() && address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0) {
        address.resize(address.size() - suffix.size());
        cut = true;
      }
    }
  }
  return address;
}

// Holds the two ends without owning them: nothing is closed on destruction, so every path out of
// spawn_step_child has to close or hand on both.
struct InstallerPipe {
  int read = -1;
  int write = -1;
};

// Resetting to -1 makes a second call harmless, which matters because a closed number may already
// belong to another open file.
void installer_close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Absent optionals are written as null, so a reader finds the same five keys in every result.
ojson InstallResult::to_json() const {
  return {{"success", success},
          {"dependency_id", dependency_id},
          {"message", message},
          {"fallback_url", fallback_url ? ojson(*fallback_url) : ojson()},
          {"fallback_mode", fallback_mode ? ojson(*fallback_mode) : ojson()}};
}

std::string installer_platform_key() { return host_platform_key(); }

// Adds -n to sudo words so that they fail at once instead of asking on an input that the prelude
// has closed. "sudo apt update" becomes "sudo -n apt update", while "sudo -S x" and "sudo -n x"
// stay as they are. A "sudo" at the very end of the text, with no white space after it, is not
// touched.
std::string rewrite_sudo_noninteractive(const std::string& command) {
  std::string out;
  out.reserve(command.size() + 16);
  size_t i = 0;
  while (i < command.size()) {
    bool word = command.compare(i, 4, "sudo") == 0 && (i == 0 || !installer_word_char(command[i - 1])) &&
                i + 4 < command.size() && installer_space(command[i + 4]);
    if (!word) {
      out.push_back(command[i++]);
      continue;
    }
    size_t next = i + 4;
    while (next < command.size() && installer_space(command[next])) ++next;
    // With only white space after "sudo", next equals the size; compare accepts that position and
    // sees an empty text, so the flag is added.
    bool has_flag = command.compare(next, 2, "-n") == 0 || command.compare(next, 2, "-S") == 0;
    out += has_flag ? "sudo" : "sudo -n";
    // Skips the word alone; the white space after it is copied by the following rounds, which
    // keeps the original spacing.
    i += 4;
  }
  return out;
}

// Turns raw output into display lines. '\r' cuts as '\n' does, so each redraw of a progress bar
// becomes its own line, and lines left empty are dropped. "[===   ]  50%" gives "50%", but "[==>
// ]" stays, as '>' is not part of a recognised bar.
std::vector<std::string> normalise_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string piece;
  auto finish = [&lines](std::string part) {
    part = trim(part);
    // Bracketed bars of "=" and white space, with the white space after them.
    std::string cleaned;
    for (size_t i = 0; i < part.size();) {
      if (part[i] == '[') {
        size_t j = i + 1;
        while (j < part.size() && (part[j] == '=' || installer_space(part[j]))) ++j;
        if (j < part.size() && part[j] == ']') {
          i = j + 1;
          while (i < part.size() && installer_space(part[i])) ++i;
          continue;
        }
      }
      cleaned.push_back(part[i++]);
    }
    std::string collapsed;
    for (size_t i = 0; i < cleaned.size();) {
      if (installer_space(cleaned[i])) {
        size_t j = i;
        while (j < cleaned.size() && installer_space(cleaned[j])) ++j;
        // Runs of two or more become one space; a single white space character, such as a tab, is
        // kept as it is.
        collapsed += j - i >= 2 ? std::string(" ") : std::string(1, cleaned[i]);
        i = j;
      } else {
        collapsed.push_back(cleaned[i++]);
      }
    }
    collapsed = trim(collapsed);
    if (!collapsed.empty()) lines.push_back(std::move(collapsed));
  };
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      finish(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  // Text after the last line end counts as a line too; when there is none, the empty piece is
  // dropped.
  finish(std::move(piece));
  return lines;
}

// Returns the trimmed text, in its own letter case, when it looks like a question to the user.
// Matching is done on the lower-case copy.
std::optional<std::string> detect_prompt(std::string_view text) {
  std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = to_lower(trimmed);
  const bool asks_secret = lower.find("password") != std::string::npos || lower.find("passphrase") != std::string::npos;
  // A mention of a password counts only with a colon, half or full width: "Password:" is a prompt,
  // "checking password rules" is not. The text is rejected even if it holds another mark such as
  // "continue?".
  if (asks_secret && trimmed.find(':') == std::string::npos && trimmed.find("：") == std::string::npos) return std::nullopt;
  static const char* const kMarks[] = {"password", "passphrase", "请输入", "输入密码", "do you accept", "accept?",
                                       "agree?",   "continue?",  "[y/n]",  "(y/n)",    "[yes/no]",      "(yes/no)"};
  for (const char* mark : kMarks)
    if (lower.find(mark) != std::string::npos) return trimmed;
  return std::nullopt;
}

// ---- the running command ----

struct RuntimeInstaller::Running {
  std::unique_ptr<ChildProcess> child;
  bool sudo = false;
  bool password_pending = false;  // under the installer's mutex
  // Set under the installer's mutex once a password or passphrase prompt is seen; it tells
  // send_stdin to remember the answer for masking.
  bool prompt_asks_secret = false;
  std::atomic<bool> stop_requested{false};
  std::atomic<Clock::rep> stop_at{0};  // when the stop was asked for (steady clock ticks)
};

// Guarantees that cancel_ is never null, as later code calls it without a test: the caller's event
// is shared if given, otherwise a private one is made.
RuntimeInstaller::RuntimeInstaller(RuntimeInstallerOptions options)
    : options_(std::move(options)), cancel_(options_.cancel ? options_.cancel : std::make_shared<InstallCancelEvent>()) {
  if (options_.python_env.empty()) options_.python_env = data_dir() / "runtime" / "python-tools";
}

RuntimeInstaller::~RuntimeInstaller() = default;

// Wraps the data in the runtime_event envelope. A listener that throws a standard exception is
// logged and ignored, so that it cannot break off an install halfway.
void RuntimeInstaller::emit(ojson data) const {
  if (!options_.on_event) return;
  try {
    options_.on_event(ojson{{"type", "runtime_event"}, {"data", std::move(data)}});
  } catch (const std::exception& e) {
    installer_log()->warn("install event callback failed: {}", e.what());
  }
}

// Called between the phases of an install, so that a cancel takes effect before the next command
// starts.
void RuntimeInstaller::raise_if_cancelled() {
  if (!cancel_->is_set()) return;
  cancel_current_process();
  throw InstallCancelledError("安装已取消");
}

// Works on a copy of the secrets, so the mutex is not held during the replacing. Callers must not
// hold mutex_ themselves, since it is taken here.
std::string RuntimeInstaller::mask(std::string text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mutex_);
    secrets = secrets_;
  }
  // The longest first, so that a secret holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) text = installer_replace_all(std::move(text), secret, kMasked);
  return text;
}

// Fills in {python} and {user} as shell-quoted words, so templates must not put quotes around
// them. With for_command set, a command that uses {python} first creates the virtual environment
// if its interpreter is not executable; checks pass false and so never create it as a side effect.
std::string RuntimeInstaller::expand(const std::string& command, bool for_command) const {
  const std::filesystem::path python = options_.python_env / "bin" / "python";
  const char* user = std::getenv("USER");
  std::string out = installer_replace_all(command, "{python}", shell_quote(python.string()));
  out = installer_replace_all(std::move(out), "{user}", shell_quote(user ? user : ""));
  // Looks at the original command, because the placeholder is already gone from out.
  if (for_command && command.find("{python}") != std::string::npos) {
    const std::string env = shell_quote(options_.python_env.string());
    out = "{ [ -x " + shell_quote(python.string()) + " ] || " + options_.base_python + " -m venv " + env + "; } && " + out;
  }
  return out;
}

// Builds the environment for checks and steps alike, in layers: the given or current one, then the
// chosen dependencies, then the installer's own bin directory in front of PATH.
Environment RuntimeInstaller::child_env() const {
  Environment env = options_.base_env ? *options_.base_env : current_environment();
  if (!options_.env_dependency_ids.empty()) env = RuntimeEnvResolver().build_env(options_.env_dependency_ids, env);
  // Tools pip put into the installer's environment are found by the checks that follow.
  const std::string bin = (options_.python_env / "bin").string();
  auto path = env.find("PATH");
  // A missing or empty PATH gives bin alone; a trailing ':' would be an empty entry, which shells
  // read as the current directory.
  env["PATH"] = path == env.end() || path->second.empty() ? bin : bin + ":" + path->second;
  return env;
}

// Names with a slash are tested directly, others are looked up in the PATH of this process, not in
// the one child_env builds.
bool RuntimeInstaller::is_command_available(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    const auto candidate = std::filesystem::path(dir) / program;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Gives 0 when no step command is running; checks are not entered in running_ and do not show up
// here.
int RuntimeInstaller::current_pid() const {
  std::lock_guard lock(mutex_);
  return running_ && running_->child ? running_->child->pid() : 0;
}

// Asks the running step to stop and returns at once; pump_step_output follows up with SIGKILL if
// the group stays. A later call finds stop_requested set and returns, so the grace period is not
// restarted. The timeouts use this path too, without setting cancel_.
void RuntimeInstaller::cancel_current_process() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (!running || !running->child || running->stop_requested.load()) return;
  // The time has to be stored before the flag: the pump reads stop_at as soon as it sees
  // stop_requested, and a 0 there would look like a grace period long over and bring SIGKILL at
  // once.
  running->stop_at.store(Clock::now().time_since_epoch().count());
  running->stop_requested.store(true);
  running->child->signal_group(SIGTERM);
}

// Passes a line of input to the running step; false means there was no step to take it, the step
// no longer accepts input, or the write failed.
bool RuntimeInstaller::send_stdin(const std::string& text) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !running_->child) return false;
    if (running_->sudo) {
      // A sudo step takes exactly one line, the password. After it the shell's input is /dev/null,
      // so further text is refused.
      if (!running_->password_pending) return false;
      running_->password_pending = false;
    }
    // Secrets are recorded before the text is written to the child, so an echo of it already meets
    // the mask.
    if (running_->sudo || running_->prompt_asks_secret) {
      // Output comes as lines: each line of the text is masked on its own.
      for (const auto& part : normalise_output_lines(text)) {
        if (std::find(secrets_.begin(), secrets_.end(), part) != secrets_.end()) continue;
        secrets_.push_back(part);
        if (secrets_.size() > kSecretsKept) secrets_.erase(secrets_.begin());
      }
      // The whole trimmed text is kept as well, since normalising may have changed it, for
      // instance by merging double spaces inside a passphrase.
      if (std::string whole = trim(text); !whole.empty() && std::find(secrets_.begin(), secrets_.end(), whole) == secrets_.end())
        secrets_.insert(secrets_.begin(), whole);
    }
    running = running_;
  }
  if (!running->child->running()) return false;
  // The line end is added here because `read` in the prelude, like most prompts, waits for one.
  return running->child->write_stdin(text + "\n");
}

bool RuntimeInstaller::sudo_step(const InstallStep& step, const std::string&) const {
  return step.requires_sudo && installer_platform_key() != "win32";
}

// ---- checks ----

RuntimeInstaller::CheckOutcome RuntimeInstaller::run_check(const std::string& command) {
  raise_if_cancelled();
  ChildOptions opts;
  opts.env = child_env();
  opts.timeout = options_.check_limit;
  opts.kill_grace = std::chrono::milliseconds(1000);
  opts.text = true;
  opts.max_capture_bytes = 64 * 1024;
  CommandResult r;
  try {
    r = run_command({"/bin/sh", "-c", expand(command, false)}, opts);
  } catch (const SpawnError& e) {
    return {false, e.what()};
  }
  if (r.timed_out) {
    return {false, "检查命令超时 (" +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.check_limit).count()) +
                       "s)"};
  }
  std::string out = trim(r.stdout_text);
  std::string err = trim(r.stderr_text);
  // Joins both streams with a line end only when both have text.
  std::string joined = out.empty() ? err : err.empty() ? out : out + "\n" + err;
  return {r.exit_code == 0, trim(joined)};
}

bool RuntimeInstaller::check_installed(const std::string& check_command) { return run_check(check_command).passed; }

// ---- step commands ----

namespace {

// A step's output as lines: cut at '\r' or '\n' (or, on a character boundary, at kPendingLimit
// bytes), masked, with the last kOutputTailChars * 2 characters kept for the step's tail. The
// unfinished line is offered for prompt detection while it is short and ends on a whole character.
class StepOutputLines {
 public:
  using Mask = std::function<std::string(std::string)>;
  using OnLine = std::function<void(const std::string& shown)>;
  using OnPartial = std::function<void(const std::string& pending)>;

  StepOutputLines(Mask mask, OnLine on_line, OnPartial on_partial)
      : mask_(std::move(mask)), on_line_(std::move(on_line)), on_partial_(std::move(on_partial)) {}

  // Goes byte by byte, so a chunk may end anywhere, even inside a character or a line; the state
  // in pending_ and utf8_left_ carries over to the next chunk.
  void feed(std::string_view bytes) {
    for (char c : bytes) feed_byte(c);
  }

  // Hands on a last line that came without a line end. Meant for one call after the last feed, as
  // pending_ is not cleared.
  void flush() {
    if (!pending_.empty()) complete(pending_);
  }

  bool empty() const { return kept_.empty(); }
  // Needs at least one kept line; ask empty() first.
  const std::string& last() const { return kept_.back(); }

  std::string tail() const {
    std::string tail;
    for (const auto& k : kept_) tail += (tail.empty() ? "" : "\n") + k;
    return installer_tail(trim(tail), kOutputTailChars);
  }

 private:
  // Masks each line before it is stored or shown, so kept_, tail() and last() hold masked text
  // only.
  void complete(const std::string& piece) {
    for (auto& l : normalise_output_lines(to_valid_utf8(piece))) {
      std::string shown = mask_(l);
      // The extra 1 stands for the line end that tail() puts between lines.
      kept_chars_ += shown.size() + 1;
      kept_.push_back(shown);
      // Drops the oldest line only if what remains still reaches 8000. With lines of 100 bytes,
      // each counted as 101, the 81st makes 8181; without the first there are 8080 left, so it
      // goes. At 80 lines the rest would be 7979 and all stay. The newest line is always kept,
      // however long.
      while (kept_.size() > 1 && kept_chars_ - kept_.front().size() - 1 >= kOutputTailChars * 2) {
        kept_chars_ -= kept_.front().size() + 1;
        kept_.pop_front();
      }
      on_line_(shown);
    }
  }

  void feed_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      if (!pending_.empty()) complete(pending_);
      pending_.clear();
      utf8_left_ = 0;
      return;
    }
    pending_.push_back(c);
    // Counts the continuation bytes still due. "。" is E3 80 82: the lead byte sets 2, the next two
    // bring it to 1 and 0. Plain ASCII or a stray byte resets it to 0, so broken input cannot
    // block the steps below.
    if (byte >= 0xC0) utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    else if (byte >= 0x80 && utf8_left_ > 0) --utf8_left_;
    else utf8_left_ = 0;
    // Offering the line after each whole character finds a prompt that never ends its line:
    // "Password" is not enough, but the ':' after it makes detect_prompt answer.
    if (utf8_left_ == 0 && pending_.size() <= kPromptScanLimit) on_partial_(pending_);
    if (pending_.size() >= kPendingLimit && utf8_left_ == 0) {
      complete(pending_);
      pending_.clear();
    }
  }

  Mask mask_;
  OnLine on_line_;
  OnPartial on_partial_;
  std::deque<std::string> kept_;
  size_t kept_chars_ = 0;
  std::string pending_;
  int utf8_left_ = 0;
};

}  // namespace

// Starts the shell with stdout and stderr on one pipe, which keeps their order and is why events
// carry an empty "stderr". On success the caller owns read_fd and must close it; on failure an
// error text is returned and both ends are closed.
std::optional<std::string> RuntimeInstaller::spawn_step_child(const std::string& line, bool sudo, int& read_fd,
                                                              std::shared_ptr<Running>& running) {
  InstallerPipe out;
  int fds[2];
  // O_CLOEXEC keeps the original descriptors out of programs started meanwhile, which would
  // otherwise hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  out.read = fds[0];
  out.write = fds[1];
  running = std::make_shared<Running>();
  running->sudo = sudo;
  try {
    ChildOptions opts;
    opts.env = child_env();
    opts.stdin_mode = Stdio::kPipe;
    opts.stdout_mode = Stdio::kDescriptor;
    opts.stdout_fd = out.write;
    opts.stderr_mode = Stdio::kToStdout;
    opts.kill_grace = options_.kill_grace;
    running->child = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", line}, opts);
  } catch (const SpawnError& e) {
    installer_close_fd(out.read);
    installer_close_fd(out.write);
    return std::string(e.what());
  }
  // The parent's copy of the write end must go, or read would never report the end of the output.
  installer_close_fd(out.write);
  read_fd = out.read;
  return std::nullopt;
}

// Reads until the output ends, the child has been gone for a second, or a stop has run its course.
// Returns the limit in seconds that was exceeded, or nothing; a cancel by the user is not reported
// here but found by the caller in cancel_.
std::optional<int> RuntimeInstaller::pump_step_output(Running& running, int read_fd, const InstallLimits& limits,
                                                      const std::function<void(std::string_view)>& on_bytes) {
  const auto begin = Clock::now();
  auto last_output = begin;
  std::optional<int> timed_out_after;
  bool killed = false;
  std::optional<Clock::time_point> exited_at;
  char buffer[4096];
  while (true) {
    const auto now = Clock::now();
    if (cancel_->is_set() && !running.stop_requested.load()) cancel_current_process();
    // Only the first limit exceeded is recorded. Silence is measured from the last output, the
    // hard limit from the start, so a command that keeps printing is still ended by hard_sec.
    if (!timed_out_after) {
      if (now - last_output >= std::chrono::seconds(limits.output_silence_sec)) timed_out_after = limits.output_silence_sec;
      else if (now - begin >= std::chrono::seconds(limits.hard_sec)) timed_out_after = limits.hard_sec;
      if (timed_out_after) cancel_current_process();
    }
    if (running.stop_requested.load()) {
      // Two stages count from the same moment: with a grace of 5 s, SIGTERM went out at 0, SIGKILL
      // follows at 5 and reading ends at 10.
      const auto stop_at = Clock::time_point(Clock::duration(running.stop_at.load()));
      if (!killed && now - stop_at >= options_.kill_grace) {
        running.child->signal_group(SIGKILL);
        killed = true;
      }
      // A member that left the group (or one we may not signal) keeps the pipe: stop reading.
      if (now - stop_at >= options_.kill_grace * 2) break;
    }
    if (!exited_at && running.child->poll()) exited_at = now;
    // A daemon the command started may hold the output open: read a little longer, then stop.
    if (exited_at && now - *exited_at >= std::chrono::milliseconds(1000)) break;
    pollfd pfd{read_fd, POLLIN, 0};
    // Waits at most 100 ms, so that cancel, limits and exit are looked at even while the command
    // prints nothing.
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 means every holder of the write end has closed it; the child itself may still be running
    // and is waited for in end_step_child.
    if (n <= 0) break;
    last_output = Clock::now();
    on_bytes(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return timed_out_after;
}

// Collects the exit code, giving the child kill_grace to end before its group is killed, then
// clears running_, after which send_stdin and current_pid find no step. Must follow the pump for
// every child that was entered in running_.
int RuntimeInstaller::end_step_child(Running& running, int pgid, unsigned long long started) {
  std::optional<int> code = running.child->wait_for(options_.kill_grace);
  if (!code) code = running.child->kill_group();
  // Whatever the command left running in its group ends with it.
  if (started != 0) {
    if (auto left = members_of_ended_leader(pgid, started); !left.empty()) end_process_groups({pgid}, options_.kill_grace);
  }
  {
    std::lock_guard lock(mutex_);
    running_.reset();
  }
  return *code;
}

// Runs one command from start to cleanup and reports it as install_command events:
// command-started, any number of command-output, then one closing status. A cancel ends in
// InstallCancelledError instead of a closing status.
RuntimeInstaller::CommandOutcome RuntimeInstaller::run_step_command(const InstallPlan& plan, const InstallStep& step,
                                                                    int index, int total, const std::string& command,
                                                                    const std::string& description) {
  raise_if_cancelled();
  const bool sudo = sudo_step(step, platform_);
  std::string line = expand(command, true);
  // The prelude goes in front after the rewrite, so its own sudo call is not part of the rewritten
  // text. It validates the password once, and the step's sudo calls then rely on that validation.
  if (sudo) line = std::string(kSudoPrelude) + rewrite_sudo_noninteractive(line);
  const InstallLimits limits = install_limits(plan);

  auto event = [&](const std::string& status, const std::string& out, const std::string& message) {
    emit({{"kind", "install_command"},
          {"dependency_id", plan.dependency_id},
          {"label", plan.label},
          {"step", index},
          {"total_steps", total},
          {"description", description},
          {"status", status},
          {"command", line},
          {"stdout", mask(out)},
          {"stderr", ""},
          {"message", mask(message)}});
  };
  event("command-started", "", "");

  int read_fd = -1;
  std::shared_ptr<Running> running;
  if (auto error = spawn_step_child(line, sudo, read_fd, running)) {
    event("command-error", "", *error);
    return {false, *error};
  }
  const int pgid = running->child->pid();
  // Read before the pump polls the child: once an ended child has been reaped, the system may give
  // its pid to another process, and the start time tells the two apart. 0 means it could not be
  // read, and the search for leftover group members is skipped.
  const auto stat = read_process_stat(pgid);
  const unsigned long long started = stat ? stat->start_time : 0;
  bool prompt_reported = false;
  {
    std::lock_guard lock(mutex_);
    running_ = running;
    // Has to be set before the request below goes out, because a listener may answer at once and
    // send_stdin refuses a password that is not pending. The lock is released before emit, as
    // send_stdin takes it too.
    if (sudo) running->password_pending = true;
  }
  if (sudo) {
    // sudo's own prompt also appears in the output; marking it as reported prevents a second
    // request for the same password.
    prompt_reported = true;
    emit({{"kind", "stdin_request"}, {"dependency_id", plan.dependency_id}, {"label", plan.label}, {"prompt", kSudoPrompt}});
  }

  StepOutputLines lines(
      [this](std::string text) { return mask(std::move(text)); },
      [&](const std::string& shown) { event("command-output", shown, ""); },
      [&](const std::string& pending) {
        if (prompt_reported) return;
        auto prompt = detect_prompt(to_valid_utf8(pending));
        if (!prompt) return;
        prompt_reported = true;
        const std::string lower = to_lower(*prompt);
        {
          std::lock_guard lock(mutex_);
          // Also set before the event, so that a quick answer is already treated as a secret.
          running->prompt_asks_secret =
              lower.find("password") != std::string::npos || lower.find("passphrase") != std::string::npos;
        }
        emit({{"kind", "stdin_request"},
              {"dependency_id", plan.dependency_id},
              {"label", plan.label},
              {"prompt", mask(*prompt)}});
      });
  const std::optional<int> timed_out_after =
      pump_step_output(*running, read_fd, limits, [&](std::string_view bytes) { lines.feed(bytes); });
  installer_close_fd(read_fd);
  lines.flush();

  const int code = end_step_child(*running, pgid, started);
  // Thrown only after the child has ended and running_ is cleared. It comes before the exit code
  // is judged, so a command that finished well during a cancel still counts as cancelled.
  if (cancel_->is_set()) throw InstallCancelledError("安装已取消");

  const std::string tail = lines.tail();
  // Tested before the exit code, since a command may answer SIGTERM with 0.
  if (timed_out_after) {
    std::string message = "命令执行超时 (" + std::to_string(*timed_out_after) + "s)";
    event("command-timeout", tail, message);
    return {false, message};
  }
  if (code == 0) {
    event("command-finished", tail, "");
    return {true, ""};
  }
  // The last line of output usually names the cause and is already masked; without any output a
  // general text stands in.
  std::string message = lines.empty() ? std::string("命令执行失败") : lines.last();
  event("command-failed", tail, message);
  return {false, message};
}

// Needs step.command to be set; both callers test it. The fallback runs under the same step
// number, and its outcome replaces the first one. A cancel leaves as an exception and so never
// starts the fallback.
RuntimeInstaller::CommandOutcome RuntimeInstaller::run_step(const InstallPlan& plan, const InstallStep& step, int index,
                                                            int total) {
  CommandOutcome outcome = run_step_command(plan, step, index, total, *step.command, step.description);
  if (!outcome.ok && step.fallback_command)
    outcome = run_step_command(plan, step, index, total, *step.fallback_command, step.description + " (fallback)");
  return outcome;
}

// ---- install ----

InstallResult RuntimeInstaller::guidance(const InstallPlan& plan, const std::string& platform,
                                         const InstallStep* step) const {
  InstallResult r;
  r.dependency_id = plan.dependency_id;
  if (step && step->fallback_url) r.fallback_url = step->fallback_url;
  if (!r.fallback_url)
    for (const auto& s : steps_for_platform(plan, platform))
      if (s.fallback_url) {
        r.fallback_url = s.fallback_url;
        break;
      }
  if (!r.fallback_url && plan.notes) r.fallback_url = installer_first_address(*plan.notes);
  r.message = plan.label + " 需要手动安装";
  if (plan.notes) r.message += "（" + *plan.notes + "）";
  r.fallback_mode = plan.install_mode;
  return r;
}

InstallResult RuntimeInstaller::install(const InstallPlan& plan, std::optional<std::string> plat) {
  platform_ = plat.value_or(installer_platform_key());
  const std::vector<InstallStep> steps = steps_for_platform(plan, platform_);
  if (plan.install_mode == "guided" || plan.install_mode == "manual") return install_guided(plan, platform_, steps);
  return install_auto(plan, platform_, steps);
}

namespace {

// Steps are counted from 1; without a friendly message of its own, step 2 of 5 shows the label
// followed by "(2/5)".
ojson installer_progress_event(const InstallPlan& plan, const InstallStep& step, int index, int total, const char* status) {
  return {{"kind", "install_progress"},
          {"dependency_id", plan.dependency_id},
          {"label", plan.label},
          {"step", index},
          {"total_steps", total},
          {"description", step.description},
          {"status", status},
          {"friendly_message", step.friendly_message.value_or("正在安装 " + plan.label + " (" + std::to_string(index) +
                                                               "/" + std::to_string(total) + ")")}};
}

}  // namespace

// Runs what it can and falls back to guidance at the first obstacle: a step for the user, a failed
// command or a failed check. Unlike install_auto it checks a step after running it and does not
// skip steps that are already done.
InstallResult RuntimeInstaller::install_guided(const InstallPlan& plan, const std::string& platform,
                                               const std::vector<InstallStep>& steps) {
  if (steps.empty()) return guidance(plan, platform, nullptr);
  const int total = static_cast<int>(steps.size());
  for (int i = 1; i <= total; ++i) {
    const InstallStep& step = steps[i - 1];
    raise_if_cancelled();
    // A step without a command ends here, which is what allows run_step to dereference it below.
    if (step.interactive || !step.command || (sudo_step(step, platform) && !options_.allow_sudo))
      return guidance(plan, platform, &step);
    emit(installer_progress_event(plan, step, i, total, "running"));
    if (!run_step(plan, step, i, total).ok) return guidance(plan, platform, &step);
    if (step.check_command && !run_check(*step.check_command).passed) return guidance(plan, platform, &step);
    emit(installer_progress_event(plan, step, i, total, "done"));
  }
  // An empty check passes too, as a shell given an empty command exits with 0.
  if (run_check(plan.post_install_check).passed) {
    InstallResult ok;
    ok.success = true;
    ok.dependency_id = plan.dependency_id;
    ok.message = plan.label + " 安装完成";
    return ok;
  }
  return guidance(plan, platform, nullptr);
}

// Runs the steps without help, skipping those whose check already passes, so a repeated install
// resumes where work is left. A failed step ends the install unless it has continue_on_failure;
// the result then names the step, some hints and "guided" as the mode to try next.
InstallResult RuntimeInstaller::install_auto(const InstallPlan& plan, const std::string& platform,
                                             const std::vector<InstallStep>& steps) {
  InstallResult failure;
  failure.dependency_id = plan.dependency_id;
  failure.fallback_mode = "guided";
  if (steps.empty()) {
    failure.message = "当前平台 " + platform + " 无可用安装步骤";
    return failure;
  }
  const int total = static_cast<int>(steps.size());
  std::optional<std::string> first_failure;
  for (int i = 1; i <= total; ++i) {
    const InstallStep& step = steps[i - 1];
    raise_if_cancelled();
    if (step.check_command && run_check(*step.check_command).passed) {
      emit(installer_progress_event(plan, step, i, total, "skipped"));
      continue;
    }
    if (!step.platforms.empty() && std::find(step.platforms.begin(), step.platforms.end(), platform) == step.platforms.end())
      continue;
    if (step.interactive || (sudo_step(step, platform) && !options_.allow_sudo)) {
      failure.message = "步骤 " + std::to_string(i) + "/" + std::to_string(total) + " 需要用户操作: " + step.description;
      failure.fallback_url = step.fallback_url;
      return failure;
    }
    emit(installer_progress_event(plan, step, i, total, "running"));
    // Asked again because the listener may have cancelled while handling the "running" event.
    raise_if_cancelled();
    // A step without a command is reported as done right away.
    if (step.command) {
      CommandOutcome outcome = run_step(plan, step, i, total);
      if (!outcome.ok) {
        emit(installer_progress_event(plan, step, i, total, "failed"));
        if (step.continue_on_failure) {
          // Only the first tolerated failure is kept, as later ones often follow from it. It
          // surfaces only if the final check fails; otherwise the install still counts as a
          // success.
          if (!first_failure) first_failure = outcome.message;
          continue;
        }
        std::vector<std::string> hints;
        const std::string& cmd = *step.command;
        if (step.requires_sudo) hints.push_back("确认当前用户有 sudo 权限");
        if (cmd.find("brew") != std::string::npos) hints.push_back("确认 Homebrew 已安装且可用 (运行 brew --version 检查)");
        if (cmd.find("apt") != std::string::npos) hints.push_back("确认 apt 源可用 (运行 sudo apt update)");
        if (cmd.find("pip") != std::string::npos) hints.push_back("确认 pip 可用 (运行 python -m pip --version)");
        if (step.fallback_url) hints.push_back("手动安装参考: " + *step.fallback_url);
        std::string message = plan.label + " 安装失败 (步骤 " + std::to_string(i) + "/" + std::to_string(total) + ": " +
                              step.description + ")";
        if (!hints.empty()) message += "。建议: " + join(hints, "; ");
        // The detail is added only below 200 characters, counted as characters and not bytes: 199
        // are shown, 200 are left out.
        if (!outcome.message.empty() && utf8_length(outcome.message) < 200) message += "。错误详情: " + outcome.message;
        failure.message = message;
        failure.fallback_url = step.fallback_url;
        return failure;
      }
    }
    emit(installer_progress_event(plan, step, i, total, "done"));
    raise_if_cancelled();
  }
  if (!plan.post_install_check.empty()) {
    CheckOutcome check = run_check(plan.post_install_check);
    if (!check.passed) {
      // The final check belongs to no step, so its failure is reported under the last step number.
      // run_check has joined both streams, hence all output is in "stdout".
      emit({{"kind", "install_command"},
            {"dependency_id", plan.dependency_id},
            {"label", plan.label},
            {"step", total},
            {"total_steps", total},
            {"description", "安装后验证"},
            {"status", "command-failed"},
            {"command", expand(plan.post_install_check, false)},
            {"stdout", mask(installer_tail(check.output, kOutputTailChars))},
            {"stderr", ""},
            {"message", "安装后验证未通过"}});
      std::vector<std::string> hints;
      if (first_failure && !first_failure->empty())
        hints.push_back("之前步骤报错: " + std::string(utf8_prefix(*first_failure, 100)));
      hints.push_back("尝试重新运行安装");
      hints.push_back("检查网络连接是否正常");
      if (plan.notes) hints.push_back(*plan.notes);
      failure.message = plan.label + " 安装后验证未通过（验证失败）。建议: " + join(hints, "; ");
      return failure;
    }
  }
  InstallResult ok;
  ok.success = true;
  ok.dependency_id = plan.dependency_id;
  ok.message = plan.label + " 安装完成";
  return ok;
}

}  // namespace quorvanel::runtime_install
