// backend/utils/time_format.h: every time text the backend writes.
//
// Threads: any thread (no shared state).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

using SystemTime = std::chrono::system_clock::time_point;

// 2026-01-02T03:04:05.678Z (traces, plans, readiness records).
std::string utc_iso_millis_z(SystemTime t = std::chrono::system_clock::now());
// 2026-01-02T03:04:05Z (document registry).
std::string utc_iso_seconds_z(SystemTime t = std::chrono::system_clock::now());
// 2026-01-02T03:04:05.678901+00:00 (usage database, issue store).
std::string utc_iso_micros_offset(SystemTime t = std::chrono::system_clock::now());
// 2026-01-02T03:04:05.678901 in local time, no offset (agent.log, test runs).
std::string local_iso_micros(SystemTime t = std::chrono::system_clock::now());
// Local time without offset as Python's isoformat() writes it: 2026-01-02T03:04:05.678901, or
// 2026-01-02T03:04:05 when the microseconds are 0 (attachment and generated-file records).
std::string local_isoformat(SystemTime t = std::chrono::system_clock::now());
// strftime of the UTC or local broken-down time.
std::string format_utc(SystemTime t, const char* fmt);
std::string format_local(SystemTime t, const char* fmt);
// Seconds since the epoch with fraction.
double epoch_seconds(SystemTime t = std::chrono::system_clock::now());

// Epoch seconds of an ISO 8601 date or date-time ("2026-01-02", "2026-01-02T03:04:05.678Z",
// "... +08:00"; a time without "Z" or an offset is read as UTC); nullopt for other text.
std::optional<double> parse_iso_epoch(std::string_view text);

}  // namespace quorvanel
