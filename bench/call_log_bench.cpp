// bench/call_log_bench.cpp: the bridge's call log at its size cap.
//
// Appends records (about 330 bytes each) until the current file and its two rotated copies
// are full (10 MiB each by default), then reads back: the newest 100 and 500 records, a filter
// that matches one project of many, and a filter that matches nothing (the worst case: every
// file read to its start). Reports the append rate, the read times (p50, max over `rounds`)
// and the growth of the peak resident size while reading.
// The goal: the newest 100 under 5 ms, whatever the file size; the worst case bounded by the
// cap (about 30 MiB read), not by how long the log has been written.
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/bridge/bridge_call_log.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;

using qvbench::max_of;
using qvbench::ms_since;
using qvbench::percentile;

namespace {

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char home_template[] = "/tmp/qv_call_log_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);

  const size_t cap = bridge::call_log().options().max_bytes;
  const fs::path file = bridge::call_log_file();
  const auto t0 = qvbench::Clock::now();
  long appended = 0;
  while (!fs::exists(file.string() + ".2") || fs::file_size(file) + 400 < cap) {
    bridge::log_videru_call({.token_name = "phone", .source = "gateway", .project_id = "proj" + std::to_string(appended % 50),
                             .action = "chat.send", .scope = "operate", .status = "success", .duration_ms = 12,
                             .request_summary = "POST projects/chat", .error = std::string(120, 'e')});
    ++appended;
  }
  const double append_ms = ms_since(t0);
  std::printf("appended %ld records in %.0f ms (%.0f records/s); files: %zu + %zu + %zu bytes\n", appended, append_ms,
              appended / (append_ms / 1000.0), static_cast<size_t>(fs::file_size(file)),
              static_cast<size_t>(fs::file_size(file.string() + ".1")), static_cast<size_t>(fs::file_size(file.string() + ".2")));

  struct Read {
    const char* what;
    int limit;
    const char* project;
  };
  for (const Read& r : {Read{"newest 100", 100, ""}, Read{"newest 500", 500, ""}, Read{"500 of one project in 50", 500, "proj7"},
                        Read{"filter matching nothing", 500, "none"}}) {
    const long rss_before = peak_rss_kb();
    std::vector<double> ms;
    size_t got = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto t = qvbench::Clock::now();
      got = bridge::read_call_logs(r.limit, r.project, "").size();
      ms.push_back(ms_since(t));
    }
    std::printf("%-26s %4zu records  p50 %8.2f ms  max %8.2f ms  peak RSS +%ld KiB\n", r.what, got, percentile(ms, 0.5),
                max_of(ms), peak_rss_kb() - rss_before);
  }
  fs::remove_all(home);
  return 0;
}
