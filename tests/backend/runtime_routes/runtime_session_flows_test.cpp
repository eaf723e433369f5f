// The device-session flows of the runtime socket over a real WebSocket on 127.0.0.1, and the
// runtime session build-and-run route: the embedded GCC pipeline builds with the fake cross
// compiler, a fake board provider whose sessions flash, monitor and report other events (from
// a worker thread) and come up running, failing or slowly. Build and run with its messages,
// operation and task-box entry; start and stop inline; artifact runs (no artifact, a failing
// and a slow session); the build-only flow with the mirror strategy; cancelling a build in
// three ways, each ending the build tool's child; the REST build-and-run and its refusals;
// the build defaults and the Android source root.
#include "backend/runtime_routes/runtime_session_flows.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>

#include "backend/agents/cli_task_manager.h"
#include "backend/http/app.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/runtime_operation_routes.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "backend/runtime_routes/runtime_session_routes.h"
#include "backend/runtime_routes/runtime_ws_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/foundation/ports/port_fixture.h"
#include "tests/backend/runtime/build_fakes.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/backend/runtime_routes/runtime_server_util.h"
#include "tests/backend/runtime_routes/runtime_ws_messages.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/server_loop.h"
#include "tests/support/shipped_app.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The `-o` path is relative, and the tests expect the artifact back as the project folder joined
// with `build/firmware.elf`. The folder is made first because a compiler's `-o` does not create
// missing folders.
constexpr const char* kCompile = "echo compiling main.c; mkdir -p build; arm-none-eabi-gcc -o build/firmware.elf main.c";
// The build tool's shell becomes the sleeping child; its pid is left for the test.
// The pid file appears whole (written aside, then renamed), so a reader never sees it empty.
constexpr const char* kHang = "echo $$ > child.pid.part && mv child.pid.part child.pid; exec sleep 60";

// A pipeline that records what it was asked and answers what its configuration says.
class RecordingPipeline : public BuildPipeline {
 public:
  // Guards `configs()`. The recording is done inside a build job while the test body reads from
  // its own thread, so both sides take this lock.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  // Shared by all instances, since the pipeline that runs need not be the object the test can
  // reach. The list only grows, and over several tests, so readers take `back()` for the newest
  // build. What is returned is a reference: hold `mu()` for as long as it is used.
  static std::vector<nlohmann::json>& configs() {
    static std::vector<nlohmann::json> c;
    return c;
  }
  // Must be the same text as the name given to `register_pipeline` in `SetUp` and the `build_kind`
  // the frames ask for.
  std::string kind() const override { return "test-recording"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<RecordingPipeline>(); }

 protected:
  // Succeeds without running a tool, and sets an artifact path when the configuration has an
  // `artifact` text. With `{"artifact": "/opt/fw.bin"}` the result carries that path; with `{}` it
  // is a success without a path, which lets the tests reach the callers' "构建成功但未产出 artifact_path"
  // answer.
  BuildResult run_build(const BuildSpec& spec) override {
    {
      // The inner braces end the lock before `progress` and `finish` run, so whatever those calls
      // reach does not run under the test's mutex.
      std::lock_guard lock(mu());
      configs().push_back(spec.config);
    }
    progress("done", 100, "recorded");
    BuildResult r = finish(BuildStatus::success, std::nullopt);
    if (auto artifact = config_text(spec.config, "artifact")) r.artifact_path = *artifact;
    return r;
  }
};

