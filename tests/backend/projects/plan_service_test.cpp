// The plan store: slugs and ids, the plan file and its metadata block, approval by rule and of
// day-old drafts, the status transitions, concurrent saves, a damaged index, listing with
// progress, completion and the write-back levels.
#include "backend/projects/plan_service.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <thread>

#include "backend/foundation/stores/issue_data.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/process_object.h"
#include "backend/utils/utf8.h"
#include "tests/support/fresh_home.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs the plan store against a temporary project and a clock that stands still unless a test
// moves it, so timestamps and ages can be compared exactly. Tests create plans through the
// service, then look at the returned JSON, at what a new read gives, and at the raw index,
// Markdown and log files, which shows whether a change was saved or merely returned. States that
// the transitions would refuse are stored directly with _save_plan. The last test needs no
// fixture: it hands plan operations to a helper that checks links leading out of the project.
class PlanStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    // The clock captures this and reads the fixture's counter on each call, so advance() takes
    // effect at once. It must not be called after the fixture is gone.
    make_process_object<PlanStoreClock>(PlanStoreClock{.now = [this] {
      return SystemTime(std::chrono::milliseconds(now_ms_.load()));
    }});
  }
  fs::path project() const { return tmp_.path() / "proj"; }
  fs::path plans() const { return plans_dir(project()).display(); }
  // Parses the file again on each call and bypasses the store, so it shows what is on disk at that
  // moment. Text that isn't valid JSON makes parse throw.
  ordered_json index() const { return ordered_json::parse(qvtest::read_file(plans() / "index.json"))["plans"]; }
  // Whole milliseconds are added and any smaller fraction is cut off: advance(86399) adds
  // 86,399,000.
  void advance(double seconds) { now_ms_ += static_cast<long long>(seconds * 1000); }

  // Empty lists leave their key out instead of storing an empty array, so a test can tell a step
  // without files from one with an empty list. No step_id is set either; the store then numbers
  // the steps s1, s2 and so on.
  static ordered_json step(const std::string& title, std::vector<std::string> files = {},
                           std::vector<std::string> criteria = {}) {
    ordered_json s = {{"title", title}};
    if (!files.empty()) s["scope_files"] = files;
    if (!criteria.empty()) s["acceptance_criteria"] = criteria;
    return s;
  }
  // Without steps the plan gets a JSON null, not an empty array.
  ordered_json create(const std::string& title, ordered_json steps = nullptr) {
    return create_plan(project(), NewPlan{.title = title, .steps = std::move(steps)});
  }
  // Stores the plan with a status, bypassing the transitions.
  void force_status(const std::string& id, const std::string& status) {
    // The id must belong to a stored plan, since the optional is dereferenced without a check.
    auto plan = *get_plan(project(), id);
    plan["status"] = status;
    _save_plan(project(), plan);
  }

  qvtest::TempDir tmp_;
  // kNow is in seconds and the clock in milliseconds. The counter is atomic because the threads of
  // the concurrency test reach the clock at the same time.
  std::atomic<long long> now_ms_{static_cast<long long>(qvtest::kNow * 1000)};
};

TEST(PlanSlug, SafeForAFileName) {
  // The fourth title shows the steps together: letters become lower case, a run of spaces and
  // dashes becomes one dash, and the ends are trimmed. A title that leaves nothing falls back to
  // "plan". In the last case 79 letters plus the dash fill the 80 places, and the dash is then
  // removed, which leaves 79.
  const struct {
    std::string title, slug;
  } cases[] = {
      {"修复 Login 页面!", "修复-login-页面"},
      {"!!! ...", "plan"},
      {"", "plan"},
      {"  Add  OAuth2 -- login  ", "add-oauth2-login"},
      {"ｆｕｌｌ　width", "width"},  // full-width letters are no ASCII letters
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " b", std::string(79, 'a')},  // no dash left at the cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(plan_slug(c.title), c.slug);
  }
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "登";
  std::string slug = plan_slug(chinese);
  // There is a byte limit besides the limit of 80 characters: 80 of these characters would take
  // 240 bytes, so the cut comes at 60, where 60 * 3 = 180.
  EXPECT_EQ(utf8_length(slug), 60u) << "180 bytes of three-byte characters";
  // A cut inside a three-byte character would leave invalid UTF-8, which could not go into the
  // JSON index as it is.
  EXPECT_TRUE(is_valid_utf8(slug));
}

