#include "backend/issues/with_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/utils/child_process.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/loopback_socket.h"

namespace quorvanel {
namespace {

volatile std::sig_atomic_t with_server_signal = 0;

void with_server_on_signal(int sig) { with_server_signal = sig; }

struct WithServerArgs {
  std::vector<std::string> servers;
  std::vector<int> ports;
  int timeout = 30;
  std::vector<std::string> command;
};

const char* const kWithServerUsage =
    "usage: with_server [-h] --server SERVER --port PORT [--timeout TIMEOUT] ...\n";

void print_help() {
  std::cout << kWithServerUsage << "\nRun command with one or more servers\n\n"
            << "positional arguments:\n  command            Command to run after server(s) ready\n\n"
            << "options:\n  -h, --help         show this help message and exit\n"
            << "  --server SERVER    Server command (can be repeated)\n"
            << "  --port PORT        Port for each server (must match --server count)\n"
            << "  --timeout TIMEOUT  Timeout in seconds per server (default: 30)\n";
}

std::optional<int> parse_int(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// nullopt with an exit status when the program ends here.
std::optional<WithServerArgs> parse_args(int argc, char** argv, int& status) {
  WithServerArgs args;
  auto fail = [&](const std::string& message) {
    std::cerr << kWithServerUsage << "with_server: error: " << message << "\n";
    status = 2;
    return std::nullopt;
  };
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg, value;
    bool inline_value = false;
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    }
    if (name == "-h" || name == "--help") {
      print_help();
      status = 0;
      return std::nullopt;
    }
    if (name == "--server" || name == "--port" || name == "--timeout") {
      if (!inline_value) {
        if (i + 1 >= argc) return fail("argument " + name + ": expected one argument");
        value = argv[++i];
      }
      if (name == "--server") {
        args.servers.push_back(value);
      } else {
        auto number = parse_int(value);
        if (!number) return fail("argument " + name + ": invalid int value: '" + value + "'");
        if (name == "--port") args.ports.push_back(*number);
        else args.timeout = *number;
      }
      continue;
    }
    break;  // the command and everything after it
  }
  if (i < argc && std::string(argv[i]) == "--") ++i;
  for (; i < argc; ++i) args.command.emplace_back(argv[i]);
  if (args.servers.empty() || args.ports.empty()) {
    if (args.command.empty()) return args;  // reported below, as "no command"
    return fail("the following arguments are required: --server, --port");
  }
  return args;
}

bool wait_for_port(int port, int timeout_seconds) {
  auto start = std::chrono::steady_clock::now();
  while (!with_server_signal) {
    if (loopback_port_answers(port, std::chrono::milliseconds(1000))) return true;
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_seconds)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

void stop_servers(std::vector<std::unique_ptr<ChildProcess>>& servers) {
  std::cout << "\nStopping " << servers.size() << " server(s)..." << std::endl;
  for (size_t i = 0; i < servers.size(); ++i) {
    servers[i]->terminate_group(std::chrono::seconds(5));
    std::cout << "Server " << i + 1 << " stopped" << std::endl;
  }
  std::cout << "All servers stopped" << std::endl;
}

int run_with_servers(const WithServerArgs& args) {
  std::vector<std::unique_ptr<ChildProcess>> servers;
  int status = 1;
  try {
    const size_t count = args.servers.size();
    for (size_t i = 0; i < count; ++i) {
      std::cout << "Starting server " << i + 1 << "/" << count << ": " << args.servers[i] << std::endl;
      ChildOptions options = project_command_options(subprocess_options(
          {.stdin_mode = Stdio::kNull, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull}));
      servers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", args.servers[i]},
                                                       options));
      std::cout << "Waiting for server on port " << args.ports[i] << "..." << std::endl;
      if (!wait_for_port(args.ports[i], args.timeout)) {
        if (with_server_signal) throw std::runtime_error("interrupted");
        throw std::runtime_error("Server failed to start on port " + std::to_string(args.ports[i]) + " within " +
                                 std::to_string(args.timeout) + "s");
      }
      std::cout << "Server ready on port " << args.ports[i] << std::endl;
    }
    std::cout << "\nAll " << count << " server(s) ready" << std::endl;
    std::string joined;
    for (const auto& part : args.command) joined += (joined.empty() ? "" : " ") + part;
    std::cout << "Running: " << joined << "\n" << std::endl;
    ChildOptions options = project_command_options(subprocess_options(
        {.stdin_mode = Stdio::kInherit, .stdout_mode = Stdio::kInherit, .stderr_mode = Stdio::kInherit}));
    options.text.reset();
    ChildProcess command(args.command, options);
    std::optional<int> code;
    while (!(code = command.wait_for(std::chrono::milliseconds(200)))) {
      if (with_server_signal) {
        command.terminate_group(std::chrono::seconds(5));
        throw std::runtime_error("interrupted");
      }
    }
    status = *code >= 0 ? *code : 128 - *code;
  } catch (const std::exception& e) {
    if (with_server_signal) {
      std::cerr << "\nInterrupted" << std::endl;
      status = 130;
    } else {
      std::cerr << "Error: " << e.what() << std::endl;
      status = 1;
    }
  }
  stop_servers(servers);
  return status;
}

}  // namespace

int with_server_main(int argc, char** argv) {
  int status = 0;
  auto args = parse_args(argc, argv, status);
  if (!args) return status;
  if (args->command.empty()) {
    std::cout << "Error: No command specified to run" << std::endl;
    return 1;
  }
  if (args->servers.size() != args->ports.size()) {
    std::cout << "Error: Number of --server and --port arguments must match" << std::endl;
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = with_server_on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  return run_with_servers(*args);
}

}  // namespace quorvanel
