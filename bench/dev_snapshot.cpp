// bench/dev_snapshot.cpp: the development snapshot route while a run goes on.
//
// A temp project of `tasks` tasks (1,000) with `events` development events (2,000) in its
// agent.log is registered and given a resume-coding run whose agent (the fake agent tool as
// `claude`) hangs in its session, so the run state is "running" throughout. The route
// GET /api/projects/{id}/dev/snapshot of a real server on 127.0.0.1 is then asked `requests`
// times (500) from one client; prints p50, p99 and max. The goal: p99 under 20 ms.
//
// Usage: dev_snapshot_bench FAKE_CLAUDE [tasks=1000] [events=2000] [requests=500]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_query_routes.h"
#include "backend/utils/process_object.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAKE_CLAUDE [tasks=1000] [events=2000] [requests=500]\n", argv[0]);
    return 2;
  }
  const std::string fake = fs::absolute(argv[1]).string();
  const int tasks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int events = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2000;
  const int requests = argc > 4 ? std::max(1, std::atoi(argv[4])) : 500;

  const ojson hang = {{"turns", {{{{"out", {{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}}}}, {{"hang", true}}}}}};
  const fs::path home = qvbench::fake_agent_home("dev_snapshot", fake, hang);
  if (home.empty()) return 2;
  std::error_code copy_error;

  const fs::path dir = home / "project";
  fs::create_directories(dir / ".kelvory");
  ojson list = ojson::array();
  for (int id = 1; id <= tasks; ++id)
    list.push_back({{"id", id},
                    {"description", "task " + std::to_string(id)},
                    {"priority", "P2"},
                    {"milestone_domain", "d" + std::to_string(id % 10)},
                    {"passes", id % 3 == 0}});
  std::ofstream(dir / ".kelvory" / "feature-list.json") << list.dump(2);
  std::ofstream(dir / ".kelvory" / "project-meta.json")
      << ojson{{"verification", {{"build_command", "true"}}}, {"milestones", ojson::array()}}.dump(2);
  {
    std::ofstream log(dir / ".kelvory" / "agent.log");
    for (int i = 0; i < events; ++i)
      log << ojson{{"timestamp", "2026-12-18T01:00:00"}, {"project_id", "bench"}, {"type", "agent_text"},
                   {"data", {{"text", "line " + std::to_string(i)}}}, {"origin", "coder"}}
                 .dump()
          << "\n";
  }
  project_data::save_projects({{"bench", {{"name", "bench"}, {"path", dir.string()}, {"mode", "create"}}}});

  make_process_object<Orchestrator>(OrchestratorOptions{});
  http::App app;
  app.include_router(project_query_routes());
  qvbench::BenchServer server(app);
  if (!server.ok()) {
    std::fprintf(stderr, "no server\n");
    return 2;
  }
  // The run, started on the server's loop; it stays in its hung session.
  http::post_to_loop([dir] {
    http::spawn([](fs::path d) -> http::Task<void> { co_await orchestrator().resume_coding("bench", d); }(dir));
  });
  for (int i = 0; i < 3000 && orchestrator().get_project_status("bench") != "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string status = orchestrator().get_project_status("bench").value_or("none");

  const std::string url = server.base() + "/api/projects/bench/dev/snapshot";
  qvbench::load_route(url, 1, 20);  // warm-up
  qvbench::RouteLoad load = qvbench::load_route(url, 1, requests);
  const std::string status_after = orchestrator().get_project_status("bench").value_or("none");

  std::printf("tasks %d, log events %d, run status %s (after: %s), requests %d, failures %d\n", tasks, events,
              status.c_str(), status_after.c_str(), requests, load.failures);
  std::printf("dev snapshot   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", qvbench::percentile(load.ms, 0.5),
              qvbench::percentile(load.ms, 0.99), qvbench::max_of(load.ms));
  const bool met = qvbench::percentile(load.ms, 0.99) < 20.0 && load.failures == 0;
  std::printf("goal: p99 under 20 ms: %s\n", met ? "met" : "NOT met");

  auto stop = [] {
    http::post_to_loop([] { http::spawn([]() -> http::Task<void> { co_await orchestrator().force_stop("bench"); }()); });
  };
  stop();
  for (int i = 0; i < 1000 && cli_task_manager().has_running_task("bench", "dev"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.stop();
  fs::remove_all(home, copy_error);
  return status == "running" ? 0 : 1;
}
