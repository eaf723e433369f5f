// The memory routes on a real server: project lookup, the access scopes, and how results and
// refusals become answers.
#include "backend/memory/memory_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_service.h"
#include "backend/memory/pending_memory.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

class MemoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project must be registered before requests are made, since the routes turn the id p1
    // into this folder.
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>([](http::App& app) { qvtest::take_peer_from_header(app, "X-Test-Peer"); });
  }
  // Each call opens its own connection. A null body is sent as an empty string, not as the JSON
  // text "null", so a route without a body sees none.
  qvtest::HttpResponse call(const std::string& method, const std::string& path, const oj& body = nullptr,
                            const qvtest::HeaderList& headers = {}) {
    qvtest::HttpConnection c(server_->port());
    qvtest::HeaderList h = headers;
    h.push_back({"Content-Type", "application/json"});
    return c.request(method, "/api/projects" + path, h, body.is_null() ? std::string() : body.dump());
  }
  // Throws when the answer is not JSON or has no text under "detail", so using it on a successful
  // answer fails the test.
  static std::string detail(const qvtest::HttpResponse& r) { return oj::parse(r.body)["detail"].get<std::string>(); }

  qvtest::TempDir project_;
  // Declared after project_ and therefore destroyed first, so the server is gone before its
  // project folder object is.
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(MemoryRoutesTest, EntriesPinsAndDeletions) {
  EXPECT_EQ(call("GET", "/nope/memory/entries").status, 404);
  EXPECT_EQ(detail(call("GET", "/global/memory/patterns")), "项目不存在");
  auto patterns = call("GET", "/p1/memory/patterns");
  // Before anything is written, the route answers with the bare heading instead of an error.
  EXPECT_EQ(oj::parse(patterns.body), (oj{{"content", "# Project Patterns\n"}, {"format", "markdown"}}));
  // Five entries are one more than the pin limit, so the loop below can fill all four places and
  // leave entry 4 to be refused.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(call("POST", "/p1/memory/entries/add", {{"content", "条目 " + std::to_string(i)}}).status, 200);
  EXPECT_EQ(detail(call("POST", "/p1/memory/entries/add", {{"content", " "}})), "内容不能为空");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("POST", "/p1/memory/entries/pin", {{"entry_id", i}}).status, 200);
  auto fifth = call("POST", "/p1/memory/entries/pin", {{"entry_id", 4}});
  EXPECT_EQ(fifth.status, 400);
  // A missing entry and a full set of pins share one message; here entry 4 exists, so the limit is
  // what refuses it.
  EXPECT_EQ(detail(fifth), "无法固定：条目不存在或已达 pinned 上限");

  const std::string before = qvtest::read_file(memory_files::patterns_file(project_.path()).display());
  // The entry exists but the fingerprint is not its own. That guards against deleting a different
  // entry which has moved to the same number since the client last listed them.
  auto stale = call("POST", "/p1/memory/entries/delete", {{"entry_id", 0}, {"fingerprint", "0123456789abcdef"}});
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(detail(stale), "条目不存在或已变化，请刷新后重试");
  EXPECT_EQ(qvtest::read_file(memory_files::patterns_file(project_.path()).display()), before);
  // Blank and non-numeric keys of the map compare nothing.
  auto batch = call("POST", "/p1/memory/entries/delete-batch",
                    {{"entry_ids", {4}}, {"entry_fingerprints", {{"4", " "}, {"x", "ffff"}}}});
  EXPECT_EQ(oj::parse(batch.body)["deleted"], 1);
  // Only four entries are left, so 9 is out of range, and the listing below shows that the refused
  // batch removed nothing.
  EXPECT_EQ(detail(call("POST", "/p1/memory/entries/delete-batch", {{"entry_ids", {9}}})), "部分条目不存在，请刷新后重试");
  // An id sent as text is rejected by validation with 422 rather than converted; failures in the
  // operation itself answer 400.
  EXPECT_EQ(call("POST", "/p1/memory/entries/pin", {{"entry_id", "0"}}).status, 422);
  auto listed = oj::parse(call("GET", "/p1/memory/entries").body)["entries"];
  ASSERT_EQ(listed.size(), 4u);
  // The fingerprint comes from the current listing, so this deletion passes the check that the
  // stale one failed.
  EXPECT_EQ(call("POST", "/p1/memory/entries/delete",
                 {{"entry_id", 3}, {"fingerprint", listed[3]["fingerprint"]}}).status, 200);
  EXPECT_EQ(oj::parse(call("POST", "/p1/memory/entries/negative-feedback", {{"entry_id", 0}}).body)["negative_count"], 1);
}

