/*
 * Sends HTTP requests with libcurl and turns its result codes into CloudRequestError, which tells
 * whether the transport failed, whether it was a time-out and whether the request had gone out.
 * Requests run through perform, which makes a new curl handle per call and shares one Transfer on
 * its stack with the callbacks. A CloudHttpClient keeps to one route, direct or through the app
 * proxy, while sync_cloud_request goes directly first and may repeat through the proxy. The async
 * forms run the blocking ones on the worker pool.
 */
#include "backend/services/cloud_http.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "backend/main/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() {
  static auto instance = get_logger("cloud_http");
  return instance;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// call_once matters because first requests can start together on several pool threads, and not
// every libcurl build lets curl_global_init run twice at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Methods whose repetition has the effect of one request.
bool idempotent(const std::string& method) {
  static const char* kMethods[] = {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"};
  return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; });
}

// The URL without query and fragment, for log lines.
std::string url_for_log(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Extends the query the URL already has and keeps the fragment last: "/a?x=1#f" with y = "b c"
// becomes "/a?x=1&y=b%20c#f".
std::string with_query(CURL* h, const CloudRequest& r) {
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
    char* ek = curl_easy_escape(h, k.data(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
    url += sep;
    url += ek ? ek : "";
    url += '=';
    url += ev ? ev : "";
    curl_free(ek);
    curl_free(ev);
    sep = '&';
  }
  return url + fragment;
}

// State the callbacks share during one perform call. `handle`, `response` and `sink` are borrowed;
// the flags are set by the callbacks and read by make_error once curl has stopped.
struct Transfer {
  std::chrono::milliseconds idle_limit;
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = -1, last_up = -1;
  bool idle_timeout = false;
  bool upload_pending = false;
  bool sink_stopped = false;
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  const std::function<bool(long, std::string_view)>* sink = nullptr;
};

// With a sink the data goes there piece by piece and response.body stays empty; without one it is
// appended to the body. Returning fewer bytes than were given makes curl stop with
// CURLE_WRITE_ERROR, and sink_stopped lets make_error tell the sink's refusal from another write
// fault.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!(*t->sink)(status, std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after 100-continue or a redirect)
    // Without the clearing, header() could return a value of an earlier answer, as it takes the
    // first match.
    t->response->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return n;
}

// Aborts a transfer that made no progress for the time-out once the request went out (the
// connect phase has its own time-out).
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  // curl also calls this while no data moves, about once a second, so the limit can be overrun by
  // about that much. It bounds silence, not the whole transfer: with 30000 ms a download that gets
  // a few bytes every 20 s goes on, and one silent for 30 s is ended.
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  long request_size = 0;
  curl_easy_getinfo(t->handle, CURLINFO_REQUEST_SIZE, &request_size);
  // While no request bytes have been sent the clock is kept fresh, so name lookup and connecting
  // don't use up the idle time.
  if (request_size == 0 || dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  (void)dltotal;
  if (now - t->last_progress >= t->idle_limit) {
    t->idle_timeout = true;
    t->upload_pending = ultotal > 0 && ulnow < ultotal;
    return 1;
  }
  return 0;
}

// Must run while the curl handle lives, since it asks the handle for the request size and errno.
// `sent` is what a later decision to repeat rests on: it is true as soon as some request bytes
// went out, even if the server never got them all.
CloudRequestError make_error(CURLcode rc, const char* errbuf, const Transfer& t) {
  long request_size = 0, os_errno = 0;
  curl_easy_getinfo(t.handle, CURLINFO_REQUEST_SIZE, &request_size);
  curl_easy_getinfo(t.handle, CURLINFO_OS_ERRNO, &os_errno);
  const bool sent = request_size > 0;
  std::string message = trim(errbuf && *errbuf ? errbuf : curl_easy_strerror(rc));
  std::optional<CloudRequestError::Cause> cause;
  if (os_errno != 0) cause = CloudRequestError::Cause{"OSError", std::strerror(static_cast<int>(os_errno))};
  // `message` is captured by reference, so the text set for an idle time-out below ends up in the
  // error.
  auto err = [&](const char* kind, bool transport = true, bool timeout = false) {
    return CloudRequestError(kind, message, transport, timeout, sent, cause);
  };
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return err("ConnectError");
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return err("ProxyError");
    case CURLE_OPERATION_TIMEDOUT: return err(sent ? "ReadTimeout" : "ConnectTimeout", true, true);
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.idle_timeout) {
        message = "no progress for " + std::to_string(t.idle_limit.count()) + " ms";
        return err(t.upload_pending ? "WriteTimeout" : "ReadTimeout", true, true);
      }
      return err("TransportError");
    case CURLE_WRITE_ERROR:
      // transport is false here: the caller's own sink ended the transfer, and another route would
      // not change that.
      if (t.sink_stopped) return err("StreamAborted", false);
      return err("TransportError");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return err("TLSError");
    case CURLE_SEND_ERROR: return err("WriteError");
    case CURLE_RECV_ERROR: return err("ReadError");
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return err("RemoteProtocolError");
    // A bad URL or too many redirects is no fault of the route, so neither counts as transport and
    // sync_cloud_request doesn't retry it.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return err("InvalidURL", false);
    case CURLE_TOO_MANY_REDIRECTS: return err("TooManyRedirects", false);
    default: return err("TransportError");
  }
}

