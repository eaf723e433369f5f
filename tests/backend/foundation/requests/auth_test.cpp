// The access guard and the bridge token store: the local rule as a table, the token file
// (damaged files are never overwritten), and every guard over HTTP and WebSocket with a real
// server. Remote clients are played by a test layer that replaces the client address from
// the header x-test-peer before the guards run (the server itself only listens on loopback).
#include "backend/foundation/requests/auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/settings/deployment.h"
#include "backend/http/app.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The tests count on an empty token file at the start:
// StoreWritesWholeFileOwnerOnlyAndStampsLastUse expects exactly two records after two issue calls,
// and several tests address records by their index.
class AuthTest : public ::testing::Test {
 protected:
  // Adds a token record and returns the raw token.
  std::string issue(const std::string& id, const std::string& scope, Json expires_at = nullptr) {
    // The raw token leaves this method only as the return value. The record holds its _hash_token
    // digest, so a test that wants to present the token later has to keep the returned string.
    std::string raw = std::string(BRIDGE_TOKEN_PREFIX) + random_hex(32);
    // Each call appends to what the file already holds, so the order of issue calls fixes the
    // array index under which a test finds its record.
    update_tokens([&](Json& tokens) {
      // The order of these fields matters. ordered_json keeps insertion order, and the store test
      // checks that the written text starts with id and name and that last_used_at is still the
      // final key after a rewrite.
      tokens.push_back(Json{{"id", id},
                            {"name", "令牌 " + id},
                            {"owner_name", "owner"},
                            {"source_label", "other"},
                            {"token_hash", _hash_token(raw)},
                            {"scope", scope},
                            {"created_at", "2026-01-01T00:00:00Z"},
                            {"expires_at", expires_at},
                            {"last_used_at", nullptr}});
    });
    return raw;
  }

