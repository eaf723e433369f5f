/*
 * Drives a project's requirement, chat and window-document routes over HTTP against a server in
 * the test process, with a fake agent standing in for the CLI. A fixture test usually scripts the
 * agent's next answers, posts a hand-built form, and then compares the response with what is left
 * behind: the feature list on disk, the upload folders, the task box entry and the agent's own
 * record of its last run. Jobs end asynchronously, so checks on them poll. The orchestrator,
 * settings and job hooks are process-wide state, which is why the fixture sets them up before a
 * test sends its first request.
 */
#include "backend/project_services/requirement_intake.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/window_document_execution.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_creation_service.h"
#include "backend/project_services/window_task_intake_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/orchestration/engine_run_util.h"
#include "tests/backend/project_services/product_test_util.h"
#include "tests/support/route_access.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;
namespace intake = project_creation_service;

// One part of a multipart body: a field (no filename) or a file.
struct Part {
  // Goes into the part's header exactly as given, with no quoting added.
  std::string name;
  std::string value;
  // Its presence, not its content, is what turns a part into a file: a set value adds the filename
  // and a text/plain type to the header, while nullopt leaves a plain form field.
  std::optional<std::string> filename;
};

// Nothing is escaped: a caller that wants a backslash or a quote in a filename has to write the
// escaped form itself, and a value must not contain a line break followed by --QvB, since that
// would end the part early. The boundary is fixed here, so the Content-Type header of each caller
// has to name QvB too.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--QvB\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/plain";
    // The empty line ends the headers and the last line break belongs to the next delimiter, not
    // to the value. A field "requirement" holding "x" therefore becomes its two header lines, an
    // empty line, and x.
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  // The trailing dashes mark the end of the body, so an empty list of parts gives a body of just
  // this closing line.
  return body + "--QvB--\r\n";
}

oj feature(int64_t id) {
  return {{"id", id},           {"category", "backend"},       {"description", "任务 " + std::to_string(id)},
          {"steps", {"写代码"}}, {"depends_on", oj::array()}, {"milestone_domain", "todos"}};
}

// The fake claude's answer to the requirement analysis: these new features.
oj analysis_answer(const oj& features) {
  // The answer is tied to a phrase of the analysis prompt, so a test can add entries for other
  // prompts, such as the architect's, beside it.
  oj value = oj::object();
  value["features"] = features;
  oj answer = oj::object();
  answer["structured_output"] = value;
  return {{"by_prompt", oj::array({{{"contains", "负责把新需求拆成任务"}, {"scenario", answer}}})}};
}

// Both output lines carry the same session id, which is what a later chat can be seen to resume.
// The optional sleep comes before any output, so the chat stays unanswered for at least that long.
oj chat_answer(const std::string& text, const std::string& session, int sleep_ms = 0) {
  oj steps = oj::array();
  if (sleep_ms > 0) steps.push_back({{"sleep_ms", sleep_ms}});
  steps.push_back(qvtest::out_step(qvtest::assistant_line({qvtest::text_block(text)}, nullptr, session)));
  steps.push_back(qvtest::out_step(qvtest::result_line({{"session_id", session}})));
  return {{"steps", steps}};
}

