// The process-wide objects: start-up wires the settings into the services that read them, the
// test reset puts every one back to "not made", and each test starts in an empty HOME.
#include "backend/app/service_wiring.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/runner_history.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/project_init.h"
#include "backend/foundation/remote/cloud_http.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/memory/extraction_backends.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/user_memory_service.h"
#include "backend/orchestration/dev_hooks.h"
#include "backend/projects/plan_service.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/runtime_step_executor.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/process_object.h"
#include "tests/support/build_paths.h"
#include "tests/support/fresh_home.h"
#include "tests/support/manual_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

// Checks what start-up installs between the services: make_process_objects() fills hook objects
// through which one part reads the settings, history, memory or plans of another, and
// reset_process_state_for_tests() removes them. A test first prepares files and any replacement
// object, then runs the start-up call, then calls a hook the way its user would.
// find_process_object() only looks and returns null for what was not made, while process_object()
// and accessors such as config() make the object on first use, so the checks for absence use the
// former.
constexpr const char* kSettings = R"(provider: custom
selected_custom_id: c1
custom_providers:
- id: c1
  type: claude
  model: house-model
  input_price: 2
  output_price: 4
proxy:
  enabled: true
  http_proxy: 127.0.0.1:9
  https_proxy: ""
)";

// Has to look without making anything: a call such as config() here would create the very object
// whose absence is checked.
TEST(ProcessState, EachTestStartsInAnEmptyHomeWithNothingMade) {
  const auto& home = qvtest::home();
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(std::filesystem::path(std::getenv("HOME")), home);
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_EQ(find_process_object<Config>(), nullptr);
  EXPECT_EQ(find_process_object<ModelPricingService>(), nullptr);
  EXPECT_EQ(find_process_object<CloudHttpHooks>(), nullptr);
  EXPECT_EQ(find_process_object<PortManager>(), nullptr);
  EXPECT_EQ(find_process_object<TaskQueueManager>(), nullptr);
  EXPECT_EQ(find_process_object<TaskJobHooks>(), nullptr);
  EXPECT_EQ(app_proxy_url(), "") << "no settings source until start-up makes one";
}