  // Gives the permission bits alone: the mask strips the file type, so a regular file with
  // owner-only access compares equal to 0600.
  static unsigned file_mode(const fs::path& p) {
    // Zeroed first, so a file that does not exist yields mode 0 and fails the 0600 checks instead
    // of being compared by leftover memory.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  // Both guards are members of the base fixture, so they are in place before GuardServerTest's
  // constructor issues tokens and starts its server, and they outlast its destructor.
  qvtest::EnvGuard mode_env_{"DEPLOYMENT_MODE", std::nullopt};
  qvtest::EnvGuard cloud_env_{"CLOUD_WEB_URL", std::nullopt};
  fs::path file_ = qvtest::home() / ".kelvory/videru_tokens.json";
};

// The two fallbacks for an unknown scope point in opposite directions: -1 as a token's scope, 99
// as a requirement. A token must rank at least as high as the requirement, so an unknown name
// fails on either side: "admin" for "read" is -1 against 0, "dangerous" for "admin" is 2 against
// 99.
TEST(ScopeOrder, RanksAndChecks) {
  EXPECT_EQ(token_scope_rank("read"), 0);
  EXPECT_EQ(token_scope_rank("dangerous"), 2);
  EXPECT_EQ(token_scope_rank("admin"), -1);
  EXPECT_EQ(required_scope_rank("admin"), 99);
  struct Case {
    const char* token;
    const char* required;
    bool ok;
  };
  // Scope names match by exact case, so "Read" counts as unknown, and so does an empty scope.
  const Case cases[] = {
      {"read", "read", true},           {"read", "operate", false},     {"operate", "read", true},
      {"operate", "operate", true},     {"operate", "dangerous", false}, {"dangerous", "dangerous", true},
      {"dangerous", "read", true},      {"admin", "read", false},       {"", "read", false},
      {"dangerous", "admin", false},    {"Read", "read", false},
  };
  for (const auto& c : cases) {
    // An EXPECT failure does not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.token) + " for " + c.required);
    EXPECT_EQ(_check_scope(c.token, c.required), c.ok);
  }
}

// The digest of "abc" is the well-known SHA-256 example value. The digest is 32 bytes written as
// 64 lower-case hex digits, the same form a record's token_hash has.
TEST(TokenHash, Sha256HexOfTheBytes) {
  EXPECT_EQ(_hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_hash_token("").size(), 64u);
}

// The header must begin with "Bearer" in this case followed by one space, and what follows is
// taken as it stands. "Bearer  abc" therefore yields " abc" with its leading space, while "Bearer
// " has nothing left and counts as no token.
TEST(ExtractBearer, OnlyTheExactSchemeWithAToken) {
  struct Case {
    const char* header;  // nullptr: none
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},      {"Bearer abc", "abc"},         {"Bearer  abc", " abc"},
      {"bearer abc", std::nullopt}, {"BEARER abc", std::nullopt},  {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},    {"Bearerabc", std::nullopt},   {"Basic abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    http::Request req;
    // A nullptr row leaves the header out altogether, which is a different input from a header
    // with an empty value.
    if (c.header) req.headers.add("Authorization", c.header);
    EXPECT_EQ(_extract_bearer(req), c.token);
  }
}

TEST_F(AuthTest, LocalRuleTable) {
  using V = LocalVerdict;
  struct Case {
    const char* client;
    // Absent and empty are separate inputs for both headers. Host is refused in either case, but a
    // missing Origin passes while an empty one is foreign_origin.
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    V verdict;
  };
  // Host is trimmed and compared without regard to case. Its port may be missing or be another
  // valid number ("LocalHost:1" passes), but ":", ":abc" and ":99999", which is beyond 65535, are
  // refused. Origin is stricter: scheme, name and port all count. With Host port 38000, http on
  // 38000 passes under either loopback name, as does http on 33000, while 38001 and https on 38000
  // are foreign.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:38000", nullptr, V::local},
      {"::1", "[::1]:38000", nullptr, V::local},
      {"localhost", "localhost", nullptr, V::local},
      {"127.0.0.1", "LocalHost:1", nullptr, V::local},
      {"127.0.0.1", " 127.0.0.1 ", nullptr, V::local},
      {"10.1.2.3", "127.0.0.1:38000", nullptr, V::not_loopback},
      {"", "127.0.0.1:38000", nullptr, V::not_loopback},
      {"127.0.0.2", "127.0.0.1:38000", nullptr, V::not_loopback},
      {"::ffff:127.0.0.1", "127.0.0.1:38000", nullptr, V::not_loopback},
      {"127.0.0.1", nullptr, nullptr, V::foreign_host},
      {"127.0.0.1", "", nullptr, V::foreign_host},
      {"127.0.0.1", "evil.example:38000", nullptr, V::foreign_host},
      {"127.0.0.1", "127.0.0.1.evil.example", nullptr, V::foreign_host},
      {"127.0.0.1", "localhost.", nullptr, V::foreign_host},
      {"127.0.0.1", "127.0.0.1:abc", nullptr, V::foreign_host},
      {"127.0.0.1", "127.0.0.1:99999", nullptr, V::foreign_host},
      {"127.0.0.1", "127.0.0.1:", nullptr, V::foreign_host},
      {"127.0.0.1", "[::1", nullptr, V::foreign_host},
      {"127.0.0.1", "[::2]:38000", nullptr, V::foreign_host},
      {"127.0.0.1", "127.0.0.1:38000", "http://127.0.0.1:38000", V::local},
      {"127.0.0.1", "127.0.0.1:38000", "http://localhost:38000", V::local},
      {"127.0.0.1", "localhost:38000", "http://127.0.0.1:38000", V::local},
      {"127.0.0.1", "127.0.0.1", "http://127.0.0.1", V::local},
      {"127.0.0.1", "127.0.0.1:38000", "http://localhost:33000", V::local},
      {"127.0.0.1", "127.0.0.1:38000", "http://127.0.0.1:33000", V::local},
      {"127.0.0.1", "127.0.0.1:38000", "quorvanel://localhost", V::local},
      {"127.0.0.1", "127.0.0.1:38000", "http://quorvanel.localhost", V::local},
      {"127.0.0.1", "127.0.0.1:38000", "http://127.0.0.1:38001", V::foreign_origin},
      {"127.0.0.1", "127.0.0.1:38000", "https://127.0.0.1:38000", V::foreign_origin},
      {"127.0.0.1", "127.0.0.1:38000", "https://evil.example", V::foreign_origin},
      {"127.0.0.1", "127.0.0.1:38000", "http://localhost:33000.evil.example", V::foreign_origin},
      {"127.0.0.1", "127.0.0.1:38000", "null", V::foreign_origin},
      {"127.0.0.1", "127.0.0.1:38000", "", V::foreign_origin},
      {"127.0.0.1", "127.0.0.1:38000", "https://cloud.example.com", V::foreign_origin},
      {"10.1.2.3", "127.0.0.1:38000", "http://127.0.0.1:38000", V::not_loopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " | " + (c.host ? c.host : "(no host)") + " | " +
                 (c.origin ? c.origin : "(no origin)"));
    // Keeps the difference the table relies on: nullptr becomes nullopt, whereas "" becomes an
    // engaged but empty view.
    auto opt = [](const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; };
    EXPECT_EQ(classify_local(c.client, opt(c.host), opt(c.origin)), c.verdict);
  }
}

