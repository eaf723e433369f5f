// bench/engine_overhead.cpp: the development engine's own time per task.
//
// Runs the serial development run (Orchestrator::start_project) with the engine's own parts on
// a temp project of `tasks` tasks: run_coder with the fake agent tool (tests/fixtures/fake_agent)
// as `claude`, which answers each session at once, and the post-coder pipeline verifying each
// claimed task with the stage gate (the build command `true`). For every task it takes the
// time from the session's start (`session_start`: selection, lock, prompt) to its acceptance
// (`features_completed`), less the agent's own time (from `process_spawned` to the agent's
// result, `agent_stats`). Prints the median, p95 and max of that overhead, of the whole time
// per task and of the agent's part. The goal: overhead under 50 ms per task.
//
// Usage: engine_overhead FAKE_CLAUDE [tasks=30]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "backend/agents/cli_task_manager.h"
#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/process_object.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvbench::Clock;

namespace {

struct Stamp {
  Clock::time_point at;
  std::string type;
};

ojson overhead_scenario() {
  auto line = [](ojson value) { return ojson{{"out", std::move(value)}}; };
  ojson text = {{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "done"}}}}}}};
  ojson result = {{"type", "result"},
                  {"subtype", "success"},
                  {"is_error", false},
                  {"result", "done"},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}};
  return ojson{{"turns", {{line(text), line(result)}}}, {"partial_messages", false}};
}

void print_row(const char* name, const std::vector<double>& v) {
  std::printf("%-28s median %8.2f ms   p95 %8.2f ms   max %8.2f ms   (n=%zu)\n", name, qvbench::percentile(v, 0.5),
              qvbench::percentile(v, 0.95), qvbench::max_of(v), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAKE_CLAUDE [tasks=30]\n", argv[0]);
    return 2;
  }
  const std::string fake = fs::absolute(argv[1]).string();
  const int tasks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

  const fs::path home = qvbench::fake_agent_home("engine_overhead", fake, overhead_scenario());
  if (home.empty()) return 2;
  std::error_code copy_error;

  const fs::path dir = home / "project";
  fs::create_directories(dir / ".kelvory");
  ojson list = ojson::array();
  for (int id = 1; id <= tasks; ++id)
    list.push_back({{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id}, {"passes", false}});
  std::ofstream(dir / ".kelvory" / "feature-list.json") << list.dump(2);
  std::ofstream(dir / ".kelvory" / "project-meta.json") << ojson{{"verification", {{"build_command", "true"}}}}.dump(2);

  make_process_object<Orchestrator>(OrchestratorOptions{});
  std::mutex mu;
  std::vector<Stamp> stamps;
  auto registration = orchestrator().listener_context("bench", [&](const ojson& e) {
    Stamp stamp{Clock::now(), e.value("type", "")};
    std::lock_guard lock(mu);
    stamps.push_back(std::move(stamp));
  });
  const auto start = Clock::now();
  auto run = [&]() -> http::Task<void> {
    StartOutcome started = co_await orchestrator().start_project("bench", dir, "build it");
    if (!started.started) {
      std::fprintf(stderr, "the run did not start: %s\n", started.error.c_str());
      co_return;
    }
    while (cli_task_manager().has_running_task("bench", "dev")) co_await http::sleep_for(std::chrono::milliseconds(5));
  };
  http::block_on(run());
  const double wall = qvbench::ms_since(start);

  // Per task: session_start .. features_completed, less process_spawned .. agent_stats.
  // Its parts: session_start .. process_spawned (selection, lock, prompt, runner start),
  // agent_stats .. feature_unlocked (the agent's exit, the hand-over), feature_unlocked ..
  // features_completed (verification and acceptance).
  std::vector<double> overhead, whole, agent, before_agent, after_agent, verification;
  std::lock_guard lock(mu);
  Clock::time_point session{}, spawned{}, stats{}, unlocked{};
  bool in_session = false;
  for (const Stamp& s : stamps) {
    if (s.type == "session_start") {
      session = s.at;
      spawned = stats = unlocked = Clock::time_point{};
      in_session = true;
    } else if (in_session && s.type == "process_spawned" && spawned == Clock::time_point{}) {
      spawned = s.at;
    } else if (in_session && s.type == "agent_stats") {
      stats = s.at;
    } else if (in_session && s.type == "feature_unlocked") {
      unlocked = s.at;
    } else if (in_session && s.type == "features_completed" && spawned != Clock::time_point{} &&
               stats != Clock::time_point{}) {
      const double total = std::chrono::duration<double, std::milli>(s.at - session).count();
      const double by_agent = std::chrono::duration<double, std::milli>(stats - spawned).count();
      whole.push_back(total);
      agent.push_back(by_agent);
      overhead.push_back(total - by_agent);
      auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
      before_agent.push_back(ms(session, spawned));
      if (unlocked != Clock::time_point{}) {
        after_agent.push_back(ms(stats, unlocked));
        verification.push_back(ms(unlocked, s.at));
      }
      in_session = false;
    }
  }
  std::printf("tasks %d, accepted %zu, run %.0f ms, final status %s\n", tasks, overhead.size(), wall,
              orchestrator().get_project_status("bench").value_or("?").c_str());
  print_row("engine overhead per task", overhead);
  print_row("whole time per task", whole);
  print_row("agent (spawn to result)", agent);
  print_row("  start to agent spawn", before_agent);
  print_row("  agent result to hand-over", after_agent);
  print_row("  hand-over to acceptance", verification);
  std::printf("goal: overhead median under 50 ms per task: %s\n",
              !overhead.empty() && qvbench::percentile(overhead, 0.5) < 50 ? "met" : "NOT met");
  registration = {};
  fs::remove_all(home, copy_error);
  return overhead.size() == static_cast<size_t>(tasks) ? 0 : 1;
}
