/*
 * Decides whether a request may reach its handler, from the caller's address, its Host and Origin
 * headers, or a bearer token looked up in a JSON file. The guard factories return closures over a
 * scope; these classify the caller first and turn to the token only when the caller isn't local.
 * An accepted token's identity goes into the request state, where handlers pick it up, while a
 * refusal travels as an HttpError. Changes to the token file share one mutex and go ahead only
 * after a successful read. A separate counter with its own mutex limits how many refusal lines
 * reach the log.
 */
#include "backend/foundation/requests/auth.h"

#include "backend/foundation/requests/access_refusal.h"
#include "backend/foundation/requests/trace_service.h"

#include "backend/foundation/settings/origins.h"
#include "backend/utils/text_util.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/deployment.h"
#include "backend/http/response.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/burst_counter.h"
#include "backend/utils/paths.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::auth {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using http::HttpError;

// The slot holds a TokenInfo, and request_token asks for exactly that type, so the guards that
// write it and that reader must change together.
constexpr const char* kTokenStateKey = "videru_token";

const NamedLogger auth_log{"auth"};

// Serialises every read-modify-write of the token file in this process.
std::mutex& store_mutex() {
  // Built on first use, which C++ makes thread-safe. The mutex is not recursive: code that already
  // holds it must not call a store function that locks it again.
  static std::mutex m;
  return m;
}

// ---- the token file ----

std::optional<Json> read_tokens_locked(std::string* error) {
  // Failures come back as nullopt plus a reason, so callers can tell a damaged file from an empty
  // list and refuse to overwrite it. The error pointer may be null.
  auto fail = [&](std::string why) -> std::optional<Json> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // Takes no lock itself. The writers call it with store_mutex held, while read_tokens calls it
  // without, relying on the file being replaced atomically.
  const fs::path path = tokens_file();
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Tested before ec because the library may report a missing path through ec as well. A file that
  // doesn't exist yet is an ordinary empty store, not an error.
  if (st.type() == fs::file_type::not_found) return Json::array();
  if (ec) return fail(path.string() + ": " + ec.message());
  if (!fs::is_regular_file(st)) return fail(path.string() + ": not a regular file");
  auto text = read_text_file(path);
  if (!text) return fail(path.string() + ": " + std::strerror(errno));
  if (trim(*text).empty()) return Json::array();  // holds no token: nothing to lose
  auto parsed = parse_ordered_json(*text);
  if (!parsed) return fail(path.string() + ": not valid JSON");
  if (!parsed->is_array()) return fail(path.string() + ": not a JSON array");
  return std::move(*parsed);
}

void write_tokens_locked(const Json& tokens) {
  // The caller must hold store_mutex and must already have read the current file successfully,
  // since the whole list is replaced here.
  const fs::path path = tokens_file();
  atomic_write_json(path, tokens, 2);
  ::chmod(path.c_str(), 0600);  // already created 0600; a failure here is ignored
}

// ---- times ----

