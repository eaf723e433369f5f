// The import runtime analysis: the rule scan over small project folders (a table: web front
// ends, Python back ends, ESP-IDF firmware, Android Gradle roots, compose files, and what the
// walk skips), the chip families, and the AI refinement through the fake agent tool as
// `claude` (its answer completed from the rule scan, a failure falling back, a stop).
#include "backend/runtime/import_analysis/import_analysis.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "backend/agents/structured_cli_call.h"
#include "backend/runtime/import_analysis/project_tree.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Files = std::map<std::string, std::string>;

void write_tree(const fs::path& dir, const Files& files) {
  for (const auto& [rel, text] : files) qvtest::write_file(dir / rel, text);
}

// What a case checks of a service: id, kind, root, language, framework and the fields given.
ojson service_view(const ojson& s, const std::vector<std::string>& extra) {
  ojson v = ojson::object();
  for (const char* key : {"id", "kind", "root", "language", "framework"}) v[key] = s.value(key, ojson());
  for (const auto& key : extra) v[key] = s.value(key, ojson());
  return v;
}

const char* kReactPackage = R"({"dependencies": {"react": "18"}, "scripts": {"dev": "vite"}})";
const char* kIdfCmake = "cmake_minimum_required(VERSION 3.16)\ninclude($ENV{IDF_PATH}/tools/cmake/project.cmake)\nproject(blink)\n";