TEST_F(AuthTest, CloudWebUrlOriginCountsAsLocal) {
  // Covers the fixture's own guard on the same variable for the length of this test. Being a
  // local, it is destroyed before the fixture's guard, so the two unwind in order.
  qvtest::EnvGuard cloud("CLOUD_WEB_URL", "https://Cloud.Example.com:443/app/");
  // Has to follow the line above: settings read earlier in this process would otherwise keep the
  // previous value of the variable.
  reset_deployment_for_tests();
  const std::pair<const char*, bool> cases[] = {{"https://cloud.example.com", true},
                                                {"https://cloud.example.com:8443", false},
                                                {"http://cloud.example.com", false},
                                                {"https://example.com", false}};
  for (const auto& [origin, local] : cases) {
    SCOPED_TRACE(origin);
    // Compares only local against not local, so the exact verdict for the refused rows is left
    // open here.
    EXPECT_EQ(classify_local("127.0.0.1", "127.0.0.1:38000", origin) == LocalVerdict::local, local);
  }
}

// An expiry that is null, empty or absent means the token does not expire. One that is present but
// cannot be read as a time, such as "soon" or the number 5, makes the token invalid rather than
// unlimited. Times with an offset, without a zone or with a fraction are all understood.
TEST_F(AuthTest, VerifyTokenMatchesDigestAndExpiry) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    Json expires_at;
    bool valid;
  };
  // The two rows built from now are stamped in whole seconds, so formatting can take almost a
  // second off them. Sixty seconds ahead leaves ample time for the rows before it, and two seconds
  // behind is already past when the table is built.
  const Case cases[] = {
      {"null", nullptr, true},
      {"empty", "", true},
      {"future", "2999-01-01T00:00:00Z", true},
      {"future offset", "2999-01-01T00:00:00+08:00", true},
      {"future naive", "2999-01-01T00:00:00", true},
      {"in a minute", utc_iso_seconds_z(now + 60s), true},
      {"a second ago", utc_iso_seconds_z(now - 2s), false},
      {"past", "2020-01-01T00:00:00Z", false},
      {"past with fraction", "2020-01-01T00:00:00.123456Z", false},
      {"unreadable", "soon", false},
      {"number", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records pile up in one file, so each row also checks that the digest picks the right
    // record among the earlier ones. The last row searches eleven.
    std::string raw = issue(std::string("htk_") + c.name, "read", c.expires_at);
    auto record = _verify_token(raw);
    EXPECT_EQ(record.has_value(), c.valid);
    // EXPECT_EQ above does not end the test, and dereferencing an empty optional is undefined, so
    // a wrongly refused token must not reach the next line.
    if (record) {
      EXPECT_EQ((*record)["id"], std::string("htk_") + c.name);
    }
  }
  // A record written without expires_at never expires.
  std::string raw = std::string(BRIDGE_TOKEN_PREFIX) + random_hex(32);
  // The record is kept to the bare fields: a missing expires_at key has to behave like a null one.
  update_tokens([&](Json& t) { t.push_back({{"id", "htk_bare"}, {"token_hash", _hash_token(raw)}, {"scope", "read"}}); });
  EXPECT_TRUE(_verify_token(raw));
  EXPECT_FALSE(_verify_token(std::string(BRIDGE_TOKEN_PREFIX) + std::string(64, '0')));
  // The digest covers the whole raw string including its prefix, so the random part alone does not
  // find the record.
  EXPECT_FALSE(_verify_token(raw.substr(std::string(BRIDGE_TOKEN_PREFIX).size())));  // digest of the rest
  EXPECT_FALSE(_verify_token(""));
}

TEST_F(AuthTest, StoreWritesWholeFileOwnerOnlyAndStampsLastUse) {
  issue("htk_a", "read");
  issue("htk_b", "operate");
  EXPECT_EQ(file_mode(file_), 0600u);
  std::string text = qvtest::read_file(file_);
  EXPECT_NE(text.find("\n  {\n    \"id\": \"htk_a\",\n    \"name\": \"令牌 htk_a\""), std::string::npos) << text;

  // The record is found by id: htk_b gets its stamp and htk_a keeps its null.
  _update_last_used("htk_b");
  Json tokens = _load_tokens();
  // A fatal check, because the lines below index both elements.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(tokens[0]["last_used_at"].is_null());
  std::string stamp = tokens[1]["last_used_at"];
  // The stamp has the form 2026-01-01T00:00:00Z: ten characters of date, the T, eight of time and
  // the Z make 20, which leaves no room for a fraction.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
  // Checked a second time because stamping rewrites the file, and the rewrite has to end with the
  // same owner-only mode as the first write.
  EXPECT_EQ(file_mode(file_), 0600u);
  // Key order survives the rewrite.
  EXPECT_EQ(tokens[1].begin().key(), "id");
  // last_used_at is assigned in place. Removing and adding it again, or going through a sorting
  // JSON type, would change the order of the keys.
  EXPECT_EQ(std::prev(tokens[1].end()).key(), "last_used_at");

  // An empty array is a valid store, so saving it succeeds and replaces both records.
  _save_tokens(Json::array());
  EXPECT_TRUE(_load_tokens().empty());
}