// Reads ISO 8601 date-times: "2026-01-02", "2026-01-02T03:04[:05[.678]]" with an optional
// "Z" or "+hh:mm"/"-hh:mm"; a time without an offset is UTC. Microseconds, so that far
// expiries (year 2999) stay in range.
using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;
std::optional<UtcMicros> parse_utc_time(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    // The length test comes first, so a short string gives false rather than a partial field.
    // Fields are at most four digits, which keeps std::stoi within int.
    if (pos + len > s.size()) return false;
    std::string_view part = s.substr(pos, len);
    if (!all_digits(part)) return false;
    out = std::stoi(std::string(part));
    return true;
  };
  int y, mo, d;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Rejects dates that have the right shape but don't exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  UtcMicros t = std::chrono::sys_days(ymd);
  size_t pos = 10;
  // A bare date skips this block and stands for midnight UTC at the start of that day.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    int hh, mm, ss = 0;
    if (!num(pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, mm)) return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!num(pos + 1, 2, ss)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        size_t end = pos + 1;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        if (end == pos + 1) return std::nullopt;
        // Digits beyond the sixth are dropped and shorter fractions are padded on the right, so
        // the number always counts microseconds: ".678" becomes "678000", and ".1234567" becomes
        // "123456".
        std::string frac(s.substr(pos + 1, std::min<size_t>(end - pos - 1, 6)));
        frac.resize(6, '0');
        t += std::chrono::microseconds(std::stoi(frac));
        pos = end;
      }
    }
    // A leap second written as :60 is refused too, and _verify_token then treats such an expiry as
    // already past.
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    t += std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) return t;
      if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
      int sign = s[pos] == '+' ? 1 : -1, oh = 0, om = 0;
      std::string_view rest = s.substr(pos + 1);
      bool with_colon = rest.size() == 5 && rest[2] == ':';
      // Accepts "+05:30" and "+0530"; the minutes start one position later when the colon is
      // present. An offset of hours alone, such as "+05", is refused.
      if (!(with_colon || rest.size() == 4) || !num(pos + 1, 2, oh) || !num(pos + (with_colon ? 4 : 3), 2, om))
        return std::nullopt;
      // Local time is UTC plus the offset, so the offset is taken away: 2026-01-02T03:04+05:30
      // becomes 2026-01-01T21:34 UTC.
      t -= sign * (std::chrono::hours(oh) + std::chrono::minutes(om));
    }
  }
  return t;
}

// ---- origins ----

std::string cloud_web_origin() {
  try {
    // A failure here becomes an empty string, which is_allowed_local_origin treats as having no
    // cloud origin, so the exception doesn't escape from a guard.
    return origin_of(cloud_web_url());
  } catch (const std::exception&) {
    return {};  // an invalid deployment mode stops the backend elsewhere
  }
}

