// backend/runtime/failure_analysis/retry_profiles/mirror_health.h: whether a mirror answers:
// one HEAD request (redirects followed) with a short time-out, and a cache of recent results.
//
// Threads: the probes block, so any thread but the event loop; a MirrorHealthCache is for one
// thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

struct MirrorHealth {
  std::string url;
  bool ok = false;
  double checked_at = 0;             // epoch seconds with fraction, when the request started
  std::optional<std::string> error;  // "HTTP 404", libcurl's text of a failure; nullopt when ok
};

class MirrorHealthCache {
 public:
  using Clock = std::function<double()>;  // epoch seconds with fraction
  // `clock` empty: the system clock.
  explicit MirrorHealthCache(double ttl_seconds = 300, Clock clock = {});

  // The result stored for `url` unless it is older than the time to live (then it is dropped).
  std::optional<MirrorHealth> get(const std::string& url);
  // Stores `health` under its URL, replacing an earlier result.
  void set(const MirrorHealth& health);
  double now() const;

 private:
  double ttl_seconds_;
  Clock clock_;
  std::map<std::string, MirrorHealth> results_;
};

inline constexpr std::chrono::milliseconds kMirrorProbeTimeout{3000};

// One probe of `url` (or the cached result that is still fresh): a final status from 200 to 399
// is healthy; any other status and any failure (refused, time-out, TLS, ...) is not. Stored in
// `cache` when one is given. Never throws.
MirrorHealth check_mirror_url(const std::string& url, std::chrono::milliseconds timeout = kMirrorProbeTimeout,
                              MirrorHealthCache* cache = nullptr);

// The first healthy result of probing `urls` one after another, or nullopt (also for none).
std::optional<MirrorHealth> first_healthy_mirror(const std::vector<std::string>& urls,
                                                 std::chrono::milliseconds timeout = kMirrorProbeTimeout,
                                                 MirrorHealthCache* cache = nullptr);

}  // namespace quorvanel
