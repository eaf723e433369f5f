// backend/foundation/remote/http_fetch.h: one blocking HTTP(S) GET for the public data the services
// read (price list, exchange rates).
//
// Threads: any thread but the event loop (it blocks for up to the time-out).
#pragma once

#include <string>

namespace quorvanel {

struct HttpFetchResult {
  bool ok = false;      // a 2xx answer was received
  long status = 0;      // HTTP status, 0 when none arrived
  std::string body;
  std::string error;    // why it failed, for the log
};

// GET `url` with the header "User-Agent: Quorvanel/1.0", following redirects, within
// `timeout_seconds`. Only http and https addresses are used. Never throws.
HttpFetchResult http_fetch(const std::string& url, long timeout_seconds);

}  // namespace quorvanel
