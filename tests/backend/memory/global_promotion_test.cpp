// Promotion of a project entry to global memory and the global review, on real files and
// through the routes: preview and promotion (token, fingerprint, quota, warnings, log line), the
// review's rules and groups, and applying with snapshots and usage records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/memory/global_memory.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_routes.h"
#include "backend/memory/memory_service.h"
#include "backend/utils/paths.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel::global_memory {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds memory and usage files by hand, runs previews, promotions and reviews on them, and then
// reads the files back to see what was moved, merged or left alone. Some steps call the functions
// directly and others go through the server; both work on the same files, so their results can be
// mixed within a test. Entries are addressed by their position in the file, starting at 0, and
// reviews refer to them the same way. This helper stamps entries with today's date, so a test that
// needs an old entry has to write its text itself.
std::string entry(const std::string& title, const std::string& body, const std::string& meta = "source:user-explicit") {
  return "## " + title + "\n<!-- " + meta + " | created:" + memory_entry::today() + " -->\n" + body + "\n";
}

// Registers two projects: p1 on a real temporary directory, and p2 with a path but no name, which
// exercises the fallback to the id. The write helpers replace a whole file, so entry ids start
// again at 0 after each call.
class PromotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}, {"p2", {{"path", "/x"}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  fs::path dir() const { return project_.path(); }
  void write_project(const std::vector<std::string>& entries) {
    std::string text = "# Project Patterns\n\n";
    for (const auto& e : entries) text += e + "\n";
    qvtest::write_file(memory_files::patterns_file(dir()).display(), text);
  }
  void write_global(const std::vector<std::string>& entries) {
    std::string text = "# Global Memory\n\n";
    for (const auto& e : entries) text += e + "\n";
    qvtest::write_file(global_memory_file(), text);
  }
  // Usage records are keyed by the title without its bracketed category: "[工程约定] 目录约定" is stored
  // under "目录约定". A record under another key would not be matched to its entry.
  void write_usage(const oj& entries) {
    qvtest::write_file(global_usage_file(), oj{{"version", 1}, {"entries", entries}}.dump());
  }
  std::string patterns() const { return qvtest::read_file(memory_files::patterns_file(dir()).display()); }
  qvtest::HttpResponse call(const std::string& path, const oj& body = nullptr) {
    qvtest::HttpConnection c(server_->port());
    return c.request("POST", "/api/projects" + path, {{"Content-Type", "application/json"}},
                     body.is_null() ? std::string() : body.dump());
  }
  // Gives an empty string when the body has no "detail", so a comparison with an expected message
  // fails normally instead of throwing.
  static std::string detail(const qvtest::HttpResponse& r) { return oj::parse(r.body).value("detail", std::string()); }
  qvtest::TempDir project_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(PromotionTest, PreviewThenPromoteMovesTheEntry) {
  write_project({entry("[工程约定] 日志格式", "日志写 JSON"), entry("[用户偏好] 缩进用 4 空格", "代码缩进 4 空格")});
  auto preview = call("/p1/memory/entries/promote/preview", {{"entry_id", 1}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  const oj p = oj::parse(preview.body);
  EXPECT_EQ(p["title"], "[用户偏好] 缩进用 4 空格");
  EXPECT_EQ(p["current_global_count"], 0);
  EXPECT_EQ(p["remaining_quota"], 20);
  EXPECT_EQ(p["can_promote"], true);
  EXPECT_EQ(p["affected_projects"], oj::array({"P", "p2"}));
  EXPECT_EQ(p["impact"], "提升后该条目将从本项目移除，并对所有项目全局生效（当前 2 个项目）。");
  EXPECT_EQ(p["warnings"], oj::array());
  // The preview must not write: the global file does not even exist afterwards. Id 2 is one past
  // the last entry of this two-entry project.
  EXPECT_FALSE(fs::exists(global_memory_file()));
  EXPECT_EQ(detail(call("/p1/memory/entries/promote/preview", {{"entry_id", 2}})), "条目不存在");

  const std::string before = patterns();
  const std::string second_fp = memory_service::list_entries(dir())[1]["fingerprint"];
  const std::string first_fp = memory_service::list_entries(dir())[0]["fingerprint"];
  // The first two rows fail on a missing or wrong token, the third on an id that does not exist,
  // and the last pairs entry 1 with the fingerprint of entry 0.
  struct Refusal {
    oj body;
    std::string error;
  } refusals[] = {
      {{{"entry_id", 1}}, "需要二次确认（confirm_token=confirmed）"},
      {{{"entry_id", 1}, {"confirm_token", "yes"}}, "需要二次确认（confirm_token=confirmed）"},
      {{{"entry_id", 5}, {"confirm_token", "confirmed"}}, "条目不存在"},
      {{{"entry_id", 1}, {"confirm_token", "confirmed"}, {"fingerprint", first_fp}}, "条目不存在或已变化，请刷新后重试"},
  };
  for (const auto& r : refusals) {
    auto out = call("/p1/memory/entries/promote", r.body);
    EXPECT_EQ(out.status, 400) << r.body.dump();
    EXPECT_EQ(detail(out), r.error) << r.body.dump();
  }
  EXPECT_EQ(patterns(), before);
  EXPECT_FALSE(fs::exists(global_memory_file()));

  auto promoted =
      call("/p1/memory/entries/promote", {{"entry_id", 1}, {"confirm_token", "confirmed"}, {"fingerprint", second_fp}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  // ordered_json compares objects with their key order, so this fixes the order success, error,
  // promoted_title as well as the values.
  EXPECT_EQ(oj::parse(promoted.body), oj::parse(R"({"success": true, "error": null, "promoted_title": "[用户偏好] 缩进用 4 空格"})"));
  const oj listed = list_global_entries();
  ASSERT_EQ(listed.size(), 1u);
  // The entry was written as user-explicit; promotion changes its source to promoted and records
  // the project it came from.
  EXPECT_EQ(listed[0]["source"], "promoted");
  EXPECT_EQ(listed[0]["origin_project_dir"], dir().string());
  const oj left = memory_service::list_entries(dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["title"], "[工程约定] 日志格式");
  const std::string log = qvtest::read_file(global_memory_dir() / "logs" / "promotions.log");
  const std::string tail = " | promoted | [用户偏好] 缩进用 4 空格 | from:" + dir().string() + "\n";
  // Must stay an ASSERT: with a log shorter than the tail, the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_GT(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  // The first newline is also the last character, so the log holds exactly one line and the four
  // refusals above added none.
  EXPECT_EQ(log.find('\n'), log.size() - 1);
  EXPECT_NE(log.find("+00:00 | promoted"), std::string::npos) << log;
}

TEST_F(PromotionTest, PreviewQuotaOverwriteAndWarnings) {
  std::vector<std::string> twenty;
  // Nineteen numbered entries, 0 to 18, and the jest entry fill the store to its limit of 20. "约定
  // 3" sits at index 3, which the replacement check at the end uses.
  for (int i = 0; i < 19; ++i) twenty.push_back(entry("[工程约定] 约定 " + std::to_string(i), "内容"));
  twenty.push_back(entry("[工程约定] 测试框架用 jest", "单元测试用 jest"));
  // The remaining quota is 20 minus the stored entries, so one entry gives 19. In these cases only
  // a full store without the same key blocks promotion; duplicate, project_specific and conflict
  // are warnings that leave can_promote true. A full store with the same key warns of the
  // duplicate but not of the quota.
  struct Case {
    std::string name;
    std::vector<std::string> global;
    std::string entry;
    int64_t remaining;
    bool overwrite, can_promote;
    std::vector<std::string> warnings;
  } cases[] = {
      {"full, same key", twenty, entry("[工程约定] 约定 3", "新内容"), 0, true, true, {"duplicate"}},
      {"full, new key", twenty, entry("[工程约定] 新约定", "内容"), 0, false, false, {"quota"}},
      {"quota left, same key", {entry("[工程约定] 约定 3", "旧")}, entry("[工程约定] 约定 3", "新"), 19, false, true,
       {"duplicate"}},
      {"project path", {}, entry("[工程约定] 记忆目录", "放在 .kelvory/memory 下"), 20, false, true, {"project_specific"}},
      {"product name", {}, entry("[工程约定] 名称", "界面写 Quorvanel"), 20, false, true, {"project_specific"}},
      {"conflicting choice", {entry("[工程约定] 测试框架用 jest", "单元测试用 jest")},
       entry("[工程约定] 测试框架用 vitest", "单元测试用 vitest"), 19, false, true, {"conflict"}},
  };
  for (const auto& c : cases) {
    write_global(c.global);
    write_project({c.entry});
    const oj p = preview_promotion(dir(), 0);
    EXPECT_EQ(p["remaining_quota"], c.remaining) << c.name;
    EXPECT_EQ(p["will_overwrite"], c.overwrite) << c.name;
    EXPECT_EQ(p["can_promote"], c.can_promote) << c.name;
    // The types are compared as a complete list, so an unexpected extra warning fails the case
    // just as a missing one does.
    std::vector<std::string> types;
    for (const auto& w : p["warnings"]) types.push_back(w["type"]);
    EXPECT_EQ(types, c.warnings) << c.name;
    const std::string impact = p["impact"];
    // Checks both directions: the sentence about overwriting must be present when the key exists
    // and absent when it does not.
    EXPECT_EQ(impact.find("个项目）。 将覆盖同名全局 Memory。") != std::string::npos, c.overwrite) << c.name;
  }
  // A full store without the key refuses the promotion and leaves both files as they were.
  write_global(twenty);
  write_project({entry("[工程约定] 新约定", "内容")});
  const std::string global_before = qvtest::read_file(global_memory_file());
  // Called directly, a refusal comes back as a result with success false rather than as an
  // exception, and it still names the entry concerned.
  const oj refused = promote_to_global(dir(), 0, "confirmed");
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "全局 memory 已达上限（20 条），请先删除旧条目");
  EXPECT_EQ(refused["promoted_title"], "[工程约定] 新约定");
  EXPECT_EQ(qvtest::read_file(global_memory_file()), global_before);
  EXPECT_EQ(memory_service::list_entries(dir()).size(), 1u);
  // The same key replaces the global entry in place.
  write_project({entry("[工程约定] 约定 3", "新内容")});
  ASSERT_EQ(promote_to_global(dir(), 0, "confirmed")["success"], true);
  const oj listed = list_global_entries();
  EXPECT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed[3]["body"], "新内容");
  EXPECT_EQ(memory_service::list_entries(dir()).size(), 0u);
}

TEST_F(PromotionTest, UnreadableFilesAreNeverWrittenOver) {
  write_project({entry("[工程约定] 日志格式", "日志写 JSON")});
  const std::string project_before = patterns();
  // The bytes ff fe are not valid UTF-8. Promotion has to fail before the entry leaves the project
  // file, or the entry would be lost from both sides; the broken global file also keeps its bytes.
  qvtest::write_file(global_memory_file(), "# Global Memory\n\n\xff\xfe broken\n");
  EXPECT_THROW(promote_to_global(dir(), 0, "confirmed"), memory_files::MemoryFileUnreadable);
  EXPECT_EQ(patterns(), project_before);
  EXPECT_EQ(qvtest::read_file(global_memory_file()), "# Global Memory\n\n\xff\xfe broken\n");
  auto route = call("/p1/memory/entries/promote", {{"entry_id", 0}, {"confirm_token", "confirmed"}});
  EXPECT_EQ(route.status, 500);
  EXPECT_EQ(detail(route).rfind("提升记忆失败: ", 0), 0u) << route.body;

  write_global({entry("[工程约定] 甲", "负", "source:llm | negative_count:2")});
  // Now the global file is readable and the usage file is not JSON. Promotion must still leave the
  // global and project files untouched, so a failure on usage data cannot end in a half-finished
  // move.
  qvtest::write_file(global_usage_file(), "{not json");
  const std::string global_text = qvtest::read_file(global_memory_file());
  EXPECT_THROW(promote_to_global(dir(), 0, "confirmed"), std::exception);
  EXPECT_EQ(qvtest::read_file(global_memory_file()), global_text);
  EXPECT_EQ(patterns(), project_before);
  // The review itself tolerates the broken usage file and still yields a suggestion for the entry
  // with negative_count:2. Applying it throws, with both files unchanged.
  const std::string id = review_global_entries()["suggestions"][0]["id"];
  const std::string global_before = qvtest::read_file(global_memory_file());
  EXPECT_THROW(apply_global_review_suggestions({id}), std::exception);
  EXPECT_EQ(qvtest::read_file(global_memory_file()), global_before);
  EXPECT_EQ(qvtest::read_file(global_usage_file()), "{not json");
}

// The names come from the registry, with the id standing in for a missing name. Once the registry
// cannot be parsed, the directories under projects in the data directory are used instead: an
// empty list at first, then "alpha".
TEST_F(PromotionTest, ProjectNamesWithoutARegistry) {
  EXPECT_EQ(list_all_project_names(), (std::vector<std::string>{"P", "p2"}));
  qvtest::write_file(project_data::projects_file(), "[broken");
  EXPECT_EQ(list_all_project_names(), std::vector<std::string>{});
  fs::create_directories(data_dir() / "projects" / "alpha");
  EXPECT_EQ(list_all_project_names(), std::vector<std::string>{"alpha"});
}

TEST_F(PromotionTest, ReviewRules) {
  const std::string old_day = "2020-01-01";
  // Both entries get an origin, but only the first names a registered project. That difference
  // decides whether their downgrades can be applied.
  write_usage({{"目录约定", {{"origin_project_dir", dir().string()}}},
               {"别处目录", {{"origin_project_dir", "/not/registered"}}}});
  // Position matters here, since the expected ids below are indexes into this list. Entry 2 is
  // written out because it needs an old date and a low hit count. Entry 5 has no usage record and
  // gets no suggestion, although similar text causes a warning in the promotion preview.
  write_global({
      entry("[工程约定] 负反馈", "不准", "source:user-manual | negative_count:2"),
      entry("[工程约定] 改按钮颜色", "按钮改成蓝色", "source:llm"),
      "## [工程约定] 老条目\n<!-- source:user-manual | created:" + old_day + " | hit_count:1 -->\n很少用\n",
      entry("[工程约定] 目录约定", "文件放在 frontend/src/ 下", "source:promoted"),
      entry("[工程约定] 别处目录", "见 本项目 说明", "source:promoted"),
      entry("[工程约定] 名称写法", "界面写 Quorvanel", "source:promoted"),
      entry("[工程约定] 测试框架用 vitest", "单元测试", "source:promoted"),
      entry("[工程约定] 测试框架用 jest", "单元测试", "source:promoted"),
  });
  const oj review = review_global_entries();
  // Expected results in order: entries 0 to 2 are deleted with falling severity, 3 and 4 are
  // downgraded, and 6 and 7, which choose different tools for one topic, share a single rewrite.
  // Entry 4 cannot be applied because its origin is not registered.
  struct Want {
    std::string action, severity;
    std::vector<int> ids;
    bool applyable;
  } wants[] = {
      {"delete", "high", {0}, true},     {"delete", "medium", {1}, true}, {"delete", "low", {2}, true},
      {"downgrade", "medium", {3}, true}, {"downgrade", "medium", {4}, false}, {"rewrite", "high", {6, 7}, true},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(review["suggestions"].size(), std::size(wants)) << review.dump(2);
  for (size_t i = 0; i < std::size(wants); ++i) {
    const oj& s = review["suggestions"][i];
    EXPECT_EQ(s["action"], wants[i].action) << i;
    EXPECT_EQ(s["severity"], wants[i].severity) << i;
    EXPECT_EQ(s["entry_ids"], oj(wants[i].ids)) << i;
    EXPECT_EQ(s["applyable"], wants[i].applyable) << i;
  }
  // The target is reported as a canonical path, so the expected value is resolved too; a temporary
  // directory reached through a symbolic link would otherwise compare unequal.
  EXPECT_EQ(review["suggestions"][3]["target_project_dir"], fs::canonical(dir()).string());
  EXPECT_EQ(review["suggestions"][4]["target_project_dir"], "");
  EXPECT_EQ(review["suggestions"][0]["title"], "删除负反馈全局记忆：[工程约定] 负反馈");
  EXPECT_EQ(review["suggestions"][2]["reason"].get<std::string>().rfind("已存在 ", 0), 0u);
  EXPECT_EQ(review["suggestions"][5]["title"], "重写冲突全局记忆：测试框架");
  EXPECT_NE(review["suggestions"][5]["new_entry"].get<std::string>().find("source:global-review"), std::string::npos);
  EXPECT_EQ(review["summary"]["suggestions"], 6);
  EXPECT_EQ(review["summary"]["delete"], 3);
  EXPECT_EQ(review["summary"]["downgrade"], 2);
  EXPECT_EQ(review["summary"]["rewrite"], 1);
  EXPECT_EQ(review["summary"]["entries"], 8);
  // Through the route, "global" is not a project.
  auto route = call("/global/memory/review");
  ASSERT_EQ(route.status, 200);
  // Equal suggestions, ids included, show that an unchanged store gives the same ids on a second
  // review. Applying depends on that, as the caller sends back ids from an earlier one.
  EXPECT_EQ(oj::parse(route.body)["suggestions"], review["suggestions"]);
}

TEST_F(PromotionTest, ApplyMergeKeepsUsageAndSnapshots) {
  // The first two entries have the same body and similar titles, so they form one merge; the third
  // shares nothing with them and must survive.
  write_global({entry("[工程约定] 提交信息规范", "提交信息 写中文 并写明原因 和影响范围", "source:user-manual"),
                entry("[工程约定] 提交信息要求", "提交信息 写中文 并写明原因 和影响范围", "source:user-manual"),
                entry("[工程约定] 无关条目", "完全 不同 的 内容", "source:user-manual")});
  write_usage({{"提交信息规范", {{"hit_count", 3}}}, {"提交信息要求", {{"hit_count", 2}}}});
  const std::string global_before = qvtest::read_file(global_memory_file());
  const std::string usage_before = qvtest::read_file(global_usage_file());
  const oj review = review_global_entries();
  ASSERT_EQ(review["suggestions"].size(), 1u) << review.dump(2);
  const oj& s = review["suggestions"][0];
  ASSERT_EQ(s["action"], "merge");
  // A blank id counts as no selection, while a well-formed id that matches no current suggestion
  // is reported as no longer valid. Neither call may change the files, as the snapshot check below
  // compares with the text read before them.
  EXPECT_EQ(apply_global_review_suggestions({" "})["error"], "未选择整理建议");
  EXPECT_EQ(apply_global_review_suggestions({"merge-0-1-0000000000-x"})["error"], "所选建议不可执行或已失效，请重新体检");

  auto applied = call("/global/memory/review/apply", {{"suggestion_ids", {s["id"]}}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const oj out = oj::parse(applied.body);
  EXPECT_EQ(out["applied"], 1);
  // The snapshot holds the text from before the merge, byte for byte, so the old state can be
  // restored from it.
  EXPECT_EQ(qvtest::read_file(out["snapshot"].get<std::string>()), global_before);
  const oj listed = list_global_entries();
  ASSERT_EQ(listed.size(), 2u);
  const std::string merged_key = listed[0]["key"];
  EXPECT_EQ(listed[0]["source"], "global-review");
  const oj usage = oj::parse(qvtest::read_file(global_usage_file()))["entries"];
  // The hits of both sources are added, 3 + 2 = 5, under the key of the merged entry. A size of 1
  // shows that no record is left under a key that no longer has an entry.
  EXPECT_EQ(usage[merged_key]["hit_count"], 5);
  EXPECT_EQ(usage.size(), 1u) << usage.dump(2);

  // A second apply right away keeps the first snapshot beside its own.
  write_global({entry("[工程约定] 甲", "负", "source:llm | negative_count:2")});
  const std::string second_text = qvtest::read_file(global_memory_file());
  const oj again = apply_global_review_suggestions({review_global_entries()["suggestions"][0]["id"]});
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_NE(again["snapshot"], out["snapshot"]);
  EXPECT_EQ(qvtest::read_file(out["snapshot"].get<std::string>()), global_before);
  EXPECT_EQ(qvtest::read_file(again["snapshot"].get<std::string>()), second_text);
  // Each apply also saves the usage file, so two applies must leave two such snapshots.
  size_t usage_snapshots = 0;
  for (const auto& f : fs::directory_iterator(global_memory_dir() / "review-snapshots"))
    if (f.path().filename().string().rfind("global-usage-", 0) == 0) ++usage_snapshots;
  EXPECT_EQ(usage_snapshots, 2u);
  // Derives the name of the matching usage snapshot: substr(7) drops "global-", the rest is put
  // after "global-usage-", and the extension becomes .json. This works only while both snapshots
  // of one apply share the same name suffix.
  const std::string first_usage_snapshot =
      (global_memory_dir() / "review-snapshots" /
       ("global-usage-" + fs::path(out["snapshot"].get<std::string>()).filename().string().substr(7)))
          .replace_extension(".json")
          .string();
  EXPECT_EQ(qvtest::read_file(first_usage_snapshot), usage_before);
}

TEST_F(PromotionTest, ApplyDowngradeBeforeAnOverlappingMerge) {
  // Only the first entry has a known origin. No project entry is written in this test, so the one
  // found later can come only from the downgrade.
  write_usage({{"目录约定", {{"origin_project_dir", dir().string()}}}});
  write_global({entry("[工程约定] 目录约定", "文件放在 frontend/src/ 目录 下面 统一 管理", "source:promoted"),
                entry("[工程约定] 目录规则", "文件放在 frontend/src/ 目录 下面 统一 管理", "source:promoted")});
  const oj review = review_global_entries();
  ASSERT_EQ(review["suggestions"].size(), 3u) << review.dump(2);
  ASSERT_EQ(review["suggestions"][0]["action"], "downgrade");
  ASSERT_EQ(review["suggestions"][2]["action"], "merge");
  // Collected before anything is applied, for the last check: once the store has changed, these
  // ids must be refused.
  std::vector<std::string> ids;
  for (const auto& s : review["suggestions"])
    if (s["applyable"].get<bool>()) ids.push_back(s["id"]);
  // Both suggestions involve entry 0. The downgrade moves it to the project, so the merge loses
  // one of its sources and is skipped; the call still succeeds and reports one applied suggestion.
  const oj out = apply_global_review_suggestions({review["suggestions"][0]["id"], review["suggestions"][2]["id"]});
  ASSERT_EQ(out["success"], true) << out.dump();
  ASSERT_EQ(out["applied_suggestions"].size(), 1u);
  EXPECT_EQ(out["applied_suggestions"][0]["action"], "downgrade");
  const oj listed = list_global_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "[工程约定] 目录规则");
  const oj project = memory_service::list_entries(dir());
  ASSERT_EQ(project.size(), 1u);
  EXPECT_EQ(project[0]["title"], "[工程约定] 目录约定");
  const oj usage = oj::parse(qvtest::read_file(global_usage_file()))["entries"];
  // The usage record leaves together with the entry, so it cannot attach itself to a later global
  // entry with the same key.
  EXPECT_FALSE(usage.contains("目录约定"));
  // The old ids no longer match.
  EXPECT_EQ(apply_global_review_suggestions(ids)["error"], "所选建议不可执行或已失效，请重新体检");
}

}  // namespace
}  // namespace quorvanel::global_memory
