// tests/backend/bridge/bridge_road_fixture.h: the bridge with the services behind it as
// start-up wires them (chat windows, the task planner, the task box on its loop, the task
// definitions) and one configured claude provider played by the fake agent.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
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
    make_process_object<ProjectServiceHooks>(project_service_hooks_from_chat());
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
  // POST of the requirement form (multipart; a field left nullopt is not sent).
  qvtest::HttpResponse post_requirement(const std::string& project_id, const std::string& scope,
                                        const std::optional<std::string>& requirement,
                                        const std::optional<std::string>& files_info) {
    std::string body;
    for (const auto& [name, value] : {std::pair{"requirement", requirement}, {"files_info", files_info}})
      if (value) body += std::string("--QvB\r\nContent-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" + *value + "\r\n";
    body += "--QvB--\r\n";
    return remote("POST", std::string(kBridgePrefix) + "/projects/" + project_id + "/requirements", scope, body,
                  {{"Content-Type", "multipart/form-data; boundary=QvB"}});
  }
  // The project metadata a requirement analysis builds on: one milestone "todos".
  static void write_project_meta(const std::filesystem::path& dir) {
    const oj milestone = {{"id", 1},          {"name", "todos 模块"}, {"domain", "todos"}, {"description", "d"},
                          {"feature_count", 1}, {"required_features", {"核心功能"}}, {"smoke_tests", oj::array()}};
    qvtest::write_file(dir / ".kelvory/project-meta.json",
                       oj{{"architecture", "frontend-backend-separated"},
                          {"tech_stack", {{"backend", {{"framework", "FastAPI"}}}}},
                          {"structure", {{"backend_root", "backend"}}},
                          {"verification", oj::object()},
                          {"milestones", oj::array({milestone})}}
                           .dump(2));
  }
  // The fake claude's answer to a requirement analysis: these new features.
  // The analysis mode's planner as claude runs it: it writes the task list and the progress
  // file with its Write tool, then answers.
  static oj planner_writes(const oj& tasks) {
    const oj progress = {{"status", "pending"}, {"total_features", tasks.size()}, {"completed_features", 0}};
    return {{"steps", oj::array({{{"write", {{"path", ".kelvory/feature-list.json"}, {"text", tasks.dump(2)}}}},
                                 {{"write", {{"path", ".kelvory/project-progress.json"}, {"text", progress.dump()}}}},
                                 qvtest::out_step(qvtest::result_line({{"result", "已生成任务列表"}}))})}};
  }
  static oj requirement_analysis(const oj& features) {
    oj answer = oj::object();
    answer["structured_output"] = {{"features", features}};
    return {{"by_prompt", oj::array({{{"contains", "负责把新需求拆成任务"}, {"scenario", answer}}})}};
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
