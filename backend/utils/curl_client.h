// backend/utils/curl_client.h: blocking HTTP(S) requests over libcurl, for every client of the
// backend and the desktop host (vendor cloud, public price lists, readiness probes, tests).
//
// A CurlClient owns one libcurl handle and reuses it (and its open connection) for each of its
// requests. One thread at a time may use a client; clients on different threads are
// independent. libcurl (libcurl.so.4) is opened with dlopen and initialised once for the
// process on first use; when it cannot be opened, every request fails with kOther and the
// reason in `error`.
//
//   CurlClient client;
//   auto r = client.perform({.url = url, .total_timeout = std::chrono::seconds(10)});
//   if (!r.ok()) log(r.message());  else if (r.status == 200) use(r.body);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel {

using CurlHeaders = std::vector<std::pair<std::string, std::string>>;

// Why a request got no whole answer.
enum class CurlFailure {
  kNone,
  kResolve,           // the host name could not be resolved
  kConnect,           // the connection was refused or the host is unreachable
  kProxy,             // the proxy could not be resolved or failed
  kTimeout,           // connect_timeout or total_timeout passed
  kIdleTimeout,       // idle_timeout passed without a byte sent or received
  kBodyTooLarge,      // the answer's body passed max_body
  kSinkStopped,       // on_body returned false
  kAborted,           // a callback stopped the transfer for another reason
  kTls,               // TLS handshake, certificate or cipher
  kSend,              // writing the request failed
  kReceive,           // reading the answer failed
  kProtocol,          // no answer, no valid HTTP, or an answer cut short
  kBadUrl,            // a malformed address or a scheme outside `protocols`
  kTooManyRedirects,  // more than max_redirects
  kOther,
};

struct CurlRequest {
  std::string method = "GET";  // in upper case
  std::string url;
  CurlHeaders headers;         // sent in order after libcurl's own; "Expect: 100-continue" never
  std::string body;            // sent with POST, and with other methods when not empty
  // Schemes allowed, for the address and for redirects.
  std::string protocols = "http,https";
  bool follow_redirects = false;
  long max_redirects = 20;
  // nullopt: libcurl's own choice (the *_proxy environment variables); "": no proxy at all.
  std::optional<std::string> proxy;
  // Hosts that bypass the proxy: "*" all, "" none; nullopt: the no_proxy environment variable.
  std::optional<std::string> no_proxy;
  std::optional<std::string> user_agent;
  // Offer every content encoding libcurl can decode, and decode the answer.
  bool accept_encoding = false;
  // The certificate bundle; nullopt: libcurl's default.
  std::optional<std::string> ca_file;
  // Connecting (DNS, TCP, TLS); the whole transfer; and, once the request went out, any stretch
  // without a byte sent or received. nullopt: no limit of that kind.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The answer's body is kept in CurlResponse::body up to max_body bytes (a longer one fails
  // with kBodyTooLarge), or handed to on_body chunk by chunk with the answer's status instead
  // (nothing kept), or dropped with discard_body.
  std::size_t max_body = 64u * 1024u * 1024u;
  std::function<bool(long status, std::string_view chunk)> on_body;
  // Asked while the transfer runs (about once a second, more often while bytes flow, and while
  // waiting for them); false stops it with kAborted (a cancel that need not wait for a byte).
  std::function<bool()> keep_going;
  bool discard_body = false;
};

struct CurlResponse {
  CurlFailure failure = CurlFailure::kNone;
  long status = 0;      // of the last answer received; 0 when none came
  CurlHeaders headers;  // of that answer, in received order, names and values trimmed
  std::string body;
  // On failure: libcurl's text for the failure, and its detail (may be empty).
  std::string error;
  std::string error_detail;
  bool request_sent = false;    // some of the request had gone out when the failure came
  int os_errno = 0;             // the system error behind the failure, 0 when none
  bool upload_pending = false;  // kIdleTimeout while the request body was still being sent

  bool ok() const { return failure == CurlFailure::kNone; }
  // error_detail when there is one, else error.
  const std::string& message() const { return error_detail.empty() ? error : error_detail; }
};

class CurlClient {
 public:
  // Never throws; a client libcurl could not make a handle for answers every request with
  // kOther and the error "curl_easy_init failed" (see valid()).
  CurlClient();
  ~CurlClient();
  CurlClient(CurlClient&& other) noexcept;
  CurlClient& operator=(CurlClient&& other) noexcept;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  bool valid() const { return handle_ != nullptr; }
  // Sends the request and waits for the whole answer (or the failure). Never throws, except
  // what on_body throws.
  CurlResponse perform(const CurlRequest& request);

 private:
  void* handle_ = nullptr;
};

// `text` percent-encoded for a URL (every byte but A-Z a-z 0-9 - . _ ~).
std::string curl_url_escape(std::string_view text);

}  // namespace quorvanel
