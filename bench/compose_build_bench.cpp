// A Compose build whose output is 100,000 lines (a fake docker program), run through
// RuntimeManager::build_images on an event loop while a ticker on the same loop measures how
// late its 10 ms timers fire. Prints the lines delivered, the loop lag percentiles and the
// resident memory before and after.
//
//   compose_build_bench [lines (default 100000)]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_lookup.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;

using qvbench::rss_kib;

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::stol(argv[1]) : 100000;
  // The process id in the folder name keeps two runs at the same time out of each other's files.
  const fs::path root = fs::temp_directory_path() / ("compose_build_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  fs::create_directories(root / "project");
  ::setenv("HOME", (root / "home").c_str(), 1);
  {
    // The stream lives only in this block: closing it puts the whole script on disk and ends the
    // write access before the file is made executable and run.
    std::ofstream docker(root / "bin" / "docker");
    // The script answers "info" with success at once. It prints the numbered lines only when "
    // build" follows another argument, as in "compose build", and any other call ends silently
    // with 0.
    docker << "#!/bin/sh\n[ \"$1\" = info ] && exit 0\n"
              "case \"$*\" in *\" build\"*) i=0; while [ $i -lt " << lines
           << " ]; do echo \"#$i [builder 2/5] RUN npm install --no-audit --progress=false layer $i\"; i=$((i+1)); done;; esac\n"
              "exit 0\n";
  }
  ::chmod((root / "bin" / "docker").c_str(), 0755);
  std::ofstream(root / "project" / "docker-compose.yml") << "services:\n  web:\n    build: .\n";
  set_docker_search({.path = (root / "bin").string(), .candidates = std::vector<std::string>{}});

  const long rss_before = rss_kib();
  std::atomic<long> delivered{0};
  std::vector<double> lags_ms;
  nlohmann::json result;
  auto run = [&]() -> http::Task<void> {
    std::atomic<bool> done{false};
    // The closure holds references to `done` and `lags_ms`, and the coroutine reads them through
    // it after each sleep, so `ticker` and `done` must both outlive the spawned task.
    auto ticker = [&]() -> http::Task<void> {
      while (!done.load()) {
        const auto before = std::chrono::steady_clock::now();
        co_await http::sleep_for(std::chrono::milliseconds(10));
        // A sleep that returns after 13.5 ms gives a lag of 3.5; an early return counts as 0.
        const double lag = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count() - 10;
        lags_ms.push_back(std::max(0.0, lag));
      }
    };
    http::spawn(ticker());
    RuntimeManager manager(root / "project");
    result = co_await manager.build_images([&](const nlohmann::json&) { delivered.fetch_add(1); });
    done.store(true);
    // The ticker may still be inside its last 10 ms sleep. This longer wait lets it wake, see
    // `done` and end before this frame, which owns `done` and the closure, goes away.
    co_await http::sleep_for(std::chrono::milliseconds(20));
  };
  const auto start = std::chrono::steady_clock::now();
  http::block_on(run());
  // The time includes the 20 ms wait at the end of `run`.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = rss_kib();

  std::sort(lags_ms.begin(), lags_ms.end());
  // Needs the sorted samples: with 250 ticks, 0.99 picks index 247, and 1.0 gives index 250, which
  // is cut to the last one, the maximum.
  auto pct = [&](double p) { return lags_ms.empty() ? 0.0 : lags_ms[std::min(lags_ms.size() - 1, size_t(p * lags_ms.size()))]; };
  std::printf("build: success %s, %ld lines delivered in %.2f s\n", result.value("success", false) ? "true" : "false",
              delivered.load(), seconds);
  std::printf("loop lag ms  p50 %.2f  p99 %.2f  max %.2f  (%zu ticks)\n", pct(0.5), pct(0.99), pct(1.0), lags_ms.size());
  std::printf("rss KiB  before %ld  after %ld\n", rss_before, rss_after);
  std::error_code ec;
  // With an error code, a failed removal does not throw once the results are printed.
  fs::remove_all(root, ec);
  return 0;
}
