// bench/serial_monitor_bench.cpp: what the board serial monitor costs while its ports are idle.
//
// Opens N pseudo-terminal pairs, starts one monitor per slave (each holds its port's lock and
// sleeps in poll() on a thread of its own), then runs the event loop for S seconds with nothing
// printed and reads the process's CPU time with getrusage. The goal: under 2% of one core per
// idle port. A last round prints one line per port and checks that every monitor got it.
//   serial_monitor_bench [ports (8)] [seconds (5)]
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/runtime/hardware/serial_monitor.h"

using namespace quorvanel;

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

http::Task<void> idle_for(std::chrono::milliseconds span) { co_await http::sleep_for(span); }

}  // namespace

int main(int argc, char** argv) {
  const int ports = argc > 1 ? std::atoi(argv[1]) : 8;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> masters;
  std::vector<std::unique_ptr<BoardSerialMonitor>> monitors;
  auto lines = std::make_shared<int>(0);
  for (int i = 0; i < ports; ++i) {
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::perror("openpty");
      return 1;
    }
    masters.push_back(master);
    auto monitor = std::make_unique<BoardSerialMonitor>();
    http::block_on(monitor->start({.port = name, .on_line = [lines](const std::string&) { ++*lines; }}));
    if (!monitor->running()) {
      std::fprintf(stderr, "monitor on %s did not open\n", name);
      return 1;
    }
    monitors.push_back(std::move(monitor));
  }
  http::block_on(idle_for(std::chrono::milliseconds(500)));
  const int opened_lines = *lines;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  http::block_on(idle_for(std::chrono::seconds(seconds)));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  for (int master : masters) [[maybe_unused]] auto n = ::write(master, "tick\n", 5);
  http::block_on(idle_for(std::chrono::milliseconds(500)));
  const int ticks = *lines - opened_lines;
  for (auto& monitor : monitors) http::block_on(monitor->stop());
  for (int master : masters) ::close(master);
  const double per_port = cpu / wall / ports * 100.0;
  std::printf("ports %d  idle %.1f s  cpu %.4f s  per port %.4f%% of a core  (goal < 2%%)  lines after idle %d/%d\n", ports,
              wall, cpu, per_port, ticks, ports);
  return per_port < 2.0 && ticks == ports ? 0 : 1;
}