TEST(ImportRuleScan, FindsServicesPortsAndTargets) {
  struct Case {
    const char* name;
    Files files;
    std::vector<std::string> extra;  // service fields compared beyond the five
    ojson services;
    ojson runtime_services;  // null: not compared
    ojson targets;
    std::string architecture;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, {}, ojson::array(), ojson::object(), ojson::array(), "unknown"},
      {"vite front end in typescript, port from .env",
       {{"web/package.json",
         R"({"dependencies": {"React": "18", "vite": "5"}, "devDependencies": {"typescript": "5"},
             "scripts": {"dev": "vite", "build": "vite build"}})"},
        {"web/vite.config.ts", "export default {}\n"},
        {"web/.env", "VITE_API=x\nPORT=5173\n"}},
       {"build_tool", "dev_command", "build_command", "test_command", "declared_port", "port_source"},
       ojson::array({{{"id", "frontend"}, {"kind", "frontend"}, {"root", "web"}, {"language", "typescript"},
                      {"framework", "vite"}, {"build_tool", "vite"}, {"dev_command", "npm run dev"},
                      {"build_command", "npm run build"}, {"test_command", nullptr}, {"declared_port", 5173},
                      {"port_source", "package/vite/env"}}}),
       {{"frontend", {{"kind", "web"}, {"root", "web"}}}},
       ojson::array({{{"kind", "docker"}}}),
       "frontend-only"},
      {"two react projects, a .ts file under src, a two-digit port",
       {{"package.json", kReactPackage}, {".env", "PORT=80\n"},
        {"admin/package.json", kReactPackage}, {"admin/src/deep/x.ts", "export {}\n"}},
       {"declared_port"},
       ojson::array({{{"id", "frontend"}, {"kind", "frontend"}, {"root", "."}, {"language", "javascript"},
                      {"framework", "react"}, {"declared_port", nullptr}},
                     {{"id", "frontend-2"}, {"kind", "frontend"}, {"root", "admin"}, {"language", "typescript"},
                      {"framework", "react"}, {"declared_port", nullptr}}}),
       nullptr, ojson::array({{{"kind", "docker"}}}), "frontend-only"},
      {"python back ends: pyproject before requirements, one service per folder",
       {{"api/pyproject.toml", "[project]\ndependencies = [\"FastAPI\"]\n"},
        {"api/requirements.txt", "django\n"},
        {"api/main.py", "uvicorn.run(app, port=8000)\n"},
        {"worker/requirements.txt", "flask==3\n"},
        {"node/package.json", R"({"dependencies": {"express": "4"}})"},
        {"broken/package.json", "{not json"}},
       {"dev_command", "test_command", "declared_port", "port_source"},
       ojson::array({{{"id", "node"}, {"kind", "backend"}, {"root", "broken"}, {"language", "javascript"},
                      {"framework", "node"}, {"dev_command", nullptr}, {"test_command", nullptr},
                      {"declared_port", nullptr}, {"port_source", "package/vite/env"}},
                     {{"id", "node-2"}, {"kind", "backend"}, {"root", "node"}, {"language", "javascript"},
                      {"framework", "express"}, {"dev_command", nullptr}, {"test_command", nullptr},
                      {"declared_port", nullptr}, {"port_source", "package/vite/env"}},
                     {{"id", "backend"}, {"kind", "backend"}, {"root", "api"}, {"language", "python"},
                      {"framework", "fastapi"}, {"dev_command", "python -m uvicorn main:app --reload"},
                      {"test_command", "pytest"}, {"declared_port", 8000}, {"port_source", "pyproject.toml"}},
                     {{"id", "backend-2"}, {"kind", "backend"}, {"root", "worker"}, {"language", "python"},
                      {"framework", "flask"}, {"dev_command", "python -m flask run"}, {"test_command", "pytest"},
                      {"declared_port", nullptr}, {"port_source", "requirements.txt"}}}),
       nullptr, ojson::array({{{"kind", "docker"}}}), "backend-only"},
      {"ESP-IDF firmware on esp32s3",
       {{"fw/CMakeLists.txt", kIdfCmake}, {"fw/sdkconfig.defaults", "CONFIG_IDF_TARGET=\"esp32s3\"\n"},
        {"other/sdkconfig.defaults", "CONFIG_IDF_TARGET=\"esp32c3\"\n"}, {"other/CMakeLists.txt", "project(x)\n"}},
       {"build_tool", "dev_command", "build_command", "chip", "chip_family"},
       ojson::array({{{"id", "blink"}, {"kind", "embedded"}, {"root", "fw"}, {"language", "c"},
                      {"framework", "esp-idf"}, {"build_tool", "idf.py"}, {"dev_command", "idf.py flash monitor"},
                      {"build_command", "idf.py build"}, {"chip", "esp32s3"}, {"chip_family", "esp32"}}}),
       {{"blink", {{"kind", "embedded"}, {"root", "fw"}, {"chip", "esp32s3"}, {"chip_family", "esp32"}}}},
       ojson::array({{{"kind", "embedded-board"},
                      {"machine", "esp32"},
                      {"embedded_profile", {{"family", "esp32"}, {"chip", "esp32s3"}}}},
                     {{"kind", "docker"}}}),
       "unknown"},
      {"Android Gradle root in android/, iOS, HarmonyOS, QEMU and Verilog",
       {{"android/settings.gradle", "include ':app'\n"},
        {"android/app/build.gradle", "plugins { id 'com.android.application' }\n"},
        {"App.xcodeproj/project.pbxproj", "x"}, {"oh-package.json5", "{}"},
        {"boards/virt.qemu", "x"}, {"rtl/top.sv", "module top; endmodule\n"}},
       {}, ojson::array(),
       {{"android", {{"kind", "android"}, {"root", "android"}}}},
       ojson::array({{{"kind", "android"}, {"source_root", "android"}, {"build_kind", "android-gradle"}},
                     {{"kind", "ios"}}, {{"kind", "harmony"}}, {{"kind", "embedded-qemu"}}, {{"kind", "fpga-sim"}}}),
       "unknown"},
      {"Android Gradle root found below, a Gradle file without Android is none",
       {{"tools/build.gradle", "apply plugin: 'java'\n"},
        {"mobile/client/settings.gradle.kts", "rootProject.name = \"c\"\n"},
        {"mobile/client/app/build.gradle.kts", "android {\n  namespace = \"x\"\n}\n"}},
       {}, ojson::array(),
       {{"android", {{"kind", "android"}, {"root", "mobile/client"}}}},
       ojson::array({{{"kind", "android"}, {"source_root", "mobile/client"}, {"build_kind", "android-gradle"}}}),
       "unknown"},
      {"compose services beside a react front end",
       {{"docker-compose.yml", "services:\n  web:\n    build: .\n  db:\n    image: postgres\n  cache-redis:\n"
                               "    image: redis\n  frontend:\n    build: ./ui\n"},
        {"ui/package.json", kReactPackage},
        {"deploy/compose.yaml", "services:\n  mysql:\n    image: mysql\n"}},
       {"port_source"},
       ojson::array({{{"id", "frontend"}, {"kind", "frontend"}, {"root", "ui"}, {"language", "javascript"},
                      {"framework", "react"}, {"port_source", "package/vite/env"}},
                     {{"id", "web"}, {"kind", "backend"}, {"root", "."}, {"language", "unknown"},
                      {"framework", "docker-compose"}, {"port_source", "docker-compose.yml"}},
                     {{"id", "db"}, {"kind", "database"}, {"root", "."}, {"language", "unknown"},
                      {"framework", "docker-compose"}, {"port_source", "docker-compose.yml"}},
                     {{"id", "cache-redis"}, {"kind", "redis"}, {"root", "."}, {"language", "unknown"},
                      {"framework", "docker-compose"}, {"port_source", "docker-compose.yml"}},
                     {{"id", "mysql"}, {"kind", "database"}, {"root", "deploy"}, {"language", "unknown"},
                      {"framework", "docker-compose"}, {"port_source", "deploy/compose.yaml"}}}),
       nullptr, ojson::array({{{"kind", "docker"}}}), "frontend-backend-separated"},
      {"dependency, build and tool folders and virtual environments are not the project's",
       {{"node_modules/react/package.json", kReactPackage}, {".git/x/package.json", kReactPackage},
        {"build/package.json", kReactPackage}, {"dist/package.json", kReactPackage},
        {".venv/requirements.txt", "flask\n"}, {"venv/requirements.txt", "flask\n"},
        {"pyenv/pyvenv.cfg", "home = /usr\n"}, {"pyenv/lib/requirements.txt", "flask\n"},
        {"__pycache__/requirements.txt", "flask\n"}, {".kelvory/package.json", kReactPackage},
        {"node_modules/x/top.v", "module x; endmodule\n"}},
       {}, ojson::array(), ojson::object(), ojson::array(), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    write_tree(dir.path(), c.files);
    const ojson a = import_analysis::analyze_project("p1", dir.path());
    ojson services = ojson::array();
    for (const auto& s : a["services"]) services.push_back(service_view(s, c.extra));
    EXPECT_EQ(services, c.services);
    if (!c.runtime_services.is_null()) EXPECT_EQ(a["runtime_services"], c.runtime_services);
    EXPECT_EQ(a["runtime_targets"], c.targets);
    EXPECT_EQ(a["architecture"], c.architecture);
    EXPECT_EQ(a["status"], "pending-confirmation");
    EXPECT_EQ(a["source"], "heuristic");
    EXPECT_EQ(a["project_id"], "p1");
    const bool none = c.services.empty();
    EXPECT_EQ(a["warnings"], none ? ojson::array({import_analysis::NO_SERVICE_WARNING}) : ojson::array());
    EXPECT_EQ(a["confidence"], (ojson{{"services", none ? "low" : "high"}, {"ports", "medium"}}));
    EXPECT_EQ(a["ports"]["allocated"], ojson::object());
    EXPECT_EQ(import_analysis::load_analysis(dir.path()), a) << "the file holds what was answered";
  }
}

