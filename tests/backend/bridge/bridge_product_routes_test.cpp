// The bridge's product routes over a real server: a window's stages moved, completed to the
// last one and reset (with the scope it needs), the refused window and stage ids with what the
// call log records of them, and a development requirement generation followed and cancelled
// while the fake claude holds it.
#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/bridge/bridge_call_log.h"
#include "backend/bridge/bridge_product_routes.h"
#include "tests/backend/bridge/bridge_road_fixture.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BridgeProductRoutesTest : public BridgeRoadFixture {
 protected:
  void SetUp() override {
    BridgeRoadFixture::SetUp();
    start();
  }
  static oj stage(const oj& data, int n) { return data["stages"][std::to_string(n)]; }
};

TEST_F(BridgeProductRoutesTest, StagesMoveCompleteAndReset) {
  const std::string base = "/projects/p1/product/stages";
  oj data = ok_json("GET", base + "?window_id=w1", "read");
  EXPECT_EQ(data["current_stage"], 0) << data.dump();
  EXPECT_EQ(data["stages"].size(), 7u);

  data = ok_json("PUT", base + "/current?window_id=w1", "operate", {{"stage_id", 2}});
  EXPECT_EQ(data["current_stage"], 2);
  data = ok_json("POST", base + "/2/complete?window_id=w1", "operate", {{"outputs", {"docs/prd/PRD.md"}}});
  EXPECT_EQ(data["current_stage"], 3);
  EXPECT_EQ(stage(data, 2), (oj{{"completed", true}, {"outputs", {"docs/prd/PRD.md"}}}));
  data = ok_json("POST", base + "/2/complete?window_id=w1", "operate", {{"outputs", oj::array()}});
  EXPECT_EQ(stage(data, 2)["outputs"].size(), 1u) << "an empty list adds nothing";
  ok_json("PUT", base + "/current?window_id=w1", "operate", {{"stage_id", 6}});
  data = ok_json("POST", base + "/6/complete?window_id=w1", "operate", oj::object());
  EXPECT_EQ(data["current_stage"], 6) << "the last stage stays current";
  EXPECT_EQ(stage(data, 6)["completed"], true);
  EXPECT_EQ(ok_json("GET", base + "?window_id=w1", "read"), data) << "stored";
  EXPECT_EQ(ok_json("GET", base, "read")["current_stage"], 0) << "the default window is another one";

  EXPECT_EQ(bridge("POST", base + "/reset?window_id=w1", "operate").status, 403);
  data = ok_json("POST", base + "/reset?window_id=w1", "dangerous");
  EXPECT_EQ(data["current_stage"], 0);
  EXPECT_EQ(stage(data, 6)["completed"], false);
}

TEST_F(BridgeProductRoutesTest, RefusedWindowsStagesAndProjects) {
  const std::string base = "/projects/p1/product/stages";
  const struct {
    std::string method, path;
    oj body;
    int status;
    std::string detail;  // empty: not checked
  } cases[] = {
      {"GET", base + "?window_id=..%2F..%2Fx", nullptr, 400, "Invalid window_id: ../../x"},
      {"PUT", base + "/current?window_id=a%5Cb", {{"stage_id", 1}}, 400, "Invalid window_id: a\\b"},
      {"POST", base + "/reset?window_id=..", nullptr, 400, "Invalid window_id: .."},
      {"POST", "/projects/p1/product/dev-requirements/generate", {{"window_id", "../w"}}, 400,
       "Invalid window_id: ../w"},
      {"POST", base + "/7/complete", oj::object(), 400, "无效阶段 ID: 7"},
      {"POST", base + "/-1/complete", oj::object(), 400, "无效阶段 ID: -1"},
      {"PUT", base + "/current", {{"stage_id", 9}}, 400, "无效阶段 ID: 9"},
      {"POST", base + "/x/complete", oj::object(), 422, ""},
      {"PUT", base + "/current", {{"stage_id", "3"}}, 422, ""},
      {"PUT", base + "/current", oj::object(), 422, ""},
      {"POST", base + "/1/complete", {{"outputs", "a"}}, 422, ""},
      {"POST", "/projects/p1/product/dev-requirements/generate", {{"strategy", "replace"}}, 422, ""},
      {"GET", "/projects/nope0000/product/stages", nullptr, 404, "Project nope0000 not found"},
      {"POST", "/projects/nope0000/product/stages/1/complete", oj::object(), 404, "Project nope0000 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::string scope = c.path.find("/reset") != std::string::npos ? "dangerous" : "operate";
    auto r = c.body.is_null() ? bridge(c.method, c.path, scope) : remote_json(c.method, c.path, scope, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  EXPECT_FALSE(fs::exists(root_.path() / "x")) << "no file outside the project";

  // Each refusal is a failed record of the call log, with its text.
  const oj logs = read_call_logs(100, "p1", "");
  bool stage_refusal = false;
  for (const auto& record : logs)
    if (record["action"] == "product.complete" && record["error"] == "无效阶段 ID: 7")
      stage_refusal = record["status"] == "failed";
  EXPECT_TRUE(stage_refusal) << logs.dump(1);
}

TEST_F(BridgeProductRoutesTest, AGenerationIsFollowedAndCancelled) {
  EXPECT_EQ(ok_json("GET", "/projects/nope0000/product/status", "read"), (oj{{"status", "idle"}}));
  EXPECT_EQ(ok_json("GET", "/projects/p1/product/dev-requirements/result", "read"), (oj{{"status", "idle"}}));
  EXPECT_EQ(ok_json("POST", "/projects/nope0000/product/dev-requirements/generate", "operate",
                    {{"strategy", "overwrite"}}),
            (oj{{"success", false}, {"error", "项目不存在"}}));

  qvtest::write_file(project_ / "docs/prd/PRD.md", "# 待办 PRD\n用户可以管理待办。\n");
  agent_.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  const oj started = ok_json("POST", "/projects/p1/product/dev-requirements/generate", "operate",
                             {{"strategy", "overwrite"}, {"hint", "先做登录"}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const oj status = ok_json("GET", "/projects/p1/product/status", "read");
  EXPECT_EQ(status["status"], "processing") << status.dump();
  EXPECT_TRUE(status["started_at"].is_number()) << status.dump();
  EXPECT_EQ(ok_json("GET", "/projects/p1/product/dev-requirements/result", "read")["status"], "running");
  ASSERT_TRUE(qvtest::wait_until([&] { return agent_.record().is_object(); }, 20s)) << "the agent started";
  const int agent_pid = agent_.record().value("pid", 0);

  EXPECT_EQ(bridge("POST", "/projects/p1/product/dev-requirements/cancel", "read").status, 403);
  EXPECT_EQ(ok_json("POST", "/projects/p1/product/dev-requirements/cancel", "operate"), (oj{{"ok", true}}));
  EXPECT_NE(ok_json("GET", "/projects/p1/product/dev-requirements/result", "read")["status"], "running");
  EXPECT_EQ(ok_json("GET", "/projects/p1/product/status", "read"), (oj{{"status", "idle"}}));
  EXPECT_TRUE(qvtest::process_gone_within(agent_pid, 10s)) << "the cancel reached the agent's process";
  EXPECT_EQ(ok_json("POST", "/projects/p1/product/dev-requirements/cancel", "operate"), (oj{{"ok", true}}))
      << "nothing runs: still ok";
}

}  // namespace
}  // namespace quorvanel::bridge
