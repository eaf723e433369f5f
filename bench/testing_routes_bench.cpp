// bench/testing_routes_bench.cpp: the testing routes on a large project.
//
// Runs the whole application (app_shell::create_app) on a loopback port with one project whose
// backend holds `files` Python files (spread over api, routers, services, agents, tools, utils
// and other folders, about 2 KiB each). First it asks GET /changed-modules `rounds` times (each
// hashes every file of the three modules) while another thread asks GET /healthz every 10 ms:
// reported are the /changed-modules times and the /healthz latency (p50, p99, max). Then it
// stores 1,000 cases in one group and deletes the group (its cases become ungrouped) with
// DELETE /groups/{id}, counting the replacements of the case file and the group file (inotify
// IN_MOVED_TO on the store folder) and timing the request. The goal: /healthz p99 under 50 ms
// while the modules are hashed; the delete one write of each file, under 1 s.
#include <sys/inotify.h>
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/issues/test_case_store.h"
#include "backend/utils/curl_client.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

using qvbench::max_of;
using qvbench::ms_since;
using qvbench::percentile;

namespace {

void write_backend(const fs::path& project, int files) {
  const char* folders[] = {"api", "routers", "services", "agents", "tools", "utils", "models", "db"};
  std::string body;
  for (int line = 0; line < 40; ++line) body += "def handler_" + std::to_string(line) + "(request):  # padding padding\n";
  for (int i = 0; i < files; ++i) {
    const fs::path dir = project / "backend" / folders[i % 8] / ("pkg" + std::to_string(i % 50));
    fs::create_directories(dir);
    std::ofstream(dir / ("m" + std::to_string(i) + ".py")) << "@router.get(\"/r" << i << "\")\n" << body;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char home_template[] = "/tmp/qv_testing_routes_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KELVORY_ROOT", (home / "install").c_str(), 1);
  const fs::path project = home / "project";
  write_backend(project, files);

  auto app = app_shell::create_app();
  project_data::save_projects(ojson{{"p0", {{"name", "bench"}, {"path", project.string()}}}});
  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const std::string base = server.base();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  qvbench::Prober prober(base + "/healthz", std::chrono::milliseconds(10));
  CurlClient client;
  std::vector<double> changed_ms;
  bool changed_ok = true;
  std::string changed;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.perform({.url = base + "/api/testing/p0/changed-modules", .proxy = "",
                             .total_timeout = std::chrono::seconds(120)});
    changed_ms.push_back(ms_since(t0));
    if (!r.ok() || r.status != 200) changed_ok = false;
    else changed = ojson::parse(r.body)["changed_modules"].dump();
  }
  prober.stop();
  const std::vector<double>& health_ms = prober.ms();
  const int health_failures = prober.failures();
  std::printf("backend files: %d; /changed-modules x%d: p50 %.1f ms, max %.1f ms (%s, changed %s)\n", files, rounds,
              percentile(changed_ms, 0.5), max_of(changed_ms),
              changed_ok ? "ok" : "FAILED", changed.c_str());
  std::printf("/healthz meanwhile: %zu probes, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", health_ms.size(),
              health_failures, percentile(health_ms, 0.5), percentile(health_ms, 0.99),
              max_of(health_ms));

  // Then: a group of 1,000 cases deleted.
  TestCaseManager store(project, "p0");
  ojson group = store.create_test_group(ojson{{"name", "big"}});
  ojson items = ojson::array();
  for (int i = 0; i < 1000; ++i)
    items.push_back({{"name", "case " + std::to_string(i)}, {"description", "d"}, {"module", "m"},
                     {"steps", {"a", "b"}}, {"expected_result", "ok"}, {"group_id", group["id"]}, {"group_name", "big"}});
  store.batch_create_test_cases(items);
  const int watch_fd = ::inotify_init1(IN_NONBLOCK);
  ::inotify_add_watch(watch_fd, store.testing_dir().resolved().c_str(), IN_MOVED_TO);
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.perform({.method = "DELETE", .url = base + "/api/testing/p0/groups/" + group["id"].get<std::string>(),
                           .proxy = "", .total_timeout = std::chrono::seconds(60)});
  const double delete_ms = ms_since(t0);
  std::map<std::string, int> writes;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watch_fd, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len) ++writes[event->name];
      p += sizeof(inotify_event) + event->len;
    }
  ::close(watch_fd);
  size_t ungrouped = 0;
  for (const auto& c : store.get_test_cases()) ungrouped += c["group_id"].is_null();
  std::printf("DELETE /groups (1000 cases): status %ld, %.1f ms; writes: test-cases.json %d, test-groups.json %d; "
              "%zu cases ungrouped\n",
              r.status, delete_ms, writes["test-cases.json"], writes["test-groups.json"], ungrouped);

  server.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  const bool ok = changed_ok && percentile(health_ms, 0.99) < 50.0 && r.status == 200 && delete_ms < 1000 &&
                  writes["test-cases.json"] == 1 && writes["test-groups.json"] == 1 && ungrouped == 1000;
  std::printf("%s\n", ok ? "within the goals" : "OUTSIDE THE GOALS");
  return ok ? 0 : 1;
}
