// Enhanced mode over its routes on a real server: a loop from creation through a
// deliberation and an execution round to idle (the design document finalised with the change
// summary) and the review context from a real repository; refused moves and lookups; a
// session file edited to point outside the project.
#include "backend/deliberation/enhanced_mode_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "backend/app/router_mounts.h"
#include "backend/deliberation/enhanced_design_doc.h"
#include "backend/deliberation/enhanced_mode_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/deliberation/deliberation_exec_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/git_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests drive the session's state machine over HTTP and then look at the same session from the
// other side, in its JSON file, the project's documents and the git working tree. Dropping the
// process-wide service object between requests stands in for a restart and forces the next request
// to load from disk.
class EnhancedModeRoutes : public ::testing::Test {
 protected:
  EnhancedModeRoutes() {
    server_.emplace();
  }
  ~EnhancedModeRoutes() override { server_.reset(); }

  // Sends a request for project p1 and returns the response whatever its status, so refusals can
  // be examined; requests to other projects have to be made directly.
  qvtest::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    qvtest::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, "/api/projects/p1/enhanced" + path, headers, body);
  }
  // For calls that must succeed. A failure is recorded without stopping, because a fatal assertion
  // cannot be used in a function that returns a value; the caller then gets a null JSON and its
  // own checks fail as well.
  oj ok(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 ? oj::parse(r.body) : oj();
  }
  static std::string detail(const qvtest::HttpResponse& r) { return oj::parse(r.body)["detail"].get<std::string>(); }

  qvtest::DeliberationProject project_;
  // Optional so that it starts in the constructor body, after the project exists, and can be
  // stopped in the destructor while the project folder is still there.
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(EnhancedModeRoutes, ALoopFromDeliberationToIdleAndItsReview) {
  qvtest::make_git_repo(project_.dir);
  // An external diff program configured in the repository is never run for the review.
  const fs::path marker = qvtest::home() / "external-diff-ran";
  // The script leaves a marker file when it runs, which turns "was never started" into something
  // the test can check.
  qvtest::write_script(qvtest::home() / "ext-diff.sh", "touch " + marker.string() + "\n");
  qvtest::git_in(project_.dir, {"config", "diff.external", (qvtest::home() / "ext-diff.sh").string()});
  qvtest::commit_file(project_.dir, "docs/design.md", "# 设计\n\n正文\n", "design");
  qvtest::commit_file(project_.dir, "src/app.py", "print('v2')\n", "v2");

  // The blanks around the question are there to be trimmed. The referenced document serves as both
  // the design document and the execution plan from the start, and w1 is the key for the window
  // lookup near the end.
  oj s = ok("POST", "/create", R"({"question": "  提速  ", "referenced_design_doc": "docs/design.md",
                                   "source_window_id": "w1"})");
  const std::string id = s["session_id"];
  EXPECT_TRUE(valid_enhanced_session_id(id));
  EXPECT_EQ(s["state"], "armed");
  EXPECT_EQ(s["user_question"], "提速");
  EXPECT_EQ(s["design_doc_path"], "docs/design.md");
  EXPECT_EQ(s["execution_plan_path"], "docs/design.md");

  s = ok("POST", "/" + id + "/mark-deliberating", R"({"deliberation_session_id": "delib_0123456789ab"})");
  EXPECT_EQ(s["state"], "deliberating");
  // No phase was sent, so it defaults to "plan"; the later call that sends "review" takes the
  // other path.
  EXPECT_EQ(s["current_phase"], "plan");
  s = ok("POST", "/" + id + "/mark-executing");
  EXPECT_EQ(s["state"], "executing");
  EXPECT_EQ(s["current_round"], 1);
  // Starting to execute opens a record at once; going idle later fills in its summary and
  // completion time.
  EXPECT_EQ(s["execution_records"][0]["round_type"], "initial");

  // executing -> deliberating is refused, the session stays executing.
  auto refused = call("POST", "/" + id + "/mark-deliberating", R"({"deliberation_session_id": "delib_0123456789ab"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail(refused), "非法状态转换: executing → deliberating，允许的目标: ['idle']");
  // Executing is not a valid target from itself either, so a repeated call is refused and cannot
  // open a second round.
  refused = call("POST", "/" + id + "/mark-executing");
  EXPECT_EQ(detail(refused), "非法状态转换: executing → executing，允许的目标: ['idle']");
  // Read again through the API, to show that the refused moves left no trace in the session.
  EXPECT_EQ(ok("GET", "/" + id)["state"], "executing");

  const std::string summary = "diff --git a/src/app.py b/src/app.py\n-print('v1')\n+print('v2')\n";
  // Built with the JSON library because the summary contains line breaks that must be escaped in
  // the body.
  s = ok("POST", "/" + id + "/mark-idle", oj{{"git_diff_summary", summary}}.dump());
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["execution_records"][0]["git_diff_summary"], summary);
  EXPECT_GT(s["execution_records"][0]["completed_at"].get<double>(), 0.0);
  const std::string doc = qvtest::read_file(project_.dir / "docs/design.md");
  EXPECT_THAT(doc, HasSubstr("### Loop 1 (Round 1 - initial)"));
  // The summary has one "diff --git" header, hence a count of 1.
  EXPECT_THAT(doc, HasSubstr("**变更文件数**: 1\n\n> 状态: 已完成"));
  const oj meta = *read_metadata(project_.dir / "docs/design.md");
  EXPECT_EQ(meta["status"], "已完成");
  EXPECT_EQ(meta["last_git_diff_summary"], summary);

  // The review: the question, the plan document, the last commit's diff.
  const oj review = ok("GET", "/" + id + "/review-context");
  EXPECT_EQ(review["session_id"], id);
  EXPECT_EQ(review["plan_doc_path"], "docs/design.md");
  const std::string question = review["review_question"];
  EXPECT_TRUE(question.starts_with("## 原始需求\n提速\n\n## 采纳方案\n# 设计\n")) << question;
  // The last commit touched only src/app.py, yet the diff opens with the design document, which
  // going idle had just rewritten in the working tree without a commit. The two headers together
  // show that the diff covers both changes.
  EXPECT_THAT(question, HasSubstr("\n\n## 代码变更 (git diff)\n```\ndiff --git a/docs/design.md b/docs/design.md\n"));
  EXPECT_THAT(question, HasSubstr("\ndiff --git a/src/app.py b/src/app.py\n"));
  EXPECT_THAT(question, HasSubstr("+print('v2')"));
  EXPECT_TRUE(question.ends_with("\n```"));
  // With diff.external set, a plain git diff would hand the comparison to that script, so
  // producing the diff must switch external programs off.
  EXPECT_FALSE(fs::exists(marker)) << "the external diff program ran";

  // idle -> deliberating again, then executing: a "fix" round.
  ok("POST", "/" + id + "/mark-deliberating", R"({"deliberation_session_id": "delib_aaaaaaaaaaaa", "phase": "review"})");
  s = ok("POST", "/" + id + "/mark-executing");
  // Records are appended, so index 1 is the second round, while the first stays at index 0.
  EXPECT_EQ(s["execution_records"][1]["round_type"], "fix");
  EXPECT_EQ(s["deliberation_session_id"], "delib_aaaaaaaaaaaa");
  s = ok("POST", "/" + id + "/advance-step", R"({"step": "review", "skipped": true})");
  // The same step is skipped twice on purpose: the list must hold it once.
  s = ok("POST", "/" + id + "/advance-step", R"({"step": "review", "skipped": true})");
  EXPECT_EQ(s["skipped_steps"], oj::array({"review"}));

  // The window's newest session, listing, after a restart through the project route.
  EXPECT_EQ(ok("GET", "/by-window/w1")["session_id"], id);
  // A window without a session is a normal answer, status 200 with a null session, unlike an
  // unknown session id, which gives 404.
  EXPECT_EQ(ok("GET", "/by-window/none"), (oj{{"session", nullptr}}));
  EXPECT_EQ(ok("GET", "/sessions").size(), 1u);
  // The session is executing at this point, so going idle is a legal move, but only if the fresh
  // service reads that state back from the file.
  reset_process_object<EnhancedModeService>();
  EXPECT_EQ(ok("POST", "/" + id + "/mark-idle")["state"], "idle");
  EXPECT_EQ(ok("DELETE", "/" + id), (oj{{"deleted", id}}));
  EXPECT_EQ(call("GET", "/" + id).status, 404);
}

