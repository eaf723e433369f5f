// backend/foundation/requests/auth.h: the API access guard and the bridge token store.
//
// A local caller passes the guards without credentials; anyone else needs the header
// "Authorization: Bearer <bridge token>" with a token of sufficient scope (read < operate <
// dangerous). A caller is local only when all three hold:
//   - its client address is loopback ("127.0.0.1", "::1", "localhost");
//   - its Host header names 127.0.0.1, localhost or [::1] (any port), so a page that rebinds
//     its own host name to 127.0.0.1 is not local;
//   - it sends no Origin header (agent tools, the platform MCP server), or an origin the
//     front end really loads from: the backend's own address, the development server on
//     port 33000, the desktop web view, CLOUD_WEB_URL. Other pages in a browser on this
//     computer are not local.
// A loopback client that fails the Host or Origin test and brings no token is refused with
// 403 and the guard's own text. Such refusals are logged at WARNING one line each for the first
// kLocalRefusalsLogged of the process, then in one summary line at most every
// kLocalRefusalsInterval (a page can make them without end; the log must not be flushed).
//
// Guards attach to routers or routes:
//   app.include_router(router, {.prefix = "/api/x", .guards = {auth::RequireVideruTokenOrLocalOnly()}});
//   router.websocket("/ws/x/{id}", handler, {auth::RequireWsLocalOrVideru()});
// A guard that accepts a token leaves the caller's TokenInfo in the request state
// (auth::request_token(req)).
//
// Tokens live in ~/.kelvory/videru_tokens.json as SHA-256 digests only. Every check reads
// the file anew. Every change is one read-modify-write under one lock, written atomically
// with mode 0600, and never follows a read that failed: a damaged file stays as it is.
//
// Threads: any thread; changes of the token file are serialised by one lock. The store functions
// and the token checks read the file and block; a guard runs where its route's handler runs, so for
// a coroutine route that read happens on the event loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/http/router.h"
#include "backend/http/websocket.h"

