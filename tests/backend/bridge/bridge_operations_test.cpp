// The operation store's state rules and limits, and the six operation routes.
#include "backend/bridge/bridge_operations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/backend/bridge/bridge_fixture.h"

namespace quorvanel::bridge {
namespace {

using ojson = nlohmann::ordered_json;

TEST(OperationStoreRules, FinalStatusesNeverChange) {
  OperationStore store;
  auto op = store.create("p1", "product", "chat.send", "发送product消息", ojson{{"window_id", "w1"}});
  EXPECT_EQ(op.operation_id.size(), 19u);
  EXPECT_EQ(op.status, "running");

  store.set_awaiting_plan(op.operation_id, ojson{{"plan", "ask"}});
  ojson waiting = serialize_operation(*store.get(op.operation_id));
  EXPECT_EQ(waiting["status"], "awaiting_plan_response");
  EXPECT_EQ(waiting["result"], (ojson{{"plan", "ask"}}));
  EXPECT_FALSE(waiting.contains("finished_at"));
  EXPECT_FALSE(waiting.contains("duration_ms"));
  EXPECT_FALSE(store.claim_awaiting_plan("op_unknown"));
  EXPECT_TRUE(store.claim_awaiting_plan(op.operation_id));
  EXPECT_FALSE(store.claim_awaiting_plan(op.operation_id)) << "claimed once";

  EXPECT_TRUE(store.cancel(op.operation_id));
  const double finished = *store.get(op.operation_id)->finished_at;
  store.complete(op.operation_id, ojson{{"late", true}});
  store.fail(op.operation_id, "late");
  store.set_awaiting_plan(op.operation_id);
  EXPECT_FALSE(store.cancel(op.operation_id));
  const auto after = *store.get(op.operation_id);
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_EQ(*after.finished_at, finished);

  ojson done = serialize_operation(after);
  std::vector<std::string> keys;
  for (const auto& [key, value] : done.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation_id", "project_id", "channel", "action", "status", "summary",
                                            "related_ids", "started_at", "finished_at", "duration_ms", "result"}))
      << "the waiting result stays";

  auto failed = store.create("p1", "qa", "chat.send");
  store.fail(failed.operation_id, "agent gone");
  EXPECT_EQ(serialize_operation(*store.get(failed.operation_id))["error"], "agent gone");
  // Unknown ids change nothing and raise nothing.
  store.complete("op_x");
  store.fail("op_x", "e");
  EXPECT_FALSE(store.cancel("op_x"));
  EXPECT_FALSE(store.get("op_x"));
}

TEST(OperationStoreRules, AFailingCancelHandlerStillCancels) {
  OperationStore store;
  auto op = store.create("p1", "qa", "chat.send", "", {}, [] { throw std::runtime_error("already gone"); });
  EXPECT_TRUE(store.cancel(op.operation_id));
  EXPECT_EQ(store.get(op.operation_id)->status, "cancelled");
}

TEST(OperationStoreRules, TrimmingKeepsFiftyFinalPerProjectAndEveryActiveOne) {
  OperationStore store;
  std::vector<std::string> finals;
  for (int i = 0; i < 51; ++i) {
    auto op = store.create("p1", "qa", "chat.send");
    store.complete(op.operation_id);
    finals.push_back(op.operation_id);
  }
  for (int i = 0; i < 60; ++i) store.create("p1", "qa", "chat.send");
  auto other = store.create("p2", "qa", "chat.send");
  store.complete(other.operation_id);
  // The 51st final one went at the next creation of p1; the active ones all stay.
  EXPECT_FALSE(store.get(finals.front()));
  EXPECT_TRUE(store.get(finals[1]));
  EXPECT_EQ(store.get_project_ops("p1").size(), 110u);
  EXPECT_EQ(store.get_all_active().size(), 60u);
  EXPECT_TRUE(store.get(other.operation_id));

  const auto recent = store.get_all_recent(5);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent.front().operation_id, other.operation_id);
}

TEST(OperationStoreRules, TheStoreIsBoundedAcrossProjects) {
  OperationStore store;
  for (size_t i = 0; i < OperationStore::kMaxOperations + 10; ++i) {
    auto op = store.create("p" + std::to_string(i), "qa", "chat.send");
    store.complete(op.operation_id);
  }
  EXPECT_EQ(store.size(), OperationStore::kMaxOperations);
  EXPECT_FALSE(store.get_project_ops("p0").size());
  for (size_t i = 0; i < OperationStore::kMaxActive; ++i) store.create("busy", "qa", "chat.send");
  EXPECT_THROW(store.create("busy", "qa", "chat.send"), OperationStoreFull);
  EXPECT_LE(store.size(), OperationStore::kMaxOperations);
}

