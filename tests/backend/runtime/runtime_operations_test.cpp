// Runtime operations and their cancel (callback, the child's whole process group, the task),
// the runtime task cancel registry, and the task box's cancel and input routes reaching the
// handlers registered for a runtime job.
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime/runtime_task_cancel.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/http/app.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A process that has ended but is not yet reaped still has an entry, so that state counts as gone
// too.
bool process_gone(int pid) {
  auto stat = read_process_stat(pid);
  return !stat || stat->ended();
}

// The shell's redirection creates the file before echo writes to it, so a reader can find it
// empty. The line break at the end shows that the whole number is there. Gives up with nullopt
// after 500 polls of 10 ms, about 5 s.
std::optional<int> wait_for_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    auto text = qvtest::read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RuntimeOperations, StatusesAndTheActiveOnesOfAProject) {
  RuntimeOperationRegistry ops;
  auto a = ops.create("p1", "session_run_artifact", "emulator-5554");
  auto b = ops.create("p1", "session_build_artifact");
  auto c = ops.create("p1", "session_run_artifact");
  auto d = ops.create("p2", "session_run_artifact");
  EXPECT_EQ(a.status, "queued");
  // ordered_json keeps the order of insertion, so comparing the dumps checks the order of the keys
  // as well as the values.
  EXPECT_EQ(a.to_dict().dump(),
            ordered_json({{"operation_id", a.id}, {"project_id", "p1"}, {"kind", "session_run_artifact"},
                          {"target_id", "emulator-5554"}, {"status", "queued"}, {"message", ""},
                          {"created_at", a.created_at}, {"updated_at", a.updated_at}, {"cancelled", false}})
                .dump());
  EXPECT_EQ(ops.update(b.id, "running", "构建运行中")->message, "构建运行中");
  EXPECT_EQ(ops.update("nope", "running"), std::nullopt);
  // A completed operation drops out of the active list, whereas the cancel that follows only marks
  // `a` as requested. That is why `a` is still listed below and `c` is not.
  ops.complete(c.id, "failed", "任务已在运行");
  (void)http::block_on(ops.cancel(a.id));

  auto ids = [](const std::vector<RuntimeOperation>& list) {
    std::vector<std::string> out;
    for (const auto& op : list) out.push_back(op.id);
    return out;
  };
  // The active operations come in the order they were created, here the cancelled `a` and then the
  // running `b`.
  EXPECT_EQ(ids(ops.get_project_active("p1")), (std::vector<std::string>{a.id, b.id}));
  EXPECT_EQ(ids(ops.get_project_active("p1", "session_build_artifact")), (std::vector<std::string>{b.id}));
  EXPECT_EQ(ids(ops.get_project_active("p2")), (std::vector<std::string>{d.id}));
}

TEST(RuntimeOperations, CancelOfQueuedAndOfFinishedOperations) {
  RuntimeOperationRegistry ops;
  auto queued = ops.create("p1", "session_build_and_run");
  // Nothing is attached to this operation, neither callback, process nor task. The cancel still
  // returns true, and it records the request without moving the operation to a finished status.
  EXPECT_TRUE(http::block_on(ops.cancel(queued.id)));
  auto dict = ops.get(queued.id)->to_dict();
  EXPECT_EQ(dict["status"], "cancel_requested");
  EXPECT_EQ(dict["message"], "正在取消");
  EXPECT_EQ(dict["cancelled"], true);
  EXPECT_TRUE(queued.cancel_event->load());  // copies share the event the work watches

  auto done = ops.create("p1", "session_build_and_run");
  ops.complete(done.id);
  // A finished operation refuses the cancel and its flag stays unset, so it does not read as
  // cancelled afterwards.
  EXPECT_FALSE(http::block_on(ops.cancel(done.id)));
  EXPECT_FALSE(ops.get(done.id)->cancelled());
  EXPECT_FALSE(http::block_on(ops.cancel("nope")));
}

