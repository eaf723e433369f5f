// The cross-model review over the fake agent tools: the answer parser (fences, prose around
// the object, no object at all, odd field types, long and deeply nested output), when a review
// is due from real project settings, the task review with its fix rounds, the milestone review,
// and the Codex review of a task's committed changes since its lock commit.
#include "backend/orchestration/cross_review.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backend/agents/codex_runner.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/git_fixture.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvtest::out_step;

// Each row gives one answer text with the score and summary it must yield. Two outcomes are easy
// to mix up: an object without a score still counts as read and gets 50, while text with no
// readable object, or a score of an unusable type, gets 0 and the fixed failure summary.
TEST(ParseReviewResult, Table) {
  struct Case {
    const char* label;
    std::string answer;
    int score;
    std::string summary;
  };
  // The first five rows share this object and differ only in the text around it, so all of them
  // must give 82 and "ok".
  const std::string plain = R"({"score": 82, "summary": "ok", "issues": [], "suggestions": ["more tests"]})";
  // The number rows pin the conversion: 72.9 is cut to 72, not rounded to 73; the text " 85 " is
  // read despite its spaces; 250 becomes 100 and -3 becomes 0. In the -3 row the summary is the
  // number 5, which is dropped for an empty text while the score is still used.
  const std::vector<Case> cases = {
      {"plain object", plain, 82, "ok"},
      {"fenced json block", "```json\n" + plain + "\n```", 82, "ok"},
      {"prose around the object", "Here is my review:\n" + plain + "\nThanks.", 82, "ok"},
      {"prose with braces of its own", "I checked {the parser}.\n" + plain + "\nSee {notes}.", 82, "ok"},
      {"the object inside a braced note", "{note: " + plain + "}", 82, "ok"},
      {"no object at all", "The code looks fine to me.", 0, "审查结果解析失败，需要重新审查"},
      {"empty answer", "", 0, "审查结果解析失败，需要重新审查"},
      {"score missing", R"({"summary": "s"})", 50, "s"},
      {"a fraction is cut", R"({"score": 72.9})", 72, ""},
      {"score as text", R"({"score": " 85 "})", 85, ""},
      {"above 100 clamped", R"({"score": 250})", 100, ""},
      {"below 0 clamped", R"({"score": -3, "summary": 5})", 0, ""},
      {"a score that is no number", R"({"score": true})", 0, "审查结果解析失败，需要重新审查"},
      {"a key without its object", R"(x "score": 1 })", 0, "审查结果解析失败，需要重新审查"},
  };
  for (const auto& c : cases) {
    // Not const on purpose: operator[] on a mutable object inserts null for a missing key, so a
    // result without "issues" fails the is_array check below instead of being undefined behaviour.
    // Both arrays must be present on the failure rows too.
    ojson r = _parse_review_result(c.answer);
    EXPECT_EQ(r["score"], c.score) << c.label;
    EXPECT_EQ(r["summary"], c.summary) << c.label;
    EXPECT_TRUE(r["issues"].is_array()) << c.label;
    EXPECT_TRUE(r["suggestions"].is_array()) << c.label;
  }
  EXPECT_EQ(_parse_review_result(plain)["suggestions"], ojson::array({"more tests"}));
  // An answer that is itself valid JSON but an array or a number throws, unlike unreadable prose,
  // which gives the score 0 result. Callers have to be ready for both.
  EXPECT_THROW(_parse_review_result("[1, 2]"), std::invalid_argument);
  EXPECT_THROW(_parse_review_result("42"), std::invalid_argument);
}