// Fixture for the socket and REST flows: one project `p1`, one fake board `b1` and one server per
// test. The registries, the scripted provider and the project are set up before the server starts,
// and tests change the provider's script before they send the frame that creates a session.
class SessionFlowsTest : public qvtest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    reset_session_registry();
    RuntimeFlowOptions options;
    // How long a job waits for its session to come up. The artifact-run cases depend on this
    // number: a start delay of 0 ms fits inside it and ends in `session_started`, while 4000 ms
    // outlasts it and ends in `session_starting`.
    options.session_start_wait = 1500ms;
    make_process_object<RuntimeFlowSettings>(options);
    register_pipeline("test-recording", [] { return std::make_unique<RecordingPipeline>(); }, true);
    register_runtime_build_cancel_hook();
    provider_ = std::make_shared<qvtest::FakeRuntimeProvider>("embedded-board");
    provider_->targets = {qvtest::fake_target("b1", "embedded-board", "usb")};
    provider_->script.live_state = true;
    provider_->script.events_from_thread = true;
    // The order of these events is checked by the build-and-run test. The blank flash line tells
    // the two outputs apart, as it is sent on the socket but left out of the entry's logs. The
    // last event names its own target, `b1-sim`, to show that it is kept over the session's `b1`.
    provider_->script.events = {{{"type", "flash_log"}, {"line", "Writing at 0x00010000... (100 %)"}, {"stream", "stdout"}},
                                {{"type", "flash_log"}, {"line", "   "}, {"stream", "stdout"}},
                                {{"type", "serial_log"}, {"line", "I (312) app: booted"}, {"stream", "serial"}},
                                {{"type", "sim_state"}, {"target_id", "b1-sim"}, {"phase", "ready"}}};
    runtime_provider_registry().register_provider("embedded-board", provider_, true);
    tools_.write("main.c", "int main(void) { return 0; }\n");
    // Ties `p1` to the folder of the fake tools, so build output, markers and pid files land where
    // the tests look. The name `blink` comes back as the entry's `project_name`.
    write_registry({{"p1", {{"name", "blink"}, {"path", tools_.project().string()}}}});
    // Started last, so that a request finds the settings, pipeline, provider and project already
    // in place.
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  // Gives a job of `p1` that is still running up to 300 × 20 ms = 6 s to end before the sessions
  // are deleted and the server is destroyed.
  void TearDown() override { qvtest::end_runtime_server(server_, "p1"); }

  // A null `body` sends an empty request body, whereas an empty object is sent as `{}`. The JSON
  // content type goes along in both cases.
  qvtest::HttpResponse call(const std::string& method, const std::string& target, const ojson& body = nullptr) {
    return qvtest::http_request(server_->port(), method, target, {{"content-type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  }
  // A failed connection is recorded as a test failure but the client is still returned, because
  // `ASSERT_TRUE` cannot be used in a function that returns a value.
  std::unique_ptr<qvtest::WsClient> connect() {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/runtime/p1");
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  static void send(qvtest::WsClient& ws, const ojson& frame) { ws.send_text(frame.dump()); }
  // Callers read the awaited message as `back()` and find what came before it in order of arrival,
  // so one wait serves both the final answer and the checks on the sequence.
  static std::vector<ojson> until(qvtest::WsClient& ws, const std::string& last, std::chrono::milliseconds limit = 30s) {
    return qvtest::ws_messages_until(ws, last, limit);
  }
  static std::vector<std::string> types(const std::vector<ojson>& messages) { return qvtest::ws_message_types(messages); }
  // Returns a pointer into `messages`, or null when the type did not come. The vector must outlive
  // the pointer, so keep the result of `until` in a variable and do not pass it in directly.
  static const ojson* first(const std::vector<ojson>& messages, const std::string& type) {
    for (const auto& m : messages)
      if (m["type"] == type) return &m["data"];
    return nullptr;
  }
  // The target id has to be that of the fake target from `SetUp`; an unknown one such as `zz` is
  // refused with a 404.
  ojson frame(const std::string& action, const ojson& build_config, const std::string& build_kind = "embedded-gcc") {
    return {{"action", action},
            {"provider_kind", "embedded-board"},
            {"target_id", "b1"},
            {"build_kind", build_kind},
            {"build_config", build_config}};
  }
  // Finds the task-box entry by the operation id in its metadata; entries without one compare as
  // an empty text. The result is a copy taken at the time of the call, so a test that waits for a
  // status to change has to call again.
  static std::optional<ojson> entry_of(const std::string& operation_id) {
    for (const auto& t : task_queue().get_all_tasks())
      if (t["metadata"].value("operation_id", "") == operation_id) return t;
    return std::nullopt;
  }
  // Dereferences the lookup directly, so the id must be one the server has already announced in a
  // message.
  static std::string operation_status(const std::string& id) { return runtime_operations().get(id)->status; }

  // Lists the one compiler present at the start. The REST test later removes it to reach the
  // "tools missing" answer, and the Vivado test adds its own tool.
  qvtest::FakeBuildTools tools_{{"arm-none-eabi-gcc"}};
  std::shared_ptr<qvtest::FakeRuntimeProvider> provider_;
  // Held by pointer because it must be built at the end of `SetUp` and destroyed within
  // `TearDown`, before the registries are emptied.
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// Follows one run through all the places that record it: the socket messages, the spec the
// provider received, the operation, the task-box entry and the project's job slot. The session is
// then stopped over the same socket.
TEST_F(SessionFlowsTest, BuildAndRunBuildsFlashesStartsAndRecordsItsEntry) {
  auto ws = connect();
  send(*ws, frame("build_and_run_session", {{"build_cmd", kCompile}}));
  auto messages = until(*ws, "session_started");
  const auto kinds = types(messages);
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ(kinds[0], "session_build_queued");
  EXPECT_EQ(kinds[1], "session_build_started");
  // Gives the index of a type's first message, or `kinds.size()` when it never came. A missing
  // type therefore fails the comparison in which it stands on the left, since no index is larger.
  auto at = [&](const std::string& type) { return std::find(kinds.begin(), kinds.end(), type) - kinds.begin(); };
  EXPECT_LT(at("session_build_progress"), at("session_flash_log"));
  EXPECT_LT(at("session_flash_log"), at("session_serial_log"));
  EXPECT_LT(at("session_serial_log"), at("session_runtime_event"));
  // The completed message comes after the session's own events, although the build is over before
  // the session exists: the provider's spec already holds the artifact path.
  EXPECT_LT(at("session_runtime_event"), at("session_build_completed"));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session_flash_log"), 2);  // the blank line too

  const std::string op = messages[0]["data"]["operation_id"];
  // `ordered_json` keeps its members in a sequence, so `==` also compares their order. These
  // objects must list their keys as the server sends them; the flash message below has
  // `provider_kind` first, for example.
  const ojson ids = {{"operation_id", op}, {"provider_kind", "embedded-board"}, {"target_id", "b1"}, {"build_kind", "embedded-gcc"}};
  EXPECT_EQ(messages[0]["data"], ids);
  EXPECT_EQ(messages[1]["data"], ids);
  const ojson& progress = *first(messages, "session_build_progress");
  EXPECT_EQ(progress["kind"], "build_progress");
  EXPECT_EQ(progress["stage"], "compile");
  EXPECT_EQ(progress["progress_pct"], 10);
  EXPECT_EQ(*first(messages, "session_flash_log"),
            (ojson{{"provider_kind", "embedded-board"}, {"operation_id", op}, {"target_id", "b1"}, {"build_kind", "embedded-gcc"},
                   {"line", "Writing at 0x00010000... (100 %)"}, {"stream", "stdout"}}));
  const ojson& other = *first(messages, "session_runtime_event");
  // The event's own `target_id` wins over the `b1` of the run.
  EXPECT_EQ(other["target_id"], "b1-sim");
  EXPECT_EQ(other["phase"], "ready");
  EXPECT_EQ(other["type"], "sim_state");

  const fs::path elf = tools_.project() / "build" / "firmware.elf";
  const ojson& completed = *first(messages, "session_build_completed");
  EXPECT_EQ(completed["artifact_path"], elf.string());
  // Converted to plain `json`, which sorts its keys, so that the order of the metadata's members
  // does not matter in this check.
  EXPECT_EQ(nlohmann::json(completed["artifact_metadata"]), (nlohmann::json{{"toolchain", "arm-none-eabi-gcc"}, {"format", "elf"}}));
  EXPECT_EQ(completed["project_path"], tools_.project().string());
  const ojson& started = messages.back()["data"];
  EXPECT_EQ(started["operation_label"], "构建烧录");
  EXPECT_EQ(started["message"], "构建烧录完成");
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["artifact_path"], elf.string());
  const std::string session_id = started["session_id"];

  // The session got the artifact and the build's metadata.
  ASSERT_EQ(provider_->specs.size(), 1u);
  EXPECT_EQ(provider_->specs[0].artifact_path, elf.string());
  EXPECT_EQ(provider_->specs[0].build_config["build_metadata"]["toolchain"], "arm-none-eabi-gcc");
  EXPECT_EQ(provider_->specs[0].build_config["project_id"], "p1");

  // The operation is over once the session runs. The session lives on without it and is ended
  // separately below.
  EXPECT_EQ(operation_status(op), "completed");
  EXPECT_EQ(runtime_operations().get(op)->message, "构建烧录完成");
  auto entry = entry_of(op);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["type"], "runtime_build");
  EXPECT_EQ((*entry)["title"], "构建烧录: embedded-board");
  EXPECT_EQ((*entry)["project_name"], "blink");
  EXPECT_EQ((*entry)["status"], "success");
  EXPECT_EQ((*entry)["message"], "构建烧录完成");
  EXPECT_EQ((*entry)["target"], (ojson{{"route", "/project/p1"}, {"tab", "runtime"}}));
  EXPECT_EQ((*entry)["metadata"]["build_kind"], "embedded-gcc");
  ASSERT_EQ((*entry)["steps"].size(), 2u);
  EXPECT_EQ((*entry)["steps"][0]["status"], "success");
  // Success does not lift a step's progress to 1: the build step is successful and still stands at
  // 0.9.
  EXPECT_DOUBLE_EQ((*entry)["steps"][0]["progress"].get<double>(), 0.9);
  EXPECT_EQ((*entry)["steps"][1]["status"], "success");
  EXPECT_EQ((*entry)["steps"][1]["message"], "session 已启动");
  bool flash_logged = false, build_logged = false;
  for (const auto& line : (*entry)["logs"]) {
    // The message is compared first, so `source` is looked up only in the data of the flash line.
    if (line["message"] == "Writing at 0x00010000... (100 %)" && line["data"]["source"] == "flash") flash_logged = true;
    // `value` throws on anything but an object, and a log line need not carry one, hence the
    // `is_object` test in front.
    if (line["data"].is_object() && line["data"].value("stage", "") == "compile") build_logged = true;
    // The blank flash line was counted among the socket messages above, but it must not reach the
    // entry's logs.
    EXPECT_NE(line["message"], "   ");
  }
  EXPECT_TRUE(flash_logged);
  EXPECT_TRUE(build_logged);
  // The slot's task information can still be read after the run has ended with `session_started`.
  EXPECT_EQ(cli_task_manager().get_task_info("p1", RUNTIME_TASK_TYPE).extra["runtime_action"], "session_build_and_run");

  // The session outlives the job; stop_session stops it, a second stop is refused.
  send(*ws, {{"action", "stop_session"}, {"session_id", session_id}});
  auto stopped = until(*ws, "session_stopped");
  EXPECT_EQ(stopped.back()["data"], (ojson{{"session_id", session_id}, {"state", "stopped"}}));
  // The stopped session is gone from the registry by the time the answer arrives, which is why the
  // second stop gets a 404.
  EXPECT_FALSE(get_session_registry().get(session_id));
  send(*ws, {{"action", "stop_session"}, {"session_id", session_id}});
  auto again = until(*ws, "session_error");
  EXPECT_EQ(again.back()["data"], (ojson{{"error", "404: Session 不存在"}, {"session_id", session_id}}));
}

// The answer comes while the session is still `starting`; the flow does not wait for it to run.
// The unknown target `zz` gives an error that holds nothing but its text, with the status in
// front.
TEST_F(SessionFlowsTest, StartSessionAnswersStartingOrTheRefusal) {
  auto ws = connect();
  send(*ws, {{"action", "start_session"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"}});
  auto started = until(*ws, "session_starting");
  EXPECT_EQ(started.back()["data"]["state"], "starting");
  EXPECT_EQ(started.back()["data"]["project_id"], "p1");
  send(*ws, {{"action", "start_session"}, {"provider_kind", "embedded-board"}, {"target_id", "zz"}});
  auto refused = until(*ws, "session_error");
  EXPECT_EQ(refused.back()["data"], (ojson{{"error", "404: Target 'zz' 不存在"}}));
}

TEST_F(SessionFlowsTest, ArtifactRunsEndByTheSessionsState) {
  auto ws = connect();
  // Without an artifact: refused before any operation or entry exists.
  send(*ws, {{"action", "run_session_artifact"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"},
             {"build_config", {{"build_kind", "embedded-espidf"}}}});
  auto refused = until(*ws, "session_error");
  // This frame has its `build_kind` inside `build_config` and not at the top level, and the
  // refusal reports it all the same. The runs below send it at the top level.
  EXPECT_EQ(refused.back()["data"], (ojson{{"provider_kind", "embedded-board"}, {"target_id", "b1"},
                                           {"build_kind", "embedded-espidf"}, {"error", "未提供构建产物路径"}}));
  // An empty list here and an empty task box show that the path is checked before anything is
  // created.
  EXPECT_TRUE(runtime_operations().get_project_active("p1").empty());
  EXPECT_TRUE(task_queue().get_all_tasks().empty());

  // One row per outcome. A healthy session with no delay completes the operation. An unhealthy one
  // fails it, with "app exited" as the operation's message while the socket says "烧录失败". With a
  // delay of 4000 ms against the 1500 ms wait, the job ends but the operation and the entry stay
  // `running`; that row comes twice, once for each way to cancel.
  struct Case {
    bool healthy;
    std::chrono::milliseconds delay;
    std::string last, message, op_status, op_message, entry_status;
    std::string cancel_way;  // for a run the job left open: through its entry or its operation
  } cases[] = {
      {true, 0ms, "session_started", "烧录完成", "completed", "烧录完成", "success", ""},
      {false, 0ms, "session_error", "烧录失败", "failed", "app exited", "failed", ""},
      {true, 4000ms, "session_starting", "烧录已开始，session 启动中", "running", "session 启动中", "running", "entry"},
      {true, 4000ms, "session_starting", "烧录已开始，session 启动中", "running", "session 启动中", "running", "operation"},
  };
  for (const Case& c : cases) {
    // The provider is shared by all rows, so its health and delay are set before the frame that
    // makes it create a session.
    provider_->healthy = c.healthy;
    provider_->script.start_delay = c.delay;
    send(*ws, {{"action", "run_session_artifact"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"},
               {"artifact_path", (tools_.project() / "fw.bin").string()}, {"build_kind", "embedded-espidf"}});
    auto messages = until(*ws, c.last);
    ASSERT_FALSE(messages.empty()) << c.last;
    const ojson& queued = messages.front()["data"];
    EXPECT_EQ(queued["message"], "烧录任务已入队");
    const std::string op = queued["operation_id"];
    const ojson& end = messages.back()["data"];
    EXPECT_EQ(end["message"], c.message);
    EXPECT_EQ(end["operation_label"], "烧录");
    // Flash and serial lines come; other session events are not sent in an artifact run.
    const auto kinds = types(messages);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "session_flash_log"), kinds.end()) << c.last;
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "session_runtime_event"), kinds.end()) << c.last;
    EXPECT_EQ(operation_status(op), c.op_status) << c.last;
    // The operation has a message of its own, which can differ from the one on the socket: for the
    // slow start it is "session 启动中" against "烧录已开始，session 启动中".
    EXPECT_EQ(runtime_operations().get(op)->message, c.op_message) << c.last;
    auto entry = entry_of(op);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["status"], c.entry_status) << c.last;
    EXPECT_EQ((*entry)["metadata"]["artifact_path"], (tools_.project() / "fw.bin").string());
    if (c.cancel_way == "entry") {
      // Left open by the job, the run is still cancelled through its entry.
      auto r = call("POST", "/api/tasks/" + (*entry)["id"].get<std::string>() + "/cancel");
      EXPECT_EQ(ojson::parse(r.body)["ok"], true) << r.body;
      EXPECT_EQ(operation_status(op), "cancelled");
    } else if (c.cancel_way == "operation") {
      // ... or through its operation, which then says it is over.
      auto r = call("POST", "/api/runtime/operations/" + op + "/cancel");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(ojson::parse(r.body)["status"], "cancelled") << r.body;
      EXPECT_EQ(operation_status(op), "cancelled");
    }
    // The slot is free again for the next run, once the session is gone.
    for (int i = 0; i < 300 && cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE); ++i) std::this_thread::sleep_for(10ms);
    call("DELETE", "/api/runtime/sessions/" + end["session_id"].get<std::string>());
  }
}

TEST_F(SessionFlowsTest, BuildOnlyAnswersTheArtifactAndTheMirrorStrategyIsOffOrAuto) {
  auto ws = connect();
  // `off` is the one value here that is passed on as it stands. The unknown `fastest` becomes
  // `auto`, and so does a missing field.
  struct Case {
    ojson strategy;
    std::string seen;
  } cases[] = {{"off", "off"}, {"auto", "auto"}, {"fastest", "auto"}, {nullptr, "auto"}};
  for (const Case& c : cases) {
    ojson f = frame("build_session_artifact", {{"artifact", "/opt/fw.bin"}}, "test-recording");
    // A null strategy stands for a frame without the field; no JSON null is sent.
    if (!c.strategy.is_null()) f["runtime_mirror_strategy"] = c.strategy;
    send(*ws, f);
    auto messages = until(*ws, "session_build_completed");
    EXPECT_EQ(types(messages).front(), "session_build_queued");
    const ojson& done = messages.back()["data"];
    EXPECT_EQ(done["message"], "构建完成");
    EXPECT_EQ(done["artifact_path"], "/opt/fw.bin");
    // The recording pipeline sets no metadata, and the answer then holds an empty object, not
    // null.
    EXPECT_EQ(done["artifact_metadata"], ojson::object());
    // Held to the end of this round, while the newest configuration is read, and released before
    // the next frame starts a build that needs it.
    std::lock_guard lock(RecordingPipeline::mu());
    EXPECT_EQ(RecordingPipeline::configs().back()["runtime_mirror_strategy"], c.seen) << c.strategy.dump();
  }
  EXPECT_TRUE(task_queue().get_all_tasks().empty());  // a build only has no entry

  // A build without an artifact fails with the refusal's detail.
  send(*ws, frame("build_session_artifact", ojson::object(), "test-recording"));
  // The pipeline itself reports success here. The missing path alone turns the build into a
  // failure.
  auto failed = until(*ws, "session_error");
  EXPECT_EQ(failed.back()["data"]["error"], "构建成功但未产出 artifact_path");
  // This failure comes after the operation was created, so its message carries an `operation_id`
  // and the operation ends `failed`.
  EXPECT_EQ(operation_status(failed.back()["data"]["operation_id"]), "failed");
}

// The frame names no `build_kind`, and `_build_session_defaults` has an empty object for
// `harmony`, so there is no pipeline to choose. The refusal comes before an operation or an entry
// is made.
TEST_F(SessionFlowsTest, AKindWithoutBuildDefaultsCreatesNoOperation) {
  auto ws = connect();
  send(*ws, {{"action", "build_and_run_session"}, {"provider_kind", "harmony"}, {"target_id", "h1"}});
  auto refused = until(*ws, "session_error");
  EXPECT_EQ(refused.back()["data"]["error"], "harmony 暂无可用构建管线，请先导入/补齐运行时配置");
  EXPECT_TRUE(runtime_operations().get_project_active("p1").empty());
  EXPECT_TRUE(task_queue().get_all_tasks().empty());
}

// Signal 0 delivers nothing and only asks whether the pid exists; `ESRCH` is the answer for one
// that does not. An ended child that its parent has not yet waited for still exists, so true also
// means it was reaped. Gives up after 500 × 20 ms = 10 s.
bool process_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A cancel through the operation route, the task box or the slot ends the build tool's
// child; the job answers operation_cancelled and the operation and the entry end cancelled.
TEST_F(SessionFlowsTest, CancellingABuildAndRunEndsTheBuildToolsChild) {
  const std::string ways[] = {"operation", "task", "slot"};
  for (const std::string& way : ways) {
    // The file left by the previous way would satisfy the wait below at once and hand over the pid
    // of a process that has already ended.
    fs::remove(tools_.project() / "child.pid");
    // A new connection for each way, so that messages of the previous run cannot be taken for
    // answers to this one.
    auto ws = connect();
    send(*ws, frame("build_and_run_session", {{"build_cmd", kHang}}));
    auto queued = until(*ws, "session_build_started");
    ASSERT_FALSE(queued.empty());
    const std::string op = queued.front()["data"]["operation_id"];
    ASSERT_TRUE(qvtest::wait_until([&] { return fs::exists(tools_.project() / "child.pid"); }, 10s)) << way;
    const int pid = std::stoi(qvtest::read_file(tools_.project() / "child.pid"));
    // Shows that the child is alive before the cancel. Without this, `process_gone` could succeed
    // for a process that had ended by itself.
    ASSERT_EQ(::kill(pid, 0), 0) << way;
    if (way == "operation") {
      auto r = call("POST", "/api/runtime/operations/" + op + "/cancel");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(ojson::parse(r.body)["cancelled"], true);
    } else if (way == "task") {
      // The task route takes the entry's id, not the operation's, so the entry is looked up first.
      auto r = call("POST", "/api/tasks/" + (*entry_of(op))["id"].get<std::string>() + "/cancel");
      EXPECT_EQ(ojson::parse(r.body)["ok"], true) << r.body;
    } else {
      // This frame names no operation; the cancel applies to whatever job holds the project's
      // slot.
      send(*ws, {{"action", "cancel"}});
    }
    auto messages = until(*ws, "operation_cancelled");
    ASSERT_FALSE(messages.empty()) << way;
    EXPECT_EQ(messages.back()["data"]["message"], "构建烧录已取消") << way;
    EXPECT_TRUE(process_gone(pid)) << way;
    EXPECT_EQ(operation_status(op), "cancelled") << way;
    EXPECT_EQ((*entry_of(op))["status"], "cancelled") << way;
    EXPECT_TRUE(provider_->specs.empty()) << way;  // no session was made
    // The next way builds for the same project, so it has to wait until this job has left the
    // slot, for up to 300 × 10 ms = 3 s.
    for (int i = 0; i < 300 && cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE); ++i) std::this_thread::sleep_for(10ms);
  }
}

// A Vivado build cancelled through its operation: the build's last report is the cancellation
// at the step vivado stood at, and the job ends cancelled with the running vivado ended.
TEST_F(SessionFlowsTest, ACancelledVivadoBuildReportsTheStepItStoodAt) {
  tools_.add("vivado");
  // Prints the headings of two steps and writes its pid after them, so the pid file also shows
  // that the second step was announced. The file goes next to the script, found through `$0`,
  // whatever the working folder is. The background `sleep` with `wait` keeps the shell itself
  // alive under the recorded pid.
  qvtest::write_script(tools_.bin() / "vivado",
                       "echo 'Starting synth_design'\necho 'Starting opt_design Task'\n"
                       "echo $$ > \"$(dirname \"$0\")/vivado.pid\"\nsleep 1000 &\nwait\n");
  tools_.write("top.v", "module top(); endmodule\n");
  tools_.write("pins.xdc", "set_property PACKAGE_PIN W5 [get_ports clk]\n");
  auto ws = connect();
  send(*ws, frame("build_session_artifact",
                  {{"top_module", "top"}, {"part", "xc7a35tcpg236-1"}, {"sources", {"top.v"}}, {"xdc", "pins.xdc"}},
                  "fpga-vivado"));
  auto started = until(*ws, "session_build_started");
  ASSERT_FALSE(started.empty());
  const std::string op = started.back()["data"]["operation_id"];
  // From here on the script stands at its `opt_design` step and stays there until it is ended.
  ASSERT_TRUE(qvtest::wait_until([&] { return fs::exists(tools_.bin() / "vivado.pid"); }, 10s));
  const int pid = std::stoi(qvtest::read_file(tools_.bin() / "vivado.pid"));
  auto r = call("POST", "/api/runtime/operations/" + op + "/cancel");
  EXPECT_EQ(r.status, 200) << r.body;
  auto messages = until(*ws, "operation_cancelled");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["data"]["message"], "构建已取消");
  // Overwritten for each matching message, so it ends at the latest report. The test on `kind`
  // passes over progress messages that are not build progress.
  const ojson* last = nullptr;
  for (const auto& m : messages)
    if (m["type"] == "session_build_progress" && m["data"]["kind"] == "build_progress") last = &m["data"];
  ASSERT_TRUE(last) << ojson(messages).dump();
  // Taken from the second heading, "Starting opt_design Task"; the earlier `synth_design` must no
  // longer be the current step.
  EXPECT_EQ((*last)["stage"], "opt");
  EXPECT_EQ((*last)["message"], "构建已取消");
  // The key is present with a null value: the cancellation reports no percentage instead of
  // repeating an earlier one.
  EXPECT_EQ((*last)["progress_pct"], nullptr);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(operation_status(op), "cancelled");
}

