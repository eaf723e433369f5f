// Feature list edits through the routes: description changes (refused for completed and
// running features, committed and emitted), manual completion, the milestone domain, the
// listing, deletion and insertion with their renumbering while no run uses the list (a run's
// edits keep every id: the concurrent edits against a running engine), and the refusals of a
// missing project, list, feature or bad input.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/feature_routes.h"
#include "backend/utils/project_folders.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/git_fixture.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string BASE = "/api/projects/p0000001";

// The tests seed the list by writing its file, drive the routes over HTTP and read the same file
// back, so an expectation on stored() checks what was persisted and not just what the route
// answered.
class FeatureEdits : public ::testing::Test {
 protected:
  FeatureEdits() {
    server = std::make_unique<qvtest::ShippedServer>();
    qvtest::make_git_repo(project.path());
    qvtest::register_project("p0000001", {{"name", "app"}, {"path", project.path().string()}});
  }
  fs::path list() const { return task_lists::list_path(project.path(), task_lists::TaskList::feature); }
  void write_list(const ordered_json& tasks) const { qvtest::write_file(list(), tasks.dump()); }
  ordered_json stored() const { return ordered_json::parse(qvtest::read_file(list())); }
  // A 200 gives the parsed body; another status is reduced to {"http_status": n} and its body is
  // dropped. An expected {"error": ...} therefore also states that the refusal came with status
  // 200, while a validation failure shows up as {"http_status": 422}.
  ordered_json call(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& type = "application/json") const {
    qvtest::HttpResponse r = qvtest::http_request(server->port(), method, target, {{"Content-Type", type}}, body);
    if (r.status != 200) return {{"http_status", r.status}};
    return ordered_json::parse(r.body);
  }
  ordered_json form(const std::string& method, const std::string& target, const std::string& body) const {
    return call(method, target, body, "application/x-www-form-urlencoded");
  }
  // git log ends the subject with a newline, which is why the expected messages end with one too.
  std::string last_commit() const { return qvtest::git_in(project.path(), {"log", "-1", "--format=%s"}).out; }
  // Ids come out in list order, so comparing with [1, 2, 3] checks the numbering and the order
  // together. It expects the stored list to be a plain array, not the older object form.
  ordered_json ids() const {
    ordered_json out = ordered_json::array();
    for (const ordered_json& t : stored()) out.push_back(t["id"]);
    return out;
  }

  // Members are destroyed in reverse order: the server goes first, then the folder it works in.
  qvtest::TempDir project;
  std::unique_ptr<qvtest::ShippedServer> server;
};

TEST_F(FeatureEdits, DescriptionChangesAreRefusedForDoneOrRunningFeaturesAndCommittedAndEmitted) {
  write_list({{{"id", 1}, {"description", "old"}, {"passes", false}, {"status", "pending"}},
              {{"id", 2}, {"description", "done"}, {"passes", true}, {"status", "completed"}},
              {{"id", 3}, {"description", "busy"}, {"passes", false}, {"status", "in_progress"}}});
  std::mutex lock;
  std::vector<ordered_json> events;
  auto registration = orchestrator().listener_context("p0000001", [&](const ordered_json& e) {
    std::lock_guard<std::mutex> hold(lock);
    if (e.value("type", "") == "feature_updated") events.push_back(e);
  });
  EXPECT_EQ(form("POST", BASE + "/feature/2/update-description", "description=x"),
            (ordered_json{{"error", "已完成的 feature 不能直接修改，请描述调整需求"}}));
  EXPECT_EQ(form("POST", BASE + "/feature/3/update-description", "description=x"),
            (ordered_json{{"error", "正在执行中的 feature 不能修改"}}));
  // %20new%20text decodes to " new text". The leading space is kept, unlike in an insertion, which
  // trims its description.
  ordered_json answer = form("POST", BASE + "/feature/1/update-description", "description=%20new%20text");
  // ordered_json compares objects as sequences of pairs, so the expected value fixes the order of
  // the keys as well as their values.
  EXPECT_EQ(answer, (ordered_json{{"ok", true},
                                  {"feature", {{"id", 1}, {"description", " new text"}, {"passes", false}, {"status", "pending"}}}}));
  EXPECT_EQ(stored()[0]["description"], " new text");
  EXPECT_EQ(last_commit(), "feat: 修改 Feature #1 描述\n");
  std::lock_guard<std::mutex> hold(lock);
  // Three updates were posted and two were refused, so a single event shows that a refusal emits
  // nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], (ordered_json{{"feature_id", 1}, {"old_description", "old"}, {"new_description", " new text"}}));
}

