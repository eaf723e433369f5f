// bench/failure_classifier_bench.cpp: time of classify_failure on a 2,000-line build tail, for
// output no rule knows (every line scanned, every line evidence candidate), a compile error at
// the very end, and a Gradle network failure; median and 99th percentile of 2,000 runs each, in
// wall time and in the thread's CPU time (which a busy machine's preemption does not inflate).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/runtime/failure_analysis/failure_classifier.h"

using namespace quorvanel;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string build_tail(size_t lines, const std::string& last) {
  std::string out;
  for (size_t i = 0; i + 1 < lines; ++i)
    out += "> Task :app:processDebugResources UP-TO-DATE  [worker " + std::to_string(i % 8) +
           "] Compiling resource set main with 1503 entries in 12.4 s\n";
  return out + last;
}

void run(const char* name, const std::string& tail) {
  FailureContext context;
  context.project_id = "p1";
  context.operation_id = "android-build-1";
  context.runtime_kind = "android";
  context.operation = "build";
  context.stdout_tail = tail;
  std::string category;
  std::vector<double> wall, cpu;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    double cpu_start = thread_cpu_ms();
    category = classify_failure(context).category;
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-22s %6zu bytes  %-24s wall p50 %.3f p99 %.3f ms  cpu p50 %.3f p99 %.3f ms\n", name, tail.size(),
              category.c_str(), wall[wall.size() / 2], wall[wall.size() * 99 / 100], cpu[cpu.size() / 2],
              cpu[cpu.size() * 99 / 100]);
}

}  // namespace

int main() {
  run("no known pattern", build_tail(2000, "BUILD FAILED in 1m 3s"));
  run("compile error at end", build_tail(2000, "src/main/java/App.java:88: error: cannot find symbol"));
  run("gradle network", build_tail(2000, "Could not resolve all files for configuration. Read timed out"));
  return 0;
}
