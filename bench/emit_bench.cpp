// The development engine's emit path at load: events emitted on the event loop with 20
// listeners and agent.log on. Prints events/s of the emitting thread, its CPU time, the
// latency percentiles of one _emit call, the resident memory before and after, the log
// lines written and dropped.
//
//   emit_bench [events (default 1000000)]
#include <sys/resource.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"

using namespace quorvanel;
using nlohmann::ordered_json;

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::stol(argv[1]) : 1000000;
  std::filesystem::path project = std::filesystem::temp_directory_path() / ("emit_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(project);
  Orchestrator engine;
  engine.register_project(std::make_shared<ProjectState>("bench", project));
  std::atomic<long> delivered{0};
  std::vector<EventBus::ListenerRegistration> listeners;
  for (int i = 0; i < 20; ++i)
    listeners.push_back(engine.listener_context("bench", [&delivered](const ordered_json& e) {
      if (e.is_object()) delivered.fetch_add(1, std::memory_order_relaxed);
    }));
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(events));
  long rss_start = 0, rss_warm = 0, rss_end = 0;
  double cpu = 0, wall = 0;
  auto run = [&]() -> http::Task<void> {
    rss_start = rss_kib();
    auto started = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    for (long n = 0; n < events; ++n) {
      ordered_json event{{"type", "agent_text"},
                         {"data", {{"text", "a line of agent output, about as long as one usually is"},
                                   {"session", 3},
                                   {"n", n}}}};
      auto t0 = std::chrono::steady_clock::now();
      engine._emit("bench", event);
      auto t1 = std::chrono::steady_clock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (n == 100000) rss_warm = rss_kib();
      // Let the loop breathe now and then, as a real loop does between events.
      if (n % 4096 == 0) co_await http::sleep_for(std::chrono::milliseconds(0));
    }
    cpu = thread_cpu_seconds() - cpu_start;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  http::block_on(run());
  engine.flush_agent_log();
  rss_end = rss_kib();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  std::error_code ec;
  auto log_size = std::filesystem::file_size(project / ".kelvory" / "agent.log", ec);
  std::printf("events            %ld (20 listeners, agent.log on)\n", events);
  std::printf("wall              %.3f s  -> %.0f events/s\n", wall, events / wall);
  std::printf("emitting CPU      %.3f s  -> %.0f events per CPU-second\n", cpu, events / cpu);
  std::printf("_emit latency us  p50 %.2f  p99 %.2f  p99.9 %.2f  max %.1f\n", pct(0.5), pct(0.99), pct(0.999),
              latencies.back());
  std::printf("listener calls    %ld\n", delivered.load());
  std::printf("replay buffer     %zu events\n", engine.replay("bench").size());
  std::printf("agent.log         %llu bytes, %llu lines dropped\n", static_cast<unsigned long long>(log_size),
              static_cast<unsigned long long>(engine.dropped_log_lines()));
  std::printf("RSS KiB           start %ld  after 100k %ld  end %ld\n", rss_start, rss_warm, rss_end);
  std::filesystem::remove_all(project, ec);
  return 0;
}
