// The window document registry: registering and merging rows, the category of a path, the
// listing of one window, paths outside the project, a damaged registry file, the plan of a
// document and the manual acceptance of task validations.
#include "backend/chat/window_document_service.h"

#include <gtest/gtest.h>

#include "backend/projects/plan_service.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/error_kinds.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Each test works on a project folder under the test home. The fixture supplies a valid
// registration to vary and a way to read the registry file itself, so a test can compare what the
// service returned with what it stored.
class WindowDocuments : public ::testing::Test {
 protected:
  // The in-class initialiser of project_ runs before this body, so the path is set by the time the
  // folder is created.
  WindowDocuments() { fs::create_directories(project_); }

  // The module, window and path given here are the three values that identify a row. Tests change
  // one of them to get another row or a refused one.
  WindowDocumentRegistration doc(std::string path) const {
    WindowDocumentRegistration d;
    d.project_id = "p1";
    d.module = "qa";
    d.window_id = "win_1";
    d.doc_path = std::move(path);
    return d;
  }
  // Parses the file directly instead of listing through the service, and expects an object that
  // holds its rows under "documents".
  oj stored_rows() const { return oj::parse(qvtest::read_file(window_documents_path(project_).resolved()))["documents"]; }

  fs::path project_ = qvtest::home() / "proj";
};

// The category comes from whole leading folders. "notes/plan/x.md" is a plain document because
// plan is not its first folder, and "docsx/a.md" is one because docsx is not docs.
TEST(WindowDocumentCategory, InferredFromThePath) {
  const struct {
    const char* path;
    const char* category;
  } cases[] = {
      {"plan/plan-a.md", "plan"},
      {".kelvory/plans/plan-a.md", "plan"},
      {"deliberation-docs/round-1.md", "deliberation"},
      {"docs/prd/spec.md", "product"},
      {"notes/plan/x.md", "document"},
      {"plans/x.md", "document"},
      {"docsx/a.md", "document"},
      {"README.md", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_window_document_category(c.path), c.category) << c.path;
}

TEST_F(WindowDocuments, SameModuleWindowAndPathMerge) {
  // The blanks around the path must go before it is stored and compared, or the second
  // registration below would make a new row.
  auto first = doc(" docs/demo.md ");
  first.doc_title = "Demo";
  // Ids are trimmed, blanks dropped and repeats removed in order of first appearance, so these
  // five entries end as issue_1 and issue_2.
  first.related_issue_ids = {"issue_1", " issue_1 ", "", "issue_2", "issue_1"};
  auto row = register_window_document(project_, first);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["doc_path"], "docs/demo.md");
  EXPECT_EQ((*row)["doc_category"], "product");
  EXPECT_EQ((*row)["related_issue_ids"], oj::array({"issue_1", "issue_2"}));
  // An ordered_json object keeps insertion order, so the collected keys check the order of the
  // fields in the row as well as their names.
  std::vector<std::string> keys;
  for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "module", "window_id", "doc_path", "doc_title",
                                            "doc_category", "plan_id", "source_message_id", "source_session_id",
                                            "related_issue_ids", "created_at", "updated_at"}));

  // This registration carries no issue ids. The merge must keep the two already stored while it
  // replaces the title and adds the plan id.
  auto second = doc("docs/demo.md");
  second.doc_title = "Demo updated";
  second.plan_id = "plan-demo";
  row = register_window_document(project_, second);
  ASSERT_TRUE(row);
  const oj rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], *row);
  EXPECT_EQ(rows[0]["doc_title"], "Demo updated");
  EXPECT_EQ(rows[0]["plan_id"], "plan-demo");
  EXPECT_EQ(rows[0]["related_issue_ids"], oj::array({"issue_1", "issue_2"}));

  // Another window or another module is another row.
  auto other_window = doc("docs/demo.md");
  other_window.window_id = "win_2";
  register_window_document(project_, other_window);
  auto other_module = doc("docs/demo.md");
  other_module.module = "issue_chat";
  register_window_document(project_, other_module);
  EXPECT_EQ(stored_rows().size(), 3u);
}