// Reading and writing react differently to a file that cannot be understood. The reading calls
// fall back quietly to an empty list or a refused token, and the last-use stamp is skipped without
// an exception. _save_tokens and update_tokens throw TokenStoreError, because going ahead would
// replace records that might still be recovered by hand.
TEST_F(AuthTest, DamagedFileIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"invalid json", [](const fs::path& p) { qvtest::write_file(p, "[{\"id\": \"htk_a\""); }},
      {"object", [](const fs::path& p) { qvtest::write_file(p, "{\"id\": \"htk_a\"}"); }},
      {"invalid utf-8", [](const fs::path& p) { qvtest::write_file(p, "[\"\xff\xfe\"]"); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"unreadable", [](const fs::path& p) {
         // The content is a valid empty store on purpose: with the mode set to 0 the refusal has
         // to come from the failed read and not from parsing.
         qvtest::write_file(p, "[]");
         ::chmod(p.c_str(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads anyway
    // remove_all is needed because the "folder" row leaves a directory with something in it at
    // this path, which a plain remove cannot delete.
    fs::remove_all(file_);
    // Provides a properly formed token to verify further down. The file that held it is removed
    // again, since each damage function builds its own from nothing.
    std::string raw = issue("htk_a", "read");
    fs::remove_all(file_);
    c.damage(file_);
    // Reads the bytes whatever the mode is. For the "unreadable" row it opens the file up for the
    // read and then sets mode 0 again, or the store would find a readable file afterwards. The
    // folder row has no bytes to compare and gets a fixed marker, which still shows that no
    // regular file took its place.
    auto snapshot = [&] {
      if (!fs::is_regular_file(file_)) return std::string("(folder)");
      ::chmod(file_.c_str(), 0600);
      std::string t = qvtest::read_file(file_);
      if (std::string(c.name) == "unreadable") ::chmod(file_.c_str(), 0);
      return t;
    };
    std::string content = snapshot();

    EXPECT_TRUE(_load_tokens().empty());
    // read_tokens is how a caller tells damage from an empty store. _load_tokens returns an empty
    // list for both, whereas read_tokens gives nothing here and a value for the blank file further
    // down.
    EXPECT_FALSE(read_tokens());
    EXPECT_FALSE(_verify_token(raw));
    // This call must return normally, since an exception leaving it would fail the test. The
    // comparison of the snapshots below then shows that it wrote nothing.
    _update_last_used("htk_a");
    EXPECT_THROW(_save_tokens(Json::array()), TokenStoreError);
    // The load fails before the callback runs, so a caller's change has had no side effects when
    // TokenStoreError arrives.
    bool called = false;
    EXPECT_THROW(update_tokens([&](Json&) { called = true; }), TokenStoreError);
    EXPECT_FALSE(called);
    EXPECT_EQ(snapshot(), content);
    if (fs::is_regular_file(file_)) ::chmod(file_.c_str(), 0600);
  }
  // A blank file holds nothing to lose: it is simply replaced.
  fs::remove_all(file_);
  // Whitespace alone counts as an empty store, unlike the cut-off JSON in the table, so the issue
  // call below succeeds and leaves one record.
  qvtest::write_file(file_, " \n");
  EXPECT_TRUE(read_tokens());
  issue("htk_new", "read");
  EXPECT_EQ(_load_tokens().size(), 1u);
}

// Adding a record and stamping the last use both read the whole file, change it and write it back.
// Unless both go through the same lock, one thread's write would discard a record that another had
// just added.
TEST_F(AuthTest, ConcurrentChangesAreSerialised) {
  issue("htk_seed", "read");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // Everything else is shared by reference, which holds because the threads are joined before
    // this scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The ids stay distinct because i remains below 100: thread 0 writes htk_0 to htk_14 and
        // thread 5 writes htk_500 to htk_514.
        update_tokens([&](Json& tokens) { tokens.push_back({{"id", "htk_" + std::to_string(t * 100 + i)}}); });
        // Mixes in the second kind of write, so that a record lost between the two paths shows up
        // in the final count as well.
        _update_last_used("htk_seed");
      }
    });
  }
  for (auto& th : threads) th.join();
  Json tokens = _load_tokens();
  // The seed plus 6 threads of 15 records each gives 91. A single lost update makes the number
  // smaller.
  EXPECT_EQ(tokens.size(), 1u + 6 * 15);
  // New records go to the end, so the seed is still at index 0.
  EXPECT_TRUE(tokens[0]["last_used_at"].is_string());
}

// ---- over a real server ----

void take_test_peer(http::Request& req) {
  // Without the header the real address stays in place. The change must happen before a guard
  // looks at client_host, which is why this function comes first wherever it is used below.
  if (auto peer = req.headers.find("x-test-peer")) req.client_host = *peer;
}