// A cancel that meets the session's start cancels the start (a minute long here, longer than
// the test waits) and stops the session: no session stays registered, and the run ends
// cancelled.
TEST_F(SessionFlowsTest, CancellingAnArtifactRunDuringTheStartStopsTheSession) {
  // Twice the 30 s limit of `until`, so the cancellation cannot be answered by merely waiting for
  // the start to finish.
  provider_->script.start_delay = 60s;
  auto ws = connect();
  send(*ws, {{"action", "run_session_artifact"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"},
             {"artifact_path", (tools_.project() / "fw.bin").string()}});
  auto queued = until(*ws, "session_build_queued");
  ASSERT_FALSE(queued.empty());
  const std::string op = queued.back()["data"]["operation_id"];
  // A registered session shows that the run has reached the start. The job waits just the 1500 ms
  // set in `SetUp` for it, so the cancel is sent as soon as the session appears.
  ASSERT_TRUE(qvtest::wait_until([] { return !get_session_registry().entries().empty(); }, 10s));
  auto r = call("POST", "/api/runtime/operations/" + op + "/cancel");
  EXPECT_EQ(r.status, 200) << r.body;
  auto messages = until(*ws, "operation_cancelled");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["data"]["message"], "烧录已取消");
  // Checked right after the message and without polling, so the session has to be removed before
  // `operation_cancelled` is sent.
  EXPECT_TRUE(get_session_registry().entries().empty());
  EXPECT_EQ(provider_->stops, 2);  // the start's cancel, then the stop
  EXPECT_EQ(operation_status(op), "cancelled");
  EXPECT_EQ((*entry_of(op))["status"], "cancelled");
  // The entry carries the short text, while the socket message names the action as well: "烧录已取消".
  EXPECT_EQ((*entry_of(op))["message"], "已取消");
  // A second cancel of the ended operation is refused.
  EXPECT_EQ(call("POST", "/api/runtime/operations/" + op + "/cancel").status, 404);
}

