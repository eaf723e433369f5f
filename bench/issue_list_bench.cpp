// bench/issue_list_bench.cpp: the issue list route over a large issue file.
//
// Serves the issue routes on a loopback port for one project whose issue file holds `issues`
// records (a fifth of them "executing" for ten minutes with nothing running: the list repairs
// them). The first GET /api/issues/{project}/issues repairs those issues; the replacements of
// the issue file during that call are counted (inotify IN_MOVED_TO on the metadata folder),
// and so are those of the `rounds` calls after it (nothing left to repair). Reported: the
// first call's time and writes, the later calls' median and p95 and their writes. The goal:
// one write for the repair, none after it.
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/time_format.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Replacements of the issue file seen since the last call.
int issue_file_writes(int watch_fd) {
  int writes = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watch_fd, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len && std::string(event->name) == "issue-reports.json") ++writes;
      p += sizeof(inotify_event) + event->len;
    }
  return writes;
}

}  // namespace

int main(int argc, char** argv) {
  const int issues = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  char home_template[] = "/tmp/qv_issue_list_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path project = home / "project";
  fs::create_directories(project / ".kelvory");
  const std::string old = utc_iso_micros_offset(std::chrono::system_clock::now() - std::chrono::minutes(10));
  ojson reports = ojson::array();
  for (int i = 0; i < issues; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "issue_20260101_000000_%03d_%d", i % 1000, i);
    reports.push_back({{"id", id}, {"source", "verification"}, {"category", "other"}, {"severity", "warning"},
                       {"title", "问题 " + std::to_string(i)}, {"description", std::string(200, 'd')},
                       {"screenshots", ojson::array()}, {"status", i % 5 == 0 ? "executing" : "analyzed"},
                       {"fix_suggestion", "建议"}, {"fix_mode", "immediate"}, {"scheduled_at", nullptr},
                       {"ai_analysis", {{"root_cause", "原因"}}}, {"feature_id", nullptr}, {"context", ojson::object()},
                       {"created_at", old}, {"updated_at", old}});
  }
  std::ofstream(project / ".kelvory/issue-reports.json") << ojson{{"reports", reports}}.dump(2);
  project_data::save_projects(ojson{{"p0", {{"name", "bench"}, {"path", project.string()}}}});

  http::App app;
  app.include_router(issue_routes());
  qvbench::BenchServer server(app);
  if (!server.ok()) return 1;
  const std::string url = server.base() + "/api/issues/p0/issues";
  const int watch_fd = ::inotify_init1(IN_NONBLOCK);
  ::inotify_add_watch(watch_fd, (project / ".kelvory").c_str(), IN_MOVED_TO);
  CurlClient client;

  auto t0 = qvbench::Clock::now();
  auto first = client.perform({.url = url, .proxy = "", .total_timeout = std::chrono::seconds(60)});
  const double first_ms = qvbench::ms_since(t0);
  const int first_writes = issue_file_writes(watch_fd);
  int executing_left = 0;
  if (first.ok()) {
    ojson body = ojson::parse(first.body, nullptr, false);
    if (body.is_object())
      for (const auto& r : body["issues"]) executing_left += r.value("status", "") == "executing";
  }
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    t0 = qvbench::Clock::now();
    auto r = client.perform({.url = url, .proxy = "", .total_timeout = std::chrono::seconds(60)});
    ms.push_back(qvbench::ms_since(t0));
    failures += !r.ok() || r.status != 200;
  }
  const int later_writes = issue_file_writes(watch_fd);
  ::close(watch_fd);
  server.stop();
  std::printf("GET /issues over %d issues: first call (repairs %d executing) status %ld, %.1f ms, %d write(s) of "
              "issue-reports.json, %d left executing\n",
              issues, issues / 5 + (issues % 5 != 0), first.status, first_ms, first_writes, executing_left);
  std::printf("then %d calls: median %.1f ms, p95 %.1f ms, max %.1f ms, %d write(s), %d failed\n", rounds,
              qvbench::percentile(ms, 0.5), qvbench::percentile(ms, 0.95), qvbench::max_of(ms), later_writes, failures);
  fs::remove_all(home);
  return first_writes == 1 && later_writes == 0 && executing_left == 0 && failures == 0 ? 0 : 1;
}
