#include "backend/agents/cli_pid_registry.h"

#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/agents/cli_runner.h"
#include "backend/agents/run_state.h"
#include "backend/utils/child_process.h"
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
      auto state = std::make_shared<RunState>("p", project.path());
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


// ---- agent_processes.json ----

nlohmann::json agent_entries() {
  std::string text = qvtest::read_file(cli_pid_registry::agent_registry_path());
  if (text.empty()) return nullptr;
  return nlohmann::json::parse(text)["processes"];
}

unsigned long long start_time_of(int pid) { return read_process_stat(pid).value().start_time; }

// A process group of its own: a shell that started a sleeping child and waits for it; with
// `ignore_term` both ignore SIGTERM.
struct SleepingGroup {
  explicit SleepingGroup(bool ignore_term = false)
      : shell({"/bin/sh", "-c", std::string(ignore_term ? "trap '' TERM; " : "") + "sleep 60 & echo $!; wait"}) {
    std::string line;
    EXPECT_EQ(shell.read_line(ChildStream::kStdout, line, std::chrono::seconds(10)), ReadStatus::kLine);
    grandchild = std::stoi(line);
  }
  int pid() const { return shell.pid(); }
  bool gone() const { return qvtest::live_group_members(shell.pid()).empty(); }
  ChildProcess shell;
  int grandchild = -1;
};

nlohmann::json listed(int pid, unsigned long long start_time, const cli_pid_registry::AgentOwner& owner,
                      const std::string& tool = "codex") {
  return {{"pid", pid},   {"pgid", pid},         {"start_time", start_time},
          {"tool", tool}, {"owner_pid", owner.pid}, {"owner_start_time", owner.start_time}};
}

TEST(AgentProcessRegistry, ListsEachChildWithItsGroupStartTimeAndOwner) {
  const auto file = cli_pid_registry::agent_registry_path();
  cli_pid_registry::unregister_agent(12345);
  EXPECT_FALSE(std::filesystem::exists(file)) << "removing from a missing file creates nothing";

  SleepingGroup codex, claude;
  cli_pid_registry::register_agent(codex.pid(), "codex");
  cli_pid_registry::register_pid(claude.pid());  // the Claude Code children are listed in both files
  const auto self = cli_pid_registry::this_process();
  EXPECT_EQ(self.pid, static_cast<int>(::getpid()));
  EXPECT_EQ(self.start_time, start_time_of(::getpid()));
  EXPECT_EQ(agent_entries(), nlohmann::json::array({listed(codex.pid(), start_time_of(codex.pid()), self),
                                                    listed(claude.pid(), start_time_of(claude.pid()), self, "claude")}));
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), std::to_string(claude.pid()) + "\n");

  cli_pid_registry::register_agent(codex.pid(), "codex");
  EXPECT_EQ(agent_entries().size(), 2u) << "listed once";
  cli_pid_registry::unregister_pid(claude.pid());
  cli_pid_registry::unregister_agent(codex.pid());
  EXPECT_EQ(agent_entries(), nlohmann::json::array());

  ChildProcess reaped({"/bin/true"});
  reaped.wait();
  cli_pid_registry::register_agent(reaped.pid(), "gemini");
  EXPECT_EQ(agent_entries(), nlohmann::json::array()) << "a child that is gone is not listed";
}

TEST(AgentProcessRegistry, AFileThatDoesNotReadIsSetAsideNotWrittenOver) {
  const auto file = cli_pid_registry::agent_registry_path();
  std::filesystem::create_directories(file.parent_path());
  for (const std::string damaged : {"{\"processes\": [", "[1, 2]", "{\"processes\": 3}"}) {
    SCOPED_TRACE(damaged);
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("agent_processes.json.broken-", 0) == 0) std::filesystem::remove(e.path());
    qvtest::write_file(file, damaged);
    SleepingGroup agent;
    cli_pid_registry::register_agent(agent.pid(), "gemini");
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("agent_processes.json.broken-", 0) == 0)
        aside.push_back(qvtest::read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{damaged});
    ASSERT_EQ(agent_entries().size(), 1u);
    EXPECT_EQ(agent_entries()[0]["pid"], agent.pid());
    cli_pid_registry::unregister_agent(agent.pid());
  }
}