// Gives each test a project reachable as p1 with metadata, one document and one finished feature.
// Counts in the tests start from that one feature: an analysis that adds two must leave three.
class RequirementIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    // Without a configured key the routes refuse before an agent runs, as the "no provider set up"
    // case shows, so a provider has to be in place even though the agent is fake.
    qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
    qvtest::register_product_project(project);
    // The task box's cancel hooks as start-up registers them, in its order.
    intake::register_job_hooks();
    register_window_task_intake_job_hooks();
    // The window documents hand their intake to the project services, as start-up wires them.
    make_process_object<WindowDocumentHooks>(WindowDocumentHooks{.start_task_intake = start_window_task_intake});
    // enqueue_document sends this path, and a test later looks for the document's sentence in the
    // agent's prompt.
    project.write("docs/export.md", "# 导出\n用户可以把待办导出为 CSV。\n");
    oj milestone = {{"id", 1},          {"name", "todos 模块"}, {"domain", "todos"}, {"description", "d"},
                    {"feature_count", 1}, {"required_features", {"核心功能"}}, {"smoke_tests", oj::array()}};
    // With this file present a requirement goes straight to its analysis. Removing it brings in
    // the architect's run, which one test does on purpose.
    project.json(".kelvory/project-meta.json",
                 {{"architecture", "frontend-backend-separated"},
                  {"tech_stack", {{"backend", {{"framework", "FastAPI"}}}}},
                  {"structure", {{"backend_root", "backend"}}},
                  {"verification", oj::object()},
                  {"milestones", oj::array({milestone})}});
    // The starting feature already passes, so a run has work to do only when a test adds another
    // task.
    oj done = feature(1);
    done["passes"] = true;
    task_lists::save_list(project.dir(), task_lists::TaskList::feature, oj::array({done}));
  }

  // Refusals also arrive with status 200 and "ok" false, so the body is parsed for those. With
  // another status the result holds just http_status: value("ok", false) then reads false and the
  // dumped object shows what came back.
  oj post_form(const std::string& route, const std::vector<Part>& parts, int* status = nullptr) const {
    qvtest::HttpResponse r = server.call("POST", "/api/projects/p1/" + route, multipart(parts),
                                         "multipart/form-data; boundary=QvB");
    if (status) *status = r.status;
    return r.status == 200 ? oj::parse(r.body) : oj{{"http_status", r.status}};
  }
  size_t feature_count() const { return task_lists::load_list(project.dir(), task_lists::TaskList::feature).size(); }
  std::vector<fs::path> upload_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload turns a missing uploads directory into an empty range instead of an
    // exception, so a project that never stored a file gives an empty vector.
    for (const auto& e : fs::directory_iterator(project.dir() / ".kelvory" / "uploads", ec)) out.push_back(e.path());
    return out;
  }
  std::string step_status(const oj& task, const std::string& id) const {
    for (const auto& step : task["steps"])
      if (step["id"] == id) return step.value("status", "");
    // Differs from the empty string of a step that exists without a status, so a failing check
    // tells the two apart.
    return "absent";
  }
  // Polls for one of the three final states and makes no assertion of its own. After 60 seconds
  // without one it returns the task as last seen, and the caller's check of the status fails on
  // it.
  oj wait_task_end(const std::string& id) const {
    oj task;
    qvtest::wait_until([&] {
      task = server.task(id);
      const std::string s = task.value("status", "");
      return s == "success" || s == "failed" || s == "cancelled";
    }, 60s);
    return task;
  }

  // A chat window's document sent to a work queue through the window documents' route.
  oj enqueue_document(const std::string& target) const {
    // The target is the route's own word, not the queue's name: in the tests below "auto" comes
    // back as route "feature" and "bug" as route "issue".
    return server.json("POST", "/api/projects/p1/window-documents/enqueue-tasks",
                       {{"module", "product"}, {"window_id", "w1"}, {"doc_path", "docs/export.md"},
                        {"target_queue", target}});
  }
  // The count is taken inside a coroutine on the server's loop, unlike add_requirement_job_count,
  // which the tests call from their own thread. It is written through a reference, so it may be
  // read only after the helper has returned.
  size_t running_window_intakes() const {
    size_t n = 0;
    EXPECT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      n = window_task_intake_running_count();
      co_return;
    }));
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the server goes away before the
  // project and the fake agent that its jobs use.
  qvtest::FakeAgent agent;
  qvtest::ProjectFixture project;
  qvtest::ProductRoutesServer server;
};