TEST_F(PlanStore, SameTitleGivesASecondIdAndFile) {
  auto a = create("修复 Login 页面!");
  auto b = create("修复 Login 页面!");
  EXPECT_EQ(a["plan_id"], "plan-修复-login-页面");
  std::string id_b = b["plan_id"];
  // Lengths are counted in characters, not bytes, because the title is partly Chinese. The second
  // id is the first one plus a dash and six more characters.
  ASSERT_EQ(utf8_length(id_b), utf8_length("plan-修复-login-页面-") + 6);
  EXPECT_EQ(id_b.rfind("plan-修复-login-页面-", 0), 0u);
  // Dropping the five bytes of "plan-" gives the slug, so the suffix is part of the slug too and
  // the second plan gets a file of its own.
  EXPECT_EQ(b["slug"], id_b.substr(5));
  EXPECT_TRUE(fs::exists(plans() / (a["plan_id"].get<std::string>() + ".md")));
  EXPECT_TRUE(fs::exists(plans() / (id_b + ".md")));
  EXPECT_EQ((*get_plan(project(), a["plan_id"]))["plan_id"], a["plan_id"]);
  EXPECT_EQ((*get_plan(project(), id_b))["plan_id"], id_b);
  // The title leaves no usable characters, so the fallback slug "plan" follows the "plan-" prefix.
  EXPECT_EQ(create("...")["plan_id"], "plan-plan");
}

TEST_F(PlanStore, TextHoldingTheBlockCloserRoundTrips) {
  // Holds the closing mark twice and the opening mark once, so a reader that simply searches for
  // either would split the file in the wrong place.
  const std::string tricky = "a --> b <!-- plan-metadata c -->";
  auto plan = create_plan(project(), NewPlan{.title = tricky, .description = "x-->y",
                                              .steps = ordered_json::array({step("s -->", {"a/b.txt"}, {"ok -->"})})});
  std::string file = qvtest::read_file(plans() / (plan["plan_id"].get<std::string>() + ".md"));
  // The first closing mark in the file has to be the real end of the metadata block. If the title
  // stood there unescaped, the JSON would be cut off in the middle of a string.
  size_t block_end = file.find("-->");
  EXPECT_EQ(file.substr(block_end, 5), "-->\n\n") << "the first --> closes the block";
  // Inside the block ">" is written as a JSON escape. Parsing turns it back, which is why the
  // fields read below equal the input.
  EXPECT_NE(file.find("\\u003e"), std::string::npos);
  auto read = *get_plan(project(), plan["plan_id"]);
  EXPECT_EQ(read["title"], tricky);
  EXPECT_EQ(read["description"], "x-->y");
  EXPECT_EQ(read["steps"][0]["title"], "s -->");
  EXPECT_EQ(read["steps"][0]["acceptance_criteria"][0], "ok -->");
}

TEST_F(PlanStore, LongChineseTitle) {
  std::string title;
  for (int i = 0; i < 200; ++i) title += "改";
  // Uncut, the title would take 600 bytes, while common file systems allow 255 for a name. The
  // slug's 180 bytes with "plan-" and ".md" come to 188.
  auto a = create(title);
  auto b = create(title);  // the suffixed id still makes a file name the system takes
  for (const auto& plan : {a, b}) {
    auto read = get_plan(project(), plan["plan_id"]);
    ASSERT_TRUE(read.has_value());
    // Only the slug is shortened; the stored title keeps its 200 characters.
    EXPECT_EQ((*read)["title"], title);
  }
  EXPECT_EQ(index().size(), 2u);
}

