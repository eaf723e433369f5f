#include "tests/support/fake_agent.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace qvtest {
namespace {

// State character and process group of /proc/<pid>/stat, or false when it cannot be read.
bool read_proc_stat(int pid, char& state, long& pgrp) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  long ppid = 0;
  return std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3;
}

}  // namespace

FakeAgent::FakeAgent(const std::string& tool) : tool_(tool) {
  set_scenario(nlohmann::ordered_json::object());
  env_.push_back(std::make_unique<EnvGuard>("FAKE_AGENT_SCENARIO", (dir_ / "scenario.json").string()));
  env_.push_back(std::make_unique<EnvGuard>("FAKE_AGENT_RECORD", record_path().string()));
  // The tools start at once unless the test asks for the real tools' start-up time
  // (FAKE_AGENT_START_MS, set after this; the fake's own default is a second for codex and
  // gemini).
  env_.push_back(std::make_unique<EnvGuard>("FAKE_AGENT_START_MS", "0"));
  if (tool == "claude") {
    env_.push_back(std::make_unique<EnvGuard>("CLAUDE_CLI_PATH", program().string()));
    // The user's login: the fake `claude`, as the real one, runs nothing without one.
    env_.push_back(std::make_unique<EnvGuard>(CLAUDE_LOGIN_VARIABLE, CLAUDE_LOGIN_TOKEN));
  } else {
    const char* path = std::getenv("PATH");
    env_.push_back(std::make_unique<EnvGuard>("PATH", bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")));
  }
  // codex refuses its default provider without a login: the backend runs with the key its
  // users export (a test of the refusal clears it).
  if (tool == "codex") env_.push_back(std::make_unique<EnvGuard>("CODEX_API_KEY", "sk-exported-0123456789"));
}

FakeAgent::~FakeAgent() = default;

std::filesystem::path FakeAgent::bin_dir() { return binary_dir() / "tests" / "fixtures" / "fake_agent" / "bin"; }

int FakeAgent::sequence_starts() const {
  std::ifstream in(dir_ / "scenario.json.count");
  int count = 0;
  if (in) in >> count;
  return count;
}

void FakeAgent::set_scenario(const nlohmann::ordered_json& scenario) const {
  write_file(dir_ / "scenario.json", scenario.dump(2));
  std::error_code ec;
  std::filesystem::remove(dir_ / "scenario.json.count", ec);  // a "sequence" starts again
}

nlohmann::ordered_json FakeAgent::record() const {
  std::string text = read_file(record_path());
  if (text.empty()) return nullptr;
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

nlohmann::ordered_json out_step(const nlohmann::ordered_json& line) { return {{"out", line}}; }

bool process_gone_within(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char state = 0;
    long pgrp = 0;
    if (!read_proc_stat(pid, state, pgrp) || state == 'Z' || state == 'X') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<int> live_group_members(int pgid) {
  std::vector<int> members;
  DIR* dir = ::opendir("/proc");
  if (!dir) return members;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int pid = std::atoi(e->d_name);
    char state = 0;
    long pgrp = 0;
    if (read_proc_stat(pid, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') members.push_back(pid);
  }
  ::closedir(dir);
  return members;
}

int wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = read_file(file);
    if (!text.empty()) return std::atoi(text.c_str());
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qvtest