TEST_F(WindowDocuments, BlankKeysWriteNothing) {
  // The unary plus turns each lambda into a plain function pointer. Without it the three lambdas
  // would have different types and could not share one initialiser list.
  for (auto change : {+[](WindowDocumentRegistration& d) { d.window_id = "  "; },
                      +[](WindowDocumentRegistration& d) { d.module = ""; },
                      +[](WindowDocumentRegistration& d) { d.doc_path = " "; }}) {
    auto d = doc("docs/a.md");
    change(d);
    // A blank key is reported by an empty result, not by an exception as for a path outside the
    // project.
    EXPECT_FALSE(register_window_document(project_, d));
  }
  EXPECT_FALSE(fs::exists(window_documents_path(project_).resolved()));
}

TEST_F(WindowDocuments, PathsOutsideTheProjectAreRefused) {
  fs::create_directories(qvtest::home() / "elsewhere");
  // The link lies inside the project but leads to a sibling folder, so "link/secret.md" can be
  // refused only by resolving links, not by looking at the text of the path.
  fs::create_symlink(qvtest::home() / "elsewhere", project_ / "link");
  // The first climbs out directly, the second is absolute, the third normalises to "../x.md", and
  // the last goes through the link.
  for (const char* path : {"../outside.md", "/etc/passwd", "docs/../../x.md", "link/secret.md"}) {
    SCOPED_TRACE(path);
    try {
      register_window_document(project_, doc(path));
      ADD_FAILURE() << "not refused";
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), "路径不合法");
    }
  }
  // The refusal has to come before any write, so even the registry file must not exist.
  EXPECT_FALSE(fs::exists(window_documents_path(project_).resolved()));
}

TEST_F(WindowDocuments, ListingOfOneWindow) {
  qvtest::write_file(project_ / "docs/kept.md", "# Kept\n");
  qvtest::write_file(project_ / "docs/deleted.md", "# Deleted\n");
  // A bare list is read as the rows; the window's rows come newest first.
  qvtest::write_file(window_documents_path(project_).resolved(), R"([
    {"module": "qa", "window_id": "win_1", "doc_path": "docs/kept.md", "doc_title": "",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-03T00:00:00Z"},
    {"module": "qa", "window_id": "win_1", "doc_path": "docs/deleted.md", "doc_title": "Deleted",
     "created_at": "2026-01-04T00:00:00Z"},
    {"module": "qa", "window_id": "win_2", "doc_path": "docs/kept.md"},
    {"module": "qa", "window_id": "win_1", "doc_path": "../../etc/hostname", "updated_at": "2026-01-02T00:00:00Z"},
    "junk"])");
  // The file existed when the registry was written, so its row shows a document that went away
  // later: it stays listed and is marked missing.
  fs::remove(project_ / "docs/deleted.md");
  // The module is trimmed before it is compared. Of the five entries, the row of win_2 and the
  // string are left out, which leaves three.
  const oj rows = list_window_documents(project_, " qa ", "win_1");
  ASSERT_EQ(rows.size(), 3u);
  // This row has no updated_at, so its created_at of 4 January is used for the order. That puts it
  // before the rows updated on 3 and 2 January.
  EXPECT_EQ(rows[0]["doc_path"], "docs/deleted.md");
  EXPECT_EQ(rows[0]["missing"], true);
  EXPECT_EQ(rows[1]["doc_path"], "docs/kept.md");
  EXPECT_EQ(rows[1]["missing"], false);
  // An empty stored title is replaced in the listing by the file name without its extension.
  EXPECT_EQ(rows[1]["doc_title"], "kept");
  EXPECT_EQ(rows[2]["missing"], true);  // outside the project: never looked at
  EXPECT_EQ(list_window_documents(project_, "qa", "win_9"), oj::array());
}

TEST_F(WindowDocuments, DamagedRegistryIsSetAsideNotOverwritten) {
  const fs::path file = window_documents_path(project_).resolved();
  qvtest::write_file(file, "{\"documents\": [{\"module\": ");
  // A registry that cannot be parsed reads as empty, so listing does not fail.
  EXPECT_EQ(list_window_documents(project_, "qa", "win_1"), oj::array());
  ASSERT_TRUE(register_window_document(project_, doc("docs/a.md")));
  EXPECT_EQ(stored_rows().size(), 1u);
  int broken = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (entry.path().filename().string().rfind("window-documents.json.broken-", 0) != 0) continue;
    ++broken;
    // The damaged bytes must survive unchanged in the copy set aside, so that the content can
    // still be recovered by hand.
    EXPECT_EQ(qvtest::read_file(entry.path()), "{\"documents\": [{\"module\": ");
  }
  EXPECT_EQ(broken, 1);
}