TEST_F(PlanStore, PlanFileLayout) {
  // The input is chosen to show what the layout drops and merges. Step one has five files, of
  // which the table shows four, while the affected_files line lists all five. The criterion c2
  // belongs to both steps but appears once in the closing list. The plan itself names no affected
  // files, so they come from the steps.
  auto plan = create_plan(project(), NewPlan{.title = "T", .steps = ordered_json::array({
                                                                   step("one", {"a.py", "b.py", "c.py", "d.py", "e.py"}, {"c1", "c2"}),
                                                                   step("two", {}, {"c2", "c3"})}),
                                             .source_ref = "win_1"});
  std::string file = qvtest::read_file(plans() / "plan-t.md");
  // rfind with position 0 can match only at the very start, so the metadata block must open the
  // file.
  EXPECT_EQ(file.rfind("<!-- plan-metadata\n{\n  \"plan_id\": \"plan-t\",\n  \"slug\": \"t\",", 0), 0u);
  for (const char* part : {"-->\n\n# T\n\n- plan_id: `plan-t`\n- status: `draft`\n- source: `manual`\n"
                           "- source_type: `user`\n- source_ref: `win_1`\n\n## 背景与目标\n\n无\n\n## 计划概览\n\n",
                           "- affected_files: `[\"a.py\", \"b.py\", \"c.py\", \"d.py\", \"e.py\"]`\n",
                           "- estimated_lines: `None`\n- has_architecture_change: `False`\n",
                           "本 Plan 由以下步骤构成：\n- 第 1 步：one\n- 第 2 步：two\n",
                           "| 步骤 | 状态 | 范围文件 | 验收条件 |\n| --- | --- | --- | --- |\n",
                           "| 1. one | pending | `a.py`, `b.py`, `c.py`, `d.py` | c1<br>c2 |\n| 2. two | pending | - | c2<br>c3 |\n",
                           "## 验收标准\n\n- c1\n- c2\n- c3\n"}) {
    EXPECT_NE(file.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(file.back(), '\n');
  // Together with the line before, this requires exactly one newline at the end.
  EXPECT_NE(file[file.size() - 2], '\n');
  // The execution section is left out while the plan has no records; the write-back test checks
  // that it appears once there is one.
  EXPECT_EQ(file.find("## 执行记录"), std::string::npos);
  auto entry = index()[0];
  // ordered_json compares objects with their key order, so this pins the order of the keys as well
  // as the values. The path is relative to the project.
  EXPECT_EQ(entry, ordered_json::parse(R"({"plan_id": "plan-t", "slug": "t", "title": "T", "status": "draft",
      "source": "manual", "source_type": "user", "source_ref": "win_1", "created_at": "2027-01-15T08:00:00.000Z",
      "updated_at": "2027-01-15T08:00:00.000Z", "file_path": ".kelvory/plans/plan-t.md"})"));
  // Shows the defaults given to a step: an id from its position, an empty description, pending,
  // and null for task and record. The step named no files, so there is no scope_files key.
  EXPECT_EQ(plan["steps"][1], ordered_json::parse(R"({"step_id": "s2", "title": "two", "description": "",
      "status": "pending", "task_id": null, "execution_record": null, "acceptance_criteria": ["c2", "c3"]})"));
}

TEST_F(PlanStore, ApprovalByRuleAtCreation) {
  // The first plan is approved with two files, 40 lines, no architecture change and a conversation
  // as source. The others each miss at least one condition: a fact that isn't given counts against
  // approval just as a bad value does. In "three step files" the plan's own list is empty, yet the
  // three files of its step keep it a draft.
  const struct {
    const char* name;
    NewPlan plan;
    std::string status;
  } cases[] = {
      {"small", {.source_type = "conversation", .affected_files = std::vector<std::string>{"a", "b"}, .estimated_lines = 40, .has_architecture_change = false}, "approved"},
      {"60 lines", {.affected_files = std::vector<std::string>{"a"}, .estimated_lines = 60, .has_architecture_change = false}, "draft"},
      {"external", {.source_type = "external", .affected_files = std::vector<std::string>{"a"}, .estimated_lines = 1, .has_architecture_change = false}, "draft"},
      {"architecture", {.affected_files = std::vector<std::string>{"a"}, .estimated_lines = 1, .has_architecture_change = true}, "draft"},
      {"three files", {.affected_files = std::vector<std::string>{"a", "b", "c"}, .estimated_lines = 1, .has_architecture_change = false}, "draft"},
      {"lines not known", {.affected_files = std::vector<std::string>{"a"}, .has_architecture_change = false}, "draft"},
      {"files not known", {.estimated_lines = 1, .has_architecture_change = false}, "draft"},
      {"three step files", {.steps = ordered_json::array({step("x", {"a", "b", "c"})}), .affected_files = std::vector<std::string>{},
                            .estimated_lines = 1, .has_architecture_change = false}, "draft"},
      {"no facts", {}, "draft"},
  };
  // Each case is copied because its plan gets a title here and the table is const. Separate titles
  // also keep the ids free of suffixes.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.plan.title = c.name;
    EXPECT_EQ(create_plan(project(), c.plan)["status"], c.status);
  }
}

TEST_F(PlanStore, DayOldDraftsAreApprovedOnTheNextRead) {
  auto plan = create("draft plan");
  std::string id = plan["plan_id"];
  // A day has 86,400 seconds. This stops one second short, and the next step lands exactly on the
  // limit, which already counts as a day old.
  advance(86399);
  EXPECT_EQ((*get_plan(project(), id))["status"], "draft");
  advance(1);
  // No approval call is made: reading the list changes the status. The index check below shows
  // that the new status is also saved.
  EXPECT_EQ(list_plans(project())[0]["status"], "approved");
  EXPECT_EQ((*get_plan(project(), id))["status"], "approved");
  EXPECT_EQ(index()[0]["status"], "approved");
}

TEST_F(PlanStore, StatusTransitions) {
  const std::vector<std::string> statuses{"draft", "approved", "in_progress", "completed", "partially_failed", "cancelled"};
  // The last three statuses have no entry because no move leads out of them.
  const std::map<std::string, std::set<std::string>> allowed{
      {"draft", {"approved", "cancelled"}},
      {"approved", {"in_progress", "cancelled"}},
      {"in_progress", {"completed", "partially_failed", "cancelled"}},
  };
  std::string id = create("moves")["plan_id"];
  for (const auto& from : statuses) {
    for (const auto& to : statuses) {
      SCOPED_TRACE(from + " -> " + to);
      // Resets the plan before each of the 36 pairs, since an accepted update in the previous
      // round has changed its status.
      force_status(id, from);
      bool ok = from == to || (allowed.count(from) && allowed.at(from).count(to));
      // Staying at the same status is not a transition, so this returns false for it, although
      // update_plan accepts such a change without an error.
      EXPECT_EQ(is_valid_plan_transition(from, to), from != to && ok);
      if (ok) {
        EXPECT_EQ((*update_plan(project(), id, PlanChanges{.status = to}))["status"], to);
      } else {
        try {
          update_plan(project(), id, PlanChanges{.status = to});
          ADD_FAILURE() << "no error";
        } catch (const InvalidInputError& e) {
          EXPECT_EQ(std::string(e.what()), "Invalid status transition: " + from + " → " + to);
        }
        // A new read is needed, because the exception alone doesn't show that the stored plan was
        // left as it was.
        EXPECT_EQ((*get_plan(project(), id))["status"], from) << "not saved";
      }
    }
  }
  // A status outside the known six raises an error, while an unknown plan id gives an empty
  // result. Callers have to handle both.
  EXPECT_THROW(update_plan(project(), id, PlanChanges{.status = "unknown"}), InvalidInputError);
  EXPECT_EQ(update_plan(project(), "plan-nope", PlanChanges{.status = "approved"}), std::nullopt);
}

TEST_F(PlanStore, ApproveResyncAndUpdateKeepWhatTheyDoNotChange) {
  auto plan = create_plan(project(), NewPlan{.title = "Keep", .description = "背景说明",
                                             .steps = ordered_json::array({step("s", {"x.c"})})});
  std::string id = plan["plan_id"];
  // Time has to move between saves, or the strict comparisons of updated_at would see equal
  // values. The timestamps are text of fixed width from year to milliseconds, so comparing strings
  // compares times.
  advance(1);
  auto approved = *approve_plan(project(), id);
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_GT(approved["updated_at"].get<std::string>(), plan["updated_at"].get<std::string>());
  advance(1);
  // Approving an approved plan is no error; it saves the plan again with a new updated_at.
  auto again = *approve_plan(project(), id);
  EXPECT_EQ(again["status"], "approved");
  EXPECT_GT(again["updated_at"].get<std::string>(), approved["updated_at"].get<std::string>());
  // Resync and write-back both save the whole plan again, so a field they don't touch could get
  // lost on the way. The description stands for such fields here.
  EXPECT_EQ((*resync_plan(project(), id))["description"], "背景说明");
  writeback_task_status(project(), id, "s1", "success");
  EXPECT_EQ((*get_plan(project(), id))["description"], "背景说明");

  // A new title keeps the file the plan was created with.
  auto renamed = *update_plan(project(), id, PlanChanges{.title = "A new title"});
  EXPECT_EQ(renamed["plan_id"], id);
  EXPECT_EQ(renamed["slug"], "keep");
  EXPECT_FALSE(fs::exists(plans() / "plan-a-new-title.md"));
  EXPECT_EQ(index()[0]["file_path"], ".kelvory/plans/plan-keep.md");
  EXPECT_EQ((*get_plan(project(), id))["title"], "A new title");

  // New steps without files give the steps' files; given files win.
  auto stepped = *update_plan(project(), id, PlanChanges{.steps = ordered_json::array({step("n", {"m.c", "m.c", "n.c"})})});
  // m.c is named twice and kept once, in the order of first appearance.
  EXPECT_EQ(stepped["affected_files"], ordered_json::parse(R"(["m.c", "n.c"])"));
  stepped = *update_plan(project(), id, PlanChanges{.steps = ordered_json::array({step("n")})});
  // Steps that name no files reset the list to null, meaning not known, and don't keep the files
  // of the earlier steps.
  EXPECT_TRUE(stepped["affected_files"].is_null());
  stepped = *update_plan(project(), id, PlanChanges{.affected_files = ordered_json::array({"z"}), .estimated_lines = 3,
                                                    .has_architecture_change = true});
  EXPECT_EQ(stepped["affected_files"], ordered_json::array({"z"}));
  EXPECT_EQ(stepped["estimated_lines"], 3);
  EXPECT_EQ(stepped["has_architecture_change"], true);
  EXPECT_EQ(stepped["status"], "approved") << "approval by rule is not checked again";
}

TEST_F(PlanStore, ConcurrentSavesKeepEveryIndexEntry) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // An exception that left the thread function would end the whole process, so it is counted
        // and checked after the join.
        try {
          std::string id = create("plan " + std::to_string(t) + " " + std::to_string(i))["plan_id"];
          // A resync right after the creation makes each thread change the shared index twice per
          // plan, which gives the saves more chances to overlap.
          resync_plan(project(), id);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 8 plans each make 32. If two saves read the same old index and wrote one after
  // the other, the entry of the first would be gone and the count lower.
  EXPECT_EQ(index().size(), 32u);
  EXPECT_EQ(list_plans(project()).size(), 32u);

  // Two creators of one title get two ids.
  threads.clear();
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { create("same"); });
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& e : index()) ids.insert(e["plan_id"].get<std::string>());
  // The 32 earlier plans plus 4 with the same title. Because a set drops duplicates, a shared id
  // would give fewer than 36.
  EXPECT_EQ(ids.size(), 36u);
}

