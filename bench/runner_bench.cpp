// bench/runner_bench.cpp: the Claude Code runner reading the fake agent tool's stream JSON.
//
// The fake tool (tests/fixtures/fake_agent) prints LINES stream-JSON lines, a quarter each of
// assistant text, tool_use, tool_result and usage, as fast as it can (or one text line per
// millisecond with --paced), then a result line; the runner parses them and emits events to a
// counting on_event. Each text line carries the tool's CLOCK_MONOTONIC time at its write, so
// on_event sees how long a line took from the child's write to the event.
//
// Usage: runner_bench FAKE_CLAUDE LINES [--paced]
// Prints: lines, seconds, lines/s, the process's CPU seconds, latency percentiles of the text
// lines (microseconds), the resident memory before and at its peak (KiB) and the answer's size.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/agents/cli_runner.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/process_object.h"

using namespace quorvanel;
using oj = nlohmann::ordered_json;

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

oj message_line(const std::string& type, const oj& content, const oj& usage = nullptr) {
  oj message = {{"role", type}, {"content", content}};
  if (!usage.is_null()) message["usage"] = usage;
  return {{"type", type}, {"message", message}, {"session_id", "bench-session"}};
}

oj scenario(int64_t lines, bool paced) {
  oj text_block = {{"type", "text"}, {"text", "{{now_ns}}"}};
  oj text = {{"out", message_line("assistant", oj::array({text_block}))}, {"stamp", true}};
  if (paced) {
    oj pause = {{"sleep_ms", 1}};
    oj loop = {{"repeat", lines}, {"steps", oj::array({text, pause})}};
    return {{"steps", oj::array({loop})}};
  }
  oj tool_use_block = {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Bash"}, {"input", {{"command", "ls -la src"}}}};
  oj tool_result_block = {{"type", "tool_result"}, {"tool_use_id", "toolu_01"}, {"content", "main.cpp\nutil.cpp\nutil.h"}};
  oj usage = {{"input_tokens", 120}, {"output_tokens", 30}, {"cache_read_input_tokens", 4000}};
  oj tool_use = {{"out", message_line("assistant", oj::array({tool_use_block}))}};
  oj tool_result = {{"out", message_line("user", oj::array({tool_result_block}))}};
  oj usage_line = {{"out", message_line("assistant", oj::array(), usage)}};
  oj result = {{"out", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 1},
                        {"duration_api_ms", 1}, {"num_turns", 1}, {"result", "done"},
                        {"session_id", "bench-session"}, {"total_cost_usd", 0.5}}}};
  oj loop = {{"repeat", lines / 4}, {"steps", oj::array({text, tool_use, tool_result, usage_line})}};
  return {{"steps", oj::array({loop, result})}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FAKE_CLAUDE LINES [--paced]\n", argv[0]);
    return 2;
  }
  const std::string fake = std::filesystem::absolute(argv[1]).string();
  const int64_t lines = std::atoll(argv[2]);
  const bool paced = argc > 3 && std::strcmp(argv[3], "--paced") == 0;

  char home_tmpl[] = "/tmp/qv-runner-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(home_tmpl);
  setenv("HOME", home.c_str(), 1);
  setenv("CLAUDE_CLI_PATH", fake.c_str(), 1);
  const auto scenario_file = home / "scenario.json";
  std::ofstream(scenario_file) << scenario(lines, paced).dump();
  setenv("FAKE_AGENT_SCENARIO", scenario_file.c_str(), 1);
  setenv("FAKE_AGENT_START_MS", "0", 1);  // the fake tool starts at once: the backend is measured
  unsetenv("FAKE_AGENT_RECORD");
  make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  make_process_object<ModelPricingService>(PricingSettings{.price_list_url = [] { return std::string(); }});
  const auto project = home / "project";
  std::filesystem::create_directories(project);

  int64_t events = 0;
  std::vector<int64_t> latencies_us;
  latencies_us.reserve(static_cast<size_t>(paced ? lines : lines / 4) + 16);
  CLIAgentRunner runner(project, [&](const RunnerEvent& e) {
    ++events;
    if (e.type != "agent_text") return;
    const std::string& stamp = e.data["text"].get_ref<const std::string&>();
    latencies_us.push_back((monotonic_ns() - std::atoll(stamp.c_str())) / 1000);
  });

  // One warm-up run, so that the figures leave out first-use costs (prices, loader).
  std::ofstream(scenario_file) << scenario(400, false).dump();
  runner._run_once("", "warm up");
  std::ofstream(scenario_file) << scenario(lines, paced).dump();
  events = 0;
  latencies_us.clear();
  const long rss_before = status_kib("VmRSS:");

  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const std::string text = runner._run_once("", "benchmark");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;

  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    return latencies_us.empty() ? 0 : latencies_us[static_cast<size_t>(p * static_cast<double>(latencies_us.size() - 1))];
  };
  const int64_t total_lines = lines + (paced ? 0 : 1);
  std::printf("mode %s\n", paced ? "paced (one text line per ms)" : "full speed");
  std::printf("lines %lld\nevents %lld\nseconds %.3f\nlines_per_s %.0f\ncpu_seconds %.3f\n",
              static_cast<long long>(total_lines), static_cast<long long>(events), seconds,
              static_cast<double>(total_lines) / seconds, cpu);
  std::printf("latency_us p50 %lld p90 %lld p99 %lld max %lld (of %zu text lines)\n",
              static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.9)), static_cast<long long>(pct(0.99)),
              static_cast<long long>(pct(1.0)), latencies_us.size());
  std::printf("rss_kib before %ld peak %ld after %ld\nanswer_bytes %zu\n", rss_before, status_kib("VmHWM:"),
              status_kib("VmRSS:"), text.size());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