// Reports what the guard attached to the request. A caller let in by the local rule has no token
// attached and shows as "local", even if it sent an Authorization header.
Json identity(const http::Request& req) {
  const TokenInfo* t = request_token(req);
  if (!t) return {{"id", "local"}};
  return {{"id", t->id}, {"name", t->name}, {"owner_name", t->owner_name}, {"source_label", t->source_label},
          {"scope", t->scope}};
}

// ws is taken by value, so it lives in the coroutine frame and remains valid after the first
// suspension.
http::Task<void> ws_identity(http::WebSocket ws) {
  co_await ws.accept();
  ws.send_text(identity(ws.request())["id"].get<std::string>());
}

// The same /who handler is mounted under several prefixes that differ in their guard, so a
// different answer to the same call can only come from the guard.
class GuardServerTest : public AuthTest {
 protected:
  GuardServerTest() {
    // A braced list is evaluated from left to right, so the file holds read, operate, dangerous,
    // admin, expired and future at indexes 0 to 5. HttpGuardMatrix relies on that order, so a new
    // token belongs at the end. The map itself is sorted by name and says nothing about positions
    // in the file.
    tokens_ = {{"read", issue("htk_read", "read")},
               {"operate", issue("htk_operate", "operate")},
               {"dangerous", issue("htk_dangerous", "dangerous")},
               {"admin", issue("htk_admin", "admin")},
               {"expired", issue("htk_expired", "dangerous", "2020-01-01T00:00:00Z")},
               {"future", issue("htk_future", "read", "2999-01-01T00:00:00Z")}};
    // Runs ahead of the route guards for HTTP requests. The WebSocket routes below have to call
    // take_test_peer themselves.
    app_.add_middleware([](http::Request& req, http::Next next) {
      take_test_peer(req);
      return next(req);
    });
    http::Router who;
    who.get("/who", [](http::Request& req) { return http::Response::ordered_json(identity(req)); });
    // With no argument the required scope is "read", as the refusal text for the admin token in
    // the matrix shows.
    app_.include_router(who, {.prefix = "/api/local", .guards = {RequireVideruTokenOrLocalOnly()}});
    app_.include_router(who, {.prefix = "/api/operate", .guards = {RequireVideruTokenOrLocalOnly("operate")}});
    app_.include_router(who, {.prefix = "/api/calls", .guards = {RequireVideruTokenOrLocal()}});
    app_.include_router(who, {.prefix = "/api/bridge", .guards = {RequireVideruToken()}});
    app_.include_router(who, {.prefix = "/api/bridge-danger", .guards = {RequireVideruToken("dangerous")}});
    app_.include_router(who, {.prefix = "/api/tokens", .guards = {require_local_or_dangerous_token}});
    app_.routes().get(
        "/api/async/who",
        [](http::Request& req) -> http::Task<http::Response> { co_return http::Response::ordered_json(identity(req)); },
        {RequireVideruTokenOrLocalOnly()});
    // The guards run in list order: the address has to be replaced before RequireWsLocalOrVideru
    // judges it.
    app_.routes().websocket("/ws/guarded", ws_identity, {take_test_peer, RequireWsLocalOrVideru()});
    app_.routes().websocket("/ws/guarded-operate", ws_identity, {take_test_peer, RequireWsLocalOrVideru("operate")});
    app_.routes().websocket(
        "/ws/manual",
        [](http::WebSocket ws) -> http::Task<void> {
          // This handler does by hand what the guard list does above. The check must come before
          // accept, while a refusal can still be sent as an HTTP answer to the handshake. After a
          // false result the handler simply ends, and the client still receives the 403 with its
          // detail.
          take_test_peer(ws.request());
          if (!require_ws_local_or_videru(ws)) co_return;
          co_await ws.accept();
          ws.send_text(identity(ws.request())["id"].get<std::string>());
        });
    // Started last, when the middleware and all the routes are registered.
    server_.emplace(app_);
  }
  // Stops the server while app_, from which it was built, still exists. Keep server_ declared
  // after app_ for the same reason.
  ~GuardServerTest() override { server_.reset(); }

  // The fields are plain pointers, so the text behind them must outlive the table. Literals do,
  // and so does bad_token, which is a named local for that reason.
  struct Call {
    const char* peer;    // nullptr: the real loopback address
    const char* host;    // nullptr: 127.0.0.1:<port>; "{port}" is replaced
    const char* origin;  // nullptr: none
    const char* auth;    // "tok:<name>" for "Bearer <token>", "low:<name>" for "bearer <token>",
                         // "raw:<name>" for "Bearer<token>", any other text as it is, nullptr: none
  };