TEST_F(PlanStore, ADamagedIndexIsSetAsideAndRebuilt) {
  std::string a = create("first")["plan_id"];
  // Cut off in the middle of a value, like a write that was interrupted, so it can't be parsed.
  qvtest::write_file(plans() / "index.json", "{\"plans\": [tru");
  EXPECT_TRUE(list_plans(project()).empty()) << "read as empty";
  // The Markdown file of the first plan is still there, but a read finds plans through the index
  // and doesn't search the folder for them.
  EXPECT_EQ(get_plan(project(), a), std::nullopt) << "no entry, and no older form";
  // Saving is what repairs the index. The first plan's entry has to be recovered from its Markdown
  // file; starting again from the empty list would leave just the second.
  std::string b = create("second")["plan_id"];
  std::set<std::string> ids;
  for (const auto& e : index()) ids.insert(e["plan_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  // Matches by prefix because the name goes on after the dash with a part the test doesn't fix.
  size_t broken = 0;
  for (const auto& entry : fs::directory_iterator(plans()))
    if (entry.path().filename().string().rfind("index.json.broken-", 0) == 0) ++broken;
  EXPECT_EQ(broken, 1u) << "the damaged file is kept";
}

TEST_F(PlanStore, OlderJsonPlansAreReadByPlainIds) {
  qvtest::write_file(plans() / "plan-old.json", R"({"plan_id": "plan-old", "title": "Old One", "status": "draft",
      "steps": [{"title": "x", "extra": 1}, "junk"]})");
  auto old = get_plan(project(), "plan-old");
  ASSERT_TRUE(old.has_value());
  // The slug comes from the title, not from the id, so it differs from the "old" in plan-old.
  EXPECT_EQ((*old)["slug"], "old-one");
  // The unknown key and the entry that isn't an object are dropped, and missing step fields get
  // their defaults.
  EXPECT_EQ((*old)["steps"], ordered_json::parse(R"([{"step_id": "s1", "title": "x", "description": "",
      "status": "pending", "task_id": null, "execution_record": null}])"));
  // Three levels up from proj/.kelvory/plans is the temporary folder, so the path in the next line
  // leads to a file that exists. The empty result therefore comes from refusing the id, not from a
  // missing file.
  qvtest::write_file(tmp_.path() / "secret.json", R"({"plan_id": "x"})");
  EXPECT_EQ(get_plan(project(), "../../../secret"), std::nullopt);
  EXPECT_EQ(get_plan(project(), ".."), std::nullopt);
  // Saving it moves it into the Markdown form.
  approve_plan(project(), "plan-old");
  EXPECT_TRUE(fs::exists(plans() / "plan-old-one.md"));
  // The id stays plan-old while the file is now plan-old-one.md, so the lookup can't build the
  // file name from the id.
  EXPECT_EQ((*get_plan(project(), "plan-old"))["status"], "approved");
}

