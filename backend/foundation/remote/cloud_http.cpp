/*
 * Sends cloud HTTP requests through libcurl and reports failed ones as CloudRequestError. Every
 * request passes through perform(), which uses a new CurlClient and the proxy its caller hands it.
 * CloudHttpClient settles that proxy once, at construction, while sync_cloud_request() goes direct
 * first and may retry through the app proxy. The async forms run the same blocking code on the
 * worker pool. The transport, timeout and request_sent flags set by make_error() later decide on
 * the retry and on the 503 or 504 answer.
 */
#include "backend/foundation/remote/cloud_http.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {
namespace {

using Clock = std::chrono::steady_clock;

const NamedLogger cloud_http_log{"cloud_http"};

// Methods whose repetition has the effect of one request.
bool idempotent(const std::string& method) {
  // The comparison is case-sensitive, so callers pass the method in upper case. POST and PATCH are
  // absent and count as not repeatable.
  static const char* kMethods[] = {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"};
  return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; });
}

// The URL without query and fragment, for log lines.
std::string url_for_log(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Parameters go before the fragment, since a fragment is not sent to the server. With b=2,
// "/a?x=1#top" is cut to "/a?x=1", the separator becomes '&', and the result is "/a?x=1&b=2#top".
std::string with_query(const CloudRequest& r) {
  if (r.query.empty()) return r.url;
  std::string url = r.url;
  auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : r.query) {
    url += sep;
    url += curl_url_escape(k);
    url += '=';
    url += curl_url_escape(v);
    sep = '&';
  }
  return url + fragment;
}

CloudRequestError make_error(const CurlResponse& r, std::chrono::milliseconds idle_limit) {
  std::string message = trim(r.message());
  std::optional<CloudRequestError::Cause> cause;
  if (r.os_errno != 0) cause = CloudRequestError::Cause{"OSError", std::strerror(r.os_errno)};
  // Captures message by reference, so the text that the idle time-out case assigns below still
  // reaches the error.
  auto err = [&](const char* kind, bool transport = true, bool timeout = false) {
    return CloudRequestError(kind, message, transport, timeout, r.request_sent, cause);
  };
  switch (r.failure) {
    case CurlFailure::kResolve:
    case CurlFailure::kConnect: return err("ConnectError");
    case CurlFailure::kProxy: return err("ProxyError");
    // The same time-out gets its name from how far the request got: once sent, the wait was for
    // the answer, otherwise for the connection.
    case CurlFailure::kTimeout: return err(r.request_sent ? "ReadTimeout" : "ConnectTimeout", true, true);
    case CurlFailure::kIdleTimeout:
      message = "no progress for " + std::to_string(idle_limit.count()) + " ms";
      return err(r.upload_pending ? "WriteTimeout" : "ReadTimeout", true, true);
    // Transport is false here, as for the size, URL and redirect cases below, which keeps
    // sync_cloud_request() from trying again through a proxy.
    case CurlFailure::kSinkStopped: return err("StreamAborted", false);
    case CurlFailure::kBodyTooLarge: return err("ResponseTooLarge", false);
    case CurlFailure::kTls: return err("TLSError");
    case CurlFailure::kSend: return err("WriteError");
    case CurlFailure::kReceive: return err("ReadError");
    case CurlFailure::kProtocol: return err("RemoteProtocolError");
    case CurlFailure::kBadUrl: return err("InvalidURL", false);
    case CurlFailure::kTooManyRedirects: return err("TooManyRedirects", false);
    default: return err("TransportError");
  }
}

// One request over a new connection: directly when `proxy` is empty, else through it.
HttpResponse perform(const CloudRequest& request, const CloudClientOptions& options, const std::string& proxy,
                     const std::function<bool(long, std::string_view)>* sink) {
  CurlClient client;
  // Marked as a transport failure with nothing sent, so a direct attempt that ends here still
  // qualifies for the proxy retry, whatever its method.
  if (!client.valid()) throw CloudRequestError("TransportError", "cannot create an HTTP client", true, false, false);
  CurlRequest req;
  req.method = to_upper(request.method.empty() ? "GET" : request.method);
  req.url = with_query(request);
  req.headers = request.headers;
  req.body = request.body;
  req.follow_redirects = options.follow_redirects;
  req.max_redirects = 20;
  // No proxy from the environment: an empty proxy and an empty no-proxy list override
  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY.
  req.proxy = proxy;
  req.no_proxy = "";
  // One value limits both connecting and each stretch without progress. A slow transfer that keeps
  // moving is bounded by total_timeout instead.
  req.connect_timeout = options.timeout;
  req.idle_timeout = options.timeout;
  req.total_timeout = options.total_timeout;
  req.max_body = options.max_body;
  if (sink) req.on_body = *sink;

  CurlResponse r = client.perform(req);
  if (!r.ok()) throw make_error(r, options.timeout);
  return HttpResponse{r.status, std::move(r.headers), std::move(r.body)};
}

// Yields the dynamic type's readable name, or the raw one when demangling fails. The demangled
// buffer is malloc memory, hence std::free as the deleter.
std::string kind_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : mangled;
}

// Gives "ReadError(reset)" for a message "reset", and "ReadError(ReadError())" when the message is
// blank, so the brackets are never empty.
std::string item(const std::string& kind, const std::string& message) {
  std::string text = trim(message);
  return kind + "(" + (text.empty() ? kind + "()" : text) + ")";
}

}  // namespace

