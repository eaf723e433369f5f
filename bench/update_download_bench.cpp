// bench/update_download_bench.cpp: the runtime update download of a large artifact from a
// loopback server, with the process's resident memory sampled while it runs.
//
// Writes an artifact of MIB mebibytes (bytes of a fixed pseudo-random sequence) and its manifest
// into a temporary folder, serves it with the fake update server (tests/fixtures/
// fake_update_server) on 127.0.0.1, and has a RuntimeUpdateExecutor (plain http allowed, as
// for 127.0.0.1 in the tests) download it into staging/ of a temporary host data folder, check
// its SHA-256 and fetch the manifest and its signature. A thread reads VmRSS every 10 ms.
//
// Usage: update_download_bench FAKE_UPDATE_SERVER [MIB (200)]
// Prints: the size, the seconds and MiB/s of the download, its final status, and the resident
// memory at the start, at its peak during the download and at the end (KiB).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/system/runtime_update_executor.h"
#include "backend/utils/child_process.h"
#include "backend/utils/hash.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAKE_UPDATE_SERVER [MIB]\n", argv[0]);
    return 2;
  }
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const std::uint64_t size = mib << 20;
  char pattern[] = "/tmp/qv-update-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path served = root / "served";
  fs::create_directories(served);

  // The artifact, written in 1 MiB blocks, and its digest.
  Sha256 digest;
  {
    std::ofstream out(served / "artifact.tar.gz", std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size; done += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      digest.update(block);
    }
  }
  const std::string sha = digest.finish_hex();
  std::ofstream(served / "manifest.json") << nlohmann::json{{"version", "9.9.9"}, {"sha256", sha}, {"size", size}}.dump(2);
  std::ofstream(served / "manifest.sig") << std::string(64, 's');

  ChildProcess server({argv[1], "--root", served.string(), "--port-file", (root / "port").string()},
                      {.stdout_mode = Stdio::kInherit, .stderr_mode = Stdio::kInherit});
  for (int i = 0; i < 1000 && !fs::exists(root / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int port = 0;
  std::ifstream(root / "port") >> port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("KELVORY_APP_DATA", (root / "host-data").c_str(), 1);

  long rss_start = 0;
  std::atomic<long> rss_peak{0};
  std::atomic<bool> sampling{true};
  double seconds = 0;
  std::string status;
  {
    RuntimeUpdateExecutor executor(RuntimeUpdateOptions{.allow_loopback_http = true});
    rss_start = qvbench::rss_kib();
    rss_peak = rss_start;
    std::thread sampler([&] {
      while (sampling) {
        const long now = qvbench::rss_kib();
        if (now > rss_peak) rss_peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto t0 = qvbench::Clock::now();
    const bool started = executor.start_download({.version = "9.9.9",
                                                  .artifact_url = base + "/artifact.tar.gz",
                                                  .artifact_sha256 = sha,
                                                  .artifact_size = size,
                                                  .manifest_url = base + "/manifest.json",
                                                  .manifest_sig_url = base + "/manifest.sig"});
    if (started) executor.wait_idle();
    seconds = qvbench::ms_since(t0) / 1000.0;
    sampling = false;
    sampler.join();
    status = started ? executor.get_progress().value("status", "?") : "not started";
  }
  const long rss_end = qvbench::rss_kib();
  server.terminate_group(std::chrono::seconds(2));
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("artifact: %llu MiB, status %s\n", static_cast<unsigned long long>(mib), status.c_str());
  std::printf("download: %.2f s, %.1f MiB/s (with the SHA-256 check and the two small files)\n", seconds,
              static_cast<double>(mib) / seconds);
  std::printf("rss KiB: start %ld, peak %ld, end %ld (peak - start %ld)\n", rss_start, rss_peak.load(), rss_end,
              rss_peak.load() - rss_start);
  return status == "ready" ? 0 : 1;
}
