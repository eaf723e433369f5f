// bench/chat_stream_bench.cpp: chat sockets streaming at load.
//
// `chat_stream_bench serve <fake claude> <projects>` runs the whole application
// (app_shell::create_app) on a loopback port with one project per socket and the fake agent
// tool as `claude`, prints "port N" and serves until its standard input closes.
// `chat_stream_bench drive <port> <server pid> <sockets> <lines> <interval ms>` opens one chat
// socket per project (/ws/assistant/pN), sends one message on each at once, and reads every
// message until the turn's agent_end. The fake writes `lines` text lines, one every
// `interval` ms, each stamped with CLOCK_MONOTONIC at the moment it is written; the driver
// takes the time of receipt of each agent_text. Reported: the events received against those
// written, the latency from the agent's write to the client's receipt (p50, p99, max), and
// the server's CPU (user + system over the run, as a share of one core) and peak memory
// (VmHWM). The agent tools are child processes of the server: neither figure counts them.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/app.h"
#include "backend/app/app_shell.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/loopback_socket.h"

using namespace quorvanel;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using ojson = nlohmann::ordered_json;

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int serve(const std::string& fake, int projects, int lines, int interval_ms) {
  char home_template[] = "/tmp/qv_chat_stream_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CLAUDE_CLI_PATH", fake.c_str(), 1);
  ojson text_line{{"type", "assistant"},
                  {"message", {{"role", "assistant"}, {"content", ojson::array({{{"type", "text"}, {"text", "t={{now_ns}};"}}})}}}};
  ojson result{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 5},
               {"duration_api_ms", 4}, {"num_turns", 1}, {"result", "done"}, {"session_id", "sess-bench"},
               {"total_cost_usd", 0.001}};
  ojson steps = ojson::array({{{"repeat", lines},
                               {"steps", ojson::array({{{"out", text_line}, {"stamp", true}}, {{"sleep_ms", interval_ms}}})}},
                              {{"out", result}}});
  const fs::path scenario = home / "scenario.json";
  {
    std::ofstream out(scenario);
    out << ojson{{"turns", ojson::array({steps, steps})}}.dump();
  }
  ::setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
  ::setenv("FAKE_AGENT_START_MS", "0", 1);  // the fake tool starts at once: the backend is measured
  auto app = app_shell::create_app();
  ojson registry = ojson::object();
  for (int p = 0; p < projects; ++p) {
    fs::path dir = home / "projects" / ("p" + std::to_string(p));
    fs::create_directories(dir);
    registry["p" + std::to_string(p)] = {{"name", "P" + std::to_string(p)}, {"path", dir.string()}};
  }
  project_data::save_projects(registry);
  LoopbackSocket socket(0);
  if (!socket.ok()) {
    std::perror("bind");
    return 1;
  }
  http::ServeOptions options;
  options.listen_fd = socket.release();
  std::promise<int> listening;
  options.on_listening = [&](int port) { listening.set_value(port); };
  std::thread server([&] { http::serve(*app, options); });
  std::printf("port %d\n", listening.get_future().get());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  http::request_stop();
  server.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

// user + system ticks of a process.
long process_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  // Fields after the name: state is [0]; utime [11], stime [12].
  return std::stol(fields.at(11)) + std::stol(fields.at(12));
}

long status_kib(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

struct SocketResult {
  std::vector<int64_t> latencies_ns;
  long events = 0;
  bool ended = false;
  bool answered = false;
  std::string error;
};

void drive_one(int port, int project, SocketResult& out, std::atomic<int>& ready, int sockets) {
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.read_message_max(64u << 20);
    ws.handshake("127.0.0.1", "/ws/assistant/p" + std::to_string(project));
    beast::flat_buffer buffer;
    std::string window;
    while (window.empty()) {
      buffer.clear();
      ws.read(buffer);
      ojson m = ojson::parse(beast::buffers_to_string(buffer.data()));
      if (m["type"] == "window_switched") window = m["data"]["window_id"];
    }
    ready.fetch_add(1);
    while (ready.load() < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ws.text(true);
    ws.write(boost::asio::buffer(ojson{{"message", "go"}, {"window_id", window}, {"budget_confirmed", true}}.dump()));
    while (true) {
      buffer.clear();
      ws.read(buffer);
      int64_t now = monotonic_ns();
      std::string text = beast::buffers_to_string(buffer.data());
      if (text.find("\"agent_text\"") != std::string::npos) {
        ojson m = ojson::parse(text);
        std::string t = m["data"].value("text", "");
        auto at = t.find("t=");
        if (at != std::string::npos) {
          ++out.events;
          out.latencies_ns.push_back(now - std::stoll(t.substr(at + 2)));
        }
        continue;
      }
      ojson m = ojson::parse(text);
      if (m["type"] == "assistant_message") out.answered = true;
      if (m["type"] == "agent_end") {
        out.ended = true;
        break;
      }
    }
    ws.close(websocket::close_code::normal);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

int drive(int port, int server_pid, int sockets, int lines) {
  std::vector<SocketResult> results(static_cast<size_t>(sockets));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  long ticks_before = process_ticks(server_pid);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < sockets; ++i)
    threads.emplace_back(drive_one, port, i, std::ref(results[static_cast<size_t>(i)]), std::ref(ready), sockets);
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long ticks = process_ticks(server_pid) - ticks_before;
  double cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<int64_t> all;
  long events = 0;
  int ended = 0, answered = 0;
  for (const auto& r : results) {
    if (!r.error.empty()) std::fprintf(stderr, "socket error: %s\n", r.error.c_str());
    all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    events += r.events;
    ended += r.ended;
    answered += r.answered;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    return static_cast<double>(all[i]) / 1e6;
  };
  long expected = static_cast<long>(sockets) * lines;
  std::printf("sockets %d, turns ended %d, answers stored and sent %d\n", sockets, ended, answered);
  std::printf("agent_text events received %ld of %ld written (%s)\n", events, expected,
              events == expected ? "all" : "MISSING");
  std::printf("latency agent write -> client receipt: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(0.5), pct(0.99),
              all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6);
  std::printf("server CPU %.2f s over %.2f s wall = %.1f%% of one core; peak memory %.1f MB (VmHWM), now %.1f MB\n",
              cpu, wall, 100.0 * cpu / wall, status_kib(server_pid, "VmHWM:") / 1024.0,
              status_kib(server_pid, "VmRSS:") / 1024.0);
  bool ok = events == expected && ended == sockets && pct(0.99) < 5.0 && cpu / wall < 1.0 &&
            status_kib(server_pid, "VmHWM:") < 80 * 1024;
  std::printf("goal (all events, p99 < 5 ms, < 1 core, < 80 MB): %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve")
    return serve(fs::absolute(argv[2]).string(), argc > 3 ? std::atoi(argv[3]) : 20, argc > 4 ? std::atoi(argv[4]) : 2000,
                 argc > 5 ? std::atoi(argv[5]) : 5);
  if (argc >= 4 && std::string(argv[1]) == "drive")
    return drive(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 20,
                 argc > 5 ? std::atoi(argv[5]) : 2000);
  std::fprintf(stderr,
               "usage: chat_stream_bench serve <fake claude> [projects] [lines] [interval ms]\n"
               "       chat_stream_bench drive <port> <server pid> [sockets] [lines]\n");
  return 1;
}