// A paused run takes a requirement; files with folder parts are stored under their last name in
// the request's own upload folder and handed to the analysis.
TEST_F(RequirementIntakeTest, APausedProjectTakesARequirementWithItsFilesStoredSafely) {
  // The status is set directly, with no coding agent behind it; the route looks at the run state
  // and does not need a live run.
  orchestrator().ensure_project("p1", project.dir())->set_status(RunStatus::paused);
  agent.set_scenario(analysis_answer(oj::array({feature(2), feature(3)})));
  const oj r = post_form("add-requirement", {{"requirement", "加导出功能", std::nullopt},
                                             {"files", "secret", std::string("../../etc/passwd")},
                                             // a\b\notes.md, its backslashes escaped in the quoted header value
                                             {"files", "notes", std::string("a\\\\b\\\\notes.md")}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["auto_started"], false);
  EXPECT_EQ(r["new_features"].size(), 2u);
  // One finished feature from SetUp plus the two in the agent's answer.
  EXPECT_EQ(feature_count(), 3u);
  EXPECT_EQ(orchestrator().get_project_status("p1"), "paused") << "development is not started here";

  const std::vector<fs::path> folders = upload_folders();
  // Both files share the one folder made for the request. Its name is chosen by the intake, so the
  // test checks its length and not its value.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().size(), 8u);
  EXPECT_EQ(qvtest::read_file(folders[0] / "passwd"), "secret");
  EXPECT_EQ(qvtest::read_file(folders[0] / "notes.md"), "notes");
  // The climbing name would lead here if it were used as given: from .kelvory/uploads/<folder>,
  // two steps up is .kelvory, and etc/passwd below that creates .kelvory/etc.
  EXPECT_FALSE(fs::exists(project.dir() / ".kelvory" / "etc")) << "nothing lands outside the upload folder";
  const std::string prompt = agent.record()["stdin"];
  EXPECT_NE(prompt.find("加导出功能"), std::string::npos);
  EXPECT_NE(prompt.find("### 文件: notes.md\n"), std::string::npos) << "the analysis is given the stored file";
}

// A project without its metadata has the architect write it first, on the fake agent with the
// architect's tools, and the requirement goes on to its analysis.
TEST_F(RequirementIntakeTest, AProjectWithoutMetadataHasTheArchitectWriteItFirst) {
  orchestrator().ensure_project("p1", project.dir())->set_status(RunStatus::paused);
  const fs::path meta = project.dir() / ".kelvory" / "project-meta.json";
  // Read before the file is removed, because the fake architect writes this same text back and the
  // test compares the two at the end.
  const std::string meta_text = qvtest::read_file(meta);
  fs::remove(meta);
  // The write step comes before the result line, so the file exists by the time the architect's
  // run reports that it is done.
  const oj architect = {
      {"steps", oj::array({{{"write", {{"path", ".kelvory/project-meta.json"}, {"text", meta_text}}}},
                           qvtest::out_step(qvtest::result_line({{"result", "已生成"}}))})}};
  oj scenario = analysis_answer(oj::array({feature(2)}));
  // Only a run given exactly the architect's tools writes the file.
  scenario["by_prompt"].insert(scenario["by_prompt"].begin(),
                               oj{{"contains", "\n--tools\nRead,Write,Glob,Grep\n"},
                                  {"scenario", architect}});
  agent.set_scenario(scenario);

  const oj r = post_form("add-requirement", {{"requirement", "加导出功能", std::nullopt}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["new_features"].size(), 1u);
  // The file was gone when the request was sent, so finding its text again shows that the
  // architect's run happened.
  EXPECT_EQ(qvtest::read_file(meta), meta_text);
  EXPECT_EQ(feature_count(), 2u);
}

// An upload larger than the server's read chunk, every byte value in it and a line that starts
// like the delimiter, is stored with exactly the bytes sent, and its record states its size.
TEST_F(RequirementIntakeTest, AnUploadIsStoredWithExactlyTheBytesSent) {
  orchestrator().ensure_project("p1", project.dir())->set_status(RunStatus::paused);
  agent.set_scenario(analysis_answer(oj::array({feature(2)})));
  std::string bytes;
  // The values start 0, 221, 187, since 7919 >> 3 is 989 and 989 modulo 256 is 221. Neighbouring
  // bytes differ by 221 or 222 modulo 256, so the pattern cannot spell the delimiter with its two
  // equal dashes. The largest product is about 1.2 billion, which fits a 32-bit int.
  for (int i = 0; i < 150 * 1024; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  // The real delimiter is a line break and --QvB. This tail matches its first six bytes and then
  // departs, so a parser that holds back a possible delimiter has to give those bytes back to the
  // file.
  bytes += "\r\n--Qv\r\n";
  const oj r = post_form("add-requirement", {{"requirement", "看附件", std::nullopt},
                                             {"files", bytes, std::string("data.bin")}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  const std::vector<fs::path> folders = upload_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(qvtest::entries_in(folders[0]), 1u) << "no temporary file is left beside it";
  // A plain comparison under EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both strings
  // of some 150 KB.
  EXPECT_TRUE(qvtest::read_file(folders[0] / "data.bin") == bytes);
  EXPECT_EQ(qvtest::file_mode(folders[0] / "data.bin"), 0644u);
  // 153600 patterned bytes and the 8 of the tail, so the prompt has to say "153608 bytes".
  const std::string prompt = agent.record()["stdin"];
  EXPECT_NE(prompt.find(std::to_string(bytes.size()) + " bytes"), std::string::npos) << "the record's size";
}

TEST_F(RequirementIntakeTest, ARequirementTheProjectCannotTakeIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    // nullopt leaves the run state as the case before it set it, so the order of the cases
    // matters. The last case still finds p1 initializing and yet expects the API key message,
    // which shows that the provider is checked ahead of the run state.
    std::optional<RunStatus> run;
    const char* project;
    const char* error;
    // Has to stay on the last case: the settings it overwrites are not restored, and the chat
    // request after the loop depends on them.
    bool no_provider = false;
  };
  const std::vector<Case> cases = {
      {"running", RunStatus::running, "p1", intake::REQUIREMENT_RUN_BUSY_MESSAGE},
      {"initializing", RunStatus::initializing, "p1", intake::REQUIREMENT_INITIALIZING_MESSAGE},
      {"unknown project", std::nullopt, "nope", "项目不存在"},
      {"no provider set up", std::nullopt, "p1", "请先在设置中配置 API Key", true},
  };
  // Not expected to be used. If a refused request did reach the agent, this answer would add a
  // feature and the count after the loop would show it.
  agent.set_scenario(analysis_answer(oj::array({feature(2)})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.run) orchestrator().ensure_project("p1", project.dir())->set_status(*c.run);
    if (c.no_provider) {
      // The file names a provider but holds no key, and it replaces what SetUp configured once the
      // settings are reloaded.
      qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml", "provider: anthropic\n");
      config().reload();
    }
    // The direct route and the job route have to refuse alike, and the job route has to do so in
    // its first answer instead of through a failed entry.
    for (const char* route : {"add-requirement", "add-requirement-task"}) {
      SCOPED_TRACE(route);
      qvtest::HttpResponse r = server.call("POST", std::string("/api/projects/") + c.project + "/" + route,
                                           multipart({{"requirement", "加导出", std::nullopt}}),
                                           "multipart/form-data; boundary=QvB");
      ASSERT_EQ(r.status, 200);
      const oj body = oj::parse(r.body);
      EXPECT_EQ(body["ok"], false) << body.dump();
      EXPECT_EQ(body["error"], c.error);
    }
  }
  // The settings still lack a key here. The whole body is compared, so the chat route's answer in
  // this case is the error alone, with no "success" field.
  EXPECT_EQ(oj::parse(server.call("POST", "/api/projects/p1/chat", R"({"message": "hi"})").body),
            (oj{{"error", "请先在设置中配置 API Key"}}));
  EXPECT_TRUE(agent.record().is_null()) << "no agent ran";
  EXPECT_EQ(feature_count(), 1u);
  EXPECT_TRUE(server.json("GET", "/api/tasks")["tasks"].empty()) << "no entry claims a refused requirement";

  int status = 0;
  // Here the form itself is incomplete, so the answer is an HTTP error and not a 200 with a
  // reason. It also carries a file, which the last check of the test expects not to be stored.
  post_form("add-requirement", {{"files", "x", std::string("a.txt")}}, &status);
  EXPECT_EQ(status, 422) << "the requirement field is required";
  qvtest::HttpConnection conn(server.port());
  // Just the headers are sent, announcing one byte more than the limit. No body ever follows, so
  // an answer can come only from judging the stated length.
  conn.send_raw("POST /api/projects/p1/add-requirement HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: multipart/form-data; boundary=QvB\r\nContent-Length: " +
                std::to_string(intake::MAX_REQUIREMENT_UPLOAD_BYTES + 1) + "\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 413) << "the body is capped before it is read";
  EXPECT_TRUE(upload_folders().empty());
}

TEST_F(RequirementIntakeTest, ATaskJobThatAddsNothingCompletesWithTheCountForZero) {
  agent.set_scenario(analysis_answer(oj::array()));
  // The route answers with the entry while the job goes on, so the outcome has to be read from the
  // task box and not from this response.
  const oj started = post_form("add-requirement-task", {{"requirement", "检查一下", std::nullopt}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  EXPECT_EQ(started["existing"], false);
  EXPECT_EQ(started["task"]["type"], "add_requirement");
  const oj task = wait_task_end(started["task_id"]);
  EXPECT_EQ(task["status"], "success") << task.dump();
  EXPECT_EQ(task["message"], "已新增 0 个开发任务");
  // An empty result is a success for the whole job: even the writing step ends "success" instead
  // of being left out.
  for (const char* step : {"analyze", "plan", "write_feature"}) EXPECT_EQ(step_status(task, step), "success") << step;
  // Polled because the entry's final status and the job's removal from the registry are separate
  // events, and the first may be seen before the second.
  EXPECT_TRUE(qvtest::wait_until([] { return intake::add_requirement_job_count() == 0; }, 10s));
}

// A coding session on the fake agent's persistent mode, its runner in the "dev" slot, claiming
// the task it was given when it ends unstopped.
SessionResult fake_agent_coding_session(const SessionContext& ctx) {
  // The prompt text is what selects the coding turns in the scenario below, so the two strings
  // have to agree.
  qvtest::session_coder_runner(ctx)->run_persistent("", "编码任务 2");
  SessionResult result;
  // The attempt is reported even for a stopped session, while the completion is claimed only for
  // one that was not stopped. The pipeline below marks just the claimed ids as passed.
  result.attempted_feature_id = 2;
  if (!ctx.should_stop()) result.features_completed = oj::array({2});
  return result;
}

// A paused run whose requirement analysis fails, and then one whose analysis is cancelled, is
// still paused with its agent waiting: the resume goes on in place on the same child and the
// run completes.
TEST_F(RequirementIntakeTest, APausedRunStaysPausedAfterAFailedOrCancelledAdditionAndResumesInPlace) {
  // Gives the run something to do, since the one feature from SetUp already passes.
  task_lists::modify_list(project.dir(), task_lists::TaskList::feature, [](oj& tasks) {
    tasks.push_back(feature(2));
    return true;
  });
  // The first turn prints something and then blocks until it is interrupted, which is what the
  // pause has to bring about. The second turn is the answer to the resume. Both belong to one
  // process, so a freshly started child would not continue from here.
  oj first_turn = oj::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block("第一部分")})),
                             {{"await", "interrupt"}},
                             qvtest::out_step(qvtest::result_line({{"result", "interrupted"}}))});
  oj second_turn = oj::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block("完成")})),
                              qvtest::out_step(qvtest::result_line({{"result", "完成"}}))});
  oj failing = {{"steps", oj::array({{{"err", "Error: upstream overloaded"}}})}, {"exit_code", 1}};
  // This run has no end of its own, so its entry can reach a final state in the test only through
  // the cancel.
  oj hanging = {{"steps", oj::array({{{"hang", true}}})}};
  // The analysis prompt takes its runs from a sequence, first the failing one and then the hanging
  // one. The coding prompt has a separate entry, so the analyses do not use up the coder's turns.
  agent.set_scenario(
      {{"by_prompt",
        oj::array({{{"contains", "负责把新需求拆成任务"}, {"scenario", {{"sequence", oj::array({failing, hanging})}}}},
                   {{"contains", "编码任务 2"},
                    {"scenario", {{"turns", oj::array({first_turn, second_turn})}, {"partial_messages", false}}}}})}});
  OrchestratorOptions options;
  options.coding_session = fake_agent_coding_session;
  // Stands in for the steps after a coding session: it marks the tasks the session claimed as
  // passed and hands the same ids on. A stopped session claims none, so its task stays open.
  options.pipeline = [](PipelineInput input) -> http::Task<PipelineOutcome> {
    const oj claimed = input.session.features_completed;
    task_lists::modify_list(input.feature_list, [&](oj& tasks) {
      for (auto& task : tasks)
        for (const auto& id : claimed)
          if (task_lists::same_task_id(task["id"], id)) task["passes"] = true;
      return true;
    });
    co_return PipelineOutcome{claimed};
  };
  // Has to be in place before the run starts, since the calls to orchestrator() below, and those
  // of the routes, must all reach the one with these options.
  make_process_object<Orchestrator>(std::move(options));

  StartOutcome started;
  ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
    started = co_await orchestrator().resume_coding("p1", project.dir());
  }));
  ASSERT_TRUE(started.started) << started.error;
  // Held for the whole test so that later lookups can be compared with it by pointer: an equal
  // pointer means that the run's state was not replaced by a new one.
  std::shared_ptr<ProjectState> state = orchestrator().find_project("p1");
  ASSERT_TRUE(state);
  ASSERT_TRUE(qvtest::wait_until([&] { return state->cli_pids().size() == 1; }, 30s)) << "the coding agent started";
  // The same process id is looked for again at the end, once the run has completed.
  const int coder_pid = *state->cli_pids().begin();
  EXPECT_EQ(server.json("POST", "/api/projects/p1/pause"), (oj{{"ok", true}, {"current_status", "paused"}}));

  // The failed analysis answers its error.
  const oj failed = post_form("add-requirement", {{"requirement", "加导出", std::nullopt}});
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_NE(failed.value("error", "").find("upstream overloaded"), std::string::npos) << failed.dump();
  EXPECT_EQ(orchestrator().get_project_status("p1"), "paused") << "a failed addition leaves the run paused";

  // The cancelled one ends its entry cancelled.
  const oj job = post_form("add-requirement-task", {{"requirement", "再加导入", std::nullopt}});
  ASSERT_EQ(job.value("ok", false), true) << job.dump();
  const std::string id = job["task_id"];
  ASSERT_TRUE(qvtest::wait_until([&] { return agent.record().value("pid", coder_pid) != coder_pid; }, 30s))
      << "the analysis agent started";
  EXPECT_EQ(server.json("POST", "/api/tasks/" + id + "/cancel"), (oj{{"ok", true}}));
  EXPECT_EQ(wait_task_end(id)["status"], "cancelled");
  EXPECT_TRUE(qvtest::wait_until([] { return intake::add_requirement_job_count() == 0; }, 30s));
  EXPECT_EQ(orchestrator().get_project_status("p1"), "paused") << "a cancelled addition leaves the run paused";
  EXPECT_EQ(orchestrator().find_project("p1"), state) << "the run state is the run's own";
  // The finished feature and the one added at the start; neither the failed nor the cancelled
  // analysis wrote anything.
  EXPECT_EQ(feature_count(), 2u);

  const oj resumed = server.json("POST", "/api/projects/p1/resume");
  EXPECT_EQ(resumed.value("ok", false), true) << resumed.dump();
  EXPECT_EQ(resumed.value("current_status", ""), "running") << resumed.dump();
  // The coder's runner sits in the "dev" slot, so an empty slot means that the resumed session and
  // its child are finished.
  EXPECT_TRUE(qvtest::wait_until([] { return !cli_task_manager().has_running_task("p1", "dev"); }, 60s))
      << "the resumed run ended";
  EXPECT_EQ(orchestrator().get_project_status("p1"), "completed");
  EXPECT_EQ(orchestrator().find_project("p1"), state) << "resumed in place, not started afresh";
  // Index 1 is feature 2. It passes only if the session ended unstopped and claimed the id, so
  // this also shows that the second turn was played to its end.
  EXPECT_TRUE(task_lists::task_passes(task_lists::load_list(project.dir(), task_lists::TaskList::feature)[1]));
  EXPECT_TRUE(qvtest::process_gone_within(coder_pid, 10s));
}

