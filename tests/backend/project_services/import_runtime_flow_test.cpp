// An imported folder's runtime set-up over HTTP, with the runtime services in the project
// services' hooks as start-up wires them: import -> analysis task (the fake agent tool as
// `claude` refines the rule scan) -> edit -> confirm -> run plan; a refused port ending the
// confirmation with nothing written; dismissal; the run plan route's answers.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "backend/foundation/stores/project_meta.h"
#include "backend/http/app.h"
#include "backend/project_services/project_creation_routes.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/import_analysis/import_analysis.h"
#include "backend/runtime/import_analysis/import_confirmation.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime_routes/runtime_session_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/foundation/ports/port_fixture.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The server runs in the test's own process, so a test can drive the routes over HTTP and also
// look straight into the task queue, the provider registry and the files of the imported folder.
class ImportRuntimeFlow : public qvtest::PortFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first and the server last, so that the server starts with the offline
    // prices and the claude provider already in place.
    PortFixture::SetUp();
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}), "A");
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  qvtest::HttpResponse call(const std::string& method, const std::string& target, const ojson& body = nullptr) {
    return qvtest::http_request(server_->port(), method, target, {{"Content-Type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  }
  // A status other than 200 is recorded as a failure but does not stop here; the body is still
  // parsed, and one that is not JSON throws. Routes expected to refuse go through call() instead.
  ojson json(const std::string& method, const std::string& target, const ojson& body = nullptr) {
    qvtest::HttpResponse r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return ojson::parse(r.body);
  }
  // A missing file gets a text of its own, so comparing before and after also catches a file that
  // a refused request created.
  static std::string text_or_none(const fs::path& p) { return fs::exists(p) ? qvtest::read_file(p) : "<none>"; }

  qvtest::FakeAgent agent_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// Polls every 20 ms for up to 60 s. A task the queue does not return is waited for like a pending
// one. On a timeout the result is null, on which the callers' value() throws, so the test fails
// there.
ojson wait_for_task_end(const std::string& task_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto task = task_queue().get_task(task_id);
    if (task && task->value("status", "") != "running" && task->value("status", "") != "pending") return *task;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

TEST_F(ImportRuntimeFlow, ImportAnalyseEditConfirmAndReadThePlan) {
  qvtest::TempDir folder;
  qvtest::write_file(folder.path() / "web" / "package.json", R"({"dependencies": {"react": "18"}, "scripts": {"dev": "vite"}})");
  qvtest::write_file(folder.path() / "api" / "requirements.txt", "fastapi\n");
  // The agent keeps the services and names the entry point.
  ojson answer = import_analysis::analyze_project("", folder.path());
  // These four keys are left out of the agent's answer, so the project_id, status and source
  // checked later must have been filled in by the service.
  for (const char* key : {"project_id", "status", "source", "confidence"}) answer.erase(key);
  answer["architecture"] = "前后端分离";
  answer["default_entrypoint"] = "frontend-native";
  // The scenario has to be set before the import, because the import itself queues the analysis
  // task that runs the agent.
  agent_.set_scenario({{"structured_output", answer}});

  const ojson imported = json("POST", "/api/projects/import-only", {{"path", folder.path().string()}});
  ASSERT_TRUE(imported.contains("task")) << imported.dump();
  const std::string id = imported["project_id"];
  const ojson task = wait_for_task_end(imported["task"]["id"]);
  ASSERT_EQ(task.value("status", ""), "success") << task.dump();
  EXPECT_EQ(task["requires_action"], true);
  EXPECT_EQ(task["primary_action"]["route"], "/project/" + id + "/import-runtime-confirm");
  // The recorded stdin is the prompt: the heading shows that the manifest found in a subfolder was
  // passed to the agent.
  EXPECT_NE(agent_.record()["stdin"].get<std::string>().find("--- web/package.json ---"), std::string::npos);

  const std::string base = "/api/projects/" + id + "/import-runtime-analysis";
  ojson analysis = json("GET", base)["analysis"];
  EXPECT_EQ(analysis["source"], "ai");
  EXPECT_EQ(analysis["status"], "pending-confirmation");
  EXPECT_EQ(analysis["project_id"], id);
  EXPECT_EQ(analysis["architecture"], "前后端分离");

  // The user asks for a port of the project's range for the front end.
  analysis["ports"]["allocated"] = {{"frontend", std::to_string(base_ + 3)}};
  // Saving as a draft is accepted with the port still sent as text; the confirmation below answers
  // it as a number.
  EXPECT_EQ(json("PATCH", base, {{"analysis", analysis}})["analysis"]["status"], "draft");
  EXPECT_EQ(import_analysis::load_analysis(folder.path()).value()["status"], "draft");

  // The local copy still carries the status pending-confirmation, since the PATCH answer was not
  // read back into it; confirmed is therefore set by the route.
  const ojson applied = json("POST", base + "/apply", {{"analysis", analysis}});
  ASSERT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(applied["analysis"]["status"], "confirmed");
  EXPECT_EQ(applied["analysis"]["ports"]["allocated"]["frontend"], base_ + 3);
  // No backend port was asked for, so this one was allocated by the confirmation.
  EXPECT_TRUE(applied["analysis"]["ports"]["allocated"].contains("backend"));
  EXPECT_EQ(applied["project_meta"]["runtime_services"], analysis["runtime_services"]);
  EXPECT_EQ(applied["project_meta"]["architecture"], "前后端分离");
  EXPECT_EQ(applied["run_plan"]["default_entrypoint"], "frontend-native");
  std::vector<std::string> routes;
  for (const auto& r : applied["run_plan"]["routes"]) routes.push_back(r["id"]);
  EXPECT_EQ(routes, (std::vector<std::string>{"frontend-native", "backend-native"}));
  // Confirming also settles the action that the finished task had raised with requires_action.
  EXPECT_EQ(task_queue().get_task(task["id"])->value("action_resolved", false), true);

  const ojson plan = json("GET", "/api/runtime/import-run-plan?project_id=" + id);
  EXPECT_EQ(plan, (ojson{{"success", true}, {"plan", applied["run_plan"]}}));

  // A port out of the range: refused, and nothing of the confirmation is written.
  const fs::path files[] = {import_analysis::analysis_path(folder.path()), project_meta_path(folder.path()),
                            run_plan_path(folder.path()), folder.path() / ".kelvory" / "allocated-ports.json"};
  // The snapshot is taken after the successful confirmation, so a refusal must keep the confirmed
  // state, not merely leave files absent.
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(text_or_none(f));
  ojson refused = analysis;
  refused["ports"]["allocated"] = {{"frontend", 39000}};
  const qvtest::HttpResponse r = call("POST", base + "/apply", {{"analysis", refused}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("39000 超出允许范围"), std::string::npos) << r.body;
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(text_or_none(files[i]), before[i]) << files[i];

  // Dismissing leaves the metadata and the plan as confirmed.
  EXPECT_EQ(json("POST", base + "/dismiss")["analysis"]["status"], "dismissed");
  // Starts at 1 to skip files[0], the analysis, whose status the dismissal changes.
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(text_or_none(files[i]), before[i]) << files[i];
}

// A confirmed project with a web service and only an Android target: the providers view
// shows the Android provider for the target and Docker for the web service the confirmation
// stored, keyed by its id.
TEST_F(ImportRuntimeFlow, AConfirmedWebServiceShowsTheDockerProvider) {
  // The providers of three kinds, as the provider bootstrap registers them.
  for (const char* kind : {"docker", "android", "embedded-board"})
    runtime_provider_registry().register_provider(kind, std::make_shared<qvtest::FakeRuntimeProvider>(kind), true);
  qvtest::TempDir folder;
  qvtest::write_file(folder.path() / "web" / "package.json", R"({"dependencies": {"react": "18"}, "scripts": {"dev": "vite"}})");
  // The settings file and the application plugin in app/build.gradle give the scan an Android
  // target next to the web service.
  qvtest::write_file(folder.path() / "android" / "settings.gradle", "include ':app'\n");
  qvtest::write_file(folder.path() / "android" / "app" / "build.gradle", "plugins { id 'com.android.application' }\n");
  ojson answer = import_analysis::analyze_project("", folder.path());
  for (const char* key : {"project_id", "status", "source", "confidence"}) answer.erase(key);
  agent_.set_scenario({{"structured_output", answer}});
  const ojson imported = json("POST", "/api/projects/import-only", {{"path", folder.path().string()}});
  ASSERT_TRUE(imported.contains("task")) << imported.dump();
  const std::string id = imported["project_id"];
  ASSERT_EQ(wait_for_task_end(imported["task"]["id"]).value("status", ""), "success");

  // The user keeps only the Android target.
  const std::string base = "/api/projects/" + id + "/import-runtime-analysis";
  ojson analysis = json("GET", base)["analysis"];
  // The targets alone are narrowed; runtime_services is sent back untouched, which is why a web
  // service can still be stored.
  ojson targets = ojson::array();
  for (const auto& t : analysis["runtime_targets"])
    if (t.value("kind", "") == "android") targets.push_back(t);
  ASSERT_EQ(targets.size(), 1u) << analysis["runtime_targets"].dump();
  analysis["runtime_targets"] = targets;
  const ojson applied = json("POST", base + "/apply", {{"analysis", analysis}});
  ASSERT_EQ(applied["success"], true) << applied.dump();
  const ojson services = applied["project_meta"]["runtime_services"];
  ASSERT_TRUE(services.is_object()) << services.dump();
  bool web = false;
  // Services are an object keyed by id, so the check goes by kind and does not depend on the id
  // the scan chose.
  for (const auto& [service_id, service] : services.items()) web = web || service.value("kind", "") == "web";
  EXPECT_TRUE(web) << services.dump();

  std::vector<std::string> kinds;
  const ojson view = json("GET", "/api/runtime/" + id + "/providers?mode=summary");
  for (const auto& p : view["providers"]) kinds.push_back(p["kind"]);
  // Sorted so that the check does not depend on the order of the view. embedded-board is
  // registered too, and its absence shows that registration alone does not list a provider.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"android", "docker"})) << view.dump();
  // The kind parameter narrows the same view to one provider.
  const ojson docker = json("GET", "/api/runtime/" + id + "/providers?mode=summary&kind=docker")["providers"];
  ASSERT_EQ(docker.size(), 1u) << docker.dump();
  EXPECT_EQ(docker[0]["kind"], "docker");
}

TEST_F(ImportRuntimeFlow, TheRunPlanRouteAnswers) {
  qvtest::TempDir folder;
  // The project exists but has no plan: that is a 200 with success false, while an unknown project
  // is a 404 and a missing project_id a 422.
  qvtest::register_project("p0000009", {{"name", "demo"}, {"path", folder.path().string()}});
  EXPECT_EQ(json("GET", "/api/runtime/import-run-plan?project_id=p0000009"),
            (ojson{{"success", false}, {"error", "导入运行计划不存在"}}));
  const qvtest::HttpResponse unknown = call("GET", "/api/runtime/import-run-plan?project_id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ojson::parse(unknown.body), (ojson{{"detail", "项目不存在"}}));
  EXPECT_EQ(call("GET", "/api/runtime/import-run-plan").status, 422);
  // A plan file cut off in the middle is a server error and is not treated like an absent plan.
  qvtest::write_file(run_plan_path(folder.path()), "{\"routes\": [");
  EXPECT_EQ(call("GET", "/api/runtime/import-run-plan?project_id=p0000009").status, 500);
}

}  // namespace
}  // namespace quorvanel
