#include "backend/issues/shell.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "backend/foundation/settings/config.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::shell {
namespace fs = std::filesystem;

namespace {

const NamedLogger shell_log{"shell"};

std::string command_text(const Command& command) {
  if (const auto* text = std::get_if<std::string>(&command)) return *text;
  std::string joined;
  for (const auto& part : std::get<std::vector<std::string>>(command)) joined += (joined.empty() ? "" : " ") + part;
  return joined;
}

// One stream of the child, kept up to the limit.
struct CapturedStream {
  std::string text;
  size_t left_out = 0;
  bool any = false;
  // Lines joined by "\n" (the reader does not say whether the last one had its own).
  void add(const std::string& line) {
    if (text.size() + line.size() + 1 > SHELL_MAX_STREAM_BYTES) {
      left_out += line.size() + 1;
      return;
    }
    if (any) text += '\n';
    text += line;
    any = true;
  }
  std::string finish() const {
    if (left_out == 0) return text;
    return text + fmt::format("\n… [{} bytes of output left out]", left_out);
  }
};

void read_stream(ChildProcess& child, ChildStream stream, CapturedStream& out) {
  std::string line;
  for (;;) {
    ReadStatus status = child.read_line(stream, line);
    if (status == ReadStatus::kEof) return;
    out.add(line);
  }
}

std::string run_command_impl(const fs::path& project_dir, const Command& command, int timeout_seconds, bool safe_mode,
                             bool strict_utf8, const char* failure_log) {
  const std::string text = command_text(command);
  try {
    std::vector<std::string> argv;
    if (const auto* cmd = std::get_if<std::string>(&command)) {
      if (safe_mode && cmd->find_first_of(";&|$`<>\n\r") != std::string::npos) {
        std::string message = "命令包含特殊字符，可能存在注入风险: " + std::string(utf8_prefix(*cmd, 50));
        shell_log()->error("{}", message);
        return "执行失败: " + message;
      }
      argv = {"/bin/sh", "-c", *cmd};
    } else {
      argv = std::get<std::vector<std::string>>(command);
      if (argv.empty()) return "执行失败: empty command";
    }
    Environment env = current_environment();
    for (const auto& [name, value] : config().get_proxy_env()) env[name] = value;
    ChildOptions options = project_command_options(subprocess_options({.env = env, .cwd = project_dir}));
    options.text = !strict_utf8;
    options.timeout = std::chrono::seconds(timeout_seconds);
    options.kill_grace = std::chrono::milliseconds(1000);
    options.max_line_bytes = 64 * 1024;
    ChildProcess child(argv, options);
    CapturedStream out, err;
    std::thread err_reader([&] { read_stream(child, ChildStream::kStderr, err); });
    // A process that left the group may hold the pipes open after the child ended: the reads
    // end a moment after the child does, whatever it left behind.
    std::atomic<bool> reads_done{false};
    std::thread reaper([&] {
      child.wait();
      for (int i = 0; i < 20 && !reads_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      child.end_reads();
    });
    read_stream(child, ChildStream::kStdout, out);
    err_reader.join();
    reads_done = true;
    reaper.join();
    int code = child.wait();
    if (child.timed_out()) {
      shell_log()->warn("Shell command timed out ({}s): {}", timeout_seconds, text);
      return fmt::format("命令超时（{}s）: {}", timeout_seconds, text);
    }
    std::string stdout_text = out.finish(), stderr_text = err.finish();
    if (strict_utf8 && (!is_valid_utf8(stdout_text) || !is_valid_utf8(stderr_text)))
      throw std::runtime_error("'utf-8' codec can't decode the command's output");
    std::string result = stdout_text;
    if (!stderr_text.empty()) result += "\n[stderr]\n" + stderr_text;
    if (code != 0) result += fmt::format("\n[exit code: {}]", code);
    result = trim(result);
    return result.empty() ? "(no output)" : result;
  } catch (const std::exception& e) {
    shell_log()->error("{}: {}", failure_log, e.what());
    return std::string("执行失败: ") + e.what();
  }
}

}  // namespace

std::string run_command(const fs::path& project_dir, const Command& command, int timeout_seconds, bool safe_mode) {
  return run_command_impl(project_dir, command, timeout_seconds, safe_mode, false, "Shell command execution failed");
}

http::Task<std::string> run_command_async(fs::path project_dir, Command command, int timeout_seconds, bool safe_mode) {
  auto job = [project_dir, command, timeout_seconds, safe_mode] {
    return run_command_impl(project_dir, command, timeout_seconds, safe_mode, true,
                            "Async shell command execution failed");
  };
  co_return co_await http::run_blocking(job);
}

}  // namespace quorvanel::shell