TEST_F(EnhancedModeRoutes, RefusalsAndAnEditedSessionFileThatPointsOutside) {
  const fs::path outside = qvtest::home() / "outside.md";
  qvtest::write_file(outside, "# 机密\n");
  qvtest::write_file(project_.dir / "docs/in.md", "# 内部\n");
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail;
  };
  // Each message is compared in full. The cases cover a relative and an absolute path out of the
  // project, a missing document, a window id that is empty after trimming, one with a blank
  // inside, and an id with capital letters, which is answered like an unknown one.
  const Case cases[] = {
      {"POST", "/create", R"({"referenced_design_doc": "../outside.md"})", 400, "文档路径越界: ../outside.md"},
      {"POST", "/create", oj{{"referenced_design_doc", outside.string()}}.dump(), 400, "文档路径越界: " + outside.string()},
      {"POST", "/create", R"({"referenced_design_doc": "docs/none.md"})", 400, "引用的设计文档不存在: docs/none.md"},
      {"POST", "/promote", R"({"window_id": "   ", "question": "q"})", 400, "window_id 不能为空"},
      {"POST", "/promote", R"({"window_id": "a b", "question": "q"})", 400, "window_id 包含非法字符"},
      {"GET", "/enhanced_000000000000", "", 404, "增强模式 session 不存在: enhanced_000000000000"},
      {"GET", "/enhanced_ABCDEF012345", "", 404, "增强模式 session 不存在: enhanced_ABCDEF012345"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    // A response with another status may have no text under "detail", and reading it would throw
    // and hide the remaining cases.
    if (r.status == c.status) {
      EXPECT_EQ(detail(r), c.detail) << c.path << " " << c.body;
    }
  }
  // A number where text is expected fails in body validation, before the handler's own checks,
  // hence 422 and not 400.
  EXPECT_EQ(call("POST", "/create", R"({"question": 5})").status, 422);
  // None of the refused creations may have left a session behind.
  EXPECT_EQ(call("GET", "/sessions").body, "[]");

  // Promoted from a window, then its file edited: the plan outside the project is not read,
  // a design document outside it stops the round's end, the session stays as it was.
  oj s = ok("POST", "/promote", R"({"window_id": " w-2 ", "question": " 问题 "})");
  const std::string id = s["session_id"];
  EXPECT_EQ(s["source_window_id"], "w-2");
  EXPECT_EQ(s["context_snapshot"], "");
  ok("POST", "/" + id + "/mark-executing");
  const fs::path file = project_.dir / ".kelvory/enhanced-mode" / (id + ".json");
  oj stored = oj::parse(qvtest::read_file(file));
  stored["execution_plan_path"] = outside.string();
  stored["design_doc_path"] = "../outside.md";
  // This makes the home folder the recorded project, and outside.md would count as inside it. The
  // plan must still be left out, so the check has to use the project of the route and not the one
  // in the file.
  stored["project_dir"] = qvtest::home().string();
  qvtest::write_file(file, stored.dump());
  // Without this the service could answer from the session it holds in memory and the edited file
  // would not be tested.
  reset_process_object<EnhancedModeService>();
  const std::string question = ok("GET", "/" + id + "/review-context")["review_question"];
  // Exact equality: the plan section is dropped without an error, and there is no diff section
  // either.
  EXPECT_EQ(question, "## 原始需求\n问题");
  auto r = call("POST", "/" + id + "/mark-idle");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "设计文档路径越界: ../outside.md");
  // The path is checked before the move is stored, so a failed end of a round leaves the session
  // executing and the call can be repeated.
  EXPECT_EQ(ok("GET", "/" + id)["state"], "executing");
  EXPECT_EQ(qvtest::read_file(outside), "# 机密\n");

  // A plan document outside, a contract with a foreign key: refused; a sound update kept.
  r = call("POST", "/" + id + "/update-plan-doc", R"({"plan_doc_path": "../outside.md"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "文档路径越界: ../outside.md");
  // One known key and one unknown: the unknown key alone is enough to refuse the whole contract.
  r = call("POST", "/" + id + "/update-plan-doc", R"({"execution_contract": {"approach_summary": "a", "x": 1}})");
  EXPECT_EQ(r.status, 400);
  s = ok("POST", "/" + id + "/update-plan-doc",
         R"({"plan_doc_path": "docs/in.md", "execution_contract": {"requires_code_changes": false}, "adopted_provider_id": "cl-1"})");
  EXPECT_EQ(s["execution_plan_path"], "docs/in.md");
  EXPECT_EQ(s["design_doc_path"], "../outside.md") << "set already";
  EXPECT_EQ(s["execution_contract"]["requires_code_changes"], false);
  // A contract that only says no code changes are needed still yields the heading and the note,
  // with no lines for the fields that are not set.
  EXPECT_EQ(execution_contract_prompt_section(s["execution_contract"]),
            "## 执行合约（博弈约束）\n**注意**: 本任务可能不需要代码修改（文档/配置变更）");

  // A session of another project is not found there, even with its file present.
  const fs::path other = qvtest::home() / "other";
  fs::create_directories(other / ".kelvory/enhanced-mode");
  fs::copy_file(file, other / ".kelvory/enhanced-mode" / (id + ".json"));
  // Registers a second project while the server runs, with p1 listed again beside it.
  project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.dir.string()}}},
                                 {"p2", {{"name", "Q"}, {"path", other.string()}}}});
  r = qvtest::http_request(server_->port(), "GET", "/api/projects/p2/enhanced/" + id, {}, "");
  EXPECT_EQ(r.status, 404);
  // The copied file is found, but its session belongs elsewhere; the status is the same 404 as for
  // an unknown id and only the message differs.
  EXPECT_EQ(detail(r), "增强模式 session 不属于当前项目: " + id);
  r = qvtest::http_request(server_->port(), "GET", "/api/projects/nope/enhanced/sessions", {}, "");
  EXPECT_EQ(detail(r), "项目不存在");
}

