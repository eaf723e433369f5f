// The global memory routes on a real server: "global" is never a project id there, the limit of
// twenty entries, replacement under the same key, and deletions by fingerprint.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/memory/global_memory.h"
#include "backend/memory/memory_routes.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// Drives the memory routes over HTTP and compares statuses, JSON bodies and, in one test, the
// stored file. The fixture registers project p1 on a temporary directory before it starts the
// server, and call() sends each request through a new connection. What one request leaves on disk
// is what the next one reads, so the steps inside a test depend on their order and on a global
// store that starts empty. server_ is declared after project_ and is therefore destroyed first,
// while the project directory still exists.
class GlobalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  // A null body is sent as an empty string, not as the JSON text null; the GET calls and the
  // review POST rely on this.
  qvtest::HttpResponse call(const std::string& method, const std::string& path, const oj& body = nullptr) {
    qvtest::HttpConnection c(server_->port());
    return c.request(method, "/api/projects" + path, {{"Content-Type", "application/json"}},
                     body.is_null() ? std::string() : body.dump());
  }
  oj entries() { return oj::parse(call("GET", "/global/memory/entries").body)["entries"]; }
  qvtest::TempDir project_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(GlobalRoutesTest, WriteListReplaceAndLimit) {
  auto listed = call("GET", "/global/memory/entries");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(oj::parse(listed.body)["summary"]["entries"], 0);
  EXPECT_EQ(oj::parse(call("POST", "/global/memory/write", {{"content", "  "}}).body)["detail"], "格式化后内容为空");

  auto first = call("POST", "/global/memory/write", {{"content", "## [偏好] 缩进用 4 空格\n代码缩进 4 空格"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(oj::parse(first.body)["entry_count"], 1);
  const std::string text = qvtest::read_file(global_memory::global_memory_file());
  // rfind with position 0 can match only at the start, so the header must open the file with the
  // first entry right after one blank line.
  EXPECT_EQ(text.rfind("# Global Memory\n\n## [", 0), 0u) << text;
  EXPECT_NE(text.find("source:user-manual"), std::string::npos);

  // The content claims source:llm, yet the entry is listed as user-manual: the route sets the
  // source itself and ignores the one in the text.
  auto llm = call("POST", "/global/memory/write",
                  {{"content", "## [偏好] 提交信息\n<!-- source:llm | created:2026-01-01 -->\n写中文"}});
  ASSERT_EQ(llm.status, 200);
  EXPECT_EQ(entries()[1]["source"], "user-manual");

  // Two entries exist already, so i = 2 to 19 adds eighteen and lands exactly on 20. The number in
  // each title keeps the keys distinct; a repeated key would replace an entry instead of adding
  // one.
  for (int i = 2; i < 20; ++i)
    ASSERT_EQ(call("POST", "/global/memory/write", {{"content", "## 约定 " + std::to_string(i) + "\n内容"}}).status, 200);
  auto full = call("POST", "/global/memory/write", {{"content", "## 新约定\n内容"}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(oj::parse(full.body)["detail"], "全局 memory 已达上限（20 条），请先删除旧条目");
  // A full store still accepts a known key: the count stays 20 and the new body appears at index
  // 0, where the old entry was.
  auto same_key = call("POST", "/global/memory/write", {{"content", "## [偏好] 缩进用 4 空格\n改成 2 空格？不，仍是 4"}});
  ASSERT_EQ(same_key.status, 200);
  EXPECT_EQ(oj::parse(same_key.body)["entry_count"], 20);
  EXPECT_NE(entries()[0]["body"].get<std::string>().find("仍是 4"), std::string::npos);
}

TEST_F(GlobalRoutesTest, DeletionsCompareFingerprints) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(call("POST", "/global/memory/write", {{"content", "## 约定 " + std::to_string(i) + "\n内容"}}).status, 200);
  const oj before = entries();
  // The fingerprint belongs to entry 1 while the id says 0, so the mismatch must stop the
  // deletion.
  EXPECT_EQ(call("POST", "/global/memory/delete", {{"entry_id", 0}, {"fingerprint", before[1]["fingerprint"]}}).status,
            400);
  // Five entries have ids 0 to 4, so 5 is out of range. The whole batch is refused, and the valid
  // id 1 survives with it.
  auto invalid = call("POST", "/global/memory/delete-batch", {{"entry_ids", {1, 5}}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(entries().size(), 5u);
  // A blank fingerprint counts as none given, and the key "x", which is no entry id, is ignored.
  // Both ids refer to the list as it was before the batch: if removing 1 shifted the rest first,
  // id 2 would hit "约定 3".
  auto blank = call("POST", "/global/memory/delete-batch",
                    {{"entry_ids", {1, 2}}, {"entry_fingerprints", {{"1", " "}, {"x", "zz"}}}});
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(oj::parse(blank.body)["deleted_titles"], oj::array({"[工程约定] 约定 1", "[工程约定] 约定 2"}));
  // The fingerprint taken before the batch still fits entry 0, since deleting other entries does
  // not change it. That leaves 5 - 2 - 1 = 2.
  ASSERT_EQ(call("POST", "/global/memory/delete", {{"entry_id", 0}, {"fingerprint", before[0]["fingerprint"]}}).status,
            200);
  EXPECT_EQ(entries().size(), 2u);
}

// Pin, unpin and negative feedback refuse a fingerprint that no longer names the entry.
TEST_F(GlobalRoutesTest, EntryActionsRefuseAStaleFingerprint) {
  ASSERT_EQ(call("POST", "/p1/memory/entries/add", {{"content", "## 甲\na"}}).status, 200);
  ASSERT_EQ(call("POST", "/p1/memory/entries/add", {{"content", "## 乙\nb"}}).status, 200);
  const oj listed = oj::parse(call("GET", "/p1/memory/entries").body)["entries"];
  const std::string second = listed[1]["fingerprint"];
  for (const char* route : {"/p1/memory/entries/pin", "/p1/memory/entries/unpin", "/p1/memory/entries/negative-feedback"})
    EXPECT_EQ(call("POST", route, {{"entry_id", 0}, {"fingerprint", second}}).status, 400) << route;
  // Comparing the complete listing shows that the three refusals changed no listed field, not just
  // that they returned 400.
  EXPECT_EQ(oj::parse(call("GET", "/p1/memory/entries").body)["entries"], listed);
  EXPECT_EQ(call("POST", "/p1/memory/entries/pin", {{"entry_id", 1}, {"fingerprint", second}}).status, 200);
  // The fingerprint is optional here; without one the id alone selects the entry.
  EXPECT_EQ(call("POST", "/p1/memory/entries/negative-feedback", {{"entry_id", 0}}).status, 200);
}

TEST_F(GlobalRoutesTest, ProjectReviewThroughTheRoutes) {
  EXPECT_EQ(call("POST", "/nope/memory/review").status, 404);
  ASSERT_EQ(call("POST", "/p1/memory/entries/add", {{"content", "## 日志格式\n写 JSON"}}).status, 200);
  ASSERT_EQ(call("POST", "/p1/memory/entries/negative-feedback", {{"entry_id", 0}}).status, 200);
  auto review = call("POST", "/p1/memory/review");
  ASSERT_EQ(review.status, 200);
  EXPECT_EQ(oj::parse(review.body)["summary"]["negative"], 1);
  // An empty list has the right type and is refused with 400 and a message, whereas a string in
  // place of the list fails earlier as a malformed request with 422.
  auto none = call("POST", "/p1/memory/review/apply", {{"suggestion_ids", oj::array()}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(oj::parse(none.body)["detail"], "未选择整理建议");
  EXPECT_EQ(call("POST", "/p1/memory/review/apply", {{"suggestion_ids", "x"}}).status, 422);
}

}  // namespace
}  // namespace quorvanel