TEST_F(MemoryRoutesTest, PendingAndSignals) {
  oj high = oj::parse(call("POST", "/p1/memory/write-from-signal", {{"message", "以后都用 react"}}).body);
  // The signal is held in the pending list until confirmed, which is why one pending entry
  // appears.
  EXPECT_EQ(high["needs_confirmation"], true);
  EXPECT_EQ(oj::parse(call("GET", "/p1/memory/pending").body)["entries"].size(), 1u);
  EXPECT_EQ(detail(call("POST", "/p1/memory/pending/confirm", {{"entry_id", 3}})), "条目不存在");
  EXPECT_EQ(detail(call("POST", "/p1/memory/pending/reject", {{"entry_id", 3}})), "条目不存在");
  // Entry 0 exists and entry 4 does not. The whole batch is refused, and the confirm that follows
  // proves entry 0 is still pending.
  EXPECT_EQ(detail(call("POST", "/p1/memory/pending/confirm-batch", {{"entry_ids", {0, 4}}})),
            "部分条目不存在，请刷新后重试");
  EXPECT_EQ(call("POST", "/p1/memory/pending/confirm", {{"entry_id", 0}}).status, 200);
  // Confirming moves the entry into the project's memory list.
  EXPECT_EQ(memory_service::list_entries(project_.path()).size(), 1u);
  // An empty batch is a success with a count of 0, not an error.
  EXPECT_EQ(oj::parse(call("POST", "/p1/memory/pending/reject-batch", {{"entry_ids", oj::array()}}).body)["rejected"], 0);
  // An unreadable patterns.md answers 500 with the route's prefix and is left as it was.
  qvtest::write_file(memory_files::patterns_file(project_.path()).display(), "\xff");
  auto failed = call("POST", "/p1/memory/write-from-signal", {{"message", "以后都用 pnpm"}});
  EXPECT_EQ(failed.status, 500);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(detail(failed).rfind("信号写入记忆失败: ", 0), 0u);
  EXPECT_EQ(qvtest::read_file(memory_files::patterns_file(project_.path()).display()), "\xff");
}

TEST_F(MemoryRoutesTest, UserMemoryRoutes) {
  auto init = call("POST", "/p1/memory/user/init");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(oj::parse(init.body)["claude_entry_installed"], true);
  auto patch = call("PATCH", "/p1/memory/settings", {{"global_memory_enabled", false}});
  EXPECT_EQ(oj::parse(patch.body)["global_memory_enabled"], false);
  // An unknown key is refused by name, while a value of the wrong type in the next settings call
  // is a validation error, 422.
  EXPECT_EQ(detail(call("PATCH", "/p1/memory/settings", {{"user_files", {{{"key", "notes"}}}}})),
            "未知的用户 memory 文件: notes");
  EXPECT_EQ(call("PATCH", "/p1/memory/settings", {{"user_memory_enabled", "yes"}}).status, 422);
  EXPECT_EQ(oj::parse(call("GET", "/p1/memory/user/files").body)["files"].size(), 5u);
  EXPECT_EQ(call("PUT", "/p1/memory/user/files/team_rules", {{"content", "规则\n"}}).status, 200);
  // The content must come back exactly as sent, including its final newline.
  EXPECT_EQ(oj::parse(call("GET", "/p1/memory/user/files/team_rules").body)["content"], "规则\n");
  // The route key uses an underscore while the file name on disk uses a dash. Deleting the file
  // directly makes a known key without a file, which answers 404; a key that is not known at all
  // answers 400.
  std::filesystem::remove(project_.path() / ".kelvory/memory/user/known-gotchas.md");
  auto missing = call("GET", "/p1/memory/user/files/known_gotchas");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing), "用户 memory 文件不存在");
  EXPECT_EQ(call("GET", "/p1/memory/user/files/notes").status, 400);
  EXPECT_EQ(detail(call("POST", "/p1/memory/user/promote-pattern", {{"pattern_id", "x"}})), "未找到 pattern: x");
  EXPECT_EQ(detail(call("POST", "/p1/memory/user/drafts/apply",
                        {{"draft_name", "a.ai-draft.md"}, {"target_key", "team_rules"}})),
            "draft 不存在");
  auto sync = oj::parse(call("POST", "/p1/memory/sync-claude-md").body);
  EXPECT_EQ(sync["runtime"]["enabled"], false);
}

TEST_F(MemoryRoutesTest, AReadTokenMayReadButNotWrite) {
  const std::string token = qvtest::issue_bridge_token("t1", "read");
  // The peer header gives the request a remote address, so it is the token's read scope that
  // decides what it may do.
  const qvtest::HeaderList remote = {{"X-Test-Peer", "203.0.113.9"}, {"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("GET", "/p1/memory/entries", nullptr, remote).status, 200);
  EXPECT_EQ(call("GET", "/p1/memory/settings", nullptr, remote).status, 200);
  struct Write {
    const char* method;
    const char* path;
    oj body;
  };
  // Some of these requests name entries that do not exist. The answer must still be 403, which
  // shows that the scope is checked before the entry is looked up.
  for (const Write& w : {Write{"PUT", "/p1/memory/patterns", {{"content", "x"}}},
                         Write{"POST", "/p1/memory/entries/add", {{"content", "x"}}},
                         Write{"POST", "/p1/memory/entries/pin", {{"entry_id", 0}}},
                         Write{"POST", "/p1/memory/write-from-signal", {{"message", "以后都用 pnpm"}}},
                         Write{"POST", "/p1/memory/pending/confirm", {{"entry_id", 0}}},
                         Write{"POST", "/p1/memory/user/init", nullptr},
                         Write{"PATCH", "/p1/memory/settings", oj::object()},
                         Write{"PUT", "/p1/memory/user/files/team_rules", {{"content", "x"}}}}) {
    EXPECT_EQ(call(w.method, w.path, w.body, remote).status, 403) << w.method << " " << w.path;
  }
  // Neither the refused writes nor the two permitted reads may create the memory folder.
  EXPECT_FALSE(std::filesystem::exists(memory_files::memory_dir(project_.path()).display()));
}

}  // namespace
}  // namespace quorvanel