TEST(OperationStoreRules, WorkersAndReadersMeetOnlyWholeRecords) {
  OperationStore store;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop)
      for (const auto& op : store.get_all_recent(100)) ASSERT_EQ(op.finished_at.has_value(), !op.active()) << op.status;
  });
  for (int i = 0; i < 2000; ++i) {
    auto op = store.create("p1", "qa", "chat.send");
    if (i % 2) store.complete(op.operation_id, ojson{{"n", i}});
    else store.cancel(op.operation_id);
  }
  stop = true;
  reader.join();
}

using OperationRoutesTest = BridgeTest;

TEST_F(OperationRoutesTest, TheRoutesAnswerTheStore) {
  const std::string read = token_of("read");
  auto a = operation_store().create("p1", "product", "chat.send", "s", ojson{{"window_id", "w"}}, [] {});
  auto b = operation_store().create("p1", "qa", "chat.send");
  operation_store().complete(b.operation_id, ojson{{"reply", "hi"}});
  auto c = operation_store().create("p2", "qa", "chat.send");

  ojson status = ojson::parse(remote("GET", "/projects/p1/operations/status", read).body);
  EXPECT_EQ(status["busy"], true);
  EXPECT_EQ(status["project_id"], "p1");
  ASSERT_EQ(status["active_operations"].size(), 1u);
  EXPECT_EQ(status["active_operations"][0]["operation_id"], a.operation_id);
  EXPECT_EQ(ojson::parse(remote("GET", "/projects/p3/operations/status", read).body)["busy"], false);

  ojson listed = ojson::parse(remote("GET", "/projects/p1/operations", read).body)["operations"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["operation_id"], b.operation_id) << "newest first";
  EXPECT_EQ(listed[0]["result"], (ojson{{"reply", "hi"}}));

  qvtest::HttpResponse one = remote("GET", "/projects/p1/operations/" + a.operation_id, read);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(ojson::parse(one.body), serialize_operation(*operation_store().get(a.operation_id)));
  qvtest::HttpResponse foreign = remote("GET", "/projects/p1/operations/" + c.operation_id, read);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(ojson::parse(foreign.body)["detail"], "Operation " + c.operation_id + " not found");

  ojson all = ojson::parse(local("GET", "/operations/status").body);
  EXPECT_EQ(all["busy"], true);
  EXPECT_EQ(all["active_operations"].size(), 2u);
  EXPECT_FALSE(all.contains("project_id"));
  EXPECT_EQ(ojson::parse(local("GET", "/operations").body)["operations"].size(), 3u);
  for (int i = 0; i < 40; ++i) operation_store().create("p4", "qa", "chat.send");
  EXPECT_EQ(ojson::parse(local("GET", "/operations").body)["operations"].size(), 30u);
  EXPECT_EQ(ojson::parse(remote("GET", "/projects/p4/operations", read).body)["operations"].size(), 20u);
}

TEST_F(OperationRoutesTest, CancelAnswers) {
  const std::string operate = token_of("operate");
  std::atomic<int> stopped{0};
  auto cancellable = operation_store().create("p1", "qa", "chat.send", "", {}, [&] { ++stopped; });
  auto plain = operation_store().create("p1", "qa", "chat.send");
  auto finished = operation_store().create("p1", "qa", "chat.send", "", {}, [&] { ++stopped; });
  operation_store().complete(finished.operation_id);
  auto foreign = operation_store().create("p2", "qa", "chat.send", "", {}, [&] { ++stopped; });

  auto cancel = [&](const std::string& id) { return remote("POST", "/projects/p1/operations/" + id + "/cancel", operate); };
  qvtest::HttpResponse done = cancel(cancellable.operation_id);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(ojson::parse(done.body), (ojson{{"ok", true}, {"operation_id", cancellable.operation_id}, {"status", "cancelled"}}));
  EXPECT_EQ(stopped, 1);

  struct Case {
    std::string id;
    int status;
    ojson body;
  };
  const Case cases[] = {
      {cancellable.operation_id, 200, {{"error", "Operation 已结束，无法取消"}, {"code", "OPERATION_NOT_CANCELLABLE"}}},
      {finished.operation_id, 200, {{"error", "Operation 已结束，无法取消"}, {"code", "OPERATION_NOT_CANCELLABLE"}}},
      {plain.operation_id, 200, {{"error", "此操作不支持取消"}, {"code", "OPERATION_NOT_CANCELLABLE"}}},
      {foreign.operation_id, 404, {{"detail", "Operation " + foreign.operation_id + " not found"}}},
      {"op_missing", 404, {{"detail", "Operation op_missing not found"}}},
  };
  for (const Case& c : cases) {
    qvtest::HttpResponse r = cancel(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(ojson::parse(r.body), c.body) << c.id;
  }
  EXPECT_EQ(stopped, 1) << "no other handler ran";
  EXPECT_EQ(operation_store().get(foreign.operation_id)->status, "running");
}

}  // namespace
}  // namespace quorvanel::bridge