// While a job runs, a second request answers its entry and is not taken; a cancel ends the
// entry cancelled, stops the agent and removes the job.
TEST_F(RequirementIntakeTest, ASecondRequestMeetsTheRunningJobAndACancelEndsIt) {
  agent.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  const oj first = post_form("add-requirement-task", {{"requirement", "加导出", std::nullopt}});
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const std::string id = first["task_id"];
  // An agent record is proof that the process exists. Without this wait the cancel could arrive
  // before there was anything to stop, and the pid below would be missing.
  ASSERT_TRUE(qvtest::wait_until([&] { return !agent.record().is_null(); }, 30s)) << "the analysis agent started";
  const int pid = agent.record().value("pid", -1);

  const oj second = post_form("add-requirement-task", {{"requirement", "再加一个", std::nullopt},
                                                       {"files", "data", std::string("b.txt")}});
  EXPECT_EQ(second["existing"], true) << second.dump();
  EXPECT_EQ(second["ok"], false) << "the second requirement was not taken";
  EXPECT_EQ(second["error"], intake::REQUIREMENT_TASK_ACTIVE_MESSAGE);
  EXPECT_EQ(second["task_id"], id);
  EXPECT_TRUE(upload_folders().empty()) << "its files are not stored";
  // Still the first job alone; the refused request did not register one of its own.
  EXPECT_EQ(intake::add_requirement_job_count(), 1u);

  EXPECT_EQ(server.json("POST", "/api/tasks/" + id + "/cancel"), (oj{{"ok", true}}));
  EXPECT_EQ(wait_task_end(id)["status"], "cancelled");
  EXPECT_TRUE(qvtest::wait_until([] { return intake::add_requirement_job_count() == 0; }, 30s));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 10s));
  EXPECT_FALSE(intake::cancel_add_requirement_task(id)) << "a finished job is unknown";
  EXPECT_EQ(feature_count(), 1u);
}

