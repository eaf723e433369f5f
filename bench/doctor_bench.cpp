// bench/doctor_bench.cpp: the dependency doctor's full check against its slowest item, and the
// event loop's latency while checks run behind the install routes.
//
// Fake tools on an injected PATH each take a chosen time (`docker info` the longest, 1.5 s by
// default), so the full check's wall time can be set beside its slowest item: the items run in
// parallel, so the wall time should be about the slowest item, not the sum. Then the whole
// application serves on a loopback port while three clients ask GET /api/system/install/plans
// (a forced full check each) in a loop and a prober asks GET /healthz every 10 ms; reported:
// the wall times of the checks (min, median, max), the sum of the item times, and /healthz
// p50, p99 and max. The goal: a full check within about its slowest item, /healthz p99 under
// 20 ms.
#include <sys/stat.h>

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

#include <nlohmann/json.hpp>

#include "backend/app/app_shell.h"
#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/http/app.h"
#include "backend/utils/curl_client.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using qvbench::Clock;
using qvbench::ms_since;
using qvbench::percentile;

namespace {

void tool(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  const double slowest_s = argc > 1 ? std::atof(argv[1]) : 1.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path root = fs::temp_directory_path() / ("doctor-bench-" + std::to_string(::getpid()));
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  ::setenv("HOME", (root / "home").c_str(), 1);
  fs::create_directories(root / "home");
  const std::string sleep = "/bin/sleep ";
  // id-ish: the item's tool and the time it takes.
  const std::vector<std::pair<std::string, double>> times = {
      {"git", 0.3}, {"node", 0.4}, {"claude", 0.5}, {"codex", 0.3}, {"gemini", 0.3}, {"npx", 0.6}, {"docker", slowest_s}};
  double sum = 0;
  for (const auto& [name, t] : times) sum += t;
  tool(bin / "git", sleep + "0.3\necho 'git version 2.39.5'\n");
  tool(bin / "node", sleep + "0.4\necho v22.11.0\n");
  tool(bin / "claude", sleep + "0.5\necho '2.1.60 (Claude Code)'\n");
  tool(bin / "codex", sleep + "0.3\necho 'codex-cli 0.46.0'\n");
  tool(bin / "gemini", sleep + "0.3\necho 0.9.0\n");
  tool(bin / "npx", sleep + "0.6\necho 'Version 1.49.0'\n");
  tool(bin / "docker", "case \"$1\" in info) " + sleep + std::to_string(slowest_s) +
                           "; echo 'Server Version: 27.3.1';; *) echo 'Docker version 27.3.1';; esac\n");
  runtime_diagnostics_service::set_tool_path_for_tests(bin.string());

  std::vector<double> direct;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    runtime_diagnostics_service::get_runtime_check(true);
    direct.push_back(ms_since(t0));
  }
  std::sort(direct.begin(), direct.end());
  std::printf("full check, direct (%d rounds): min %.0f ms, median %.0f ms, max %.0f ms; slowest tool run %.0f ms, sum of the tool runs %.0f ms\n",
              rounds, direct.front(), direct[direct.size() / 2], direct.back(), slowest_s * 1000, sum * 1000);

  auto app = app_shell::create_app();
  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const int port = server.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  qvbench::Prober prober(base + "/healthz", std::chrono::milliseconds(10));
  qvbench::RouteLoad plans = qvbench::load_route(base + "/api/system/install/plans", 3, rounds);
  prober.stop();
  server.stop();
  const std::vector<double>& health_ms = prober.ms();
  const int health_failures = prober.failures();
  std::vector<double> all = plans.ms;
  std::sort(all.begin(), all.end());
  std::printf("GET /api/system/install/plans, 3 clients x %d: min %.0f ms, median %.0f ms, max %.0f ms, failures %d\n", rounds,
              all.front(), all[all.size() / 2], all.back(), plans.failures);
  std::printf("/healthz during the checks (%zu probes): p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %d\n", health_ms.size(),
              percentile(health_ms, 0.5), percentile(health_ms, 0.99), percentile(health_ms, 1.0), health_failures);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