// Splits a Host header into its host and port ("" when none); false when malformed.
bool split_host_header(std::string_view value, std::string& host, std::string& port) {
  // Keeps an owned copy alive, because h, rest and digits are views into it.
  const std::string trimmed = trim(value);
  std::string_view h(trimmed);
  std::string_view rest;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:8000" gives host "[::1]" and port "8000". Without brackets, "::1" splits at
  // its first colon, leaves an empty host and is refused.
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = to_lower(h.substr(0, close + 1));
    rest = h.substr(close + 1);
  } else {
    size_t colon = h.find(':');
    host = to_lower(h.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (host.empty()) return false;
  if (rest.empty()) {
    port.clear();
    return true;
  }
  std::string_view digits = rest.substr(1);
  // The limit of five digits is tested before std::stoi, so an overlong number is refused instead
  // of throwing out of range.
  if (rest[0] != ':' || !all_digits(digits) || digits.size() > 5 || std::stoi(std::string(digits)) > 65535)
    return false;
  port = std::string(digits);
  return true;
}

// ---- guards ----

bool has_bearer_header(const http::Request& req) {
  // Looks at the scheme only. "Bearer " with nothing after it still counts as bringing a token, so
  // the caller gets the 401 for a missing authorization from check_videru_token rather than the
  // guard's own text.
  auto value = req.headers.find("authorization");
  return value && value->starts_with("Bearer ");
}

const char* verdict_name(LocalVerdict v) {
  switch (v) {
    case LocalVerdict::local: return "local";
    case LocalVerdict::not_loopback: return "not loopback";
    case LocalVerdict::foreign_host: return "foreign Host header";
    case LocalVerdict::foreign_origin: return "foreign Origin";
  }
  return "";
}

// Runs a guard's check; a refusal leaves its status in the request (access_refusal.h).
template <class Check>
void marking_refusal(http::Request& req, Check&& check) {
  try {
    check();
  } catch (const HttpError& e) {
    // Stored as the type that access_refusal asks for. Exceptions other than HttpError pass
    // through unmarked, as they are failures and not refusals.
    req.state[kAccessRefusedKey] = e.status();
    throw;
  }
}

// The log of the local rule's refusals: any page may make one per request, so only the first
// kLocalRefusalsLogged of the process get a line each; after them one line at most every
// kLocalRefusalsInterval tells how many were refused since the last line and the latest one.
struct LocalRefusalLog {
  std::mutex mu;
  BurstCounter<std::chrono::steady_clock::time_point> lines;
};

LocalRefusalLog& local_refusal_log() {
  // Allocated once and not destroyed, so a thread that still refuses requests while the process
  // exits doesn't meet a dead mutex.
  static auto* log = new LocalRefusalLog();
  return *log;
}

void log_local_refusal(const http::Request& req, LocalVerdict verdict) {
  LocalRefusalLog& tally = local_refusal_log();
  const auto now = std::chrono::steady_clock::now();
  uint64_t total = 0, since_line = 0;
  {
    std::lock_guard lock(tally.mu);
    // An empty result means that no line is due now and the refusal is only counted. The total is
    // read under the same lock so that both numbers describe the same moment.
    const std::optional<uint64_t> since = tally.lines.count(now, kLocalRefusalsLogged, kLocalRefusalsInterval);
    if (!since) return;
    total = tally.lines.total;
    since_line = *since;
  }
  // These values come from the client, so they are made valid UTF-8 and cut short before they
  // reach the log. This happens after the lock is released, and only for refusals that do get a
  // line.
  const std::string host = std::string(utf8_prefix(to_valid_utf8(req.header("host", "-")), 200));
  const std::string origin = std::string(utf8_prefix(to_valid_utf8(req.header("origin", "-")), 200));
  const std::string path = std::string(utf8_prefix(to_valid_utf8(req.path), 300));
  if (total <= kLocalRefusalsLogged) {
    auth_log()->warn("拒绝本机请求 {} {}: {} (Host: {}, Origin: {})", req.method, path, verdict_name(verdict), host,
                     origin);
    // Tells the reader of the log, right after the last individual line, that later refusals will
    // appear only as summaries.
    if (total == kLocalRefusalsLogged)
      auth_log()->warn("本机规则已拒绝 {} 个请求；此后至多每 {} 秒记录一行汇总", total, kLocalRefusalsInterval.count());
    return;
  }
  auth_log()->warn("本机规则自上次记录以来又拒绝 {} 个请求（共 {} 个），最近: {} {}: {} (Host: {}, Origin: {})",
                   since_line, total, req.method, path, verdict_name(verdict), host, origin);
}

// The rule of the "or local" guards; `refusal` is the guard's text.
void require_local_or_token_unmarked(http::Request& req, std::string_view scope, std::string_view refusal) {
  // The local test comes first, so a local caller passes even with a bad token in its header. That
  // token isn't examined, and request_token gives nullptr for the request.
  LocalVerdict verdict = classify_local(req);
  if (verdict == LocalVerdict::local) return;
  if (has_bearer_header(req)) {
    req.state[kTokenStateKey] = check_videru_token(req, scope);
    return;
  }
  // A remote caller can still succeed by sending a token, hence 401, and it isn't logged here. A
  // loopback caller with a foreign Host or Origin gets 403 and goes through the limited log.
  if (verdict == LocalVerdict::not_loopback) throw HttpError(401, std::string(refusal));
  log_local_refusal(req, verdict);
  throw HttpError(403, std::string(refusal));
}

void require_local_or_token(http::Request& req, std::string_view scope, std::string_view refusal) {
  marking_refusal(req, [&] { require_local_or_token_unmarked(req, scope, refusal); });
}

// The WebSocket rule: every refusal is 403, answered before the handshake completes.
void require_ws_local_or_token(http::Request& req, std::string_view scope) {
  LocalVerdict verdict = classify_local(req);
  if (verdict == LocalVerdict::local) return;
  if (has_bearer_header(req)) {
    // check_videru_token answers 401 or 403 depending on the cause. Both become 403 here, with the
    // text kept, and the cause goes to the log.
    try {
      req.state[kTokenStateKey] = check_videru_token(req, scope);
      return;
    } catch (const HttpError& e) {
      auth_log()->info("WebSocket 拒绝 {}: {}", req.path, e.what());
      throw HttpError(403, e.what());
    }
  }
  // Unlike the HTTP rule, this also counts callers that are not on loopback.
  log_local_refusal(req, verdict);  // a page may open sockets without end, too
  throw HttpError(403, std::string(kTokenOrLocalRequired));
}

}  // namespace