TEST(ProcessState, StartUpWiresTheSettingsIntoTheServices) {
  // Written before the start-up call, so the wired services see these values when they first ask
  // for the settings.
  qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml", kSettings);
  // No network: the rate service of migration 1 answers from its defaults.
  make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  make_process_objects();

  EXPECT_EQ(app_proxy_url(), "http://127.0.0.1:9");
  auto price = model_pricing_service().get_pricing_with_source("house-model");
  EXPECT_EQ(price.source, "user");
  // The input price 2 from the settings comes back divided by a million, as 2e-6.
  EXPECT_DOUBLE_EQ(price.price.input, 2e-6);
  auto fallback = process_object<ProjectConfigHooks>().model_price("house-model");
  ASSERT_TRUE(fallback.has_value());
  // This hook gives one number for both directions: (2 + 4) / 1,000,000 = 6e-6.
  EXPECT_DOUBLE_EQ(*fallback, 6e-6);

  // Each hook reads the settings afresh.
  config().update_proxy_config(false, "", "");
  EXPECT_EQ(app_proxy_url(), "");

  // The architect has its runner, and its events reach the usage database.
  const auto& hooks = process_object<ProjectInitHooks>();
  EXPECT_TRUE(hooks.runner_factory);
  ASSERT_TRUE(hooks.usage_recorder);
  // Sends an event through the hook and reads it back over a separate connection, so the row has
  // to be in the database file by the time the recorder returns.
  hooks.usage_recorder("p1", nlohmann::ordered_json{{"type", "session_start"}, {"data", {{"session_id", "s1"}}}});
  auto db = sqlite::Connection::open(usage_db::db_path());
  auto st = db.prepare("SELECT project_id, session_id FROM usage_records WHERE event_type = 'session_start'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "p1");
  EXPECT_EQ(st.get_text(1), "s1");

  // The usage database's first connection ran every migration, the cost repairs included.
  const auto& migrations = process_object<usage_db::MigrationHooks>();
  EXPECT_TRUE(migrations.repair_per_session && migrations.repair_missing_session);
  auto ledger = db.prepare("SELECT COUNT(*) FROM _data_migrations");
  ASSERT_TRUE(ledger.step());
  // The ledger holds one row for each migration that ran, so a skipped one would leave the count
  // below the data version.
  EXPECT_EQ(ledger.get_int64(0), usage_db::DATA_VERSION);
}

TEST(ProcessState, RunnerRestartsReadTheWindowsConversationThroughTheStore) {
  EXPECT_EQ(find_process_object<RunnerHistoryHooks>(), nullptr) << "no history before start-up";
  qvtest::TempDir project;
  // Saves m1 as user, m2 as assistant and m3 as user, before start-up, so the hook has to read
  // them from the store and cannot have collected them itself.
  for (int i = 1; i <= 3; ++i)
    window_manager().conversations().save_conversation(project.path(), "product", "win_hist",
                                       {{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
  make_process_objects();
  const auto& hooks = process_object<RunnerHistoryHooks>();
  ASSERT_TRUE(hooks.load_conversations);
  // The limit of 2 keeps the newest messages but leaves them in the order they were written: m2,
  // then m3, without m1.
  nlohmann::ordered_json newest = hooks.load_conversations(project.path(), "product", "win_hist", 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["content"], "m2");
  EXPECT_EQ(newest[1]["content"], "m3");
  // Destroys the object that hooks refers to, so the reference must not be used after this line;
  // newest is a separate value.
  reset_process_state_for_tests();
  EXPECT_EQ(find_process_object<RunnerHistoryHooks>(), nullptr);
}

// The task box made at start-up writes the end of a task with a plan link onto the plan step;
// a link that reaches no plan is announced as plan_sync_failed.
TEST(ProcessState, TheTaskBoxWritesFinishedTasksBackOntoTheirPlans) {
  make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  make_process_objects();
  const auto project = qvtest::home() / "proj";
  std::filesystem::create_directories(project);
  auto plan = create_plan(project, NewPlan{.title = "P", .steps = nlohmann::ordered_json::parse(R"([{"title": "a"}])")});
  qvtest::ManualLoop loop;
  // Messages for listeners are posted to this loop and wait there until the test runs it, so the
  // test decides when they are delivered.
  task_queue().set_loop(loop.poster());
  auto listener = std::make_shared<TaskListener>(100);
  task_queue().add_listener(listener);
  // Makes a task that is linked to a plan by the three target fields. The plan has a single step,
  // which is addressed as "s1".
  auto start = [&](const std::string& project_dir, const std::string& plan_id) {
    NewTask t{.project_id = "p1", .project_name = "p1", .type = "dev_execution",
              .target = {{"plan_id", plan_id}, {"plan_step_id", "s1"}, {"project_dir", project_dir}}};
    return task_queue().create_or_get_task(t).id();
  };
  task_queue().complete_task(start(project.string(), plan["plan_id"]));
  auto step_status = [&] { return (*get_plan(project, plan["plan_id"]))["steps"][0]["status"].get<std::string>(); };
  // The plan may be written after complete_task() has returned, so the status is read afresh from
  // the plan every 10 ms, for about 5 seconds at most.
  for (int i = 0; i < 500 && step_status() != "completed"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(step_status(), "completed");

  // No plan has the id "plan-x", so this task finishes with a link that leads nowhere.
  task_queue().complete_task(start("", "plan-x"));
  for (int i = 0; i < 500 && loop.pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loop.run();
  bool announced = false;
  // Empties the listener. Other task messages are passed over, and the flag is set only if the
  // failure gives plan_not_found as its reason.
  while (auto message = listener->take())
    if ((*message)["type"] == "plan_sync_failed") announced = (*message)["data"]["reason"] == "plan_not_found";
  EXPECT_TRUE(announced);
}

TEST(ProcessState, TheRuntimeStepsRunTheStageGatesBuildAndTestChecks) {
  // The question itself makes an empty object, which is why the next line removes it again before
  // start-up installs the wired one.
  EXPECT_FALSE(process_object<RuntimeHostChecks>().build) << "not wired before start-up";
  reset_process_object<RuntimeHostChecks>();
  make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  make_process_objects();
  qvtest::TempDir project;
  // Configures a test command that writes to stderr and exits with 3, and no build command, so one
  // project covers both a skipped check and a failing one.
  qvtest::write_file(project.path() / ".kelvory" / "project-meta.json",
                     R"({"verification": {"test_command": ["sh", "-c", "echo one failing test >&2; exit 3"]}})");
  const auto& checks = process_object<RuntimeHostChecks>();
  ASSERT_TRUE(checks.build && checks.test);
  auto build = checks.build(project.path());
  // A build that is not configured does not hold the gate up: it counts as passed, and the reason
  // stands in details.skipped.
  EXPECT_EQ(build["passed"], true);
  EXPECT_EQ(build["details"]["skipped"], "未配置 build_command");  // shown as not run, never as passed
  auto test = checks.test(project.path());
  // The exit code 3 makes the check fail, and the failure has to come with at least one issue to
  // show.
  EXPECT_EQ(test["passed"], false);
  EXPECT_FALSE(test["issues"].empty());
}

// Start-up gives the development engine the memory signals of a finished task and the feature
// extraction over the real memory files, and the extractions their view of the agent layer;
// the reset takes them away again.
TEST(ProcessState, TheEngineGetsTheMemorySignalsAtStartUp) {
  EXPECT_FALSE(dev_memory_hooks().record_reuse_success) << "no signals before start-up";
  make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  make_process_objects();
  // A copy, so the three functions are at hand whatever happens to the shared hooks; the pointer
  // to the extraction hooks below is valid only until the reset.
  const DevMemoryHooks hooks = dev_memory_hooks();
  ASSERT_TRUE(hooks.extract_and_store_with_meta && hooks.record_reuse_success && hooks.record_reuse_failure);
  const auto* extraction = find_process_object<memory_extraction::MemoryExtractionHooks>();
  ASSERT_TRUE(extraction && extraction->provider_type && extraction->run_runner);

  qvtest::TempDir project;
  user_memory_service::update_user_memory_settings(project.path(),
                                                   nlohmann::ordered_json{{"auto_pattern_memory_enabled", true}});
  // One pattern whose last use is feature 4, the id of the task below. This match is what lets the
  // success be credited to an entry.
  qvtest::write_file(memory_files::patterns_file(project.path()).display(),
                     "# Project Patterns\n\n## [工程约定] 甲\n<!-- source:user-explicit | created:" +
                         memory_entry::today() + " | hit_count:1 | last_used_feature:4 -->\n正文\n");
  const nlohmann::ordered_json task = {{"id", 4}, {"description", "d"}};
  EXPECT_EQ(hooks.extract_and_store_with_meta(project.path(), task, "", nlohmann::ordered_json::array(), std::nullopt)
                .value("analysis", nlohmann::ordered_json::object())
                .value("reason", ""),
            "feature_not_completed")
      << "the real extraction: an unaccepted task teaches nothing";
  // The file has a single entry, last used by feature 4, and the task has id 4, so one entry is
  // credited.
  EXPECT_EQ(hooks.record_reuse_success(project.path(), task), 1);
  // The error text and the retry count 3 are looked for in the events file below, which shows that
  // the arguments arrive there unchanged.
  hooks.record_reuse_failure(project.path(), task, {"构建失败"}, 3);
  const std::string events = qvtest::read_file(memory_files::usage_events_file(project.path()).display());
  EXPECT_NE(events.find("\"feature_success\""), std::string::npos);
  EXPECT_NE(events.find("\"retry_count\":3"), std::string::npos);
  EXPECT_NE(events.find("构建失败"), std::string::npos);

  reset_process_state_for_tests();
  EXPECT_FALSE(dev_memory_hooks().record_reuse_success);
  EXPECT_EQ(find_process_object<memory_extraction::MemoryExtractionHooks>(), nullptr);
}

// The capture tool is listed with the agent children while it runs (a backend killed outright
// leaves it to the watcher), and no more once it has stopped.
TEST(ProcessState, TheCaptureToolIsListedWithTheAgentChildrenWhileItRuns) {
  make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  make_process_objects();
  // Puts the fake capture tool in front of the rest of PATH, so no installed one is started.
  qvtest::EnvGuard path("PATH", (qvtest::binary_dir() / "tests" / "fixtures" / "fake_tap" / "bin").string() + ":" +
                                    std::getenv("PATH"));
  const int proxy = qvtest::free_port(), viewer = qvtest::free_port();
  const int pid = tap_service().start_blocking(proxy, viewer).pid;
  // Reads the registry file afresh on each call. Parsing without exceptions turns broken content
  // into a value that is not an object, which gives an empty list just like a registry without
  // processes.
  auto listed = [] {
    auto doc = nlohmann::json::parse(qvtest::read_file(cli_pid_registry::agent_registry_path()), nullptr, false);
    std::vector<std::pair<int, std::string>> out;
    if (doc.is_object())
      for (const auto& e : doc.value("processes", nlohmann::json::array()))
        out.emplace_back(e.value("pid", 0), e.value("tool", ""));
    return out;
  };
  // Compares the whole list, so a second entry or another tool name fails as well as a missing
  // one.
  EXPECT_EQ(listed(), (std::vector<std::pair<int, std::string>>{{pid, "claude-tap"}}));
  tap_service().stop_blocking();
  EXPECT_TRUE(listed().empty());
}

// Covers objects made in different ways: the settings before start-up, the hooks by start-up, and
// the port and window managers on first use after it. The reset has to remove them all.
TEST(ProcessState, ResetPutsEveryObjectBackToNotMade) {
  qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml", kSettings);
  config();
  make_process_objects();
  get_port_manager();
  window_manager();
  // Shows that there is something to remove; without these two checks the test would also pass if
  // nothing had been made.
  ASSERT_NE(find_process_object<Config>(), nullptr);
  ASSERT_EQ(app_proxy_url(), "http://127.0.0.1:9");

  reset_process_state_for_tests();
  EXPECT_EQ(find_process_object<Config>(), nullptr);
  EXPECT_EQ(find_process_object<ModelPricingService>(), nullptr);
  EXPECT_EQ(find_process_object<CloudHttpHooks>(), nullptr);
  EXPECT_EQ(find_process_object<ProjectConfigHooks>(), nullptr);
  EXPECT_EQ(find_process_object<ProjectInitHooks>(), nullptr);
  EXPECT_EQ(find_process_object<PortManager>(), nullptr);
  EXPECT_EQ(find_process_object<WindowManager>(), nullptr);
  // With the hooks gone the proxy address is empty again, although the settings file still has the
  // proxy enabled.
  EXPECT_EQ(app_proxy_url(), "");
  // The reset clears objects, not files: config() makes a new object here, which finds the one
  // provider, c1, in the file still lying in HOME.
  EXPECT_EQ(config().custom_providers().size(), 1u) << "the settings are read again on next use";
}

}  // namespace
}  // namespace quorvanel