// A chat window's document enqueued for the feature queue becomes new features of the list, and
// for the issue queue stored issues, each followed to its end in the task box.
TEST_F(RequirementIntakeTest, WindowDocumentsEnqueuedAsFeaturesAndAsIssuesLandInTheListAndTheIssueStore) {
  qvtest::use_structured_call_bridge();
  // The scenario matches the same analysis phrase as the requirement route's tests, so a document
  // for the feature queue is shown to go through the same analysis.
  agent.set_scenario(analysis_answer(oj::array({feature(2), feature(3)})));
  const oj features = enqueue_document("auto");
  ASSERT_EQ(features.value("ok", false), true) << features.dump();
  EXPECT_EQ(features["route"], "feature");
  oj task = wait_task_end(features["task_id"]);
  EXPECT_EQ(task["status"], "success") << task.dump();
  EXPECT_EQ(task["message"], "已新增 2 个开发任务");
  EXPECT_EQ(feature_count(), 3u);
  EXPECT_NE(agent.record()["stdin"].get<std::string>().find("用户可以把待办导出为 CSV。"), std::string::npos)
      << "the document's text was analysed";

  // Replaces the feature answer, which is possible at this point because the first job has already
  // been followed to its end. It names no prompt, so it serves the issue analysis whatever that
  // asks.
  oj issues_scenario = oj::object();
  issues_scenario["structured_output"] = {{"issues", {{{"title", "导出按钮无响应"}, {"severity", "error"}}}},
                                          {"summary", "s"}};
  agent.set_scenario(issues_scenario);
  const oj issues = enqueue_document("bug");
  ASSERT_EQ(issues.value("ok", false), true) << issues.dump();
  EXPECT_EQ(issues["route"], "issue");
  task = wait_task_end(issues["task_id"]);
  EXPECT_EQ(task["status"], "success") << task.dump();
  const oj stored = list_issues(project.dir());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "导出按钮无响应");
  EXPECT_EQ(stored[0]["status"], "analyzed");
  EXPECT_EQ(feature_count(), 3u) << "the issue queue writes no feature";
}