TEST_F(PlanStore, ListingCountsTasksElseSteps) {
  std::string with_tasks = create("with tasks", ordered_json::array({step("a"), step("b")}))["plan_id"];
  std::string without = create("without", ordered_json::array({step("a"), step("b"), step("c")}))["plan_id"];
  // Two tasks of this list name the plan and one of them has passed; the third names no plan and
  // must not count. The issue list below adds one that passed, which makes 2 of 3. The plan's own
  // two steps are ignored once it has tasks.
  qvtest::write_file(project() / ".kelvory" / "feature-list.json",
                     R"([{"id": 1, "plan_id": ")" + with_tasks + R"(", "passes": true}, {"id": 2, "plan_id": ")" +
                         with_tasks + R"("}, {"id": 3}])");
  qvtest::write_file(project() / ".kelvory" / "issue-task-list.json", R"([{"id": "i1", "plan_id": ")" + with_tasks +
                                                                           R"(", "passes": true}])");
  // Gives the second plan a later updated_at than the first; the newest-first check at the end
  // depends on it.
  advance(1);
  writeback_task_status(project(), without, "s2", "success");
  for (const auto& listed : list_plans(project())) {
    SCOPED_TRACE(listed["plan_id"].get<std::string>());
    if (listed["plan_id"] == with_tasks) {
      EXPECT_EQ(listed["progress_done"], 2);
      EXPECT_EQ(listed["progress_total"], 3);
      EXPECT_EQ(listed["associated_task_count"], 3);
    } else {
      // With no tasks for this plan the steps are counted instead: s2 is done, out of three.
      EXPECT_EQ(listed["progress_done"], 1);
      EXPECT_EQ(listed["progress_total"], 3);
      EXPECT_EQ(listed["associated_task_count"], 0);
    }
  }
  EXPECT_EQ(get_active_plans(project(), 1).size(), 1u);
  EXPECT_EQ(get_active_plans(project())[0]["plan_id"], without) << "newest first";
}

