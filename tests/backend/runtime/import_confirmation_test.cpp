// Confirming an import analysis: the completed targets, the ports through the port manager (a
// private range), the metadata keys, the run plan's routes, and the port refusals that end a
// confirmation with nothing written.
#include "backend/runtime/import_analysis/import_confirmation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_meta.h"
#include "backend/runtime/import_analysis/import_analysis.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/utils/error_kinds.h"
#include "tests/backend/foundation/ports/port_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ojson service(const std::string& id, const std::string& kind, const std::string& root, ojson extra = ojson::object()) {
  ojson s{{"id", id}, {"kind", kind}, {"root", root}, {"language", "unknown"}, {"framework", "x"}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

std::vector<std::string> route_ids(const ojson& plan) {
  std::vector<std::string> ids;
  for (const auto& r : plan["routes"]) ids.push_back(r["id"]);
  return ids;
}

ojson route(const ojson& plan, const std::string& id) {
  for (const auto& r : plan["routes"])
    if (r["id"] == id) return r;
  return nullptr;
}

class ImportConfirmation : public qvtest::PortFixture {
 protected:
  ojson apply(const ojson& analysis) { return import_confirmation::apply_analysis("p1", dir_, analysis); }
  std::string file_or_none(const fs::path& p) { return fs::exists(p) ? qvtest::read_file(p) : std::string("<none>"); }

  fs::path dir_ = project("shop");
};

TEST_F(ImportConfirmation, AnEmptyAnalysisGivesADockerTargetNoPortsAndNoRoute) {
  const ojson out = apply({{"schema_version", 1}});
  EXPECT_EQ(out["analysis"]["status"], "confirmed");
  EXPECT_EQ(out["analysis"]["ports"], (ojson{{"allocated", ojson::object()}}));
  EXPECT_EQ(out["project_meta"]["runtime_targets"], ojson::array({{{"kind", "docker"}}}));
  EXPECT_EQ(out["project_meta"]["architecture"], "unknown");
  EXPECT_EQ(out["project_meta"]["verification"], ojson::object());
  EXPECT_FALSE(fs::exists(dir_ / ".kelvory" / "allocated-ports.json")) << "no port allocated";
  EXPECT_EQ(out["run_plan"], (ojson{{"schema_version", 1},
                                    {"status", "needs-configuration"},
                                    {"routes", ojson::array()},
                                    {"default_entrypoint", nullptr},
                                    {"warnings", ojson::array({RUN_PLAN_NO_ROUTE_WARNING})}}));
  EXPECT_EQ(load_run_plan(dir_), out["run_plan"]);
  EXPECT_EQ(load_project_meta(dir_), out["project_meta"]);
  EXPECT_EQ(import_analysis::load_analysis(dir_), out["analysis"]);
}

TEST_F(ImportConfirmation, ServicesPortsMetadataAndRoutes) {
  qvtest::write_file(dir_ / "docker-compose.yml", "services:\n  web:\n");
  qvtest::write_file(dir_ / "deploy" / "prod" / "docker-compose.yml", "services:\n  web:\n");
  qvtest::write_file(dir_ / "ops" / "prod" / "compose.yml", "services:\n  web:\n");
  qvtest::write_file(dir_ / ".kelvory" / "project-meta.json",
                     R"({"architecture": "monorepo", "milestones": [1], "runtime_services": {"old": {}}, "runtime_targets": [{"kind": "hardware"}]})");
  const ojson analysis = {
      {"schema_version", 1},
      {"architecture", "frontend-backend-separated"},
      {"services", ojson::array({service("frontend", "frontend", "web",
                                         {{"language", "typescript"}, {"framework", "vite"}, {"dev_command", "npm run dev"}}),
                                 service("backend", "backend", "api",
                                         {{"language", "python"}, {"framework", "fastapi"}, {"dev_command", "uvicorn main:app"}}),
                                 service("db", "database", ".")})},
      {"runtime_services", {{"frontend", {{"kind", "web"}}}, {"backend", {{"kind", "api"}}}, {"db", {{"kind", "database"}}}}},
      {"runtime_targets", ojson::array({{{"kind", "docker"}}, {{"kind", "ios"}}, {{"kind", "ios"}}})},
      {"ports", {{"declared", {{"frontend", 5173}}}, {"allocated", ojson::object()}}}};
  const ojson out = apply(analysis);

  const ojson allocated = out["analysis"]["ports"]["allocated"];
  ASSERT_EQ(allocated.size(), 3u) << allocated.dump();
  for (const char* svc : {"frontend", "backend", "database"}) {
    ASSERT_TRUE(allocated.contains(svc)) << svc;
    EXPECT_GE(allocated[svc].get<int>(), base_);
    EXPECT_LE(allocated[svc].get<int>(), base_ + kWindow - 1);
  }
  EXPECT_EQ(out["analysis"]["ports"]["declared"], (ojson{{"frontend", 5173}}));

  const ojson meta = out["project_meta"];
  EXPECT_EQ(meta["architecture"], "monorepo") << "an existing architecture survives";
  EXPECT_EQ(meta["milestones"], ojson::array({1}));
  EXPECT_EQ(meta["runtime_services"], analysis["runtime_services"]);
  EXPECT_EQ(meta["runtime_targets"], analysis["runtime_targets"]);
  EXPECT_EQ(meta["tech_stack"], (ojson{{"backend", {{"language", "python"}, {"framework", "fastapi"}}},
                                       {"frontend", {{"language", "typescript"}, {"framework", "vite"}}}}));
  EXPECT_EQ(meta["structure"], (ojson{{"frontend", "web"}, {"backend", "api"}, {"db", "."}}));

  const ojson plan = out["run_plan"];
  EXPECT_EQ(plan["status"], "ready");
  EXPECT_EQ(plan["default_entrypoint"], "web-stack");
  // Two compose folders named prod and two iOS targets keep their routes apart.
  EXPECT_EQ(route_ids(plan), (std::vector<std::string>{"web-stack", "web-stack-prod", "web-stack-prod-2", "frontend-native",
                                                       "backend-native", "ios-run", "ios-run-2"}));
  EXPECT_EQ(route(plan, "web-stack"),
            (ojson{{"id", "web-stack"},
                   {"kind", "docker"},
                   {"label", "Docker Compose 服务"},
                   {"strategy", "docker-compose"},
                   {"provider", "docker"},
                   {"root", "."},
                   {"compose_file", "docker-compose.yml"},
                   {"services", ojson::array({"frontend", "backend", "db"})},
                   {"command", "docker compose -f docker-compose.yml up --build"},
                   {"preflight", ojson::array({"docker-daemon", "compose-file", "allocated-ports"})}}));
  EXPECT_EQ(route(plan, "web-stack-prod")["label"], "deploy/prod Docker Compose");
  EXPECT_EQ(route(plan, "web-stack-prod")["root"], "deploy/prod");
  EXPECT_EQ(route(plan, "web-stack-prod-2")["command"], "docker compose -f compose.yml up --build");
  EXPECT_EQ(route(plan, "frontend-native"),
            (ojson{{"id", "frontend-native"},
                   {"kind", "frontend"},
                   {"label", "frontend 原生命令"},
                   {"strategy", "native-command"},
                   {"provider", "native"},
                   {"root", "web"},
                   {"command", "npm run dev"},
                   {"port_key", "frontend"},
                   {"preflight", ojson::array({"node", "package-install"})}}));
  EXPECT_EQ(route(plan, "backend-native")["preflight"], ojson::array({"python", "package-install"}));
  EXPECT_EQ(route(plan, "ios-run"),
            (ojson{{"id", "ios-run"},
                   {"kind", "ios"},
                   {"label", "ios 运行入口"},
                   {"strategy", "runtime-session"},
                   {"provider", "ios"},
                   {"target_policy", "simulator"},
                   {"preflight", ojson::array({"ios"})},
                   {"build_kind", "ios-xcode"},
                   {"source_root", "."}}));

  // A second confirmation keeps the ports it was given.
  ojson again = analysis;
  again["ports"]["allocated"] = allocated;
  EXPECT_EQ(apply(again)["analysis"]["ports"]["allocated"], allocated);
}

TEST_F(ImportConfirmation, EmbeddedAndAndroidTargetsAreCompleted) {
  qvtest::write_file(dir_ / "android" / "settings.gradle", "include ':app'\n");
  qvtest::write_file(dir_ / "android" / "app" / "build.gradle", "apply plugin: 'com.android.application'\n");
  const ojson esp = service("blink", "embedded", "fw", {{"framework", "esp-idf"}, {"chip", "esp32s3"}, {"chip_family", "esp32"}});
  struct Case {
    const char* name;
    ojson targets;
    ojson board_target;  // the completed "embedded-board" target
    ojson route_profile;
  };
  const std::vector<Case> cases = {
      {"no board target: one is added",
       ojson::array(),
       {{"kind", "embedded-board"}, {"machine", "esp32"}, {"source_root", "fw"}, {"build_kind", "embedded-espidf"},
        {"embedded_profile", {{"family", "esp32"}, {"chip", "esp32s3"}}}},
       {{"family", "esp32"}, {"chip", "esp32s3"}}},
      {"a profile naming its own family keeps it",
       ojson::array({{{"kind", "embedded-board"}, {"embedded_profile", {{"family", "custom"}, {"board", "devkit"}}}}, 7}),
       {{"kind", "embedded-board"}, {"embedded_profile", {{"family", "custom"}, {"chip", "esp32s3"}}}, {"machine", "esp32"},
        {"source_root", "fw"}, {"build_kind", "embedded-espidf"}},
       {{"family", "custom"}, {"chip", "esp32s3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ojson out = apply({{"services", ojson::array({esp})}, {"runtime_services", {{"blink", {{"kind", "embedded"}}}}},
                             {"runtime_targets", c.targets}});
    const ojson targets = out["project_meta"]["runtime_targets"];
    ASSERT_EQ(targets.size(), 2u) << targets.dump();
    EXPECT_EQ(targets[0], c.board_target);
    EXPECT_EQ(targets[1], (ojson{{"kind", "android"}, {"source_root", "android"}, {"build_kind", "android-gradle"}}));
    EXPECT_EQ(out["project_meta"]["runtime_services"]["android"], (ojson{{"kind", "android"}, {"root", "android"}}));
    const ojson board = route(out["run_plan"], "embedded-board-run");
    EXPECT_EQ(board["target_policy"], "physical_required");
    EXPECT_EQ(board["build_kind"], "embedded-espidf");
    EXPECT_EQ(board["source_root"], "fw");
    EXPECT_EQ(board["embedded_profile"]["family"], c.route_profile["family"]);
    EXPECT_EQ(board["embedded_profile"]["chip"], c.route_profile["chip"]);
    const ojson android = route(out["run_plan"], "android-run");
    EXPECT_EQ(android["source_root"], "android");
    EXPECT_EQ(android["build_kind"], "android-gradle");
    EXPECT_EQ(android["target_policy"], "simulator");
  }
}

TEST_F(ImportConfirmation, PortRefusalsEndItWithNothingWritten) {
  const int taken_by_other = base_ + 5;
  const int in_use = base_ + 6;
  qvtest::BoundPort holder(in_use);
  ASSERT_TRUE(holder.ok());
  get_port_manager().register_allocated_port("other-frontend", taken_by_other);
  qvtest::write_file(dir_ / ".kelvory" / "project-meta.json", R"({"architecture": "backend-only"})");
  import_analysis::save_analysis(dir_, {{"schema_version", 1}}, "draft");

  struct Case {
    const char* name;
    ojson allocated;  // requested ports; null: none (the stored allocation is reconciled)
    ojson stored;     // allocated-ports.json before, or null
    std::string error;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"out of range", {{"frontend", 39000}}, nullptr, "服务 frontend 指定的端口 39000 超出允许范围", false},
      {"as text, out of range", {{"frontend", "39000"}}, nullptr, "超出允许范围", false},
      {"named twice", {{"frontend", base_ + 1}, {"backend", base_ + 1}}, nullptr, "被多个服务重复指定", false},
      {"held by another project", {{"frontend", taken_by_other}}, nullptr, "已被其他项目分配", false},
      {"in use on the computer", {{"frontend", in_use}}, nullptr, "已被系统进程占用", false},
      {"a stored port registered to another project", nullptr, {{"frontend", taken_by_other}}, "已登记给其他项目", true},
  };
  const fs::path files[] = {import_analysis::analysis_path(dir_), project_meta_path(dir_), run_plan_path(dir_),
                            dir_ / ".kelvory" / "allocated-ports.json"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stored.is_null()) qvtest::write_file(files[3], c.stored.dump());
    std::vector<std::string> before;
    for (const auto& f : files) before.push_back(file_or_none(f));
    const ojson index_before = get_port_manager()._load();
    ojson analysis = {{"services", ojson::array({service("frontend", "frontend", "."), service("backend", "backend", ".")})},
                      {"runtime_services", {{"frontend", {{"kind", "web"}}}, {"backend", {{"kind", "api"}}}}}};
    if (!c.allocated.is_null()) analysis["ports"] = {{"allocated", c.allocated}};
    std::string error;
    bool conflict = false;
    try {
      apply(analysis);
    } catch (const ConflictError& e) {
      error = e.what();
      conflict = true;
    } catch (const InvalidInputError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(conflict, c.conflict);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(file_or_none(files[i]), before[i]) << files[i];
    EXPECT_EQ(get_port_manager()._load()["ports"].size(), index_before["ports"].size());
    fs::remove(files[3]);
  }
}

TEST_F(ImportConfirmation, RootsOutsideTheProjectAreRefusedWithNothingWritten) {
  fs::create_directories(dir_.parent_path() / "elsewhere");
  fs::create_symlink(dir_.parent_path() / "elsewhere", dir_ / "link-out");
  const std::vector<std::pair<const char*, ojson>> cases = {
      {"a service root that climbs out", {{"services", ojson::array({service("backend", "backend", "../elsewhere")})}}},
      {"an absolute service root", {{"services", ojson::array({service("backend", "backend", "/tmp")})}}},
      {"a root through a link out", {{"runtime_services", {{"backend", {{"kind", "api"}, {"root", "link-out"}}}}}}},
      {"a target source root", {{"runtime_targets", ojson::array({{{"kind", "android"}, {"source_root", "../x"}}})}}},
  };
  for (const auto& [name, analysis] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(apply(analysis), InvalidInputError);
    EXPECT_FALSE(fs::exists(run_plan_path(dir_)));
    EXPECT_FALSE(fs::exists(project_meta_path(dir_)));
  }
  const ojson out = apply({{"services", ojson::array({service("web", "frontend", "./web/")})}});
  EXPECT_EQ(out["run_plan"]["status"], "needs-configuration");
}

TEST_F(ImportConfirmation, DamagedMetadataIsSetAsideAndReplaced) {
  qvtest::write_file(project_meta_path(dir_), "{\"architecture\": ");
  const ojson out = apply({{"schema_version", 1}});
  EXPECT_EQ(load_project_meta(dir_), out["project_meta"]);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir_ / ".kelvory"))
    if (e.path().filename().string().rfind("project-meta.json.broken-", 0) == 0)
      aside = qvtest::read_file(e.path()) == "{\"architecture\": ";
  EXPECT_TRUE(aside) << "what the damaged file held is kept";
}

}  // namespace
}  // namespace quorvanel