TEST(ParseReviewResult, IssuesAreTypeChecked) {
  ojson r = _parse_review_result(R"({"score": 40, "issues": [
      {"severity": "HIGH", "file": "a.py", "line": 3, "description": "sql injection"},
      {"file": 7, "line": "12", "description": "no severity"},
      "a bare text issue", 5, null], "suggestions": ["keep", 3, {"x": 1}]})");
  // Five entries go in and three come out. "HIGH" is lowered, a missing severity becomes medium,
  // the file 7 becomes an empty text, the line "12" becomes the number 12, and a bare text turns
  // into a description. The entries 5 and null are dropped. ordered_json compares keys in order,
  // so the order severity, file, line, description is checked as well.
  EXPECT_EQ(r["issues"], ojson::parse(R"([
      {"severity": "high", "file": "a.py", "line": 3, "description": "sql injection"},
      {"severity": "medium", "file": "", "line": 12, "description": "no severity"},
      {"severity": "medium", "file": "", "line": null, "description": "a bare text issue"}])"));
  // Suggestions are filtered, not converted: the number and the object vanish, only the text
  // stays.
  EXPECT_EQ(r["suggestions"], ojson::array({"keep"}));
}

TEST(ParseReviewResult, LongAndDeeplyNestedOutputIsScannedWithoutRecursion) {
  // A pattern engine that backtracks recurses over such text; the scan reads it once.
  std::string noise(200000, '{');
  // The key is there but no brace ever closes, so no opening can yield an object.
  noise += "\"score\"";
  EXPECT_EQ(_parse_review_result(noise)["score"], 0);
  // The last opening brace now starts a readable {"score": 1}. Getting 0 and not 1 shows that the
  // search gave up before it came to that brace.
  EXPECT_EQ(_parse_review_result(noise + ": 1}")["score"], 0) << "unbalanced openings are tried a bounded number of times";
  // Here the braces do balance, yet the block is no JSON object. The good object behind it, with
  // score 64, must stay unread.
  EXPECT_EQ(_parse_review_result(std::string(100000, '{') + std::string(100000, '}') + R"({"score": 64})")["score"], 0)
      << "nothing past the openings tried";
  // About a million characters without a brace on each side: length alone must not stop the
  // search, since only openings count against the limit.
  std::string long_prose(1 << 20, 'x');
  ojson r = _parse_review_result(long_prose + R"({"score": 91, "summary": "late"})" + long_prose);
  EXPECT_EQ(r["score"], 91);
  // The object is complete and would score 77, but the 5000 nested arrays in "x" go past the
  // accepted depth, so the whole answer counts as unreadable.
  std::string deep = R"({"score": 77, "x": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(_parse_review_result(deep)["score"], 0) << "deeper than any answer we read";
}

// The base commit is the task's lock commit if it looks like a commit id, else the plan's baseline
// under the same check, else nothing.
TEST(ReviewBaseCommit, LockCommitThenPlanBaseline) {
  const std::string sha40(40, 'a');
  struct Case {
    ojson task;
    std::optional<std::string> base;
  };
  // The rows show the limits: 7 and 40 hex digits are accepted, 5 and 41 are not, nor are letters
  // outside hex or a number in place of a text. The base later becomes part of a git diff command,
  // so a text carrying spaces and an option must not pass as one.
  const std::vector<Case> cases = {
      {{{"lock_head_sha", sha40}, {"exec_contract", {{"baseline_sha", "1234567"}}}}, sha40},
      {{{"lock_head_sha", "abc12"}, {"exec_contract", {{"baseline_sha", "1234567"}}}}, "1234567"},
      {{{"lock_head_sha", "zzzzzzzz"}}, std::nullopt},
      {{{"lock_head_sha", std::string(41, 'a')}}, std::nullopt},
      {{{"lock_head_sha", "HEAD~1 --output=/tmp/x"}}, std::nullopt},
      {{{"exec_contract", {{"baseline_sha", 1234567}}}}, std::nullopt},
      {ojson::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(review_base_commit(c.task), c.base) << c.task.dump();
}

TEST(CodexReviewAnswer, TheLastAgentMessageOfTheEventLines) {
  // Two agent messages are present and the later one wins; the error item and the thread and turn
  // lines are passed over. The text of the last message is JSON within JSON, so one level of
  // escaping has to be removed before it can be parsed as a review.
  const std::string output =
      R"({"type":"thread.started","thread_id":"t1"})"
      "\n"
      R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"Model metadata not found"}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"first"}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"{\"score\": 88}"}})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":5}})";
  EXPECT_EQ(codex_review_answer(output), "{\"score\": 88}");
  // Output that holds no event lines comes back unchanged.
  EXPECT_EQ(codex_review_answer("plain review text"), "plain review text");
}

