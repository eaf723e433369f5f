#include "backend/utils/curl_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

using CurlClock = std::chrono::steady_clock;

// libcurl and what it pulls in (TLS, Kerberos, LDAP, ...) are opened on the first request, not
// at start-up: its functions come from dlopen of the shared library through this table (the
// header gives the types and constants only). A library that cannot be opened, or lacks a
// function, leaves the table empty and every request fails with `error`.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;  // variadic: called with the types the option takes
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;

  bool loaded() const { return error.empty(); }
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

CurlApi curl_api_load() {
  CurlApi api;
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    return CurlApi{.error = fmt::format("libcurl 无法加载: {}", e ? e : kCurlLibrary)};
  }
  const char* missing = nullptr;
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn && !missing) missing = name;
  };
  find(api.global_init, "curl_global_init");
  find(api.easy_init, "curl_easy_init");
  find(api.easy_cleanup, "curl_easy_cleanup");
  find(api.easy_reset, "curl_easy_reset");
  find(api.easy_setopt, "curl_easy_setopt");
  find(api.easy_getinfo, "curl_easy_getinfo");
  find(api.easy_perform, "curl_easy_perform");
  find(api.easy_strerror, "curl_easy_strerror");
  find(api.slist_append, "curl_slist_append");
  find(api.slist_free_all, "curl_slist_free_all");
  if (missing) {
    ::dlclose(lib);
    return CurlApi{.error = fmt::format("libcurl 无法加载: {} 缺少 {}", kCurlLibrary, missing)};
  }
  // Once for the process, before the first handle; the library then stays loaded.
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return CurlApi{.error = fmt::format("libcurl 初始化失败: {}", api.easy_strerror(rc))};
  return api;
}

// The table, loaded on the first call (by any thread).
const CurlApi& curl_api() {
  static const CurlApi api = curl_api_load();
  return api;
}

// What the callbacks of one transfer share.
struct CurlTransfer {
  CURL* handle = nullptr;
  const CurlRequest* request = nullptr;
  CurlResponse* response = nullptr;
  std::exception_ptr sink_error;
  bool body_too_large = false;
  bool sink_stopped = false;
  // The idle time-out.
  CurlClock::time_point last_progress = CurlClock::now();
  curl_off_t last_down = -1, last_up = -1;
  bool idle_timeout = false;
};

size_t curl_on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const size_t n = size * count;
  const CurlRequest& req = *t->request;
  if (req.discard_body) return n;
  if (req.on_body) {
    long status = 0;
    curl_api().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    try {
      if (req.on_body(status, std::string_view(data, n))) return n;
    } catch (...) {
      t->sink_error = std::current_exception();
    }
    t->sink_stopped = true;
    return 0;  // stops the transfer
  }
  std::string& body = t->response->body;
  if (body.size() + n > req.max_body) {
    t->body_too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

size_t curl_on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after 100-continue or a redirect)
    t->response->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return n;
}

// Stops a transfer that moved no byte for the idle time-out once the request went out (the
// connect phase has its own time-out).
int curl_on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<CurlTransfer*>(user);
  if (t->request->keep_going && !t->request->keep_going()) return 1;  // kAborted
  if (!t->request->idle_timeout) return 0;
  const auto now = CurlClock::now();
  long request_size = 0;
  curl_api().easy_getinfo(t->handle, CURLINFO_REQUEST_SIZE, &request_size);
  if (request_size == 0 || dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress >= *t->request->idle_timeout) {
    t->idle_timeout = true;
    t->response->upload_pending = ultotal > 0 && ulnow < ultotal;
    return 1;
  }
  return 0;
}

CurlFailure curl_failure_of(CURLcode rc, const CurlTransfer& t) {
  switch (rc) {
    case CURLE_OK: return CurlFailure::kNone;
    case CURLE_COULDNT_RESOLVE_HOST: return CurlFailure::kResolve;
    case CURLE_COULDNT_CONNECT: return CurlFailure::kConnect;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return CurlFailure::kProxy;
    case CURLE_OPERATION_TIMEDOUT: return CurlFailure::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK: return t.idle_timeout ? CurlFailure::kIdleTimeout : CurlFailure::kAborted;
    case CURLE_WRITE_ERROR:
      if (t.sink_stopped) return CurlFailure::kSinkStopped;
      if (t.body_too_large) return CurlFailure::kBodyTooLarge;
      return CurlFailure::kOther;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return CurlFailure::kTls;
    case CURLE_SEND_ERROR: return CurlFailure::kSend;
    case CURLE_RECV_ERROR: return CurlFailure::kReceive;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return CurlFailure::kProtocol;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return CurlFailure::kBadUrl;
    case CURLE_TOO_MANY_REDIRECTS: return CurlFailure::kTooManyRedirects;
    default: return CurlFailure::kOther;
  }
}

long curl_ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

CurlClient::CurlClient() {
  if (const CurlApi& api = curl_api(); api.loaded()) handle_ = api.easy_init();
}

CurlClient::~CurlClient() {
  if (handle_) curl_api().easy_cleanup(static_cast<CURL*>(handle_));
}

CurlClient::CurlClient(CurlClient&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

CurlClient& CurlClient::operator=(CurlClient&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_api().easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CurlResponse CurlClient::perform(const CurlRequest& request) {
  CurlResponse response;
  const CurlApi& api = curl_api();
  if (!handle_) {
    response.failure = CurlFailure::kOther;
    response.error = api.loaded() ? "curl_easy_init failed" : api.error;
    return response;
  }
  CURL* c = static_cast<CURL*>(handle_);
  // A fresh set of options; open connections and the DNS cache stay.
  api.easy_reset(c);
  CurlTransfer t;
  t.handle = c;
  t.request = &request;
  t.response = &response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.proxy) api.easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
  if (request.no_proxy) api.easy_setopt(c, CURLOPT_NOPROXY, request.no_proxy->c_str());
  if (request.user_agent) api.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.accept_encoding) api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Peer and host are always verified (libcurl's defaults, set here so no reuse of the handle
  // can have turned them off).
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) api.easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.connect_timeout) api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(*request.connect_timeout));
  if (request.total_timeout) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, curl_ms(*request.total_timeout));
  if (request.idle_timeout || request.keep_going) {
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl_on_progress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, curl_on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);

  const std::string& method = request.method;
  if (method.empty() || method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !request.body.empty()) {
      api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = api.slist_append(headers, (k + ": " + v).c_str());
  // The body goes with the request at once, never after a wait for "100 Continue".
  headers = api.slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, api.slist_free_all);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = api.easy_perform(c);
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Nothing of this call may stay referenced by the handle.
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (rc != CURLE_OK) {
    long request_size = 0, os_errno = 0;
    api.easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
    api.easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    response.failure = curl_failure_of(rc, t);
    response.error = api.easy_strerror(rc);
    response.error_detail = errbuf;
    response.request_sent = request_size > 0;
    response.os_errno = static_cast<int>(os_errno);
  }
  return response;
}

std::string curl_url_escape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace quorvanel
