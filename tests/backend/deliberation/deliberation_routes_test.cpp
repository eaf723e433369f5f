// The deliberation routes over a real server, mounted as the application mounts them: a
// session created through them and read back, the fixed paths before the session id, the
// refusals and their statuses, and the operate guard of the changing routes.
#include "backend/deliberation/deliberation_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/app/router_mounts.h"
#include "backend/foundation/stores/project_data.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HttpResponse;

// Sets up two projects, one fake claude provider and a token limited to reading. The environment,
// the agent and the paths are members with initializers, so they exist before the constructor body
// writes the settings and finally starts the server.
class DeliberationRoutes : public ::testing::Test {
 protected:
  DeliberationRoutes() {
    fs::create_directories(project_);
    fs::create_directories(other_);
    // Both projects are registered so that a session of p1 can be asked for under p2, which exists
    // but does not hold it.
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}},
                                   {"p2", {{"name", "Q"}, {"path", other_.string()}}}});
    qvtest::use_offline_prices();
    // cl-1 is the only instance and also the selected one, so a session created without provider
    // ids gets it as its single participant.
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "Claude A"}}}),
                                   "cl-1");
    // The same plain answer serves the proposal and the round's brief, since both run on this
    // agent. The assistant line carries the text and the result line ends the turn.
    agent_.set_scenario(oj{{"turns", oj::array({oj::array(
                                         {qvtest::out_step(qvtest::assistant_line({qvtest::text_block("方案")})),
                                          qvtest::out_step(qvtest::result_line({{"result", "方案"}, {"session_id", "s"}}))})})}});
    read_token_ = qvtest::issue_bridge_token("htk_delib_read", "read");
    // Lets a request state its own peer through a header. The test client connects locally, so
    // without this the remote case at the end could not be reached.
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-delib-peer"); });
  }
  ~DeliberationRoutes() override { server_.reset(); }

  // The headers are taken by value, so adding the content type does not change the caller's list;
  // a call without a body sends none.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    qvtest::HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  static oj json_of(const HttpResponse& r) { return oj::parse(r.body); }
  // Throws if detail is missing or not a string, so it fits only refusals that answer with a plain
  // message.
  static std::string detail(const HttpResponse& r) { return json_of(r)["detail"].get<std::string>(); }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::FakeAgent agent_;
  fs::path project_ = qvtest::home() / "proj";
  fs::path other_ = qvtest::home() / "other";
  std::string read_token_;
  std::optional<qvtest::ShippedServer> server_;
};