// Claude Code's answer as the fake prints it: one assistant line and the result.
ojson claude_answer(const std::string& text, int tokens = 100) {
  // Both lines carry the same usage, as one answer reported twice. The fix round test expects it
  // to be counted once.
  const ojson usage = {{"input_tokens", tokens}, {"output_tokens", 0}};
  return {{"steps", ojson::array({out_step(qvtest::assistant_line({qvtest::text_block(text)}, usage)),
                                  out_step(qvtest::result_line({{"result", text}, {"usage", usage}}))})}};
}
std::string review_json(int score) {
  // The score is repeated in the summary and the issue text, so a test can tell which review a
  // value came from. The issue has no "line" key.
  return ojson{{"score", score}, {"summary", "s" + std::to_string(score)},
               {"issues", ojson::array({{{"severity", "high"}, {"file", "app.py"}, {"description", "bug " + std::to_string(score)}}})},
               {"suggestions", ojson::array()}}
      .dump();
}

// Runs the real engine on a temporary project with fake agent tools, and collects the events
// published for project p1.
class CrossReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    // A and R are both of type claude, so review and coding count as different instances while one
    // fake tool serves both. C is there for the Codex test. A is the global selection.
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}},
                               {{"id", "R"}, {"name", "R"}, {"type", "claude"}, {"model", "m"}},
                               {{"id", "C"}, {"name", "C"}, {"type", "codex"}, {"model", "m"}}}),
        "A");
    stages({{"code_review", "R"}, {"coding", "A"}});
    // The listener holds its own shared pointers to the list and the mutex, so both live as long
    // as it does. The lock is needed because events may arrive from another thread.
    registration_ = engine_.listener_context("p1", [events = events_, mu = mu_](const ojson& e) {
      std::lock_guard lock(*mu);
      events->push_back(e);
    });
  }
  void stages(const ojson& stage_providers) {
    // The whole file is replaced, so bindings from an earlier call, including the one in SetUp, do
    // not linger.
    qvtest::write_file(project_.path() / ".kelvory" / "project-config.json",
                       ojson{{"stage_providers", stage_providers}}.dump());
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::vector<ojson> review_events() {
    std::lock_guard lock(*mu_);
    std::vector<ojson> out;
    for (const auto& e : *events_)
      if (e.value("type", "").rfind("cross_review", 0) == 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> review_types() {
    std::vector<std::string> out;
    for (const auto& e : review_events()) out.push_back(e["type"]);
    return out;
  }

  // Declared before engine_, so the variable is already set when the engine is constructed and the
  // guard outlives it.
  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::TempDir project_;
  Orchestrator engine_;
  std::shared_ptr<std::vector<ojson>> events_ = std::make_shared<std::vector<ojson>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  // Declared last and so destroyed first, while the engine, the list and the mutex still exist.
  EventBus::ListenerRegistration registration_;
};

// A stage without a binding falls back to the global selection; a review is due only if the two
// stages then end up on different instances.
TEST_F(CrossReviewTest, AReviewIsDueOnlyForAnotherInstance) {
  struct Case {
    const char* label;
    ojson stage_providers;
    std::string selected;
    bool due;
  };
  // In the third row coding falls back to A while the review is bound to R, so a review is due. In
  // the fourth both fall back to A, and in the last both are empty: equal, so none is due.
  const std::vector<Case> cases = {
      {"review and coding on different instances", {{"code_review", "R"}, {"coding", "A"}}, "A", true},
      {"bound to the same instance", {{"code_review", "A"}, {"coding", "A"}}, "A", false},
      {"review only bound, coding the global selection", {{"code_review", "R"}}, "A", true},
      {"neither bound: both the global selection", ojson::object(), "A", false},
      {"no instance anywhere", ojson::object(), "", false},
  };
  for (const auto& c : cases) {
    stages(c.stage_providers);
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"type", "claude"}}, {{"id", "R"}, {"type", "claude"}}}),
                                   c.selected);
    EXPECT_EQ(engine_.cross_review()._should_cross_review(project_.path()), c.due) << c.label;
  }
}

