// The acceptance chat: its system prompt over the acceptance files of a small project (none,
// a plan with results, seven reports of which five are listed, damaged files), and the
// acceptance page's chat routes serving the windows of `uat_chat` only.
#include "backend/chat/gateway/uat_chat_prompt.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/chat/testing_chat_routes.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/issues/uat/uat_data.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Checks the acceptance chat from two sides: the system prompt built straight from project files,
// and the chat routes called over a started server. The prompt test builds the prompt three times
// over the same project, before the files exist, with them filled and with two of them damaged, so
// its steps depend on their order. The route test puts a testing window beside the acceptance
// window in one project and checks that status and clear touch just the latter.
bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(UatChatPrompt, ShowsTheAcceptanceDataAsItStands) {
  qvtest::ProjectFixture p;
  std::string prompt = build_uat_system_prompt(p.dir());
  EXPECT_TRUE(prompt.starts_with("你是一个验收测试助手，帮助用户进行用户验收测试（UAT）。"));
  EXPECT_TRUE(holds(prompt, "\n\n## 项目路径\n项目根目录: `" + p.dir().string() + "`"));
  EXPECT_TRUE(holds(prompt, "\n\n## 验收计划\n尚未生成验收计划。"));
  EXPECT_TRUE(prompt.ends_with("\n\n## 错误报告\n暂无错误报告。"));

  // Ten steps over two modules, three passed and two failed.
  auto steps = [](int passed, int failed, int total) {
    ojson list = ojson::array();
    // The first `passed` steps pass, the next `failed` ones fail and the rest are pending. With
    // (3, 1, 6), S0 to S2 pass, S3 fails, and S4 and S5 stay pending. Together with (0, 1, 4) that
    // gives 10 steps: 3 passed, 2 failed, 5 pending.
    for (int i = 0; i < total; ++i)
      list.push_back({{"id", "S" + std::to_string(i)}, {"status", i < passed ? "passed" : i < passed + failed ? "failed" : "pending"}});
    return list;
  };
  p.json(".kelvory/uat/acceptance-plan.json",
         {{"modules", {{{"name", "用户"}, {"sub_modules", {{{"steps", steps(3, 1, 6)}}}}},
                       {{"sub_modules", {{{"steps", steps(0, 1, 4)}}}}}}}});
  // Reports 3 and 6 are fixed and the other five pending, which gives the "5 pending, 2 fixed"
  // below. The count covers all seven, while the list holds the last five, 3 to 7, oldest first.
  for (int i = 1; i <= 7; ++i)
    uat_data::save_error_report(p.dir(), ojson{{"step_id", "S"}, {"user_description", "问题" + std::to_string(i)},
                                               {"status", i % 3 == 0 ? "fixed" : "pending"}});
  p.json(".kelvory/feature-list.json", ojson::array());
  prompt = build_uat_system_prompt(p.dir(), false);
  EXPECT_TRUE(holds(prompt, "当前进度: 共 10 步骤 — ✅ 3 通过, ❌ 2 失败, ⏳ 5 待验证\n模块列表:\n- 用户 (3/6)\n- 未命名 (0/4)")) << prompt;
  EXPECT_FALSE(holds(prompt, "问题2\n"));
  EXPECT_TRUE(holds(prompt, "共 7 个错误 (5 pending, 2 fixed)\n最近的错误:\n- [fixed] 问题3\n- [pending] 问题4\n- [pending] 问题5\n- [fixed] 问题6\n- [pending] 问题7"));
  EXPECT_TRUE(prompt.ends_with("## 功能列表\n文件路径: `" + (p.dir() / ".kelvory/feature-list.json").string() +
                               "`（需要时用 Read 工具查看详情）"));

  p.write(".kelvory/uat/acceptance-plan.json", "{broken");
  // This file is valid JSON but an array, and it must still be shown as unreadable, just like the
  // plan that does not parse.
  p.write(".kelvory/uat/error-reports.json", "[]");
  prompt = build_uat_system_prompt(p.dir());
  EXPECT_TRUE(holds(prompt, "acceptance-plan.json`（读取失败，请用 Read 工具查看）"));
  EXPECT_TRUE(holds(prompt, "error-reports.json`（读取失败，请用 Read 工具查看）"));
}

TEST(UatChatRoutes, ServeTheAcceptanceChatWindowsOnly) {
  qvtest::ProjectFixture p;
  project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p.dir().string()}}}});
  qvtest::ShippedServer server;
  auto call = [&](const std::string& method, const std::string& path) {
    auto r = qvtest::http_request(server.port(), method, "/api/uat/p1" + path, {}, "");
    // A 200 is expected here for every call, so the 404 case at the end goes to `http_request`
    // directly.
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return ojson::parse(r.body);
  };
  EXPECT_EQ(call("POST", "/chat/clear"), (ojson{{"success", true}}));  // no windows: nothing changes
  EXPECT_EQ(call("GET", "/chat/conversations"), (ojson{{"conversations", ojson::array()}, {"total", 0}}));

  const std::string testing = window_manager().store().create_window(p.dir(), "testing_chat", "t")["id"];
  const std::string uat = window_manager().store().create_window(p.dir(), "uat_chat", "u")["id"];
  window_manager().conversations().save_conversation(p.dir(), "uat_chat", uat, {{"role", "user"}, {"content", "验收"}});
  ojson status = call("GET", "/chat/status");
  EXPECT_EQ(status["status"], "idle");
  // An ASSERT, because the next line indexes the first window.
  ASSERT_EQ(status["windows"]["windows"].size(), 1u);
  EXPECT_EQ(status["windows"]["windows"][0]["id"], uat);
  EXPECT_EQ(call("GET", "/chat/conversations")["total"], 1);
  call("POST", "/chat/clear");
  EXPECT_TRUE(window_manager().store().list_windows(p.dir(), "uat_chat")["windows"].empty());
  EXPECT_EQ(window_manager().store().list_windows(p.dir(), "testing_chat")["windows"].size(), 1u);
  EXPECT_EQ(qvtest::http_request(server.port(), "GET", "/api/uat/p404/chat/status", {}, "").status, 404);
}

}  // namespace
}  // namespace quorvanel
