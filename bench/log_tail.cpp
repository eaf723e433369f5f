// bench/log_tail.cpp: the global log tails against a 1 GB app.log, and the event loop's latency
// while they are read.
//
// app.log is made of a sparse hole of about 1 GB followed by 4 MiB of real log lines, in the
// desktop log folder of a temporary HOME. Reported: the bytes one 500-line tail reads (the
// process's rchar of /proc/self/io around the call), its time over many rounds (p50, p99,
// max), then the whole application serving on a loopback port while three clients ask
// GET /api/logs/global?lines=500 in a loop and a prober asks GET /healthz every 10 ms.
// Goals: at most 150,000 bytes read, a tail under 10 ms, /healthz p99 under 20 ms.
//
//   bench/log_tail.sh [rounds (200)] [requests per client (1000)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/system/log_service.h"
#include "backend/utils/curl_client.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using qvbench::Clock;
using qvbench::ms_since;
using qvbench::percentile;

namespace {

// Bytes this process has read through read(2) and pread(2) so far.
long long read_chars() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
  const fs::path root = fs::temp_directory_path() / ("log-tail-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("KELVORY_DESKTOP_LOG_DIR", (root / "logs").c_str(), 1);
  fs::create_directories(root / "logs");
  const fs::path app_log = root / "logs" / "app.log";
  constexpr uintmax_t kGiB = 1ull << 30;
  constexpr size_t kTailBytes = 4u << 20;
  {
    std::ofstream(app_log).close();
    fs::resize_file(app_log, kGiB - kTailBytes);
    std::ofstream out(app_log, std::ios::app | std::ios::binary);
    std::string line;
    for (size_t written = 0, n = 0; written < kTailBytes; written += line.size(), ++n) {
      line = "2026-01-02 03:04:05 [INFO] bench [p/a/s/t/w/k/m/src]: line " + std::to_string(n) +
             " of the generated tail, padded to a usual length for a log line of the backend\n";
      out << line;
    }
  }
  std::printf("app.log: %.2f GiB (sparse, real lines in its last 4 MiB)\n",
              static_cast<double>(fs::file_size(app_log)) / static_cast<double>(kGiB));

  // What reading the counter costs itself, taken off the tail's count.
  const long long probe_before = read_chars();
  const long long probe_cost = read_chars() - probe_before;
  const long long before = read_chars();
  const std::string tail = log_service::tail_text(app_log, 500);
  const long long read_bytes = read_chars() - before - probe_cost;
  size_t lines = 0;
  for (char c : tail) lines += c == '\n';
  std::printf("one 500-line tail: %lld bytes read (limit 150000), %zu lines, %zu bytes returned\n", read_bytes, lines,
              tail.size());

  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    (void)log_service::tail_text(app_log, 500);
    times.push_back(ms_since(t0));
  }
  std::printf("tail_text(app.log, 500), %d rounds: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", rounds,
              percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0));

  // No log outputs: the server would otherwise append to the app.log being read.
  auto app = app_shell::create_app({.setup_logging = false});
  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const std::string base = server.base();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The machine's own noise first: /healthz alone for two seconds.
  std::vector<double> idle_ms;
  {
    qvbench::Prober idle(base + "/healthz", std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle.stop();
    idle_ms = idle.ms();
  }
  std::printf("/healthz alone (%zu probes): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", idle_ms.size(),
              percentile(idle_ms, 0.5), percentile(idle_ms, 0.99), percentile(idle_ms, 1.0));
  qvbench::Prober prober(base + "/healthz", std::chrono::milliseconds(10));
  const qvbench::RouteLoad load = qvbench::load_route(base + "/api/logs/global?lines=500", 3, requests);
  prober.stop();
  server.stop();
  const std::vector<double>& all = load.ms;
  std::printf("GET /api/logs/global?lines=500, 3 clients x %d: p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %d\n",
              requests, percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0), load.failures);
  std::printf("/healthz meanwhile (%zu probes): p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %d\n", prober.ms().size(),
              percentile(prober.ms(), 0.5), percentile(prober.ms(), 0.99), percentile(prober.ms(), 1.0),
              prober.failures());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
