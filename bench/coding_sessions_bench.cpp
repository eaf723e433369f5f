// bench/coding_sessions_bench.cpp: /healthz while coding sessions stream into the engine.
//
// Runs the whole application (app_shell::create_app) on a loopback port and, on its event loop,
// starts `sessions` coding sessions at once: run_coder on a temp project each (a
// `.kelvory/feature-list.json` with one task), each on a thread of its own
// (http::run_on_own_thread) with its events going through the engine's _emit, as the engine
// runs them (agent.log, replay buffer, usage rows). One WebSocket per project reads the
// project's push socket (/ws/{project_id}), as the desktop does, so every event is also sent
// on the loop. The agent tool is the fake (tests/fixtures/fake_agent) as `claude`, replaying
// `rounds` x (a text reply in small partial deltas, a shell call, its result, a pause of
// `pause_ms`).
//
// Meanwhile a client thread asks GET /healthz every 20 ms and a task on the loop sleeps 10 ms
// over and over, recording how late it wakes (the loop's lag). Reported: the /healthz latency
// (p50, p99, max, probes, failures), the loop's lag and CPU time, the five slowest of each with
// their time (seconds since the probes and sessions began), the sessions' wall time and
// results, the events emitted and the push-socket messages received. The goal: /healthz p99
// under 5 ms.
//
// Usage: coding_sessions_bench FAKE_CLAUDE [sessions=4] [rounds=600] [pause_ms=20]
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/orchestration/coding_session.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/utils/curl_client.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using ojson = nlohmann::ordered_json;
using qvbench::Clock;
using qvbench::max_of;
using qvbench::ms_since;
using qvbench::percentile;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The `n` largest of `values` with the times they were taken at (seconds, `at`) and, when
// given, the loop's CPU time meanwhile (`busy`), as text.
std::string slowest(const std::vector<double>& values, const std::vector<double>& at, size_t n,
                    const std::vector<double>* busy = nullptr) {
  std::vector<size_t> order(values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] > values[b]; });
  std::string out;
  char item[64];
  for (size_t i = 0; i < std::min(n, order.size()); ++i) {
    std::snprintf(item, sizeof item, "%s%.2f ms at %.2f s", i ? ", " : "", values[order[i]], at[order[i]]);
    out += item;
    if (busy) {
      std::snprintf(item, sizeof item, " (loop busy %.2f ms)", (*busy)[order[i]]);
      out += item;
    }
  }
  return out;
}

ojson message_line(const std::string& role, const ojson& content) {
  return {{"type", role == "user" ? "user" : "assistant"},
          {"message", {{"role", role}, {"content", content}}},
          {"session_id", "bench-session"}};
}

// One round: a text reply (sent in deltas of 24 bytes), a shell call and its result, a pause.
ojson scenario(int rounds, int pause_ms) {
  const std::string text = "Reading the sources and adjusting the handler so the new route answers as the task asks.";
  ojson text_line = message_line("assistant", ojson::array({{{"type", "text"}, {"text", text}}}));
  ojson call = message_line("assistant", ojson::array({{{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Bash"},
                                                        {"input", {{"command", "ls -la src"}}}}}));
  ojson result = message_line("user", ojson::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_01"},
                                                     {"content", "main.cpp\nroutes.cpp\nroutes.h"}}}));
  ojson round = ojson::array({{{"out", text_line}}, {{"out", call}}, {{"out", result}}, {{"sleep_ms", pause_ms}}});
  ojson end = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 1},
               {"num_turns", rounds}, {"result", "done"}, {"session_id", "bench-session"}, {"total_cost_usd", 0.01}};
  // The coder talks stream JSON on standard input: the session is the tool's first turn.
  return {{"partial_chunk_bytes", 24},
          {"turns", ojson::array({ojson::array({{{"repeat", rounds}, {"steps", round}}, {{"out", end}}})})}};
}

struct Run {
  std::vector<fs::path> dirs;
  std::atomic<long> emitted{0};
  std::atomic<int> running{0};
  std::vector<std::string> outcomes;
  Clock::time_point start;
  std::promise<double> finished;  // the wall time of all sessions, in seconds
};