// One request over a new connection: directly when `proxy` is empty, else through it.
HttpResponse perform(const CloudRequest& request, const CloudClientOptions& options, const std::string& proxy,
                     const std::function<bool(long, std::string_view)>* sink) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw CloudRequestError("TransportError", "cannot create an HTTP client", true, false, false);
  HttpResponse response;
  Transfer t;
  t.idle_limit = options.timeout;
  t.handle = h.get();
  t.response = &response;
  t.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method = to_upper(request.method.empty() ? "GET" : request.method);
  const std::string url = with_query(h.get(), request);

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Other schemes curl knows, such as file, are refused, for the first URL and for redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // No proxy from the environment: an empty proxy and an empty no-proxy list override
  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // curl calls XFERINFOFUNCTION only with NOPROGRESS off; without this line the idle time-out
  // would never fire.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  // GET and HEAD never carry request.body. POST sends its body even when empty (length 0); other
  // methods, such as PUT or PATCH, get a body only if there is one.
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // curl doesn't copy the bytes: `request.body` must stay unchanged until curl_easy_perform
      // returns. The size is set apart, so zero bytes inside the body are sent too.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty Expect turns off curl's 100-continue, which would hold back larger bodies while it
  // waits for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  // A status such as 404 or 500 still gives CURLE_OK, so it is returned in the response and not
  // thrown.
  if (rc != CURLE_OK) throw make_error(rc, errbuf, t);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string kind_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : mangled;
}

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

// An empty result means no proxy, be it unset, disabled, blank or unreadable; a source that throws
// a std::exception is logged and doesn't stop the request. https_proxy wins over http_proxy, and
// text without a scheme gets the http one in front.
std::string app_proxy_url() {
  const CloudProxyConfigSource& source = process_object<CloudHttpHooks>().proxy_config;
  if (!source) return "";
  CloudProxyConfig config;
  try {
    config = source();
  } catch (const std::exception& e) {
    logger()->debug("Failed to read the proxy settings: {}", e.what());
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
  // Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
  // would throw.
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The name is matched without regard to case, so a "content-type" set earlier is overwritten and
  // not sent beside a second one.
  auto it = std::find_if(request.headers.begin(), request.headers.end(),
                         [](const auto& h) { return iequals(h.first, "Content-Type"); });
  if (it != request.headers.end()) it->second = "application/json";
  else request.headers.emplace_back("Content-Type", "application/json");
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

// The proxy is read once, here: later changes of the settings reach only clients made afterwards.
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
  // The job owns copies of the client and the request, so the caller may drop both at once.
  return worker_pool().submit([client = *this, request = std::move(request)] { return client.send(request); });
}

CloudHttpClient sync_cloud_client(CloudClientOptions options) { return CloudHttpClient(options); }
CloudHttpClient async_cloud_client(CloudClientOptions options) { return CloudHttpClient(options); }

// A failed direct attempt is repeated through the proxy only if the route was at fault and a
// repeat can't act twice. A POST that ends in ConnectError with nothing sent is retried; a POST
// that ends in ReadTimeout may have been carried out and is not; a GET is retried in both cases.
// Each refusal to use the proxy leaves its reason as a note.
CloudRequestResult sync_cloud_request(const CloudRequest& request, const CloudRequestOptions& options) {
  const CloudClientOptions client{options.timeout, options.follow_redirects, false};
  try {
    return {perform(request, client, "", nullptr), "direct"};
  } catch (CloudRequestError& direct) {
    // The error was caught by non-const reference, so `throw;` sends on the same object with the
    // notes added to it.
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
    if (direct.request_sent() && !idempotent(method)) {
      direct.add_note("app proxy fallback skipped: " + method + " request may have reached the server");
      throw;
    }
    logger()->info("云端请求直连失败，尝试使用 APP 代理重试: {} {}: {}", method, url_for_log(request.url),
                   describe_cloud_error(direct));
    try {
      return {perform(request, client, proxy, nullptr), "app_proxy"};
    } catch (CloudRequestError& via_proxy) {
      // The caller gets the proxy's error; the direct one survives only in this note.
      via_proxy.add_note("direct failure before app proxy retry: " + describe_cloud_error(direct));
      throw;
    }
  }
}

std::future<CloudRequestResult> async_cloud_request(CloudRequest request, CloudRequestOptions options) {
  return worker_pool().submit(
      [request = std::move(request), options] { return sync_cloud_request(request, options); });
}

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
  // Time-outs become 504 and aren't logged here; everything else becomes 503 with a warning, since
  // the short answer doesn't carry the reason.
  if (e && e->is_timeout()) return {504, "连接云端超时"};
  logger()->warn("云端请求失败: {}", describe_cloud_error(error));
  return {503, "无法连接到云端服务，请检查网络或代理设置"};
}

}  // namespace quorvanel