// A score of 70 or more ends the loop. A lower one starts a fix and another review, for at most
// two fixes; after that a warning is published.
TEST_F(CrossReviewTest, ScoresDecideFixRoundsAndTheWarning) {
  struct Case {
    const char* label;
    std::vector<ojson> reviews;  // the answers of the reviews in turn
    std::vector<std::string> types;
    std::vector<int> scores;
  };
  const std::vector<Case> cases = {
      {"exactly 70 passes at once", {claude_answer(review_json(70))}, {"cross_review_start", "cross_review_result"}, {70}},
      {"no readable JSON: score 0 and a fix round",
       {claude_answer("Looks fine overall."), claude_answer(review_json(85))},
       {"cross_review_start", "cross_review_result", "cross_review_fix_start", "cross_review_result"},
       {0, 85}},
      {"three low reviews: two fix rounds, then the warning",
       {claude_answer(review_json(40)), claude_answer(review_json(50)), claude_answer(review_json(60))},
       {"cross_review_start", "cross_review_result", "cross_review_fix_start", "cross_review_result",
        "cross_review_fix_start", "cross_review_result", "cross_review_warning"},
       {40, 50, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The list is shared by all rows, and the checks below index into it from the start.
    events_->clear();
    qvtest::FakeAgent claude;
    // Reviews and fixes take turns on the one fake tool.
    ojson sequence = ojson::array();
    // Three reviews give the order review 40, fix, review 50, fix, review 60. If the code started
    // one agent more or less, the answers would shift and the scores would no longer match.
    for (size_t i = 0; i < c.reviews.size(); ++i) {
      // Fixes report 1000 tokens and reviews the default 100, so the total shows which of them
      // were counted.
      if (i) sequence.push_back(claude_answer("fixed", 1000));
      sequence.push_back(c.reviews[i]);
    }
    claude.set_scenario({{"sequence", sequence}});
    auto state = engine_.register_project(std::make_shared<ProjectState>("p1", project_.path()));
    const int64_t tokens_before = state->total_tokens();
    const ojson task = {{"id", 5}, {"description", "login form"}, {"priority", "P0"}};
    http::block_on(engine_.cross_review()._cross_review_feature("p1", project_.path(), task));

    EXPECT_EQ(review_types(), c.types);
    std::vector<int> scores;
    for (const auto& e : review_events())
      if (e["type"] == "cross_review_result") scores.push_back(e["data"]["score"]);
    EXPECT_EQ(scores, c.scores);
    const auto events = review_events();
    // The task's id is the number 5 but is published as text.
    EXPECT_EQ(events[0]["data"], (ojson{{"feature_id", "5"}, {"provider_instance_id", "R"}}));
    EXPECT_EQ(events[1]["data"]["attempt"], 1);
    const int fixes = static_cast<int>(c.reviews.size()) - 1;
    EXPECT_EQ(claude.sequence_starts(), static_cast<int>(c.reviews.size()) + fixes);
    // With three reviews the total grows by 2000, not 2300: the reviews' own tokens are not added
    // to it.
    EXPECT_EQ(state->total_tokens() - tokens_before, fixes * 1000) << "the fixes' tokens count for the run";
    if (c.types.back() == "cross_review_warning") {
      EXPECT_EQ(events.back()["data"]["message"], "跨模型审查 2 次修复后仍未通过，已降级为警告");
      EXPECT_EQ(events.back()["data"]["score"], 60);
      // The third event is the first fix start; it carries the score that caused the fix.
      EXPECT_EQ(events[2]["data"], (ojson{{"feature_id", "5"}, {"attempt", 1}, {"score", 40}}));
      // The last start was the third review: read-only tools, the review prompt.
      const std::string stdin_text = claude.record()["stdin"].dump();
      EXPECT_NE(stdin_text.find("Feature ID: 5"), std::string::npos);
    }
  }
}

TEST_F(CrossReviewTest, AFixRoundIsACodingAgentGivenTheIssues) {
  qvtest::FakeAgent claude;
  claude.set_scenario({{"sequence", ojson::array({claude_answer("fixed", 10)})}});
  // The second issue has only a description, so the prompt has to fill in medium and an empty
  // file, which gives "- [medium] : naming".
  const ojson issues = ojson::parse(R"([{"severity": "high", "file": "app.py", "description": "bug"}, {"description": "naming"}])");
  // No state is registered for p1 yet, so a fix must also work without one.
  http::block_on(engine_.cross_review()._fix_review_issues("p1", project_.path(), {{"id", 9}}, issues));
  const ojson record = claude.record();
  const std::string args = record["argv"].dump();
  for (const char* tool : {"Read", "Write", "Edit", "Bash", "Grep", "Glob"})
    EXPECT_NE(args.find(tool), std::string::npos) << tool;
  const auto prompt = qvtest::recorded_args(claude, "--system-prompt", "<system>");
  EXPECT_NE(std::find(prompt.begin(), prompt.end(), "<system>"), prompt.end());
  EXPECT_NE(args.find("You are the coding agent of a software project."), std::string::npos) << "coder.md";
  const std::string input = record["stdin"].get<std::string>();
  EXPECT_NE(input.find("跨模型 Code Review 发现以下问题，请修复：\n\nFeature: 9\n\n问题列表：\n- [high] app.py: bug\n- [medium] : naming\n\n"
                       "请逐一修复以上问题。"),
            std::string::npos)
      << input;

  // A stopped run ends a fix agent that would otherwise go on for ever.
  auto state = engine_.register_project(std::make_shared<ProjectState>("p1", project_.path()));
  // Set before the agent starts: the fix has to notice a run that is already stopped, not just a
  // later change.
  state->set_status(RunStatus::stopped);
  claude.set_scenario({{"steps", ojson::array({out_step(qvtest::assistant_line({qvtest::text_block("working")})),
                                               {{"hang", true}}})}});
  http::block_on(engine_.cross_review()._fix_review_issues("p1", project_.path(), {{"id", 9}}, issues));
  const int pid = claude.record()["pid"];
  // That the call above returned shows only that the wait ended; this checks that the process
  // itself is gone, with some time allowed for its exit.
  EXPECT_TRUE(qvtest::process_gone_within(pid, std::chrono::seconds(10)));
}

TEST_F(CrossReviewTest, AMilestoneReviewBelowThePassScoreOnlyReports) {
  qvtest::FakeAgent claude;
  claude.set_scenario(claude_answer(review_json(30)));
  // One id is a number and the other a text; both must print the same way in the prompt.
  const ojson completed = ojson::parse(R"([{"id": 1, "description": "api"}, {"id": "2", "description": "ui"}])");
  http::block_on(engine_.cross_review()._cross_review_milestone("p1", project_.path(), {{"domain", "core"}}, completed));
  EXPECT_EQ(review_types(), (std::vector<std::string>{"cross_review_milestone_start", "cross_review_milestone_result"}));
  EXPECT_EQ(review_events()[1]["data"]["milestone"], "core");
  EXPECT_EQ(review_events()[1]["data"]["score"], 30);
  EXPECT_EQ(claude.sequence_starts(), 0) << "one plain start, no fix";
  // The reviewer only reads.
  const std::string args = claude.record()["argv"].dump();
  // The arguments include the system prompt, so these words, in this case, may not appear in that
  // prompt either.
  for (const char* tool : {"Write", "Edit", "Bash"}) EXPECT_EQ(args.find(tool), std::string::npos) << tool;
  EXPECT_NE(args.find("资深代码审查员"), std::string::npos) << "the review system prompt";
  const std::string input = claude.record()["stdin"].get<std::string>();
  // The milestone goes through the same prompt as a task, with an id made from its domain and a
  // description that lists its features.
  EXPECT_NE(input.find("Feature ID: milestone_core\n描述: 里程碑 core 包含以下 feature:\n- [1] api\n- [2] ui"), std::string::npos)
      << input;
}

// Codex's review output as the tool prints it with --json.
ojson codex_review_scenario(const std::string& answer) {
  return {{"steps", ojson::array({out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}),
                                  out_step({{"type", "turn.started"}}),
                                  out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", answer}}}}),
                                  out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 50}, {"output_tokens", 9}}}})})}};
}

