// tests/support/fake_agent.h: the fake agent tool (tests/fixtures/fake_agent) set up for one
// test, and checks on the processes it leaves.
//
//   qvtest::FakeAgent agent;                       // CLAUDE_CLI_PATH -> the fake `claude`
//   agent.set_scenario({{"steps", {{{"out", line}}}}});
//   runner._run_once("", "task");
//   EXPECT_EQ(agent.record()["stdin"], "task");
//
// The scenario, the record and any pid files live in a temporary folder of the fixture; the
// variables it sets are put back when it goes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

// The login that FakeAgent("claude") gives the tool (the fake `claude`, as the real one,
// answers "Not logged in · Please run /login" without any): a process that starts the fake
// otherwise sets it itself.
inline constexpr const char* CLAUDE_LOGIN_VARIABLE = "CLAUDE_CODE_OAUTH_TOKEN";
inline constexpr const char* CLAUDE_LOGIN_TOKEN = "fake-oauth-token";

class FakeAgent {
 public:
  // The start-up time of the real tools (a second or two before their first line): a test that
  // depends on it sets FAKE_AGENT_START_MS to this after making the FakeAgent, which starts the
  // tools at once.
  static constexpr const char* REAL_START_MS = "1000";

  // `tool`: "claude" (found through CLAUDE_CLI_PATH, and logged in through
  // CLAUDE_LOGIN_VARIABLE), "codex" or "gemini" (their folder put first on PATH; `claude` is
  // there too, but not logged in). For codex, CODEX_API_KEY is set as its users export it
  // (without it, and without a key of the provider instance, the fake refuses its default
  // provider as the tool does).
  explicit FakeAgent(const std::string& tool = "claude");
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The folder of the fake's claude, codex and gemini links.
  static std::filesystem::path bin_dir();
  std::filesystem::path program() const { return bin_dir() / tool_; }
  // A folder for the test's own files (pid files, ...).
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Writes the scenario; a "sequence" in it starts again at its first entry.
  void set_scenario(const nlohmann::ordered_json& scenario) const;
  // What the fake's last start recorded (argv, env, stdin, ...); null when nothing was.
  nlohmann::ordered_json record() const;
  std::filesystem::path record_path() const { return dir_ / "record.json"; }
  // How many starts replayed the "sequence" of the current scenario (0 before the first).
  int sequence_starts() const;

 private:
  std::string tool_;
  TempDir dir_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

// One output line of a scenario: {"out": value}.
nlohmann::ordered_json out_step(const nlohmann::ordered_json& line);

// True when the process is gone (or a zombie) within `limit`.
bool process_gone_within(int pid, std::chrono::milliseconds limit);
// The live (not zombie) processes of process group `pgid`.
std::vector<int> live_group_members(int pgid);
// The pid written into `file`, waiting up to `limit` for it to appear; -1 when it does not.
int wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace qvtest