namespace quorvanel::auth {

// Raw bridge tokens: this prefix, then 64 lower-case hex digits. Shared with the issuer.
inline constexpr std::string_view BRIDGE_TOKEN_PREFIX = "vdr_";

struct ScopeRank {
  std::string_view scope;
  int rank;
};
inline constexpr std::array<ScopeRank, 3> SCOPE_HIERARCHY{{{"read", 0}, {"operate", 1}, {"dangerous", 2}}};

// The fixed refusal texts.
inline constexpr std::string_view kMissingAuthorization = "Missing or invalid Authorization header";
inline constexpr std::string_view kInvalidOrExpiredToken = "Invalid or expired token";
inline constexpr std::string_view kTokenOrLocalRequired = "Requires Videru token or localhost access";
inline constexpr std::string_view kTokenManagementRequired =
    "Token management requires localhost or dangerous Videru token";
// The local rule's refusals logged one line each; then one summary line per interval at most.
inline constexpr uint64_t kLocalRefusalsLogged = 20;
inline constexpr std::chrono::seconds kLocalRefusalsInterval{10};
// Starts the count of logged refusals afresh (the process state reset of the tests).
void reset_local_refusal_log_for_tests();

// "Token scope '<scope>' insufficient, requires '<required>'".
std::string insufficient_scope_text(std::string_view token_scope, std::string_view required_scope);

// A token's scope rank (-1 for an unknown scope) and a required scope's rank (99 when unknown).
int token_scope_rank(std::string_view scope);
int required_scope_rank(std::string_view scope);
// True when the token's rank is at least the required rank.
bool _check_scope(std::string_view token_scope, std::string_view required_scope);

// The identity of a caller whose token was accepted.
struct TokenInfo {
  std::string id;
  std::string name;
  std::string owner_name;    // "" when the record has none
  std::string source_label;  // "" when the record has none
  std::string scope;
};

// ---- token store ----

// A change of the token file was refused because the file exists but could not be read as
// a token list (writing would erase every token in it). Nothing was written.
class TokenStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TOKENS_FILE: videru_tokens.json in the data folder (read afresh, so tests can move HOME).
std::filesystem::path tokens_file();

// SHA-256 of the token's bytes, 64 lower-case hex digits.
std::string _hash_token(std::string_view raw_token);

// The token list; [] when the file is missing, unreadable or not a JSON array.
nlohmann::ordered_json _load_tokens();
// The token list, [] for a missing or blank file, nullopt (with the reason in *error) when
// the file exists but can't be read as a JSON array.
std::optional<nlohmann::ordered_json> read_tokens(std::string* error = nullptr);
// Replaces the file with `tokens` (2-space JSON, non-ASCII kept, 0600, atomic). Throws
// TokenStoreError, writing nothing, while the file on disk is damaged.
void _save_tokens(const nlohmann::ordered_json& tokens);
// One read-modify-write of the list under the store's lock; throws TokenStoreError
// (nothing written, `change` not called) when the file can't be read. The issuer and the
// revoker use it.
void update_tokens(const std::function<void(nlohmann::ordered_json& tokens)>& change);
// Sets last_used_at of the first record with that id to now (UTC, "%Y-%m-%dT%H:%M:%SZ") and
// saves the list. Never throws; does nothing when the file can't be read.
void _update_last_used(std::string_view token_id);

// ---- token checks ----

// The text after "Bearer " (exactly that, capital B, one blank) of the Authorization
// header; nullopt when the header is absent, has another form, or nothing follows.
std::optional<std::string> _extract_bearer(const http::Request& req);
// The first record whose digest matches (constant-time compare) and which has not expired
// (expires_at null/absent: never; an expiry that can't be read counts as expired);
// nullopt otherwise, and without reading the file for a token lacking the prefix.
std::optional<nlohmann::ordered_json> _verify_token(std::string_view raw_token);
// The RequireVideruToken check: throws HttpError 401/403 with the fixed texts, stamps the
// token's last use and returns the caller's identity.
TokenInfo check_videru_token(const http::Request& req, std::string_view required_scope);

// ---- the local rule ----

enum class LocalVerdict {
  local,           // passes without a token
  not_loopback,    // the client address is not loopback (or unknown)
  foreign_host,    // loopback client, Host header missing or naming another host
  foreign_origin,  // loopback client, Origin header of a page we don't serve
};

// "127.0.0.1", "::1" or "localhost" exactly.
bool is_loopback_address(std::string_view client_host);
// "127.0.0.1", "localhost" (any case) or "[::1]", with an optional ":<port>".
bool is_loopback_host_header(std::string_view host);
// Whether a loopback request carrying this Origin may count as local; `host_header` (already
// found loopback) gives the backend's own port.
bool is_allowed_local_origin(std::string_view origin, std::string_view host_header);
// The decision on plain values (nullopt: header absent).
LocalVerdict classify_local(std::string_view client_host, std::optional<std::string_view> host_header,
                            std::optional<std::string_view> origin);
LocalVerdict classify_local(const http::Request& req);

bool is_localhost(const http::Request& req);
bool is_ws_localhost(const http::WebSocket& ws);

// ---- guards ----

// The TokenInfo a guard stored for this request, or nullptr (local caller, no guard).
const TokenInfo* request_token(const http::Request& req);

// A token of `scope` from every caller, local ones included.
http::Guard RequireVideruToken(std::string scope = "read");
// Local callers pass; others need a token of `scope` (401 kTokenOrLocalRequired without a
// "Bearer " header; a refused local caller without one gets 403 with that text).
http::Guard RequireVideruTokenOrLocalOnly(std::string scope = "read");
// The same rule with the scope by method: `read_scope` for GET, HEAD and OPTIONS, which change
// nothing, `change_scope` for every other method (a route that changes state or starts work).
http::Guard RequireVideruTokenOrLocalOnly(std::string read_scope, std::string change_scope);
// The header-phase form of guards of this header (RouteDef::header_checks, run before a body
// is read): the guards run on the header alone, a token included (a request that brings an
// Authorization header has its header checks run on the worker pool, see router.h), so an
// unknown or insufficient token is refused before the body with the answer the guards give
// after it; a refusal is counted in the day's refusal summary. A request they pass is checked
// by the guards proper again once its body is in.
http::Guard header_phase_check(std::vector<http::Guard> guards);
// The same rule; the guard of the provider, call-log and operation routes of the bridge.
http::Guard RequireVideruTokenOrLocal(std::string scope = "read");
// Local callers pass; others need a "dangerous" token (texts as above, with
// kTokenManagementRequired).
void require_local_or_dangerous_token(http::Request& req);

// For WebSocket endpoints that check for themselves before accept(): true for a local
// client or a valid token of `scope` (its TokenInfo goes into ws.request().state);
// otherwise the handshake is answered with HTTP 403 (clients see the socket closed, as with
// 1008, without it ever opening) and false is returned: the endpoint returns at once.
bool require_ws_local_or_videru(http::WebSocket& ws, std::string_view scope = "read");
// The same check as a guard of a websocket route: a refusal is the 403 handshake answer.
http::Guard RequireWsLocalOrVideru(std::string scope = "read");

}  // namespace quorvanel::auth
