// backend/runtime/failure_analysis/retry_profiles/mirror_health.cpp
#include "backend/runtime/failure_analysis/retry_profiles/mirror_health.h"

#include "backend/utils/curl_client.h"

namespace quorvanel {
namespace {

// Probes mirrors with HEAD requests and remembers the results for a limited time.
// first_healthy_mirror goes through check_mirror_url for each candidate, which asks the cache
// first and stores what it learns, good or bad.
double mirror_health_system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

MirrorHealthCache::MirrorHealthCache(double ttl_seconds, Clock clock)
    : ttl_seconds_(ttl_seconds), clock_(std::move(clock)) {}

// Probe times and ages both come from this clock, so an injected clock controls expiry completely.
double MirrorHealthCache::now() const { return clock_ ? clock_() : mirror_health_system_now(); }

std::optional<MirrorHealth> MirrorHealthCache::get(const std::string& url) {
  auto it = results_.find(url);
  if (it == results_.end()) return std::nullopt;
  // With a time to live of 300, a result aged exactly 300 seconds is still served; at 301 it is
  // erased.
  if (now() - it->second.checked_at > ttl_seconds_) {
    results_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void MirrorHealthCache::set(const MirrorHealth& health) { results_[health.url] = health; }

MirrorHealth check_mirror_url(const std::string& url, std::chrono::milliseconds timeout, MirrorHealthCache* cache) {
  if (cache)
    if (auto cached = cache->get(url)) return *cached;
  // Stamped before the request, so time spent waiting counts towards the age.
  MirrorHealth health{.url = url, .checked_at = cache ? cache->now() : mirror_health_system_now()};
  try {
    CurlClient client;
    CurlResponse r = client.perform({.method = "HEAD",
                                     .url = url,
                                     .follow_redirects = true,
                                     .connect_timeout = timeout,
                                     .total_timeout = timeout,
                                     .discard_body = true});
    if (!r.ok())
      health.error = r.message().empty() ? std::string("request failed") : r.message();
    else if (r.status >= 200 && r.status < 400)
      health.ok = true;
    else
      health.error = "HTTP " + std::to_string(r.status);
  } catch (const std::exception& e) {
    health.error = e.what();
  }
  // Failures are cached as well, which spares repeated waits on a dead mirror until the entry
  // expires.
  if (cache) cache->set(health);
  return health;
}

std::optional<MirrorHealth> first_healthy_mirror(const std::vector<std::string>& urls,
                                                 std::chrono::milliseconds timeout, MirrorHealthCache* cache) {
  // Order is preference, and later URLs are not contacted after a success. Waits add up: three
  // silent mirrors at 3000 ms take about nine seconds.
  for (const std::string& url : urls) {
    MirrorHealth health = check_mirror_url(url, timeout, cache);
    if (health.ok) return health;
  }
  return std::nullopt;
}

}  // namespace quorvanel