http::Task<void> one_session(Run* run, int index) {
  const std::string project_id = "p" + std::to_string(index);
  auto state = orchestrator().register_project(std::make_shared<ProjectState>(project_id, run->dirs[index]));
  CoderOptions options;
  options.on_event = [run, project_id](const ojson& event) {
    run->emitted.fetch_add(1);
    orchestrator()._emit(project_id, event);
  };
  options.project_state = state;
  const fs::path dir = run->dirs[index];
  auto session = [dir, options]() mutable -> ojson {
    try {
      return run_coder(dir, std::move(options));
    } catch (const std::exception& e) {
      return ojson{{"success", false}, {"summary", std::string("threw: ") + e.what()}};
    }
  };
  ojson outcome = co_await http::run_on_own_thread(session);
  run->outcomes[index] = outcome.value("success", false) ? "ok" : "FAILED (" + outcome.value("summary", "") + ")";
  if (run->running.fetch_sub(1) == 1)
    run->finished.set_value(std::chrono::duration<double>(Clock::now() - run->start).count());
}

// The loop's lag: how late a 10 ms sleep on the loop wakes, until `done`, and the loop thread's
// CPU time over that sleep (near the lag: the loop was working; near zero: it was not running).
struct LagSamples {
  std::vector<double> ms, at_s, busy_ms;
};
http::Task<void> lag_ticker(std::atomic<bool>* done, Clock::time_point start, LagSamples* samples) {
  while (!done->load()) {
    const auto before = Clock::now();
    const double cpu_before = thread_cpu_ms();
    co_await http::sleep_for(std::chrono::milliseconds(10));
    samples->ms.push_back(std::max(0.0, ms_since(before) - 10));
    samples->busy_ms.push_back(thread_cpu_ms() - cpu_before);
    samples->at_s.push_back(std::chrono::duration<double>(before - start).count());
  }
}

