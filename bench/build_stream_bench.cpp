// bench/build_stream_bench.cpp: one build route run whose build command prints a very long log.
//
// Runs the whole application (app_shell::create_app) on a loopback port with one project whose
// build command (embedded-gcc, a fake cross GCC on the PATH) prints `lines` lines of about 100
// bytes (200 MB for 2,000,000) and then writes the ELF, posts /api/build/run and waits for its
// answer, while another thread asks GET /healthz every 10 ms. Reported: the build's status, the
// lines in the persisted log, the growth of the process's resident memory over the run (peak
// VmRSS sampled every 10 ms minus the value before), the /healthz latency (p50, p99, max) and
// the wall time. The goal: RSS growth under 20 MiB, /healthz p99 under 20 ms.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/utils/curl_client.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

using qvbench::max_of;
using qvbench::percentile;
using qvbench::rss_kib;

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 2000000;
  char home_template[] = "/tmp/qv_build_stream_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path bin = home / "bin", project = home / "project";
  fs::create_directories(bin);
  fs::create_directories(project);
  std::ofstream(bin / "arm-none-eabi-gcc") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "arm-none-eabi-gcc", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  auto app = app_shell::create_app();
  project_data::save_projects(ojson{{"p0", {{"name", "bench"}, {"path", project.string()}}}});
  const std::string build_cmd =
      "seq " + std::to_string(lines) +
      " | awk '{ printf \"[%7d/%d] CC src/module_%05d.c -> build/obj/module_%05d.o -Os -mcpu=cortex-m4\\n\", $1, " +
      std::to_string(lines) + ", $1 % 99999, $1 % 99999 }' && mkdir -p build && printf elf > build/firmware.elf";

  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const int port = server.port();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = rss_kib();
  std::atomic<long> rss_peak{rss_before};
  qvbench::Prober prober(server.base() + "/healthz", std::chrono::milliseconds(10), [&](qvbench::Clock::time_point) {
    long now = rss_kib();
    if (now > rss_peak) rss_peak = now;
  });
  const auto start = std::chrono::steady_clock::now();
  CurlClient client;
  const ojson body = {{"kind", "embedded-gcc"}, {"source_path", project.string()}, {"config", {{"build_cmd", build_cmd}}}};
  auto r = client.perform({.method = "POST",
                           .url = "http://127.0.0.1:" + std::to_string(port) + "/api/build/run",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body.dump(),
                           .proxy = "",
                           .total_timeout = std::chrono::seconds(1800)});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  prober.stop();
  const std::vector<double>& health_ms = prober.ms();
  const int health_failures = prober.failures();
  std::string status = "(no answer)";
  if (r.ok() && r.status == 200) status = ojson::parse(r.body).value("status", "?");
  long log_lines = 0;
  {
    std::ifstream log(project / "build" / "firmware.build.log");
    std::string line;
    while (std::getline(log, line)) ++log_lines;
  }
  std::printf("build: HTTP %ld, status %s; log lines %ld (of %ld printed, plus the command line)\n", r.status,
              status.c_str(), log_lines, lines);
  std::printf("RSS growth: %.1f MiB (before %.1f MiB, peak %.1f MiB)\n", (rss_peak - rss_before) / 1024.0,
              rss_before / 1024.0, rss_peak / 1024.0);
  std::printf("/healthz: %zu probes, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", health_ms.size(),
              health_failures, percentile(health_ms, 0.5), percentile(health_ms, 0.99),
              max_of(health_ms));
  std::printf("wall time: %.2f s\n", wall);
  server.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  const bool ok = status == "success" && log_lines == lines + 1 && (rss_peak - rss_before) < 20 * 1024 &&
                  percentile(health_ms, 0.99) < 20.0;
  std::printf("%s\n", ok ? "within the goals" : "OUTSIDE THE GOALS");
  return ok ? 0 : 1;
}