  // Needs a running server, because the port is known only then. Fields left null add no header
  // here.
  qvtest::HeaderList headers_for(const Call& c) {
    qvtest::HeaderList h;
    auto port = std::to_string(server_->port());
    if (c.peer) h.emplace_back("x-test-peer", c.peer);
    if (c.host) {
      std::string host = c.host;
      // The 6 is the length of "{port}". On port 40000, "localhost:{port}" becomes
      // "localhost:40000".
      if (auto at = host.find("{port}"); at != std::string::npos) host.replace(at, 6, port);
      h.emplace_back("Host", host);
    }
    if (c.origin) {
      std::string origin = c.origin;
      if (auto at = origin.find("{port}"); at != std::string::npos) origin.replace(at, 6, port);
      h.emplace_back("Origin", origin);
    }
    if (c.auth) {
      std::string a = c.auth;
      // The tag is four characters long, and the rest is a key of tokens_. at() throws for an
      // unknown key, so a misspelt name fails loudly instead of sending an empty token.
      if (a.rfind("tok:", 0) == 0) a = "Bearer " + tokens_.at(a.substr(4));
      else if (a.rfind("low:", 0) == 0) a = "bearer " + tokens_.at(a.substr(4));
      else if (a.rfind("raw:", 0) == 0) a = "Bearer" + tokens_.at(a.substr(4));
      h.emplace_back("Authorization", a);
    }
    return h;
  }

  std::map<std::string, std::string> tokens_;
  http::App app_;
  std::optional<qvtest::AppServer> server_;
};

constexpr const char* kRemote = "10.9.8.7";
// Carries the server's real port, so only the host name is foreign.
constexpr const char* kEvilHost = "evil.example:{port}";
constexpr const char* kEvilOrigin = "https://evil.example";