// Reads one project's push socket until it is shut down; counts the messages.
void read_push_socket(int port, const std::string& project_id, std::atomic<long>& received, std::atomic<int>& fd,
                      std::promise<void>& ready) {
  bool signalled = false;
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.read_message_max(16u << 20);
    ws.handshake("127.0.0.1", "/ws/" + project_id);
    fd = ws.next_layer().native_handle();
    ready.set_value();
    signalled = true;
    boost::beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      ws.read(buffer);
      received.fetch_add(1);
    }
  } catch (const std::exception&) {
    if (!signalled) ready.set_value();  // the count stays short; the report shows it
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAKE_CLAUDE [sessions=4] [rounds=600] [pause_ms=20]\n", argv[0]);
    return 2;
  }
  const std::string fake = fs::absolute(argv[1]).string();
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 600;
  const int pause_ms = argc > 4 ? std::atoi(argv[4]) : 20;

  char home_template[] = "/tmp/qv_coding_sessions_XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KELVORY_ROOT", (home / "install").c_str(), 1);
  // The sessions read their system prompt from the install folder (run from the repository's top).
  std::error_code copy_error;
  fs::create_directories(home / "install");
  fs::copy("resources/prompts", home / "install" / "prompts", fs::copy_options::recursive, copy_error);
  if (copy_error) {
    std::fprintf(stderr, "resources/prompts: %s (run from the repository's top folder)\n",
                 copy_error.message().c_str());
    fs::remove_all(home, copy_error);
    return 2;
  }
  ::setenv("CLAUDE_CLI_PATH", fake.c_str(), 1);
  ::unsetenv("FAKE_AGENT_RECORD");
  std::ofstream(home / "scenario.json") << scenario(rounds, pause_ms).dump();
  ::setenv("FAKE_AGENT_SCENARIO", (home / "scenario.json").c_str(), 1);
  ::setenv("FAKE_AGENT_START_MS", "0", 1);  // the fake tool starts at once: the backend is measured

  Run run;
  run.outcomes.resize(sessions);
  ojson registry = ojson::object();
  for (int i = 0; i < sessions; ++i) {
    const fs::path dir = home / "projects" / ("p" + std::to_string(i));
    fs::create_directories(dir / ".kelvory");
    std::ofstream(dir / ".kelvory" / "feature-list.json")
        << ojson::array({{{"id", 1}, {"description", "Add the /status route"}, {"status", "pending"},
                          {"passes", false}}})
               .dump(2);
    run.dirs.push_back(dir);
    registry["p" + std::to_string(i)] = {{"name", "P" + std::to_string(i)}, {"path", dir.string()}};
  }

  auto app = app_shell::create_app();
  project_data::save_projects(registry);
  qvbench::BenchServer server(*app);
  if (!server.ok()) return 1;
  const int port = server.port();

  std::atomic<long> received{0};
  std::vector<std::atomic<int>> socket_fds(sessions);
  std::vector<std::promise<void>> sockets_ready(sessions);
  std::vector<std::thread> readers;
  for (int i = 0; i < sessions; ++i)
    readers.emplace_back(read_push_socket, port, "p" + std::to_string(i), std::ref(received), std::ref(socket_fds[i]),
                         std::ref(sockets_ready[i]));
  for (auto& ready : sockets_ready) ready.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<bool> done{false};
  const auto probes_start = Clock::now();
  std::vector<double> health_at_s;
  qvbench::Prober prober(server.base() + "/healthz", std::chrono::milliseconds(20), [&](Clock::time_point t0) {
    health_at_s.push_back(std::chrono::duration<double>(t0 - probes_start).count());
  });

  LagSamples lags;
  run.running = sessions;
  run.start = Clock::now();
  http::post_to_loop([&] {
    http::spawn(lag_ticker(&done, probes_start, &lags));
    for (int i = 0; i < sessions; ++i) http::spawn(one_session(&run, i));
  });
  auto finished = run.finished.get_future();
  const auto expected = std::chrono::milliseconds(static_cast<int64_t>(rounds) * pause_ms);
  if (finished.wait_for(std::max<std::chrono::milliseconds>(std::chrono::seconds(60), 5 * expected)) !=
      std::future_status::ready) {
    std::printf("the sessions did not end in time (%d of %d still running)\n", run.running.load(), sessions);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(home, ec);
    std::_Exit(1);  // the tools' input closes with this process and they end
  }
  const double wall_s = finished.get();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last events reach the sockets
  done = true;
  prober.stop();
  const std::vector<double>& health_ms = prober.ms();
  const int health_failures = prober.failures();
  for (auto& fd : socket_fds) ::shutdown(fd.load(), SHUT_RDWR);
  for (auto& reader : readers) reader.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the ticker's last sleep
  server.stop();

  bool sessions_ok = true;
  for (int i = 0; i < sessions; ++i) {
    std::printf("session p%d: %s\n", i, run.outcomes[i].c_str());
    sessions_ok = sessions_ok && run.outcomes[i] == "ok";
  }
  std::printf("%d sessions x %d rounds (pause %d ms): wall %.2f s, %ld events emitted, %ld push-socket messages\n",
              sessions, rounds, pause_ms, wall_s, run.emitted.load(), received.load());
  const double p99 = percentile(health_ms, 0.99);
  std::printf("/healthz: %zu probes, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", health_ms.size(),
              health_failures, percentile(health_ms, 0.5), p99,
              max_of(health_ms));
  double busy_total = 0;
  for (double busy : lags.busy_ms) busy_total += busy;
  std::printf("loop lag (10 ms sleeps): %zu ticks, p50 %.2f ms, p99 %.2f ms, max %.2f ms; loop CPU %.0f ms\n",
              lags.ms.size(), percentile(lags.ms, 0.5), percentile(lags.ms, 0.99),
              max_of(lags.ms), busy_total);
  std::printf("slowest probes: %s\nlargest lags: %s\n", slowest(health_ms, health_at_s, 5).c_str(),
              slowest(lags.ms, lags.at_s, 5, &lags.busy_ms).c_str());
  std::error_code ec;
  fs::remove_all(home, ec);
  const bool ok = sessions_ok && health_failures == 0 && !health_ms.empty() && p99 < 5.0;
  std::printf("%s\n", ok ? "within the goal" : "OUTSIDE THE GOAL");
  return ok ? 0 : 1;
}
