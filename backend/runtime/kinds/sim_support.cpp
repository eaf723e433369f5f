/*
 * Shared plumbing for runtimes that drive a child process: draining its output, ending its process
 * group, wrapping a stop in state changes, and helpers for version lines, shell words and old
 * folders. The functions keep no state between calls; what they work on is the child, the
 * callbacks and the values passed in. The stop is a coroutine that moves its blocking part to a
 * worker, while reading output and ending a group block the calling thread.
 */
#include "backend/runtime/kinds/sim_support.h"

#include <signal.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "backend/utils/time_format.h"

namespace quorvanel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void read_child_lines(ChildProcess& child, const std::function<void(ChildStream, std::string)>& on_line) {
  auto pump = [&child, &on_line](ChildStream stream) {
    std::string line;
    for (;;) {
      const ReadStatus status = child.read_line(stream, line);
      if (status == ReadStatus::kEof) return;
      if (status == ReadStatus::kTimeout) continue;
      on_line(stream, std::move(line));
      line.clear();
    }
  };
  // Both pipes must be drained at once: a child that fills an unread one blocks on its write, and
  // the other stream may then never end.
  std::thread errors(pump, ChildStream::kStderr);
  try {
    pump(ChildStream::kStdout);
  } catch (...) {
    // Ending the reads first keeps the join from waiting on a child that still holds its standard
    // error open. Skipping the join would terminate the program when the thread object is
    // destroyed.
    child.end_reads();
    errors.join();
    throw;
  }
  errors.join();
}

// False means that no kill was needed: the child had already ended, or it ended within the grace.
bool end_child_group(ChildProcess& child, std::chrono::milliseconds grace) {
  if (!child.running()) return false;
  child.signal_group(SIGTERM);
  if (child.wait_for(grace)) return false;
  child.kill_group();
  return true;
}

http::Task<void> stop_sim_session(std::function<void(SessionState)> set_state, std::function<void()> end,
                                  std::function<void(const std::string&)> on_failure) {
  set_state(SessionState::kStopping);
  std::optional<std::string> failure;
  try {
    // Holding end by reference works because it is a parameter of this coroutine, whose frame
    // lives across the await.
    auto job = [&end] {
      end();
      return 0;
    };
    co_await http::run_blocking(job);
    set_state(SessionState::kStopped);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    set_state(SessionState::kError);
    on_failure(*failure);
    throw std::runtime_error(*failure);
  }
}

SessionStatus sim_session_status(SessionState state, HealthResult health, std::optional<double> started_at) {
  SessionStatus out;
  out.state = state;
  out.health = std::move(health);
  out.uptime_seconds = started_at ? epoch_seconds() - *started_at : 0.0;
  return out;
}

std::string tool_version_line(const MobileHost& host, const std::string& program, const std::string& flag) {
  const ToolOutput out = run_tool_call(host, ToolCall{.argv = {program, flag}, .timeout = 5s});
  if (!out.started || out.timed_out) return "unknown";
  const std::string& text = out.out.empty() ? out.err : out.out;
  const auto lines = last_lines(text, 0);
  return lines.empty() ? std::string() : lines.front();
}

std::optional<std::vector<std::string>> split_shell_words(const std::string& text, std::string& error) {
  std::vector<std::string> words;
  std::string word;
  // Quotes set this too, so an empty pair still makes a word: a '' b gives three words, the second
  // one empty.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      if (i + 1 == text.size()) {
        error = "No escaped character";
        return std::nullopt;
      }
      // A backslash before a line break joins the lines.
      if (text[++i] != '\n') {
        word += text[i];
        in_word = true;
      }
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        error = "No closing quotation";
        return std::nullopt;
      }
      word.append(text, i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      in_word = true;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          break;
        }
        // Inside double quotes a backslash escapes only these characters. Before others it stays:
        // "a\b" keeps all three characters, while "a\$" gives a$.
        if (d == '\\' && i + 1 < text.size() && std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
          if (text[++i] != '\n') word += text[i];
          continue;
        }
        word += d;
      }
      if (!closed) {
        error = "No closing quotation";
        return std::nullopt;
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

void prune_old_entries(const fs::path& dir, const std::string& prefix, size_t keep, const std::set<fs::path>& in_use) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || it->is_symlink(ec)) continue;
    found.emplace_back(fs::last_write_time(it->path(), ec), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With keep 2 and five entries found, the three oldest are candidates. An entry in use among the
  // newest takes up a place; an older one stays as an extra. The lookup compares path text, so
  // in_use must spell a path as dir joined with the entry's name.
  for (size_t i = keep; i < found.size(); ++i) {
    if (in_use.count(found[i].second)) continue;
    fs::remove_all(found[i].second, ec);
  }
}

}  // namespace quorvanel