void reset_local_refusal_log_for_tests() {
  LocalRefusalLog& tally = local_refusal_log();
  std::lock_guard lock(tally.mu);
  tally.lines.reset();
}

std::string insufficient_scope_text(std::string_view token_scope, std::string_view required_scope) {
  return "Token scope '" + std::string(token_scope) + "' insufficient, requires '" + std::string(required_scope) +
         "'";
}

// Unknown names get opposite extremes on the two sides, so a misspelt scope refuses: an unknown
// token scope (-1) fails even "read" (0), and an unknown required scope (99) is out of reach even
// for "dangerous" (2).
int token_scope_rank(std::string_view scope) {
  for (const auto& s : SCOPE_HIERARCHY)
    if (s.scope == scope) return s.rank;
  return -1;
}

int required_scope_rank(std::string_view scope) {
  for (const auto& s : SCOPE_HIERARCHY)
    if (s.scope == scope) return s.rank;
  return 99;
}

bool _check_scope(std::string_view token_scope, std::string_view required_scope) {
  // An "operate" token (1) passes a "read" route (0) but not a "dangerous" one (2).
  return token_scope_rank(token_scope) >= required_scope_rank(required_scope);
}

// ---- token store ----

fs::path tokens_file() { return data_dir() / "videru_tokens.json"; }

std::string _hash_token(std::string_view raw_token) { return sha256_hex(raw_token); }

// Turns a damaged file into an empty list, so every token is refused until the file is readable
// again. Don't use the result as the basis for a write, because the damage is no longer visible in
// it; update_tokens keeps that distinction.
Json _load_tokens() {
  std::string error;
  auto tokens = read_tokens(&error);
  if (!tokens) {
    auth_log()->warn("令牌文件无法读取: {}", error);
    return Json::array();
  }
  return std::move(*tokens);
}

std::optional<Json> read_tokens(std::string* error) { return read_tokens_locked(error); }

void _save_tokens(const Json& tokens) {
  if (!tokens.is_array()) throw std::invalid_argument("the token list must be a JSON array");
  std::lock_guard lock(store_mutex());
  std::string error;
  // The read serves only to detect damage and its content is dropped. Tokens added since the
  // caller built its list are therefore replaced; use update_tokens to change single records.
  if (!read_tokens_locked(&error)) throw TokenStoreError("令牌文件已损坏，未写入: " + error);
  write_tokens_locked(tokens);
}

void update_tokens(const std::function<void(Json&)>& change) {
  std::lock_guard lock(store_mutex());
  std::string error;
  auto tokens = read_tokens_locked(&error);
  if (!tokens) throw TokenStoreError("令牌文件已损坏，未写入: " + error);
  // Runs with store_mutex held, so the callback must not call _save_tokens, update_tokens or
  // _update_last_used. If it throws, the file stays as it was.
  change(*tokens);
  if (!tokens->is_array()) throw std::invalid_argument("the token list must stay a JSON array");
  write_tokens_locked(*tokens);
}

void _update_last_used(std::string_view token_id) {
  // Catches everything derived from std::exception, because the token has already been accepted by
  // this point and a failed stamp must not turn into a refusal.
  try {
    std::lock_guard lock(store_mutex());
    std::string error;
    auto tokens = read_tokens_locked(&error);
    if (!tokens) {
      auth_log()->warn("令牌文件无法读取，未记录使用时间: {}", error);
      return;
    }
    for (auto& record : *tokens) {
      if (record.is_object() && text_field(record, "id") == token_id) {
        record["last_used_at"] = utc_iso_seconds_z();
        break;
      }
    }
    write_tokens_locked(*tokens);
  } catch (const std::exception& e) {
    auth_log()->warn("记录令牌使用时间失败: {}", e.what());
  }
}

