// tests/backend/bridge/bridge_road_fixture.h: the bridge with the services behind it as
// start-up wires them (chat windows, the task box on its loop, the task definitions), one
// configured claude provider played by the fake agent, and the task planning of the
// analysis mode (not built in the backend yet) given as a hook that writes the list an agent
// would write.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "backend/app/service_wiring.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/task_definition_service.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/bridge/bridge_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/server_loop.h"

namespace quorvanel::bridge {

class BridgeRoadFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    qvtest::use_offline_prices();
    qvtest::use_structured_call_bridge();
    qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
    ProjectServiceHooks hooks = project_service_hooks_from_chat();
    hooks.plan_task_list = [](const std::filesystem::path& dir, const std::string&, const std::string& message) {
      if (message.find("空列表") != std::string::npos) return;  // the agent wrote nothing
      task_lists::save_list(dir, task_lists::TaskList::feature,
                            oj::array({{{"id", 1}, {"description", "登录"}, {"passes", false}},
                                       {{"id", 2}, {"description", "待办列表"}, {"passes", false}}}));
    };
    make_process_object<ProjectServiceHooks>(std::move(hooks));
    make_process_object<TaskDefinitionRegistry>(qvtest::source_dir() / "resources" / "task_definitions.json");
    task_queue().set_loop(http::post_to_loop);
  }

  // The JSON answer of a bridge call that must answer 200.
  oj ok_json(const std::string& method, const std::string& path, const std::string& scope, const oj& body = nullptr) {
    qvtest::HttpResponse r = body.is_null() ? bridge(method, path, scope) : remote_json(method, path, scope, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return json_of(r);
  }
  // Polls `path` (read token) until `done` holds for its answer; the last answer.
  oj poll(const std::string& path, const std::function<bool(const oj&)>& done,
          std::chrono::seconds limit = std::chrono::seconds(30)) {
    oj last;
    qvtest::wait_until([&] {
      last = json_of(bridge("GET", path, "read"));
      return done(last);
    }, limit);
    return last;
  }
  // Claude's answer in every turn: one fenced JSON object with prose around it, which
  // participants, round briefs and the conclusion all read.
  static oj claude_json_turns(const oj& object, int turns = 12) {
    const std::string text = "结论如下：\n```json\n" + object.dump() + "\n```\n以上。";
    oj list = oj::array();
    for (int i = 0; i < turns; ++i)
      list.push_back(oj::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block(text)})),
                                qvtest::out_step(qvtest::result_line({{"result", text}, {"session_id", "sess-b"}}))}));
    return oj{{"turns", list}};
  }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::FakeAgent agent_;
};

}  // namespace quorvanel::bridge