TEST_F(FeatureEdits, CompletionDomainAndListingFromTheOlderObjectForm) {
  write_list({{"features", {{{"id", 1}, {"description", "a"}, {"passes", false}, {"status", "in_progress"}},
                            {{"id", 2}, {"description", "b"}, {"passes", true}, {"completed_at", "2025-01-01T00:00:00+00:00"}}}}});
  EXPECT_EQ(call("POST", BASE + "/feature/1/complete"),
            (ordered_json{{"ok", true}, {"feature_id", 1}, {"message", "Feature #1 已标记为完成"}}));
  ASSERT_TRUE(stored().is_array()) << "rewritten as a plain array";
  ordered_json first = stored()[0];
  EXPECT_EQ(first["passes"], true);
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["verification_override"], true);
  EXPECT_EQ(first["override_reason"], "manual_mark_complete");
  EXPECT_TRUE(first["completed_at"].get<std::string>().ends_with("+00:00"));
  call("POST", BASE + "/feature/2/complete", "{}");
  EXPECT_EQ(stored()[1]["completed_at"], "2025-01-01T00:00:00+00:00") << "an existing completion time is kept";

  // Feature 1 has no domain yet, and the old value is answered as the text "None", not as null.
  // The second PATCH then reports "auth", which shows the first one was stored.
  EXPECT_EQ(form("PATCH", BASE + "/feature/1/milestone", "milestone_domain=auth"),
            (ordered_json{{"ok", true}, {"feature_id", 1}, {"old_milestone_domain", "None"}, {"new_milestone_domain", "auth"},
                          {"message", "Feature #1 已分配到里程碑 auth"}}));
  EXPECT_EQ(form("PATCH", BASE + "/feature/1/milestone", "milestone_domain=pay")["old_milestone_domain"], "auth");
  // Feature 3 has no passes key and counts as pending: 1 completed and 2 pending make the total of
  // 3.
  write_list(ordered_json::array({{{"id", 1}, {"passes", true}}, {{"id", 2}, {"passes", false}}, {{"id", 3}}}));
  ordered_json listing = call("GET", BASE + "/features");
  EXPECT_EQ(listing["total"], 3);
  EXPECT_EQ(listing["completed"], 1);
  EXPECT_EQ(listing["pending"], 2);
  EXPECT_EQ(listing["features"], stored());
}

TEST_F(FeatureEdits, DeleteAndInsertRenumberTheListAndLeaveReferencesAlone) {
  write_list({{{"id", 1}, {"description", "a"}, {"category", "ui"}, {"priority", 3}, {"milestone_domain", "auth"},
               {"steps", {"s"}}, {"depends_on", {3}}},
              {{"id", 2}, {"description", "b"}, {"passes", true}, {"status", "completed"}},
              {{"id", 3}, {"description", "c"}, {"status", "in_progress"}, {"milestone_domain", ""}}});
  EXPECT_EQ(call("DELETE", BASE + "/feature/3"), (ordered_json{{"error", "正在执行中的 feature 不能删除"}}));
  // With 2 gone, "c" moves from id 3 to id 2, while the depends_on of "a" still holds 3. The
  // deletion of a running feature was refused before, so nothing had shifted until here.
  EXPECT_EQ(call("DELETE", BASE + "/feature/2")["deleted"]["description"], "b");
  EXPECT_EQ(ids(), (ordered_json{1, 2}));
  EXPECT_EQ(stored()[1]["description"], "c");
  EXPECT_EQ(stored()[0]["depends_on"], (ordered_json{3}));
  EXPECT_EQ(last_commit(), "feat: 删除 Feature #2\n");

  // The new feature takes id 1 and pushes "a" to 2 and "c" to 3. It copies category, priority and
  // milestone domain from its neighbour "a", but not the steps or depends_on, and its description
  // is trimmed.
  EXPECT_EQ(call("POST", BASE + "/feature/1/insert", R"({"position": "before", "description": "  first "})"),
            (ordered_json{{"ok", true},
                          {"feature", {{"id", 1}, {"description", "first"}, {"category", "ui"}, {"priority", 3}, {"passes", false},
                                       {"status", "pending"}, {"steps", ordered_json::array()}, {"milestone_domain", "auth"}}}}));
  EXPECT_EQ(ids(), (ordered_json{1, 2, 3}));
  EXPECT_EQ(stored()[1]["description"], "a");
  // The neighbour is now "c", which has neither category nor priority, so the defaults "feature"
  // and 1 appear; its empty domain yields no milestone_domain key. That "c" is running does not
  // stop an insertion after it.
  ordered_json appended = call("POST", BASE + "/feature/3/insert", R"({"position": "after", "description": "last"})");
  EXPECT_EQ(appended["feature"], (ordered_json{{"id", 4}, {"description", "last"}, {"category", "feature"}, {"priority", 1},
                                               {"passes", false}, {"status", "pending"}, {"steps", ordered_json::array()}}));
  EXPECT_EQ(last_commit(), "feat: 插入 Feature #4\n");
}

TEST_F(FeatureEdits, RefusalsOfMissingThingsAndBadInput) {
  struct Case {
    std::string method, target, body;
    ordered_json answer;
  };
  const std::string insert = R"({"position": "after", "description": "x"})";
  // No list file exists while this table runs, which the first case relies on. The two bad
  // insertions are still answered with their own errors, so position and description are checked
  // before the list is looked for.
  std::vector<Case> cases = {
      {"GET", BASE + "/features", "", {{"error", "feature-list.json 不存在"}}},
      {"GET", "/api/projects/nope0000/features", "", {{"error", "项目不存在"}}},
      {"POST", BASE + "/feature/1/insert", R"({"position": "middle", "description": "x"})", {{"error", "position 必须为 before 或 after"}}},
      {"POST", BASE + "/feature/1/insert", R"({"position": "after", "description": "  "})", {{"error", "描述不能为空"}}},
      {"POST", BASE + "/feature/abc/complete", "", {{"http_status", 422}}},
      {"POST", BASE + "/feature/1/insert", R"({"position": "after"})", {{"http_status", 422}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.target, c.body), c.answer) << c.target << " " << c.body;
  EXPECT_EQ(form("POST", BASE + "/feature/1/update-description", "other=1"), (ordered_json{{"http_status", 422}}));

  // An id stored as the text "1" does not match the number 1 of the path, so the feature counts as
  // missing although the list holds an entry.
  write_list({{{"id", "1"}, {"description", "text id"}}});
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/feature/1/complete"}, {"DELETE", "/feature/1"}})
    EXPECT_EQ(call(method, BASE + target), (ordered_json{{"error", "Feature #1 不存在"}})) << target;
  EXPECT_EQ(call("POST", BASE + "/feature/1/insert", insert), (ordered_json{{"error", "Feature #1 不存在"}}));
}

}  // namespace
}  // namespace quorvanel
