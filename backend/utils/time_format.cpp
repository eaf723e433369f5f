#include "backend/utils/time_format.h"

#include <ctime>
#include <fmt/format.h>

namespace quorvanel {
namespace {

struct Split {
  std::time_t secs;
  long long micros;
};

Split split_time(SystemTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), rem};
}

std::string strftime_tm(const std::tm& tm, const char* fmt) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string format_utc(SystemTime t, const char* fmt) {
  auto s = split_time(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return strftime_tm(tm, fmt);
}

std::string format_local(SystemTime t, const char* fmt) {
  auto s = split_time(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return strftime_tm(tm, fmt);
}

std::string utc_iso_millis_z(SystemTime t) {
  auto s = split_time(t);
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:03d}Z", s.micros / 1000);
}

std::string utc_iso_seconds_z(SystemTime t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_iso_micros_offset(SystemTime t) {
  auto s = split_time(t);
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:06d}+00:00", s.micros);
}

std::string local_iso_micros(SystemTime t) {
  auto s = split_time(t);
  return format_local(t, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:06d}", s.micros);
}

std::string local_isoformat(SystemTime t) {
  auto s = split_time(t);
  std::string out = format_local(t, "%Y-%m-%dT%H:%M:%S");
  if (s.micros != 0) out += fmt::format(".{:06d}", s.micros);
  return out;
}

double epoch_seconds(SystemTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace quorvanel
