// A compose stop that takes a while (a fake docker whose `stop` sleeps), run the way the
// runtime socket's stop_service and its rollback after a failed verification run it
// (RuntimeManager::stop_locked, on the worker pool under the project's operation lock), on an
// event loop while a ticker on the same loop measures how late its 10 ms timers fire. A
// second round lets the stop pass its time-out, so its group is killed. Prints the loop lag
// percentiles of each round.
//
//   runtime_stop_bench [stop seconds (default 3)]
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

using namespace quorvanel;
namespace fs = std::filesystem;

namespace {

struct Round {
  nlohmann::json result;
  std::vector<double> lags_ms;
  double seconds = 0;
};

Round run_round(const fs::path& project, std::chrono::milliseconds timeout) {
  Round round;
  auto run = [&]() -> http::Task<void> {
    std::atomic<bool> done{false};
    auto ticker = [&]() -> http::Task<void> {
      while (!done.load()) {
        const auto before = std::chrono::steady_clock::now();
        co_await http::sleep_for(std::chrono::milliseconds(10));
        const double lag = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count() - 10;
        round.lags_ms.push_back(std::max(0.0, lag));
      }
    };
    http::spawn(ticker());
    auto manager = std::make_shared<RuntimeManager>(project);
    round.result = co_await manager->stop_locked(std::nullopt, timeout);
    done.store(true);
    co_await http::sleep_for(std::chrono::milliseconds(20));
  };
  const auto start = std::chrono::steady_clock::now();
  http::block_on(run());
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(round.lags_ms.begin(), round.lags_ms.end());
  return round;
}

void print_round(const char* name, const Round& round) {
  auto pct = [&](double p) {
    return round.lags_ms.empty() ? 0.0 : round.lags_ms[std::min(round.lags_ms.size() - 1, size_t(p * round.lags_ms.size()))];
  };
  std::printf("%s: success %s (%s) in %.2f s\n", name, round.result.value("success", false) ? "true" : "false",
              round.result.value("error", nlohmann::json("")).is_string() ? round.result.value("error", std::string()).c_str() : "",
              round.seconds);
  std::printf("  loop lag ms  p50 %.2f  p99 %.2f  max %.2f  (%zu ticks)\n", pct(0.5), pct(0.99), pct(1.0), round.lags_ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int stop_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path root = fs::temp_directory_path() / ("runtime_stop_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  fs::create_directories(root / "project");
  ::setenv("HOME", (root / "home").c_str(), 1);
  {
    std::ofstream docker(root / "bin" / "docker");
    docker << "#!/bin/sh\n[ \"$1\" = info ] && exit 0\n"
              "case \"$*\" in *\" stop\"*) sleep " << stop_seconds << "; echo stopped;; esac\nexit 0\n";
  }
  ::chmod((root / "bin" / "docker").c_str(), 0755);
  std::ofstream(root / "project" / "docker-compose.yml") << "services:\n  web:\n    image: nginx\n";
  set_docker_search({.path = (root / "bin").string(), .candidates = std::vector<std::string>{}});

  print_round("stop", run_round(root / "project", std::chrono::seconds(stop_seconds + 30)));
  print_round("stop past its time-out", run_round(root / "project", std::chrono::milliseconds(stop_seconds * 1000 / 2)));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