TEST(ImportRuleScan, FollowsNoLinksAndStaysWithinItsLimits) {
  qvtest::TempDir outside;
  write_tree(outside.path(), {{"package.json", kReactPackage}, {"lib/requirements.txt", "flask\n"}});
  qvtest::TempDir dir;
  fs::create_directories(dir.path() / "app");
  fs::create_symlink(outside.path() / "package.json", dir.path() / "app" / "package.json");
  fs::create_symlink(outside.path() / "lib", dir.path() / "lib");
  fs::create_symlink(dir.path(), dir.path() / "app" / "loop");
  const ojson a = import_analysis::analyze_project("p1", dir.path());
  EXPECT_EQ(a["services"], ojson::array());

  // More entries than the walk lists: it stops; reads stop at the file and tree budgets.
  qvtest::TempDir many;
  write_tree(many.path(), {{"a/package.json", kReactPackage}, {"b/one", "1"}, {"c/two", "2"}});
  ProjectTree small(many.path(), {.max_entries = 4, .max_depth = 24, .max_file_bytes = 10, .max_total_bytes = 15});
  EXPECT_TRUE(small.truncated());
  EXPECT_EQ(small.files(), std::vector<std::string>{"a/package.json"});
  EXPECT_EQ(small.read("a/package.json").value_or("").size(), 10u);
  EXPECT_EQ(small.read("a/package.json").value_or("").size(), 5u);
  EXPECT_FALSE(small.read("a/package.json").has_value());
  ProjectTree shallow(many.path(), {.max_entries = 1000, .max_depth = 0});
  EXPECT_TRUE(shallow.files().empty());
  EXPECT_TRUE(shallow.has_dir("a"));
}

