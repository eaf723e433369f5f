/*
 * Turns system clock times into text and ISO 8601 text back into epoch seconds. Each formatter
 * that writes a fraction takes it from split_time and appends it to strftime output, which knows
 * whole seconds only. parse_iso_epoch goes the other way with a hand-written scan from left to
 * right, in which `pos` marks the next unread character and any leftover text makes the parse
 * fail.
 */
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
  // Division truncates toward zero, so times before the epoch need a borrow: -1 microsecond gives
  // secs 0 and rem -1, which become -1 and 999999. The fraction thus stays within 0 to 999999.
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), rem};
}

std::string strftime_tm(const std::tm& tm, const char* fmt) {
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in the buffer; the result is
  // then an empty string.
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
  // Cuts rather than rounds: 678901 microseconds give .678, and 999999 give .999 without spilling
  // into the next second.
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

std::optional<double> parse_iso_epoch(std::string_view s) {
  // Reads exactly `n` digits at `pos`, checking the bounds itself; `out` is written only on
  // success.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The order guards the indexing: the length test comes before s[4] and s[7] are read.
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || y < 1) return std::nullopt;
  // 2000 is a leap year, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > dim) return std::nullopt;
  size_t pos = 10;
  double frac = 0;
  int offset = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(pos, 2, h) || h > 23) return std::nullopt;
    pos += 2;
    // Minutes and seconds are optional, so "2026-01-02T03" is read as 03:00:00.
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(pos + 1, 2, mi) || mi > 59) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') {
        if (!digits(pos + 1, 2, sec) || sec > 59) return std::nullopt;
        pos += 3;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          size_t b = ++pos;
          double scale = 0.1;
          while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
          }
          // One to nine fraction digits are accepted; a bare "." fails.
          if (pos == b || pos - b > 9) return std::nullopt;
        }
      }
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(pos + 1, 2, oh) || oh > 23) return std::nullopt;
        pos += 3;
        // "+08", "+0800" and "+08:00" all pass and give 28800 seconds.
        if (pos < s.size()) {
          if (s[pos] == ':') ++pos;
          if (!digits(pos, 2, om) || om > 59) return std::nullopt;
          pos += 2;
        }
        offset = sign * (oh * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone, so the offset is subtracted:
  // 2026-01-02T03:04:05+08:00 becomes 2026-01-01T19:04:05 UTC.
  return static_cast<double>(timegm(&tm)) + frac - offset;
}

}  // namespace quorvanel