// ---- token checks ----

std::optional<std::string> _extract_bearer(const http::Request& req) {
  auto value = req.headers.find("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  // Seven is the length of "Bearer " with its blank.
  std::string token = value->substr(7);
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<Json> _verify_token(std::string_view raw_token) {
  if (raw_token.empty() || !raw_token.starts_with(BRIDGE_TOKEN_PREFIX)) return std::nullopt;
  const std::string digest = _hash_token(raw_token);
  Json tokens = _load_tokens();
  for (const auto& record : tokens) {
    if (!record.is_object()) continue;
    std::string stored = text_field(record, "token_hash");
    // CRYPTO_memcmp reads digest.size() bytes from both sides, so the lengths must be equal before
    // it runs. A record with a missing or truncated hash is skipped here.
    if (stored.size() != digest.size() || CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) != 0)
      continue;
    auto exp = record.find("expires_at");
    // Absent, null, an empty string and false all mean no expiry. Other values that aren't
    // strings, such as a number or true, fall through to the check below and count as expired.
    bool never = exp == record.end() || exp->is_null() || (exp->is_string() && exp->get<std::string>().empty()) ||
                 (exp->is_boolean() && !exp->get<bool>());
    if (!never) {
      auto when = exp->is_string() ? parse_utc_time(exp->get<std::string>()) : std::nullopt;
      // Both sides are compared in microseconds. With a clock that ticks in nanoseconds, a mixed
      // comparison would convert the expiry to 64-bit nanoseconds, which end in the year 2262, and
      // an expiry in 2999 would overflow.
      auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      // An expired match ends the search, so a later record with the same digest isn't tried. A
      // token still counts at the exact instant of its expiry.
      if (!when || now > *when) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

TokenInfo check_videru_token(const http::Request& req, std::string_view required_scope) {
  auto token = _extract_bearer(req);
  if (!token) throw HttpError(401, std::string(kMissingAuthorization));
  auto record = _verify_token(*token);
  if (!record) throw HttpError(401, std::string(kInvalidOrExpiredToken));
  TokenInfo info{text_field(*record, "id"), text_field(*record, "name"), text_field(*record, "owner_name"),
                 text_field(*record, "source_label"), text_field(*record, "scope")};
  // A record without a scope has rank -1 and is refused here. The use is stamped only after this
  // test, so a token refused for its scope keeps its old last_used_at.
  if (!_check_scope(info.scope, required_scope))
    throw HttpError(403, insufficient_scope_text(info.scope, required_scope));
  _update_last_used(info.id);
  return info;
}

// ---- the local rule ----

bool is_loopback_address(std::string_view client_host) {
  return client_host == "127.0.0.1" || client_host == "::1" || client_host == "localhost";
}

bool is_loopback_host_header(std::string_view host) {
  std::string name, port;
  // The port doesn't affect the answer, but a malformed one makes the whole header fail.
  if (!split_host_header(host, name, port)) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool is_allowed_local_origin(std::string_view origin, std::string_view host_header) {
  const std::string o = to_lower(trim(origin));
  // An Origin header that is present but blank is refused; only a request without the header skips
  // this test, in classify_local.
  if (o.empty()) return false;
  for (const auto& fixed : {DEV_SERVER_ORIGINS, DESKTOP_WEBVIEW_ORIGINS})
    for (std::string_view f : fixed)
      if (o == f) return true;
  // The backend's own address, under any of its loopback names.
  std::string name, port;
  if (split_host_header(host_header, name, port)) {
    std::string suffix = port.empty() || port == "80" ? std::string() : ":" + port;
    for (std::string_view own : {"127.0.0.1", "localhost", "[::1]"})
      if (o == "http://" + std::string(own) + suffix) return true;
  }
  std::string cloud = cloud_web_origin();
  return !cloud.empty() && o == cloud;
}

LocalVerdict classify_local(std::string_view client_host, std::optional<std::string_view> host_header,
                            std::optional<std::string_view> origin) {
  // The order matters: the guards choose between 401 and 403 by whether the address failed first,
  // and the Origin test takes its port from a Host header already found to be loopback.
  if (!is_loopback_address(client_host)) return LocalVerdict::not_loopback;
  if (!host_header || !is_loopback_host_header(*host_header)) return LocalVerdict::foreign_host;
  if (origin && !is_allowed_local_origin(*origin, *host_header)) return LocalVerdict::foreign_origin;
  return LocalVerdict::local;
}

LocalVerdict classify_local(const http::Request& req) {
  auto host = req.headers.find("host");
  auto origin = req.headers.find("origin");
  // The views point into the request's own headers and are used only during this call. An absent
  // header stays nullopt, which differs from an empty one.
  return classify_local(req.client_host, host ? std::optional<std::string_view>(*host) : std::nullopt,
                        origin ? std::optional<std::string_view>(*origin) : std::nullopt);
}

bool is_localhost(const http::Request& req) { return classify_local(req) == LocalVerdict::local; }

bool is_ws_localhost(const http::WebSocket& ws) { return is_localhost(ws.request()); }

// ---- guards ----

const TokenInfo* request_token(const http::Request& req) { return req.state_value<TokenInfo>(kTokenStateKey); }

http::Guard RequireVideruToken(std::string scope) {
  return [scope = std::move(scope)](http::Request& req) {
    // The state is assigned only when the check returns, so a refused request carries no
    // TokenInfo. There is no local test here, so loopback callers need a token as well.
    marking_refusal(req, [&] { req.state[kTokenStateKey] = check_videru_token(req, scope); });
  };
}

http::Guard RequireVideruTokenOrLocalOnly(std::string scope) {
  return [scope = std::move(scope)](http::Request& req) { require_local_or_token(req, scope, kTokenOrLocalRequired); };
}

http::Guard RequireVideruTokenOrLocalOnly(std::string read_scope, std::string change_scope) {
  return [read_scope = std::move(read_scope), change_scope = std::move(change_scope)](http::Request& req) {
    // The comparison is exact, so a method not listed here needs the change scope.
    const bool reads = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    require_local_or_token(req, reads ? read_scope : change_scope, kTokenOrLocalRequired);
  };
}

http::Guard header_phase_check(std::vector<http::Guard> guards) {
  return [guards = std::move(guards)](http::Request& req) {
    try {
      // Guards run in the given order and the first refusal stops the rest. The same exception is
      // thrown on after being recorded, so the client's answer is unchanged.
      for (const auto& guard : guards) guard(req);
    } catch (const HttpError& e) {
      record_refused_request(req.method, req.path, e.status());
      throw;
    }
  };
}

http::Guard RequireVideruTokenOrLocal(std::string scope) {
  return [scope = std::move(scope)](http::Request& req) { require_local_or_token(req, scope, kTokenOrLocalRequired); };
}

// Has the signature of a guard, so it can be attached to a route directly or called from inside a
// handler.
void require_local_or_dangerous_token(http::Request& req) {
  require_local_or_token(req, "dangerous", kTokenManagementRequired);
}

bool require_ws_local_or_videru(http::WebSocket& ws, std::string_view scope) {
  try {
    require_ws_local_or_token(ws.request(), scope);
    // The rule throws its refusals as 403, so the fixed status below matches. Other exceptions are
    // not turned into a rejection and reach the endpoint.
    return true;
  } catch (const HttpError& e) {
    ws.reject(403, e.what());
    return false;
  }
}

http::Guard RequireWsLocalOrVideru(std::string scope) {
  // Lets the refusal escape as an exception, unlike require_ws_local_or_videru, which rejects the
  // socket itself and returns false.
  return [scope = std::move(scope)](http::Request& req) { require_ws_local_or_token(req, scope); };
}

}  // namespace quorvanel::auth