CloudRequestError::CloudRequestError(std::string kind, std::string message, bool transport, bool timeout,
                                     bool request_sent, std::optional<Cause> cause)
    : std::runtime_error(kind + ": " + message),
      kind_(std::move(kind)),
      message_(std::move(message)),
      transport_(transport),
      timeout_(timeout),
      request_sent_(request_sent),
      cause_(std::move(cause)) {}

// An empty result means no proxy: no source is set, reading it threw, it is disabled, or both
// addresses are blank. A settings failure is thus logged at debug level and does not fail the
// request.
std::string app_proxy_url() {
  const CloudProxyConfigSource& source = process_object<CloudHttpHooks>().proxy_config;
  if (!source) return "";
  CloudProxyConfig config;
  try {
    config = source();
  } catch (const std::exception& e) {
    cloud_http_log()->debug("Failed to read the proxy settings: {}", e.what());
    return "";
  }
  if (!config.enabled) return "";
  std::string url = trim(config.https_proxy);
  if (url.empty()) url = trim(config.http_proxy);
  if (url.empty()) return "";
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

void set_json_body(CloudRequest& request, const nlohmann::json& value) {
  request.body = dump_compact(value);
  // Header names are matched in any letter case, so an existing "content-type" is overwritten
  // rather than joined by a second one.
  auto it = std::find_if(request.headers.begin(), request.headers.end(),
                         [](const auto& h) { return iequals(h.first, "Content-Type"); });
  if (it != request.headers.end()) it->second = "application/json";
  else request.headers.emplace_back("Content-Type", "application/json");
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first match wins; later values of a repeated header such as Set-Cookie can be read only
  // from headers.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return parse_json_or_throw(body); }

CloudHttpClient::CloudHttpClient(CloudClientOptions options)
    : options_(options), proxy_(options.use_app_proxy ? app_proxy_url() : std::string()) {}

HttpResponse CloudHttpClient::send(const CloudRequest& request) const {
  return perform(request, options_, proxy_, nullptr);
}

HttpResponse CloudHttpClient::stream(const CloudRequest& request,
                                     const std::function<bool(long, std::string_view)>& on_data) const {
  return perform(request, options_, proxy_, &on_data);
}

std::future<HttpResponse> CloudHttpClient::send_async(CloudRequest request) const {
  // The task holds its own copy of the client and the request, so the caller may drop both before
  // the future is ready.
  return worker_pool().submit([client = *this, request = std::move(request)] { return client.send(request); });
}

CloudHttpClient sync_cloud_client(CloudClientOptions options) { return CloudHttpClient(options); }
CloudHttpClient async_cloud_client(CloudClientOptions options) { return CloudHttpClient(options); }

CloudRequestResult sync_cloud_request(const CloudRequest& request, const CloudRequestOptions& options) {
  // The values are positional and must follow the member order of CloudClientOptions.
  const CloudClientOptions client{options.timeout, options.follow_redirects, false, options.total_timeout,
                                  options.max_body};
  try {
    return {perform(request, client, "", nullptr), "direct"};
  } catch (CloudRequestError& direct) {
    if (!direct.is_transport()) throw;
    if (!options.app_proxy_fallback) {
      direct.add_note("app proxy fallback disabled");
      throw;
    }
    const std::string proxy = app_proxy_url();
    if (proxy.empty()) {
      direct.add_note("app proxy fallback skipped: proxy disabled or empty");
      throw;
    }
    const std::string method = to_upper(request.method.empty() ? "GET" : request.method);
    // A POST that timed out waiting for its answer is not repeated, because the server may have
    // acted on it. A POST that never connected, or a GET in either state, goes on to the proxy.
    if (direct.request_sent() && !idempotent(method)) {
      direct.add_note("app proxy fallback skipped: " + method + " request may have reached the server");
      throw;
    }
    cloud_http_log()->info("云端请求直连失败，尝试使用 APP 代理重试: {} {}: {}", method, url_for_log(request.url),
                   describe_cloud_error(direct));
    try {
      return {perform(request, client, proxy, nullptr), "app_proxy"};
    } catch (CloudRequestError& via_proxy) {
      // The caller receives the proxy attempt's error, as throw here rethrows the innermost
      // exception; the note keeps the direct failure visible beside it.
      via_proxy.add_note("direct failure before app proxy retry: " + describe_cloud_error(direct));
      throw;
    }
  }
}

std::future<CloudRequestResult> async_cloud_request(CloudRequest request, CloudRequestOptions options) {
  return worker_pool().submit(
      [request = std::move(request), options] { return sync_cloud_request(request, options); });
}

// Builds one line such as "ConnectError(refused); cause=OSError(Connection refused); note=app
// proxy fallback disabled". Other exception types give only their type name and what().
std::string describe_cloud_error(const std::exception& error) {
  const auto* e = dynamic_cast<const CloudRequestError*>(&error);
  if (!e) return item(kind_name(error), error.what());
  std::string out = item(e->kind(), e->message());
  if (e->cause()) out += "; cause=" + item(e->cause()->kind, e->cause()->message);
  for (const auto& note : e->notes()) out += "; note=" + note;
  return out;
}

CloudApiError cloud_unavailable_exception(const std::exception& error) {
  const auto* e = dynamic_cast<const CloudRequestError*>(&error);
  // Only a CloudRequestError flagged as a time-out gives 504, and it is not logged here. All other
  // exceptions, including foreign types, are logged and give 503.
  if (e && e->is_timeout()) return {504, "连接云端超时"};
  cloud_http_log()->warn("云端请求失败: {}", describe_cloud_error(error));
  return {503, "无法连接到云端服务，请检查网络或代理设置"};
}

}  // namespace quorvanel
