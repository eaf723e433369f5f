// The memory calls of the chat gateway answer, in the shapes their callers read, that nothing
// applies: no context, no explicit instruction, nothing extracted, and no file is written.
#include "backend/foundation/memory/memory_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace quorvanel::memory_service {
namespace {

using oj = nlohmann::ordered_json;

TEST(MemoryService, NothingAppliesAndNothingIsWritten) {
  qvtest::TempDir project;
  const nlohmann::json mentions = nlohmann::json::array({{{"path", "docs/a.md"}}});
  const oj context = build_chat_prompt_context(
      project.path(), {.module = "qa", .message = "记住：用 pnpm", .mentions = &mentions, .window_id = "win_1"});
  EXPECT_EQ(context, oj::parse(R"({"text": "", "entries": [], "count": 0, "content_length": 0})"));
  EXPECT_EQ(write_from_signal(project.path(), "记住：以后都用 pnpm"),
            oj::parse(R"({"written": false, "entry": null, "signal_type": null, "risk_level": null,
                          "needs_confirmation": false})"));
  EXPECT_EQ(extract_from_turn(project.path(), "问", "答", "codex-1"), oj::parse(R"({"written": false})"));
  EXPECT_EQ(qvtest::entries_in(project.path()), 0u);
}

}  // namespace
}  // namespace quorvanel::memory_service
