// The development engine's emit path at load: events emitted on the event loop with 20
// listeners and agent.log on. Prints events/s of the emitting thread, its CPU time, the
// latency percentiles of one _emit call (every 8th timed) in wall and in thread CPU time
// (fixed histograms of 0.1 us buckets, so the bench itself holds no memory per event), the
// resident memory at the start, after 100,000 and 500,000 events and at the end, and its
// peak, the log lines written and dropped.
//
//   emit_bench [events (default 1000000)] [bytes of the agent.log queue (default: the engine's)]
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

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}
long rss_kib() { return status_kib("VmRSS"); }

// Latencies in buckets of 0.1 us up to 1 ms, the rest in the last one (and the maximum kept).
struct Histogram {
  static constexpr size_t kBuckets = 10000;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets + 1, 0);
  uint64_t total = 0;
  double max = 0;
  void add(double us) {
    size_t i = std::min(kBuckets, static_cast<size_t>(us * 10));
    ++counts[i];
    ++total;
    max = std::max(max, us);
  }
  double percentile(double p) const {
    uint64_t want = static_cast<uint64_t>(p * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      seen += counts[i];
      if (seen > want) return (static_cast<double>(i) + 1) / 10;
    }
    return max;
  }
};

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
  OrchestratorOptions options;
  if (argc > 2) options.bus.log_queue_bytes = std::stoul(argv[2]);
  const size_t queue_bytes = options.bus.log_queue_bytes;
  Orchestrator engine(std::move(options));
  engine.register_project(std::make_shared<ProjectState>("bench", project));
  std::atomic<long> delivered{0};
  std::vector<EventBus::ListenerRegistration> listeners;
  for (int i = 0; i < 20; ++i)
    listeners.push_back(engine.listener_context("bench", [&delivered](const ordered_json& e) {
      if (e.is_object()) delivered.fetch_add(1, std::memory_order_relaxed);
    }));
  Histogram latencies;
  // The thread CPU time of each call: what the call itself costs, without the time another
  // process held the core (a busy machine shows in the wall latency only).
  Histogram cpu_latencies;
  long rss_start = 0, rss_warm = 0, rss_half = 0, rss_end = 0;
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
      // Every 8th call is timed: the clock reads (system calls on some virtual machines) would
      // otherwise weigh on the throughput measured.
      if (n % 8 != 0) {
        engine._emit("bench", event);
      } else {
        double c0 = thread_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        engine._emit("bench", event);
        auto t1 = std::chrono::steady_clock::now();
        double c1 = thread_cpu_seconds();
        latencies.add(std::chrono::duration<double, std::micro>(t1 - t0).count());
        cpu_latencies.add((c1 - c0) * 1e6);
      }
      if (n == 100000) rss_warm = rss_kib();
      if (n == 500000) rss_half = rss_kib();
      // Let the loop breathe now and then, as a real loop does between events.
      if (n % 4096 == 0) co_await http::sleep_for(std::chrono::milliseconds(0));
    }
    cpu = thread_cpu_seconds() - cpu_start;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  http::block_on(run());
  engine.flush_agent_log();
  rss_end = rss_kib();
  auto pct = [&](double p) { return latencies.percentile(p); };
  std::error_code ec;
  auto log_size = std::filesystem::file_size(project / ".kelvory" / "agent.log", ec);
  std::printf("events            %ld (20 listeners, agent.log on, its queue %zu bytes)\n", events, queue_bytes);
  std::printf("wall              %.3f s  -> %.0f events/s\n", wall, events / wall);
  std::printf("emitting CPU      %.3f s  -> %.0f events per CPU-second\n", cpu, events / cpu);
  std::printf("_emit latency us  p50 %.2f  p99 %.2f  p99.9 %.2f  max %.1f\n", pct(0.5), pct(0.99), pct(0.999),
              latencies.max);
  std::printf("_emit CPU us      p50 %.2f  p99 %.2f  p99.9 %.2f  max %.1f\n", cpu_latencies.percentile(0.5),
              cpu_latencies.percentile(0.99), cpu_latencies.percentile(0.999), cpu_latencies.max);
  std::printf("listener calls    %ld\n", delivered.load());
  std::printf("replay buffer     %zu events\n", engine.replay("bench").size());
  std::printf("agent.log         %llu bytes (trimmed as it grows), %llu lines written, %llu dropped\n",
              static_cast<unsigned long long>(log_size), static_cast<unsigned long long>(engine.written_log_lines()),
              static_cast<unsigned long long>(engine.dropped_log_lines()));
  std::printf("RSS KiB           start %ld  after 100k %ld  after 500k %ld  end %ld  peak %ld\n", rss_start, rss_warm,
              rss_half, rss_end, status_kib("VmHWM"));
  std::filesystem::remove_all(project, ec);
  return 0;
}