TEST_F(SessionFlowsTest, RestBuildAndRunAnswersTheSessionWithItsArtifactOrTheRefusal) {
  auto body = [&](const ojson& overrides) {
    ojson b = {{"project_id", "p1"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"},
               {"build_kind", "embedded-gcc"}, {"source_path", tools_.project().string()},
               {"build_config", {{"build_cmd", kCompile}}}};
    // `update` replaces whole top-level members and does not merge nested ones. Overriding
    // `build_config` with an empty object therefore drops the `build_cmd` too.
    b.update(overrides);
    return b;
  };
  auto r = call("POST", "/api/runtime/sessions/build-and-run", body(ojson::object()));
  ASSERT_EQ(r.status, 200) << r.body;
  ojson view = ojson::parse(r.body);
  // The request returns once the build is done and the session is created, without waiting for it
  // to run. The artifact is thus known while the state is still `starting`, and the test polls the
  // registry for the rest.
  EXPECT_EQ(view["state"], "starting");
  EXPECT_EQ(view["artifact_path"], (tools_.project() / "build/firmware.elf").string());
  EXPECT_EQ(view["artifact_metadata"]["format"], "elf");
  EXPECT_EQ(view["project_path"], tools_.project().string());
  EXPECT_TRUE(qvtest::wait_until([&] { return get_session_registry().get(view["session_id"])->state == SessionState::kRunning; }, 10s));
  call("DELETE", "/api/runtime/sessions/" + view["session_id"].get<std::string>());

  const fs::path outside = tmp_ / "elsewhere";
  // The folder really exists, so the 403 answers below are about its place outside the project and
  // not about a missing path.
  fs::create_directories(outside);
  // Each row changes one thing in a request that otherwise works, or two where the pipeline is
  // swapped. The unknown project `ghost` gets the answer about `source_path`, since the folder
  // sent is not inside a project of that name.
  struct Case {
    ojson overrides;
    int status;
    std::string detail;
  } cases[] = {
      {{{"build_kind", "nope"}}, 404, "未注册的构建管线: nope"},
      {{{"build_config", {{"build_cmd", "exit 3"}}}}, 422, "构建失败: 编译失败，查看日志了解详情"},
      {{{"build_kind", "test-recording"}, {"build_config", ojson::object()}}, 422, "构建成功但未产出 artifact_path"},
      {{{"source_path", outside.string()}}, 403, "source_path 必须位于项目目录内"},
      {{{"output_dir", outside.string()}}, 403, "output_dir 必须位于项目目录内"},
      {{{"project_id", "ghost"}}, 403, "source_path 必须位于项目目录内"},
      {{{"target_id", "zz"}}, 404, "Target 'zz' 不存在"},
  };
  for (const Case& c : cases) {
    auto refused = call("POST", "/api/runtime/sessions/build-and-run", body(c.overrides));
    EXPECT_EQ(refused.status, c.status) << c.overrides.dump() << refused.body;
    EXPECT_EQ(ojson::parse(refused.body)["detail"], c.detail) << c.overrides.dump();
  }
  // Takes away the only compiler the fixture provides. The answer lists three candidates, yet one
  // is enough: the first request was built with the ARM one alone.
  fs::remove(tools_.bin() / "arm-none-eabi-gcc");
  auto missing = call("POST", "/api/runtime/sessions/build-and-run", body(ojson::object()));
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(ojson::parse(missing.body)["detail"],
            "构建工具未就绪，缺少: ['arm-none-eabi-gcc', 'riscv32-unknown-elf-gcc', 'riscv64-unknown-elf-gcc']");
  EXPECT_EQ(provider_->specs.size(), 1u);  // only the first request made a session
}

// The command leaves a marker file when the shell runs it, so each row is judged by what happened
// in the project folder and not just by the answer.
TEST_F(SessionFlowsTest, EveryBuildWayInDropsTheShellCommandOfAnOperateToken) {
  // A caller on the loopback that names a foreign origin counts as remote: only its token admits it.
  const std::string operate = qvtest::issue_bridge_token("op", "operate");
  const std::string dangerous = qvtest::issue_bridge_token("root", "dangerous");
  struct Case {
    const char* way;  // "rest", or the socket action
    std::string token;  // empty: a local caller
    bool runs;
  };
  // An `operate` token loses the command on each of the three ways in. A `dangerous` token and a
  // local caller keep it.
  const Case cases[] = {
      {"rest", operate, false},
      {"build_session_artifact", operate, false},
      {"build_and_run_session", operate, false},
      {"rest", "", true},
      {"build_session_artifact", dangerous, true},
      {"build_and_run_session", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Different for each row, so a file left by an earlier row cannot pass for this one's.
    const std::string marker = "ran-" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.way) + " " + marker);
    // The marker is touched before the compiler is called, so it shows that the command ran even
    // if the compile then fails.
    const ojson config = {{"build_cmd", "touch " + marker + " && " + kCompile}};
    qvtest::HeaderList headers;
    if (!c.token.empty()) headers = {{"Origin", "http://bridge.example"}, {"Authorization", "Bearer " + c.token}};
    if (std::string(c.way) == "rest") {
      headers.emplace_back("content-type", "application/json");
      const ojson body = {{"project_id", "p1"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"},
                          {"build_kind", "embedded-gcc"}, {"source_path", tools_.project().string()},
                          {"build_config", config}};
      auto r = qvtest::http_request(server_->port(), "POST", "/api/runtime/sessions/build-and-run", headers, body.dump());
      // For a dropped command the status is not checked here; the marker test at the end of the
      // loop decides. A run that does happen leaves a session, which is deleted before the next
      // row uses the board.
      if (c.runs) {
        ASSERT_EQ(r.status, 200) << r.body;
        call("DELETE", "/api/runtime/sessions/" + ojson::parse(r.body)["session_id"].get<std::string>());
      }
    } else {
      // The origin and the token travel with the WebSocket handshake, so the caller is classed
      // when the connection opens and not by a field in the frame.
      auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/runtime/p1", headers);
      ASSERT_TRUE(ws->connected());
      send(*ws, frame(c.way, config));
      const bool run = std::string(c.way) == "build_and_run_session";
      // The final message depends on both the action and the caller. With its command dropped the
      // build has to end in `session_error`; otherwise a build alone ends in
      // `session_build_completed` and a run in `session_started`.
      auto ended = until(*ws, c.runs ? (run ? "session_started" : "session_build_completed") : "session_error");
      ASSERT_FALSE(ended.empty());
      if (run && c.runs) {
        send(*ws, {{"action", "stop_session"}, {"session_id", ended.back()["data"]["session_id"]}});
        until(*ws, "session_stopped");
      }
      // Makes sure the job is over before the marker is looked for, as a missing file would prove
      // nothing while the command could still run. It also frees the slot for the next row.
      EXPECT_TRUE(qvtest::wait_until([] { return !cli_task_manager().has_running_task("p1", RUNTIME_TASK_TYPE); }, 5s));
    }
    EXPECT_EQ(fs::exists(tools_.project() / marker), c.runs);
  }
}

// ---- build defaults and the Android source root (files only) ----

class BuildDefaultsTest : public ::testing::Test {
 protected:
  // Creates a project folder with the metadata and the import plan as files. A null argument
  // writes no file at all, which is how the bare projects stand for ones without metadata.
  fs::path project(const std::string& name, const ojson& meta, const ojson& plan = nullptr) {
    const fs::path dir = root_.path() / name;
    fs::create_directories(dir / ".kelvory");
    if (!meta.is_null()) qvtest::write_file(dir / ".kelvory" / "project-meta.json", meta.dump());
    if (!plan.is_null()) qvtest::write_file(dir / ".kelvory" / "runtime" / "import-run-plan.json", plan.dump());
    return dir;
  }
  // The projects are subfolders of this one, so `../outside` leaves a project and still stays
  // within the temporary folder.
  qvtest::TempDir root_;
};

TEST_F(BuildDefaultsTest, ThePlanThenTheTargetsThenTheKindChooseTheBuild) {
  // A matching plan route beats the metadata: `plan-route` gets `mobile/app`, not the target's
  // `elsewhere`, and skips the docker route. With no routes, the plan's entrypoints are used.
  // Among targets, `esp32s3` gives `embedded-espidf` and `stm32f4` gives `embedded-gcc`; the text
  // `junk` in the list is passed over.
  struct Case {
    std::string name, kind;
    ojson meta, plan;
    // Where the target names no source, the root of the matching service is taken: `mobile-id`
    // passes over the `web` service and gets `app`. An embedded service without any target gives
    // `embedded-espidf`, but a board without metadata gives `embedded-gcc`.
    std::string build_kind, source;  // source relative to the project ("" the folder itself)
    // The embedded profile comes first and the build configuration is laid over it: `{"a": 1, "b":
    // 1}` and then `{"b": 2}` give `{"a": 1, "b": 2}`.
    ojson build_config;
  } cases[] = {
      {"plan-route", "android",
       {{"runtime_targets", {{{"kind", "android"}, {"source_root", "elsewhere"}}}}},
       {{"routes", {{{"provider", "docker"}, {"build_kind", "docker-compose"}},
                    {{"provider", "android"}, {"build_kind", "android-gradle"}, {"source_root", "mobile/app"},
                     {"embedded_profile", {{"a", 1}, {"b", 1}}}, {"build_config", {{"b", 2}}}}}}},
       "android-gradle", "mobile/app", {{"a", 1}, {"b", 2}}},
      {"entrypoints", "fpga-sim", nullptr,
       {{"routes", ojson::array()}, {"entrypoints", {{{"provider", "fpga-sim"}, {"build_kind", "fpga-yosys"}, {"source_root", "."}}}}},
       "fpga-yosys", "", ojson::object()},
      {"esp32-machine", "embedded-board",
       {{"runtime_targets", {"junk", {{"kind", "embedded"}, {"machine", "esp32s3"}}}}}, nullptr,
       "embedded-espidf", "", ojson::object()},
      {"stm32-machine", "embedded-board",
       {{"runtime_targets", {{{"kind", "embedded-board"}, {"machine", "stm32f4"}}}}}, nullptr, "embedded-gcc", "",
       ojson::object()},
      {"profile", "embedded-board",
       {{"runtime_targets", {{{"preferred_targets", {" Embedded-Board "}}, {"embedded_profile", {{"chip", "rp2040"}}},
                              {"build_config", {{"jobs", 2}}}}}},
        {"runtime_services", {{"fw", {{"kind", "embedded"}, {"root", "firmware"}}}}}},
       nullptr, "embedded-espidf", "firmware", {{"chip", "rp2040"}, {"jobs", 2}}},
      {"mobile-id", "android",
       {{"runtime_targets", {{{"kind", "mobile"}, {"id", "android"}}}},
        {"runtime_services", {{{"kind", "web"}, {"root", "web"}}, {{"kind", "mobile"}, {"root", "app"}}}}},
       nullptr, "android-gradle", "app", ojson::object()},
      {"service-root", "embedded-board", {{"runtime_services", {{{"kind", "embedded"}, {"root", "fw"}}}}}, nullptr,
       "embedded-espidf", "fw", ojson::object()},
      {"bare-board", "embedded-board", nullptr, nullptr, "embedded-gcc", "", ojson::object()},
      {"bare-ios", "ios", nullptr, nullptr, "ios-xcode", "", ojson::object()},
  };
  for (const Case& c : cases) {
    const fs::path dir = project(c.name, c.meta, c.plan);
    const ojson d = _build_session_defaults(dir, c.kind);
    EXPECT_EQ(d["build_kind"], c.build_kind) << c.name;
    // The path is the project's folder joined with the source; a root of "." also comes out as the
    // plain folder, without a trailing dot.
    EXPECT_EQ(d["source_path"], c.source.empty() ? dir.string() : (dir / c.source).string()) << c.name;
    EXPECT_EQ(d["build_config"], c.build_config) << c.name;
    EXPECT_EQ(d["runtime_config"], ojson::object()) << c.name;
  }
  // No build for the kind, even with targets of other kinds.
  const fs::path harmony = project("harmony", {{"runtime_targets", {{{"kind", "android"}}}}});
  // An android target does not help a project asked for `harmony`. The socket flow meets this same
  // empty object when it refuses the kind.
  EXPECT_EQ(_build_session_defaults(harmony, "harmony"), ojson::object());
}

// Null, empty and "." all mean the project folder itself, blanks around the child are trimmed, and
// an absolute child replaces the folder instead of being appended.
TEST_F(BuildDefaultsTest, JoiningAChildToTheProjectFolder) {
  const fs::path dir = "/work/p";
  struct Case {
    ojson child;
    std::string joined;
  } cases[] = {{nullptr, "/work/p"}, {"", "/work/p"}, {" . ", "/work/p"}, {"/opt/src", "/opt/src"}, {"app", "/work/p/app"},
               {" app/main ", "/work/p/app/main"}};
  for (const Case& c : cases) EXPECT_EQ(_join_project_path(dir, c.child), c.joined) << c.child.dump();
}

// Candidates are tried in order, targets before services, and one counts if it lies in the project
// and looks like a Gradle folder, by an `android` subfolder or a `settings.gradle.kts`. At first
// `plain` has neither and `../outside` is not in the project, so `mobile` is chosen.
TEST_F(BuildDefaultsTest, TheAndroidSourceRootIsTheFirstGradleFolderTheMetadataNames) {
  const fs::path dir = project("phone", {{"runtime_targets", {{{"kind", "android"}, {"source_root", "plain"}},
                                                              {{"kind", "android"}, {"source_root", "../outside"}}}},
                                         {"runtime_services", {{{"kind", "mobile"}, {"root", "mobile"}}}}});
  fs::create_directories(dir / "plain");
  // Given an `android` subfolder on purpose: its place outside the project is then the one thing
  // that can rule it out.
  fs::create_directories(root_.path() / "outside" / "android");
  fs::create_directories(dir / "mobile" / "android");
  EXPECT_EQ(runtime_session_routes::android_source_root(dir.string(), "asked"), (dir / "mobile").string());
  // The file may be empty, as its presence is enough. `plain` now qualifies and, being named
  // first, wins over `mobile`.
  qvtest::write_file(dir / "plain" / "settings.gradle.kts", "");
  EXPECT_EQ(runtime_session_routes::android_source_root(dir.string(), "asked"), (dir / "plain").string());
  const fs::path bare = project("bare", nullptr);
  // Without metadata there are no candidates, and the root the caller asked for comes back
  // unchanged.
  EXPECT_EQ(runtime_session_routes::android_source_root(bare.string(), "asked"), "asked");
}

}  // namespace
}  // namespace quorvanel