// A feature intake still analysing is the project's active requirement entry; the task box's
// cancel of that entry reaches the intake (the one cancel hook of the type asks both owners).
TEST_F(RequirementIntakeTest, ATaskBoxCancelStopsAWindowFeatureIntakeThatHoldsTheRequirementEntry) {
  agent.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  const oj started = enqueue_document("auto");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const std::string id = started["task_id"];
  ASSERT_TRUE(qvtest::wait_until([&] { return !agent.record().is_null(); }, 30s)) << "the analysis agent started";
  const int pid = agent.record().value("pid", -1);

  // The entry belongs to the window intake, yet the requirement route meets it as its own: one
  // project has one active requirement entry, whichever side started it.
  const oj second = post_form("add-requirement-task", {{"requirement", "再加一个", std::nullopt}});
  EXPECT_EQ(second["existing"], true) << second.dump();
  EXPECT_EQ(second["task_id"], id);
  // The job is kept in the window intake's registry and not in this one, so a cancel that asked
  // just the requirement jobs would find nothing.
  EXPECT_EQ(intake::add_requirement_job_count(), 0u);

  EXPECT_EQ(server.json("POST", "/api/tasks/" + id + "/cancel"), (oj{{"ok", true}}));
  EXPECT_EQ(wait_task_end(id)["status"], "cancelled");
  EXPECT_TRUE(qvtest::process_gone_within(pid, 10s)) << "the analysis agent was stopped";
  EXPECT_TRUE(qvtest::wait_until([&] { return running_window_intakes() == 0; }, 20s));
  EXPECT_EQ(feature_count(), 1u);
}

