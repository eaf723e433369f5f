#include "backend/utils/trace_context.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/pcre_pattern.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {
namespace {

class TraceContextTest : public ::testing::Test {
 protected:
  void SetUp() override { trace_context::set_current({}); }
  void TearDown() override { trace_context::set_current({}); }
};

TEST_F(TraceContextTest, TraceIdShape) {
  Pattern shape("req-[0-9a-f]{8}-[0-9a-f]{6}");
  EXPECT_TRUE(shape.full_match(trace_context::generate_trace_id("req")));
  EXPECT_EQ(trace_context::generate_trace_id().rfind("trc-", 0), 0u);
}

TEST_F(TraceContextTest, ApplySkipsNullAndResetRestoresExactlyTheApplied) {
  trace_context::current().window_id = "w0";
  auto tokens = trace_context::apply_context({.project_id = "p1", .trace_id = "t1", .seq = 5});
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].name, "project_id");
  auto& c = trace_context::current();
  EXPECT_EQ(c.project_id, "p1");
  EXPECT_EQ(c.window_id, "w0");
  c.window_id = "w1";  // not applied, so not restored
  trace_context::reset_context(tokens);
  EXPECT_EQ(c.project_id, "-");
  EXPECT_EQ(c.trace_id, "-");
  EXPECT_EQ(c.seq, 0);
  EXPECT_EQ(c.window_id, "w1");
}

TEST_F(TraceContextTest, NextSeqCountsOnlyInsideATrace) {
  EXPECT_EQ(trace_context::next_seq(), 0);
  EXPECT_EQ(trace_context::next_seq(), 0);
  trace_context::apply_context({.trace_id = "trc-1"});
  EXPECT_EQ(trace_context::next_seq(), 1);
  EXPECT_EQ(trace_context::next_seq(), 2);
}

TEST_F(TraceContextTest, HandedOffWorkCopiesAndNeverFlowsBack) {
  trace_context::apply_context({.project_id = "p1", .trace_id = "trc-1"});
  trace_context::next_seq();
  auto fut = worker_pool().submit([] {
    auto& c = trace_context::current();
    std::string seen = c.project_id;
    int64_t seq = trace_context::next_seq();  // continues from the creator's number
    c.project_id = "changed";
    return seen + ":" + std::to_string(seq);
  });
  EXPECT_EQ(fut.get(), "p1:2");
  EXPECT_EQ(trace_context::current().project_id, "p1");
  EXPECT_EQ(trace_context::current().seq, 1);

  auto bound = bind_context([] { return trace_context::current().trace_id; });
  trace_context::current().trace_id = "later";
  EXPECT_EQ(bound(), "trc-1");
}

TEST_F(TraceContextTest, OwnThreadsStartFromDefaults) {
  trace_context::apply_context({.project_id = "p1"});
  std::string seen;
  std::thread([&] { seen = trace_context::current().project_id; }).join();
  EXPECT_EQ(seen, "-");
}

TEST_F(TraceContextTest, SnapshotKeysInOrder) {
  auto snap = trace_context::snapshot_context();
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trace_id", "session_id", "project_id", "window_id",
                                            "task_type", "runner_mode", "source", "pid",
                                            "parent_pid", "seq"}));
}

}  // namespace
}  // namespace quorvanel