TEST(RuntimeOperations, CancelEndsTheWholeGroupOfATermIgnoringChildAfterTheCallbackFailed) {
  qvtest::TempDir dir;
  // The path reaches the script as `$0`, the first argument after the text given to `sh -c`.
  const auto pid_file = dir.path() / "grandchild.pid";
  // The shell ignores SIGTERM, and so does the grandchild it starts (an ignored signal stays
  // ignored across exec), as a gradle daemon that outlives its client would.
  auto child = std::make_shared<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > \"$0\"; wait", pid_file.string()},
      ChildOptions{.stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  // The pid is written after the trap is set and the grandchild started, so once it is read both
  // are ready to ignore SIGTERM. Cancelling earlier could end the shell before there was a group
  // to test.
  auto grandchild = wait_for_pid_file(pid_file);
  ASSERT_TRUE(grandchild);

  RuntimeOperationRegistry ops;  // SIGKILL 3 s after SIGTERM
  auto op = ops.create("p1", "session_run_artifact");
  std::vector<std::string> order;
  // The `co_return` is never reached, but it makes the lambda a coroutine: the exception is then
  // raised when the task is awaited and not at the call. The cancel has to get past it and still
  // end the process and the task.
  ops.set_cancel_callback(op.id, [&]() -> http::Task<void> {
    order.push_back("callback");
    throw std::runtime_error("pipeline already gone");
    co_return;
  });
  ops.set_process(op.id, child);
  bool task_done = false;
  // The handle is just two functions. `finished` reads `task_done` by reference, so the test can
  // change its answer later through the same handle.
  ops.attach_task(op.id, std::make_shared<RuntimeTaskHandle>(RuntimeTaskHandle{
                             .finished = [&] { return task_done; },
                             .cancel = [&] {
                               // Whether the child is gone is looked up at the moment of the call,
                               // so the recorded text shows if the task was cancelled before or
                               // after the process ended.
                               order.push_back(process_gone(child->pid()) ? "task after child" : "task before child");
                             }}));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(http::block_on(ops.cancel(op.id)));
  // The 3 s are the wait between the two signals; the other 10 s are slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s + 10s);
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "task after child"}));
  // A process ended by a signal reports the negative signal number. SIGKILL here confirms that
  // SIGTERM had been ignored and the second stage was needed.
  EXPECT_EQ(child->collected_status()->code(), -SIGKILL);
  // The grandchild is not a child of this test, so its status cannot be collected here; its end is
  // polled for up to 2 s.
  for (int i = 0; i < 200 && !process_gone(*grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(*grandchild)) << "grandchild " << *grandchild << " survived the cancel";

  // A finished task is not cancelled again.
  task_done = true;
  order.clear();
  auto second = ops.create("p1", "session_run_artifact");
  // The handle of the first operation is used again, now with `finished` returning true. The
  // cancel succeeds, but the empty `order` shows that the handle's `cancel` was not called.
  ops.attach_task(second.id, ops.get(op.id)->task);
  EXPECT_TRUE(http::block_on(ops.cancel(second.id)));
  EXPECT_TRUE(order.empty());
}

TEST(RuntimeTaskCancelRegistry, HandlersByTaskId) {
  RuntimeTaskCancelRegistry registry;
  EXPECT_FALSE(registry.cancel_runtime_task("t1"));
  int cancels = 0;
  registry.register_cancel_handler("t1", [&] { ++cancels; });
  EXPECT_TRUE(registry.cancel_runtime_task("t1"));
  EXPECT_EQ(cancels, 1);
  registry.unregister_cancel_handler("t1");
  // The second call finds nothing to remove and must be harmless, so that clean-up may run twice.
  registry.unregister_cancel_handler("t1");
  EXPECT_FALSE(registry.cancel_runtime_task("t1"));

  std::vector<std::string> inputs;
  // A plain handler's return value is passed on as the result, so a handler can refuse an input:
  // "refuse" gives false although it was delivered.
  registry.register_stdin_handler("t2", [&](const std::string& input) {
    inputs.push_back(input);
    return input != "refuse";
  });
  EXPECT_TRUE(http::block_on(registry.send_runtime_task_stdin("t2", "y")));
  EXPECT_FALSE(http::block_on(registry.send_runtime_task_stdin("t2", "refuse")));
  // A handler may also be a coroutine. This one throws after it has been suspended, and the error
  // must reach the caller and not be turned into false.
  registry.register_stdin_handler("t3", [](std::string) -> http::Task<bool> {
    co_await http::sleep_for(10ms);
    throw std::runtime_error("installer gone");
  });
  EXPECT_THROW(http::block_on(registry.send_runtime_task_stdin("t3", "x")), std::runtime_error);
  registry.unregister_stdin_handler("t2");
  EXPECT_FALSE(http::block_on(registry.send_runtime_task_stdin("t2", "y")));
  // "refuse" is in the list because the handler did see it; the last "y" is not, as it was sent
  // after the handler had been removed.
  EXPECT_EQ(inputs, (std::vector<std::string>{"y", "refuse"}));
}

