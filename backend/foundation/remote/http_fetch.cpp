/*
 * Performs one blocking GET through CurlClient and folds bad addresses, transport failures and
 * non-2xx answers into a single result whose ok flag is set last.
 */
#include "backend/foundation/remote/http_fetch.h"

#include <chrono>
#include <cstdlib>

#include "backend/utils/curl_client.h"

namespace quorvanel {

HttpFetchResult http_fetch(const std::string& url, long timeout_seconds) {
  HttpFetchResult r;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    r.error = "unsupported address: " + url;
    return r;
  }
  CurlRequest request{.url = url,
                      .follow_redirects = true,
                      .max_redirects = 5,
                      .user_agent = "Quorvanel/1.0",
                      .accept_encoding = true,
                      .total_timeout = std::chrono::seconds(timeout_seconds)};
  // The backend points SSL_CERT_FILE at its certificate bundle at start when it is unset.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) request.ca_file = ca;
  CurlClient client;
  CurlResponse answer = client.perform(request);
  r.status = answer.status;
  if (!answer.ok()) {
    r.error = answer.message();
    return r;
  }
  // Moved before the status check, so a failed answer such as a 404 still hands its body to the
  // caller.
  r.body = std::move(answer.body);
  if (r.status < 200 || r.status >= 300) {
    r.error = "HTTP " + std::to_string(r.status);
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace quorvanel