// Takes one session through its life in order: created, answered, renamed, refused in many ways,
// briefed, sent on and cancelled. Later steps rely on the state left by earlier ones.
TEST_F(DeliberationRoutes, ASessionThroughTheRoutes) {
  const std::string base = "/api/projects/p1/deliberation";
  auto r = call("GET", base + "/providers");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["default_provider_ids"], oj::array({"cl-1"}));

  // The focus stands in for an empty question.
  r = call("POST", base + "/create", R"({"session_type": "plan", "question": "  ", "focus": " 拆分模块 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  const oj created = json_of(r);
  const std::string id = created["session_id"];
  // The focus is also trimmed before it takes the question's place.
  EXPECT_EQ(created["question"], "拆分模块");
  EXPECT_EQ(created["participants"][0]["provider_instance_id"], "cl-1");

  // Creation starts the participant's run, so the test polls until the session is ready; the list
  // below can then count one completed answer.
  ASSERT_TRUE(qvtest::eventually([&] { return json_of(call("GET", base + "/" + id))["state"] == "ready"; },
                                 std::chrono::seconds(30)));
  // 100 is the largest limit accepted; 0 and 101 are refused further down. The fixed path
  // "sessions" must not be taken for a session id.
  r = call("GET", base + "/sessions?limit=100");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(json_of(r)["sessions"].size(), 1u);
  EXPECT_EQ(json_of(r)["sessions"][0]["session_id"], id);
  EXPECT_EQ(json_of(r)["sessions"][0]["completed_response_count"], 1);
  EXPECT_EQ(call("GET", base + "/" + id + "/context-coverage").status, 200);
  // Nothing has been adopted yet, so the ledger is empty. The two refusals with "decision ledger
  // is empty" depend on that.
  EXPECT_EQ(json_of(call("GET", base + "/" + id + "/decision-ledger"))["decision_ledger"], oj::array());

  r = call("PATCH", base + "/" + id + "/rename", R"({"name": "  Sprint  "})");
  EXPECT_EQ(json_of(r), (oj{{"session_id", id}, {"name", "Sprint"}}));

  // The session is ready and has one round, numbered 0, so round 7 does not exist. An existing
  // session asked for under p2 gives the same 404 as an unknown id. For a missing round, starting
  // a brief gives 400 but cancelling one gives 404. Both adoption rows fail on the provider, so
  // they add nothing to the ledger that the last two rows need empty.
  struct Refusal {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  } refusals[] = {
      {"GET", "/api/projects/nope/deliberation/sessions", "", 404, "项目不存在"},
      {"GET", base + "/delib_000000000000", "", 404, "session not found"},
      {"GET", base + "/..x", "", 404, "session not found"},
      {"GET", "/api/projects/p2/deliberation/" + id, "", 404, "session not found"},
      {"POST", "/api/projects/p2/deliberation/" + id + "/critique", "", 404, "session not found"},
      {"PATCH", base + "/" + id + "/rename", R"({"name": "  "})", 400, "name is empty"},
      {"POST", base + "/" + id + "/followup", R"({"message": "   "})", 400, "message is empty"},
      {"POST", base + "/create", R"({"session_type": "general"})", 400, "unsupported session_type: general"},
      {"POST", base + "/" + id + "/cross-analyze", R"({"source_provider_id": "x", "target_provider_id": "cl-1"})", 400,
       "source provider has no completed output"},
      {"POST", base + "/" + id + "/participants/slot_q/switch", R"({"provider_instance_id": "cl-1"})", 400,
       "participant slot_q not found"},
      {"POST", base + "/" + id + "/rounds/7/brief", "", 400, "round not found"},
      {"POST", base + "/" + id + "/rounds/7/brief/cancel", "", 404, "round not found"},
      {"POST", base + "/" + id + "/rounds/x1/brief", "", 422, "round_num must be an integer"},
      {"POST", base + "/" + id + "/brief/send", R"({"send_mode": "selected"})", 400, "no target participants"},
      {"POST", base + "/" + id + "/adopt", R"({"provider_id": "nobody"})", 400, "selected provider output not found"},
      {"POST", base + "/" + id + "/adoption/preview", R"({"provider_id": "nobody"})", 400,
       "selected provider output not found"},
      {"POST", base + "/" + id + "/verification-feedback", R"({"status": "execution_started"})", 400,
       "decision ledger is empty"},
      {"POST", base + "/" + id + "/decision-ledger/decision_1/feedback", R"({"status": "execution_started"})", 400,
       "decision ledger is empty"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    r = call(c.method, c.target, c.body);
    // The body goes into the message because several rows share a status and differ only in
    // detail.
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(detail(r), c.detail);
  }
  EXPECT_EQ(call("GET", base + "/sessions?limit=0").status, 422);
  EXPECT_EQ(call("GET", base + "/sessions?limit=101").status, 422);
  // A missing session_type is a malformed request and gives 422, while the unsupported value
  // "general" in the table gives 400. The next line does the same for a missing status.
  EXPECT_EQ(call("POST", base + "/create", R"({"question": "q"})").status, 422);
  EXPECT_EQ(call("POST", base + "/" + id + "/verification-feedback", R"({"plan_id": "p"})").status, 422);

  // The round's own brief, then a packet with every list empty: every answered round.
  ASSERT_TRUE(qvtest::eventually(
      [&] { return json_of(call("GET", base + "/" + id))["rounds"][0]["brief"]["status"] == "completed"; },
      std::chrono::seconds(30)));
  // Empty lists count as no selection, so the packet goes out with defaults. The table's
  // "selected" mode without any target is refused instead.
  r = call("POST", base + "/" + id + "/brief/send",
           R"({"round_nums": [], "response_ids": [], "claim_ids": [], "target_participant_ids": []})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Round 0 is the only one with an answer, so it is the only one in the packet; sending opens a
  // second round.
  EXPECT_EQ(json_of(r)["cross_history"][0]["round_nums"], oj::array({0}));
  EXPECT_EQ(json_of(r)["rounds"].size(), 2u);
  // The brief of round 0 was completed before this call, so the request starts it again over a
  // finished one.
  r = call("POST", base + "/" + id + "/rounds/0/brief");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["rounds"][0]["brief"]["provider_id"], "cl-1") << "the route forces a new brief";
  EXPECT_EQ(call("POST", base + "/" + id + "/rounds/0/brief/cancel").status, 200);

  // The packet's round and the new brief may still be running here; the answer is "ready" either
  // way.
  r = call("POST", base + "/" + id + "/cancel");
  EXPECT_EQ(json_of(r), (oj{{"session_id", id}, {"state", "ready"}}));
  r = call("POST", base + "/" + id + "/cancel-provider", R"({"provider_id": "cl-1"})");
  // The provider's cancel reports true even though the whole session was cancelled just before.
  EXPECT_EQ(json_of(r), (oj{{"session_id", id}, {"provider_id", "cl-1"}, {"cancelled", true}}));

  // A remote reader may read but not change.
  const qvtest::HeaderList remote = {{"x-delib-peer", "10.0.0.5"}, {"Authorization", "Bearer " + read_token_}};
  EXPECT_EQ(call("GET", base + "/" + id, "", remote).status, 200);
  // 403 shows that the token was recognised but does not allow the change.
  EXPECT_EQ(call("POST", base + "/" + id + "/cancel", "", remote).status, 403);
}

}  // namespace
}  // namespace quorvanel
