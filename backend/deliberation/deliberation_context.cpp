/*
 * Runs git as a bounded child process and turns its answers, with the text of changed files, into
 * one prompt block; a separate path picks and trims the chat text a deliberation starts from. Git
 * calls go through run_git_bounded, and its callers reduce the GitRun result in their own way: to
 * text for a prompt, or to an optional that tells a run that did not finish from an empty answer.
 * collect_project_context spends what its git sections leave of the character budget on file
 * snapshots. The name of the git program is state shared between threads and is kept behind a
 * mutex.
 */
#include "backend/deliberation/deliberation_context.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "backend/chat/window_manager.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger deliberation_context_log{"deliberation.context"};

std::mutex& git_program_mu() {
  static std::mutex mu;
  return mu;
}
// Touch the slot only with git_program_mu held. An empty slot means plain "git".
std::optional<std::string>& git_program_slot() {
  static std::optional<std::string> program;
  return program;
}
// Returns a copy, so the lock is released before the child starts and a slow git never blocks
// set_deliberation_git_program.
std::string git_program() {
  std::lock_guard lock(git_program_mu());
  return git_program_slot().value_or("git");
}

// Serves messages and log lines only; the child gets its arguments as a list, so nothing here
// needs quoting.
std::string join_git_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The settings every git call of the context gets in front of its own arguments: no fsmonitor
// hook (a hook is a program of the repository), unquoted non-ASCII paths.
std::vector<std::string> git_argv(const std::vector<std::string>& args) {
  // The -c settings have to stand before the subcommand, because git reads them as its own options
  // only there.
  std::vector<std::string> argv = {git_program(), "-c", "core.fsmonitor=false", "-c", "core.quotePath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// `full` means the byte bound was reached and `text` no longer grows; `eof` means the stream
// ended. They are independent: a stream can be full and still have more to deliver.
struct BoundedOutput {
  std::string text;
  bool full = false;
  bool eof = false;
};

// Reads what a stream has now (up to a short wait); false once nothing more comes.
void read_some(ChildProcess& child, ChildStream stream, BoundedOutput& out) {
  // One call takes at most 256 reads and returns at the first 10 ms without data, so the caller
  // can turn to the other stream. Draining one stream to its end first could leave git blocked on
  // the full pipe of the other.
  if (out.eof) return;
  std::string line;
  for (int i = 0; i < 256; ++i) {
    const ReadStatus status = child.read_line(stream, line, std::chrono::milliseconds(10));
    if (status == ReadStatus::kTimeout) return;
    if (status == ReadStatus::kEof) {
      out.eof = true;
      return;
    }
    if (out.full) continue;
    // The extra 1 counts the newline that would follow. With 1048570 bytes held and a line of 10,
    // the sum 1048581 passes the bound of 1048576, so the first 6 bytes are appended and the text
    // ends exactly at the bound.
    if (out.text.size() + line.size() + 1 > kGitOutputLimitBytes) {
      out.text.append(line, 0, kGitOutputLimitBytes - std::min(out.text.size(), kGitOutputLimitBytes));
      out.full = true;
      continue;
    }
    out.text += line;
    if (status == ReadStatus::kLine) out.text += '\n';
  }
}

// Changed names out of NUL-separated output; with `porcelain` the "XY " status prefix is cut
// and the source name of a rename or copy that follows its entry is skipped.
std::vector<std::string> split_nul_names(const std::string& text, bool porcelain) {
  // With `porcelain`, "R  new\0old\0 M x\0" gives "new" and "x": the R entry sets skip_next, which
  // swallows "old", and the three-character prefix is cut from the others. The piece after the
  // last NUL is empty and adds nothing.
  std::vector<std::string> out;
  size_t pos = 0;
  bool skip_next = false;
  while (pos <= text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (porcelain) {
      // An entry of three characters or fewer is no more than the prefix, so it has no name. The
      // test also keeps the reads of entry[0] and entry[1] and the substr below within the string.
      if (entry.size() <= 3) continue;
      if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') skip_next = true;
      entry = entry.substr(3);
    }
    if (!trim(entry).empty()) out.push_back(entry);
    if (end == text.size()) break;
  }
  return out;
}

// After --end-of-options git no longer takes a base that begins with a dash for an option. Without
// a base the arguments stay as they are, and the diff compares the working tree with the index.
std::vector<std::string> with_base(std::vector<std::string> args, const std::optional<std::string>& base) {
  if (base && !base->empty()) {
    args.push_back("--end-of-options");
    args.push_back(*base);
  }
  return args;
}

// If either stream is `full`, the child was killed, so exit_code then says nothing about git's own
// success. Check the `full` flags before judging the exit code.
struct GitRun {
  BoundedOutput out, err;
  bool timed_out = false;
  int exit_code = 0;
};

// The first line of git's error output that is one of its messages ("fatal: ", "error: ",
// "warning: "), trimmed; nothing when there is none.
std::optional<std::string> git_message_line(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    for (std::string_view kind : {"fatal: ", "error: ", "warning: "})
      if (line.starts_with(kind)) return line;
  }
  return std::nullopt;
}

// Runs git with the common settings, reading both streams within their bound; a child that
// writes past it is stopped (the rest is not needed). Throws SpawnError when git cannot start.
GitRun run_git_bounded(const fs::path& project_dir, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout, bool text) {
  ChildOptions options = subprocess_options({.cwd = project_dir, .timeout = timeout});
  options.text = text;
  options.kill_grace = std::chrono::milliseconds(1000);
  // Output asked for with -z separates names by NUL and may hold no newline at all, so a whole
  // list can arrive as one line. The line bound is therefore as large as the bound of the whole
  // output.
  options.max_line_bytes = kGitOutputLimitBytes;
  ChildProcess child(git_argv(args), options);
  GitRun run;
  // The streams are read in turn until both have ended or one has reached its bound.
  while (!run.out.eof || !run.err.eof) {
    read_some(child, ChildStream::kStdout, run.out);
    read_some(child, ChildStream::kStderr, run.err);
    if (run.out.full || run.err.full) break;
  }
  // The kill has to come before wait(): nobody reads the pipes any more, so a child still writing
  // could block and not exit by itself.
  if (run.out.full || run.err.full) child.kill_group();
  run.exit_code = child.wait();
  run.timed_out = child.timed_out();
  return run;
}

// The raw standard output of git (NULs kept), or nothing when it failed.
std::optional<std::string> git_raw_stdout(const fs::path& project_dir, const std::vector<std::string>& args) {
  // Only a time-out or an exception gives nothing here. The exit code is not looked at, so a
  // command that ends non-zero still gives whatever it wrote, often an empty text.
  try {
    GitRun run = run_git_bounded(project_dir, args, std::chrono::seconds(15), false);
    if (run.timed_out) return std::nullopt;
    return std::move(run.out.text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How many keywords of the focus occur in the lower-cased path.
size_t focus_score(const std::string& path, const std::vector<std::string>& keywords) {
  // The keywords must already be lower-cased, as only the path is converted here. Each keyword
  // counts once however often it occurs: "src/Login_Page.cpp" scores 2 for "fix", "login" and
  // "page".
  const std::string lower = utf8_lower(path);
  size_t n = 0;
  for (const auto& k : keywords)
    if (lower.find(k) != std::string::npos) ++n;
  return n;
}

// The text of a changed file for its snapshot, or nothing when it is no regular file of the
// project (a symbolic link, a folder, a path leaving the folder), too large or unreadable.
std::optional<std::string> snapshot_text(const fs::path& project_dir, const std::string& rel, size_t limit) {
  std::error_code ec;
  // Joining an absolute path with "/" would replace project_dir altogether, which is why the next
  // line refuses absolute names as well as names that lead out of the folder.
  const fs::path file = project_dir / fs::path(rel);
  if (fs::path(rel).is_absolute() || !path_is_within(project_dir, file)) return std::nullopt;
  // symlink_status describes the link itself, not its target, so a link as the last part of the
  // path is not a regular file and is refused.
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  // A folder on the way that is a link leads out of the project.
  const fs::path real = fs::canonical(file, ec);
  // The root is resolved as well: a project folder that is itself reached through a link would
  // otherwise not contain the resolved paths of its own files.
  const fs::path root = fs::canonical(project_dir, ec);
  if (ec || !path_is_within(root, real)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  // This bound counts the bytes of the whole file, while `limit` counts characters of the result.
  // A file above 120000 bytes is left out entirely, not shortened.
  if (ec || size > kProjectContextMaxFileBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // Invalid bytes are repaired before the cut, so that utf8_prefix counts over valid text.
  const std::string text = to_valid_utf8(buf.str());
  return std::string(utf8_prefix(text, limit));
}

}  // namespace

// Passing nullopt goes back to "git". The change reaches commands started afterwards; a running
// one has already copied the name.
void set_deliberation_git_program(std::optional<std::string> program) {
  std::lock_guard lock(git_program_mu());
  git_program_slot() = std::move(program);
}

// Failures come back as text too, such as "[git status --short failed: timed out after 15s]", so
// the result can go straight into a prompt. A caller that must tell failure from output should use
// deliberation_git_stdout. The seconds are whole: 1500 ms is reported as 1s.
std::string deliberation_run_git(const fs::path& project_dir, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  const std::string failed_prefix = "[git " + join_git_args(args) + " failed: ";
  try {
    GitRun run = run_git_bounded(project_dir, args, timeout, true);
    if (run.timed_out) return failed_prefix + "timed out after " + std::to_string(timeout.count() / 1000) + "s]";
    // A command that failed (not one stopped at the output bound) gives git's message line,
    // never the rest of what it wrote (a usage text outside a repository runs to pages).
    if (run.exit_code != 0 && !run.out.full && !run.err.full) {
      if (std::optional<std::string> message = git_message_line(run.err.text)) return *message;
      return failed_prefix + "exit status " + std::to_string(run.exit_code) + "]";
    }
    // A successful command with no standard output still passes on its warnings, and the result is
    // "" when both streams are blank.
    if (std::string o = trim(run.out.text); !o.empty()) return o;
    return trim(run.err.text);
  } catch (const std::exception& e) {
    return failed_prefix + e.what() + "]";
  }
}

// Unlike deliberation_run_git, this leaves the text untrimmed and puts no error message into it; a
// failed start shows only in the debug log.
std::optional<std::string> deliberation_git_stdout(const fs::path& project_dir, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout) {
  try {
    GitRun run = run_git_bounded(project_dir, args, timeout, true);
    if (run.timed_out) return std::nullopt;
    return std::move(run.out.text);
  } catch (const std::exception& e) {
    deliberation_context_log()->debug("git {} not run: {}", join_git_args(args), e.what());
    return std::nullopt;
  }
}

// Without a base, the diff does not name files that are fully staged or untracked. They can come
// only from the status, which is asked just when the diff named nothing, so the two lists are
// never mixed.
std::vector<std::string> deliberation_changed_files(const fs::path& project_dir,
                                                    const std::optional<std::string>& base_branch) {
  std::vector<std::string> out;
  if (auto names = git_raw_stdout(project_dir,
                                  with_base({"diff", "--no-ext-diff", "--no-textconv", "--name-only", "-z"}, base_branch)))
    for (auto& n : split_nul_names(*names, false)) out.push_back(trim(n));
  if (!out.empty()) return out;
  if (auto status = git_raw_stdout(project_dir, {"status", "--porcelain", "-z"}))
    for (auto& n : split_nul_names(*status, true)) out.push_back(trim(n));
  return out;
}

std::string collect_project_context(const fs::path& project_dir, const std::optional<std::string>& base_branch,
                                    size_t max_chars, std::string_view focus_hint) {
  const std::string status = deliberation_run_git(project_dir, {"status", "--short"});
  const std::string stat =
      deliberation_run_git(project_dir, with_base({"diff", "--no-ext-diff", "--no-textconv", "--stat"}, base_branch));
  const std::string diff = deliberation_run_git(
      project_dir, with_base({"diff", "--no-ext-diff", "--no-textconv"}, base_branch), std::chrono::seconds(30));
  // Only the diff is cut to max_chars. Status and stat go in whole, so the sections together can
  // already exceed max_chars.
  std::vector<std::string> sections = {"# Project Context", "## Git Status\n" + status,
                                       "## Git Diff Stat\n" + stat,
                                       "## Git Diff\n" + std::string(utf8_prefix(diff, max_chars))};

  std::vector<std::string> files = deliberation_changed_files(project_dir, base_branch);
  std::vector<std::string> keywords;
  {
    // Words of one or two characters are dropped as too common to rank by: "UI fix login" leaves
    // "fix" and "login". The length is counted in characters, not bytes.
    std::istringstream words{std::string(focus_hint)};
    std::string w;
    while (words >> w)
      if (utf8_length(w) > 2) keywords.push_back(utf8_lower(w));
  }
  if (!keywords.empty())
    std::stable_sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      // The stable sort keeps git's order among files with equal scores.
      return focus_score(a, keywords) > focus_score(b, keywords);
    });

  // The budget is signed because the sections above can take more than max_chars; an unsigned
  // value would wrap to a huge one. If they take 58500 of 60000 characters, 1500 remain: the first
  // file gets min(8000, 1500), and if it fills that, the loop stops. The "## File" headings are
  // not counted.
  int64_t budget = static_cast<int64_t>(max_chars);
  for (const auto& s : sections) budget -= static_cast<int64_t>(utf8_length(s));
  std::vector<std::string> snapshots;
  // The limit of 20 counts files tried, not files shown: one that snapshot_text refuses still uses
  // up a place.
  for (size_t i = 0; i < files.size() && i < kProjectContextMaxFiles; ++i) {
    if (budget <= 0) break;
    auto text = snapshot_text(project_dir, files[i],
                              std::min<size_t>(kProjectContextFileChars, static_cast<size_t>(budget)));
    if (!text) continue;
    budget -= static_cast<int64_t>(utf8_length(*text));
    snapshots.push_back("## File: " + files[i] + "\n" + *text);
  }
  if (!snapshots.empty()) {
    std::string joined;
    for (const auto& s : snapshots) joined += (joined.empty() ? "" : "\n\n") + s;
    sections.push_back("## Changed File Snapshots\n" + joined);
  }
  std::string out;
  for (const auto& s : sections) out += (out.empty() ? "" : "\n\n") + s;
  return out;
}

// ---- Main-window context ----

std::string normalize_context_strategy(const std::optional<std::string>& strategy) {
  const std::string s = to_lower(trim(strategy.value_or("")));
  if (s == "visible_history" || s == "none") return s;
  return "current";
}

// A message is a line whose very first character is "[" and whose label up to the first "]" is a
// known role in any case. "[User]\nhi\n[Assistant]\nhello" gives 2. A "[Context truncated]" line
// is no role and is not counted. Text without role lines counts as 1, blank text as 0.
int64_t estimate_context_message_count(std::string_view text) {
  if (text.empty()) return 0;
  int64_t roles = 0;
  bool content = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!trim(line).empty()) content = true;
    if (line.empty() || line[0] != '[') continue;
    const size_t close = line.find(']');
    if (close == std::string::npos) continue;
    const std::string role = to_lower(line.substr(1, close - 1));
    if (role == "user" || role == "assistant" || role == "system" || role == "ai" || role == "agent") ++roles;
  }
  if (roles > 0) return roles;
  return content ? 1 : 0;
}

std::string source_context_preview(std::string_view text) {
  const std::string flat = collapse_whitespace(text);
  if (flat.empty()) return "";
  // Up to 800 characters stay whole. A longer text keeps 799, less any trailing blanks, plus three
  // dots, so the result has at most 802.
  if (utf8_length(flat) <= 800) return flat;
  std::string cut(utf8_prefix(flat, 799));
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\n')) cut.pop_back();
  return cut + "...";
}

SourceContextPayload resolve_source_context_payload(const fs::path& project_dir, WindowManager& windows,
                                                    const SourceContextRequest& request) {
  const std::string strategy = normalize_context_strategy(request.strategy);
  const std::string module = request.source_module.empty() ? "qa" : request.source_module;
  // Exceptions end here as an empty text, which lets the code below treat a history that cannot be
  // read like one that is empty.
  auto visible_history = [&]() -> std::string {
    if (request.source_window_id.empty()) return "";
    try {
      return trim(windows.payloads().build_visible_history_context(project_dir, module, request.source_window_id, 40,
                                                                   static_cast<int64_t>(request.max_chars)));
    } catch (const std::exception& e) {
      deliberation_context_log()->debug("failed to build deliberation source context: module={} window={}: {}", module,
                                        request.source_window_id, e.what());
      return "";
    }
  };
  std::string text, source = "none";
  if (strategy == "visible_history") {
    text = visible_history();
    if (!text.empty()) source = "visible_history";
  } else if (strategy == "current") {
    // A snapshot sent with the request wins over the stored history; a missing or blank one falls
    // through to it. With the strategy "none" neither branch runs and the text stays empty.
    text = trim(request.snapshot.value_or(""));
    if (!text.empty()) {
      source = "snapshot";
    } else {
      text = visible_history();
      if (!text.empty()) source = "visible_history";
    }
  }
  const size_t original = utf8_length(text);
  bool cut = false;
  // The end of the text is kept, since the latest messages stand there. The marker comes on top of
  // the bound: 12500 characters with a bound of 12000 lose 500 and gain a marker of 46, so
  // char_count is 12046 while original_char_count stays 12500.
  if (original > request.max_chars) {
    const size_t removed = original - request.max_chars;
    text = "[Context truncated]\n... omitted " + std::to_string(removed) + " chars ...\n" +
           std::string(utf8_suffix(text, request.max_chars));
    cut = true;
  }
  SourceContextPayload out;
  // The record is filled before `text` is moved out below, as several fields are computed from it.
  // `truncated` is also true when the text arrived with the marker already in front, having been
  // cut earlier.
  out.info = oj{{"strategy", strategy},
                {"source", source},
                {"source_module", module},
                {"source_window_id", request.source_window_id},
                {"message_count", estimate_context_message_count(text)},
                {"char_count", utf8_length(text)},
                {"original_char_count", original},
                {"truncated", cut || text.rfind("[Context truncated]", 0) == 0},
                {"preview", source_context_preview(text)}};
  out.text = std::move(text);
  return out;
}

std::string resolve_source_context(const fs::path& project_dir, WindowManager& windows,
                                   const SourceContextRequest& request) {
  return resolve_source_context_payload(project_dir, windows, request).text;
}

}  // namespace quorvanel