class RuntimeTaskRoutesTest : public ::testing::Test {
 protected:
  RuntimeTaskRoutesTest() {
    // The hooks that lead the task routes to the runtime registry are put in place before the
    // server starts, so no request can arrive without them.
    register_runtime_task_job_hooks();
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~RuntimeTaskRoutesTest() override { server_.reset(); }

  std::string create(const std::string& project_id, const std::string& type, ordered_json detail = nullptr) {
    // The task box is used through run_threadsafe and not directly from the test's thread. The
    // lambda takes copies of its arguments, and get() waits until the task exists and its id is
    // known. A null detail leaves the task's detail alone.
    auto future = task_queue().run_threadsafe([=](TaskQueueManager& box) {
      NewTask t{.project_id = project_id, .project_name = "板卡", .type = type};
      t.cancelable = true;
      std::string id = box.create_or_get_task(t).id();
      if (!detail.is_null()) box.update_task(id, {.detail = detail});
      return id;
    });
    return future->get();
  }
  ordered_json post(const std::string& target, const std::string& body = "") {
    auto r = qvtest::http_request(server_->port(), "POST", target, {}, body);
    // The text is parsed whatever the HTTP status, so a refusal can be compared by its JSON; a
    // body that is not JSON throws and fails the test.
    return ordered_json::parse(r.body);
  }

  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(RuntimeTaskRoutesTest, CancelAndStdinReachTheRegisteredRuntimeHandlers) {
  const std::string install = create("p1", "runtime_install");
  const std::string prepare = create("p1", "runtime_prepare");
  // Same type as `install`, but with a job id in its detail and no handler registered here, so
  // both routes have to turn it down.
  const std::string installer_job = create("p2", "runtime_install", {{"job_id", "job-7"}});
  // The handlers are called while the server deals with a request, possibly on another thread, so
  // the counter is atomic and the list has a mutex.
  std::atomic<int> cancels{0};
  std::mutex inputs_mutex;
  std::vector<std::string> inputs;
  runtime_task_cancel_registry().register_cancel_handler(install, [&] { ++cancels; });
  runtime_task_cancel_registry().register_stdin_handler(prepare, [&](const std::string& input) {
    std::lock_guard lock(inputs_mutex);
    inputs.push_back(input);
    return true;
  });

  const ordered_json not_reached = {{"ok", false}, {"error", "运行时任务已结束或无法取消"}};
  EXPECT_EQ(post("/api/tasks/" + prepare + "/cancel"), not_reached);  // no cancel handler for it
  EXPECT_EQ(post("/api/tasks/" + installer_job + "/cancel"), not_reached);
  EXPECT_EQ(post("/api/tasks/" + install + "/cancel"), ordered_json({{"ok", true}}));
  EXPECT_EQ(cancels.load(), 1);

  // In the raw string `\n` is a JSON escape, so the handler receives a real line break; the check
  // at the end shows that the input arrives untrimmed.
  EXPECT_EQ(post("/api/tasks/" + prepare + "/stdin", R"({"input": "s3cret\n"})"), ordered_json({{"ok", true}}));
  // A cancel handler does not make a task accept input, as the two kinds are registered
  // separately. The refusal is a plain `ok: false`, without the error text that the cancel route
  // adds.
  EXPECT_EQ(post("/api/tasks/" + install + "/stdin", R"({"input": "y"})"), ordered_json({{"ok", false}}));
  EXPECT_EQ(post("/api/tasks/" + installer_job + "/stdin", R"({"input": "y"})"), ordered_json({{"ok", false}}));
  std::lock_guard lock(inputs_mutex);
  EXPECT_EQ(inputs, (std::vector<std::string>{"s3cret\n"}));
}

}  // namespace
}  // namespace quorvanel