// A local caller passes whatever token it sends. Otherwise a header that is not in the exact
// Bearer form counts as no token: the answer is 401 for a remote peer and 403 for a loopback peer
// with a foreign Host or Origin. A Bearer token that is unknown or expired gives 401 from either
// side, and a valid one with too low a scope gives 403. RequireVideruToken has no local exception,
// so it answers 401 to a local caller without a token.
TEST_F(GuardServerTest, HttpGuardMatrix) {
  const std::string bad_token = "Bearer " + std::string(BRIDGE_TOKEN_PREFIX) + std::string(64, '0');
  struct Case {
    const char* path;
    Call call;
    int status;
    std::string expect;  // the id for 200, the detail otherwise
  };
  const std::string local_only(kTokenOrLocalRequired), missing(kMissingAuthorization),
      invalid(kInvalidOrExpiredToken), management(kTokenManagementRequired);
  const Case cases[] = {
      // Router guard: local callers pass, with or without a (wrong) token.
      {"/api/local/who", {nullptr, nullptr, nullptr, nullptr}, 200, "local"},
      {"/api/local/who", {nullptr, nullptr, nullptr, bad_token.c_str()}, 200, "local"},
      {"/api/local/who", {nullptr, "localhost:{port}", nullptr, nullptr}, 200, "local"},
      {"/api/local/who", {nullptr, "[::1]:{port}", nullptr, nullptr}, 200, "local"},
      {"/api/local/who", {nullptr, nullptr, "http://127.0.0.1:{port}", nullptr}, 200, "local"},
      {"/api/local/who", {nullptr, nullptr, "http://localhost:{port}", nullptr}, 200, "local"},
      {"/api/local/who", {nullptr, nullptr, "http://localhost:33000", nullptr}, 200, "local"},
      {"/api/local/who", {nullptr, nullptr, "quorvanel://localhost", nullptr}, 200, "local"},
      // Loopback, but a page of another site or a rebound host name: refused, unless it has a token.
      {"/api/local/who", {nullptr, kEvilHost, nullptr, nullptr}, 403, local_only},
      {"/api/local/who", {nullptr, nullptr, kEvilOrigin, nullptr}, 403, local_only},
      {"/api/local/who", {nullptr, nullptr, "http://127.0.0.1:1", nullptr}, 403, local_only},
      {"/api/local/who", {nullptr, kEvilHost, kEvilOrigin, bad_token.c_str()}, 401, invalid},
      {"/api/local/who", {nullptr, kEvilHost, nullptr, "tok:read"}, 200, "htk_read"},
      // Remote callers: header forms, tokens, expiry, scope.
      {"/api/local/who", {kRemote, nullptr, nullptr, nullptr}, 401, local_only},
      {"/api/local/who", {kRemote, nullptr, nullptr, "low:read"}, 401, local_only},
      {"/api/local/who", {kRemote, nullptr, nullptr, "raw:read"}, 401, local_only},
      {"/api/local/who", {kRemote, nullptr, nullptr, "Basic abc"}, 401, local_only},
      {"/api/local/who", {kRemote, nullptr, nullptr, "Bearer abc"}, 401, invalid},
      {"/api/local/who", {kRemote, nullptr, nullptr, bad_token.c_str()}, 401, invalid},
      {"/api/local/who", {kRemote, nullptr, nullptr, "tok:expired"}, 401, invalid},
      {"/api/local/who", {kRemote, nullptr, nullptr, "tok:future"}, 200, "htk_future"},
      {"/api/local/who", {kRemote, nullptr, nullptr, "tok:read"}, 200, "htk_read"},
      {"/api/local/who", {kRemote, nullptr, nullptr, "tok:dangerous"}, 200, "htk_dangerous"},
      {"/api/local/who", {kRemote, nullptr, nullptr, "tok:admin"}, 403, insufficient_scope_text("admin", "read")},
      {"/api/operate/who", {kRemote, nullptr, nullptr, "tok:read"}, 403, insufficient_scope_text("read", "operate")},
      {"/api/operate/who", {kRemote, nullptr, nullptr, "tok:operate"}, 200, "htk_operate"},
      {"/api/operate/who", {nullptr, nullptr, nullptr, nullptr}, 200, "local"},
      {"/api/calls/who", {kRemote, nullptr, nullptr, nullptr}, 401, local_only},
      {"/api/calls/who", {nullptr, nullptr, nullptr, nullptr}, 200, "local"},
      {"/api/calls/who", {nullptr, nullptr, kEvilOrigin, nullptr}, 403, local_only},
      // Bridge routes want a token from everyone.
      {"/api/bridge/who", {nullptr, nullptr, nullptr, nullptr}, 401, missing},
      {"/api/bridge/who", {nullptr, nullptr, nullptr, "low:read"}, 401, missing},
      {"/api/bridge/who", {nullptr, nullptr, nullptr, "tok:read"}, 200, "htk_read"},
      {"/api/bridge/who", {kRemote, nullptr, nullptr, "tok:operate"}, 200, "htk_operate"},
      {"/api/bridge/who", {kRemote, nullptr, nullptr, "tok:expired"}, 401, invalid},
      {"/api/bridge-danger/who", {nullptr, nullptr, nullptr, "tok:operate"}, 403,
       insufficient_scope_text("operate", "dangerous")},
      {"/api/bridge-danger/who", {kRemote, nullptr, nullptr, "tok:dangerous"}, 200, "htk_dangerous"},
      // Token management.
      {"/api/tokens/who", {nullptr, nullptr, nullptr, nullptr}, 200, "local"},
      {"/api/tokens/who", {kRemote, nullptr, nullptr, nullptr}, 401, management},
      {"/api/tokens/who", {kRemote, nullptr, nullptr, "tok:operate"}, 403,
       insufficient_scope_text("operate", "dangerous")},
      {"/api/tokens/who", {kRemote, nullptr, nullptr, "tok:dangerous"}, 200, "htk_dangerous"},
      {"/api/tokens/who", {nullptr, nullptr, kEvilOrigin, nullptr}, 403, management},
      {"/api/tokens/who", {nullptr, nullptr, kEvilOrigin, "tok:dangerous"}, 200, "htk_dangerous"},
      // A guard of a coroutine route runs on the loop.
      {"/api/async/who", {kRemote, nullptr, nullptr, "tok:read"}, 200, "htk_read"},
      {"/api/async/who", {kRemote, nullptr, nullptr, nullptr}, 401, local_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " peer=" + (c.call.peer ? c.call.peer : "loopback") +
                 " host=" + (c.call.host ? c.call.host : "-") + " origin=" + (c.call.origin ? c.call.origin : "-") +
                 " auth=" + (c.call.auth ? c.call.auth : "-"));
    auto res = qvtest::http_get(server_->port(), c.path, headers_for(c.call));
    EXPECT_EQ(res.status, c.status) << res.body;
    Json body = Json::parse(res.body, nullptr, false);
    // Accepted calls are compared by id and refused ones by detail. The empty default turns a
    // missing key into an ordinary mismatch that prints the body.
    EXPECT_EQ(body.value(c.status == 200 ? "id" : "detail", ""), c.expect) << res.body;
  }
  // The accepted token's identity and last use.
  auto res = qvtest::http_get(server_->port(), "/api/bridge/who", headers_for({kRemote, nullptr, nullptr, "tok:read"}));
  EXPECT_EQ(Json::parse(res.body),
            Json({{"id", "htk_read"}, {"name", "令牌 htk_read"}, {"owner_name", "owner"}, {"source_label", "other"},
                  {"scope", "read"}}));
  Json tokens = _load_tokens();
  // Index 0 is htk_read, following the order in which the constructor issued the tokens.
  EXPECT_TRUE(tokens[0]["last_used_at"].is_string());
  EXPECT_TRUE(tokens[5]["last_used_at"].is_string());  // htk_future
  EXPECT_TRUE(tokens[4]["last_used_at"].is_null());    // expired: never accepted
  EXPECT_EQ(file_mode(file_), 0600u);
}

