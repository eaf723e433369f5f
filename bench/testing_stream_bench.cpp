// bench/testing_stream_bench.cpp: the testing socket streaming a very long test run.
//
// Runs the whole application (app_shell::create_app) on a loopback port with one project whose
// test tool is a fake `python` that prints `lines` pytest lines of about 100 bytes (20 MB for
// 200,000), starts a run over /ws/testing/p0 and reads every message until test_completed,
// while another thread asks GET /healthz every 10 ms. Reported: the lines received, the lines
// the bounded queue dropped, the growth of the process's resident memory over the run (peak
// VmRSS sampled every 10 ms minus the value before), the /healthz latency (p50, p99, max), the
// stored run's size in test-runs.json, its counts, and the wall time. The goal: RSS growth under
// 64 MiB, /healthz p99 under 50 ms, the stored run under 600 KiB.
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
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using ojson = nlohmann::ordered_json;

using qvbench::max_of;
using qvbench::percentile;
using qvbench::rss_kib;

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  char home_template[] = "/tmp/qv_testing_stream_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path bin = home / "bin", project = home / "project";
  fs::create_directories(bin);
  fs::create_directories(project);
  {
    std::ofstream fake(bin / "python");
    fake << "#!/bin/sh\nseq " << lines
         << " | awk '{ printf \"tests/test_module.py::test_case_%07d PASSED  [ 50%%] padding padding padding padding "
            "padding\\n\", $1 }'\necho \"" << lines << " passed, 0 failed in 12.34s\"\n";
  }
  fs::permissions(bin / "python", fs::perms::owner_all);
  std::ofstream(project / "pyproject.toml") << "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  auto app = app_shell::create_app();
  project_data::save_projects(ojson{{"p0", {{"name", "bench"}, {"path", project.string()}}}});
  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const int port = server.port();

  // Settle, then the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = rss_kib();
  std::atomic<long> rss_peak{rss_before};
  qvbench::Prober prober(server.base() + "/healthz", std::chrono::milliseconds(10), [&](qvbench::Clock::time_point) {
    long now = rss_kib();
    if (now > rss_peak) rss_peak = now;
  });

  size_t received = 0, dropped = 0;
  ojson completed;
  auto start = std::chrono::steady_clock::now();
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.read_message_max(64u << 20);
    ws.handshake("127.0.0.1", "/ws/testing/p0");
    ws.write(boost::asio::buffer(std::string(R"({"action": "run_tests"})")));
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      ojson m = ojson::parse(beast::buffers_to_string(buffer.data()));
      if (m["type"] == "test_log") {
        if (m["data"].contains("dropped")) dropped += m["data"]["dropped"].get<size_t>();
        else ++received;
      } else if (m["type"] == "test_completed") {
        completed = std::move(m["data"]);
        break;
      } else if (m["type"] == "error") {
        std::fprintf(stderr, "error: %s\n", m.dump().c_str());
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "socket: %s\n", e.what());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  prober.stop();
  const std::vector<double>& health_ms = prober.ms();
  const int health_failures = prober.failures();

  size_t stored_bytes = 0;
  std::ifstream store(project / ".kelvory/testing/test-runs.json");
  ojson runs = ojson::parse(store, nullptr, false);
  if (runs.is_object() && !runs["runs"].empty()) stored_bytes = runs["runs"][0].dump(2).size();
  const size_t file_bytes = fs::exists(project / ".kelvory/testing/test-runs.json")
                                ? fs::file_size(project / ".kelvory/testing/test-runs.json")
                                : 0;

  std::printf("lines written: %d, received: %zu, dropped by the queue: %zu\n", lines, received, dropped);
  if (completed.is_object())
    std::printf("stored run: passed %lld failed %lld total %lld, %zu test entries kept (%lld omitted), output %zu bytes\n",
                completed["summary"]["passed"].get<long long>(), completed["summary"]["failed"].get<long long>(),
                completed["summary"]["total"].get<long long>(), completed["tests"].size(),
                completed.value("tests_omitted", 0LL), completed["output"].get<std::string>().size());
  std::printf("stored run size: %.1f KiB (test-runs.json %.1f KiB)\n", stored_bytes / 1024.0, file_bytes / 1024.0);
  std::printf("RSS growth: %.1f MiB (before %.1f MiB, peak %.1f MiB)\n", (rss_peak - rss_before) / 1024.0,
              rss_before / 1024.0, rss_peak / 1024.0);
  std::printf("/healthz: %zu probes, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", health_ms.size(),
              health_failures, percentile(health_ms, 0.5), percentile(health_ms, 0.99),
              max_of(health_ms));
  std::printf("wall time: %.2f s\n", wall);

  server.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  const bool ok = completed.is_object() && (rss_peak - rss_before) < 64 * 1024 && percentile(health_ms, 0.99) < 50.0 &&
                  stored_bytes < 600 * 1024;
  std::printf("%s\n", ok ? "within the goals" : "OUTSIDE THE GOALS");
  return ok ? 0 : 1;
}
