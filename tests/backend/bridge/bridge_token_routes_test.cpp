// The token routes: a created token is shown once and then works; the list shows previews
// only; revoking removes exactly one record; who may manage tokens.
#include "backend/bridge/bridge_token_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/utils/time_format.h"
#include "tests/backend/bridge/bridge_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel::bridge {
namespace {

using TokenRoutesTest = BridgeTest;

TEST_F(TokenRoutesTest, ACreatedTokenIsShownOnceAndListedAsAPreview) {
  const ojson created = create_token({{"name", "phone"}, {"scope", "read"}, {"owner_name", "ann"}});
  const std::string raw = created["token"].get<std::string>();
  EXPECT_EQ(raw.size(), 68u);
  EXPECT_EQ(raw.rfind(auth::BRIDGE_TOKEN_PREFIX, 0), 0u);
  EXPECT_EQ(created["id"].get<std::string>().rfind("htk_", 0), 0u);
  EXPECT_EQ(created["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(created["owner_name"], "ann");
  EXPECT_EQ(created["source_label"], "other");
  std::vector<std::string> keys;
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "token", "scope", "owner_name", "source_label", "created_at", "expires_at"}));

  // The token works from another computer, and its use is stamped.
  EXPECT_EQ(remote("GET", "/operations", raw).status, 200);

  qvtest::HttpResponse list = local("GET", "/tokens");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(raw.substr(4)), std::string::npos) << "the raw token is never listed";
  const ojson listed = ojson::parse(list.body)["tokens"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["token_preview"], std::string(auth::BRIDGE_TOKEN_PREFIX) + auth::_hash_token(raw).substr(0, 8) + "***");
  EXPECT_TRUE(listed[0]["last_used_at"].is_string());
  EXPECT_FALSE(listed[0].contains("token_hash"));
  // Nor is it in the file: only its digest.
  EXPECT_EQ(qvtest::read_file(auth::tokens_file()).find(raw.substr(4)), std::string::npos);
}

TEST_F(TokenRoutesTest, ExpiryFollowsTheDaysGiven) {
  struct Case {
    ojson days;
    bool expires;
  };
  for (const Case& c : {Case{nullptr, false}, Case{0, false}, Case{-3, false}, Case{1, true}}) {
    const ojson created = create_token({{"name", "t"}, {"expires_in_days", c.days}});
    EXPECT_EQ(created["expires_at"].is_string(), c.expires) << c.days;
    if (c.expires) {
      const double created_at = *parse_iso_epoch(created["created_at"].get<std::string>());
      EXPECT_DOUBLE_EQ(*parse_iso_epoch(created["expires_at"].get<std::string>()) - created_at, 86400.0);
    }
  }
  // The default is 90 days.
  const ojson plain = create_token({{"name", "t"}});
  EXPECT_DOUBLE_EQ(*parse_iso_epoch(plain["expires_at"].get<std::string>()) - *parse_iso_epoch(plain["created_at"].get<std::string>()),
                   90 * 86400.0);
  EXPECT_EQ(plain["scope"], "operate");

  // Once the expiry has passed, the token is refused.
  const std::string raw = create_token({{"name", "old"}, {"scope", "read"}, {"expires_in_days", 1}})["token"].get<std::string>();
  auth::update_tokens([&](ojson& tokens) {
    for (auto& record : tokens)
      if (record["token_hash"] == auth::_hash_token(raw)) record["expires_at"] = "2020-01-01T00:00:00Z";
  });
  qvtest::HttpResponse r = remote("GET", "/operations", raw);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ojson::parse(r.body)["detail"], "Invalid or expired token");
}

TEST_F(TokenRoutesTest, BadBodiesAreRefused) {
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : {Case{R"({"name":"x","scope":"admin"})", 400}, Case{R"({"scope":"read"})", 422},
                        Case{R"({"name":"x","expires_in_days":"soon"})", 422}}) {
    qvtest::HttpResponse r = local("POST", "/tokens", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(ojson::parse(r.body)["detail"], "scope must be read, operate, or dangerous");
    }
  }
  EXPECT_EQ(auth::_load_tokens().size(), 0u);
}

TEST_F(TokenRoutesTest, TheOwnerDefaultsToTheLoginNameAndADamagedFileIsNeverOverwritten) {
  qvtest::EnvGuard login("LOGNAME", "qv-tester");
  EXPECT_EQ(create_token({{"name", "a"}, {"owner_name", ""}})["owner_name"], "qv-tester");
  EXPECT_EQ(create_token({{"name", "b"}, {"owner_name", nullptr}})["owner_name"], "qv-tester");

  qvtest::write_file(auth::tokens_file(), "[{\"id\": ");
  EXPECT_EQ(local("POST", "/tokens", "", R"({"name":"c"})").status, 500);
  EXPECT_EQ(local("DELETE", "/tokens/htk_x").status, 500);
  EXPECT_EQ(qvtest::read_file(auth::tokens_file()), "[{\"id\": ");
}

TEST_F(TokenRoutesTest, RevokingRemovesOnlyThatRecordAndAnUnknownIdLeavesTheFileAlone) {
  const ojson a = create_token({{"name", "same"}});
  const ojson b = create_token({{"name", "same"}});
  const std::string before = qvtest::read_file(auth::tokens_file());
  qvtest::HttpResponse missing = local("DELETE", "/tokens/htk_000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ojson::parse(missing.body)["detail"], "Token htk_000000000000 not found");
  EXPECT_EQ(qvtest::read_file(auth::tokens_file()), before);

  qvtest::HttpResponse gone = local("DELETE", "/tokens/" + a["id"].get<std::string>());
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(ojson::parse(gone.body), (ojson{{"ok", true}, {"id", a["id"]}}));
  const ojson listed = ojson::parse(local("GET", "/tokens").body)["tokens"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], b["id"]);
  // The revoked token stops working at once.
  EXPECT_EQ(remote("GET", "/operations", a["token"].get<std::string>()).status, 401);
  EXPECT_EQ(remote("GET", "/operations", b["token"].get<std::string>()).status, 200);
}

// Loopback callers and dangerous tokens manage tokens; nobody else.
TEST_F(TokenRoutesTest, OnlyLocalCallersAndDangerousTokensManageTokens) {
  const std::string operate = token_of("operate");
  const std::string dangerous = token_of("dangerous");
  const std::string body = R"({"name":"n"})";
  struct Case {
    bool from_remote;
    std::string token;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {true, "", 401, "Token management requires localhost or dangerous Videru token"},
      {true, operate, 403, "Token scope 'operate' insufficient, requires 'dangerous'"},
      {true, "vdr_" + std::string(64, '0'), 401, "Invalid or expired token"},
      {true, dangerous, 200, ""},
      {false, "", 200, ""},
  };
  for (const Case& c : cases) {
    for (const char* method : {"POST", "GET"}) {
      qvtest::HttpResponse r = call(method, "/tokens", c.token, method == std::string("POST") ? body : "", c.from_remote);
      EXPECT_EQ(r.status, c.status) << method << " " << c.token << " " << r.body;
      if (!c.detail.empty()) {
        EXPECT_EQ(ojson::parse(r.body)["detail"], c.detail);
      }
    }
  }
  EXPECT_EQ(remote("DELETE", "/tokens/htk_x", operate).status, 403);
}

}  // namespace
}  // namespace quorvanel::bridge