TEST(ImportRuleScan, ChipFamilies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"esp32s3", "esp32"}, {"ESP32-C3", "esp32"},   {"STM32F407", "stm32"}, {"nRF52840", "nrf52"},
      {"RP2040", "rp2040"}, {"hifive-riscv", "riscv"}, {"GD32-RISC-V", "riscv"}, {"ATmega328P", "avr"},
      {"avr128", "avr"},    {"MSP430", "ti-msp"},    {"GD32VF103", "gd32vf103"}, {"", ""}};
  for (const auto& [chip, family] : cases) EXPECT_EQ(import_analysis::chip_to_family(chip), family) << chip;
}

TEST(ImportRuleScan, SaveAndDismissKeepTheStoredAnalysis) {
  qvtest::TempDir dir;
  EXPECT_FALSE(import_analysis::load_analysis(dir.path()).has_value());
  EXPECT_EQ(import_analysis::dismiss_analysis(dir.path()), (ojson{{"schema_version", 1}, {"status", "dismissed"}}));
  const ojson draft = import_analysis::save_analysis(dir.path(), {{"schema_version", 1}, {"services", ojson::array()}}, "draft");
  EXPECT_EQ(draft["status"], "draft");
  EXPECT_EQ(import_analysis::dismiss_analysis(dir.path())["services"], ojson::array());
  EXPECT_EQ(import_analysis::load_analysis(dir.path()).value()["status"], "dismissed");

  qvtest::write_file(import_analysis::analysis_path(dir.path()), "{\"services\": [");
  EXPECT_THROW(import_analysis::load_analysis(dir.path()), std::runtime_error);
  EXPECT_THROW(import_analysis::dismiss_analysis(dir.path()), std::runtime_error);
  EXPECT_EQ(qvtest::read_file(import_analysis::analysis_path(dir.path())), "{\"services\": [") << "nothing written";
  // A save sets the damaged file aside before it writes.
  import_analysis::save_analysis(dir.path(), ojson::object(), "draft");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / ".kelvory"))
    if (e.path().filename().string().rfind("import-runtime-analysis.json.broken-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
}

class ImportAiRefinement : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "p1"}, {"type", "claude"}, {"name", "Claude"}}}), "p1");
    write_tree(dir_.path(), {{"fw/CMakeLists.txt", kIdfCmake}, {"fw/sdkconfig.defaults", "CONFIG_IDF_TARGET=\"esp32s3\"\n"}});
  }
  ojson analyse(const std::function<bool()>& stop = {}) {
    return import_analysis::analyze_project_ai("p1", dir_.path(), stop, [this](const ojson& e) { events_.push_back(e); });
  }
  qvtest::FakeAgent agent_;
  qvtest::TempDir dir_;
  std::vector<ojson> events_;
};

