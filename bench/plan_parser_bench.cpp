// bench/plan_parser_bench.cpp: time of the plan-marker parse over answers of 0.25, 0.5 and
// 1 MB, for an answer full of markers, one full of openers that never close, and the streamed
// parse of the first in 4 KB chunks. Linear time shows as times that double with the size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "backend/projects/plan_parser.h"

using namespace quorvanel;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto s = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string marker_answer(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i)
    out += "分析 " + std::to_string(i) + "\n<!-- plan:step {\"plan_id\": \"p\", \"step_index\": " + std::to_string(i) +
           ", \"status\": \"done\"} -->\n";
  return out;
}

std::string opener_answer(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "<!-- plan:step { 没有结尾 ";
  return out;
}

}  // namespace

int main() {
  for (size_t kb : {256, 512, 1024}) {
    const std::string markers = marker_answer(kb * 1024), openers = opener_answer(kb * 1024);
    size_t events = 0;
    double whole = median_ms(5, [&] { events = parse_plan_markers(markers).events.size(); });
    double open = median_ms(5, [&] { parse_plan_markers(openers); });
    double streamed = median_ms(5, [&] {
      PlanStreamBuffer buffer;
      for (size_t pos = 0; pos < markers.size(); pos += 4096) buffer.feed(std::string_view(markers).substr(pos, 4096));
      buffer.flush();
    });
    std::printf("%5zu KB: whole %7.1f ms (%zu markers), unclosed openers %7.1f ms, streamed 4 KB chunks %7.1f ms\n",
                kb, whole, events, open, streamed);
  }
  return 0;
}