TEST_F(CrossReviewTest, ACodexReviewReadsTheTaskChangesSinceItsLockCommit) {
  stages({{"code_review", "C"}, {"coding", "A"}});
  qvtest::make_git_repo(project_.path());
  // Read before the next commit, so that commit lies after the base. The trim removes the newline
  // git prints, which would otherwise make the id 41 characters long.
  const std::string lock_sha = trim(qvtest::git_in(project_.path(), {"rev-parse", "HEAD"}).out);
  qvtest::commit_file(project_.path(), "app.py", "def login():\n    return 'committed by the coder'\n", "feat: login");
  qvtest::FakeAgent codex("codex");
  codex.set_scenario(codex_review_scenario(review_json(90)));

  const ojson task = {{"id", 5}, {"description", "login"}, {"lock_head_sha", lock_sha}};
  ojson review = http::block_on(engine_.cross_review()._execute_review(project_.path(), "C", task));
  EXPECT_EQ(review["score"], 90) << review.dump();
  EXPECT_EQ(review["summary"], "s90");
  const ojson argv = codex.record()["argv"];
  const std::string args = argv.dump();
  // The coder's work is already committed, so a review of uncommitted changes would find nothing
  // to read.
  EXPECT_EQ(args.find("--uncommitted"), std::string::npos) << args;
  const std::string instructions = argv.back();
  EXPECT_NE(instructions.find("git diff " + lock_sha), std::string::npos);
  // The diff itself is in the instructions, not just the command; the leading plus marks the line
  // as added since the lock commit.
  EXPECT_NE(instructions.find("+    return 'committed by the coder'"), std::string::npos) << instructions;
  EXPECT_NE(instructions.find("\"score\""), std::string::npos) << "the answer format goes along";

  // Without a lock or baseline commit, or with one git does not know: the uncommitted
  // changes, without instructions.
  const std::vector<std::string> uncommitted = {"exec", "review", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "-c", "sandbox_mode=\"read-only\"",
                                                "--uncommitted", "-m", "m"};
  http::block_on(engine_.cross_review()._execute_review(project_.path(), "C", {{"id", 6}}));
  EXPECT_EQ(qvtest::recorded_args(codex), uncommitted);
  // Forty hex digits pass the format check in review_base_commit, so only asking git can show that
  // this commit does not exist.
  http::block_on(engine_.cross_review()._execute_review(project_.path(), "C", {{"id", 7}, {"lock_head_sha", std::string(40, 'b')}}));
  EXPECT_EQ(qvtest::recorded_args(codex), uncommitted);

  // A failed review counts as score 0.
  codex.set_scenario({{"steps", ojson::array({{{"err", "error: unexpected argument"}}})}, {"exit_code", 2}});
  // The same task scored 90 above. The tool's exit code 2 comes back as a normal result, not as an
  // exception, and only the start of the summary is fixed.
  ojson failed = http::block_on(engine_.cross_review()._execute_review(project_.path(), "C", task));
  EXPECT_EQ(failed["score"], 0);
  EXPECT_EQ(failed["summary"].get<std::string>().rfind("审查执行失败: ", 0), 0u) << failed.dump();
}

}  // namespace
}  // namespace quorvanel