TEST(AgentProcessRegistry, LeftoversOfABackendThatIsGoneEndWithTheirWholeGroup) {
  const auto self = cli_pid_registry::this_process();
  SleepingGroup other_backend;  // stands for a backend that still runs
  const cli_pid_registry::AgentOwner live_owner{other_backend.pid(), start_time_of(other_backend.pid())};
  const cli_pid_registry::AgentOwner dead_owner{self.pid, self.start_time + 1};  // this pid, another process

  SleepingGroup left, stubborn, changed, kept, mine;
  qvtest::write_file(cli_pid_registry::agent_registry_path(),
                     nlohmann::json{{"processes",
                                     {listed(left.pid(), start_time_of(left.pid()), dead_owner),
                                      listed(stubborn.pid(), start_time_of(stubborn.pid()), dead_owner, "claude"),
                                      listed(changed.pid(), start_time_of(changed.pid()) + 1, dead_owner),
                                      listed(999999, 1, dead_owner),
                                      listed(kept.pid(), start_time_of(kept.pid()), live_owner),
                                      listed(mine.pid(), start_time_of(mine.pid()), self)}}}
                         .dump());
  SleepingGroup ignores_term(true);
  {
    auto entries = agent_entries();
    entries.push_back(listed(ignores_term.pid(), start_time_of(ignores_term.pid()), dead_owner, "gemini"));
    qvtest::write_file(cli_pid_registry::agent_registry_path(), nlohmann::json{{"processes", entries}}.dump());
  }

  auto ended = cli_pid_registry::end_leftover_agents(std::chrono::milliseconds(300));
  std::set<int> ended_pids;
  for (const auto& agent : ended) ended_pids.insert(agent.pid);
  EXPECT_EQ(ended_pids, (std::set<int>{left.pid(), stubborn.pid(), ignores_term.pid()}));
  for (SleepingGroup* gone : {&left, &stubborn, &ignores_term}) {
    EXPECT_TRUE(gone->gone()) << gone->pid();
    EXPECT_TRUE(qvtest::process_gone_within(gone->grandchild, std::chrono::seconds(5))) << "the whole group";
  }
  for (SleepingGroup* alive : {&changed, &kept, &mine, &other_backend})
    EXPECT_FALSE(alive->gone()) << "a pid with another start time, a live backend's and our own are not touched";
  // Only the entries of the backend that is gone are dropped.
  std::set<int> left_listed;
  for (const auto& e : agent_entries()) left_listed.insert(e["pid"].get<int>());
  EXPECT_EQ(left_listed, (std::set<int>{kept.pid(), mine.pid()}));

  // The watcher's form: the children of one named backend, whether it runs or not.
  ended = cli_pid_registry::end_leftover_agents(std::chrono::milliseconds(300), live_owner);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].pid, kept.pid());
  EXPECT_EQ(ended[0].tool, "codex");
  EXPECT_TRUE(kept.gone());
  EXPECT_FALSE(mine.gone());
  EXPECT_EQ(agent_entries().size(), 1u);
}

TEST(AgentProcessRegistry, WhatALeaderThatEndedLeftInItsGroupEnds) {
  // The leader ends (as an agent tool does when its input closes); its child works on.
  const cli_pid_registry::AgentOwner dead_owner{static_cast<int>(::getpid()), start_time_of(::getpid()) + 1};
  ChildProcess leader({"/bin/sh", "-c", "sleep 60 & echo $!"}, {.text = true});
  const unsigned long long started = start_time_of(leader.pid());
  std::string line;
  ASSERT_EQ(leader.read_line(ChildStream::kStdout, line, std::chrono::seconds(10)), ReadStatus::kLine);
  const int worker = std::stoi(line);
  EXPECT_EQ(leader.wait(), 0);
  qvtest::write_file(cli_pid_registry::agent_registry_path(),
                     nlohmann::json{{"processes", {listed(leader.pid(), started, dead_owner, "claude")}}}.dump());

  const auto ended = cli_pid_registry::end_leftover_agents(std::chrono::milliseconds(300));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].pid, leader.pid());
  EXPECT_TRUE(qvtest::process_gone_within(worker, std::chrono::seconds(5)));
  EXPECT_EQ(agent_entries(), nlohmann::json::array());
}

}  // namespace
}  // namespace quorvanel
