// tests/backend/project_services/product_test_util.h: what the product route and generation
// tests share: the application as it ships (every router of the mount table with its guards,
// the process-wide objects as start-up wires them, the task box bound to its loop), a
// registered project folder, and the fake claude's answers for the JSON-schema conversion.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/app/service_wiring.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/task_definition_service.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace qvtest {

using pj = nlohmann::ordered_json;

class ProductRoutesServer {
 public:
  // `adjust`: run on the application once start-up has wired the process-wide objects, before
  // the server listens (a test's fake for an outside part, a hook taken away, a middleware).
  explicit ProductRoutesServer(const std::function<void(quorvanel::http::App&)>& adjust = {})
      : server_([&adjust](quorvanel::http::App& app) {
          quorvanel::make_process_object<quorvanel::TaskDefinitionRegistry>(source_dir() / "resources" /
                                                                             "task_definitions.json");
          if (adjust) adjust(app);
        }) {}
  int port() const { return server_.port(); }
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& type = "application/json") const {
    return http_request(port(), method, target, {{"Content-Type", type}}, body);
  }
  // The JSON answer (or {http_status, body} for another status).
  pj json(const std::string& method, const std::string& target, const pj& body = nullptr) const {
    HttpResponse r = call(method, target, body.is_null() ? "" : body.dump());
    if (r.status != 200) return {{"http_status", r.status}, {"body", r.body}};
    return pj::parse(r.body);
  }
  // A multipart upload of one file in the field "file".
  HttpResponse upload(const std::string& target, const std::string& filename, const std::string& data) const {
    const std::string body = "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--QvB--\r\n";
    return call("POST", target, body, "multipart/form-data; boundary=QvB");
  }
  pj task(const std::string& id) const { return json("GET", "/api/tasks/" + id)["task"]; }
  // Polls the result route until it leaves "running".
  pj wait_result(const std::string& project_id, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    pj last;
    wait_until([&] {
      last = json("GET", "/api/products/" + project_id + "/dev-requirements-result");
      return last.value("status", "") != "running";
    }, limit);
    return last;
  }

 private:
  ShippedServer server_;
};

// A project "p1" registered at the fixture's folder.
inline void register_product_project(const ProjectFixture& project, const std::string& id = "p1") {
  quorvanel::project_data::save_projects(pj{{id, {{"name", "待办"}, {"path", project.dir().string()}}}});
}

// ---- the fake claude's answers of a JSON-schema conversion ----

inline pj conversion_milestone(const std::string& domain, int64_t count) {
  return {{"id", 1},
          {"name", domain + " 模块"},
          {"domain", domain},
          {"description", "d"},
          {"feature_count", count},
          {"required_features", pj::array({"核心功能"})},
          {"smoke_tests", pj::array({{{"type", "api"}, {"name", "health"}, {"description", "GET /api/health"}}})}};
}

inline pj conversion_task(int64_t id, const std::string& domain) {
  return {{"id", id},
          {"category", "backend"},
          {"description", "任务 " + std::to_string(id)},
          {"steps", pj::array({"写代码"})},
          {"depends_on", pj::array()},
          {"milestone_domain", domain}};
}

// The tasks of the one domain "todos" (`count` of them), the meta and summary, and the analysis
// (found by the document it is offered), matched in this order.
inline pj conversion_scenario(int64_t count, const std::string& document = "docs/prd/PRD.md") {
  const std::string advice = "建议：React + FastAPI，一个里程碑 todos";
  const pj text_block = {{"type", "text"}, {"text", advice}};
  const pj assistant = {{"type", "assistant"}, {"message", {{"content", pj::array({text_block})}}}};
  const pj result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", advice}};
  const pj analysis = {{"steps", pj::array({out_step(assistant), out_step(result)})}};
  const pj meta = {{"architecture", "frontend-backend-separated"},
                   {"tech_stack", {{"frontend", {{"framework", "React"}}}, {"backend", {{"framework", "FastAPI"}}}}},
                   {"structure", {{"frontend_root", "frontend"}, {"backend_root", "backend"}}},
                   {"verification", pj::object()},
                   {"milestones", pj::array({conversion_milestone("todos", count)})}};
  const pj summary = {{"target_users", "团队"},
                      {"core_features", pj::array({"待办"})},
                      {"tech_requirements", {{"frontend", pj::array()}, {"backend", pj::array()}, {"database", pj::array()}}},
                      {"generated_requirement", "做一个待办应用"}};
  pj tasks = pj::array();
  for (int64_t i = 1; i <= count; ++i) tasks.push_back(conversion_task(i, "todos"));
  auto by_prompt = [](const std::string& contains, const pj& scenario) {
    return pj{{"contains", contains}, {"scenario", scenario}};
  };
  pj meta_answer = pj::object();
  meta_answer["structured_output"] = {{"project_meta", meta}, {"summary", summary}};
  pj tasks_answer = pj::object();
  tasks_answer["structured_output"] = {{"features", tasks}};
  return {{"by_prompt", pj::array({by_prompt("现在要为里程碑功能域 \"todos\"", tasks_answer),
                                   by_prompt("只有两个键：project_meta 和 summary", meta_answer),
                                   by_prompt(document, analysis)})}};
}

}  // namespace qvtest