TEST_F(EnhancedModeRoutes, ExecutingLinksTheAdoptedFileOfItsDeliberationWhenItLiesInside) {
  qvtest::write_file(project_.dir / "deliberation-docs/A.md", "# A\n");
  qvtest::write_file(qvtest::home() / "B.md", "# B\n");
  const std::string inside = project_.stored_session(
      {{"adoption", {{"provider_id", "cl-1"}, {"adopted_at", 5.0},
                     {"adoption_file", (project_.dir / "deliberation-docs/A.md").string()}}}});
  // B.md does exist, so what keeps it from being linked is its place outside the project and not a
  // missing file.
  const std::string outside = project_.stored_session(
      {{"adoption", {{"provider_id", "cl-1"}, {"adopted_at", 5.0}, {"adoption_file", (qvtest::home() / "B.md").string()}}}});
  for (const auto& [delib, linked] : {std::pair{inside, true}, std::pair{outside, false}}) {
    const std::string id = ok("POST", "/create", R"({"question": "q"})")["session_id"];
    // The deliberation id given here is the only connection to the adoption; the file is looked up
    // when the session moves to executing.
    ok("POST", "/" + id + "/mark-deliberating", oj{{"deliberation_session_id", delib}}.dump());
    const oj s = ok("POST", "/" + id + "/mark-executing");
    if (linked) {
      // The two fields take different forms: the plan keeps the absolute path of the adoption, the
      // design document is stored relative to the project.
      EXPECT_EQ(s["execution_plan_path"], (project_.dir / "deliberation-docs/A.md").string());
      EXPECT_EQ(s["design_doc_path"], "deliberation-docs/A.md");
    } else {
      // An adopted file outside is passed over silently: the round starts with status 200 and both
      // paths stay null.
      EXPECT_EQ(s["execution_plan_path"], nullptr);
      EXPECT_EQ(s["design_doc_path"], nullptr);
    }
  }
}