TEST_F(ImportAiRefinement, TheAnswerIsCompletedFromTheRuleScan) {
  const ojson answer = {{"schema_version", 1},
                        {"architecture", "嵌入式固件"},
                        {"services", ojson::array({{{"id", "blink"}, {"kind", "embedded"}, {"root", "fw"},
                                                    {"language", "c"}, {"framework", "esp-idf"}}})},
                        {"runtime_services", ojson::object()},
                        {"runtime_targets", ojson::array({{{"kind", "embedded-board"}}})},
                        {"ports", ojson::object()},
                        {"warnings", ojson::array()},
                        {"default_entrypoint", "embedded-board-run"}};
  agent_.set_scenario({{"structured_output", answer}});
  const ojson a = analyse();
  EXPECT_EQ(a["source"], "ai");
  EXPECT_EQ(a["status"], "pending-confirmation");
  EXPECT_EQ(a["project_id"], "p1");
  EXPECT_EQ(a["services"][0]["chip"], "esp32s3") << "the chip the answer dropped comes back";
  EXPECT_EQ(a["confidence"], (ojson{{"services", "high"}, {"ports", "medium"}}));
  EXPECT_EQ(a["architecture"], "嵌入式固件");
  EXPECT_EQ(a["default_entrypoint"], "embedded-board-run");
  EXPECT_EQ(import_analysis::load_analysis(dir_.path()), a);

  const ojson record = agent_.record();
  const std::string message = record["stdin"];
  EXPECT_EQ(message.rfind("请基于导入项目代码摘要修正运行时分析结果。\n\n要求：\n- 不要凭空添加不存在的服务。\n", 0), 0u);
  EXPECT_NE(message.find("=== 规则扫描结果 ===\n{\n  \"schema_version\": 1,"), std::string::npos);
  EXPECT_NE(message.find("=== 代码摘要 ===\n--- fw/sdkconfig.defaults ---\nCONFIG_IDF_TARGET=\"esp32s3\"\n\n\n--- fw/CMakeLists.txt ---\n"),
            std::string::npos);
  EXPECT_EQ(message.back(), '\n');
  EXPECT_EQ(record["json_schema"]["required"],
            ojson::array({"schema_version", "architecture", "services", "runtime_services", "runtime_targets", "ports", "warnings"}));
}

TEST_F(ImportAiRefinement, FailuresFallBackToTheRuleScanAndAStopEndsIt) {
  agent_.set_scenario({{"steps", ojson::array({{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}})},
                       {"exit_code", 1}});
  const ojson fallen = analyse();
  EXPECT_EQ(fallen["source"], "heuristic");
  EXPECT_EQ(fallen["services"][0]["id"], "blink");
  EXPECT_EQ(import_analysis::load_analysis(dir_.path()), fallen);

  // Stopped before the agent runs: the rule-scan file stays, the agent never starts.
  fs::remove(agent_.record_path());
  EXPECT_THROW(analyse([] { return true; }), StructuredCallCancelled);
  EXPECT_TRUE(agent_.record().is_null());
  EXPECT_EQ(import_analysis::load_analysis(dir_.path()).value()["source"], "heuristic");

  // Nothing to summarise: no agent run at all.
  qvtest::TempDir empty;
  EXPECT_EQ(import_analysis::analyze_project_ai("p2", empty.path(), {}, {})["source"], "heuristic");
  EXPECT_TRUE(agent_.record().is_null());
}


// Each file of the set-up, its lock and every folder on the way a link out: refused, the
// outside left as it was and never answered.
TEST(ImportAnalysisFiles, ALinkOutOfTheProjectAtAnyDepthIsRefused) {
  const ojson analysis = {{"schema_version", 1}, {"services", ojson::array()}};
  const std::function<std::string(const fs::path&)> save = [&](const fs::path& p) {
    return (void)import_analysis::save_analysis(p, analysis, "draft"), std::string();
  };
  const struct {
    const char* name;
    const char* place;
    std::function<std::string(const fs::path&)> call;
  } cases[] = {
      {"save", ".kelvory/import-runtime-analysis.json", save},
      {"load", ".kelvory/import-runtime-analysis.json",
       [](const fs::path& p) { return (void)import_analysis::load_analysis(p), std::string(); }},
      {"dismiss", ".kelvory/import-runtime-analysis.json",
       [](const fs::path& p) { return (void)import_analysis::dismiss_analysis(p), std::string(); }},
      {"lock", ".kelvory/import-runtime-analysis.json.lock", save},
      {"plan read", ".kelvory/runtime/import-run-plan.json",
       [](const fs::path& p) { return (void)load_run_plan(p), std::string(); }},
      {"plan made", ".kelvory/runtime/import-run-plan.json",
       [&](const fs::path& p) { return (void)generate_run_plan(p, analysis), std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(c.place, {.call = c.call, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace
}  // namespace quorvanel