// The three routes change things, so a remote caller needs an operate token.
TEST(RequirementRoutesAccess, ARemoteCallerNeedsTheOperateScope) {
  // The connection comes from this machine, so the server is told to take the peer's address from
  // a header. That lets a request count as coming from elsewhere.
  qvtest::ProductRoutesServer server([](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); });
  const std::string read_token = qvtest::issue_bridge_token("htk_req_read", "read");
  const std::string operate_token = qvtest::issue_bridge_token("htk_req_operate", "operate");
  const std::string form = multipart({{"requirement", "加导出", std::nullopt}});
  for (const char* route : {"add-requirement", "add-requirement-task", "chat"}) {
    SCOPED_TRACE(route);
    const std::string target = std::string("/api/projects/nope/") + route;
    // The body suits the route, since chat reads "message" and the other two read "requirement". A
    // missing field would otherwise mix a form error into the check of the token.
    auto remote = [&](const std::string& token) {
      return qvtest::http_request(server.port(), "POST", target,
                                  {{"x-test-peer", "10.0.0.5"}, {"Authorization", "Bearer " + token},
                                   {"Content-Type", "multipart/form-data; boundary=QvB"}},
                                  std::string(route) == "chat" ? multipart({{"message", "hi", std::nullopt}}) : form);
    };
    EXPECT_EQ(remote(read_token).status, 403);
    // The project does not exist, and a refusal of that kind is a 200 with a reason in the body.
    // This status therefore means that the request got past the token check, not that anything was
    // done.
    EXPECT_EQ(remote(operate_token).status, 200);
  }
}