TEST_F(EnhancedModeRoutes, ALinkOutOfTheProjectAtAnyDepthIsRefusedAndNothingOutsideChanges) {
  const std::string id = ok("POST", "/create", R"({"question": "q"})")["session_id"];
  const std::string file = ".kelvory/enhanced-mode/" + id + ".json";
  // The link replaces the top folder, then the folder below it, then the session file itself, so
  // checking just the last part of the path would miss the first two.
  for (const std::string linked : {std::string(".kelvory"), std::string(".kelvory/enhanced-mode"), file}) {
    SCOPED_TRACE(linked);
    reset_process_object<EnhancedModeService>();
    // The outside folder holds the same names, with a text of its own.
    qvtest::TempDir outside;
    // What remains of the path below the link: "enhanced-mode/<id>.json" for the top folder,
    // "<id>.json" for the next, and "." when the file itself is the link, in which case the target
    // is a file and not a folder.
    const fs::path rest = fs::path(file).lexically_relative(linked);
    const fs::path target = outside.path() / (rest == "." ? fs::path(id + ".json") : fs::path("target"));
    const fs::path outside_file = rest == "." ? target : target / rest;
    // The outside copy is a valid session with the right id, so it would be served if the link
    // were followed, and the changed question would give that away.
    oj foreign = oj::parse(qvtest::read_file(project_.dir / file));
    foreign["user_question"] = "OUTSIDE-TEXT";
    qvtest::write_file(outside_file, foreign.dump());
    const fs::path moved = project_.dir.parent_path() / "moved-aside";
    fs::rename(project_.dir / linked, moved);
    fs::create_symlink(target, project_.dir / linked);
    const auto before = qvtest::tree_snapshot(outside.path());

    // The session has not started executing, so that move would otherwise be legal; the refusal
    // can only come from the link. The listing is refused as a whole too, even when just one file
    // is a link.
    std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"GET", "/sessions", ""}, {"GET", "/" + id, ""}, {"POST", "/" + id + "/mark-executing", ""}, {"DELETE", "/" + id, ""}};
    // A new session needs only its own file: refused when a folder on the way leads out.
    if (linked != file) refused.emplace_back("POST", "/create", R"({"question": "q2"})");
    for (const auto& [method, path, body] : refused) {
      auto r = call(method, path, body);
      EXPECT_EQ(r.status, 409) << method << " " << path << ": " << r.body;
      EXPECT_THAT(r.body, Not(HasSubstr("OUTSIDE-TEXT"))) << method << " " << path;
      EXPECT_THAT(r.body, HasSubstr("指向项目之外")) << method << " " << path;
    }
    // Compared as a whole tree, so a file written, changed or deleted through the link would be
    // noticed, the refused DELETE included.
    EXPECT_EQ(qvtest::tree_snapshot(outside.path()), before);
    // Removing a symlink takes away the link and not its target. The real entry then goes back,
    // because the next pass reads the session file again and reuses the moved-aside name.
    fs::remove(project_.dir / linked);
    fs::rename(moved, project_.dir / linked);
  }
}

}  // namespace
}  // namespace quorvanel