TEST_F(PlanStore, CompletionAndFinalisation) {
  NewIssue issue;
  issue.source = "user";
  issue.title = "bug";
  std::string issue_id = create_issue(project(), issue)["id"];
  // Builds a plan whose steps already have the given statuses. Status and issue link are saved
  // directly, because a draft can't move to in_progress in one step.
  auto make = [&](const std::string& title, std::vector<std::string> step_statuses) {
    ordered_json steps = ordered_json::array();
    for (auto& s : step_statuses) steps.push_back({{"title", "x"}, {"status", s}});
    auto plan = create(title, steps);
    plan["status"] = "in_progress";
    plan["issue_ids"] = ordered_json::array({issue_id});
    _save_plan(project(), plan);
    return plan["plan_id"].get<std::string>();
  };
  std::string pending = make("pending", {"completed", "pending"});
  EXPECT_FALSE(try_complete_plan(project(), pending));
  EXPECT_FALSE(try_finalize_plan(project(), pending));
  std::string none = make("none", {});
  // A plan without steps has nothing unfinished, but that must not pass for completion.
  EXPECT_FALSE(try_complete_plan(project(), none));
  EXPECT_FALSE(try_finalize_plan(project(), none));
  std::string mixed = make("mixed", {"completed", "failed"});
  // Completion needs every step completed. Finalisation takes the other ending, where no step is
  // pending and at least one has failed.
  EXPECT_FALSE(try_complete_plan(project(), mixed));
  EXPECT_TRUE(try_finalize_plan(project(), mixed));
  EXPECT_EQ((*get_plan(project(), mixed))["status"], "partially_failed");
  // A partly failed plan leaves its linked issue open.
  EXPECT_EQ((*get_issue(project(), issue_id))["status"], "pending");
  std::string done = make("done", {"completed", "completed"});
  EXPECT_FALSE(try_finalize_plan(project(), done));
  EXPECT_TRUE(try_complete_plan(project(), done));
  EXPECT_EQ((*get_plan(project(), done))["status"], "completed");
  // The other plans linked to this issue have not completed, so one completed plan is enough to
  // mark it fixed.
  EXPECT_EQ((*get_issue(project(), issue_id))["status"], "fixed");
  EXPECT_FALSE(try_complete_plan(project(), done)) << "only from in_progress";
}