TEST(SafeUploadFilenameTest, KeepsTheLastNameComponentOnly) {
  // With .txt the name has 304 bytes. It is cut in the stem and keeps its extension: 251 + 4 = 255
  // bytes.
  const std::string long_stem(300, 'a');
  // The first of the two three-byte characters starts at byte 255. A cut there would leave a third
  // of it, so the whole character goes and 254 bytes remain.
  std::string cut_utf8(254, 'b');
  cut_utf8 += "\xE4\xB8\xAD\xE6\x96\x87";  // 260 bytes, a character across byte 255
  // A name with nothing usable left falls back to "upload": a trailing slash, blanks, or one or
  // two dots. NUL bytes have to go before the dots are judged, or the three-byte "..", NUL would
  // slip through as a name. The explicit lengths keep those NULs in the test strings, which would
  // otherwise end at them.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "upload"},
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\..", "upload"},
      {"C:\\Users\\me\\doc.txt", "doc.txt"},
      {"dir/", "upload"},
      {"   ", "upload"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {".", "upload"},
      {std::string("ev\0il.txt", 9), "evil.txt"},
      {std::string("..\0", 3), "upload"},
      {long_stem + ".txt", std::string(251, 'a') + ".txt"},
      {cut_utf8, std::string(254, 'b')},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given.value_or("<none>"));
    const std::string name = intake::_safe_upload_filename(given);
    EXPECT_EQ(name, stored);
    EXPECT_LE(name.size(), intake::MAX_UPLOAD_FILENAME_BYTES);
  }
}

TEST_F(RequirementIntakeTest, AChatAnswersFromTheProjectAgentWithItsAttachments) {
  // No body at all, an object without the field and an empty text all count as an empty message
  // and get the same answer.
  for (const std::string body : {"", "{}", R"({"message": ""})"}) {
    SCOPED_TRACE(body);
    qvtest::HttpResponse r = server.call("POST", "/api/projects/p1/chat", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(oj::parse(r.body), (oj{{"success", false}, {"error", "消息不能为空"}}));
  }
  EXPECT_TRUE(agent.record().is_null()) << "no agent for an empty message";

  agent.set_scenario(chat_answer("用 npm start 运行", "s1"));
  const oj r = post_form("chat", {{"message", "怎么运行？", std::nullopt},
                                  {"files", std::string("line\xFF ok"), std::string("log.txt")}});
  EXPECT_EQ(r, (oj{{"success", true}, {"response", "用 npm start 运行"}}));
  // The attachment follows the message under a heading, with its file name above its text. The
  // byte FF is not valid UTF-8 and is dropped, so "line", FF, " ok" arrives as "line ok".
  EXPECT_EQ(agent.record()["stdin"], "怎么运行？\n\n附件内容:\n\n--- log.txt ---\nline ok\n");
  // This request is JSON where the one before was a form; the route takes both. An unknown project
  // is reported through "success" and "error", not through "ok" as on the requirement routes.
  const oj unknown = oj::parse(server.call("POST", "/api/projects/nope/chat", R"({"message": "hi"})").body);
  EXPECT_EQ(unknown, (oj{{"success", false}, {"error", "项目不存在"}}));
}

// Two chats of one project at once take the project's runner in turn: the later one continues the
// earlier one's session instead of running beside it on a second runner.
TEST_F(RequirementIntakeTest, TwoChatsOfOneProjectTakeItsRunnerInTurn) {
  // The delay keeps the first chat busy while the second arrives. Both get the same answer, so the
  // order in which the threads win does not matter.
  agent.set_scenario(chat_answer("好的", "s1", 400));
  // Each thread writes its own element and the test reads them after both joins, so no lock is
  // needed.
  oj answers[2];
  std::thread a([&] { answers[0] = oj::parse(server.call("POST", "/api/projects/p1/chat", R"({"message": "一"})").body); });
  std::thread b([&] { answers[1] = oj::parse(server.call("POST", "/api/projects/p1/chat", R"({"message": "二"})").body); });
  a.join();
  b.join();
  for (const oj& answer : answers) EXPECT_EQ(answer, (oj{{"success", true}, {"response", "好的"}}));
  // The record is that of the latest run, so these are the later chat's arguments.
  const oj argv = agent.record()["argv"];
  bool resumed = false;
  // The flag and its value are neighbouring arguments, so pairs are compared, and i + 1 < size
  // keeps the loop inside the list even when it is empty. A chat started beside the first one
  // would have had no session id to pass.
  for (size_t i = 0; i + 1 < argv.size(); ++i) resumed = resumed || (argv[i] == "--resume" && argv[i + 1] == "s1");
  EXPECT_TRUE(resumed) << "the later chat resumed the first one's session: " << argv.dump();
}

}  // namespace
}  // namespace quorvanel