// Uses HTTP/1.0, where a Host header is not mandatory, so the request reaches the guard. The peer
// is loopback, hence 403 and not 401.
TEST_F(GuardServerTest, RequestWithoutHostHeaderIsNotLocal) {
  qvtest::HttpConnection conn(server_->port());
  conn.send_raw("GET /api/local/who HTTP/1.0\r\n\r\n");
  auto res = conn.read_response();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Json::parse(res.body)["detail"], kTokenOrLocalRequired);
}

// The file is damaged after the server has started and its tokens were issued, so the refusals
// also show that the guards consult the file again for a request and do not rely on an earlier
// copy.
TEST_F(GuardServerTest, DamagedTokenFileRefusesTokensAndKeepsLocalCallers) {
  qvtest::write_file(file_, "[{\"id\": \"htk_read\", broken");
  for (const char* path : {"/api/local/who", "/api/bridge/who"}) {
    SCOPED_TRACE(path);
    auto res = qvtest::http_get(server_->port(), path, headers_for({kRemote, nullptr, nullptr, "tok:read"}));
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(Json::parse(res.body)["detail"], kInvalidOrExpiredToken);
  }
  // A local caller needs no token, so the state of the store does not matter to it.
  EXPECT_EQ(qvtest::http_get(server_->port(), "/api/local/who").status, 200);
  // Refusing a token must leave the damaged file exactly as it was.
  EXPECT_EQ(qvtest::read_file(file_), "[{\"id\": \"htk_read\", broken");
}

// Every refusal in this table arrives as a 403 answer to the handshake, even where the HTTP guards
// say 401 for a missing or expired token. Only the detail tells the reasons apart.
TEST_F(GuardServerTest, WebSocketGuardRefusesBeforeTheHandshake) {
  struct Case {
    const char* path;
    Call call;
    bool opens;
    std::string expect;  // what the socket says when it opens, else the refusal's detail
  };
  const std::string local_only(kTokenOrLocalRequired), invalid(kInvalidOrExpiredToken);
  const Case cases[] = {
      {"/ws/guarded", {nullptr, nullptr, nullptr, nullptr}, true, "local"},
      {"/ws/guarded", {nullptr, nullptr, "http://127.0.0.1:{port}", nullptr}, true, "local"},
      {"/ws/guarded", {nullptr, nullptr, "http://quorvanel.localhost", nullptr}, true, "local"},
      {"/ws/guarded", {nullptr, nullptr, kEvilOrigin, nullptr}, false, local_only},
      {"/ws/guarded", {nullptr, kEvilHost, nullptr, nullptr}, false, local_only},
      {"/ws/guarded", {kRemote, nullptr, nullptr, nullptr}, false, local_only},
      {"/ws/guarded", {kRemote, nullptr, nullptr, "low:read"}, false, local_only},
      {"/ws/guarded", {kRemote, nullptr, nullptr, "tok:expired"}, false, invalid},
      {"/ws/guarded", {kRemote, nullptr, nullptr, "tok:read"}, true, "htk_read"},
      {"/ws/guarded", {nullptr, nullptr, kEvilOrigin, "tok:read"}, true, "htk_read"},
      {"/ws/guarded-operate", {kRemote, nullptr, nullptr, "tok:read"}, false,
       insufficient_scope_text("read", "operate")},
      {"/ws/guarded-operate", {kRemote, nullptr, nullptr, "tok:operate"}, true, "htk_operate"},
      {"/ws/manual", {nullptr, nullptr, nullptr, nullptr}, true, "local"},
      {"/ws/manual", {nullptr, nullptr, kEvilOrigin, nullptr}, false, local_only},
      {"/ws/manual", {kRemote, nullptr, nullptr, nullptr}, false, local_only},
      {"/ws/manual", {kRemote, nullptr, nullptr, "tok:dangerous"}, true, "htk_dangerous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " peer=" + (c.call.peer ? c.call.peer : "loopback") +
                 " host=" + (c.call.host ? c.call.host : "-") + " origin=" + (c.call.origin ? c.call.origin : "-") +
                 " auth=" + (c.call.auth ? c.call.auth : "-"));
    qvtest::WsClient ws(server_->port(), c.path, headers_for(c.call));
    EXPECT_EQ(ws.connected(), c.opens);
    if (c.opens) {
      // The handler sends one message after accepting. If none arrives, the marker makes the
      // failure readable.
      EXPECT_EQ(ws.receive_text().value_or("(nothing)"), c.expect);
    } else {
      EXPECT_EQ(ws.handshake_status(), 403);
      EXPECT_EQ(Json::parse(ws.handshake_body(), nullptr, false).value("detail", ""), c.expect);
    }
  }
}

}  // namespace
}  // namespace quorvanel::auth
