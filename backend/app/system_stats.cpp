/*
 * Measures CPU, memory and disk use as percentages rounded to one decimal. The CPU figure needs
 * two readings of running counters with a sleep between them, while the other two come from a
 * single reading. No state is kept between calls, and a source that cannot be read or parsed ends
 * in a runtime_error.
 */
#include "backend/app/system_stats.h"

#include <sys/statvfs.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvanel::system_stats {
namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

CpuTimes read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;
  if (label != "cpu") throw std::runtime_error("/proc/stat has no cpu line");
  std::vector<unsigned long long> v;
  unsigned long long x;
  // Stops after eight fields because Linux already counts guest time within user and nice; adding
  // the guest fields would count it twice.
  for (int i = 0; i < 8 && in >> x; ++i) v.push_back(x);  // user nice system idle iowait irq softirq steal
  if (v.size() < 4) throw std::runtime_error("/proc/stat cpu line is short");
  CpuTimes t;
  for (auto n : v) t.total += n;
  unsigned long long idle = v[3] + (v.size() > 4 ? v[4] : 0);
  t.busy = t.total - idle;
  return t;
}

}  // namespace

double cpu_percent(std::chrono::milliseconds interval) {
  CpuTimes a = read_cpu_times();
  std::this_thread::sleep_for(interval);
  CpuTimes b = read_cpu_times();
  // Without progress between the samples, as with a very short interval, the division below would
  // be by zero.
  if (b.total <= a.total) return 0.0;
  // Busy rising by 50 while total rises by 200 gives 25.0.
  return round1(100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total));
}

double memory_percent() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  double total = -1, available = -1;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string key;
    double kb;
    ss >> key >> kb;
    if (key == "MemTotal:") total = kb;
    else if (key == "MemAvailable:") available = kb;
  }
  if (total <= 0 || available < 0) throw std::runtime_error("/proc/meminfo lacks MemTotal or MemAvailable");
  return round1(100.0 * (total - available) / total);
}

double disk_percent(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) throw std::runtime_error("statvfs failed for " + path.string());
  double used = static_cast<double>(st.f_blocks - st.f_bfree) * static_cast<double>(st.f_frsize);
  double avail = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  if (used + avail <= 0) return 0.0;
  // Blocks reserved for root are left out: 100 blocks with 20 free, 15 of them open to users, give
  // 80 / 95, so 84.2.
  return round1(100.0 * used / (used + avail));
}

}  // namespace quorvanel::system_stats
