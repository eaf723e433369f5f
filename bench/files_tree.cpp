// bench/files_tree.cpp: the file browser's tree of a project of 5,000 entries.
//
// Runs the whole application (app_shell::create_app) on a loopback port with one project of
// `folders` folders holding `files` files each (5,000 entries by default: 50 folders of 99
// files), asks GET /api/projects/p0/files/tree `rounds` times while another thread asks
// GET /healthz every 10 ms, and reports the tree's times (p50, max) and the /healthz latency
// (p50, p99, max), which shows how long the event loop waits while the trees are built.
// The goal: the tree under 100 ms (p50) and /healthz p99 under 20 ms meanwhile.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/curl_client.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

using qvbench::max_of;
using qvbench::ms_since;
using qvbench::percentile;

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 50;
  const int files = argc > 2 ? std::atoi(argv[2]) : 99;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
  char home_template[] = "/tmp/qv_files_tree_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KELVORY_ROOT", (home / "install").c_str(), 1);
  const fs::path project = home / "project";
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = project / ("module_" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) std::ofstream(dir / ("source_file_" + std::to_string(f) + ".py")) << "x = 1\n";
  }

  auto app = app_shell::create_app();
  project_data::save_projects(ojson{{"p0", {{"name", "bench"}, {"path", project.string()}}}});
  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const std::string base = server.base();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  qvbench::Prober prober(base + "/healthz", std::chrono::milliseconds(10));
  CurlClient client;
  std::vector<double> tree_ms;
  bool tree_ok = true;
  long total = 0;
  size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = qvbench::Clock::now();
    auto r = client.perform({.url = base + "/api/projects/p0/files/tree", .proxy = "",
                             .total_timeout = std::chrono::seconds(60)});
    tree_ms.push_back(ms_since(t0));
    if (!r.ok() || r.status != 200) {
      tree_ok = false;
      continue;
    }
    total = ojson::parse(r.body).value("total", 0L);
    bytes = r.body.size();
  }
  prober.stop();
  const std::vector<double>& health_ms = prober.ms();
  std::printf("tree of %d folders x %d files: total %ld entries, %zu bytes; x%d: p50 %.1f ms, max %.1f ms (%s)\n",
              folders, files, total, bytes, rounds, percentile(tree_ms, 0.5), max_of(tree_ms),
              tree_ok ? "ok" : "FAILED");
  std::printf("/healthz meanwhile: %zu probes, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", health_ms.size(),
              prober.failures(), percentile(health_ms, 0.5), percentile(health_ms, 0.99), max_of(health_ms));

  server.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  const bool ok = tree_ok && percentile(tree_ms, 0.5) < 100.0 && percentile(health_ms, 0.99) < 20.0 &&
                  prober.failures() == 0;
  std::printf("%s\n", ok ? "within the goals" : "OUTSIDE THE GOALS");
  return ok ? 0 : 1;
}
