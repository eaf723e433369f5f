#include "backend/agents/cli_pid_registry.h"

#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/agents/cli_runner.h"
#include "backend/foundation/orchestrator/project_state.h"
#include "backend/utils/file_lock.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"

namespace quorvanel {
namespace {

using qvtest::oj;

// The registry's lines, read under its lock (a change rewrites the file in place).
std::multiset<std::string> registry_lines() {
  std::multiset<std::string> lines;
  auto lock = FileLock::acquire(cli_pid_registry::registry_path(), std::chrono::seconds(10));
  EXPECT_TRUE(lock);
  std::istringstream in(qvtest::read_file(cli_pid_registry::registry_path()));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST(CliPidRegistry, AddsAndRemovesWholeLines) {
  const auto file = cli_pid_registry::registry_path();
  cli_pid_registry::unregister_pid(7);
  EXPECT_FALSE(std::filesystem::exists(file)) << "removing from a missing file creates nothing";
  cli_pid_registry::register_pid(7);
  EXPECT_EQ(qvtest::read_file(file), "7\n");
  cli_pid_registry::unregister_pid(7);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(qvtest::read_file(file), "") << "the only line removed leaves the file empty";

  qvtest::write_file(file, "12\n\n  \n123\n1234\n12\n");
  cli_pid_registry::unregister_pid(12);
  EXPECT_EQ(qvtest::read_file(file), "123\n1234\n") << "blank lines dropped, other numbers kept whole";
  cli_pid_registry::register_pid(5);
  EXPECT_EQ(qvtest::read_file(file), "123\n1234\n5\n");
}

TEST(CliPidRegistry, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) cli_pid_registry::register_pid(1000 + t * kEach + i);
      for (int i = 0; i < kEach; i += 2) cli_pid_registry::unregister_pid(1000 + t * kEach + i);
    });
  for (auto& th : threads) th.join();
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kEach; i += 2) expected.insert(std::to_string(1000 + t * kEach + i));
  EXPECT_EQ(registry_lines(), expected);
}

TEST(CliPidRegistry, ConcurrentRunnersEachListTheirChildWhileItRuns) {
  qvtest::use_offline_prices();
  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {{{"sleep_ms", 300}},
                                 qvtest::out_step(qvtest::assistant_line({qvtest::text_block("ok")}))}}});
  qvtest::TempDir project;
  constexpr int kRunners = 6;
  std::mutex mu;
  std::vector<std::pair<int, bool>> listed;  // pid, listed while running
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kRunners; ++i)
    threads.emplace_back([&] {
      auto state = std::make_shared<ProjectState>("p", project.path());
      CLIAgentRunner runner(project.path(), [&](const RunnerEvent& e) {
        if (e.type != "agent_text") return;
        int pid = *runner.process_pid();
        bool in_file = registry_lines().count(std::to_string(pid)) == 1;
        bool in_state = state->cli_pids().count(pid) == 1;
        std::lock_guard lock(mu);
        listed.emplace_back(pid, in_file && in_state);
      }, {}, state);
      if (runner._run_once("", "task") == "ok") ++done;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(done, kRunners);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kRunners));
  std::set<int> pids;
  for (auto [pid, was_listed] : listed) {
    EXPECT_TRUE(was_listed) << pid;
    pids.insert(pid);
  }
  EXPECT_EQ(pids.size(), static_cast<size_t>(kRunners));
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), "");
}

}  // namespace
}  // namespace quorvanel