TEST_F(PlanStore, WritebackLevels) {
  ordered_json steps = ordered_json::array({
      {{"step_id", "s1"}, {"title", "建立数据库表结构"}},
      {{"step_id", "s2"}, {"title", "Implement login page"}, {"description", "form and validation"}},
  });
  std::string id = create("levels", steps)["plan_id"];
  std::vector<ordered_json> failures;
  PlanSyncFailure record = [&](ordered_json p) { failures.push_back(std::move(p)); };
  PlanSyncFailure raising = [](ordered_json) { throw std::runtime_error("listener gone"); };
  // The rows run in order on one plan, and the checks below see their combined effect. L1 finds
  // the step by id, L2 by a similar title, and L3 finds none and appends a record to the plan. For
  // an unknown plan the result is L4, or L5 once a callback has taken the report. A callback that
  // throws doesn't reach the caller; the level stays at L4.
  const struct {
    const char* name;
    std::string plan_id, step_id, status, title;
    const PlanSyncFailure* callback;
    std::string level;
  } cases[] = {
      {"exact step id", id, "s1", "success", "", nullptr, "L1"},
      {"title close to another step", id, "step-9", "failed", "implement the login page", nullptr, "L2"},
      {"nothing matches", id, "zz", "pending_retry", "完全无关的任务", nullptr, "L3"},
      {"unknown plan", "plan-missing", "s1", "success", "", nullptr, "L4"},
      {"unknown plan, callback", "plan-missing", "s1", "success", "", &record, "L5"},
      {"unknown plan, callback raises", "plan-missing", "s1", "success", "", &raising, "L4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeback_task_status(project(), c.plan_id, c.step_id, c.status, "t-1", c.title,
                                    c.callback ? *c.callback : PlanSyncFailure{}),
              c.level);
  }
  auto plan = *get_plan(project(), id);
  // A task's "success" is stored as "completed" on the step, while "failed" keeps its name.
  EXPECT_EQ(plan["steps"][0]["status"], "completed");
  EXPECT_EQ(plan["steps"][1]["status"], "failed");
  // A match by title leaves a note with the id that was asked for, so the guess can be traced
  // later.
  ASSERT_EQ(plan["steps"][1]["sync_notes"].size(), 1u);
  EXPECT_EQ(plan["steps"][1]["sync_notes"][0]["matched_via"], "fuzzy");
  EXPECT_EQ(plan["steps"][1]["sync_notes"][0]["requested_step_id"], "step-9");
  // Only the L3 call adds a record; the other calls for this plan changed a step.
  ASSERT_EQ(plan["execution_records"].size(), 1u);
  auto rec = plan["execution_records"][0];
  EXPECT_EQ(rec["task_status"], "pending_retry");
  EXPECT_EQ(rec["step_status"], "pending_retry");
  EXPECT_EQ(rec["reason"], "step_not_found_appended");
  EXPECT_EQ(rec["task_title"], "完全无关的任务");
  EXPECT_EQ(plan["status"], "draft") << "the plan's own status never moves here";
  EXPECT_NE(qvtest::read_file(plans() / (id + ".md")).find("## 执行记录"), std::string::npos);

  // One entry, because just one row passes the recording callback. Its report carries neither
  // level nor status.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], ordered_json::parse(R"({"plan_id": "plan-missing", "plan_step_id": "s1", "task_id": "t-1",
      "reason": "plan_not_found"})"));
  std::string log = qvtest::read_file(plans() / "sync-log.jsonl");
  // The log line is written with or without a callback, so the L5 row has one too.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "one line per unknown plan";
  auto line = ordered_json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["level"], "L4");
  EXPECT_EQ(line["reason"], "plan_not_found");
  EXPECT_EQ(line["task_status"], "success");
  // The log has a space after colons and commas, which nlohmann's dump() without arguments doesn't
  // write.
  EXPECT_NE(log.find("\"plan_id\": \"plan-missing\", \"plan_step_id\": \"s1\""), std::string::npos) << "one-line JSON";
}

