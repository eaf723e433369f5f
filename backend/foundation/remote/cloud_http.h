// backend/foundation/remote/cloud_http.h: the HTTP client for the vendor cloud (account, teams, model
// catalogue, update check and downloads at CLOUD_BASE_URL).
//
// Two decisions set it apart from an ordinary client:
//  - it never takes proxy settings from the environment (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
//    NO_PROXY and their lower-case forms are ignored): proxies users set for model providers
//    or terminals often break the cloud's TLS;
//  - when a direct request fails at the transport level and the user enabled the
//    application's own proxy in the settings, the request is sent once more through it.
//    A request that may already have reached the server (it failed after being sent: a read
//    time-out, a reset mid-answer) is retried only when its method is idempotent.
// Each request builds and closes its own connection; nothing is shared between requests.
//
//   auto r = sync_cloud_request({.method = "GET", .url = base + "/user/me",
//                                .headers = {{"Authorization", "Bearer " + token}}});
//   if (r.response.status == 200) ... r.response.json() ...
//
// Failures are CloudRequestError; routes turn them into HTTP errors with
// cloud_unavailable_exception and log them with describe_cloud_error.
//
// Threads: any thread. sync_cloud_request() and the clients' send() and stream() block, so never on
// the event loop; the async forms run on the worker pool and may be called from the loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// ---- the application proxy setting ----

// The settings' proxy record (`proxy` of config.yaml: enabled, http_proxy, https_proxy).
struct CloudProxyConfig {
  bool enabled = false;
  std::string http_proxy;
  std::string https_proxy;
};

// Where the proxy record comes from. A source that throws counts as "the record cannot be
// read". Read anew for every fallback.
using CloudProxyConfigSource = std::function<CloudProxyConfig()>;

// What the client takes from the rest of the application: a process-wide record
// (backend/utils/process_object.h) that start-up makes with a source reading the settings
// (config's get_proxy_config). Made on first use without one, there is no application proxy.
struct CloudHttpHooks {
  CloudProxyConfigSource proxy_config;
};

// The application proxy address: "" when the record can't be read or is not enabled;
// otherwise https_proxy, else http_proxy, trimmed, with "http://" put in front of a value
// without "://".
std::string app_proxy_url();

// ---- requests and answers ----

struct CloudRequest {
  std::string method = "GET";  // any case
  std::string url;             // absolute http(s) URL
  HttpHeaders headers;
  HttpHeaders query;           // appended to the URL, percent-encoded
  std::string body;            // sent as is (see set_json_body)
};

// Sets the body to the JSON text of `value` and the Content-Type to application/json.
void set_json_body(CloudRequest& request, const nlohmann::json& value);

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, in received order
  std::string body;
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; throws nlohmann::json::parse_error when it is none.
  nlohmann::json json() const;
};

struct CloudRequestResult {
  HttpResponse response;   // whatever its status
  std::string transport;   // "direct" or "app_proxy"
};

// A request that got no HTTP answer. kind() names the failure: ConnectError (refused, DNS),
// ConnectTimeout, ReadTimeout, WriteTimeout, TLSError, ProxyError, ReadError, WriteError,
// RemoteProtocolError, TransportError (the transport failures), or InvalidURL,
// TooManyRedirects, StreamAborted, ResponseTooLarge (not retried).
class CloudRequestError : public std::runtime_error {
 public:
  struct Cause {
    std::string kind;
    std::string message;
  };
  CloudRequestError(std::string kind, std::string message, bool transport, bool timeout, bool request_sent,
                    std::optional<Cause> cause = std::nullopt);

  const std::string& kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool is_transport() const { return transport_; }
  bool is_timeout() const { return timeout_; }
  // The request (or part of it) had gone out when the failure came.
  bool request_sent() const { return request_sent_; }
  const std::optional<Cause>& cause() const { return cause_; }
  const std::vector<std::string>& notes() const { return notes_; }
  void add_note(std::string note) { notes_.push_back(std::move(note)); }

 private:
  std::string kind_, message_;
  bool transport_, timeout_, request_sent_;
  std::optional<Cause> cause_;
  std::vector<std::string> notes_;
};

// ---- clients for callers that manage their own requests or stream downloads ----

struct CloudClientOptions {
  // For each phase: connecting (DNS, TCP, TLS), and then any stretch without progress while
  // sending or receiving.
  std::chrono::milliseconds timeout{10000};
  bool follow_redirects = false;
  // Send everything through the application proxy (when its address is not empty).
  bool use_app_proxy = false;
  // The whole exchange (nullopt: no limit of its own) and the largest answer body kept; a
  // longer body fails with ResponseTooLarge (not retried).
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_body = 64u * 1024u * 1024u;
};

class CloudHttpClient {
 public:
  explicit CloudHttpClient(CloudClientOptions options = {});
  // Throws CloudRequestError when no answer came.
  HttpResponse send(const CloudRequest& request) const;
  // Like send, with the body handed to `on_data` chunk by chunk (with the answer's status)
  // instead of kept; `on_data` returning false stops the transfer (StreamAborted).
  HttpResponse stream(const CloudRequest& request,
                      const std::function<bool(long status, std::string_view chunk)>& on_data) const;
  // send() on the worker pool.
  std::future<HttpResponse> send_async(CloudRequest request) const;
  // The proxy this client sends through ("" for none).
  const std::string& proxy() const { return proxy_; }

 private:
  CloudClientOptions options_;
  std::string proxy_;
};

// A client that takes nothing from the environment (the two differ only in how callers use
// them: send() blocks, send_async() runs on the worker pool).
CloudHttpClient sync_cloud_client(CloudClientOptions options = {});
CloudHttpClient async_cloud_client(CloudClientOptions options = {});

// ---- one request with the application-proxy fallback ----

struct CloudRequestOptions {
  std::chrono::milliseconds timeout{10000};
  bool follow_redirects = false;
  bool app_proxy_fallback = true;
  // As in CloudClientOptions.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_body = 64u * 1024u * 1024u;
};

// Sends directly; any answer (error statuses included) comes back with transport "direct".
// A transport failure is retried once through the application proxy (transport "app_proxy")
// unless the caller switched that off, the proxy address is empty, or the request may have
// reached the server and its method is not idempotent; the failure that propagates carries
// a note saying which (see describe_cloud_error).
CloudRequestResult sync_cloud_request(const CloudRequest& request, const CloudRequestOptions& options = {});
// sync_cloud_request on the worker pool (with the caller's trace context).
std::future<CloudRequestResult> async_cloud_request(CloudRequest request, CloudRequestOptions options = {});

// One line for the log: "Kind(message); cause=Kind(message); note=...; note=...".
std::string describe_cloud_error(const std::exception& error);

// The HTTP error a route answers for a failed cloud request ({"detail": detail}).
struct CloudApiError {
  int status_code;
  std::string detail;
};
// A time-out of any phase: 504 "连接云端超时"; anything else (logged at WARNING):
// 503 "无法连接到云端服务，请检查网络或代理设置".
CloudApiError cloud_unavailable_exception(const std::exception& error);

}  // namespace quorvanel
