// bench/window_sessions_bench.cpp: chat window runners at load inside a real server process.
//
// The whole application (app_shell::create_app) serves on a loopback port of this process
// while driver threads activate `projects` x `windows` chat windows (module "qa", so the
// three-runner limit per project evicts runners all along) through the process-wide window
// manager, each sending one message and waiting for its turn to complete, `rounds` times
// over. The agent tool is the fake (tests/fixtures/fake_agent) as `claude`. Meanwhile a
// prober asks two other routes every 5 ms, each on a new connection: GET /healthz (answered
// on the loop) and GET /api/projects/p0/context-history (on the pool; it reads the window
// lists and looks the live runners up). Reported: the server's own peak memory (VmHWM of this
// process; the agent tools are child processes of their own), and the latency of each probe
// route (max and p99).
//
// Usage: window_sessions_bench <fake claude> [rounds=3] [projects=10] [windows=5] [drivers=8]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/app.h"
#include "backend/app/app_shell.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// One GET on a new connection; the status code, or -1.
int http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string response;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (response.size() < 12) return -1;
  return std::atoi(response.c_str() + 9);
}

struct Latencies {
  std::vector<double> ms;
  int failures = 0;
  void report(const char* name) {
    std::sort(ms.begin(), ms.end());
    double max = ms.empty() ? 0 : ms.back();
    double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
    double p50 = ms.empty() ? 0 : ms[ms.size() / 2];
    std::printf("%-40s requests %zu  failures %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", name, ms.size(),
                failures, p50, p99, max);
  }
};

// Counts the finished turns of each window.
struct TurnCounter {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> done;
  void complete(const std::string& window) {
    std::lock_guard lock(mu);
    ++done[window];
    cv.notify_all();
  }
  bool wait(const std::string& window, int count, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done[window] >= count; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fake claude> [rounds] [projects] [windows] [drivers]\n", argv[0]);
    return 2;
  }
  const std::string fake = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int projects = argc > 3 ? std::atoi(argv[3]) : 10;
  const int windows = argc > 4 ? std::atoi(argv[4]) : 5;
  const int drivers = argc > 5 ? std::atoi(argv[5]) : 8;

  char home_template[] = "/tmp/qv_window_bench_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CLAUDE_CLI_PATH", fake.c_str(), 1);
  ojson turns = ojson::array();
  for (int i = 0; i < 8; ++i) {
    ojson text_block{{"type", "text"}, {"text", "好的"}};
    ojson assistant{{"type", "assistant"},
                    {"message", ojson{{"role", "assistant"}, {"content", ojson::array({text_block})}}}};
    ojson result{{"type", "result"},      {"subtype", "success"}, {"is_error", false},
                 {"duration_ms", 5},      {"duration_api_ms", 4}, {"num_turns", 1},
                 {"result", "好的"},      {"session_id", "sess-bench"}, {"total_cost_usd", 0.001}};
    turns.push_back(ojson::array({ojson{{"out", assistant}}, ojson{{"out", result}}}));
  }
  const fs::path scenario = home / "scenario.json";
  {
    std::ofstream out(scenario);
    out << ojson{{"turns", turns}}.dump();
  }
  ::setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
  ::setenv("FAKE_AGENT_START_MS", "0", 1);  // the fake tool starts at once: the backend is measured

  auto app = app_shell::create_app();

  ojson registry = ojson::object();
  std::vector<fs::path> project_dirs;
  for (int p = 0; p < projects; ++p) {
    project_dirs.push_back(home / "projects" / ("p" + std::to_string(p)));
    fs::create_directories(project_dirs.back());
    registry["p" + std::to_string(p)] = {{"name", "P" + std::to_string(p)}, {"path", project_dirs.back().string()}};
  }
  project_data::save_projects(registry);
  auto& wm = window_manager();
  std::vector<std::pair<int, std::string>> all;  // (project, window id)
  for (int p = 0; p < projects; ++p)
    for (int w = 0; w < windows; ++w)
      all.emplace_back(p, wm.store().create_window(project_dirs[p], "qa", "bench")["id"].get<std::string>());

  qvbench::BenchServer server(*app);
  if (!server.ok()) {
    std::perror("bind");
    return 1;
  }
  const int port = server.port();
  std::printf("server on port %d; %d projects x %d windows, %d rounds, %d drivers\n", port, projects, windows,
              rounds, drivers);
  const long rss_before = status_kib("VmRSS:");

  std::atomic<bool> done{false};
  Latencies health, history;
  long rss_max_sampled = 0;
  std::thread prober([&] {
    while (!done) {
      for (auto [target, sink] : {std::pair{"/healthz", &health},
                                  std::pair{"/api/projects/p0/context-history?module=qa", &history}}) {
        auto t0 = Clock::now();
        int status = http_get(port, target);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (status != 200) ++sink->failures;
        sink->ms.push_back(ms);
      }
      rss_max_sampled = std::max(rss_max_sampled, status_kib("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  TurnCounter turns_done;
  std::atomic<int> failures{0};
  const auto started = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    std::mutex queue_mu;
    std::deque<std::pair<int, std::string>> queue(all.begin(), all.end());
    std::vector<std::thread> pool;
    for (int d = 0; d < drivers; ++d)
      pool.emplace_back([&] {
        for (;;) {
          std::pair<int, std::string> job;
          {
            std::lock_guard lock(queue_mu);
            if (queue.empty()) return;
            job = queue.front();
            queue.pop_front();
          }
          const auto& [p, window] = job;
          WindowActivation a{.project_dir = project_dirs[p],
                             .project_id = "p" + std::to_string(p),
                             .module = "qa",
                             .window_id = window,
                             .system_prompt = "你是助手。",
                             .on_event = [&turns_done, window](const RunnerEvent& e) {
                               if (e.type == "turn_complete") turns_done.complete(window);
                             }};
          try {
            wm.sessions().send_message_nowait({.activation = a, .message = "第 " + std::to_string(round) + " 轮"});
            if (!turns_done.wait(window, round, std::chrono::seconds(60))) {
              ++failures;
              std::fprintf(stderr, "turn of %s did not complete\n", window.c_str());
            }
          } catch (const std::exception& e) {
            ++failures;
            std::fprintf(stderr, "send to %s failed: %s\n", window.c_str(), e.what());
          }
        }
      });
    for (auto& t : pool) t.join();
    std::printf("round %d done after %.1f s, %zu runners registered\n", round,
                std::chrono::duration<double>(Clock::now() - started).count(), wm.runners().iter_active_runners().size());
  }
  wm.runners().shutdown();
  done = true;
  prober.join();
  server.stop();

  std::printf("turns: %d sent, %d failed\n", rounds * static_cast<int>(all.size()), failures.load());
  std::printf("memory: VmRSS before %.1f MB, sampled max %.1f MB, peak (VmHWM) %.1f MB\n", rss_before / 1024.0,
              rss_max_sampled / 1024.0, status_kib("VmHWM:") / 1024.0);
  health.report("GET /healthz");
  history.report("GET /api/projects/p0/context-history");
  std::error_code ec;
  fs::remove_all(home, ec);
  return failures.load() == 0 ? 0 : 1;
}