TEST_F(PlanStore, AFailedSaveOfAnExecutionRecordIsReportedAndOtherLevelsRaise) {
  // An older plan whose Markdown file can't be written: a folder stands in its place.
  qvtest::write_file(plans() / "plan-ro.json", R"({"plan_id": "plan-ro", "title": "ro", "steps": [{"title": "a"}]})");
  // The title "ro" gives the slug ro, so a save has to write plan-ro.md, where this folder stands.
  // Being non-empty, it can't be removed like an empty folder either.
  fs::create_directories(plans() / "plan-ro.md" / "in-the-way");
  ordered_json told;
  // Neither id nor title matches the one step, so the call goes on to append a record, and that
  // save fails. The failure is reported through the callback instead of being thrown.
  std::string level = writeback_task_status(project(), "plan-ro", "zz", "failed", 5, "unrelated",
                                            [&](ordered_json p) { told = std::move(p); });
  EXPECT_EQ(level, "L5");
  EXPECT_EQ(told, ordered_json::parse(R"({"plan_id": "plan-ro", "plan_step_id": "zz", "task_id": 5,
      "reason": "writeback_failed"})"));
  // Parsing the whole file as one value also shows that it holds a single line, since a second
  // object would be a parse error.
  auto line = ordered_json::parse(qvtest::read_file(plans() / "sync-log.jsonl"));
  EXPECT_EQ(line["reason"], "writeback_failed");
  EXPECT_EQ(line["task_id"], 5);
  EXPECT_THROW(writeback_task_status(project(), "plan-ro", "s1", "success"), std::system_error)
      << "a failed save at L1 goes to the caller";
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

// A project whose plans folder, index or plan file is, at any depth, a link to a folder
// outside: the plan operations refuse it and leave the outside files as they were.
TEST(PlanServiceLinks, ALinkOutOfTheProjectIsRefusedAndNothingOutsideChanges) {
  // The title x makes the file plan-x.md, which two of the places below name.
  const auto made = [](const std::filesystem::path& p) { (void)create_plan(p, {.title = "x"}); };
  const struct {
    const char* place;
    // Returns text so that operations with different result types fit into one table. An empty
    // result becomes JSON null through value_or(nullptr) and can be dumped like the rest.
    std::function<std::string(const std::filesystem::path&)> call;
  } cases[] = {
      {".kelvory/plans/index.json", [](const std::filesystem::path& p) { return create_plan(p, {.title = "y"}).dump(); }},
      {".kelvory/plans/index.json", [](const std::filesystem::path& p) { return list_plans(p).dump(); }},
      {".kelvory/plans/plan-x.md",
       [](const std::filesystem::path& p) { return get_plan(p, "plan-x").value_or(nullptr).dump(); }},
      {".kelvory/plans/plan-x.md",
       [](const std::filesystem::path& p) {
         return update_plan(p, "plan-x", {.status = std::string("approved")}).value_or(nullptr).dump();
       }},
  };
  for (const auto& c : cases) qvtest::expect_outside_links_untouched(c.place, {.prepare = made, .call = c.call});
}

}  // namespace
}  // namespace quorvanel
