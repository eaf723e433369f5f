#include "backend/agents/detail/agent_child_attempt.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/agents/agent_child_slot.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;

const NamedLogger attempt_test_log{"agent_child_attempt_test"};

// A tool that writes a line of error output and then waits, in a group of its own.
const std::vector<std::string> kWaitingTool = {"/bin/sh", "-c", "echo started >&2; exec sleep 30"};

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

AgentChildSetup waiting_setup(AgentChildSlot& slot) {
  return AgentChildSetup{.slot = slot,
                         .tool = "codex",
                         .log = *attempt_test_log(),
                         .end = {.stop = [](const std::shared_ptr<ChildProcess>& child) { child->signal_group(SIGTERM); },
                                 .stop_wait = 2s,
                                 .group_wait = 2s,
                                 .reap_wait = 2s,
                                 .failure_words = "ending the test tool failed"}};
}

bool listed(int pid) {
  return qvtest::read_file(cli_pid_registry::agent_registry_path()).find(std::to_string(pid)) != std::string::npos;
}

// A start after one that failed half-way (its child running, its error reader started) is
// what the tools' retries do: the first child must go, the new one be the attempt's.
TEST(AgentChildAttempt, AStartAgainEndsTheEarlierChildAndItsThreads) {
  AgentChildSlot slot;
  AgentChildAttempt life(waiting_setup(slot));
  ChildOptions options;
  life.start(kWaitingTool, options);
  life.read_errors();
  const std::shared_ptr<ChildProcess> first = life.child();
  const int first_pid = life.pid();
  ASSERT_TRUE(listed(first_pid));

  std::atomic<bool> second_spoke{false};
  life.start(kWaitingTool, options);
  life.read_errors([&](const std::string& line) {
    if (line == "started") second_spoke = true;
    return true;
  });
  EXPECT_FALSE(first->running());
  EXPECT_FALSE(process_exists(first_pid));
  EXPECT_FALSE(listed(first_pid));
  EXPECT_NE(life.pid(), first_pid);
  EXPECT_EQ(slot.current(), life.child());
  EXPECT_TRUE(listed(life.pid()));

  // The new child's error output reaches its own reader.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!second_spoke && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(second_spoke);

  const int second_pid = life.pid();
  life.close();
  EXPECT_FALSE(process_exists(second_pid));
  EXPECT_FALSE(listed(second_pid));
  EXPECT_EQ(slot.current(), nullptr);
}

}  // namespace
}  // namespace quorvanel