TEST_F(WindowDocuments, PlanOfADocument) {
  NewPlan p;
  p.title = "Checkout flow";
  p.steps = oj::array({oj{{"title", "Cart"}}});
  const oj plan = create_plan(project_, p);
  const std::string file_path = list_plans(project_).at(0).value("file_path", std::string());
  // An empty path would find no plan, as the last check shows, so the test stops here rather than
  // fail confusingly further down.
  ASSERT_FALSE(file_path.empty());
  auto found = find_plan_by_doc_path(project_, file_path);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["plan_id"], plan["plan_id"]);
  EXPECT_FALSE(find_plan_by_doc_path(project_, "docs/other.md"));
  EXPECT_FALSE(find_plan_by_doc_path(project_, ""));
}

TEST_F(WindowDocuments, ManualAccept) {
  const fs::path list = project_ / ".kelvory/chat-execute-task-list.json";
  qvtest::write_file(list, R"([{"id": 1}, {"id": 2, "validation_plan": {"required": false, "status": "skipped"}}])");
  // An empty file name selects the chat-execute list. The number 2 and the string "2" both match
  // task 2, and 99 matches nothing, so accepted is [2, 2] and total counts two matches, not two
  // tasks.
  const oj out = manual_accept_window_validation(project_, "", {2, "2", 99});
  EXPECT_EQ(out, oj::parse(R"({"ok": true, "accepted": [2, 2], "total": 2})"));
  const oj tasks = oj::parse(qvtest::read_file(list));
  const oj& plan = tasks[1]["validation_plan"];
  // Accepting by hand also turns a validation that was not required into a required one.
  EXPECT_EQ(plan["required"], true);
  EXPECT_EQ(plan["status"], "manual_accepted");
  // Task 2 was matched twice in one call, so either one or two evidence entries are allowed.
  ASSERT_GE(plan["evidence"].size(), 1u);
  ASSERT_LE(plan["evidence"].size(), 2u);
  EXPECT_EQ(plan["evidence"][0]["type"], "manual");
  EXPECT_EQ(plan["evidence"][0]["status"], "accepted");
  EXPECT_EQ(plan["evidence"][0]["task_id"], 2);
  EXPECT_FALSE(tasks[0].contains("validation_plan"));

  // Another list, and a missing one (nothing written).
  qvtest::write_file(project_ / ".kelvory/issue-task-list.json", R"([{"id": "issue_1"}])");
  EXPECT_EQ(manual_accept_window_validation(project_, "issue-task-list.json", {"issue_1"})["total"], 1);
  // The name is permitted but the list does not exist: the call reports zero instead of throwing,
  // and must not create the file.
  EXPECT_EQ(manual_accept_window_validation(project_, "feature-list.json", {1})["total"], 0);
  EXPECT_FALSE(fs::exists(project_ / ".kelvory/feature-list.json"));
}

TEST_F(WindowDocuments, ManualAcceptRefusals) {
  // Neither a list name outside the permitted ones nor any form of path is accepted, even when the
  // path ends in a permitted name.
  for (const char* name : {"bug-task-list.json", "../chat-execute-task-list.json", "/etc/passwd", "tasks.json"}) {
    SCOPED_TRACE(name);
    try {
      manual_accept_window_validation(project_, name, {1});
      ADD_FAILURE() << "not refused";
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), "task_file 不合法");
    }
  }
  const fs::path list = project_ / ".kelvory/chat-execute-task-list.json";
  qvtest::write_file(list, "[{\"id\": 1");
  EXPECT_THROW(manual_accept_window_validation(project_, "", {1}), task_lists::TaskListDamagedError);
  // Unlike the window document registry, a damaged task list is left in place byte for byte and
  // the call fails.
  EXPECT_EQ(qvtest::read_file(list), "[{\"id\": 1");
}

}  // namespace
}  // namespace quorvanel
