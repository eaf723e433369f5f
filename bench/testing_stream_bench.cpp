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
#include "backend/utils/loopback_socket.h"

using namespace quorvanel;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using ojson = nlohmann::ordered_json;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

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
  LoopbackSocket socket(0);
  if (!socket.ok()) return 1;
  http::ServeOptions options;
  options.listen_fd = socket.release();
  std::promise<int> listening;
  options.on_listening = [&](int port) { listening.set_value(port); };
  std::thread server([&] { http::serve(*app, options); });
  const int port = listening.get_future().get();

  // Settle, then the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = rss_kib();
  std::atomic<long> rss_peak{rss_before};
  std::atomic<bool> done{false};
  std::vector<double> health_ms;
  int health_failures = 0;
  std::thread prober([&] {
    CurlClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = client.perform({.url = url, .proxy = "", .total_timeout = std::chrono::seconds(10)});
      auto t1 = std::chrono::steady_clock::now();
      if (!r.ok() || r.status != 200) ++health_failures;
      health_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      long now = rss_kib();
      if (now > rss_peak) rss_peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
  done = true;
  prober.join();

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
              health_ms.empty() ? 0.0 : *std::max_element(health_ms.begin(), health_ms.end()));
  std::printf("wall time: %.2f s\n", wall);

  http::request_stop();
  server.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  const bool ok = completed.is_object() && (rss_peak - rss_before) < 64 * 1024 && percentile(health_ms, 0.99) < 50.0 &&
                  stored_bytes < 600 * 1024;
  std::printf("%s\n", ok ? "within the goals" : "OUTSIDE THE GOALS");
  return ok ? 0 : 1;
}
