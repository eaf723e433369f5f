// bench/bench_support.h: what the benchmarks share: times and percentiles, the process's
// resident size, the app served on a loopback port of its own, and a client that asks one
// route at a steady pace while the benchmark loads the server.
//
//   qvbench::BenchServer server(*app);                  // listening when this returns
//   qvbench::Prober health(server.base() + "/healthz", std::chrono::milliseconds(10));
//   ... the load ...
//   health.stop();
//   std::printf("p99 %.2f ms\n", qvbench::percentile(health.ms(), 0.99));
//   server.stop();
#pragma once

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/app.h"
#include "backend/http/serve.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/loopback_socket.h"

namespace qvbench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The value below which the share `p` of the samples lie (the nearest rank; 0 for none).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double max_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// VmRSS of this process in KiB (0 when it cannot be read).
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A fresh HOME (/tmp/qv_<name>_XXXXXX) as the backend sees it for a benchmark: KELVORY_ROOT
// holding the prompts of resources/ (run from the repository's top folder) and the fake agent
// tool `fake` as `claude` answering `scenario`. Empty (reported, nothing left behind) when the
// prompts cannot be copied.
inline std::filesystem::path fake_agent_home(const std::string& name, const std::string& fake,
                                             const nlohmann::ordered_json& scenario) {
  namespace fs = std::filesystem;
  std::string pattern = "/tmp/qv_" + name + "_XXXXXX";
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KELVORY_ROOT", (home / "install").c_str(), 1);
  std::error_code copy_error;
  fs::create_directories(home / "install");
  fs::copy("resources/prompts", home / "install" / "prompts", fs::copy_options::recursive, copy_error);
  if (copy_error) {
    std::fprintf(stderr, "resources/prompts: %s (run from the repository's top folder)\n", copy_error.message().c_str());
    fs::remove_all(home, copy_error);
    return {};
  }
  ::setenv("CLAUDE_CLI_PATH", fake.c_str(), 1);
  ::unsetenv("FAKE_AGENT_RECORD");
  std::ofstream(home / "scenario.json") << scenario.dump();
  ::setenv("FAKE_AGENT_SCENARIO", (home / "scenario.json").c_str(), 1);
  return home;
}

// The app served on 127.0.0.1 on a port of its own, on a thread; stop() (or the destructor)
// asks the server to stop and waits for it.
class BenchServer {
 public:
  explicit BenchServer(quorvanel::http::App& app) {
    quorvanel::LoopbackSocket socket(0);
    if (!socket.ok()) return;
    quorvanel::http::ServeOptions options;
    options.listen_fd = socket.release();
    std::promise<int> listening;
    options.on_listening = [&](int port) { listening.set_value(port); };
    thread_ = std::thread([&app, options] { quorvanel::http::serve(app, options); });
    port_ = listening.get_future().get();
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  ~BenchServer() { stop(); }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    if (!thread_.joinable()) return;
    quorvanel::http::request_stop();
    thread_.join();
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

// Asks GET `url` every `interval` on one connection until stop(), recording each answer's
// time; a transport failure or a status other than 200 counts as failed. `after_each` runs
// after every probe with the time it started (for samples taken alongside).
class Prober {
 public:
  Prober(std::string url, std::chrono::milliseconds interval,
         std::function<void(Clock::time_point started)> after_each = {})
      : thread_([this, url = std::move(url), interval, after_each = std::move(after_each)] {
          quorvanel::CurlClient client;
          while (!done_) {
            const auto t0 = Clock::now();
            auto r = client.perform({.url = url, .proxy = "", .total_timeout = std::chrono::seconds(10)});
            ms_.push_back(ms_since(t0));
            if (!r.ok() || r.status != 200) ++failures_;
            if (after_each) after_each(t0);
            std::this_thread::sleep_for(interval);
          }
        }) {}
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;
  ~Prober() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  const std::vector<double>& ms() const { return ms_; }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> done_{false};
  std::vector<double> ms_;
  int failures_ = 0;
  std::thread thread_;
};

// `clients` threads, each asking GET `url` `requests` times on one connection of its own; the
// times of every answer (all clients together) and the failures (a transport failure or a
// status other than 200).
struct RouteLoad {
  std::vector<double> ms;
  int failures = 0;
};
inline RouteLoad load_route(const std::string& url, int clients, int requests,
                            std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::vector<std::vector<double>> ms(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      quorvanel::CurlClient client;
      for (int i = 0; i < requests; ++i) {
        const auto t0 = Clock::now();
        auto r = client.perform({.url = url, .proxy = "", .total_timeout = timeout});
        ms[static_cast<size_t>(c)].push_back(ms_since(t0));
        if (!r.ok() || r.status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  RouteLoad out;
  for (const auto& v : ms) out.ms.insert(out.ms.end(), v.begin(), v.end());
  out.failures = failures.load();
  return out;
}

}  // namespace qvbench
